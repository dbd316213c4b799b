"""Workspace requests to the platform's REST server.

Both go through the shared client :data:`zelkor.common.callgate.callgate`,
which adds the SDK token (``Authorization: Bearer``) and the time-out, and
raises :class:`zelkor.common.callgate.CallgateError` on failures.

Endpoints:

``GET /v1/sdk/workspaces/joined``
    The workspaces the user has joined. The reply is a JSON list of workspace
    objects, or an object holding that list under ``"workspaces"``. Each
    workspace object has ``"id"`` and the keys of
    :class:`zelkor.workspaces.schemas.WorkspaceInfo`.
``GET /v1/sdk/workspaces/{workspace_id}/role``
    The user's role in one workspace: a JSON object with ``"workspace_role"``.
"""

from typing import Any, Dict, List
from urllib.parse import quote

import zelkor.common.callgate as _callgate_module
from zelkor.common.callgate import CallgateResponseError

__all__ = [
    "JOINED_WORKSPACES_ENDPOINT",
    "USER_ROLE_ENDPOINT",
    "fetch_joined_workspaces",
    "fetch_user_role_in_workspace",
]

JOINED_WORKSPACES_ENDPOINT = "/v1/sdk/workspaces/joined"
USER_ROLE_ENDPOINT = "/v1/sdk/workspaces/{workspace_id}/role"


def _unexpected(endpoint: str, what: str, reply: Any) -> CallgateResponseError:
    return CallgateResponseError(
        f"GET {endpoint}: expected {what}, got {type(reply).__name__}",
        method="GET",
        url=endpoint,
    )


def fetch_joined_workspaces() -> List[Dict[str, Any]]:
    """List the workspaces the logged-in user has joined.

    Returns
    -------
    list of dict
        One dict per workspace, with ``"id"`` and the ``WorkspaceInfo`` keys;
        the list is new and belongs to the caller.

    Raises
    ------
    zelkor.common.callgate.CallgateError
        If the request fails or the reply is not a list of JSON objects.
    """
    endpoint = JOINED_WORKSPACES_ENDPOINT
    reply = _callgate_module.callgate.get(endpoint=endpoint)
    if reply is None:
        return []
    if isinstance(reply, dict) and "workspaces" in reply:
        reply = reply["workspaces"]
        if reply is None:
            return []
    if not isinstance(reply, list):
        failure = _unexpected(endpoint, "a list of workspaces", reply)
    elif all(isinstance(entry, dict) for entry in reply):
        return [dict(entry) for entry in reply]
    else:
        odd = next(entry for entry in reply if not isinstance(entry, dict))
        failure = _unexpected(endpoint, "a JSON object for each workspace", odd)
        del odd
    # A reply may echo the token: the failure's frame keeps none of it.
    del reply
    raise failure


def fetch_user_role_in_workspace(*, workspace_id: int) -> Dict[str, Any]:
    """The logged-in user's role in one workspace.

    Parameters
    ----------
    workspace_id : int
        The workspace's id (an ``int``, or its decimal text).

    Returns
    -------
    dict
        The reply, holding the role under ``"workspace_role"``.

    Raises
    ------
    TypeError
        If ``workspace_id`` is neither an ``int`` nor text.
    zelkor.common.callgate.CallgateError
        If the request fails or the reply is not a JSON object.
    """
    if isinstance(workspace_id, bool) or not isinstance(workspace_id, (int, str)):
        raise TypeError(f"workspace_id must be an int, not {type(workspace_id).__name__}")
    endpoint = USER_ROLE_ENDPOINT.format(workspace_id=quote(str(workspace_id), safe=""))
    reply = _callgate_module.callgate.get(endpoint=endpoint)
    if isinstance(reply, dict):
        return reply
    failure = _unexpected(endpoint, "a JSON object", reply)
    del reply
    raise failure
