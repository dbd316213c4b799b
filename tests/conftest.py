"""Suite-wide markers, and the fixtures of tests/support registered for every test."""

from pathlib import Path

import pytest

# The helpers assert too: their failures should read like a test's.
pytest.register_assert_rewrite("tests.support")

pytest_plugins = [
    "tests.support.servers",
    "tests.support.mlflow_store",
    "tests.support.http",
    "tests.support.isolation",
    "tests.support.platform",
]

_INTEGRATION_DIR = Path(__file__).parent / "integration"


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
