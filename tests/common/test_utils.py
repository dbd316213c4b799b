"""zelkor.common.utils.save_settings_to_dotenv: atomic, owner-only, in place, round trip.

Also: what a save writes (only what the process set), the shell-safe form of
values, line endings, the refusal of files other users control, and
concurrent saves from many processes.
"""

import json
import os
import shutil
import stat
import subprocess
import sys
import time
import traceback

import pytest

import zelkor.common.utils as utils
import zelkor.settings as settings_module
from zelkor.common.secrets import Secret
from zelkor.common.utils import save_settings_to_dotenv
from zelkor.settings import MLFlowModelRegistryData, ModelRegistrySettings, Settings, read_dotenv, settings

pytestmark = pytest.mark.usefixtures("isolated_settings")

POSIX = os.name == "posix"

AWKWARD_VALUES = [
    "plain",
    "with spaces  and  tabs\t!",
    "  leading and trailing  ",
    "double \"quotes\" and 'single'",
    "back\\slash \\n not a newline",
    "multi\nline\r\nvalue",
    "# not a comment",
    "trailing # hash",
    "$HOME ${HOME} `cmd`",
    "=equals=",
    "é ü 東京 🙂",
    "",
]


def test_writes_to_the_configured_file(dotenv_path):
    settings.ZELKOR_WORKSPACE_ID = "7"
    written = save_settings_to_dotenv()
    assert written == dotenv_path
    assert read_dotenv(dotenv_path)["ZELKOR_WORKSPACE_ID"] == "7"
    assert Settings().ZELKOR_WORKSPACE_ID == "7"


def test_called_with_no_arguments_result_may_be_ignored(dotenv_path):
    # The workspace selection calls it exactly like this.
    settings.ZELKOR_WORKSPACE_ID = "1"
    save_settings_to_dotenv()
    assert dotenv_path.is_file()


def test_creates_missing_folders(tmp_path, monkeypatch):
    target = tmp_path / "a" / "b" / "c" / ".env"
    monkeypatch.setenv("ZELKOR_DOTENV_PATH", str(target))
    save_settings_to_dotenv()
    assert target.is_file()
    if POSIX:
        assert stat.S_IMODE(target.parent.stat().st_mode) & 0o077 == 0


def test_explicit_path_argument(tmp_path, dotenv_path):
    other = tmp_path / "other.env"
    assert save_settings_to_dotenv(other) == other
    assert other.is_file()
    assert not dotenv_path.exists()


@pytest.mark.skipif(not POSIX, reason="POSIX permissions")
def test_owner_only_permissions(dotenv_path):
    dotenv_path.parent.mkdir(parents=True)
    dotenv_path.write_text("OTHER=1\n")
    os.chmod(dotenv_path, 0o644)
    settings.ZELKOR_SDK_TOKEN = "secret-token"
    save_settings_to_dotenv()
    assert stat.S_IMODE(dotenv_path.stat().st_mode) == 0o600


@pytest.mark.skipif(not POSIX, reason="POSIX permissions")
def test_owner_only_even_with_permissive_umask(dotenv_path):
    old = os.umask(0)
    try:
        save_settings_to_dotenv()
    finally:
        os.umask(old)
    assert stat.S_IMODE(dotenv_path.stat().st_mode) == 0o600


