"""The SQL builders of ``zelkor.inference_services.dialectory`` in plain Python.

Every dialect builder and the factory, written the way the module's Python
body reads: each attribute, method and module global is read where that body
reads it, as often and in the same order (``self.quote_identifier`` is looked
up before the ``column_name`` it is called with; a ``like`` filter reads its
``match_value`` twice and a filter of another type its ``match_type`` twice;
the match-type enumeration is read from this module at each use). The native
builders must give the same text, parameters and exceptions for any build,
so the exactness tests run scenarios on both; the benchmark times this file as
the plain-Python peer and compiles it with Cython, so it stays plain Python
that Cython accepts unchanged.

The checks that keep names, sort directions and paging from changing the
statement are those of the native builders, with the same messages.
"""

import re
from abc import ABC, abstractmethod
from itertools import product
from typing import Any, Dict, List, Optional, Tuple, Type, Union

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
# MySQL refuses OFFSET without LIMIT; its way to say "all rows from an offset" is the largest LIMIT.
_MYSQL_ALL_ROWS = "18446744073709551615"
_OPEN_COMMENT = "The query ends inside a /* ... */ comment that is never closed: what paging adds would be part of it"


def _wrong_type(name, expected, value):
    return TypeError(_ARG_TYPE % (name, expected, type(value).__name__))


def _require_str(name, value):
    if type(value) is not str:
        raise _wrong_type(name, "str", value)


def _paging_number(name, value):
    # Another number through int(), anything else refused (None and ints never get here).
    cls = type(value)
    if not (hasattr(cls, "__index__") or hasattr(cls, "__int__") or hasattr(cls, "__float__")
            or isinstance(value, complex)):
        raise _wrong_type(name, "int", value)
    return int(value)


def _refuse_negative(limit, offset):
    # A negative bound pages nothing sensible, and the ROWNUM wrapper would return the wrong rows.
    if limit is not None and limit < 0:
        raise ValueError(f"limit must not be negative, got {limit}")
    raise ValueError(f"offset must not be negative, got {offset}")


def _paging_args(query, limit, offset):
    """add_pagination's arguments checked: the limit and offset as ints or None."""
    if type(query) is not str:
        raise _wrong_type("query", "str", query)
    if limit is not None and type(limit) is not int:
        limit = _paging_number("limit", limit)
    if offset is not None and type(offset) is not int:
        offset = _paging_number("offset", offset)
    if (limit is not None and limit < 0) or (offset is not None and offset < 0):
        _refuse_negative(limit, offset)
    return limit, offset


# --- SQL text as each dialect's lexer reads it -------------------------------------------------

_SQL_SPACES = " \t\n\v\f\r"
_PAIRS = {"[": "]", "(": ")", "{": "}", "<": ">"}
_WORD_STARTS = {"postgresql": "", "mysql": "$", "mssql": "@#", "oracle": "$#"}
_MYSQL_EXECUTABLE = re.compile(r"/\*[Mm]?![0-9]*")
_WRITING_WORDS = frozenset(("INSERT", "UPDATE", "DELETE", "MERGE", "INTO", "DROP", "ALTER", "CREATE", "TRUNCATE",
                            "GRANT", "REVOKE", "EXEC", "EXECUTE", "CALL", "DO", "COPY", "DECLARE", "SET"))
_TSQL_STATEMENT_WORDS = frozenset(("BACKUP", "RESTORE", "SHUTDOWN", "KILL", "DBCC", "RECONFIGURE", "DENY",
                                   "WRITETEXT", "UPDATETEXT", "BEGIN", "COMMIT", "ROLLBACK", "SAVE", "SETUSER"))


def _sql_space(dialect, c):
    return c in _SQL_SPACES or (c >= "\x80" and dialect in ("mssql", "oracle") and c.isspace())


def _word_start(dialect, c):
    if ("a" <= c <= "z") or ("A" <= c <= "Z") or c == "_":
        return True
    if c >= "\x80":
        return not _sql_space(dialect, c)
    return c in _WORD_STARTS[dialect]


