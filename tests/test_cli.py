"""The ``zelkor`` command, run as the installed console script against the
loopback platform server and a local MLflow store."""

import json
import os
import socket
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

from tests.support.components import require
from tests.support.platform import EMAIL, PASSWORD, mentions
from tests.support.servers import report_server
from zelkor.settings import read_dotenv

SCRIPT = Path(sysconfig.get_path("scripts")) / ("zelkor.exe" if os.name == "nt" else "zelkor")


def zelkor(*args, stdin=None, env=None):
    """Run the installed command; the environment is the test's (isolated_settings prepared it)."""
    assert SCRIPT.exists(), f"the console script is not installed at {SCRIPT}"
    done = subprocess.run(
        [str(SCRIPT), *args], input=stdin, env=env, capture_output=True, text=True, timeout=300,
        stdin=None if stdin is not None else subprocess.DEVNULL,
    )
    assert "Traceback" not in done.stderr, done.stderr
    return done


def dead_server():
    """A loopback address where nothing listens (the port is bound, then freed)."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return f"127.0.0.1:{s.getsockname()[1]}"


def write_settings(dotenv, server, token):
    """A settings file as an earlier `zelkor login` to ``server`` left it."""
    dotenv.parent.mkdir(mode=0o700, parents=True, exist_ok=True)
    dotenv.write_text(f'ZELKOR_API_PROTOCOL="http"\nZELKOR_API_SERVER_URL="{server}"\nZELKOR_SDK_TOKEN="{token}"\n')
    dotenv.chmod(0o600)


# ------------------------------------------------------------------ accounts


def test_readme_round_trip(platform, isolated_settings):
    dotenv = isolated_settings
    server = platform.base_url
    outputs = []

    def step(*args, stdin=None, rc=0):
        done = zelkor(*args, stdin=stdin)
        outputs.append(done.stdout + done.stderr)
        assert done.returncode == rc, done.stderr
        return done.stdout

    said = step("login", "--server", server, "--email", EMAIL, "--password-stdin", stdin=PASSWORD + "\n")
    assert f"Logged in to {server} as Ada Lovelace <{EMAIL}>." in said
    saved = read_dotenv(dotenv)
    (token,) = platform.tokens
    assert saved["ZELKOR_SDK_TOKEN"] == token
    assert (saved["ZELKOR_API_PROTOCOL"], saved["ZELKOR_API_SERVER_URL"]) == ("http", platform.netloc)
    if os.name == "posix":
        assert dotenv.stat().st_mode & 0o077 == 0

    profile = step("whoami").splitlines()
    assert f"server: {server}" in profile and f"email: {EMAIL}" in profile and "name: Ada Lovelace" in profile

    listing = step("workspaces")
    assert [line.split()[:3] for line in listing.splitlines()[1:3]] == [
        ["1", "MyWorkspace", "owner"], ["2", "Research", "member"]]
    assert "No workspace is selected" in listing

    assert "Selected workspace 2 (Research)" in step("workspaces", "select", "2")
    assert read_dotenv(dotenv)["ZELKOR_WORKSPACE_ID"] == "2"
    marked = [line.split()[:2] for line in step("workspaces").splitlines() if line.startswith("*")]
    assert marked == [["*", "2"]]

    assert "Logged out" in step("logout")
    assert platform.tokens == {}
    assert "ZELKOR_SDK_TOKEN" not in read_dotenv(dotenv)
    assert "zelkor login" in zelkor("whoami").stderr

    for text in outputs:
        assert not mentions(text, PASSWORD) and not mentions(text, token)


@pytest.mark.parametrize("case", ["wrong password", "server down"])
def test_login_failures(platform, isolated_settings, case):
    if case == "wrong password":
        server, password, reason = platform.base_url, "not " + PASSWORD, "refused the email or password (HTTP 401)"
    else:
        server = f"http://{dead_server()}"
        password, reason = PASSWORD, "failed"
    done = zelkor("login", "--server", server, "--email", EMAIL, "--password-stdin", stdin=password + "\n")
    assert done.returncode == 1
    assert f"login to {server}: " in done.stderr and reason in done.stderr
    assert not mentions(done.stdout + done.stderr, password)
    assert not isolated_settings.exists()  # nothing saved


@pytest.mark.parametrize("status", [401, 500])
def test_a_login_whose_profile_read_is_refused_fails(platform, isolated_settings, status):
    platform.override("GET", "/v1/sdk/users/user_profile", {"detail": "no"}, status=status)
    done = zelkor("login", "--server", platform.base_url, "--email", EMAIL, "--password-stdin", stdin=PASSWORD + "\n")
    assert done.returncode == 1
    assert "Logged in" not in done.stdout
    (message,) = done.stderr.splitlines()
    assert message.startswith("zelkor login: error: reading the profile: ")
    assert message.endswith("the new token has been logged out again")
    assert platform.tokens == {} and not isolated_settings.exists()


def test_warnings_are_one_line_messages_of_the_command(platform, isolated_settings):
    write_settings(isolated_settings, platform.netloc, platform.issue_token(EMAIL))
    done = zelkor("whoami", env=dict(os.environ, ZELKOR_API_TIMEOUT="soon"))
    assert done.returncode == 0, done.stderr
    assert done.stderr.splitlines() == [
        "zelkor whoami: warning: ignoring ZELKOR_API_TIMEOUT='soon': expected a positive number of seconds"]


def test_whoami_escapes_what_the_server_sent(platform, isolated_settings):
    profile = {"name": "Ada\nserver: https://evil.example\r\t\u202etxt.exe", "email": "a\x1b[2J@x\u2066"}
    platform.override("GET", "/v1/sdk/users/user_profile", {"user": profile})
    write_settings(isolated_settings, platform.netloc, platform.issue_token(EMAIL))
    done = zelkor("whoami")
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert "name: Ada\\x0aserver: https://evil.example\\x0d\\x09\\u202etxt.exe" in lines
    assert "email: a\\x1b[2J@x\\u2066" in lines
    assert [line for line in lines if line.startswith("server:")] == [f"server: {platform.base_url}"]
    assert not any(c in done.stdout for c in "\x1b\r\t\u202e\u2066")


@pytest.mark.skipif(os.name != "posix", reason="the settings file's ownership rules are POSIX ones")
def test_a_login_that_cannot_be_saved_logs_the_token_out(platform, isolated_settings):
    isolated_settings.parent.mkdir(mode=0o700)
    isolated_settings.parent.chmod(0o770)  # a folder others may write to: the save refuses it
    done = zelkor("login", "--server", platform.base_url, "--email", EMAIL, "--password-stdin", stdin=PASSWORD + "\n")
    assert done.returncode == 1
    assert "cannot save the settings" in done.stderr and "the new token has been logged out again" in done.stderr
    assert platform.tokens == {} and not isolated_settings.exists()


def test_a_refused_token_says_to_log_in(platform, isolated_settings):
    write_settings(isolated_settings, platform.netloc, "a-token-the-server-forgot")
    for command in (["whoami"], ["workspaces"]):
        done = zelkor(*command)
        assert done.returncode == 1
        assert "HTTP 401" in done.stderr and done.stderr.rstrip().endswith("; run `zelkor login`")
        assert "a-token-the-server-forgot" not in done.stderr


def test_logout_with_the_server_down_still_forgets_the_token(isolated_settings):
    write_settings(isolated_settings, dead_server(), "tok-123456")
    done = zelkor("logout")
    assert done.returncode == 1
    assert "may still be valid on the server" in done.stderr and "tok-123456" not in done.stderr
    assert "ZELKOR_SDK_TOKEN" not in read_dotenv(isolated_settings)


def test_selecting_a_workspace_not_joined_is_refused(platform, isolated_settings):
    write_settings(isolated_settings, platform.netloc, platform.issue_token(EMAIL))
    done = zelkor("workspaces", "select", "99")
    assert done.returncode == 1
    assert "workspace 99 is not one you have joined (joined: 1, 2)" in done.stderr
    assert "ZELKOR_WORKSPACE_ID" not in read_dotenv(isolated_settings)


# --------------------------------------------------------------------- usage


@pytest.mark.parametrize("command", [[], ["login"], ["logout"], ["whoami"], ["workspaces"],
                                     ["workspaces", "select"], ["sql"], ["verify"]])
def test_help_on_every_command(command):
    done = zelkor(*command, "--help")
    assert done.returncode == 0
    assert done.stdout.startswith(" ".join(["usage: zelkor", *command]))
    text = " ".join(done.stdout.split())
    assert "Exit status: 0 success; 1 a failed check or request; 2 anything refused before a request" in text


@pytest.mark.parametrize("args, says", [
    ([], "the following arguments are required: COMMAND"),
    (["frobnicate"], "invalid choice: 'frobnicate'"),
    (["sql", "sqlite", "logs"], "argument DIALECT: invalid choice: 'sqlite'"),
    (["sql", "postgresql", "logs", "--limit", "ten"], "argument --limit: invalid int value: 'ten'"),
    # Values the builder refuses are refused before anything runs, like the others.
    (["sql", "postgresql", "logs", "--limit", "-1"], "limit"),
    (["sql", "postgresql", ""], "empty"),
    (["sql", "oracle", "inference logs"], "Identifier 'inference logs' cannot be written unquoted"),
    (["sql", "postgresql", "logs", "--lim", "3"], "unrecognized arguments: --lim 3"),  # no prefix matching
    (["sql", "postgresql", "logs", "--filter", "status", "is", "200"], "--filter status is 200: match_type:"),
    (["sql", "postgresql", "logs", "--filter", "status", "eq", "[200]"], "--filter status eq [200]: match_value:"),
    (["sql", "postgresql", "logs", "--sort", "id", "UP"], "--sort id UP: order_type:"),
    (["sql", "postgresql"], "give TABLE, or --schema TABLE"),
    (["sql", "postgresql", "--schema", "logs", "--limit", "3"], "--schema TABLE takes no TABLE"),
    (["workspaces", "select", "two"], "argument ID: invalid int value: 'two'"),
    (["login", "--server", "http://127.0.0.1:9", "--email", EMAIL], "pipe the password in with --password-stdin"),
    (["login", "--email", EMAIL, "--password", "hunter2"], "the password is not taken as an argument"),
    (["login", "--server", "ftp://example.com", "--email", EMAIL], "expected http(s)://host[:port][/prefix]"),
    (["login", "--server", "https://ada:pw@example.com", "--email", EMAIL], "must not hold credentials"),
    (["verify", "s3://bucket/model", "--tracking-uri", "sqlite:///x.db"],
     "a s3: URI is not verified (its model code would come from elsewhere); expected runs:/<run>/<path>, "
     "models:/<name>/<version>, models:/<name>@<alias>, models:/m-<id>, a file: URI or a local folder"),
    (["verify", "https://example.com/model", "--tracking-uri", "sqlite:///x.db"], "a https: URI is not verified"),
    (["verify", "file://otherhost/srv/model"], "file://otherhost/srv/model: not a local file URI"),
    (["verify", "runs:/0123/model", "--tracking-uri", "sqlite:///x.db", "--samples", "/nonexistent/s.json"],
     "--samples /nonexistent/s.json: No such file or directory"),
])
def test_bad_usage_exits_2(isolated_settings, args, says):
    done = zelkor(*args)
    assert done.returncode == 2, done.stderr
    assert "usage: zelkor" in done.stderr and says in done.stderr
    assert "hunter2" not in done.stderr and ":pw@" not in done.stderr


@pytest.mark.parametrize("args, says", [
    # Prefix matching would make --passw the password option (and an ambiguous
    # one would print itself); unknown options are named without their value.
    (["--passw=hunter2"], "unrecognized arguments: --passw=..."),
    (["--pass=hunter2"], "unrecognized arguments: --pass=..."),
    (["--password-stdin=hunter2"], "argument --password-stdin: ignored explicit argument (not repeated)"),
    (["--pasword", "hunter2"], "unrecognized arguments: --pasword (a word, not repeated)"),
    (["--password=hunter2"], "the password is not taken as an argument"),
])
def test_login_usage_errors_never_repeat_a_password(isolated_settings, args, says):
    done = zelkor("login", "--email", EMAIL, *args)
    assert done.returncode == 2, done.stderr
    assert says in done.stderr
    assert "hunter2" not in done.stdout + done.stderr


def test_sql_escapes_control_characters_of_its_arguments():
    name = "logs\x1b]0;pwn\x07\x9b2J\u202e\nDROP"
    done = zelkor("sql", "postgresql", name, "--filter", "c\tx", "eq", '"v\u2067"')
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        'SELECT * FROM "logs\\x1b]0;pwn\\x07\\x9b2J\\u202e\\x0aDROP" WHERE "c\\x09x" = :filter_value_0',
        '-- parameters: {"filter_value_0": "v\\u2067"}',
    ]
    # The builder's own line breaks stay line breaks.
    schema = zelkor("sql", "postgresql", "--schema", "a\nb")
    assert schema.returncode == 0 and "table_name = 'a\\x0ab'" in schema.stdout
    assert len(schema.stdout.splitlines()) > 3
    # JSON keeps the exact text, in escapes that JSON readers turn back.
    as_json = zelkor("sql", "postgresql", name, "--json")
    assert as_json.returncode == 0 and not any(c in as_json.stdout for c in "\x1b\x07\x9b\u202e")
    assert json.loads(as_json.stdout)["sql"] == f'SELECT * FROM "{name}"'


def test_commands_other_than_verify_leave_mlflow_unloaded():
    code = ("import sys; from zelkor.cli import main; main(['sql', 'postgresql', 't']); "
            "print(sorted({m.split('.')[0] for m in sys.modules} & {'mlflow', 'boto3', 'pandas', 'numpy'}))")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "[]"


# ----------------------------------------------------------------------- sql


def test_sql_of_the_readme():
    done = zelkor("sql", "postgresql", "logs", "--filter", "status", "eq", "200",
                  "--sort", "created_at", "DESC", "--limit", "10")
    assert done.returncode == 0, done.stderr
    assert done.stdout == (
        'SELECT * FROM "logs" WHERE "status" = :filter_value_0 ORDER BY "created_at" DESC LIMIT 10\n'
        '-- parameters: {"filter_value_0": 200}\n'
    )


def test_filter_values_are_json_when_they_parse():
    done = zelkor("sql", "mysql", "logs", "--json", "--filter", "status", "eq", "200",
                  "--filter", "ok", "eq", "true", "--filter", "code", "eq", '"200"',
                  "--filter", "path", "like", "predict", "--offset", "5")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout) == {
        "sql": "SELECT * FROM `logs` WHERE `status` = :filter_value_0 AND `ok` = :filter_value_1 "
               "AND `code` = :filter_value_2 AND `path` LIKE :filter_value_3 LIMIT 18446744073709551615 OFFSET 5",
        "parameters": {"filter_value_0": 200, "filter_value_1": True, "filter_value_2": "200",
                       "filter_value_3": "%predict%"},
    }


def test_schema_query_is_the_builders():
    from zelkor.inference_services.dialectory import DBQueryBuilderFactory

    done = zelkor("sql", "postgresql", "--schema", "logs")
    assert done.returncode == 0, done.stderr
    expected = DBQueryBuilderFactory.get_builder("postgresql").build_schema_query("logs")
    assert done.stdout == expected.lstrip("\n").rstrip() + "\n"


# -------------------------------------------------------------------- verify

LOG_MODEL = """
import json, sys
from pathlib import Path
from urllib.parse import urlparse
from urllib.request import url2pathname
import mlflow, pandas as pd
from sklearn.linear_model import LogisticRegression

