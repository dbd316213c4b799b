"""No failure of the account and workspace calls shows the password or the token to an error reporter
that prints every frame's local variables, nor keeps them in an attribute of those locals."""

import base64
import json
import os
import socket
import traceback

import pytest

import zelkor
from tests.support.components import import_native
from zelkor.common.callgate import CallgateResponseError, callgate
from zelkor.common.secrets import Secret
from zelkor.settings import settings

users = import_native("zelkor.users.callgate")
workspaces = import_native("zelkor.workspaces.methods")

pytestmark = pytest.mark.usefixtures("isolated_settings")

PASSWORD = "PASSW0RD<&>'pw"
TOKEN = "T0KEN-9f2c41d7"
URL_PASSWORD = "Url-Pa55@word"
SECRETS = (PASSWORD, TOKEN, json.dumps(PASSWORD)[1:-1], URL_PASSWORD, "Url-Pa55%40word")
LOGIN, LOGOUT, PROFILE = "/v1/sdk/users/login", "/v1/sdk/users/logout", "/v1/sdk/users/user_profile"
JOINED, ROLE = "/v1/sdk/workspaces/joined", "/v1/sdk/workspaces/7/role"
PACKAGE = os.path.dirname(zelkor.__file__)


def _echo(text):
    """How servers echo a text: escaped the way some JSON encoders escape <, >, & and '."""
    return json.dumps(text).replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026")


def _found_in(value, depth=0, seen=None):
    """The secret held by ``value``, its repr, or its attributes and items three levels down, if any."""
    seen = set() if seen is None else seen
    if id(value) in seen or depth > 3 or isinstance(value, type(os)) or callable(value) and not hasattr(value, "__dict__"):
        return None
    seen.add(id(value))
    shown = value.decode("utf-8", "replace") if isinstance(value, (bytes, bytearray)) else repr(value)
    for secret in SECRETS:
        if secret in shown:
            return secret
    if isinstance(value, (str, bytes, bytearray, int, float, type, Secret)):  # a Secret is the one safe holder
        return None
    if isinstance(value, dict):
        parts = [*value.keys(), *value.values()]
    elif isinstance(value, (list, tuple, set, frozenset)):
        parts = list(value)
    else:
        parts = list(getattr(value, "__dict__", {}).values())
        for klass in type(value).__mro__:
            slots = klass.__dict__.get("__slots__", ())
            for name in (slots,) if isinstance(slots, str) else slots:
                if hasattr(value, name) and not name.startswith("__"):
                    parts.append(getattr(value, name))
    for part in parts:
        found = _found_in(part, depth + 1, seen)
        if found:
            return found
    return None


def _assert_hidden(error):
    # What a reporter shows: the error, and the locals of the SDK's frames (the test's own and
    # its server's hold the secrets on purpose).
    report = traceback.TracebackException.from_exception(error, capture_locals=True)
    shown = list(report.format_exception_only())
    shown += [
        f"{frame.name}: {name} = {value}"
        for frame in report.stack
        if frame.filename.startswith(PACKAGE)
        for name, value in (frame.locals or {}).items()
    ]
    assert [text for text in shown if any(secret in text for secret in SECRETS)] == []
    assert error.__cause__ is None and error.__context__ is None
    assert _found_in(vars(error)) is None and _found_in(error.args) is None
    tb = error.__traceback__
    while tb is not None:
        frame = tb.tb_frame
        if frame.f_code.co_filename.startswith(PACKAGE):
            for name, value in frame.f_locals.items():
                assert _found_in(value) is None, (frame.f_code.co_name, name)
        tb = tb.tb_next


def _unused_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


# Each call, the secrets it knows (the password it sends, the token of the settings), its request.
CALLS = {
    "login": (lambda: users.login_and_get_token("a@b.c", PASSWORD), (PASSWORD, TOKEN), "POST", LOGIN),
    "logout": (lambda: users.logout_and_delete_token(TOKEN), (TOKEN,), "POST", LOGOUT),
    "profile": (users.fetch_user_profile, (TOKEN,), "GET", PROFILE),
    "workspaces": (workspaces.get_joined_workspaces, (TOKEN,), "GET", JOINED),
}


def _echoing(text):
    return {
        "http 500 echoing in JSON": dict(status=500, json_body={"detail": f"no: {text}", "password": text}),
        "http 422 echoing the input": dict(
            status=422, json_body={"detail": [{"msg": "bad", "input": {"password": text}, "ctx": {"x": text}}]}
        ),
        "http 401 echoing in a nested string": dict(
            status=401, json_body={"message": json.dumps({"detail": f"token {_echo(text)}"})}
        ),
        "http 502 echoing escaped text": dict(
            status=502, body=f"<html>{_echo(text)}</html>".encode(), headers={"Content-Type": "text/html"}
        ),
        "not JSON, echoing": dict(status=200, body=f"<p>{text}</p>".encode(), headers={"Content-Type": "text/html"}),
        "too large, echoing": dict(status=200, json_body={"pad": "x" * 5000, "echo": text}),
        "refused redirect": dict(status=307, headers={"Location": f"http://127.0.0.2:1/?t={text}"}),
    }