def test_unrelated_lines_kept_and_owned_keys_updated_in_place(dotenv_path):
    original = (
        "# my zelkor config\n"
        "FIRST=1\n"
        "\n"
        "ZELKOR_WORKSPACE_ID=3   # old workspace\n"
        "export ZELKOR_API_SERVER_URL=old.example\n"
        "MIDDLE='keep me'\n"
        "ZELKOR_SDK_TOKEN=old-token\n"
        "ZELKOR_WORKSPACE_ID=4\n"
        "garbage line without equals\n"
        'LAST="x y"'
    )
    dotenv_path.parent.mkdir(parents=True)
    dotenv_path.write_text(original, encoding="utf-8")
    settings.reload()
    assert settings.ZELKOR_WORKSPACE_ID == "4"
    settings.ZELKOR_WORKSPACE_ID = "12"
    settings.ZELKOR_API_SERVER_URL = "new.example"
    settings.ZELKOR_SDK_TOKEN = None  # logged out: the line goes away
    settings.ZELKOR_API_TIMEOUT = 5.0  # not in the file yet
    save_settings_to_dotenv()
    lines = dotenv_path.read_text(encoding="utf-8").splitlines()
    assert lines[:6] == [
        "# my zelkor config",
        "FIRST=1",
        "",
        'ZELKOR_WORKSPACE_ID="12"',
        'export ZELKOR_API_SERVER_URL="new.example"',
        "MIDDLE='keep me'",
    ]
    assert "garbage line without equals" in lines
    assert 'LAST="x y"' in lines
    assert not any(line.startswith("ZELKOR_SDK_TOKEN") for line in lines)
    assert sum(line.startswith("ZELKOR_WORKSPACE_ID") for line in lines) == 1
    # new keys are appended after the kept lines; defaults nobody set are not written
    assert lines[-1] == 'ZELKOR_API_TIMEOUT="5.0"'
    assert not any("ZELKOR_API_PROTOCOL" in line for line in lines)
    values = read_dotenv(dotenv_path)
    assert values["FIRST"] == "1" and values["MIDDLE"] == "keep me" and values["LAST"] == "x y"
    assert values["ZELKOR_WORKSPACE_ID"] == "12"
    assert "ZELKOR_SDK_TOKEN" not in values


def test_saving_twice_is_stable(dotenv_path):
    settings.ZELKOR_WORKSPACE_ID = "5"
    settings.ZELKOR_SDK_TOKEN = "t"
    save_settings_to_dotenv()
    first = dotenv_path.read_bytes()
    save_settings_to_dotenv()
    assert dotenv_path.read_bytes() == first


@pytest.mark.parametrize("value", AWKWARD_VALUES)
def test_values_round_trip(dotenv_path, value):
    settings.ZELKOR_SDK_TOKEN = value
    settings.ZELKOR_API_SERVER_URL = value
    save_settings_to_dotenv()
    expected = value or None  # an empty value reads back as unset
    reread = Settings()
    assert reread.ZELKOR_SDK_TOKEN == expected
    assert reread.ZELKOR_API_SERVER_URL == expected
    if value:
        assert read_dotenv(dotenv_path)["ZELKOR_SDK_TOKEN"] == value


def test_model_registry_round_trip(dotenv_path):
    settings.model_registry = ModelRegistrySettings(
        MLFlowModelRegistryData("http://127.0.0.1:9000", "AKIA", 'se cr"et\n')
    )
    save_settings_to_dotenv()
    data = Settings().model_registry.data
    assert data == MLFlowModelRegistryData("http://127.0.0.1:9000", "AKIA", 'se cr"et\n')
    settings.model_registry = None
    save_settings_to_dotenv()
    assert Settings().model_registry is None
    assert not any(key.startswith("ZELKOR_MLFLOW_") for key in read_dotenv(dotenv_path))


def test_wrapped_secrets_are_written_as_their_text(dotenv_path):
    settings.ZELKOR_SDK_TOKEN = Secret('tok "x" $y')
    settings.model_registry = ModelRegistrySettings(MLFlowModelRegistryData("http://s3", "ak", Secret("sk-1")))
    save_settings_to_dotenv()
    assert read_dotenv(dotenv_path) == {
        "ZELKOR_SDK_TOKEN": 'tok "x" $y',
        "ZELKOR_MLFLOW_STORAGE_URL": "http://s3",
        "ZELKOR_MLFLOW_ACCESS_KEY_ID": "ak",
        "ZELKOR_MLFLOW_SECRET_ACCESS_KEY": "sk-1",
    }
    # Saved: the same text, wrapped anew, is no change; another text is.
    settings.model_registry.data.secret_access_key = Secret("sk-1")
    assert settings.source_of("ZELKOR_MLFLOW_SECRET_ACCESS_KEY") == "file"
    settings.model_registry.data.secret_access_key = Secret("sk-2")
    assert settings.source_of("ZELKOR_MLFLOW_SECRET_ACCESS_KEY") == "set"
    save_settings_to_dotenv()
    assert Settings().model_registry.data.secret_access_key == "sk-2"


