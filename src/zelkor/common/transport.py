"""How the request client reaches the server: the URL policy, the whole-request
deadline, the reply-size limit, and plain words for failed connections.

The client (:mod:`zelkor.common.callgate`) decides what to send and which of
its errors to raise; this module knows URLs, sockets and the HTTP library.

- URLs: :func:`join_url` puts exactly one "/" between a base URL and an
  endpoint; :func:`url_refusal` says why a base URL is not sent to (not http
  or https, no host); :func:`safe_url` is a URL fit for messages (no
  user-info, query or fragment).
  :func:`split_userinfo` takes the user-info out of a URL as a secret, so
  that the client keeps none in plain text (where it lies, also in a URL
  without ``scheme://``, :mod:`zelkor.common.secrets` decides);
  :func:`with_userinfo` puts it back as the request is written,
  :func:`shown_url` shows it masked.
- Sending: :func:`new_session` is the client's own session;
  :func:`send` writes one request, the one place where the body's secrets
  and the URL's user-info are revealed; :func:`redirect_location` reads
  a redirect's target and empties its response.
- Token: :func:`token_auth` sends it to the origin it was issued for only,
  as a :class:`BearerAuth`, which writes a wrapped SDK token as
  ``Authorization: Bearer``, unwrapping it only as the request is written;
  :func:`unauthorized_note` says what an HTTP 401 means for the user.
- Redirects: :func:`redirect_refusal` says why one is not followed (a body
  with credentials follows none; others stay on the same origin).
- Plain http: :func:`warn_plain_http` warns, once per process and host, that
  credentials go in clear to a host beyond loopback.
- Deadline: inside :func:`deadline_scope`, the sockets of a session that
  mounts :class:`DeadlineAdapter` give each read and write only the time left
  before the deadline, so a reply that trickles in a byte at a time still
  ends; :func:`limits` turns a time-out (seconds, or a (connect, read) pair)
  into the time to connect and the time for the whole request.
- Size: :func:`read_body` reads a streamed reply in small pieces, counting
  the bytes after decompression, closes it, and raises
  :class:`ReplyTooLarge` past the limit or :class:`DeadlineReached` at the
  deadline.
- Replies: :func:`server_message` is the server's explanation of a failure,
  short and with every secret masked.
- Failures: :func:`failure_text` is the HTTP library's text of a failed
  request, masked; :func:`failure_words` describes it in plain words
  ("could not connect to http://127.0.0.1:9: connection refused");
  :func:`is_timeout` tells a time-out apart.
"""

import contextlib
import contextvars
import json
import http.client
import ipaddress
import socket
import ssl
import time
import warnings
from typing import Any, Iterator, List, Optional, Set, Tuple, Union
from urllib.parse import urljoin, urlsplit, urlunsplit

import requests
import requests.adapters
import requests.auth
import urllib3
import urllib3.connection
import urllib3.exceptions

from zelkor.common.secrets import MASK, Masker, Secret, authority_start, reveal_fields, url_secrets, userinfo_span
from zelkor.settings import url_origin

__all__ = [
    "BearerAuth",
    "DeadlineAdapter",
    "DeadlineReached",
    "ReplyTooLarge",
    "TimeoutType",
    "deadline_scope",
    "failure_text",
    "failure_words",
    "is_timeout",
    "join_url",
    "limits",
    "new_session",
    "read_body",
    "redirect_location",
    "redirect_refusal",
    "safe_url",
    "send",
    "server_message",
    "shown_url",
    "split_userinfo",
    "target_text",
    "token_auth",
    "unauthorized_note",
    "url_refusal",
    "warn_plain_http",
    "with_userinfo",
]

TimeoutType = Union[float, Tuple[float, float]]

# Small pieces: urllib3 before 2.6 inflates a whole piece at once (1 KiB of
# gzip can become 1 MiB), so this bounds how far a compressed reply can grow
# past the limit before its size is checked.
_CHUNK_BYTES = 1024
_MAX_MESSAGE_CHARS = 500
_TOO_DEEP = "(a reply nested too deeply to show)"

