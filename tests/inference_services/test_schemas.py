"""The inference-service records: how each is built, what it accepts, and
that it behaves the same under both pydantic generations."""

import typing

import pydantic
import pytest

from tests.support.interpreter import names_bound_by, python_output
from tests.support.records import PYDANTIC_V2, field_names

import zelkor.common.schemas as common_schemas
import zelkor.inference_services.values as values
from zelkor.inference_services import schemas
from zelkor.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsQuery,
    InferenceDatabaseRecordsSorting,
    InferenceRecordsSorting,
    Logger,
    LoggerConnectionDatabaseConfig,
    OwnerData,
    Serving,
    TagData,
)

MatchType = values.InferenceDatabaseRecordsMatchType
SortOrder = values.InferenceDatabaseRecordsSortOrderType


CONNECTION = dict(type="postgresql", host="db.local", port="5432", user="svc", password="s3cr3t-pw", database="logs",
                  table="inferences")


# --- The module --------------------------------------------------------------

def test_module_binds_its_names_in_order():
    assert names_bound_by("zelkor.inference_services.schemas") == [
        "BasePydanticInfo", "Union",
        "InferenceDatabaseRecordsMatchType", "InferenceDatabaseRecordsSortOrderType", "InferenceServiceLoggerType",
        "List", "Optional",
        "OwnerData", "TagData", "LoggerConnectionDatabaseConfig", "Logger", "Serving",
        "InferenceRecordsSorting", "InferenceDatabaseRecordsSorting", "InferenceDatabaseRecordsFilter",
        "InferenceDatabaseRecordsQuery",
    ]
    assert schemas.__doc__ is None


def test_imported_names_are_the_very_objects_of_their_modules():
    assert schemas.BasePydanticInfo is common_schemas.BasePydanticInfo
    assert schemas.InferenceDatabaseRecordsMatchType is values.InferenceDatabaseRecordsMatchType
    assert schemas.InferenceDatabaseRecordsSortOrderType is values.InferenceDatabaseRecordsSortOrderType
    assert schemas.InferenceServiceLoggerType is values.InferenceServiceLoggerType
    assert (schemas.Union, schemas.List, schemas.Optional) == (typing.Union, typing.List, typing.Optional)


def _doc(summary, *entries):
    lines = ["", f"    {summary}", "", "    Attributes", "    ----------"]
    for entry, description in entries:
        lines += [f"    {entry}", f"        {description}"]
    return "\n".join(lines) + "\n    "


RECORDS = [
    (OwnerData, "BasePydanticInfo", "Owner data",
     {"id": "int", "first_name": "str", "last_name": "str", "email": "str"}, {}),
    (TagData, "BasePydanticInfo", "Tag data", {"id": "int", "name": "str"}, {}),
    (LoggerConnectionDatabaseConfig, "BasePydanticInfo", "Database storage configuration",
     {"type": "str", "host": "str", "port": "str", "user": "str", "password": "str", "database": "str",
      "table": "str"}, {}),
    (Logger, "BasePydanticInfo", "Logger configuration",
     {"id": "int", "type": "InferenceServiceLoggerType",
      "connection_config": "Union[LoggerConnectionDatabaseConfig]"}, {}),
    (Serving, "BasePydanticInfo", "Serving configuration",
     {"id": "int", "enable_logger": "bool", "loggers": "List[Logger]"}, {}),
    (InferenceRecordsSorting, "BasePydanticInfo", "Inference logging sorting",
     {"order_type": "InferenceDatabaseRecordsSortOrderType"}, {}),
    (InferenceDatabaseRecordsSorting, "InferenceRecordsSorting",
     "\n    DB inference logging sorting\n\n    Attributes\n    ----------\n    column_name: str\n"
     "        Column name to sort\n    ",
     {"column_name": "str"}, {}),
    (InferenceDatabaseRecordsFilter, "BasePydanticInfo",
     _doc("DB inference logging filter",
          ("column_name: str", "Column name to filter"),
          ("match_type: InferenceDatabaseRecordsMatchType", "Match type for filter"),
          ("match_value: Union[str, int, bool]", "Match value to filter")),
     {"column_name": "str", "match_type": "InferenceDatabaseRecordsMatchType",
      "match_value": "Union[str, int, bool]"}, {}),
    (InferenceDatabaseRecordsQuery, "BasePydanticInfo",
     _doc("Basic DB query options with sorting, filtering, and pagination",
          ("sorting: List[InferenceDatabaseRecordsSorting]",
           "List of InferenceDatabaseRecordsSorting instances to apply for query"),
          ("filters: Optional[List[InferenceDatabaseRecordsFilter]]",
           "List of InferenceDatabaseRecordsFilter instances to apply for query. Defaults to None"),
          ("offset: int", "Number of rows to skip. Defaults to 0"),
          ("limit: int", "Number of rows to limit. Defaults to 100")),
     {"sorting": "List[InferenceDatabaseRecordsSorting]",
      "filters": "Optional[List[InferenceDatabaseRecordsFilter]]", "offset": "int", "limit": "int"},
     {"filters": None, "offset": 0, "limit": 100}),
]


