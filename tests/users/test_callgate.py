"""zelkor.users.callgate against the platform server on loopback, through the real request client."""

import pytest

from tests.support.components import import_native
from tests.support.platform import EMAIL, LOGIN, LOGOUT, PASSWORD, PROFILE, PROFILE_OF_ADA, PlatformServer
from zelkor.common.callgate import CallgateAuthenticationError, CallgateError, CallgateHTTPError, callgate
from zelkor.settings import settings

users = import_native("zelkor.users.callgate")
login_and_get_token = users.login_and_get_token
logout_and_delete_token = users.logout_and_delete_token
fetch_user_profile = users.fetch_user_profile


class Text(str):
    pass


def test_module_namespace_and_function_attributes():
    import zelkor.common.callgate
    import zelkor.settings

    names = [n for n in vars(users) if not n.startswith("__")]
    assert names == [
        "Any", "Dict", "callgate", "settings", "login_and_get_token", "logout_and_delete_token", "fetch_user_profile",
    ]
    assert users.callgate is zelkor.common.callgate.callgate
    assert users.settings is zelkor.settings.settings
    expected = {
        login_and_get_token: ({"email": "str", "password": "str", "return": "Dict[str, Any]"},
                              "Login and Get a SDK token."),
        logout_and_delete_token: ({"token": "str", "return": "None"}, "Logout and Delete a SDK token."),
        fetch_user_profile: ({"return": "Dict[str, Any]"}, "Get the profile of the user."),
    }
    for function, (annotations, doc) in expected.items():
        assert function.__module__ == "zelkor.users.callgate"
        assert function.__qualname__ == function.__name__
        assert function.__annotations__ == annotations
        assert function.__doc__ == doc


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: login_and_get_token(None, PASSWORD),
         "Argument 'email' has incorrect type (expected str, got NoneType)"),
        (lambda: login_and_get_token(EMAIL, None),
         "Argument 'password' has incorrect type (expected str, got NoneType)"),
        (lambda: login_and_get_token(None, None), "Argument 'email' has incorrect type (expected str, got NoneType)"),
        (lambda: login_and_get_token(Text(EMAIL), PASSWORD),
         "Argument 'email' has incorrect type (expected str, got Text)"),
        (lambda: login_and_get_token(EMAIL), "login_and_get_token() takes exactly 2 positional arguments (1 given)"),
        (lambda: login_and_get_token(EMAIL, PASSWORD, "x"),
         "login_and_get_token() takes exactly 2 positional arguments (3 given)"),
        (lambda: login_and_get_token(EMAIL, PASSWORD, otp="1"),
         "login_and_get_token() got an unexpected keyword argument 'otp'"),
        (lambda: login_and_get_token(EMAIL, PASSWORD, email=EMAIL),
         "login_and_get_token() got multiple values for keyword argument 'email'"),
        (lambda: logout_and_delete_token(Text("tok")), "Argument 'token' has incorrect type (expected str, got Text)"),
        (lambda: logout_and_delete_token(), "logout_and_delete_token() takes exactly 1 positional argument (0 given)"),
        (lambda: fetch_user_profile("me"), "fetch_user_profile() takes no arguments (1 given)"),
        (lambda: fetch_user_profile(user="me"), "fetch_user_profile() takes no keyword arguments"),
    ],
)
def test_refused_arguments_stop_the_call_before_anything_happens(platform, monkeypatch, call, message):
    class UntouchableSettings:
        def __getattr__(self, name):
            raise AssertionError(f"settings.{name} was read")

    monkeypatch.setattr(users, "settings", UntouchableSettings())
    callgate.base_url = "http://previous.invalid"
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
    assert callgate.base_url == "http://previous.invalid"
    assert platform.requests == []


def test_login_sends_the_credentials_and_returns_the_reply(platform):
    reply = login_and_get_token(EMAIL, PASSWORD)
    assert type(reply) is dict and list(reply) == ["token", "token_type"]
    assert platform.tokens == {reply["token"]: EMAIL}
    assert callgate.base_url == platform.base_url
    (request,) = platform.requests
    assert (request.method, request.path) == ("POST", LOGIN)
    assert list(request.json().items()) == [("email", EMAIL), ("password", PASSWORD)]
    assert "Authorization" not in request.headers  # nobody was logged in


def test_each_login_points_the_client_at_the_configured_server(platform):
    callgate.base_url = "http://stale.invalid"
    with PlatformServer() as other:
        other.add_user(EMAIL, PASSWORD, PROFILE_OF_ADA, {})
        settings.ZELKOR_API_SERVER_URL = other.netloc
        login_and_get_token(EMAIL, PASSWORD)
        assert callgate.base_url == other.base_url
        assert other.paths() == [f"POST {LOGIN}"] and platform.requests == []


def test_login_to_another_server_does_not_carry_the_saved_token(platform):
    settings.ZELKOR_SDK_TOKEN = platform.issue_token(EMAIL)
    with PlatformServer() as other:
        other.add_user(EMAIL, PASSWORD, PROFILE_OF_ADA, {})
        settings.ZELKOR_API_SERVER_URL = other.netloc
        login_and_get_token(EMAIL, PASSWORD)
        assert "Authorization" not in other.requests[0].headers


