"""MSSQL, Oracle and Tibero SQL, read back by sqlglot in each dialect's grammar.

No such server runs here, so every text the builders write is parsed and
the tree is checked for what the statement must mean: one statement, the
table, the conditions, the ordering and the paging, with the rules those
servers enforce (T-SQL: OFFSET/FETCH only after ORDER BY, FETCH only after
OFFSET; Oracle: ROWNUM paging around the sorted query).
"""

import importlib
import itertools

import pytest

from tests.support.components import require
from tests.support.query_records import flt, srt
from zelkor.inference_services.dialectory import (
    MSSQLQueryBuilder,
    OracleQueryBuilder,
    TiberoQueryBuilder,
)
from zelkor.inference_services.schemas import (
    InferenceDatabaseRecordsSorting,
)


@pytest.fixture(scope="module")
def sqlglot():
    try:
        return importlib.import_module("sqlglot")
    except ImportError:
        require("sqlglot", "pip install sqlglot (requirements/test.txt)")


FILTERS = [flt("status", "eq", 200), flt("path", "like", "api"), flt("latency_ms", "gte", 10), flt("model", "ne", "x")]
SORTING = [srt("created_at", "desc"), srt("id", "asc")]
SHAPES = {
    "bare": {},
    "filtered": {"filters": FILTERS},
    "sorted": {"sorting": SORTING},
    "one-sort-record": {"sorting": srt("id", "desc")},
    "filtered-sorted": {"filters": FILTERS, "sorting": SORTING},
}
PAGES = [(None, None), (10, None), (None, 20), (10, 20), (0, 0), (0, None), (None, 0), (1, 1)]
CASES = list(itertools.product(SHAPES, PAGES))
CASE_IDS = [f"{shape}-limit{limit}-offset{offset}" for shape, (limit, offset) in CASES]

# The comparison each match type must parse to, by sqlglot's node name.
NODE = {"eq": "EQ", "ne": "NEQ", "gt": "GT", "lt": "LT", "gte": "GTE", "lte": "LTE", "like": "Like"}


def parse_select(sqlglot, sql, dialect):
    trees = sqlglot.parse(sql, read=dialect)
    assert len(trees) == 1, f"{len(trees)} statements in {sql!r}"
    assert isinstance(trees[0], sqlglot.exp.Select), sql
    return trees[0]


def arg(node, name):
    # sqlglot names the FROM argument "from_" in newer releases, "from" in older ones.
    if name == "from":
        return node.args.get("from_", node.args.get("from"))
    return node.args.get(name)


def table_name(sqlglot, select):
    table = arg(select, "from").this
    assert isinstance(table, sqlglot.exp.Table)
    return ".".join(part.name for part in table.parts)


def conditions(sqlglot, select):
    """The WHERE clause as [(column, node name, parameter name)], in order."""
    where = arg(select, "where")
    if where is None:
        return []
    terms = list(where.this.flatten()) if isinstance(where.this, sqlglot.exp.And) else [where.this]
    out = []
    for term in terms:
        assert isinstance(term.this, sqlglot.exp.Column), term.sql()
        assert isinstance(term.expression, sqlglot.exp.Placeholder), term.sql()
        out.append((term.this.name, type(term).__name__, term.expression.name))
    return out


def ordering(select):
    order = arg(select, "order")
    return None if order is None else [(o.this, bool(o.args.get("desc"))) for o in order.expressions]


def expected_conditions(query):
    return [
        (f.column_name, NODE[f.match_type.value], f"filter_value_{i}")
        for i, f in enumerate(query.get("filters") or [])
    ]


def expected_ordering(query):
    sorting = query.get("sorting")
    if sorting is None:
        return []
    sorting = [sorting] if isinstance(sorting, InferenceDatabaseRecordsSorting) else sorting
    return [(s.column_name, s.order_type.value == "DESC") for s in sorting]


