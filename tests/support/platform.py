"""The platform's REST server on loopback (over tests/support/http.py), and its fixtures.

The server speaks the account and workspace endpoints that the SDK calls:

- ``POST /v1/sdk/users/login``: JSON body ``{"email", "password"}``; replies
  ``{"token", "token_type"}`` or 401 (echoing the submitted body the way a
  validating web framework does, so that a client that shows server messages
  unfiltered would leak the password);
- ``POST /v1/sdk/users/logout``: JSON body ``{"token"}``; deletes that token
  and replies ``{"success": true}``, or ``{"success": false, ...}`` for a
  token it does not know;
- ``GET /v1/sdk/users/user_profile``: ``{"user": {...}}`` for the Bearer token;
- ``GET /v1/sdk/workspaces/joined``: the list of the token's user's
  workspaces;
- ``GET /v1/sdk/workspaces/{id}/role``: ``{"workspace_role": ...}``, 404 when
  the user has not joined that workspace.

Every request is recorded. A body that is not the exact JSON object an
endpoint expects is refused with 422, and the authenticated endpoints refuse a
missing or unknown Bearer token with 401. ``override`` sets a fixed reply for
one path, for the replies of the wrong shape that a test needs.
"""

import hmac
import json
import re
import secrets
from typing import Any, Dict, List, Optional

import pytest

from tests.support.http import LoopbackServer, Reply, Request

__all__ = ["PlatformServer", "User", "platform", "logged_in", "mentions", "EMAIL", "PASSWORD", "PROFILE_OF_ADA",
           "WORKSPACE_1", "WORKSPACE_2", "LOGIN", "LOGOUT", "PROFILE", "JOINED", "ROLE"]

LOGIN = "/v1/sdk/users/login"
LOGOUT = "/v1/sdk/users/logout"
PROFILE = "/v1/sdk/users/user_profile"
JOINED = "/v1/sdk/workspaces/joined"
ROLE = "/v1/sdk/workspaces/{}/role"
_ROLE_RE = re.compile(r"/v1/sdk/workspaces/([^/]+)/role")


class User:
    def __init__(self, email: str, password: str, profile: Dict[str, Any], roles: Dict[int, Any]) -> None:
        self.email = email
        self.password = password
        self.profile = profile
        self.roles = roles  # workspace id -> role


