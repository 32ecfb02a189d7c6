import pytest
from vesk_server import VeskServer


@pytest.fixture(scope="session")
def vesk_server_process():
    server = VeskServer()
    yield server
    server.stop()


@pytest.fixture
def vesk_server(vesk_server_process):
    """The session's stand-in server, emptied for each test."""
    vesk_server_process.reset()
    return vesk_server_process
