"""The SDK's shared REST client, ``callgate``.

``callgate.post(endpoint=..., json_data=...)`` and ``callgate.get(endpoint=...)``
send one request to ``base_url`` joined with ``endpoint`` and return the
decoded JSON reply (normally a ``dict``; ``None`` for an empty body).

- ``base_url``: assigned by the login call (``"<protocol>://<server>"``). While
  it has not been assigned (or after assigning ``None``) it is derived at each
  request from ``settings.ZELKOR_API_PROTOCOL`` and
  ``settings.ZELKOR_API_SERVER_URL``, so a process that starts with a token
  saved in the .env file reaches the right server without logging in again.
- Joining: exactly one "/" between ``base_url`` and ``endpoint``, whichever of
  them carries it.
- Authentication: ``zelkor.settings.settings.ZELKOR_SDK_TOKEN``, read at each
  request, is sent as ``Authorization: Bearer <token>`` when it is set.
- Time-out: the client's ``timeout`` (constructor argument) if given, else
  ``settings.ZELKOR_API_TIMEOUT`` if set, else 30 seconds; applies to
  connecting and to each wait for data.
- No retries: a POST (a login, a logout) is not safe to repeat.
- Failures raise :class:`CallgateError` (a ``RuntimeError``) or one of its
  subclasses: :class:`CallgateConnectionError`, :class:`CallgateTimeoutError`,
  :class:`CallgateHTTPError` (status >= 400; carries ``status_code`` and the
  server's ``server_message``) and :class:`CallgateResponseError` (a reply that
  is not JSON). Messages and log lines name the method, the URL (without
  user-info or query) and the status, and never hold the token or the request
  body; known secrets are masked out of the server's message as well.
"""

import json
import logging
import time
from typing import Any, Dict, Iterable, Mapping, Optional, Set, Tuple, Union
from urllib.parse import urlsplit, urlunsplit

import requests
import requests.auth

import zelkor.settings as _settings_module

__all__ = [
    "Callgate",
    "CallgateConnectionError",
    "CallgateError",
    "CallgateHTTPError",
    "CallgateResponseError",
    "CallgateTimeoutError",
    "DEFAULT_TIMEOUT",
    "callgate",
]

logger = logging.getLogger(__name__)

#: Seconds to wait for a connection and for each piece of a reply.
DEFAULT_TIMEOUT = 30.0

_MAX_MESSAGE_CHARS = 500
_MASK = "***"
_ANONYMOUS_ENDPOINTS = frozenset({"/v1/sdk/users/login"})
_SECRET_KEY_PARTS = ("password", "passwd", "token", "secret", "api_key", "apikey", "private_key")

TimeoutType = Union[float, Tuple[float, float]]


class CallgateError(RuntimeError):
    """A request of the SDK to the platform's server failed.

    Attributes
    ----------
    method : str
        HTTP method ("GET", "POST").
    url : str
        The URL requested, without user-info or query string.
    status_code : int or None
        HTTP status of the reply, None when no reply came.
    server_message : str or None
        What the server said (its "detail"/"message"/"error" entry, or the
        start of its body), with known secrets masked.
    """

    def __init__(
        self,
        message: str,
        *,
        method: str,
        url: str,
        status_code: Optional[int] = None,
        server_message: Optional[str] = None,
    ) -> None:
        super().__init__(message)
        self.method = method
        self.url = url
        self.status_code = status_code
        self.server_message = server_message


class CallgateConnectionError(CallgateError):
    """The server could not be reached (refused, DNS, TLS, reset...)."""


class CallgateTimeoutError(CallgateConnectionError):
    """The server did not connect or answer within the time-out."""


class CallgateHTTPError(CallgateError):
    """The server answered with an HTTP status of 400 or more."""


class CallgateResponseError(CallgateError):
    """The server's reply could not be used (not JSON, or not of the expected shape)."""


def _safe_url(url: str) -> str:
    """URL for messages: without user-info, query and fragment."""
    try:
        parts = urlsplit(url)
    except ValueError:
        return "<invalid URL>"
    host = parts.hostname or ""
    if ":" in host:
        host = f"[{host}]"
    try:
        port = parts.port
    except ValueError:
        port = None
    netloc = f"{host}:{port}" if port is not None else host
    return urlunsplit((parts.scheme, netloc, parts.path, "", ""))


