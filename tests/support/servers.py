"""Real PostgreSQL and MariaDB servers, started from Debian's binaries.

Each server lives in a private temporary directory (data, unix socket,
log), listens on a free loopback port, authenticates a test user with a
random password, and is stopped when the session ends, however it ends.
As root, the servers run under a system account, since neither should run
as root (PostgreSQL refuses to).
"""

import ctypes
import functools
import glob
import importlib.util
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

import pytest

from tests.support.components import require

__all__ = ["report_server", "postgres_url", "mariadb_server", "mariadb_url"]

START_TIMEOUT = 90.0
STOP_TIMEOUT = 30.0
PORT_ATTEMPTS = 3

TEST_USER = "zelkor"
TEST_DATABASE = "zelkor_test"

if sys.platform.startswith("linux"):
    _libc = ctypes.CDLL(None, use_errno=True)
    _PR_SET_PDEATHSIG = 1
else:
    _libc = None


def _die_with_parent(sig):
    """preexec_fn: the server gets ``sig`` if pytest dies before stopping it.

    Runs in the child after the switch of user, which would otherwise clear
    the setting. The library was loaded in the parent; the child only calls.
    """
    if _libc is None:
        return None

    def set_pdeathsig():
        _libc.prctl(_PR_SET_PDEATHSIG, int(sig), 0, 0, 0)

    return set_pdeathsig


def _free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _find_program(name, extra_dirs=()):
    path = os.pathsep.join([os.environ.get("PATH", ""), *extra_dirs])
    return shutil.which(name, path=path)


# The run's summary lists what the session started (these servers, the MLflow
# store and the S3 server); tools/run_tests.py names the file in this variable
# and prints its line per leg.
REPORT_ENV = "ZELKOR_SERVERS_REPORT"
_reported = {}  # server name -> its version, or why it did not run


def report_server(name, version=None, *, missing=None):
    """Note a server (or store) this session started and its version, or why it could not."""
    _reported[name] = version if missing is None else f"not available ({missing})"


def _servers_line():
    started = ", ".join(f"{name} {what}" for name, what in _reported.items())
    return started or "none started"


def pytest_terminal_summary(terminalreporter):
    terminalreporter.write_line(f"servers: {_servers_line()}")


def pytest_sessionfinish(session):
    path = os.environ.get(REPORT_ENV)
    if path:
        with open(path, "w", encoding="utf-8") as f:
            f.write(_servers_line() + "\n")


def _unavailable(server, component, reason):
    report_server(server, missing=f"{component}: {reason}")
    require(component, reason)


def _need_module(module, component, server):
    if importlib.util.find_spec(module) is None:
        _unavailable(server, component, f"the Python package providing '{module}' is not installed")


class ServerError(RuntimeError):
    pass


class _PortInUse(ServerError):
    pass


