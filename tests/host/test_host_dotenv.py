"""zelkor.common.utils.save_settings_to_dotenv: atomic, owner-only, in place, round trip."""

import json
import os
import stat
import subprocess
import sys

import pytest

import zelkor.common.utils as utils
import zelkor.settings as settings_module
from zelkor.common.utils import save_settings_to_dotenv
from zelkor.settings import MLFlowModelRegistryData, ModelRegistrySettings, Settings, read_dotenv, settings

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
    # new keys are appended after the kept lines
    assert lines.index('LAST="x y"') < lines.index('ZELKOR_API_PROTOCOL="https"')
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
    real = tmp_path / "real.env"
    real.write_text("KEEP=1\n")
    link = tmp_path / "link.env"
    try:
        link.symlink_to(real)
    except OSError:
        pytest.skip("symlinks not permitted")
    monkeypatch.setenv("ZELKOR_DOTENV_PATH", str(link))
    settings.ZELKOR_WORKSPACE_ID = "9"
    save_settings_to_dotenv()
    assert link.is_symlink()
    assert read_dotenv(real) == {"KEEP": "1", "ZELKOR_API_PROTOCOL": "https", "ZELKOR_WORKSPACE_ID": "9"}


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
    assert sorted(p.name for p in dotenv_path.parent.iterdir()) == [".env"]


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
    assert sorted(p.name for p in dotenv_path.parent.iterdir()) == [".env"]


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
