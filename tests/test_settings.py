"""zelkor.settings: sources, precedence, the .env file's place, model registry, reprs."""

import json
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import zelkor.settings as settings_module
from zelkor.settings import (
    MLFlowModelRegistryData,
    ModelRegistrySettings,
    Settings,
    get_dotenv_path,
    settings,
)

pytestmark = pytest.mark.usefixtures("isolated_settings")

SECRET_TOKEN = "tok-3f9a-very-secret"
SECRET_KEY = "sk-8d1c-very-secret"


def write(path: Path, text: str) -> Path:
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(textwrap.dedent(text), encoding="utf-8")
    return path


def test_exports():
    assert isinstance(settings, Settings)
    assert settings_module.settings is settings
    assert isinstance(MLFlowModelRegistryData, type)


def test_the_settings_file_names_keep_their_import_path():
    import zelkor.common.dotenv as dotenv

    for name in ("DOTENV_PATH_ENV_VAR", "DotenvEntry", "get_dotenv_path", "parse_dotenv", "read_dotenv", "read_dotenv_text"):
        assert getattr(settings_module, name) is getattr(dotenv, name), name
        assert name in settings_module.__all__


def test_defaults_without_env_or_file(dotenv_path):
    assert not dotenv_path.exists()
    s = Settings()
    assert s.ZELKOR_API_PROTOCOL == "https"
    assert s.ZELKOR_API_SERVER_URL is None
    assert s.ZELKOR_SDK_TOKEN is None
    assert s.ZELKOR_WORKSPACE_ID is None
    assert s.ZELKOR_API_TIMEOUT is None
    assert s.model_registry is None


def test_from_environment(monkeypatch):
    monkeypatch.setenv("ZELKOR_API_PROTOCOL", "http")
    monkeypatch.setenv("ZELKOR_API_SERVER_URL", "zelkor.example.com:8443")
    monkeypatch.setenv("ZELKOR_SDK_TOKEN", SECRET_TOKEN)
    monkeypatch.setenv("ZELKOR_WORKSPACE_ID", "12")
    monkeypatch.setenv("ZELKOR_API_TIMEOUT", "2.5")
    settings.reload()
    assert settings.ZELKOR_API_PROTOCOL == "http"
    assert settings.ZELKOR_API_SERVER_URL == "zelkor.example.com:8443"
    assert settings.ZELKOR_SDK_TOKEN == SECRET_TOKEN
    assert settings.ZELKOR_WORKSPACE_ID == "12"
    assert settings.ZELKOR_API_TIMEOUT == 2.5
    assert settings.model_registry is None


def test_from_dotenv_file(dotenv_path):
    write(
        dotenv_path,
        f"""\
        # zelkor settings
        ZELKOR_API_PROTOCOL=http
        export ZELKOR_API_SERVER_URL = "localhost:8000"
        ZELKOR_SDK_TOKEN='{SECRET_TOKEN}'
        ZELKOR_WORKSPACE_ID=7   # the selected workspace
        UNRELATED=1
        """,
    )
    s = Settings()
    assert s.ZELKOR_API_PROTOCOL == "http"
    assert s.ZELKOR_API_SERVER_URL == "localhost:8000"
    assert s.ZELKOR_SDK_TOKEN == SECRET_TOKEN
    assert s.ZELKOR_WORKSPACE_ID == "7"
    assert not hasattr(s, "UNRELATED")


def test_environment_wins_over_file(dotenv_path, monkeypatch):
    write(dotenv_path, "ZELKOR_API_SERVER_URL=from-file\nZELKOR_WORKSPACE_ID=1\n")
    monkeypatch.setenv("ZELKOR_API_SERVER_URL", "from-env")
    s = Settings()
    assert s.ZELKOR_API_SERVER_URL == "from-env"
    assert s.ZELKOR_WORKSPACE_ID == "1"


def test_empty_values_count_as_unset(dotenv_path, monkeypatch):
    write(dotenv_path, "ZELKOR_API_PROTOCOL=\nZELKOR_SDK_TOKEN=\nZELKOR_API_SERVER_URL=from-file\n")
    monkeypatch.setenv("ZELKOR_API_SERVER_URL", "")
    s = Settings()
    assert s.ZELKOR_API_PROTOCOL == "https"
    assert s.ZELKOR_SDK_TOKEN is None
    assert s.ZELKOR_API_SERVER_URL == "from-file"


def test_explicit_environ_and_path(tmp_path):
    other = write(tmp_path / "other.env", "ZELKOR_WORKSPACE_ID=5\n")
    s = Settings(environ={"ZELKOR_SDK_TOKEN": "t"}, dotenv_path=other)
    assert s.ZELKOR_SDK_TOKEN == "t"
    assert s.ZELKOR_WORKSPACE_ID == "5"
    s2 = Settings(environ={"ZELKOR_DOTENV_PATH": str(other)})
    assert s2.ZELKOR_WORKSPACE_ID == "5"


