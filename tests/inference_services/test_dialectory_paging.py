"""Paging on each dialect: the forms, negative bounds, and queries that end
in a comment."""

import re

import pytest

from tests.support.builders import Base, DIALECTS, ORACLE_LIKE, oracle_page
from tests.support.query_records import flt, srt

from zelkor.inference_services.dialectory import (
    MSSQLQueryBuilder, MySQLQueryBuilder, OracleQueryBuilder, PostgreSQLQueryBuilder, TiberoQueryBuilder,
)
from zelkor.inference_services.schemas import InferenceDatabaseRecordsMatchType as Match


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
