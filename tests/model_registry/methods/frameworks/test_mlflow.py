"""The verification module's own surface and the rules that real models
cannot show on demand: the module body, argument errors, import without
TensorFlow, table entries, and the evaluators' and listing's failure paths
with small stand-ins. Real models are in test_mlflow_verification.py.
"""

import inspect
import os
import stat
import sys
from pathlib import Path, PurePath, PureWindowsPath
from types import SimpleNamespace

import pytest

from tests.support.components import need_module
from tests.support.interpreter import child_env, run_python
from tests.support.mlflow_store import EVALUATORS, fake_run, member

# Only MLflow itself is needed here, on every interpreter; the few tests that
# need a framework carry the `ml` mark of the default leg.
MODULE = "zelkor.model_registry.methods.frameworks.mlflow"
SAMPLE = "Union[pd.DataFrame, np.ndarray, pd.Series, str, bytes]"
OUTPUTS = "ModelOutputsSample"


# ----------------------------------------------------------------- module body


def test_module_body_binds_its_names_in_order(zm):
    import pathlib
    import typing
    import urllib.parse
    import urllib.request

    import boto3
    import mlflow
    import numpy
    import pandas
    from mlflow.models.model import ModelInfo
    from mlflow.pyfunc import PyFuncModel

    import zelkor.model_registry.methods.common as common
    import zelkor.model_registry.methods.frameworks.common as frameworks_common
    import zelkor.settings as settings_module
    from zelkor.model_registry.values import ModelFramework

    imported = {
        "Path": pathlib.Path,
        **{name: getattr(typing, name) for name in ("Any", "Callable", "Dict", "Final", "Optional", "Tuple", "Union")},
        "urlparse": urllib.parse.urlparse,
        "url2pathname": urllib.request.url2pathname,
        "boto3": boto3,
        "mlflow": mlflow,  # the library, not this module of the same last name
        "PyFuncModel": PyFuncModel,
        "np": numpy,
        "pd": pandas,
        "ModelInfo": ModelInfo,
        "ModelInputsSample": common.ModelInputsSample,
        "ModelOutputsSample": common.ModelOutputsSample,
        "is_supported_primitive_class": common.is_supported_primitive_class,
        "ModelFramework": ModelFramework,
        "MLFlowModelRegistryData": settings_module.MLFlowModelRegistryData,
        "settings": settings_module.settings,
        "has_method_names": frameworks_common.has_method_names,
    }
    defined = EVALUATORS + ["extract_framework_type_from", "get_artifact_size_bytes", "_local_artifact_size_bytes",
                            "evaluate_model"]
    body = [name for name in vars(zm) if not (name.startswith("__") and name.endswith("__"))]
    assert body == list(imported) + defined + ["EVALUATION_FUNC_MAP"]
    assert zm.__doc__ is None
    for name, value in imported.items():
        assert getattr(zm, name) is value, name


FUNCTIONS = [
    *[
        (name, {"model": "PyFuncModel" if "pyfunc" in name else "Any", "method_name": "str", "sample": SAMPLE,
                "return": OUTPUTS}, None)
        for name in EVALUATORS
    ],
    ("extract_framework_type_from", {"model_info": "ModelInfo", "return": "ModelFramework"}, "one line"),
    (
        "get_artifact_size_bytes",
        {"run": "Optional[mlflow.ActiveRun]", "model_info": "ModelInfo", "return": "int"},
        "calculate artifact byte size.",
    ),
    ("_local_artifact_size_bytes",
     {"run": "Optional[mlflow.ActiveRun]", "model_info": "ModelInfo", "return": "Optional[int]"}, "one line"),
    ("evaluate_model", {"model_info": "ModelInfo", "inputs_sample": "ModelInputsSample", "return": OUTPUTS},
     "one line"),
]


