"""The SQL texts and parameters each dialect writes: SELECT, operators,
column listings, and Tibero writing what Oracle writes."""

import pytest

from tests.support.builders import Base, DIALECTS, Duck, duck_sort
from tests.support.query_records import flt, srt

from zelkor.inference_services import dialectory
from zelkor.inference_services.dialectory import (
    MSSQLQueryBuilder, MySQLQueryBuilder, OracleQueryBuilder, PostgreSQLQueryBuilder, TiberoQueryBuilder,
)
from zelkor.inference_services.schemas import (
    InferenceDatabaseRecordsMatchType as Match, InferenceDatabaseRecordsSortOrderType as Order,
)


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


# Names of every character width, in each order and past any first buffer: the text widens
# where a wider name comes and keeps what came before it (str == also tells a str that is
# not in its narrowest form from the same text in it).
WIDTHS = {"ascii": "col", "latin-1": "caf\u00e9", "2-byte": "\u0444\u0430\u0439\u043b", "4-byte": "\U0001f600x"}


@pytest.mark.parametrize("count", [1, 3, 200])
@pytest.mark.parametrize("order", [list(WIDTHS), list(WIDTHS)[::-1], ["ascii", "4-byte", "ascii", "2-byte"]],
                         ids=lambda o: "-".join(o))
def test_names_of_mixed_widths_are_written_whole(order, count):
    names = [f"{WIDTHS[w]}{i}" for i in range(count) for w in order]
    filters = [flt(n, Match.eq, 0) for n in names]
    sql, _ = Base().build_select_query(WIDTHS[order[0]], srt(names[-1], "ASC"), filters, 5)
    where = " AND ".join(f'"{n}" = :filter_value_{i}' for i, n in enumerate(names))
    assert sql == f'SELECT * FROM "{WIDTHS[order[0]]}" WHERE {where} ORDER BY "{names[-1]}" ASC LIMIT 5'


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



class _Sort:
    def __init__(self, column_name, order_type):
        self.column_name, self.order_type = column_name, order_type


SORTING = "InferenceDatabaseRecordsSorting"


@pytest.mark.parametrize("change", [
    lambda d: d.__setitem__(SORTING, _Sort),
    lambda d: d.update({SORTING: _Sort}),
    lambda d: (d.pop(SORTING), d.setdefault(SORTING, _Sort)),
    lambda d: d.__ior__({SORTING: _Sort}),
], ids=["setitem", "update", "pop-setdefault", "ior"])
def test_each_change_of_the_module_dict_is_seen_by_the_next_build(change):
    d = vars(dialectory)
    original = d[SORTING]
    builder, one = Base(), _Sort("a", Order.desc)
    for _ in range(3):  # reads before the change, however often, do not keep the old class
        assert builder.build_select_query("t", srt("a", "ASC"))[0] == 'SELECT * FROM "t" ORDER BY "a" ASC'
    try:
        change(d)
        assert builder.build_select_query("t", one)[0] == 'SELECT * FROM "t" ORDER BY "a" DESC'
    finally:
        d[SORTING] = original
    with pytest.raises(TypeError):
        builder.build_select_query("t", one)


def test_a_module_dict_with_a_colliding_key_is_looked_up_at_each_read():
    class Colliding:
        calls = 0

        def __hash__(self):
            return hash(SORTING)

        def __eq__(self, other):
            Colliding.calls += 1
            return False

    d = vars(dialectory)
    original, key = d.pop(SORTING), Colliding()
    d[key] = None
    d[SORTING] = original  # after the colliding key, so that each lookup meets it first
    try:
        builder, counts = Base(), [Colliding.calls]
        for _ in range(3):
            builder.build_select_query("t", srt("a", "ASC"))
            counts.append(Colliding.calls)
    finally:
        del d[key]
    each = {after - before for before, after in zip(counts, counts[1:])}
    assert len(each) == 1 and each.pop() > 0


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
