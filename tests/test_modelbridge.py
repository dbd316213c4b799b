"""zelkor.modelbridge with real models of both pydantic generations.

Under pydantic 2 the 1.x generation is its bundled ``pydantic.v1``; under
pydantic 1 (the 3.9 leg) only the 1.x generation exists. The ``gen`` fixture
rebinds ``PYDANTIC_V2`` to the generation of the models it hands out.
"""

import gc
import importlib
import json
import os
import types
import warnings
from pathlib import Path
from typing import Optional

import pydantic
import pytest

from tests.support.components import import_native
from tests.support.interpreter import names_bound_by, python_output, run_python
from tests.support.records import PYDANTIC_V2 as INSTALLED_V2

bridge = import_native("zelkor.modelbridge")

API = {"v2": pydantic if INSTALLED_V2 else None,
       "v1": importlib.import_module("pydantic.v1") if INSTALLED_V2 else pydantic}
SHIMS = ["model_dump", "model_dump_json", "model_validate", "model_validate_json", "model_validate_file",
         "get_model_fields"]
NON_ASCII = "Zoë Ünal – 東京 🚀"


def models_of(api):
    class Address(api.BaseModel):
        city: str

    class Person(api.BaseModel):
        name: str
        age: int = 0
        address: Optional[Address] = None

    return types.SimpleNamespace(api=api, Address=Address, Person=Person, ValidationError=api.ValidationError)


# pydantic 2 cannot be installed beside pydantic 1, so the 3.9 leg has the 1.x
# generation only; the default leg runs both.
GENERATIONS = [name for name in ("v1", "v2") if API[name] is not None]


def generation(name, monkeypatch):
    """Models of generation ``name``, with PYDANTIC_V2 bound to match."""
    monkeypatch.setattr(bridge, "PYDANTIC_V2", name == "v2")
    models = models_of(API[name])
    models.name = name
    models.dump = "model_dump" if name == "v2" else "dict"
    models.dump_json = "model_dump_json" if name == "v2" else "json"
    return models


@pytest.fixture(params=GENERATIONS)
def gen(request, monkeypatch):
    return generation(request.param, monkeypatch)


def ada(m):
    return m.Person(name=NON_ASCII, age=36, address=m.Address(city="London"))


ADA = {"name": NON_ASCII, "age": 36, "address": {"city": "London"}}


# -- the module body ---------------------------------------------------------------


def test_module_namespace():
    names = names_bound_by("zelkor.modelbridge")
    assert names == ["types", "Path", "Any", "Dict", "Tuple", "Type", "Union", "pydantic", "Version",
                     "PYDANTIC_V2", "_noop", "COMPILED_FUNCTION_TYPES", *SHIMS]
    assert bridge.types is types and bridge.Path is Path and bridge.pydantic is pydantic
    assert bridge.PYDANTIC_V2 is INSTALLED_V2


def test_noop_and_compiled_function_types():
    noop = bridge._noop
    assert noop() is None
    assert (noop.__doc__, noop.__annotations__, noop.__qualname__) == (None, {"return": "None"}, "_noop")
    with pytest.raises(TypeError, match=r"^_noop\(\) takes no arguments \(1 given\)$"):
        noop(1)
    assert not isinstance(noop, types.FunctionType)
    assert bridge.COMPILED_FUNCTION_TYPES == (type(noop),)
    assert all(type(getattr(bridge, name)) is type(noop) for name in SHIMS)


def test_compiled_function_types_is_empty_for_ordinary_functions():
    # Make the module's own function type count as the interpreter's ordinary one.
    out = python_output("""
        import types
        from zelkor.common.enum_ import StrEnum
        types.FunctionType = type(StrEnum.__str__)
        import zelkor.modelbridge as bridge
        print(bridge.COMPILED_FUNCTION_TYPES)
    """).strip()
    assert out == "()"


