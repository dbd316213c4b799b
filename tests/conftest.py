"""Suite-wide markers, and the fixtures of tests/support registered for every test."""

import json
import os
import re
from collections import Counter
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
# One marker per ML framework, so that a leg where one has no wheel can
# deselect its tests: (marker, what it needs). A test gets it from a
# parameter that names the framework or one of its evaluators.
FRAMEWORK_MARKERS = {
    "sklearn": "scikit-learn",
    "xgboost": "XGBoost",
    "pytorch": "PyTorch",
    "onnx": "onnx and onnxruntime",
    "tensorflow": "TensorFlow with tf-keras",
}
_EVALUATOR = re.compile(r"_evaluate_(\w+)_model")
# tools/run_tests.py reads what was deselected, by marker, from this file.
DESELECTED_REPORT_ENV = "ZELKOR_DESELECTED_REPORT"
_deselected = Counter()


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "ml: needs the real ML frameworks (MLflow and its flavours); default leg only"
    )
    config.addinivalue_line(
        "markers", "integration: talks to a real server started by the suite"
    )
    for marker, needs in FRAMEWORK_MARKERS.items():
        config.addinivalue_line("markers", f"{marker}: needs {needs}")


def _frameworks_of(item):
    params = getattr(getattr(item, "callspec", None), "params", {})
    for value in params.values():
        if not isinstance(value, str):
            continue
        m = _EVALUATOR.fullmatch(value)
        name = m.group(1) if m else value
        if name in FRAMEWORK_MARKERS:
            yield name


@pytest.hookimpl(tryfirst=True)  # before -m deselects by these marks
def pytest_collection_modifyitems(config, items):
    for item in items:
        # Everything under tests/integration/ uses real servers; mark it so
        # that `-m "not integration"` gives a quick run without them.
        if _INTEGRATION_DIR in Path(str(item.fspath)).parents:
            item.add_marker(pytest.mark.integration)
        for name in _frameworks_of(item):
            item.add_marker(name)


def pytest_deselected(items):
    # Counted by the framework and "ml" marks the test carries, which the
    # runner matches with the marks it deselected by.
    tracked = {*FRAMEWORK_MARKERS, "ml"}
    for item in items:
        _deselected[" ".join(sorted({m.name for m in item.iter_markers()} & tracked))] += 1


def pytest_sessionfinish(session):
    path = os.environ.get(DESELECTED_REPORT_ENV)
    if path:
        Path(path).write_text(json.dumps(dict(_deselected)), encoding="utf-8")
