#!/usr/bin/env python3
"""A stand-in for the vesk server, for tests only.

Speaks RESP2 on 127.0.0.1 and keeps everything in memory: hashes with their
history (for AS_OF), per-connection transactions, hash-backed vector indexes
searched by exact cosine KNN, text and hybrid (RRF) search, small graphs with
their history (for VALID_AT), and message queues with delivery and
acknowledgement.

It answers what the server contract promises and refuses the rest: filters
only on the fields an index declares, each in its kind's form; no unescaped
punctuation in a query's text; no FT.CREATE field kind, vector attribute,
metric or type it cannot keep; "NOSUPPORT" for a command or clause it lacks
(graph and navigation decay), "unknown command" only for MQ with queues off.

Usage: vesk_test_server.py [--port N] [--no-queues] [--password USER PASS]
With a password (from the command line or VESKTEST.PASSWORD) every command
but AUTH is refused with NOAUTH until the connection has authenticated.
Prints "PORT <n>" on stdout once listening; exits when stdin closes (the
process that started it is gone) or on VESKTEST.SHUTDOWN.

Control commands (never logged) let tests steer it:
  VESKTEST.RESET                     drop all data, knobs and the log
  VESKTEST.LOG                       the received commands, oldest first
  VESKTEST.CLEARLOG
  VESKTEST.FORCE <cmd> <raw> [n] [p] answer the next n (default 1) <cmd> with
                                     the raw bytes; "__DROP__" closes the
                                     connection instead, "__REPLY_DROP__"
                                     answers as usual and then closes it;
                                     with p only those whose first argument
                                     begins with p
  VESKTEST.DELAY <cmd> <ms>          wait before answering every <cmd>
  VESKTEST.QUEUES on|off             off: MQ is an unknown command
  VESKTEST.CLIENTS                   connections accepted since the start
  VESKTEST.PASSWORD <user> <pass>    AUTH then wants these ("" user: any);
                                     RESET goes back to the command line's
  VESKTEST.STALL                     every other connection open now never
                                     answers again (a half-open link); new
                                     connections are answered
  VESKTEST.VISIBILITY <ms>           how long a popped message stays hidden
  VESKTEST.SHUTDOWN
"""

import asyncio
import json
import math
import re
import struct
import sys
import threading
import time

MAX_ARGS = 1 << 20
MAX_BULK = 512 << 20


class Reply(Exception):
    """An error reply."""

    def __init__(self, text):
        super().__init__(text)
        self.text = text


# ------------------------------------------------------------------ encoding

def enc(v):
    if v is None:
        return b"$-1\r\n"
    if isinstance(v, bool):
        return b":1\r\n" if v else b":0\r\n"
    if isinstance(v, int):
        return b":%d\r\n" % v
    if isinstance(v, Simple):
        return b"+" + v.text.encode() + b"\r\n"
    if isinstance(v, str):
        v = v.encode()
    if isinstance(v, (bytes, bytearray)):
        return b"$%d\r\n%s\r\n" % (len(v), bytes(v))
    if isinstance(v, float):
        return enc(fmt_num(v))
    if isinstance(v, (list, tuple)):
        return b"*%d\r\n" % len(v) + b"".join(enc(x) for x in v)
    raise TypeError(type(v))


class Simple:
    def __init__(self, text):
        self.text = text


OK = Simple("OK")


def fmt_num(x):
    if x == int(x) and abs(x) < 1e15:
        return str(int(x))
    return repr(x)


# ------------------------------------------------------------------ glob

def glob_match(pattern, text):
    """Glob with * ? [set] [^set] [a-z] and backslash escapes, on bytes."""
    p, t = pattern, text
    pi = ti = 0
    star_p = star_t = -1
    while ti < len(t):
        if pi < len(p):
            c = p[pi:pi + 1]
            if c == b"*":
                star_p, star_t = pi, ti
                pi += 1
                continue
            if c == b"?":
                pi += 1
                ti += 1
                continue
            if c == b"[":
                end, ok = match_set(p, pi, t[ti])
                if end is not None:
                    if ok:
                        pi, ti = end, ti + 1
                        continue
                elif t[ti:ti + 1] == b"[":
                    pi, ti = pi + 1, ti + 1
                    continue
            else:
                if c == b"\\" and pi + 1 < len(p):
                    pi += 1
                    c = p[pi:pi + 1]
                if c == t[ti:ti + 1]:
                    pi += 1
                    ti += 1
                    continue
        if star_p < 0:
            return False
        star_t += 1
        pi, ti = star_p + 1, star_t
    while pi < len(p) and p[pi:pi + 1] == b"*":
        pi += 1
    return pi == len(p)


def match_set(p, pi, ch):
    i = pi + 1
    negate = i < len(p) and p[i:i + 1] == b"^"
    if negate:
        i += 1
    ok = False
    first = True
    while i < len(p) and (first or p[i:i + 1] != b"]"):
        first = False
        c = p[i]
        if c == ord("\\") and i + 1 < len(p):
            i += 1
            c = p[i]
        if i + 2 < len(p) and p[i + 1:i + 2] == b"-" and p[i + 2:i + 3] != b"]":
            lo, hi = c, p[i + 2]
            if lo <= ch <= hi:
                ok = True
            i += 3
            continue
        if c == ch:
            ok = True
        i += 1
    if i >= len(p):
        return None, False
    return i + 1, ok != negate


# ------------------------------------------------------------------ state

def now_ms():
    return int(time.time() * 1000)


class Index:
    def __init__(self, name, prefixes, schema, vec_field, dim, metric, attrs):
        self.name = name
        self.prefixes = prefixes
        self.schema = schema  # field -> TEXT / TAG / NUMERIC
        self.vec_field = vec_field
        self.dim = dim
        self.metric = metric
        self.attrs = attrs


class Graph:
    def __init__(self):
        self.nodes = {}  # id -> {"label": str, "props": dict}
        self.edges = []  # {"src", "dst", "type", "props"}
        self.next_id = 1

    def copy(self):
        g = Graph()
        g.nodes = {k: {"label": v["label"], "props": dict(v["props"])} for k, v in self.nodes.items()}
        g.edges = [dict(e, props=dict(e["props"])) for e in self.edges]
        g.next_id = self.next_id
        return g


class Queue:
    def __init__(self, max_delivery):
        self.max_delivery = max_delivery
        self.ready = []  # [id, body, deliveries]
        self.inflight = {}  # id -> (body, deliveries, due_ms)
        self.dlq = []
        self.seq = 0