def check_plain_select(sqlglot, select, query, table="logs"):
    assert table_name(sqlglot, select) == table
    assert [e.sql() for e in select.expressions] == ["*"]
    assert conditions(sqlglot, select) == expected_conditions(query)


# --- MSSQL --------------------------------------------------------------


@pytest.mark.parametrize("shape, page", CASES, ids=CASE_IDS)
def test_mssql_select_parses_to_the_query_and_pages_in_tsql_grammar(sqlglot, shape, page):
    query, (limit, offset) = SHAPES[shape], page
    sql, params = MSSQLQueryBuilder().build_select_query("logs", limit=limit, offset=offset, **query)
    select = parse_select(sqlglot, sql, "tsql")
    check_plain_select(sqlglot, select, query)
    assert list(params) == [name for _, _, name in expected_conditions(query)]

    paged = limit is not None or offset is not None
    order = ordering(select)
    wanted = expected_ordering(query)
    if wanted:
        assert [(o.name, desc) for o, desc in order] == wanted
    elif paged:
        # T-SQL pages only a sorted query: no sort keys means no particular order.
        [(key, desc)] = order
        assert key.sql(dialect="tsql") == "(SELECT NULL)" and not desc
    else:
        assert order is None

    fetch, offset_node = arg(select, "limit"), arg(select, "offset")
    if not paged:
        assert fetch is None and offset_node is None
        return
    assert isinstance(offset_node, sqlglot.exp.Offset), "FETCH needs an OFFSET before it"
    assert offset_node.expression.to_py() == (offset or 0)
    if limit is None:
        assert fetch is None
    else:
        assert isinstance(fetch, sqlglot.exp.Fetch) and fetch.args["count"].to_py() == limit
    if wanted and offset is not None:
        # Already in the grammar: the text is exactly the base form.
        tail = f" OFFSET {offset} ROWS" + ("" if limit is None else f" FETCH NEXT {limit} ROWS ONLY")
        assert sql.endswith(" ASC" + tail) or sql.endswith(" DESC" + tail)


@pytest.mark.parametrize("table, column", [
    ("x ORDER BY y", "id"),
    ("logs", "ORDER BY"),
    ("a] ORDER BY [b", "c"),
    ("it's ORDER BY", "it's"),
    ("order by", "order by"),
])
def test_mssql_order_by_inside_a_name_is_not_a_sort(sqlglot, table, column):
    builder = MSSQLQueryBuilder()
    sql, _ = builder.build_select_query(table, filters=[flt(column, "eq", 1)], limit=5)
    select = parse_select(sqlglot, sql, "tsql")
    assert table_name(sqlglot, select) == table
    assert conditions(sqlglot, select) == [(column, "EQ", "filter_value_0")]
    [(key, _)] = ordering(select)
    assert key.sql(dialect="tsql") == "(SELECT NULL)"
    assert arg(select, "limit").args["count"].to_py() == 5

    sql, _ = builder.build_select_query(table, sorting=srt(column, "asc"), limit=5, offset=2)
    select = parse_select(sqlglot, sql, "tsql")
    assert [(o.name, desc) for o, desc in ordering(select)] == [(column, False)]


def output_names(select):
    return [e.alias_or_name.lower() for e in select.expressions]


@pytest.mark.parametrize("table", ["logs", "o'neil", "a]b", "x' OR '1'='1"])
def test_mssql_schema_query_lists_the_columns_of_the_current_schema(sqlglot, table):
    exp = sqlglot.exp
    select = parse_select(sqlglot, MSSQLQueryBuilder().build_schema_query(table), "tsql")
    assert output_names(select) == ["column_name", "data_type", "is_nullable"]
    source = arg(select, "from").this
    assert (source.db.upper(), source.name.upper()) == ("INFORMATION_SCHEMA", "COLUMNS")

    where = arg(select, "where").this
    terms = list(where.flatten()) if isinstance(where, exp.And) else [where]
    literals = [t.expression for t in terms if isinstance(t, exp.EQ) and t.this.name.upper() == "TABLE_NAME"]
    # A plain or a national (N'...') string literal, whose text is the name.
    assert [type(lit).__name__ for lit in literals] in (["Literal"], ["National"])
    assert literals[0].this == table and (isinstance(literals[0], exp.National) or literals[0].is_string)
    schema_terms = [t for t in terms if isinstance(t, exp.EQ) and t.this.name.upper() == "TABLE_SCHEMA"]
    assert len(schema_terms) == 1
    assert schema_terms[0].expression.sql(dialect="tsql").upper() == "SCHEMA_NAME()"
    assert len(terms) == 2

    [(key, desc)] = ordering(select)
    assert key.name.upper() == "ORDINAL_POSITION" and not desc

    nullable = select.expressions[2]
    texts = {lit.to_py() for lit in nullable.find_all(exp.Literal) if lit.is_string}
    assert {"true", "false"} <= texts