@pytest.fixture
def server(loopback_http):
    loopback_http.name_in_settings()
    callgate.base_url = loopback_http.base_url
    settings.ZELKOR_SDK_TOKEN = TOKEN
    settings.ZELKOR_SDK_TOKEN_ORIGIN = loopback_http.base_url
    settings.ZELKOR_API_MAX_RESPONSE_BYTES = 4096
    return loopback_http


@pytest.mark.parametrize("reply", list(_echoing("x")))
@pytest.mark.parametrize("call", list(CALLS))
def test_a_failed_reply_shows_no_secret(server, call, reply):
    run, known, method, endpoint = CALLS[call]
    for text in known:
        server.route(method, endpoint, **_echoing(text)[reply])
        with pytest.raises(Exception) as info:
            run()
        _assert_hidden(info.value)


@pytest.mark.parametrize("call", list(CALLS))
def test_a_failed_connection_shows_no_secret(call, loopback_http):
    loopback_http.name_in_settings()
    settings.ZELKOR_SDK_TOKEN = TOKEN
    run = CALLS[call][0]
    callgate.base_url = f"http://127.0.0.1:{_unused_port()}"
    settings.ZELKOR_SDK_TOKEN_ORIGIN = callgate.base_url
    with pytest.raises(Exception) as info:
        run()
    _assert_hidden(info.value)


@pytest.mark.parametrize("call", list(CALLS))
def test_a_timed_out_request_shows_no_secret(server, call):
    run, _, method, endpoint = CALLS[call]
    server.route(method, endpoint, json_body={"echo": PASSWORD}, delay=2)
    callgate.timeout = 0.3
    with pytest.raises(Exception) as info:
        run()
    _assert_hidden(info.value)


@pytest.mark.parametrize(
    "call, reply",
    [
        ("login", [1]),  # the module refuses a list
        ("profile", {"user": [1]}),
        ("profile", {"nobody": TOKEN}),
        ("workspaces", {"workspaces": [{"id": "7"}]}),  # an id that is text
        ("workspaces", {"echo": TOKEN}),
        ("workspaces", [{"id": 7}, [TOKEN]]),
    ],
)
def test_a_reply_of_the_wrong_shape_shows_no_secret(server, call, reply):
    run, _, method, endpoint = CALLS[call]
    server.route(method, endpoint, json_body=reply)
    with pytest.raises((TypeError, KeyError, CallgateResponseError)) as info:
        run()
    _assert_hidden(info.value)


def test_a_role_reply_of_the_wrong_shape_shows_no_secret(server):
    server.route("GET", JOINED, json_body=[{"id": 7}])
    server.route("GET", ROLE, json_body=[TOKEN])
    with pytest.raises(CallgateResponseError) as info:
        workspaces.get_joined_workspaces()
    _assert_hidden(info.value)


def test_a_failed_role_request_shows_no_secret(server):
    server.route("GET", JOINED, json_body=[{"id": 7}])
    server.route("GET", ROLE, status=500, json_body={"detail": f"token {TOKEN} refused"})
    with pytest.raises(Exception) as info:
        workspaces.get_joined_workspaces()
    _assert_hidden(info.value)


@pytest.mark.parametrize("reply", ["refused connection", "http 500", "followed redirect, then 500"])
@pytest.mark.parametrize("call", list(CALLS))
def test_credentials_in_the_base_url_stay_out_of_the_frames(server, call, reply):
    run, _, method, endpoint = CALLS[call]
    netloc = server.base_url.partition("://")[2]
    if reply == "refused connection":
        netloc = f"127.0.0.1:{_unused_port()}"
    elif reply == "http 500":
        server.route(method, endpoint, status=500, json_body={"detail": "no"})
    else:
        server.route(method, endpoint, status=307, headers={"Location": "/elsewhere"})
        server.route(method, "/elsewhere", status=500, json_body={"detail": "no"})
    # The login takes its base URL from the settings; the others use the client's.
    settings.ZELKOR_API_SERVER_URL = f"robot:Url-Pa55%40word@{netloc}"
    callgate.base_url = f"http://robot:Url-Pa55%40word@{netloc}"
    settings.ZELKOR_SDK_TOKEN_ORIGIN = f"http://{netloc}"
    assert "Url-Pa55" not in repr(callgate)
    with pytest.raises(Exception) as info:
        run()
    _assert_hidden(info.value)
    if call == "login" and reply == "http 500":
        # Put back where the request is written: with no token to send, they go as Basic credentials.
        basic = base64.b64encode(b"robot:Url-Pa55@word").decode()
        assert server.requests[-1].headers.get("Authorization") == f"Basic {basic}"
    elif reply.startswith("followed") and call in ("profile", "workspaces"):  # a body with secrets follows none
        assert server.requests[-1].path == "/elsewhere"


def test_the_check_sees_a_secret_kept_in_an_attribute_of_a_local():
    class Holder:
        def __init__(self):
            self.kept = {"body": [PASSWORD]}

    def fails():
        holder = Holder()  # noqa: F841 - what the check must see
        raise RuntimeError("x")

    try:
        fails()
    except RuntimeError as error:
        tb = error.__traceback__.tb_next
        assert _found_in(tb.tb_frame.f_locals["holder"]) == PASSWORD
