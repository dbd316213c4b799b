"""A Python model of the SQL builders of zelkor.inference_services.dialectory.

Every dialect's quoting, operators, paging and custom-query check, and the
shared SELECT, as the hostile-input tests (tests/inference_services/test_dialectory_hostile.py)
compare the native builders with it: on any builder, even one with Python
overrides, reassigned attributes or rebound module names, the model reads the
same attributes and calls the same Python-level hooks in the same order as the
module's Python body does, and a native method found by a lookup is run as its
model: so a native build that reads ahead, or reads once where Python reads
twice, differs from it.

benchmarks/peers/pure_builder.py is the plain Python rendering of the module;
this model adds what a hostile test needs to judge a native call: the
boundary checks and refusals as the native functions make them, and the
native bodies run where a lookup finds them.

Attributes are read with getattr(), as a compiled module reads them: the
interpreter's specialised attribute reads may find an entry by a remembered
index and skip the comparisons with colliding keys that a full lookup makes.
"""

import importlib.util
import re
import types
from pathlib import Path

from tests.support.components import import_native
from tests.support.hostile import is_a, module_global, ref_int_or_none, ref_list_or_none, ref_str, same_arg, text_of

D = import_native("zelkor.inference_services.dialectory")
schemas = import_native("zelkor.inference_services.schemas")
MATCH = schemas.InferenceDatabaseRecordsMatchType
ORDER = schemas.InferenceDatabaseRecordsSortOrderType
DIALECTS = [D.PostgreSQLQueryBuilder, D.MySQLQueryBuilder, D.MSSQLQueryBuilder, D.OracleQueryBuilder,
            D.TiberoQueryBuilder]
OPERATORS = {"eq": "=", "ne": "!=", "gt": ">", "lt": "<", "gte": ">=", "lte": "<=", "like": "LIKE"}
BARE = re.compile(r"[A-Za-z][A-Za-z0-9_$#]*(?:\.[A-Za-z][A-Za-z0-9_$#]*)*")
MYSQL_ALL_ROWS = "18446744073709551615"


def ref_quote(self, identifier):
    ref_str("identifier", identifier)
    quote = str.__str__(text_of(getattr(self, "identifier_quote")))
    if not identifier:
        raise ValueError(f"Identifier {identifier!r} cannot be written: it is empty")
    if "\x00" in identifier:
        raise ValueError(f"Identifier {identifier!r} cannot be written: it holds a NUL character")
    if len(quote) == 0:
        if not BARE.fullmatch(identifier):
            raise ValueError(
                f"Identifier {identifier!r} cannot be written unquoted: it must be a plain SQL identifier "
                "(a letter, then letters, digits, _, $ or #, in dot-separated parts)"
            )
        return identifier
    if ":" in identifier:
        raise ValueError(f"Identifier {identifier!r} cannot be written: a ':' in it would be read as a bound parameter")
    inner = "]" if quote == "[" else quote
    return "".join([quote, identifier.replace(inner, inner + inner), inner])


def ref_operator(self, match_type):
    enum_cls = module_global(D, "InferenceDatabaseRecordsMatchType")
    members = [(getattr(enum_cls, name), op) for name, op in OPERATORS.items()]
    # The member itself is found at once (the last one, as a dict keeps the
    # last value of a repeated key); anything else by dict lookup.
    for member, op in reversed(members):
        if member is match_type:
            return op
    return dict(members)[match_type]


# --- SQL text as each dialect's lexer reads it: the plain-Python builders'
# scanner, which the custom-query check and the paging refusals follow.

_PURE = importlib.util.spec_from_file_location(
    "zk_pure_builder_scan", Path(__file__).resolve().parents[2] / "benchmarks" / "peers" / "pure_builder.py")
_pure = importlib.util.module_from_spec(_PURE)
_PURE.loader.exec_module(_pure)
ref_sql_scan = _pure._sql_tokens
ref_read_only = _pure._one_read_only_query


def ref_base_check(self, query):
    quote = getattr(self, "identifier_quote")
    if not quote:
        return True
    return str.count(query, quote) % 2 == 0