def test_reload_keeps_the_same_object(dotenv_path):
    shared = settings
    write(dotenv_path, "ZELKOR_WORKSPACE_ID=99\n")
    assert settings.reload() is shared
    assert settings_module.settings is shared
    assert shared.ZELKOR_WORKSPACE_ID == "99"


def test_attributes_are_plain_and_assignable():
    settings.ZELKOR_WORKSPACE_ID = "3"
    settings.ZELKOR_SDK_TOKEN = None
    assert settings.ZELKOR_WORKSPACE_ID == "3"
    assert not settings.ZELKOR_SDK_TOKEN


def test_invalid_timeout_warns_and_uses_default(monkeypatch):
    monkeypatch.setenv("ZELKOR_API_TIMEOUT", "soon")
    with pytest.warns(RuntimeWarning, match="ZELKOR_API_TIMEOUT"):
        s = Settings()
    assert s.ZELKOR_API_TIMEOUT is None
    monkeypatch.setenv("ZELKOR_API_TIMEOUT", "-1")
    with pytest.warns(RuntimeWarning):
        assert Settings().ZELKOR_API_TIMEOUT is None


# -- model registry ----------------------------------------------------------


def test_model_registry_from_environment(monkeypatch):
    monkeypatch.setenv("ZELKOR_MLFLOW_STORAGE_URL", "http://127.0.0.1:9000")
    monkeypatch.setenv("ZELKOR_MLFLOW_ACCESS_KEY_ID", "AKIA123")
    monkeypatch.setenv("ZELKOR_MLFLOW_SECRET_ACCESS_KEY", SECRET_KEY)
    s = Settings()
    assert isinstance(s.model_registry, ModelRegistrySettings)
    data = s.model_registry.data
    assert isinstance(data, MLFlowModelRegistryData)
    assert data.storage_url == "http://127.0.0.1:9000"
    assert data.access_key_id == "AKIA123"
    assert data.secret_access_key == SECRET_KEY


def test_model_registry_partial_configuration(dotenv_path):
    write(dotenv_path, "ZELKOR_MLFLOW_STORAGE_URL=http://minio:9000\n")
    data = Settings().model_registry.data
    assert data == MLFlowModelRegistryData(storage_url="http://minio:9000")
    assert data.access_key_id is None and data.secret_access_key is None


def test_registry_data_has_no_secret_in_repr():
    data = MLFlowModelRegistryData("http://s3", "AKIA123", SECRET_KEY)
    registry = ModelRegistrySettings(data)
    for text in (repr(data), str(data), repr(registry), str(registry)):
        assert SECRET_KEY not in text
        assert "AKIA123" in text
    assert "secret_access_key=None" in repr(MLFlowModelRegistryData("u", "a", None))


def test_settings_repr_hides_secrets(monkeypatch):
    monkeypatch.setenv("ZELKOR_SDK_TOKEN", SECRET_TOKEN)
    monkeypatch.setenv("ZELKOR_MLFLOW_SECRET_ACCESS_KEY", SECRET_KEY)
    monkeypatch.setenv("ZELKOR_API_SERVER_URL", "server.example")
    s = Settings()
    for text in (repr(s), str(s), f"{s}", "%s" % (s,)):
        assert SECRET_TOKEN not in text
        assert SECRET_KEY not in text
        assert "server.example" in text
    assert "ZELKOR_SDK_TOKEN='***'" in repr(s)


def test_settings_logged_without_secrets(monkeypatch, caplog):
    import logging

    monkeypatch.setenv("ZELKOR_SDK_TOKEN", SECRET_TOKEN)
    settings.reload()
    with caplog.at_level(logging.DEBUG):
        logging.getLogger("zelkor.test").info("settings: %s / %r", settings, settings)
    assert "settings:" in caplog.text
    assert SECRET_TOKEN not in caplog.text


# -- where each value came from ------------------------------------------------


