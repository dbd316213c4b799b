"""The SQL builders: exact texts and parameters for each dialect, the checks
that keep names and values from changing a statement, and the factory."""

import inspect
import re
import typing
from abc import ABC, abstractmethod

import pytest

from tests.support.interpreter import names_bound_by, python_output
from tests.support.query_records import flt, srt

import zelkor.common.schemas as common_schemas
from zelkor.common.values import DatabaseType
from zelkor.inference_services import dialectory, schemas
from zelkor.inference_services.dialectory import (
    DBQueryBuilder,
    DBQueryBuilderFactory,
    MSSQLQueryBuilder,
    MySQLQueryBuilder,
    OracleQueryBuilder,
    PostgreSQLQueryBuilder,
    TiberoQueryBuilder,
)
from zelkor.inference_services.schemas import (
    InferenceDatabaseRecordsMatchType as Match,
    InferenceDatabaseRecordsSortOrderType as Order,
)

DIALECTS = [PostgreSQLQueryBuilder, MySQLQueryBuilder, MSSQLQueryBuilder, OracleQueryBuilder, TiberoQueryBuilder]
ORACLE_LIKE = [OracleQueryBuilder, TiberoQueryBuilder]


class Base(DBQueryBuilder):
    """The base algorithm with the base settings."""

    def build_schema_query(self, table_name):
        return table_name