class Store:
    def __init__(self):
        self.reset()

    def reset(self):
        self.keys = {}  # key -> {field: value}
        self.history = {}  # key -> [(ms, hash or None)]
        self.indexes = {}
        self.graphs = {}
        self.queues = {}
        self.hits = {}
        self.graph_history = {}  # name -> [(ms, Graph)], for VALID_AT
        self.snapshots = []
        self.log = []
        self.forced = {}  # NAME -> [raw, remaining, first-argument prefix]
        self.delays = {}
        self.queues_enabled = True
        self.password = BOOT_PASSWORD[0]

    def put(self, key, value, ms=None):
        if value is None:
            self.keys.pop(key, None)
        else:
            self.keys[key] = value
        stamp = now_ms() if ms is None else ms
        self.history.setdefault(key, []).append((stamp, None if value is None else dict(value)))

    def as_of(self, key, ms):
        """The version committed last at or before the millisecond ms."""
        for stamp, value in reversed(self.history.get(key, [])):
            if stamp <= ms:
                return value
        return None

    def record_graph(self, name, graph, ms=None):
        self.graph_history.setdefault(name, []).append((now_ms() if ms is None else ms, graph.copy()))

    def graph_as_of(self, name, ms):
        """A copy of the graph as it was at the millisecond ms."""
        if name not in self.graphs:
            raise Reply("ERR graph not found: %s" % name.decode(errors="replace"))
        for stamp, g in reversed(self.graph_history.get(name, [])):
            if stamp <= ms:
                return g.copy()
        return Graph()

    def keys_as_of(self, ms):
        out = {}
        for key in self.history:
            v = self.as_of(key, ms)
            if v is not None:
                out[key] = v
        return out


BOOT_PASSWORD = [None]  # (user, password) from the command line
STORE = Store()
CLIENTS = [0]  # connections accepted since the start
OPEN = set()  # the Protocol of every open connection


# ------------------------------------------------------------------ connections

class Conn:
    def __init__(self):
        self.txn = None  # {"keys": {key: hash or None}, "graphs": {name: Graph}}
        self.authed = False

    def get(self, key):
        if self.txn is not None and key in self.txn["keys"]:
            return self.txn["keys"][key]
        return STORE.keys.get(key)

    def set(self, key, value):
        if self.txn is not None:
            self.txn["keys"][key] = value
        else:
            STORE.put(key, value)

    def graph(self, name, create=False):
        if self.txn is not None and name in self.txn["graphs"]:
            return self.txn["graphs"][name]
        g = STORE.graphs.get(name)
        if g is None:
            if not create:
                raise Reply("ERR graph not found: %s" % name.decode(errors="replace"))
            g = Graph()
            if self.txn is None:
                STORE.graphs[name] = g
        if self.txn is not None:
            g = g.copy()
            self.txn["graphs"][name] = g
        return g

    def all_keys(self):
        keys = dict(STORE.keys)
        if self.txn is not None:
            for k, v in self.txn["keys"].items():
                if v is None:
                    keys.pop(k, None)
                else:
                    keys[k] = v
        return keys


def index_named(name):
    idx = STORE.indexes.get(name)
    if idx is None:
        raise Reply("ERR %s: no such index" % name.decode(errors="replace"))
    return idx


def need(args, n):
    if len(args) < n:
        raise Reply("ERR wrong number of arguments for '%s' command" % args[0].decode(errors="replace").lower())


def to_int(b):
    try:
        return int(b)
    except ValueError:
        raise Reply("ERR value is not an integer or out of range")


def to_float(b):
    try:
        return float(b)
    except ValueError:
        raise Reply("ERR value is not a valid float")


def touch(key):
    STORE.hits[key] = STORE.hits.get(key, 0) + 1


# ------------------------------------------------------------------ hashes, keys, txn

def cmd_ping(conn, args):
    return Simple("PONG") if len(args) == 1 else args[1]


def cmd_auth(conn, args):
    need(args, 2)
    if STORE.password is None:
        raise Reply("ERR AUTH <password> called without any password configured for the default user")
    user, password = (args[1], args[2]) if len(args) > 2 else (b"", args[1])
    want_user, want_password = STORE.password
    if password != want_password or (want_user and user != want_user):
        raise Reply("WRONGPASS invalid username-password pair or user is disabled.")
    conn.authed = True
    return OK


def cmd_hset(conn, args):
    need(args, 4)
    if len(args) % 2:
        raise Reply("ERR wrong number of arguments for 'hset' command")
    key = args[1]
    h = dict(conn.get(key) or {})
    added = 0
    for i in range(2, len(args), 2):
        if args[i] not in h:
            added += 1
        h[args[i]] = args[i + 1]
    conn.set(key, h)
    touch(key)
    return added


def cmd_hget(conn, args):
    need(args, 3)
    touch(args[1])
    return (conn.get(args[1]) or {}).get(args[2])


def cmd_hmget(conn, args):
    need(args, 3)
    touch(args[1])
    h = conn.get(args[1]) or {}
    return [h.get(f) for f in args[2:]]


def cmd_del(conn, args):
    need(args, 2)
    n = 0
    for key in args[1:]:
        if conn.get(key) is not None:
            n += 1
            conn.set(key, None)
    return n


def cmd_scan(conn, args):
    need(args, 2)
    cursor = to_int(args[1])
    pattern, count = b"*", 10
    i = 2
    while i < len(args):
        word = args[i].upper()
        if word == b"MATCH" and i + 1 < len(args):
            pattern = args[i + 1]
        elif word == b"COUNT" and i + 1 < len(args):
            count = max(1, to_int(args[i + 1]))
        else:
            raise Reply("ERR syntax error")
        i += 2
    keys = sorted(conn.all_keys())
    page = keys[cursor:cursor + count]
    nxt = cursor + count if cursor + count < len(keys) else 0
    return [str(nxt), [k for k in page if glob_match(pattern, k)]]


def cmd_txn(conn, args):
    need(args, 2)
    word = args[1].upper()
    if word == b"BEGIN":
        if conn.txn is not None:
            raise Reply("ERR transaction already open")
        conn.txn = {"keys": {}, "graphs": {}}
        return OK
    if conn.txn is None:
        raise Reply("ERR no transaction open")
    txn, conn.txn = conn.txn, None
    if word == b"COMMIT":
        # One moment for the whole batch: as of any millisecond all of it or none.
        ms = now_ms()
        for key, value in txn["keys"].items():
            STORE.put(key, value, ms)
        STORE.graphs.update(txn["graphs"])
        for name, g in txn["graphs"].items():
            STORE.record_graph(name, g, ms)
        return OK
    if word == b"ABORT":
        return OK
    raise Reply("ERR unknown TXN subcommand")


