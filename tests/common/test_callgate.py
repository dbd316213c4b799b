"""zelkor.common.callgate against a real HTTP server on loopback."""

import json
import logging
import pickle
import socket
import time

import pytest
import requests

import zelkor.common.callgate as callgate_module
import zelkor.settings as settings_module
from zelkor.common.callgate import (
    Callgate,
    CallgateAuthenticationError,
    CallgateConnectionError,
    CallgateError,
    CallgateHTTPError,
    CallgateResponseError,
    CallgateTimeoutError,
    callgate,
)
from zelkor.settings import settings

pytestmark = pytest.mark.usefixtures("isolated_settings")

TOKEN = "sdk-token-5b7e1d-secret"
PASSWORD = "pa55-w0rd-secret"


ERROR_CLASSES = (
    CallgateError,
    CallgateConnectionError,
    CallgateTimeoutError,
    CallgateHTTPError,
    CallgateAuthenticationError,
    CallgateResponseError,
)



def test_shared_client_is_a_callgate():
    assert isinstance(callgate, Callgate)
    assert callgate_module.callgate is callgate


def test_error_classes_are_runtime_errors():
    for cls in ERROR_CLASSES:
        assert issubclass(cls, CallgateError)
    assert issubclass(CallgateError, RuntimeError)
    assert issubclass(CallgateTimeoutError, CallgateConnectionError)
    assert issubclass(CallgateAuthenticationError, CallgateHTTPError)


@pytest.mark.parametrize("cls", ERROR_CLASSES)
def test_every_error_class_pickles(cls):
    error = cls("GET http://h/x failed", method="GET", url="http://h/x", status_code=418, server_message="teapot")
    error.extra = "kept"
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is cls
    assert copy.args == ("GET http://h/x failed",)
    assert (copy.method, copy.url, copy.status_code, copy.server_message, copy.extra) == (
        "GET", "http://h/x", 418, "teapot", "kept"
    )


def test_post_sends_json_and_returns_the_decoded_reply(client, loopback_http):
    loopback_http.route("POST", "/v1/sdk/users/login", json_body={"token": "abc", "user": {"id": 1}})
    reply = client.post(endpoint="/v1/sdk/users/login", json_data={"email": "a@b.c", "password": PASSWORD})
    assert reply == {"token": "abc", "user": {"id": 1}}
    assert type(reply) is dict
    (request,) = loopback_http.requests
    assert request.method == "POST"
    assert request.path == "/v1/sdk/users/login"
    assert request.json() == {"email": "a@b.c", "password": PASSWORD}
    assert request.headers["Content-Type"] == "application/json"
    assert "application/json" in request.headers["Accept"]


def test_get_returns_the_decoded_reply(client, loopback_http):
    loopback_http.route("GET", "/v1/sdk/users/user_profile", json_body={"user": {"email": "a@b.c"}})
    assert client.get(endpoint="/v1/sdk/users/user_profile") == {"user": {"email": "a@b.c"}}
    (request,) = loopback_http.requests
    assert request.method == "GET" and request.body == b""


def test_unicode_json_both_ways(client, loopback_http):
    loopback_http.route("POST", "/echo", json_body={"name": "東京 ü"})
    assert client.post(endpoint="/echo", json_data={"q": "é 🙂"}) == {"name": "東京 ü"}
    assert loopback_http.requests[0].json() == {"q": "é 🙂"}


def test_empty_body_gives_none(client, loopback_http):
    loopback_http.route("POST", "/v1/sdk/users/logout", status=200, body=b"")
    assert client.post(endpoint="/v1/sdk/users/logout", json_data={"token": "x"}) is None
    loopback_http.route("GET", "/nothing", status=204, body=b"")
    assert client.get(endpoint="/nothing") is None
    loopback_http.route("GET", "/blank", status=200, body=b"  \n")
    assert client.get(endpoint="/blank") is None


def test_non_object_json_is_returned_as_decoded(client, loopback_http):
    loopback_http.route("GET", "/list", json_body=[1, 2])
    assert client.get(endpoint="/list") == [1, 2]


