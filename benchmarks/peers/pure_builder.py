"""The PostgreSQL SELECT builder written in plain Python, as a benchmark peer.

The same algorithm as the native ``zelkor.inference_services.dialectory``
on the ``build_select_query`` path: the same argument checks and messages,
the overridable methods looked up on the instance at each call, the
operator table built from the match-type members at each call, and the
sort-direction check. It is also compiled with Cython at bench time, so it
stays plain Python that Cython accepts unchanged.
"""

from abc import ABC, abstractmethod
from typing import Any, Dict, List, Optional, Tuple, Union

from zelkor.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsSorting,
)

_ARG_TYPE = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
_EXPECTED = "Expected %s, got %.200s"
_SORT_DIRECTIONS = ("ASC", "DESC")
_OPEN_COMMENT = (
    "The query ends inside a /* ... */ comment that is never closed: what paging adds would be part of it"
)


def _text(value):
    # The text of a value: an exact str as it is, else format(value, "").
    return value if type(value) is str else format(value, "")


def _exact_str(name, value):
    if type(value) is not str:
        raise TypeError(_ARG_TYPE % (name, "str", type(value).__name__))
    return value


def _list_or_none(name, value):
    if value is not None and type(value) is not list:
        raise TypeError(_ARG_TYPE % (name, "list", type(value).__name__))
    return value


def _is_number(value):
    # What the C API calls a number: int(), float() or index conversion, or complex.
    cls = type(value)
    return (
        hasattr(cls, "__index__")
        or hasattr(cls, "__int__")
        or hasattr(cls, "__float__")
        or isinstance(value, complex)
    )


def _int_or_none(name, value):
    if value is None or type(value) is int:
        return value
    if not _is_number(value):
        raise TypeError(_ARG_TYPE % (name, "int", type(value).__name__))
    return int(value)


def _is_word_start(c):
    return ("a" <= c <= "z") or ("A" <= c <= "Z") or c == "_" or c >= "\x80"


def _is_word_char(c):
    return _is_word_start(c) or ("0" <= c <= "9") or c == "$"


def _quoted_end(query, i, close, escapes):
    # Past the run quoted from query[i], or -1 when it is never closed.
    i += 1
    while i < len(query):
        if escapes and query[i] == "\\":
            i += 2
        elif query[i] == close:
            if query[i + 1:i + 2] != close:
                return i + 1
            i += 2
        else:
            i += 1
    return -1


def _ends_in_block_comment(query):
    # Read as PostgreSQL reads it: literals, quoted names, dollar quotes and
    # line comments hide a "/*"; block comments nest.
    i, n = 0, len(query)
    while 0 <= i < n:
        c = query[i]
        if query.startswith("--", i):
            while i < n and query[i] not in "\r\n":
                i += 1
        elif query.startswith("/*", i):
            depth, i = 1, i + 2
            while depth and i < n:
                if query.startswith("/*", i):
                    depth, i = depth + 1, i + 2
                elif query.startswith("*/", i):
                    depth, i = depth - 1, i + 2
                else:
                    i += 1
            if depth:
                return True
        elif _is_word_start(c):
            start = i
            while i < n and _is_word_char(query[i]):
                i += 1
            if i - start == 1 and c in "Ee" and query[i:i + 1] == "'":
                i = _quoted_end(query, i, "'", True)
        elif "0" <= c <= "9":
            while i < n and "0" <= query[i] <= "9":
                i += 1
        elif c == "'" or c == '"':
            i = _quoted_end(query, i, c, False)
        elif c == "$":
            j = i + 1
            if j < n and _is_word_start(query[j]):
                while j < n and (_is_word_start(query[j]) or "0" <= query[j] <= "9"):
                    j += 1
            if query[j:j + 1] == "$":
                end = query.find(query[i:j + 1], j + 1)
                i = -1 if end < 0 else end + j + 1 - i
            else:
                i += 1
        else:
            i += 1
    return False


def _str_result(value):
    if type(value) is not str and value is not None:
        raise TypeError(_EXPECTED % ("str", type(value).__name__))
    return value


