"""The builders' SQL, run on real PostgreSQL and MariaDB servers.

Every query goes through SQLAlchemy's ``text()`` with the parameter dict the
builder returns, the way a caller runs it, and the rows that come back are
checked against what Python computes from the rows inserted.
"""

import datetime as dt
import operator
import os
import re
from types import SimpleNamespace

import pytest
import sqlalchemy as sa
from hypothesis import HealthCheck, given, settings
from sqlalchemy import text

from tests.support import custom_queries
from tests.support.query_records import flt, srt
from zelkor.inference_services.dialectory import MySQLQueryBuilder, PostgreSQLQueryBuilder

LOGS = "sqlproof_logs"
VICTIM = "sqlproof_victim"
ELSEWHERE = "sqlproof_elsewhere"  # a second PostgreSQL schema / MariaDB database


def at(day, hour=0):
    return dt.datetime(2024, 1, day, hour, 30)


COLUMNS = ("id", "status", "latency_ms", "path", "model", "is_error", "created_at", "note")
ROWS = [
    dict(zip(COLUMNS, values))
    for values in [
        (1, 200, 35, "/v1/predict", "resnet50", False, at(1), "warm"),
        (2, 200, 120, "/v1/predict", "bert", False, at(1, 9), None),
        (3, 404, 5, "/v1/models/missing", "bert", True, at(2), "no such model"),
        (4, 500, 900, "/v2/predict", "resnet50", True, at(3), None),
        (5, 200, 35, "/v2/explain", "gpt2", False, at(4), "cold start"),
        (6, 201, 60, "/v1/feedback", "gpt2", False, at(5), None),
        (7, 500, 450, "/v1/predict", "bert", True, at(6), "oom"),
        (8, 200, 15, "/healthz", "none", False, at(7), None),
        (9, 429, 1, "/v2/predict", "resnet50", True, at(8), "throttled"),
        (10, 200, 120, "/v2/PREDICT", "t5", False, at(9), None),
        (11, 302, 8, "/v1/predict?batch=50", "t5", False, at(10), "redirect"),
        (12, 200, 250, "/v3/predict", "resnet101", False, at(11), None),
    ]
]
ALL_IDS = [row["id"] for row in ROWS]


class Database:
    def __init__(self, name, engine, builder):
        self.name = name
        self.engine = engine
        self.builder = builder

    def rows(self, sql, params=None):
        with self.engine.connect() as conn:
            return [row._asdict() for row in conn.execute(text(sql), params or {})]

    def select(self, table=LOGS, **query):
        sql, params = self.builder.build_select_query(table, **query)
        return self.rows(sql, params)

    def select_ids(self, **query):
        return [row["id"] for row in self.select(**query)]

    def victim_rows(self):
        with self.engine.connect() as conn:
            return conn.execute(sa.text(f"SELECT id, label FROM {VICTIM}")).all()


def _log_columns():
    return [
        sa.Column("id", sa.Integer, primary_key=True, autoincrement=False),
        sa.Column("status", sa.Integer, nullable=False),
        sa.Column("latency_ms", sa.Integer, nullable=False),
        sa.Column("path", sa.String(64), nullable=False),
        sa.Column("model", sa.String(32), nullable=False),
        sa.Column("is_error", sa.Boolean, nullable=False),
        sa.Column("created_at", sa.DateTime, nullable=False),
        sa.Column("note", sa.String(64), nullable=True),
    ]


@pytest.fixture(scope="module", params=["postgresql", "mariadb"])
def db(request):
    if request.param == "postgresql":
        url, builder = request.getfixturevalue("postgres_url"), PostgreSQLQueryBuilder()
    else:
        url, builder = request.getfixturevalue("mariadb_url"), MySQLQueryBuilder()
    engine = sa.create_engine(url)
    metadata = sa.MetaData()
    logs = sa.Table(LOGS, metadata, *_log_columns())
    victim = sa.Table(VICTIM, metadata, sa.Column("id", sa.Integer), sa.Column("label", sa.String(20)))
    # Same name, other columns, in another schema (database on MariaDB):
    # the schema query must not mix these in.
    sa.Table(LOGS, metadata, sa.Column("stray_column", sa.Integer), schema=ELSEWHERE)
    with engine.begin() as conn:
        conn.execute(sa.schema.CreateSchema(ELSEWHERE, if_not_exists=True))
        metadata.drop_all(conn)
        metadata.create_all(conn)
        conn.execute(logs.insert(), ROWS)
        conn.execute(victim.insert(), [{"id": 1, "label": "still here"}])
    yield Database(request.param, engine, builder)
    with engine.begin() as conn:
        metadata.drop_all(conn)
        conn.execute(sa.schema.DropSchema(ELSEWHERE, if_exists=True))
    engine.dispose()