def test_arguments_are_keyword_only(client):
    with pytest.raises(TypeError):
        client.post("/x", {})  # type: ignore[misc]
    with pytest.raises(TypeError):
        client.get("/x")  # type: ignore[misc]
    with pytest.raises(TypeError, match="endpoint"):
        client.get(endpoint=None)  # type: ignore[arg-type]


@pytest.mark.parametrize(
    "prefix, endpoint, expected_path",
    [
        ("", "/v1/x", "/v1/x"),
        ("/", "/v1/x", "/v1/x"),
        ("", "v1/x", "/v1/x"),
        ("/", "v1/x", "/v1/x"),
        ("/api", "/v1/x", "/api/v1/x"),
        ("/api/", "/v1/x", "/api/v1/x"),
        ("/api", "/v1/x?a=1", "/api/v1/x?a=1"),
    ],
)
def test_url_joining(loopback_http, prefix, endpoint, expected_path):
    loopback_http.route("GET", expected_path, json_body={"ok": True})
    callgate.base_url = loopback_http.base_url + prefix
    assert callgate.get(endpoint=endpoint) == {"ok": True}
    assert loopback_http.requests[-1].path == expected_path


def test_base_url_defaults_to_the_settings(loopback_http):
    callgate.base_url = None
    loopback_http.name_in_settings()
    assert callgate.base_url == loopback_http.base_url
    loopback_http.route("GET", "/v1/ping", json_body={"pong": 1})
    assert callgate.get(endpoint="/v1/ping") == {"pong": 1}
    # An assigned base URL wins over the settings.
    callgate.base_url = "http://127.0.0.1:1"
    assert callgate.base_url == "http://127.0.0.1:1"


def test_no_server_configured_is_a_clear_error():
    callgate.base_url = None
    settings.ZELKOR_API_SERVER_URL = None
    with pytest.raises(CallgateError, match="ZELKOR_API_SERVER_URL"):
        callgate.get(endpoint="/v1/ping")


def test_base_url_must_be_text():
    with pytest.raises(TypeError):
        callgate.base_url = 5  # type: ignore[assignment]


# -- authentication -------------------------------------------------------------


def test_bearer_token_sent_when_set(client, loopback_http):
    loopback_http.route("GET", "/v1/me", json_body={})
    settings.ZELKOR_SDK_TOKEN = TOKEN
    client.get(endpoint="/v1/me")
    assert loopback_http.requests[-1].headers["Authorization"] == f"Bearer {TOKEN}"


@pytest.mark.parametrize("token", [None, ""])
def test_no_authorization_header_without_token(client, loopback_http, token):
    loopback_http.route("GET", "/v1/me", json_body={})
    settings.ZELKOR_SDK_TOKEN = token
    client.get(endpoint="/v1/me")
    assert "Authorization" not in loopback_http.requests[-1].headers


def test_token_read_at_each_request(client, loopback_http):
    loopback_http.route("GET", "/v1/me", json_body={})
    settings.ZELKOR_SDK_TOKEN = "first"
    client.get(endpoint="/v1/me")
    settings.ZELKOR_SDK_TOKEN = "second"
    client.get(endpoint="/v1/me")
    settings.ZELKOR_SDK_TOKEN = None
    client.get(endpoint="/v1/me")
    got = [r.headers.get("Authorization") for r in loopback_http.requests]
    assert got == ["Bearer first", "Bearer second", None]


def test_token_from_a_replaced_settings_object(client, loopback_http, monkeypatch):
    replacement = settings_module.Settings(
        environ={
            "ZELKOR_SDK_TOKEN": "replaced",
            "ZELKOR_API_PROTOCOL": "http",
            "ZELKOR_API_SERVER_URL": loopback_http.netloc,
        }
    )
    monkeypatch.setattr(settings_module, "settings", replacement)
    loopback_http.route("GET", "/v1/me", json_body={})
    client.get(endpoint="/v1/me")
    assert loopback_http.requests[-1].headers["Authorization"] == "Bearer replaced"


