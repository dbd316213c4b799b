"""The rule for a real component a test needs and cannot find.

A server, a program, a Python package or a native module of the package that
is not there skips the test with the reason; under ``ZELKOR_CI=1`` (set by
.ci/run) it fails the test instead, so that a CI run can never pass on a
missing component.
"""

import importlib
import os
import sys

import pytest

__all__ = ["in_ci", "require", "need_module", "import_native"]


def in_ci() -> bool:
    """True when running under CI, where every real component must be present."""
    return os.environ.get("ZELKOR_CI") == "1"


def require(component: str, reason: str, *, module_level: bool = False) -> None:
    """Give up on the current test (or, with ``module_level``, on the test
    module being collected) because ``component`` is not available."""
    message = f"{component} is not available: {reason}"
    if in_ci():
        pytest.fail(f"{message} (required under ZELKOR_CI=1)", pytrace=False)
    pytest.skip(message, allow_module_level=module_level)


def need_module(name: str, component: str = None):
    """Import ``name``, or give up on the test through :func:`require`."""
    try:
        return importlib.import_module(name)
    except ImportError as exc:
        require(component or name, f"cannot import {name!r} on Python {sys.version.split()[0]}: {exc}")


def import_native(name: str):
    """Import a native module of the package at a test module's top, or give
    up on that test module: locally a module that is not built skips the tests
    that need it; under ZELKOR_CI=1 every module is built, so its absence fails."""
    try:
        return importlib.import_module(name)
    except ImportError as exc:
        require(name, f"not built here ({exc})", module_level=True)
