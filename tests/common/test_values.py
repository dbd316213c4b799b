"""zelkor.common.values: the platform's value enumerations."""

import enum
import sys

import pytest

from zelkor.common import values
from zelkor.common.enum_ import StrEnum
from zelkor.common.values import DatabaseType, StorageType, WorkloadType


def test_module_body_binds_the_standard_enum_names():
    assert values.Enum is enum.Enum and values.StrEnum is StrEnum and values.auto is enum.auto
    assert list(vars(values))[-6:] == ["Enum", "StrEnum", "auto", "WorkloadType", "DatabaseType", "StorageType"]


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
        # As a class body keeps its names and name-like literals: interned,
        # so that a lookup with a literal finds its key by identity.
        assert member._value_ is sys.intern(member.name)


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
