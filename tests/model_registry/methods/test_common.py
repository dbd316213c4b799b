"""zelkor.model_registry.methods.common: the samples a model takes and gives."""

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

pytestmark = pytest.mark.usefixtures("isolated_settings")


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