def test_netrc_does_not_replace_the_token(client, loopback_http, tmp_path, monkeypatch):
    netrc = tmp_path / "netrc"
    netrc.write_text("machine 127.0.0.1 login someone password netrc-password\n")
    netrc.chmod(0o600)
    monkeypatch.setenv("NETRC", str(netrc))
    loopback_http.route("GET", "/v1/me", json_body={})
    settings.ZELKOR_SDK_TOKEN = TOKEN
    client.get(endpoint="/v1/me")
    assert loopback_http.requests[-1].headers["Authorization"] == f"Bearer {TOKEN}"


# -- failures --------------------------------------------------------------------


def _assert_no_secrets(text: str) -> None:
    assert TOKEN not in text
    assert PASSWORD not in text


@pytest.mark.parametrize("status", [400, 401, 403, 404, 409, 422, 500, 503])
def test_error_status_raises_with_status_and_server_message(client, loopback_http, status):
    loopback_http.route(
        "POST", "/v1/sdk/users/login", status=status, json_body={"detail": "Invalid credentials"}
    )
    settings.ZELKOR_SDK_TOKEN = TOKEN
    with pytest.raises(CallgateHTTPError) as info:
        client.post(endpoint="/v1/sdk/users/login", json_data={"email": "a@b.c", "password": PASSWORD})
    err = info.value
    assert isinstance(err, RuntimeError)
    assert err.status_code == status
    assert err.server_message == "Invalid credentials"
    assert err.method == "POST"
    assert err.url == loopback_http.base_url + "/v1/sdk/users/login"
    text = str(err)
    assert str(status) in text and "Invalid credentials" in text and "/v1/sdk/users/login" in text
    _assert_no_secrets(text + repr(err) + repr(err.args))


def test_error_message_variants(client, loopback_http):
    loopback_http.route("GET", "/m", status=500, json_body={"message": "boom"})
    with pytest.raises(CallgateHTTPError, match="boom"):
        client.get(endpoint="/m")
    loopback_http.route(
        "GET", "/t", status=502, body=b"<html>Bad   gateway</html>", headers={"Content-Type": "text/html"}
    )
    with pytest.raises(CallgateHTTPError) as info:
        client.get(endpoint="/t")
    assert info.value.status_code == 502
    assert info.value.server_message == "<html>Bad gateway</html>"
    loopback_http.route("GET", "/e", status=500, body=b"")
    with pytest.raises(CallgateHTTPError) as info:
        client.get(endpoint="/e")
    assert info.value.server_message is None
    loopback_http.route("GET", "/long", status=500, body=b"x" * 5000)
    with pytest.raises(CallgateHTTPError) as info:
        client.get(endpoint="/long")
    assert len(str(info.value)) < 1000


def test_echoed_secrets_are_masked_in_the_server_message(client, loopback_http):
    # FastAPI's 422 echoes the request body ("input"); some servers echo values in text.
    detail = [
        {"loc": ["body", "email"], "msg": "field required", "input": {"password": PASSWORD}},
        {"loc": ["body"], "msg": f"bad password {PASSWORD} for token {TOKEN}"},
    ]
    loopback_http.route("POST", "/v1/sdk/users/login", status=422, json_body={"detail": detail})
    settings.ZELKOR_SDK_TOKEN = TOKEN
    with pytest.raises(CallgateHTTPError) as info:
        client.post(endpoint="/v1/sdk/users/login", json_data={"email": "a@b.c", "password": PASSWORD})
    text = str(info.value) + str(info.value.server_message)
    _assert_no_secrets(text)
    assert "field required" in text and "***" in text


def test_non_json_reply_raises_clearly(client, loopback_http):
    loopback_http.route(
        "GET", "/html", status=200, body=b"<html>login page</html>", headers={"Content-Type": "text/html"}
    )
    settings.ZELKOR_SDK_TOKEN = TOKEN
    with pytest.raises(CallgateResponseError) as info:
        client.get(endpoint="/html")
    err = info.value
    assert err.status_code == 200
    assert "not JSON" in str(err) and "text/html" in str(err)
    _assert_no_secrets(str(err))


