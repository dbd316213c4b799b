"""Hostile model information, runs, listings and tables for
zelkor.model_registry.methods.frameworks.mlflow (the ML leg: it needs MLflow)."""

import operator
import os
import sys
import types

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tests.support.components import import_native
from tests.support.hostile import (
    agree, anything, boom, Boom, callables, examples, floats, fresh, hashable_hostiles, HOSTILE, hostile_class,
    instances, is_a, is_number, MISSING, module_names, mostly, NATIVE_FUNCTION, outcome, Record, ref_str, replaced,
    Returns,
    same_arg, Settings, StrSub, text_of, texts, tp_name, unchanged,
)

values = import_native("zelkor.common.values")


class Flavors:
    """flavors with a chosen length and membership, both possibly hostile."""

    def __init__(self, length, members, hostile_contains):
        self.length, self.members, self.hostile_contains = length, members, hostile_contains

    def __len__(self):
        return self.length

    def __contains__(self, item):
        if self.hostile_contains:
            raise Boom("__contains__")
        return item in self.members

    def __repr__(self):
        return f"Flavors({self.length}, {sorted(map(str, self.members))})"

    def _repr_pretty_(self, p, cycle):
        p.text(repr(self))


flavor_names = st.sampled_from(["onnx", "pytorch", "python_function", "sklearn", "tensorflow", "xgboost", "keras"])
flavor_sets = st.one_of(
    st.dictionaries(flavor_names, st.none(), max_size=4),
    st.builds(Flavors, st.integers(0, 3), st.sets(flavor_names), st.booleans()),
    anything,
)
# S3 listing pages: mostly ones that say there is more and give a token, so
# that a token often comes back; sometimes without those keys.
_page_contents = mostly(
    st.lists(mostly(st.fixed_dictionaries({"Size": mostly(st.integers(0, 2**70), floats | st.just(True)
                                                          | instances([HOSTILE["add_int"]]))}),
                    st.just({}) | anything, 5), max_size=3),
    st.none() | anything)
_page_more = mostly(st.just(True), st.booleans() | anything)
_page_token = mostly(st.sampled_from(["t1", "t2"]), st.none() | anything)
listing_pages = mostly(
    st.fixed_dictionaries({"Contents": _page_contents, "IsTruncated": _page_more, "NextContinuationToken": _page_token}),
    st.fixed_dictionaries({"Contents": _page_contents},
                          optional={"IsTruncated": _page_more, "NextContinuationToken": _page_token}))
model_infos = st.builds(
    lambda attrs: Record(**attrs),
    st.fixed_dictionaries({}, optional={"flavors": flavor_sets, "artifact_path": st.sampled_from(["model"]) | anything,
                                        "model_uri": st.sampled_from(["runs:/1/model"]) | anything}),
) | anything