@pytest.mark.parametrize(
    "name, params, returns, doc",
    [
        ("model_dump", {"instance": "Any", "kwargs": "Any"}, "Dict[str, Any]", "v1: .dict() / v2: .model_dump()"),
        ("model_dump_json", {"instance": "Any", "kwargs": "Any"}, "str", "v1: .json() / v2: .model_dump_json()"),
        ("model_validate", {"cls": "Type[Any]", "data": "Any"}, "Any", "v1: .parse_obj() / v2: .model_validate()"),
        ("model_validate_json", {"cls": "Type[Any]", "raw_data": "Union[str, bytes]"}, "Any",
         "v1: .parse_raw() / v2: .model_validate_json()"),
        ("model_validate_file", {"cls": "Type[Any]", "file_path": "Union[str, Path]"}, "Any",
         "v1: .parse_file() / v2: json.load + model_validate"),
        ("get_model_fields", {"model_cls": "Any"}, "Dict[str, Any]", "v1: __fields__ / v2: model_fields"),
    ],
)
def test_shim_attributes(name, params, returns, doc):
    f = getattr(bridge, name)
    assert (f.__module__, f.__qualname__, f.__doc__) == ("zelkor.modelbridge", name, doc)
    assert f.__annotations__ == {**params, "return": returns}


IMPORT_PROBE = """
    import sys
    {prepare}
    try:
        import zelkor.modelbridge as bridge
    except Exception as exc:
        print("error", type(exc).__name__, "zelkor.modelbridge" in sys.modules)
    else:
        print("ok", repr(bridge.PYDANTIC_V2))
"""


@pytest.mark.parametrize(
    "prepare, outcome",
    [
        ("import pydantic; pydantic.__version__ = '2.0.0'", "ok True"),
        ("import pydantic; pydantic.__version__ = '2.14.4'", "ok True"),
        ("import pydantic; pydantic.__version__ = '1.10.13'", "ok False"),
        ("import pydantic; pydantic.__version__ = '2.0b3'", "ok False"),  # a pre-release of 2.0 is below 2.0.0
        ("import pydantic; pydantic.__version__ = 'two'", "error InvalidVersion False"),
        ("sys.modules['pydantic'] = None", "error ModuleNotFoundError False"),
        ("sys.modules['packaging.version'] = None", "error ModuleNotFoundError False"),
    ],
)
def test_generation_is_decided_once_at_import(prepare, outcome):
    assert python_output(IMPORT_PROBE.format(prepare=prepare)).strip() == outcome


