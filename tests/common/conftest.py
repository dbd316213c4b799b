import pytest

from zelkor.common.callgate import callgate


@pytest.fixture
def client(loopback_http):
    """The shared request client, its settings naming the loopback server (tokens assigned belong to it)."""
    loopback_http.name_in_settings()
    callgate.base_url = loopback_http.base_url
    return callgate
