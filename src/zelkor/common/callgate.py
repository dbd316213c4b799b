"""The SDK's shared REST client, ``callgate``.

``callgate.post(endpoint=..., json_data=...)`` and ``callgate.get(endpoint=...)``
send one request to ``base_url`` joined with ``endpoint`` and return the
decoded JSON reply (normally a ``dict``; ``None`` for an empty body).

- ``base_url``: assigned by the login call (``"<protocol>://<server>"``). While
  it has not been assigned (or after assigning ``None``) it is derived at each
  request from ``settings.ZELKOR_API_PROTOCOL`` and
  ``settings.ZELKOR_API_SERVER_URL``, so a process that starts with a token
  saved in the .env file reaches the right server without logging in again.
  A base URL whose scheme is not http or https, or that names no host (or
  the host "None", as with no server configured), is refused with
  :class:`CallgateError` before anything is sent.
- Joining: exactly one "/" between ``base_url`` and ``endpoint``, whichever of
  them carries it.
- Authentication: ``zelkor.settings.settings.ZELKOR_SDK_TOKEN``, read at each
  request, is sent as ``Authorization: Bearer <token>`` when it is set, and
  only to the server it was issued for (``settings.ZELKOR_SDK_TOKEN_ORIGIN``,
  compared as :func:`zelkor.settings.url_origin`); a request to another
  server, and the login request, go without it. An HTTP 401 reply raises
  :class:`CallgateAuthenticationError`, whose message says to log in again.
- Plain http: credentials (the token, a password or another secret in the
  body, user-info in the URL) sent over http to a host other than loopback
  (127.0.0.0/8, ::1, localhost) give a ``RuntimeWarning``, once per process
  and host.
- Redirects: a request whose body carries credentials (the login) follows
  none; other requests follow at most 5 to the same origin (scheme, host and
  port). A redirect that is not followed raises :class:`CallgateHTTPError`
  naming the target's origin.
- Time-out: the client's ``timeout`` (constructor argument) if given, else
  ``settings.ZELKOR_API_TIMEOUT`` if set, else 30 seconds. It is a deadline
  for the whole request: connecting, sending, waiting for the reply and
  reading all of it, redirects included; a reply still arriving at the
  deadline (even one that trickles in a byte at a time) is abandoned with
  :class:`CallgateTimeoutError`. A ``(connect, read)`` pair limits connecting
  to ``connect`` seconds and the whole request to their sum. With a
  ``session`` of the caller's own the deadline is checked between pieces of
  the reply only (each wait for data is limited by the time left when the
  request started); name resolution is not covered.
- Reply size: at most ``settings.ZELKOR_API_MAX_RESPONSE_BYTES`` if set, else
  16 MiB, counted after decompression while the reply is read; a larger one
  raises :class:`CallgateResponseError`.
- No retries: a POST (a login, a logout) is not safe to repeat.
- Failures raise :class:`CallgateError` (a ``RuntimeError``) or one of its
  subclasses: :class:`CallgateConnectionError`, :class:`CallgateTimeoutError`,
  :class:`CallgateHTTPError` (status >= 400 or a redirect not followed;
  carries ``status_code`` and the server's ``server_message``),
  :class:`CallgateAuthenticationError` (HTTP 401) and
  :class:`CallgateResponseError` (a reply that is too large or not usable
  JSON). Messages and log lines name the method, the URL (without user-info
  or query) and the status, and never hold the token or the request body;
  known secrets are masked out of the server's message as well, also where
  the server echoes them JSON-escaped. The errors keep no link to the
  underlying request (no cause, no context), and they pickle.
"""

import contextvars
import ipaddress
import json
import logging
import re
import socket
import time
import warnings
from typing import Any, Dict, Iterable, List, Mapping, Optional, Set, Tuple, Type, TypeVar, Union
from urllib.parse import unquote, urljoin, urlsplit, urlunsplit

import requests
import requests.adapters
import requests.auth
import urllib3
import urllib3.connection
import urllib3.exceptions

import zelkor.settings as _settings_module
from zelkor.settings import url_origin

__all__ = [
    "Callgate",
    "CallgateAuthenticationError",
    "CallgateConnectionError",
    "CallgateError",
    "CallgateHTTPError",
    "CallgateResponseError",
    "CallgateTimeoutError",
    "DEFAULT_MAX_RESPONSE_BYTES",
    "DEFAULT_TIMEOUT",
    "callgate",
]

