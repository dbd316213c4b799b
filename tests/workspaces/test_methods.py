"""zelkor.workspaces.methods against the platform server, the real host request functions and the real .env writer."""

import inspect
from decimal import Decimal

import pytest

from tests.support.components import import_native
from tests.support.mappings import Mapping
from tests.support.platform import JOINED, ROLE, WORKSPACE_1, WORKSPACE_2
from zelkor.common.callgate import CallgateHTTPError
from zelkor.settings import read_dotenv, settings
from zelkor.workspaces.schemas import WorkspaceInfo

methods = import_native("zelkor.workspaces.methods")
get_joined_workspaces = methods.get_joined_workspaces
set_joined_workspace = methods.set_joined_workspace

NOT_LOGGED_IN = "ZELKOR_SDK_TOKEN is not set. Please login first."


def test_module_namespace():
    import zelkor.common.utils
    import zelkor.workspaces.callgate

    names = [n for n in vars(methods) if not n.startswith("__")]
    assert names == [
        "Any", "Dict", "List", "save_settings_to_dotenv", "settings", "fetch_joined_workspaces",
        "fetch_user_role_in_workspace", "WorkspaceInfo", "get_joined_workspaces", "set_joined_workspace",
    ]
    assert methods.save_settings_to_dotenv is zelkor.common.utils.save_settings_to_dotenv
    assert methods.fetch_user_role_in_workspace is zelkor.workspaces.callgate.fetch_user_role_in_workspace
    assert methods.WorkspaceInfo is WorkspaceInfo
    for function in (get_joined_workspaces, set_joined_workspace):
        assert (function.__module__, function.__qualname__) == ("zelkor.workspaces.methods", function.__name__)
    assert get_joined_workspaces.__annotations__ == {"return": "List[WorkspaceInfo]"}
    assert set_joined_workspace.__annotations__ == {"workspace_id": "int", "return": "None"}


def test_docstrings():
    raises = "Raises\n------\nValueError\n    If the user is not logged in and the ZELKOR_SDK_TOKEN is not set"
    assert inspect.cleandoc(get_joined_workspaces.__doc__) == (
        "Get a list of joined workspaces.\n\n"
        "Returns\n-------\nList[WorkspaceInfo]\n    A list of structures containing workspace information\n\n"
        f"{raises}\n\n"
        "Examples\n--------\n>>> import zelkor\n>>> zelkor.get_joined_workspaces()\n"
        "[WorkspaceInfo(id=1, name=MyWorkspace, description=None, resource={...}, is_limited=False, "
        "created_at=1732863878, activated_at=1732863878, expired_at=None, status=active, user_count=4, "
        "total_seat=10, nodes=[...], ), ...]"
    )
    assert inspect.cleandoc(set_joined_workspace.__doc__) == (
        "Select and set a workspace from the joined workspaces using the ID.\n\n"
        "Parameters\n----------\nworkspace_id : int\n    The ID of the workspace to select from the joined workspaces\n\n"
        f"{raises}\n\n"
        "Examples\n--------\n>>> import zelkor\n>>> zelkor.set_joined_workspaces(workspace_id=1)"
    )
    for doc in (get_joined_workspaces.__doc__, set_joined_workspace.__doc__):
        assert doc.startswith("\n    ") and doc.endswith("\n    ")


# -- the login test --------------------------------------------------------------


@pytest.mark.parametrize("token", ["", None])
@pytest.mark.parametrize("call", [get_joined_workspaces, lambda: set_joined_workspace(7)], ids=["get", "set"])
def test_nothing_happens_without_a_token(platform, isolated_settings, token, call):
    settings.ZELKOR_SDK_TOKEN = token
    with pytest.raises(ValueError) as caught:
        call()
    assert str(caught.value) == NOT_LOGGED_IN
    assert platform.requests == []
    assert settings.ZELKOR_WORKSPACE_ID is None
    assert not isolated_settings.exists()


# -- listing ---------------------------------------------------------------------


