"""The stand-in server's own behaviour, which the client and backend tests
rely on: transactions, scans, history, searches, graphs and queues."""

import struct
import subprocess
import sys
import time

from vesk_server import RespError, VeskServer, vesk_server, vesk_server_process  # noqa: F401


def vec(*xs):
    return struct.pack("<%df" % len(xs), *xs)


def make_index(c, name="idx", dim=2):
    assert c.call("FT.CREATE", name, "ON", "HASH", "PREFIX", "1", name + ":", "SCHEMA", "content", "TEXT",
                  "valid_time", "NUMERIC", "source", "TAG", "vec", "VECTOR", "HNSW", "10", "TYPE", "FLOAT32", "DIM",
                  str(dim), "DISTANCE_METRIC", "COSINE", "M", "16", "EF_CONSTRUCTION", "200") == "OK"


def keys_of(reply):
    return [reply[i] for i in range(1, len(reply), 2)]


def fields_of(reply, i):
    f = reply[2 + 2 * i]
    return {f[j]: f[j + 1] for j in range(0, len(f), 2)}


def test_transactions_apply_all_or_nothing_and_are_per_connection(vesk_server):
    a, b = vesk_server.connect(), vesk_server.connect()
    assert a.call("TXN", "BEGIN") == "OK"
    assert a.call("HSET", "k1", "v", "1") == 1
    assert a.call("HSET", "k2", "v", "2") == 1
    assert a.call("HGET", "k1", "v") == b"1"  # the transaction sees its own writes
    assert b.call("HGET", "k1", "v") is None  # others do not, yet
    assert a.call("TXN", "COMMIT") == "OK"
    assert b.call("HMGET", "k1", "v") == [b"1"]
    assert a.call("TXN", "BEGIN") == "OK"
    assert a.call("DEL", "k1") == 1
    assert a.call("HSET", "k3", "v", "3") == 1
    assert a.call("TXN", "ABORT") == "OK"
    assert b.call("HGET", "k1", "v") == b"1"
    assert b.call("HGET", "k3", "v") is None
    assert isinstance(a.call("TXN", "COMMIT"), RespError)  # none open


def test_scan_walks_pages_with_a_cursor_and_matches_globs(vesk_server):
    c = vesk_server.connect()
    for k in ["quorvel:a:x:1", "quorvel:a:x:2", "quorvel:a*b:x:1", "quorvel:ab:x:1", "other"]:
        c.call("HSET", k, "v", "1")
    seen, cursor, rounds = [], b"0", 0
    while True:
        cursor, keys = c.call("SCAN", cursor, "MATCH", "quorvel:a:*", "COUNT", "2")
        seen += keys
        rounds += 1
        if cursor == b"0":
            break
    assert sorted(seen) == [b"quorvel:a:x:1", b"quorvel:a:x:2"]
    assert rounds == 3
    assert c.call("SCAN", "0", "MATCH", r"quorvel:a\*b:*", "COUNT", "1000")[1] == [b"quorvel:a*b:x:1"]
    assert c.call("SCAN", "0", "MATCH", "quorvel:a?:*", "COUNT", "1000")[1] == [b"quorvel:ab:x:1"]


