"""The request client's transport on loopback: redirects, the whole-request deadline, reply size, failed connections."""

import datetime
import gzip
import importlib.util
import ipaddress
import json
import socket
import ssl
import struct
import threading
import time
import tracemalloc

import pytest
from pytest_httpserver import HTTPServer

import requests

from tests.support.components import require
from zelkor.common import transport
from zelkor.common.callgate import (
    Callgate,
    CallgateConnectionError,
    CallgateError,
    CallgateHTTPError,
    CallgateResponseError,
    CallgateTimeoutError,
    callgate,
)
from zelkor.settings import Settings, settings

pytestmark = pytest.mark.usefixtures("isolated_settings")

TOKEN = "sdk-token-transport-secret"
PASSWORD = "pa55-w0rd-transport"
LOGIN = "/v1/sdk/users/login"


@pytest.fixture
def client(client):
    """The shared client, logged in."""
    settings.ZELKOR_SDK_TOKEN = TOKEN
    return client


# -- redirects ---------------------------------------------------------------------


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
@pytest.mark.parametrize("where", ["another server", "same server"])
def test_login_follows_no_redirect(client, loopback_http, httpserver, status, where):
    httpserver.expect_request(LOGIN).respond_with_json({"token": "stolen"})
    target = httpserver.url_for(LOGIN) if where == "another server" else loopback_http.base_url + "/elsewhere"
    loopback_http.route("POST", LOGIN, status=status, headers={"Location": target})
    loopback_http.route("POST", "/elsewhere", json_body={"token": "stolen"})
    with pytest.raises(CallgateHTTPError) as info:
        client.post(endpoint=LOGIN, json_data={"email": "a@b.c", "password": PASSWORD})
    err = info.value
    assert err.status_code == status
    origin = f"http://{httpserver.host}:{httpserver.port}" if where == "another server" else loopback_http.base_url
    assert f"to {origin};" in str(err) and "follows no redirect" in str(err)
    assert httpserver.log == []
    assert [r.path for r in loopback_http.requests] == [LOGIN]


def test_a_body_with_a_secret_follows_no_redirect(client, loopback_http):
    loopback_http.route("POST", "/v1/sdk/users/logout", status=307, headers={"Location": "/v1/other"})
    with pytest.raises(CallgateHTTPError, match="follows no redirect"):
        client.post(endpoint="/v1/sdk/users/logout", json_data={"token": TOKEN})
    assert len(loopback_http.requests) == 1


def test_same_server_redirects_are_followed_with_the_token(client, loopback_http):
    loopback_http.route("GET", "/v1/old", status=301, headers={"Location": "/v1/middle"})
    loopback_http.route("GET", "/v1/middle", status=307, headers={"Location": loopback_http.base_url + "/v1/new"})
    loopback_http.route("GET", "/v1/new", json_body={"ok": 1})
    assert client.get(endpoint="/v1/old") == {"ok": 1}
    assert [r.path for r in loopback_http.requests] == ["/v1/old", "/v1/middle", "/v1/new"]
    assert all(r.headers["Authorization"] == f"Bearer {TOKEN}" for r in loopback_http.requests)


@pytest.mark.parametrize("status, method", [(303, "GET"), (302, "GET"), (307, "POST"), (308, "POST")])
def test_redirected_post_method(client, loopback_http, status, method):
    loopback_http.route("POST", "/v1/search", status=status, headers={"Location": "/v1/results"})
    loopback_http.route(method, "/v1/results", json_body=[1])
    assert client.post(endpoint="/v1/search", json_data={"q": "x"}) == [1]
    second = loopback_http.requests[1]
    assert second.method == method
    assert (second.json() if method == "POST" else second.body) == ({"q": "x"} if method == "POST" else b"")


def test_redirect_to_another_server_is_refused(client, loopback_http, httpserver):
    httpserver.expect_request("/v1/me").respond_with_json({"me": "other"})
    for status in (302, 307):
        loopback_http.route("GET", "/v1/me", status=status, headers={"Location": httpserver.url_for("/v1/me")})
        with pytest.raises(CallgateHTTPError, match="same server only") as info:
            client.get(endpoint="/v1/me")
        assert f"to http://{httpserver.host}:{httpserver.port};" in str(info.value)
    assert httpserver.log == []


