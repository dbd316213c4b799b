"""Model verification on real MLflow models: framework detection, artifact
size (local folder and S3 server) and sample evaluation.

The module under test comes from the ``zm`` fixture; its name is ``mlflow``
inside our package, the library is ``import mlflow``.
"""

import importlib.util
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path
from types import SimpleNamespace
from urllib.parse import urlparse

import pytest

from tests.support.mlflow_store import EVALUATORS, fake_run, member

pytestmark = pytest.mark.ml

OUTPUT_KINDS = "supported type must be in pd.DataFrame, np.ndarray, pd.Series, str, bytes"
EAGER = ["sklearn", "xgboost", "pytorch", "tensorflow"]  # names checked before any sample
LAZY = ["pyfunc", "onnx"]  # names checked by the evaluator, per sample


class MethodName(str):
    pass


def assert_same_output(actual, expected):
    import numpy as np
    import pandas as pd

    assert type(actual) is type(expected)
    if isinstance(expected, pd.DataFrame):
        pd.testing.assert_frame_equal(actual, expected)
    elif isinstance(expected, np.ndarray):
        assert actual.shape == expected.shape
        np.testing.assert_allclose(actual, expected, rtol=1e-6)
    else:
        assert actual == expected


def fake_info(artifact_path="model", flavors=None, model_uri="runs:/0123456789abcdef/model"):
    return SimpleNamespace(artifact_path=artifact_path, flavors=flavors or {}, model_uri=model_uri)


def spy_on_entry(zm, monkeypatch, framework):
    """Record the evaluator calls and loads of one table entry, keeping its flag."""
    key = member(framework)
    lazy, evaluate, load = zm.EVALUATION_FUNC_MAP[key]
    calls, loads = [], []

    def spying_evaluate(model, method_name, sample):
        calls.append(method_name)
        return evaluate(model, method_name, sample)

    def spying_load(uri):
        loads.append(uri)
        return load(uri)

    monkeypatch.setitem(zm.EVALUATION_FUNC_MAP, key, (lazy, spying_evaluate, spying_load))
    return calls, loads


# ------------------------------------------------------------------ detection


class TestExtractFrameworkType:
    def test_real_model(self, zm, local_model):
        flavors = local_model.info.flavors
        # Every MLflow model carries python_function; only the pyfunc model
        # carries nothing else, and only it must come out as pyfunc.
        assert "python_function" in flavors
        assert (len(flavors) == 1) == (local_model.framework == "pyfunc")
        assert zm.extract_framework_type_from(local_model.info) is member(local_model.framework)

    @pytest.mark.parametrize(
        "flavors, expected",
        [
            ({"sklearn": {}}, "pyfunc"),  # one flavour, whatever it is
            ({"h2o": {}}, "pyfunc"),
            ({"python_function": {}, "pytorch": {}, "onnx": {}}, "onnx"),  # onnx is tried first
            ({"xgboost": {}, "python_function": {}, "sklearn": {}}, "sklearn"),
            ({"python_function": {}, "tensorflow": {}}, "tensorflow"),
        ],
    )
    def test_flavour_table(self, zm, flavors, expected):
        assert zm.extract_framework_type_from(fake_info(flavors=flavors)) is member(expected)

    @pytest.mark.parametrize(
        "flavors",
        [
            {},
            # A Keras 3 model: MLflow's "keras" flavour has no evaluator.
            {"python_function": {"loader_module": "mlflow.keras"}, "keras": {}},
            {"h2o": {}, "spark": {"x": 1}},
        ],
    )
    def test_no_candidate(self, zm, flavors):
        with pytest.raises(RuntimeError) as exc:
            zm.extract_framework_type_from(fake_info(flavors=flavors))
        assert str(exc.value) == "not found framework evaluation class: model_info.flavors=" + repr(flavors)

    def test_a_failing_repr_in_the_message_propagates(self, zm):
        class Flavors(dict):
            def __repr__(self):
                raise ValueError("no repr")

        with pytest.raises(ValueError, match="^no repr$"):
            zm.extract_framework_type_from(fake_info(flavors=Flavors(h2o={}, spark={})))

    def test_candidates_follow_the_table_at_call_time(self, zm, monkeypatch):
        reordered = dict(reversed(list(zm.EVALUATION_FUNC_MAP.items())))
        monkeypatch.setattr(zm, "EVALUATION_FUNC_MAP", reordered)
        assert zm.extract_framework_type_from(fake_info(flavors={"onnx": {}, "pytorch": {}})) is member("pytorch")

    def test_table_order_and_flags(self, zm):
        import mlflow

        table = zm.EVALUATION_FUNC_MAP
        assert type(table) is dict
        tensorflow_loader = table[member("tensorflow")][2]
        if importlib.util.find_spec("tensorflow") is None:
            # Without TensorFlow the module defers that one loader to the load itself.
            assert tensorflow_loader.__name__ == "_load_tensorflow_model"
        else:
            tensorflow_loader = mlflow.tensorflow.load_model
        assert [(key, lazy, load) for key, (lazy, _, load) in table.items()] == [
            (member("onnx"), True, mlflow.onnx.load_model),
            (member("pytorch"), False, mlflow.pytorch.load_model),
            (member("pyfunc"), True, mlflow.pyfunc.load_model),
            (member("sklearn"), False, mlflow.sklearn.load_model),
            (member("tensorflow"), False, tensorflow_loader),
            (member("xgboost"), False, mlflow.xgboost.load_model),
        ]
        assert table[member("sklearn")][1] is table[member("xgboost")][1] is zm._evaluate_basis_model