# The deadline of the request running in this thread (or task), read by the
# sockets of the client's own sessions.
_DEADLINE: "contextvars.ContextVar[Optional[float]]" = contextvars.ContextVar("zelkor_callgate_deadline", default=None)
_plain_http_warned: Set[str] = set()


# --------------------------------------------------------------------------
# URLs
# --------------------------------------------------------------------------


def safe_url(url: str) -> str:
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


def split_userinfo(url: str) -> Tuple[str, Optional[Secret]]:
    """``url`` without its user-info, and that user-info (as written) as a secret, or None."""
    span = userinfo_span(url)
    if span is None:
        return url, None
    start, at = span
    # Without "scheme://" the "@" stays in front, so that what is left is no
    # more a URL to send to than what was written.
    rest = url[at + 1:] if start else url[at:]
    return url[:start] + rest, Secret(url[start:at])


def with_userinfo(url: str, userinfo: Optional[Secret]) -> str:
    """``url`` with the user-info that :func:`split_userinfo` took out put back; the one place it is revealed."""
    if userinfo is None:
        return url
    start = authority_start(url)
    return url[:start] + userinfo.get_secret_value() + ("@" if start else "") + url[start:]


def shown_url(url: str, userinfo: Optional[Secret]) -> str:
    """``url`` for reprs and refusals: the user-info that :func:`split_userinfo` took out, if any, shown masked."""
    return url if userinfo is None else with_userinfo(url, Secret(MASK))


def target_text(url: str) -> str:
    """A redirect target for messages: its origin, or the safe URL of a non-web one."""
    return url_origin(url) or safe_url(url)


def join_url(base_url: str, endpoint: str) -> str:
    if not endpoint:
        return base_url
    if base_url.endswith("/") and endpoint.startswith("/"):
        return base_url + endpoint[1:]
    if not base_url.endswith("/") and not endpoint.startswith("/"):
        return base_url + "/" + endpoint
    return base_url + endpoint


def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


def warn_plain_http(url: str) -> None:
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


def url_refusal(url: str) -> Optional[str]:
    """Why a base URL would be sent somewhere unintended, or nowhere; None when it is fit."""
    try:
        parts = urlsplit(url)
    except ValueError:
        return "not a valid URL"
    if parts.scheme.lower() not in ("http", "https"):
        return (
            "the server URL must start with http:// or https://; "
            "check settings.ZELKOR_API_PROTOCOL and ZELKOR_API_SERVER_URL"
        )
    if not parts.hostname or parts.hostname == "none":
        return "the server URL names no host; set settings.ZELKOR_API_SERVER_URL (and ZELKOR_API_PROTOCOL) or log in first"
    return None


# --------------------------------------------------------------------------
# The token
# --------------------------------------------------------------------------


class BearerAuth(requests.auth.AuthBase):
    """Sends ``Authorization: Bearer <token>``; its repr hides the token."""

    __slots__ = ("_token",)

    def __init__(self, token: Secret) -> None:
        self._token = token

    def __call__(self, request: requests.PreparedRequest) -> requests.PreparedRequest:
        request.headers["Authorization"] = f"Bearer {self._token.get_secret_value()}"
        return request

    def __repr__(self) -> str:
        return "<BearerAuth ***>"


def token_auth(token: Optional[Secret], token_origin: Optional[str], url: str) -> Optional[BearerAuth]:
    """How a request to ``url`` carries the token: only to the origin it was issued for; None when not."""
    if token is None or token_origin is None or url_origin(url) != token_origin:
        return None
    # Passed as ``auth`` (not as a header) so that a ~/.netrc entry
    # for the host cannot silently replace it.
    return BearerAuth(token)


def unauthorized_note(anonymous: bool, token: Optional[Secret], sent: bool, token_origin: Optional[str], url: str) -> str:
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


def redirect_refusal(url: str, target: str, follows: bool) -> Optional[str]:
    """Why a redirect from ``url`` to ``target`` is not followed; None when it may be."""
    if not follows:
        return "a request that carries credentials follows no redirect"
    if url_origin(target) != url_origin(url):
        return "the client follows redirects within the same server only"
    return None