def cmd_snapshot(conn, args):
    if len(args) != 1:
        raise Reply("ERR wrong number of arguments for 'temporal.snapshot_at' command")
    ms = now_ms()
    STORE.snapshots.append(ms)
    return ms


def cmd_hotkeys(conn, args):
    need(args, 3)
    if args[1].upper() != b"COUNT":
        raise Reply("ERR syntax error")
    n = to_int(args[2])
    ranked = sorted(STORE.hits.items(), key=lambda kv: (-kv[1], kv[0]))[:max(n, 0)]
    return [[k, c] for k, c in ranked]


# ------------------------------------------------------------------ indexes

def cmd_ft_list(conn, args):
    return sorted(STORE.indexes)


def cmd_ft_info(conn, args):
    need(args, 2)
    idx = STORE.indexes.get(args[1])
    if idx is None:
        raise Reply("ERR Unknown index name")
    docs = [k for k in conn.all_keys() if any(k.startswith(p) for p in idx.prefixes)]
    out = [b"index_name", idx.name, b"num_docs", len(docs), b"dimension", idx.dim,
           b"distance_metric", idx.metric]
    for k, v in idx.attrs.items():
        out += [k, v]
    return out


FIELD_KINDS = (b"TEXT", b"TAG", b"NUMERIC")
VECTOR_ATTRS = (b"TYPE", b"DIM", b"DISTANCE_METRIC", b"M", b"EF_CONSTRUCTION", b"EF_RUNTIME", b"COMPACT_THRESHOLD",
                b"QUANTIZATION")


def cmd_ft_create(conn, args):
    need(args, 4)
    name = args[1]
    if name in STORE.indexes:
        raise Reply("ERR Index already exists")
    i = 2
    prefixes = []
    schema = {}
    vec_field, dim, metric, attrs = None, 0, b"COSINE", {}
    while i < len(args):
        word = args[i].upper()
        if word == b"ON":
            if i + 1 >= len(args) or args[i + 1].upper() != b"HASH":
                raise Reply("NOSUPPORT only ON HASH indexes are supported")
            i += 2
        elif word == b"PREFIX":
            n = to_int(args[i + 1])
            prefixes = list(args[i + 2:i + 2 + n])
            i += 2 + n
        elif word == b"SCHEMA":
            i += 1
            while i < len(args):
                if i + 1 >= len(args):
                    raise Reply("ERR field %s without a type" % args[i].decode(errors="replace"))
                field, kind = args[i], args[i + 1].upper()
                if field in schema or field == vec_field:
                    raise Reply("ERR duplicate field %s" % field.decode(errors="replace"))
                if kind == b"VECTOR":
                    if vec_field is not None:
                        raise Reply("NOSUPPORT one vector field per index")
                    if i + 3 >= len(args) or args[i + 2].upper() != b"HNSW":
                        raise Reply("NOSUPPORT only HNSW vector fields are supported")
                    vec_field = field
                    n = to_int(args[i + 3])
                    opts = args[i + 4:i + 4 + n]
                    if len(opts) != n or n % 2:
                        raise Reply("ERR bad vector attributes")
                    for j in range(0, n, 2):
                        key, val = opts[j].upper(), opts[j + 1]
                        if key not in VECTOR_ATTRS:
                            raise Reply("ERR unknown vector attribute %s" % key.decode(errors="replace"))
                        if key == b"DIM":
                            dim = to_int(val)
                        elif key == b"DISTANCE_METRIC":
                            # Searches here score by cosine alone.
                            if val.upper() != b"COSINE":
                                raise Reply("NOSUPPORT distance metric %s is not supported" % val.decode(errors="replace"))
                            metric = val
                        elif key == b"TYPE" and val.upper() != b"FLOAT32":
                            raise Reply("NOSUPPORT vector type %s is not supported" % val.decode(errors="replace"))
                        elif key == b"QUANTIZATION" and val.upper() not in (b"TQ1", b"TQ2", b"TQ3", b"TQ4", b"SQ8"):
                            raise Reply("ERR unknown quantization %s" % val.decode(errors="replace"))
                        elif key in (b"M", b"EF_CONSTRUCTION", b"EF_RUNTIME", b"COMPACT_THRESHOLD") and to_int(val) <= 0:
                            raise Reply("ERR %s must be positive" % key.decode())
                        if key not in (b"DIM", b"DISTANCE_METRIC"):
                            attrs[key.lower()] = val
                    i += 4 + n
                elif kind in FIELD_KINDS:
                    schema[field] = kind
                    i += 2
                else:
                    raise Reply("ERR unknown field type %s for field %s" % (
                        args[i + 1].decode(errors="replace"), field.decode(errors="replace")))
        else:
            raise Reply("ERR syntax error at %s" % word.decode(errors="replace"))
    if vec_field is None or dim <= 0:
        raise Reply("ERR vector field with a positive DIM required")
    STORE.indexes[name] = Index(name, prefixes or [b""], schema, vec_field, dim, metric, attrs)
    return OK


def decode_vec(blob, dim):
    if blob is None or len(blob) != 4 * dim:
        return None
    return struct.unpack("<%df" % dim, blob)


def cosine(a, b):
    dot = sum(x * y for x, y in zip(a, b))
    na = math.sqrt(sum(x * x for x in a))
    nb = math.sqrt(sum(y * y for y in b))
    if na == 0 or nb == 0:
        return 0.0
    return dot / (na * nb)


def declared(idx, field, *kinds):
    """The kind of a field the index declares; an error for any other field,
    or for a declared one of another kind than the query needs."""
    kind = idx.schema.get(field)
    if kind is None:
        raise Reply("ERR Unknown field `%s` in index %s" % (field.decode(errors="replace"),
                                                          idx.name.decode(errors="replace")))
    if kinds and kind not in kinds:
        raise Reply("ERR field `%s` is %s, not %s" % (field.decode(errors="replace"), kind.decode(),
                                                      "/".join(k.decode() for k in kinds)))
    return kind


def field_value(doc, field):
    """A document's value of an indexed field: the hash field's text."""
    v = doc.get(field)
    return None if v is None else v.decode(errors="replace")


def as_number(text):
    try:
        return float(text)
    except (TypeError, ValueError):
        return None