@pytest.mark.parametrize("cls, base, doc, annotations, defaults", RECORDS, ids=lambda v: getattr(v, "__name__", None))
def test_record_is_built_from_its_namespace(cls, base, doc, annotations, defaults):
    assert cls.__bases__ == (getattr(schemas, base),)
    assert type(cls) is type(common_schemas.BasePydanticInfo)
    assert (cls.__module__, cls.__qualname__, cls.__name__) == ("zelkor.inference_services.schemas",) + (
        cls.__name__, cls.__name__)
    assert cls.__doc__ == doc
    own = vars(cls)["__annotations__"]
    assert list(own.items()) == list(annotations.items())  # texts, in order
    inherited = field_names(cls.__bases__[0]) if cls.__bases__[0] is not common_schemas.BasePydanticInfo else []
    assert field_names(cls) == inherited + list(annotations)
    for name, value in defaults.items():
        got = cls.model_fields[name].default if PYDANTIC_V2 else cls.__fields__[name].default
        assert got == value and type(got) is type(value)
    # No record adds a method, validator or configuration of its own.
    assert not [k for k, v in vars(cls).items() if callable(v) and not k.startswith("_")]


# --- Query records -----------------------------------------------------------

def test_query_defaults_and_required_sorting():
    query = InferenceDatabaseRecordsQuery(sorting=[])
    assert (query.sorting, query.filters, query.offset, query.limit) == ([], None, 0, 100)
    with pytest.raises(pydantic.ValidationError):
        InferenceDatabaseRecordsQuery()
    assert InferenceDatabaseRecordsQuery(sorting=[], filters=None).filters is None
    assert InferenceDatabaseRecordsQuery(sorting=[], filters=[]).filters == []
    # No bounds of its own: a negative limit is well-formed here.
    assert InferenceDatabaseRecordsQuery(sorting=[], limit=-1, offset=0).limit == -1


def test_query_validates_nested_records_from_mappings():
    query = InferenceDatabaseRecordsQuery(
        sorting=[{"order_type": "DESC", "column_name": "created_at"}],
        filters=[{"column_name": "status", "match_type": "eq", "match_value": 200}],
        limit=50,
    )
    (sort,) = query.sorting
    (flt,) = query.filters
    assert type(sort) is InferenceDatabaseRecordsSorting and sort.order_type is SortOrder.desc
    assert type(flt) is InferenceDatabaseRecordsFilter and flt.match_type is MatchType.eq
    assert (flt.match_value, query.limit, query.offset) == (200, 50, 0)


def test_sorting_records_and_their_fields():
    sort = InferenceDatabaseRecordsSorting(order_type=SortOrder.asc, column_name="id")
    assert isinstance(sort, InferenceRecordsSorting)
    assert field_names(InferenceDatabaseRecordsSorting) == ["order_type", "column_name"]
    assert InferenceRecordsSorting(order_type=SortOrder.desc).order_type is SortOrder.desc
    for missing in ({"order_type": SortOrder.asc}, {"column_name": "id"}):
        with pytest.raises(pydantic.ValidationError):
            InferenceDatabaseRecordsSorting(**missing)
    with pytest.raises(pydantic.ValidationError):
        InferenceDatabaseRecordsSorting(order_type="sideways", column_name="id")