logger = logging.getLogger(__name__)

#: Seconds that a whole request may take, reading the reply included.
DEFAULT_TIMEOUT = 30.0
#: Largest reply accepted, in bytes after decompression.
DEFAULT_MAX_RESPONSE_BYTES = 16 * 1024 * 1024

_MAX_MESSAGE_CHARS = 500
_MAX_REDIRECTS = 5
# Small pieces: urllib3 before 2.6 inflates a whole piece at once (1 KiB of
# gzip can become 1 MiB), so this bounds how far a compressed reply can grow
# past the limit before its size is checked.
_CHUNK_BYTES = 1024
_MASK = "***"
_ANONYMOUS_ENDPOINTS = frozenset({"/v1/sdk/users/login"})
_SECRET_KEY_PARTS = ("password", "passwd", "token", "secret", "api_key", "apikey", "private_key")
_UNICODE_ESCAPE = re.compile(r"\\u([0-9a-f]{4})")
_TOO_DEEP = "(a reply nested too deeply to show)"

TimeoutType = Union[float, Tuple[float, float]]
_E = TypeVar("_E", bound="CallgateError")

# The deadline of the request running in this thread (or task), read by the
# sockets of the client's own session.
_DEADLINE: "contextvars.ContextVar[Optional[float]]" = contextvars.ContextVar("zelkor_callgate_deadline", default=None)
_plain_http_warned: Set[str] = set()


def _restore_error(cls: type, args: Tuple[Any, ...]) -> "CallgateError":
    return cls.__new__(cls, *args)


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

    def __reduce__(self) -> Tuple[Any, ...]:
        # The default reduction calls the class with ``args`` alone, which
        # lacks the keyword-only attributes; they travel as the state.
        return (_restore_error, (type(self), self.args), dict(self.__dict__))


class CallgateConnectionError(CallgateError):
    """The server could not be reached (refused, DNS, TLS, reset...)."""


class CallgateTimeoutError(CallgateConnectionError):
    """The request did not end within the time-out."""


class CallgateHTTPError(CallgateError):
    """The server answered with an HTTP status of 400 or more, or with a redirect that is not followed."""


class CallgateAuthenticationError(CallgateHTTPError):
    """The server refused the request's credentials (HTTP 401): log in again."""


class CallgateResponseError(CallgateError):
    """The server's reply could not be used (too large, not JSON, or not of the expected shape)."""


# --------------------------------------------------------------------------
# URLs
# --------------------------------------------------------------------------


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


def _shown_url(url: Optional[str]) -> Optional[str]:
    """URL for reprs: as it is, with its user-info masked."""
    if url is None:
        return None
    try:
        parts = urlsplit(url)
    except ValueError:
        return "<invalid URL>"
    if "@" not in parts.netloc:
        return url
    return urlunsplit(parts._replace(netloc=_MASK + "@" + parts.netloc.rpartition("@")[2]))


def _target_text(url: str) -> str:
    """A redirect target for messages: its origin, or the safe URL of a non-web one."""
    return url_origin(url) or _safe_url(url)


def _join_url(base_url: str, endpoint: str) -> str:
    if not endpoint:
        return base_url
    if base_url.endswith("/") and endpoint.startswith("/"):
        return base_url + endpoint[1:]
    if not base_url.endswith("/") and not endpoint.startswith("/"):
        return base_url + "/" + endpoint
    return base_url + endpoint


def _url_secrets(url: str, *, query: bool = False) -> Set[str]:
    """User-info (and the query, if asked) of a URL, as written and decoded."""
    try:
        parts = urlsplit(url)
    except ValueError:
        return set()
    found = {parts.username or "", parts.password or "", parts.query if query else ""}
    found |= {unquote(text) for text in found}
    found.discard("")
    return found


def _has_userinfo(url: str) -> bool:
    try:
        return "@" in urlsplit(url).netloc
    except ValueError:
        return False


def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def _warn_plain_http(url: str) -> None:
    """Warn, once per host, that credentials go in clear to a host beyond this machine."""
    parts = urlsplit(url)
    host = parts.hostname or ""
    if parts.scheme.lower() != "http" or _is_loopback(host) or host in _plain_http_warned:
        return
    _plain_http_warned.add(host)
    warnings.warn(
        f"zelkor: credentials are sent over plain http to {host}, where anyone on the way can read "
        "them; use https (settings.ZELKOR_API_PROTOCOL)",
        RuntimeWarning,
        stacklevel=4,
    )


