"""The suite's HTTP server on loopback, and the ``loopback_http`` fixture.

A ThreadingHTTPServer on 127.0.0.1 and a free port. ``route(method, path,
status=200, json_body=..., body=..., headers=..., delay=...)`` sets the reply
for one path; a path without a route goes to ``responder`` (a function of the
request giving ``(status, headers, body)``), or is answered 404. Every request
is recorded in ``requests``.
"""

import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Any, Callable, Dict, List, Optional, Tuple

import pytest

__all__ = ["Request", "LoopbackServer", "loopback_http"]

Reply = Tuple[int, Dict[str, str], bytes]
_NOT_FOUND: Reply = (404, {"Content-Type": "application/json"}, b'{"detail": "Not Found"}')


class Request:
    def __init__(self, method: str, path: str, headers: Dict[str, str], body: bytes) -> None:
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body

    def json(self) -> Any:
        return json.loads(self.body.decode("utf-8"))

    def __repr__(self) -> str:
        return f"<Request {self.method} {self.path}>"


class _Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request: Any, client_address: Any) -> None:
        # A client that hangs up on purpose (the deadline and size-limit
        # tests) is no fault of the server's; anything else is printed.
        if isinstance(sys.exc_info()[1], ConnectionError):
            return
        super().handle_error(request, client_address)


class LoopbackServer:
    def __init__(self, responder: Optional[Callable[[Request], Reply]] = None) -> None:
        self.requests: List[Request] = []
        self.routes: Dict[Tuple[str, str], Tuple[Reply, float]] = {}
        self.stop = threading.Event()
        self._responder = responder
        # The responder may keep state (a platform's tokens): one request at a time.
        self._lock = threading.Lock()
        server = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True  # headers and body go out in two writes

            def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
                pass  # request lines would only clutter the test output

            def _handle(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                request = Request(self.command, self.path, dict(self.headers.items()), body)
                with server._lock:
                    server.requests.append(request)
                    reply, delay = server._reply(request)
                if delay:
                    server.stop.wait(delay)
                status, headers, payload = reply
                try:
                    self.send_response(status)
                    for key, value in headers.items():
                        self.send_header(key, value)
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            do_GET = _handle
            do_POST = _handle

        self.httpd = _Server(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(
            target=self.httpd.serve_forever, kwargs={"poll_interval": 0.02}, name="loopback-http", daemon=True
        )

    def _reply(self, request: Request) -> Tuple[Reply, float]:
        route = self.routes.get((request.method, request.path))
        if route is not None:
            return route
        return (self._responder(request) if self._responder else _NOT_FOUND), 0.0

    @property
    def netloc(self) -> str:
        host, port = self.httpd.server_address[:2]
        return f"{host}:{port}"

    @property
    def base_url(self) -> str:
        return f"http://{self.netloc}"

    def name_in_settings(self) -> None:
        """Points the settings at this server, as a user's settings file would."""
        from zelkor.settings import settings

        settings.ZELKOR_API_PROTOCOL = "http"
        settings.ZELKOR_API_SERVER_URL = self.netloc

    def route(
        self,
        method: str,
        path: str,
        *,
        status: int = 200,
        json_body: Any = None,
        body: Optional[bytes] = None,
        headers: Optional[Dict[str, str]] = None,
        delay: float = 0.0,
    ) -> None:
        reply_headers = dict(headers or {})
        if body is None:
            body = json.dumps(json_body).encode("utf-8") if json_body is not None else b""
            reply_headers.setdefault("Content-Type", "application/json")
        self.routes[(method, path)] = ((status, reply_headers, body), delay)

    def __enter__(self) -> "LoopbackServer":
        self.thread.start()
        return self

    def __exit__(self, *exc: Any) -> None:
        self.stop.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self.thread.join(timeout=5)


@pytest.fixture
def loopback_http():
    with LoopbackServer() as server:
        yield server