def test_non_text_values_are_written_as_text(dotenv_path):
    settings.ZELKOR_WORKSPACE_ID = 42
    settings.ZELKOR_API_TIMEOUT = 2.5
    save_settings_to_dotenv()
    reread = Settings()
    assert reread.ZELKOR_WORKSPACE_ID == "42"
    assert reread.ZELKOR_API_TIMEOUT == 2.5


def test_replaced_settings_object_is_the_one_saved(dotenv_path, monkeypatch):
    replacement = Settings(environ={})
    replacement.ZELKOR_WORKSPACE_ID = "77"
    monkeypatch.setattr(settings_module, "settings", replacement)
    save_settings_to_dotenv()
    assert read_dotenv(dotenv_path)["ZELKOR_WORKSPACE_ID"] == "77"


def test_symlink_is_followed(tmp_path, monkeypatch):
    if not hasattr(os, "symlink"):
        pytest.skip("no symlinks")
    real = tmp_path / "dotfiles" / "zelkor.env"
    real.parent.mkdir(mode=0o700)
    real.write_text("KEEP=1\n")
    link = tmp_path / "config" / ".env"
    link.parent.mkdir(mode=0o755)
    try:
        link.symlink_to(real)
    except OSError:
        pytest.skip("symlinks not permitted")
    monkeypatch.setenv("ZELKOR_DOTENV_PATH", str(link))
    settings.ZELKOR_WORKSPACE_ID = "9"
    assert save_settings_to_dotenv() == real
    assert link.is_symlink()
    assert read_dotenv(real) == {"KEEP": "1", "ZELKOR_WORKSPACE_ID": "9"}
    # The lock and the temporary file live beside the file that is replaced.
    assert sorted(p.name for p in real.parent.iterdir()) == ["zelkor.env", "zelkor.env.lock"]
    assert sorted(p.name for p in link.parent.iterdir()) == [".env"]


def test_write_is_atomic(dotenv_path, monkeypatch):
    """The new text goes to a temporary file of the same folder, renamed over the target."""
    dotenv_path.parent.mkdir(parents=True)
    dotenv_path.write_text("OLD=1\n")
    calls = []
    real_replace = os.replace

    def spying_replace(src, dst):
        src, dst = str(src), str(dst)
        calls.append((src, dst))
        assert os.path.dirname(src) == os.path.dirname(dst)
        assert src != dst
        # At the moment of the rename the target still holds the old text
        # and the temporary file the complete new one.
        assert open(dst).read() == "OLD=1\n"
        assert 'ZELKOR_WORKSPACE_ID="3"' in open(src).read()
        if POSIX:
            assert stat.S_IMODE(os.stat(src).st_mode) == 0o600
        return real_replace(src, dst)

    monkeypatch.setattr(utils.os, "replace", spying_replace)
    settings.ZELKOR_WORKSPACE_ID = "3"
    save_settings_to_dotenv()
    assert len(calls) == 1 and calls[0][1] == str(dotenv_path)
    assert sorted(p.name for p in dotenv_path.parent.iterdir()) == [".env", ".env.lock"]


def test_failed_write_leaves_old_file_and_no_temporary(dotenv_path, monkeypatch):
    dotenv_path.parent.mkdir(parents=True)
    dotenv_path.write_text("OLD=1\n")

    def failing_replace(src, dst):
        raise OSError("disk full")

    monkeypatch.setattr(utils.os, "replace", failing_replace)
    settings.ZELKOR_WORKSPACE_ID = "3"
    with pytest.raises(OSError, match="disk full"):
        save_settings_to_dotenv()
    assert dotenv_path.read_text() == "OLD=1\n"
    assert sorted(p.name for p in dotenv_path.parent.iterdir()) == [".env", ".env.lock"]


