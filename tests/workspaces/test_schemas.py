"""zelkor.workspaces.schemas: the workspace record."""

import importlib

import pydantic
import pytest

from tests.support.records import field_names

pytestmark = pytest.mark.usefixtures("isolated_settings")


def test_workspace_info_fields():
    WorkspaceInfo = importlib.import_module("zelkor.workspaces.schemas").WorkspaceInfo
    assert field_names(WorkspaceInfo) == [
        "id",
        "name",
        "description",
        "resource",
        "is_limited",
        "created_at",
        "activated_at",
        "expired_at",
        "status",
        "user_count",
        "total_seat",
        "nodes",
        "workspace_role",
    ]
    info = WorkspaceInfo(
        id=1,
        name="MyWorkspace",
        description=None,
        resource={"cpu": 4},
        is_limited=False,
        created_at=1732863878,
        activated_at=1732863878,
        expired_at=None,
        status="active",
        user_count=4,
        total_seat=10,
        nodes=[{"name": "n1"}],
        workspace_role="owner",
        added_by_a_newer_server="ignored",
    )
    assert info.id == 1 and info.resource == {"cpu": 4} and info.workspace_role == "owner"
    minimal = WorkspaceInfo(id="2", name="W")
    assert minimal.id == 2 and minimal.description is None and minimal.is_limited is False
    assert WorkspaceInfo(id=3, name="W", workspace_role=5).workspace_role == "5"
    assert WorkspaceInfo(id=3, name="W", is_limited=None).is_limited is None
    with pytest.raises(pydantic.ValidationError):
        WorkspaceInfo(name="no id")
