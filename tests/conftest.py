"""Suite-wide markers, the ``require`` helper and the real-server fixtures.

Test modules import the helper as ``from servers import require``: once
subfolders have a conftest.py of their own, the name ``conftest`` points at
whichever of them pytest loaded last, while ``servers`` stays this one.
"""

import os
from pathlib import Path

import pytest

# The server fixtures live in their own module; name it the way pytest
# imported this file, so it works whether or not tests/ is a package.
pytest_plugins = [f"{__package__}.servers" if __package__ else "servers"]

_INTEGRATION_DIR = Path(__file__).parent / "integration"


def in_ci() -> bool:
    """True when running under CI, where every real component must be present."""
    return os.environ.get("ZELKOR_CI") == "1"


def require(component: str, reason: str) -> None:
    """Give up on the current test because ``component`` is not available.

    Locally the test is skipped with ``reason``; under ``ZELKOR_CI=1`` it
    fails instead, so a CI run can never pass on a missing server, binary or
    package.
    """
    message = f"{component} is not available: {reason}"
    if in_ci():
        pytest.fail(f"{message} (required under ZELKOR_CI=1)", pytrace=False)
    pytest.skip(message)


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "ml: needs the real ML frameworks (MLflow and its flavours); default leg only"
    )
    config.addinivalue_line(
        "markers", "integration: talks to a real server started by the suite"
    )


def pytest_collection_modifyitems(config, items):
    # Everything under tests/integration/ uses real servers; mark it so that
    # `-m "not integration"` gives a quick run without them.
    for item in items:
        if _INTEGRATION_DIR in Path(str(item.fspath)).parents:
            item.add_marker(pytest.mark.integration)
