"""Real MLflow models and a real S3-compatible store for the model-registry tests.

One MLflow tracking store (sqlite, in a session temporary folder) holds three
experiments: one whose artifacts live on the local disk, in a folder whose
name has a space (so its file URI carries "%20"); one in the store's default
artifact root, which MLflow gives as a plain path; and one whose artifacts
live in a bucket of moto's S3 server, started on a free loopback port.
Each framework's model is logged at most once per store and session, on
first use, so a run that selects only some tests pays only for those.

MLflow 2 and 3 both serve: MLflow 3 keeps a logged model outside its run, in
a location of its own. The tests of the frameworks in BOTH_MAJORS carry the
``mlflow_majors`` mark, which the MLflow 3 leg selects.

A framework that cannot be imported skips its tests with the reason; under
ZELKOR_CI=1 it fails them instead (tests/support/components.py).
"""

import importlib
import os
import secrets
import socket
from dataclasses import dataclass, field
from pathlib import Path
from types import SimpleNamespace
from typing import Any, Dict, List
from urllib.parse import urlparse
from urllib.request import url2pathname

import pytest

from tests.support.components import need_module
from tests.support.servers import report_server

BUCKET = "zelkor-models"
S3_EXPERIMENT_PREFIX = "mlflow"
LOCAL_ARTIFACTS_DIR = "local runs"  # the space is deliberate, see the docstring
MODEL_NAME = "model"

# framework -> (modules its model needs, the name a skip or failure gives it)
FRAMEWORK_PACKAGES = {
    "sklearn": (("sklearn",), "scikit-learn"),
    "xgboost": (("xgboost",), "XGBoost (xgboost-cpu)"),
    "pytorch": (("torch",), "PyTorch"),
    "onnx": (("onnx", "onnxruntime"), "onnx and onnxruntime"),
    "tensorflow": (("tensorflow", "tf_keras"), "TensorFlow with tf-keras"),
    "pyfunc": (("mlflow",), "MLflow"),
}
FRAMEWORKS = list(FRAMEWORK_PACKAGES)
# Their models need nothing but MLflow and scikit-learn.
BOTH_MAJORS = {"sklearn", "pyfunc"}
STORES = ["local", "default-root", "s3"]
# The module's evaluators, one per kind of model.
EVALUATORS = [
    "_evaluate_pyfunc_model",
    "_evaluate_basis_model",
    "_evaluate_onnx_model",
    "_evaluate_pytorch_model",
    "_evaluate_tensorflow_model",
]


def member(name):
    """The ModelFramework member of that name, imported when first asked for."""
    from zelkor.model_registry.values import ModelFramework

    return ModelFramework[name]


def fake_run(artifact_uri):
    """A run stand-in that has only its artifact location."""
    return SimpleNamespace(info=SimpleNamespace(artifact_uri=artifact_uri))

def pytest_configure(config):
    config.addinivalue_line(
        "markers", "mlflow_majors: a real-model test that needs only MLflow and scikit-learn; "
        "it also runs on the MLflow 3 leg"
    )


@pytest.fixture(scope="session")
def zm(session_env):
    """The module under test. Imported here, not at collection, so that the
    suite collects before the module is built; after ``session_env``, because
    importing it may import TensorFlow."""
    need_module("mlflow", "MLflow")
    from zelkor.model_registry.methods.frameworks import mlflow as module

    return module


# ---------------------------------------------------------------- MLflow store


@pytest.fixture(scope="session")
def session_env():
    """Environment changes that last the whole session, undone at its end."""
    mp = pytest.MonkeyPatch()
    # MLflow's "tensorflow" flavour saves tf.keras models; with Keras 3 beside
    # TensorFlow, tf.keras means tf-keras only under this switch, which
    # TensorFlow reads when it is imported (MLflow may import it early).
    mp.setenv("TF_USE_LEGACY_KERAS", "1")
    mp.setenv("TF_CPP_MIN_LOG_LEVEL", "2")
    # No outbound usage reports from the libraries.
    mp.setenv("MLFLOW_DISABLE_TELEMETRY", "true")
    mp.setenv("DO_NOT_TRACK", "true")
    yield mp
    mp.undo()