def _join_url(base_url: str, endpoint: str) -> str:
    if not endpoint:
        return base_url
    if base_url.endswith("/") and endpoint.startswith("/"):
        return base_url + endpoint[1:]
    if not base_url.endswith("/") and not endpoint.startswith("/"):
        return base_url + "/" + endpoint
    return base_url + endpoint


def _is_secret_key(key: object) -> bool:
    if not isinstance(key, str):
        return False
    lowered = key.lower()
    return any(part in lowered for part in _SECRET_KEY_PARTS)


def _collect_secrets(data: Any, out: Set[str]) -> None:
    """Texts held under secret-looking keys anywhere in a JSON-like value."""
    if isinstance(data, Mapping):
        for key, value in data.items():
            if _is_secret_key(key) and isinstance(value, (str, int)) and not isinstance(value, bool):
                text = str(value)
                if text:
                    out.add(text)
            else:
                _collect_secrets(value, out)
    elif isinstance(data, (list, tuple)):
        for item in data:
            _collect_secrets(item, out)


def _scrub(text: str, secrets: Iterable[str]) -> str:
    for secret in sorted(secrets, key=len, reverse=True):
        if secret:
            text = text.replace(secret, _MASK)
    return text


def _drop_inputs(value: Any) -> Any:
    """Remove echoed request input (FastAPI/pydantic 'input' entries) from a detail."""
    if isinstance(value, dict):
        return {k: _drop_inputs(v) for k, v in value.items() if k not in ("input", "ctx")}
    if isinstance(value, list):
        return [_drop_inputs(v) for v in value]
    return value


def _server_message(response: requests.Response, secrets: Set[str]) -> Optional[str]:
    """The server's explanation of a failure, short and without secrets."""
    text: Optional[str] = None
    try:
        payload = response.json()
    except ValueError:
        payload = None
        try:
            body = response.text
        except Exception:  # pragma: no cover - undecodable body
            body = ""
        body = " ".join(body.split())
        text = body or None
    else:
        if isinstance(payload, dict):
            for key in ("detail", "message", "error", "msg", "error_description"):
                if key in payload and payload[key] not in (None, ""):
                    detail = _drop_inputs(payload[key])
                    text = detail if isinstance(detail, str) else json.dumps(detail, default=str)
                    break
            else:
                text = json.dumps(_drop_inputs(payload), default=str)
        elif payload is not None:
            text = json.dumps(payload, default=str)
    if text is None:
        return None
    text = _scrub(text, secrets)
    if len(text) > _MAX_MESSAGE_CHARS:
        text = text[:_MAX_MESSAGE_CHARS] + "..."
    return text


class _BearerAuth(requests.auth.AuthBase):
    """Sends ``Authorization: Bearer <token>``; its repr hides the token."""

    __slots__ = ("_token",)

    def __init__(self, token: str) -> None:
        self._token = token

    def __call__(self, request: requests.PreparedRequest) -> requests.PreparedRequest:
        request.headers["Authorization"] = f"Bearer {self._token}"
        return request

    def __repr__(self) -> str:
        return "<BearerAuth ***>"