# The query language of the filters the backend renders:
#   @f:{tag}  @f:"quoted"  @f:bare  @f:prefix*  @f:[lo hi]  (a b)  (a | b)  *
class QueryParser:
    def __init__(self, text, idx):
        self.s = text
        self.i = 0
        self.idx = idx

    def ws(self):
        while self.i < len(self.s) and self.s[self.i] == " ":
            self.i += 1

    def parse_filter(self):
        self.ws()
        if self.s.startswith("*", self.i):
            self.i += 1
            return lambda doc: True
        if self.s.startswith("(", self.i):
            self.i += 1
            parts, ors = [], []
            while True:
                self.ws()
                if self.i >= len(self.s):
                    raise Reply("ERR Syntax error: unbalanced parenthesis")
                if self.s[self.i] == ")":
                    self.i += 1
                    break
                if self.s[self.i] == "|":
                    self.i += 1
                    ors.append(parts)
                    parts = []
                    continue
                parts.append(self.parse_filter())
            ors.append(parts)
            groups = [(lambda ps: (lambda doc: all(p(doc) for p in ps)))(g) for g in ors]
            if len(groups) == 1:
                return groups[0]
            return lambda doc: any(g(doc) for g in groups)
        if self.s.startswith("@", self.i):
            return self.parse_field()
        raise Reply("ERR Syntax error at offset %d near %s" % (self.i, self.s[self.i:self.i + 10]))

    def read_escaped(self, close):
        """The text after the opening character up to `close`, unescaped."""
        self.i += 1
        val = []
        while self.i < len(self.s) and self.s[self.i] != close:
            if self.s[self.i] == "\\" and self.i + 1 < len(self.s):
                self.i += 1
            val.append(self.s[self.i])
            self.i += 1
        self.i += 1
        return "".join(val)

    def parse_field(self):
        self.i += 1
        start = self.i
        while self.i < len(self.s) and self.s[self.i] != ":":
            self.i += 1
        field = self.s[start:self.i].encode()
        kind = declared(self.idx, field)
        self.i += 1
        if self.i >= len(self.s):
            raise Reply("ERR Syntax error: missing value")
        c = self.s[self.i]
        if c == "[":
            declared(self.idx, field, b"NUMERIC")
            end = self.s.index("]", self.i)
            lo_s, hi_s = self.s[self.i + 1:end].split()
            self.i = end + 1
            lo = -math.inf if lo_s == "-inf" else float(lo_s)
            hi = math.inf if hi_s == "+inf" else float(hi_s)

            def in_range(doc):
                v = as_number(field_value(doc, field))
                return v is not None and lo <= v <= hi
            return in_range
        if kind == b"NUMERIC":
            raise Reply("ERR field `%s` is NUMERIC: query it with a [min max] range" % field.decode(errors="replace"))
        if c == "{":
            declared(self.idx, field, b"TAG")
            want = self.read_escaped("}")
            return lambda doc: field_value(doc, field) == want
        if c == '"':
            declared(self.idx, field, b"TEXT")
            words = tokens(self.read_escaped('"'))
            return lambda doc: contains_phrase(field_value(doc, field), words)
        val, prefix = [], False
        while self.i < len(self.s) and self.s[self.i] not in " )|":
            ch = self.s[self.i]
            if ch == "\\" and self.i + 1 < len(self.s):
                self.i += 1
                val.append(self.s[self.i])
            elif ch == "*" and (self.i + 1 == len(self.s) or self.s[self.i + 1] in " )|"):
                prefix = True
            else:
                val.append(ch)
            self.i += 1
        word = "".join(val)
        if kind == b"TEXT":
            if prefix:
                return lambda doc: any(t.startswith(word.lower()) for t in tokens(field_value(doc, field) or ""))
            return lambda doc: contains_phrase(field_value(doc, field), tokens(word))
        if prefix:
            return lambda doc: field_value(doc, field) is not None and field_value(doc, field).startswith(word)
        return lambda doc: field_value(doc, field) == word


def contains_phrase(text, words):
    have = tokens(text or "")
    n = len(words)
    return n > 0 and any(have[i:i + n] == words for i in range(len(have) - n + 1))


KNN = re.compile(r"^(.*)=>\[KNN (\d+) @(\S+) \$(\S+)\]$", re.S)


def unescape_text(text):
    """The words of a query's text part. Punctuation there is query syntax
    unless escaped; in the text part it has no place and is refused."""
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == "\\" and i + 1 < len(text):
            i += 1
        elif c.isascii() and not c.isalnum() and c not in " _`\t\r\n":
            raise Reply("ERR Syntax error at offset %d near %s" % (i, text[i:i + 10]))
        out.append(text[i])
        i += 1
    return "".join(out)


def tokens(text):
    return re.findall(r"\w+", text.lower())


def text_scores(docs, query, field=b"content"):
    terms = set(tokens(query))
    if not terms:
        return {}
    n = len(docs) or 1
    df = {t: sum(1 for d in docs.values() if t in tokens((d.get(field) or b"").decode(errors="replace")))
          for t in terms}
    scores = {}
    for key, d in docs.items():
        words = tokens((d.get(field) or b"").decode(errors="replace"))
        s = 0.0
        for t in terms:
            tf = words.count(t)
            if tf:
                s += (tf / (tf + 1.2)) * math.log(1 + n / df[t])
        if s > 0:
            scores[key] = s
    return scores


def doc_fields(doc, extra):
    out = []
    for k in sorted(doc):
        if k != b"vec":
            out += [k, doc[k]]
    for k, v in extra:
        out += [k, v]
    return out


def index_docs(conn, idx, as_of):
    source = STORE.keys_as_of(as_of) if as_of is not None else conn.all_keys()
    return {k: v for k, v in source.items() if any(k.startswith(p) for p in idx.prefixes)}


def knn(docs, idx, vec, k):
    scored = []
    for key, doc in docs.items():
        v = decode_vec(doc.get(idx.vec_field), idx.dim)
        if v is not None:
            scored.append((cosine(vec, v), key))
    scored.sort(key=lambda s: (-s[0], s[1]))
    return scored[:k]


def parse_hybrid_filter(args, i, idx):
    word = args[i].upper()
    if word == b"TAG":
        field, value = args[i + 1][1:], args[i + 2].decode(errors="replace")
        declared(idx, field, b"TAG")
        if value.endswith("*"):
            pre = value[:-1]
            return (lambda d: (field_value(d, field) or "").startswith(pre) and field_value(d, field) is not None), i + 3
        return (lambda d: field_value(d, field) == value), i + 3
    if word == b"NUMERIC":
        field, lo, hi = args[i + 1][1:], to_float(args[i + 2]), to_float(args[i + 3])
        declared(idx, field, b"NUMERIC")

        def rng(d):
            v = as_number(field_value(d, field))
            return v is not None and lo <= v <= hi
        return rng, i + 4
    if word in (b"AND", b"OR"):
        n = to_int(args[i + 1])
        i += 2
        parts = []
        for _ in range(n):
            p, i = parse_hybrid_filter(args, i, idx)
            parts.append(p)
        if word == b"AND":
            return (lambda d: all(p(d) for p in parts)), i
        return (lambda d: any(p(d) for p in parts)), i
    raise Reply("ERR bad FILTER clause")