# -------------------------------------------------------------- artifact size


class TestArtifactSize:
    def test_real_model_matches_stored_bytes(self, zm, stored_model, store, use_registry, measure, mlflow_major,
                                             request):
        from zelkor.settings import MLFlowModelRegistryData

        s3 = request.getfixturevalue("s3_server") if store == "s3" else None
        use_registry(s3.registry_data() if s3 else MLFlowModelRegistryData())
        stored = measure(stored_model.stored_uri, s3)
        assert "MLmodel" in stored, f"measured the wrong place: {sorted(stored)}"
        run_uri = stored_model.run.info.artifact_uri
        if store == "local":
            # The store's folder has a space in its name: the URI says %20.
            assert "%20" in run_uri
        elif store == "default-root":
            assert urlparse(run_uri).scheme == "" and Path(run_uri).is_absolute(), run_uri
        # MLflow 2 stores the model in its run; MLflow 3 in a place of its own.
        assert stored_model.stored_uri.startswith(run_uri + "/") == (mlflow_major < 3)
        size = zm.get_artifact_size_bytes(stored_model.run, stored_model.info)
        assert type(size) is int
        assert size == sum(stored.values())

    @pytest.mark.parametrize(
        "folder, layout, expected",
        [
            ("runs", {"a.bin": 3, "sub/b.bin": 5, "sub/empty": 0}, 8),
            ("runs", {".hidden": 4, "x/.y/z": 6}, 10),  # dot names count like any other
            ("runs", {}, 0),  # empty folder
            ("runs", None, 0),  # no folder at all
            ("runs", "a single file", 0),  # the walk lists what is below a path
            ("my runs", {"a.bin": 3, "sub/b.bin": 5}, 8),  # "%20" in the URI
            ("modèles", {"a.bin": 7}, 7),  # UTF-8 percent-encoded in the URI
        ],
    )
    def test_local_folder(self, zm, tmp_path, use_registry, folder, layout, expected):
        from zelkor.settings import MLFlowModelRegistryData

        use_registry(MLFlowModelRegistryData())
        root = tmp_path / folder
        model_dir = root / "model"
        if isinstance(layout, dict):
            model_dir.mkdir(parents=True)
            for name, size in layout.items():
                path = model_dir / name
                path.parent.mkdir(parents=True, exist_ok=True)
                path.write_bytes(b"z" * size)
        elif isinstance(layout, str):
            root.mkdir()
            model_dir.write_bytes(b"z" * 9)
        assert zm.get_artifact_size_bytes(fake_run(root.as_uri()), fake_info("model")) == expected

    @pytest.mark.parametrize(
        "registry, artifact_uri, message",
        [
            ("none", None, "not found active run"),  # the run is checked first
            ("none", "file:///tmp/mlruns/0/abc/artifacts", "There are no model registry"),
            ("no data", "file:///tmp/mlruns/0/abc/artifacts", "There are no model registry"),
            (
                "s3 data",
                "data/mlruns/0/abc/artifacts",  # a plain path, but a relative one
                "unsupported url schema: run.info.artifact_uri='data/mlruns/0/abc/artifacts'",
            ),
            (
                "s3 data",
                "gs://bucket/0/abc/artifacts",
                "unsupported url schema: run.info.artifact_uri='gs://bucket/0/abc/artifacts'",
            ),
            (
                "other data",  # s3 URI, but not data of the S3 kind
                "s3://bucket/0/abc/artifacts",
                "unsupported url schema: run.info.artifact_uri='s3://bucket/0/abc/artifacts'",
            ),
        ],
    )
    def test_errors(self, zm, use_registry, registry, artifact_uri, message):
        from zelkor.settings import MLFlowModelRegistryData

        if registry == "none":
            use_registry()
        elif registry == "no data":
            use_registry(None)
        elif registry == "s3 data":
            use_registry(MLFlowModelRegistryData(storage_url="http://127.0.0.1:9"))
        else:
            use_registry(SimpleNamespace(storage_url="http://127.0.0.1:9", access_key_id="k", secret_access_key="s"))
        run = None if artifact_uri is None else fake_run(artifact_uri)
        with pytest.raises(ValueError) as exc:
            zm.get_artifact_size_bytes(run, fake_info("model"))
        assert str(exc.value) == message