def test_joined_workspaces_with_the_role_in_each(logged_in):
    workspaces = get_joined_workspaces()
    assert type(workspaces) is list and all(type(w) is WorkspaceInfo for w in workspaces)
    assert [(w.id, w.name, w.workspace_role) for w in workspaces] == [(1, "MyWorkspace", "owner"), (2, "Research", "member")]
    assert workspaces[0].resource == {"cpu": 4} and workspaces[1].description == "GPU work"
    # One role request per workspace, in order, each with the user's token.
    assert logged_in.paths() == [f"GET {JOINED}", f"GET {ROLE.format(1)}", f"GET {ROLE.format(2)}"]
    token = settings.ZELKOR_SDK_TOKEN
    assert all(r.headers["Authorization"] == f"Bearer {token}" for r in logged_in.requests)


def test_listing_asks_again_at_each_call(logged_in):
    get_joined_workspaces()
    logged_in.users["ada@example.com"].roles[2] = "owner"
    assert [w.workspace_role for w in get_joined_workspaces()] == ["owner", "owner"]
    assert len(logged_in.requests) == 6


def test_no_joined_workspace_makes_no_role_request(logged_in):
    logged_in.override("GET", JOINED, [])
    assert get_joined_workspaces() == []
    assert logged_in.paths() == [f"GET {JOINED}"]


@pytest.mark.parametrize(
    "role, text", [("admin", "admin"), (5, "5"), (None, "None"), (True, "True")],
)
def test_role_is_stored_as_its_text(logged_in, role, text):
    logged_in.override("GET", ROLE.format(1), {"workspace_role": role})
    assert get_joined_workspaces()[0].workspace_role == text


def test_float_id_is_made_an_int_for_the_role_request(logged_in):
    logged_in.override("GET", JOINED, [dict(WORKSPACE_2, id=2.0)])
    (workspace,) = get_joined_workspaces()
    assert (workspace.id, workspace.workspace_role) == (2, "member")
    assert logged_in.paths()[1] == f"GET {ROLE.format(2)}"


@pytest.mark.parametrize(
    "entry, error",
    [
        (dict(WORKSPACE_1, id="1"), TypeError("Expected int, got str")),
        (dict(WORKSPACE_1, id=[1]), TypeError("Expected int, got list")),
        ({k: v for k, v in WORKSPACE_1.items() if k != "id"}, KeyError("id")),
    ],
)
def test_unusable_id_stops_before_the_role_request(logged_in, entry, error):
    logged_in.override("GET", JOINED, [entry])
    with pytest.raises(type(error)) as caught:
        get_joined_workspaces()
    assert caught.value.args == error.args
    assert logged_in.paths() == [f"GET {JOINED}"]


def test_role_reply_without_a_role(logged_in):
    logged_in.override("GET", ROLE.format(1), {"role": "owner"})
    with pytest.raises(KeyError) as caught:
        get_joined_workspaces()
    assert caught.value.args == ("workspace_role",)


def test_a_failure_mid_listing_returns_nothing_and_keeps_the_roles_so_far(logged_in, monkeypatch):
    fetched = []

    def fetch_and_keep():
        fetched.append(real_fetch())
        return fetched[-1]

    real_fetch = methods.fetch_joined_workspaces
    monkeypatch.setattr(methods, "fetch_joined_workspaces", fetch_and_keep)
    logged_in.users["ada@example.com"].roles = {1: "owner", 2: "member", 3: "member"}
    logged_in.add_workspace(dict(WORKSPACE_1, id=3, name="Gone"))
    logged_in.override("GET", ROLE.format(2), {"detail": "Workspace was deleted"}, status=404)
    with pytest.raises(CallgateHTTPError, match="Workspace was deleted"):
        get_joined_workspaces()
    (entries,) = fetched
    assert [e.get("workspace_role") for e in entries] == ["owner", None, None]
    assert logged_in.paths()[-1] == f"GET {ROLE.format(2)}"  # nothing after the failed request


# Replies that the real host functions never give (they check the shapes themselves).