def cmd_ft_search(conn, args):
    need(args, 3)
    idx = index_named(args[1])
    query = args[2].decode(errors="replace")
    params, limit, as_of, returns, rerank = {}, 10, None, None, False
    hybrid = None
    i = 3
    while i < len(args):
        word = args[i].upper()
        if word == b"PARAMS":
            n = to_int(args[i + 1])
            for j in range(i + 2, i + 2 + n, 2):
                params[args[j]] = args[j + 1]
            i += 2 + n
        elif word == b"LIMIT":
            limit = to_int(args[i + 2])
            i += 3
        elif word == b"AS_OF":
            as_of = to_int(args[i + 1])
            i += 2
        elif word in (b"RERANK", b"NORERANK"):
            rerank = word == b"RERANK"
            i += 1
        elif word == b"RETURN":
            n = to_int(args[i + 1])
            returns = set(args[i + 2:i + 2 + n])
            i += 2 + n
        elif word == b"HYBRID":
            hybrid = {"weights": (1.0, 1.0, 0.0), "filter": None, "sparse": None}
            i += 1
            while i < len(args) and args[i].upper() not in (b"LIMIT", b"PARAMS"):
                w = args[i].upper()
                if w == b"VECTOR":
                    hybrid["vec"] = (args[i + 1][1:], args[i + 2][1:])
                    i += 3
                elif w == b"SPARSE":
                    hybrid["sparse"] = (args[i + 1][1:], args[i + 2][1:])
                    i += 3
                elif w == b"FUSION":
                    if args[i + 1].upper() != b"RRF":
                        raise Reply("ERR only RRF fusion")
                    i += 2
                elif w == b"WEIGHTS":
                    hybrid["weights"] = tuple(to_float(x) for x in args[i + 1:i + 4])
                    i += 4
                elif w == b"FILTER":
                    hybrid["filter"], i = parse_hybrid_filter(args, i + 1, idx)
                else:
                    raise Reply("ERR bad HYBRID clause %s" % w.decode(errors="replace"))
        else:
            raise Reply("ERR unknown argument %s" % word.decode(errors="replace"))

    docs = index_docs(conn, idx, as_of)
    for k in docs:
        touch(k)
    rows = []
    if hybrid is not None:
        if hybrid["filter"] is not None:
            docs = {k: d for k, d in docs.items() if hybrid["filter"](d)}
        vec_field, vec_param = hybrid["vec"]
        vec = decode_vec(params.get(vec_param), idx.dim)
        if vec is None:
            raise Reply("ERR query vector has the wrong size")
        by_vec = [key for _, key in knn(docs, idx, vec, len(docs))]
        if hybrid["sparse"] is not None:
            field, param = hybrid["sparse"]
            text = unescape_text((params.get(param) or b"").decode(errors="replace"))
        else:
            field, text = b"content", unescape_text(query)
        by_text = [key for key, _ in sorted(text_scores(docs, text, field).items(), key=lambda kv: (-kv[1], kv[0]))]
        w_text, w_vec, _ = hybrid["weights"]
        fused = {}
        for rank, key in enumerate(by_text, 1):
            fused[key] = fused.get(key, 0.0) + w_text / (60 + rank)
        for rank, key in enumerate(by_vec, 1):
            fused[key] = fused.get(key, 0.0) + w_vec / (60 + rank)
        ranked = sorted(fused.items(), key=lambda kv: (-kv[1], kv[0]))[:limit]
        rows = [(key, [(b"__rrf_score", repr(score))]) for key, score in ranked]
    else:
        m = KNN.match(query)
        if m:
            flt = QueryParser(m.group(1), idx).parse_filter() if m.group(1).strip() else (lambda d: True)
            k = int(m.group(2))
            vec = decode_vec(params.get(m.group(4).encode()), idx.dim)
            if vec is None:
                raise Reply("ERR query vector has the wrong size")
            docs = {key: d for key, d in docs.items() if flt(d)}
            hits = knn(docs, idx, vec, min(k, limit))
            rows = [(key, [(b"vec_score", repr(s)), (b"__score", repr(s)),
                           (b"__reranked", b"1" if rerank else b"0")]) for s, key in hits]
        else:
            flt, text = (lambda d: True), query
            if query.startswith("("):
                p = QueryParser(query, idx)
                flt = p.parse_filter()
                text = query[p.i:]
            docs = {key: d for key, d in docs.items() if flt(d)}
            scores = text_scores(docs, unescape_text(text))
            ranked = sorted(scores.items(), key=lambda kv: (-kv[1], kv[0]))[:limit]
            rows = [(key, [(b"__score", repr(s))]) for key, s in ranked]
    out = [len(rows)]
    source = docs
    for key, extra in rows:
        fields = doc_fields(source.get(key, {}), extra)
        if returns is not None:
            fields = [x for j in range(0, len(fields), 2) if fields[j] in returns for x in fields[j:j + 2]]
        out += [key, fields]
    return out


def cmd_ft_navigate(conn, args):
    need(args, 3)
    idx = index_named(args[1])
    m = KNN.match(args[2].decode(errors="replace"))
    if not m:
        raise Reply("ERR FT.NAVIGATE needs a KNN query")
    hops, penalty, params = 0, 0.0, {}
    i = 3
    while i < len(args):
        word = args[i].upper()
        if word == b"HOPS":
            hops = to_int(args[i + 1])
            i += 2
        elif word == b"HOP_PENALTY":
            penalty = to_float(args[i + 1])
            i += 2
        elif word == b"DECAY":
            raise Reply("NOSUPPORT DECAY is not supported by this server")
        elif word == b"PARAMS":
            n = to_int(args[i + 1])
            for j in range(i + 2, i + 2 + n, 2):
                params[args[j]] = args[j + 1]
            i += 2 + n
        else:
            raise Reply("ERR unknown argument %s" % word.decode(errors="replace"))
    vec = decode_vec(params.get(m.group(4).encode()), idx.dim)
    if vec is None:
        raise Reply("ERR query vector has the wrong size")
    docs = index_docs(conn, idx, None)
    out = []
    hits = knn(docs, idx, vec, int(m.group(2)))
    out.append(len(hits))
    for s, key in hits:
        out += [key, doc_fields(docs[key], [(b"__vec_score", repr(s)), (b"__hop_depth", b"0"),
                                            (b"__final_score", repr(s))])]
    return out


