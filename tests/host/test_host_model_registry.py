"""zelkor.model_registry.methods.common and .frameworks.common."""

import typing

import numpy as np
import pandas as pd
import pytest

from zelkor.model_registry.methods import common
from zelkor.model_registry.methods.common import (
    ModelInputsSample,
    ModelOutputsSample,
    is_supported_primitive_class,
)
from zelkor.model_registry.methods.frameworks.common import has_method_names


class _Frame(pd.DataFrame):
    pass


@pytest.mark.parametrize(
    "value",
    [
        pd.DataFrame({"a": [1, 2]}),
        pd.DataFrame(),
        _Frame({"a": [1]}),
        np.array([1, 2]),
        np.zeros((2, 3)),
        np.array(5),
        pd.Series([1.0, 2.0]),
        "text",
        "",
        b"bytes",
    ],
)
def test_supported_outputs(value):
    assert is_supported_primitive_class(value) is True


@pytest.mark.parametrize(
    "value",
    [
        None,
        1,
        1.5,
        True,
        [1, 2],
        (1, 2),
        {"a": 1},
        bytearray(b"x"),
        np.float64(1.0),
        np.int64(2),
        object(),
        pd.Index([1]),
    ],
)
def test_unsupported_outputs(value):
    assert is_supported_primitive_class(value) is False


def test_sample_aliases_are_typing_aliases():
    for alias in (ModelInputsSample, ModelOutputsSample):
        assert typing.get_origin(alias) is dict
        key, value = typing.get_args(alias)
        assert key is str and typing.get_origin(value) is list
    assert set(typing.get_args(common.ModelSample)) == {pd.DataFrame, np.ndarray, pd.Series, str, bytes}


class Model:
    label = "not callable"

    def predict(self, x):
        return x

    def predict_proba(self, x):
        return x

    @property
    def broken(self):
        raise AttributeError("inner")


def test_has_method_names_passes():
    assert has_method_names(Model(), ["predict", "predict_proba"]) is None
    assert has_method_names(Model(), []) is None
    assert has_method_names(Model(), "predict") is None


def test_has_method_names_names_every_missing_method_and_the_type():
    with pytest.raises(AttributeError) as info:
        has_method_names(Model(), ["predict", "transform", "fit", "transform"])
    message = str(info.value)
    assert "'transform'" in message and "'fit'" in message and "'predict'" not in message
    assert message.count("transform") == 1
    assert f"{__name__}.Model" in message


def test_non_callable_attribute_is_missing():
    with pytest.raises(AttributeError, match="label"):
        has_method_names(Model(), ["label"])


def test_attribute_error_of_a_property_counts_as_missing():
    with pytest.raises(AttributeError, match="broken"):
        has_method_names(Model(), ["broken"])


def test_builtin_type_named_plainly():
    with pytest.raises(AttributeError, match=r"^'list' object has no method 'predict'$"):
        has_method_names([], ["predict"])


def test_names_must_be_text():
    with pytest.raises(TypeError):
        has_method_names(Model(), [1])
