"""Fetches the embedding model (and the reranker when asked) into the
directories the engine loads them from.

    .venv/bin/python scripts/fetch_model.py [--reranker]

Only missing files are fetched. Each goes through huggingface_hub into a
staging folder inside the model directory, is checked against the size and
hash that the hub lists for it, and is moved into place only when all files
of the model have passed, so the engine never finds a partial file. Without
network access the step says what is missing and how to fetch it later, and
exits 0 so that the install goes on. QUORVEL_SKIP_MODEL_DOWNLOAD=1 skips it.
"""
import argparse
import hashlib
import os
import shutil
import sys
from dataclasses import dataclass
from pathlib import Path

# Weights last: a model directory only loads once all three are there.
FILES = ("config.json", "tokenizer.json", "model.safetensors")
STAGING = ".download"


@dataclass(frozen=True)
class Model:
    what: str
    model_id: str
    repo_id: str
    env: str
    without: str  # what the engine does until the files are there


EMBEDDER = Model("embedding model", "granite-embedding-311m-multilingual-r2",
                 "ibm-granite/granite-embedding-311m-multilingual-r2", "QUORVEL_EMBEDDER_DIR",
                 "Everything else works: the engine stores and ingests, but recall by meaning finds nothing until\n"
                 "these files are there.")
RERANKER = Model("reranker", "bge-reranker-v2-m3", "BAAI/bge-reranker-v2-m3", "QUORVEL_RERANKER_DIR",
                 "The engine works without it: it holds a pass-through reranker instead.")


class Unreachable(Exception):
    """The hub could not be reached: offline, blocked or down."""


class Refused(Exception):
    """The hub answered, but not with a model this step can use."""


def model_dir(model: Model) -> Path:
    """The directory the engine opens the model from: the variable when it
    holds more than blanks (used untrimmed), else the user's cache."""
    value = os.environ.get(model.env, "")
    if value.strip():
        return Path(value)
    xdg = os.environ.get("XDG_CACHE_HOME", "")
    home = os.environ.get("HOME", "")
    if xdg.startswith("/"):
        base = Path(xdg)
    elif home:
        base = Path(home) / ".cache"
    else:
        base = Path(".")
    return base / "quorvel" / "models" / model.model_id


def listed_checks(info, repo_id: str, name: str) -> tuple[int, str, str]:
    """(size, hash algorithm, digest) of a file as the hub lists it."""
    sibling = next((s for s in info.siblings or [] if s.rfilename == name), None)
    if sibling is None:
        raise Refused(f"{repo_id} has no file {name}")
    if sibling.lfs is not None:
        return sibling.lfs.size, "sha256", sibling.lfs.sha256
    if sibling.size is None or not sibling.blob_id:
        raise Refused(f"the hub lists no size and hash for {name} of {repo_id}")
    return sibling.size, "git-sha1", sibling.blob_id


def digest(path: Path, algorithm: str, size: int) -> str:
    if algorithm == "sha256":
        h = hashlib.sha256()
    else:  # a git blob id: the hash of a header and the content
        h = hashlib.sha1(b"blob %d\0" % size)
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def check(path: Path, name: str, size: int, algorithm: str, expected: str) -> None:
    actual_size = path.stat().st_size
    if actual_size != size:
        raise Refused(f"{name}: {actual_size} bytes arrived, the hub lists {size}")
    actual = digest(path, algorithm, size)
    if actual != expected:
        raise Refused(f"{name}: {algorithm} {actual} does not match the hub's {expected}")


def first_line(e: Exception) -> str:
    return (str(e).splitlines() or [type(e).__name__])[0]


def fetch(model: Model, directory: Path, missing: list[str]) -> None:
    import httpx2
    from huggingface_hub import HfApi, constants, hf_hub_download
    from huggingface_hub.errors import HfHubHTTPError, LocalEntryNotFoundError, OfflineModeIsEnabled

    offline = (httpx2.TransportError, OfflineModeIsEnabled)

    timeout = constants.HF_HUB_ETAG_TIMEOUT
    staging = directory / STAGING
    try:
        info = HfApi().model_info(model.repo_id, files_metadata=True, timeout=timeout)
        checks = {name: listed_checks(info, model.repo_id, name) for name in missing}
        staged = {}
        for name in missing:
            # Pinned to the listed commit, so every file matches the listing it is checked against.
            path = Path(hf_hub_download(model.repo_id, name, revision=info.sha, local_dir=staging,
                                        etag_timeout=timeout))
            try:
                check(path, name, *checks[name])
            except Refused:
                path.unlink()
                raise
            staged[name] = path
    except offline as e:
        raise Unreachable(f"{constants.ENDPOINT} is not reachable ({type(e).__name__}: {e})") from None
    except LocalEntryNotFoundError as e:
        # The file's metadata call failed; its cause tells a lost network from a wrong answer.
        if isinstance(e.__cause__, offline):
            raise Unreachable(f"{constants.ENDPOINT} is not reachable ({e.__cause__})") from None
        raise Refused(first_line(e)) from None
    except HfHubHTTPError as e:
        status = e.response.status_code if e.response is not None else 0
        if status >= 500 or status == 429:
            raise Unreachable(f"{constants.ENDPOINT} answered {status}") from None
        url = e.response.url if e.response is not None else constants.ENDPOINT
        raise Refused(f"the hub answered {status} ({type(e).__name__}) to {url}") from None
    except OSError as e:  # a short download, a full disk
        raise Refused(first_line(e)) from None
    for name in FILES:
        if name in staged:
            os.replace(staged[name], directory / name)
    shutil.rmtree(staging, ignore_errors=True)


def later(model: Model, directory: Path, missing: list[str], reason: str, again: str) -> str:
    return (f"The {model.what} was not downloaded: {reason}.\n"
            f"Missing in {directory}: {', '.join(missing)}.\n"
            f"{model.without} When the network is back, run\n"
            f"    {again}\n"
            f"or put the files {', '.join(FILES)} of {model.repo_id} into a directory\n"
            f"of your choice and set {model.env} to it.")


def main(argv: list[str]) -> int:
    parser = argparse.ArgumentParser(description="Fetch the model files the engine loads.")
    parser.add_argument("--reranker", action="store_true", help="fetch the cross-encoder reranker too")
    args = parser.parse_args(argv)
    if os.environ.get("QUORVEL_SKIP_MODEL_DOWNLOAD", "").strip() not in ("", "0"):
        print("Model download skipped (QUORVEL_SKIP_MODEL_DOWNLOAD is set).")
        return 0
    again = f"{sys.executable} {Path(__file__).resolve()}" + (" --reranker" if args.reranker else "")
    status, unreachable = 0, None
    for model in (EMBEDDER, RERANKER) if args.reranker else (EMBEDDER,):
        directory = model_dir(model)
        missing = [name for name in FILES if not (directory / name).is_file()]
        if not missing:
            print(f"The {model.what} is in place: {directory}")
            continue
        if unreachable is not None:  # one wait for an absent network is enough
            print(later(model, directory, missing, unreachable, again), flush=True)
            continue
        print(f"Fetching the {model.what} {model.repo_id} ({', '.join(missing)}) into {directory}", flush=True)
        try:
            fetch(model, directory, missing)
        except Unreachable as e:
            unreachable = str(e)
            print(later(model, directory, missing, unreachable, again), flush=True)
            continue
        except Refused as e:
            print(f"The {model.what} was not installed: {e}. Nothing was put into {directory}.", file=sys.stderr)
            status = 1
            continue
        print(f"The {model.what} is in place: {directory}")
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