def _check_url(method: str, url: str, safe_url: str) -> None:
    """Refuse a base URL that requests would send somewhere unintended, or nowhere."""
    try:
        parts = urlsplit(url)
    except ValueError:
        raise CallgateError(f"{method} {safe_url}: not a valid URL", method=method, url=safe_url) from None
    if parts.scheme.lower() not in ("http", "https"):
        raise CallgateError(
            f"{method} {safe_url}: the server URL must start with http:// or https://; "
            "check settings.ZELKOR_API_PROTOCOL and ZELKOR_API_SERVER_URL",
            method=method,
            url=safe_url,
        )
    if not parts.hostname or parts.hostname == "none":
        raise CallgateError(
            f"{method} {safe_url}: the server URL names no host; set settings.ZELKOR_API_SERVER_URL "
            "(and ZELKOR_API_PROTOCOL) or log in first",
            method=method,
            url=safe_url,
        )


# --------------------------------------------------------------------------
# Secrets in server messages
# --------------------------------------------------------------------------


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


def _secret_forms(secrets: Iterable[str]) -> Tuple[str, ...]:
    """Each secret as it is and in the forms a JSON encoder may escape it to, longest first."""
    forms: Set[str] = set()
    for secret in secrets:
        if not secret:
            continue
        escaped = json.dumps(secret)[1:-1]
        variants = {
            secret,
            escaped,
            json.dumps(secret, ensure_ascii=False)[1:-1],
            _UNICODE_ESCAPE.sub(lambda m: "\\u" + m.group(1).upper(), escaped),
        }
        forms |= variants | {variant.replace("/", "\\/") for variant in variants}
    return tuple(sorted(forms, key=len, reverse=True))


def _scrub(text: str, forms: Iterable[str]) -> str:
    for form in forms:
        text = text.replace(form, _MASK)
    return text


def _clean(value: Any, forms: Tuple[str, ...]) -> Any:
    """A decoded detail without echoed request input (FastAPI/pydantic "input"
    and "ctx" entries) and with secrets masked in every text."""
    if isinstance(value, str):
        return _scrub(value, forms)
    if isinstance(value, dict):
        return {_clean(k, forms): _clean(v, forms) for k, v in value.items() if k not in ("input", "ctx")}
    if isinstance(value, list):
        return [_clean(v, forms) for v in value]
    return value


def _describe(payload: Any) -> Optional[str]:
    """The explanation in a decoded JSON reply."""
    if payload is None:
        return None
    if isinstance(payload, dict):
        for key in ("detail", "message", "error", "msg", "error_description"):
            if key in payload and payload[key] not in (None, ""):
                detail = payload[key]
                return detail if isinstance(detail, str) else json.dumps(detail, default=str)
    return json.dumps(payload, default=str)


def _server_message(body: bytes, forms: Tuple[str, ...]) -> Optional[str]:
    """The server's explanation of a failure, short and without secrets."""
    if not body.strip():
        return None
    try:
        payload = json.loads(body)
    except RecursionError:
        return _TOO_DEEP
    except ValueError:
        # Masked before the blanks are folded, which could split a secret.
        text: Optional[str] = " ".join(_scrub(body.decode("utf-8", "replace"), forms).split())
    else:
        try:
            text = _describe(_clean(payload, forms))
        except RecursionError:
            return _TOO_DEEP
    if not text:
        return None
    text = _scrub(text, forms)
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


# --------------------------------------------------------------------------
# The whole-request deadline
# --------------------------------------------------------------------------