@pytest.mark.parametrize(
    "joined, role, error",
    [
        (None, {"workspace_role": "owner"}, TypeError("'NoneType' object is not iterable")),
        ((WORKSPACE_1,), {"workspace_role": "owner"}, TypeError("Expected list, got tuple")),
        ([dict(WORKSPACE_1)], None, TypeError("'NoneType' object is not subscriptable")),
        ([dict(WORKSPACE_1)], ["owner"], TypeError("Expected dict, got list")),
        ([None], {"workspace_role": "owner"}, TypeError("'NoneType' object is not subscriptable")),
    ],
)
def test_replies_of_the_wrong_type(logged_in, monkeypatch, joined, role, error):
    monkeypatch.setattr(methods, "fetch_joined_workspaces", lambda: joined)
    monkeypatch.setattr(methods, "fetch_user_role_in_workspace", lambda *, workspace_id: role)
    with pytest.raises(type(error)) as caught:
        get_joined_workspaces()
    assert caught.value.args == error.args


def test_entries_that_are_other_mappings(logged_in, monkeypatch):
    entries = [Mapping(WORKSPACE_1), Mapping(WORKSPACE_2)]
    monkeypatch.setattr(methods, "fetch_joined_workspaces", lambda: entries)
    workspaces = get_joined_workspaces()  # roles come from the real server
    assert [(w.id, w.workspace_role) for w in workspaces] == [(1, "owner"), (2, "member")]
    assert entries[0]["workspace_role"] == "owner"  # the fetched entries are changed in place


# -- selection ----------------------------------------------------------------------


@pytest.mark.parametrize("workspace_id, text", [(7, "7"), (True, "1"), (2.9, "2"), (-2.9, "-2"), (Decimal("12.7"), "12")])
def test_selection_is_saved_as_decimal_text(logged_in, isolated_settings, workspace_id, text):
    assert set_joined_workspace(workspace_id) is None
    assert settings.ZELKOR_WORKSPACE_ID == text
    assert read_dotenv(isolated_settings)["ZELKOR_WORKSPACE_ID"] == text
    assert logged_in.requests == []  # selecting asks the server nothing


def test_selection_by_keyword_keeps_other_lines_of_the_file(logged_in, isolated_settings):
    isolated_settings.parent.mkdir()
    isolated_settings.write_text("# mine\nOTHER_TOOL=1\n", encoding="utf-8")
    set_joined_workspace(workspace_id=3)
    values = read_dotenv(isolated_settings)
    assert values["ZELKOR_WORKSPACE_ID"] == "3" and values["OTHER_TOOL"] == "1"
    assert isolated_settings.read_text(encoding="utf-8").startswith("# mine\n")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: set_joined_workspace("7"), "Argument 'workspace_id' has incorrect type (expected int, got str)"),
        (lambda: set_joined_workspace(None), "Argument 'workspace_id' has incorrect type (expected int, got NoneType)"),
        (lambda: set_joined_workspace(), "set_joined_workspace() takes exactly 1 positional argument (0 given)"),
        (lambda: set_joined_workspace(1, 2), "set_joined_workspace() takes exactly 1 positional argument (2 given)"),
        (lambda: set_joined_workspace(id=1), "set_joined_workspace() takes exactly 1 positional argument (0 given)"),
        (lambda: get_joined_workspaces(1), "get_joined_workspaces() takes no arguments (1 given)"),
    ],
)
def test_selection_arguments(logged_in, isolated_settings, call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message
    assert settings.ZELKOR_WORKSPACE_ID is None and not isolated_settings.exists()


def test_a_failed_save_keeps_the_selection_in_memory(logged_in, monkeypatch, tmp_path):
    blocker = tmp_path / "not-a-folder"
    blocker.write_text("")
    monkeypatch.setenv("ZELKOR_DOTENV_PATH", str(blocker / ".env"))
    with pytest.raises(OSError):
        set_joined_workspace(4)
    assert settings.ZELKOR_WORKSPACE_ID == "4"
