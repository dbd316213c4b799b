"""Reading a samples file into model inputs."""

import json

import numpy as np
import pandas as pd
import pytest

from zelkor.model_registry.methods import samples


@pytest.fixture
def samples_file(tmp_path):
    def write(content):
        path = tmp_path / "samples.json"
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(content if isinstance(content, str) else json.dumps(content), encoding="utf-8")
        return path

    return write


def test_each_kind_of_sample(samples_file):
    inputs = samples.read_samples_file(samples_file({
        "predict": [{"a": [0.5, 2.5], "b": [1.0, 0.0]}, [{"a": 1.0, "b": 2.0}, {"a": 3.0, "b": 4.0}]],
        "forward": [[[1.0, 2.0]], []],
        "shout": ["abc"],
        "none": [],
    }))
    assert list(inputs) == ["predict", "forward", "shout", "none"]
    columns, rows = inputs["predict"]
    pd.testing.assert_frame_equal(columns, pd.DataFrame({"a": [0.5, 2.5], "b": [1.0, 0.0]}))
    pd.testing.assert_frame_equal(rows, pd.DataFrame({"a": [1.0, 3.0], "b": [2.0, 4.0]}))
    array, empty = inputs["forward"]
    assert isinstance(array, np.ndarray) and array.shape == (1, 2)
    assert isinstance(empty, np.ndarray) and empty.shape == (0,)  # an empty list is no data frame
    assert inputs["shout"] == ["abc"] and inputs["none"] == []


@pytest.mark.parametrize("content, says", [
    ("{not json", "not JSON ("),
    ([["predict", []]], "expected a JSON object of method name -> list of inputs"),
    ({"predict": {"a": 1}}, 'predict: expected a list of inputs, not {"a": 1}'),
    ({"predict": [1.5]}, "predict: expected an object, a list or a text, not 1.5"),
    ({"predict": [None]}, "predict: expected an object, a list or a text, not null"),
    (b"\xff\xfe{", "can't decode byte 0xff"),  # not UTF-8
])
def test_a_file_that_is_not_samples_is_refused_naming_it(samples_file, content, says):
    path = samples_file(content)
    with pytest.raises(samples.SamplesFileError) as exc:
        samples.read_samples_file(path)
    assert str(exc.value).startswith(f"{path}: ") and says in str(exc.value)


def test_a_missing_file_says_so(tmp_path):
    with pytest.raises(samples.SamplesFileError) as exc:
        samples.read_samples_file(tmp_path / "absent.json")
    assert str(exc.value) == f"{tmp_path / 'absent.json'}: No such file or directory"