class Duck:
    """A record-like object: the builders only read attributes."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


def duck_sort(column, direction):
    return Duck(column_name=column, order_type=Duck(value=direction))


# --- The module and its classes ---------------------------------------------------

def test_module_binds_its_names_in_order():
    assert names_bound_by("zelkor.inference_services.dialectory") == [
        "ABC", "abstractmethod", "Any", "Dict", "Optional", "Tuple", "Union", "List", "Type",
        "InferenceDatabaseRecordsFilter", "InferenceDatabaseRecordsSorting", "DatabaseType",
        "InferenceDatabaseRecordsMatchType",
        "DBQueryBuilder", "PostgreSQLQueryBuilder", "MySQLQueryBuilder", "MSSQLQueryBuilder", "OracleQueryBuilder",
        "TiberoQueryBuilder", "ConcreteQueryBuilder", "BuilderType", "DBQueryBuilderFactory",
    ]
    assert dialectory.__doc__ is None
    assert (dialectory.ABC, dialectory.abstractmethod) == (ABC, abstractmethod)
    assert dialectory.Type is typing.Type and dialectory.Dict is typing.Dict
    assert dialectory.InferenceDatabaseRecordsFilter is schemas.InferenceDatabaseRecordsFilter
    assert dialectory.InferenceDatabaseRecordsSorting is schemas.InferenceDatabaseRecordsSorting
    assert dialectory.InferenceDatabaseRecordsMatchType is schemas.InferenceDatabaseRecordsMatchType
    assert dialectory.DatabaseType is common_schemas.DatabaseType


def test_aliases():
    union = typing.Union[PostgreSQLQueryBuilder, MySQLQueryBuilder, OracleQueryBuilder, MSSQLQueryBuilder,
                         TiberoQueryBuilder]
    assert dialectory.ConcreteQueryBuilder == union
    assert typing.get_args(dialectory.ConcreteQueryBuilder) == tuple(DIALECTS[i] for i in (0, 1, 3, 2, 4))
    assert dialectory.BuilderType == typing.Type[union]


CLASSES = [
    (DBQueryBuilder, (ABC,), "Abstract base class for database-specific query builders",
     ["__init__", "validate_custom_query", "build_select_query", "build_schema_query", "quote_identifier",
      "get_operator", "add_pagination"]),
    (PostgreSQLQueryBuilder, (DBQueryBuilder,), None, ["__init__", "validate_custom_query", "build_schema_query"]),
    # add_pagination: MySQL's own form of an offset without a limit.
    (MySQLQueryBuilder, (DBQueryBuilder,), None,
     ["__init__", "validate_custom_query", "build_schema_query", "add_pagination"]),
    (MSSQLQueryBuilder, (DBQueryBuilder,), None,
     ["__init__", "validate_custom_query", "build_schema_query", "add_pagination"]),
    (OracleQueryBuilder, (DBQueryBuilder,), None,
     ["__init__", "validate_custom_query", "build_schema_query", "add_pagination"]),
    (TiberoQueryBuilder, (OracleQueryBuilder,), "Tibero uses Oracle-compatible syntax", []),
]


@pytest.mark.parametrize("cls, bases, doc, methods", CLASSES, ids=lambda v: getattr(v, "__name__", None))
def test_class_layout(cls, bases, doc, methods):
    assert cls.__bases__ == bases and cls.__doc__ == doc
    assert (cls.__module__, cls.__qualname__) == ("zelkor.inference_services.dialectory", cls.__name__)
    own = [name for name, value in vars(cls).items() if callable(value)]
    assert own == methods
    for name in methods:
        f = vars(cls)[name]
        assert (f.__name__, f.__qualname__, f.__module__) == (name, f"{cls.__name__}.{name}", cls.__module__)


def test_base_is_abstract():
    assert DBQueryBuilder.__abstractmethods__ == frozenset({"build_schema_query"})
    with pytest.raises(TypeError):
        DBQueryBuilder()
    with pytest.raises(NotImplementedError, match="^Subclass must implement build_schema_query$"):
        DBQueryBuilder.build_schema_query(PostgreSQLQueryBuilder(), "t")


PAGINATION = {"query": "str", "limit": "Optional[int]", "offset": "Optional[int]", "return": "str"}
ANNOTATIONS = [
    (DBQueryBuilder.__init__, {"return": "None"}),
    (DBQueryBuilder.validate_custom_query, {"query": "str", "return": "bool"}),
    (DBQueryBuilder.build_select_query, {
        "table": "str",
        "sorting": "Optional[Union[InferenceDatabaseRecordsSorting, List[InferenceDatabaseRecordsSorting]]]",
        "filters": "Optional[List[InferenceDatabaseRecordsFilter]]",
        "limit": "Optional[int]", "offset": "Optional[int]", "return": "Tuple[str, Dict[str, Any]]"}),
    (DBQueryBuilder.build_schema_query, {"table_name": "str", "return": "str"}),
    (DBQueryBuilder.quote_identifier, {"identifier": "str", "return": "str"}),
    (DBQueryBuilder.get_operator, {"match_type": "InferenceDatabaseRecordsMatchType", "return": "str"}),
    (DBQueryBuilder.add_pagination, PAGINATION),
    (MySQLQueryBuilder.add_pagination, PAGINATION),
    (MSSQLQueryBuilder.add_pagination, PAGINATION),
    (OracleQueryBuilder.add_pagination, PAGINATION),
    (vars(DBQueryBuilderFactory)["get_builder"].__func__,
     {"db_type": "DatabaseType", "return": "ConcreteQueryBuilder"}),
] + [(getattr(cls, name), {"return": "None"} if name == "__init__" else ann)
     for cls in DIALECTS[:4]
     for name, ann in [("__init__", None), ("validate_custom_query", {"query": "str", "return": "bool"}),
                       ("build_schema_query", {"table_name": "str", "return": "str"})]]


@pytest.mark.parametrize("function, annotations", ANNOTATIONS, ids=lambda v: getattr(v, "__qualname__", None))
def test_annotations_are_the_texts(function, annotations):
    assert function.__annotations__ == annotations


NUMPY_VALIDATE = (
    "Validate if custom query is safe to execute\n\n"
    "        Parameters\n        ----------\n        query : str\n            Custom SQL query to validate\n\n"
    "        Returns\n        -------\n        bool\n            True if query is safe, False otherwise\n        "
)
DOCSTRINGS = [
    (DBQueryBuilder.validate_custom_query, NUMPY_VALIDATE),
    (DBQueryBuilder.build_select_query, "Common query building logic for all RDBs"),
    (DBQueryBuilder.build_schema_query, "Build query to fetch table schema information"),
    (DBQueryBuilder.quote_identifier, "Quote database identifiers"),
    (DBQueryBuilder.get_operator, "Get comparison operator"),
    (DBQueryBuilder.add_pagination, "Add pagination clauses"),
    (PostgreSQLQueryBuilder.validate_custom_query,
     "PostgreSQL specific query validation\n\n        Additional checks:\n        - Balanced quotes\n"
     "        - No function creation\n        - No copy commands\n        "),
    (MySQLQueryBuilder.validate_custom_query, "MySQL specific query validation"),
    (MSSQLQueryBuilder.validate_custom_query, "MSSQL specific query validation"),
    (OracleQueryBuilder.validate_custom_query, "Oracle specific query validation"),
    (OracleQueryBuilder.build_schema_query,
     "Build query to fetch table schema information for Oracle\n\n"
     "        Parameters\n        ----------\n        table_name : str\n            Name of the table to get schema for\n"
     "\n        Returns\n        -------\n        str\n            SQL query to fetch schema information\n        "),
] + [(f, None) for f in (DBQueryBuilder.__init__, PostgreSQLQueryBuilder.build_schema_query,
                         MySQLQueryBuilder.add_pagination, MSSQLQueryBuilder.add_pagination,
                         OracleQueryBuilder.add_pagination, OracleQueryBuilder.__init__,
                         DBQueryBuilderFactory.get_builder)]


@pytest.mark.parametrize("function, doc", DOCSTRINGS, ids=lambda v: getattr(v, "__qualname__", None))
def test_docstrings(function, doc):
    assert function.__doc__ == doc


def test_signatures():
    assert str(inspect.signature(DBQueryBuilder.build_select_query)).startswith(
        "(self, table: 'str', sorting: 'Optional[Union[")
    params = inspect.signature(DBQueryBuilder.build_select_query).parameters
    assert [(p.name, p.default) for p in params.values()][1:] == [
        ("table", inspect.Parameter.empty), ("sorting", None), ("filters", None), ("limit", None), ("offset", None)]
    assert str(inspect.signature(PostgreSQLQueryBuilder().add_pagination)) == (
        "(query: 'str', limit: 'Optional[int]', offset: 'Optional[int]') -> 'str'")
    assert str(inspect.signature(DBQueryBuilderFactory.get_builder)) == (
        "(db_type: 'DatabaseType') -> 'ConcreteQueryBuilder'")


@pytest.mark.parametrize("cls, expected", [
    (Base, {"identifier_quote": '"', "supports_limit_offset": True, "use_ilike": False}),
    (PostgreSQLQueryBuilder, {"identifier_quote": '"', "supports_limit_offset": True, "use_ilike": True}),
    (MySQLQueryBuilder, {"identifier_quote": "`", "supports_limit_offset": True, "use_ilike": False}),
    (MSSQLQueryBuilder, {"identifier_quote": "[", "supports_limit_offset": True, "use_ilike": False}),
    (OracleQueryBuilder, {"identifier_quote": "", "supports_limit_offset": False, "use_ilike": False}),
    (TiberoQueryBuilder, {"identifier_quote": "", "supports_limit_offset": False, "use_ilike": False}),
], ids=lambda v: getattr(v, "__name__", None))
def test_attributes_after_construction(cls, expected):
    builder = cls()
    assert list(vars(builder).items()) == list(expected.items())  # set in this order
    assert DBQueryBuilder.__init__(builder) is None
    assert vars(builder) == {"identifier_quote": '"', "supports_limit_offset": True, "use_ilike": False}



@pytest.mark.parametrize("cls, first_store", [
    (PostgreSQLQueryBuilder, "use_ilike"), (MySQLQueryBuilder, "identifier_quote"),
    (MSSQLQueryBuilder, "identifier_quote"), (OracleQueryBuilder, "identifier_quote"),
    (TiberoQueryBuilder, "identifier_quote"),
], ids=lambda v: getattr(v, "__name__", v))
def test_init_with_none_for_self_fails_where_python_does(cls, first_store):
    # As a class statement's super().__init__() does: the super object of None
    # is unbound, its own __init__ runs, and the first store on None fails.
    with pytest.raises(AttributeError, match=f"'NoneType' object has no attribute '{first_store}'"):
        cls.__init__(None)


def test_super_init_runs_what_super_finds(monkeypatch):
    calls = []

    class Mixin(DBQueryBuilder):
        def __init__(self):
            calls.append("mixin")
            super().__init__()

        def build_schema_query(self, table_name):
            return ""

    class Both(PostgreSQLQueryBuilder, Mixin):
        pass

    assert vars(Both()) == {"identifier_quote": '"', "supports_limit_offset": True, "use_ilike": True}
    assert calls == ["mixin"]

    def base_init(self):
        calls.append("base")
        self.identifier_quote = "'"

    monkeypatch.setattr(DBQueryBuilder, "__init__", base_init)
    assert vars(MySQLQueryBuilder()) == {"identifier_quote": "`"}
    assert vars(PostgreSQLQueryBuilder()) == {"identifier_quote": "'", "use_ilike": True}
    assert calls == ["mixin", "base", "base"]

# --- SELECT ---------------------------------------------------------------------------------

def test_base_select_of_a_table():
    assert Base().build_select_query("t") == ('SELECT * FROM "t"', {})


def test_worked_postgresql_case():
    filters = [flt("status", Match.eq, 200), flt("path", Match.like, "api")]
    sql, params = PostgreSQLQueryBuilder().build_select_query("logs", srt("created_at", "desc"), filters, 10, 20)
    assert sql == ('SELECT * FROM "logs" WHERE "status" = :filter_value_0 AND "path" ILIKE :filter_value_1'
                   ' ORDER BY "created_at" DESC LIMIT 10 OFFSET 20')
    assert params == {"filter_value_0": 200, "filter_value_1": "%api%"}
    assert list(params) == ["filter_value_0", "filter_value_1"] and type(params["filter_value_0"]) is int


@pytest.mark.parametrize("filters", [None, []])
def test_no_filters_no_where(filters):
    assert Base().build_select_query("t", None, filters) == ('SELECT * FROM "t"', {})


@pytest.mark.parametrize("match_type, operator", [
    (Match.eq, "="), (Match.ne, "!="), (Match.gt, ">"), (Match.lt, "<"), (Match.gte, ">="), (Match.lte, "<="),
    (Match.like, "LIKE"),
])
def test_each_match_type_writes_its_operator(match_type, operator):
    sql, _ = Base().build_select_query("t", filters=[flt("c", match_type, "v")])
    assert sql == f'SELECT * FROM "t" WHERE "c" {operator} :filter_value_0'
    assert Base().get_operator(match_type) == operator


def test_filters_are_named_in_order_and_joined_by_and():
    values = [object(), 7, "x"]
    filters = [Duck(column_name=f"c{i}", match_type=Match.gt, match_value=v) for i, v in enumerate(values)]
    sql, params = Base().build_select_query("t", filters=filters)
    assert sql == ('SELECT * FROM "t" WHERE "c0" > :filter_value_0 AND "c1" > :filter_value_1'
                   ' AND "c2" > :filter_value_2')
    assert list(params) == ["filter_value_0", "filter_value_1", "filter_value_2"]
    assert all(params[f"filter_value_{i}"] is v for i, v in enumerate(values))  # the values themselves


def test_many_filters_keep_counting():
    filters = [flt(f"c{i}", Match.eq, i) for i in range(40)]
    sql, params = Base().build_select_query("t", filters=filters)
    assert params == {f"filter_value_{i}": i for i in range(40)}
    assert sql.count(" AND ") == 39 and sql.endswith('"c39" = :filter_value_39')


@pytest.mark.parametrize("value, pattern", [("api", "%api%"), (5, "%5%"), (True, "%True%"), ("", "%%")])
@pytest.mark.parametrize("use_ilike, operator", [(False, "LIKE"), (True, "ILIKE")])
def test_like_binds_the_text_between_percent_signs(value, pattern, use_ilike, operator):
    builder = Base()
    builder.use_ilike = use_ilike
    sql, params = builder.build_select_query("t", filters=[flt("c", Match.like, value)])
    assert sql == f'SELECT * FROM "t" WHERE "c" {operator} :filter_value_0'
    assert params == {"filter_value_0": pattern}


@pytest.mark.parametrize("cls, operator", [(c, "ILIKE" if c is PostgreSQLQueryBuilder else "LIKE") for c in DIALECTS])
def test_like_operator_per_dialect(cls, operator):
    sql, _ = cls().build_select_query("t", filters=[flt("c", Match.like, "x")])
    assert f" {operator} :filter_value_0" in sql


def test_like_does_not_ask_get_operator():
    class NoOperators(Base):
        def get_operator(self, match_type):
            raise AssertionError("asked")

    sql, _ = NoOperators().build_select_query("t", filters=[flt("c", Match.like, "x")])
    assert sql == 'SELECT * FROM "t" WHERE "c" LIKE :filter_value_0'


@pytest.mark.parametrize("sorting, order_by", [
    (srt("a", "desc"), ' ORDER BY "a" DESC'),
    ([srt("a", "desc")], ' ORDER BY "a" DESC'),
    ([srt("a", "desc"), srt("b")], ' ORDER BY "a" DESC, "b" ASC'),
    ((srt("a"), srt("b", "desc")), ' ORDER BY "a" ASC, "b" DESC'),
    (iter([srt("a")]), ' ORDER BY "a" ASC'),
    ([], ""),
    (None, ""),
    # An iterator is truthy even when it yields nothing: no empty ORDER BY.
    (iter([]), ""),
], ids=["record", "list", "two", "tuple", "iterator", "empty", "none", "empty-iterator"])
def test_sorting_forms(sorting, order_by):
    assert Base().build_select_query("t", sorting) == ('SELECT * FROM "t"' + order_by, {})


@pytest.mark.parametrize("direction", ["ASC", "DESC", "asc", "Desc", "dEsC"])
def test_sort_direction_is_written_as_given(direction):
    sql, _ = Base().build_select_query("t", [duck_sort("a", direction)])
    assert sql == f'SELECT * FROM "t" ORDER BY "a" {direction}'


@pytest.mark.parametrize("direction", ["ASC; DROP TABLE t", "", "ASCENDING", "DESC -- x", " ASC", "up", 1])
def test_any_other_sort_direction_is_refused(direction):
    with pytest.raises(ValueError, match="ASC or DESC") as raised:
        Base().build_select_query("t", [srt("ok"), duck_sort("a", direction)])
    assert repr(direction) in str(raised.value)


# --- Paging ----------------------------------------------------------------------------------

@pytest.mark.parametrize("limit, offset, tail", [
    (10, 20, " LIMIT 10 OFFSET 20"), (10, None, " LIMIT 10"), (None, 5, " OFFSET 5"), (None, None, ""),
    (0, 0, " LIMIT 0 OFFSET 0"), (2.9, None, " LIMIT 2"), (True, None, " LIMIT 1"), (None, 10**30, f" OFFSET {10**30}"),
])
def test_base_paging(limit, offset, tail):
    assert Base().build_select_query("t", None, None, limit, offset)[0] == 'SELECT * FROM "t"' + tail
    assert PostgreSQLQueryBuilder().add_pagination("Q", limit, offset) == "Q" + tail


def test_base_paging_off_ignores_limit_and_offset():
    builder = Base()
    builder.supports_limit_offset = False
    assert builder.build_select_query("t", None, None, 10, 20)[0] == 'SELECT * FROM "t"'
    query = "SELECT 1"
    assert builder.add_pagination(query, 10, 20) is query


@pytest.mark.parametrize("limit, offset, tail", [
    (10, 20, " LIMIT 10 OFFSET 20"), (10, None, " LIMIT 10"), (None, None, ""), (0, 0, " LIMIT 0 OFFSET 0"),
    # MySQL and MariaDB refuse OFFSET without LIMIT; the largest LIMIT is their "all rows".
    (None, 20, " LIMIT 18446744073709551615 OFFSET 20"), (None, 0, " LIMIT 18446744073709551615 OFFSET 0"),
])
def test_mysql_paging(limit, offset, tail):
    builder = MySQLQueryBuilder()
    assert builder.build_select_query("t", None, None, limit, offset)[0] == "SELECT * FROM `t`" + tail
    assert builder.add_pagination("Q", limit, offset) == "Q" + tail
    builder.supports_limit_offset = False
    assert builder.add_pagination("Q", limit, offset) == "Q"


@pytest.mark.parametrize("limit, offset, tail", [
    (10, 20, " OFFSET 20 ROWS FETCH NEXT 10 ROWS ONLY"),
    (None, 20, " OFFSET 20 ROWS"),
    # FETCH is allowed only after OFFSET.
    (10, None, " OFFSET 0 ROWS FETCH NEXT 10 ROWS ONLY"),
    (0, 0, " OFFSET 0 ROWS FETCH NEXT 0 ROWS ONLY"),
    (None, None, ""),
])
def test_mssql_paging(limit, offset, tail):
    builder = MSSQLQueryBuilder()
    sorted_sql = builder.build_select_query("t", srt("id"), None, limit, offset)[0]
    assert sorted_sql == "SELECT * FROM [t] ORDER BY [id] ASC" + tail
    # OFFSET is allowed only after ORDER BY: an unsorted page sorts by nothing in particular.
    unsorted = builder.build_select_query("t", None, None, limit, offset)[0]
    assert unsorted == "SELECT * FROM [t]" + (" ORDER BY (SELECT NULL)" + tail if tail else "")
    builder.supports_limit_offset = False  # not MSSQL's concern
    assert builder.build_select_query("t", srt("id"), None, limit, offset)[0] == sorted_sql


@pytest.mark.parametrize("query, has_order", [
    ("SELECT * FROM [t] ORDER BY [a] ASC", True),
    ("select * from t order\n by a", True),
    ("SELECT * FROM [x ORDER BY y]", False),
    ("SELECT * FROM [x]] ORDER BY y]", False),
    ("SELECT * FROM t WHERE a = 'ORDER BY'", False),
    ("SELECT * FROM t WHERE a = 'it''s ORDER BY'", False),
    ('SELECT * FROM "ORDER BY"', False),
    ("SELECT ROW_NUMBER() OVER (ORDER BY a) FROM t", False),
    ("SELECT * FROM t /* ORDER BY a */", False),
    ("SELECT * FROM t -- ORDER BY a\n", False),
    ("SELECT * FROM t ORDERBY", False),
    ("SELECT * FROM t WHERE x_order BY", False),
])
def test_mssql_paging_finds_the_query_own_order_by(query, has_order):
    paged = MSSQLQueryBuilder().add_pagination(query, 5, None)
    added = ("" if has_order else "ORDER BY (SELECT NULL) ") + "OFFSET 0 ROWS FETCH NEXT 5 ROWS ONLY"
    assert paged == query + ("\n" if "--" in query else " ") + added


def oracle_page(inner, upper, lower):
    bound = f") a WHERE ROWNUM <= {upper}" if upper is not None else ") a"
    return ("\n" + " " * 16 + "SELECT * FROM (\n" + " " * 20 + "SELECT a.*, ROWNUM rnum FROM (\n"
            + " " * 24 + inner + "\n" + " " * 20 + bound + "\n" + " " * 16 + f") WHERE rnum > {lower}\n" + " " * 12)


@pytest.mark.parametrize("cls", ORACLE_LIKE)
@pytest.mark.parametrize("limit, offset, bounds", [
    (10, 20, (30, 20)), (10, 0, (10, 0)), (0, 5, (5, 5)),
    # One bound alone pages too: a limit counts from row 0, an offset has no upper bound.
    (10, None, (10, 0)), (None, 20, (None, 20)),
    (None, None, None),
])
def test_oracle_paging(cls, limit, offset, bounds):
    builder = cls()
    inner = "SELECT * FROM logs WHERE status = :filter_value_0 ORDER BY id DESC"
    sql, params = builder.build_select_query("logs", srt("id", "desc"), [flt("status", Match.eq, 1)], limit, offset)
    assert sql == (inner if bounds is None else oracle_page(inner, *bounds))
    assert params == {"filter_value_0": 1}
    builder.supports_limit_offset = True  # not consulted
    assert builder.add_pagination("Q", limit, offset) == ("Q" if bounds is None else oracle_page("Q", *bounds))


@pytest.mark.parametrize("cls", [Base] + DIALECTS)
@pytest.mark.parametrize("limit, offset, message", [
    (-1, None, "limit must not be negative, got -1"),
    (None, -5, "offset must not be negative, got -5"),
    (-1, -5, "limit must not be negative, got -1"),
    (5, -5, "offset must not be negative, got -5"),
    (-1.5, 0, "limit must not be negative, got -1"),
    (0, -(10**30), f"offset must not be negative, got {-(10**30)}"),
])
@pytest.mark.parametrize("supports_limit_offset", [True, False])
def test_a_negative_bound_is_refused_on_every_paging_path(cls, limit, offset, message, supports_limit_offset):
    builder = cls()
    builder.supports_limit_offset = supports_limit_offset
    for page in (lambda: builder.add_pagination("SELECT 1", limit, offset),
                 lambda: builder.build_select_query("t", srt("id"), None, limit, offset)):
        with pytest.raises(ValueError, match=f"^{re.escape(message)}$"):
            page()


@pytest.mark.parametrize("cls", [Base] + DIALECTS)
def test_a_bound_that_converts_to_zero_is_not_negative(cls):
    assert cls().add_pagination("Q", -0.5, -0.9) == cls().add_pagination("Q", 0, 0)


@pytest.mark.parametrize("cls, query, limit, offset, paged", [
    (Base, "SELECT * FROM t -- every row", 10, 0, "SELECT * FROM t -- every row\nLIMIT 10 OFFSET 0"),
    (PostgreSQLQueryBuilder, "SELECT 1 --", None, 3, "SELECT 1 --\nOFFSET 3"),
    (MySQLQueryBuilder, "SELECT * FROM t # every row", 10, 0, "SELECT * FROM t # every row\nLIMIT 10 OFFSET 0"),
    (MySQLQueryBuilder, "SELECT * FROM t -- every row", None, 3,
     "SELECT * FROM t -- every row\nLIMIT 18446744073709551615 OFFSET 3"),
    (MSSQLQueryBuilder, "SELECT * FROM t -- every row", 10, None,
     "SELECT * FROM t -- every row\nORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 10 ROWS ONLY"),
    (MSSQLQueryBuilder, "SELECT * FROM t ORDER BY a -- newest first", None, 5,
     "SELECT * FROM t ORDER BY a -- newest first\nOFFSET 5 ROWS"),
    # Looked for anywhere: inside a literal it costs a line break.
    (PostgreSQLQueryBuilder, "SELECT '--' FROM t", 1, None, "SELECT '--' FROM t\nLIMIT 1"),
    # "#" marks a comment in MySQL only.
    (PostgreSQLQueryBuilder, "SELECT '#' FROM t", 1, None, "SELECT '#' FROM t LIMIT 1"),
    (MSSQLQueryBuilder, "SELECT * FROM #recent", 1, None,
     "SELECT * FROM #recent ORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 1 ROWS ONLY"),
])
def test_paging_after_a_line_comment_starts_on_a_new_line(cls, query, limit, offset, paged):
    assert cls().add_pagination(query, limit, offset) == paged


@pytest.mark.parametrize("cls, table, sql", [
    (PostgreSQLQueryBuilder, "a--b", 'SELECT * FROM "a--b"\nLIMIT 1'),
    (MySQLQueryBuilder, "a#b", "SELECT * FROM `a#b`\nLIMIT 1"),
    (MSSQLQueryBuilder, "a--b", "SELECT * FROM [a--b]\nORDER BY (SELECT NULL) OFFSET 0 ROWS FETCH NEXT 1 ROWS ONLY"),
])
def test_a_built_query_holding_a_comment_marker_pages_on_a_new_line(cls, table, sql):
    assert cls().build_select_query(table, limit=1)[0] == sql


@pytest.mark.parametrize("cls", ORACLE_LIKE)
def test_oracle_wrapper_lines_follow_a_trailing_line_comment(cls):
    query = "SELECT * FROM logs ORDER BY id -- newest last"
    paged = cls().add_pagination(query, 10, 20)
    assert paged == oracle_page(query, 30, 20)
    lines = paged.split("\n")
    after = lines[lines.index(" " * 24 + query) + 1:]
    assert [line.strip() for line in after] == [") a WHERE ROWNUM <= 30", ") WHERE rnum > 20", ""]


OPEN_COMMENTS = [
    (PostgreSQLQueryBuilder, "SELECT * FROM t /* every row"),
    # PostgreSQL and T-SQL nest block comments; MySQL and Oracle do not.
    (PostgreSQLQueryBuilder, "SELECT 1 /* a /* b */"),
    (MySQLQueryBuilder, "SELECT 1 /*! 1 +"),
    (MySQLQueryBuilder, "SELECT 1 /* a"),
    (MSSQLQueryBuilder, "SELECT 1 /* a /* b */"),
    (OracleQueryBuilder, "SELECT 1 FROM dual /* a"),
    (TiberoQueryBuilder, "SELECT 1 FROM dual /* a"),
]
CLOSED_COMMENTS = [
    (PostgreSQLQueryBuilder, "SELECT '/*' FROM t"),
    (PostgreSQLQueryBuilder, "SELECT $$/*$$ FROM t"),
    (PostgreSQLQueryBuilder, "SELECT 1 -- /*"),
    (MySQLQueryBuilder, "SELECT 1 /* a /* b */"),
    (MySQLQueryBuilder, "SELECT '\\'/*'"),
    (MSSQLQueryBuilder, "SELECT [/*] FROM t"),
    (OracleQueryBuilder, "SELECT 1 FROM dual /* a /* b */"),
    (OracleQueryBuilder, "SELECT q'[/*]' FROM dual"),
]


@pytest.mark.parametrize("cls, query", OPEN_COMMENTS)
def test_a_query_ending_inside_an_open_block_comment_is_refused(cls, query):
    with pytest.raises(ValueError, match=r"^The query ends inside a /\* \.\.\. \*/ comment that is never closed"):
        cls().add_pagination(query, 10, 20)
    assert cls().add_pagination(query, None, None) is query  # nothing added, nothing to refuse


@pytest.mark.parametrize("cls, query", CLOSED_COMMENTS)
def test_a_closed_or_quoted_comment_opener_pages_as_usual(cls, query):
    stand_in = "\x01 --" if "--" in query else "\x01"
    expected = cls().add_pagination(stand_in, 10, 20).replace(stand_in, query)
    assert cls().add_pagination(query, 10, 20) == expected


def test_a_built_query_ending_inside_an_open_comment_is_refused():
    class Commented(PostgreSQLQueryBuilder):
        def quote_identifier(self, identifier):
            return identifier + " /* note"

    with pytest.raises(ValueError, match="never closed"):
        Commented().build_select_query("t", limit=1)
    assert Commented().build_select_query("t")[0] == "SELECT * FROM t /* note"


# --- Identifiers ---------------------------------------------------------------------------------

@pytest.mark.parametrize("cls, name, quoted", [
    (Base, "t", '"t"'), (Base, 'a"b', '"a""b"'), (Base, "x.y", '"x.y"'), (Base, 'x"; DROP TABLE t; --', '"x""; DROP TABLE t; --"'),
    (PostgreSQLQueryBuilder, "ünï", '"ünï"'), (PostgreSQLQueryBuilder, "日志", '"日志"'),
    (MySQLQueryBuilder, "a`b", "`a``b`"), (MySQLQueryBuilder, 'a"b', '`a"b`'),
    (MSSQLQueryBuilder, "t", "[t]"), (MSSQLQueryBuilder, "a]b", "[a]]b]"), (MSSQLQueryBuilder, "a[b", "[a[b]"),
    (OracleQueryBuilder, "LOGS", "LOGS"), (OracleQueryBuilder, "s.t_1$#", "s.t_1$#"),
    (TiberoQueryBuilder, "a.b.c9", "a.b.c9"),
])
def test_quote_identifier(cls, name, quoted):
    builder = cls()
    assert builder.quote_identifier(name) == quoted
    assert builder.build_select_query(name)[0] == "SELECT * FROM " + quoted


def test_a_multi_character_quote_is_doubled_as_a_whole():
    builder = Base()
    builder.identifier_quote = "<>"
    assert builder.quote_identifier("a<>b<c") == "<>a<><>b<c<>"


BAD_BARE_NAMES = ["a b", "1abc", "_x", "", "a..b", ".a", "a.", "a-b", "a;DROP TABLE x", 'a"', "x)", "ä", "a\n",
                  "a:b", "$a", "a.1b"]


def name_places(builder, name):
    """Every place where a builder quotes a name: each a call that writes `name` there."""
    return [
        lambda: builder.quote_identifier(name),
        lambda: builder.build_select_query(name),
        lambda: builder.build_select_query("t", filters=[flt(name, Match.eq, 1)]),
        lambda: builder.build_select_query("t", sorting=srt(name)),
    ]


@pytest.mark.parametrize("cls", ORACLE_LIKE)
@pytest.mark.parametrize("name", BAD_BARE_NAMES)
def test_a_bare_name_must_be_a_plain_identifier(cls, name):
    for place in name_places(cls(), name):
        with pytest.raises(ValueError) as raised:
            place()
        assert repr(name) in str(raised.value)


@pytest.mark.parametrize("cls", [Base] + DIALECTS)
@pytest.mark.parametrize("name, why", [("", "it is empty"), ("a\x00b", "it holds a NUL character"),
                                       ("\x00", "it holds a NUL character")])
def test_an_empty_name_or_one_with_a_nul_is_refused(cls, name, why):
    for place in name_places(cls(), name):
        with pytest.raises(ValueError, match=f"^Identifier {re.escape(repr(name))} cannot be written: {why}$"):
            place()


def test_the_bare_name_check_holds_for_any_builder_with_an_empty_quote():
    builder = PostgreSQLQueryBuilder()
    builder.identifier_quote = ""
    assert builder.build_select_query("plain_name")[0] == "SELECT * FROM plain_name"
    with pytest.raises(ValueError):
        builder.build_select_query("t; DROP TABLE t")


@pytest.mark.parametrize("cls", [Base, MySQLQueryBuilder, MSSQLQueryBuilder])
@pytest.mark.parametrize("name", ["x :filter_value_0", "x\\:filter_value_0", "a:b"])
def test_a_colon_never_reaches_a_quoted_name(cls, name):
    # The caller's binder reads ':name' anywhere in the text, quoted names included.
    with pytest.raises(ValueError) as raised:
        cls().build_select_query(name)
    assert repr(name) in str(raised.value)
    with pytest.raises(ValueError):
        cls().build_select_query("t", filters=[flt(name, Match.eq, 1)])


# --- Overrides and attributes read at each call -------------------------------------------------

def test_attributes_are_read_at_each_call():
    builder = Base()
    f = [flt("c", Match.like, "v")]
    builder.identifier_quote = "`"
    builder.use_ilike = True
    assert builder.build_select_query("t", None, f, 1)[0] == "SELECT * FROM `t` WHERE `c` ILIKE :filter_value_0 LIMIT 1"
    builder.supports_limit_offset = 0  # any false value
    builder.use_ilike = []
    assert builder.build_select_query("t", None, f, 1)[0] == "SELECT * FROM `t` WHERE `c` LIKE :filter_value_0"


def test_python_overrides_take_effect_inside_the_shared_algorithm():
    class Custom(PostgreSQLQueryBuilder):
        def quote_identifier(self, identifier):
            return "<" + super().quote_identifier(identifier) + ">"

        def get_operator(self, match_type):
            return "~" + super().get_operator(match_type)

        def add_pagination(self, query, limit, offset):
            return f"{query} PAGE({limit},{offset})"

    sql, params = Custom().build_select_query("t", [srt("s")], [flt("c", Match.eq, 1), flt("d", Match.like, 2)], 3)
    assert sql == ('SELECT * FROM <"t"> WHERE <"c"> ~= :filter_value_0 AND <"d"> ILIKE :filter_value_1'
                   ' ORDER BY <"s"> ASC PAGE(3,None)')
    assert params == {"filter_value_0": 1, "filter_value_1": "%2%"}


def test_a_quote_override_returning_a_non_str_is_written_as_its_text():
    class Numbered(Base):
        def quote_identifier(self, identifier):
            return len(identifier)

    assert Numbered().build_select_query("four", [srt("ab")])[0] == "SELECT * FROM 4 ORDER BY 2 ASC"


def test_an_instance_attribute_shadows_the_method():
    builder = MSSQLQueryBuilder()
    builder.quote_identifier = lambda identifier: identifier.upper()
    builder.add_pagination = lambda query, limit, offset: query + "!"
    assert builder.build_select_query("t", srt("a"), None, 1)[0] == "SELECT * FROM T ORDER BY A ASC!"
    del builder.quote_identifier, builder.add_pagination
    assert builder.build_select_query("t", srt("a"), None, 1)[0] == (
        "SELECT * FROM [t] ORDER BY [a] ASC OFFSET 0 ROWS FETCH NEXT 1 ROWS ONLY")


def _quote_changed(builder):
    builder.identifier_quote = "`"


def _paging_off(builder):
    builder.supports_limit_offset = False


def _class_paging_changed(builder):
    type(builder).add_pagination = lambda self, query, limit, offset: query + " -- paged"


def _base_quote_changed(builder):
    DBQueryBuilder.quote_identifier = lambda self, identifier: identifier.upper()


@pytest.mark.parametrize("change, second", [
    (_quote_changed, "SELECT * FROM `logs` LIMIT 5"),
    (_paging_off, 'SELECT * FROM "logs"'),
    (_class_paging_changed, 'SELECT * FROM "logs" -- paged'),
    (_base_quote_changed, "SELECT * FROM LOGS LIMIT 5"),
])
def test_a_change_between_two_builds_of_one_builder_is_seen(change, second):
    # Builds may remember what they found on an unchanged builder; any change
    # to the instance, its class or a base class must end that.
    cls = type("Changing", (PostgreSQLQueryBuilder,), {})
    saved = vars(DBQueryBuilder)["quote_identifier"]
    builder = cls()
    try:
        for _ in range(2):
            assert builder.build_select_query("logs", limit=5)[0] == 'SELECT * FROM "logs" LIMIT 5'
        change(builder)
        assert builder.build_select_query("logs", limit=5)[0] == second
    finally:
        DBQueryBuilder.quote_identifier = saved


class Hook:
    """A match value whose text, computed mid-build for LIKE, runs `action` first."""

    def __init__(self, action):
        self.action = action

    def __format__(self, spec):
        self.action()
        return "v"


def like_hook(column, action, like=Match.like):
    return Duck(column_name=column, match_type=like, match_value=Hook(action))


def test_changes_made_during_a_build_are_seen_by_the_rest_of_it(monkeypatch):
    builder = Base()
    sql, _ = builder.build_select_query(
        "t", [srt("s")], [like_hook("a", lambda: setattr(builder, "identifier_quote", "`")), flt("b", Match.eq, 1)])
    assert sql == 'SELECT * FROM "t" WHERE `a` LIKE :filter_value_0 AND `b` = :filter_value_1 ORDER BY `s` ASC'

    class Later(Base):
        pass

    def override():
        Later.quote_identifier = lambda self, name: name.upper()
        Later.get_operator = lambda self, match_type: "<op>"

    sql, _ = Later().build_select_query("t", None, [flt("x", Match.gt, 0), like_hook("a", override),
                                                    flt("b", Match.gt, 1)])
    assert sql == ('SELECT * FROM "t" WHERE "x" > :filter_value_0 AND A LIKE :filter_value_1'
                   ' AND B <op> :filter_value_2')

    class Renamed:
        eq, ne, gt, lt, gte, lte, like = "E", "N", "G", "L", "GE", "LE", "K"

    rebind = lambda: monkeypatch.setattr(dialectory, "InferenceDatabaseRecordsMatchType", Renamed)  # noqa: E731
    sql, params = Base().build_select_query("t", None, [
        flt("a", Match.gt, 1), like_hook("b", rebind), Duck(column_name="c", match_type="K", match_value=2),
        Duck(column_name="d", match_type="G", match_value=3)])
    assert sql == ('SELECT * FROM "t" WHERE "a" > :filter_value_0 AND "b" LIKE :filter_value_1'
                   ' AND "c" LIKE :filter_value_2 AND "d" > :filter_value_3')
    assert params == {"filter_value_0": 1, "filter_value_1": "%v%", "filter_value_2": "%2%", "filter_value_3": 3}

    # A class attribute of the enumeration changing mid-build.
    retarget = lambda: setattr(Renamed, "gt", "GT")  # noqa: E731
    with pytest.raises(KeyError) as raised:
        Base().build_select_query("t", None, [Duck(column_name="a", match_type="G", match_value=1),
                                              like_hook("b", retarget, like="K"),
                                              Duck(column_name="c", match_type="G", match_value=1)])
    assert raised.value.args == ("G",) and Renamed.gt == "GT"


def test_another_dialects_method_can_be_borrowed():
    class Borrowing(PostgreSQLQueryBuilder):
        add_pagination = OracleQueryBuilder.add_pagination

    assert Borrowing().build_select_query("t", None, None, 1, 2)[0] == oracle_page('SELECT * FROM "t"', 3, 2)


# --- Operators ---------------------------------------------------------------------------------

def test_get_operator_looks_up_by_equality():
    builder = Base()
    assert builder.get_operator("gte") == ">="  # a text equal to a member finds its entry
    with pytest.raises(KeyError) as raised:
        builder.get_operator("approximately")
    assert raised.value.args == ("approximately",)
    with pytest.raises(TypeError):
        builder.get_operator([])  # unhashable


def test_an_unknown_match_type_in_a_filter_raises_key_error():
    with pytest.raises(KeyError):
        Base().build_select_query("t", filters=[Duck(column_name="c", match_type="between", match_value=1)])


def test_get_operator_reads_the_enumeration_at_each_call(monkeypatch):
    class Other:
        eq, ne, gt, lt, gte, lte, like = "E", "N", "G", "L", "GE", "LE", "K"

    monkeypatch.setattr(dialectory, "InferenceDatabaseRecordsMatchType", Other)
    assert Base().get_operator("GE") == ">="
    sql, params = Base().build_select_query("t", filters=[Duck(column_name="c", match_type="K", match_value="v")])
    assert (sql, params) == ('SELECT * FROM "t" WHERE "c" LIKE :filter_value_0', {"filter_value_0": "%v%"})


def test_the_sorting_record_class_is_read_at_each_call(monkeypatch):
    class Sort:
        def __init__(self, column_name, order_type):
            self.column_name, self.order_type = column_name, order_type

    one = Sort("a", Order.desc)
    builder = Base()
    # Not the record class: iterated as a sequence of keys, which it is not.
    for _ in range(2):
        with pytest.raises(TypeError):
            builder.build_select_query("t", one)
    monkeypatch.setattr(dialectory, "InferenceDatabaseRecordsSorting", Sort)
    assert builder.build_select_query("t", one)[0] == 'SELECT * FROM "t" ORDER BY "a" DESC'
    monkeypatch.delattr(dialectory, "InferenceDatabaseRecordsSorting")
    with pytest.raises(NameError, match="InferenceDatabaseRecordsSorting"):
        builder.build_select_query("t", one)


# --- Arguments and failures ----------------------------------------------------------------------

def _incorrect(param, expected, got):
    return f"^Argument '{param}' has incorrect type \\(expected {expected}, got {got}\\)$"


@pytest.mark.parametrize("call, message", [
    (lambda b: b.build_select_query(None), _incorrect("table", "str", "NoneType")),
    (lambda b: b.build_select_query(DatabaseType.mysql), _incorrect("table", "str", "DatabaseType")),
    (lambda b: b.build_select_query("t", None, ()), _incorrect("filters", "list", "tuple")),
    (lambda b: b.build_select_query("t", limit="10"), _incorrect("limit", "int", "str")),
    (lambda b: b.build_select_query("t", offset=[]), _incorrect("offset", "int", "list")),
    (lambda b: b.quote_identifier(b"t"), _incorrect("identifier", "str", "bytes")),
    (lambda b: b.add_pagination(None, 1, 2), _incorrect("query", "str", "NoneType")),
    (lambda b: b.validate_custom_query(1), _incorrect("query", "str", "int")),
    (lambda b: b.build_schema_query(None), _incorrect("table_name", "str", "NoneType")),
    (lambda b: b.build_select_query(), r"^build_select_query\(\) takes at least 2 positional arguments \(1 given\)$"),
    (lambda b: b.build_select_query("t", None, None, 1, 2, 3),
     r"^build_select_query\(\) takes at most 6 positional arguments \(7 given\)$"),
    (lambda b: b.add_pagination("q", 1), r"^add_pagination\(\) takes exactly 4 positional arguments \(3 given\)$"),
    (lambda b: b.build_select_query("t", tables=1), r"^build_select_query\(\) got an unexpected keyword argument 'tables'$"),
    (lambda b: b.build_select_query("t", table="t"),
     r"^build_select_query\(\) got multiple values for keyword argument 'table'$"),
])
def test_argument_checks(call, message):
    with pytest.raises(TypeError, match=message):
        call(PostgreSQLQueryBuilder())


def test_numbers_are_converted_and_keywords_accepted():
    sql, _ = Base().build_select_query(table="t", offset=3.99, limit=2.5, filters=None, sorting=None)
    assert sql == 'SELECT * FROM "t" LIMIT 2 OFFSET 3'


def test_a_column_name_that_is_no_text_is_refused_like_an_argument():
    with pytest.raises(TypeError, match=_incorrect("identifier", "str", "int")):
        Base().build_select_query("t", filters=[Duck(column_name=5, match_type=Match.eq, match_value=1)])


@pytest.mark.parametrize("record", [
    Duck(match_type=Match.eq, match_value=1), Duck(column_name="c", match_value=1),
    Duck(column_name="c", match_type=Match.eq),
])
def test_a_filter_without_a_field_raises_attribute_error(record):
    with pytest.raises(AttributeError):
        Base().build_select_query("t", filters=[record])


@pytest.mark.parametrize("sorting, error", [
    ([Duck(order_type=Duck(value="ASC"))], AttributeError),
    ([Duck(column_name="c")], AttributeError),
    ([Duck(column_name="c", order_type=object())], AttributeError),
    (5, TypeError),  # truthy and not iterable
])
def test_bad_sorting_raises(sorting, error):
    with pytest.raises(error):
        Base().build_select_query("t", sorting)


def test_each_call_returns_a_new_dict():
    builder = PostgreSQLQueryBuilder()
    f = [flt("c", Match.eq, 1)]
    first, second = builder.build_select_query("t", filters=f), builder.build_select_query("t", filters=f)
    assert first == second and first[1] is not second[1]
    first[1]["filter_value_0"] = 99
    assert builder.build_select_query("t", filters=f)[1] == {"filter_value_0": 1}


# --- Schema queries ----------------------------------------------------------------------------

def lines(*rows, closing=8):
    return "\n" + "".join(" " * spaces + text + "\n" for spaces, text in rows) + " " * closing


SCHEMA_QUERIES = {
    PostgreSQLQueryBuilder: lambda literal: lines(
        (12, "SELECT column_name, data_type, is_nullable"),
        (12, "FROM information_schema.columns"),
        (12, f"WHERE table_name = {literal}"),
        (12, "AND table_schema = ANY (current_schemas(false))"),
        (12, "ORDER BY ordinal_position")),
    MySQLQueryBuilder: lambda literal: lines(
        (12, "SELECT column_name, data_type,"),
        (19, "IF(is_nullable = 'YES', 'true', 'false') as is_nullable"),
        (12, "FROM information_schema.columns"),
        (12, f"WHERE table_name = {literal}"),
        (12, "AND table_schema = DATABASE()"),
        (12, "ORDER BY ordinal_position")),
    MSSQLQueryBuilder: lambda literal: lines(
        (12, "SELECT COLUMN_NAME AS column_name, DATA_TYPE AS data_type,"),
        (19, "CASE WHEN IS_NULLABLE = 'YES' THEN 'true' ELSE 'false' END AS is_nullable"),
        (12, "FROM INFORMATION_SCHEMA.COLUMNS"),
        (12, f"WHERE TABLE_NAME = N{literal}"),
        (12, "AND TABLE_SCHEMA = SCHEMA_NAME()"),
        (12, "ORDER BY ORDINAL_POSITION")),
    OracleQueryBuilder: lambda literal: lines(
        (12, "SELECT"), (16, "column_name,"), (16, "data_type,"), (16, "CASE"),
        (20, "WHEN nullable = 'Y' THEN 'true'"), (20, "ELSE 'false'"), (16, "END as is_nullable"),
        (12, "FROM all_tab_columns"),
        (12, f"WHERE table_name = UPPER({literal})"),
        (12, "ORDER BY column_id")),
}
SCHEMA_QUERIES[TiberoQueryBuilder] = SCHEMA_QUERIES[OracleQueryBuilder]


@pytest.mark.parametrize("cls", DIALECTS)
@pytest.mark.parametrize("name, literal, postgresql_literal, mysql_literal", [
    ("logs", "'logs'", "'logs'", "'logs'"),
    ("it's", "'it''s'", "'it''s'", "'it''s'"),
    # PostgreSQL: an escape literal, which reads the same whatever
    # standard_conforming_strings says, only where a backslash needs it.
    ("a\\b' OR '1'='1", "'a\\b'' OR ''1''=''1'", "E'a\\\\b'' OR ''1''=''1'", "'a\\\\b'' OR ''1''=''1'"),
    ("\\", "'\\'", "E'\\\\'", "'\\\\'"),
    ('x"; DROP TABLE t; --', "'x\"; DROP TABLE t; --'", "'x\"; DROP TABLE t; --'", "'x\"; DROP TABLE t; --'"),
])
def test_schema_query(cls, name, literal, postgresql_literal, mysql_literal):
    own = {PostgreSQLQueryBuilder: postgresql_literal, MySQLQueryBuilder: mysql_literal}
    assert cls().build_schema_query(name) == SCHEMA_QUERIES[cls](own.get(cls, literal))


# --- Tibero is Oracle -------------------------------------------------------------------------

def test_tibero_writes_what_oracle_writes():
    oracle, tibero = OracleQueryBuilder(), TiberoQueryBuilder()
    assert isinstance(tibero, OracleQueryBuilder)
    args = ("LOGS", [srt("ID", "desc")], [flt("A", Match.like, 1), flt("B", Match.ne, "x")], 5, 7)
    assert tibero.build_select_query(*args) == oracle.build_select_query(*args)
    assert tibero.build_schema_query("logs") == oracle.build_schema_query("logs")
    assert tibero.add_pagination("Q", 1, 2) == oracle.add_pagination("Q", 1, 2)
    for query in ("SELECT q'[;]' FROM dual", "SELECT 1 FROM dual; DROP TABLE t"):
        assert tibero.validate_custom_query(query) is oracle.validate_custom_query(query)


# --- Factory -----------------------------------------------------------------------------------

def test_factory_layout():
    ns = vars(DBQueryBuilderFactory)
    assert DBQueryBuilderFactory.__bases__ == (object,)
    assert DBQueryBuilderFactory.__doc__ == "Factory for creating database-specific query builders"
    assert [k for k in ns if not k.startswith("__")] == ["_builders", "ConcreteQueryBuilder", "get_builder"]
    assert ns["__annotations__"] == {"_builders": "Dict[DatabaseType, BuilderType]"}
    assert list(ns["_builders"].items()) == [
        (DatabaseType.postgresql, PostgreSQLQueryBuilder), (DatabaseType.mysql, MySQLQueryBuilder),
        (DatabaseType.oracle, OracleQueryBuilder), (DatabaseType.mssql, MSSQLQueryBuilder),
        (DatabaseType.tibero, TiberoQueryBuilder)]
    assert ns["ConcreteQueryBuilder"] == dialectory.ConcreteQueryBuilder
    assert isinstance(ns["get_builder"], classmethod)
    assert DBQueryBuilderFactory.get_builder.__func__.__qualname__ == "DBQueryBuilderFactory.get_builder"


@pytest.mark.parametrize("db_type, cls", [
    (DatabaseType.postgresql, PostgreSQLQueryBuilder), (DatabaseType.mysql, MySQLQueryBuilder),
    (DatabaseType.oracle, OracleQueryBuilder), (DatabaseType.mssql, MSSQLQueryBuilder),
    (DatabaseType.tibero, TiberoQueryBuilder), ("mssql", MSSQLQueryBuilder), ("tibero", TiberoQueryBuilder),
])
def test_get_builder_makes_a_new_builder(db_type, cls):
    first, second = DBQueryBuilderFactory.get_builder(db_type), DBQueryBuilderFactory.get_builder(db_type=db_type)
    assert type(first) is cls and type(second) is cls and first is not second


@pytest.mark.parametrize("db_type, text", [("sqlite", "sqlite"), (None, "None"), (3, "3"), ("", "")])
def test_get_builder_refuses_an_unknown_type(db_type, text):
    with pytest.raises(ValueError) as raised:
        DBQueryBuilderFactory.get_builder(db_type)
    assert str(raised.value) == "Unsupported database type: " + text


def test_get_builder_reads_the_registry_of_the_class_it_is_called_on():
    class Only(DBQueryBuilderFactory):
        _builders = {"pg": PostgreSQLQueryBuilder, "off": None}

    assert type(Only.get_builder("pg")) is PostgreSQLQueryBuilder
    for missing in ("postgresql", "off"):  # not in this registry; or falsy there
        with pytest.raises(ValueError, match=f"^Unsupported database type: {missing}$"):
            Only.get_builder(missing)
    with pytest.raises(TypeError):
        DBQueryBuilderFactory.get_builder({})  # unhashable: the lookup's own error
    with pytest.raises(TypeError, match=r"^get_builder\(\) takes exactly 2 positional arguments \(1 given\)$"):
        DBQueryBuilderFactory.get_builder()


# --- Loading -----------------------------------------------------------------------------------

def test_the_module_initialises_once_per_process():
    out = python_output("""
        import sys
        import zelkor.inference_services.dialectory
        del sys.modules["zelkor.inference_services.dialectory"]
        try:
            import zelkor.inference_services.dialectory
        except RuntimeError as e:
            print(e)
    """)
    assert out.strip() == "Module 'dialectory' has already been imported. Re-initialisation is not supported."