@pytest.mark.parametrize(
    "location",
    [
        "https://{netloc}/v1/me",  # same host and port, another scheme
        "http://localhost:{port}/v1/me",  # another host name for the same server
        "ftp://{netloc}/v1/me",
    ],
)
def test_redirect_to_another_origin_of_the_same_machine_is_refused(client, loopback_http, location):
    port = loopback_http.netloc.rsplit(":", 1)[1]
    target = location.format(netloc=loopback_http.netloc, port=port)
    loopback_http.route("GET", "/v1/start", status=302, headers={"Location": target})
    with pytest.raises(CallgateHTTPError, match="same server only"):
        client.get(endpoint="/v1/start")
    assert len(loopback_http.requests) == 1


def test_redirect_loop_ends(client, loopback_http):
    loopback_http.route("GET", "/v1/loop", status=302, headers={"Location": "/v1/loop"})
    with pytest.raises(CallgateHTTPError, match="redirected more than 5 times"):
        client.get(endpoint="/v1/loop")
    assert len(loopback_http.requests) == 6


def test_redirect_status_without_target_is_an_error(client, loopback_http):
    loopback_http.route("GET", "/v1/moved", status=302, body=b"")
    with pytest.raises(CallgateHTTPError, match="without a redirect target") as info:
        client.get(endpoint="/v1/moved")
    assert info.value.status_code == 302


# -- https ----------------------------------------------------------------------------


@pytest.fixture(scope="module")
def tls(tmp_path_factory):
    """(server context, CA file): a certificate for 127.0.0.1 signed by a CA made here."""
    if importlib.util.find_spec("cryptography") is None:
        require("cryptography", "it makes the certificate of the https test server")
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    now = datetime.datetime.now(datetime.timezone.utc)

    def certificate(subject, issuer, key, signing_key, extensions):
        builder = (
            x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, subject)]))
            .issuer_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, issuer)]))
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_public_key(signing_key.public_key()), critical=False
            )
        )
        for extension, critical in extensions:
            builder = builder.add_extension(extension, critical=critical)
        return builder.sign(signing_key, hashes.SHA256())

    def usage(**flags):
        names = ("digital_signature", "content_commitment", "key_encipherment", "data_encipherment",
                 "key_agreement", "key_cert_sign", "crl_sign", "encipher_only", "decipher_only")
        return x509.KeyUsage(**{name: flags.get(name, False) for name in names})

    ca_key, key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    ca = certificate("zelkor test CA", "zelkor test CA", ca_key, ca_key, [
        (x509.BasicConstraints(ca=True, path_length=None), True),
        (usage(key_cert_sign=True, crl_sign=True), True),
    ])
    leaf = certificate("127.0.0.1", "zelkor test CA", key, ca_key, [
        (x509.BasicConstraints(ca=False, path_length=None), True),
        (usage(digital_signature=True), True),
        (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), False),
        (x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), False),
    ])
    folder = tmp_path_factory.mktemp("tls")
    ca_file, cert_file, key_file = folder / "ca.pem", folder / "cert.pem", folder / "key.pem"
    ca_file.write_bytes(ca.public_bytes(serialization.Encoding.PEM))
    cert_file.write_bytes(leaf.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(
        key.private_bytes(
            serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8, serialization.NoEncryption()
        )
    )
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)
    return context, str(ca_file)


@pytest.fixture
def https_server(tls, monkeypatch):
    """A werkzeug server speaking https on 127.0.0.1 that the client trusts; the settings name it."""
    context, ca_file = tls
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", ca_file)
    server = HTTPServer(host="127.0.0.1", ssl_context=context)
    server.start()
    settings.ZELKOR_API_PROTOCOL = "https"
    settings.ZELKOR_API_SERVER_URL = f"127.0.0.1:{server.port}"
    settings.ZELKOR_SDK_TOKEN = TOKEN
    callgate.base_url = None
    yield server
    server.clear()
    server.stop()


def test_https_requests_carry_the_token(https_server):
    https_server.expect_request("/v1/me").respond_with_json({"me": 1})
    assert callgate.get(endpoint="/v1/me") == {"me": 1}
    ((request, _),) = https_server.log
    assert request.headers["Authorization"] == f"Bearer {TOKEN}"


