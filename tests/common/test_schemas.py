"""zelkor.common.schemas.BasePydanticInfo under the installed pydantic generation."""

import enum
import importlib
import logging
import sys
import types
from typing import List, Optional, Union

import pydantic
import pytest

from tests.support.records import PYDANTIC_V2, dump, field_names

pytestmark = pytest.mark.usefixtures("isolated_settings")

SECRET = "hunter2-very-secret"


@pytest.fixture(scope="module")
def common_schemas():
    return importlib.import_module("zelkor.common.schemas")


@pytest.fixture(scope="module")
def Base(common_schemas):
    return common_schemas.BasePydanticInfo


def test_generation_detected(common_schemas):
    assert common_schemas.PYDANTIC_V2 is PYDANTIC_V2
    assert issubclass(common_schemas.BasePydanticInfo, pydantic.BaseModel)


def test_database_type_is_the_native_enumeration():
    from zelkor.common import values
    from zelkor.common.schemas import DatabaseType

    assert DatabaseType is values.DatabaseType
    for name in ("postgresql", "mysql", "oracle", "mssql", "tibero"):
        member = getattr(DatabaseType, name)
        assert member == name and hash(member) == hash(name)


# -- coercion ------------------------------------------------------------------


def test_numbers_become_text_in_str_fields(Base):
    class Conn(Base):
        port: str
        host: str

    record = Conn(port=5432, host="db")
    assert record.port == "5432" and type(record.port) is str
    assert Conn(port=1.5, host="db").port == "1.5"
    assert Conn(port="5432", host="db").port == "5432"


def test_union_keeps_int_and_bool(Base):
    class Filter(Base):
        match_value: Union[str, int, bool]

    for value in ("x", "1", 1, 0, -7, True, False):
        got = Filter(match_value=value).match_value
        assert got == value and type(got) is type(value), value


def test_int_fields_parse_text(Base):
    class Paging(Base):
        offset: int = 0
        limit: int = 100

    assert Paging().offset == 0 and Paging().limit == 100
    assert Paging(offset="5").offset == 5


def test_extra_fields_ignored(Base):
    class Small(Base):
        id: int

    record = Small(id=1, unknown="x")
    assert not hasattr(record, "unknown")
    assert dump(record) == {"id": 1}


def test_validation_error_on_missing_and_bad_fields(Base):
    class Tag(Base):
        id: int
        name: str

    with pytest.raises(pydantic.ValidationError):
        Tag(id=3)
    with pytest.raises(pydantic.ValidationError):
        Tag(id="three", name="x")


# -- secrets --------------------------------------------------------------------


def test_secret_fields_hidden_in_repr_and_str(Base, caplog):
    class Connection(Base):
        user: str
        password: str
        token: Optional[str] = None
        access_token: Optional[str] = None
        secret_access_key: Optional[str] = None
        refresh_token: Optional[str] = None
        db_password: Optional[str] = None
        token_type: Optional[str] = None

    record = Connection(
        user="admin",
        password=SECRET,
        token=SECRET + "1",
        access_token=SECRET + "2",
        secret_access_key=SECRET + "3",
        refresh_token=SECRET + "4",
        db_password=SECRET + "5",
        token_type="bearer",
    )
    with caplog.at_level(logging.DEBUG):
        logging.getLogger("zelkor.test").info("record %s %r", record, record)
    for text in (repr(record), str(record), f"{record}", caplog.text, repr([record]), repr({"r": record})):
        assert SECRET not in text
        assert "admin" in text
        assert "bearer" in text  # token_type is not a secret
    assert "password='***'" in repr(record)
    # Still plain str fields that callers read and dump.
    assert record.password == SECRET and type(record.password) is str
    assert dump(record)["password"] == SECRET
    assert Connection(user="u", password="p").token is None
    assert "token=None" in repr(Connection(user="u", password="p"))


def test_secret_hidden_in_nested_records(Base):
    class Inner(Base):
        password: str

    class Outer(Base):
        inner: Inner
        items: List[Inner] = []

    outer = Outer(inner={"password": SECRET}, items=[{"password": SECRET}])
    assert isinstance(outer.inner, Inner)
    assert SECRET not in repr(outer) and SECRET not in str(outer)
    assert outer.items[0].password == SECRET