def _word_char(dialect, c):
    return _word_start(dialect, c) or "0" <= c <= "9" or c == "$" or (dialect == "oracle" and c == "#")


def _upper_ascii(word):
    return "".join(chr(ord(c) - 32) if "a" <= c <= "z" else c for c in word)


def _quoted_end(s, i, close, escapes):
    """(end, whether it held a backslash) of the run quoted from s[i]; end -1 if never closed."""
    i += 1
    backslash = False
    while i < len(s):
        if s[i] == "\\":
            backslash = True
            i += 2 if escapes else 1
        elif s[i] == close:
            if s[i + 1:i + 2] != close:
                return i + 1, backslash
            i += 2
        else:
            i += 1
    return -1, backslash


def _tag_char(c):
    return ("a" <= c <= "z") or ("A" <= c <= "Z") or c == "_" or c >= "\x80"


def _dollar_tag(s, i):
    j = i + 1
    if j < len(s) and _tag_char(s[j]):
        while j < len(s) and (_tag_char(s[j]) or "0" <= s[j] <= "9"):
            j += 1
    return s[i:j + 1] if s[j:j + 1] == "$" else None


def _quoted_token_end(dialect, s, i, word):
    """Where a literal that starts with a prefix word (E'', q'[]') ends: -1 if never closed, None if none starts."""
    if s[i:i + 1] != "'":
        return None
    if dialect == "postgresql" and word in ("E", "e"):
        return _quoted_end(s, i, "'", True)[0]
    if dialect == "oracle" and _upper_ascii(word) in ("Q", "NQ"):
        if i + 1 >= len(s) or _sql_space("oracle", s[i + 1]):
            return -1
        found = s.find(_PAIRS.get(s[i + 1], s[i + 1]) + "'", i + 2)
        return -1 if found < 0 else found + 2
    return None


def _sql_tokens(dialect, s):
    """(tokens as (kind, text), how the text ends: "clear", "comment" or "quoted", whether a plain
    literal held a backslash that another server setting reads differently)."""
    tokens, two_readings, executable, i, n = [], False, False, 0, len(s)
    while i < n:
        c = s[i]
        if _sql_space(dialect, c):
            i += 1
            continue
        if dialect == "mysql":
            line = c == "#" or (s.startswith("--", i) and (i + 2 >= n or s[i + 2] <= " " or s[i + 2] == "\x7f"))
        else:
            line = s.startswith("--", i)
        if line:
            while i < n and s[i] not in "\r\n":
                i += 1
            continue
        if s.startswith("/*", i):
            body = _MYSQL_EXECUTABLE.match(s, i) if dialect == "mysql" else None
            if body:
                executable, i = True, body.end()
                continue
            depth, i = 1, i + 2
            while depth and i < n:
                if s.startswith("/*", i) and dialect in ("postgresql", "mssql"):
                    depth, i = depth + 1, i + 2
                elif s.startswith("*/", i):
                    depth, i = depth - 1, i + 2
                else:
                    i += 1
            if depth:
                return tokens, "comment", two_readings
            continue
        if executable and s.startswith("*/", i):
            executable, i = False, i + 2
            continue
        start = i
        if _word_start(dialect, c):
            while i < n and _word_char(dialect, s[i]):
                i += 1
            end = _quoted_token_end(dialect, s, i, s[start:i])
            if end is None:
                tokens.append(("word", s[start:i]))
                continue
        elif "0" <= c <= "9":
            while i < n and "0" <= s[i] <= "9":
                i += 1
            tokens.append(("number", s[start:i]))
            continue
        elif c == "'" or c == '"':
            end, backslash = _quoted_end(s, i, c, dialect == "mysql")
            if dialect == "mysql" or (dialect == "postgresql" and c == "'"):
                two_readings = two_readings or backslash
        elif (c == "`" and dialect == "mysql") or (c == "[" and dialect == "mssql"):
            end = _quoted_end(s, i, "]" if c == "[" else c, False)[0]
        elif c == "$" and dialect == "postgresql" and _dollar_tag(s, i):
            tag = _dollar_tag(s, i)
            found = s.find(tag, i + len(tag))
            end = -1 if found < 0 else found + len(tag)
        else:
            tokens.append(("symbol", c))
            i += 1
            continue
        if end < 0:
            return tokens, "quoted", two_readings
        tokens.append(("quoted", s[start:end]))
        i = end
    return tokens, "comment" if executable else "clear", two_readings


