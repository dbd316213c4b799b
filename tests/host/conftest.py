"""Fixtures of the host-module tests (settings, .env writer, request client, records).

Every test here runs with the settings' ZELKOR_* variables and the proxy
variables removed from the environment, ZELKOR_DOTENV_PATH pointing into its own temporary
folder, and the shared ``settings`` and ``callgate`` objects restored after it.
"""

import importlib
import json
import os
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from typing import Any, Dict, List, Optional, Tuple

import pytest

import zelkor
import zelkor.common.callgate as callgate_module
import zelkor.settings as settings_module

SRC_ROOT = str(Path(zelkor.__file__).resolve().parent.parent)

_PROXY_VARS = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE")


@pytest.fixture(autouse=True)
def isolated_settings(tmp_path, monkeypatch):
    """A clean environment, a private .env path, and the shared objects restored."""
    for name in list(os.environ):
        if name in settings_module.OWNED_KEYS or name.upper() in _PROXY_VARS:
            monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NETRC", str(tmp_path / "no-such-netrc"))
    dotenv = tmp_path / "config" / ".env"
    monkeypatch.setenv("ZELKOR_DOTENV_PATH", str(dotenv))

    shared = settings_module.settings
    saved_settings = dict(vars(shared))
    client = callgate_module.callgate
    saved_client = (client._base_url, client.timeout)
    shared.reload()
    try:
        yield dotenv
    finally:
        vars(shared).clear()
        vars(shared).update(saved_settings)
        client.close()
        client._base_url, client.timeout = saved_client


@pytest.fixture
def dotenv_path(isolated_settings):
    """The .env file that the settings and save_settings_to_dotenv use in this test."""
    return isolated_settings


def _subprocess_env(**extra: str) -> Dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([SRC_ROOT] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    env.update(extra)
    return env


@pytest.fixture
def subprocess_env(isolated_settings):
    """Function giving the environment for a fresh interpreter that imports this zelkor tree.

    It is the test's isolated environment (no ZELKOR_* variables but the
    .env path) plus the given variables.
    """
    return _subprocess_env


# --------------------------------------------------------------------------
# A real HTTP server on loopback
# --------------------------------------------------------------------------


class RecordedRequest:
    def __init__(self, method: str, path: str, headers: Dict[str, str], body: bytes) -> None:
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body

    def json(self) -> Any:
        return json.loads(self.body.decode("utf-8"))


Reply = Tuple[int, Dict[str, str], bytes]


class LoopbackServer:
    """ThreadingHTTPServer on 127.0.0.1 with per-test routes.

    ``route(method, path, status=200, json=..., body=..., headers=..., delay=...)``
    sets the reply for one path; every request is recorded in ``requests``.
    """

    def __init__(self) -> None:
        self.requests: List[RecordedRequest] = []
        self.routes: Dict[Tuple[str, str], Tuple[Reply, float]] = {}
        self.stop = threading.Event()
        server_ref = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, format: str, *args: Any) -> None:  # noqa: A002
                pass

            def _handle(self) -> None:
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                server_ref.requests.append(
                    RecordedRequest(self.command, self.path, {k: v for k, v in self.headers.items()}, body)
                )
                reply, delay = server_ref.routes.get(
                    (self.command, self.path),
                    ((404, {"Content-Type": "application/json"}, b'{"detail": "Not Found"}'), 0.0),
                )
                if delay:
                    server_ref.stop.wait(delay)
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

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(
            target=self.httpd.serve_forever, kwargs={"poll_interval": 0.02}, name="loopback-http", daemon=True
        )

    @property
    def base_url(self) -> str:
        host, port = self.httpd.server_address[:2]
        return f"http://{host}:{port}"

    @property
    def netloc(self) -> str:
        host, port = self.httpd.server_address[:2]
        return f"{host}:{port}"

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


@pytest.fixture(scope="module")
def common_schemas():
    return importlib.import_module("zelkor.common.schemas")


@pytest.fixture(scope="module")
def workspace_schemas():
    return importlib.import_module("zelkor.workspaces.schemas")