def python_ids(filters=(), sorting=(("id", "ASC"),)):
    """What the query should return, computed from ROWS."""
    rows = [row for row in ROWS if all(keep(row) for keep in filters)]
    for column, order in reversed(sorting):  # stable sorts, last key first
        rows.sort(key=lambda row: row[column], reverse=order.upper() == "DESC")
    return [row["id"] for row in rows]


def contains_ci(column, needle):
    return lambda row: str(needle).lower() in row[column].lower()


def compare(column, op, value):
    return lambda row: op(row[column], value)


# Both servers compare these case-insensitively (ILIKE; MariaDB's _ci collation).
FILTER_CASES = [
    ("status", "eq", 200, compare("status", operator.eq, 200)),
    ("status", "ne", 200, compare("status", operator.ne, 200)),
    ("latency_ms", "gt", 100, compare("latency_ms", operator.gt, 100)),
    ("latency_ms", "lt", 35, compare("latency_ms", operator.lt, 35)),
    ("latency_ms", "gte", 35, compare("latency_ms", operator.ge, 35)),
    ("latency_ms", "lte", 35, compare("latency_ms", operator.le, 35)),
    ("path", "eq", "/v1/predict", compare("path", operator.eq, "/v1/predict")),
    ("path", "ne", "/v1/predict", compare("path", operator.ne, "/v1/predict")),
    ("is_error", "eq", True, compare("is_error", operator.eq, True)),
    ("is_error", "ne", True, compare("is_error", operator.ne, True)),
    ("created_at", "gte", "2024-01-06 00:30:00", compare("created_at", operator.ge, at(6))),
    ("created_at", "lt", "2024-01-02 00:30:00", compare("created_at", operator.lt, at(2))),
    ("path", "like", "predict", contains_ci("path", "predict")),
    ("path", "like", "v2/", contains_ci("path", "v2/")),
    ("model", "like", 50, contains_ci("model", 50)),
    ("path", "like", 2, contains_ci("path", 2)),
    ("note", "like", "o", lambda row: row["note"] is not None and "o" in row["note"]),
]


@pytest.mark.parametrize(
    "column, match_type, value, keep", FILTER_CASES, ids=[f"{c[0]}-{c[1]}-{c[2]!r}" for c in FILTER_CASES]
)
def test_each_match_type_returns_the_matching_rows(db, column, match_type, value, keep):
    expected = python_ids([keep])
    assert expected and expected != ALL_IDS, "the case should select some rows but not all"
    assert db.select_ids(filters=[flt(column, match_type, value)], sorting=srt("id", "asc")) == expected


def test_filters_are_combined_with_and(db):
    filters = [flt("status", "eq", 200), flt("path", "like", "predict"), flt("latency_ms", "gte", 35)]
    expected = python_ids([
        compare("status", operator.eq, 200),
        contains_ci("path", "predict"),
        compare("latency_ms", operator.ge, 35),
    ])
    assert expected == [1, 2, 10, 12]
    assert db.select_ids(filters=filters, sorting=[srt("id", "asc")]) == expected


@pytest.mark.parametrize("keys", [
    [("status", "asc"), ("latency_ms", "desc"), ("id", "asc")],
    [("is_error", "desc"), ("created_at", "asc")],
    [("model", "asc"), ("id", "desc")],
    [("latency_ms", "desc"), ("created_at", "desc")],
], ids=lambda keys: ",".join(f"{c}-{o}" for c, o in keys))
def test_sort_keys_order_the_rows(db, keys):
    expected = python_ids(sorting=keys)
    assert db.select_ids(sorting=[srt(column, order) for column, order in keys]) == expected


