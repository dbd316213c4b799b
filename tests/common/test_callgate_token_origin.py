"""The SDK token goes to the server it was issued for only; credentials over plain http are warned about."""

import warnings

import pytest

from zelkor.common import transport
from zelkor.common.callgate import CallgateAuthenticationError, callgate
from zelkor.settings import settings

pytestmark = pytest.mark.usefixtures("isolated_settings")

TOKEN = "sdk-token-origin-secret"


# -- the client sends the token to its origin only -------------------------------------


@pytest.fixture
def here(loopback_http):
    """Settings naming the loopback server, with a token issued by it."""
    loopback_http.name_in_settings()
    settings.ZELKOR_SDK_TOKEN = TOKEN
    callgate.base_url = None
    loopback_http.route("GET", "/v1/me", json_body={})
    loopback_http.route("GET", "/api/v1/me", json_body={})
    return loopback_http


@pytest.mark.parametrize(
    "base, sent",
    [
        ("http://{netloc}", True),
        ("HTTP://{netloc}/", True),
        ("http://{netloc}/api", True),  # a path prefix is the same server
        ("http://localhost:{port}", False),  # the same machine under another name
    ],
)
def test_token_goes_to_its_origin_only(here, base, sent):
    callgate.base_url = base.format(netloc=here.netloc, port=here.netloc.rsplit(":", 1)[1])
    callgate.get(endpoint="/v1/me")
    assert ("Authorization" in here.requests[-1].headers) is sent


def test_a_token_loaded_from_an_old_file_still_works(here, dotenv_path):
    dotenv_path.parent.mkdir(parents=True)
    dotenv_path.write_text(f"ZELKOR_API_PROTOCOL=http\nZELKOR_API_SERVER_URL={here.netloc}\nZELKOR_SDK_TOKEN={TOKEN}\n")
    settings.reload()
    callgate.get(endpoint="/v1/me")
    assert here.requests[-1].headers["Authorization"] == f"Bearer {TOKEN}"


def test_the_token_does_not_follow_the_settings_to_another_server(here, httpserver):
    httpserver.expect_request("/v1/me").respond_with_json({"detail": "Not authenticated"}, status=401)
    settings.ZELKOR_API_SERVER_URL = f"{httpserver.host}:{httpserver.port}"
    with pytest.raises(CallgateAuthenticationError, match="log in again") as info:
        callgate.get(endpoint="/v1/me")
    assert f"issued for http://{here.netloc}" in str(info.value)
    ((request, _),) = httpserver.log
    assert "Authorization" not in request.headers
    assert TOKEN not in str(info.value)


# -- credentials over plain http ---------------------------------------------------


@pytest.fixture
def far_away(loopback_http, monkeypatch):
    """Requests to http://remote.example go through the loopback server as a proxy."""
    monkeypatch.setenv("HTTP_PROXY", loopback_http.base_url)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost")
    monkeypatch.setattr(transport, "_plain_http_warned", set())
    settings.ZELKOR_API_PROTOCOL = "http"
    settings.ZELKOR_API_SERVER_URL = "remote.example"
    callgate.base_url = None
    for path in ("/v1/me", "/v1/sdk/users/login", "/v1/open"):
        loopback_http.route("GET" if path != "/v1/sdk/users/login" else "POST", "http://remote.example" + path,
                            json_body={})
    return loopback_http


def _warnings_of(call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        call()
    return [str(w.message) for w in caught if issubclass(w.category, RuntimeWarning)]


@pytest.mark.parametrize(
    "what, call",
    [
        ("token", lambda: callgate.get(endpoint="/v1/me")),
        ("password", lambda: callgate.post(endpoint="/v1/sdk/users/login", json_data={"email": "e", "password": "p"})),
    ],
)
def test_credentials_over_plain_http_warn_once_per_host(far_away, what, call):
    if what == "token":
        settings.ZELKOR_SDK_TOKEN = TOKEN
    (first,) = _warnings_of(call)
    assert "plain http to remote.example" in first and "https" in first
    assert TOKEN not in first
    assert _warnings_of(call) == []  # once per host
    assert far_away.requests[-1].path.startswith("http://remote.example/")


def test_no_warning_without_credentials_or_on_loopback(far_away):
    assert _warnings_of(lambda: callgate.get(endpoint="/v1/open")) == []
    settings.ZELKOR_API_SERVER_URL = far_away.netloc  # 127.0.0.1
    settings.ZELKOR_SDK_TOKEN = TOKEN
    far_away.route("GET", "/v1/me", json_body={})
    assert _warnings_of(lambda: callgate.get(endpoint="/v1/me")) == []
    assert far_away.requests[-1].headers["Authorization"] == f"Bearer {TOKEN}"
