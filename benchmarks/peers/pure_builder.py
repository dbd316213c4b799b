"""The PostgreSQL SELECT builder and its factory in plain Python, as a benchmark peer.

What ``zelkor.inference_services.dialectory`` does on the
``get_builder`` / ``build_select_query`` path, written as a Python developer
would write it: the argument checks the behaviour has (an exact ``str``
table, a list or None for the filters, integer paging that is not
negative), the methods looked up on the instance at each call, and the
checks that keep names and sort directions from changing the statement.
The run compiles this very file with Cython, so it stays plain Python that
Cython accepts unchanged.
"""

import re
from abc import ABC, abstractmethod
from itertools import product
from typing import Any, Dict, List, Optional, Tuple, Union

from zelkor.common.schemas import DatabaseType
from zelkor.inference_services.schemas import (
    InferenceDatabaseRecordsFilter,
    InferenceDatabaseRecordsMatchType,
    InferenceDatabaseRecordsSorting,
)

_ARG_TYPE = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)"
# A name written without quotes: ASCII letters first, in dot-separated parts.
_PLAIN_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_$#]*(?:\.[A-Za-z][A-Za-z0-9_$#]*)*\Z")
# ASC and DESC in any ASCII letter case (str.upper() would also map other letters onto them).
_SORT_DIRECTIONS = frozenset(
    "".join(letters) for word in ("asc", "desc") for letters in product(*zip(word, word.upper()))
)


def _wrong_type(name, expected, value):
    return TypeError(_ARG_TYPE % (name, expected, type(value).__name__))


def _paging_number(name, value):
    # An int as it is, another number through int(); a negative one would reach the SQL.
    if type(value) is not int:
        cls = type(value)
        if not (hasattr(cls, "__index__") or hasattr(cls, "__int__") or hasattr(cls, "__float__")
                or isinstance(value, complex)):
            raise _wrong_type(name, "int", value)
        value = int(value)
    if value < 0:
        raise ValueError(f"{name} must not be negative, got {value}")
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
        if type(table) is not str:
            raise _wrong_type("table", "str", table)
        if filters is not None and type(filters) is not list:
            raise _wrong_type("filters", "list", filters)
        if limit is not None and type(limit) is not int:
            limit = _paging_number("limit", limit)
        if offset is not None and type(offset) is not int:
            offset = _paging_number("offset", offset)

        query = f"SELECT * FROM {self.quote_identifier(table)}"
        params = {}
        if filters:
            like = InferenceDatabaseRecordsMatchType.like
            conditions = []
            for record in filters:
                name = f"filter_value_{len(params)}"
                value = record.match_value
                match_type = record.match_type
                if match_type == like:
                    params[name] = f"%{value}%"
                    column = self.quote_identifier(record.column_name)
                    operator = "ILIKE" if self.use_ilike else "LIKE"
                else:
                    params[name] = value
                    column = self.quote_identifier(record.column_name)
                    operator = self.get_operator(match_type)
                conditions.append(f"{column} {operator} :{name}")
            query += " WHERE " + " AND ".join(conditions)

        if isinstance(sorting, InferenceDatabaseRecordsSorting):
            sorting = [sorting]
        if sorting:
            clauses = []
            for sort in sorting:
                column = self.quote_identifier(sort.column_name)
                direction = f"{sort.order_type.value}"
                if direction not in _SORT_DIRECTIONS:
                    raise ValueError(f"Sort order must be ASC or DESC, got {direction!r}")
                clauses.append(f"{column} {direction}")
            # Any iterable may stand for the keys; one that yields none adds no clause.
            if clauses:
                query += " ORDER BY " + ", ".join(clauses)

        return self.add_pagination(query, limit, offset), params

    @abstractmethod
    def build_schema_query(self, table_name: str) -> str:
        """Build query to fetch table schema information"""
        raise NotImplementedError("Subclass must implement build_schema_query")

    def quote_identifier(self, identifier: str) -> str:
        """Quote database identifiers"""
        if type(identifier) is not str:
            raise _wrong_type("identifier", "str", identifier)
        quote = f"{self.identifier_quote}"
        if not identifier:
            raise ValueError(f"Identifier {identifier!r} cannot be written: it is empty")
        if "\0" in identifier:
            raise ValueError(f"Identifier {identifier!r} cannot be written: it holds a NUL character")
        if not quote:
            if not _PLAIN_NAME.match(identifier):
                raise ValueError(f"Identifier {identifier!r} cannot be written unquoted: it must be a plain SQL "
                                 "identifier (a letter, then letters, digits, _, $ or #, in dot-separated parts)")
            return identifier
        # The caller binds ":name" parameters, and a binder finds them inside quoted names too.
        if ":" in identifier:
            raise ValueError(f"Identifier {identifier!r} cannot be written: a ':' in it would be read as a "
                             "bound parameter")
        close = "]" if quote == "[" else quote
        return quote + identifier.replace(close, close + close) + close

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
        return operators[match_type]

    def add_pagination(self, query: str, limit: Optional[int], offset: Optional[int]) -> str:
        """Add pagination clauses"""
        if type(query) is not str:
            raise _wrong_type("query", "str", query)
        if limit is not None:
            limit = _paging_number("limit", limit)
        if offset is not None:
            offset = _paging_number("offset", offset)
        if not self.supports_limit_offset:
            return query
        if limit is not None:
            query += f" LIMIT {limit}"
        if offset is not None:
            query += f" OFFSET {offset}"
        return query


class PostgreSQLQueryBuilder(DBQueryBuilder):
    def __init__(self) -> None:
        super().__init__()
        self.use_ilike = True

    def build_schema_query(self, table_name: str) -> str:
        if type(table_name) is not str:
            raise _wrong_type("table_name", "str", table_name)
        return (
            "\n            SELECT column_name, data_type, is_nullable"
            "\n            FROM information_schema.columns"
            "\n            WHERE table_name = '" + table_name.replace("'", "''") + "'"
            "\n            AND table_schema = ANY (current_schemas(false))"
            "\n            ORDER BY ordinal_position\n        "
        )


class DBQueryBuilderFactory:
    """Factory for creating database-specific query builders"""

    _builders = {DatabaseType.postgresql: PostgreSQLQueryBuilder}

    @classmethod
    def get_builder(cls, db_type):
        builder_class = cls._builders.get(db_type)
        if not builder_class:
            raise ValueError(f"Unsupported database type: {db_type}")
        return builder_class()
