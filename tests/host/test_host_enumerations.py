"""zelkor.inference_services.values and zelkor.model_registry.values."""

import enum
import pickle

import pydantic
import pytest

from zelkor.inference_services.values import (
    InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsSortOrderType,
    InferenceServiceLoggerType,
)
from zelkor.model_registry.values import ModelFramework

ENUMS = [
    InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsSortOrderType,
    InferenceServiceLoggerType,
    ModelFramework,
]


@pytest.mark.parametrize("cls", ENUMS)
def test_text_enumerations(cls):
    assert issubclass(cls, str) and issubclass(cls, enum.Enum)
    for member in cls:
        assert isinstance(member, str)
        assert member == member.value
        assert hash(member) == hash(member.value)
        assert str(member) == member.value
        assert f"{member}" == member.value and "%s" % member == member.value
        assert f"{member:>8}" == f"{member.value:>8}"
        assert cls(member.value) is member
        assert pickle.loads(pickle.dumps(member)) is member


def test_match_type_members():
    assert [m.name for m in InferenceDatabaseRecordsMatchType] == [
        "eq",
        "ne",
        "gt",
        "lt",
        "gte",
        "lte",
        "like",
    ]
    for member in InferenceDatabaseRecordsMatchType:
        assert member.value == member.name
    # usable as dict keys and compared by equality, as the query builders do
    operators = {InferenceDatabaseRecordsMatchType.eq: "=", "ne": "<>"}
    assert operators["eq"] == "=" and operators[InferenceDatabaseRecordsMatchType.ne] == "<>"
    assert InferenceDatabaseRecordsMatchType.like == "like"


def test_sort_order_values_are_sql_keywords():
    assert InferenceDatabaseRecordsSortOrderType.asc.value == "ASC"
    assert InferenceDatabaseRecordsSortOrderType.desc.value == "DESC"
    assert [m.name for m in InferenceDatabaseRecordsSortOrderType] == ["asc", "desc"]
    assert f"ORDER BY x {InferenceDatabaseRecordsSortOrderType.desc.value}" == "ORDER BY x DESC"


@pytest.mark.parametrize("text, member", [("ASC", "asc"), ("asc", "asc"), (" Desc ", "desc")])
def test_sort_order_accepts_any_case(text, member):
    assert InferenceDatabaseRecordsSortOrderType(text) is InferenceDatabaseRecordsSortOrderType[member]


def test_sort_order_rejects_others():
    for bad in ("up", "", 1, None):
        with pytest.raises(ValueError):
            InferenceDatabaseRecordsSortOrderType(bad)


def test_logger_type():
    assert InferenceServiceLoggerType.database == "database"
    assert InferenceServiceLoggerType("database") is InferenceServiceLoggerType.database


def test_validated_by_pydantic():
    class Row(pydantic.BaseModel):
        order_type: InferenceDatabaseRecordsSortOrderType
        match_type: InferenceDatabaseRecordsMatchType
        type: InferenceServiceLoggerType

    row = Row(order_type="desc", match_type="gte", type="database")
    assert row.order_type is InferenceDatabaseRecordsSortOrderType.desc
    assert row.match_type is InferenceDatabaseRecordsMatchType.gte
    assert row.type is InferenceServiceLoggerType.database
    with pytest.raises(pydantic.ValidationError):
        Row(order_type="ASC", match_type="between", type="database")
    with pytest.raises(pydantic.ValidationError):
        Row(order_type="ASC", match_type="eq", type="kafka")


def test_model_framework_members():
    assert {m.name: m.value for m in ModelFramework} == {
        "onnx": "onnx",
        "pytorch": "pytorch",
        "pyfunc": "pyfunc",
        "sklearn": "sklearn",
        "tensorflow": "tensorflow",
        "xgboost": "xgboost",
    }


def test_model_framework_matches_mlflow_flavour_keys():
    # Flavours of a typical sklearn model as MLflow records them.
    flavors = {"python_function": {}, "sklearn": {}}
    assert ModelFramework.sklearn in flavors
    assert ModelFramework.onnx not in flavors
    # pyfunc deliberately does not equal MLflow's "python_function" key.
    assert ModelFramework.pyfunc not in flavors
    assert ModelFramework.pyfunc != "python_function"
    detected = next(f for f in ModelFramework if f in flavors)
    assert detected is ModelFramework.sklearn
