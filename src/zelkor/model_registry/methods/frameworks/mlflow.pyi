from pathlib import Path as Path
# The module binds these typing names too; they are not re-exported here,
# since stubtest on 3.9 cannot compare special forms such as Any.
from typing import Any, Callable, Dict, Final, Optional, Tuple, Union
from urllib.parse import urlparse as urlparse
from urllib.request import url2pathname as url2pathname

import boto3 as boto3  # type: ignore[import-untyped]
import mlflow as mlflow
from mlflow.models.model import ModelInfo as ModelInfo
from mlflow.pyfunc import PyFuncModel as PyFuncModel

from zelkor.model_registry.methods.common import ModelInputsSample as ModelInputsSample
from zelkor.model_registry.methods.common import ModelOutputsSample as ModelOutputsSample
from zelkor.model_registry.methods.common import ModelSample
from zelkor.model_registry.methods.common import is_supported_primitive_class as is_supported_primitive_class
from zelkor.model_registry.methods.frameworks.common import has_method_names as has_method_names
from zelkor.model_registry.values import ModelFramework as ModelFramework
from zelkor.settings import MLFlowModelRegistryData as MLFlowModelRegistryData
from zelkor.settings import settings as settings

# An evaluator returns one output of the model's own method, of whatever kind
# that method gives (evaluate_model converts and checks it), not the mapping
# that evaluate_model returns.
def _evaluate_pyfunc_model(model: PyFuncModel, method_name: str, sample: ModelSample) -> Any: ...
def _evaluate_basis_model(model: Any, method_name: str, sample: ModelSample) -> Any: ...
def _evaluate_onnx_model(model: Any, method_name: str, sample: ModelSample) -> Any: ...
def _evaluate_pytorch_model(model: Any, method_name: str, sample: ModelSample) -> Any: ...
def _evaluate_tensorflow_model(model: Any, method_name: str, sample: ModelSample) -> Any: ...
def extract_framework_type_from(model_info: ModelInfo) -> ModelFramework: ...
def get_artifact_size_bytes(run: Optional[mlflow.ActiveRun], model_info: ModelInfo) -> int: ...

# What get_artifact_size_bytes measures on this machine's disk, with no
# registry needed; None for a model stored elsewhere.
def _local_artifact_size_bytes(run: Optional[mlflow.ActiveRun], model_info: ModelInfo) -> Optional[int]: ...
def evaluate_model(model_info: ModelInfo, inputs_sample: ModelInputsSample) -> ModelOutputsSample: ...

# framework -> (lazy_verifying_method_names, evaluate_fn, load_fn)
EVALUATION_FUNC_MAP: Final[
    Dict[ModelFramework, Tuple[bool, Callable[[Any, str, ModelSample], Any], Callable[[str], Any]]]
]
