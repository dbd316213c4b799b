"""One test's settings, apart from the developer's and from other tests'.

``isolated_settings`` removes the settings' own variables (``OWNED_KEYS``) and
the proxy variables from the environment, points ZELKOR_DOTENV_PATH into the
test's temporary folder and NETRC at a file that does not exist, reloads the
shared ``settings``, and afterwards restores it and the shared ``callgate``.
It yields the .env path that the settings read and save_settings_to_dotenv
writes. The suite's own variables (ZELKOR_CI and the like) stay.
"""

import os

import pytest

from tests.support.interpreter import child_env

__all__ = ["isolated_settings", "dotenv_path", "subprocess_env"]

_PROXY_VARS = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY", "REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE")


@pytest.fixture
def isolated_settings(tmp_path, monkeypatch):
    import zelkor.common.callgate as callgate_module
    import zelkor.settings as settings_module

    for name in list(os.environ):
        if name in settings_module.OWNED_KEYS or name.upper() in _PROXY_VARS:
            monkeypatch.delenv(name, raising=False)
    monkeypatch.setenv("NETRC", str(tmp_path / "no-such-netrc"))
    dotenv = tmp_path / "config" / ".env"
    monkeypatch.setenv("ZELKOR_DOTENV_PATH", str(dotenv))

    shared = settings_module.settings
    saved_settings = dict(vars(shared))
    client = callgate_module.callgate
    saved_client = (client._base_url, client._userinfo, client.timeout)
    shared.reload()
    try:
        yield dotenv
    finally:
        vars(shared).clear()
        vars(shared).update(saved_settings)
        client.close()
        client._base_url, client._userinfo, client.timeout = saved_client


@pytest.fixture
def dotenv_path(isolated_settings):
    """The .env file that the settings and save_settings_to_dotenv use in this test."""
    return isolated_settings


@pytest.fixture
def subprocess_env(isolated_settings):
    """Function giving the environment for a fresh interpreter that imports this
    zelkor tree: the test's isolated environment plus the given variables."""
    return child_env
