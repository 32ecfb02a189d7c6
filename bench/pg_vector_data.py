"""Vector data of several shapes for the PostgreSQL search benchmark, the
exact rankings to measure recall against, and a COPY loader that writes rows
as the backend's vector upsert does.

Shapes:
- "gauss": two levels of Gaussian clusters (topics of ten subtopics), the
  shape the first graph-index measurements used;
- "zipf": 2,000 clusters whose sizes follow Zipf's law, each stretched along
  a few random directions and of its own tightness, 4 % of the rows near
  duplicates of others; 10 % of the queries lie far from every cluster.

Every row's payload carries three filter fields: "g" (one of ten, at random),
"c" (one of ten, the row's cluster: the filter follows the clusters) and "h"
(one of a hundred, at random).
"""
import struct
import subprocess

import numpy as np

DIM = 768


class Shape:
    def __init__(self, kind, seed=42):
        self.kind = kind
        rng = np.random.default_rng(seed)
        if kind == "gauss":
            topics = 100
            tc = rng.standard_normal((topics, DIM), dtype=np.float32)
            self.centres = (np.repeat(tc, 10, axis=0) + rng.normal(0, 0.7, (topics * 10, DIM))).astype(np.float32)
            self.weights = np.full(len(self.centres), 1.0 / len(self.centres))
            self.spread = np.full(len(self.centres), 0.6, dtype=np.float32)
            self.dirs = None
        elif kind == "zipf":
            n = 2000
            self.centres = rng.standard_normal((n, DIM), dtype=np.float32)
            w = 1.0 / np.arange(1, n + 1) ** 1.1
            self.weights = w / w.sum()
            # Tight and loose clusters; each stretched along three directions.
            self.spread = rng.uniform(0.1, 0.6, n).astype(np.float32)
            d = rng.standard_normal((n, 3, DIM)).astype(np.float32)
            self.dirs = d / np.linalg.norm(d, axis=2, keepdims=True)
            self.stretch = rng.uniform(4, 14, (n, 3)).astype(np.float32)
        else:
            raise ValueError(kind)

    def points(self, count, rng, duplicates=0.0):
        """Rows and their clusters."""
        cl = rng.choice(len(self.centres), size=count, p=self.weights)
        out = np.empty((count, DIM), dtype=np.float32)
        for start in range(0, count, 20000):
            c = cl[start:start + 20000]
            v = self.centres[c] + rng.standard_normal((len(c), DIM), dtype=np.float32) * self.spread[c][:, None]
            if self.dirs is not None:
                coef = rng.standard_normal((len(c), 3), dtype=np.float32) * self.stretch[c]
                v += np.einsum("nk,nkd->nd", coef, self.dirs[c])
            out[start:start + len(c)] = v
        if duplicates:
            dup = rng.random(count) < duplicates
            src = rng.integers(0, count, size=int(dup.sum()))
            out[dup] = out[src] + rng.normal(0, 1e-3, (len(src), DIM)).astype(np.float32)
            cl[dup] = cl[src]
        return out, cl

    def queries(self, count, rng, off_topic=0.0):
        """Query vectors and whether each lies far from every cluster."""
        q, _ = self.points(count, rng)
        far = rng.random(count) < off_topic
        q[far] = rng.standard_normal((int(far.sum()), DIM), dtype=np.float32) * 1.5
        return q, far


def normalise(v):
    return v / np.linalg.norm(v, axis=1, keepdims=True)


def exact_tops(vectors, queries, k, keep=None):
    """Indices of the exact top k rows of each query by cosine (ties by
    index), over the rows `keep` selects."""
    qs = normalise(queries)
    ids = np.arange(len(vectors)) if keep is None else np.flatnonzero(keep)
    best_s = np.full((len(qs), 0), -np.inf, dtype=np.float32)
    best_i = np.zeros((len(qs), 0), dtype=np.int64)
    for start in range(0, len(ids), 50000):
        part = ids[start:start + 50000]
        scores = normalise(vectors[part]) @ qs.T
        best_s = np.concatenate([best_s, scores.T], axis=1)
        best_i = np.concatenate([best_i, np.broadcast_to(part, (len(qs), len(part)))], axis=1)
        order = np.argsort(-best_s, axis=1, kind="stable")[:, :k]
        best_s = np.take_along_axis(best_s, order, axis=1)
        best_i = np.take_along_axis(best_i, order, axis=1)
    return best_i


def distance_gap(vectors, queries, hits, tops):
    """How much farther, on average over the queries, the hits' mean cosine
    distance is than the exact top's (0.01: 1 % farther)."""
    gaps = []
    # Only the rows each query names are normalised: the scope may hold
    # hundreds of thousands.
    for q, h, top in zip(normalise(queries), hits, tops):
        if len(h) == 0:
            continue
        got = 1 - normalise(vectors[np.asarray(h)]) @ q
        best = 1 - normalise(vectors[top[:len(h)]]) @ q
        gaps.append(got.mean() / max(best.mean(), 1e-9) - 1)
    return float(np.mean(gaps)) if gaps else 0.0


PG_EPOCH_US = 946684800 * 1000000


def copy_rows(psql_cmd, env, scope, prefix, vectors, payloads, stamp_ms=1_700_000_000_000):
    """Writes the rows into `chunks` with COPY, as the vector upsert would
    (id the raw bytes of "<prefix><i>", the scope, the payload, the vector,
    both starts at one stamp, open ends)."""
    ts = struct.pack(">q", stamp_ms * 1000 - PG_EPOCH_US)
    packed = struct.pack(">Q", (stamp_ms << 32) % (1 << 64))
    scope_b = scope.encode()
    header = b"PGCOPY\n\xff\r\n\x00" + struct.pack(">ii", 0, 0)
    proc = subprocess.Popen(
        psql_cmd + ["-c", "COPY chunks (id, scope, payload, embedding, valid_from, sys_from, valid_from_hlc, "
                          "sys_from_hlc) FROM STDIN (FORMAT binary)"],
        stdin=subprocess.PIPE, env=env, stdout=subprocess.DEVNULL)
    proc.stdin.write(header)
    vec_head = struct.pack(">ihh", 4 + 4 * DIM, DIM, 0)
    be = vectors.astype(">f4")
    buf = []
    for i in range(len(vectors)):
        rid = f"{prefix}{i}".encode()
        pay = b"\x01" + payloads[i].encode()
        buf.append(b"".join([struct.pack(">hi", 8, len(rid)), rid, struct.pack(">i", len(scope_b)), scope_b,
                             struct.pack(">i", len(pay)), pay, vec_head, be[i].tobytes(),
                             struct.pack(">i", 8), ts, struct.pack(">i", 8), ts,
                             struct.pack(">i", 8), packed, struct.pack(">i", 8), packed]))
        if len(buf) >= 2000:
            proc.stdin.write(b"".join(buf))
            buf = []
    proc.stdin.write(b"".join(buf) + struct.pack(">h", -1))
    proc.stdin.close()
    if proc.wait() != 0:
        raise RuntimeError("COPY failed")


def payload_fields(clusters, rng):
    """The filter fields of each row: g and h at random, c from the cluster."""
    g = rng.integers(0, 10, len(clusters))
    h = rng.integers(0, 100, len(clusters))
    c = clusters % 10
    return g, c, h, [f'{{"c": {ci}, "g": {gi}, "h": {hi}}}' for gi, ci, hi in zip(g, c, h)]