def test_vector_search_is_exact_cosine_with_filters_and_as_of(vesk_server):
    c = vesk_server.connect()
    make_index(c)
    c.call("HSET", "idx:01", "vec", vec(1, 0), "meta", '{"channel":"general","n":3}', "content", "red apple",
           "valid_time", "100", "source", "chat.7:2")
    c.call("HSET", "idx:02", "vec", vec(1, 1), "meta", '{"channel":"random"}', "content", "green apple pie",
           "valid_time", "200", "source", "mail")
    c.call("HSET", "other:03", "vec", vec(1, 0), "content", "outside the prefix")
    knn = "(%s)=>[KNN 5 @vec $query]"
    reply = c.call("FT.SEARCH", "idx", knn % "*", "PARAMS", "2", "query", vec(1, 0), "NORERANK", "LIMIT", "0", "5")
    assert reply[0] == 2 and keys_of(reply) == [b"idx:01", b"idx:02"]
    assert float(fields_of(reply, 0)[b"vec_score"]) == 1.0
    assert abs(float(fields_of(reply, 1)[b"vec_score"]) - 0.7071) < 1e-3
    assert fields_of(reply, 0)[b"meta"] == b'{"channel":"general","n":3}'

    def keys_for(flt):
        r = c.call("FT.SEARCH", "idx", knn % flt, "PARAMS", "2", "query", vec(0, 1), "NORERANK", "LIMIT", "0", "5")
        assert not isinstance(r, RespError), r
        return keys_of(r)

    assert keys_for(r"@source:{chat\.7\:2}") == [b"idx:01"]
    assert keys_for("@source:ma*") == [b"idx:02"]
    assert keys_for("@valid_time:[150 +inf]") == [b"idx:02"]
    assert keys_for('@content:"green apple"') == [b"idx:02"]
    assert keys_for("(@source:mail @valid_time:[0 150])") == []
    assert keys_for("(@source:{chat\\.7\\:2} | @source:mail)") == [b"idx:02", b"idx:01"]
    # Only the fields the index declares can be asked about, each as its kind.
    for flt in ['@channel:"random"', "@n:3", "@meta:x", "@source:[0 1]", "@valid_time:5", '@source:"mail"']:
        r = c.call("FT.SEARCH", "idx", knn % flt, "PARAMS", "2", "query", vec(0, 1), "NORERANK", "LIMIT", "0", "5")
        assert isinstance(r, RespError), flt
    # Punctuation in the text part is query syntax unless escaped.
    assert isinstance(c.call("FT.SEARCH", "idx", "red)", "LIMIT", "0", "5"), RespError)
    assert keys_of(c.call("FT.SEARCH", "idx", "red\\)", "LIMIT", "0", "5")) == [b"idx:01"]

    stamp = int(time.time() * 1000)
    time.sleep(0.01)
    c.call("HSET", "idx:01", "content", "changed later")
    later = c.call("FT.SEARCH", "idx", "red", "LIMIT", "0", "5")
    assert later == [0]
    then = c.call("FT.SEARCH", "idx", "red", "AS_OF", str(stamp), "LIMIT", "0", "5")
    assert keys_of(then) == [b"idx:01"]
    assert float(fields_of(then, 0)[b"__score"]) > 0


def test_a_commit_is_one_moment_and_as_of_includes_that_millisecond(vesk_server):
    c = vesk_server.connect()
    make_index(c)
    query = ["*=>[KNN 500 @vec $query]", "PARAMS", "2", "query", vec(1, 0), "NORERANK"]

    def keys_as_of(ms):
        return set(keys_of(c.call("FT.SEARCH", "idx", *query, "AS_OF", str(ms), "LIMIT", "0", "500")))

    # The commit falls between the two clock readings; as of the later one it
    # is seen (also when that is the commit's own millisecond, as it mostly
    # is), as of a moment before the earlier one it is not.
    for attempt in range(20):
        key = ("idx:%d" % attempt).encode()
        before = int(time.time() * 1000)
        c.call("TXN", "BEGIN")
        c.call("HSET", key, "vec", vec(1, 0))
        c.call("TXN", "COMMIT")
        after = int(time.time() * 1000)
        assert key in keys_as_of(after)
        assert key not in keys_as_of(before - 1)
    # Every millisecond of a slower batch sees all of it or none of it.
    start = int(time.time() * 1000)
    c.call("TXN", "BEGIN")
    c.call("HSET", "idx:slow1", "vec", vec(1, 0))
    time.sleep(0.005)
    c.call("HSET", "idx:slow2", "vec", vec(1, 0))
    c.call("TXN", "COMMIT")
    end = int(time.time() * 1000)
    seen = [{b"idx:slow1", b"idx:slow2"} & keys_as_of(ms) for ms in range(start - 1, end + 1)]
    assert all(s in (set(), {b"idx:slow1", b"idx:slow2"}) for s in seen)
    assert seen[0] == set() and seen[-1] == {b"idx:slow1", b"idx:slow2"}


