"""Hostile models, classes, paths and switches for zelkor.modelbridge."""

import json
import os

import pytest
from hypothesis import given
from hypothesis import strategies as st

from tests.support.components import import_native
from tests.support.hostile import (
    agree, anything, Boom, examples, floats, HOSTILE, instances, is_a, MISSING, module_names, mostly, outcome,
    Raised, ref_result, same_failure, show, texts, unchanged,
)

modelbridge = import_native("zelkor.modelbridge")


class Model:
    """A model or model class stand-in whose methods return what it is told."""

    _snapshot_skip = ("calls",)

    def __init__(self, result, raises, present):
        self.result, self.raises, self.present, self.calls = result, raises, present, []

    def __getattr__(self, name):
        if name in ("model_dump", "dict", "model_dump_json", "json", "model_validate", "parse_obj",
                    "model_validate_json", "parse_raw", "parse_file") and name in self.present:
            def method(*args, **kwargs):
                self.calls.append((name, args, kwargs))
                if self.raises:
                    raise Boom(name)
                return self.result
            return method
        if name in ("model_fields", "__fields__") and name in self.present:
            if self.raises:
                raise Boom(name)
            return self.result
        raise AttributeError(name)

    def _repr_pretty_(self, p, cycle):
        p.text(f"Model({show(self.result)}, raises={self.raises}, present={sorted(self.present)})")


ALL_NAMES = ["model_dump", "dict", "model_dump_json", "json", "model_validate", "parse_obj", "model_validate_json",
             "parse_raw", "parse_file", "model_fields", "__fields__"]
models = mostly(st.builds(
    Model,
    mostly(st.none() | st.dictionaries(st.text(max_size=3), anything, max_size=2) | texts, anything),
    mostly(st.just(False), st.just(True)),
    mostly(st.just(set(ALL_NAMES)), st.sets(st.sampled_from(ALL_NAMES))),
), anything)
flags = mostly(st.booleans(), st.just(MISSING) | anything)
kwarg_dicts = st.dictionaries(st.sampled_from(["exclude", "by_alias", "indent", "instance", "mode", "x"]), anything,
                              max_size=3)


def clone(m):
    return Model(m.result, m.raises, m.present) if is_a(m, Model) else m


def ref_flag():
    flag = modelbridge.__dict__.get("PYDANTIC_V2", MISSING)
    if flag is MISSING:
        raise NameError("name 'PYDANTIC_V2' is not defined")
    return bool(flag)


def same_calls(native_model, model_model):
    """The stand-in's methods were called the same way: same names, and the
    same objects by position and by keyword (parsed JSON by equality)."""
    if type(native_model) is not Model:
        return
    a, b = native_model.calls, model_model.calls
    assert [(n, len(x), list(k)) for n, x, k in a] == [(n, len(x), list(k)) for n, x, k in b]
    for (_, args_a, kw_a), (_, args_b, kw_b) in zip(a, b):
        for x, y in list(zip(args_a, args_b)) + [(kw_a[k], kw_b[k]) for k in kw_b]:
            assert x is y or (type(y) in (dict, list) and type(x) is type(y) and x == y), (show(x), show(y))


