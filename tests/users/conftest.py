"""The account tests run against the platform server of tests/platform_server.py."""

from platform_server import clean_settings, logged_in, platform  # noqa: F401  (fixtures)
