"""The native builders against their plain-Python rendering
(benchmarks/peers/pure_builder.py): the same text, parameters and exceptions
for ordinary and hostile builds, and the same outcome in scenarios that change
a class, an enumeration or the standard library under a running build. Each
scenario runs in a fresh interpreter, once per implementation, so that what a
fast path remembers from an earlier build cannot hide or cause a difference."""

import importlib.util
import itertools
import json
import textwrap
from pathlib import Path

import pytest

from tests.support.interpreter import child_env, run_python
from tests.support.query_records import flt, srt

from zelkor.inference_services import dialectory
from zelkor.inference_services.schemas import InferenceDatabaseRecordsMatchType as Match

PURE_PATH = Path(__file__).resolve().parents[2] / "benchmarks" / "peers" / "pure_builder.py"
DIALECT_NAMES = ["PostgreSQLQueryBuilder", "MySQLQueryBuilder", "MSSQLQueryBuilder", "OracleQueryBuilder",
                 "TiberoQueryBuilder"]


def _load_pure():
    spec = importlib.util.spec_from_file_location("zk_pure_builder", PURE_PATH)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


pure = _load_pure()


def outcome(fn, *args):
    try:
        return ("ok", fn(*args))
    except Exception as exc:  # the exception is the result being compared
        return ("raised", type(exc), exc.args)


# --- scenarios in a fresh interpreter ----------------------------------------------

# Prepended to every scenario: D is the module under test, `run` records what a
# call gives, and the scenario prints the records as JSON at the end.
PRELUDE = """
import importlib.util, json, sys
from zelkor.common.schemas import DatabaseType
from zelkor.inference_services import schemas
MT = schemas.InferenceDatabaseRecordsMatchType
ORDER = schemas.InferenceDatabaseRecordsSortOrderType
if sys.argv[1] == "native":
    from zelkor.inference_services import dialectory as D
else:
    spec = importlib.util.spec_from_file_location("zk_pure_builder", sys.argv[2])
    D = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(D)
DIALECTS = [getattr(D, name) for name in {dialects!r}]
F, S = schemas.InferenceDatabaseRecordsFilter, schemas.InferenceDatabaseRecordsSorting
RESULTS = []

def run(label, fn, *args):
    try:
        RESULTS.append([label, "ok", repr(fn(*args))])
    except Exception as exc:
        RESULTS.append([label, type(exc).__name__, repr(exc.args)])
"""


def run_scenario(code, which):
    source = textwrap.dedent(PRELUDE).format(dialects=DIALECT_NAMES) + textwrap.dedent(code) + \
        "\nprint(json.dumps(RESULTS))\n"
    done = run_python(source, which, str(PURE_PATH), env=child_env(PYTHONHASHSEED="0"))
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


def assert_same_as_python(code):
    python = run_scenario(code, "python")
    native = run_scenario(code, "native")
    assert python, "the scenario recorded nothing"
    assert native == python