def test_source_of_each_key(dotenv_path, monkeypatch):
    write(dotenv_path, "ZELKOR_WORKSPACE_ID=3\nZELKOR_API_SERVER_URL=from-file\n")
    monkeypatch.setenv("ZELKOR_SDK_TOKEN", SECRET_TOKEN)
    monkeypatch.setenv("ZELKOR_API_SERVER_URL", "from-env")
    monkeypatch.setenv("ZELKOR_API_TIMEOUT", "soon")  # ignored: the default holds
    with pytest.warns(RuntimeWarning):
        s = Settings()
    sources = {key: s.source_of(key) for key in settings_module.OWNED_KEYS}
    assert sources == {
        "ZELKOR_API_PROTOCOL": "default",
        "ZELKOR_API_SERVER_URL": "env",
        "ZELKOR_SDK_TOKEN": "env",
        # Derived from the server the token was loaded for: not a source's.
        "ZELKOR_SDK_TOKEN_ORIGIN": "default",
        "ZELKOR_WORKSPACE_ID": "file",
        "ZELKOR_API_TIMEOUT": "default",
        "ZELKOR_API_MAX_RESPONSE_BYTES": "default",
        "ZELKOR_MLFLOW_MAX_LIST_PAGES": "default",
        "ZELKOR_MLFLOW_STORAGE_URL": "default",
        "ZELKOR_MLFLOW_ACCESS_KEY_ID": "default",
        "ZELKOR_MLFLOW_SECRET_ACCESS_KEY": "default",
    }
    s.ZELKOR_SDK_TOKEN = SECRET_TOKEN  # the same value, assigned: set
    s.ZELKOR_WORKSPACE_ID = "4"
    s.model_registry = ModelRegistrySettings(MLFlowModelRegistryData("http://s3"))
    assert [s.source_of(k) for k in ("ZELKOR_SDK_TOKEN", "ZELKOR_WORKSPACE_ID", "ZELKOR_MLFLOW_STORAGE_URL")] == [
        "set"
    ] * 3
    monkeypatch.delenv("ZELKOR_API_TIMEOUT")
    s.reload()
    assert s.source_of("ZELKOR_SDK_TOKEN") == "env" and s.source_of("ZELKOR_MLFLOW_STORAGE_URL") == "default"
    with pytest.raises(KeyError):
        s.source_of("UNRELATED")


# -- the .env file's place -----------------------------------------------------


def test_dotenv_path_override(dotenv_path, monkeypatch, tmp_path):
    assert get_dotenv_path() == dotenv_path
    monkeypatch.setenv("ZELKOR_DOTENV_PATH", str(tmp_path / "x" / "zelkor.env"))
    assert get_dotenv_path() == tmp_path / "x" / "zelkor.env"


def test_default_path_is_user_config_dir(monkeypatch):
    import platformdirs

    monkeypatch.delenv("ZELKOR_DOTENV_PATH")
    expected = Path(platformdirs.user_config_dir("zelkor", appauthor=False)) / ".env"
    assert get_dotenv_path() == expected


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="XDG layout")
def test_default_path_follows_xdg_and_ignores_working_directory(monkeypatch, tmp_path):
    monkeypatch.delenv("ZELKOR_DOTENV_PATH")
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "xdg"))
    cwd = tmp_path / "project"
    write(cwd / ".env", "ZELKOR_SDK_TOKEN=from-working-directory\n")
    monkeypatch.chdir(cwd)
    assert get_dotenv_path() == tmp_path / "xdg" / "zelkor" / ".env"
    assert Settings().ZELKOR_SDK_TOKEN is None
    write(tmp_path / "xdg" / "zelkor" / ".env", "ZELKOR_SDK_TOKEN=from-config\n")
    assert Settings().ZELKOR_SDK_TOKEN == "from-config"


# -- a fresh interpreter -------------------------------------------------------


def test_fresh_process_reads_environment_and_file(tmp_path, subprocess_env):
    path = write(tmp_path / "fresh.env", 'ZELKOR_SDK_TOKEN="a b"\nZELKOR_API_SERVER_URL=from-file\n')
    code = (
        "import json; from zelkor.settings import settings as s; "
        "print(json.dumps([s.ZELKOR_API_PROTOCOL, s.ZELKOR_API_SERVER_URL, s.ZELKOR_SDK_TOKEN, "
        "s.model_registry.data.storage_url]))"
    )
    env = subprocess_env(
        ZELKOR_DOTENV_PATH=str(path),
        ZELKOR_API_PROTOCOL="http",
        ZELKOR_MLFLOW_STORAGE_URL="http://store",
    )
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True)
    assert json.loads(out.stdout) == ["http", "from-file", "a b", "http://store"]


def test_importing_settings_imports_nothing_heavy(subprocess_env):
    code = (
        "import sys, zelkor.settings; "
        "heavy = [m for m in ('requests', 'pydantic', 'numpy', 'pandas') if m in sys.modules]; "
        "print(','.join(heavy))"
    )
    out = subprocess.run(
        [sys.executable, "-c", code], env=subprocess_env(), capture_output=True, text=True, check=True
    )
    assert out.stdout.strip() == ""


def test_module_docstring_documents_the_registry_keys():
    doc = settings_module.__doc__
    for key in (
        "ZELKOR_MLFLOW_STORAGE_URL",
        "ZELKOR_MLFLOW_ACCESS_KEY_ID",
        "ZELKOR_MLFLOW_SECRET_ACCESS_KEY",
        "ZELKOR_DOTENV_PATH",
    ):
        assert key in doc