def cmd_ft_invalidate_range(conn, args):
    need(args, 7)
    idx = index_named(args[1])
    field = args[2]
    declared(idx, field, b"NUMERIC")
    lo, hi = to_int(args[5]), to_int(args[6])
    n = 0
    for key, doc in list(index_docs(conn, idx, None).items()):
        v = as_number(field_value(doc, field))
        if v is not None and lo <= v <= hi:
            conn.set(key, None)
            n += 1
    return n


# ------------------------------------------------------------------ graphs

def cmd_graph_create(conn, args):
    need(args, 2)
    if args[1] in STORE.graphs:
        raise Reply("ERR Graph already exists")
    STORE.graphs[args[1]] = Graph()
    STORE.record_graph(args[1], STORE.graphs[args[1]])
    return OK


def cmd_graph_addnode(conn, args):
    need(args, 3)
    g = conn.graph(args[1], create=True)
    props = {}
    for j in range(3, len(args) - 1, 2):
        props[args[j].decode(errors="replace")] = args[j + 1].decode(errors="replace")
    nid = g.next_id
    g.next_id += 1
    g.nodes[nid] = {"label": args[2].decode(errors="replace"), "props": props}
    if conn.txn is None:
        STORE.record_graph(args[1], g)
    return nid


LIT = r"'((?:[^'\\]|\\.)*)'"
RE_LOOKUP = re.compile(r"^MATCH \(n:(\w+)\) WHERE n\.id = " + LIT + r" RETURN id\(n\)$")
RE_UPDATE = re.compile(r"^MATCH \(n:(\w+)\) WHERE n\.id = " + LIT + r"(?: (SET .*))? RETURN n$", re.S)
RE_BY_ID = re.compile(r"^MATCH \(n:(\w+)\) WHERE id\(n\) = (\d+) (SET .*) RETURN n$", re.S)
RE_EDGE = re.compile(r"^MATCH \(a\),\(b\) WHERE a\.id=" + LIT + r" AND b\.id=" + LIT +
                     r" MERGE \(a\)-\[r:(\w+)\]->\(b\)(?: (SET .*))? RETURN r$", re.S)
RE_DEL_NODE = re.compile(r"^MATCH \(n\) WHERE n\.id = " + LIT + r" DETACH DELETE n$")
RE_DEL_EDGE = re.compile(r"^MATCH \(a\)-\[r:(\w+)\]->\(b\) WHERE a\.id=" + LIT + r" AND b\.id=" + LIT +
                         r" DELETE r$")
RE_NODES = re.compile(r"^MATCH \(n(?::(\w+))?\)(?: WHERE n\.(\w+) = (?:" + LIT + r"|\$(\w+)))? RETURN (.*)$", re.S)
RE_EDGES = re.compile(r"^MATCH \(a(?::(\w+))?\)-\[r(?::(\w+))?\]->\(b(?::(\w+))?\)"
                      r"(?: WHERE a\.(\w+) = (?:" + LIT + r"|\$(\w+)))? RETURN (.*)$", re.S)


def unquote(s):
    return re.sub(r"\\(.)", r"\1", s)


def parse_set(clause):
    """SET x.k = v, x.k2 = v2 -> {k: value}; values are quoted strings,
    numbers, true/false/null or JSON lists/objects."""
    out = {}
    if not clause:
        return out
    body = clause[4:]
    i = 0
    while i < len(body):
        m = re.match(r"\s*\w+\.(\w+) = ", body[i:])
        if not m:
            raise Reply("ERR cannot parse SET clause")
        i += m.end()
        if body[i] == "'":
            m2 = re.match(LIT, body[i:])
            out[m.group(1)] = unquote(m2.group(1))
            i += m2.end()
        else:
            dec = json.JSONDecoder()
            val, used = dec.raw_decode(body[i:])
            out[m.group(1)] = val
            i += used
        while i < len(body) and body[i] in " ,":
            i += 1
    return out


def node_value(nid, node):
    return [[b"id", nid], [b"labels", [node["label"]]], [b"properties", props_list(node["props"])]]


def props_list(props):
    return [[k, v if isinstance(v, (str, int, float)) and not isinstance(v, bool) else json.dumps(v)]
            for k, v in sorted(props.items())]


def scalar(v):
    if v is None or isinstance(v, (str, int, float)) and not isinstance(v, bool):
        return v
    return json.dumps(v)


def project(items, env):
    row = []
    for item in items:
        item = item.strip()
        m = re.match(r"^(\w+)\.(\w+)$", item)
        if m:
            obj = env[m.group(1)]
            row.append(scalar(obj["props"].get(m.group(2))))
        elif re.match(r"^type\((\w+)\)$", item):
            row.append(env[item[5:-1]]["type"])
        elif re.match(r"^id\((\w+)\)$", item):
            row.append(env[item[3:-1]]["_id"])
        elif item in env:
            obj = env[item]
            row.append(node_value(obj["_id"], obj) if "label" in obj else [b"type", obj["type"]])
        else:
            raise Reply("ERR unknown RETURN item %s" % item)
    return row


def cmd_graph_query(conn, args):
    need(args, 3)
    name, q = args[1], args[2].decode(errors="replace")
    params = {}
    valid_at = None
    i = 3
    while i < len(args):
        word = args[i]
        if i + 1 >= len(args):
            raise Reply("ERR %s needs a value" % word.decode(errors="replace"))
        if word == b"--params":
            try:
                params = json.loads(args[i + 1])
            except ValueError:
                raise Reply("ERR --params is not JSON")
        elif word in (b"--decay", b"--time-weight"):
            raise Reply("NOSUPPORT %s is not supported by this server" % word.decode(errors="replace"))
        elif word.upper() == b"VALID_AT":
            valid_at = to_int(args[i + 1])
        else:
            raise Reply("ERR unknown argument %s" % word.decode(errors="replace"))
        i += 2
    if valid_at is not None:
        # A read of the graph as it was; what the query would change is dropped.
        g = STORE.graph_as_of(name, valid_at)
    else:
        g = conn.graph(name)
        if conn.txn is None:
            try:
                return graph_query(g, q, params)
            finally:
                STORE.record_graph(name, g)
    return graph_query(g, q, params)