# --------------------------------------------------------------------------
# Sending
# --------------------------------------------------------------------------


def new_session() -> requests.Session:
    """A session of the client's own: its sockets keep the deadline; it asks for JSON."""
    session = requests.Session()
    adapter = DeadlineAdapter()
    session.mount("http://", adapter)
    session.mount("https://", adapter)
    session.headers.update({"Accept": "application/json", "User-Agent": "zelkor-python-sdk"})
    return session


def send(
    session: requests.Session, method: str, url: str, userinfo: Optional[Secret], json_data: Any,
    auth: Optional[requests.auth.AuthBase], timeout: Tuple[float, float],
) -> requests.Response:
    """Write one request, redirects not followed, its reply streamed; the HTTP library's errors pass through.

    The one place where the body's secrets and the URL's user-info are
    revealed: inline, so that no local of this frame holds them plain.
    """
    response = session.request(
        method,
        with_userinfo(url, userinfo),
        json=reveal_fields(json_data),
        auth=auth,
        timeout=timeout,
        allow_redirects=False,
        stream=True,
    )
    # The prepared request holds the headers and the body as sent, and the URL the
    # user-info: nothing later needs them.
    response.request = None  # type: ignore[assignment]
    response.url = url
    return response


def redirect_location(response: requests.Response, url: str) -> Optional[str]:
    """The URL that a redirect from ``url`` leads to (None when it names none), the response closed and emptied."""
    location = response.headers.get("Location")
    response.close()
    # A target may carry a secret: nothing of it stays where a refusal's frames could show it.
    response.headers.clear()
    response.raw = response._next = None  # _next: the request that requests prepared for the target
    return urljoin(url, location) if location else None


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


class DeadlineAdapter(requests.adapters.HTTPAdapter):
    """The transport of the client's own sessions: connections that keep the deadline."""

    def init_poolmanager(self, *args: Any, **kwargs: Any) -> None:
        super().init_poolmanager(*args, **kwargs)
        self.poolmanager.pool_classes_by_scheme = _DEADLINE_POOLS

    def proxy_manager_for(self, proxy: str, **proxy_kwargs: Any) -> Any:
        manager = super().proxy_manager_for(proxy, **proxy_kwargs)
        if type(manager) is urllib3.ProxyManager:  # a SOCKS manager has pools of its own
            manager.pool_classes_by_scheme = _DEADLINE_POOLS
        return manager


@contextlib.contextmanager
def deadline_scope(deadline: float) -> Iterator[None]:
    """Within it, the sockets of :class:`DeadlineAdapter` sessions end their waits at ``deadline``."""
    reset = _DEADLINE.set(deadline)
    try:
        yield
    finally:
        _DEADLINE.reset(reset)


def limits(timeout: TimeoutType) -> Tuple[float, float]:
    """(seconds to connect, seconds for the whole request)."""
    if isinstance(timeout, tuple):
        connect, read = timeout
        return float(connect), float(connect) + float(read)
    return float(timeout), float(timeout)


# --------------------------------------------------------------------------
# The reply's size
# --------------------------------------------------------------------------


class ReplyTooLarge(Exception):
    """The reply grew past the size limit while it was read."""


class DeadlineReached(Exception):
    """The deadline passed while the reply was read."""


def read_body(response: requests.Response, limit: int, deadline: float) -> bytes:
    """The decompressed body, read in pieces so that a large one stops at the limit; the response closed after.

    The HTTP library's own errors pass through.
    """
    chunks: List[bytes] = []
    size = 0
    try:
        for chunk in response.iter_content(_CHUNK_BYTES):
            size += len(chunk)
            if size > limit:
                raise ReplyTooLarge()
            chunks.append(chunk)
            if time.monotonic() >= deadline:
                raise DeadlineReached()
    finally:
        response.close()
    return b"".join(chunks)


# --------------------------------------------------------------------------
# What the server said
# --------------------------------------------------------------------------


