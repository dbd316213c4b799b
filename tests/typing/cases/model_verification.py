"""Verifying a registered MLflow model, as a caller writes it.

Third-party types: mlflow ships its own (py.typed), so ``ModelInfo`` and
``mlflow.ActiveRun`` are real classes for both checkers. pandas and boto3 ship
none: mypy sees ``pandas`` as ``Any`` (hence the ignore on its import below,
which stays an error to mypy's unused-ignore check should pandas ever bring
types), while basedpyright reads pandas' source and knows ``DataFrame``. So a
check that hinges on a pandas type is expected from basedpyright alone, and
the line says so; boto3 is only the module's own client factory and no case
touches it.
"""

from typing import Any, Dict, List

import mlflow
import numpy as np
import pandas as pd  # type: ignore[import-untyped]
from mlflow.models.model import ModelInfo
from typing_extensions import assert_type

from zelkor.model_registry.methods.common import ModelOutputsSample, ModelSample
from zelkor.model_registry.methods.frameworks import mlflow as verification
from zelkor.model_registry.values import ModelFramework


def verify(run: mlflow.ActiveRun, info: ModelInfo, frame: pd.DataFrame) -> int:
    framework = verification.extract_framework_type_from(info)
    assert_type(framework, ModelFramework)
    outputs = verification.evaluate_model(info, {"predict": [frame], "predict_proba": [frame.head(3)]})
    assert_type(outputs, ModelOutputsSample)
    assert_type(outputs, Dict[str, List[ModelSample]])
    size = verification.get_artifact_size_bytes(run, info)
    assert_type(size, int)
    return size


def lookups(info: ModelInfo) -> None:
    lazy, evaluate_fn, load_fn = verification.EVALUATION_FUNC_MAP[ModelFramework.sklearn]
    assert_type(lazy, bool)
    assert_type(evaluate_fn(load_fn(info.model_uri), "predict", np.zeros(3)), Any)


def wrong_calls(run: mlflow.ActiveRun, info: ModelInfo, frame: pd.DataFrame) -> None:
    verification.get_artifact_size_bytes(info)  # rejected: mypy[call-arg,arg-type] pyright[reportCallIssue]
    verification.get_artifact_size_bytes("run", info)  # rejected: mypy[arg-type] pyright[reportArgumentType]
    verification.extract_framework_type_from(info.flavors)  # rejected: mypy[arg-type] pyright[reportArgumentType]
    verification.evaluate_model(info, [("predict", [frame])])  # rejected: mypy[arg-type] pyright[reportArgumentType]
    verification.evaluate_model(info, {"predict": np.zeros(3)})  # rejected: mypy[dict-item] pyright[reportArgumentType]
    # A frame where a list of samples belongs: pandas is Any to mypy.
    verification.evaluate_model(info, {"predict": frame})  # rejected: pyright[reportArgumentType]