@pytest.fixture(scope="session")
def mlflow_store(tmp_path_factory, session_env):
    """A private MLflow tracking store; the previous tracking URI is restored after."""
    mlflow = need_module("mlflow", "MLflow")
    from mlflow.tracking._tracking_service import utils as tracking_utils

    root = tmp_path_factory.mktemp("mlflow-store")
    # What set_tracking_uri last set (None: MLflow's default), to put back.
    previous = getattr(tracking_utils, "_tracking_uri", None)
    # set_tracking_uri also exports MLFLOW_TRACKING_URI; let the session's
    # monkeypatch own that variable so its undo puts back the caller's value.
    session_env.delenv("MLFLOW_TRACKING_URI", raising=False)
    try:
        # The store's default artifact root is "./mlruns", resolved against
        # the working directory when MLflow first opens the store: opened
        # from `root`, it is root/mlruns.
        with pytest.MonkeyPatch.context() as mp:
            mp.chdir(root)
            mlflow.set_tracking_uri(f"sqlite:///{root / 'mlflow.db'}")
            default_root_experiment_id = mlflow.create_experiment("zelkor-default-root")
        artifacts = root / LOCAL_ARTIFACTS_DIR
        artifacts.mkdir()
        experiment_id = mlflow.create_experiment("zelkor-local", artifact_location=artifacts.as_uri())
        report_server("MLflow", f"{mlflow.__version__} (sqlite tracking store)")
        yield SimpleNamespace(root=root, artifacts=artifacts, local_experiment_id=experiment_id,
                              default_root_experiment_id=default_root_experiment_id)
    finally:
        mlflow.set_tracking_uri(previous)


# ------------------------------------------------------------------ S3 server


@dataclass
class S3Store:
    endpoint_url: str
    access_key_id: str
    secret_access_key: str = field(repr=False)
    bucket: str = ""
    client: Any = field(default=None, repr=False)
    experiment_id: str = ""

    def registry_data(self):
        from zelkor.settings import MLFlowModelRegistryData

        return MLFlowModelRegistryData(
            storage_url=self.endpoint_url,
            access_key_id=self.access_key_id,
            secret_access_key=self.secret_access_key,
        )


def _dead_loopback_url() -> str:
    """A loopback URL where nothing listens (the port is bound, then freed)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    return f"http://127.0.0.1:{port}"


@pytest.fixture(scope="session")
def s3_server(session_env, mlflow_store):
    """moto's S3 server on loopback, a bucket, and an MLflow experiment stored in it."""
    need_module("boto3", "boto3")
    server_mod = need_module("moto.server", "moto[server]")
    import boto3
    import mlflow

    server = server_mod.ThreadedMotoServer(ip_address="127.0.0.1", port=0, verbose=False)
    server.start()
    try:
        host, port = server.get_host_and_port()
        endpoint = f"http://{host}:{port}"
        key_id, secret = "AKIA" + secrets.token_hex(8).upper(), secrets.token_urlsafe(30)
        # MLflow's S3 repository and any boto3 client read these.
        session_env.setenv("MLFLOW_S3_ENDPOINT_URL", endpoint)
        session_env.setenv("AWS_ACCESS_KEY_ID", key_id)
        session_env.setenv("AWS_SECRET_ACCESS_KEY", secret)
        session_env.setenv("AWS_DEFAULT_REGION", "us-east-1")
        for name in ("AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_ENDPOINT_URL_S3"):
            session_env.delenv(name, raising=False)
        # A client built without an explicit endpoint must not leave the
        # machine: send it to a closed loopback port instead of AWS.
        session_env.setenv("AWS_ENDPOINT_URL", _dead_loopback_url())
        session_env.setenv("AWS_MAX_ATTEMPTS", "1")
        # Nor may a client without credentials ask the cloud metadata service.
        session_env.setenv("AWS_EC2_METADATA_DISABLED", "true")
        session_env.setenv("NO_PROXY", "127.0.0.1,localhost")
        session_env.setenv("no_proxy", "127.0.0.1,localhost")
        client = boto3.client(
            "s3", endpoint_url=endpoint, aws_access_key_id=key_id, aws_secret_access_key=secret
        )
        client.create_bucket(Bucket=BUCKET)
        report_server("moto S3 server", importlib.import_module("moto").__version__)
        experiment_id = mlflow.create_experiment(
            "zelkor-s3", artifact_location=f"s3://{BUCKET}/{S3_EXPERIMENT_PREFIX}"
        )
        yield S3Store(endpoint, key_id, secret, BUCKET, client, experiment_id)
    finally:
        server.stop()