def graph_query(g, q, params):
    def find(label, nid):
        return [k for k, n in g.nodes.items() if n["label"] == label and n["props"].get("id") == nid]

    m = RE_LOOKUP.match(q)
    if m:
        return [[b"id(n)"], [[k] for k in find(m.group(1), unquote(m.group(2)))]]
    m = RE_UPDATE.match(q)
    if m:
        ids = find(m.group(1), unquote(m.group(2)))
        props = parse_set(m.group(3))
        for k in ids:
            g.nodes[k]["props"].update(props)
        return [[b"n"], [[node_value(k, g.nodes[k])] for k in ids]]
    m = RE_BY_ID.match(q)
    if m:
        k = int(m.group(2))
        node = g.nodes.get(k)
        if node is None or node["label"] != m.group(1):
            return [[b"n"], []]
        node["props"].update(parse_set(m.group(3)))
        return [[b"n"], [[node_value(k, node)]]]
    m = RE_EDGE.match(q)
    if m:
        src, dst, rel = unquote(m.group(1)), unquote(m.group(2)), m.group(3)
        props = parse_set(m.group(4))
        srcs = [k for k, n in g.nodes.items() if n["props"].get("id") == src]
        dsts = [k for k, n in g.nodes.items() if n["props"].get("id") == dst]
        rows = []
        for a in srcs:
            for b in dsts:
                edge = next((e for e in g.edges if e["src"] == a and e["dst"] == b and e["type"] == rel), None)
                if edge is None:
                    edge = {"src": a, "dst": b, "type": rel, "props": {}}
                    g.edges.append(edge)
                edge["props"].update(props)
                rows.append([[b"type", rel]])
        return [[b"r"], rows]
    m = RE_DEL_NODE.match(q)
    if m:
        gone = {k for k, n in g.nodes.items() if n["props"].get("id") == unquote(m.group(1))}
        for k in gone:
            del g.nodes[k]
        g.edges[:] = [e for e in g.edges if e["src"] not in gone and e["dst"] not in gone]
        return [[], []]
    m = RE_DEL_EDGE.match(q)
    if m:
        rel, src, dst = m.group(1), unquote(m.group(2)), unquote(m.group(3))
        g.edges[:] = [e for e in g.edges if not (
            e["type"] == rel and g.nodes[e["src"]]["props"].get("id") == src
            and g.nodes[e["dst"]]["props"].get("id") == dst)]
        return [[], []]
    m = RE_NODES.match(q)
    if m:
        label, key, lit, param, ret = m.groups()
        want = unquote(lit) if lit is not None else params.get(param) if param else None
        rows = []
        for k in sorted(g.nodes):
            n = g.nodes[k]
            if label and n["label"] != label:
                continue
            if key and n["props"].get(key) != want:
                continue
            rows.append(project(ret.split(","), {"n": dict(n, _id=k)}))
        return [[r.strip() for r in ret.split(",")], rows]
    m = RE_EDGES.match(q)
    if m:
        la, rel, lb, key, lit, param, ret = m.groups()
        want = unquote(lit) if lit is not None else params.get(param) if param else None
        rows = []
        for e in g.edges:
            a, b = g.nodes[e["src"]], g.nodes[e["dst"]]
            if (la and a["label"] != la) or (lb and b["label"] != lb) or (rel and e["type"] != rel):
                continue
            if key and a["props"].get(key) != want:
                continue
            rows.append(project(ret.split(","), {"a": dict(a, _id=e["src"]), "b": dict(b, _id=e["dst"]), "r": e}))
        return [[r.strip() for r in ret.split(",")], rows]
    raise Reply("ERR unsupported query form")


# ------------------------------------------------------------------ queues

VISIBILITY_MS = [30000]


def queue_of(name, create=False, max_delivery=None):
    q = STORE.queues.get(name)
    if q is None and create:
        q = STORE.queues[name] = Queue(max_delivery)
    return q


def requeue_expired(q):
    t = now_ms()
    for mid, (body, deliveries, due) in list(q.inflight.items()):
        if due <= t:
            del q.inflight[mid]
            if q.max_delivery is not None and deliveries >= q.max_delivery:
                q.dlq.append([mid, body])
            else:
                q.ready.append([mid, body, deliveries])


def cmd_mq(conn, args):
    if not STORE.queues_enabled:
        raise Reply("ERR unknown command 'MQ', with args beginning with: %s" %
                    " ".join("'%s'" % a.decode(errors="replace") for a in args[1:3]))
    need(args, 3)
    sub, name = args[1].upper(), args[2]
    if sub == b"CREATE":
        max_delivery = None
        if len(args) >= 5 and args[3].upper() == b"MAXDELIVERY":
            max_delivery = to_int(args[4])
        queue_of(name, True, max_delivery)
        return OK
    if sub == b"PUSH":
        need(args, 5)
        if args[3].lower() != b"body":
            raise Reply("ERR PUSH needs a body")
        q = queue_of(name)
        if q is None:
            raise Reply("ERR no such queue")
        q.seq += 1
        mid = ("%d-%d" % (now_ms(), q.seq)).encode()
        q.ready.append([mid, args[4], 0])
        return mid
    if sub == b"POP":
        count = 1
        if len(args) >= 5 and args[3].upper() == b"COUNT":
            count = to_int(args[4])
        q = queue_of(name)
        if q is None:
            return []
        requeue_expired(q)
        out = []
        while q.ready and len(out) < count:
            mid, body, deliveries = q.ready.pop(0)
            q.inflight[mid] = (body, deliveries + 1, now_ms() + VISIBILITY_MS[0])
            out.append([mid, [b"body", body]])
        return out
    if sub == b"ACK":
        need(args, 4)
        q = queue_of(name)
        if q is None:
            return 0
        return 1 if q.inflight.pop(args[3], None) is not None else 0
    if sub == b"DLQLEN":
        q = queue_of(name)
        return 0 if q is None else len(q.dlq)
    raise Reply("ERR unknown MQ subcommand")


# ------------------------------------------------------------------ dispatch

COMMANDS = {
    b"PING": cmd_ping,
    b"AUTH": cmd_auth,
    b"HSET": cmd_hset,
    b"HGET": cmd_hget,
    b"HMGET": cmd_hmget,
    b"DEL": cmd_del,
    b"SCAN": cmd_scan,
    b"TXN": cmd_txn,
    b"TEMPORAL.SNAPSHOT_AT": cmd_snapshot,
    b"HOTKEYS": cmd_hotkeys,
    b"FT._LIST": cmd_ft_list,
    b"FT.INFO": cmd_ft_info,
    b"FT.CREATE": cmd_ft_create,
    b"FT.SEARCH": cmd_ft_search,
    b"FT.NAVIGATE": cmd_ft_navigate,
    b"FT.INVALIDATE_RANGE": cmd_ft_invalidate_range,
    b"GRAPH.CREATE": cmd_graph_create,
    b"GRAPH.ADDNODE": cmd_graph_addnode,
    b"GRAPH.QUERY": cmd_graph_query,
    b"MQ": cmd_mq,
}


