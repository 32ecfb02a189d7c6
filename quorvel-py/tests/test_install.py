"""The install's model step against a stand-in hub on loopback: it fetches the
model into the directory the engine loads it from, checks what arrives,
survives cut and killed downloads and, offline, says what to do and lets the
demo run. Each run is a process started as install.sh starts it."""
import http.client
import os
import pathlib
import re
import socket
import subprocess
import sys
import time

import pytest

from conftest import load_module
from hub_stand_in import HubStandIn, Repo

ROOT = pathlib.Path(__file__).resolve().parents[2]
FETCH = ROOT / "scripts" / "fetch_model.py"
DEMO = ROOT / "examples" / "demo.py"
FILES = ("config.json", "tokenizer.json", "model.safetensors")
EMBEDDER_REPO = "ibm-granite/granite-embedding-311m-multilingual-r2"
RERANKER_REPO = "BAAI/bge-reranker-v2-m3"
EMBEDDER_ID = "granite-embedding-311m-multilingual-r2"
MB = 1 << 20


@pytest.fixture(scope="module")
def model_files(tmp_path_factory):
    """A tiny random model in the engine's layout, as the hub would hold it."""
    d = tmp_path_factory.mktemp("hub-model")
    load_module("quorvel-embed-native/tests/model_builders.py").stage_embedder(d)
    files = {name: (d / name).read_bytes() for name in FILES}
    # Large enough that a cut after 15 MiB leaves whole 10 MiB download chunks on disk.
    assert len(files["model.safetensors"]) > 20 * MB
    return files


@pytest.fixture
def hub(model_files):
    reranker = {"config.json": b'{"num_labels": 1}', "tokenizer.json": b"{}", "model.safetensors": b"\1" * 4096}
    server = HubStandIn(Repo(EMBEDDER_REPO, model_files), Repo(RERANKER_REPO, reranker))
    yield server
    server.close()


@pytest.fixture
def env(tmp_path, hub):
    """A user's environment: own home, no model variables, the hub at HF_ENDPOINT."""
    e = {k: v for k, v in os.environ.items()
         if not k.startswith(("HF_", "HUGGINGFACE_", "QUORVEL_")) and k != "XDG_CACHE_HOME"}
    e.update(HOME=str(tmp_path / "home"), HF_ENDPOINT=hub.endpoint)
    return e


def run(script, env, *args, timeout=600):
    return subprocess.run([sys.executable, str(script), *args], env=env, capture_output=True, text=True,
                          timeout=timeout)


def demo_hits(env):
    out = run(DEMO, env)
    assert out.returncode == 0, out.stderr
    return [int(n) for n in re.findall(r"^recall: .*: (\d+) hit\(s\)$", out.stdout, re.M)], out.stdout


def assert_installed(directory, model_files):
    assert sorted(p.name for p in directory.iterdir()) == sorted(FILES)  # no staging left behind
    for name in FILES:
        assert (directory / name).read_bytes() == model_files[name], name


@pytest.mark.parametrize("setting", ["default", "xdg", "variable"])
def test_the_model_lands_where_the_engine_loads_it(env, hub, model_files, tmp_path, setting):
    directory = {
        "default": tmp_path / "home" / ".cache" / "quorvel" / "models" / EMBEDDER_ID,
        "xdg": tmp_path / "xdg" / "quorvel" / "models" / EMBEDDER_ID,
        "variable": tmp_path / "my models" / "granite",
    }[setting]
    if setting == "xdg":
        env["XDG_CACHE_HOME"] = str(tmp_path / "xdg")
    if setting == "variable":
        env["QUORVEL_EMBEDDER_DIR"] = str(directory)
    assert demo_hits(env)[0] == [0, 0]

    out = run(FETCH, env)
    assert out.returncode == 0, out.stderr
    assert_installed(directory, model_files)
    assert not any(RERANKER_REPO in path for _, path, _ in hub.requests)
    hits, stdout = demo_hits(env)
    assert hits and all(n > 0 for n in hits), stdout
    assert "No hits" not in stdout

    hub.requests.clear()
    again = run(FETCH, env)
    assert again.returncode == 0, again.stderr
    assert f"The embedding model is in place: {directory}" in again.stdout
    assert hub.requests == []


