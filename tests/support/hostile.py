"""Hostile arguments for the native modules, and how a native call is judged.

A native module that crashes takes the user's process with it, so each call
in the hostile-input tests (tests/**/test_*_hostile.py) must either give the documented result or raise a Python
exception, and must leave its arguments as they were. Where the result is
documented, a small Python model of the behaviour (the ``ref_*`` functions)
says what it must be, and the native call has to agree with it (``agree``): an
equal value, or an exception of the same type with the same arguments. The
models call the same Python-level hooks in the same order as the modules, so
a hostile ``__format__`` or ``__eq__`` makes both fail the same way.

Collaborators that the modules read from their own namespace at each call
(``settings``, ``callgate``, the workspace fetchers, ``boto3``, the evaluation
table...) are replaced by stand-ins that return hostile values: no network,
no server.

Example counts come from a Hypothesis profile: ``ZELKOR_HYPOTHESIS_PROFILE``
selects ``default`` (quick, every run) or ``release`` (many more examples).
No test there is timed: the profiles set no deadline.
"""

import contextlib
import ctypes
import decimal
import fractions
import os
import types

import pytest
from hypothesis import HealthCheck, event, settings
from hypothesis.control import currently_in_test_context
from hypothesis import strategies as st

from tests.support.components import import_native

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


MISSING = object()
# The type of every native function of the package, as modelbridge reports it.
_modelbridge = import_native("zelkor.modelbridge")
NATIVE_FUNCTION = _modelbridge.COMPILED_FUNCTION_TYPES[0] if _modelbridge.COMPILED_FUNCTION_TYPES else None


# --------------------------------------------------------------------------- hostile objects


class Boom(Exception):
    """What a hostile hook raises."""


def boom(*_args, **_kwargs):
    raise Boom("hostile hook")


class BadBool:
    """A truth value that cannot be decided."""

    __bool__ = boom

    def _repr_pretty_(self, p, cycle):
        p.text("BadBool()")


class StrSub(str):
    """A text that is not exactly a str."""

    def _repr_pretty_(self, p, cycle):
        p.text(f"StrSub({str.__repr__(self)})")


def hostile_class(label, base=object, **namespace):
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
    hostile_class("format_raises", __format__=boom),
    hostile_class("format_int", __format__=lambda self, fmt: 5),
    hostile_class("format_strsub", __format__=lambda self, fmt: StrSub("x'y\"z")),
    hostile_class("str_raises", __str__=boom),
    hostile_class("str_int", __str__=lambda self: 5),
    hostile_class("repr_raises", __repr__=boom),
    hostile_class("repr_int", __repr__=lambda self: 5),
    hostile_class("eq_raises", __eq__=boom, __hash__=object.__hash__),
    hostile_class("eq_badbool", __eq__=lambda self, other: BadBool(), __hash__=object.__hash__),
    hostile_class("hash_raises", __hash__=boom),
    hostile_class("hash_str", __hash__=lambda self: "x"),
    hostile_class("unhashable", __hash__=None),
    hostile_class("getattr_raises", __getattr__=boom),
    hostile_class("getattr_int", __getattr__=lambda self, name: 5),
    hostile_class("getattr_self", __getattr__=lambda self, name: self),
    hostile_class("getattribute_raises", __getattribute__=_getattribute_raising),
    hostile_class("iter_raises", __iter__=boom),
    hostile_class("iter_int", __iter__=lambda self: 5),
    hostile_class("iter_midway", __iter__=_iter_then_raise),
    hostile_class("index_raises", __index__=boom),
    hostile_class("index_str", __index__=lambda self: "5"),
    hostile_class("index_huge", __index__=lambda self: 10**30),
    hostile_class("int_raises", __int__=boom),
    hostile_class("int_str", __int__=lambda self: "5"),
    hostile_class("int_float", __int__=lambda self: 2.5),
    hostile_class("float_raises", __float__=boom),
    hostile_class("float_str", __float__=lambda self: "x"),
    hostile_class("bool_raises", __bool__=boom),
    hostile_class("bool_int", __bool__=lambda self: 2),
    hostile_class("len_raises", __len__=boom),
    hostile_class("len_negative", __len__=lambda self: -1),
    hostile_class("len_huge", __len__=lambda self: 2**100),
    hostile_class("len_str", __len__=lambda self: "x"),
    hostile_class("fspath_raises", __fspath__=boom),
    hostile_class("fspath_int", __fspath__=lambda self: 5),
    hostile_class("add_raises", __add__=boom, __radd__=boom),
    hostile_class("add_int", __add__=lambda self, other: 5, __radd__=lambda self, other: 5),
    hostile_class("contains_raises", __contains__=boom),
    hostile_class("contains_badbool", __contains__=lambda self, item: BadBool()),
    hostile_class("getitem_raises", __getitem__=boom),
    # Answers a text key with itself; integer indexes end at once, so that
    # iteration through __getitem__ is not endless (in Python too it would be).
    hostile_class("getitem_self", __getitem__=_getitem_self),
    hostile_class("class_raises", __class__=property(_class_property_raising)),
    hostile_class("call_raises", __call__=boom),
    hostile_class("call_self", __call__=lambda self, *a, **k: self),
    hostile_class(
        "everything",
        __format__=boom, __str__=boom, __repr__=boom, __eq__=boom, __hash__=boom, __getattr__=boom,
        __iter__=boom, __index__=boom, __int__=boom, __float__=boom, __bool__=boom, __len__=boom,
        __fspath__=boom, __add__=boom, __radd__=boom, __contains__=boom, __getitem__=boom, __call__=boom,
    ),
    # Subclasses of the builtin types the modules test for, with the
    # builtin's behaviour replaced.
    hostile_class("str_sub_eq_hash", str, __eq__=boom, __hash__=boom),
    hostile_class("str_sub_format", str, __format__=lambda self, fmt: 5),
    hostile_class("str_sub_len", str, __len__=boom),
    hostile_class("str_sub_add", str, __add__=boom, __radd__=boom),
    hostile_class("int_sub_index", int, __index__=boom, __int__=boom),
    hostile_class("int_sub_format", int, __format__=boom, __str__=boom, __repr__=boom),
    hostile_class("float_sub_int", float, __int__=boom),
    hostile_class("bool_like_int_sub", int, __bool__=boom),
    hostile_class("list_sub_iter", list, __iter__=boom, __len__=boom),
    hostile_class("dict_sub_items", dict, items=boom, keys=boom, __getitem__=boom, get=boom),
    hostile_class("tuple_sub_iter", tuple, __iter__=boom),
]


