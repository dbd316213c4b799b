"""Logging in, reading the profile and picking a workspace, as a caller writes it."""

from typing import Any, Dict, List, Optional

from typing_extensions import assert_type

from zelkor.settings import settings
from zelkor.users.callgate import fetch_user_profile, login_and_get_token, logout_and_delete_token
from zelkor.workspaces.methods import get_joined_workspaces, set_joined_workspace
from zelkor.workspaces.schemas import WorkspaceInfo


def log_in(email: str, password: str) -> None:
    reply = login_and_get_token(email, password)
    assert_type(reply, Optional[Dict[str, Any]])
    token = reply["token"]  # rejected: mypy[index] pyright[reportOptionalSubscript]
    if reply is not None:
        settings.ZELKOR_SDK_TOKEN = reply["token"]
    profile = fetch_user_profile()
    assert_type(profile, Optional[Dict[str, Any]])
    login_and_get_token(email)  # rejected: mypy[call-arg] pyright[reportCallIssue]
    login_and_get_token(email, password=None)  # rejected: mypy[arg-type] pyright[reportArgumentType]
    fetch_user_profile(token)  # rejected: mypy[call-arg] pyright[reportCallIssue]


def log_out() -> None:
    if settings.ZELKOR_SDK_TOKEN:
        logout_and_delete_token(settings.ZELKOR_SDK_TOKEN)
    logout_and_delete_token(settings.ZELKOR_SDK_TOKEN)  # rejected: mypy[arg-type] pyright[reportArgumentType]


def pick_workspace(name: str) -> None:
    workspaces = get_joined_workspaces()
    assert_type(workspaces, List[WorkspaceInfo])
    for workspace in workspaces:
        assert_type(workspace.workspace_role, Optional[str])
        if workspace.name == name:
            set_joined_workspace(workspace.id)
            set_joined_workspace(workspace_id=workspace.id)
    set_joined_workspace("7")  # rejected: mypy[arg-type] pyright[reportArgumentType]
    set_joined_workspace(None)  # rejected: mypy[arg-type] pyright[reportArgumentType]