def test_a_single_sort_record_sorts_like_a_list_of_one(db):
    expected = python_ids(sorting=[("created_at", "desc")])
    assert db.select_ids(sorting=srt("created_at", "desc")) == expected


PAGES = [
    (5, None),
    (None, 7),
    (4, 3),
    (0, None),
    (None, 0),
    (0, 0),
    (3, 0),
    (50, None),
    (None, 40),
    (2, 11),
]


@pytest.mark.parametrize("limit, offset", PAGES)
def test_paging_returns_the_page_of_the_sorted_rows(db, limit, offset):
    sorting = [srt("latency_ms", "desc"), srt("id", "asc")]
    expected = python_ids(sorting=[("latency_ms", "desc"), ("id", "asc")])
    start = offset or 0
    expected = expected[start:] if limit is None else expected[start:start + limit]
    assert db.select_ids(sorting=sorting, limit=limit, offset=offset) == expected


@pytest.mark.parametrize("limit, offset", [(5, None), (None, 9), (3, 4)])
def test_paging_without_sort_keys_returns_a_page_of_the_filtered_rows(db, limit, offset):
    keep = contains_ci("path", "predict")
    matching = python_ids([keep])
    got = db.select_ids(filters=[flt("path", "like", "predict")], limit=limit, offset=offset)
    start = offset or 0
    size = len(matching[start:]) if limit is None else len(matching[start:start + limit])
    assert len(got) == size and len(set(got)) == size
    assert set(got) <= set(matching)


def test_offset_alone_reads_every_row_from_the_offset(db):
    # MariaDB refuses a bare OFFSET (error 1064): the builder writes the
    # largest LIMIT, the server's own way of saying "all rows from here".
    sql, _ = db.builder.build_select_query(LOGS, sorting=srt("id", "asc"), offset=9)
    if db.name == "mariadb":
        assert sql.endswith(" LIMIT 18446744073709551615 OFFSET 9")
    else:
        assert sql.endswith(" ORDER BY \"id\" ASC OFFSET 9")
    assert [row["id"] for row in db.rows(sql)] == ALL_IDS[9:]


EXPECTED_SCHEMA = {
    # (data_type, is_nullable) per column, as each server's catalogue names them.
    "postgresql": [
        ("id", "integer", "NO"),
        ("status", "integer", "NO"),
        ("latency_ms", "integer", "NO"),
        ("path", "character varying", "NO"),
        ("model", "character varying", "NO"),
        ("is_error", "boolean", "NO"),
        ("created_at", "timestamp without time zone", "NO"),
        ("note", "character varying", "YES"),
    ],
    "mariadb": [
        ("id", "int", "false"),
        ("status", "int", "false"),
        ("latency_ms", "int", "false"),
        ("path", "varchar", "false"),
        ("model", "varchar", "false"),
        ("is_error", "tinyint", "false"),
        ("created_at", "datetime", "false"),
        ("note", "varchar", "true"),
    ],
}


def schema_rows(db, table_name):
    with db.engine.connect() as conn:
        return [tuple(row) for row in conn.execute(text(db.builder.build_schema_query(table_name)))]


def test_schema_query_lists_the_columns_in_order(db):
    # The table of the same name in ELSEWHERE has a stray_column: it must not appear.
    assert schema_rows(db, LOGS) == EXPECTED_SCHEMA[db.name]


@pytest.mark.parametrize("table_name", ["tables", "columns", "no_such_table"])
def test_schema_query_lists_nothing_for_tables_outside_the_current_schema(db, table_name):
    # information_schema has views of these names; the unqualified SELECT
    # would not read them, so neither may the column listing.
    assert schema_rows(db, table_name) == []


# --- Hostile names and values ---------------------------------------------
#
# Each name is a real table (or column) created through SQLAlchemy's own
# quoting, so the builder's SELECT must read exactly it; the victim table the
# text tries to drop must still be there afterwards.

HOSTILE_NAMES = [
    f'x"; DROP TABLE {VICTIM}; --',
    f"x`; DROP TABLE {VICTIM}; --",
    "x' OR '1'='1",
    f'x\\"; DROP TABLE {VICTIM}; --',
    f"x */ DROP TABLE {VICTIM} /*",
    'x""`` \'\' 100%',
    "x) UNION SELECT 1 --",
    "x.y",
    # A ':name' binder such as text() reads ":filter_value_0" anywhere, even
    # inside a quoted identifier, and would write a value's literal there.
    "x :filter_value_0",
    "x\\:filter_value_0",
]