@pytest.mark.parametrize("value", ["api", "", "5", 0, 5, -12, True, False])
def test_match_value_keeps_its_type(value):
    # The SQL parameters are the values themselves, so both generations must
    # keep a str a str, an int an int and a bool a bool.
    flt = InferenceDatabaseRecordsFilter(column_name="c", match_type=MatchType.like, match_value=value)
    assert flt.match_value == value and type(flt.match_value) is type(value)


def test_filter_refuses_an_unknown_match_type_and_missing_fields():
    with pytest.raises(pydantic.ValidationError):
        InferenceDatabaseRecordsFilter(column_name="c", match_type="approximately", match_value=1)
    with pytest.raises(pydantic.ValidationError):
        InferenceDatabaseRecordsFilter(column_name="c", match_type="eq")


# --- Logger, serving and ownership records --------------------------------------

def test_serving_from_plain_mappings_gives_nested_records():
    serving = Serving(id=7, enable_logger=True,
                      loggers=[{"id": 1, "type": "database", "connection_config": dict(CONNECTION)}])
    (logger,) = serving.loggers
    assert type(logger) is Logger and logger.type is values.InferenceServiceLoggerType.database
    assert type(logger.connection_config) is LoggerConnectionDatabaseConfig
    assert logger.connection_config.table == "inferences"
    assert Serving(id=1, enable_logger=False, loggers=[]).loggers == []
    with pytest.raises(pydantic.ValidationError):
        Serving(id=1, enable_logger=False)


def test_port_number_becomes_its_decimal_text():
    config = LoggerConnectionDatabaseConfig(**{**CONNECTION, "port": 5432})
    assert config.port == "5432" and type(config.port) is str


@pytest.mark.parametrize("missing", list(CONNECTION))
def test_connection_config_needs_all_seven_fields(missing):
    data = {k: v for k, v in CONNECTION.items() if k != missing}
    with pytest.raises(pydantic.ValidationError):
        LoggerConnectionDatabaseConfig(**data)


def test_password_is_readable_but_never_shown():
    config = LoggerConnectionDatabaseConfig(**CONNECTION)
    assert config.password == "s3cr3t-pw"
    serving = Serving(id=1, enable_logger=True, loggers=[{"id": 1, "type": "database", "connection_config": config}])
    for shown in (repr(config), str(config), repr(serving), str(serving), repr(serving.loggers[0])):
        assert "s3cr3t-pw" not in shown
    assert "db.local" in repr(config)  # only the secret is hidden


def test_owner_tag_and_logger_validation():
    assert TagData(id=3, name="prod").name == "prod"
    with pytest.raises(pydantic.ValidationError):
        TagData(id=3)
    with pytest.raises(pydantic.ValidationError):
        OwnerData(id=1, first_name="Ada", last_name="L.")
    assert OwnerData(id=1, first_name="Ada", last_name="L.", email="ada@example.org").email == "ada@example.org"
    with pytest.raises(pydantic.ValidationError):
        Logger(id=1, type="file", connection_config=dict(CONNECTION))


# --- Loading -----------------------------------------------------------------------

def test_a_missing_imported_name_fails_the_import_and_binds_nothing():
    out = python_output("""
        import sys, types
        import zelkor.inference_services.values as real
        fake = types.ModuleType("zelkor.inference_services.values")
        fake.InferenceDatabaseRecordsMatchType = real.InferenceDatabaseRecordsMatchType
        fake.InferenceDatabaseRecordsSortOrderType = real.InferenceDatabaseRecordsSortOrderType
        sys.modules["zelkor.inference_services.values"] = fake
        try:
            import zelkor.inference_services.schemas
        except ImportError as e:
            print("ImportError:", e)
        print("schemas" in sys.modules.get("zelkor.inference_services").__dict__)
        sys.modules["zelkor.inference_services.values"] = real
        import zelkor.inference_services.schemas as s  # loads once the name is there
        print(s.InferenceDatabaseRecordsQuery(sorting=[]).limit)
    """)
    assert out.splitlines() == [
        "ImportError: cannot import name 'InferenceServiceLoggerType' from 'zelkor.inference_services.values'",
        "False",
        "100",
    ]
