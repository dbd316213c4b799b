"""The SQL builders as compiled Python: the module and its classes, attributes
and overrides read at each call, argument checks, and the factory."""

import inspect
import typing
from abc import ABC, abstractmethod

import pytest

from tests.support.builders import Base, DIALECTS, Duck, oracle_page
from tests.support.interpreter import names_bound_by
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
)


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