def test_text_and_hybrid_search_score_and_fuse(vesk_server):
    c = vesk_server.connect()
    make_index(c)
    c.call("HSET", "idx:01", "vec", vec(1, 0), "content", "apple apple pie", "meta", "{}", "source", "s1")
    c.call("HSET", "idx:02", "vec", vec(0, 1), "content", "apple", "meta", "{}", "source", "s2")
    text = c.call("FT.SEARCH", "idx", "apple pie", "LIMIT", "0", "5")
    assert keys_of(text) == [b"idx:01", b"idx:02"]
    s0, s1 = (float(fields_of(text, i)[b"__score"]) for i in range(2))
    assert s0 > s1 > 0
    hybrid = c.call("FT.SEARCH", "idx", "apple pie", "HYBRID", "VECTOR", "@vec", "$query_vec", "FUSION", "RRF",
                    "WEIGHTS", "0.0", "1.0", "0.0", "LIMIT", "0", "5", "PARAMS", "2", "query_vec", vec(0, 1))
    assert keys_of(hybrid) == [b"idx:02", b"idx:01"]  # vector weight only
    assert float(fields_of(hybrid, 0)[b"__rrf_score"]) == 1.0 / 61
    filtered = c.call("FT.SEARCH", "idx", "apple", "HYBRID", "VECTOR", "@vec", "$query_vec", "FUSION", "RRF",
                      "WEIGHTS", "1.0", "1.0", "0.0", "FILTER", "AND", "1", "TAG", "@source", "s2", "LIMIT", "0",
                      "5", "PARAMS", "2", "query_vec", vec(1, 0))
    assert keys_of(filtered) == [b"idx:02"]
    for bad in (["TAG", "@content", "apple"], ["TAG", "@channel", "x"], ["NUMERIC", "@source", "0", "1"]):
        r = c.call("FT.SEARCH", "idx", "apple", "HYBRID", "VECTOR", "@vec", "$query_vec", "FUSION", "RRF", "FILTER",
                   *bad, "LIMIT", "0", "5", "PARAMS", "2", "query_vec", vec(1, 0))
        assert isinstance(r, RespError), bad
    assert isinstance(c.call("FT.SEARCH", "idx", "apple)", "HYBRID", "VECTOR", "@vec", "$query_vec", "LIMIT", "0",
                             "5", "PARAMS", "2", "query_vec", vec(1, 0)), RespError)
    nav = c.call("FT.NAVIGATE", "idx", "*=>[KNN 1 @vec $v]", "HOPS", "2", "HOP_PENALTY", "0.5", "PARAMS", "2", "v",
                 vec(1, 0))
    assert keys_of(nav) == [b"idx:01"] and fields_of(nav, 0)[b"__hop_depth"] == b"0"
    assert c.call("FT.NAVIGATE", "idx", "*=>[KNN 1 @vec $v]", "HOPS", "1", "DECAY", "0.5", "PARAMS", "2", "v",
                  vec(1, 0)).startswith("NOSUPPORT")


def test_index_and_graph_creation_report_existing_ones(vesk_server):
    c = vesk_server.connect()
    make_index(c)
    assert "already exists" in c.call("FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "x", "SCHEMA", "vec",
                                      "VECTOR", "HNSW", "6", "TYPE", "FLOAT32", "DIM", "2", "DISTANCE_METRIC", "L2")
    info = c.call("FT.INFO", "idx")
    assert dict(zip(info[::2], info[1::2]))[b"dimension"] == 2
    assert c.call("FT._LIST") == [b"idx"]
    # What the server cannot keep is refused, never taken and ignored.
    base = ["ON", "HASH", "PREFIX", "1", "n:", "SCHEMA"]
    vector = ["vec", "VECTOR", "HNSW", "6", "TYPE", "FLOAT32", "DIM", "2", "DISTANCE_METRIC", "COSINE"]
    for schema in (["geo", "GEO"] + vector, ["t", "TEXT", "t", "TAG"] + vector,
                   vector[:6] + ["FLOAT64"] + vector[7:], vector[:9] + ["L2"], vector[:3] + ["8", "TYPE", "FLOAT32",
                   "DIM", "2", "DISTANCE_METRIC", "COSINE", "SHAPE", "round"], ["vec", "VECTOR", "FLAT"] + vector[3:]):
        assert isinstance(c.call("FT.CREATE", "new", *base, *schema), RespError), schema
    assert c.call("FT._LIST") == [b"idx"]
    assert c.call("GRAPH.CREATE", "g") == "OK"
    assert "already exists" in c.call("GRAPH.CREATE", "g")


