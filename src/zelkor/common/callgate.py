"""The SDK's shared REST client, ``callgate``.

``callgate.post(endpoint=..., json_data=...)`` and ``callgate.get(endpoint=...)``
send one request to ``base_url`` joined with ``endpoint`` (exactly one "/"
between them) and return the decoded JSON reply (normally a ``dict``;
``None`` for an empty body). No retries: a POST (a login) is not safe to repeat.

- ``base_url``: assigned by the login call (``"<protocol>://<server>"``); until
  then (or after assigning ``None``) derived at each request from
  ``settings.ZELKOR_API_PROTOCOL`` and ``settings.ZELKOR_API_SERVER_URL``, so
  a token saved in the .env file reaches its server without a new login. A
  base URL that is not http or https, or names no host (or "None"), is
  refused with :class:`CallgateError` before anything is sent.
- Authentication: ``settings.ZELKOR_SDK_TOKEN``, read at each request, goes
  as ``Authorization: Bearer <token>`` to the server it was issued for only
  (``settings.ZELKOR_SDK_TOKEN_ORIGIN``); the login request goes without it.
  HTTP 401 raises :class:`CallgateAuthenticationError`, which says to log in again.
- Secrets: at the entry of a request the token and the body's values under
  secret names (:func:`zelkor.common.secrets.is_secret_name`) are wrapped as
  :class:`zelkor.common.secrets.Secret` and unwrapped only where the request
  is written, so no frame a failure passes through shows them, not even to
  error reporters that print local variables. User-info in the base URL
  (``http://user:password@host``) is held apart, wrapped, from the moment
  the URL is assigned or read from the settings, and put back only into the
  URL handed to the HTTP library. Known secrets are masked out
  of the server's messages however the server escapes them.
- Limits: ``timeout`` (constructor argument), else
  ``settings.ZELKOR_API_TIMEOUT``, else 30 s, is a deadline for the whole
  request, redirects and reading the reply included; a ``(connect, read)``
  pair limits connecting to ``connect`` and the whole to their sum. A reply
  may hold ``settings.ZELKOR_API_MAX_RESPONSE_BYTES``, else 16 MiB, after
  decompression. Redirects, plain http and how the limits are kept:
  :mod:`zelkor.common.transport`.
- Failures raise :class:`CallgateError` (a ``RuntimeError``) or a subclass:
  :class:`CallgateConnectionError` (told in plain words: "could not connect
  to http://127.0.0.1:9: connection refused"), :class:`CallgateTimeoutError`,
  :class:`CallgateHTTPError` (status >= 400 or a redirect not followed),
  :class:`CallgateAuthenticationError` (401), :class:`CallgateResponseError`
  (too large, or not JSON). Messages name the method, the URL (without
  user-info or query) and the status, never the token or the body. The
  errors keep no link to the request (no cause, no context: the HTTP
  library's exception is kept as its type, ``cause_type``, and masked text,
  ``cause_text``), and they pickle.
"""

import json
import logging
import time
from typing import Any, Dict, Optional, Tuple, Type, TypeVar

import requests
import requests.auth

import zelkor.settings as _settings_module
from zelkor.common.secrets import (
    Masker, Secret, collect_secrets, userinfo_secrets, wrap, wrap_fields,
)
from zelkor.common import transport
from zelkor.common.transport import DeadlineReached, ReplyTooLarge, TimeoutType
from zelkor.settings import url_origin

__all__ = [
    "Callgate", "CallgateAuthenticationError", "CallgateConnectionError", "CallgateError", "CallgateHTTPError",
    "CallgateResponseError", "CallgateTimeoutError", "DEFAULT_MAX_RESPONSE_BYTES", "DEFAULT_TIMEOUT", "callgate",
]

logger = logging.getLogger(__name__)

#: Seconds that a whole request may take, reading the reply included.
DEFAULT_TIMEOUT = 30.0
#: Largest reply accepted, in bytes after decompression.
DEFAULT_MAX_RESPONSE_BYTES = 16 * 1024 * 1024