class _ServerDir:
    """A private directory and one long-running process, owned by ``account``.

    ``account`` is a pwd entry to run as (when we are root) or None to run
    as ourselves.
    """

    def __init__(self, name, account):
        self.name = name
        self.account = account
        # As root, TMPDIR may be a folder the service account cannot enter.
        parent = "/tmp" if account is not None else None
        self.path = tempfile.mkdtemp(prefix=f"zelkor-{name}-", dir=parent)
        self._own(self.path)
        self.proc = None
        self.log_path = None

    def _own(self, path):
        if self.account is not None:
            os.chown(path, self.account.pw_uid, self.account.pw_gid)

    def sub(self, *parts, mkdir=False):
        path = os.path.join(self.path, *parts)
        if mkdir:
            os.mkdir(path, 0o700)
            self._own(path)
        return path

    def write_private(self, name, text):
        path = self.sub(name)
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        self._own(path)
        return path

    def _popen_kwargs(self):
        kwargs = {
            "cwd": self.path,
            # A clean environment: no PG*/MYSQL* variables or option files of
            # the developer's can reach the servers.
            "env": {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": self.path, "LC_ALL": "C"},
            "stdin": subprocess.DEVNULL,
        }
        if self.account is not None:
            kwargs.update(user=self.account.pw_uid, group=self.account.pw_gid, extra_groups=[])
        return kwargs

    def run(self, argv):
        """Run a setup command to completion; raise with its output on failure."""
        result = subprocess.run(
            argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **self._popen_kwargs()
        )
        if result.returncode != 0:
            raise ServerError(
                f"{self.name}: {os.path.basename(argv[0])} exited with {result.returncode}:\n{result.stdout}"
            )

    def start(self, argv, death_signal):
        self.log_path = self.sub(f"server-{int(time.monotonic() * 1000)}.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(
                argv,
                stdout=log,
                stderr=subprocess.STDOUT,
                preexec_fn=_die_with_parent(death_signal),
                **self._popen_kwargs(),
            )

    def log_tail(self, lines=40):
        if not self.log_path:
            return ""
        try:
            with open(self.log_path, errors="replace") as f:
                return "".join(f.readlines()[-lines:])
        except OSError:
            return ""

    def wait_ready(self, probe, port_in_use_pattern):
        """Call ``probe()`` until it returns without raising.

        Raises _PortInUse if the server exited because another process took
        its port, ServerError if it exited otherwise or never became ready.
        """
        deadline = time.monotonic() + START_TIMEOUT
        last_error = None
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                tail = self.log_tail()
                cls = _PortInUse if re.search(port_in_use_pattern, tail) else ServerError
                raise cls(f"{self.name} exited with {self.proc.returncode} while starting:\n{tail}")
            try:
                probe()
                return
            except Exception as exc:  # the driver's "not yet" comes in many types
                last_error = exc
                time.sleep(0.1)
        self.stop_process(signal.SIGKILL)
        raise ServerError(
            f"{self.name} not ready after {START_TIMEOUT:.0f}s (last error: {last_error!r}):\n{self.log_tail()}"
        )

    def stop_process(self, sig):
        proc, self.proc = self.proc, None
        if proc is None or proc.poll() is not None:
            return
        proc.send_signal(sig)
        try:
            proc.wait(STOP_TIMEOUT)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def _service_account(preferred):
    """The account to run a server as: None unless we are root."""
    if not hasattr(os, "geteuid") or os.geteuid() != 0:
        return None
    import pwd  # POSIX only, and needed only here

    for name in (preferred, "nobody"):
        try:
            return pwd.getpwnam(name)
        except KeyError:
            continue
    raise ServerError(f"running as root and neither '{preferred}' nor 'nobody' exists to run the server as")


def _start_with_free_port(server, launch, probe_for_port, port_in_use_pattern):
    """Start on a free port, retrying when another process takes it first."""
    for attempt in range(PORT_ATTEMPTS):
        port = _free_port()
        launch(port)
        try:
            server.wait_ready(functools.partial(probe_for_port, port), port_in_use_pattern)
            return port
        except _PortInUse:
            if attempt == PORT_ATTEMPTS - 1:
                raise
    raise AssertionError("unreachable")


def _postgres_bindir():
    found = glob.glob("/usr/lib/postgresql/*/bin/initdb")
    if not found:
        return None

    def major(path):
        version = path.split(os.sep)[-3]
        return int(version) if version.isdigit() else -1

    return os.path.dirname(max(found, key=major))


def _new_password():
    # token_urlsafe is [A-Za-z0-9_-]: safe inside a quoted SQL literal and
    # in a URL without escaping.
    return secrets.token_urlsafe(24)


@pytest.fixture(scope="session")
def postgres_url():
    """SQLAlchemy URL of a database on a real PostgreSQL server of this session."""
    bindir = _postgres_bindir()
    if bindir is None:
        _unavailable("PostgreSQL", "PostgreSQL server",
                     "no /usr/lib/postgresql/*/bin/initdb (Debian package postgresql)")
    _need_module("sqlalchemy", "SQLAlchemy", "PostgreSQL")
    _need_module("psycopg2", "psycopg2", "PostgreSQL")
    import psycopg2
    import sqlalchemy

    server = _ServerDir("postgres", _service_account("postgres"))
    password = _new_password()
    try:
        pwfile = server.write_private("pwfile", password + "\n")
        data = server.sub("data")
        sockets = server.sub("sockets", mkdir=True)
        server.run([
            os.path.join(bindir, "initdb"), "-D", data, "-U", TEST_USER, f"--pwfile={pwfile}",
            "--auth=scram-sha-256", "--no-locale", "--encoding=UTF8", "--no-sync",
        ])
        os.remove(pwfile)

        def launch(port):
            server.start([
                os.path.join(bindir, "postgres"), "-D", data, "-p", str(port),
                "-c", "listen_addresses=127.0.0.1",
                "-c", f"unix_socket_directories={sockets}",
                "-c", "unix_socket_permissions=0700",
                # A throwaway cluster: durability only costs time here.
                "-c", "fsync=off", "-c", "synchronous_commit=off", "-c", "full_page_writes=off",
                "-c", "max_connections=50",
            ], death_signal=signal.SIGQUIT)

        def probe(port):
            conn = psycopg2.connect(
                host="127.0.0.1", port=port, user=TEST_USER, password=password,
                dbname="postgres", connect_timeout=2,
            )
            conn.close()

        port = _start_with_free_port(server, launch, probe, r"could not (bind|create listen socket)|in use")

        conn = psycopg2.connect(host="127.0.0.1", port=port, user=TEST_USER, password=password, dbname="postgres")
        try:
            conn.autocommit = True
            with conn.cursor() as cur:
                cur.execute(f"CREATE DATABASE {TEST_DATABASE}")
                cur.execute("SHOW server_version")
                report_server("PostgreSQL", cur.fetchone()[0])
        finally:
            conn.close()

        yield sqlalchemy.engine.URL.create(
            "postgresql+psycopg2", username=TEST_USER, password=password,
            host="127.0.0.1", port=port, database=TEST_DATABASE,
        )
    except ServerError:
        report_server("PostgreSQL", missing="it did not start; the errors above say why")
        raise
    finally:
        # SIGINT is PostgreSQL's fast shutdown: open sessions are ended.
        server.stop_process(signal.SIGINT)
        server.remove()


def _mariadb_programs():
    sbin = ("/usr/sbin", "/usr/local/sbin")
    server = _find_program("mariadbd", sbin) or _find_program("mysqld", sbin)
    install_db = _find_program("mariadb-install-db", sbin) or _find_program("mysql_install_db", sbin)
    return server, install_db


class MariaDBServer:
    """The session's MariaDB server.

    ``url`` is the SQLAlchemy URL of its test database; ``file_folder`` the
    one folder its secure_file_priv lets it write files in (INTO OUTFILE),
    which stays empty unless a test writes there on purpose.
    """

    def __init__(self, url, file_folder):
        self.url = url
        self.file_folder = file_folder

    def connect(self, charset="utf8mb4", multi_statements=True):
        """A PyMySQL connection in autocommit, in ``charset``; with
        ``multi_statements`` the server runs every statement of a text."""
        import pymysql
        from pymysql.constants import CLIENT

        return pymysql.connect(
            host=self.url.host, port=self.url.port, user=self.url.username, password=self.url.password,
            database=self.url.database, charset=charset, autocommit=True,
            client_flag=CLIENT.MULTI_STATEMENTS if multi_statements else 0,
        )

    def files(self):
        """What the server has written into its file folder."""
        return sorted(os.listdir(self.file_folder))


@pytest.fixture(scope="session")
def mariadb_url(mariadb_server):
    """SQLAlchemy URL of a database on a real MariaDB server of this session."""
    return mariadb_server.url


@pytest.fixture(scope="session")
def mariadb_server():
    """The real MariaDB server of this session (see MariaDBServer)."""
    mariadbd, install_db = _mariadb_programs()
    if mariadbd is None or install_db is None:
        _unavailable("MariaDB", "MariaDB server",
                     "mariadbd or mariadb-install-db not found (Debian package mariadb-server)")
    _need_module("sqlalchemy", "SQLAlchemy", "MariaDB")
    _need_module("pymysql", "PyMySQL", "MariaDB")
    import pymysql
    import sqlalchemy

    server = _ServerDir("mariadb", _service_account("mysql"))
    password = _new_password()
    try:
        data = server.sub("data", mkdir=True)
        tmp = server.sub("tmp", mkdir=True)
        files = server.sub("files", mkdir=True)
        sock = os.path.join(server.sub("sockets", mkdir=True), "mariadb.sock")
        server.run([
            install_db, "--no-defaults", f"--datadir={data}", "--skip-test-db",
            "--auth-root-authentication-method=socket", "--skip-name-resolve",
        ])
        # Run once at start-up with full rights, before clients are served:
        # the only way to make a password user without a client that can
        # already log in.
        init_file = server.write_private("init.sql", (
            f"CREATE DATABASE {TEST_DATABASE} CHARACTER SET utf8mb4;\n"
            f"CREATE USER '{TEST_USER}'@'127.0.0.1' IDENTIFIED BY '{password}';\n"
            f"GRANT ALL PRIVILEGES ON *.* TO '{TEST_USER}'@'127.0.0.1';\n"
        ))

        def launch(port):
            server.start([
                mariadbd, "--no-defaults", f"--datadir={data}", f"--socket={sock}",
                f"--port={port}", "--bind-address=127.0.0.1", "--skip-name-resolve",
                f"--pid-file={server.sub('mariadb.pid')}", f"--tmpdir={tmp}",
                f"--init-file={init_file}", f"--secure-file-priv={files}",
                # Debian's defaults for text; a throwaway server needs no durability.
                "--character-set-server=utf8mb4", "--collation-server=utf8mb4_general_ci",
                "--innodb-buffer-pool-size=64M", "--innodb-flush-log-at-trx-commit=0",
                "--innodb-doublewrite=0", "--skip-log-bin",
            ], death_signal=signal.SIGTERM)

        def connect(port):
            return pymysql.connect(
                host="127.0.0.1", port=port, user=TEST_USER, password=password,
                database=TEST_DATABASE, connect_timeout=2,
            )

        port = _start_with_free_port(server, launch, lambda port: connect(port).close(),
                                     r"Address already in use|Bind on TCP/IP port")
        os.remove(init_file)
        conn = connect(port)
        try:
            with conn.cursor() as cur:
                cur.execute("SELECT VERSION()")
                report_server("MariaDB", cur.fetchone()[0])
        finally:
            conn.close()

        yield MariaDBServer(sqlalchemy.engine.URL.create(
            "mysql+pymysql", username=TEST_USER, password=password,
            host="127.0.0.1", port=port, database=TEST_DATABASE,
            query={"charset": "utf8mb4"},
        ), files)
    except ServerError:
        report_server("MariaDB", missing="it did not start; the errors above say why")
        raise
    finally:
        server.stop_process(signal.SIGTERM)
        server.remove()