@pytest.mark.parametrize("name, annotations, doc", FUNCTIONS, ids=[f[0] for f in FUNCTIONS])
def test_function_surface(zm, name, annotations, doc):
    f = getattr(zm, name)
    assert (f.__name__, f.__qualname__, f.__module__) == (name, name, MODULE)
    assert f.__annotations__ == annotations
    assert f.__defaults__ is None and f.__kwdefaults__ is None
    params = inspect.signature(f).parameters
    assert list(params) == [k for k in annotations if k != "return"]
    assert {p.kind for p in params.values()} == {inspect.Parameter.POSITIONAL_OR_KEYWORD}
    if doc == "one line":
        assert f.__doc__ and f.__doc__.strip() == f.__doc__ and "\n" not in f.__doc__
    else:
        assert f.__doc__ == doc


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda zm: zm.extract_framework_type_from(),
         "extract_framework_type_from() takes exactly 1 positional argument (0 given)"),
        (lambda zm: zm.get_artifact_size_bytes(None),
         "get_artifact_size_bytes() takes exactly 2 positional arguments (1 given)"),
        (lambda zm: zm.evaluate_model(1, 2, 3), "evaluate_model() takes exactly 2 positional arguments (3 given)"),
        (lambda zm: zm._evaluate_basis_model(1, "predict"),
         "_evaluate_basis_model() takes exactly 3 positional arguments (2 given)"),
        (lambda zm: zm.get_artifact_size_bytes(None, None, model=1),
         "get_artifact_size_bytes() got an unexpected keyword argument 'model'"),
        (lambda zm: zm.evaluate_model(1, 2, model_info=3),
         "evaluate_model() got multiple values for keyword argument 'model_info'"),
    ],
)
def test_argument_errors(zm, call, message):
    with pytest.raises(TypeError) as exc:
        call(zm)
    assert str(exc.value) == message


def test_parameters_bind_by_keyword(zm):
    with pytest.raises(ValueError, match="^not found active run$"):
        zm.get_artifact_size_bytes(model_info=None, run=None)
    assert zm.extract_framework_type_from(model_info=SimpleNamespace(flavors={"x": {}})) is member("pyfunc")


# ------------------------------------------------- loading without TensorFlow

_TABLE_WITHOUT_TENSORFLOW = """
    import sys
    sys.modules["tensorflow"] = None  # as if TensorFlow were not installed
    import mlflow
    from zelkor.model_registry.methods.frameworks import mlflow as zm
    from zelkor.model_registry.values import ModelFramework as F
    for key in ("onnx", "pytorch", "pyfunc", "sklearn", "xgboost"):
        assert zm.EVALUATION_FUNC_MAP[F[key]][2] is getattr(mlflow, key).load_model, key
    lazy, evaluate, load = zm.EVALUATION_FUNC_MAP[F.tensorflow]
    assert lazy is False and evaluate is zm._evaluate_tensorflow_model
    assert (load.__qualname__, load.__module__) == ("_load_tensorflow_model", zm.__name__)
    assert "_load_tensorflow_model" not in vars(zm)
    try:
        load("runs:/0123/model")
    except ImportError as exc:
        print(type(exc).__name__, exc.name)
"""