def test_validation_errors_do_not_echo_secrets(Base):
    class Db(Base):
        host: str
        password: str
        table: str

    class Logger(Base):
        connection_config: Union[Db]

    with pytest.raises(pydantic.ValidationError) as info:
        Logger(connection_config={"host": "h", "password": SECRET})  # table missing
    assert SECRET not in str(info.value)
    assert "table" in str(info.value)


def test_records_mask_by_the_one_secret_rule(common_schemas):
    from zelkor.common.secrets import is_secret_name

    assert common_schemas.is_secret_field_name is is_secret_name


# -- records created by the metaclass from a namespace of annotation texts ------


class Color(str, enum.Enum):
    red = "red"
    blue = "blue"


@pytest.fixture
def defining_module(Base):
    """A real module whose globals hold the names the annotation texts use."""
    name = "zelkor_host_test_records_module"
    module = types.ModuleType(name)
    module.__dict__.update(BasePydanticInfo=Base, List=List, Optional=Optional, Union=Union, Color=Color)
    sys.modules[name] = module
    try:
        yield module
    finally:
        del sys.modules[name]


def _namespace(ns, module, qualname, doc, annotations, **defaults):
    ns["__module__"] = module.__name__
    ns["__qualname__"] = qualname
    ns["__doc__"] = doc
    ns["__annotations__"] = dict(annotations)
    ns.update(defaults)
    return ns


def test_types_new_class_with_text_annotations(Base, defining_module):
    Tag = types.new_class(
        "Tag",
        (Base,),
        exec_body=lambda ns: _namespace(
            ns,
            defining_module,
            "Tag",
            "Tag data",
            {"id": "int", "name": "str", "color": "Optional[Color]"},
            color=None,
        ),
    )
    defining_module.Tag = Tag
    assert Tag.__module__ == defining_module.__name__
    assert Tag.__qualname__ == "Tag" and Tag.__doc__ == "Tag data"
    assert field_names(Tag) == ["id", "name", "color"]
    tag = Tag(id="3", name=7, color="blue")
    assert tag.id == 3 and tag.name == "7" and tag.color is Color.blue
    assert Tag(id=1, name="x").color is None
    with pytest.raises(pydantic.ValidationError):
        Tag(id=1)
    with pytest.raises(pydantic.ValidationError):
        Tag(id=1, name="x", color="green")


def test_metaclass_call_with_prepared_namespace(Base, defining_module):
    """What the C++ modules do: __prepare__, fill the namespace, call the metaclass."""
    meta = type(Base)

    def make(name, bases, annotations, doc, **defaults):
        ns = meta.__prepare__(name, bases)
        _namespace(ns, defining_module, name, doc, annotations, **defaults)
        cls = meta(name, bases, ns)
        setattr(defining_module, name, cls)
        return cls

    Filter = make(
        "Filter",
        (Base,),
        {"column_name": "str", "match_type": "Color", "match_value": "Union[str, int, bool]"},
        "a filter",
    )
    Sorting = make("Sorting", (Base,), {"order_type": "Color"}, "sorting")
    ColumnSorting = make("ColumnSorting", (Sorting,), {"column_name": "str"}, "column sorting")
    Query = make(
        "Query",
        (Base,),
        {
            "sorting": "List[ColumnSorting]",
            "filters": "Optional[List[Filter]]",
            "offset": "int",
            "limit": "int",
        },
        "a query",
        filters=None,
        offset=0,
        limit=100,
    )

    assert defining_module.Filter is Filter and Filter.__qualname__ == "Filter"
    assert field_names(ColumnSorting) == ["order_type", "column_name"]  # inherited first
    assert issubclass(ColumnSorting, Sorting)
    with pytest.raises(pydantic.ValidationError):
        ColumnSorting(order_type="red")

    q = Query(sorting=[])
    assert (q.filters, q.offset, q.limit) == (None, 0, 100)
    with pytest.raises(pydantic.ValidationError):
        Query()

    q = Query(
        sorting=[{"order_type": "red", "column_name": "ts"}],
        filters=[
            {"column_name": "n", "match_type": "blue", "match_value": 3},
            {"column_name": "b", "match_type": "red", "match_value": True},
        ],
        limit=50,
    )
    assert isinstance(q.sorting[0], ColumnSorting) and isinstance(q.sorting[0], Sorting)
    assert q.sorting[0].order_type is Color.red
    assert [type(f.match_value) for f in q.filters] == [int, bool]
    assert q.limit == 50
    assert Query(sorting=[], filters=[]).filters == []