# ------------------------------------------------------------- settings


@pytest.fixture
def use_registry(monkeypatch):
    """Point ``settings.model_registry`` at some registry data for one test.

    ``use_registry(data)`` sets a registry holding ``data`` (which may be
    None); ``use_registry()`` with no argument sets no registry at all.
    """
    import zelkor.settings as settings_module

    registry_cls = getattr(settings_module, "ModelRegistrySettings", None)

    def set_registry(*data):
        if not data:
            value = None
        elif registry_cls is not None:
            value = registry_cls(data[0])
        else:
            value = SimpleNamespace(data=data[0])
        monkeypatch.setattr(settings_module.settings, "model_registry", value)
        return value

    return set_registry


# --------------------------------------------------------- the real models


@dataclass
class LoggedModel:
    """One model logged with MLflow, with samples and independently computed outputs."""

    framework: str
    info: Any  # mlflow.models.model.ModelInfo
    run: Any  # mlflow.ActiveRun of the run that logged it (ended)
    samples: Dict[str, List[Any]]
    expected: Dict[str, List[Any]]
    original: Any = None  # the in-memory object that was logged

    @property
    def stored_uri(self) -> str:
        """Where MLflow itself says the model's files are (not the code under test)."""
        from mlflow.store.artifact.artifact_repository_registry import get_artifact_repository

        repo = get_artifact_repository(self.info.model_uri)
        return getattr(repo, "repo", repo).artifact_uri


def _frame():
    import pandas as pd

    return pd.DataFrame({"a": [0.0, 1.0, 2.0, 3.0, 4.0, 5.0], "b": [1.0, 0.0, 1.0, 0.0, 1.0, 1.0]})


def _labels():
    import numpy as np

    return np.array([0, 0, 0, 1, 1, 1])


def _pip_requirements():
    # Given explicitly, so MLflow does not infer them by importing the model
    # in a child process (seconds per model).
    import mlflow

    return [f"mlflow=={mlflow.__version__}"]


def _mlflow_major() -> int:
    import mlflow

    return int(mlflow.__version__.split(".")[0])


@pytest.fixture(scope="session")
def mlflow_major(zm) -> int:
    return _mlflow_major()


def _named():
    """How log_model is told the model's name: MLflow 3 calls it ``name``
    (its ``artifact_path`` is deprecated), MLflow 2 ``artifact_path``."""
    return {"name" if _mlflow_major() >= 3 else "artifact_path": MODEL_NAME}


def _build_sklearn(mlflow):
    from sklearn.linear_model import LogisticRegression

    X, y = _frame(), _labels()
    model = LogisticRegression().fit(X, y)
    info = mlflow.sklearn.log_model(model, **_named(), pip_requirements=_pip_requirements())
    sample = X.iloc[:4]
    return info, model, {"predict": [sample], "predict_proba": [sample, X]}, {
        "predict": [model.predict(sample)],
        "predict_proba": [model.predict_proba(sample), model.predict_proba(X)],
    }


def _build_xgboost(mlflow):
    import xgboost

    X, y = _frame(), _labels()
    model = xgboost.XGBClassifier(n_estimators=3, max_depth=2, n_jobs=1).fit(X, y)
    info = mlflow.xgboost.log_model(model, **_named(), pip_requirements=_pip_requirements())
    return info, model, {"predict": [X]}, {"predict": [model.predict(X)]}