class TestModelBridge:
    @examples()
    @given(flag=flags, instance=models, kwargs=kwarg_dicts, as_json=st.booleans())
    def test_dump(self, flag, instance, kwargs, as_json):
        shim = modelbridge.model_dump_json if as_json else modelbridge.model_dump

        def model(instance):
            if "instance" in kwargs:
                raise TypeError(f"{shim.__name__}() got multiple values for keyword argument 'instance'")
            v2 = ref_flag()
            name = ("model_dump_json" if as_json else "model_dump") if v2 else ("json" if as_json else "dict")
            return ref_result(str if as_json else dict, getattr(instance, name)(**kwargs))

        native_instance, model_instance = clone(instance), clone(instance)
        with module_names(modelbridge, PYDANTIC_V2=flag):
            with unchanged(native_instance, kwargs):
                native = outcome(shim, native_instance, **kwargs)
                if "instance" not in kwargs:
                    by_keyword = outcome(shim, instance=clone(instance), **kwargs)
            expected = outcome(model, model_instance)
        agree(native, expected)
        if "instance" not in kwargs:
            agree(by_keyword, expected)
        same_calls(native_instance, model_instance)

    @examples()
    @given(flag=flags, cls=models, data=anything, which=st.sampled_from(["model_validate", "model_validate_json"]))
    def test_validate(self, flag, cls, data, which):
        shim = getattr(modelbridge, which)
        v1_name, data_param = {"model_validate": ("parse_obj", "data"),
                               "model_validate_json": ("parse_raw", "raw_data")}[which]
        native_cls, model_cls = clone(cls), clone(cls)
        with module_names(modelbridge, PYDANTIC_V2=flag):
            with unchanged(native_cls, data):
                native = outcome(shim, native_cls, data)
                by_keyword = outcome(shim, **{"cls": clone(cls), data_param: data})
            expected = outcome(lambda: getattr(model_cls, which if ref_flag() else v1_name)(data))
        agree(native, expected)
        agree(by_keyword, expected)
        same_calls(native_cls, model_cls)

    @examples()
    @given(flag=flags, model_cls=models)
    def test_get_model_fields(self, flag, model_cls):
        with module_names(modelbridge, PYDANTIC_V2=flag), unchanged(model_cls):
            native = outcome(modelbridge.get_model_fields, model_cls)
            by_keyword = outcome(modelbridge.get_model_fields, model_cls=model_cls)
            expected = outcome(
                lambda: ref_result(dict, getattr(model_cls, "model_fields" if ref_flag() else "__fields__"))
            )
        agree(native, expected)
        agree(by_keyword, expected)

    @examples()
    @given(flag=flags, cls=models, path_kind=st.sampled_from(["json", "array", "broken", "missing", "directory"]),
           path_form=st.sampled_from(["str", "path", "bytes"]),
           other=st.none() | floats | st.lists(texts, max_size=2)
           | texts.filter(lambda t: "\x00" not in t).map(lambda t: "no such file " + t)
           | instances([HOSTILE[k] for k in ("fspath_raises", "fspath_int", "everything", "str_sub_format")]),
           use_other=st.booleans())
    def test_validate_file(self, tmp_path_factory, flag, cls, path_kind, path_form, other, use_other):
        # Never a bare int or bool as the path: open() takes those for file
        # descriptors, and closing the file would close one of this process's.
        folder = tmp_path_factory.mktemp("validate-file")
        target = folder / "data.json"
        if path_kind == "json":
            target.write_text('{"a": 1, "b": [1, 2]}', encoding="utf-8")
        elif path_kind == "array":
            target.write_text('[1, "\u00e9"]', encoding="utf-8")
        elif path_kind == "broken":
            target.write_text("{nope", encoding="utf-8")
        elif path_kind == "directory":
            target.mkdir()
        path = other if use_other else {"str": str(target), "path": target, "bytes": os.fsencode(target)}[path_form]

        def model(cls):
            if not ref_flag():
                return cls.parse_file(path)
            with open(path, encoding="utf-8") as f:
                return cls.model_validate(json.load(f))

        native_cls, model_cls = clone(cls), clone(cls)
        with module_names(modelbridge, PYDANTIC_V2=flag):
            with unchanged(native_cls, path):
                native = outcome(modelbridge.model_validate_file, native_cls, path)
            expected = outcome(model, model_cls)
        agree(native, expected)
        same_calls(native_cls, model_cls)

    @pytest.mark.parametrize("args,kwargs", [((1,), {}), ((), {"x": 1}), ((None, None), {}), ((), {})])
    def test_noop(self, args, kwargs):
        result = outcome(modelbridge._noop, *args, **kwargs)
        if args:
            same_failure(result, Raised(TypeError(f"_noop() takes no arguments ({len(args)} given)")))
        elif kwargs:
            same_failure(result, Raised(TypeError("_noop() takes no keyword arguments")))
        else:
            assert result is None
