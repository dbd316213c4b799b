"""validate_custom_query: one read-only query, read the way each dialect
reads SQL text, checked against tables of queries and against the dialects'
own parsers (PostgreSQL's through pglast, the others through sqlglot)."""

import collections
import importlib
import re

import pytest
from hypothesis import HealthCheck, given, settings

from tests.support.components import require
from tests.support.custom_queries import ACCEPTED, REFUSED, REFUSED_EVERYWHERE, TSQL_STATEMENT_WORDS, queries
from tests.support.query_records import flt, srt
from zelkor.inference_services.dialectory import (
    DBQueryBuilder,
    MSSQLQueryBuilder,
    MySQLQueryBuilder,
    OracleQueryBuilder,
    PostgreSQLQueryBuilder,
    TiberoQueryBuilder,
)

BUILDERS = {
    "postgresql": [PostgreSQLQueryBuilder],
    "mysql": [MySQLQueryBuilder],
    "mssql": [MSSQLQueryBuilder],
    "oracle": [OracleQueryBuilder, TiberoQueryBuilder],
}


def cases(table):
    return [
        pytest.param(cls, query, id=f"{cls.__name__}-{query[:40]!r}")
        for dialect, queries in table.items()
        for cls in BUILDERS[dialect]
        for query in queries
    ]


@pytest.mark.parametrize("cls, query", cases(ACCEPTED))
def test_accepted(cls, query):
    assert cls().validate_custom_query(query) is True


@pytest.mark.parametrize("cls, query", cases(REFUSED) + cases({d: REFUSED_EVERYWHERE for d in BUILDERS}))
def test_refused(cls, query):
    assert cls().validate_custom_query(query) is False


@pytest.mark.parametrize("dialect, other", [("postgresql", "mysql"), ("mysql", "oracle"), ("mssql", "postgresql")])
def test_the_lexical_forms_are_each_dialects_own(dialect, other):
    # Each dialect's table holds forms that another dialect reads differently
    # (dollar quotes, # comments, brackets, nested comments, q-quotes...).
    differ = [q for q in ACCEPTED[dialect] if not BUILDERS[other][0]().validate_custom_query(q)]
    assert differ


@pytest.mark.parametrize("query", [
    {},
    {"limit": 5},
    {"offset": 3},
    {"limit": 5, "offset": 3, "sorting": [srt("created_at", "desc"), srt("end", "asc")]},
    {"limit": 1, "filters": [flt("status", "eq", 200), flt("path", "like", "v1"), flt("select", "ne", 1)]},
])
def test_mssql_accepts_its_own_builders_paged_queries(query):
    builder = MSSQLQueryBuilder()
    sql, _ = builder.build_select_query("logs", **query)
    assert builder.validate_custom_query(sql) is True, sql


@pytest.mark.parametrize("word", [w for group in TSQL_STATEMENT_WORDS.values() for w in group])
@pytest.mark.parametrize("template", [
    "SELECT a FROM t {} x", "SELECT a FROM t WHERE b = 1\n{}", "SELECT CASE WHEN a = 1 THEN 2 END AS c FROM t\n{} x",
])
def test_mssql_refuses_every_statement_word_that_would_start_a_second_statement(word, template):
    query = template.format(word)
    assert MSSQLQueryBuilder().validate_custom_query(query) is False
    assert MSSQLQueryBuilder().validate_custom_query(template.format(word.lower())) is False
    assert MSSQLQueryBuilder().validate_custom_query(template.format(f"[{word}]")) is True


class Base(DBQueryBuilder):
    def build_schema_query(self, table_name):
        return table_name


@pytest.mark.parametrize("cls, query, ok", [
    # The base check counts the identifier quote and nothing else; each
    # dialect builds on it.
    (Base, 'SELECT "a", "b', False), (Base, 'SELECT "a"', True), (Base, "SELECT 1", True),
    (PostgreSQLQueryBuilder, 'SELECT "a', False), (PostgreSQLQueryBuilder, 'SELECT "a" FROM "t"', True),
    (MySQLQueryBuilder, "SELECT `a`, `b", False), (MySQLQueryBuilder, "SELECT `a` FROM `t`", True),
    (MSSQLQueryBuilder, "SELECT [a], [b] FROM [t]", True), (MSSQLQueryBuilder, "SELECT [a], [b FROM t]]", False),
])
def test_quote_balance(cls, query, ok):
    assert cls().validate_custom_query(query) is ok


def test_the_base_check_counts_the_current_quote_text():
    builder = MySQLQueryBuilder()
    builder.identifier_quote = '"'
    assert builder.validate_custom_query('SELECT "a') is False  # the base check, on the new quote
    builder = PostgreSQLQueryBuilder()
    builder.identifier_quote = "`"
    assert builder.validate_custom_query("SELECT `a") is False
    assert builder.validate_custom_query('SELECT "a') is False  # its own double-quote count still applies
    builder = OracleQueryBuilder()
    builder.identifier_quote = "'"
    assert builder.validate_custom_query("SELECT q'[it's]' FROM dual") is False  # three quotes


