"""Hostile arguments for every public function and method of the native modules.

A native module that crashes takes the user's process with it, so each call
here must either give the documented result or raise a Python exception, and
must leave its arguments as they were. Where the result is documented, a small
Python model of the behaviour (the ``ref_*`` functions) says what it must be,
and the native call has to agree with it: an equal value, or an exception of
the same type with the same arguments. The models call the same Python-level
hooks in the same order as the modules, so a hostile ``__format__`` or
``__eq__`` makes both fail the same way.

Collaborators that the modules read from their own namespace at each call
(``settings``, ``callgate``, the workspace fetchers, ``boto3``, the evaluation
table...) are replaced by stand-ins that return hostile values: no network,
no server.

Example counts come from a Hypothesis profile: ``ZELKOR_HYPOTHESIS_PROFILE``
selects ``default`` (quick, every run) or ``release`` (many more examples).
No test here is timed: the profiles set no deadline.
"""

import contextlib
import ctypes
import decimal
import fractions
import importlib
import json
import os
import re
import subprocess
import sys
import textwrap
import types
from pathlib import Path

import pytest
from platform_server import import_native
from hypothesis import HealthCheck, event, given, settings
from hypothesis.control import currently_in_test_context
from hypothesis import strategies as st

# --------------------------------------------------------------------------- profiles

settings.register_profile(
    "zelkor-hostile",
    max_examples=100,
    deadline=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much, HealthCheck.data_too_large],
    print_blob=True,
)
settings.register_profile("zelkor-hostile-release", settings.get_profile("zelkor-hostile"), max_examples=2500)
_PROFILE_NAMES = {"default": "zelkor-hostile", "release": "zelkor-hostile-release"}
_PROFILE_CHOICE = os.environ.get("ZELKOR_HYPOTHESIS_PROFILE", "default")
if _PROFILE_CHOICE not in _PROFILE_NAMES:
    raise pytest.UsageError(
        f"ZELKOR_HYPOTHESIS_PROFILE={_PROFILE_CHOICE!r}: choose one of {', '.join(sorted(_PROFILE_NAMES))}"
    )
# Not loaded globally: other test modules keep their own Hypothesis settings.
PROFILE = settings.get_profile(_PROFILE_NAMES[_PROFILE_CHOICE])


def examples(scale=1.0):
    """Settings of the chosen profile, with ``scale`` times its example count."""
    return settings(PROFILE, max_examples=max(10, int(PROFILE.max_examples * scale)))


# --------------------------------------------------------------------------- modules


enum_ = import_native("zelkor.common.enum_")
values = import_native("zelkor.common.values")
schemas = import_native("zelkor.inference_services.schemas")
dialectory = import_native("zelkor.inference_services.dialectory")
modelbridge = import_native("zelkor.modelbridge")
users = import_native("zelkor.users.callgate")
workspaces = import_native("zelkor.workspaces.methods")

NATIVE_FUNCTION = modelbridge.COMPILED_FUNCTION_TYPES[0] if modelbridge.COMPILED_FUNCTION_TYPES else None
MISSING = object()


def import_verification_module():
    # Importing it imports MLflow's flavours, TensorFlow's among them where it
    # is installed: set what the model-registry tests set before that happens
    # (TensorFlow reads it once, at its import), and no usage reports.
    for key, value in {"TF_USE_LEGACY_KERAS": "1", "TF_CPP_MIN_LOG_LEVEL": "2",
                       "MLFLOW_DISABLE_TELEMETRY": "true", "DO_NOT_TRACK": "true"}.items():
        os.environ.setdefault(key, value)
    return importlib.import_module("zelkor.model_registry.methods.frameworks.mlflow")


@pytest.fixture(scope="module")
def zm():
    """The model-verification module; it needs MLflow, which only the ML leg has."""
    try:
        import mlflow  # noqa: F401
    except ImportError as exc:
        from servers import require

        require("MLflow", f"cannot import mlflow: {exc}")
    return import_verification_module()


# --------------------------------------------------------------------------- hostile objects


class Boom(Exception):
    """What a hostile hook raises."""


def _boom(*_args, **_kwargs):
    raise Boom("hostile hook")


class BadBool:
    """A truth value that cannot be decided."""

    __bool__ = _boom

    def _repr_pretty_(self, p, cycle):
        p.text("BadBool()")


class StrSub(str):
    """A text that is not exactly a str."""

    def _repr_pretty_(self, p, cycle):
        p.text(f"StrSub({str.__repr__(self)})")


def _hostile_class(label, base=object, **namespace):
    # Hypothesis prints drawn values through _repr_pretty_, found in the class
    # dict, so a hostile __repr__ or __getattribute__ cannot spoil a report.
    namespace.setdefault("_repr_pretty_", lambda self, p, cycle: p.text(f"<hostile {label}>"))
    namespace.setdefault("__module__", __name__)
    return type(f"Hostile_{label}", (base,), namespace)


def _iter_then_raise(self):
    yield 1
    raise Boom("midway")


def _class_property_raising(self):
    raise Boom("__class__")


def _getitem_self(self, key):
    if type(key) is int:
        raise IndexError(key)
    return self


def _getattribute_raising(self, name):
    raise Boom(f"__getattribute__({name})")


# One class per way of misbehaving; each instance is stateless, so one object
# may appear in several arguments at once.
HOSTILE_CLASSES = [
    _hostile_class("format_raises", __format__=_boom),
    _hostile_class("format_int", __format__=lambda self, fmt: 5),
    _hostile_class("format_strsub", __format__=lambda self, fmt: StrSub("x'y\"z")),
    _hostile_class("str_raises", __str__=_boom),
    _hostile_class("str_int", __str__=lambda self: 5),
    _hostile_class("repr_raises", __repr__=_boom),
    _hostile_class("repr_int", __repr__=lambda self: 5),
    _hostile_class("eq_raises", __eq__=_boom, __hash__=object.__hash__),
    _hostile_class("eq_badbool", __eq__=lambda self, other: BadBool(), __hash__=object.__hash__),
    _hostile_class("hash_raises", __hash__=_boom),
    _hostile_class("hash_str", __hash__=lambda self: "x"),
    _hostile_class("unhashable", __hash__=None),
    _hostile_class("getattr_raises", __getattr__=_boom),
    _hostile_class("getattr_int", __getattr__=lambda self, name: 5),
    _hostile_class("getattr_self", __getattr__=lambda self, name: self),
    _hostile_class("getattribute_raises", __getattribute__=_getattribute_raising),
    _hostile_class("iter_raises", __iter__=_boom),
    _hostile_class("iter_int", __iter__=lambda self: 5),
    _hostile_class("iter_midway", __iter__=_iter_then_raise),
    _hostile_class("index_raises", __index__=_boom),
    _hostile_class("index_str", __index__=lambda self: "5"),
    _hostile_class("index_huge", __index__=lambda self: 10**30),
    _hostile_class("int_raises", __int__=_boom),
    _hostile_class("int_str", __int__=lambda self: "5"),
    _hostile_class("int_float", __int__=lambda self: 2.5),
    _hostile_class("float_raises", __float__=_boom),
    _hostile_class("float_str", __float__=lambda self: "x"),
    _hostile_class("bool_raises", __bool__=_boom),
    _hostile_class("bool_int", __bool__=lambda self: 2),
    _hostile_class("len_raises", __len__=_boom),
    _hostile_class("len_negative", __len__=lambda self: -1),
    _hostile_class("len_huge", __len__=lambda self: 2**100),
    _hostile_class("len_str", __len__=lambda self: "x"),
    _hostile_class("fspath_raises", __fspath__=_boom),
    _hostile_class("fspath_int", __fspath__=lambda self: 5),
    _hostile_class("add_raises", __add__=_boom, __radd__=_boom),
    _hostile_class("add_int", __add__=lambda self, other: 5, __radd__=lambda self, other: 5),
    _hostile_class("contains_raises", __contains__=_boom),
    _hostile_class("contains_badbool", __contains__=lambda self, item: BadBool()),
    _hostile_class("getitem_raises", __getitem__=_boom),
    # Answers a text key with itself; integer indexes end at once, so that
    # iteration through __getitem__ is not endless (in Python too it would be).
    _hostile_class("getitem_self", __getitem__=_getitem_self),
    _hostile_class("class_raises", __class__=property(_class_property_raising)),
    _hostile_class("call_raises", __call__=_boom),
    _hostile_class("call_self", __call__=lambda self, *a, **k: self),
    _hostile_class(
        "everything",
        __format__=_boom, __str__=_boom, __repr__=_boom, __eq__=_boom, __hash__=_boom, __getattr__=_boom,
        __iter__=_boom, __index__=_boom, __int__=_boom, __float__=_boom, __bool__=_boom, __len__=_boom,
        __fspath__=_boom, __add__=_boom, __radd__=_boom, __contains__=_boom, __getitem__=_boom, __call__=_boom,
    ),
    # Subclasses of the builtin types the modules test for, with the
    # builtin's behaviour replaced.
    _hostile_class("str_sub_eq_hash", str, __eq__=_boom, __hash__=_boom),
    _hostile_class("str_sub_format", str, __format__=lambda self, fmt: 5),
    _hostile_class("str_sub_len", str, __len__=_boom),
    _hostile_class("str_sub_add", str, __add__=_boom, __radd__=_boom),
    _hostile_class("int_sub_index", int, __index__=_boom, __int__=_boom),
    _hostile_class("int_sub_format", int, __format__=_boom, __str__=_boom, __repr__=_boom),
    _hostile_class("float_sub_int", float, __int__=_boom),
    _hostile_class("bool_like_int_sub", int, __bool__=_boom),
    _hostile_class("list_sub_iter", list, __iter__=_boom, __len__=_boom),
    _hostile_class("dict_sub_items", dict, items=_boom, keys=_boom, __getitem__=_boom, get=_boom),
    _hostile_class("tuple_sub_iter", tuple, __iter__=_boom),
]


def _colliding(text):
    # Hashes like `text`, so a dict lookup for that key has to compare with it.
    return _hostile_class(f"collides_{text}", __hash__=lambda self: hash(text), __eq__=_boom)()


HOSTILE = {cls.__name__[len("Hostile_"):]: cls for cls in HOSTILE_CLASSES}


def instances(classes):
    # Not sampled_from(...).map(...): Hypothesis runs isinstance() on what a
    # mapped sampled_from gives, which the hostile __class__ hooks refuse.
    return st.builds(lambda cls: cls(), st.sampled_from(classes))


def hostile(label):
    return HOSTILE[label]()


# Hostile objects that can be dict keys: their hash works and distinct
# objects never compare. (Hypothesis runs isinstance() on dict keys, so no
# hostile __class__ here either.)
hashable_hostiles = instances(
    [c for c in HOSTILE_CLASSES if c.__hash__ is object.__hash__ and not issubclass(c, (list, dict))
     and c not in (HOSTILE["class_raises"], HOSTILE["getattribute_raises"])]
)

hostile_objects = instances(HOSTILE_CLASSES) | st.sampled_from(
    ["eq", "like", "mysql", "postgresql", "user", "id", "Contents"]
).map(_colliding)

