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


@pytest.mark.parametrize("args, says", [
    ([], "the following arguments are required: COMMAND"),
    (["frobnicate"], "invalid choice: 'frobnicate'"),
    (["sql", "sqlite", "logs"], "argument DIALECT: invalid choice: 'sqlite'"),
    (["sql", "postgresql", "logs", "--limit", "ten"], "argument --limit: invalid int value: 'ten'"),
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
    (["verify", "s3://bucket/model", "--tracking-uri", "sqlite:///x.db"], "expected runs:/<run>/<path>"),
])
def test_bad_usage_exits_2(isolated_settings, args, says):
    done = zelkor(*args)
    assert done.returncode == 2, done.stderr
    assert "usage: zelkor" in done.stderr and says in done.stderr
    assert "hunter2" not in done.stderr and ":pw@" not in done.stderr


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


def test_a_name_the_builder_refuses_exits_1():
    done = zelkor("sql", "oracle", "inference logs")
    assert done.returncode == 1
    assert done.stderr.startswith("zelkor sql: error: Identifier 'inference logs' cannot be written unquoted")
    assert "usage:" not in done.stderr


# -------------------------------------------------------------------- verify

LOG_MODEL = """
import json, sys
from pathlib import Path
import mlflow, pandas as pd
from sklearn.linear_model import LogisticRegression

root = Path(sys.argv[1])
mlflow.set_tracking_uri(f"sqlite:///{root / 'mlflow.db'}")
experiment = mlflow.create_experiment("cli", artifact_location=(root / "artifacts").as_uri())
frame = pd.DataFrame({"a": [0.0, 1.0, 2.0, 3.0], "b": [1.0, 0.0, 1.0, 0.0]})
model = LogisticRegression().fit(frame, [0, 0, 1, 1])
with mlflow.start_run(experiment_id=experiment) as run:
    mlflow.sklearn.log_model(model, "model", pip_requirements=["scikit-learn"], registered_model_name="cli-model")
print(json.dumps({"run_id": run.info.run_id, "artifact_uri": run.info.artifact_uri, "mlflow": mlflow.__version__}))
"""

SAMPLES = {
    "predict": [[{"a": 0.5, "b": 1.0}, {"a": 2.5, "b": 0.0}, {"a": 3.0, "b": 1.0}]],
    "predict_proba": [{"a": [0.0, 3.0], "b": [1.0, 0.0]}, [{"a": 1.0, "b": 1.0}]],
}


@pytest.fixture(scope="module")
def mlflow_model(tmp_path_factory):
    """An sklearn model logged and registered (cli-model, version 1) in a local MLflow store."""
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
    model_dir = root / "artifacts" / logged["run_id"] / "artifacts" / "model"
    logged.update(
        tracking_uri=f"sqlite:///{root / 'mlflow.db'}",
        stored_bytes=sum(p.stat().st_size for p in model_dir.rglob("*") if p.is_file()),
        samples=root / "samples.json",
    )
    logged["samples"].write_text(json.dumps(SAMPLES))
    return logged


def verify(mlflow_model, uri, *extra, registry=True):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("ZELKOR_", "MLFLOW_TRACKING"))}
    env["MLFLOW_DISABLE_TELEMETRY"] = "true"
    if registry:
        # A local store reads no credentials; the size check wants a registry configured all the same.
        env["ZELKOR_MLFLOW_STORAGE_URL"] = mlflow_model["artifact_uri"]
    return zelkor("verify", uri, "--tracking-uri", mlflow_model["tracking_uri"], *extra, env=env)


@pytest.mark.ml
@pytest.mark.parametrize("uri", ["runs:/{run_id}/model", "models:/cli-model/1"])
def test_verify_a_model(mlflow_model, uri):
    done = verify(mlflow_model, uri.format(**mlflow_model), "--samples", str(mlflow_model["samples"]))
    assert done.returncode == 0, done.stdout + done.stderr
    assert done.stderr.startswith("warning: verifying runs the model's own code")
    lines = done.stdout.splitlines()
    size = mlflow_model["stored_bytes"]
    assert lines[1:3] == ["framework: sklearn", f"stored artifacts: {size} bytes"]
    assert lines[3:6] == [
        "predict[0]: ndarray of shape (3,), dtype int64",
        "predict_proba[0]: ndarray of shape (2, 2), dtype float64",
        "predict_proba[1]: ndarray of shape (1, 2), dtype float64",
    ]
    assert lines[-1] == (f"verdict: PASSED: sklearn model, {size} bytes stored, "
                         "ran predict (1 sample), predict_proba (2 samples)")


@pytest.mark.ml
@pytest.mark.parametrize("extra, registry, says", [
    pytest.param((), False, "There are no model registry: the artifact size needs the model registry's settings "
                 "ZELKOR_MLFLOW_STORAGE_URL, ZELKOR_MLFLOW_ACCESS_KEY_ID, ZELKOR_MLFLOW_SECRET_ACCESS_KEY",
                 id="no registry settings"),
    pytest.param(("--samples", "{samples}"), True, "LogisticRegression' object has no method 'transform'",
                 id="a method the model lacks"),
])
def test_verify_failures(mlflow_model, tmp_path, extra, registry, says):
    samples = tmp_path / "lacking.json"
    samples.write_text(json.dumps({"transform": [[[1.0, 2.0]]]}))
    args = [a.format(samples=samples) for a in extra]
    done = verify(mlflow_model, f"runs:/{mlflow_model['run_id']}/model", *args, registry=registry)
    assert done.returncode == 1
    verdict = done.stdout.splitlines()[-1]
    assert verdict.startswith("verdict: FAILED: ") and says in verdict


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