class Callgate:
    """A small JSON-over-HTTP client for the platform's REST server.

    Parameters
    ----------
    base_url : str, optional
        Base URL of the server; see the module docstring for the default.
    timeout : float or (float, float), optional
        Connect and read time-out in seconds; default: the setting
        ``ZELKOR_API_TIMEOUT``, else 30 s.
    session : requests.Session, optional
        Session to send with (connection pooling, proxies, TLS options);
        created on first use by default.
    """

    def __init__(
        self,
        base_url: Optional[str] = None,
        *,
        timeout: Optional[TimeoutType] = None,
        session: Optional[requests.Session] = None,
    ) -> None:
        self._base_url = base_url
        self.timeout = timeout
        self._session = session

    # -- configuration -----------------------------------------------------

    @property
    def base_url(self) -> Optional[str]:
        """The assigned base URL, or the one derived from the settings."""
        if self._base_url is not None:
            return self._base_url
        s = _settings_module.settings
        server = getattr(s, "ZELKOR_API_SERVER_URL", None)
        if not server:
            return None
        protocol = getattr(s, "ZELKOR_API_PROTOCOL", None) or "https"
        return f"{protocol}://{server}"

    @base_url.setter
    def base_url(self, value: Optional[str]) -> None:
        if value is not None and not isinstance(value, str):
            raise TypeError(f"base_url must be a str or None, not {type(value).__name__}")
        self._base_url = value

    @property
    def session(self) -> requests.Session:
        if self._session is None:
            session = requests.Session()
            session.headers.update({"Accept": "application/json", "User-Agent": "zelkor-python-sdk"})
            self._session = session
        return self._session

    def _effective_timeout(self) -> TimeoutType:
        if self.timeout is not None:
            return self.timeout
        configured = getattr(_settings_module.settings, "ZELKOR_API_TIMEOUT", None)
        if configured:
            return float(configured)
        return DEFAULT_TIMEOUT

    def close(self) -> None:
        """Close the pooled connections (a later request opens new ones)."""
        if self._session is not None:
            self._session.close()
            self._session = None

    def __repr__(self) -> str:
        return f"{type(self).__name__}(base_url={self.base_url!r}, timeout={self._effective_timeout()!r})"

    # -- requests ------------------------------------------------------------

    def post(self, *, endpoint: str, json_data: Optional[Dict[str, Any]] = None) -> Any:
        """POST ``json_data`` as JSON to ``endpoint``; return the decoded reply."""
        return self._request("POST", endpoint, json_data)

    def get(self, *, endpoint: str) -> Any:
        """GET ``endpoint``; return the decoded JSON reply."""
        return self._request("GET", endpoint, None)

    def _request(self, method: str, endpoint: str, json_data: Optional[Dict[str, Any]]) -> Any:
        if not isinstance(endpoint, str):
            raise TypeError(f"endpoint must be a str, not {type(endpoint).__name__}")
        base_url = self.base_url
        if not base_url:
            raise CallgateError(
                f"{method} {endpoint}: no server configured; set "
                "settings.ZELKOR_API_SERVER_URL (and ZELKOR_API_PROTOCOL) or log in first",
                method=method,
                url=endpoint,
            )
        url = _join_url(base_url, endpoint)
        safe_url = _safe_url(url)

        # A login asks for a token: it carries none, so a token saved for one
        # server never reaches another one the user logs in to.
        token = getattr(_settings_module.settings, "ZELKOR_SDK_TOKEN", None)
        # Passed as ``auth`` (not as a header) so that a ~/.netrc entry for the
        # host cannot silently replace it.
        auth = _BearerAuth(str(token)) if token and endpoint not in _ANONYMOUS_ENDPOINTS else None

        secrets: Set[str] = set()
        if token:
            secrets.add(str(token))
        _collect_secrets(json_data, secrets)

        timeout = self._effective_timeout()
        started = time.monotonic()
        logger.debug("%s %s", method, safe_url)
        try:
            response = self.session.request(
                method,
                url,
                json=json_data,
                auth=auth,
                timeout=timeout,
            )
        except requests.Timeout as exc:
            raise CallgateTimeoutError(
                f"{method} {safe_url} timed out after {timeout} s",
                method=method,
                url=safe_url,
            ) from exc
        except requests.RequestException as exc:
            reason = _scrub(f"{type(exc).__name__}: {exc}", secrets)
            raise CallgateConnectionError(
                f"{method} {safe_url} failed: {reason}",
                method=method,
                url=safe_url,
            ) from exc

        elapsed = time.monotonic() - started
        status = response.status_code
        logger.debug("%s %s -> %s (%.3f s)", method, safe_url, status, elapsed)
        try:
            return self._decode(method, safe_url, response, secrets)
        finally:
            response.close()

    @staticmethod
    def _decode(method: str, safe_url: str, response: requests.Response, secrets: Set[str]) -> Any:
        status = response.status_code
        if status >= 400:
            server_message = _server_message(response, secrets)
            reason = response.reason or ""
            summary = server_message or reason or "no message"
            raise CallgateHTTPError(
                f"{method} {safe_url} failed with HTTP {status}"
                + (f" {reason}" if reason else "")
                + f": {summary}",
                method=method,
                url=safe_url,
                status_code=status,
                server_message=server_message,
            )
        content = response.content
        if not content or not content.strip():
            return None
        try:
            return response.json()
        except ValueError:
            content_type = response.headers.get("Content-Type", "unknown")
            snippet = _server_message(response, secrets) or ""
            if len(snippet) > 100:
                snippet = snippet[:100] + "..."
            raise CallgateResponseError(
                f"{method} {safe_url} returned HTTP {status} with a reply that is not JSON "
                f"(Content-Type {content_type}): {snippet!r}",
                method=method,
                url=safe_url,
                status_code=status,
                server_message=snippet or None,
            ) from None


#: The SDK's shared client.
callgate = Callgate()