def test_a_long_non_json_reply_is_quoted_short(client, loopback_http):
    loopback_http.route("GET", "/page", body=b"<p>" + b"x" * 5000, headers={"Content-Type": "text/html"})
    with pytest.raises(CallgateResponseError) as info:
        client.get(endpoint="/page")
    assert info.value.server_message == "<p>" + "x" * 97 + "..."
    assert str(info.value).endswith(repr(info.value.server_message))


def test_timeout_raises_clearly(loopback_http):
    loopback_http.route("GET", "/slow", json_body={}, delay=5)
    client = Callgate(loopback_http.base_url, timeout=0.3)
    settings.ZELKOR_SDK_TOKEN = TOKEN
    started = time.monotonic()
    with pytest.raises(CallgateTimeoutError) as info:
        client.get(endpoint="/slow")
    assert time.monotonic() - started < 4
    assert "timed out" in str(info.value)
    assert info.value.status_code is None
    _assert_no_secrets(str(info.value))
    client.close()


def test_timeout_from_settings(loopback_http):
    loopback_http.route("GET", "/slow", json_body={}, delay=5)
    settings.ZELKOR_API_TIMEOUT = 0.3
    client = Callgate(loopback_http.base_url)
    with pytest.raises(CallgateTimeoutError):
        client.get(endpoint="/slow")
    client.close()


def test_default_timeout_is_30_seconds():
    assert Callgate()._effective_timeout() == 30.0
    assert Callgate(timeout=3)._effective_timeout() == 3


def _unused_port() -> int:
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def test_connection_refused_is_told_in_plain_words():
    port = _unused_port()
    client = Callgate(f"http://127.0.0.1:{port}", timeout=2)
    settings.ZELKOR_SDK_TOKEN = TOKEN
    with pytest.raises(CallgateConnectionError) as info:
        client.post(endpoint="/v1/sdk/users/login", json_data={"password": PASSWORD})
    err = info.value
    assert not isinstance(err, CallgateTimeoutError)
    assert str(err) == (
        f"POST http://127.0.0.1:{port}/v1/sdk/users/login failed: "
        f"could not connect to http://127.0.0.1:{port}: connection refused"
    )
    # The HTTP library's exception stays as its type and text, not as a chained exception.
    assert err.cause_type is requests.ConnectionError
    assert "Connection refused" in err.cause_text
    assert err.__cause__ is None and err.__context__ is None
    _assert_no_secrets(str(err) + err.cause_text)


def test_url_credentials_not_shown(loopback_http):
    client = Callgate(f"http://user:{PASSWORD}@127.0.0.1:{_unused_port()}", timeout=2)
    assert PASSWORD not in repr(client) and "***@127.0.0.1" in repr(client)
    with pytest.raises(CallgateConnectionError) as info:
        client.get(endpoint="/x?token=" + TOKEN)
    assert PASSWORD not in info.value.url and TOKEN not in info.value.url
    # The library's text quotes the failed URL: its user-info and query are masked there too.
    assert "/x?***" in info.value.cause_text
    _assert_no_secrets(str(info.value) + repr(info.value) + info.value.cause_text)


def _failures(loopback_http):
    """One real failure of each kind, as (name, call)."""
    loopback_http.route("GET", "/500", status=500, json_body={"detail": "boom"})
    loopback_http.route("GET", "/401", status=401, json_body={"detail": "expired"})
    loopback_http.route("GET", "/html", body=b"<html>", headers={"Content-Type": "text/html"})
    loopback_http.route("GET", "/slow", json_body={}, delay=5)
    loopback_http.route("GET", "/away", status=307, headers={"Location": "http://127.0.0.2:1/x"})
    here = Callgate(loopback_http.base_url, timeout=2)
    return [
        ("refused", lambda: Callgate(f"http://127.0.0.1:{_unused_port()}", timeout=2).get(endpoint="/x")),
        ("timeout", lambda: Callgate(loopback_http.base_url, timeout=0.3).get(endpoint="/slow")),
        ("http", lambda: here.get(endpoint="/500")),
        ("unauthorized", lambda: here.get(endpoint="/401")),
        ("not json", lambda: here.get(endpoint="/html")),
        ("redirect", lambda: here.get(endpoint="/away")),
        ("bad scheme", lambda: Callgate("ftp://127.0.0.1").get(endpoint="/x")),
    ]


