"""No failure of the ``zelkor`` account commands shows the password or the SDK token to an error
reporter that prints every frame's local variables: the command runs in-process through ``main()``,
and every exception that passes through a frame of the package is formatted there, as it passes,
with ``traceback.TracebackException(..., capture_locals=True)``. The installed console script is
run on the same failures for what it prints."""

import io
import os
import sys
import traceback

import pytest

import zelkor
from tests.support.platform import EMAIL, JOINED, LOGIN, PASSWORD, PROFILE, mentions
from tests.test_cli import dead_server, write_settings, zelkor as run_script
from zelkor import cli

PACKAGE = os.path.dirname(zelkor.__file__)


class ExceptionWatch:
    """Formats, at each exception event in a frame of the package, that exception with its frames' locals."""

    def __init__(self):
        self.reports = []

    def _local(self, frame, event, arg):
        if event == "exception":
            error = arg[1]
            report = traceback.TracebackException(type(error), error, error.__traceback__, capture_locals=True)
            self.reports.append(list(report.format_exception_only()) + [
                f"{frame.name}: {name} = {value}"
                for frame in report.stack
                if frame.filename.startswith(PACKAGE)
                for name, value in (frame.locals or {}).items()
            ])
        return self._local

    def _global(self, frame, event, arg):
        return self._local if frame.f_code.co_filename.startswith(PACKAGE) else None

    def __enter__(self):
        assert sys.gettrace() is None, "another tracer runs (a debugger or coverage): the watch needs its place"
        sys.settrace(self._global)
        return self

    def __exit__(self, *exc):
        sys.settrace(None)

    def showing(self, secrets):
        return [line for report in self.reports for line in report if any(mentions(line, s) for s in secrets)]


@pytest.fixture
def tokens(platform, monkeypatch):
    """Every token the platform hands out in the test."""
    issued = []
    issue = platform.issue_token

    def recording(email):
        issued.append(issue(email))
        return issued[-1]

    monkeypatch.setattr(platform, "issue_token", recording)
    return issued


def _in_process(monkeypatch, capsys, *argv, stdin=""):
    monkeypatch.setattr(sys, "stdin", io.StringIO(stdin))
    with ExceptionWatch() as watch:
        code = cli.main(list(argv))
    printed = capsys.readouterr()
    return code, watch, printed.out + printed.err


def _unwritable_settings(monkeypatch, tmp_path):
    blocker = tmp_path / "a-file"
    blocker.write_text("")
    monkeypatch.setenv("ZELKOR_DOTENV_PATH", str(blocker / ".env"))


# How each login fails: what the server or the machine does (giving the server to log in to), and what the
# command then says.
LOGIN_FAILURES = {
    "refused connection": (lambda platform, mp, tmp: f"http://{dead_server()}", "connection refused"),
    "wrong password (401)": (lambda platform, mp, tmp: platform.base_url, "refused the email or password"),
    "server error (500)": (
        lambda platform, mp, tmp: platform.override("POST", LOGIN, {"detail": "boom"}, status=500) or platform.base_url,
        "HTTP 500",
    ),
    "profile read refused": (
        lambda platform, mp, tmp: platform.override("GET", PROFILE, {"detail": "no"}, status=403) or platform.base_url,
        "reading the profile",
    ),
    "token not saved": (
        lambda platform, mp, tmp: _unwritable_settings(mp, tmp) or platform.base_url, "cannot save the settings"
    ),
}


@pytest.mark.parametrize("failure", list(LOGIN_FAILURES))
def test_a_failed_login_keeps_password_and_token_out_of_every_frame(
    failure, platform, tokens, monkeypatch, capsys, tmp_path
):
    setup, says = LOGIN_FAILURES[failure]
    server = setup(platform, monkeypatch, tmp_path)
    password = "wrong-" + PASSWORD if failure.startswith("wrong") else PASSWORD
    code, watch, printed = _in_process(
        monkeypatch, capsys, "login", "--server", server, "--email", EMAIL, "--password-stdin", stdin=password + "\n"
    )
    assert code == cli.EXIT_FAILED and says in printed, printed
    assert watch.reports, "no exception passed through the package: the failure was not produced"
    secrets = [password, *tokens]
    assert watch.showing(secrets) == []
    assert not any(mentions(printed, s) for s in secrets), printed


@pytest.mark.parametrize("command", [["whoami"], ["logout"], ["workspaces"], ["workspaces", "select", "1"]])
@pytest.mark.parametrize("failure", ["refused connection", "token refused (401)", "server error (500)"])
def test_a_failed_command_keeps_the_token_out_of_every_frame(
    command, failure, platform, isolated_settings, monkeypatch, capsys
):
    token = platform.issue_token(EMAIL)
    if failure == "refused connection":
        server = dead_server()
    else:
        server = platform.netloc
        status = 401 if "401" in failure else 500
        for method, path in (("GET", PROFILE), ("GET", JOINED), ("POST", "/v1/sdk/users/logout")):
            platform.override(method, path, {"detail": f"no, {token}"}, status=status)
    write_settings(isolated_settings, server, token)
    from zelkor.settings import settings

    settings.reload()
    code, watch, printed = _in_process(monkeypatch, capsys, *command)
    assert code == cli.EXIT_FAILED, printed
    assert watch.reports, "no exception passed through the package: the failure was not produced"
    assert watch.showing([token]) == []
    assert not mentions(printed, token), printed


def test_the_watch_sees_a_plain_password_in_a_frame_of_the_command(isolated_settings, monkeypatch, capsys):
    # The password read as a plain str, as the login handler once held it.
    monkeypatch.setattr(cli, "_read_password", lambda args: PASSWORD)
    code, watch, _ = _in_process(monkeypatch, capsys, "login", "--server", f"http://{dead_server()}", "--email", EMAIL)
    assert code == cli.EXIT_FAILED
    assert any("password = " in line for line in watch.showing([PASSWORD]))


@pytest.mark.parametrize("failure", ["refused connection", "wrong password (401)", "server error (500)"])
def test_the_console_script_prints_no_secret_of_a_failed_login(failure, platform, tokens, monkeypatch, tmp_path):
    setup, says = LOGIN_FAILURES[failure]
    server = setup(platform, monkeypatch, tmp_path)
    password = "wrong-" + PASSWORD if failure.startswith("wrong") else PASSWORD
    done = run_script("login", "--server", server, "--email", EMAIL, "--password-stdin", stdin=password + "\n")
    assert done.returncode == cli.EXIT_FAILED and says in done.stderr, done.stderr
    assert not any(mentions(done.stdout + done.stderr, s) for s in [password, *tokens])