class _DeadlineSocket:
    """A connected socket whose reads and writes each get only the time left
    before the running request's deadline.

    A socket's own time-out starts afresh with every piece of data, so a reply
    trickled a byte at a time would never end.
    """

    __slots__ = ("_sock",)

    def __init__(self, sock: socket.socket) -> None:
        self._sock = sock

    def __getattr__(self, name: str) -> Any:
        return getattr(self._sock, name)

    # socket.makefile counts the files open on the socket here, so that
    # closing the connection leaves a reply that is still being read intact.
    @property
    def _io_refs(self) -> int:
        return self._sock._io_refs  # type: ignore[attr-defined,no-any-return]

    @_io_refs.setter
    def _io_refs(self, value: int) -> None:
        self._sock._io_refs = value  # type: ignore[attr-defined]

    makefile = socket.socket.makefile

    def _arm(self) -> None:
        deadline = _DEADLINE.get()
        if deadline is None:
            return
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise socket.timeout("the request's time-out has passed")
        self._sock.settimeout(remaining)

    def recv_into(self, *args: Any) -> int:
        self._arm()
        return self._sock.recv_into(*args)

    def recv(self, *args: Any) -> bytes:
        self._arm()
        return self._sock.recv(*args)

    def sendall(self, *args: Any) -> None:
        self._arm()
        self._sock.sendall(*args)


class _DeadlineConnect:
    sock: Any

    def connect(self) -> None:
        super().connect()  # type: ignore[misc]
        if isinstance(self.sock, socket.socket):
            self.sock = _DeadlineSocket(self.sock)


class _DeadlineHTTPConnection(_DeadlineConnect, urllib3.connection.HTTPConnection):
    pass


class _DeadlineHTTPSConnection(_DeadlineConnect, urllib3.connection.HTTPSConnection):
    pass


class _DeadlineHTTPPool(urllib3.HTTPConnectionPool):
    ConnectionCls = _DeadlineHTTPConnection


class _DeadlineHTTPSPool(urllib3.HTTPSConnectionPool):
    ConnectionCls = _DeadlineHTTPSConnection


_DEADLINE_POOLS = {"http": _DeadlineHTTPPool, "https": _DeadlineHTTPSPool}


class _DeadlineAdapter(requests.adapters.HTTPAdapter):
    """The transport of the client's own sessions: connections that keep the deadline."""

    def init_poolmanager(self, *args: Any, **kwargs: Any) -> None:
        super().init_poolmanager(*args, **kwargs)
        self.poolmanager.pool_classes_by_scheme = _DEADLINE_POOLS

    def proxy_manager_for(self, proxy: str, **proxy_kwargs: Any) -> Any:
        manager = super().proxy_manager_for(proxy, **proxy_kwargs)
        if type(manager) is urllib3.ProxyManager:  # a SOCKS manager has pools of its own
            manager.pool_classes_by_scheme = _DEADLINE_POOLS
        return manager


def _limits(timeout: TimeoutType) -> Tuple[float, float]:
    """(seconds to connect, seconds for the whole request)."""
    if isinstance(timeout, tuple):
        connect, read = timeout
        return float(connect), float(connect) + float(read)
    return float(timeout), float(timeout)


def _is_timeout(exc: BaseException) -> bool:
    return isinstance(exc, requests.Timeout) or any(
        isinstance(arg, urllib3.exceptions.TimeoutError) for arg in exc.args
    )


class _Exchange:
    """What one call knows while it runs: where it goes, its secrets, its limits."""

    __slots__ = ("method", "url", "safe_url", "forms", "deadline", "total", "limit")

    def __init__(
        self, method: str, url: str, forms: Tuple[str, ...], deadline: float, total: float, limit: int
    ) -> None:
        self.method = method
        self.url = url
        self.safe_url = _safe_url(url)
        self.forms = forms
        self.deadline = deadline
        self.total = total
        self.limit = limit

    def error(self, cls: Type[_E], text: str, **fields: Any) -> _E:
        return cls(f"{self.method} {self.safe_url} {text}", method=self.method, url=self.safe_url, **fields)

    def elapsed(self) -> float:
        return time.monotonic() - (self.deadline - self.total)

    def timed_out(self) -> CallgateError:
        return self.error(CallgateTimeoutError, f"timed out after {self.total:g} s")

    def transport_failure(self, exc: requests.RequestException) -> CallgateError:
        """The client's error for a failure of requests, keeping only a masked reason text."""
        if _is_timeout(exc) or time.monotonic() >= self.deadline:
            return self.timed_out()
        # The reason of urllib3 quotes the path with its query.
        reason = _scrub(f"{type(exc).__name__}: {exc}", self.forms + _secret_forms(_url_secrets(self.url, query=True)))
        if isinstance(exc, requests.exceptions.ContentDecodingError):
            return self.error(CallgateResponseError, f"returned a reply that cannot be decompressed: {reason}")
        return self.error(CallgateConnectionError, f"failed: {reason}")