root = Path(sys.argv[1])
mlflow.set_tracking_uri(f"sqlite:///{root / 'mlflow.db'}")
experiment = mlflow.create_experiment("cli", artifact_location=(root / "artifacts").as_uri())
frame = pd.DataFrame({"a": [0.0, 1.0, 2.0, 3.0], "b": [1.0, 0.0, 1.0, 0.0]})
model = LogisticRegression().fit(frame, [0, 0, 1, 1])
named = {"name" if int(mlflow.__version__.split(".")[0]) >= 3 else "artifact_path": "model"}
with mlflow.start_run(experiment_id=experiment) as run:
    info = mlflow.sklearn.log_model(model, **named, pip_requirements=["scikit-learn"],
                                    registered_model_name="cli-model")
mlflow.MlflowClient().set_registered_model_alias("cli-model", "champion", 1)
# Where MLflow itself put the files: in the run on MLflow 2, in a place of the model's own on MLflow 3.
location = info.artifact_path if ":/" in info.artifact_path else run.info.artifact_uri + "/" + info.artifact_path
print(json.dumps({"run_id": run.info.run_id, "model_uri": info.model_uri, "mlflow": mlflow.__version__,
                  "folder": url2pathname(urlparse(location).path)}))
"""

SAMPLES = {
    "predict": [[{"a": 0.5, "b": 1.0}, {"a": 2.5, "b": 0.0}, {"a": 3.0, "b": 1.0}]],
    "predict_proba": [{"a": [0.0, 3.0], "b": [1.0, 0.0]}, [{"a": 1.0, "b": 1.0}]],
}


def expected_size_text(size):
    for power, unit in enumerate(["KiB", "MiB", "GiB"], start=1):
        if size < 1024 ** (power + 1):
            return f"{size:,} bytes ({size / 1024 ** power:.1f} {unit})"
    raise AssertionError(size)


@pytest.fixture(scope="module")
def mlflow_model(tmp_path_factory):
    """An sklearn model logged and registered (cli-model, version 1, alias champion) in a local MLflow store."""
    try:
        import sklearn  # noqa: F401  (the logging script's; checked here for a clear skip)
    except ImportError as exc:
        require("scikit-learn", str(exc))
    root = tmp_path_factory.mktemp("cli-mlflow")
    done = subprocess.run([sys.executable, "-c", LOG_MODEL, str(root)], capture_output=True, text=True,
                          timeout=300, env=dict(os.environ, MLFLOW_DISABLE_TELEMETRY="true"))
    assert done.returncode == 0, done.stderr
    logged = json.loads(done.stdout.splitlines()[-1])
    report_server("MLflow", f"{logged['mlflow']} (sqlite tracking store)")
    folder = Path(logged["folder"])
    assert (folder / "MLmodel").is_file(), folder
    logged.update(
        tracking_uri=f"sqlite:///{root / 'mlflow.db'}",
        stored_bytes=sum(p.stat().st_size for p in folder.rglob("*") if p.is_file()),
        samples=root / "samples.json",
        folder_uri=folder.as_uri(),
    )
    logged["samples"].write_text(json.dumps(SAMPLES))
    return logged


def verify(tracking_uri, uri, *extra, registry=None):
    """``zelkor verify`` with no settings of the model registry but ``registry``'s."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ZELKOR_", "MLFLOW_TRACKING"))}
    env["MLFLOW_DISABLE_TELEMETRY"] = "true"
    env.update(registry or {})
    return zelkor("verify", uri, "--tracking-uri", tracking_uri, *extra, env=env)