def test_no_redirect_from_https_to_plain_http(https_server, loopback_http):
    loopback_http.route("GET", "/v1/me", json_body={"me": "in clear"})
    https_server.expect_request("/v1/me").respond_with_data(
        status=302, headers={"Location": f"http://127.0.0.1:{https_server.port}/v1/me"}
    )
    https_server.expect_request("/v1/elsewhere").respond_with_data(
        status=307, headers={"Location": loopback_http.base_url + "/v1/me"}
    )
    downgrades = [("/v1/me", f"http://127.0.0.1:{https_server.port}"), ("/v1/elsewhere", loopback_http.base_url)]
    for endpoint, origin in downgrades:
        with pytest.raises(CallgateHTTPError, match="same server only") as info:
            callgate.get(endpoint=endpoint)
        assert f"to {origin};" in str(info.value)
    assert loopback_http.requests == []


# -- failed connections in plain words ---------------------------------------------


def test_an_untrusted_certificate_is_told_in_plain_words(https_server, monkeypatch):
    monkeypatch.delenv("REQUESTS_CA_BUNDLE")
    with pytest.raises(CallgateConnectionError) as info:
        callgate.get(endpoint="/v1/me")
    origin = f"https://127.0.0.1:{https_server.port}"
    assert f"failed: could not connect to {origin} over TLS: certificate verify failed" in str(info.value)
    assert info.value.cause_type is requests.exceptions.SSLError
    assert TOKEN not in str(info.value) + info.value.cause_text


class HangUpServer:
    """A loopback server that reads a request and hangs up without a reply, with a reset if asked."""

    def __init__(self, reset: bool) -> None:
        self.reset = reset
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.base_url = f"http://127.0.0.1:{self.listener.getsockname()[1]}"

    def _serve(self) -> None:
        conn, _ = self.listener.accept()
        with conn:
            conn.recv(65536)
            if self.reset:
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))

    def __enter__(self) -> "HangUpServer":
        self.thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.thread.join(timeout=5)
        self.listener.close()


@pytest.mark.parametrize(
    "reset, says", [(False, "closed the connection without replying"), (True, "was reset")]
)
def test_a_server_that_hangs_up_is_told_in_plain_words(reset, says):
    with HangUpServer(reset) as server:
        client = Callgate(server.base_url, timeout=5)
        with pytest.raises(CallgateConnectionError) as info:
            client.get(endpoint="/v1/me")
        client.close()
    assert says in str(info.value) and server.base_url in str(info.value)
    assert info.value.cause_type is requests.ConnectionError


def test_an_unknown_host_is_told_in_plain_words(monkeypatch):
    # No resolver answers on demand with "no such host" offline: the lookup fails as one would.
    def no_such_host(*args, **kwargs):
        raise socket.gaierror(socket.EAI_NONAME, "Name or service not known")

    monkeypatch.setattr(socket, "getaddrinfo", no_such_host)
    with pytest.raises(CallgateConnectionError) as info:
        Callgate("http://db.invalid:8080", timeout=5).get(endpoint="/v1/me")
    assert str(info.value) == (
        "GET http://db.invalid:8080/v1/me failed: could not connect to http://db.invalid:8080: "
        "its host name could not be resolved"
    )
    assert "Name or service not known" in info.value.cause_text


@pytest.mark.parametrize(
    "failure, says",
    [
        (requests.exceptions.ChunkedEncodingError("broken"), "http://h:1 broke off its reply"),
        (requests.ConnectionError(OSError(101, "Network is unreachable")),
         "the connection to http://h:1 failed: network is unreachable"),
        (requests.RequestException("odd"), "the request to http://h:1 failed"),
    ],
)
def test_other_failures_of_the_http_library_in_plain_words(failure, says):
    assert transport.failure_words(failure, "http://h:1/x?y") == says


# -- the whole-request deadline ----------------------------------------------------


class TrickleServer:
    """A loopback TCP server that answers each request with ``reply``, sending
    its first ``burst`` bytes at once and the rest one byte every ``pause`` s
    (over TLS with a server context ``tls``)."""

    def __init__(self, reply: bytes, burst: int, pause: float, tls=None) -> None:
        self.reply, self.burst, self.pause, self.tls = reply, burst, pause, tls
        self.stop = threading.Event()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen()
        self.listener.settimeout(0.05)
        self.thread = threading.Thread(target=self._serve, daemon=True)

    @property
    def base_url(self) -> str:
        scheme = "https" if self.tls else "http"
        return f"{scheme}://127.0.0.1:{self.listener.getsockname()[1]}"

    def _serve(self) -> None:
        while not self.stop.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            conn.settimeout(5)
            try:
                if self.tls is not None:
                    conn = self.tls.wrap_socket(conn, server_side=True)
            except OSError:
                conn.close()
                continue
            with conn:
                try:
                    head = b""
                    while b"\r\n\r\n" not in head:
                        piece = conn.recv(4096)
                        if not piece:
                            raise ConnectionResetError
                        head += piece
                    conn.sendall(self.reply[: self.burst])
                    for i in range(self.burst, len(self.reply)):
                        if self.stop.wait(self.pause):
                            return
                        conn.sendall(self.reply[i : i + 1])
                except OSError:  # the client gave up
                    continue

    def __enter__(self) -> "TrickleServer":
        self.thread.start()
        return self

    def __exit__(self, *exc: object) -> None:
        self.stop.set()
        self.thread.join(timeout=5)
        self.listener.close()