# --------------------------------------------------------------------------
# The client
# --------------------------------------------------------------------------


class Callgate:
    """A small JSON-over-HTTP client for the platform's REST server.

    Parameters
    ----------
    base_url : str, optional
        Base URL of the server; see the module docstring for the default.
    timeout : float or (float, float), optional
        Seconds for the whole request, or a (connect, read) pair; default: the
        setting ``ZELKOR_API_TIMEOUT``, else 30 s. See the module docstring.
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
            adapter = _DeadlineAdapter()
            session.mount("http://", adapter)
            session.mount("https://", adapter)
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

    @staticmethod
    def _max_response_bytes() -> int:
        configured = getattr(_settings_module.settings, "ZELKOR_API_MAX_RESPONSE_BYTES", None)
        return int(configured) if configured else DEFAULT_MAX_RESPONSE_BYTES

    def close(self) -> None:
        """Close the pooled connections (a later request opens new ones)."""
        if self._session is not None:
            self._session.close()
            self._session = None

    def __repr__(self) -> str:
        return (
            f"{type(self).__name__}(base_url={_shown_url(self.base_url)!r}, "
            f"timeout={self._effective_timeout()!r})"
        )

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
        _check_url(method, base_url, _safe_url(url))

        s = _settings_module.settings
        token = getattr(s, "ZELKOR_SDK_TOKEN", None)
        # A login asks for a token: it carries none, so a token saved for one
        # server never reaches another one the user logs in to.
        anonymous = endpoint in _ANONYMOUS_ENDPOINTS
        token_origin = url_origin(getattr(s, "ZELKOR_SDK_TOKEN_ORIGIN", None)) if token and not anonymous else None
        body_secrets: Set[str] = set()
        _collect_secrets(json_data, body_secrets)
        secrets = body_secrets | _url_secrets(url)
        if token:
            secrets.add(str(token))
        # A body with credentials goes to the server named, or nowhere.
        follows_redirects = not anonymous and not body_secrets

        connect_limit, total = _limits(self._effective_timeout())
        deadline = time.monotonic() + total
        exchange = _Exchange(method, url, _secret_forms(secrets), deadline, total, self._max_response_bytes())
        reset = _DEADLINE.set(deadline)
        try:
            for _ in range(_MAX_REDIRECTS + 1):
                sends_token = token_origin is not None and url_origin(exchange.url) == token_origin
                # Passed as ``auth`` (not as a header) so that a ~/.netrc entry
                # for the host cannot silently replace it.
                auth = _BearerAuth(str(token)) if sends_token else None
                if sends_token or body_secrets or _has_userinfo(exchange.url):
                    _warn_plain_http(exchange.url)
                response = self._send(exchange, json_data, auth, connect_limit)
                if not 300 <= response.status_code < 400:
                    note = self._unauthorized_note(anonymous, token, sends_token, token_origin, exchange.url)
                    return self._decode(exchange, response, note)
                target = self._redirect_target(exchange, response, follows_redirects)
                if response.status_code in (301, 302, 303):
                    method, json_data = "GET", None
                exchange = _Exchange(method, target, exchange.forms, deadline, total, exchange.limit)
            raise exchange.error(CallgateHTTPError, f"was redirected more than {_MAX_REDIRECTS} times")
        finally:
            _DEADLINE.reset(reset)

    def _send(
        self,
        exchange: _Exchange,
        json_data: Optional[Dict[str, Any]],
        auth: Optional[requests.auth.AuthBase],
        connect_limit: float,
    ) -> requests.Response:
        remaining = exchange.deadline - time.monotonic()
        if remaining <= 0:
            raise exchange.timed_out()
        logger.debug("%s %s", exchange.method, exchange.safe_url)
        try:
            return self.session.request(
                exchange.method,
                exchange.url,
                json=json_data,
                auth=auth,
                timeout=(min(connect_limit, remaining), remaining),
                allow_redirects=False,
                stream=True,
            )
        except requests.RequestException as exc:
            failure = exchange.transport_failure(exc)
        # Raised here, outside the handler, so that it keeps no link to the
        # requests exception, whose request holds the headers and the body.
        raise failure

    @staticmethod
    def _redirect_target(exchange: _Exchange, response: requests.Response, follows: bool) -> str:
        """The URL a redirect leads to, if the client may follow it."""
        status = response.status_code
        location = response.headers.get("Location")
        response.close()
        if not location:
            raise exchange.error(
                CallgateHTTPError, f"returned HTTP {status} without a redirect target", status_code=status
            )
        target = urljoin(exchange.url, location)
        if not follows:
            refusal = "a request that carries credentials follows no redirect"
        elif url_origin(target) != url_origin(exchange.url):
            refusal = "the client follows redirects within the same server only"
        else:
            logger.debug("%s %s -> %s: redirected to %s", exchange.method, exchange.safe_url, status, _safe_url(target))
            return target
        raise exchange.error(
            CallgateHTTPError,
            f"was redirected (HTTP {status}) to {_target_text(target)}; {refusal}",
            status_code=status,
        )

    @staticmethod
    def _unauthorized_note(
        anonymous: bool, token: Any, sent: bool, token_origin: Optional[str], url: str
    ) -> str:
        """What an HTTP 401 reply to this request means for the user."""
        if anonymous:
            return "log in again with a valid email and password"
        if sent:
            return "the server refused the SDK token; log in again"
        if token and token_origin:
            return (
                f"the SDK token was issued for {token_origin} and is not sent to {url_origin(url)}; "
                "log in again to this server"
            )
        if token:
            return "the SDK token names no server it was issued for, so it was not sent; log in again"
        return "no SDK token is set; log in again"

    def _decode(self, exchange: _Exchange, response: requests.Response, unauthorized_note: str) -> Any:
        status = response.status_code
        try:
            body = self._read_body(exchange, response)
        finally:
            response.close()
        logger.debug("%s %s -> %s (%.3f s)", exchange.method, exchange.safe_url, status, exchange.elapsed())
        if status >= 400:
            raise self._http_error(exchange, response, body, unauthorized_note)
        if not body.strip():
            return None
        try:
            return json.loads(body)
        except RecursionError:
            failure = exchange.error(
                CallgateResponseError,
                f"returned HTTP {status} with JSON nested too deeply to decode",
                status_code=status,
            )
        except ValueError:
            content_type = response.headers.get("Content-Type", "unknown")
            snippet = _server_message(body, exchange.forms) or ""
            if len(snippet) > 100:
                snippet = snippet[:100] + "..."
            failure = exchange.error(
                CallgateResponseError,
                f"returned HTTP {status} with a reply that is not JSON (Content-Type {content_type}): {snippet!r}",
                status_code=status,
                server_message=snippet or None,
            )
        raise failure

    @staticmethod
    def _read_body(exchange: _Exchange, response: requests.Response) -> bytes:
        """The decompressed body, read in pieces so that a large one stops at the limit."""
        chunks: List[bytes] = []
        size = 0
        failure: Optional[CallgateError] = None
        try:
            for chunk in response.iter_content(_CHUNK_BYTES):
                size += len(chunk)
                if size > exchange.limit:
                    failure = exchange.error(
                        CallgateResponseError,
                        f"returned HTTP {response.status_code} with a reply larger than {exchange.limit} bytes "
                        "(settings.ZELKOR_API_MAX_RESPONSE_BYTES)",
                        status_code=response.status_code,
                    )
                    break
                chunks.append(chunk)
                if time.monotonic() >= exchange.deadline:
                    failure = exchange.timed_out()
                    break
        except requests.RequestException as exc:
            failure = exchange.transport_failure(exc)
        if failure is not None:
            raise failure
        return b"".join(chunks)

    @staticmethod
    def _http_error(
        exchange: _Exchange, response: requests.Response, body: bytes, unauthorized_note: str
    ) -> CallgateHTTPError:
        status = response.status_code
        server_message = _server_message(body, exchange.forms)
        reason = _scrub(response.reason or "", exchange.forms)
        summary = server_message or reason or "no message"
        message = f"failed with HTTP {status}" + (f" {reason}" if reason else "") + f": {summary}"
        if status == 401:
            return exchange.error(
                CallgateAuthenticationError,
                f"{message} ({unauthorized_note})",
                status_code=status,
                server_message=server_message,
            )
        return exchange.error(CallgateHTTPError, message, status_code=status, server_message=server_message)


#: The SDK's shared client.
callgate = Callgate()