def test_module_loads_without_tensorflow_and_defers_its_loader(zm):
    # Only the verification of a TensorFlow model needs TensorFlow; the
    # loader's ImportError comes when such a model is loaded.
    done = run_python(_TABLE_WITHOUT_TENSORFLOW, env=child_env(), timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["ModuleNotFoundError", "tensorflow"]


def test_a_broken_tensorflow_still_fails_the_import(zm, tmp_path):
    # Only a TensorFlow that is not there is put off; one that is there and
    # fails to import fails this module's import, unchanged.
    package = tmp_path / "tensorflow"
    package.mkdir()
    (package / "__init__.py").write_text("raise ImportError('broken build', name='tensorflow_native_lib')\n")
    done = run_python(
        f"""
        import sys
        sys.path.insert(0, {str(tmp_path)!r})
        try:
            from zelkor.model_registry.methods.frameworks import mlflow
        except ImportError as exc:
            print(exc.name, exc)
        """,
        env=child_env(), timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "tensorflow_native_lib broken build"


@pytest.mark.ml
@pytest.mark.tensorflow
def test_table_holds_mlflows_own_tensorflow_loader_when_tensorflow_imports(zm):
    import mlflow

    need_module("tensorflow", "TensorFlow (the default leg installs it)")
    assert zm.EVALUATION_FUNC_MAP[member("tensorflow")][2] is mlflow.tensorflow.load_model


# ------------------------------------------------------------ evaluation rules


class PredictOnly:
    def predict(self, sample):
        return [len(sample)]


def stand_in_info(flavors=None, artifact_path="model"):
    return SimpleNamespace(
        flavors=flavors or {"python_function": {}, "sklearn": {}}, model_uri="runs:/0123/model",
        artifact_path=artifact_path,
    )


@pytest.mark.parametrize(
    "entry, error",
    [
        (lambda ev, load: [False, ev, load], None),  # any three-item iterable
        (lambda ev, load: (False, ev), "not enough values to unpack (expected 3, got 2)"),
        (lambda ev, load: (False, ev, load, None),
         # From 3.14 the interpreter adds the length of a tuple, list or dict.
         "too many values to unpack (expected 3" + (", got 4)" if sys.version_info >= (3, 14) else ")")),
        (lambda ev, load: iter((False, ev, load, None)), "too many values to unpack (expected 3)"),
    ],
)
def test_table_entry_is_unpacked_into_three(zm, monkeypatch, entry, error):
    loads = []

    def load(uri):
        loads.append(uri)
        return PredictOnly()

    monkeypatch.setitem(zm.EVALUATION_FUNC_MAP, member("sklearn"), entry(zm._evaluate_basis_model, load))
    if error is None:
        outputs = zm.evaluate_model(stand_in_info(), {"predict": ["abc"]})
        assert [o.tolist() for o in outputs["predict"]] == [[3]] and loads == ["runs:/0123/model"]
    else:
        with pytest.raises(ValueError) as exc:
            zm.evaluate_model(stand_in_info(), {"predict": ["abc"]})
        assert str(exc.value) == error and loads == []


def test_collaborators_are_read_at_call_time(zm, monkeypatch):
    checked, arrays = [], []
    monkeypatch.setitem(
        zm.EVALUATION_FUNC_MAP, member("sklearn"), (False, zm._evaluate_basis_model, lambda uri: PredictOnly())
    )
    monkeypatch.setattr(zm, "has_method_names", lambda obj, names: checked.append(names))
    monkeypatch.setattr(zm, "np", SimpleNamespace(array=lambda value: arrays.append(value) or "converted"))
    monkeypatch.setattr(zm, "is_supported_primitive_class", lambda value: value == "converted")
    assert zm.evaluate_model(stand_in_info(), {"predict": ["ab", "c"]}) == {"predict": ["converted", "converted"]}
    assert checked == [["predict"]] and arrays == [[2], [1]]
    monkeypatch.setattr(zm, "extract_framework_type_from", lambda info: "no such framework")
    with pytest.raises(ValueError, match=r"^not supported framework\(dict_keys\(\["):
        zm.evaluate_model(stand_in_info(), {})


# ------------------------------------------------------------------ evaluators


@pytest.mark.parametrize("package, evaluator, method", [
    ("onnxruntime", "_evaluate_onnx_model", "run"),
    ("torch", "_evaluate_pytorch_model", "forward"),
    ("torch", "_evaluate_pytorch_model", "predict"),  # needed for any method name
])
def test_evaluator_needs_its_package_at_call_time(zm, monkeypatch, package, evaluator, method):
    monkeypatch.setitem(sys.modules, package, None)  # the import system's "not installed"
    with pytest.raises(ImportError) as exc:
        getattr(zm, evaluator)(PredictOnly(), method, b"sample")
    assert exc.value.name == package


class Returns:
    """A stand-in model whose predict returns what it was given to return."""

    def __init__(self, value):
        self.value = value

    def predict(self, sample):
        return self.value


def test_tensorflow_evaluator_takes_item_zero(zm):
    import numpy as np

    first, second = np.zeros(2), np.ones(3)
    assert zm._evaluate_tensorflow_model(Returns([first, second]), "predict", "x") is first
    rows = np.arange(6).reshape(3, 2)
    assert zm._evaluate_tensorflow_model(Returns(rows), "predict", "x").tolist() == [0, 1]
    assert zm._evaluate_tensorflow_model(Returns({0: "by key"}), "predict", "x") == "by key"


@pytest.mark.parametrize("value, error", [([], IndexError), (5, TypeError), (None, TypeError)])
def test_tensorflow_evaluator_errors_pass_unchanged(zm, value, error):
    with pytest.raises(error):
        zm._evaluate_tensorflow_model(Returns(value), "predict", "x")


@pytest.mark.parametrize("evaluator", [
    "_evaluate_basis_model",
    "_evaluate_tensorflow_model",
    pytest.param("_evaluate_pytorch_model", marks=pytest.mark.ml),  # imports torch first
])
def test_direct_call_reports_a_missing_method_as_attribute_error(zm, evaluator):
    if evaluator == "_evaluate_pytorch_model":
        need_module("torch", "PyTorch (the pytorch evaluator imports it first)")
    with pytest.raises(AttributeError, match="no_such_method"):
        getattr(zm, evaluator)(PredictOnly(), "no_such_method", "x")


def test_pyfunc_unwrap_errors_pass_unchanged(zm):
    class NotAPythonModel:
        def unwrap_python_model(self):
            raise ValueError("this pyfunc model does not wrap a python model")

    with pytest.raises(ValueError, match="does not wrap"):
        zm._evaluate_pyfunc_model(NotAPythonModel(), "predict", "x")


# --------------------------------------------------------------- artifact size


class FakeS3:
    """boto3 stand-in: records the calls and serves listing pages, from a list
    or, for a store that never stops, from a function of the page's number."""

    def __init__(self, pages):
        self.pages = pages
        self.calls = []

    def client(self, *args, **kwargs):
        self.calls.append(("client", args, list(kwargs.items())))
        return self

    def list_objects_v2(self, **kwargs):
        self.calls.append(("list_objects_v2", (), list(kwargs.items())))
        if callable(self.pages):
            number = len(self.listings) - 1
            assert number < 100, "still listing after 100 pages"
            return self.pages(number)
        return self.pages.pop(0)

    @property
    def listings(self):
        return [dict(kwargs) for name, _, kwargs in self.calls if name == "list_objects_v2"]


def s3_registry(zm, max_pages=1000):
    data = zm.MLFlowModelRegistryData(storage_url="http://127.0.0.1:9", access_key_id="key-id",
                                      secret_access_key="secret")
    return SimpleNamespace(model_registry=SimpleNamespace(data=data), ZELKOR_MLFLOW_MAX_LIST_PAGES=max_pages)


def test_listing_call_form_and_an_entry_without_size(zm, monkeypatch):
    s3 = FakeS3([
        {"Contents": [{"Size": 2}], "IsTruncated": True, "NextContinuationToken": "t1"},
        {"Contents": [{"Key": "1/abc/artifacts/model/MLmodel"}], "IsTruncated": False},
    ])
    monkeypatch.setattr(zm, "boto3", s3)
    monkeypatch.setattr(zm, "settings", s3_registry(zm))
    with pytest.raises(KeyError) as exc:
        zm.get_artifact_size_bytes(fake_run("s3://bucket/1/abc/artifacts"), stand_in_info())
    assert exc.value.args == ("Size",)
    assert s3.calls == [
        ("client", ("s3",), [("endpoint_url", "http://127.0.0.1:9"), ("aws_access_key_id", "key-id"),
                             ("aws_secret_access_key", "secret")]),
        ("list_objects_v2", (), [("Bucket", "bucket"), ("Prefix", "1/abc/artifacts/model/")]),
        ("list_objects_v2", (), [("Bucket", "bucket"), ("Prefix", "1/abc/artifacts/model/"),
                                 ("ContinuationToken", "t1")]),
    ]


@pytest.mark.parametrize("tokens", [["same"], ["t1", "t2"]], ids=["one token", "a cycle of two"])
def test_listing_stops_when_a_continuation_token_comes_back(zm, monkeypatch, tokens):
    # Every page is full and says there is more, handing out the tokens in a circle.
    s3 = FakeS3(lambda n: {"Contents": [{"Size": 1}], "IsTruncated": True,
                           "NextContinuationToken": tokens[n % len(tokens)]})
    monkeypatch.setattr(zm, "boto3", s3)
    monkeypatch.setattr(zm, "settings", s3_registry(zm))
    with pytest.raises(RuntimeError) as exc:
        zm.get_artifact_size_bytes(fake_run("s3://bucket/1/abc/artifacts"), stand_in_info())
    assert str(exc.value) == ("S3 listing of bucket 'bucket', prefix '1/abc/artifacts/model/' repeated its "
                              f"continuation token '{tokens[0]}'")
    assert [page.get("ContinuationToken") for page in s3.listings] == [None, *tokens]


@pytest.mark.parametrize("max_pages", [1, 5])
def test_listing_stops_at_the_page_limit(zm, monkeypatch, max_pages):
    # A store that never stops handing out new tokens.
    s3 = FakeS3(lambda n: {"Contents": [{"Size": 1}], "IsTruncated": True, "NextContinuationToken": f"t{n}"})
    monkeypatch.setattr(zm, "boto3", s3)
    monkeypatch.setattr(zm, "settings", s3_registry(zm, max_pages))
    with pytest.raises(RuntimeError) as exc:
        zm.get_artifact_size_bytes(fake_run("s3://bucket/1/abc/artifacts"), stand_in_info())
    assert str(exc.value) == (f"S3 listing of bucket 'bucket', prefix '1/abc/artifacts/model/' did not end within "
                              f"{max_pages} pages (ZELKOR_MLFLOW_MAX_LIST_PAGES)")
    assert len(s3.listings) == max_pages


@pytest.mark.parametrize("environ, expected", [
    ({}, 1000), ({"ZELKOR_MLFLOW_MAX_LIST_PAGES": "7"}, 7), ({"ZELKOR_MLFLOW_MAX_LIST_PAGES": "-3"}, 1000),
])
def test_the_page_limit_setting(tmp_path, environ, expected):
    import warnings

    from zelkor.settings import Settings

    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # the refused value's warning
        assert Settings(environ=environ, dotenv_path=tmp_path / ".env").ZELKOR_MLFLOW_MAX_LIST_PAGES == expected


def test_a_models_own_s3_location_is_listed_there(zm, monkeypatch):
    # MLflow 3 gives a logged model's own location; the run's is not used.
    s3 = FakeS3([{"Contents": [{"Size": 4}, {"Size": 6}], "IsTruncated": False}])
    monkeypatch.setattr(zm, "boto3", s3)
    monkeypatch.setattr(zm, "settings", s3_registry(zm))
    info = stand_in_info()
    info.artifact_path = "s3://models/mlflow/1/models/m-0123/artifacts"
    assert zm.get_artifact_size_bytes(fake_run("s3://bucket/1/abc/artifacts"), info) == 10
    assert s3.listings == [{"Bucket": "models", "Prefix": "mlflow/1/models/m-0123/artifacts/"}]


class FakeEntry:
    def __init__(self, mode, size):
        self.status = SimpleNamespace(st_mode=mode, st_size=size)

    def lstat(self):
        return self.status


def test_local_sizes_are_summed_from_zero_and_returned_as_int(zm, monkeypatch, use_registry):
    walked = []

    class FakePath(type(PurePath())):
        """pathlib's rules for the text; a folder of three entries on "disk"."""

        def is_dir(self):
            walked.append(str(self))
            return True

        def resolve(self):
            return self

        def iterdir(self):
            return iter([FakeEntry(stat.S_IFREG, 1.5), FakeEntry(stat.S_IFLNK, 99), FakeEntry(stat.S_IFREG, 2.25)])

    use_registry(zm.MLFlowModelRegistryData())
    monkeypatch.setattr(zm, "Path", FakePath)
    size = zm.get_artifact_size_bytes(fake_run("file:///srv/my%20runs/0/abc/artifacts"), stand_in_info())
    assert type(size) is int and size == 3  # int(1.5 + 2.25); the symlink is not counted
    assert walked == [str(PurePath("/srv/my runs/0/abc/artifacts/model"))]


def test_file_uri_path_goes_through_url2pathname(zm, monkeypatch, use_registry, tmp_path):
    # On Windows a file URI's path is "/C:/..."; the standard conversion is
    # what turns it into a local path, so the module must use it.
    import nturl2path

    (tmp_path / "model").mkdir()
    (tmp_path / "model" / "MLmodel").write_bytes(b"12345")
    url_path = "/C:/mlruns/0/abc/artifacts/model"

    def url2pathname(path):
        if not path.startswith("/C:/"):
            return path
        assert nturl2path.url2pathname(url_path) == "C:\\mlruns\\0\\abc\\artifacts\\model"
        # The run's root and the model's folder in it.
        return {url_path: str(tmp_path / "model"), "/C:/mlruns/0/abc/artifacts": str(tmp_path)}[path]

    use_registry(zm.MLFlowModelRegistryData())
    monkeypatch.setattr(zm, "url2pathname", url2pathname)
    assert zm.get_artifact_size_bytes(fake_run("file:///C:/mlruns/0/abc/artifacts"), stand_in_info()) == 5


# --- local folders on the real file system

MODEL_BYTES = 5 + 7


@pytest.fixture
def run_root(tmp_path, use_registry, zm):
    """A run's artifact root holding a model of MODEL_BYTES bytes, and a folder
    of 1000 bytes outside the run, beside it."""
    use_registry(zm.MLFlowModelRegistryData())
    root = tmp_path / "runs" / "0" / "abc" / "artifacts"
    (root / "model" / "data").mkdir(parents=True)
    (root / "model" / "MLmodel").write_bytes(b"m" * 5)
    (root / "model" / "data" / "weights").write_bytes(b"w" * 7)
    (tmp_path / "outside").mkdir()
    (tmp_path / "outside" / "secret").write_bytes(b"s" * 1000)
    return root


def symlink(link, target):
    try:
        os.symlink(target, link, target_is_directory=target.is_dir())
    except OSError as exc:  # Windows without the privilege to make one
        pytest.skip(f"cannot make a symlink here: {exc}")


RUN_URIS = {
    "file URI": lambda root: root.as_uri(),
    "file URI of localhost": lambda root: "file://localhost" + root.as_uri()[len("file://"):],
    # What a database-backed tracking store gives for its default artifact root.
    "plain path": str,
}


@pytest.mark.parametrize("form", list(RUN_URIS))
@pytest.mark.parametrize("artifact_path", ["model", "./model", "model/../model", "model/data/..", "model//"])
def test_local_run_roots_and_dots_that_stay_inside(zm, run_root, form, artifact_path):
    run = fake_run(RUN_URIS[form](run_root))
    assert zm.get_artifact_size_bytes(run, stand_in_info(artifact_path=artifact_path)) == MODEL_BYTES


def refused_outside(place, artifact_path, real, home):
    return (f"the model's folder lies outside {place}: model_info.artifact_path={artifact_path!r} is {str(real)!r}, "
            f"not in {str(home)!r}")


@pytest.mark.parametrize("measure", ["get_artifact_size_bytes", "_local_artifact_size_bytes"])
@pytest.mark.parametrize("form", ["file URI", "plain path"])
@pytest.mark.parametrize("artifact_path, real", [
    ("../../../../outside", "outside"), ("model/../../../../../outside", "outside"), ("..", "runs/0/abc"),
    ("%2E%2E/%2e%2e/%2E%2E/%2e%2e/outside", "outside"),
])
def test_a_path_that_leaves_the_run_root_is_refused(zm, run_root, tmp_path, measure, form, artifact_path, real):
    with pytest.raises(ValueError) as exc:
        getattr(zm, measure)(fake_run(RUN_URIS[form](run_root)), stand_in_info(artifact_path=artifact_path))
    assert str(exc.value) == refused_outside("the run's artifact root", artifact_path,
                                             (tmp_path / real).resolve(), run_root.resolve())


@pytest.mark.parametrize("measure", ["get_artifact_size_bytes", "_local_artifact_size_bytes"])
@pytest.mark.parametrize("link, target", [
    ("model", "outside"),  # the model's folder itself is a link out of the run
    ("root", "/"),  # a path through a link to the root of the file system
])
def test_a_model_folder_that_is_really_outside_the_run_is_refused(zm, run_root, tmp_path, measure, link, target):
    if link == "model":
        symlink(run_root / "linked", tmp_path / target)
        artifact_path = "linked"
        real = tmp_path / target
    else:
        symlink(run_root / "root", Path(target))
        artifact_path = "root" + str(tmp_path / "outside")
        real = tmp_path / "outside"
    with pytest.raises(ValueError) as exc:
        getattr(zm, measure)(fake_run(run_root.as_uri()), stand_in_info(artifact_path=artifact_path))
    assert str(exc.value) == refused_outside("the run's artifact root", artifact_path, real.resolve(),
                                             run_root.resolve())


@pytest.mark.parametrize("form", ["file URI", "plain path"])
def test_a_models_own_location_that_links_elsewhere_is_refused(zm, run_root, tmp_path, form):
    # MLflow 3: the model's own folder is itself a link to somewhere else.
    models = tmp_path / "models" / "m-1"
    models.mkdir(parents=True)
    symlink(models / "artifacts", tmp_path / "outside")
    location = models / "artifacts"
    artifact_path = location.as_uri() if form == "file URI" else str(location)
    with pytest.raises(ValueError) as exc:
        zm.get_artifact_size_bytes(fake_run(run_root.as_uri()), stand_in_info(artifact_path=artifact_path))
    assert str(exc.value) == refused_outside("the model's own location", artifact_path,
                                             (tmp_path / "outside").resolve(), models.resolve() / "artifacts")


def test_the_local_part_alone_needs_no_registry(zm, run_root, use_registry, monkeypatch):
    use_registry()  # nothing configured
    measure = zm._local_artifact_size_bytes
    assert measure(fake_run(run_root.as_uri()), stand_in_info()) == MODEL_BYTES
    # A model with a location of its own needs no run.
    assert measure(None, stand_in_info(artifact_path=str(run_root / "model"))) == MODEL_BYTES
    with pytest.raises(ValueError, match="^not found active run$"):
        measure(None, stand_in_info())
    # Stored elsewhere: None, and nothing is listed.
    monkeypatch.setattr(zm, "boto3", None)
    assert measure(fake_run("s3://bucket/1/abc/artifacts"), stand_in_info()) is None
    assert measure(None, stand_in_info(artifact_path="s3://bucket/1/models/m-1/artifacts")) is None
    assert measure(fake_run("gs://bucket/1/abc/artifacts"), stand_in_info()) is None


@pytest.mark.parametrize("name, target", [
    ("secret", "outside/secret"),  # a file outside the model's folder
    ("outside", "outside"),  # a folder outside: not walked
    ("again", "runs/0/abc/artifacts/model/MLmodel"),  # a file of the model itself
    ("loop", "runs/0/abc/artifacts/model"),  # the model's own folder
    ("dangling", "nowhere"),
])
def test_local_size_follows_no_symlink(zm, run_root, tmp_path, name, target):
    symlink(run_root / "model" / "data" / name, tmp_path / target)
    assert zm.get_artifact_size_bytes(fake_run(run_root.as_uri()), stand_in_info()) == MODEL_BYTES


def test_the_way_to_the_model_folder_may_pass_a_symlink(zm, run_root, tmp_path):
    # As a temporary folder does on some systems: only what lies below the
    # model's folder is judged by lstat.
    symlink(tmp_path / "linked-runs", tmp_path / "runs")
    run = fake_run((tmp_path / "linked-runs" / "0" / "abc" / "artifacts").as_uri())
    assert zm.get_artifact_size_bytes(run, stand_in_info()) == MODEL_BYTES


@pytest.mark.skipif(os.name == "nt", reason="on Windows a file URI's host names a share, measured by its UNC path")
@pytest.mark.parametrize("host", ["otherhost", "files.example.org"])
def test_a_file_uri_of_another_host_is_refused(zm, run_root, host):
    uri = f"file://{host}{run_root.as_posix()}"
    with pytest.raises(ValueError) as exc:
        zm.get_artifact_size_bytes(fake_run(uri), stand_in_info())
    assert str(exc.value) == f"not a local file URI: run.info.artifact_uri={uri!r}"


@pytest.mark.parametrize("form", ["file URI", "plain path"])
def test_a_models_own_local_location_is_measured_where_it_is(zm, run_root, tmp_path, form):
    # MLflow 3 keeps a logged model outside its run: the run's root is empty.
    (tmp_path / "empty-run").mkdir()
    model = run_root / "model"
    info = stand_in_info(artifact_path=model.as_uri() if form == "file URI" else str(model))
    assert zm.get_artifact_size_bytes(fake_run((tmp_path / "empty-run").as_uri()), info) == MODEL_BYTES


@pytest.mark.parametrize("run_uri", ["C:\\mlruns\\0\\abc\\artifacts", "C:/mlruns/0/abc/artifacts"])
def test_a_windows_drive_path_is_a_local_folder(zm, monkeypatch, use_registry, run_uri):
    # pathlib's and urllib's Windows rules, on any system; urlparse reads
    # "C:" as a one-letter scheme.
    import nturl2path

    walked = []

    class WindowsPathStandIn(PureWindowsPath):
        def is_dir(self):
            walked.append(str(self))
            return False

        def resolve(self):
            return self

    use_registry(zm.MLFlowModelRegistryData())
    monkeypatch.setattr(zm, "Path", WindowsPathStandIn)
    monkeypatch.setattr(zm, "url2pathname", nturl2path.url2pathname)
    assert zm.get_artifact_size_bytes(fake_run(run_uri), stand_in_info()) == 0
    assert walked == ["C:\\mlruns\\0\\abc\\artifacts\\model"]


@pytest.mark.parametrize("run_uri, artifact_path, named, data", [
    ("mlruns/0/abc/artifacts", "model", "run", "s3"),  # a relative path
    ("gs://bucket/0/abc/artifacts", "model", "run", "s3"),
    pytest.param("C:\\mlruns\\0\\abc\\artifacts", "model", "run", "s3",
                 marks=pytest.mark.skipif(os.name == "nt", reason="a drive path is local on Windows")),
    ("file:///srv/mlruns/0/abc/artifacts", "gs://bucket/0/models/m-1/artifacts", "model", "s3"),
    ("file:///srv/mlruns/0/abc/artifacts", "s3://bucket/0/models/m-1/artifacts", "model", "other"),
])
def test_unsupported_locations(zm, use_registry, run_uri, artifact_path, named, data):
    use_registry(zm.MLFlowModelRegistryData() if data == "s3" else SimpleNamespace(storage_url="http://127.0.0.1:9"))
    with pytest.raises(ValueError) as exc:
        zm.get_artifact_size_bytes(fake_run(run_uri), stand_in_info(artifact_path=artifact_path))
    what = f"run.info.artifact_uri={run_uri!r}" if named == "run" else f"model_info.artifact_path={artifact_path!r}"
    assert str(exc.value) == "unsupported url schema: " + what