_SPECIAL_CHARS = ['"', "`", "[", "]", "'", "\\", ".", "$", "#", "_", " ", "\x00", "\ud800", "\xe9", "\u0131", "\U0001f600"]
texts = st.text(
    alphabet=st.characters(exclude_categories=()) | st.sampled_from(_SPECIAL_CHARS), max_size=12
)
identifiers = st.from_regex(r"[A-Za-z][A-Za-z0-9_$#]{0,6}(\.[A-Za-z][A-Za-z0-9_]{0,4})?", fullmatch=True)
# Names made of the characters that quoting and escaping have to handle.
tricky_names = st.text(alphabet=st.sampled_from(list("\"`[]'\\.$#_ aZ9\u0131\U0001f600")), max_size=8)
names = identifiers | tricky_names
# Beyond 4300 digits str() of an int raises (3.11+); built lazily so that no
# strategy's repr holds such a number.
huge_ints = st.sampled_from([2**63, -(2**63) - 1, 2**64, 10**40, -(10**40)]) | st.builds(
    lambda sign: sign * 10**5000, st.sampled_from([1, -1])
)
ints = st.integers() | huge_ints
floats = st.floats(allow_nan=True, allow_infinity=True)

plain_values = st.one_of(
    st.none(),
    st.booleans(),
    ints,
    floats,
    texts,
    texts.map(StrSub),
    st.binary(max_size=8),
    st.binary(max_size=4).map(bytearray),
    st.complex_numbers(max_magnitude=1e6),
    st.sampled_from([decimal.Decimal("NaN"), decimal.Decimal("1.5"), fractions.Fraction(7, 2), object(), int, str]),
)

# Anything at all: scalars, hostile objects and containers of them.
anything = st.recursive(
    plain_values | hostile_objects,
    lambda inner: st.lists(inner, max_size=3)
    | st.tuples(inner, inner)
    | st.dictionaries(st.text(max_size=3), inner, max_size=3),
    max_leaves=6,
)

def mostly(good, bad, weight=3):
    """`good` about `weight` times in `weight + 1`, else `bad`: hostile
    values everywhere at once would stop nearly every call at its first
    argument and never reach the paths behind it."""
    return st.integers(0, weight).flatmap(lambda i: good if i else bad)


# Numbers of every kind for the int parameters: exact ints, other numbers
# that int() converts or refuses, and things that are no numbers at all.
int_like = st.one_of(
    st.none(),
    ints,
    st.booleans(),
    floats,
    st.sampled_from([decimal.Decimal("NaN"), decimal.Decimal("-2.5"), fractions.Fraction(9, 2), 3 + 4j]),
    instances([c for c in HOSTILE_CLASSES if any(n in vars(c) for n in ("__index__", "__int__", "__float__"))]),
    texts,
    anything,
)


# --------------------------------------------------------------------------- snapshots


def snapshot(*roots):
    """What the arguments are made of: identities, types and contents, read
    without running any of their own code. Keeps every object it saw alive,
    so that an identity cannot be reused while the snapshot is compared."""
    keep = []
    seen = {}

    def walk(x, depth):
        keep.append(x)
        key = id(x)
        if key in seen or depth > 6:
            return ("seen", key)
        seen[key] = True
        t = type(x)
        node = [key, id(t)]
        if issubclass(t, (type, types.ModuleType, types.FunctionType)):
            return tuple(node)
        if t is bytearray or issubclass(t, bytearray):
            node.append(bytes(x))
        if issubclass(t, (list, tuple)):
            items = list.__iter__(x) if issubclass(t, list) else tuple.__iter__(x)
            node.append(tuple(walk(i, depth + 1) for i in items))
        elif issubclass(t, dict):
            node.append(tuple((walk(k, depth + 1), walk(v, depth + 1)) for k, v in dict.items(x)))
        elif issubclass(t, (set, frozenset)):
            node.append(tuple(sorted(id(i) for i in (set.__iter__(x) if issubclass(t, set) else frozenset.__iter__(x)))))
        try:
            attrs = object.__getattribute__(x, "__dict__")
        except (AttributeError, TypeError):
            attrs = None
        if type(attrs) is dict:
            skip = getattr(t, "_snapshot_skip", ())
            node.append(tuple((k, walk(v, depth + 1)) for k, v in dict.items(attrs) if k not in skip))
        return tuple(node)

    return [walk(r, 0) for r in roots], keep


@contextlib.contextmanager
def unchanged(*args):
    """The block must leave ``args`` exactly as it found them."""
    before, keep = snapshot(*args)
    yield
    after, _ = snapshot(*args)
    assert after == before, "a call changed its arguments"
    del keep


# --------------------------------------------------------------------------- outcomes


class Raised:
    def __init__(self, exc):
        self.exc = exc

    def __repr__(self):
        return f"Raised({type(self.exc).__name__}: {show(self.exc.args)})"