def test_the_reranker_comes_only_when_asked(env, hub, model_files, tmp_path):
    cache = tmp_path / "home" / ".cache" / "quorvel" / "models"
    assert run(FETCH, env).returncode == 0
    assert not (cache / "bge-reranker-v2-m3").exists()
    hub.requests.clear()
    out = run(FETCH, env, "--reranker")
    assert out.returncode == 0, out.stderr
    paths = [path for _, path, _ in hub.requests]
    assert any(RERANKER_REPO in p for p in paths) and not any(EMBEDDER_REPO in p for p in paths), paths
    reranker = cache / "bge-reranker-v2-m3"
    assert (reranker / "model.safetensors").read_bytes() == b"\1" * 4096
    assert_installed(cache / EMBEDDER_ID, model_files)


def test_a_cut_download_resumes_where_it_stopped(env, hub, model_files, tmp_path):
    env["QUORVEL_EMBEDDER_DIR"] = str(tmp_path / "m")
    hub.cut["model.safetensors"] = 15 * MB
    out = run(FETCH, env)
    assert out.returncode == 0, out.stderr
    assert_installed(tmp_path / "m", model_files)
    ranges = [rng for method, path, rng in hub.requests if method == "GET" and "/lfs/" in path]
    assert ranges[0] is None and re.fullmatch(r"bytes=[1-9]\d*-", ranges[1]), ranges


def test_a_killed_download_leaves_no_file_to_load_and_the_next_run_completes(env, hub, model_files, tmp_path):
    directory = tmp_path / "m"
    env["QUORVEL_EMBEDDER_DIR"] = str(directory)
    hub.stall["model.safetensors"] = 15 * MB
    proc = subprocess.Popen([sys.executable, str(FETCH)], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 120
        while hub.sent.get("model.safetensors") is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert hub.sent.get("model.safetensors") == 15 * MB
        time.sleep(0.5)  # let the client write what it received
    finally:
        proc.kill()
        proc.communicate()
    hub.release()
    assert [p.name for p in directory.iterdir()] == [".download"]  # nothing where the engine looks
    assert demo_hits(env)[0] == [0, 0]

    out = run(FETCH, env)
    assert out.returncode == 0, out.stderr
    assert_installed(directory, model_files)


def _flip_last_byte(data):
    return data[:-1] + bytes([data[-1] ^ 1])


@pytest.mark.parametrize(
    "name, change, reason",
    [
        ("model.safetensors", _flip_last_byte, "sha256"),
        ("model.safetensors", lambda d: d + b"\0", "bytes arrived"),
        ("config.json", _flip_last_byte, "git-sha1"),
        ("tokenizer.json", lambda d: d[:-1], "bytes arrived"),
    ],
    ids=["weights-content", "weights-size", "config-content", "tokenizer-size"],
)
def test_a_file_unlike_the_hubs_listing_is_refused(env, hub, model_files, tmp_path, name, change, reason):
    directory = tmp_path / "m"
    env["QUORVEL_EMBEDDER_DIR"] = str(directory)
    hub.serve[name] = change(model_files[name])
    out = run(FETCH, env)
    assert out.returncode == 1
    assert f"The embedding model was not installed: {name}: " in out.stderr and reason in out.stderr
    assert not any((directory / n).exists() for n in FILES)

    del hub.serve[name]
    assert run(FETCH, env).returncode == 0
    assert_installed(directory, model_files)


def _closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("network", ["refused", "silent"])
def test_offline_the_step_says_what_to_do_and_the_demo_runs(env, tmp_path, network):
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)  # accepts connections into the backlog and never answers
    port = silent.getsockname()[1] if network == "silent" else _closed_port()
    env.update(HF_ENDPOINT=f"http://127.0.0.1:{port}", HF_HUB_ETAG_TIMEOUT="2")
    directory = tmp_path / "home" / ".cache" / "quorvel" / "models" / EMBEDDER_ID
    try:
        started = time.monotonic()
        out = run(FETCH, env, "--reranker", timeout=60)
        took = time.monotonic() - started
    finally:
        silent.close()
    assert out.returncode == 0, out.stderr
    assert took < 20
    text = out.stdout
    assert "The embedding model was not downloaded: " in text
    assert f"Missing in {directory}: config.json, tokenizer.json, model.safetensors." in text
    assert f"\n    {sys.executable} {FETCH} --reranker\n" in text
    assert f"of {EMBEDDER_REPO} into a directory\nof your choice and set QUORVEL_EMBEDDER_DIR to it." in text
    assert "The reranker was not downloaded: " in text and "pass-through reranker" in text
    assert f"of {RERANKER_REPO} into a directory\nof your choice and set QUORVEL_RERANKER_DIR to it." in text
    assert not directory.exists() or not any((directory / n).exists() for n in FILES)
    hits, stdout = demo_hits(env)
    assert hits == [0, 0] and "No hits" in stdout and str(FETCH) in stdout


