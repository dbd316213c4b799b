"""Values of the model registry: ``ModelFramework``."""

import enum

__all__ = ["ModelFramework"]


class ModelFramework(str, enum.Enum):
    """Machine-learning framework of a registered model.

    Members are texts equal to (and hashing as) MLflow's flavour keys, so
    ``ModelFramework.sklearn in model_info.flavors`` tests for a flavour;
    ``str()`` and ``format()`` give the value.
    """

    onnx = "onnx"
    pytorch = "pytorch"
    # Deliberately "pyfunc", not MLflow's "python_function" flavour key: MLflow
    # adds the python_function flavour to every model it logs, so a member
    # equal to it would make the detection (which tries onnx, pytorch, pyfunc,
    # sklearn, ... in that order) call every sklearn/tensorflow/xgboost model
    # pyfunc. Models that carry only a python_function flavour are recognised
    # as pyfunc by the single-flavour rule of the detection instead.
    pyfunc = "pyfunc"
    sklearn = "sklearn"
    tensorflow = "tensorflow"
    xgboost = "xgboost"

    def __str__(self) -> str:
        return str.__str__(self)

    def __format__(self, format_spec: str) -> str:
        return str.__format__(str.__str__(self), format_spec)