@pytest.mark.ml
@pytest.mark.mlflow_majors
@pytest.mark.parametrize("uri", ["runs:/{run_id}/model", "models:/cli-model/1", "models:/cli-model@champion",
                                 "{model_uri}", "{folder}", "{folder_uri}"])
def test_verify_a_model_with_nothing_to_configure(mlflow_model, uri):
    done = verify(mlflow_model["tracking_uri"], uri.format(**mlflow_model), "--samples", str(mlflow_model["samples"]))
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stderr.startswith("warning: verifying runs the model's own code")
    lines = done.stdout.splitlines()
    size = expected_size_text(mlflow_model["stored_bytes"])
    assert lines[1:3] == ["framework: sklearn", f"stored artifacts: {size}"]
    assert lines[3:6] == [
        "predict[0]: ndarray of shape (3,), dtype int64",
        "predict_proba[0]: ndarray of shape (2, 2), dtype float64",
        "predict_proba[1]: ndarray of shape (1, 2), dtype float64",
    ]
    assert lines[-1] == (f"verdict: PASSED: sklearn model, {size} stored, "
                         "ran predict (1 sample), predict_proba (2 samples)")


@pytest.mark.ml
@pytest.mark.mlflow_majors
@pytest.mark.parametrize("uri, says", [
    ("runs:/{run_id}/model", "LogisticRegression' object has no method 'transform'"),
    ("models:/cli-model/404", "MLflow cannot read models:/cli-model/404: Model Version (name=cli-model, version=404) "
                              "not found"),
    ("models:/m-0123456789abcdef", "MLflow cannot read models:/m-0123456789abcdef: "),
    ("{folder}-absent", "MLflow cannot read "),
])
def test_verify_failures_exit_1_with_one_line(mlflow_model, tmp_path, uri, says):
    samples = tmp_path / "lacking.json"
    samples.write_text(json.dumps({"transform": [[[1.0, 2.0]]]}))
    done = verify(mlflow_model["tracking_uri"], uri.format(**mlflow_model), "--samples", str(samples))
    assert done.returncode == 1, done.stdout + done.stderr
    verdict = done.stdout.splitlines()[-1]
    assert verdict.startswith("verdict: FAILED: ") and says in verdict


