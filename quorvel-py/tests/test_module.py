import asyncio
import contextvars
import inspect
import pydoc
import subprocess
import sys

import pytest

import quorvel

NAMES = [
    "Quorvel", "Vector", "Keyword", "Graph", "RetrievalBuilder", "GraphPipelineHandle",
    "ConsolidatorPipelineHandle", "conversational", "documentary", "QuorvelError",
    "recall_simple_execute", "open_handle",
    "get_graph_pipeline", "get_consolidator_pipeline", "graph_pipeline_enable", "graph_pipeline_disable",
    "graph_pipeline_is_enabled", "consolidator_pipeline_enable", "consolidator_pipeline_disable",
    "consolidator_pipeline_is_enabled", "from_env", "from_config",
    "Scope", "EpisodeBuilder", "ScopedQuorvel", "quorvel_scoped",
    "EmbedderConfig", "quorvel_with_embedder", "RerankerConfig", "quorvel_with_reranker",
]  # fmt: skip

CLASSES = [n for n in NAMES if inspect.isclass(getattr(quorvel, n)) and n != "QuorvelError"]
MODULE_QUALIFIED = {"EmbedderConfig", "RerankerConfig"}


def test_contents_in_registration_order():
    assert quorvel.__all__ == NAMES
    assert all(hasattr(quorvel, n) for n in quorvel.__all__)
    assert quorvel.__version__ == "0.5.0"
    assert "__version__" not in quorvel.__all__


@pytest.mark.parametrize("name", ["conversational", "documentary"])
def test_submodules_are_attributes_only(name):
    sub = getattr(quorvel, name)
    assert inspect.ismodule(sub)
    assert sub.__name__ == name
    assert sub.__all__ and all(inspect.isclass(getattr(sub, n)) for n in sub.__all__)
    assert name not in sys.modules and f"quorvel.{name}" not in sys.modules


def test_quorvel_error_type():
    err = quorvel.QuorvelError("STORAGE", "storage: unsupported scheme: ftp")
    assert issubclass(quorvel.QuorvelError, RuntimeError)
    assert quorvel.QuorvelError.__module__ == "quorvel"
    assert quorvel.QuorvelError.__name__ == "QuorvelError"
    assert err.args == ("STORAGE", "storage: unsupported scheme: ftp")
    assert "code" in quorvel.QuorvelError.__doc__ and "message" in quorvel.QuorvelError.__doc__


@pytest.mark.parametrize("name", CLASSES)
def test_class_names_and_docstrings(name):
    cls = getattr(quorvel, name)
    if name in MODULE_QUALIFIED:
        assert cls.__module__ == "quorvel"
        assert repr(cls) == f"<class 'quorvel.{name}'>"
    else:
        assert repr(cls) == f"<class '{name}'>"  # no module name
    assert cls.__qualname__ == name
    assert cls.__doc__


@pytest.mark.parametrize(
    "name",
    ["Quorvel", "Vector", "Keyword", "Graph", "RetrievalBuilder", "GraphPipelineHandle",
     "ConsolidatorPipelineHandle", "ScopedQuorvel"],
)  # fmt: skip
def test_classes_without_constructor_refuse_instantiation(name):
    with pytest.raises(TypeError):
        getattr(quorvel, name)()


# Text signatures and docstrings as the classes' documentation gives them.
SIGNATURES = {
    "Quorvel": ("()", "High-level memory-engine handle. Opens a storage backend by URL and drives ingest, recall, "
                      "forget, and snapshot."),
    "Quorvel.open": ("(url)", "Production constructor. Routes `url` through the scheme dispatcher to pick a "
                              "StoragePort backend."),
    "Quorvel.ingest": ("(self, episode)", "Ingest one Episode through the hot path (graph-OFF default) or the "
                                          "graph-extraction path (toggle ON)."),
    "Quorvel.recall": ("(self)", "Build a RetrievalBuilder bound to this handle's storage / keyword / embedder / "
                                 "clock."),
    "Quorvel.forget": ("(self, req)", "Single-entry-point erasure API (OPS-01/02/03/04). Soft-delete default; hard "
                                      "mode requires a confirmation token."),
    "Quorvel.snapshot": ("(self)", "Returns the current monotonic LSN — a cheap consistent snapshot marker."),
    "recall_simple_execute": ("(handle, plan)", "Minimal recall execute bridge"),
    "open_handle": ("(url)", "Free-function form of `Quorvel.open`"),
    "Scope": ("(s)", None),
    "Scope.as_str": ("(self)", None),
    "EpisodeBuilder": ("(source, content)", None),
    "EpisodeBuilder.t_ref": ("(self, t)", None),
    "EpisodeBuilder.metadata": ("(self, m)", None),
    "ScopedQuorvel": ("()", None),
    "ScopedQuorvel.ingest": ("(self, builder)", None),
    "ScopedQuorvel.recall": ("(self, query)", None),
    "ScopedQuorvel.dsl": ("(self)", None),
    "quorvel_scoped": ("(handle, scope)", None),
    "Vector.new": ("(index, k)", None),
    "RetrievalBuilder.and": ("(self, other)", None),
    "EmbedderConfig.native": ("(model_dir=None)", None),
}


