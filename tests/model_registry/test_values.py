"""zelkor.model_registry.values: the model frameworks."""

import pytest

from tests.support.enumerations import check_text_enumeration
from zelkor.model_registry.values import ModelFramework

pytestmark = pytest.mark.usefixtures("isolated_settings")


def test_text_enumeration():
    check_text_enumeration(ModelFramework)


def test_model_framework_members():
    assert {m.name: m.value for m in ModelFramework} == {
        "onnx": "onnx",
        "pytorch": "pytorch",
        "pyfunc": "pyfunc",
        "sklearn": "sklearn",
        "tensorflow": "tensorflow",
        "xgboost": "xgboost",
    }


def test_model_framework_matches_mlflow_flavour_keys():
    # Flavours of a typical sklearn model as MLflow records them.
    flavors = {"python_function": {}, "sklearn": {}}
    assert ModelFramework.sklearn in flavors
    assert ModelFramework.onnx not in flavors
    # pyfunc deliberately does not equal MLflow's "python_function" key.
    assert ModelFramework.pyfunc not in flavors
    assert ModelFramework.pyfunc != "python_function"
    detected = next(f for f in ModelFramework if f in flavors)
    assert detected is ModelFramework.sklearn
