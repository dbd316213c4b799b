"""zelkor.workspaces.callgate against a loopback server."""

import pytest

from tests.support.platform import WORKSPACE_1 as WORKSPACE
from zelkor.common.callgate import CallgateHTTPError, CallgateResponseError, callgate
from zelkor.settings import settings
from zelkor.workspaces import callgate as workspaces_callgate
from zelkor.workspaces.callgate import fetch_joined_workspaces, fetch_user_role_in_workspace

pytestmark = pytest.mark.usefixtures("isolated_settings")


@pytest.fixture
def server(loopback_http):
    loopback_http.name_in_settings()  # the server the token is issued for
    callgate.base_url = loopback_http.base_url
    settings.ZELKOR_SDK_TOKEN = "tok"
    return loopback_http


def test_endpoints_documented():
    doc = workspaces_callgate.__doc__
    assert "/v1/sdk/workspaces/joined" in doc and "/v1/sdk/workspaces/{workspace_id}/role" in doc


@pytest.mark.parametrize(
    "reply", [[WORKSPACE, dict(WORKSPACE, id=2)], {"workspaces": [WORKSPACE, dict(WORKSPACE, id=2)]}]
)
def test_fetch_joined_workspaces(server, reply):
    server.route("GET", "/v1/sdk/workspaces/joined", json_body=reply)
    got = fetch_joined_workspaces()
    assert [w["id"] for w in got] == [1, 2]
    assert got[0] == WORKSPACE
    assert all(type(w) is dict for w in got)
    assert server.requests[-1].headers["Authorization"] == "Bearer tok"


def test_fetch_joined_workspaces_empty(server):
    server.route("GET", "/v1/sdk/workspaces/joined", json_body=[])
    assert fetch_joined_workspaces() == []
    server.route("GET", "/v1/sdk/workspaces/joined", body=b"")
    assert fetch_joined_workspaces() == []


def test_fetch_joined_workspaces_bad_shape(server):
    server.route("GET", "/v1/sdk/workspaces/joined", json_body={"unexpected": 1})
    with pytest.raises(CallgateResponseError):
        fetch_joined_workspaces()
    server.route("GET", "/v1/sdk/workspaces/joined", json_body=[1])
    with pytest.raises(CallgateResponseError):
        fetch_joined_workspaces()


def test_fetch_user_role(server):
    server.route("GET", "/v1/sdk/workspaces/7/role", json_body={"workspace_role": "owner"})
    assert fetch_user_role_in_workspace(workspace_id=7) == {"workspace_role": "owner"}
    assert server.requests[-1].path == "/v1/sdk/workspaces/7/role"
    with pytest.raises(TypeError):
        fetch_user_role_in_workspace(7)  # keyword only


def test_fetch_user_role_errors(server):
    server.route("GET", "/v1/sdk/workspaces/8/role", status=403, json_body={"detail": "not a member"})
    with pytest.raises(CallgateHTTPError, match="not a member"):
        fetch_user_role_in_workspace(workspace_id=8)
    server.route("GET", "/v1/sdk/workspaces/9/role", json_body=["owner"])
    with pytest.raises(CallgateResponseError):
        fetch_user_role_in_workspace(workspace_id=9)
    for bad in (None, 1.5, True):
        with pytest.raises(TypeError):
            fetch_user_role_in_workspace(workspace_id=bad)


def test_workspace_id_is_quoted_into_the_path(server):
    server.route("GET", "/v1/sdk/workspaces/a%2Fb/role", json_body={"workspace_role": "x"})
    assert fetch_user_role_in_workspace(workspace_id="a/b") == {"workspace_role": "x"}