def test_raised_errors_hold_no_request_and_pickle(client, loopback_http):
    settings.ZELKOR_SDK_TOKEN = TOKEN
    kinds = set()
    for name, call in _failures(loopback_http):
        with pytest.raises(CallgateError) as info:
            call()
        err = info.value
        kinds.add(type(err))
        # Neither cause nor context: the requests exception holds the
        # prepared request, with the Authorization header and the body.
        assert err.__cause__ is None and err.__context__ is None, name
        assert not any(isinstance(v, (requests.PreparedRequest, requests.Response)) for v in vars(err).values())
        copy = pickle.loads(pickle.dumps(err))
        assert type(copy) is type(err) and str(copy) == str(err) and vars(copy) == vars(err), name
        _assert_no_secrets(str(err) + repr(vars(err)))
    assert kinds == {
        CallgateConnectionError, CallgateTimeoutError, CallgateHTTPError, CallgateAuthenticationError,
        CallgateResponseError, CallgateError,
    }


@pytest.mark.parametrize(
    "base_url, says",
    [
        ("ftp://127.0.0.1:21", "http:// or https://"),
        ("None://127.0.0.1:8000", "http:// or https://"),
        ("localhost:8000", "http:// or https://"),  # a host without the scheme
        ("file:///etc/passwd", "http:// or https://"),
        ("https://None", "names no host"),  # what a login gives with no server set
        ("https://none:443", "names no host"),
        ("https://", "names no host"),
        ("http:///v1", "names no host"),
        # User-info with no "scheme://" before it is still user-info: masked, not shown.
        (f"user:{PASSWORD}@127.0.0.1:8000", "http:// or https://"),
        (f"http:/user:{PASSWORD}@127.0.0.1", "http:// or https://"),
        (f"user:{PASSWORD}@http://127.0.0.1", "http:// or https://"),
        (f"ftp://user:{PASSWORD}@127.0.0.1", "http:// or https://"),
    ],
)
def test_base_url_refused_before_anything_is_sent(base_url, says, monkeypatch):
    def no_sending(*args, **kwargs):
        raise AssertionError("a request was sent")

    monkeypatch.setattr(requests.Session, "request", no_sending)
    settings.ZELKOR_SDK_TOKEN = TOKEN
    callgate.base_url = base_url
    with pytest.raises(CallgateError, match=says) as info:
        callgate.post(endpoint="/v1/sdk/users/login", json_data={"email": "a@b.c", "password": PASSWORD})
    assert type(info.value) is CallgateError
    _assert_no_secrets(str(info.value) + repr(vars(info.value)) + repr(callgate) + repr(vars(callgate)))
    assert ("@" not in base_url) or "***@" in repr(callgate)
    assert callgate.base_url == base_url


# -- HTTP 401 --------------------------------------------------------------------


@pytest.mark.parametrize(
    "token, issued_for_here, endpoint, says",
    [
        (TOKEN, True, "/v1/me", "the server refused the SDK token; log in again"),
        (TOKEN, False, "/v1/me", "is not sent to"),
        (None, True, "/v1/me", "no SDK token is set; log in again"),
        (TOKEN, True, "/v1/sdk/users/login", "log in again with a valid email and password"),
    ],
)
def test_401_says_to_log_in_again(client, loopback_http, token, issued_for_here, endpoint, says):
    loopback_http.route("GET", endpoint, status=401, json_body={"detail": "Not authenticated"})
    if not issued_for_here:
        settings.ZELKOR_API_SERVER_URL = "zelkor.example"
    settings.ZELKOR_SDK_TOKEN = token
    with pytest.raises(CallgateAuthenticationError, match=says) as info:
        client.get(endpoint=endpoint)
    assert info.value.status_code == 401 and info.value.server_message == "Not authenticated"
    assert "log in again" in str(info.value)
    if not issued_for_here:
        assert "http://zelkor.example:80" in str(info.value)
    _assert_no_secrets(str(info.value))