def _colliding(text):
    # Hashes like `text`, so a dict lookup for that key has to compare with it.
    return hostile_class(f"collides_{text}", __hash__=lambda self: hash(text), __eq__=boom)()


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
# Values that are passed on must stay the very same objects: no small ints
# (those are shared by the interpreter, so identity would prove nothing).
big_ints = st.integers(min_value=2**40) | st.integers(max_value=-(2**40))
member_texts = st.sampled_from(["postgresql", "mysql", "aws", "gcp", "A", "a", "b", "x-value", "X", ""])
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


def same_arg(a, b):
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
    assert len(na) == len(ma) and all(same_arg(x, y) for x, y in zip(na, ma)), (show(native), show(model))


def agree(native, model, same_value=None):
    """The native outcome matches the model's: the same failure, or values
    that ``same_value`` (default: identity, or equality of exact strs) accepts."""
    if currently_in_test_context():
        # The statistics show how often a call got through to a result.
        event("raised " + type(native.exc).__name__ if is_a(native, Raised) else "returned")
    if is_a(model, Raised) or is_a(native, Raised):
        same_failure(native, model)
        return
    ok = same_value(native, model) if same_value else same_arg(native, model)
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


def _put(mapping, items):
    for k, v in items.items():
        if v is MISSING:
            mapping.pop(k, None)
        else:
            mapping[k] = v


@contextlib.contextmanager
def replaced(mapping, items):
    """Sets ``items`` in ``mapping`` for the block (MISSING deletes), then puts back what was there."""
    saved = {k: mapping.get(k, MISSING) for k in items}
    try:
        _put(mapping, items)
        yield
    finally:
        _put(mapping, saved)


def module_names(module, **names):
    """Rebinds names in a module's namespace for the block (MISSING deletes)."""
    return replaced(module.__dict__, names)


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


def module_global(module, name):
    """A module-level name, read as a native function reads it: NameError when it is not bound."""
    value = module.__dict__.get(name, MISSING)
    if value is MISSING:
        raise NameError(f"name '{name}' is not defined")
    return value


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


# --------------------------------------------------------------------------- keys that strike mid-lookup


def churn():
    """Allocates and frees enough that whatever was just freed is reused."""
    junk = [{} for _ in range(200)] + [bytearray(64) for _ in range(4000)]
    junk += ["".join(["x", str(i)]) for i in range(4000)]
    del junk


def striking_key(name, strike):
    """A dict key that hashes like `name`, so that a lookup of `name` has to
    compare with it. After ``key.arm()`` its first comparison or hash runs
    `strike`, which may take away the very dict, class or attribute being
    read; each later call answers as a key that matches nothing."""

    class Striking(str):
        armed = False

        def _fire(self):
            if Striking.armed:
                Striking.armed = False
                strike()
                churn()

        def __hash__(self):
            self._fire()
            return hash(name)

        def __eq__(self, other):
            self._fire()
            return False

        def __ne__(self, other):
            return not self.__eq__(other)

        @staticmethod
        def arm():
            Striking.armed = True

    return Striking("struck_" + name)


def plant(mapping, key):
    """Puts `key` in `mapping` ahead of the entries it may collide with, so that
    their lookups meet it first."""
    saved = dict(mapping)
    mapping.clear()
    mapping[key] = None
    mapping.update(saved)


STRIKES = ("dict replaced", "dict cleared", "class replaced", "class attribute set")


def strike(kind, obj, name, sibling, class_value):
    """What a striking key does to `obj`: replaces its __dict__ with a copy (the
    old one is freed) or clears it, moves it to the class `sibling`, or sets
    the class attribute `name` to `class_value`."""
    if kind == "dict replaced":
        obj.__dict__ = {k: v for k, v in vars(obj).items() if type(k) is str}
    elif kind == "dict cleared":
        vars(obj).clear()
    elif kind == "class replaced":
        obj.__class__ = sibling
    else:
        setattr(type(obj), name, class_value)