@pytest.mark.parametrize("quote", [True, 5, b"`"])
def test_a_quote_that_is_no_str_is_refused_as_str_count_refuses_it(quote):
    builder = MySQLQueryBuilder()
    builder.identifier_quote = quote
    with pytest.raises(TypeError) as python:
        "SELECT 1".count(quote)
    with pytest.raises(TypeError) as native:
        builder.validate_custom_query("SELECT 1")
    assert native.value.args == python.value.args


# --- Against the dialects' own parsers ------------------------------------------
#
# Generated queries (tests/support/custom_queries.py): whenever the check
# says True, the dialect's parser must see one plain query and nothing that
# writes. What the parser cannot read is skipped and counted.


def run_property(dialect, cls, judge, capsys):
    """Checks every accepted query with `judge(query)`, which returns why it
    skipped a query the parser cannot read, else None; reports the counts."""
    seen = collections.Counter()

    @settings(max_examples=400, deadline=None, database=None,
              suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])
    @given(query=queries(dialect))
    def run(query):
        seen["examples"] += 1
        if not cls().validate_custom_query(query):
            return
        seen["accepted"] += 1
        seen[judge(query) or "checked"] += 1

    run()
    with capsys.disabled():
        print(f"\n{cls.__name__} against its parser: {dict(seen)}")
    # A generator whose queries are all refused would prove nothing.
    assert seen["checked"] >= 20, seen


def import_or_require(name):
    try:
        return importlib.import_module(name)
    except ImportError:
        require(name, f"pip install {name} (requirements/test.txt)")


def pglast_nodes(node):
    """Every node of a pglast tree."""
    pglast = importlib.import_module("pglast")
    stack = [node]
    while stack:
        n = stack.pop()
        if isinstance(n, (list, tuple)):
            stack.extend(n)
        elif isinstance(n, pglast.ast.Node):
            yield n
            stack.extend(getattr(n, name) for name in type(n).__slots__)


def test_postgresql_against_pglast(capsys):
    pglast = import_or_require("pglast")
    writers = (pglast.ast.InsertStmt, pglast.ast.UpdateStmt, pglast.ast.DeleteStmt, pglast.ast.MergeStmt)

    def judge(query):
        try:
            statements = pglast.parse_sql(query)
        except pglast.parser.ParseError:
            return "skipped: ParseError"
        assert len(statements) == 1, query
        assert isinstance(statements[0].stmt, pglast.ast.SelectStmt), query
        for node in pglast_nodes(statements[0].stmt):
            assert not isinstance(node, writers), query  # a data-modifying WITH among them
            assert not (isinstance(node, pglast.ast.SelectStmt) and node.intoClause), query
            # FOR UPDATE / SHARE takes row locks: a write as far as a READ ONLY transaction goes.
            assert not (isinstance(node, pglast.ast.SelectStmt) and node.lockingClause), query
        return None

    run_property("postgresql", PostgreSQLQueryBuilder, judge, capsys)


@pytest.mark.parametrize("dialect, read, cls", [
    ("mysql", "mysql", MySQLQueryBuilder), ("mssql", "tsql", MSSQLQueryBuilder),
    ("oracle", "oracle", OracleQueryBuilder),
])
def test_against_sqlglot(dialect, read, cls, capsys):
    sqlglot = import_or_require("sqlglot")
    exp = sqlglot.exp
    # A locking read (FOR SHARE, LOCK IN SHARE MODE) counts as a write.
    writers = (exp.Insert, exp.Update, exp.Delete, exp.Merge, exp.Create, exp.Drop, exp.Alter, exp.Command, exp.Lock)

    def judge(query):
        if read == "mysql" and re.search(r"/\*[Mm]?!", query):
            return "skipped: sqlglot reads /*! ... */ as a comment, MySQL runs it"
        try:
            # A trailing comment after ";" comes back as a statement-less Semicolon.
            trees = [tree for tree in sqlglot.parse(query, read=read)
                     if tree is not None and not isinstance(tree, exp.Semicolon)]
        except (sqlglot.errors.ParseError, sqlglot.errors.TokenError) as error:
            return f"skipped: {type(error).__name__}"
        assert len(trees) == 1, query
        tree = trees[0]
        # A parenthesised query, which sqlglot also reads with an alias after it.
        while isinstance(tree, (exp.Subquery, exp.Alias)):
            tree = tree.this
        assert tree.find(exp.Into) is None, query
        assert tree.find(*writers) is None, query
        if not isinstance(tree, exp.Query):
            # sqlglot also reads a bare expression such as "(SELECT 1) + 2",
            # which is no statement at all: a server refuses it.
            return "skipped: no statement"
        assert isinstance(tree, (exp.Select, exp.Union)), query
        return None

    run_property(dialect, cls, judge, capsys)