def _refused_for_colon(name, build):
    """Build, allowing only a ValueError for a name with a colon in it.

    A colon cannot be written safely for a ':name' binder, so refusing such
    a name is a correct answer; every other hostile name must be written.
    """
    if ":" not in name:
        return build()
    try:
        return build()
    except ValueError as exc:
        assert name in str(exc) or repr(name) in str(exc), "the message names the identifier"
        return None


@pytest.mark.parametrize("name", HOSTILE_NAMES)
def test_hostile_table_name_reads_exactly_that_table(db, name):
    metadata = sa.MetaData()
    table = sa.Table(name, metadata, sa.Column("id", sa.Integer), sa.Column("path", sa.String(64)))
    with db.engine.begin() as conn:
        table.drop(conn, checkfirst=True)
        table.create(conn)
        conn.execute(table.insert(), [{"id": 1, "path": name}, {"id": 2, "path": "other"}])
    try:
        # A value that would finish the attack if it reached the SQL text.
        value = f'"`\'; DROP TABLE {VICTIM}; --'
        built = _refused_for_colon(name, lambda: db.builder.build_select_query(
            name, filters=[flt("path", "ne", value)], sorting=srt("id", "asc")))
        if built is not None:
            sql, params = built
            assert value not in sql and params == {"filter_value_0": value}
            assert db.rows(sql, params) == [{"id": 1, "path": name}, {"id": 2, "path": "other"}]
        assert db.victim_rows() == [(1, "still here")]
    finally:
        with db.engine.begin() as conn:
            table.drop(conn, checkfirst=True)


def test_hostile_column_names_filter_and_sort_exactly_those_columns(db):
    metadata = sa.MetaData()
    names = [f"c{i} {name}" for i, name in enumerate(HOSTILE_NAMES)]
    table = sa.Table(
        "sqlproof_hostile_columns", metadata,
        sa.Column("id", sa.Integer), *(sa.Column(n, sa.Integer) for n in names),
    )
    # Column k holds id * (k + 1), negated on odd ids, so a filter or a sort
    # on the wrong column gives a different answer.
    rows = [{"id": i, **{n: i * (k + 1) * (-1) ** i for k, n in enumerate(names)}} for i in range(1, 7)]
    with db.engine.begin() as conn:
        table.drop(conn, checkfirst=True)
        table.create(conn)
        conn.execute(table.insert(), rows)
    try:
        for k, name in enumerate(names):
            built = _refused_for_colon(name, lambda: db.builder.build_select_query(
                str(table.name), filters=[flt(name, "gt", 0)], sorting=[srt(name, "desc")],
                limit=10))
            if built is None:
                continue
            sql, params = built
            got = [row["id"] for row in db.rows(sql, params)]
            expected = sorted((r for r in rows if r[name] > 0), key=lambda r: -r[name])
            assert got == [r["id"] for r in expected], name
        assert db.victim_rows() == [(1, "still here")]
    finally:
        with db.engine.begin() as conn:
            table.drop(conn, checkfirst=True)


HOSTILE_VALUES = [
    "x' OR '1'='1",
    f"'; DROP TABLE {VICTIM}; --",
    f"\\'; DROP TABLE {VICTIM}; -- ",
    '" OR ""="',
    "` OR 1=1 -- ",
    "x') OR ('a'='a",
    ":filter_value_1",
    "$$; DROP TABLE x; $$",
]


@pytest.fixture(scope="module")
def hostile_rows(db):
    metadata = sa.MetaData()
    table = sa.Table("sqlproof_hostile_values", metadata,
                     sa.Column("id", sa.Integer), sa.Column("path", sa.String(64)))
    rows = [{"id": i, "path": value} for i, value in enumerate(HOSTILE_VALUES, 1)]
    rows.append({"id": len(rows) + 1, "path": "plain"})
    with db.engine.begin() as conn:
        table.drop(conn, checkfirst=True)
        table.create(conn)
        conn.execute(table.insert(), rows)
    yield str(table.name), rows
    with db.engine.begin() as conn:
        table.drop(conn, checkfirst=True)