SCENARIOS = {
    # get_builder reads cls._builders through the metaclass at every call:
    # one metaclass counts on itself (which renews its version tag), the
    # other in a list (which leaves the classes as they are).
    "metaclass __getattribute__ changes _builders": """
        def factory(count):
            class Meta(type):
                def __getattribute__(cls, name):
                    if name == "_builders" and count() > 1:
                        return {t: D.OracleQueryBuilder for t in DatabaseType}
                    return type.__getattribute__(cls, name)
            class Factory(D.DBQueryBuilderFactory, metaclass=Meta):
                pass
            return Meta, Factory
        def on_class():
            Meta.calls = getattr(Meta, "calls", 0) + 1
            return Meta.calls
        calls = []
        def in_list():
            calls.append(1)
            return len(calls)
        for count in (on_class, in_list):
            Meta, Factory = factory(count)
            for db_type in DatabaseType:
                for _ in range(3):
                    run(db_type.value, lambda: type(Factory.get_builder(db_type)).__name__)
    """,
    # A like filter is told by ==, not by identity, and get_operator finds a
    # member by dict lookup, which sees identity before __eq__.
    "match type __eq__ never equal": """
        filters = [F(column_name="path", match_type="like", match_value="err"),
                   F(column_name="n", match_type="eq", match_value=3)]
        MT.__eq__ = lambda self, other: False
        for cls in DIALECTS:
            b = cls()
            for _ in range(2):
                run(cls.__name__, b.build_select_query, "t", None, filters)
                run(cls.__name__, b.get_operator, MT.like)
    """,
    # The __init__s store through the class's __setattr__ and its setters at
    # each construction: one added to the base between constructions, then
    # removed, and a subclass's property that changes what is stored.
    "__setattr__ and a setter added between constructions": """
        stored = []
        def state(b):
            return sorted(vars(b).items())
        def noting(self, name, value):
            stored.append((type(self).__name__, name, value))
            object.__setattr__(self, name, value * 2 if type(value) is str else value)
        for cls in DIALECTS:
            run(cls.__name__, lambda: state(cls()))
        D.DBQueryBuilder.__setattr__ = noting
        for cls in DIALECTS:
            run(cls.__name__, lambda: state(cls()))
        run("stored", lambda: list(stored))
        del D.DBQueryBuilder.__setattr__
        for cls in DIALECTS:
            sub = type("Sub", (cls,), {"use_ilike": property(lambda self: "read", lambda self, v: stored.append(v))})
            run(cls.__name__, lambda: (state(sub()), sub().use_ilike, len(stored)))
            run(cls.__name__, lambda: state(cls()))
    """,
    # super().__init__() is looked up at each construction: an __init__ given
    # to a class between the dialect and the base in the MRO, then taken
    # away, and one given to the base itself; each class built twice in a
    # row, so that the second build asks about the class the first saw.
    "__init__ added along the MRO between constructions": """
        calls = []
        base_init = D.DBQueryBuilder.__init__
        def noting(label):
            def init(self):
                calls.append((label, type(self).__name__))
                base_init(self)
                self.use_ilike = label
            return init
        for cls in DIALECTS:
            Extra = type("Extra", (D.DBQueryBuilder,), {})
            Sub = type("Sub", (cls, Extra), {})
            for made in (Sub, cls):
                def make():
                    return sorted(vars(made()).items()), len(calls)
                run(cls.__name__, make)
                run(cls.__name__, make)
                Extra.__init__ = noting("extra")
                run(cls.__name__, make)
                run(cls.__name__, make)
                D.DBQueryBuilder.__init__ = noting("base")
                run(cls.__name__, make)
                del Extra.__init__
                run(cls.__name__, make)
                D.DBQueryBuilder.__init__ = base_init
                run(cls.__name__, make)
    """,
    # The table keeps, for a member, the operator of the last member of the
    # same text; a module whose match types change between builds is read anew.
    "match types of the same text": """
        class Twins:
            eq = ne = "x"
            gt, lt, gte, lte, like = "gt", "lt", "gte", "lte", "like"
        class Distinct:
            eq, ne, gt, lt, gte, lte, like = "x", "ne", "gt", "lt", "gte", "lte", "like"
        original = D.InferenceDatabaseRecordsMatchType
        for cls in DIALECTS:
            b = cls()
            for match_types in (Twins, Distinct, Twins, original):
                D.InferenceDatabaseRecordsMatchType = match_types
                for member in ("x", match_types.gt, match_types.lt):
                    run(cls.__name__, b.get_operator, member)
            D.InferenceDatabaseRecordsMatchType = original
    """,
    # get_operator builds its dict from the members, hashing each one.
    "match type __hash__ raises": """
        def boom(self):
            raise LookupError("no hash")
        filters = [F(column_name="n", match_type="gt", match_value=3)]
        for cls in DIALECTS:
            b = cls()
            run(cls.__name__, b.get_operator, MT.eq)
        MT.__hash__ = boom
        for cls in DIALECTS:
            b = cls()
            for _ in range(2):
                run(cls.__name__, b.get_operator, MT.eq)
                run(cls.__name__, b.build_select_query, "t", None, filters)
    """,
    # Each field is read where the Python body reads it: match_value twice
    # for like, match_type twice for the other match types.
    "record fields that are properties": """
        class Record:
            def __init__(self, column, types, values):
                self.column_name, self._types, self._values, self.reads = column, list(types), list(values), []
            @property
            def match_value(self):
                self.reads.append("match_value")
                return self._values.pop(0) if len(self._values) > 1 else self._values[0]
            @property
            def match_type(self):
                self.reads.append("match_type")
                return self._types.pop(0) if len(self._types) > 1 else self._types[0]
        for cls in DIALECTS:
            b = cls()
            for _ in range(2):
                like = Record("path", [MT.like], ["v1", "v2"])
                other = Record("n", [MT.eq, MT.gt, MT.lt], [1, 2])
                run(cls.__name__, b.build_select_query, "t", None, [like, other])
                RESULTS.append([cls.__name__, like.reads, other.reads])
    """,
    # self.quote_identifier is looked up before its argument is read, and
    # use_ilike after the quoted column.
    "column_name getter changes the builder": """
        def column(name, change):
            class Record:
                match_type, match_value, order_type = MT.like, "v", ORDER.desc
                @property
                def column_name(self):
                    change(self)
                    return name
            return Record()
        for cls in DIALECTS:
            for _ in range(2):
                Own = type("Own" + cls.__name__, (cls,), {})
                b = Own()
                def replace(record, Own=Own):
                    Own.quote_identifier = lambda self, identifier: "<" + identifier + ">"
                run(cls.__name__, b.build_select_query, "t", None, [column("a", replace), column("b", replace)])
                b = Own()
                del Own.quote_identifier
                run(cls.__name__, b.build_select_query, "t", [column("s", replace), column("u", replace)])
                b = cls()
                def flip(record, b=b):
                    b.use_ilike = not b.use_ilike
                run(cls.__name__, b.build_select_query, "t", None, [column("a", flip), column("b", flip)])
    """,
    # Enum.value follows the code of its getter and of its descriptor's __get__.
    "Enum.value code replaced": """
        import enum
        prop = enum.Enum.__dict__["value"]
        keys = [S(column_name="a", order_type="ASC"), S(column_name="b", order_type="DESC")]
        def sorts(b):
            return b.build_select_query("t", keys)
        for cls in DIALECTS:
            run(cls.__name__, sorts, cls())
        saved_fget = type(prop.fget)(prop.fget.__code__, prop.fget.__globals__, "saved_fget")
        prop.fget.__globals__["_zk_saved_fget"] = saved_fget
        def lowered_fget(self):
            value = _zk_saved_fget(self)
            return value.lower() if type(value) is str else value
        prop.fget.__code__ = lowered_fget.__code__
        for cls in DIALECTS:
            b = cls()
            run(cls.__name__, sorts, b)
            run(cls.__name__, sorts, b)
        prop.fget.__code__ = saved_fget.__code__
        get = type(prop).__get__
        get.__globals__["_zk_saved_get"] = type(get)(get.__code__, get.__globals__, "saved_get",
                                                     get.__defaults__, get.__closure__)
        def titled_get(self, instance, ownerclass=None):
            value = _zk_saved_get(self, instance, ownerclass)
            return value.title() if instance is not None and type(value) is str else value
        get.__code__ = titled_get.__code__
        for cls in DIALECTS:
            b = cls()
            run(cls.__name__, sorts, b)
            run(cls.__name__, sorts, b)
    """,
}