# --- Oracle and Tibero ----------------------------------------------------

ORACLE_BUILDERS = [OracleQueryBuilder, TiberoQueryBuilder]


def unwrap_rownum_paging(sqlglot, outer, limit, offset):
    """Check the two ROWNUM levels around the query; return the inner query."""
    exp = sqlglot.exp
    assert [e.sql() for e in outer.expressions] == ["*"]
    rnum = arg(outer, "where").this
    assert isinstance(rnum, exp.GT) and rnum.this.name.lower() == "rnum"
    assert rnum.expression.to_py() == (offset or 0)

    middle = arg(outer, "from").this
    assert isinstance(middle, exp.Subquery)
    middle = middle.this
    assert [e.sql(dialect="oracle") for e in middle.expressions] == ["a.*", "ROWNUM AS rnum"]
    rownum = arg(middle, "where")
    if limit is None:
        assert rownum is None, "an offset alone keeps every row after it"
    else:
        assert isinstance(rownum.this, exp.LTE) and rownum.this.this.name.upper() == "ROWNUM"
        assert rownum.this.expression.to_py() == (offset or 0) + limit

    inner = arg(middle, "from").this
    assert isinstance(inner, exp.Subquery) and inner.alias == "a"
    assert isinstance(inner.this, exp.Select)
    return inner.this


@pytest.mark.parametrize("builder_class", ORACLE_BUILDERS)
@pytest.mark.parametrize("shape, page", CASES, ids=CASE_IDS)
def test_oracle_select_parses_to_the_query_and_pages_with_rownum(sqlglot, builder_class, shape, page):
    query, (limit, offset) = SHAPES[shape], page
    sql, params = builder_class().build_select_query("logs", limit=limit, offset=offset, **query)
    select = parse_select(sqlglot, sql, "oracle")
    if limit is not None or offset is not None:
        select = unwrap_rownum_paging(sqlglot, select, limit, offset)
    check_plain_select(sqlglot, select, query)
    assert list(params) == [name for _, _, name in expected_conditions(query)]
    # The sort sits inside the innermost query, so ROWNUM counts sorted rows.
    order = ordering(select)
    wanted = expected_ordering(query)
    assert (order is None) if not wanted else ([(o.name, desc) for o, desc in order] == wanted)


@pytest.mark.parametrize("builder_class", ORACLE_BUILDERS)
def test_oracle_one_sided_paging_is_the_two_bound_wrapper_with_a_default(builder_class):
    build = builder_class().build_select_query
    query = {"filters": FILTERS, "sorting": SORTING}
    both, _ = build("logs", limit=10, offset=20, **query)
    assert build("logs", limit=10, **query)[0] == build("logs", limit=10, offset=0, **query)[0]
    offset_only, _ = build("logs", offset=20, **query)
    assert both.count(") a WHERE ROWNUM <= 30\n") == 1
    assert offset_only == both.replace(") a WHERE ROWNUM <= 30\n", ") a\n")
    assert build("logs", **query)[0] == build("logs", limit=None, offset=None, **query)[0]


