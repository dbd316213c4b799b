"""Hostile arguments for zelkor.common.enum_ and the enumerations of zelkor.common.values."""

import types

from hypothesis import given
from hypothesis import strategies as st

from tests.support.components import import_native
from tests.support.hostile import (
    agree, anything, arg_type_error, examples, hostile_objects, int_like, is_a, member_texts, outcome, Raised,
    Record, ref_int, ref_result, ref_str, StrSub, texts, unchanged,
)

enum_ = import_native("zelkor.common.enum_")
values = import_native("zelkor.common.values")


class E(enum_.StrEnum):
    A = enum_.auto()
    b = enum_.auto()
    X = "x-value"


def _fake_enum_class(value2member):
    return types.SimpleNamespace(_value2member_map_=value2member)


enum_classes = st.sampled_from([enum_.StrEnum, values.DatabaseType, values.StorageType, E]) | st.builds(
    _fake_enum_class, st.dictionaries(texts, st.none(), max_size=3) | hostile_objects
)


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