def test_a_failed_save_shows_no_secret_in_its_frames(dotenv_path, monkeypatch):
    dotenv_path.parent.mkdir(parents=True)
    dotenv_path.write_text('ZELKOR_SDK_TOKEN="old-token-5f1e"\n')
    settings.reload()
    settings.ZELKOR_SDK_TOKEN = "new-token-9a2c"
    settings.model_registry = ModelRegistrySettings(MLFlowModelRegistryData("http://s3", "ak", "store-secret-77"))

    def failing_replace(src, dst):
        raise OSError("disk full")

    monkeypatch.setattr(utils.os, "replace", failing_replace)
    with pytest.raises(OSError) as caught:
        save_settings_to_dotenv()
    shown = "".join(traceback.TracebackException.from_exception(caught.value, capture_locals=True).format())
    assert "_write_atomically" in shown and "existing = " in shown  # the frames of the save are there
    for secret in ("old-token-5f1e", "new-token-9a2c", "store-secret-77"):
        assert secret not in shown


def test_fresh_process_reads_what_was_saved(dotenv_path, subprocess_env):
    token = 'tok "with" spaces\nand a newline'
    settings.ZELKOR_SDK_TOKEN = token
    settings.ZELKOR_WORKSPACE_ID = "21"
    settings.ZELKOR_API_SERVER_URL = "zelkor.example:8443"
    settings.model_registry = ModelRegistrySettings(MLFlowModelRegistryData("http://s3", "ak", "sk"))
    save_settings_to_dotenv()
    code = (
        "import json; from zelkor.settings import settings as s; d = s.model_registry.data; "
        "print(json.dumps([s.ZELKOR_SDK_TOKEN, s.ZELKOR_WORKSPACE_ID, s.ZELKOR_API_SERVER_URL, "
        "d.storage_url, d.access_key_id, d.secret_access_key]))"
    )
    out = subprocess.run(
        [sys.executable, "-c", code],
        env=subprocess_env(),
        capture_output=True,
        text=True,
        check=True,
    )
    assert json.loads(out.stdout) == [token, "21", "zelkor.example:8443", "http://s3", "ak", "sk"]