def test_graph_writes_and_reads_in_the_forms_the_backend_sends(vesk_server):
    c = vesk_server.connect()
    c.call("GRAPH.CREATE", "g")
    assert c.call("GRAPH.QUERY", "g", "MATCH (n:Person) WHERE n.id = 'p1' RETURN id(n)")[1] == []
    node = c.call("GRAPH.ADDNODE", "g", "Person", "_key", "idx:01")
    c.call("GRAPH.QUERY", "g", "MATCH (n:Person) WHERE id(n) = %d SET n.name = 'it\\'s', n.id = 'p1' RETURN n" % node)
    c.call("GRAPH.ADDNODE", "g", "Person", "_key", "idx:02")
    c.call("GRAPH.QUERY", "g", "MATCH (n:Person) WHERE id(n) = 2 SET n.id = 'p2' RETURN n")
    assert c.call("GRAPH.QUERY", "g", "MATCH (n:Person) WHERE n.id = 'p1' RETURN id(n)")[1] == [[node]]
    c.call("GRAPH.QUERY", "g", "MATCH (n:Person) WHERE n.id = 'p1' SET n.age = 41 RETURN n")
    c.call("GRAPH.QUERY", "g", "MATCH (a),(b) WHERE a.id='p1' AND b.id='p2' MERGE (a)-[r:KNOWS]->(b) SET r.w = 0.5 "
                               "RETURN r")
    rows = c.call("GRAPH.QUERY", "g", "MATCH (n:Person) WHERE n.id = $id RETURN n.name, n.age", "--params",
                  '{"id":"p1"}')
    assert rows == [[b"n.name", b"n.age"], [[b"it's", 41]]]
    edges = c.call("GRAPH.QUERY", "g", "MATCH (a)-[r:KNOWS]->(b) RETURN a.id, type(r), b.id")
    assert edges[1] == [[b"p1", b"KNOWS", b"p2"]]
    # VALID_AT reads the graph as it was; decay is not offered.
    time.sleep(0.005)
    stamp = int(time.time() * 1000)
    time.sleep(0.005)
    c.call("GRAPH.QUERY", "g", "MATCH (n:Person) WHERE n.id = 'p1' SET n.age = 42 RETURN n")
    ages = "MATCH (n:Person) WHERE n.id = 'p1' RETURN n.age"
    assert c.call("GRAPH.QUERY", "g", ages)[1] == [[42]]
    assert c.call("GRAPH.QUERY", "g", ages, "VALID_AT", str(stamp))[1] == [[41]]
    assert c.call("GRAPH.QUERY", "g", ages, "VALID_AT", "5")[1] == []
    assert c.call("GRAPH.QUERY", "g", ages, "--decay", "0.5").startswith("NOSUPPORT")
    assert isinstance(c.call("GRAPH.QUERY", "g", "DROP EVERYTHING"), RespError)


def test_queues_deliver_once_until_acknowledged_and_dead_letter_after_max(vesk_server):
    c = vesk_server.connect()
    assert c.call("MQ", "CREATE", "q") == "OK"
    assert c.call("MQ", "CREATE", "q") == "OK"  # again: still fine
    first = c.call("MQ", "PUSH", "q", "body", "one")
    second = c.call("MQ", "PUSH", "q", "body", "two")
    assert c.call("MQ", "POP", "q", "COUNT", "1") == [[first, [b"body", b"one"]]]
    assert c.call("MQ", "POP", "q", "COUNT", "5") == [[second, [b"body", b"two"]]]
    assert c.call("MQ", "POP", "q", "COUNT", "1") == []
    assert c.call("MQ", "ACK", "q", first) == 1
    assert c.call("MQ", "ACK", "q", first) == 0
    assert c.call("MQ", "DLQLEN", "q") == 0
    assert c.call("VESKTEST.VISIBILITY", "0") == "OK"
    c.call("MQ", "CREATE", "d", "MAXDELIVERY", "1")
    c.call("MQ", "PUSH", "d", "body", "x")
    assert len(c.call("MQ", "POP", "d", "COUNT", "1")) == 1  # delivered, never acknowledged
    assert c.call("MQ", "POP", "d", "COUNT", "1") == []
    assert c.call("MQ", "DLQLEN", "d") == 1
    vesk_server.control("VESKTEST.QUEUES", "off")
    assert "unknown command" in c.call("MQ", "DLQLEN", "d")