class TestS3Listing:
    """The listing: all pages, only the model's own folder, nothing is 0 bytes."""

    @pytest.fixture
    def run_root(self, s3_server, use_registry):
        use_registry(s3_server.registry_data())
        return f"listing-{uuid.uuid4().hex}/artifacts"

    @staticmethod
    def put(s3, objects):
        def put_one(item):
            key, size = item
            s3.client.put_object(Bucket=s3.bucket, Key=key, Body=b"s" * size)

        with ThreadPoolExecutor(max_workers=8) as pool:
            list(pool.map(put_one, objects.items()))

    def test_pages_past_the_first_thousand(self, zm, s3_server, run_root):
        objects = {f"{run_root}/model/part-{i:05d}": i % 17 for i in range(1050)}
        self.put(s3_server, objects)
        first = s3_server.client.list_objects_v2(Bucket=s3_server.bucket, Prefix=f"{run_root}/model/")
        assert first["IsTruncated"] and len(first["Contents"]) == 1000  # the case really pages
        run = fake_run(f"s3://{s3_server.bucket}/{run_root}")
        assert zm.get_artifact_size_bytes(run, fake_info("model")) == sum(objects.values())

    @pytest.mark.parametrize("artifact_path, expected", [("model", 3 + 4), ("model2", 11), ("absent", 0)])
    def test_only_the_models_own_folder(self, zm, s3_server, run_root, artifact_path, expected):
        self.put(
            s3_server,
            {
                f"{run_root}/model/MLmodel": 3,
                f"{run_root}/model/data/weights": 4,
                f"{run_root}/model2/MLmodel": 11,  # sibling sharing the text prefix
                f"{run_root}/model.txt": 13,
                f"{run_root}/other/model/x": 17,
            },
        )
        run = fake_run(f"s3://{s3_server.bucket}/{run_root}")
        assert zm.get_artifact_size_bytes(run, fake_info(artifact_path)) == expected

    def test_client_comes_from_the_settings(self, zm, s3_server, run_root, monkeypatch, tmp_path, use_registry):
        import botocore.exceptions
        from zelkor.settings import MLFlowModelRegistryData

        self.put(s3_server, {f"{run_root}/model/MLmodel": 5})
        run = fake_run(f"s3://{s3_server.bucket}/{run_root}")
        # No credentials anywhere but in the settings.
        for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"):
            monkeypatch.delenv(name, raising=False)
        monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path / "no-credentials"))
        monkeypatch.setenv("AWS_CONFIG_FILE", str(tmp_path / "no-config"))
        assert zm.get_artifact_size_bytes(run, fake_info("model")) == 5

        # The endpoint too: one where nothing listens fails, unchanged.
        use_registry(
            MLFlowModelRegistryData(
                storage_url=dead_loopback_url(),
                access_key_id=s3_server.access_key_id,
                secret_access_key=s3_server.secret_access_key,
            )
        )
        with pytest.raises(botocore.exceptions.EndpointConnectionError):
            zm.get_artifact_size_bytes(run, fake_info("model"))