def test_fresh_process_saves_for_the_next(tmp_path, subprocess_env):
    path = tmp_path / "chain.env"
    env = subprocess_env(ZELKOR_DOTENV_PATH=str(path))
    save = (
        "from zelkor.settings import settings; from zelkor.common.utils import save_settings_to_dotenv; "
        "settings.ZELKOR_WORKSPACE_ID = '8'; save_settings_to_dotenv()"
    )
    subprocess.run([sys.executable, "-c", save], env=env, check=True)
    load = "from zelkor.settings import settings; print(settings.ZELKOR_WORKSPACE_ID)"
    out = subprocess.run([sys.executable, "-c", load], env=env, capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "8"


# -- what a save writes: only what the process set -------------------------------


def test_value_only_from_the_environment_is_not_written(dotenv_path, monkeypatch):
    dotenv_path.parent.mkdir(parents=True)
    dotenv_path.write_text("ZELKOR_API_SERVER_URL=from-file\n")
    monkeypatch.setenv("ZELKOR_SDK_TOKEN", "ci-secret")
    monkeypatch.setenv("ZELKOR_MLFLOW_SECRET_ACCESS_KEY", "ci-store-secret")
    monkeypatch.setenv("ZELKOR_API_SERVER_URL", "from-env")  # shadows the file's value
    settings.reload()
    settings.ZELKOR_WORKSPACE_ID = "4"
    save_settings_to_dotenv()
    text = dotenv_path.read_text()
    assert "ci-secret" not in text and "ci-store-secret" not in text
    assert read_dotenv(dotenv_path) == {"ZELKOR_API_SERVER_URL": "from-file", "ZELKOR_WORKSPACE_ID": "4"}


@pytest.mark.parametrize(
    "set_it, written",
    [
        pytest.param(
            lambda s: setattr(s, "ZELKOR_SDK_TOKEN", "ci-secret"), {"ZELKOR_SDK_TOKEN": "ci-secret"}, id="same-value"
        ),
        pytest.param(
            lambda s: setattr(s, "ZELKOR_SDK_TOKEN", "new-login"), {"ZELKOR_SDK_TOKEN": "new-login"}, id="changed"
        ),
        pytest.param(
            lambda s: setattr(s, "model_registry", s.model_registry),
            {"ZELKOR_MLFLOW_SECRET_ACCESS_KEY": "ci-secret"},
            id="registry-assigned",
        ),
        pytest.param(
            lambda s: setattr(s.model_registry.data, "secret_access_key", "rotated"),
            {"ZELKOR_MLFLOW_SECRET_ACCESS_KEY": "rotated"},
            id="registry-changed-in-place",
        ),
    ],
)
def test_environment_value_is_written_once_the_process_sets_it(dotenv_path, monkeypatch, set_it, written):
    monkeypatch.setenv("ZELKOR_SDK_TOKEN", "ci-secret")
    monkeypatch.setenv("ZELKOR_MLFLOW_SECRET_ACCESS_KEY", "ci-secret")
    settings.reload()
    set_it(settings)
    save_settings_to_dotenv()
    assert read_dotenv(dotenv_path) == written


def test_a_later_save_keeps_what_another_writer_put_in_the_file(dotenv_path):
    settings.ZELKOR_WORKSPACE_ID = "1"
    save_settings_to_dotenv()
    # Another process selects workspace 2 and saves.
    dotenv_path.write_text(dotenv_path.read_text().replace('"1"', '"2"'))
    settings.ZELKOR_API_SERVER_URL = "zelkor.example"
    save_settings_to_dotenv()
    assert read_dotenv(dotenv_path) == {"ZELKOR_WORKSPACE_ID": "2", "ZELKOR_API_SERVER_URL": "zelkor.example"}
    assert settings.ZELKOR_WORKSPACE_ID == "1"  # this process's value is unchanged, only not written again


# -- values that a shell can source ---------------------------------------------

SHELL_HOSTILE = [
    "$(touch {marker})",
    "`touch {marker}`",
    '"; touch {marker}; "',
    "'; touch {marker}; '",
    "\\$(touch {marker})",
    "\\`touch {marker}\\`",
    "${{HOME}} $HOME $$ $1 $'x'",
    "!! !$ !-1",
    "ends in a backslash\\",
    "\\\\ two \\n \\t \\\" \\' backslashes",
    "line\nbreak\r\ncrlf\rcr\n",
    "tab\tand trailing blank ",
    "é 東京 🙂",
]


@pytest.mark.skipif(not POSIX, reason="sources the file with a POSIX shell")
@pytest.mark.parametrize("shell", ["sh", "bash"])
@pytest.mark.parametrize("template", SHELL_HOSTILE)
def test_sourcing_the_file_with_a_shell_runs_nothing(dotenv_path, tmp_path, shell, template):
    if shutil.which(shell) is None:
        pytest.skip(f"{shell} is not installed")
    marker = tmp_path / "ran"
    value = template.format(marker=marker)
    settings.ZELKOR_SDK_TOKEN = value
    settings.ZELKOR_API_SERVER_URL = value
    save_settings_to_dotenv()
    done = subprocess.run(
        [shell, "-c", '. "$1" && printf %s "$ZELKOR_SDK_TOKEN"', shell, str(dotenv_path)],
        capture_output=True,
        cwd=str(tmp_path),
        check=True,
    )
    assert done.stdout.decode("utf-8") == value
    assert not marker.exists()
    expected = {"ZELKOR_SDK_TOKEN": value, "ZELKOR_API_SERVER_URL": value}
    # The token's origin, derived from the server it was set for, goes with it.
    if settings.ZELKOR_SDK_TOKEN_ORIGIN is not None:
        expected["ZELKOR_SDK_TOKEN_ORIGIN"] = settings.ZELKOR_SDK_TOKEN_ORIGIN
    assert read_dotenv(dotenv_path) == expected


def test_written_form_escapes_only_what_the_shell_interprets(dotenv_path):
    settings.ZELKOR_SDK_TOKEN = 'a\\b"c$d`e\'f\ng'
    save_settings_to_dotenv()
    assert dotenv_path.read_bytes() == b'ZELKOR_SDK_TOKEN="a\\\\b\\"c\\$d\\`e\'f\ng"\n'


# -- line endings -------------------------------------------------------------------


@pytest.mark.parametrize(
    "original, expected",
    [
        (
            "# mine\r\nOTHER=1\r\nZELKOR_WORKSPACE_ID=1\r\n",
            '# mine\r\nOTHER=1\r\nZELKOR_WORKSPACE_ID="2"\r\nZELKOR_API_SERVER_URL="a\nb"\r\n',
        ),
        ("A=1\r\nB=2", 'A=1\r\nB=2\r\nZELKOR_API_SERVER_URL="a\nb"\r\nZELKOR_WORKSPACE_ID="2"\r\n'),
        (
            "A=1\nZELKOR_WORKSPACE_ID=1\r\nB=2\n",
            'A=1\nZELKOR_WORKSPACE_ID="2"\r\nB=2\nZELKOR_API_SERVER_URL="a\nb"\n',
        ),
        ("ZELKOR_WORKSPACE_ID=1", 'ZELKOR_WORKSPACE_ID="2"\nZELKOR_API_SERVER_URL="a\nb"\n'),
    ],
    ids=["crlf", "crlf-no-final-newline", "mostly-lf", "one-line-no-newline"],
)
def test_line_endings_are_kept(dotenv_path, original, expected):
    dotenv_path.parent.mkdir(parents=True)
    dotenv_path.write_bytes(original.encode())
    settings.reload()
    settings.ZELKOR_WORKSPACE_ID = "2"
    settings.ZELKOR_API_SERVER_URL = "a\nb"  # a line break inside a value is the value's own
    save_settings_to_dotenv()
    assert dotenv_path.read_bytes() == expected.encode()
    assert Settings().ZELKOR_API_SERVER_URL == "a\nb"


# -- files that other users control ---------------------------------------------

OTHER_UID = 65534  # nobody
AS_ROOT = POSIX and os.geteuid() == 0
needs_root = pytest.mark.skipif(not AS_ROOT, reason="giving a file to another user needs root")


def _group_writable_folder(tmp_path):
    folder = tmp_path / "shared"
    folder.mkdir()
    os.chmod(folder, 0o775)
    return folder / ".env", f"the folder {str(folder)!r} is writable by group or others (mode 0o775)"


def _sticky_world_writable_folder(tmp_path):
    folder = tmp_path / "tmp-like"
    folder.mkdir()
    os.chmod(folder, 0o1777)
    return folder / ".env", f"the folder {str(folder)!r} is writable by group or others (mode 0o1777)"


def _world_writable_file(tmp_path):
    path = tmp_path / ".env"
    path.write_text("A=1\n")
    os.chmod(path, 0o646)
    return path, "it is writable by group or others (mode 0o646)"


def _directory_at_the_path(tmp_path):
    path = tmp_path / ".env"
    path.mkdir()
    return path, "it is not a regular file"


def _symlink_to_group_writable_file(tmp_path):
    real = tmp_path / "real.env"
    real.write_text("A=1\n")
    os.chmod(real, 0o660)
    link = tmp_path / "link.env"
    link.symlink_to(real)
    return link, f"its target {str(real)!r} is writable by group or others (mode 0o660)"


def _file_of_another_user(tmp_path):
    path = tmp_path / ".env"
    path.write_text("A=1\n")
    os.chown(path, OTHER_UID, -1)
    return path, f"it is owned by another user (uid {OTHER_UID})"


def _folder_of_another_user(tmp_path):
    folder = tmp_path / "theirs"
    folder.mkdir(mode=0o755)
    os.chown(folder, OTHER_UID, -1)
    return folder / ".env", f"the folder {str(folder)!r} is owned by another user (uid {OTHER_UID})"


def _symlink_of_another_user_to_my_dotfile(tmp_path):
    # The attack: someone else's link pointing at the victim's own file, which
    # would receive the token and a new mode.
    mine = tmp_path / "mine" / ".bashrc"
    mine.parent.mkdir(mode=0o700)
    mine.write_text("alias ls='ls -F'\n")
    os.chmod(mine, 0o644)
    shared = tmp_path / "shared"
    shared.mkdir(mode=0o755)
    link = shared / ".env"
    link.symlink_to(mine)
    os.lchown(link, OTHER_UID, -1)
    return link, f"it is a symbolic link owned by another user (uid {OTHER_UID})"


def _my_symlink_to_a_file_of_another_user(tmp_path):
    theirs = tmp_path / "theirs.env"
    theirs.write_text("A=1\n")
    os.chmod(theirs, 0o600)
    os.chown(theirs, OTHER_UID, -1)
    link = tmp_path / "link.env"
    link.symlink_to(theirs)
    return link, f"its target {str(theirs)!r} is owned by another user (uid {OTHER_UID})"


def _snapshot(root):
    return sorted(
        (str(p.relative_to(root)), p.lstat().st_mode, p.read_bytes() if p.is_file() and not p.is_symlink() else b"")
        for p in root.rglob("*")
    )


@pytest.mark.skipif(not POSIX, reason="POSIX ownership and permissions")
@pytest.mark.parametrize(
    "layout",
    [
        _group_writable_folder,
        _sticky_world_writable_folder,
        _world_writable_file,
        _directory_at_the_path,
        _symlink_to_group_writable_file,
        pytest.param(_file_of_another_user, marks=needs_root),
        pytest.param(_folder_of_another_user, marks=needs_root),
        pytest.param(_symlink_of_another_user_to_my_dotfile, marks=needs_root),
        pytest.param(_my_symlink_to_a_file_of_another_user, marks=needs_root),
    ],
)
def test_refuses_a_file_that_others_control(tmp_path, monkeypatch, layout):
    root = tmp_path / "root"
    root.mkdir(mode=0o700)
    path, reason = layout(root)
    monkeypatch.setenv("ZELKOR_DOTENV_PATH", str(path))
    settings.ZELKOR_SDK_TOKEN = "secret-token"
    before = _snapshot(root)
    with pytest.raises(PermissionError) as caught:
        save_settings_to_dotenv()
    assert str(caught.value) == f"zelkor: refusing to save the settings to {str(path)!r}: {reason}"
    assert _snapshot(root) == before  # nothing written, no temporary or lock file left


# -- concurrent saves ---------------------------------------------------------------

RACER = """
import os, sys, time
import zelkor.settings as settings_module
from zelkor.common.utils import save_settings_to_dotenv

index, folder = int(sys.argv[1]), sys.argv[2]
key = "ZELKOR_RACE_%02d" % index
# A key of its own, as a new setting would be: a save handles any key the settings own.
settings_module._PLAIN_KEYS = settings_module._PLAIN_KEYS + (key,)
settings_module.settings.reload()
open(os.path.join(folder, "ready-%d" % index), "w").close()
while not os.path.exists(os.path.join(folder, "go")):
    time.sleep(0.001)
for round_ in range(3):
    setattr(settings_module.settings, key, "%d-%d" % (index, round_))
    save_settings_to_dotenv()
"""

RACERS = 20


def test_concurrent_saves_of_different_keys_lose_none(dotenv_path, tmp_path, subprocess_env):
    dotenv_path.parent.mkdir(parents=True)
    dotenv_path.write_text("# shared by many processes\r\nOTHER=1\r\n")
    signals = tmp_path / "signals"
    signals.mkdir()
    racers = [
        subprocess.Popen([sys.executable, "-c", RACER, str(i), str(signals)], env=subprocess_env())
        for i in range(RACERS)
    ]
    try:
        deadline = time.monotonic() + 120
        while len(list(signals.glob("ready-*"))) < RACERS and time.monotonic() < deadline:
            if any(r.poll() not in (None, 0) for r in racers):
                break
            time.sleep(0.01)
        (signals / "go").touch()
        codes = [r.wait(timeout=120) for r in racers]
    finally:
        for r in racers:
            if r.poll() is None:
                r.kill()
                r.wait()
    assert codes == [0] * RACERS
    expected = {"OTHER": "1", **{"ZELKOR_RACE_%02d" % i: f"{i}-2" for i in range(RACERS)}}
    assert read_dotenv(dotenv_path) == expected
    assert dotenv_path.read_bytes().count(b"\n") == dotenv_path.read_bytes().count(b"\r\n") == RACERS + 2
    assert sorted(p.name for p in dotenv_path.parent.iterdir()) == [".env", ".env.lock"]
