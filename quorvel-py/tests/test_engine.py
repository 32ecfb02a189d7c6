import asyncio

import pytest

import quorvel

ULID = "01ARZ3NDEKTSV4RRFFQ69G5FAV"


def request(target, hard=False, dry_run=False, token=None):
    options = {"hard": hard, "dry_run": dry_run}
    if token is not None:
        options["confirmation_token"] = token
    return {"target": target, "options": options}


async def test_open_and_snapshot(tmp_path):
    for url in ["memory://", f"sqlite://{tmp_path}/m.db"]:
        q = await quorvel.Quorvel.open(url)
        first, second = await q.snapshot(), await q.snapshot()
        wall1, ctr1 = map(int, first.split(":"))
        wall2, ctr2 = map(int, second.split(":"))
        assert (wall2, ctr2) > (wall1, ctr1)
    h = await quorvel.open_handle("memory://")
    assert isinstance(h, quorvel.Quorvel)


@pytest.mark.parametrize(
    "url, message",
    [
        ("redis://x", "storage: unsupported scheme: redis"),
        ("MEMORY://", "storage: unsupported scheme: MEMORY"),
        ("", "storage: unsupported scheme: "),
    ],
)
async def test_unknown_scheme(url, message):
    with pytest.raises(quorvel.QuorvelError) as err:
        await quorvel.open_handle(url)
    assert err.value.args == ("STORAGE", message)


def test_no_running_loop_raises_at_the_call():
    with pytest.raises(RuntimeError):
        quorvel.open_handle("memory://")
    # An argument error comes first.
    with pytest.raises(TypeError):
        quorvel.open_handle(5)


def test_class_cannot_be_instantiated():
    with pytest.raises(TypeError):
        quorvel.Quorvel()


async def test_forget_receipts():
    q = await quorvel.Quorvel.open("memory://")
    receipt = await q.forget(request({"Scope": {"ByMetadata": ["k", "v"]}}, dry_run=True))
    assert list(receipt) == ["target", "indices_affected", "rows_written", "rows_deleted", "audit_lsn", "preview"]
    assert receipt["target"] == {"Scope": {"ByMetadata": ("k", "v")}}
    assert receipt["indices_affected"] == ["Kv", "Vector", "Graph"]
    assert receipt["preview"] is True
    assert receipt["audit_lsn"] == {"wall_ms": 0, "counter": 0}

    with pytest.raises(quorvel.QuorvelError) as err:
        await q.forget(request({"Id": ULID}, hard=True))
    assert err.value.args == (
        "VALIDATE",
        "validate: confirmation required: hard-delete requires confirmation token from prior dry_run",
    )
    token = {"for_audit_lsn": {"wall_ms": 0, "counter": 0}}
    receipt = await q.forget(request({"Before": {"wall_ms": 1, "counter": 0, "node_id": 0}}, hard=True, token=token))
    assert receipt["rows_deleted"] == 0 and receipt["preview"] is False


@pytest.mark.parametrize(
    "req, error, text",
    [
        ({"target": {"Id": ULID}}, Exception, "missing field `options`"),
        (request({"Nope": 1}), Exception, "unknown variant `Nope`"),
        (request({"Id": "short"}), Exception, "invalid ULID length"),
        (request("Id"), ValueError, ""),
        (request({"Id": ULID, "Before": 1}), TypeError, ""),
        (request({"Scope": {"ByMetadata": ["only-one"]}}), ValueError, "invalid length 1"),
        (request({"Before": {"wall_ms": 1, "counter": 0}}), Exception, "missing field `node_id`"),
        (request({"Before": (1, 0, 0)}), TypeError, ""),
        (request({"Before": {"wall_ms": -1, "counter": 0, "node_id": 0}}), OverflowError, ""),
        ([1], TypeError, ""),
    ],
)
async def test_forget_request_refused_synchronously(req, error, text):
    q = await quorvel.Quorvel.open("memory://")
    with pytest.raises(error) as err:
        q.forget(req)
    assert text in str(err.value)


async def test_cancelled_future_stays_cancelled():
    q = await quorvel.Quorvel.open("memory://")
    fut = q.snapshot()
    fut.cancel()
    await asyncio.sleep(0.05)
    assert fut.cancelled()


async def test_many_concurrent_calls():
    q = await quorvel.Quorvel.open("memory://")
    results = await asyncio.gather(*[q.snapshot() for _ in range(500)])
    assert len(set(results)) == 500