@pytest.mark.ml
@pytest.mark.mlflow_majors
def test_verify_a_model_in_an_object_store_needs_its_settings(model_factory, mlflow_store, s3_server, measure):
    model = model_factory("sklearn", "s3", s3_server)
    tracking_uri = f"sqlite:///{mlflow_store.root / 'mlflow.db'}"
    done = verify(tracking_uri, model.info.model_uri)
    assert done.returncode == 1
    verdict = done.stdout.splitlines()[-1]
    assert verdict.startswith("verdict: FAILED: the model's artifacts are not on this machine (s3://")
    assert ("needs the object store's endpoint and credentials, the model registry's settings "
            "ZELKOR_MLFLOW_STORAGE_URL, ZELKOR_MLFLOW_ACCESS_KEY_ID, ZELKOR_MLFLOW_SECRET_ACCESS_KEY") in verdict

    registry = {"ZELKOR_MLFLOW_STORAGE_URL": s3_server.endpoint_url,
                "ZELKOR_MLFLOW_ACCESS_KEY_ID": s3_server.access_key_id,
                "ZELKOR_MLFLOW_SECRET_ACCESS_KEY": s3_server.secret_access_key}
    done = verify(tracking_uri, model.info.model_uri, registry=registry)
    assert done.returncode == 0, done.stdout + done.stderr
    size = sum(measure(model.stored_uri, s3_server).values())
    assert f"stored artifacts: {expected_size_text(size)}" in done.stdout.splitlines()
    assert s3_server.secret_access_key not in done.stdout + done.stderr