def ref_validate(dialect, self, query):
    ref_str("query", query)
    if dialect is D.MSSQLQueryBuilder:
        return query.count("[") == query.count("]") and ref_read_only("mssql", query)
    if not ref_base_check(self, query):
        return False
    if dialect is D.PostgreSQLQueryBuilder:
        return query.count('"') % 2 == 0 and ref_read_only("postgresql", query)
    if dialect is D.MySQLQueryBuilder:
        return query.count("`") % 2 == 0 and ref_read_only("mysql", query)
    if dialect is D.OracleQueryBuilder:
        return ref_read_only("oracle", query)
    return True


_OPEN_COMMENT = "The query ends inside a /* ... */ comment that is never closed: what paging adds would be part of it"


def ref_refuse_open_comment(dialect, query):
    if "/*" in query and ref_sql_scan(dialect, query)[1] == "comment":
        raise ValueError(_OPEN_COMMENT)


def ref_paged(dialect, query, text):
    """`text` (the query, then what paging adds after a space) as add_pagination returns it."""
    if len(text) == len(query):
        return query
    ref_refuse_open_comment(dialect, query)
    if "--" in query or (dialect == "mysql" and "#" in query):
        return query + "\n" + text[len(query) + 1:]
    return text


def ref_paginate(kind, self, query, limit, offset):
    ref_str("query", query)
    limit = ref_int_or_none("limit", limit)
    offset = ref_int_or_none("offset", offset)
    for name, bound in (("limit", limit), ("offset", offset)):
        if bound is not None and bound < 0:
            raise ValueError(f"{name} must not be negative, got {bound}")
    if kind == "mysql" and limit is None and offset is not None:
        if not getattr(self, "supports_limit_offset"):
            return query
        return ref_paged("mysql", query, "".join([query, " LIMIT ", MYSQL_ALL_ROWS, " OFFSET ", str(offset)]))
    if kind in ("base", "mysql"):
        if not getattr(self, "supports_limit_offset"):
            return query
        text = query
        if limit is not None:
            text += " LIMIT " + str(limit)
        if offset is not None:
            text += " OFFSET " + str(offset)
        return ref_paged("postgresql" if kind == "base" else "mysql", query, text)
    if limit is None and offset is None:
        return query
    if kind == "mssql":
        # T-SQL needs an ORDER BY before OFFSET; whether the query has one of
        # its own is not modelled, except that without the word it has none.
        tail = " OFFSET " + str(0 if offset is None else offset) + " ROWS"
        if limit is not None:
            tail += " FETCH NEXT " + str(limit) + " ROWS ONLY"
        added = ref_paged("mssql", query, query + " ORDER BY (SELECT NULL)" + tail)
        if not re.search("order", query, re.IGNORECASE | re.ASCII):
            return added
        return OneOf(added, ref_paged("mssql", query, query + tail))
    ref_refuse_open_comment("oracle", query)
    start = 0 if offset is None else offset
    text = "\n                SELECT * FROM (\n                    SELECT a.*, ROWNUM rnum FROM (\n                        " + query
    if limit is not None:
        text += "\n                    ) a WHERE ROWNUM <= " + str(start + limit)
    else:
        text += "\n                    ) a"
    return text + "\n                ) WHERE rnum > " + str(start) + "\n            "


class OneOf:
    def __init__(self, *choices):
        self.choices = choices

    def __repr__(self):
        return f"OneOf{self.choices!r}"


NATIVE_BODIES = {
    id(D.DBQueryBuilder.__dict__["quote_identifier"]): ref_quote,
    id(D.DBQueryBuilder.__dict__["get_operator"]): ref_operator,
    id(D.DBQueryBuilder.__dict__["add_pagination"]): lambda s, *a: ref_paginate("base", s, *a),
    id(D.MySQLQueryBuilder.__dict__["add_pagination"]): lambda s, *a: ref_paginate("mysql", s, *a),
    id(D.MSSQLQueryBuilder.__dict__["add_pagination"]): lambda s, *a: ref_paginate("mssql", s, *a),
    id(D.OracleQueryBuilder.__dict__["add_pagination"]): lambda s, *a: ref_paginate("oracle", s, *a),
}