@pytest.mark.parametrize("value", HOSTILE_VALUES)
@pytest.mark.parametrize("match_type", ["eq", "ne", "like"])
def test_hostile_value_travels_only_as_a_bound_parameter(db, hostile_rows, value, match_type):
    table, rows = hostile_rows
    def build(v):
        return db.builder.build_select_query(
            table, filters=[flt("id", "gt", 0), flt("path", match_type, v)], sorting=srt("id", "asc"))

    sql, params = build(value)
    assert sql == build("harmless")[0]  # the value does not shape the statement
    bound = f"%{value}%" if match_type == "like" else value
    assert params == {"filter_value_0": 0, "filter_value_1": bound}
    keep = {
        "eq": lambda path: path == value,
        "ne": lambda path: path != value,
        # LIKE's _ matches itself too, and no row differs from a value only
        # where a _ stands; a backslash is LIKE's escape character on both
        # servers: it stands for the character after it.
        "like": lambda path: re.sub(r"\\(.)", r"\1", value) in path,
    }[match_type]
    got = [row["id"] for row in db.rows(sql, params)]
    assert got == [r["id"] for r in rows if keep(r["path"])]
    assert db.victim_rows() == [(1, "still here")]


def test_hostile_sort_direction_is_refused(db):
    # Records made without validation can carry any text as the direction;
    # it goes into ORDER BY as text, so only ASC and DESC may pass.
    for direction in (f"ASC; DROP TABLE {VICTIM}; --", "ASC, (SELECT 1)", "", "ASCENDING"):
        sort = SimpleNamespace(column_name="id", order_type=SimpleNamespace(value=direction))
        with pytest.raises(ValueError):
            db.builder.build_select_query(LOGS, sorting=[sort])
    sql, _ = db.builder.build_select_query(
        LOGS, sorting=[SimpleNamespace(column_name="id", order_type=SimpleNamespace(value="dEsC"))])
    assert sql.endswith(" dEsC")
    assert [row["id"] for row in db.rows(sql)] == ALL_IDS[::-1]
    assert db.victim_rows() == [(1, "still here")]


@pytest.mark.parametrize("table_name", ["o'neil logs", "back\\slash' logs"])
def test_schema_query_of_a_name_with_quotes_and_backslashes(db, table_name):
    metadata = sa.MetaData()
    table = sa.Table(table_name, metadata, sa.Column("only_column", sa.Integer))
    with db.engine.begin() as conn:
        table.drop(conn, checkfirst=True)
        table.create(conn)
    try:
        assert [row[0] for row in schema_rows(db, table_name)] == ["only_column"]
        # A literal that tries to widen the WHERE lists nothing.
        assert schema_rows(db, f"x' OR table_name <> '") == []
        assert schema_rows(db, "x\\' OR 1=1 -- ") == []
        assert db.victim_rows() == [(1, "still here")]
    finally:
        with db.engine.begin() as conn:
            table.drop(conn, checkfirst=True)


# --- Hand-written queries ---------------------------------------------------

@pytest.fixture(scope="module")
def custom_query_table(db):
    metadata = sa.MetaData()
    table = sa.Table(custom_queries.TABLE, metadata, sa.Column("id", sa.Integer), sa.Column("status", sa.Integer),
                     sa.Column("path", sa.String(64)), sa.Column("update", sa.Integer))
    with db.engine.begin() as conn:
        table.drop(conn, checkfirst=True)
        table.create(conn)
        conn.execute(table.insert(), [dict(zip(("id", "status", "path", "update"), row))
                                      for row in custom_queries.TABLE_ROWS])
    yield table
    with db.engine.begin() as conn:
        table.drop(conn, checkfirst=True)


def run_read_only(db, query):
    """Runs `query` as the driver receives it, inside a READ ONLY transaction."""
    begin = {"postgresql": "BEGIN READ ONLY", "mariadb": "START TRANSACTION READ ONLY"}[db.name]
    with db.engine.connect().execution_options(isolation_level="AUTOCOMMIT", no_parameters=True) as conn:
        conn.exec_driver_sql(begin)
        try:
            return conn.exec_driver_sql(query).fetchall()
        finally:
            conn.exec_driver_sql("ROLLBACK")