def _without_echoes(value: Any) -> Any:
    """A decoded reply without echoed request input (FastAPI/pydantic "input" and "ctx" entries)."""
    if isinstance(value, dict):
        return {k: _without_echoes(v) for k, v in value.items() if k not in ("input", "ctx")}
    if isinstance(value, list):
        return [_without_echoes(v) for v in value]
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


def server_message(body: bytes, masker: Masker, max_chars: int = _MAX_MESSAGE_CHARS) -> Optional[str]:
    """The server's explanation of a failure, at most ``max_chars`` characters (and "...") and without secrets."""
    if not body.strip():
        return None
    try:
        payload = json.loads(body)
    except RecursionError:
        return _TOO_DEEP
    except ValueError:
        # Masked before the blanks are folded, which could split a secret.
        text: Optional[str] = " ".join(masker.text(body.decode("utf-8", "replace")).split())
    else:
        try:
            text = _describe(masker.value(_without_echoes(payload)))
        except RecursionError:
            return _TOO_DEEP
    if not text:
        return None
    text = masker.text(text)
    if len(text) > max_chars:
        text = text[:max_chars] + "..."
    return text


# --------------------------------------------------------------------------
# Failures in plain words
# --------------------------------------------------------------------------


def is_timeout(exc: BaseException) -> bool:
    return isinstance(exc, requests.Timeout) or any(
        isinstance(arg, urllib3.exceptions.TimeoutError) for arg in exc.args
    )


def _causes(exc: BaseException) -> Iterator[BaseException]:
    """The exception and everything it wraps: arguments, reasons, causes, contexts."""
    seen: Set[int] = set()
    pending: List[BaseException] = [exc]
    while pending:
        current = pending.pop(0)
        if id(current) in seen:
            continue
        seen.add(id(current))
        yield current
        pending += [arg for arg in current.args if isinstance(arg, BaseException)]
        for linked in (getattr(current, "reason", None), current.__cause__, current.__context__):
            if isinstance(linked, BaseException):
                pending.append(linked)


def _tls_words(error: ssl.SSLError) -> str:
    reason = str(getattr(error, "reason", None) or "").replace("_", " ").lower()
    detail = getattr(error, "verify_message", None)
    words = reason or "the TLS handshake failed"
    return f"{words} ({detail})" if detail else words


def failure_text(exc: BaseException, url: str, masker: Masker) -> str:
    """The text of a failed request of the HTTP library to ``url``, with the masker's secrets masked."""
    # The library's text quotes the path with its query.
    return masker.extended(url_secrets(url, query=True)).text(str(exc))


def failure_words(exc: BaseException, url: str) -> str:
    """What went wrong with a request of the HTTP library to ``url``, in plain words."""
    origin = url_origin(url) or safe_url(url)
    causes = list(_causes(exc))
    for cause in causes:
        if isinstance(cause, ssl.SSLError):
            return f"could not connect to {origin} over TLS: {_tls_words(cause)}"
    for cause in causes:
        if isinstance(cause, socket.gaierror) or type(cause).__name__ == "NameResolutionError":
            return f"could not connect to {origin}: its host name could not be resolved"
    if isinstance(exc, requests.exceptions.SSLError):
        return f"could not connect to {origin} over TLS: the TLS handshake failed"
    for cause in causes:
        if isinstance(cause, ConnectionRefusedError):
            return f"could not connect to {origin}: connection refused"
        if isinstance(cause, http.client.RemoteDisconnected):  # a ConnectionResetError too
            return f"{origin} closed the connection without replying"
        if isinstance(cause, ConnectionResetError):
            return f"the connection to {origin} was reset"
    connecting = any(isinstance(cause, urllib3.exceptions.NewConnectionError) for cause in causes)
    for cause in causes:
        if type(cause) is not socket.timeout and isinstance(cause, OSError) and cause.strerror:
            where = f"could not connect to {origin}" if connecting else f"the connection to {origin} failed"
            return f"{where}: {cause.strerror[0].lower()}{cause.strerror[1:]}"
    if connecting:
        return f"could not connect to {origin}"
    if isinstance(exc, requests.exceptions.ChunkedEncodingError):
        return f"{origin} broke off its reply"
    return f"the request to {origin} failed"
