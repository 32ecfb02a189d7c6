"""The main job: a memory store for an agent, end to end.

Opens an engine on a SQLite file in a temporary directory, ingests a few
Markdown documents into one tenant's scope, recalls from them and prints
the hits.

    .venv/bin/python examples/demo.py [--memory]

With --memory the store lives in memory instead of a file.
"""
import asyncio
import os
import sys
import tempfile
from pathlib import Path

import quorvel

MODEL_ID = "granite-embedding-311m-multilingual-r2"
MODEL_FILES = ("config.json", "tokenizer.json", "model.safetensors")

DOCUMENTS = {
    "handbook:oncall.md": """# On-call handbook

## Paging

The primary on-call engineer is paged first. If nobody acknowledges within
ten minutes, the secondary is paged, then the engineering manager.

## Rotating the API keys

Keys are rotated every ninety days. Create the new key in the vault, roll
it out to the gateways, and revoke the old key once traffic has moved.
""",
    "handbook:deploys.md": """# Deploys

Deploys go out from the main branch through the release pipeline. A deploy
on Friday afternoon needs a second reviewer. Roll back with the previous
release tag; never patch a running host by hand.
""",
    "notes:2025-05-12.md": """# Incident review, 12 May

The gateway returned errors for forty minutes after an expired API key was
left in one region. Action: add a dashboard of key expiry dates and an
alert two weeks before a key expires.
""",
}

QUESTIONS = ["How do we rotate API keys?", "Who gets paged when the primary does not answer?"]


def embedder_dir() -> Path:
    """Where the engine looks for the embedding model's files."""
    if os.environ.get("QUORVEL_EMBEDDER_DIR", "").strip():
        return Path(os.environ["QUORVEL_EMBEDDER_DIR"])
    xdg = os.environ.get("XDG_CACHE_HOME", "")
    base = Path(xdg) if xdg.startswith("/") else Path.home() / ".cache"
    return base / "quorvel" / "models" / MODEL_ID


def show(hit: dict) -> str:
    path = " > ".join(hit["heading_path"]) or "(no heading)"
    text = " ".join(hit["text"].split())
    if len(text) > 90:
        text = text[:87] + "..."
    return f"  {hit['score']:6.3f}  {hit['source']}  [{path}]\n          {text}"


async def main(url: str) -> None:
    engine = await quorvel.Quorvel.open(url)
    tenant = quorvel.quorvel_scoped(engine, quorvel.Scope("acme-support"))
    print(f"opened {url} as {tenant!r}")

    for source, content in DOCUMENTS.items():
        builder = quorvel.EpisodeBuilder(source, content).metadata({"kind": source.split(":")[0]})
        lsn = await tenant.ingest(builder)
        print(f"  ingested {source:<22} at {lsn}")

    any_hits = False
    for question in QUESTIONS:
        hits = await tenant.recall(question)
        any_hits = any_hits or bool(hits)
        print(f"\nrecall: {question!r}: {len(hits)} hit(s)")
        for hit in hits[:3]:
            print(show(hit))

    print(f"\nsnapshot position: {await engine.snapshot()}")

    if not any_hits:
        model_dir = embedder_dir()
        present = [f for f in MODEL_FILES if (model_dir / f).is_file()]
        fetch = Path(__file__).resolve().parent.parent / "scripts" / "fetch_model.py"
        print(
            "\nNo hits: no embedding model is loaded, so the engine uses its zero-vector fallback.\n"
            "Every text embeds to zeros, and a zero query vector matches nothing; ingest and storage\n"
            "work all the same. To recall by meaning, fetch the model with\n"
            f"  {sys.executable} {fetch}\n"
            f"or put the files {', '.join(MODEL_FILES)} of {MODEL_ID} into\n"
            f"  {model_dir}\n"
            "(set QUORVEL_EMBEDDER_DIR to use another directory; the default is\n"
            f"  ~/.cache/quorvel/models/{MODEL_ID})."
        )
        if present:
            print(f"Found there: {', '.join(present)}; the model did not load, so the fallback is in use.")


if __name__ == "__main__":
    print(f"quorvel {quorvel.__version__}")
    if "--memory" in sys.argv[1:]:
        asyncio.run(main("memory://"))
    else:
        with tempfile.TemporaryDirectory(prefix="quorvel-demo-") as tmp:
            asyncio.run(main(f"sqlite://{tmp}/memory.db"))