@pytest.mark.parametrize("protocol, scheme", [(None, "None"), (5, "5")])
def test_base_url_holds_the_text_of_each_setting(platform, protocol, scheme):
    settings.ZELKOR_API_PROTOCOL = protocol
    with pytest.raises(CallgateError, match="must start with http:// or https://") as caught:
        login_and_get_token(EMAIL, PASSWORD)
    assert type(caught.value) is CallgateError  # refused by the client, nothing was sent
    assert callgate.base_url == f"{scheme}://{platform.netloc}"
    assert platform.requests == []


def test_login_without_a_server_sends_nothing(platform):
    settings.ZELKOR_API_SERVER_URL = None
    with pytest.raises(CallgateError, match="names no host") as caught:
        login_and_get_token(EMAIL, PASSWORD)
    assert callgate.base_url == "http://None"
    assert PASSWORD not in str(caught.value) and platform.requests == []


def test_after_a_failed_login_elsewhere_the_old_token_stays_home(logged_in):
    token = settings.ZELKOR_SDK_TOKEN
    with PlatformServer() as other:
        other.add_user(EMAIL, "another password", PROFILE_OF_ADA, {})
        settings.ZELKOR_API_SERVER_URL = other.netloc
        with pytest.raises(CallgateHTTPError):
            login_and_get_token(EMAIL, PASSWORD)
        assert callgate.base_url == other.base_url
        with pytest.raises(CallgateAuthenticationError, match="log in again") as caught:
            fetch_user_profile()
        assert [r.headers.get("Authorization") for r in other.requests] == [None, None]
        assert other.paths() == [f"POST {LOGIN}", f"GET {PROFILE}"]
    assert token not in str(caught.value)
    assert logged_in.requests == []


def test_wrong_password_fails_without_showing_it(platform):
    wrong = "not-the-password-42"
    with pytest.raises(CallgateHTTPError) as caught:
        login_and_get_token(EMAIL, wrong)
    assert caught.value.status_code == 401
    assert "Incorrect email or password" in str(caught.value)
    assert wrong not in str(caught.value) and wrong not in repr(caught.value)
    assert platform.tokens == {}


@pytest.mark.parametrize(
    "raw, result, error",
    [
        (b"", None, None),  # an empty reply: the client gives None
        (b"null", None, None),
        (b'["tok"]', None, "Expected dict, got list"),
        (b'"tok"', None, "Expected dict, got str"),
    ],
)
def test_login_reply_must_be_a_dict_or_none(platform, raw, result, error):
    platform.override("POST", LOGIN, raw=raw)
    if error is None:
        assert login_and_get_token(EMAIL, PASSWORD) is result
    else:
        with pytest.raises(TypeError, match=f"^{error}$"):
            login_and_get_token(EMAIL, PASSWORD)
    assert platform.paths() == [f"POST {LOGIN}"]  # the request went out first


def test_logout_deletes_the_token_and_leaves_the_settings_alone(logged_in):
    token = settings.ZELKOR_SDK_TOKEN
    settings.ZELKOR_API_SERVER_URL = "elsewhere.invalid"  # logout uses the client's base URL as it is
    assert logout_and_delete_token(token) is None
    assert token not in logged_in.tokens
    (request,) = logged_in.requests
    assert (request.method, request.path, request.json()) == ("POST", LOGOUT, {"token": token})
    assert callgate.base_url == logged_in.base_url
    assert settings.ZELKOR_SDK_TOKEN == token  # clearing it is the caller's business
    with pytest.raises(CallgateHTTPError) as caught:  # the server no longer knows the token
        fetch_user_profile()
    assert caught.value.status_code == 401


def test_logout_returns_none_when_the_server_reports_a_failure(logged_in):
    assert logout_and_delete_token("never-issued") is None
    assert logged_in.requests[-1].json() == {"token": "never-issued"}


def test_profile_is_the_user_entry_of_the_reply(logged_in):
    assert fetch_user_profile() == PROFILE_OF_ADA
    (request,) = logged_in.requests
    assert (request.method, request.path, request.body) == ("GET", PROFILE, b"")
    assert request.headers["Authorization"] == f"Bearer {settings.ZELKOR_SDK_TOKEN}"


@pytest.mark.parametrize(
    "raw, expected",
    [
        (b'{"user": null}', None),
        (b'{"id": 11}', KeyError("user")),
        (b'{"user": [11]}', TypeError("Expected dict, got list")),
        (b"null", TypeError("'NoneType' object is not subscriptable")),
        (b"[]", TypeError("Expected dict, got list")),
    ],
)
def test_profile_reply_shapes(logged_in, raw, expected):
    logged_in.override("GET", PROFILE, raw=raw)
    if not isinstance(expected, Exception):
        assert fetch_user_profile() is expected
        return
    with pytest.raises(type(expected)) as caught:
        fetch_user_profile()
    assert caught.value.args == expected.args