def dead_loopback_url():
    """A loopback URL whose port was just freed, so nothing listens there."""
    import socket

    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return f"http://127.0.0.1:{s.getsockname()[1]}"


# -------------------------------------------------------------- evaluation


class TestEvaluateModel:
    def test_real_model(self, zm, stored_model):
        outputs = zm.evaluate_model(stored_model.info, stored_model.samples)
        assert type(outputs) is dict
        assert list(outputs) == list(stored_model.samples)
        for name, expected in stored_model.expected.items():
            assert type(outputs[name]) is list
            assert len(outputs[name]) == len(expected)
            for actual, wanted in zip(outputs[name], expected):
                assert_same_output(actual, wanted)

    def test_detection_error_comes_first(self, zm):
        with pytest.raises(RuntimeError, match="^not found framework evaluation class"):
            zm.evaluate_model(fake_info(flavors={}), [("predict", [])])

    def test_framework_missing_from_the_table(self, zm, model_factory, monkeypatch):
        pyfunc = model_factory("pyfunc")
        monkeypatch.delitem(zm.EVALUATION_FUNC_MAP, member("pyfunc"))
        with pytest.raises(ValueError) as exc:
            zm.evaluate_model(pyfunc.info, pyfunc.samples)
        assert str(exc.value) == "not supported framework(" + str(zm.EVALUATION_FUNC_MAP.keys()) + ")"

    @pytest.mark.parametrize("inputs", [[("predict", [])], None, "predict"])
    def test_inputs_must_be_a_dict(self, zm, inputs):
        # The model URI leads nowhere: the input check must come before loading.
        info = fake_info(flavors={"python_function": {}, "sklearn": {}}, model_uri="runs:/no-such-run/model")
        with pytest.raises(ValueError) as exc:
            zm.evaluate_model(info, inputs)
        assert str(exc.value) == "inputs_sample should be a dictionary"

    def test_dict_subclass_is_accepted(self, zm, model_factory):
        class Samples(dict):
            pass

        pyfunc = model_factory("pyfunc")
        assert zm.evaluate_model(pyfunc.info, Samples(shout=["hi"])) == {"shout": ["HI"]}

    @pytest.mark.parametrize(
        "framework, key, type_name",
        [
            # A str subclass naming a real method passes the name check and is
            # refused by the evaluator.
            ("sklearn", MethodName("predict"), "MethodName"),
            ("pyfunc", "enum member", "ModelFramework"),
        ],
    )
    def test_method_name_must_be_exactly_str(self, zm, model_factory, framework, key, type_name):
        logged = model_factory(framework)
        if key == "enum member":
            key = member("pyfunc")
        sample = next(iter(logged.samples.values()))[0]
        with pytest.raises(TypeError) as exc:
            zm.evaluate_model(logged.info, {key: [sample]})
        assert str(exc.value) == f"Argument 'method_name' has incorrect type (expected str, got {type_name})"

    @pytest.mark.parametrize(
        "inputs, expected",
        [
            ({}, {}),
            ({"shout": []}, {"shout": []}),
            ({"shout": "ab"}, {"shout": ["A", "B"]}),  # a text is iterated: two samples
            ({"shout": ("x", "yz"), "predict": []}, {"shout": ["X", "YZ"], "predict": []}),
        ],
    )
    def test_sample_iteration(self, zm, model_factory, inputs, expected):
        assert zm.evaluate_model(model_factory("pyfunc").info, inputs) == expected

    def test_list_outputs_become_arrays(self, zm, model_factory):
        import numpy as np
        import pandas as pd

        outputs = zm.evaluate_model(
            model_factory("pyfunc").info, {"as_list": ["abc", ""], "as_series": [np.array([[1, 2]])]}
        )
        assert [type(v) for v in outputs["as_list"]] == [np.ndarray, np.ndarray]
        assert outputs["as_list"][0].tolist() == [3, 6] and outputs["as_list"][1].tolist() == [0, 0]
        pd.testing.assert_series_equal(outputs["as_series"][0], pd.Series([1, 2]))

    @pytest.mark.parametrize("method, type_text", [("as_tuple", "<class 'tuple'>"), ("as_number", "<class 'int'>")])
    def test_unsupported_output(self, zm, model_factory, method, type_text):
        # The first key's outputs are fine; the second key's are not, and no
        # partial result comes back.
        with pytest.raises(ValueError) as exc:
            zm.evaluate_model(model_factory("pyfunc").info, {"shout": ["ok"], method: ["xy"]})
        assert exc.value.args == (f"unsupported outputs_sample: {type_text}{OUTPUT_KINDS}",)

    @pytest.mark.parametrize("framework", EAGER + LAZY)
    def test_missing_method(self, zm, model_factory, monkeypatch, framework):
        logged = model_factory(framework)
        first, samples = next(iter(logged.samples.items()))
        calls, loads = spy_on_entry(zm, monkeypatch, framework)
        with pytest.raises(AttributeError, match="no_such_method"):
            zm.evaluate_model(logged.info, {first: samples, "no_such_method": samples[:1]})
        assert loads == [logged.info.model_uri]  # loaded once
        if framework in EAGER:
            assert calls == []  # every name checked before the first sample
        else:
            assert calls == [first] * len(samples) + ["no_such_method"]

    @pytest.mark.parametrize(
        "framework, inputs, checked",
        [
            ("sklearn", {}, [("LogisticRegression", [])]),
            ("sklearn", {"predict_proba": [], "predict": []}, [("LogisticRegression", ["predict_proba", "predict"])]),
            ("pyfunc", {}, []),
            # pyfunc checks each call, on the user's model, not MLflow's wrapper.
            ("pyfunc", {"shout": ["a", "b"]}, [("Shouter", ["shout"]), ("Shouter", ["shout"])]),
        ],
    )
    def test_name_checks(self, zm, model_factory, monkeypatch, framework, inputs, checked):
        seen = []
        real = zm.has_method_names

        def recording(obj, names):
            seen.append((type(obj).__name__, list(names)))
            return real(obj, names)

        monkeypatch.setattr(zm, "has_method_names", recording)
        zm.evaluate_model(model_factory(framework).info, inputs)
        assert seen == checked