def test_the_variable_skips_the_step(env, hub, tmp_path):
    env["QUORVEL_SKIP_MODEL_DOWNLOAD"] = "1"
    out = run(FETCH, env)
    assert out.returncode == 0
    assert "skipped" in out.stdout
    assert hub.requests == []
    assert not (tmp_path / "home" / ".cache" / "quorvel").exists()


def test_a_repository_the_hub_does_not_have_is_refused(env, tmp_path):
    other = HubStandIn(Repo(RERANKER_REPO, {name: b"{}" for name in FILES}))
    try:
        env.update(HF_ENDPOINT=other.endpoint, QUORVEL_EMBEDDER_DIR=str(tmp_path / "m"))
        out = run(FETCH, env)
    finally:
        other.close()
    assert out.returncode == 1
    assert "The embedding model was not installed: " in out.stderr and "(RepositoryNotFoundError)" in out.stderr
    assert not (tmp_path / "m").exists()


@pytest.mark.parametrize(
    "method, path, headers, status, code",
    [
        ("GET", "/api/models/nobody/nothing?blobs=true", {}, 404, "RepoNotFound"),
        ("GET", f"/api/models/{EMBEDDER_REPO}/revision/{'0' * 40}", {}, 404, "RevisionNotFound"),
        ("HEAD", f"/{EMBEDDER_REPO}/resolve/main/pytorch_model.bin", {}, 404, "EntryNotFound"),
        ("GET", f"/{EMBEDDER_REPO}/resolve/main/config.json", {"Range": "bytes=999999999-"}, 416, None),
        ("GET", f"/{EMBEDDER_REPO}/resolve/main/config.json", {"Range": "bytes=-5"}, 416, None),
        ("GET", f"/lfs/{'0' * 64}", {}, 404, "EntryNotFound"),
        ("POST", f"/api/models/{EMBEDDER_REPO}", {}, 405, None),
        ("GET", "/api/datasets/x/y", {}, 404, "EntryNotFound"),
    ],
    ids=["repo", "revision", "file", "range-past-end", "suffix-range", "blob", "method", "path"],
)
def test_the_stand_in_refuses_what_the_hub_would(hub, method, path, headers, status, code):
    conn = http.client.HTTPConnection("127.0.0.1", int(hub.endpoint.rsplit(":", 1)[1]), timeout=10)
    try:
        conn.request(method, path, headers=headers)
        response = conn.getresponse()
        response.read()
    finally:
        conn.close()
    assert response.status == status
    assert response.getheader("X-Error-Code") == code