def control(args, caller):
    word = args[0].upper()
    if word == b"VESKTEST.RESET":
        STORE.reset()
        VISIBILITY_MS[0] = 30000
        return OK
    if word == b"VESKTEST.LOG":
        return [list(c) for c in STORE.log]
    if word == b"VESKTEST.CLEARLOG":
        STORE.log.clear()
        return OK
    if word == b"VESKTEST.FORCE":
        need(args, 3)
        STORE.forced[args[1].upper()] = [args[2], to_int(args[3]) if len(args) > 3 else 1,
                                         args[4] if len(args) > 4 else b""]
        return OK
    if word == b"VESKTEST.DELAY":
        need(args, 3)
        STORE.delays[args[1].upper()] = to_int(args[2]) / 1000.0
        return OK
    if word == b"VESKTEST.QUEUES":
        need(args, 2)
        STORE.queues_enabled = args[1].lower() == b"on"
        return OK
    if word == b"VESKTEST.PASSWORD":
        need(args, 3)
        STORE.password = (args[1], args[2])
        return OK
    if word == b"VESKTEST.STALL":
        for p in OPEN:
            if p is not caller:
                p.stalled = True
        return OK
    if word == b"VESKTEST.VISIBILITY":
        need(args, 2)
        VISIBILITY_MS[0] = to_int(args[1])
        return OK
    if word == b"VESKTEST.CLIENTS":
        return CLIENTS[0]
    if word == b"VESKTEST.SHUTDOWN":
        asyncio.get_running_loop().call_soon(SHUTDOWN.set)
        return OK
    raise Reply("ERR unknown control command")


def execute(conn, args):
    name = args[0].upper()
    fn = COMMANDS.get(name)
    if fn is None:
        # The family a server answers for a command it lacks.
        raise Reply("NOSUPPORT command '%s' is not supported by this server" % args[0].decode(errors="replace"))
    return fn(conn, args)


class Protocol(asyncio.Protocol):
    def connection_made(self, transport):
        self.transport = transport
        CLIENTS[0] += 1
        self.buf = bytearray()
        self.conn = Conn()
        self.stalled = False
        OPEN.add(self)
        self.queue = asyncio.Queue()
        self.worker = asyncio.get_running_loop().create_task(self.run())

    def data_received(self, data):
        self.buf += data
        while True:
            try:
                parsed = parse_request(self.buf)
            except ValueError:
                self.transport.close()
                return
            if parsed is None:
                return
            args, used = parsed
            del self.buf[:used]
            self.queue.put_nowait(args)

    def connection_lost(self, exc):
        OPEN.discard(self)
        self.worker.cancel()

    async def run(self):
        # Commands of one connection are answered in order, one at a time.
        while True:
            args = await self.queue.get()
            if not args:
                continue
            name = args[0].upper()
            if self.stalled:
                await asyncio.Event().wait()  # never again
            if name.startswith(b"VESKTEST."):
                try:
                    out = enc(control(args, self))
                except Reply as e:
                    out = b"-" + e.text.encode() + b"\r\n"
                self.transport.write(out)
                continue
            STORE.log.append([bytes(a) for a in args])
            if STORE.password is not None and not self.conn.authed and name != b"AUTH":
                self.transport.write(b"-NOAUTH Authentication required.\r\n")
                continue
            delay = STORE.delays.get(name)
            if delay:
                await asyncio.sleep(delay)
            forced = STORE.forced.get(name)
            if forced is not None and forced[2] and not (len(args) > 1 and args[1].startswith(forced[2])):
                forced = None
            if forced is not None:
                raw, left, _ = forced
                if left <= 1:
                    del STORE.forced[name]
                else:
                    forced[1] = left - 1
                if raw == b"__DROP__":
                    self.transport.close()
                    return
                if raw != b"__REPLY_DROP__":
                    self.transport.write(raw)
                    continue
            try:
                out = enc(execute(self.conn, args))
            except Reply as e:
                out = b"-" + e.text.encode() + b"\r\n"
            except Exception as e:  # a stand-in fault must not kill the connection
                out = b"-ERR test server failure: " + repr(e).encode().replace(b"\r", b" ").replace(b"\n", b" ") + b"\r\n"
            self.transport.write(out)
            if forced is not None and forced[0] == b"__REPLY_DROP__":
                self.transport.close()
                return


def parse_request(buf):
    """One array of bulk strings from the front of buf: (args, used), or None
    when incomplete; ValueError on garbage."""
    if not buf:
        return None
    if buf[0:1] != b"*":
        raise ValueError("inline commands are not spoken here")
    end = buf.find(b"\r\n")
    if end < 0:
        return None
    n = int(buf[1:end])
    if n < 0 or n > MAX_ARGS:
        raise ValueError("bad count")
    pos = end + 2
    args = []
    for _ in range(n):
        end = buf.find(b"\r\n", pos)
        if end < 0:
            return None
        if buf[pos:pos + 1] != b"$":
            raise ValueError("bulk expected")
        size = int(buf[pos + 1:end])
        if size < 0 or size > MAX_BULK:
            raise ValueError("bad size")
        start = end + 2
        if len(buf) < start + size + 2:
            return None
        args.append(bytes(buf[start:start + size]))
        pos = start + size + 2
    return args, pos


SHUTDOWN = None


async def main():
    global SHUTDOWN
    port = 0
    argv = sys.argv[1:]
    if "--port" in argv:
        port = int(argv[argv.index("--port") + 1])
    if "--no-queues" in argv:
        STORE.queues_enabled = False
    if "--password" in argv:
        at = argv.index("--password")
        BOOT_PASSWORD[0] = (argv[at + 1].encode(), argv[at + 2].encode())
        STORE.password = BOOT_PASSWORD[0]
    SHUTDOWN = asyncio.Event()
    loop = asyncio.get_running_loop()
    server = await loop.create_server(Protocol, "127.0.0.1", port)
    print("PORT %d" % server.sockets[0].getsockname()[1], flush=True)

    # The starter holds our stdin; its end (even a crash) closes it.
    def watch_stdin():
        try:
            while sys.stdin.buffer.read(4096):
                pass
        finally:
            loop.call_soon_threadsafe(SHUTDOWN.set)
    threading.Thread(target=watch_stdin, daemon=True).start()
    await SHUTDOWN.wait()
    server.close()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        pass
    sys.exit(0)
