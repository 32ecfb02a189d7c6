import inspect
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


def entry_points():
    for name in NAMES:
        obj = getattr(quorvel, name)
        if callable(obj) and not inspect.isclass(obj):
            yield name, obj
    for cls_name in CLASSES:
        cls = getattr(quorvel, cls_name)
        for attr, member in vars(cls).items():
            if not attr.startswith("_") and callable(member) and not inspect.isclass(member):
                yield f"{cls_name}.{attr}", getattr(cls, attr)


@pytest.mark.parametrize("name, fn", list(entry_points()))
def test_every_entry_point_shows_its_signature(name, fn):
    first_line = fn.__doc__.splitlines()[0]
    assert first_line.startswith(name.split(".")[-1] + "(")
    assert ":" not in first_line and "->" not in first_line  # parameter names only