@pytest.mark.parametrize("size, text", [
    (0, "0 bytes"), (1023, "1,023 bytes"), (1024, "1,024 bytes (1.0 KiB)"),
    (204780948, "204,780,948 bytes (195.3 MiB)"), (3 * 1024 ** 4, "3,298,534,883,328 bytes (3.0 TiB)"),
])
def test_sizes_read_in_binary_units(size, text):
    from zelkor.cli import size_text

    assert size_text(size) == text


def test_verify_without_the_mlflow_extra(tmp_path):
    # boto3 is installed on every leg; a None entry makes importing it fail as
    # a plain install (no extra) does.
    code = textwrap.dedent("""
        import sys
        sys.modules["boto3"] = None
        from zelkor.cli import main
        sys.exit(main(["verify", "runs:/0123/model", "--tracking-uri", sys.argv[1]]))
    """)
    done = subprocess.run([sys.executable, "-c", code, f"sqlite:///{tmp_path / 'x.db'}"],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1
    assert "Traceback" not in done.stderr
    assert done.stderr.splitlines()[-1] == (
        'zelkor verify: error: model verification needs the "mlflow" extra (boto3 is not installed): '
        'pip install "zelkor[mlflow]"'
    )


def test_the_command_masks_all_of_a_urls_user_info():
    from zelkor.cli import _Console

    # The user-info runs to the last "@" of the authority: an email as the user name hides nothing.
    shown = _Console().clean("could not reach https://me@example.com:hunter2@host/x and http://a:b@c")
    assert shown == "could not reach https://***@host/x and http://***@c"
