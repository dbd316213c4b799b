"""How each dialect writes a name, and the checks that keep a name from
changing a statement."""

import re

import pytest

from tests.support.builders import Base, DIALECTS, ORACLE_LIKE
from tests.support.query_records import flt, srt

from zelkor.inference_services.dialectory import (
    MSSQLQueryBuilder, MySQLQueryBuilder, OracleQueryBuilder, PostgreSQLQueryBuilder, TiberoQueryBuilder,
)
from zelkor.inference_services.schemas import InferenceDatabaseRecordsMatchType as Match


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