_MAX_REDIRECTS = 5
_ANONYMOUS_ENDPOINTS = frozenset({"/v1/sdk/users/login"})

_E = TypeVar("_E", bound="CallgateError")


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
    cause_type : type or None
        The class of the HTTP library's exception behind a failed connection.
    cause_text : str or None
        That exception's text, with known secrets masked.
    """

    def __init__(
        self,
        message: str,
        *,
        method: str,
        url: str,
        status_code: Optional[int] = None,
        server_message: Optional[str] = None,
        cause_type: Optional[type] = None,
        cause_text: Optional[str] = None,
    ) -> None:
        super().__init__(message)
        self.method = method
        self.url = url
        self.status_code = status_code
        self.server_message = server_message
        self.cause_type = cause_type
        self.cause_text = cause_text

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


def _sdk_token() -> Optional[Secret]:
    """The settings' SDK token, wrapped as soon as it is read; None when nobody is logged in."""
    token = wrap(getattr(_settings_module.settings, "ZELKOR_SDK_TOKEN", None))
    if token is None or isinstance(token, Secret):
        return token or None
    return Secret(str(token))


class _Exchange:
    """What one call knows while it runs: where it goes, its secrets, its limits."""

    __slots__ = ("method", "url", "userinfo", "safe_url", "masker", "deadline", "total", "limit")

    def __init__(
        self, method: str, url: str, userinfo: Optional[Secret], masker: Masker, deadline: float, total: float,
        limit: int,
    ) -> None:
        self.method = method
        # ``url`` holds no user-info: that goes back in only as the request is written.
        self.url = url
        self.userinfo = userinfo
        self.safe_url = transport.safe_url(url)
        self.masker = masker
        self.deadline = deadline
        self.total = total
        self.limit = limit

    def error(self, cls: Type[_E], text: str, **fields: Any) -> _E:
        return cls(f"{self.method} {self.safe_url} {text}", method=self.method, url=self.safe_url, **fields)

    def elapsed(self) -> float:
        return time.monotonic() - (self.deadline - self.total)

    def timed_out(self, **cause: Any) -> CallgateError:
        return self.error(CallgateTimeoutError, f"timed out after {self.total:g} s", **cause)

    def transport_failure(self, exc: requests.RequestException) -> CallgateError:
        """The client's error for a failure of the HTTP library: plain words, and its type and masked text."""
        cause = {"cause_type": type(exc), "cause_text": transport.failure_text(exc, self.url, self.masker)}
        if transport.is_timeout(exc) or time.monotonic() >= self.deadline:
            return self.timed_out(**cause)
        if isinstance(exc, requests.exceptions.ContentDecodingError):
            return self.error(CallgateResponseError, "returned a reply that cannot be decompressed", **cause)
        return self.error(CallgateConnectionError, f"failed: {transport.failure_words(exc, self.url)}", **cause)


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
        self, base_url: Optional[str] = None, *, timeout: Optional[TimeoutType] = None,
        session: Optional[requests.Session] = None,
    ) -> None:
        self._base_url: Optional[str] = None
        self._userinfo: Optional[Secret] = None
        self.base_url = base_url
        self.timeout = timeout
        self._session = session

    # -- configuration -----------------------------------------------------

    @property
    def base_url(self) -> Optional[str]:
        """The assigned base URL, or the one derived from the settings."""
        url, userinfo = self._server()
        return None if url is None else transport.with_userinfo(url, userinfo)

    @base_url.setter
    def base_url(self, value: Optional[str]) -> None:
        if value is not None and not isinstance(value, str):
            raise TypeError(f"base_url must be a str or None, not {type(value).__name__}")
        # Credentials in the URL are kept apart, wrapped, from the moment they are given.
        self._base_url, self._userinfo = (None, None) if value is None else transport.split_userinfo(value)

    def _server(self) -> Tuple[Optional[str], Optional[Secret]]:
        """The base URL without user-info, and its user-info as a secret (None when it has none)."""
        if self._base_url is not None:
            return self._base_url, self._userinfo
        s = _settings_module.settings
        server = getattr(s, "ZELKOR_API_SERVER_URL", None)
        if not server:
            return None, None
        protocol = getattr(s, "ZELKOR_API_PROTOCOL", None) or "https"
        return transport.split_userinfo(f"{protocol}://{server}")

    @property
    def session(self) -> requests.Session:
        if self._session is None:
            self._session = transport.new_session()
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
        url, userinfo = self._server()
        shown = url if url is None else transport.shown_url(url, userinfo)
        return f"{type(self).__name__}(base_url={shown!r}, timeout={self._effective_timeout()!r})"

    # -- requests ------------------------------------------------------------

    def post(self, *, endpoint: str, json_data: Optional[Dict[str, Any]] = None) -> Any:
        """POST ``json_data`` as JSON to ``endpoint``; return the decoded reply."""
        # Rebound, so that not even this frame keeps the body's secrets plain.
        json_data = wrap_fields(json_data)
        return self._request("POST", endpoint, json_data)

    def get(self, *, endpoint: str) -> Any:
        """GET ``endpoint``; return the decoded JSON reply."""
        return self._request("GET", endpoint, None)

    def _request(self, method: str, endpoint: str, json_data: Optional[Dict[str, Any]]) -> Any:
        if not isinstance(endpoint, str):
            raise TypeError(f"endpoint must be a str, not {type(endpoint).__name__}")
        base_url, userinfo = self._server()
        if not base_url:
            raise CallgateError(
                f"{method} {endpoint}: no server configured; set "
                "settings.ZELKOR_API_SERVER_URL (and ZELKOR_API_PROTOCOL) or log in first",
                method=method,
                url=endpoint,
            )
        url = transport.join_url(base_url, endpoint)
        refusal = transport.url_refusal(base_url)
        if refusal is not None:
            # A URL without "scheme://" keeps its user-info in what a message shows: masked there.
            shown = transport.safe_url(transport.shown_url(url, userinfo))
            raise CallgateError(f"{method} {shown}: {refusal}", method=method, url=shown)

        token = _sdk_token()
        # A login asks for a token: it carries none, so a token saved for one
        # server never reaches another one the user logs in to.
        anonymous = endpoint in _ANONYMOUS_ENDPOINTS
        token_origin = (
            url_origin(getattr(_settings_module.settings, "ZELKOR_SDK_TOKEN_ORIGIN", None))
            if token and not anonymous
            else None
        )
        body_secrets = collect_secrets(json_data)
        # A body with credentials goes to the server named, or nowhere.
        follows_redirects = not anonymous and not body_secrets
        masker = Masker([*body_secrets, *userinfo_secrets(userinfo), token])

        connect_limit, total = transport.limits(self._effective_timeout())
        deadline = time.monotonic() + total
        exchange = _Exchange(method, url, userinfo, masker, deadline, total, self._max_response_bytes())
        with transport.deadline_scope(deadline):
            for _ in range(_MAX_REDIRECTS + 1):
                auth = transport.token_auth(token, token_origin, exchange.url)
                sends_token = auth is not None
                if sends_token or body_secrets or exchange.userinfo is not None:
                    transport.warn_plain_http(exchange.url)
                response = self._send(exchange, json_data, auth, connect_limit)
                if not 300 <= response.status_code < 400:
                    note = transport.unauthorized_note(anonymous, token, sends_token, token_origin, exchange.url)
                    return self._decode(exchange, response, note)
                target, target_userinfo = self._redirect_target(exchange, response, follows_redirects)
                if response.status_code in (301, 302, 303):
                    method, json_data = "GET", None
                # The same server (the only one followed) takes the same credentials, unless the target names its own.
                masker = masker.extended(userinfo_secrets(target_userinfo))
                exchange = _Exchange(
                    method, target, target_userinfo or exchange.userinfo, masker, deadline, total, exchange.limit
                )
            raise exchange.error(CallgateHTTPError, f"was redirected more than {_MAX_REDIRECTS} times")

    def _send(
        self, exchange: _Exchange, json_data: Optional[Dict[str, Any]], auth: Optional[requests.auth.AuthBase],
        connect_limit: float,
    ) -> requests.Response:
        remaining = exchange.deadline - time.monotonic()
        if remaining <= 0:
            raise exchange.timed_out()
        logger.debug("%s %s", exchange.method, exchange.safe_url)
        try:
            return transport.send(
                self.session, exchange.method, exchange.url, exchange.userinfo, json_data, auth,
                (min(connect_limit, remaining), remaining),
            )
        except requests.RequestException as exc:
            failure = exchange.transport_failure(exc)
        # Raised here, outside the handler, so that it keeps no link to the
        # requests exception, whose request holds the headers and the body.
        raise failure

    @staticmethod
    def _redirect_target(
        exchange: _Exchange, response: requests.Response, follows: bool
    ) -> Tuple[str, Optional[Secret]]:
        """The URL a redirect leads to, if the client may follow it, and apart from it the user-info it names."""
        status = response.status_code
        target = transport.redirect_location(response, exchange.url)
        if target is None:
            failure = exchange.error(
                CallgateHTTPError, f"returned HTTP {status} without a redirect target", status_code=status
            )
        elif refusal := transport.redirect_refusal(exchange.url, target, follows):
            failure = exchange.error(
                CallgateHTTPError,
                f"was redirected (HTTP {status}) to {transport.target_text(target)}; {refusal}",
                status_code=status,
            )
        else:
            logger.debug(
                "%s %s -> %s: redirected to %s", exchange.method, exchange.safe_url, status, transport.safe_url(target)
            )
            return transport.split_userinfo(target)
        del target
        raise failure

    def _decode(self, exchange: _Exchange, response: requests.Response, unauthorized_note: str) -> Any:
        status = response.status_code
        failure: Optional[CallgateError]
        try:
            body = transport.read_body(response, exchange.limit, exchange.deadline)
        except ReplyTooLarge:
            failure = exchange.error(
                CallgateResponseError,
                f"returned HTTP {status} with a reply larger than {exchange.limit} bytes "
                "(settings.ZELKOR_API_MAX_RESPONSE_BYTES)",
                status_code=status,
            )
        except DeadlineReached:
            failure = exchange.timed_out()
        except requests.RequestException as exc:
            failure = exchange.transport_failure(exc)
        else:
            failure = None
        if failure is not None:
            raise failure
        logger.debug("%s %s -> %s (%.3f s)", exchange.method, exchange.safe_url, status, exchange.elapsed())
        if status >= 400:
            failure = self._http_error(exchange, response, body, unauthorized_note)
        elif not body.strip():
            return None
        else:
            try:
                return json.loads(body)
            except RecursionError:
                failure = exchange.error(
                    CallgateResponseError, f"returned HTTP {status} with JSON nested too deeply to decode", status_code=status
                )
            except ValueError:
                content_type = response.headers.get("Content-Type", "unknown")
                snippet = transport.server_message(body, exchange.masker, 100) or ""
                failure = exchange.error(
                    CallgateResponseError,
                    f"returned HTTP {status} with a reply that is not JSON (Content-Type {content_type}): {snippet!r}",
                    status_code=status,
                    server_message=snippet or None,
                )
        # The reply may echo the request's secrets: the failure's frames keep none of it.
        del body
        raise failure

    @staticmethod
    def _http_error(exchange: _Exchange, response: requests.Response, body: bytes, unauthorized_note: str) -> CallgateHTTPError:
        status = response.status_code
        server_message = transport.server_message(body, exchange.masker)
        reason = exchange.masker.text(response.reason or "")
        summary = server_message or reason or "no message"
        message = f"failed with HTTP {status}" + (f" {reason}" if reason else "") + f": {summary}"
        if status == 401:
            return exchange.error(
                CallgateAuthenticationError, f"{message} ({unauthorized_note})", status_code=status, server_message=server_message
            )
        return exchange.error(CallgateHTTPError, message, status_code=status, server_message=server_message)


#: The SDK's shared client.
callgate = Callgate()