@pytest.mark.ml
class TestModelVerification:
    @examples()
    @given(model_info=model_infos)
    def test_extract_framework_type_from(self, zm, model_info):
        def model():
            flavors = model_info.flavors
            if len(flavors) == 1:
                return getattr(zm.ModelFramework, "pyfunc")
            for framework in zm.EVALUATION_FUNC_MAP:
                if framework in model_info.flavors:
                    return framework
            raise RuntimeError("not found framework evaluation class: model_info.flavors=" + repr(model_info.flavors))

        with unchanged(model_info):
            native = outcome(zm.extract_framework_type_from, model_info)
        agree(native, outcome(model))

    # --- artifact size

    @examples(1.5)
    @given(
        run=mostly(st.builds(lambda uri: Record(info=Record(artifact_uri=uri)),
                             mostly(st.sampled_from(["s3://bucket/1/abc/artifacts", "s3://bucket/", "s3://b/x/",
                                                     "file:///nowhere", "LOCAL", "LOCAL", "LOCAL-PATH"]),
                                    st.sampled_from(["gs://b/x", "/data/mlruns", "", "data/mlruns", "C:\\mlruns",
                                                     "file://otherhost/x", "file://localhost/nowhere"])
                                    | texts | anything)),
                   st.none() | anything, 5),
        model_info=mostly(st.builds(Record, artifact_path=mostly(
            st.sampled_from(["model", "", "a/b"]),
            st.sampled_from(["..", "../model", "model/../..", "%2e%2e/x", "MODEL-URI", "MODEL-PATH", "s3://b/m/x",
                             "up/x", "up", "linked-model", "LINKED-MODEL",
                             "gs://b/m", "file://otherhost/m", "weights:v2", "C:/m"]) | anything)),
                          anything, 5),
        registry=mostly(st.sampled_from(["s3", "s3", "plain"]), st.sampled_from(["no-data", "none"]) | anything),
        pages=st.lists(mostly(listing_pages, anything, 5), max_size=3),
        client_fails=mostly(st.just(False), st.just(True)),
        max_pages=mostly(st.integers(1, 3), st.sampled_from([0, -1, 2**70, 1.5, None]) | anything),
        local_only=st.booleans(),
    )
    def test_get_artifact_size_bytes(self, zm, tmp_path_factory, run, model_info, registry, pages, client_fails,
                                     max_pages, local_only):
        folder = tmp_path_factory.mktemp("artifacts")
        (folder / "model").mkdir()
        (folder / "model" / "a.bin").write_bytes(b"abc")
        (folder / "model" / "sub").mkdir()
        (folder / "model" / "sub" / ".hidden").write_bytes(b"12345")
        (folder / "outside.bin").write_bytes(b"o" * 1000)
        os.symlink(folder / "outside.bin", folder / "model" / "sub" / "link")
        os.symlink(folder.parent, folder / "up")  # a way out of the run
        os.symlink(folder / "model", folder / "linked-model")  # a model folder that is a link
        placeholders = {"LOCAL": folder.as_uri(), "LOCAL-PATH": str(folder),
                        "MODEL-URI": (folder / "model").as_uri(), "MODEL-PATH": str(folder / "model"),
                        "LINKED-MODEL": str(folder / "linked-model")}
        if is_a(run, Record) and type(run.info.artifact_uri) is str and run.info.artifact_uri in placeholders:
            run = Record(info=Record(artifact_uri=placeholders[run.info.artifact_uri]))
        if is_a(model_info, Record) and type(getattr(model_info, "artifact_path", None)) is str \
                and model_info.artifact_path in placeholders:
            model_info = Record(artifact_path=placeholders[model_info.artifact_path])
        data = zm.MLFlowModelRegistryData(storage_url="http://127.0.0.1:9", access_key_id="k", secret_access_key="s")
        settings_obj = {
            "s3": Settings(model_registry=Record(data=data), ZELKOR_MLFLOW_MAX_LIST_PAGES=max_pages),
            "plain": Settings(model_registry=Record(data=Record(storage_url="x")), ZELKOR_MLFLOW_MAX_LIST_PAGES=max_pages),
            "no-data": Settings(model_registry=Record(data=None)),
            "none": Settings(model_registry=None),
        }.get(registry, registry) if type(registry) is str else registry

        def client_factory():
            # boto3 stand-in: records how the client was made and each
            # listing request, and serves the drawn pages one by one.
            served = list(pages)
            made, listed = [], []

            class Client:
                def list_objects_v2(self, **kwargs):
                    listed.append(kwargs)
                    if not served:
                        raise Boom("no more pages")
                    return served.pop(0)

            def client(*args, **kwargs):
                made.append((args, kwargs))
                if client_fails:
                    raise Boom("client")
                return Client()

            return Record(client=client, made=made, listed=listed)

        def s3_size(boto3, data_, url):
            client = boto3.client
            s3 = client("s3", endpoint_url=data_.storage_url, aws_access_key_id=data_.access_key_id,
                        aws_secret_access_key=data_.secret_access_key)
            bucket, path = url.netloc, url.path
            key = path[1:] if path.startswith("/") else path
            prefix = key if (key == "" or key.endswith("/")) else key + "/"
            limit = operator.index(settings_obj.ZELKOR_MLFLOW_MAX_LIST_PAGES)  # as PyNumber_AsSsize_t reads it
            if not -2**63 <= limit < 2**63:
                raise OverflowError(f"cannot fit '{tp_name(type(limit))}' into an index-sized integer")
            total, token, first, seen, pages = 0, None, True, set(), 0
            while True:
                pages += 1
                list_objects = s3.list_objects_v2
                page = (list_objects(Bucket=bucket, Prefix=prefix) if first
                        else list_objects(Bucket=bucket, Prefix=prefix, ContinuationToken=token))
                first = False
                contents = page.get("Contents")
                if contents is not None:
                    for obj in contents:
                        total += obj["Size"]
                if not page.get("IsTruncated"):
                    return total
                if pages >= limit:
                    raise RuntimeError(f"S3 listing of bucket {bucket!r}, prefix {prefix!r} did not end within "
                                       f"{limit} pages (ZELKOR_MLFLOW_MAX_LIST_PAGES)")
                token = page["NextContinuationToken"]
                if token in seen:
                    raise RuntimeError(f"S3 listing of bucket {bucket!r}, prefix {prefix!r} repeated its "
                                       f"continuation token {token!r}")
                seen.add(token)

        def tree_size(root):
            # Regular files by lstat; symlinks neither counted nor followed.
            total = 0
            if not root.is_dir():
                return total
            folders = [root]
            while folders:
                for entry in folders.pop().iterdir():
                    status = entry.lstat()
                    kind = status.st_mode & 0o170000
                    if kind == 0o040000:
                        folders.append(entry)
                    elif kind == 0o100000:
                        total += status.st_size
            return total

        def local_path(url, text, named, label):
            # None: not a location on this machine.
            scheme = url.scheme
            if scheme == "file":
                host, path = url.netloc, url.path
                if host and host != "localhost":
                    if os.name != "nt":
                        raise ValueError(f"not a local file URI: {label}={named!r}")
                    path = "//" + host + path
                return zm.url2pathname(path)
            if is_a(scheme, str) and len(scheme) <= 1 and zm.Path(named).is_absolute():
                return zm.url2pathname(text)
            return None

        def local_size(url, text, named, label, artifact_path, run_root):
            # None: not on this machine. `run_root` is MLflow 2's run
            # artifact URI, MISSING for a model's own location.
            local = local_path(url, text, named, label)
            if local is None:
                return None
            folder = zm.Path(local)
            real = folder.resolve()
            if run_root is not MISSING:
                root = local_path(zm.urlparse(run_root), run_root, run_root, label)
                if root is None:
                    raise ValueError("unsupported url schema: run.info.artifact_uri=" + repr(run_root))
                home, place = zm.Path(root).resolve(), "the run's artifact root"
            else:
                home, place = folder.parent.resolve() / folder.name, "the model's own location"
            if not real.is_relative_to(home):
                raise ValueError(f"the model's folder lies outside {place}: model_info.artifact_path="
                                 f"{artifact_path!r} is {str(real)!r}, not in {str(home)!r}")
            return tree_size(real)

        def model_location(artifact_path):
            # MLflow 3's own location of a model: a URI with a scheme, or an absolute path.
            if not is_a(artifact_path, str):
                return None
            url = zm.urlparse(artifact_path)
            n = len(url.scheme) if is_a(url.scheme, str) else 0
            if n > 0 and str.__len__(artifact_path) > n + 1 and str.__getitem__(artifact_path, n) == ":" \
                    and str.__getitem__(artifact_path, n + 1) == "/":
                return url
            return url if zm.Path(artifact_path).is_absolute() else None

        def locate(run_):
            # (url, text, named, label, artifact_path, run_root) of the model's files.
            if run_ is not None:
                run_uri = run_.info.artifact_uri
                joined = run_uri + "/"
            artifact_path = model_info.artifact_path
            own_url = model_location(artifact_path)
            if own_url is not None:
                return own_url, artifact_path, artifact_path, "model_info.artifact_path", artifact_path, MISSING
            if run_ is None:
                raise ValueError("not found active run")
            joined = joined + artifact_path
            return zm.urlparse(joined), joined, run_uri, "run.info.artifact_uri", artifact_path, run_uri

        def model(boto3):
            if run is None:
                raise ValueError("not found active run")
            if settings_obj.model_registry is None or settings_obj.model_registry.data is None:
                raise ValueError("There are no model registry")
            data_ = settings_obj.model_registry.data
            where = locate(run)
            url = where[0]
            if url.scheme == "s3" and isinstance(data_, zm.MLFlowModelRegistryData):
                total = s3_size(boto3, data_, url)
            else:
                total = local_size(*where)
            if total is None:
                if where[5] is not MISSING:
                    raise ValueError("unsupported url schema: run.info.artifact_uri=" + repr(run.info.artifact_uri))
                raise ValueError("unsupported url schema: model_info.artifact_path=" + repr(where[2]))
            if type(total) is int:
                return total
            if not is_number(total):
                raise TypeError(f"Expected int, got {tp_name(type(total))}")
            return int(total)

        native_boto3, model_boto3 = client_factory(), client_factory()
        if local_only:
            # The local part alone: no registry, no listing; None for a model stored elsewhere.
            with module_names(zm, settings=settings_obj, boto3=native_boto3), unchanged(run, model_info):
                native = outcome(zm._local_artifact_size_bytes, run, model_info)
            agree(native, outcome(lambda: local_size(*locate(run))), lambda a, b: type(a) is type(b) and a == b)
            assert native_boto3.made == []
            return
        with module_names(zm, settings=settings_obj, boto3=native_boto3), unchanged(run, model_info):
            native = outcome(zm.get_artifact_size_bytes, run, model_info)
        expected = outcome(model, model_boto3)
        agree(native, expected, lambda a, b: type(a) is int and a == b)
        # The same client, made the same way, asked for the same pages.
        for got, want in [(native_boto3.made, model_boto3.made), (native_boto3.listed, model_boto3.listed)]:
            assert len(got) == len(want)
            for x, y in zip(got, want):
                x_args, x_kw = x if type(x) is tuple else ((), x)
                y_args, y_kw = y if type(y) is tuple else ((), y)
                assert list(x_kw) == list(y_kw), (x_kw, y_kw)
                assert all(same_arg(a, b) for a, b in zip(x_args + tuple(x_kw.values()), y_args + tuple(y_kw.values())))

    # --- evaluation

    @examples(1.5)
    @given(
        model_info=mostly(st.builds(
            lambda flavors, uri: Record(flavors=flavors, model_uri=uri),
            mostly(st.sampled_from([{"python_function": None}, {"sklearn": None, "python_function": None},
                                    {"pytorch": None, "onnx": None}]), flavor_sets),
            mostly(st.just("runs:/1/model"), anything)), anything, 5),
        inputs=mostly(
            st.dictionaries(mostly(st.sampled_from(["predict", "forward"]) | texts, hashable_hostiles, 5),
                            mostly(st.lists(anything, max_size=2), anything, 5), max_size=2),
            st.builds(lambda d: type("InputsDict", (dict,), {})(d),
                      st.dictionaries(texts, st.lists(anything, max_size=2), max_size=2)) | anything),
        entry=mostly(st.tuples(st.booleans(), mostly(st.builds(Returns, mostly(
                                   st.lists(anything, max_size=2) | st.tuples(anything, anything) | texts, anything)),
                                   callables()),
                               mostly(st.builds(Returns, anything), callables())),
                     st.tuples(anything, callables(), callables()) | st.lists(st.booleans() | callables(), max_size=4)
                     | anything, 5),
        checks=mostly(st.just(Returns(None)), callables(st.none())),
        supported=mostly(st.builds(Returns, st.just(True)), callables(st.booleans() | anything)),
        table_kind=mostly(st.just("all"), st.sampled_from(["without-pyfunc", "hostile"])),
    )
    def test_evaluate_model(self, zm, model_info, inputs, entry, checks, supported, table_kind):
        frameworks = list(zm.EVALUATION_FUNC_MAP)

        def table():
            if table_kind == "hostile":
                return hostile_class("table", dict, __contains__=boom)({k: entry for k in frameworks})
            keys = [k for k in frameworks if not (table_kind == "without-pyfunc" and k == zm.ModelFramework.pyfunc)]
            fresh_entry = tuple(fresh(x) for x in entry) if type(entry) is tuple else entry
            return {k: fresh_entry for k in keys}

        class NP:
            @staticmethod
            def array(x):
                return (ARRAY, x)

        def model(g):
            framework = g["extract_framework_type_from"](model_info)
            table_ = g["EVALUATION_FUNC_MAP"]
            if framework not in table_:
                raise ValueError("not supported framework(" + text_of(table_.keys()) + ")")
            if not isinstance(inputs, dict):
                raise ValueError("inputs_sample should be a dictionary")
            lazy, evaluate_fn, load_fn = table_[framework]
            loaded = load_fn(model_info.model_uri)
            if not lazy:
                g["has_method_names"](loaded, list(inputs.keys()))
            outputs = {}
            for method_name, samples in inputs.items():
                got = []
                for sample in samples:
                    out = evaluate_fn(loaded, method_name, sample)
                    if isinstance(out, list):
                        out = g["np"].array(out)
                    if not g["is_supported_primitive_class"](out):
                        raise ValueError("unsupported outputs_sample: " + text_of(type(out))
                                         + "supported type must be in pd.DataFrame, np.ndarray, pd.Series, str, bytes")
                    got.append(out)
                outputs[method_name] = got
            return outputs

        def same_outputs(a, b):
            if type(a) is not dict or list(a) != list(b):
                return False
            for k in b:
                if len(a[k]) != len(b[k]):
                    return False
                for x, y in zip(a[k], b[k]):
                    if type(y) is tuple and len(y) == 2 and y[0] is ARRAY:
                        if not (type(x) is tuple and len(x) == 2 and x[0] is ARRAY and x[1] is y[1]):
                            return False
                    elif x is not y:
                        return False
            return True

        names = dict(EVALUATION_FUNC_MAP=table(), has_method_names=fresh(checks),
                     is_supported_primitive_class=fresh(supported), np=NP)
        with module_names(zm, **names), unchanged(model_info, inputs):
            native = outcome(zm.evaluate_model, model_info, inputs)
        names = dict(names, EVALUATION_FUNC_MAP=table(), has_method_names=fresh(checks),
                     is_supported_primitive_class=fresh(supported))
        with module_names(zm, **names):
            expected = outcome(model, dict(zm.__dict__))
        agree(native, expected, same_outputs)

    @examples(1.5)
    @given(
        evaluator=st.sampled_from(["_evaluate_pyfunc_model", "_evaluate_basis_model", "_evaluate_onnx_model",
                                   "_evaluate_pytorch_model", "_evaluate_tensorflow_model"]),
        method_name=mostly(st.sampled_from(["predict", "forward", "Forward", "FORWARD", "run"]),
                           texts | texts.map(StrSub) | st.sampled_from([values.DatabaseType.mysql]) | anything),
        result=anything | st.lists(anything, max_size=2),
        sample=anything | st.just("frame"),
        model_shape=mostly(st.just("echo"), st.sampled_from(["missing", "raises", "unwrap-raises"]) | anything),
        module_shape=mostly(st.just("stand-in"), st.sampled_from(["missing-name", "absent"])),
        checks=callables(st.none()),
    )
    def test_evaluators(self, zm, evaluator, method_name, result, sample, model_shape, module_shape, checks):
        import pandas as pd

        if type(sample) is str and sample == "frame":
            sample = pd.DataFrame({"a": [1, 2]})

        class Echo:
            """A model (and its own unwrapped model, backend and tensor)."""

            def __init__(self):
                self.seen = []

            def __getattr__(self, name):
                if model_shape == "missing" and name not in ("unwrap_python_model", "detach", "numpy"):
                    raise AttributeError(name)
                if name == "unwrap_python_model" and model_shape == "unwrap-raises":
                    return boom

                def method(*args):
                    self.seen.append((name, args))
                    if model_shape == "raises" and name not in ("unwrap_python_model", "detach", "numpy"):
                        raise Boom(name)
                    if name in ("unwrap_python_model", "detach", "from_numpy", "prepare"):
                        return self
                    if name == "numpy":
                        return (NUMPY, self)
                    return result

                return method

        def stand_in_modules():
            backend, torch_ = Echo(), Echo()
            onnxruntime = types.ModuleType("onnxruntime")
            if module_shape != "missing-name":
                onnxruntime.backend = backend
                onnxruntime.get_device = lambda: "CPU"
            torch_module = types.ModuleType("torch")
            torch_module.from_numpy = lambda array: ("tensor", array)
            if module_shape == "absent":
                return {"onnxruntime": None, "torch": None}
            return {"onnxruntime": onnxruntime, "torch": torch_module}

        def model(m, method_name, sample, g):
            ref_str("method_name", method_name)

            def frame_copy(s):
                return s.copy() if isinstance(s, g["pd"].DataFrame) else s

            if evaluator == "_evaluate_pyfunc_model":
                unwrapped = m.unwrap_python_model()
                g["has_method_names"](unwrapped, [method_name])
                method = getattr(unwrapped, method_name)
                return method(None, frame_copy(sample))
            if evaluator == "_evaluate_basis_model":
                method = getattr(m, method_name)
                return method(frame_copy(sample))
            if evaluator == "_evaluate_onnx_model":
                from onnxruntime import backend
                from onnxruntime import get_device

                rep = backend.prepare(m, get_device())
                g["has_method_names"](rep, [method_name])
                return getattr(rep, method_name)(sample)
            if evaluator == "_evaluate_pytorch_model":
                import torch

                if method_name == "forward":
                    method = getattr(m, method_name)
                    return method(torch.from_numpy(sample)).detach().numpy()
                return getattr(m, method_name)(sample)
            return getattr(m, method_name)(sample)[0]

        def run(fn):
            m = Echo() if type(model_shape) is str else model_shape
            mods = stand_in_modules()
            with replaced(sys.modules, mods), module_names(zm, has_method_names=fresh(checks)):
                got = outcome(fn, m)
            return got, getattr(m, "seen", None) if is_a(m, Echo) else None

        with unchanged(method_name, sample):
            native, seen_n = run(lambda m: getattr(zm, evaluator)(m, method_name, sample))
            expected, seen_m = run(lambda m: model(m, method_name, sample, dict(zm.__dict__)))

        def same_value(a, b):
            if type(b) is tuple and len(b) == 2 and b[0] is NUMPY:
                return type(a) is tuple and len(a) == 2 and a[0] is NUMPY
            # Indexing a str may give a new one-character str on each call.
            return a is b or (type(a) is str and type(b) is str and a == b)

        agree(native, expected, same_value)
        if seen_n is not None:
            # The model saw the same calls: the caller's sample where the model
            # saw it, and a copy of a data frame where the model saw a copy.
            assert [n for n, _ in seen_n] == [n for n, _ in seen_m]
            for (_, got), (_, want) in zip(seen_n, seen_m):
                for x, y in zip(got, want):
                    if y is sample:
                        assert x is sample
                    elif is_a(y, pd.DataFrame):
                        assert x is not sample and is_a(x, pd.DataFrame) and x.equals(y)
                    elif y is not None and not is_a(y, (Echo, tuple)):
                        assert x is y

    @examples(0.5)
    @given(model_uri=anything, mlflow_shape=st.sampled_from(["loader", "raises", "no-flavour"]) | anything)
    def test_tensorflow_loader(self, zm, model_uri, mlflow_shape):
        # Without TensorFlow installed the table holds a native stand-in loader
        # that looks mlflow.tensorflow.load_model up when it runs.
        loader = zm.EVALUATION_FUNC_MAP[zm.ModelFramework.tensorflow][2]
        if type(loader) is not NATIVE_FUNCTION:
            pytest.skip("TensorFlow is installed here: the table holds MLflow's own loader")
        load = Returns(("loaded",), type(mlflow_shape) is str and mlflow_shape == "raises")
        fake = {"loader": Record(tensorflow=Record(load_model=load)), "raises": Record(tensorflow=Record(load_model=load)),
                "no-flavour": Record()}.get(mlflow_shape, mlflow_shape) if type(mlflow_shape) is str else mlflow_shape
        with module_names(zm, mlflow=fake), unchanged(model_uri):
            native = outcome(loader, model_uri)
            expected = outcome(lambda: fake.tensorflow.load_model(model_uri))
        agree(native, expected)


ARRAY, NUMPY = object(), object()  # what the stand-ins for np.array and .numpy() return, tagged


# --- faults once found


@pytest.mark.ml
def test_artifact_size_refuses_a_total_that_is_text(zm):
    class Size:
        def __radd__(self, other):
            return "7"

    class Client:
        def list_objects_v2(self, **kwargs):
            return {"Contents": [{"Size": Size()}], "IsTruncated": False}

    data = zm.MLFlowModelRegistryData(storage_url="http://127.0.0.1:9", access_key_id="k", secret_access_key="s")
    with module_names(zm, settings=Settings(model_registry=Record(data=data), ZELKOR_MLFLOW_MAX_LIST_PAGES=1000),
                      boto3=Record(client=lambda *a, **k: Client())):
        with pytest.raises(TypeError):
            zm.get_artifact_size_bytes(Record(info=Record(artifact_uri="s3://b/1/a")), Record(artifact_path="m"))
