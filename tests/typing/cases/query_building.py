"""A table view of logged inferences turned into SQL, as a caller writes it."""

from typing import Any, Dict, List, Optional, Tuple, Union

from typing_extensions import assert_type

from zelkor.common.values import DatabaseType
from zelkor.inference_services import dialectory
from zelkor.inference_services.dialectory import ConcreteQueryBuilder, DBQueryBuilder, DBQueryBuilderFactory
from zelkor.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsQuery,
    InferenceDatabaseRecordsSortOrderType,
    InferenceDatabaseRecordsSorting,
)


def table_view() -> InferenceDatabaseRecordsQuery:
    Match, Order = InferenceDatabaseRecordsMatchType, InferenceDatabaseRecordsSortOrderType
    query = InferenceDatabaseRecordsQuery(
        sorting=[InferenceDatabaseRecordsSorting(column_name="latency_ms", order_type=Order.desc)],
        filters=[
            InferenceDatabaseRecordsFilter(column_name="status", match_type=Match.eq, match_value=200),
            InferenceDatabaseRecordsFilter(column_name="path", match_type=Match.like, match_value="predict"),
        ],
        limit=2,
    )
    assert_type(query.sorting, List[InferenceDatabaseRecordsSorting])
    assert_type(query.filters, Optional[List[InferenceDatabaseRecordsFilter]])
    assert_type(query.offset, int)
    for one in query.filters or []:
        assert_type(one.match_value, Union[str, int, bool])
    return query


def builders_by_member() -> None:
    factory = DBQueryBuilderFactory
    assert_type(factory.get_builder(DatabaseType.postgresql), dialectory.PostgreSQLQueryBuilder)
    assert_type(factory.get_builder(DatabaseType.mysql), dialectory.MySQLQueryBuilder)
    assert_type(factory.get_builder(DatabaseType.oracle), dialectory.OracleQueryBuilder)
    assert_type(factory.get_builder(DatabaseType.mssql), dialectory.MSSQLQueryBuilder)
    assert_type(factory.get_builder(DatabaseType.tibero), dialectory.TiberoQueryBuilder)
    # The factory takes a member's text too.
    assert_type(factory.get_builder("mssql"), dialectory.MSSQLQueryBuilder)


def builders_by_value(db_type: DatabaseType, configured: str) -> None:
    assert_type(DBQueryBuilderFactory.get_builder(db_type), ConcreteQueryBuilder)
    assert_type(DBQueryBuilderFactory.get_builder(configured), ConcreteQueryBuilder)
    assert_type(DBQueryBuilderFactory.get_builder(configured), DBQueryBuilderFactory.ConcreteQueryBuilder)
    for member in DatabaseType:
        builder: DBQueryBuilder = DBQueryBuilderFactory.get_builder(member)
        assert_type(builder.validate_custom_query("SELECT 1"), bool)


def select(query: InferenceDatabaseRecordsQuery) -> Tuple[str, Dict[str, Any]]:
    builder = DBQueryBuilderFactory.get_builder(DatabaseType.postgresql)
    sql, params = builder.build_select_query(
        "inference_logs", sorting=query.sorting, filters=query.filters, limit=query.limit, offset=query.offset
    )
    assert_type(sql, str)
    assert_type(params, Dict[str, Any])
    assert_type(builder.build_schema_query("inference_logs"), str)
    assert_type(builder.add_pagination(sql, None, 5), str)
    return sql, params


def one_sort_key(builder: ConcreteQueryBuilder, key: InferenceDatabaseRecordsSorting) -> str:
    sql, _ = builder.build_select_query("inference_logs", key, None, 10)
    return sql


def wrong_calls(builder: ConcreteQueryBuilder, one: InferenceDatabaseRecordsFilter) -> None:
    builder.build_select_query(123)  # rejected: mypy[arg-type] pyright[reportArgumentType]
    builder.build_select_query("logs", limit="10")  # rejected: mypy[arg-type] pyright[reportArgumentType]
    builder.build_select_query("logs", offset=2.5)  # rejected: mypy[arg-type] pyright[reportArgumentType]
    builder.build_select_query("logs", filters=one)  # rejected: mypy[arg-type] pyright[reportArgumentType]
    builder.build_select_query("logs", None, None, 10, 0, 1)  # rejected: mypy[call-arg] pyright[reportCallIssue]
    builder.add_pagination("SELECT 1", 10)  # rejected: mypy[call-arg] pyright[reportCallIssue]
    DBQueryBuilderFactory.get_builder(None)  # rejected: mypy[call-overload] pyright[reportCallIssue,reportArgumentType]
    DBQueryBuilder()  # rejected: mypy[abstract] pyright[reportAbstractUsage]


def wrong_records() -> None:
    Order = InferenceDatabaseRecordsSortOrderType
    InferenceDatabaseRecordsQuery()  # rejected: mypy[call-arg] pyright[reportCallIssue]
    InferenceDatabaseRecordsSorting(order_type=Order.asc)  # rejected: mypy[call-arg] pyright[reportCallIssue]
    key = InferenceDatabaseRecordsSorting(column_name="id", order_type=Order.asc)
    InferenceDatabaseRecordsQuery(sorting=key)  # rejected: mypy[arg-type] pyright[reportArgumentType]
