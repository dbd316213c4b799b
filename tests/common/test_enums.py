"""The string-enumeration base and the platform's value enumerations."""
import enum

import pytest

from zelkor.common import enum_, values
from zelkor.common.enum_ import StrEnum, auto
from zelkor.common.values import DatabaseType, StorageType, WorkloadType


class E(StrEnum):
    A = auto()
    b = auto()
    X = "explicit"


def test_module_body_binds_the_standard_enum_names():
    assert enum_.Enum is enum.Enum and enum_.auto is enum.auto
    assert list(vars(enum_))[-5:] == ["Enum", "auto", "Any", "List", "StrEnum"]
    assert enum_.__doc__ is None
    assert values.Enum is enum.Enum and values.StrEnum is StrEnum and values.auto is enum.auto
    assert list(vars(values))[-6:] == ["Enum", "StrEnum", "auto", "WorkloadType", "DatabaseType", "StorageType"]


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


@pytest.mark.parametrize(
    "cls, expected",
    [
        (DatabaseType, ["postgresql", "mysql", "oracle", "mssql", "tibero"]),
        (StorageType, ["aws", "minio", "nfs", "azure", "gcp"]),
        (WorkloadType, ["dev_instance", "pipeline"]),
    ],
)
def test_value_enumerations_iterate_in_declaration_order(cls, expected):
    assert [m.value for m in cls] == expected == [m.name for m in cls]
    assert cls.__module__ == "zelkor.common.values" and cls.__qualname__ == cls.__name__
    for member in cls:
        assert member == member.value and cls(member.value) is member and cls[member.name] is member


def test_value_enumeration_classes():
    assert DatabaseType.__bases__ == (StrEnum,) and StorageType.__bases__ == (StrEnum,)
    assert WorkloadType.__bases__ == (str, enum.Enum)
    assert DatabaseType.__doc__ == "backend supported database types"
    assert StorageType.__doc__ == "\n    backend supported storage types\n    "
    assert WorkloadType.__doc__ == (
        "\n    links, training_runs are from table name\n"
        "    - zelkor_core.links.models.Link\n"
        "    - zelkor_core.training_pipelines.models.TrainingRun\n    "
    )


def test_value_enumeration_text_forms():
    assert str(DatabaseType.postgresql) == repr(DatabaseType.postgresql) == "postgresql"
    assert str(StorageType.gcp) == "gcp"
    assert DatabaseType.has_value("oracle") and not DatabaseType.has_value("Oracle")
    assert not StorageType.has_value("mysql")
    with pytest.raises(TypeError):
        DatabaseType.has_value(DatabaseType.oracle)
    assert WorkloadType.pipeline.value == "pipeline" and WorkloadType.pipeline == "pipeline"
    assert str(WorkloadType.pipeline) == "WorkloadType.pipeline"
    assert not hasattr(WorkloadType, "has_value")
    with pytest.raises(ValueError):
        DatabaseType("MySQL")
    assert {DatabaseType.mysql: 1}["mysql"] == 1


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