# -- arguments -----------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: bridge.model_dump(), "model_dump() takes exactly 1 positional argument (0 given)"),
        (lambda: bridge.model_dump(object(), 1), "model_dump() takes exactly 1 positional argument (2 given)"),
        (lambda: bridge.model_dump_json(object(), object()),
         "model_dump_json() takes exactly 1 positional argument (2 given)"),
        (lambda: bridge.model_dump(object(), instance=1),
         "model_dump() got multiple values for keyword argument 'instance'"),
        (lambda: bridge.model_validate(dict), "model_validate() takes exactly 2 positional arguments (1 given)"),
        (lambda: bridge.model_validate(dict, {}, strict=True),
         "model_validate() got an unexpected keyword argument 'strict'"),
        (lambda: bridge.model_validate_json(dict, "{}", "{}"),
         "model_validate_json() takes exactly 2 positional arguments (3 given)"),
        (lambda: bridge.model_validate_file(cls=dict), "model_validate_file() takes exactly 2 positional arguments (1 given)"),
        (lambda: bridge.get_model_fields(), "get_model_fields() takes exactly 1 positional argument (0 given)"),
        (lambda: bridge.get_model_fields(dict, model=dict), "get_model_fields() got an unexpected keyword argument 'model'"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


# -- both generations ------------------------------------------------------------------


def test_round_trip(gen):
    person = ada(gen)
    dumped = bridge.model_dump(person)
    assert type(dumped) is dict and dumped == ADA
    text = bridge.model_dump_json(person)
    assert type(text) is str and json.loads(text) == ADA
    assert bridge.model_validate(gen.Person, ADA) == person
    assert bridge.model_validate_json(gen.Person, text) == person
    assert bridge.model_validate_json(gen.Person, text.encode("utf-8")) == person
    fields = bridge.get_model_fields(gen.Person)
    assert type(fields) is dict and list(fields) == ["name", "age", "address"]
    assert bridge.model_dump(instance=person) == ADA
    assert bridge.model_validate(cls=gen.Person, data=ADA) == person


@pytest.mark.parametrize(
    "kwargs, expected",
    [
        ({"exclude": {"age"}}, {"name": NON_ASCII, "address": {"city": "London"}}),
        ({"include": {"address": {"city"}}}, {"address": {"city": "London"}}),
        ({"exclude_defaults": True, "exclude": {"address"}}, {"name": NON_ASCII, "age": 36}),
    ],
)
def test_keywords_reach_the_generation_method_unchanged(gen, kwargs, expected):
    person = ada(gen)
    assert bridge.model_dump(person, **kwargs) == expected
    assert json.loads(bridge.model_dump_json(person, **kwargs)) == expected


def test_keywords_are_passed_by_name_only(monkeypatch):
    monkeypatch.setattr(bridge, "PYDANTIC_V2", True)
    seen = []

    class Recorder:
        def model_dump(self, *args, **kwargs):
            seen.append((args, kwargs))
            return {}

    many = {f"option_{i}": i for i in range(12)}
    bridge.model_dump(Recorder(), by_alias=True, exclude=None)
    bridge.model_dump(Recorder())
    bridge.model_dump(Recorder(), **many)
    assert seen == [((), {"by_alias": True, "exclude": None}), ((), {}), ((), many)]


OTHER_GENERATION_KEYWORDS = [
    ("v1", "model_dump", {"mode": "json"}),  # a 2.x keyword given to 1.x's dict()
    ("v1", "model_dump_json", {"round_trip": True}),
    ("v2", "model_dump", {"skip_defaults": True}),  # a 1.x keyword given to 2.x's model_dump()
    ("v2", "model_dump_json", {"models_as_dict": False}),
]


@pytest.mark.parametrize("name, shim, kwargs", [case for case in OTHER_GENERATION_KEYWORDS if case[0] in GENERATIONS])
def test_a_keyword_of_the_other_generation_meets_the_library_error(monkeypatch, name, shim, kwargs):
    gen = generation(name, monkeypatch)
    person = ada(gen)
    with pytest.raises(TypeError) as caught:
        getattr(bridge, shim)(person, **kwargs)
    with pytest.raises(TypeError) as direct:
        getattr(person, gen.dump if shim == "model_dump" else gen.dump_json)(**kwargs)
    assert str(caught.value) == str(direct.value) and next(iter(kwargs)) in str(caught.value)


class DictLike(dict):
    pass


class TextLike(str):
    pass


@pytest.mark.parametrize(
    "shim, returned, error",
    [
        ("model_dump", DictLike(a=1), "Expected dict, got DictLike"),
        ("model_dump", [("a", 1)], "Expected dict, got list"),
        ("model_dump", None, None),
        ("model_dump_json", TextLike("{}"), "Expected str, got TextLike"),
        ("model_dump_json", b"{}", "Expected str, got bytes"),
        ("model_dump_json", None, None),
    ],
)
def test_dump_results_are_exactly_dict_or_str(gen, shim, returned, error):
    method = gen.dump if shim == "model_dump" else gen.dump_json
    Odd = type("Odd", (gen.Person,), {method: lambda self, **kwargs: returned})
    odd = Odd(name="x")
    if error is None:
        assert getattr(bridge, shim)(odd) is None
    else:
        with pytest.raises(TypeError, match=f"^{error}$"):
            getattr(bridge, shim)(odd)


def test_fields_must_be_exactly_a_dict(gen):
    holder = types.SimpleNamespace(model_fields=DictLike(), __fields__=DictLike())
    with pytest.raises(TypeError, match="^Expected dict, got DictLike$"):
        bridge.get_model_fields(holder)


def test_validate_results_are_returned_as_they_come(gen):
    sentinel = object()
    name = "model_validate" if gen.name == "v2" else "parse_obj"
    Custom = type("Custom", (gen.Person,), {name: classmethod(lambda cls, data: sentinel)})
    assert bridge.model_validate(Custom, {}) is sentinel


def test_validation_errors_pass_unchanged(gen, tmp_path):
    bad = {"name": "x", "age": "many"}
    path = tmp_path / "bad.json"
    path.write_text(json.dumps(bad), encoding="utf-8")
    for call in (lambda: bridge.model_validate(gen.Person, bad),
                 lambda: bridge.model_validate_json(gen.Person, json.dumps(bad)),
                 lambda: bridge.model_validate_file(gen.Person, path)):
        with pytest.raises(gen.ValidationError) as caught:
            call()
        assert "age" in str(caught.value)


@pytest.mark.parametrize("as_path", [str, Path], ids=["str", "Path"])
def test_file_is_read_as_utf8(gen, tmp_path, as_path):
    path = tmp_path / "person.json"
    path.write_bytes(json.dumps(ADA, ensure_ascii=False).encode("utf-8"))
    assert bridge.model_validate_file(gen.Person, as_path(path)) == ada(gen)


def test_missing_file(gen, tmp_path):
    with pytest.raises(FileNotFoundError):
        bridge.model_validate_file(gen.Person, tmp_path / "missing.json")


class Named:
    """A class with 2.x's model_validate, for the file reading of the 2.x branch on every leg."""

    def __init__(self, data):
        self.data = data

    @classmethod
    def model_validate(cls, data):
        if not isinstance(data, dict) or "name" not in data:
            raise ValueError("a name is required")
        return cls(data)


def test_a_json_array_is_handed_over_as_a_list(monkeypatch, tmp_path):
    monkeypatch.setattr(bridge, "PYDANTIC_V2", True)
    seen = []

    class Numbers:
        @classmethod
        def model_validate(cls, data):
            seen.append(data)
            return "validated"

    path = tmp_path / "numbers.json"
    path.write_text("[1, 2, 3]", encoding="utf-8")
    assert bridge.model_validate_file(Numbers, path) == "validated"
    assert seen == [[1, 2, 3]] and type(seen[0]) is list



def test_the_callee_is_looked_up_before_the_file_is_parsed(monkeypatch, tmp_path):
    # cls.model_validate(json.load(f)): as in Python, a class without the
    # method fails on the lookup even when the file holds no JSON.
    monkeypatch.setattr(bridge, "PYDANTIC_V2", True)
    path = tmp_path / "broken.json"
    path.write_text("{not json", encoding="utf-8")
    with pytest.raises(AttributeError, match="model_validate"):
        bridge.model_validate_file(object, path)
    with pytest.raises(json.JSONDecodeError):
        bridge.model_validate_file(Named, path)

def test_v1_models_under_the_v2_switch_lack_its_methods(monkeypatch, tmp_path):
    models = models_of(API["v1"])
    monkeypatch.setattr(bridge, "PYDANTIC_V2", True)
    path = tmp_path / "p.json"
    path.write_text('{"name": "x"}', encoding="utf-8")
    calls = [lambda: bridge.model_dump(ada(models)), lambda: bridge.model_dump_json(ada(models)),
             lambda: bridge.model_validate(models.Person, ADA), lambda: bridge.model_validate_json(models.Person, "{}"),
             lambda: bridge.model_validate_file(models.Person, path), lambda: bridge.get_model_fields(models.Person)]
    for call, missing in zip(calls, ["model_dump", "model_dump_json", "model_validate", "model_validate_json",
                                     "model_validate", "model_fields"]):
        with pytest.raises(AttributeError, match=missing):
            call()


def open_paths():
    fd_dir = "/proc/self/fd"
    paths = set()
    for fd in os.listdir(fd_dir):
        try:
            paths.add(os.readlink(os.path.join(fd_dir, fd)))
        except OSError:
            pass
    return paths


@pytest.mark.parametrize(
    "content, error",
    [('{"name": "x"}', None), ('{"name": ', json.JSONDecodeError), ('{"age": 1}', ValueError)],
)
def test_file_is_closed_on_success_and_on_error(monkeypatch, content, error, tmp_path):
    monkeypatch.setattr(bridge, "PYDANTIC_V2", True)  # 1.x reads the file in parse_file itself
    path = tmp_path / "person.json"
    path.write_text(content, encoding="utf-8")
    real = os.path.realpath(path)
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always", ResourceWarning)  # a file freed unclosed warns
        if error is None:
            assert bridge.model_validate_file(Named, path).data == {"name": "x"}
        else:
            with pytest.raises(error) as caught:
                bridge.model_validate_file(Named, path)
            # The traceback may hold the file object; it must be closed all the same.
            if os.path.isdir("/proc/self/fd"):
                assert real not in open_paths()
            del caught
        gc.collect()
    assert [str(w.message) for w in seen if issubclass(w.category, ResourceWarning)] == []


ENCODING_PROBE = """
    import importlib, json, locale, sys
    import pydantic
    import zelkor.modelbridge as bridge
    path = sys.argv[1]
    try:
        with open(path) as f:
            json.load(f)
        plain = "decoded"
    except UnicodeDecodeError:
        plain = "undecodable"
    major = int(pydantic.VERSION.split(".")[0])
    generations = {"v1": importlib.import_module("pydantic.v1") if major >= 2 else pydantic}
    if major >= 2:
        generations["v2"] = pydantic
    names = {}
    for name, api in generations.items():
        class Person(api.BaseModel):
            name: str
        bridge.PYDANTIC_V2 = name == "v2"
        names[name] = bridge.model_validate_file(Person, path).name

    class Plain:  # the 2.x branch on a leg without pydantic 2
        @classmethod
        def model_validate(cls, data):
            return data

    bridge.PYDANTIC_V2 = True
    names["plain"] = bridge.model_validate_file(Plain, path)["name"]
    print(json.dumps({"encoding": locale.getpreferredencoding(False), "plain": plain, "names": names}))
"""


def test_file_is_utf8_whatever_the_locale(tmp_path):
    path = tmp_path / "person.json"
    path.write_bytes(json.dumps({"name": NON_ASCII}, ensure_ascii=False).encode("utf-8"))
    # The C locale without UTF-8 mode: the default text encoding is ASCII, as
    # a legacy code page is on Windows.
    env = dict(os.environ, LC_ALL="C", LANG="C", PYTHONUTF8="0", PYTHONCOERCECLOCALE="0")
    done = run_python(ENCODING_PROBE, str(path), env=env)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert "utf" not in seen["encoding"].lower().replace("-", "")
    assert seen["plain"] == "undecodable"  # the fault this guards against shows in this process
    assert seen["names"] == {name: NON_ASCII for name in GENERATIONS + ["plain"]}


# -- the generation switch -------------------------------------------------------------


@pytest.mark.parametrize("value, method", [(1, "model_dump"), ("", "dict"), ([], "dict"), (["x"], "model_dump")])
def test_switch_reads_the_truth_of_the_current_binding(monkeypatch, value, method):
    class Both:
        def model_dump(self):
            return {"from": "model_dump"}

        def dict(self):
            return {"from": "dict"}

    monkeypatch.setattr(bridge, "PYDANTIC_V2", value)
    assert bridge.model_dump(Both()) == {"from": method}


@pytest.mark.parametrize("shim", SHIMS)
def test_deleted_switch_is_a_name_error(monkeypatch, shim):
    monkeypatch.delattr(bridge, "PYDANTIC_V2")
    args = (object(),) if shim in ("model_dump", "model_dump_json", "get_model_fields") else (object(), "x")
    with pytest.raises(NameError, match="^name 'PYDANTIC_V2' is not defined$"):
        getattr(bridge, shim)(*args)