class PlatformServer:
    def __init__(self) -> None:
        self.users: Dict[str, User] = {}
        self.workspaces: Dict[int, Dict[str, Any]] = {}
        self.tokens: Dict[str, str] = {}  # token -> email
        self.http = LoopbackServer(responder=self._respond)

    # -- set-up --------------------------------------------------------------

    @property
    def netloc(self) -> str:
        return self.http.netloc

    @property
    def base_url(self) -> str:
        return self.http.base_url

    @property
    def requests(self) -> List[Request]:
        return self.http.requests

    def add_workspace(self, workspace: Dict[str, Any]) -> None:
        self.workspaces[workspace["id"]] = workspace

    def add_user(self, email: str, password: str, profile: Dict[str, Any], roles: Dict[int, Any]) -> User:
        user = User(email, password, profile, roles)
        self.users[email] = user
        return user

    def issue_token(self, email: str) -> str:
        """A live token for a user, as if that user had logged in."""
        token = secrets.token_urlsafe(24)
        self.tokens[token] = email
        return token

    def override(self, method: str, path: str, reply: Any = None, *, status: int = 200, raw: Optional[bytes] = None):
        """Answer ``method path`` with ``reply`` as JSON (or the bytes ``raw``) from now on."""
        payload = raw if raw is not None else json.dumps(reply).encode("utf-8")
        self.http.route(method, path, status=status, body=payload, headers={"Content-Type": "application/json"})

    def paths(self) -> List[str]:
        return [f"{r.method} {r.path}" for r in self.requests]

    # -- the endpoints -------------------------------------------------------

    @staticmethod
    def _json(status: int, value: Any) -> Reply:
        return status, {"Content-Type": "application/json"}, json.dumps(value).encode("utf-8")

    def _body(self, request: Request, keys: List[str]) -> Optional[Dict[str, Any]]:
        """The request's JSON object if it has exactly ``keys`` (in that order), all texts."""
        if request.headers.get("Content-Type", "").split(";")[0].strip() != "application/json":
            return None
        try:
            body = request.json()
        except ValueError:
            return None
        if not isinstance(body, dict) or list(body) != keys or not all(isinstance(body[k], str) for k in keys):
            return None
        return body

    def _user(self, request: Request) -> Optional[User]:
        header = request.headers.get("Authorization", "")
        if not header.startswith("Bearer "):
            return None
        email = self.tokens.get(header[len("Bearer "):])
        return self.users.get(email) if email is not None else None

    def _respond(self, request: Request) -> Reply:
        route = (request.method, request.path)
        if route == ("POST", LOGIN):
            body = self._body(request, ["email", "password"])
            if body is None:
                return self._json(422, {"detail": "expected a JSON object with email and password"})
            user = self.users.get(body["email"])
            if user is None or not hmac.compare_digest(user.password.encode(), body["password"].encode()):
                return self._json(401, {"detail": [{"msg": "Incorrect email or password", "input": body}]})
            return self._json(200, {"token": self.issue_token(user.email), "token_type": "bearer"})
        if route == ("POST", LOGOUT):
            body = self._body(request, ["token"])
            if body is None:
                return self._json(422, {"detail": "expected a JSON object with token"})
            if self.tokens.pop(body["token"], None) is None:
                return self._json(200, {"success": False, "detail": "unknown token"})
            return self._json(200, {"success": True})
        if request.method != "GET":
            return self._json(404, {"detail": "Not Found"})
        if request.body:
            return self._json(422, {"detail": "a GET request has no body"})
        user = self._user(request)
        role_match = _ROLE_RE.fullmatch(request.path)
        if request.path not in (PROFILE, JOINED) and role_match is None:
            return self._json(404, {"detail": "Not Found"})
        if user is None:
            return self._json(401, {"detail": "Not authenticated"})
        if request.path == PROFILE:
            return self._json(200, {"user": user.profile})
        if request.path == JOINED:
            return self._json(200, [self.workspaces[i] for i in user.roles])
        try:
            workspace_id = int(role_match.group(1))
        except ValueError:
            return self._json(422, {"detail": "workspace id must be an integer"})
        if workspace_id not in user.roles:
            return self._json(404, {"detail": "Workspace not found"})
        return self._json(200, {"workspace_role": user.roles[workspace_id]})

    # -- life ----------------------------------------------------------------

    def __enter__(self) -> "PlatformServer":
        self.http.__enter__()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.http.__exit__(*exc)


def mentions(text: str, secret: str) -> bool:
    """Whether ``text`` holds ``secret``, as it is or escaped as in JSON."""
    return secret in text or json.dumps(secret)[1:-1] in text


# -- fixtures ------------------------------------------------------------------

EMAIL = "ada@example.com"
PASSWORD = "correct horse – battery staple"
PROFILE_OF_ADA = {"id": 11, "email": EMAIL, "name": "Ada Lovelace"}

WORKSPACE_1 = {
    "id": 1,
    "name": "MyWorkspace",
    "description": None,
    "resource": {"cpu": 4},
    "is_limited": False,
    "created_at": 1732863878,
    "activated_at": 1732863878,
    "expired_at": None,
    "status": "active",
    "user_count": 4,
    "total_seat": 10,
    "nodes": [],
}
WORKSPACE_2 = dict(WORKSPACE_1, id=2, name="Research", description="GPU work", user_count=2)


@pytest.fixture
def platform(isolated_settings):
    """A running platform server with Ada, who has joined workspaces 1 (owner) and 2 (member).

    The settings point at it, with a 10-second timeout; nobody is logged in yet.
    """
    from zelkor.settings import settings

    with PlatformServer() as server:
        server.add_workspace(WORKSPACE_1)
        server.add_workspace(WORKSPACE_2)
        server.add_user(EMAIL, PASSWORD, PROFILE_OF_ADA, {1: "owner", 2: "member"})
        settings.ZELKOR_API_TIMEOUT = 10.0
        server.http.name_in_settings()
        yield server


@pytest.fixture
def logged_in(platform):
    """The platform server, with a live token of Ada's in the settings."""
    from zelkor.common.callgate import callgate
    from zelkor.settings import settings

    settings.ZELKOR_SDK_TOKEN = platform.issue_token(EMAIL)
    callgate.base_url = platform.base_url
    return platform