class DBQueryBuilder(ABC):
    """Abstract base class for database-specific query builders"""

    def __init__(self) -> None:
        self.identifier_quote = '"'
        self.supports_limit_offset = True
        self.use_ilike = False

    def build_select_query(
        self,
        table: str,
        sorting: Optional[Union[InferenceDatabaseRecordsSorting, List[InferenceDatabaseRecordsSorting]]] = None,
        filters: Optional[List[InferenceDatabaseRecordsFilter]] = None,
        limit: Optional[int] = None,
        offset: Optional[int] = None,
    ) -> Tuple[str, Dict[str, Any]]:
        """Common query building logic for all RDBs"""
        table = _exact_str("table", table)
        filters = _list_or_none("filters", filters)
        limit = _int_or_none("limit", limit)
        offset = _int_or_none("offset", offset)

        query = "SELECT * FROM " + _text(self.quote_identifier(table))
        params = {}

        if filters:
            conditions = []
            for record in filters:
                param_name = "filter_value_" + str(len(params))
                params[param_name] = record.match_value
                if record.match_type == InferenceDatabaseRecordsMatchType.like:
                    params[param_name] = "%" + _text(record.match_value) + "%"
                    operator = "ILIKE" if self.use_ilike else "LIKE"
                else:
                    operator = _text(self.get_operator(record.match_type))
                conditions.append(
                    _text(self.quote_identifier(record.column_name)) + " " + operator + " :" + param_name
                )
            if conditions:
                query += " WHERE " + " AND ".join(conditions)

        if isinstance(sorting, InferenceDatabaseRecordsSorting):
            sorting_list = [sorting]
        else:
            sorting_list = sorting
        if sorting_list:
            clauses = []
            for sort in sorting_list:
                direction = _text(sort.order_type.value)
                if direction.upper() not in _SORT_DIRECTIONS:
                    raise ValueError(
                        "Sort direction must be ASC or DESC, got %r for column %r" % (direction, sort.column_name)
                    )
                clauses.append(_text(self.quote_identifier(sort.column_name)) + " " + direction)
            query += " ORDER BY " + ", ".join(clauses)

        query = _str_result(self.add_pagination(query, limit, offset))
        return query, params

    @abstractmethod
    def build_schema_query(self, table_name: str) -> str:
        """Build query to fetch table schema information"""
        raise NotImplementedError("Subclass must implement build_schema_query")

    def quote_identifier(self, identifier: str) -> str:
        """Quote database identifiers"""
        identifier = _exact_str("identifier", identifier)
        quote = _text(self.identifier_quote)
        if not identifier:
            raise ValueError("Identifier %r cannot be written: it is empty" % (identifier,))
        if "\x00" in identifier:
            raise ValueError("Identifier %r cannot be written: it holds a NUL character" % (identifier,))
        if not quote:
            # Bare names: only a plain identifier may go into the SQL as it is.
            for part in identifier.split("."):
                if not (part[:1].isascii() and part[:1].isalpha()) or not all(
                    c.isascii() and (c.isalnum() or c in "_$#") for c in part
                ):
                    raise ValueError("Identifier %r is not a plain SQL identifier" % (identifier,))
            return identifier
        return quote + identifier.replace(quote, quote + quote) + quote

    def get_operator(self, match_type: InferenceDatabaseRecordsMatchType) -> str:
        """Get comparison operator"""
        operators = {
            InferenceDatabaseRecordsMatchType.eq: "=",
            InferenceDatabaseRecordsMatchType.ne: "!=",
            InferenceDatabaseRecordsMatchType.gt: ">",
            InferenceDatabaseRecordsMatchType.lt: "<",
            InferenceDatabaseRecordsMatchType.gte: ">=",
            InferenceDatabaseRecordsMatchType.lte: "<=",
            InferenceDatabaseRecordsMatchType.like: "LIKE",
        }
        return _str_result(operators[match_type])

    def add_pagination(self, query: str, limit: Optional[int], offset: Optional[int]) -> str:
        """Add pagination clauses"""
        query = _exact_str("query", query)
        limit = _int_or_none("limit", limit)
        offset = _int_or_none("offset", offset)
        if limit is not None and limit < 0:
            raise ValueError("limit must not be negative, got " + str(limit))
        if offset is not None and offset < 0:
            raise ValueError("offset must not be negative, got " + str(offset))
        if not self.supports_limit_offset:
            return query
        added = ""
        if limit is not None:
            added += " LIMIT " + str(limit)
        if offset is not None:
            added += " OFFSET " + str(offset)
        if not added:
            return query
        if "/*" in query and _ends_in_block_comment(query):
            raise ValueError(_OPEN_COMMENT)
        if "--" in query:
            # After a line comment the clauses start on a line of their own.
            added = "\n" + added[1:]
        return query + added


def _string_literal(text):
    # An escape literal where a backslash needs one: it reads the same under
    # both settings of standard_conforming_strings.
    if "\\" in text:
        return "E'" + text.replace("\\", "\\\\").replace("'", "''") + "'"
    return "'" + text.replace("'", "''") + "'"


class PostgreSQLQueryBuilder(DBQueryBuilder):
    def __init__(self) -> None:
        super().__init__()
        self.use_ilike = True

    def build_schema_query(self, table_name: str) -> str:
        table_name = _exact_str("table_name", table_name)
        return (
            "\n            SELECT column_name, data_type, is_nullable"
            "\n            FROM information_schema.columns"
            "\n            WHERE table_name = " + _string_literal(table_name)
            + "\n            AND table_schema = ANY (current_schemas(false))"
            "\n            ORDER BY ordinal_position\n        "
        )