def lookup(path):
    obj = quorvel
    for part in path.split("."):
        obj = getattr(obj, part)
    return obj


@pytest.mark.parametrize("path", SIGNATURES)
def test_signatures_and_docstrings_of_the_documentation(path):
    text, doc = SIGNATURES[path]
    obj = lookup(path)
    assert str(inspect.signature(obj)) == text
    if doc is not None:
        assert obj.__doc__.startswith(doc)


def every_callable():
    named = [(name, getattr(quorvel, name)) for name in NAMES]
    for sub in (quorvel.conversational, quorvel.documentary):
        named += [(f"{sub.__name__}.{name}", getattr(sub, name)) for name in sub.__all__]
    for name, obj in named:
        if inspect.isclass(obj) and name != "QuorvelError":
            yield name, obj
            for attr, member in vars(obj).items():
                if not attr.startswith("_") and callable(getattr(obj, attr)):
                    yield f"{name}.{attr}", getattr(obj, attr)
        elif callable(obj) and not inspect.isclass(obj):
            yield name, obj


@pytest.mark.parametrize("name, fn", list(every_callable()))
def test_every_callable_has_a_signature_and_a_plain_docstring(name, fn):
    sig = inspect.signature(fn)
    assert all(p.kind == p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values())
    own = name.split(".")[-1]
    # Some functions have no docstring at all; none starts with its signature.
    doc = fn.__doc__ or ""
    assert not doc.startswith(own + "(") and not doc.startswith("def ")
    if not inspect.isclass(fn):
        assert f"{own}{sig}" in pydoc.render_doc(fn, renderer=pydoc.plaintext)


def test_the_signature_names_the_parameters_in_errors():
    with pytest.raises(TypeError, match="missing 1 required positional argument: 'url'"):
        quorvel.open_handle()
    with pytest.raises(TypeError, match="takes 1 positional argument but 2 were given"):
        quorvel.Quorvel.open("memory://", "x")
    with pytest.raises(TypeError, match="unexpected keyword argument 'urll'"):
        quorvel.open_handle(urll="memory://")
    with pytest.raises(TypeError, match="'plan'"):
        quorvel.recall_simple_execute(None)
    builder = quorvel.EpisodeBuilder("s", "c")
    with pytest.raises(TypeError, match="'t'"):
        builder.t_ref()
    with pytest.raises(TypeError, match="'m'"):
        builder.metadata()
    with pytest.raises(TypeError, match="'s'"):
        quorvel.Scope()
    with pytest.raises(TypeError, match="'content'"):
        quorvel.EpisodeBuilder("s")
    # Keywords work as the signature says, and the calls still run.
    assert quorvel.Scope(s="t").as_str() == "t"
    assert repr(quorvel.EpisodeBuilder(source="s", content="c").t_ref(t="2024-01-01T00:00:00Z")) == (
        "EpisodeBuilder(...)")


def test_import_starts_no_thread():
    code = ("import os; before = len(os.listdir('/proc/self/task')); import quorvel; "
            "after = len(os.listdir('/proc/self/task')); print(before, after)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    before, after = map(int, out.split())
    assert after == before, out


def test_the_callers_context_variables_are_captured_for_the_call():
    who = contextvars.ContextVar("who", default="nobody")
    seen = []

    class Recording(asyncio.Future):
        def set_result(self, result):
            seen.append(who.get())
            super().set_result(result)

        def set_exception(self, exc):
            seen.append(who.get())
            super().set_exception(exc)

    class Loop(asyncio.SelectorEventLoop):
        def create_future(self):
            return Recording(loop=self)

    async def main():
        q = await quorvel.open_handle("memory://")
        who.set("caller")
        pending = q.snapshot()
        who.set("changed after the call")
        await pending
        who.set("second caller")
        failing = quorvel.open_handle("nope://")
        who.set("changed again")
        with pytest.raises(quorvel.QuorvelError):
            await failing

    loop = Loop()
    try:
        loop.run_until_complete(main())
    finally:
        loop.close()
    assert seen == ["nobody", "caller", "second caller"]
