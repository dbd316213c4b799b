"""zelkor.common.enum_: the string-enumeration base."""
import enum

import pytest

from zelkor.common import enum_
from zelkor.common.enum_ import StrEnum, auto


class E(StrEnum):
    A = auto()
    b = auto()
    X = "explicit"


def test_module_body_binds_the_standard_enum_names():
    assert enum_.Enum is enum.Enum and enum_.auto is enum.auto
    assert list(vars(enum_))[-5:] == ["Enum", "auto", "Any", "List", "StrEnum"]
    assert enum_.__doc__ is None


def test_strenum_class():
    assert StrEnum.__bases__ == (str, enum.Enum)
    assert type(StrEnum) is type(enum.Enum)
    assert (StrEnum.__module__, StrEnum.__qualname__) == ("zelkor.common.enum_", "StrEnum")
    assert StrEnum.__doc__ == "\n    Mixin class for using auto()\n    "
    assert list(StrEnum) == [] and StrEnum.has_value("A") is False
    own = [k for k in vars(StrEnum) if k in ("_generate_next_value_", "__repr__", "__str__", "has_value")]
    assert own == ["_generate_next_value_", "__repr__", "__str__", "has_value"]
    assert isinstance(vars(StrEnum)["_generate_next_value_"], staticmethod)
    assert isinstance(vars(StrEnum)["has_value"], classmethod)


def test_auto_takes_the_member_name_and_members_are_texts():
    assert (E.A.value, E.b.value, E.X.value) == ("A", "b", "explicit")
    assert isinstance(E.A, str) and E.A == "A" and E("b") is E.b
    for member, name in ((E.A, "A"), (E.b, "b"), (E.X, "X")):
        assert str(member) == repr(member) == format(member) == f"{member}" == name
    assert "%s" % E.X == "X"


@pytest.mark.parametrize(
    "text, expected",
    [("A", True), ("b", True), ("a", False), ("explicit", True), ("X", False), ("", False)],
)
def test_has_value_is_an_exact_lookup_among_member_values(text, expected):
    assert E.has_value(text) is expected


@pytest.mark.parametrize("bad, type_name", [(E.A, "E"), (None, "NoneType"), (1, "int"), (b"A", "bytes")])
def test_has_value_refuses_anything_but_an_exact_str(bad, type_name):
    with pytest.raises(TypeError) as err:
        E.has_value(bad)
    assert str(err.value) == f"Argument 'value' has incorrect type (expected str, got {type_name})"


def test_generate_next_value_argument_rules():
    gen = E._generate_next_value_
    assert gen("n", 1, 0, []) == "n"
    assert gen("n", 1.0, 0, []) == "n"
    assert gen(name="n", start=True, count=2.5, last_values=["x"]) == "n"
    with pytest.raises(TypeError, match=r"^Argument 'last_values' has incorrect type \(expected list, got tuple\)$"):
        gen("n", 1, 0, ())
    with pytest.raises(TypeError, match=r"^Argument 'start' has incorrect type \(expected int, got str\)$"):
        gen("n", "1", 0, [])
    with pytest.raises(TypeError, match=r"^Argument 'name' has incorrect type \(expected str, got E\)$"):
        gen(E.A, 1, 0, [])


def test_subclass_with_its_own_methods_and_members_of_mixed_declaration():
    class Colour(StrEnum):
        red = auto()
        GREEN = "green"

        def shout(self):
            return self.value.upper()

    assert [m.value for m in Colour] == ["red", "green"]
    assert Colour.red.shout() == "RED" and Colour.has_value("green") and not Colour.has_value("GREEN")


def test_has_value_reads_the_class_mapping_afresh_after_it_is_rebound():
    class F(StrEnum):
        a = auto()

    assert F.has_value("a") and not F.has_value("b")
    original = F._value2member_map_
    F._value2member_map_ = {"b": None}
    try:
        assert F.has_value("b") and not F.has_value("a")
        assert E.has_value("A") and not E.has_value("a")  # another class between two calls
        assert F.has_value("b")
    finally:
        F._value2member_map_ = original
    assert F.has_value("a")


class _Everything(dict):
    def __contains__(self, item):
        return True


@pytest.mark.parametrize("mapping, expected", [
    ({"b": None}, False),
    (_Everything(a=None), True),  # a dict subclass answers `in` with its own __contains__
    (["b", "zz"], True),
])
def test_has_value_asks_the_mapping_as_in_does(mapping, expected):
    class F(StrEnum):
        a = auto()

    F._value2member_map_ = mapping
    assert F.has_value("zz") is expected