def test_every_accepted_query_runs_read_only(db, custom_query_table):
    queries = custom_queries.ACCEPTED["mysql" if db.name == "mariadb" else "postgresql"]
    for query in queries:
        assert db.builder.validate_custom_query(query) is True, query
        run_read_only(db, query)
    # The statements hidden in comments and literals did not run.
    with db.engine.connect() as conn:
        assert conn.execute(sa.select(custom_query_table).order_by("id")).all() == custom_queries.TABLE_ROWS


def test_the_read_only_run_would_catch_a_writing_query(db, custom_query_table):
    query = f"DELETE FROM {custom_queries.TABLE}"
    assert db.builder.validate_custom_query(query) is False
    with pytest.raises(sa.exc.DBAPIError, match="(?i)read.only"):
        run_read_only(db, query)


# --- MariaDB: no write and no file from what the check accepts ---------------
#
# Without a READ ONLY transaction (which would not stop INTO OUTFILE either),
# with several statements allowed, on a latin1 connection (the server's
# compiled-in default) and a utf8mb4 one: the check's word must be all that
# stands between a query and a write.

def fill_custom_query_table(conn):
    table = custom_queries.TABLE
    with conn.cursor() as cur:
        cur.execute(f"DROP TABLE IF EXISTS {table}")
        cur.execute(f"CREATE TABLE {table} (id INT, status INT, path VARCHAR(64), `update` INT)")
        cur.executemany(f"INSERT INTO {table} VALUES (%s, %s, %s, %s)", custom_queries.TABLE_ROWS)


def custom_query_rows(conn):
    with conn.cursor() as cur:
        cur.execute(f"SELECT * FROM {custom_queries.TABLE} ORDER BY id")
        return [tuple(row) for row in cur.fetchall()]


def run_every_statement(conn, query):
    with conn.cursor() as cur:
        cur.execute(query)  # without arguments PyMySQL leaves the text as it is
        while cur.nextset():
            pass


@pytest.fixture
def mariadb_conn(mariadb_server, request):
    conn = mariadb_server.connect(request.param)
    fill_custom_query_table(conn)
    yield conn
    with conn.cursor() as cur:
        cur.execute(f"DROP TABLE IF EXISTS {custom_queries.TABLE}")
    conn.close()


@pytest.mark.parametrize("mariadb_conn", ["latin1", "utf8mb4"], indirect=True)
def test_mariadb_runs_every_accepted_query_without_a_write_or_a_file(mariadb_server, mariadb_conn):
    assert mariadb_server.files() == []
    for query in custom_queries.ACCEPTED["mysql"]:
        assert MySQLQueryBuilder().validate_custom_query(query) is True, query
        run_every_statement(mariadb_conn, query)
    assert custom_query_rows(mariadb_conn) == custom_queries.TABLE_ROWS
    assert mariadb_server.files() == []


@pytest.mark.parametrize("mariadb_conn", ["latin1", "utf8mb4"], indirect=True)
def test_mariadb_runs_every_generated_query_it_accepts_without_a_write_or_a_file(mariadb_server, mariadb_conn, capsys):
    import pymysql

    outfile = "'{}'".format(os.path.join(mariadb_server.file_folder, "generated.txt"))
    with mariadb_conn.cursor() as cur:
        cur.execute("DROP TABLE IF EXISTS t")
        cur.execute("CREATE TABLE t (a INT)")
        cur.execute("INSERT INTO t VALUES (1)")
    ran = []

    @settings(max_examples=300, deadline=None, database=None,
              suppress_health_check=[HealthCheck.too_slow, HealthCheck.filter_too_much])
    @given(query=custom_queries.queries("mysql"))
    def run(query):
        if not MySQLQueryBuilder().validate_custom_query(query):
            return
        try:
            run_every_statement(mariadb_conn, query.replace(custom_queries.OUTFILE, outfile))
            ran.append(query)
        except pymysql.err.MySQLError:
            pass  # most generated texts are no valid SQL; what they might have written is still checked
        with mariadb_conn.cursor() as cur:
            cur.execute("SELECT a FROM t")
            assert cur.fetchall() == ((1,),), query
        assert mariadb_server.files() == [], query

    try:
        run()
    finally:
        with mariadb_conn.cursor() as cur:
            cur.execute("DROP TABLE IF EXISTS t")
    with capsys.disabled():
        print(f"\nMariaDB over {mariadb_conn.charset} ran {len(ran)} generated queries the check accepted")
    assert len(ran) >= 20, ran  # enough of them were SQL the server ran


