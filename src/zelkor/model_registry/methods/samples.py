"""Sample inputs for a model verification, read from a JSON file.

The file maps method names to lists of inputs, one input a sample::

    {"predict": [{"a": [0.5, 2.5], "b": [1.0, 0.0]}], "shout": ["abc"]}

An object, or a non-empty list of objects, becomes a pandas data frame (an
object of columns, or a list of rows); another list becomes a numpy array; a
text stays a text. The result is the ``inputs_sample`` that
``evaluate_model`` of :mod:`zelkor.model_registry.methods.frameworks.mlflow`
takes.
"""

import json
from pathlib import Path
from typing import Any, Mapping, Union

import numpy as np
import pandas as pd

from zelkor.model_registry.methods.common import ModelInputsSample, ModelSample

__all__ = ["SamplesFileError", "model_input", "model_inputs", "read_samples_file"]


class SamplesFileError(ValueError):
    """A samples file that cannot be read as samples; the message says why."""


def model_input(value: Any) -> ModelSample:
    """One JSON sample as a model input (see the module docstring)."""
    if isinstance(value, str):
        return value
    if isinstance(value, dict) or (isinstance(value, list) and value and all(isinstance(v, dict) for v in value)):
        return pd.DataFrame(value)
    if isinstance(value, list):
        return np.array(value)
    raise ValueError(f"expected an object, a list or a text, not {json.dumps(value)}")


def model_inputs(samples: Mapping[str, Any]) -> ModelInputsSample:
    """Every method's JSON samples as model inputs.

    Raises ``ValueError`` naming the method whose samples are not a list of
    inputs.
    """
    inputs: ModelInputsSample = {}
    for method, values in samples.items():
        if not isinstance(values, list):
            raise ValueError(f"{method}: expected a list of inputs, not {json.dumps(values)}")
        try:
            inputs[method] = [model_input(v) for v in values]
        except ValueError as exc:
            raise ValueError(f"{method}: {exc}") from None
    return inputs


def read_samples_file(path: Union[str, "Path"]) -> ModelInputsSample:
    """The model inputs of a samples file.

    Raises :class:`SamplesFileError`, whose message starts with the path, for
    a file that cannot be read, is not JSON, or is not an object of method
    name -> list of inputs.
    """
    try:
        text = Path(path).read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as exc:
        raise SamplesFileError(f"{path}: {getattr(exc, 'strerror', None) or exc}") from None
    try:
        samples = json.loads(text)
    except ValueError as exc:
        raise SamplesFileError(f"{path}: not JSON ({exc})") from None
    if not isinstance(samples, dict):
        raise SamplesFileError(f"{path}: expected a JSON object of method name -> list of inputs")
    try:
        return model_inputs(samples)
    except ValueError as exc:
        raise SamplesFileError(f"{path}: {exc}") from None