@pytest.mark.parametrize("code", SCENARIOS.values(), ids=SCENARIOS.keys())
def test_scenario_gives_what_python_gives(code):
    assert_same_as_python(code)


def test_scenarios_see_their_changes():
    # Each scenario must make the Python rendering differ from an untouched
    # build, or it would compare nothing.
    changed = run_scenario(SCENARIOS["record fields that are properties"], "python")
    postgresql = changed[0][2]
    assert "'%v2%'" in postgresql and '"n" > :filter_value_1' in postgresql
    lowered = run_scenario(SCENARIOS["Enum.value code replaced"], "python")
    assert '"a" ASC, "b" DESC' in lowered[0][2] and '"a" asc, "b" desc' in lowered[5][2]
    assert '"a" Asc, "b" Desc' in lowered[15][2]


# --- many builds in this process -------------------------------------------------


class Duck:
    """A record-like object: the builders only read attributes."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


class Unformattable:
    def __format__(self, spec):
        raise LookupError("no text")


class Weird:
    """Equal to nothing, hashable, and its text is its own."""

    def __eq__(self, other):
        return False

    __hash__ = object.__hash__

    def __format__(self, spec):
        return "weird"


def duck_filter(column, match_type, value):
    return Duck(column_name=column, match_type=match_type, match_value=value)


def duck_sort(column, direction):
    return Duck(column_name=column, order_type=Duck(value=direction))


COLUMNS = ["status", 'we"ird', "back`tick", "br]acket", "dot.ted", "a--b", "c/*d", "", "nul\0", "co:lon", "x y",
           "é", "A1_$#"]
VALUES = [200, "api", True, None, 2.5, "50%", "'; DROP TABLE t; --", Unformattable(), Weird()]
MATCH_TYPES = [Match.eq, Match.like, Match.gte, "like", "ne", "nope", Weird(), None]
DIRECTIONS = ["ASC", "desc", "DeSc", "sideways", "", "ASC; DROP", 1]
PAGING = [(None, None), (10, 20), (0, 0), (None, 5), (7, None), (2.9, True), (-1, None), (None, -3), ("3", None),
          (2 ** 70, 2 ** 70), (None, object())]


def _builds():
    """(label, args of build_select_query, or a function that makes them
    afresh where a build consumes them): each column, value, match type,
    direction and paging pair at least once, in combinations."""
    builds = [("table only", ("logs",)), ("table not a str", (b"logs",)), ("empty table", ("",)),
              ("filters a tuple", ("t", None, (flt("a", "eq", 1),))), ("sorting not iterable", ("t", 5)),
              ("sorting a generator", lambda: ("t", (srt(c) for c in ("a", "b")))),
              ("sorting an empty generator", lambda: ("t", (s for s in ()))),
              ("one sort record", ("t", srt("created_at", "desc"), [], 10, 20)),
              ("records", ("logs", [srt("created_at", "desc"), srt("id")],
                           [flt("status", "eq", 200), flt("path", "like", "api"), flt("ms", "gte", 5)], 10, 20))]
    for i, column in enumerate(COLUMNS):
        builds.append((f"column {column!r}", ("t", [duck_sort(column, "ASC")], [duck_filter(column, Match.eq, i)])))
        builds.append((f"table {column!r}", (column, None, None, 1, 2)))
    for value, match_type in itertools.product(VALUES, MATCH_TYPES):
        builds.append((f"filter {match_type!r} {value!r}",
                       ("t", None, [duck_filter("c", match_type, value), duck_filter("d", Match.like, value)])))
    for direction, (limit, offset) in itertools.product(DIRECTIONS, PAGING):
        builds.append((f"sort {direction!r} paging {limit!r} {offset!r}",
                       ("t", [duck_sort("s", direction)], [duck_filter("c", Match.lt, 1)], limit, offset)))
        builds.append((f"paging {limit!r} {offset!r}", ("t", None, None, limit, offset)))
    return builds


BUILDS = _builds()


def same_outcome(native, python):
    if native[0] != python[0]:
        return False
    if native[0] == "raised":
        return native[1:] == python[1:]
    (nq, np_), (pq, pp) = native[1], python[1]
    return type(nq) is str and nq == pq and type(np_) is dict and list(np_.items()) == list(pp.items())


@pytest.mark.parametrize("dialect", DIALECT_NAMES)
def test_builds_match_python(dialect):
    native_builder, python_builder = getattr(dialectory, dialect)(), getattr(pure, dialect)()
    differ = []
    for label, args in BUILDS:
        native = outcome(native_builder.build_select_query, *(args() if callable(args) else args))
        python = outcome(python_builder.build_select_query, *(args() if callable(args) else args))
        if not same_outcome(native, python):
            differ.append((label, native, python))
    assert differ == []


@pytest.mark.parametrize("dialect", DIALECT_NAMES)
@pytest.mark.parametrize("query", ["SELECT 1", "SELECT 1 -- tail", "SELECT 1 /* open", "SELECT a FROM t ORDER BY a",
                                   "SELECT (SELECT a FROM t ORDER BY a) AS x", "SELECT '/*' # x",
                                   "SELECT [order by] FROM t", "DELETE FROM t", "WITH x AS (SELECT 1) SELECT * FROM x",
                                   "SELECT 1; SELECT 2", 'SELECT "a', "SELECT `a` FROM [b]", "SELECT 'a\\' b'"])
def test_paging_and_custom_queries_match_python(dialect, query):
    native_builder, python_builder = getattr(dialectory, dialect)(), getattr(pure, dialect)()
    for limit, offset in PAGING:
        native = outcome(native_builder.add_pagination, query, limit, offset)
        assert native == outcome(python_builder.add_pagination, query, limit, offset)
        assert native[0] != "ok" or type(native[1]) is str
    assert outcome(native_builder.validate_custom_query, query) == outcome(python_builder.validate_custom_query, query)
    assert outcome(native_builder.build_schema_query, query) == outcome(python_builder.build_schema_query, query)


@pytest.mark.parametrize("db_type", ["postgresql", "mysql", "oracle", "mssql", "tibero", "sqlite", None, [], Weird()])
def test_factory_matches_python(db_type):
    native = outcome(dialectory.DBQueryBuilderFactory.get_builder, db_type)
    python = outcome(pure.DBQueryBuilderFactory.get_builder, db_type)
    if native[0] == "ok":
        assert python[0] == "ok" and type(native[1]).__name__ == type(python[1]).__name__
        assert vars(native[1]) == vars(python[1])
    else:
        assert native == python


def test_builds_reach_every_branch():
    # The table above must exercise what it claims: texts, and refusals of each kind.
    outcomes = [outcome(pure.MSSQLQueryBuilder().build_select_query, *(args() if callable(args) else args))
                for _, args in BUILDS]
    assert {o[1] for o in outcomes if o[0] == "raised"} >= {TypeError, ValueError, KeyError, LookupError}
    assert sum(o[0] == "ok" for o in outcomes) > len(BUILDS) // 3
