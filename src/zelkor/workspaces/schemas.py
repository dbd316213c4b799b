"""Records of the workspaces subsystem."""

from typing import Any, Dict, List, Optional

from zelkor.common.schemas import BasePydanticInfo

__all__ = ["WorkspaceInfo"]


class WorkspaceInfo(BasePydanticInfo):
    """A workspace that the user has joined, with the user's role in it.

    Attributes
    ----------
    id : int
        The workspace's id.
    name : str
        Its name.
    description : str, optional
        Its description.
    resource : dict, optional
        The resources granted to the workspace (as the server describes them).
    is_limited : bool, optional
        Whether the workspace's use is limited.
    created_at, activated_at, expired_at : int, optional
        Times of creation, activation and expiry, in seconds since the epoch.
    status : str, optional
        Its state, e.g. "active".
    user_count : int, optional
        Number of members.
    total_seat : int, optional
        Number of seats.
    nodes : list, optional
        The workspace's nodes (as the server describes them).
    workspace_role : str, optional
        The user's role in the workspace.
    """

    id: int
    name: str
    description: Optional[str] = None
    resource: Optional[Dict[str, Any]] = None
    is_limited: Optional[bool] = False
    created_at: Optional[int] = None
    activated_at: Optional[int] = None
    expired_at: Optional[int] = None
    status: Optional[str] = None
    user_count: Optional[int] = None
    total_seat: Optional[int] = None
    nodes: Optional[List[Any]] = None
    workspace_role: Optional[str] = None