def _one_read_only_query(dialect, query):
    """Whether the text is one statement that only reads: SELECT, WITH or VALUES (PostgreSQL: TABLE too),
    or a parenthesised one, with no writing word outside literals, quoted names and comments."""
    tokens, end, two_readings = _sql_tokens(dialect, query)
    if end != "clear" or two_readings or not tokens:
        return False
    kind, text = tokens[0]
    starts = ("SELECT", "WITH", "VALUES", "TABLE") if dialect == "postgresql" else ("SELECT", "WITH", "VALUES")
    if not (kind == "symbol" and text == "(") and not (kind == "word" and _upper_ascii(text) in starts):
        return False
    for kind, text in tokens:
        if kind == "word":
            word = _upper_ascii(text)
            if word in _WRITING_WORDS or (dialect == "mssql" and word in _TSQL_STATEMENT_WORDS):
                return False
    ends = [k for k, token in enumerate(tokens) if token == ("symbol", ";")]
    return not ends or ends[0] == len(tokens) - 1


def _has_top_level_order_by(query):
    """Whether the query, read as T-SQL, has an ORDER BY of its own outside parentheses."""
    depth, after_order = 0, False
    for kind, text in _sql_tokens("mssql", query)[0]:
        if kind == "symbol":
            if text == "(":
                depth += 1
            elif text == ")" and depth > 0:
                depth -= 1
            after_order = False
        elif kind == "quoted":
            after_order = False
        elif depth == 0:
            word = _upper_ascii(text)
            if after_order and word == "BY":
                return True
            after_order = word == "ORDER"
    return False


def _refuse_open_comment(dialect, query):
    if "/*" in query and _sql_tokens(dialect, query)[1] == "comment":
        raise ValueError(_OPEN_COMMENT)


def _paged(dialect, query, added):
    """The query with the paging text `added` (which starts with a space). After a line comment that
    space becomes a line break, or the clauses would be part of the comment."""
    if not added:
        return query
    _refuse_open_comment(dialect, query)
    if "--" in query or (dialect == "mysql" and "#" in query):
        return query + "\n" + added[1:]
    return query + added


def _limit_offset(limit, offset):
    added = ""
    if limit is not None:
        added += f" LIMIT {limit}"
    if offset is not None:
        added += f" OFFSET {offset}"
    return added


