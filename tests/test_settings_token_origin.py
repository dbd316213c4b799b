"""The server a token was issued for (its origin): how the settings derive, load and save it."""

import pytest

from zelkor.common.utils import save_settings_to_dotenv
from zelkor.settings import Settings, read_dotenv, settings, url_origin

pytestmark = pytest.mark.usefixtures("isolated_settings")

TOKEN = "sdk-token-origin-secret"


@pytest.mark.parametrize(
    "url, origin",
    [
        ("HTTPS://Zelkor.Example.COM/api?q=1", "https://zelkor.example.com:443"),
        ("http://zelkor.example", "http://zelkor.example:80"),
        ("https://zelkor.example:443/", "https://zelkor.example:443"),
        ("http://zelkor.example:443", "http://zelkor.example:443"),
        ("http://user:pw@10.0.0.5:8080/x", "http://10.0.0.5:8080"),
        ("http://[::1]:5000/v1", "http://[::1]:5000"),
        ("https://[2001:DB8::1]", "https://[2001:db8::1]:443"),
        ("ftp://zelkor.example", None),
        ("zelkor.example:8080", None),
        ("https://", None),
        ("http://zelkor.example:99999", None),
        ("http://[::1", None),
        ("", None),
        (None, None),
        (443, None),
    ],
)
def test_url_origin(url, origin):
    assert url_origin(url) == origin


# -- where a token's origin comes from ------------------------------------------------


def test_assigning_a_token_records_the_configured_server():
    settings.ZELKOR_API_PROTOCOL = "HTTP"
    settings.ZELKOR_API_SERVER_URL = "Zelkor.Example:8443/api"
    settings.ZELKOR_SDK_TOKEN = TOKEN
    assert settings.ZELKOR_SDK_TOKEN_ORIGIN == "http://zelkor.example:8443"
    # Pointing the settings elsewhere later does not move the token.
    settings.ZELKOR_API_SERVER_URL = "other.example"
    settings.ZELKOR_API_PROTOCOL = "https"
    assert settings.ZELKOR_SDK_TOKEN_ORIGIN == "http://zelkor.example:8443"
    settings.ZELKOR_SDK_TOKEN = None
    assert settings.ZELKOR_SDK_TOKEN_ORIGIN is None


def test_a_token_held_before_any_server_belongs_to_the_first_one():
    settings.ZELKOR_API_SERVER_URL = None
    settings.ZELKOR_SDK_TOKEN = TOKEN
    assert settings.ZELKOR_SDK_TOKEN_ORIGIN is None
    settings.ZELKOR_API_SERVER_URL = "first.example"
    settings.ZELKOR_API_SERVER_URL = "second.example"
    assert settings.ZELKOR_SDK_TOKEN_ORIGIN == "https://first.example:443"


def test_an_origin_assigned_after_the_token_wins():
    settings.ZELKOR_API_SERVER_URL = "a.example"
    settings.ZELKOR_SDK_TOKEN = TOKEN
    settings.ZELKOR_SDK_TOKEN_ORIGIN = "https://b.example:443"
    assert settings.ZELKOR_SDK_TOKEN_ORIGIN == "https://b.example:443"


@pytest.mark.parametrize(
    "environ, file, origin",
    [
        # A file written before origins were kept: the configured server.
        ({}, "ZELKOR_API_SERVER_URL=a.example\nZELKOR_SDK_TOKEN=t\n", "https://a.example:443"),
        # The recorded origin holds even when the environment names another server.
        (
            {"ZELKOR_API_SERVER_URL": "b.example"},
            "ZELKOR_API_SERVER_URL=a.example\nZELKOR_SDK_TOKEN=t\nZELKOR_SDK_TOKEN_ORIGIN=HTTPS://A.example\n",
            "https://a.example:443",
        ),
        # An origin in the file belongs to the file's token, not to one from the environment.
        (
            {"ZELKOR_SDK_TOKEN": "from-ci", "ZELKOR_API_SERVER_URL": "ci.example"},
            "ZELKOR_SDK_TOKEN=t\nZELKOR_SDK_TOKEN_ORIGIN=https://a.example:443\n",
            "https://ci.example:443",
        ),
        ({}, "ZELKOR_SDK_TOKEN=t\n", None),
        ({}, "ZELKOR_API_SERVER_URL=a.example\nZELKOR_SDK_TOKEN_ORIGIN=https://a.example:443\n", None),
    ],
)
def test_loading_a_token_and_its_origin(dotenv_path, environ, file, origin):
    dotenv_path.parent.mkdir(parents=True)
    dotenv_path.write_text(file)
    assert Settings(environ=environ, dotenv_path=dotenv_path).ZELKOR_SDK_TOKEN_ORIGIN == origin


def test_an_unusable_recorded_origin_is_ignored_with_a_warning(dotenv_path):
    dotenv_path.parent.mkdir(parents=True)
    dotenv_path.write_text("ZELKOR_API_SERVER_URL=a.example\nZELKOR_SDK_TOKEN=t\nZELKOR_SDK_TOKEN_ORIGIN=ftp://x\n")
    with pytest.warns(RuntimeWarning, match="ZELKOR_SDK_TOKEN_ORIGIN"):
        loaded = Settings(environ={}, dotenv_path=dotenv_path)
    assert loaded.ZELKOR_SDK_TOKEN_ORIGIN == "https://a.example:443"


def test_the_origin_is_saved_beside_the_token(dotenv_path):
    settings.ZELKOR_API_SERVER_URL = "a.example:8443"
    settings.ZELKOR_SDK_TOKEN = TOKEN
    save_settings_to_dotenv()
    assert read_dotenv(dotenv_path)["ZELKOR_SDK_TOKEN_ORIGIN"] == "https://a.example:8443"
    settings.ZELKOR_API_SERVER_URL = "b.example"
    assert Settings().ZELKOR_SDK_TOKEN_ORIGIN == "https://a.example:8443"
    settings.ZELKOR_SDK_TOKEN = None  # logged out: both lines go
    save_settings_to_dotenv()
    assert "ZELKOR_SDK_TOKEN_ORIGIN" not in read_dotenv(dotenv_path)