@pytest.mark.parametrize("builder_class", ORACLE_BUILDERS)
@pytest.mark.parametrize("table", ["logs", "LOGS", "o'neil", "x') OR ('1'='1"])
def test_oracle_schema_query_lists_the_named_table(sqlglot, builder_class, table):
    exp = sqlglot.exp
    select = parse_select(sqlglot, builder_class().build_schema_query(table), "oracle")
    assert output_names(select) == ["column_name", "data_type", "is_nullable"]
    assert arg(select, "from").this.name.lower() == "all_tab_columns"
    where = arg(select, "where").this
    assert isinstance(where, exp.EQ) and where.this.name.lower() == "table_name"
    assert isinstance(where.expression, exp.Upper) and where.expression.this.to_py() == table
    [(key, desc)] = ordering(select)
    assert key.name.lower() == "column_id" and not desc
    case = select.expressions[2].this
    assert isinstance(case, exp.Case)
    assert case.args["default"].to_py() == "false"
    [when] = case.args["ifs"]
    assert when.args["true"].to_py() == "true"
    assert when.this.sql(dialect="oracle") == "nullable = 'Y'"


NOT_PLAIN = ["x y", 'x"', "x;DROP TABLE t", "1abc", "a..b", "a.", ".a", "", "x-y", "x'", "x\n", "x(1)", "_x", "$x"]
PLAIN = ["logs", "LOGS", "a_b$c#1", "s1.logs", "x$", "A.B.C"]


@pytest.mark.parametrize("builder_class", ORACLE_BUILDERS)
@pytest.mark.parametrize("name", NOT_PLAIN, ids=repr)
@pytest.mark.parametrize("place", ["table", "filter column", "sort column"])
def test_oracle_refuses_a_name_that_is_not_a_plain_identifier(builder_class, name, place):
    builder = builder_class()
    query = {
        "table": {"table": name},
        "filter column": {"table": "logs", "filters": [flt(name, "eq", 1)]},
        "sort column": {"table": "logs", "sorting": [srt(name, "asc")]},
    }[place]
    with pytest.raises(ValueError) as info:
        builder.build_select_query(limit=10, offset=0, **query)
    if name:
        assert name in str(info.value) or repr(name) in str(info.value), "the message names the identifier"


@pytest.mark.parametrize("builder_class", ORACLE_BUILDERS)
@pytest.mark.parametrize("name", PLAIN)
def test_oracle_writes_plain_identifiers_bare(sqlglot, builder_class, name):
    sql, _ = builder_class().build_select_query(name, filters=[flt(name.split(".")[-1], "lt", 3)],
                                                sorting=srt(name.split(".")[-1], "desc"))
    assert sql.startswith(f"SELECT * FROM {name} WHERE {name.split('.')[-1]} < :filter_value_0")
    select = parse_select(sqlglot, sql, "oracle")
    assert table_name(sqlglot, select) == name


# --- Paging after a trailing line comment -----------------------------------

@pytest.mark.parametrize("query", ["SELECT * FROM logs -- every row", "SELECT * FROM logs ORDER BY id -- newest last"])
def test_mssql_paging_after_a_trailing_comment_is_read_as_paging(sqlglot, query):
    select = parse_select(sqlglot, MSSQLQueryBuilder().add_pagination(query, 10, 20), "tsql")
    assert table_name(sqlglot, select) == "logs"
    assert ordering(select) is not None
    assert arg(select, "offset").expression.to_py() == 20
    assert arg(select, "limit").args["count"].to_py() == 10


@pytest.mark.parametrize("builder_class", ORACLE_BUILDERS)
def test_oracle_paging_after_a_trailing_comment_keeps_its_wrapper(sqlglot, builder_class):
    sql = builder_class().add_pagination("SELECT * FROM logs ORDER BY id -- newest last", 10, 20)
    inner = unwrap_rownum_paging(sqlglot, parse_select(sqlglot, sql, "oracle"), 10, 20)
    assert table_name(sqlglot, inner) == "logs"
    assert [(o.name, desc) for o, desc in ordering(inner)] == [("id", False)]