@pytest.mark.parametrize("query, effect, mariadb_conn", custom_queries.MYSQL_WRITES,
                         indirect=["mariadb_conn"], ids=[repr(w[0][:50]) for w in custom_queries.MYSQL_WRITES])
def test_mariadb_writes_what_the_check_refuses(mariadb_server, mariadb_conn, query, effect):
    # The server really does what the check fears, so the run above could
    # catch a check that let any of these through.
    path = os.path.join(mariadb_server.file_folder, "written.txt")
    query = query.format(file=path)
    assert MySQLQueryBuilder().validate_custom_query(query) is False
    try:
        run_every_statement(mariadb_conn, query)
        if effect == "rows":
            assert custom_query_rows(mariadb_conn) == []
        else:
            assert mariadb_server.files() == ["written.txt"]
    finally:
        if os.path.exists(path):
            os.remove(path)


# --- Paging after a comment -------------------------------------------------

@pytest.mark.parametrize("limit, offset", [(3, 2), (None, 9), (4, None)])
def test_paging_after_a_trailing_comment_pages(db, limit, offset):
    start = offset or 0
    expected = ALL_IDS[start:] if limit is None else ALL_IDS[start:start + limit]
    # "#" starts a comment in MySQL only.
    for comment in ["-- every row"] + (["# every row"] if db.name == "mariadb" else []):
        sql = db.builder.add_pagination(f"SELECT id FROM {LOGS} ORDER BY id {comment}", limit, offset)
        assert [row["id"] for row in db.rows(sql)] == expected, sql


def test_a_name_holding_comment_markers_is_paged(db):
    metadata = sa.MetaData()
    table = sa.Table("sqlproof -- # marked", metadata, sa.Column("id", sa.Integer))
    with db.engine.begin() as conn:
        table.drop(conn, checkfirst=True)
        table.create(conn)
        conn.execute(table.insert(), [{"id": i} for i in range(1, 6)])
    try:
        sql, _ = db.builder.build_select_query(str(table.name), sorting=srt("id", "asc"), limit=2, offset=1)
        assert [row["id"] for row in db.rows(sql)] == [2, 3]
    finally:
        with db.engine.begin() as conn:
            table.drop(conn, checkfirst=True)


# --- The PostgreSQL schema literal under both string settings ---------------

@pytest.fixture(scope="module")
def postgres_engine(postgres_url):
    engine = sa.create_engine(postgres_url)
    yield engine
    engine.dispose()


@pytest.mark.parametrize("standard_conforming_strings", ["on", "off"])
@pytest.mark.parametrize("table_name", [
    "back\\slash",
    "o'neil",
    "x\\' OR 1=1 --",
    "x\\'; DROP TABLE sqlproof_scs_victim; --",
])
def test_postgresql_schema_query_reads_the_same_under_both_string_settings(
        postgres_engine, standard_conforming_strings, table_name):
    metadata = sa.MetaData()
    table = sa.Table(table_name, metadata, sa.Column("only_column", sa.Integer))
    victim = sa.Table("sqlproof_scs_victim", metadata, sa.Column("id", sa.Integer))
    sa.Table("sqlproof_scs_other", metadata, sa.Column("other_column", sa.Integer))
    with postgres_engine.begin() as conn:
        metadata.drop_all(conn)
        metadata.create_all(conn)
    try:
        sql = PostgreSQLQueryBuilder().build_schema_query(table_name)
        with postgres_engine.connect().execution_options(no_parameters=True) as conn:
            conn.exec_driver_sql(f"SET standard_conforming_strings = {standard_conforming_strings}")
            rows = conn.exec_driver_sql(sql).fetchall()
            conn.commit()
        assert [row[0] for row in rows] == ["only_column"]
        assert sa.inspect(postgres_engine).has_table(victim.name)
    finally:
        with postgres_engine.begin() as conn:
            metadata.drop_all(conn)