def _build_pytorch(mlflow):
    import numpy as np
    import torch

    class TinyNet(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.linear = torch.nn.Linear(2, 1)

        def forward(self, x):
            return self.linear(x)

        def scaled(self, x):
            # Takes and returns whatever it is given: a tensor stays a tensor.
            return x * 2

    torch.manual_seed(0)
    net = TinyNet().eval()
    x = np.array([[0.5, -1.0], [2.0, 3.0], [0.0, 0.0]], dtype=np.float32)
    with torch.no_grad():
        expected = net(torch.from_numpy(x)).numpy()
    info = mlflow.pytorch.log_model(net, **_named(), pip_requirements=_pip_requirements())
    return info, net, {"forward": [x]}, {"forward": [expected]}


ONNX_WEIGHTS = (2.0, -3.0)


def _onnx_graph():
    import onnx
    from onnx import TensorProto, helper

    x = helper.make_tensor_value_info("X", TensorProto.FLOAT, [None, 2])
    y = helper.make_tensor_value_info("Y", TensorProto.FLOAT, [None, 2])
    w = helper.make_tensor("W", TensorProto.FLOAT, [2], list(ONNX_WEIGHTS))
    graph = helper.make_graph([helper.make_node("Mul", ["X", "W"], ["Y"])], "scale", [x], [y], [w])
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    model.ir_version = 8  # readable by every onnxruntime release we pin
    onnx.checker.check_model(model)
    return model


def _build_onnx(mlflow):
    import numpy as np

    graph = _onnx_graph()
    x1 = np.array([[1.0, 1.0], [2.0, -1.0]], dtype=np.float32)
    x2 = np.array([[0.5, 4.0]], dtype=np.float32)
    weights = np.array(ONNX_WEIGHTS, dtype=np.float32)
    info = mlflow.onnx.log_model(graph, **_named(), pip_requirements=_pip_requirements())
    # The backend's run() gives a list of the graph's outputs (one here),
    # which the verification turns into an array.
    return info, graph, {"run": [x1, x2]}, {"run": [np.array([x1 * weights]), np.array([x2 * weights])]}


def _build_tensorflow(mlflow):
    import numpy as np

    tf = importlib.import_module("tensorflow")
    keras = tf.keras
    if not keras.__name__.startswith("tf_keras"):
        # A setup fault, not a missing package: fail rather than skip.
        pytest.fail(f"tf.keras is {keras.__name__}, not tf-keras: TF_USE_LEGACY_KERAS was not "
                    "honoured, or tf.keras was used before the session set it", pytrace=False)
    keras.utils.set_random_seed(0)
    model = keras.Sequential([keras.layers.Input((2,)), keras.layers.Dense(3)])
    x = np.array([[1.0, 2.0], [-1.0, 0.5]], dtype=np.float32)
    expected = model.predict(x, verbose=0)
    info = mlflow.tensorflow.log_model(model, **_named(), pip_requirements=_pip_requirements())
    # predict gives one row per input row; the evaluator keeps the first.
    return info, model, {"predict": [x]}, {"predict": [expected[0]]}


def make_python_model_class(mlflow):
    """A PythonModel with predict and other methods; defined in a function so
    cloudpickle stores it by value and loading needs no importable module."""
    import numpy as np
    import pandas as pd

    class Shouter(mlflow.pyfunc.PythonModel):
        def predict(self, context, model_input, params=None):
            return model_input.assign(total=model_input.sum(axis=1))

        def shout(self, context, text):
            return text.upper()

        def annotate(self, context, frame):
            # Writes into the frame it is given.
            frame["seen"] = True
            return frame

        def echo(self, context, value):
            return (context, value)

        def as_list(self, context, value):
            return [len(value), 2 * len(value)]

        def as_tuple(self, context, value):
            return (len(value), 2 * len(value))

        def as_number(self, context, value):
            return len(value)

        def as_series(self, context, value):
            return pd.Series(np.asarray(value).ravel())

    return Shouter


def _build_pyfunc(mlflow):
    frame = _frame()
    model = make_python_model_class(mlflow)()
    info = mlflow.pyfunc.log_model(**_named(), python_model=model, pip_requirements=_pip_requirements())
    return info, model, {"predict": [frame], "shout": ["abc", "Zelkor"]}, {
        "predict": [frame.assign(total=frame.sum(axis=1))],
        "shout": ["ABC", "ZELKOR"],
    }


_BUILDERS = {
    "sklearn": _build_sklearn,
    "xgboost": _build_xgboost,
    "pytorch": _build_pytorch,
    "onnx": _build_onnx,
    "tensorflow": _build_tensorflow,
    "pyfunc": _build_pyfunc,
}


@pytest.fixture(scope="session")
def model_factory(mlflow_store):
    """``get(framework, store, s3=None)``: the framework's model logged in the
    "local" or "default-root" store or, given the ``s3_server`` fixture's
    value, the "s3" one.

    Logged once per session on first use; later calls return the same
    :class:`LoggedModel`.
    """
    import mlflow

    cache: Dict[tuple, LoggedModel] = {}

    def get(framework: str, store: str = "local", s3: "S3Store" = None) -> LoggedModel:
        key = (framework, store)
        if key in cache:
            return cache[key]
        modules, component = FRAMEWORK_PACKAGES[framework]
        for module in modules:
            need_module(module, component)
        if store == "s3":
            assert s3 is not None, "the s3 store needs the s3_server fixture"
            experiment_id = s3.experiment_id
        elif store == "default-root":
            experiment_id = mlflow_store.default_root_experiment_id
        else:
            experiment_id = mlflow_store.local_experiment_id
        with mlflow.start_run(experiment_id=experiment_id, run_name=f"{framework}-{store}") as run:
            info, original, samples, expected = _BUILDERS[framework](mlflow)
        cache[key] = LoggedModel(framework, info, run, samples, expected, original)
        return cache[key]

    return get


@pytest.fixture(params=[pytest.param(f, marks=pytest.mark.mlflow_majors) if f in BOTH_MAJORS else f
                        for f in FRAMEWORKS])
def framework(request):
    return request.param


@pytest.fixture(params=STORES)
def store(request):
    return request.param


@pytest.fixture
def local_model(model_factory, framework):
    return model_factory(framework, "local")


@pytest.fixture
def stored_model(model_factory, framework, store, request):
    """The framework's model in each store (local folder, default root, S3 server)."""
    s3 = request.getfixturevalue("s3_server") if store == "s3" else None
    return model_factory(framework, store, s3)


@pytest.fixture(scope="session")
def measure():
    """The independent measurement, :func:`stored_bytes`."""
    return stored_bytes


# ------------------------------------------------ independent measurements


def stored_bytes(uri: str, s3: "S3Store" = None) -> Dict[str, int]:
    """Sizes of the files stored under an artifact URI, by key or relative path.

    Walks the folder (a file URI or a plain path) with os.walk, or pages
    through the S3 listing with boto3's paginator: the ground truth the code
    under test is checked against.
    """
    parsed = urlparse(uri)
    if parsed.scheme in ("file", ""):
        root = Path(url2pathname(parsed.path) if parsed.scheme else uri)
        sizes = {}
        for folder, _dirs, files in os.walk(root):
            for name in files:
                path = Path(folder, name)
                sizes[path.relative_to(root).as_posix()] = path.stat().st_size
        return sizes
    if parsed.scheme == "s3":
        assert s3 is not None, "an S3 URI needs the S3 store to list it"
        prefix = parsed.path.lstrip("/").rstrip("/") + "/"
        sizes = {}
        for page in s3.client.get_paginator("list_objects_v2").paginate(Bucket=parsed.netloc, Prefix=prefix):
            for obj in page.get("Contents", []):
                sizes[obj["Key"][len(prefix):]] = obj["Size"]
        return sizes
    raise AssertionError(f"no ground truth for {uri!r}")