# -------------------------------------------------------------- evaluators


class Untouchable:
    """A model that fails any test that touches it."""

    def __getattribute__(self, name):
        raise AssertionError(f"the model was touched: .{name}")




def _mark_seen(data):
    # Writes into the data it is given, as a careless model might.
    if hasattr(data, "columns"):
        data["seen"] = True
    return data


class TestEvaluators:
    @pytest.mark.parametrize("evaluator", EVALUATORS)
    @pytest.mark.parametrize("name, type_name", [(None, "NoneType"), ("enum member", "ModelFramework"), (1, "int")])
    def test_method_name_checked_first(self, zm, evaluator, name, type_name):
        if name == "enum member":
            name = member("sklearn")
        with pytest.raises(TypeError) as exc:
            getattr(zm, evaluator)(Untouchable(), name, "sample")
        assert str(exc.value) == f"Argument 'method_name' has incorrect type (expected str, got {type_name})"

    def test_pyfunc_gets_none_then_the_sample(self, zm, model_factory):
        import mlflow
        import numpy as np

        model = mlflow.pyfunc.load_model(model_factory("pyfunc").info.model_uri)
        sample = np.arange(3)
        context, value = zm._evaluate_pyfunc_model(model, "echo", sample)
        assert context is None and value is sample

    @pytest.mark.parametrize("kind", ["pyfunc", "basis"])
    def test_frames_are_copied_arrays_are_not(self, zm, model_factory, kind):
        import mlflow
        import numpy as np
        import pandas as pd
        from sklearn.preprocessing import FunctionTransformer

        frame = pd.DataFrame({"a": [1, 2]})
        if kind == "pyfunc":
            model = mlflow.pyfunc.load_model(model_factory("pyfunc").info.model_uri)
            run = lambda sample: zm._evaluate_pyfunc_model(model, "annotate", sample)
            run_array = lambda sample: zm._evaluate_pyfunc_model(model, "echo", sample)[1]
        else:
            model = FunctionTransformer(_mark_seen).fit(frame)
            run = run_array = lambda sample: zm._evaluate_basis_model(model, "transform", sample)
        out = run(frame)
        assert list(out.columns) == ["a", "seen"]
        assert list(frame.columns) == ["a"]  # the caller's frame is untouched
        array = np.arange(4.0)
        assert run_array(array) is array

    @pytest.mark.onnx
    def test_onnx_prepares_for_every_sample(self, zm, model_factory, monkeypatch):
        logged = model_factory("onnx")
        import onnxruntime
        from onnxruntime import backend

        devices = []
        real = backend.prepare

        def prepare(model, device=None, **kwargs):
            devices.append(device)
            return real(model, device, **kwargs)

        monkeypatch.setattr(backend, "prepare", prepare)
        zm.evaluate_model(logged.info, logged.samples)
        assert devices == [onnxruntime.get_device()] * len(logged.samples["run"])

    @pytest.mark.pytorch
    def test_pytorch_converts_only_forward(self, zm, model_factory):
        logged = model_factory("pytorch")
        import mlflow
        import numpy as np
        import torch

        net = mlflow.pytorch.load_model(logged.info.model_uri)
        x = logged.samples["forward"][0]
        forward = zm._evaluate_pytorch_model(net, "forward", x)
        assert type(forward) is np.ndarray
        np.testing.assert_allclose(forward, logged.expected["forward"][0], rtol=1e-6)
        tensor = torch.from_numpy(x)
        scaled = zm._evaluate_pytorch_model(net, "scaled", tensor)
        assert isinstance(scaled, torch.Tensor) and torch.equal(scaled, tensor * 2)
        assert type(zm._evaluate_pytorch_model(net, "scaled", x)) is np.ndarray

    @pytest.mark.tensorflow
    def test_tensorflow_keeps_the_first_output(self, zm, model_factory):
        model_factory("tensorflow")  # the session's tf-keras setup
        import numpy as np
        import tensorflow as tf

        keras = tf.keras
        inputs = keras.Input((2,))
        model = keras.Model(inputs, [keras.layers.Dense(1)(inputs), keras.layers.Dense(4)(inputs)])
        x = np.ones((3, 2), dtype=np.float32)
        first, _second = model.predict(x, verbose=0)
        out = zm._evaluate_tensorflow_model(model, "predict", x)
        assert out.shape == (3, 1)
        np.testing.assert_allclose(out, first, rtol=1e-6)