def test_knobs_log_force_delay_and_hot_keys(vesk_server):
    c = vesk_server.connect()
    c.call("HSET", "hot", "v", "1")
    c.call("HGET", "hot", "v")
    c.call("HGET", "cold", "v")
    assert c.call("HOTKEYS", "COUNT", "1") == [[b"hot", 2]]
    assert c.call("TEMPORAL.SNAPSHOT_AT") > 0
    assert isinstance(c.call("TEMPORAL.SNAPSHOT_AT", "x"), RespError)
    assert vesk_server.log()[:2] == [[b"HSET", b"hot", b"v", b"1"], [b"HGET", b"hot", b"v"]]
    vesk_server.control("VESKTEST.FORCE", "PING", "-NOSUPPORT nope\r\n", "2")
    assert c.call("PING") == "NOSUPPORT nope" and c.call("PING") == "NOSUPPORT nope"
    assert c.call("PING") == "PONG"
    vesk_server.control("VESKTEST.DELAY", "PING", "200")
    start = time.monotonic()
    assert c.call("PING") == "PONG"
    assert time.monotonic() - start >= 0.2
    vesk_server.control("VESKTEST.FORCE", "PING", "__DROP__")
    c.send("PING")
    try:
        c.read()
        assert False, "the connection should have closed"
    except ConnectionError:
        pass
    assert vesk_server.connect().call("NOPE").startswith("NOSUPPORT")
    # With a prefix only the commands whose first argument begins with it.
    c = vesk_server.connect()
    vesk_server.control("VESKTEST.FORCE", "HSET", "-ERR forced\r\n", "1", "claims:")
    assert c.call("HSET", "data", "v", "1") == 1
    assert c.call("HSET", "claims:1", "f", "1") == "ERR forced"
    assert c.call("HSET", "claims:1", "f", "1") == 1


def test_the_server_stops_when_its_starter_goes():
    server = VeskServer("--no-queues")
    c = server.connect()
    assert "unknown command" in c.call("MQ", "DLQLEN", "x")
    server.proc.stdin.close()
    assert server.proc.wait(timeout=10) == 0
    c.close()
    server.proc.stdout.close()


def test_with_a_password_only_auth_is_answered_until_it_succeeds(vesk_server):
    assert vesk_server.password is not None
    c = vesk_server.connect(auth=False)
    for command in (("PING",), ("HSET", "k", "v", "1"), ("TXN", "BEGIN"), ("FT._LIST",)):
        assert c.call(*command) == "NOAUTH Authentication required."
    vesk_server.control("VESKTEST.FORCE", "PING", "+forced\r\n")
    assert c.call("PING") == "NOAUTH Authentication required."  # not even a forced reply
    assert c.call("AUTH", "quorvel", "wrong").startswith("WRONGPASS")
    assert c.call("HGET", "k", "v") == "NOAUTH Authentication required."
    assert c.call("AUTH", "quorvel", vesk_server.password) == "OK"
    assert c.call("PING") == "forced"
    assert c.call("HSET", "k", "v", "1") == 1
    assert vesk_server.connect(auth=False).call("HGET", "k", "v") == "NOAUTH Authentication required."
    # A reset keeps the password of the command line.
    vesk_server.reset()
    assert vesk_server.connect(auth=False).call("PING") == "NOAUTH Authentication required."


def test_stall_and_reply_then_drop(vesk_server):
    a = vesk_server.connect()
    vesk_server.control("VESKTEST.STALL")
    a.sock.settimeout(0.5)
    a.send("PING")
    try:
        a.read()
        assert False, "a stalled connection should not answer"
    except TimeoutError:
        pass
    assert vesk_server.connect().call("PING") == "PONG"  # new connections are answered
    vesk_server.control("VESKTEST.FORCE", "HSET", "__REPLY_DROP__")
    c = vesk_server.connect()
    assert c.call("HSET", "k", "v", "1") == 1
    try:
        c.call("PING")
        assert False, "the connection should have closed after the reply"
    except ConnectionError:
        pass
    assert vesk_server.connect().call("HGET", "k", "v") == b"1"
