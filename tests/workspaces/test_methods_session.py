"""A whole SDK session against the platform server: log in, look around, select a workspace, log out."""

import json
import logging
import os

import pytest

from tests.support.components import import_native
from tests.support.interpreter import python_output
from tests.support.platform import EMAIL, JOINED, LOGIN, LOGOUT, PASSWORD, PROFILE, PROFILE_OF_ADA, ROLE, mentions
from zelkor.common.callgate import callgate
from zelkor.settings import settings

users = import_native("zelkor.users.callgate")
methods = import_native("zelkor.workspaces.methods")

READ_BACK = """
import json
from zelkor.settings import settings
print(json.dumps({"workspace": settings.ZELKOR_WORKSPACE_ID, "logged_in": bool(settings.ZELKOR_SDK_TOKEN),
                  "repr": repr(settings)}))
"""


def fresh_process_settings(dotenv):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ZELKOR_")}
    env["ZELKOR_DOTENV_PATH"] = str(dotenv)
    return json.loads(python_output(READ_BACK, env=env))


def test_session(platform, isolated_settings, caplog):
    caplog.set_level(logging.DEBUG)

    reply = users.login_and_get_token(EMAIL, PASSWORD)
    token = reply["token"]
    settings.ZELKOR_SDK_TOKEN = token  # what the caller keeps of the reply

    assert users.fetch_user_profile() == PROFILE_OF_ADA
    workspaces = methods.get_joined_workspaces()
    assert [(w.id, w.workspace_role) for w in workspaces] == [(1, "owner"), (2, "member")]

    methods.set_joined_workspace(workspaces[1].id)
    assert settings.ZELKOR_WORKSPACE_ID == "2"
    seen = fresh_process_settings(isolated_settings)
    assert seen["workspace"] == "2" and seen["logged_in"]
    if os.name == "posix":  # the file now holds the token too
        assert isolated_settings.stat().st_mode & 0o077 == 0

    users.logout_and_delete_token(token)
    settings.ZELKOR_SDK_TOKEN = None
    assert platform.tokens == {}
    with pytest.raises(ValueError, match="Please login first"):
        methods.get_joined_workspaces()

    assert platform.paths() == [
        f"POST {LOGIN}", f"GET {PROFILE}", f"GET {JOINED}", f"GET {ROLE.format(1)}", f"GET {ROLE.format(2)}",
        f"POST {LOGOUT}",
    ]

    # The password goes in the login body only; the token in the Authorization
    # header of the requests made with it and in the logout body, nowhere else.
    login, *authenticated, logout = platform.requests
    assert login.json()["password"] == PASSWORD and "Authorization" not in login.headers
    for request in platform.requests:
        body = request.body.decode("utf-8")
        headers = repr({k: v for k, v in request.headers.items() if k != "Authorization"})
        assert mentions(body, PASSWORD) == (request is login)
        assert mentions(body, token) == (request is logout)
        for secret in (PASSWORD, token):
            assert not mentions(request.path, secret) and not mentions(headers, secret)
    assert all(r.headers["Authorization"] == f"Bearer {token}" for r in authenticated + [logout])

    shown = [caplog.text, repr(settings), str(settings), repr(callgate), seen["repr"], repr(workspaces)]
    for text in shown:
        assert not mentions(text, PASSWORD) and not mentions(text, token)
    assert any("/v1/sdk/users/login" in r.getMessage() for r in caplog.records)  # the client did log
