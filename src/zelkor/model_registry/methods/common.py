"""Sample types of the model-registry verification.

``ModelSample``
    One input of, or one output from, a model method: a pandas data frame, a
    numpy array, a pandas series, a text or bytes.
``ModelInputsSample``
    The samples to run: method name -> the samples for that method (each one
    complete argument of the method; wrap a single sample in a list).
``ModelOutputsSample``
    The outputs: method name -> one output per sample, in sample order.
"""

from typing import Any, Dict, List, Union

import numpy as np
import pandas as pd

__all__ = [
    "ModelInputsSample",
    "ModelOutputsSample",
    "ModelSample",
    "SUPPORTED_PRIMITIVE_CLASSES",
    "is_supported_primitive_class",
]

ModelSample = Union[pd.DataFrame, np.ndarray, pd.Series, str, bytes]
ModelInputsSample = Dict[str, List[ModelSample]]
ModelOutputsSample = Dict[str, List[ModelSample]]

#: The output kinds that the platform accepts, in the order of the messages.
SUPPORTED_PRIMITIVE_CLASSES = (pd.DataFrame, np.ndarray, pd.Series, str, bytes)


def is_supported_primitive_class(value: Any) -> bool:
    """Whether ``value`` is a kind of model output that the platform accepts.

    True for instances (subclasses included) of pandas ``DataFrame``, numpy
    ``ndarray``, pandas ``Series``, ``str`` and ``bytes``; False otherwise
    (lists, tuples, dicts, numbers, numpy scalars, tensors, None, ...).
    """
    return isinstance(value, SUPPORTED_PRIMITIVE_CLASSES)