class DBQueryBuilder(ABC):
    """Abstract base class for database-specific query builders"""

    def __init__(self) -> None:
        self.identifier_quote = '"'
        self.supports_limit_offset = True
        self.use_ilike = False

    def validate_custom_query(self, query: str) -> bool:
        _require_str("query", query)
        quote = self.identifier_quote
        if quote and query.count(quote) % 2 != 0:
            return False
        return True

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
            conditions = []
            for filter in filters:
                param_name = f"filter_value_{len(params)}"
                params[param_name] = filter.match_value
                if filter.match_type == InferenceDatabaseRecordsMatchType.like:
                    params[param_name] = f"%{filter.match_value}%"
                    conditions.append(
                        f"{self.quote_identifier(filter.column_name)} {'ILIKE' if self.use_ilike else 'LIKE'}"
                        f" :{param_name}"
                    )
                else:
                    conditions.append(
                        f"{self.quote_identifier(filter.column_name)} {self.get_operator(filter.match_type)}"
                        f" :{param_name}"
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
                column = self.quote_identifier(sort.column_name)
                direction = f"{sort.order_type.value}"
                if direction not in _SORT_DIRECTIONS:
                    raise ValueError(f"Sort order must be ASC or DESC, got {direction!r}")
                clauses.append(f"{column} {direction}")
            # An iterable that yields no key adds no clause: an empty ORDER BY is broken SQL.
            if clauses:
                query += " ORDER BY " + ", ".join(clauses)

        query = self.add_pagination(query, limit, offset)
        return query, params

    @abstractmethod
    def build_schema_query(self, table_name: str) -> str:
        """Build query to fetch table schema information"""
        _require_str("table_name", table_name)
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
        if type(query) is not str or (limit is not None and type(limit) is not int) or \
                (offset is not None and type(offset) is not int):
            limit, offset = _paging_args(query, limit, offset)
        elif (limit is not None and limit < 0) or (offset is not None and offset < 0):
            _refuse_negative(limit, offset)
        if not self.supports_limit_offset:
            return query
        added = ""
        if limit is not None:
            added = f" LIMIT {limit}"
        if offset is not None:
            added += f" OFFSET {offset}"
        if "/*" in query or "--" in query:
            return _paged("postgresql", query, added)
        return query + added


def _literal(table_name, backslashes=False):
    # The table name as the content of an SQL string literal.
    if backslashes:
        table_name = table_name.replace("\\", "\\\\")
    return table_name.replace("'", "''")


class PostgreSQLQueryBuilder(DBQueryBuilder):
    def __init__(self) -> None:
        super().__init__()
        self.use_ilike = True

    def validate_custom_query(self, query: str) -> bool:
        _require_str("query", query)
        if not super().validate_custom_query(query):
            return False
        if query.count('"') % 2 != 0:
            return False
        return _one_read_only_query("postgresql", query)

    def build_schema_query(self, table_name: str) -> str:
        _require_str("table_name", table_name)
        # A plain literal holding a backslash reads differently with standard_conforming_strings off.
        literal = f"E'{_literal(table_name, True)}'" if "\\" in table_name else f"'{_literal(table_name)}'"
        return (
            "\n            SELECT column_name, data_type, is_nullable"
            "\n            FROM information_schema.columns"
            "\n            WHERE table_name = " + literal +
            "\n            AND table_schema = ANY (current_schemas(false))"
            "\n            ORDER BY ordinal_position\n        "
        )


class MySQLQueryBuilder(DBQueryBuilder):
    def __init__(self) -> None:
        super().__init__()
        self.identifier_quote = "`"

    def validate_custom_query(self, query: str) -> bool:
        _require_str("query", query)
        if not super().validate_custom_query(query):
            return False
        if query.count("`") % 2 != 0:
            return False
        return _one_read_only_query("mysql", query)

    def build_schema_query(self, table_name: str) -> str:
        _require_str("table_name", table_name)
        return (
            "\n            SELECT column_name, data_type,"
            "\n                   IF(is_nullable = 'YES', 'true', 'false') as is_nullable"
            "\n            FROM information_schema.columns"
            "\n            WHERE table_name = '" + _literal(table_name, True) + "'"
            "\n            AND table_schema = DATABASE()"
            "\n            ORDER BY ordinal_position\n        "
        )

    def add_pagination(self, query: str, limit: Optional[int], offset: Optional[int]) -> str:
        limit, offset = _paging_args(query, limit, offset)
        if not self.supports_limit_offset:
            return query
        if limit is None and offset is not None:
            return _paged("mysql", query, f" LIMIT {_MYSQL_ALL_ROWS} OFFSET {offset}")
        return _paged("mysql", query, _limit_offset(limit, offset))


class MSSQLQueryBuilder(DBQueryBuilder):
    def __init__(self) -> None:
        super().__init__()
        self.identifier_quote = "["

    def validate_custom_query(self, query: str) -> bool:
        _require_str("query", query)
        if query.count("[") != query.count("]"):
            return False
        return _one_read_only_query("mssql", query)

    def build_schema_query(self, table_name: str) -> str:
        _require_str("table_name", table_name)
        return (
            "\n            SELECT COLUMN_NAME AS column_name, DATA_TYPE AS data_type,"
            "\n                   CASE WHEN IS_NULLABLE = 'YES' THEN 'true' ELSE 'false' END AS is_nullable"
            "\n            FROM INFORMATION_SCHEMA.COLUMNS"
            "\n            WHERE TABLE_NAME = N'" + _literal(table_name) + "'"
            "\n            AND TABLE_SCHEMA = SCHEMA_NAME()"
            "\n            ORDER BY ORDINAL_POSITION\n        "
        )

    def add_pagination(self, query: str, limit: Optional[int], offset: Optional[int]) -> str:
        limit, offset = _paging_args(query, limit, offset)
        if limit is None and offset is None:
            return query
        # T-SQL allows OFFSET only after ORDER BY, and FETCH only after OFFSET.
        added = "" if _has_top_level_order_by(query) else " ORDER BY (SELECT NULL)"
        added += f" OFFSET {0 if offset is None else offset} ROWS"
        if limit is not None:
            added += f" FETCH NEXT {limit} ROWS ONLY"
        return _paged("mssql", query, added)


class OracleQueryBuilder(DBQueryBuilder):
    def __init__(self) -> None:
        super().__init__()
        self.identifier_quote = ""
        self.supports_limit_offset = False

    def validate_custom_query(self, query: str) -> bool:
        _require_str("query", query)
        if not super().validate_custom_query(query):
            return False
        return _one_read_only_query("oracle", query)

    def build_schema_query(self, table_name: str) -> str:
        """Build query to fetch table schema information for Oracle"""
        _require_str("table_name", table_name)
        return (
            "\n            SELECT"
            "\n                column_name,"
            "\n                data_type,"
            "\n                CASE"
            "\n                    WHEN nullable = 'Y' THEN 'true'"
            "\n                    ELSE 'false'"
            "\n                END as is_nullable"
            "\n            FROM all_tab_columns"
            "\n            WHERE table_name = UPPER('" + _literal(table_name) + "')"
            "\n            ORDER BY column_id\n        "
        )

    def add_pagination(self, query: str, limit: Optional[int], offset: Optional[int]) -> str:
        limit, offset = _paging_args(query, limit, offset)
        if limit is None and offset is None:
            return query
        _refuse_open_comment("oracle", query)
        # ROWNUM numbers the sorted rows; no limit drops the upper bound, no offset counts from 0.
        if offset is None:
            offset = 0
        upper = f"\n                    ) a WHERE ROWNUM <= {offset + limit}" if limit is not None \
            else "\n                    ) a"
        return (
            f"\n                SELECT * FROM (\n                    SELECT a.*, ROWNUM rnum FROM (\n"
            f"                        {query}{upper}\n                ) WHERE rnum > {offset}\n            "
        )


class TiberoQueryBuilder(OracleQueryBuilder):
    """Tibero uses Oracle-compatible syntax"""


ConcreteQueryBuilder = Union[
    PostgreSQLQueryBuilder, MySQLQueryBuilder, OracleQueryBuilder, MSSQLQueryBuilder, TiberoQueryBuilder
]
BuilderType = Type[ConcreteQueryBuilder]


class DBQueryBuilderFactory:
    """Factory for creating database-specific query builders"""

    _builders: "Dict[DatabaseType, BuilderType]" = {
        DatabaseType.postgresql: PostgreSQLQueryBuilder,
        DatabaseType.mysql: MySQLQueryBuilder,
        DatabaseType.oracle: OracleQueryBuilder,
        DatabaseType.mssql: MSSQLQueryBuilder,
        DatabaseType.tibero: TiberoQueryBuilder,
    }
    ConcreteQueryBuilder = Union[
        PostgreSQLQueryBuilder, MySQLQueryBuilder, OracleQueryBuilder, MSSQLQueryBuilder, TiberoQueryBuilder
    ]

    @classmethod
    def get_builder(cls, db_type: "DatabaseType") -> "ConcreteQueryBuilder":
        builder_class = cls._builders.get(db_type)
        if not builder_class:
            raise ValueError(f"Unsupported database type: {db_type}")
        return builder_class()