# -- secrets echoed by the server ------------------------------------------------

# A quote, a slash, non-ASCII, a backslash and a tab: each escaped by JSON encoders.
ODD_PASSWORD = 'pä"ss/wörd\\x\tend'
# What is left of the password, in any of its forms, unless it is masked whole.
ODD_FRAGMENTS = ("wörd", "w\\u00f6rd", "w\\u00F6rd", "wörd\\x end")


def _echoes(secret):
    """Reply bodies that echo ``secret`` the ways servers do, as (body, content type)."""
    escaped = json.dumps(secret)[1:-1]
    return {
        "json detail list": (json.dumps({"detail": [{"msg": f"bad {secret}"}]}).encode(), "application/json"),
        "json non-ascii": (
            json.dumps({"detail": [{"msg": f"bad {secret}"}]}, ensure_ascii=False).encode(), "application/json"
        ),
        "json whole body": (json.dumps({"password_was": [secret]}).encode(), "application/json"),
        "text escaped": (f"error: {escaped}".encode(), "text/plain"),
        "text escaped upper hex": (
            f"error: {escaped.replace('00e4', '00E4').replace('00f6', '00F6')}".encode(), "text/plain"
        ),
        "text slashes escaped": (f"error: {escaped.replace('/', chr(92) + '/')}".encode(), "text/plain"),
        "text with its blanks": (f"error:\n{secret}\n".encode(), "text/plain"),
    }


@pytest.mark.parametrize("kind", list(_echoes("x")))
def test_secrets_echoed_escaped_are_masked(client, loopback_http, kind):
    body, content_type = _echoes(ODD_PASSWORD)[kind]
    loopback_http.route("POST", "/v1/sdk/users/login", status=422, body=body, headers={"Content-Type": content_type})
    with pytest.raises(CallgateHTTPError) as info:
        client.post(endpoint="/v1/sdk/users/login", json_data={"email": "a@b.c", "password": ODD_PASSWORD})
    text = str(info.value) + (info.value.server_message or "")
    for fragment in ODD_FRAGMENTS:
        assert fragment not in text, (kind, fragment)
    assert "***" in text


# -- logging and reprs -----------------------------------------------------------


def test_logs_and_reprs_hold_no_secrets(client, loopback_http, caplog):
    loopback_http.route("POST", "/v1/sdk/users/login", json_body={"token": "new"})
    loopback_http.route("GET", "/bad", status=401, json_body={"detail": "expired"})
    settings.ZELKOR_SDK_TOKEN = TOKEN
    with caplog.at_level(logging.DEBUG):
        client.post(endpoint="/v1/sdk/users/login", json_data={"email": "a@b.c", "password": PASSWORD})
        with pytest.raises(CallgateHTTPError):
            client.get(endpoint="/bad")
        logging.getLogger("zelkor.test").debug("client: %r", client)
    assert "/v1/sdk/users/login" in caplog.text
    _assert_no_secrets(caplog.text)
    for record in caplog.records:
        _assert_no_secrets(record.getMessage())
    _assert_no_secrets(repr(client) + str(client))


def test_a_short_token_masks_whole_tokens_only(client, loopback_http):
    settings.ZELKOR_SDK_TOKEN = "t"
    loopback_http.route("GET", "/v1/sdk/users/user_profile", status=500, json_body={"detail": "token t is not valid"})
    with pytest.raises(CallgateHTTPError) as info:
        client.get(endpoint="/v1/sdk/users/user_profile")
    assert info.value.server_message == "token *** is not valid"
    assert str(info.value).startswith(f"GET {loopback_http.base_url}/v1/sdk/users/user_profile failed with HTTP 500")
