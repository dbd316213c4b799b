"""The SDK token goes to the server it was issued for only; credentials over plain http are warned about."""

import warnings

import pytest

import zelkor.common.callgate as callgate_module
from zelkor.common.callgate import CallgateAuthenticationError, callgate
from zelkor.common.utils import save_settings_to_dotenv
from zelkor.settings import Settings, read_dotenv, settings, url_origin

TOKEN = "sdk-token-origin-secret"


@pytest.mark.parametrize(
    "url, origin",
    [
        ("HTTPS://Zelkor.Example.COM/api?q=1", "https://zelkor.example.com:443"),
        ("http://zelkor.example", "http://zelkor.example:80"),
        ("https://zelkor.example:443/", "https://zelkor.example:443"),
        ("http://zelkor.example:443", "http://zelkor.example:443"),
        ("http://user:pw@10.0.0.5:8080/x", "http://10.0.0.5:8080"),
        ("http://[::1]:5000/v1", "http://[::1]:5000"),
        ("https://[2001:DB8::1]", "https://[2001:db8::1]:443"),
        ("ftp://zelkor.example", None),
        ("zelkor.example:8080", None),
        ("https://", None),
        ("http://zelkor.example:99999", None),
        ("http://[::1", None),
        ("", None),
        (None, None),
        (443, None),
    ],
)
def test_url_origin(url, origin):
    assert url_origin(url) == origin


# -- where a token's origin comes from ------------------------------------------------


def test_assigning_a_token_records_the_configured_server():
    settings.ZELKOR_API_PROTOCOL = "HTTP"
    settings.ZELKOR_API_SERVER_URL = "Zelkor.Example:8443/api"
    settings.ZELKOR_SDK_TOKEN = TOKEN
    assert settings.ZELKOR_SDK_TOKEN_ORIGIN == "http://zelkor.example:8443"
    # Pointing the settings elsewhere later does not move the token.
    settings.ZELKOR_API_SERVER_URL = "other.example"
    settings.ZELKOR_API_PROTOCOL = "https"
    assert settings.ZELKOR_SDK_TOKEN_ORIGIN == "http://zelkor.example:8443"
    settings.ZELKOR_SDK_TOKEN = None
    assert settings.ZELKOR_SDK_TOKEN_ORIGIN is None


def test_a_token_held_before_any_server_belongs_to_the_first_one():
    settings.ZELKOR_API_SERVER_URL = None
    settings.ZELKOR_SDK_TOKEN = TOKEN
    assert settings.ZELKOR_SDK_TOKEN_ORIGIN is None
    settings.ZELKOR_API_SERVER_URL = "first.example"
    settings.ZELKOR_API_SERVER_URL = "second.example"
    assert settings.ZELKOR_SDK_TOKEN_ORIGIN == "https://first.example:443"


def test_an_origin_assigned_after_the_token_wins():
    settings.ZELKOR_API_SERVER_URL = "a.example"
    settings.ZELKOR_SDK_TOKEN = TOKEN
    settings.ZELKOR_SDK_TOKEN_ORIGIN = "https://b.example:443"
    assert settings.ZELKOR_SDK_TOKEN_ORIGIN == "https://b.example:443"


@pytest.mark.parametrize(
    "environ, file, origin",
    [
        # A file written before origins were kept: the configured server.
        ({}, "ZELKOR_API_SERVER_URL=a.example\nZELKOR_SDK_TOKEN=t\n", "https://a.example:443"),
        # The recorded origin holds even when the environment names another server.
        (
            {"ZELKOR_API_SERVER_URL": "b.example"},
            "ZELKOR_API_SERVER_URL=a.example\nZELKOR_SDK_TOKEN=t\nZELKOR_SDK_TOKEN_ORIGIN=HTTPS://A.example\n",
            "https://a.example:443",
        ),
        # An origin in the file belongs to the file's token, not to one from the environment.
        (
            {"ZELKOR_SDK_TOKEN": "from-ci", "ZELKOR_API_SERVER_URL": "ci.example"},
            "ZELKOR_SDK_TOKEN=t\nZELKOR_SDK_TOKEN_ORIGIN=https://a.example:443\n",
            "https://ci.example:443",
        ),
        ({}, "ZELKOR_SDK_TOKEN=t\n", None),
        ({}, "ZELKOR_API_SERVER_URL=a.example\nZELKOR_SDK_TOKEN_ORIGIN=https://a.example:443\n", None),
    ],
)
def test_loading_a_token_and_its_origin(dotenv_path, environ, file, origin):
    dotenv_path.parent.mkdir(parents=True)
    dotenv_path.write_text(file)
    assert Settings(environ=environ, dotenv_path=dotenv_path).ZELKOR_SDK_TOKEN_ORIGIN == origin


def test_an_unusable_recorded_origin_is_ignored_with_a_warning(dotenv_path):
    dotenv_path.parent.mkdir(parents=True)
    dotenv_path.write_text("ZELKOR_API_SERVER_URL=a.example\nZELKOR_SDK_TOKEN=t\nZELKOR_SDK_TOKEN_ORIGIN=ftp://x\n")
    with pytest.warns(RuntimeWarning, match="ZELKOR_SDK_TOKEN_ORIGIN"):
        loaded = Settings(environ={}, dotenv_path=dotenv_path)
    assert loaded.ZELKOR_SDK_TOKEN_ORIGIN == "https://a.example:443"


def test_the_origin_is_saved_beside_the_token(dotenv_path):
    settings.ZELKOR_API_SERVER_URL = "a.example:8443"
    settings.ZELKOR_SDK_TOKEN = TOKEN
    save_settings_to_dotenv()
    assert read_dotenv(dotenv_path)["ZELKOR_SDK_TOKEN_ORIGIN"] == "https://a.example:8443"
    settings.ZELKOR_API_SERVER_URL = "b.example"
    assert Settings().ZELKOR_SDK_TOKEN_ORIGIN == "https://a.example:8443"
    settings.ZELKOR_SDK_TOKEN = None  # logged out: both lines go
    save_settings_to_dotenv()
    assert "ZELKOR_SDK_TOKEN_ORIGIN" not in read_dotenv(dotenv_path)


# -- the client sends the token to its origin only -------------------------------------


@pytest.fixture
def here(loopback_http):
    """Settings naming the loopback server, with a token issued by it."""
    settings.ZELKOR_API_PROTOCOL = "http"
    settings.ZELKOR_API_SERVER_URL = loopback_http.netloc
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
    monkeypatch.setattr(callgate_module, "_plain_http_warned", set())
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