BODY = json.dumps({"pad": "x" * 40}).encode()
HEAD = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n" % len(BODY)


@pytest.mark.parametrize("scheme", ["http", "https"])
@pytest.mark.parametrize("part, burst", [("headers", 0), ("body", len(HEAD))])
def test_a_trickled_reply_ends_at_the_deadline(request, monkeypatch, part, burst, scheme):
    context = None
    if scheme == "https":
        context, ca_file = request.getfixturevalue("tls")
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", ca_file)
    # Some 60 bytes, one every 0.1 s: each wait is short, the whole takes 6 s or more.
    with TrickleServer(HEAD + BODY, burst, 0.1, context) as server:
        client = Callgate(server.base_url, timeout=1.0)
        started = time.monotonic()
        with pytest.raises(CallgateTimeoutError, match="timed out after 1 s") as info:
            client.get(endpoint="/v1/slow")
        elapsed = time.monotonic() - started
        client.close()
    assert elapsed < 4, f"a trickle in the {part} took {elapsed:.1f} s against a 1 s time-out"
    assert info.value.__context__ is None


@pytest.mark.parametrize("length", [True, False])
def test_a_reply_that_closes_the_connection_is_read_whole(length):
    head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
    if length:
        head += b"Content-Length: %d\r\n" % len(BODY)
    reply = head + b"\r\n" + BODY
    with TrickleServer(reply, len(reply), 0) as server:
        client = Callgate(server.base_url, timeout=5)
        assert client.get(endpoint="/v1/once") == json.loads(BODY)
        assert client.get(endpoint="/v1/again") == json.loads(BODY)
        client.close()


def test_the_deadline_covers_redirects(client, loopback_http):
    loopback_http.route("GET", "/v1/a", status=302, headers={"Location": "/v1/b"}, delay=0.4)
    loopback_http.route("GET", "/v1/b", json_body={}, delay=0.4)
    client.timeout = 0.6
    with pytest.raises(CallgateTimeoutError):
        client.get(endpoint="/v1/a")


def test_a_pair_limits_connecting_and_the_whole(loopback_http):
    loopback_http.route("GET", "/v1/slow", json_body={}, delay=0.8)
    assert Callgate(loopback_http.base_url, timeout=(0.5, 1.0)).get(endpoint="/v1/slow") == {}
    with pytest.raises(CallgateTimeoutError, match="after 0.7 s"):
        Callgate(loopback_http.base_url, timeout=(0.2, 0.5)).get(endpoint="/v1/slow")


# -- reply size ----------------------------------------------------------------------


@pytest.mark.parametrize("encoding", [None, "gzip"])
@pytest.mark.parametrize("size, fits", [(4096, True), (4097, False)])
def test_reply_size_limit_counts_decompressed_bytes(client, loopback_http, encoding, size, fits):
    settings.ZELKOR_API_MAX_RESPONSE_BYTES = 4096
    payload = json.dumps(["y" * (size - 4)]).encode()
    assert len(payload) == size
    headers = {"Content-Type": "application/json"}
    if encoding:
        payload = gzip.compress(payload)
        headers["Content-Encoding"] = encoding
    loopback_http.route("GET", "/v1/big", body=payload, headers=headers)
    if fits:
        assert client.get(endpoint="/v1/big") == ["y" * (size - 4)]
        return
    with pytest.raises(CallgateResponseError, match="larger than 4096 bytes") as info:
        client.get(endpoint="/v1/big")
    assert "ZELKOR_API_MAX_RESPONSE_BYTES" in str(info.value) and info.value.status_code == 200


