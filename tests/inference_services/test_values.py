"""zelkor.inference_services.values: the match, sort-order and logger enumerations."""

import pydantic
import pytest

from tests.support.enumerations import check_text_enumeration
from zelkor.inference_services.values import (
    InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsSortOrderType,
    InferenceServiceLoggerType,
)

pytestmark = pytest.mark.usefixtures("isolated_settings")

ENUMS = [
    InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsSortOrderType,
    InferenceServiceLoggerType,
]


@pytest.mark.parametrize("cls", ENUMS)
def test_text_enumerations(cls):
    check_text_enumeration(cls)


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
