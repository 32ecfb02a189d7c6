import quorvel


def test_version_and_all():
    assert quorvel.__version__ == "0.5.0"
    assert "__version__" not in quorvel.__all__
    assert "QuorvelError" in quorvel.__all__


def test_quorvel_error_type():
    err = quorvel.QuorvelError("STORAGE", "storage: unsupported scheme: ftp")
    assert issubclass(quorvel.QuorvelError, RuntimeError)
    assert quorvel.QuorvelError.__module__ == "quorvel"
    assert quorvel.QuorvelError.__name__ == "QuorvelError"
    assert err.args == ("STORAGE", "storage: unsupported scheme: ftp")
    assert "code" in quorvel.QuorvelError.__doc__