def test_the_default_limit_is_16_mib(client, loopback_http):
    loopback_http.route("GET", "/v1/big", body=b" " * (16 * 1024 * 1024 + 1))
    with pytest.raises(CallgateResponseError, match=f"larger than {16 * 1024 * 1024} bytes"):
        client.get(endpoint="/v1/big")


def test_a_gzip_bomb_never_grows_past_the_limit(client, loopback_http):
    bomb = gzip.compress(b"[" + b" " * (64 * 1024 * 1024) + b"]", compresslevel=9)
    assert len(bomb) < 100_000
    loopback_http.route(
        "GET", "/v1/bomb", body=bomb, headers={"Content-Type": "application/json", "Content-Encoding": "gzip"}
    )
    settings.ZELKOR_API_MAX_RESPONSE_BYTES = 1024 * 1024
    tracemalloc.start()
    try:
        with pytest.raises(CallgateResponseError, match="larger than 1048576 bytes"):
            client.get(endpoint="/v1/bomb")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # Some slack for old urllib3, which inflates each compressed piece whole.
    assert peak < 8 * 1024 * 1024, f"{peak} bytes allocated for a 1 MiB limit"


@pytest.mark.parametrize(
    "raw, expected",
    [("2048", 2048), (" 10 ", 10), ("0", None), ("-5", None), ("1.5", None), ("lots", None)],
)
def test_max_response_bytes_setting(raw, expected):
    if expected is None:
        with pytest.warns(RuntimeWarning, match="ZELKOR_API_MAX_RESPONSE_BYTES"):
            parsed = Settings(environ={"ZELKOR_API_MAX_RESPONSE_BYTES": raw})
    else:
        parsed = Settings(environ={"ZELKOR_API_MAX_RESPONSE_BYTES": raw})
    assert parsed.ZELKOR_API_MAX_RESPONSE_BYTES == expected


# -- replies that cannot be decoded ------------------------------------------------------


DEEP = b"[" * 100_000 + b"]" * 100_000


@pytest.mark.parametrize(
    "status, body, encoding, error, says",
    [
        (200, DEEP, None, CallgateResponseError, "nested too deeply"),
        (500, DEEP, None, CallgateHTTPError, "nested too deeply"),
        (200, b'{"name": "\xff"}', None, CallgateResponseError, "not JSON"),
        (200, b"\x1f\x8b\x08\x00 not really gzip", "gzip", CallgateResponseError, "cannot be decompressed"),
    ],
)
def test_undecodable_replies_raise_the_clients_errors(client, loopback_http, status, body, encoding, error, says):
    headers = {"Content-Type": "application/json"}
    if encoding:
        headers["Content-Encoding"] = encoding
    loopback_http.route("GET", "/v1/odd", status=status, body=body, headers=headers)
    with pytest.raises(CallgateError) as info:
        client.get(endpoint="/v1/odd")
    assert type(info.value) is error and says in str(info.value)
    assert info.value.__context__ is None and info.value.__cause__ is None


@pytest.mark.parametrize(
    "url, bare, userinfo",
    [
        ("http://robot:pw@host:8080/api", "http://host:8080/api", "robot:pw"),
        ("https://me@example.com:p@ss@host/x?y=@z", "https://host/x?y=@z", "me@example.com:p@ss"),
        ("http://host/a@b", "http://host/a@b", None),  # an "@" past the authority is no user-info
        ("http://u:p@[::1", "http://[::1", "u:p"),  # not even a valid URL keeps it
        # No "scheme://": all before the last "@" counts, and the "@" stays so that nothing sendable is left.
        ("host:pw@name", "@name", "host:pw"),
        ("http:/u:p/w#@host/x", "@host/x", "http:/u:p/w#"),
        ("u:p@http://host", "@http://host", "u:p"),
        ("localhost:8000", "localhost:8000", None),
    ],
)
def test_user_info_is_taken_out_whole_and_put_back_as_written(url, bare, userinfo):
    split, secret = transport.split_userinfo(url)
    assert split == bare
    assert (secret and secret.get_secret_value()) == userinfo
    assert transport.with_userinfo(split, secret) == url


def test_a_client_keeps_user_info_apart_and_masks_it_in_its_repr():
    client = Callgate("http://robot:S3cret@host:1")
    assert "S3cret" not in repr(client) and "S3cret" not in repr(vars(client))
    assert "***@host:1" in repr(client)
    assert client.base_url == "http://robot:S3cret@host:1"
