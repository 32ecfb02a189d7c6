"""Every awaitable cancelled at random moments, as a caller's time-out
cancels it, with the model loaded so recall hydrates hits: the process
lives, the store stays whole and every acknowledged ingest is recalled."""

import asyncio
import random
import threading
import time

import pytest

import quorvel
from conftest import pg
from vesk_server import vesk_server, vesk_server_process  # noqa: F401

conv, doc = quorvel.conversational, quorvel.documentary
CROCKFORD = "0123456789ABCDEFGHJKMNPQRSTVWXYZ"

# Words of the staged model's vocabulary, so texts embed apart.
WORDS = "api keys are rotated every ninety days the on-call engineer is paged first deploys go out from main branch"
WORDS = WORDS.split()


@pytest.fixture(params=["memory", "sqlite", "postgres", "vesk"])
def store_url(request, tmp_path, monkeypatch):
    if request.param == "memory":
        return "memory://"
    if request.param == "sqlite":
        return f"sqlite://{tmp_path}/store.db"
    if request.param == "vesk":
        return request.getfixturevalue("vesk_server").vesk_url
    server = request.getfixturevalue("server")
    db = request.getfixturevalue("database")
    monkeypatch.setenv("QUORVEL_ADMIN_URL", pg.url(server, "admin", db))
    return pg.url(server, "app", db)


def forget_request(source, hard=False, dry_run=False, token=None):
    options = {"hard": hard, "dry_run": dry_run}
    if token is not None:
        options["confirmation_token"] = token
    return {"target": {"Scope": {"BySource": source}}, "options": options}


class Sweep:
    """One loop's share: random calls, each under a random time-out."""

    def __init__(self, engine, name, seed):
        self.engine = engine
        self.view = quorvel.quorvel_scoped(engine, quorvel.Scope("_dev_"))
        self.name = name
        self.rng = random.Random(seed)
        self.kept = {}  # source -> text, acknowledged ingests never forgotten
        self.counter = 0
        self.cancelled = 0
        self.span = 0.004  # how long a call takes here, measured by `calibrate`
        self.repo = doc.CodeRepoMemory.new(engine, f"repo:{name}/")
        self.timeline = doc.TimelineReconstruction.new(engine, f"tl:{name}/")
        self.chat = conv.ChatAgentMemory.new(engine, name)

    def text(self):
        return " ".join(self.rng.choice(WORDS) for _ in range(8))

    def call(self):
        """A coroutine of a random kind and what to note if it ends."""
        self.counter += 1
        n, r = self.counter, self.rng.random()
        source = f"{self.name}:{n}"
        text = self.text()
        doomed = f"doomed:{self.name}:{n % 4}"
        if r < 0.1:
            ep = quorvel.EpisodeBuilder(source, f"# N{n}\n\n{text}")
            return self.view.ingest(ep), (source, text)
        if r < 0.2:
            return self.engine.ingest(self.episode(source, text)), (source, text)
        if r < 0.3:
            return self.view.ingest(quorvel.EpisodeBuilder(doomed, text)), None
        if r < 0.5:
            return quorvel.recall_simple_execute(self.engine, {"query": text, "k": 50}), None
        if r < 0.6:
            return self.view.recall(text), None
        if r < 0.65:
            return self.engine.forget(forget_request(doomed)), None
        if r < 0.7:
            return self.engine.forget(forget_request(doomed, dry_run=True)), None
        if r < 0.75:
            return self.hard_forget(doomed), None
        if r < 0.8:
            return self.engine.snapshot(), None
        if r < 0.85:
            return self.repo.ingest_commit(f"c{n}", 1_700_000_000_000 + n, [(text, {})]), None
        if r < 0.9:
            return self.repo.recall(text, {"wall_ms": 2**63, "counter": 0, "node_id": 0}), None
        if r < 0.93:
            return self.timeline.ingest([(text, {})]), None
        if r < 0.96:
            return self.timeline.as_of(text, {"wall_ms": 2**63, "counter": 0, "node_id": 0}), None
        if r < 0.98:
            return self.chat.remember(text), None
        return self.chat.recall(text), None  # needs keyword search: an error on the embedded store

    def episode(self, source, text):
        ulid = "01" + "".join(self.rng.choice(CROCKFORD) for _ in range(24))
        stamp = {"wall_ms": 1_700_000_000_000, "counter": 0, "node_id": 0}
        return {"id": ulid, "scope": "_dev_", "source": source, "content": f"# E\n\n{text}",
                "bt": {"valid": [stamp, None], "sys": [stamp, None]}}  # fmt: skip

    async def hard_forget(self, source):
        await self.engine.forget(forget_request(source, dry_run=True))
        token = {"for_audit_lsn": {"wall_ms": 0, "counter": 0}}
        return await self.engine.forget(forget_request(source, hard=True, token=token))

    async def calibrate(self):
        """The moments to cancel at span the calls' own length on this store."""
        took = []
        for i in range(6):
            started = time.perf_counter()
            if i % 2:
                await quorvel.recall_simple_execute(self.engine, {"query": self.text(), "k": 50})
            else:
                await self.view.ingest(quorvel.EpisodeBuilder(f"calibrate:{self.name}", self.text()))
            took.append(time.perf_counter() - started)
        self.span = sorted(took)[len(took) // 2]

    async def run(self, calls):
        for _ in range(calls):
            coro, note = self.call()
            # Mostly anywhere inside a call; sometimes before it starts,
            # sometimes long enough for it to end.
            timeout = self.rng.choice([0, 1e-5, 1e-4]) if self.rng.random() < 0.2 else self.rng.uniform(0, 1.5 * self.span)
            try:
                await asyncio.wait_for(coro, timeout)
            except asyncio.TimeoutError:
                self.cancelled += 1
                continue
            except quorvel.QuorvelError:
                continue  # an error is an answer; a crash or a loss is not
            if note:
                self.kept[note[0]] = note[1]


async def check_whole(engine, sweeps):
    assert isinstance(await engine.snapshot(), str)
    for sweep in sweeps:
        for source, text in sweep.kept.items():
            hits = await quorvel.recall_simple_execute(
                engine, {"query": text, "k": 5, "filter": f"source = '{source}'"}
            )
            assert [h["source"] for h in hits] == [source], f"acknowledged ingest of {source} is lost"


async def test_cancels_from_one_loop(store_url):
    engine = await quorvel.Quorvel.open(store_url)
    sweep = Sweep(engine, "one", 11)
    await sweep.calibrate()
    await sweep.run(1500)
    assert sweep.cancelled > 500 and sweep.kept
    await check_whole(engine, [sweep])
    # Nothing keeps running or holding the store: a reopen sees the same.
    if not store_url.startswith("memory"):
        await check_whole(await quorvel.Quorvel.open(store_url), [sweep])


def test_cancels_from_eight_threads(store_url):
    async def open_():
        return await quorvel.Quorvel.open(store_url)

    engine = asyncio.run(open_())
    sweeps = [Sweep(engine, f"t{i}", 100 + i) for i in range(8)]
    failures = []

    def run(sweep):
        async def calls():
            await sweep.calibrate()
            await sweep.run(250)

        try:
            asyncio.run(calls())
        except BaseException as e:  # noqa: BLE001 - reported below
            failures.append(repr(e))

    threads = [threading.Thread(target=run, args=(s,)) for s in sweeps]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not failures
    assert sum(s.cancelled for s in sweeps) > 500
    asyncio.run(check_whole(engine, sweeps))