def outcome(fn, *args, **kwargs):
    try:
        return fn(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - any Python exception is an acceptable way to fail
        return Raised(exc)


def is_a(x, cls):
    """isinstance() for the harness: reads no attribute of `x` (a hostile
    __class__ would make isinstance() itself fail)."""
    return issubclass(type(x), cls)


def show(x):
    try:
        return repr(x)[:300]
    except Exception:  # noqa: BLE001
        return f"<{type(x).__name__} whose repr fails>"


def _same_arg(a, b):
    if type(a) is str and type(b) is str:
        return a == b
    return a is b


def _message(exc):
    try:
        return str(exc)
    except Exception as error:  # noqa: BLE001
        return ("no message", type(error))


def same_failure(native, model):
    """Both raised, with the same type and the same arguments."""
    assert is_a(native, Raised) and is_a(model, Raised), (show(native), show(model))
    assert type(native.exc) is type(model.exc), (show(native), show(model))
    if type(model.exc).__module__.split(".")[0] == "pydantic":
        # A validation error's arguments are new objects on every call.
        assert _message(native.exc) == _message(model.exc), (show(native), show(model))
        return
    na, ma = native.exc.args, model.exc.args
    assert len(na) == len(ma) and all(_same_arg(x, y) for x, y in zip(na, ma)), (show(native), show(model))


def agree(native, model, same_value=None):
    """The native outcome matches the model's: the same failure, or values
    that ``same_value`` (default: identity, or equality of exact strs) accepts."""
    if currently_in_test_context():
        # The statistics show how often a call got through to a result.
        event("raised " + type(native.exc).__name__ if is_a(native, Raised) else "returned")
    if is_a(model, Raised) or is_a(native, Raised):
        same_failure(native, model)
        return
    ok = same_value(native, model) if same_value else _same_arg(native, model)
    assert ok, f"native {show(native)} != expected {show(model)}"


def tp_name(t):
    """The type name that the C API's messages print (tp_name), read from the
    type object itself: for a type made from a C spec it carries the module
    ("decimal.Decimal" on 3.13), for a class statement it is the bare name."""
    return ctypes.c_char_p.from_address(id(t) + TP_NAME_OFFSET).value.decode()


# tp_name follows the variable-size object header: refcount, type, size.
TP_NAME_OFFSET = 3 * ctypes.sizeof(ctypes.c_void_p)


def arg_type_error(param, expected, value):
    return TypeError(f"Argument '{param}' has incorrect type (expected {expected}, got {tp_name(type(value))})")


def expected_error(expected, value):
    return TypeError(f"Expected {expected}, got {tp_name(type(value))}")


def _has_slot(t, name):
    return any(name in vars(k) for k in t.__mro__)


def is_number(v):
    """What the C API calls a number (PyNumber_Check)."""
    t = type(v)
    return any(_has_slot(t, n) for n in ("__index__", "__int__", "__float__")) or issubclass(t, complex)


def ref_str(param, v):
    if type(v) is not str:
        raise arg_type_error(param, "str", v)
    return v


def ref_list_or_none(param, v):
    if v is not None and type(v) is not list:
        raise arg_type_error(param, "list", v)
    return v


def ref_int(param, v):
    if type(v) is int:
        return v
    if not is_number(v):
        raise arg_type_error(param, "int", v)
    return int(v)


def ref_int_or_none(param, v):
    return None if v is None else ref_int(param, v)


def text_of(v):
    """The text of a value, as an f-string field without format writes it."""
    return v if type(v) is str else format(v)


def ref_result(kind, v):
    """A result (or local) declared dict, list or str."""
    if v is not None and type(v) is not kind:
        raise expected_error(kind.__name__, v)
    return v


@contextlib.contextmanager
def module_names(module, **names):
    """Rebinds names in a module's namespace for the block (MISSING deletes)."""
    saved = {k: module.__dict__.get(k, MISSING) for k in names}
    try:
        for k, v in names.items():
            if v is MISSING:
                module.__dict__.pop(k, None)
            else:
                module.__dict__[k] = v
        yield
    finally:
        for k, v in saved.items():
            if v is MISSING:
                module.__dict__.pop(k, None)
            else:
                module.__dict__[k] = v


class Returns:
    """A callable stand-in: records its calls, then returns or raises what it was given."""

    _snapshot_skip = ("calls",)

    def __init__(self, result=None, raises=False):
        self.result, self.raises, self.calls = result, raises, []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if self.raises:
            raise Boom("stand-in raised")
        return self.result

    def _repr_pretty_(self, p, cycle):
        p.text(f"Returns({show(self.result)}, raises={self.raises})")


def fresh(callable_):
    """A copy of a Returns with no calls recorded; anything else as it is."""
    return Returns(callable_.result, callable_.raises) if is_a(callable_, Returns) else callable_


# A collaborator the modules call: one that returns something hostile, one
# that raises, or something that cannot be called at all.
def callables(results=anything):
    return st.builds(Returns, results) | st.just(Returns(raises=True)) | hostile_objects


class Record:
    """A plain stand-in (a filter, a sort key, a run...): the attributes it was given."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)

    def _repr_pretty_(self, p, cycle):
        p.text("Record(" + ", ".join(f"{k}={show(v)}" for k, v in self.__dict__.items()) + ")")


# =========================================================================== coverage


# Each native function, by qualified name; a new one without a hostile test
# here fails test_every_native_function_has_a_hostile_test.
COVERED = {
    "zelkor.common.enum_": {"StrEnum.__repr__", "StrEnum.__str__", "StrEnum._generate_next_value_", "StrEnum.has_value"},
    "zelkor.common.values": {"StrEnum._generate_next_value_"},
    "zelkor.inference_services.schemas": set(),
    "zelkor.inference_services.dialectory": {
        f"{cls}.{m}"
        for cls, ms in {
            "DBQueryBuilder": ["__init__", "add_pagination", "build_schema_query", "build_select_query",
                               "get_operator", "quote_identifier", "validate_custom_query"],
            "PostgreSQLQueryBuilder": ["__init__", "build_schema_query", "validate_custom_query"],
            "MySQLQueryBuilder": ["__init__", "add_pagination", "build_schema_query", "validate_custom_query"],
            "MSSQLQueryBuilder": ["__init__", "add_pagination", "build_schema_query", "validate_custom_query"],
            "OracleQueryBuilder": ["__init__", "add_pagination", "build_schema_query", "validate_custom_query"],
        }.items()
        for m in ms
    }
    | {"DBQueryBuilderFactory.get_builder"},
    "zelkor.modelbridge": {"_noop", "get_model_fields", "model_dump", "model_dump_json", "model_validate",
                           "model_validate_file", "model_validate_json"},
    "zelkor.users.callgate": {"fetch_user_profile", "login_and_get_token", "logout_and_delete_token"},
    "zelkor.workspaces.methods": {"get_joined_workspaces", "set_joined_workspace"},
    "zelkor.model_registry.methods.frameworks.mlflow": {
        "_evaluate_basis_model", "_evaluate_onnx_model", "_evaluate_pyfunc_model", "_evaluate_pytorch_model",
        "_evaluate_tensorflow_model", "evaluate_model", "extract_framework_type_from", "get_artifact_size_bytes",
        "_load_tensorflow_model",
    },
}


def native_functions(module):
    """Qualified names of the module's native functions: module level, in its
    classes, and in its constants (the evaluation table's loaders)."""
    found = set()

    def visit(v, depth=0):
        v = getattr(v, "__func__", v) if is_a(v, (staticmethod, classmethod)) else v
        if NATIVE_FUNCTION is not None and type(v) is NATIVE_FUNCTION and v.__module__ == module.__name__:
            found.add(v.__qualname__)
        elif is_a(v, type) and v.__module__ == module.__name__ and depth == 0:
            for item in vars(v).values():
                visit(item, 1)
        elif is_a(v, (dict, tuple)) and depth < 2:
            for item in v.values() if is_a(v, dict) else v:
                visit(item, depth + 1)

    for v in vars(module).values():
        visit(v)
    return found


def test_every_native_function_has_a_hostile_test():
    modules = [enum_, values, schemas, dialectory, modelbridge, users, workspaces]
    try:
        modules.append(import_verification_module())
    except ImportError:
        pass  # without MLflow the module cannot load; its tests are marked ml
    assert NATIVE_FUNCTION is not None, "modelbridge reports the interpreter's own function type"
    for module in modules:
        untested = native_functions(module) - COVERED[module.__name__]
        assert not untested, f"{module.__name__}: no hostile test for {sorted(untested)}"


# =========================================================================== enumerations


class E(enum_.StrEnum):
    A = enum_.auto()
    b = enum_.auto()
    X = "x-value"


def _fake_enum_class(value2member):
    return types.SimpleNamespace(_value2member_map_=value2member)


enum_classes = st.sampled_from([enum_.StrEnum, values.DatabaseType, values.StorageType, E]) | st.builds(
    _fake_enum_class, st.dictionaries(texts, st.none(), max_size=3) | hostile_objects
)
member_texts = st.sampled_from(["postgresql", "mysql", "aws", "gcp", "A", "a", "b", "x-value", "X", ""])


def ref_has_value(cls, value):
    ref_str("value", value)
    return value in cls._value2member_map_


class TestEnumerations:
    @examples()
    @given(cls=enum_classes, value=member_texts | st.sampled_from(list(values.DatabaseType)) | anything)
    def test_has_value(self, cls, value):
        has_value = enum_.StrEnum.__dict__["has_value"].__func__
        with unchanged(cls, value):
            native = outcome(has_value, cls, value)
            by_keyword = outcome(has_value, cls, value=value)
            model = outcome(ref_has_value, cls, value)
        agree(native, model)
        agree(by_keyword, model)
        if not is_a(native, Raised):
            assert type(native) is bool

    @examples()
    @given(name=texts | anything, start=int_like, count=int_like, last_values=st.lists(anything, max_size=2) | anything)
    def test_generate_next_value(self, name, start, count, last_values):
        def model():
            ref_str("name", name)
            ref_int("start", start)
            ref_int("count", count)
            if type(last_values) is not list:
                raise arg_type_error("last_values", "list", last_values)
            return name

        for owner in (enum_.StrEnum, values.DatabaseType):
            with unchanged(name, start, count, last_values):
                native = outcome(owner._generate_next_value_, name, start, count, last_values)
                agree(native, outcome(model))
        if not is_a(native, Raised):
            assert native is name

    @examples()
    @given(subject=st.sampled_from(list(values.DatabaseType) + list(values.StorageType) + list(E))
           | st.builds(Record, name=st.none() | texts | texts.map(StrSub) | anything)
           | anything)
    def test_str_and_repr(self, subject):
        # On stand-ins too: whatever `self.name` gives must be exactly a str (or None).
        for method in (enum_.StrEnum.__str__, enum_.StrEnum.__repr__):
            with unchanged(subject):
                native = outcome(method, subject)
            agree(native, outcome(lambda: ref_result(str, subject.name)))


# =========================================================================== query builders

D = dialectory
MATCH = schemas.InferenceDatabaseRecordsMatchType
ORDER = schemas.InferenceDatabaseRecordsSortOrderType
DIALECTS = [D.PostgreSQLQueryBuilder, D.MySQLQueryBuilder, D.MSSQLQueryBuilder, D.OracleQueryBuilder,
            D.TiberoQueryBuilder]
OPERATORS = {"eq": "=", "ne": "!=", "gt": ">", "lt": "<", "gte": ">=", "lte": "<=", "like": "LIKE"}
BARE = re.compile(r"[A-Za-z][A-Za-z0-9_$#]*(?:\.[A-Za-z][A-Za-z0-9_$#]*)*")
MYSQL_ALL_ROWS = "18446744073709551615"


def dialect_of(builder):
    """The product class among the builder's bases."""
    for cls in type(builder).__mro__:
        if cls in DIALECTS or cls is D.DBQueryBuilder:
            return cls
    return None


def ref_quote(self, identifier):
    ref_str("identifier", identifier)
    quote = str.__str__(text_of(self.identifier_quote))
    if not identifier:
        raise ValueError(f"Identifier {identifier!r} cannot be written: it is empty")
    if "\x00" in identifier:
        raise ValueError(f"Identifier {identifier!r} cannot be written: it holds a NUL character")
    if len(quote) == 0:
        if not BARE.fullmatch(identifier):
            raise ValueError(
                f"Identifier {identifier!r} cannot be written unquoted: it must be a plain SQL identifier "
                "(a letter, then letters, digits, _, $ or #, in dot-separated parts)"
            )
        return identifier
    if ":" in identifier:
        raise ValueError(f"Identifier {identifier!r} cannot be written: a ':' in it would be read as a bound parameter")
    inner = "]" if quote == "[" else quote
    return "".join([quote, identifier.replace(inner, inner + inner), inner])


def ref_operator(self, match_type):
    enum_cls = module_global(D, "InferenceDatabaseRecordsMatchType")
    members = [(getattr(enum_cls, name), op) for name, op in OPERATORS.items()]
    # The member itself is found at once (the last one, as a dict keeps the
    # last value of a repeated key); anything else by dict lookup.
    for member, op in reversed(members):
        if member is match_type:
            return op
    return dict(members)[match_type]


def ref_base_check(self, query):
    quote = self.identifier_quote
    if not quote:
        return True
    return str.count(query, quote) % 2 == 0


# --- SQL text as each dialect's lexer reads it: a model of the scanner
# behind the custom-query check and the paging refusals.

_SQL_SPACES = " \t\n\v\f\r"
_PAIRS = {"[": "]", "(": ")", "{": "}", "<": ">"}
_WRITING_WORDS = {"INSERT", "UPDATE", "DELETE", "MERGE", "INTO", "DROP", "ALTER", "CREATE", "TRUNCATE", "GRANT",
                  "REVOKE", "EXEC", "EXECUTE", "CALL", "DO", "COPY", "DECLARE", "SET"}
_TSQL_STATEMENT_WORDS = {"BACKUP", "RESTORE", "SHUTDOWN", "KILL", "DBCC", "RECONFIGURE", "DENY", "WRITETEXT",
                         "UPDATETEXT", "BEGIN", "COMMIT", "ROLLBACK", "SAVE", "SETUSER"}


def _sql_space(dialect, c):
    return c in _SQL_SPACES or (c >= "\x80" and dialect in ("mssql", "oracle") and c.isspace())


def _word_start(dialect, c):
    if ("a" <= c <= "z") or ("A" <= c <= "Z") or c == "_":
        return True
    if c >= "\x80":
        return not _sql_space(dialect, c)
    return c in {"postgresql": "", "mysql": "$", "mssql": "@#", "oracle": "$#"}[dialect]


def _word_char(dialect, c):
    return _word_start(dialect, c) or "0" <= c <= "9" or c == "$" or (dialect == "oracle" and c == "#")


def _upper_ascii(word):
    return "".join(chr(ord(c) - 32) if "a" <= c <= "z" else c for c in word)


def _quoted_end(s, i, close, escapes):
    """(end, held a backslash) of the run quoted from s[i]; end -1 if open."""
    i += 1
    backslash = False
    while i < len(s):
        if s[i] == "\\":
            backslash = True
            i += 2 if escapes else 1
        elif s[i] == close:
            if s[i + 1:i + 2] != close:
                return i + 1, backslash
            i += 2
        else:
            i += 1
    return -1, backslash


def _dollar_tag(s, i):
    j = i + 1
    tag_char = lambda c: ("a" <= c <= "z") or ("A" <= c <= "Z") or c == "_" or c >= "\x80"  # noqa: E731
    if j < len(s) and tag_char(s[j]):
        while j < len(s) and (tag_char(s[j]) or "0" <= s[j] <= "9"):
            j += 1
    return s[i:j + 1] if s[j:j + 1] == "$" else None


def ref_sql_scan(dialect, s):
    """(tokens as (kind, text), how it ended: "clear", "comment" or "quoted",
    whether a plain literal held a backslash that another setting reads
    differently)."""
    tokens, two_readings, executable, i, n = [], False, False, 0, len(s)
    while i < n:
        c = s[i]
        if _sql_space(dialect, c):
            i += 1
            continue
        if dialect == "mysql":
            line = c == "#" or (s.startswith("--", i) and (i + 2 >= n or s[i + 2] <= " " or s[i + 2] == "\x7f"))
        else:
            line = s.startswith("--", i)
        if line:
            while i < n and s[i] not in "\r\n":
                i += 1
            continue
        if s.startswith("/*", i):
            body = re.match(r"/\*[Mm]?![0-9]*", s[i:]) if dialect == "mysql" else None
            if body:
                executable, i = True, i + body.end()
                continue
            depth, i = 1, i + 2
            while depth and i < n:
                if s.startswith("/*", i) and dialect in ("postgresql", "mssql"):
                    depth, i = depth + 1, i + 2
                elif s.startswith("*/", i):
                    depth, i = depth - 1, i + 2
                else:
                    i += 1
            if depth:
                return tokens, "comment", two_readings
            continue
        if executable and s.startswith("*/", i):
            executable, i = False, i + 2
            continue
        start, end, backslash = i, None, False
        if _word_start(dialect, c):
            while i < n and _word_char(dialect, s[i]):
                i += 1
            word = s[start:i]
            if s[i:i + 1] == "'" and dialect == "postgresql" and word in ("E", "e"):
                end, _ = _quoted_end(s, i, "'", True)
            elif s[i:i + 1] == "'" and dialect == "oracle" and _upper_ascii(word) in ("Q", "NQ"):
                if i + 1 >= n or _sql_space("oracle", s[i + 1]):
                    end = -1
                else:
                    close = _PAIRS.get(s[i + 1], s[i + 1]) + "'"
                    found = s.find(close, i + 2)
                    end = -1 if found < 0 else found + 2
            else:
                tokens.append(("word", word))
                continue
        elif "0" <= c <= "9":
            while i < n and "0" <= s[i] <= "9":
                i += 1
            tokens.append(("number", s[start:i]))
            continue
        elif c == "'" or c == '"':
            end, backslash = _quoted_end(s, i, c, dialect == "mysql")
            if dialect == "mysql" or (dialect == "postgresql" and c == "'"):
                two_readings = two_readings or backslash
        elif (c == "`" and dialect == "mysql") or (c == "[" and dialect == "mssql"):
            end, _ = _quoted_end(s, i, "]" if c == "[" else c, False)
        elif c == "$" and dialect == "postgresql" and _dollar_tag(s, i):
            tag = _dollar_tag(s, i)
            found = s.find(tag, i + len(tag))
            end = -1 if found < 0 else found + len(tag)
        else:
            tokens.append(("symbol", c))
            i += 1
            continue
        if end < 0:
            return tokens, "quoted", two_readings
        tokens.append(("quoted", s[start:end]))
        i = end
    return tokens, "comment" if executable else "clear", two_readings


def ref_read_only(dialect, query):
    tokens, end, two_readings = ref_sql_scan(dialect, query)
    if end != "clear" or two_readings or not tokens:
        return False
    starts = {"SELECT", "WITH", "VALUES"} | ({"TABLE"} if dialect == "postgresql" else set())
    kind, text = tokens[0]
    if not (kind == "symbol" and text == "(") and not (kind == "word" and _upper_ascii(text) in starts):
        return False
    refused = _WRITING_WORDS | (_TSQL_STATEMENT_WORDS if dialect == "mssql" else set())
    if any(kind == "word" and _upper_ascii(text) in refused for kind, text in tokens):
        return False
    ends = [k for k, token in enumerate(tokens) if token == ("symbol", ";")]
    return not ends or ends[0] == len(tokens) - 1


def ref_base_check(self, query):
    quote = self.identifier_quote
    if not quote:
        return True
    return str.count(query, quote) % 2 == 0


def ref_validate(dialect, self, query):
    ref_str("query", query)
    if dialect is D.MSSQLQueryBuilder:
        return query.count("[") == query.count("]") and ref_read_only("mssql", query)
    if not ref_base_check(self, query):
        return False
    if dialect is D.PostgreSQLQueryBuilder:
        return query.count('"') % 2 == 0 and ref_read_only("postgresql", query)
    if dialect is D.MySQLQueryBuilder:
        return query.count("`") % 2 == 0 and ref_read_only("mysql", query)
    if dialect is D.OracleQueryBuilder:
        return ref_read_only("oracle", query)
    return True


_OPEN_COMMENT = "The query ends inside a /* ... */ comment that is never closed: what paging adds would be part of it"


def ref_refuse_open_comment(dialect, query):
    if "/*" in query and ref_sql_scan(dialect, query)[1] == "comment":
        raise ValueError(_OPEN_COMMENT)


def ref_paged(dialect, query, text):
    """`text` (the query, then what paging adds after a space) as add_pagination returns it."""
    if len(text) == len(query):
        return query
    ref_refuse_open_comment(dialect, query)
    if "--" in query or (dialect == "mysql" and "#" in query):
        return query + "\n" + text[len(query) + 1:]
    return text


def ref_paginate(kind, self, query, limit, offset):
    ref_str("query", query)
    limit = ref_int_or_none("limit", limit)
    offset = ref_int_or_none("offset", offset)
    for name, bound in (("limit", limit), ("offset", offset)):
        if bound is not None and bound < 0:
            raise ValueError(f"{name} must not be negative, got {bound}")
    if kind == "mysql" and limit is None and offset is not None:
        if not self.supports_limit_offset:
            return query
        return ref_paged("mysql", query, "".join([query, " LIMIT ", MYSQL_ALL_ROWS, " OFFSET ", str(offset)]))
    if kind in ("base", "mysql"):
        if not self.supports_limit_offset:
            return query
        text = query
        if limit is not None:
            text += " LIMIT " + str(limit)
        if offset is not None:
            text += " OFFSET " + str(offset)
        return ref_paged("postgresql" if kind == "base" else "mysql", query, text)
    if limit is None and offset is None:
        return query
    if kind == "mssql":
        # T-SQL needs an ORDER BY before OFFSET; whether the query has one of
        # its own is not modelled, except that without the word it has none.
        tail = " OFFSET " + str(0 if offset is None else offset) + " ROWS"
        if limit is not None:
            tail += " FETCH NEXT " + str(limit) + " ROWS ONLY"
        added = ref_paged("mssql", query, query + " ORDER BY (SELECT NULL)" + tail)
        if not re.search("order", query, re.IGNORECASE | re.ASCII):
            return added
        return OneOf(added, ref_paged("mssql", query, query + tail))
    ref_refuse_open_comment("oracle", query)
    start = 0 if offset is None else offset
    text = "\n                SELECT * FROM (\n                    SELECT a.*, ROWNUM rnum FROM (\n                        " + query
    if limit is not None:
        text += "\n                    ) a WHERE ROWNUM <= " + str(start + limit)
    else:
        text += "\n                    ) a"
    return text + "\n                ) WHERE rnum > " + str(start) + "\n            "


class OneOf:
    def __init__(self, *choices):
        self.choices = choices

    def __repr__(self):
        return f"OneOf{self.choices!r}"


NATIVE_BODIES = {
    id(D.DBQueryBuilder.__dict__["quote_identifier"]): ref_quote,
    id(D.DBQueryBuilder.__dict__["get_operator"]): ref_operator,
    id(D.DBQueryBuilder.__dict__["add_pagination"]): lambda s, *a: ref_paginate("base", s, *a),
    id(D.MySQLQueryBuilder.__dict__["add_pagination"]): lambda s, *a: ref_paginate("mysql", s, *a),
    id(D.MSSQLQueryBuilder.__dict__["add_pagination"]): lambda s, *a: ref_paginate("mssql", s, *a),
    id(D.OracleQueryBuilder.__dict__["add_pagination"]): lambda s, *a: ref_paginate("oracle", s, *a),
}


def ref_call(self, name, *args):
    """self.<name>(*args): the model of a native method where the lookup finds
    one, or whatever the lookup finds called as it is."""
    method = getattr(self, name)
    if type(method) is types.MethodType and method.__self__ is self and id(method.__func__) in NATIVE_BODIES:
        return NATIVE_BODIES[id(method.__func__)](self, *args)
    return method(*args)


def module_global(module, name):
    value = module.__dict__.get(name, MISSING)
    if value is MISSING:
        raise NameError(f"name '{name}' is not defined")
    return value


def ref_select(self, table, sorting=None, filters=None, limit=None, offset=None):
    ref_str("table", table)
    ref_list_or_none("filters", filters)
    limit = ref_int_or_none("limit", limit)
    offset = ref_int_or_none("offset", offset)
    pieces = ["SELECT * FROM ", text_of(ref_call(self, "quote_identifier", table))]
    params = {}
    if filters is not None and list.__len__(filters) > 0:
        conditions = []
        i = 0
        while i < list.__len__(filters):
            record = list.__getitem__(filters, i)
            i += 1
            name = f"filter_value_{len(params)}"
            value = record.match_value
            match_type = record.match_type
            like = getattr(module_global(D, "InferenceDatabaseRecordsMatchType"), "like")
            if match_type == like:
                params[name] = "".join(["%", text_of(value), "%"])
                ilike = bool(self.use_ilike)
                column = text_of(ref_call(self, "quote_identifier", record.column_name))
                conditions.append("".join([column, " ILIKE :" if ilike else " LIKE :", name]))
            else:
                params[name] = value
                column = text_of(ref_call(self, "quote_identifier", record.column_name))
                operator = text_of(ref_call(self, "get_operator", match_type))
                conditions.append("".join([column, " ", operator, " :", name]))
        pieces += [" WHERE ", " AND ".join(conditions)]
    sort_record = module_global(D, "InferenceDatabaseRecordsSorting")
    keys = [sorting] if isinstance(sorting, sort_record) else (sorting if sorting else None)
    if keys is not None:
        # ORDER BY only with a first key: an iterator is truthy even when it
        # yields nothing, and an empty clause would be broken SQL.
        clauses = []
        for key in keys:
            column = text_of(ref_call(self, "quote_identifier", key.column_name))
            direction_text = text_of(key.order_type.value)
            direction = str.__str__(direction_text)
            if not (direction.isascii() and direction.upper() in ("ASC", "DESC")):
                raise ValueError(f"Sort order must be ASC or DESC, got {direction_text!r}")
            clauses.append("".join([column, " ", direction]))
        if clauses:
            pieces += [" ORDER BY ", ", ".join(clauses)]
    query = ref_call(self, "add_pagination", "".join(pieces), limit, offset)
    return query, params


def same_query(native, model):
    if is_a(model, OneOf):
        return any(same_query(native, c) for c in model.choices)
    if type(model) is str:
        return type(native) is str and native == model
    if type(model) is bool:
        return native is model
    return native is model


def same_select(native, model):
    if type(native) is not tuple or len(native) != 2:
        return False
    (nq, np_), (mq, mp) = native, model
    if not same_query(nq, mq):
        return False
    if type(np_) is not dict or list(np_) != list(mp):
        return False
    return all(_same_arg(np_[k], mp[k]) for k in mp)


# --- records read by the builders: plain stand-ins and real records built
# without validation, so that every field can be hostile.


def _construct(cls, **fields):
    build = getattr(cls, "model_construct", None) or cls.construct
    return build(**fields)


# Values that are passed on must stay the very same objects: no small ints
# (those are shared by the interpreter, so identity would prove nothing).
big_ints = st.integers(min_value=2**40) | st.integers(max_value=-(2**40))
passed_values = big_ints | texts | st.booleans() | st.builds(object)
match_types = st.sampled_from(list(MATCH)) | st.sampled_from(list(OPERATORS)) | anything
order_values = st.sampled_from(["ASC", "DESC", "asc", "Desc", "DESC ", "ASC; DROP", "as\u017fc", "", "\u0131"]) | anything
order_types = st.sampled_from(list(ORDER)) | st.builds(Record, value=order_values) | st.builds(Record) | anything
columns = mostly(names, texts | anything)

# Well-formed records (plain stand-ins and real records) most of the time,
# so that a list of them gets through; otherwise any field may be hostile
# or missing.
filter_records = mostly(
    st.builds(Record, column_name=names, match_type=st.sampled_from(list(MATCH)), match_value=passed_values)
    | st.builds(lambda c, m, v: schemas.InferenceDatabaseRecordsFilter(column_name=c, match_type=m, match_value=v),
                identifiers, st.sampled_from(list(MATCH)), big_ints | texts),
    st.builds(Record, column_name=columns, match_type=match_types, match_value=mostly(passed_values, anything))
    | st.builds(lambda fields: Record(**fields),
                st.fixed_dictionaries({}, optional={"column_name": columns, "match_type": match_types,
                                                    "match_value": anything}))
    | st.builds(lambda c, m, v: _construct(schemas.InferenceDatabaseRecordsFilter, column_name=c, match_type=m,
                                           match_value=v), columns, match_types, anything),
)
sort_records = mostly(
    st.builds(Record, column_name=names, order_type=st.sampled_from(list(ORDER)))
    | st.builds(lambda c, o: schemas.InferenceDatabaseRecordsSorting(column_name=c, order_type=o),
                identifiers, st.sampled_from(list(ORDER))),
    st.builds(Record, column_name=columns, order_type=order_types)
    | st.builds(lambda fields: Record(**fields),
                st.fixed_dictionaries({}, optional={"column_name": columns, "order_type": order_types}))
    | st.builds(lambda c, o: _construct(schemas.InferenceDatabaseRecordsSorting, column_name=c, order_type=o),
                columns, order_types),
)


class Once:
    """A one-shot iterable of sort keys, made afresh for every call."""

    def __init__(self, items):
        self.items = items

    def _repr_pretty_(self, p, cycle):
        p.text(f"Once({show(self.items)})")


def realize(x):
    return iter(x.items) if is_a(x, Once) else x


sortings = mostly(st.one_of(
    st.none(),
    sort_records,
    st.lists(sort_records, max_size=3),
    st.tuples(sort_records, sort_records),
    st.lists(sort_records, max_size=3).map(Once),
), anything)
filter_lists = mostly(st.lists(mostly(filter_records, anything, 6), min_size=1, max_size=3),
                      st.none() | st.just([]) | anything, 4)


# --- builders: each dialect as it comes, with reassigned attributes, with
# Python overrides of the methods the shared algorithm calls, or as a
# stand-in of another class altogether.

OVERRIDABLE = ["quote_identifier", "get_operator", "add_pagination"]


def _override(behaviour):
    result, raises = behaviour
    if raises:
        return lambda self, *args: _boom()
    return lambda self, *args: result


overrides = st.tuples(anything, st.booleans())


def make_builder(dialect, attrs, methods, instance_methods, getattr_hook):
    namespace = {name: _override(b) for name, b in methods.items()}
    if getattr_hook:
        namespace["__getattr__"] = _boom
    cls = type(f"User{dialect.__name__}", (dialect,), namespace) if namespace else dialect
    builder = cls()
    for name, value in attrs.items():
        setattr(builder, name, value)
    for name, b in instance_methods.items():
        setattr(builder, name, Returns(*b))
    return builder


class ForeignSelf:
    """Not a builder: the shared methods borrowed onto an unrelated class."""

    quote_identifier = D.DBQueryBuilder.quote_identifier
    get_operator = D.DBQueryBuilder.get_operator
    add_pagination = D.MSSQLQueryBuilder.add_pagination

    def __init__(self, attrs, bare):
        if not bare:
            self.identifier_quote, self.supports_limit_offset, self.use_ilike = '"', True, False
        self.__dict__.update(attrs)

    def _repr_pretty_(self, p, cycle):
        p.text(f"ForeignSelf({show(self.__dict__)})")


builder_attrs = mostly(st.just({}), st.fixed_dictionaries(
    {},
    optional={
        "identifier_quote": st.sampled_from(['"', "`", "[", "", "ab", "]"]) | texts | anything,
        "supports_limit_offset": st.booleans() | anything,
        "use_ilike": st.booleans() | anything,
    },
), 2)
no_overrides = st.just({})
plain_builders = st.builds(lambda dialect: dialect(), st.sampled_from(DIALECTS))
builders = mostly(plain_builders, st.builds(
    make_builder,
    st.sampled_from(DIALECTS),
    builder_attrs,
    mostly(no_overrides, st.dictionaries(st.sampled_from(OVERRIDABLE), overrides, max_size=2), 2),
    mostly(no_overrides, st.dictionaries(st.sampled_from(OVERRIDABLE), overrides, max_size=1), 2),
    mostly(st.just(False), st.just(True)),
) | st.builds(ForeignSelf, builder_attrs, st.booleans()), 2)


def run_select(builder, table, sorting, filters, limit, offset, call_style):
    if call_style == "keywords":
        return outcome(builder.build_select_query, table=table, sorting=realize(sorting), filters=filters,
                       limit=limit, offset=offset)
    if call_style == "unbound":
        return outcome(D.DBQueryBuilder.build_select_query, builder, table, realize(sorting), filters, limit, offset)
    return outcome(builder.build_select_query, table, realize(sorting), filters, limit, offset)


class TestQueryBuilders:
    @examples(2)
    @given(builder=builders, table=mostly(names, texts | anything, 5), sorting=sortings, filters=filter_lists,
           limit=mostly(st.none() | st.integers(0, 10**6), int_like, 2),
           offset=mostly(st.none() | st.integers(0, 10**6), int_like, 2), call_style=st.sampled_from(["positional", "keywords", "unbound"]))
    def test_build_select_query(self, builder, table, sorting, filters, limit, offset, call_style):
        if is_a(builder, ForeignSelf) and call_style != "unbound":
            call_style = "unbound"
        with unchanged(builder, table, sorting, filters, limit, offset):
            native = run_select(builder, table, sorting, filters, limit, offset, call_style)
            model = outcome(ref_select, builder, table, realize(sorting), filters, limit, offset)
        agree(native, model, same_select)

    @examples()
    @given(builder=builders, identifier=mostly(names, texts | anything))
    def test_quote_identifier(self, builder, identifier):
        with unchanged(builder, identifier):
            native = outcome(D.DBQueryBuilder.quote_identifier, builder, identifier)
            model = outcome(ref_quote, builder, identifier)
        agree(native, model, same_query)

    @examples()
    @given(builder=builders, match_type=match_types)
    def test_get_operator(self, builder, match_type):
        with unchanged(builder, match_type):
            native = outcome(D.DBQueryBuilder.get_operator, builder, match_type)
            model = outcome(ref_operator, builder, match_type)
        agree(native, model, same_query)

    @examples()
    @given(builder=builders, query=mostly(tricky_names | texts | st.sampled_from(['SELECT "a" FROM [t] ORDER BY x', "x`y`"]),
                                          anything),
           limit=int_like, offset=int_like, dialect=st.sampled_from(DIALECTS + [D.DBQueryBuilder]))
    def test_add_pagination(self, builder, query, limit, offset, dialect):
        method = getattr(dialect, "add_pagination")
        with unchanged(builder, query, limit, offset):
            native = outcome(method, builder, query, limit, offset)
            model = outcome(NATIVE_BODIES[id(method)], builder, query, limit, offset)
        agree(native, model, same_query)

    @examples()
    @given(builder=builders, query=mostly(tricky_names, texts | st.sampled_from(['a"b', 'COPY t FROM "f"']) | anything, 2),
           dialect=st.sampled_from(DIALECTS + [D.DBQueryBuilder]))
    def test_validate_custom_query(self, builder, query, dialect):
        method = getattr(dialect, "validate_custom_query")
        # The dialects' own checks start with super(), which needs a builder of
        # their class; the base check takes any object with identifier_quote.
        subject = builder if dialect is D.DBQueryBuilder or is_a(builder, dialect) else dialect()
        with unchanged(subject, query):
            native = outcome(method, subject, query)
            base = dialect if dialect is not D.TiberoQueryBuilder else D.OracleQueryBuilder
            model = outcome(ref_validate, base, subject, query)
        agree(native, model, same_query)

    @examples()
    @given(table_name=mostly(names, texts | anything), dialect=st.sampled_from(DIALECTS + [D.DBQueryBuilder]))
    def test_build_schema_query(self, table_name, dialect):
        sentinel = "\x00zz\x00"

        def model():
            ref_str("table_name", table_name)
            if dialect is D.DBQueryBuilder:
                raise NotImplementedError("Subclass must implement build_schema_query")
            escaped = dialect in (D.MySQLQueryBuilder, D.PostgreSQLQueryBuilder) and "\\" in table_name
            content = (table_name.replace("\\", "\\\\") if escaped else table_name).replace("'", "''")
            # PostgreSQL writes an escape literal where a backslash needs one.
            prefix = "E" if escaped and dialect is D.PostgreSQLQueryBuilder else ""
            return dialect().build_schema_query(sentinel).replace("'" + sentinel, prefix + "'" + content)

        subject = dialect() if dialect is not D.DBQueryBuilder else D.PostgreSQLQueryBuilder()
        with unchanged(subject, table_name):
            native = outcome(dialect.build_schema_query, subject, table_name)
        agree(native, outcome(model), same_query)

    @examples(0.5)
    @given(dialect=st.sampled_from(DIALECTS), args=st.lists(anything, max_size=2),
           kwargs=st.dictionaries(st.sampled_from(["self", "x", "identifier_quote"]), anything, max_size=1))
    def test_constructors(self, dialect, args, kwargs):
        # The constructors take no arguments; with none they set the dialect's attributes.
        with unchanged(args, kwargs):
            built = outcome(dialect, *args, **kwargs)
        if args or kwargs:
            assert is_a(built, Raised) and type(built.exc) is TypeError, show(built)
            return
        assert type(built.identifier_quote) is str and type(built.use_ilike) is bool
        init = dialect.__init__
        with unchanged(args):
            again = outcome(init, built, *args)
        assert (again is None) if not args else (is_a(again, Raised) and type(again.exc) is TypeError)

    @pytest.mark.parametrize("dialect", DIALECTS, ids=lambda c: c.__name__)
    @pytest.mark.parametrize("method", OVERRIDABLE)
    @pytest.mark.parametrize(
        "behaviour",
        [(5, False), (None, False), (b"x", False), (StrSub("s"), False), (hostile("format_raises"), False),
         (hostile("format_int"), False), (hostile("format_strsub"), False), (None, True)],
        ids=["int", "None", "bytes", "str-subclass", "format-raises", "format-int", "format-str-subclass", "raises"],
    )
    def test_python_overrides_of_the_shared_steps(self, dialect, method, behaviour):
        # A user subclass replaces one step of the shared algorithm; whatever it
        # returns is used by the algorithm's rules, and a failure propagates.
        builder = make_builder(dialect, {}, {method: behaviour}, {}, False)
        filters = [schemas.InferenceDatabaseRecordsFilter(column_name="c", match_type="eq", match_value=1),
                   schemas.InferenceDatabaseRecordsFilter(column_name="d", match_type="like", match_value="v")]
        sorting = schemas.InferenceDatabaseRecordsSorting(column_name="s", order_type="DESC")
        with unchanged(builder, filters, sorting):
            native = outcome(builder.build_select_query, "t", sorting, filters, 10, 5)
        agree(native, outcome(ref_select, builder, "t", sorting, filters, 10, 5), same_select)
        if behaviour[1]:
            assert is_a(native, Raised) and type(native.exc) is Boom

    @examples()
    @given(module_global=st.sampled_from(["InferenceDatabaseRecordsMatchType", "InferenceDatabaseRecordsSorting"]),
           value=st.just(MISSING) | st.none() | st.builds(Record, like=anything, eq=anything) | anything,
           dialect=st.sampled_from(DIALECTS))
    def test_collaborators_rebound_in_the_module(self, module_global, value, dialect):
        # The builders read the match-type enumeration and the sort record from
        # their module at each call; a hostile rebinding must fail cleanly.
        builder = dialect()
        filters = [Record(column_name="c", match_type=MATCH.eq, match_value=1),
                   Record(column_name="d", match_type=MATCH.like, match_value="v")]
        sorting = [Record(column_name="s", order_type=ORDER.asc)]
        with module_names(D, **{module_global: value}), unchanged(builder, filters, sorting, value):
            native = outcome(builder.build_select_query, "t", sorting, filters)
            operator = outcome(builder.get_operator, MATCH.gt)
            model = outcome(ref_select, builder, "t", sorting, filters)
            model_operator = outcome(ref_operator, builder, MATCH.gt)
        agree(native, model, same_select)
        agree(operator, model_operator, same_query)


# --- state that changes while a build runs: the builders look their
# collaborators up afresh at every step, so a change made by a record's own
# code (here, on reading one of its fields) applies to every later step.

SWAPPED_MATCH = types.SimpleNamespace(**{name: MATCH[name] for name in OPERATORS})
SWAPPED_MATCH.like, SWAPPED_MATCH.eq = MATCH.eq, MATCH.like

CHANGES = {
    "quote": lambda b: setattr(b, "identifier_quote", "`"),
    "quote not a str": lambda b: setattr(b, "identifier_quote", 7),
    "quote dropped": lambda b: vars(b).pop("identifier_quote", None),
    "ilike": lambda b: setattr(b, "use_ilike", not b.use_ilike),
    "paging off": lambda b: setattr(b, "supports_limit_offset", False),
    "own quote_identifier": lambda b: setattr(b, "quote_identifier", lambda ident: "<" + ident + ">"),
    "own get_operator": lambda b: setattr(b, "get_operator", lambda match_type: "~~"),
    "own add_pagination": lambda b: setattr(b, "add_pagination", lambda q, limit, offset: q + " -- paged"),
    "class quote_identifier": lambda b: setattr(type(b), "quote_identifier", lambda self, ident: "{" + ident + "}"),
    "class get_operator": lambda b: setattr(type(b), "get_operator", lambda self, match_type: "=="),
    "new __dict__": lambda b: setattr(b, "__dict__", dict(vars(b), identifier_quote="'")),
    "match types swapped": lambda b: D.__dict__.__setitem__("InferenceDatabaseRecordsMatchType", SWAPPED_MATCH),
    "sort record rebound": lambda b: D.__dict__.__setitem__("InferenceDatabaseRecordsSorting", Record),
}


class Meddler:
    """A record whose field `trigger` changes the builder when it is read."""

    def __init__(self, fields, trigger, change, builder):
        self._fields, self._trigger, self._change, self._builder = fields, trigger, change, builder
        self._done = False

    def _read(name):
        def read(self):
            if name == self._trigger and not self._done:
                self._done = True
                CHANGES[self._change](self._builder)
            return self._fields[name]

        return property(read)

    column_name = _read("column_name")
    match_type = _read("match_type")
    match_value = _read("match_value")
    order_type = _read("order_type")


class TestChangesDuringABuild:
    @examples()
    @given(dialect=st.sampled_from(DIALECTS),
           filters=st.lists(st.tuples(identifiers, st.sampled_from(list(MATCH)), big_ints | texts), max_size=3),
           sorts=st.lists(st.tuples(identifiers, st.sampled_from(list(ORDER))), max_size=2),
           change=st.sampled_from(sorted(CHANGES)), where=st.integers(0, 8),
           trigger=st.sampled_from(["column_name", "match_type", "match_value", "order_type"]),
           limit=st.none() | st.integers(0, 99), offset=st.none() | st.integers(0, 99))
    def test_change_applies_to_the_steps_after_it(self, dialect, filters, sorts, change, where, trigger, limit,
                                                   offset):
        def run(build):
            # Each run gets its own builder (of a class of its own) and records.
            builder = type(f"Own{dialect.__name__}", (dialect,), {})()
            records = [Meddler(dict(column_name=c, match_type=m, match_value=v), trigger if i == where else None,
                               change, builder) for i, (c, m, v) in enumerate(filters)]
            keys = [Meddler(dict(column_name=c, order_type=o), trigger if len(filters) + i == where else None,
                            change, builder) for i, (c, o) in enumerate(sorts)]
            with module_names(D, InferenceDatabaseRecordsMatchType=MATCH, InferenceDatabaseRecordsSorting=
                              schemas.InferenceDatabaseRecordsSorting):
                return outcome(build, builder, records, keys)

        native = run(lambda b, f, k: b.build_select_query("t", k, f, limit, offset))
        expected = run(lambda b, f, k: ref_select(b, "t", k, f, limit, offset))
        agree(native, expected, same_select)



# --- hooks that take away what a call holds: a hostile __index__, __eq__,
# __hash__, __str__ or __format__ reassigns the function's defaults, the
# builder's attributes or its class's methods, then churns the allocator, so
# that whatever the call still used without owning it is freed and reused
# (the sanitizer leg reports such a use; elsewhere the text comes out wrong).

SELECT_FUNCTION = D.DBQueryBuilder.__dict__["build_select_query"]

MUTATIONS = {
    "defaults dropped": lambda b: setattr(SELECT_FUNCTION, "__defaults__", None),
    "defaults replaced": lambda b: setattr(SELECT_FUNCTION, "__defaults__", (None, None, None, 3 ** 50)),
    "kwdefaults set": lambda b: setattr(SELECT_FUNCTION, "__kwdefaults__", {"offset": 3 ** 50}),
    "quote reassigned": lambda b: setattr(b, "identifier_quote", "".join(["<", "q", ">"])),
    "quote dropped": lambda b: vars(b).pop("identifier_quote", None),
    "ilike flipped": lambda b: setattr(b, "use_ilike", not b.use_ilike),
    "paging off": lambda b: setattr(b, "supports_limit_offset", False),
    "instance dict replaced": lambda b: setattr(b, "__dict__", dict(vars(b), identifier_quote="".join(["|", "|"]))),
    "class quote_identifier": lambda b: setattr(type(b), "quote_identifier", lambda self, ident: "{" + ident + "}"),
    "class get_operator": lambda b: setattr(type(b), "get_operator", lambda self, match_type: "=="),
    "class add_pagination": lambda b: setattr(type(b), "add_pagination", lambda self, q, limit, offset: q + " --"),
    "class quote attribute": lambda b: setattr(type(b), "identifier_quote", "".join(["'", "'"])),
}
HOOKED = ["__index__", "__eq__", "__hash__", "__str__", "__format__"]


def _churn():
    junk = [bytearray(64) for _ in range(4000)]
    junk += ["".join(["x", str(i)]) for i in range(4000)]
    del junk


def hooked(dunder, value, fire):
    """An object that stands for `value` and runs `fire` from its `dunder`."""
    if dunder == "__index__":
        namespace = {"__index__": lambda self: (fire(), value)[1]}
    elif dunder == "__eq__":
        namespace = {"__eq__": lambda self, other: (fire(), value == other)[1], "__hash__": lambda self: hash(value)}
    elif dunder == "__hash__":
        namespace = {"__hash__": lambda self: (fire(), hash(value))[1], "__eq__": lambda self, other: value == other}
    elif dunder == "__str__":
        namespace = {"__str__": lambda self: (fire(), str(value))[1]}
    else:
        namespace = {"__format__": lambda self, spec: (fire(), format(value, spec))[1]}
    return type("Hooked" + dunder.strip("_").title(), (), namespace)()


class TestHooksThatTakeWhatACallHolds:
    @examples()
    @given(dialect=st.sampled_from(DIALECTS), dunder=st.sampled_from(HOOKED), change=st.sampled_from(sorted(MUTATIONS)),
           like=st.booleans(), warm=st.booleans(), omit_offset=st.booleans(),
           limit=st.integers(0, 99), offset=st.none() | st.integers(0, 99))
    def test_a_change_from_a_hook_never_corrupts_the_build(self, dialect, dunder, change, like, warm, omit_offset,
                                                            limit, offset):
        def run(build):
            builder = type(f"Own{dialect.__name__}", (dialect,), {})()
            fired = []

            def fire():
                if not fired:
                    fired.append(True)
                    MUTATIONS[change](builder)
                    _churn()

            match = MATCH.like if like else MATCH.eq
            match_type, value, direction, paging = match, "v", "ASC", limit
            if dunder == "__index__":
                paging = hooked(dunder, limit, fire)
            elif dunder in ("__eq__", "__hash__"):
                match_type = hooked(dunder, match, fire)
            elif like:
                value = hooked(dunder, "v", fire)
            else:
                direction = hooked(dunder, "ASC", fire)
            filters = [Record(column_name="c", match_type=match_type, match_value=value)]
            keys = [Record(column_name="k", order_type=Record(value=direction))]
            saved = SELECT_FUNCTION.__defaults__, SELECT_FUNCTION.__kwdefaults__
            try:
                with module_names(D, InferenceDatabaseRecordsMatchType=MATCH,
                                  InferenceDatabaseRecordsSorting=schemas.InferenceDatabaseRecordsSorting):
                    if warm:
                        # A build of the unchanged builder first: what it found
                        # may be remembered for the next.
                        build(builder, "t", [], [], None)
                    return outcome(build, builder, "t", keys, filters, paging)
            finally:
                SELECT_FUNCTION.__defaults__, SELECT_FUNCTION.__kwdefaults__ = saved

        if omit_offset:
            native = run(lambda b, t, k, f, lim: b.build_select_query(t, k, f, lim))
            expected = run(lambda b, t, k, f, lim: ref_select(b, t, k, f, lim))
        else:
            native = run(lambda b, t, k, f, lim: b.build_select_query(t, k, f, lim, offset))
            expected = run(lambda b, t, k, f, lim: ref_select(b, t, k, f, lim, offset))
        agree(native, expected, same_select)


# --- the factory


class _FakeFactory:
    def __init__(self, registry):
        self._builders = registry

    def _repr_pretty_(self, p, cycle):
        p.text(f"_FakeFactory({show(self._builders)})")


def _factory_subclass(registry):
    return type("UserFactory", (D.DBQueryBuilderFactory,), {"_builders": registry})


registries = st.one_of(
    st.dictionaries(st.sampled_from(["mysql", "x"]) | hashable_hostiles,
                    st.sampled_from(DIALECTS) | callables(), max_size=2),
    anything,
)
factories = mostly(st.just(D.DBQueryBuilderFactory),
                   st.builds(_factory_subclass, registries) | st.builds(_FakeFactory, registries), 2)


def ref_get_builder(cls, db_type):
    builder_class = cls._builders.get(db_type)
    if not builder_class:
        raise ValueError("".join(["Unsupported database type: ", text_of(db_type)]))
    return builder_class()


def same_builder(native, model):
    if type(native) in DIALECTS or type(model) in DIALECTS:
        return type(native) is type(model) and native is not model and vars(native) == vars(model)
    return native is model


class TestFactory:
    @examples()
    @given(cls=factories, db_type=mostly(st.sampled_from(list(values.DatabaseType)) | member_texts, anything, 2))
    def test_get_builder(self, cls, db_type):
        get_builder = D.DBQueryBuilderFactory.__dict__["get_builder"].__func__
        with unchanged(cls, db_type):
            native = outcome(get_builder, cls, db_type)
            model = outcome(ref_get_builder, cls, db_type)
        agree(native, model, same_builder)
        if cls is D.DBQueryBuilderFactory and not is_a(native, Raised):
            assert native is not outcome(get_builder, cls, db_type)


# =========================================================================== modelbridge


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


# =========================================================================== account calls


class Settings:
    """The settings object: attributes as given, assignments recorded."""

    _snapshot_skip = ("assigned",)

    def __init__(self, **attrs):
        object.__setattr__(self, "assigned", [])
        self.__dict__.update(attrs)

    def __setattr__(self, name, value):
        self.assigned.append((name, value))
        object.__setattr__(self, name, value)

    def _repr_pretty_(self, p, cycle):
        p.text(f"Settings({show({k: v for k, v in self.__dict__.items() if k != 'assigned'})})")


class Gate:
    """The request client: records what it was asked and answers as told."""

    _snapshot_skip = ("log", "base_url")

    def __init__(self, reply, raises=False, refuses_base_url=False):
        self.reply, self.raises, self.refuses_base_url = reply, raises, refuses_base_url
        self.log = []

    def __setattr__(self, name, value):
        if name == "base_url":
            if self.refuses_base_url:
                raise Boom("base_url")
            self.log.append(("base_url", value))
        object.__setattr__(self, name, value)

    def _answer(self, how, kwargs):
        self.log.append((how, kwargs))
        if self.raises:
            raise Boom(how)
        return self.reply

    def post(self, **kwargs):
        return self._answer("post", kwargs)

    def get(self, **kwargs):
        return self._answer("get", kwargs)

    def _repr_pretty_(self, p, cycle):
        p.text(f"Gate({show(self.reply)}, raises={self.raises}, refuses_base_url={self.refuses_base_url})")


def same_log(a, b):
    if len(a) != len(b):
        return False
    for (how_a, what_a), (how_b, what_b) in zip(a, b):
        if how_a != how_b:
            return False
        if how_a == "base_url":
            if not (type(what_a) is str and what_a == what_b):
                return False
            continue
        if list(what_a) != list(what_b):
            return False
        for k in what_b:
            x, y = what_a[k], what_b[k]
            if type(y) is dict:
                if type(x) is not dict or list(x) != list(y) or any(x[i] is not y[i] for i in y):
                    return False
            elif not _same_arg(x, y):
                return False
    return True


replies = mostly(
    st.none() | st.fixed_dictionaries({"user": mostly(st.dictionaries(st.text(max_size=3), anything, max_size=2)
                                                       | st.none(), anything)},
                                      optional={"token": texts, "x": anything}),
    st.dictionaries(st.sampled_from(["token", "x"]), anything, max_size=2) | anything,
)
settings_objects = mostly(
    st.builds(Settings, ZELKOR_API_PROTOCOL=mostly(st.sampled_from(["https", "http", None, 8]), anything),
              ZELKOR_API_SERVER_URL=mostly(st.sampled_from(["example.test:8080", "10.0.0.1"]) | texts, anything)),
    st.builds(Settings) | anything, 6)
gates = mostly(st.builds(Gate, replies, mostly(st.just(False), st.just(True)), mostly(st.just(False), st.just(True))),
               anything, 6)


def clone_gate(g):
    return Gate(g.reply, g.raises, g.refuses_base_url) if is_a(g, Gate) else g


def ref_login(settings_obj, gate, email, password):
    ref_str("email", email)
    ref_str("password", password)
    protocol = text_of(settings_obj.ZELKOR_API_PROTOCOL)
    server = text_of(settings_obj.ZELKOR_API_SERVER_URL)
    gate.base_url = "".join([protocol, "://", server])
    return ref_result(dict, gate.post(endpoint="/v1/sdk/users/login", json_data={"email": email, "password": password}))


def ref_logout(gate, token):
    ref_str("token", token)
    gate.post(endpoint="/v1/sdk/users/logout", json_data={"token": token})


def ref_profile(gate):
    reply = ref_result(dict, gate.get(endpoint="/v1/sdk/users/user_profile"))
    return ref_result(dict, reply["user"])


credentials = mostly(texts, texts.map(StrSub) | anything, 9)


class TestAccountCalls:
    @examples()
    @given(settings_obj=settings_objects, gate=gates, email=credentials, password=credentials)
    def test_login(self, settings_obj, gate, email, password):
        native_gate, model_gate = clone_gate(gate), clone_gate(gate)
        with module_names(users, settings=settings_obj, callgate=native_gate), unchanged(settings_obj, email, password):
            native = outcome(users.login_and_get_token, email, password)
        expected = outcome(ref_login, settings_obj, model_gate, email, password)
        agree(native, expected)
        if is_a(gate, Gate):
            assert same_log(native_gate.log, model_gate.log), (native_gate.log, model_gate.log)

    @examples()
    @given(gate=gates, token=credentials)
    def test_logout(self, gate, token):
        native_gate, model_gate = clone_gate(gate), clone_gate(gate)
        with module_names(users, callgate=native_gate), unchanged(token):
            native = outcome(users.logout_and_delete_token, token)
            by_keyword = outcome(users.logout_and_delete_token, token=token)
        expected = outcome(ref_logout, model_gate, token)
        agree(native, expected)
        agree(by_keyword, expected)
        if is_a(gate, Gate):
            assert same_log(native_gate.log[: len(model_gate.log)], model_gate.log)

    @examples()
    @given(gate=gates, args=st.lists(anything, max_size=1))
    def test_profile(self, gate, args):
        native_gate, model_gate = clone_gate(gate), clone_gate(gate)
        with module_names(users, callgate=native_gate):
            native = outcome(users.fetch_user_profile, *args)
        if args:
            same_failure(native, Raised(TypeError("fetch_user_profile() takes no arguments (1 given)")))
            return
        agree(native, outcome(ref_profile, model_gate))
        if is_a(gate, Gate):
            assert same_log(native_gate.log, model_gate.log)


# =========================================================================== workspaces


def build_entry(recipe):
    kind, content = recipe
    if kind == "dict":
        return dict(content)
    if kind == "dict_sub":
        return type("EntryDict", (dict,), {})(content)
    if kind == "mapping":
        return Mapping(content)
    return content  # None or a hostile object, as it is


class Mapping:
    """A mapping that is not a dict: item access and keys()."""

    def __init__(self, content):
        self.content = dict(content)

    def __getitem__(self, key):
        return self.content[key]

    def __setitem__(self, key, value):
        self.content[key] = value

    def keys(self):
        return self.content.keys()

    def _repr_pretty_(self, p, cycle):
        p.text(f"Mapping({show(self.content)})")


workspace_ids = mostly(st.integers(-5, 10**20), st.none() | st.booleans() | floats | texts | int_like, 2)
entry_recipes = st.tuples(
    st.sampled_from(["dict", "dict_sub", "mapping"]),
    mostly(st.fixed_dictionaries({"name": texts, "id": workspace_ids}),
           st.fixed_dictionaries({"name": texts}, optional={"id": workspace_ids, "x": anything})),
)
entry_recipes = mostly(entry_recipes, st.tuples(st.just("as-is"), st.none() | anything), 5)
listings = st.tuples(mostly(st.just("list"), st.sampled_from(["none", "other"]), 4),
                     st.lists(entry_recipes, max_size=3), anything)
role_replies = mostly(
    st.fixed_dictionaries({"workspace_role": mostly(
        # Roles that are no exact str: str() of them, not repr(), is what is stored.
        st.sampled_from(["admin", "member", None, decimal.Decimal("1.5"), fractions.Fraction(1, 3)])
        | big_ints | texts.map(StrSub), anything)}),
    st.none() | st.just({}) | anything,
)


def materialize(listing):
    kind, recipes, other = listing
    if kind == "none":
        return None
    if kind == "other":
        return other
    return [build_entry(r) for r in recipes]


class Info:
    """WorkspaceInfo stand-in: keeps its keyword arguments."""

    def __init__(self, **kwargs):
        self.kwargs = kwargs


def ref_get_joined(settings_obj, fetch, fetch_role, info):
    if not settings_obj.ZELKOR_SDK_TOKEN:
        raise ValueError("ZELKOR_SDK_TOKEN is not set. Please login first.")
    listing = ref_result(list, fetch())
    if listing is None:
        raise TypeError("'NoneType' object is not iterable")
    i = 0
    while i < list.__len__(listing):
        entry = list.__getitem__(listing, i)
        workspace_id = entry["id"]
        if workspace_id is not None and type(workspace_id) is not int:
            if not is_number(workspace_id):
                raise TypeError(f"Expected int, got {tp_name(type(workspace_id))}")
            workspace_id = int(workspace_id)
        role = ref_result(dict, fetch_role(workspace_id=workspace_id))["workspace_role"]
        entry["workspace_role"] = role if type(role) is str else str(role)
        i += 1
    records = []
    i = 0
    while i < list.__len__(listing):
        entry = list.__getitem__(listing, i)
        if entry is None:
            raise TypeError("argument after ** must be a mapping, not NoneType")
        kwargs = dict.copy(entry) if type(entry) is dict else dict(entry)
        records.append(info(**kwargs))
        i += 1
    return records


def same_records(native, model):
    if type(native) is not list or len(native) != len(model):
        return False
    for a, b in zip(native, model):
        if type(a) is not Info or list(a.kwargs) != list(b.kwargs):
            return False
        if any(not _same_arg(a.kwargs[k], b.kwargs[k]) for k in b.kwargs):
            return False
    return True


def entry_items(entry):
    if is_a(entry, dict):
        return list(dict.items(entry))
    if is_a(entry, Mapping):
        return list(entry.content.items())
    return None


class TestWorkspaces:
    @examples()
    @given(token=mostly(st.just("tok"), st.sampled_from(["", None]) | anything), listing=listings,
           roles=role_replies, roles_raise=mostly(st.just(False), st.just(True)), info_is_real=st.booleans())
    def test_get_joined_workspaces(self, token, listing, roles, roles_raise, info_is_real):
        info = workspaces.WorkspaceInfo if info_is_real else Info

        def run(fn):
            # Each run gets its own copy of the fetched entries: the listing
            # writes the role into them.
            fetched = materialize(listing)
            fetch_role = Returns(roles, roles_raise)
            names = dict(settings=Settings(ZELKOR_SDK_TOKEN=token), fetch_joined_workspaces=Returns(fetched),
                         fetch_user_role_in_workspace=fetch_role, WorkspaceInfo=info)
            with module_names(workspaces, **names):
                result = outcome(fn, names)
            return result, fetched, fetch_role.calls

        native, fetched_n, calls_n = run(lambda n: workspaces.get_joined_workspaces())
        model, fetched_m, calls_m = run(
            lambda n: ref_get_joined(n["settings"], n["fetch_joined_workspaces"], n["fetch_user_role_in_workspace"],
                                     n["WorkspaceInfo"])
        )

        def same_real_records(a, b):
            return type(a) is list and [type(x) for x in a] == [type(y) for y in b]

        agree(native, model, same_real_records if info_is_real else same_records)
        # One role request per workspace, in order, with the id by keyword.
        assert [(args, list(kw)) for args, kw in calls_n] == [(args, list(kw)) for args, kw in calls_m]
        for (_, got), (_, want) in zip(calls_n, calls_m):
            x, y = got["workspace_id"], want["workspace_id"]
            assert x is y or (type(x) is int and type(y) is int and x == y), (show(x), show(y))
        # The fetched entries gain their role and nothing else.
        if type(fetched_n) is list:
            for a, b in zip(fetched_n, fetched_m):
                items_a, items_b = entry_items(a), entry_items(b)
                if items_b is None:
                    continue
                assert [k for k, _ in items_a] == [k for k, _ in items_b]
                for (k, x), (_, y) in zip(items_a, items_b):
                    assert _same_arg(x, y) if k == "workspace_role" else x is y

    @examples()
    @given(token=mostly(st.just("tok"), st.sampled_from(["", None]) | anything), workspace_id=workspace_ids,
           save_raises=mostly(st.just(False), st.just(True)), by_keyword=st.booleans())
    def test_set_joined_workspace(self, token, workspace_id, save_raises, by_keyword):
        def run(fn):
            settings_obj, save = Settings(ZELKOR_SDK_TOKEN=token), Returns(raises=save_raises)
            with module_names(workspaces, settings=settings_obj, save_settings_to_dotenv=save):
                with unchanged(workspace_id):
                    result = outcome(fn, settings_obj, save)
            return result, settings_obj.assigned, save.calls

        def model(settings_obj, save):
            converted = ref_int("workspace_id", workspace_id)
            if not settings_obj.ZELKOR_SDK_TOKEN:
                raise ValueError("ZELKOR_SDK_TOKEN is not set. Please login first.")
            settings_obj.ZELKOR_WORKSPACE_ID = str(converted)
            save()

        call = (lambda s, save: workspaces.set_joined_workspace(workspace_id=workspace_id)) if by_keyword else (
            lambda s, save: workspaces.set_joined_workspace(workspace_id))
        native, assigned_n, saves_n = run(call)
        expected, assigned_m, saves_m = run(model)
        agree(native, expected)
        assert assigned_n == assigned_m and all(type(v) is str for _, v in assigned_n)
        assert saves_n == saves_m == ([((), {})] if assigned_n else [])


# =========================================================================== model verification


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
                             "gs://b/m", "file://otherhost/m", "weights:v2", "C:/m"]) | anything)),
                          anything, 5),
        registry=mostly(st.sampled_from(["s3", "s3", "plain"]), st.sampled_from(["no-data", "none"]) | anything),
        pages=st.lists(mostly(listing_pages, anything, 5), max_size=3),
        client_fails=mostly(st.just(False), st.just(True)),
    )
    def test_get_artifact_size_bytes(self, zm, tmp_path_factory, run, model_info, registry, pages, client_fails):
        folder = tmp_path_factory.mktemp("artifacts")
        (folder / "model").mkdir()
        (folder / "model" / "a.bin").write_bytes(b"abc")
        (folder / "model" / "sub").mkdir()
        (folder / "model" / "sub" / ".hidden").write_bytes(b"12345")
        (folder / "outside.bin").write_bytes(b"o" * 1000)
        os.symlink(folder / "outside.bin", folder / "model" / "sub" / "link")
        placeholders = {"LOCAL": folder.as_uri(), "LOCAL-PATH": str(folder),
                        "MODEL-URI": (folder / "model").as_uri(), "MODEL-PATH": str(folder / "model")}
        if is_a(run, Record) and type(run.info.artifact_uri) is str and run.info.artifact_uri in placeholders:
            run = Record(info=Record(artifact_uri=placeholders[run.info.artifact_uri]))
        if is_a(model_info, Record) and type(getattr(model_info, "artifact_path", None)) is str \
                and model_info.artifact_path in placeholders:
            model_info = Record(artifact_path=placeholders[model_info.artifact_path])
        data = zm.MLFlowModelRegistryData(storage_url="http://127.0.0.1:9", access_key_id="k", secret_access_key="s")
        settings_obj = {
            "s3": Settings(model_registry=Record(data=data)),
            "plain": Settings(model_registry=Record(data=Record(storage_url="x"))),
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
            total, token, first, seen = 0, None, True, set()
            while True:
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

        def size_at(boto3, data_, url, text, named, label, relative):
            # None: a kind of location that is not measured. `relative` is
            # MLflow 2's artifact path, MISSING for a model's own location.
            scheme = url.scheme
            if scheme == "s3" and isinstance(data_, zm.MLFlowModelRegistryData):
                return s3_size(boto3, data_, url)
            if scheme == "file":
                host, path = url.netloc, url.path
                if host and host != "localhost":
                    if os.name != "nt":
                        raise ValueError(f"not a local file URI: {label}={named!r}")
                    path = "//" + host + path
                local = zm.url2pathname(path)
            elif is_a(scheme, str) and len(scheme) <= 1 and zm.Path(named).is_absolute():
                local = zm.url2pathname(text)
            else:
                return None
            if relative is not MISSING:
                depth = 0
                for part in zm.Path(zm.url2pathname(relative)).parts:
                    if part != "..":
                        depth += 1
                        continue
                    depth -= 1
                    if depth < 0:
                        raise ValueError("artifact path leaves the run's artifact root: model_info.artifact_path="
                                         + repr(relative))
            return tree_size(zm.Path(local))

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

        def model(boto3):
            if run is None:
                raise ValueError("not found active run")
            if settings_obj.model_registry is None or settings_obj.model_registry.data is None:
                raise ValueError("There are no model registry")
            data_ = settings_obj.model_registry.data
            run_uri = run.info.artifact_uri
            joined = run_uri + "/"
            artifact_path = model_info.artifact_path
            own_url = model_location(artifact_path)
            if own_url is not None:
                total = size_at(boto3, data_, own_url, artifact_path, artifact_path, "model_info.artifact_path",
                                MISSING)
                if total is None:
                    raise ValueError("unsupported url schema: model_info.artifact_path=" + repr(artifact_path))
            else:
                joined = joined + artifact_path
                total = size_at(boto3, data_, zm.urlparse(joined), joined, run_uri, "run.info.artifact_uri",
                                artifact_path)
                if total is None:
                    raise ValueError("unsupported url schema: run.info.artifact_uri=" + repr(run.info.artifact_uri))
            if type(total) is int:
                return total
            if not is_number(total):
                raise TypeError(f"Expected int, got {tp_name(type(total))}")
            return int(total)

        native_boto3, model_boto3 = client_factory(), client_factory()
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
                assert all(_same_arg(a, b) for a, b in zip(x_args + tuple(x_kw.values()), y_args + tuple(y_kw.values())))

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
                return _hostile_class("table", dict, __contains__=_boom)({k: entry for k in frameworks})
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
                    return _boom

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
            with _sys_modules(mods), module_names(zm, has_method_names=fresh(checks)):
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


@contextlib.contextmanager
def _sys_modules(replacements):
    saved = {k: sys.modules.get(k, MISSING) for k in replacements}
    try:
        sys.modules.update(replacements)
        yield
    finally:
        for k, v in saved.items():
            if v is MISSING:
                sys.modules.pop(k, None)
            else:
                sys.modules[k] = v


# =========================================================================== faults once found


def _run_isolated(code, **env):
    """Runs `code` in a fresh interpreter (a crash there cannot take this one down)."""
    return subprocess.run(
        [sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=120, env={**os.environ, **env},
    )


def test_builder_outlives_a_method_dropped_during_its_own_lookup():
    result = _run_isolated(
        """
        import zelkor.inference_services.dialectory as d

        class Key:
            # Hashes like the method name, so the builder's look in the
            # instance dict compares with this key and runs __eq__.
            def __hash__(self):
                return hash("quote_identifier")

            def __eq__(self, other):
                if "quote_identifier" in vars(d.DBQueryBuilder):
                    type.__delattr__(d.DBQueryBuilder, "quote_identifier")
                return False

        builder = d.PostgreSQLQueryBuilder()
        builder.__dict__[Key()] = 1
        try:
            print(builder.build_select_query("t"))
        except Exception as exc:
            print("raised", type(exc).__name__)
        """,
        PYTHONMALLOC="debug",
    )
    assert result.returncode == 0, f"interpreter died ({result.returncode}): {result.stderr[-800:]}"
    # As attribute lookup does: the method found on the class before the
    # instance dict was read is the one called.
    assert result.stdout.strip() == "('SELECT * FROM \"t\"', {})"


@pytest.mark.ml
def test_artifact_size_refuses_a_total_that_is_text(zm):
    class Size:
        def __radd__(self, other):
            return "7"

    class Client:
        def list_objects_v2(self, **kwargs):
            return {"Contents": [{"Size": Size()}], "IsTruncated": False}

    data = zm.MLFlowModelRegistryData(storage_url="http://127.0.0.1:9", access_key_id="k", secret_access_key="s")
    with module_names(zm, settings=Settings(model_registry=Record(data=data)),
                      boto3=Record(client=lambda *a, **k: Client())):
        with pytest.raises(TypeError):
            zm.get_artifact_size_bytes(Record(info=Record(artifact_uri="s3://b/1/a")), Record(artifact_path="m"))



def test_defaults_dropped_while_an_argument_converts():
    result = _run_isolated(
        """
        from zelkor.inference_services.dialectory import PostgreSQLQueryBuilder as B

        f = B.build_select_query

        class O:
            __index__ = lambda self: 7

        f.__defaults__ = (None, None, None, O())

        class E:
            def __index__(self):
                f.__defaults__ = None
                [bytearray(64) for _ in range(10000)]
                return 5

        print(B().build_select_query("t", None, None, E()))
        """,
        PYTHONMALLOC="debug",
    )
    assert result.returncode == 0, f"interpreter died ({result.returncode}): {result.stderr[-800:]}"
    # The defaults are those the call was bound with, as for a Python function.
    assert result.stdout.strip() == "('SELECT * FROM \"t\" LIMIT 5 OFFSET 7', {})"


def test_remembered_quote_reassigned_during_the_next_build():
    result = _run_isolated(
        """
        import zelkor.inference_services.dialectory as d
        from zelkor.inference_services.schemas import InferenceDatabaseRecordsMatchType as MT

        b = d.PostgreSQLQueryBuilder()
        b.identifier_quote = "".join(["<", "q", ">"])
        b.build_select_query("t")

        class M:
            def __hash__(self):
                return hash(MT.eq)

            def __eq__(self, other):
                if other is MT.like:
                    b.identifier_quote = '"'
                    [("".join(["x", str(i)])) for i in range(10000)]
                    return False
                return other is MT.eq

        class F:
            column_name = "c"
            match_type = M()
            match_value = 1

        print(b.build_select_query("t", None, [F()]))
        """,
        PYTHONMALLOC="debug",
    )
    assert result.returncode == 0, f"interpreter died ({result.returncode}): {result.stderr[-800:]}"
    # The table was quoted with the quote of its moment, the column with the new one.
    assert result.stdout.strip() == "('SELECT * FROM <q>t<q> WHERE \"c\" = :filter_value_0', {'filter_value_0': 1})"