def ref_method(self, name):
    """self.<name>, looked up: the model of a native method where the lookup
    finds one, or whatever the lookup finds."""
    method = getattr(self, name)
    if type(method) is types.MethodType and method.__self__ is self and id(method.__func__) in NATIVE_BODIES:
        body = NATIVE_BODIES[id(method.__func__)]
        return lambda *args: body(self, *args)
    return method


def ref_call(self, name, *args):
    return ref_method(self, name)(*args)


def _quoted_column(self, record):
    # f"{self.quote_identifier(record.column_name)}": the method first, then the field.
    quote = ref_method(self, "quote_identifier")
    return text_of(quote(getattr(record, "column_name")))


def ref_select(self, table, sorting=None, filters=None, limit=None, offset=None):
    ref_str("table", table)
    ref_list_or_none("filters", filters)
    limit = ref_int_or_none("limit", limit)
    offset = ref_int_or_none("offset", offset)
    pieces = ["SELECT * FROM ", text_of(ref_call(self, "quote_identifier", table))]
    params = {}
    if filters is not None and list.__len__(filters) > 0:
        conditions = []
        i = 0
        while i < list.__len__(filters):
            record = list.__getitem__(filters, i)
            i += 1
            name = f"filter_value_{len(params)}"
            params[name] = getattr(record, "match_value")
            if getattr(record, "match_type") == getattr(module_global(D, "InferenceDatabaseRecordsMatchType"), "like"):
                params[name] = "".join(["%", text_of(getattr(record, "match_value")), "%"])
                column = _quoted_column(self, record)
                ilike = bool(getattr(self, "use_ilike"))
                conditions.append("".join([column, " ILIKE :" if ilike else " LIKE :", name]))
            else:
                column = _quoted_column(self, record)
                get_operator = ref_method(self, "get_operator")
                operator = text_of(get_operator(getattr(record, "match_type")))
                conditions.append("".join([column, " ", operator, " :", name]))
        pieces += [" WHERE ", " AND ".join(conditions)]
    sort_record = module_global(D, "InferenceDatabaseRecordsSorting")
    keys = [sorting] if isinstance(sorting, sort_record) else (sorting if sorting else None)
    if keys is not None:
        # ORDER BY only with a first key: an iterator is truthy even when it
        # yields nothing, and an empty clause would be broken SQL.
        clauses = []
        for key in keys:
            column = _quoted_column(self, key)
            direction_text = text_of(getattr(getattr(key, "order_type"), "value"))
            direction = str.__str__(direction_text)
            if not (direction.isascii() and direction.upper() in ("ASC", "DESC")):
                raise ValueError(f"Sort order must be ASC or DESC, got {direction_text!r}")
            clauses.append("".join([column, " ", direction]))
        if clauses:
            pieces += [" ORDER BY ", ", ".join(clauses)]
    query = ref_call(self, "add_pagination", "".join(pieces), limit, offset)
    return query, params


def same_query(native, model):
    if is_a(model, OneOf):
        return any(same_query(native, c) for c in model.choices)
    if type(model) is str:
        return type(native) is str and native == model
    if type(model) is bool:
        return native is model
    return native is model


def same_select(native, model):
    if type(native) is not tuple or len(native) != 2:
        return False
    (nq, np_), (mq, mp) = native, model
    if not same_query(nq, mq):
        return False
    if type(np_) is not dict or list(np_) != list(mp):
        return False
    return all(same_arg(np_[k], mp[k]) for k in mp)


def ref_get_builder(cls, db_type):
    builder_class = cls._builders.get(db_type)
    if not builder_class:
        raise ValueError("".join(["Unsupported database type: ", text_of(db_type)]))
    return builder_class()


def same_builder(native, model):
    if type(native) in DIALECTS or type(model) in DIALECTS:
        return type(native) is type(model) and native is not model and vars(native) == vars(model)
    return native is model
