"""The SQL builders as the unit tests use them: every dialect, a builder of
the base algorithm, a record-like stand-in, and Oracle's paging wrapper."""

from zelkor.inference_services.dialectory import (
    DBQueryBuilder, MSSQLQueryBuilder, MySQLQueryBuilder, OracleQueryBuilder, PostgreSQLQueryBuilder,
    TiberoQueryBuilder,
)

__all__ = ["DIALECTS", "ORACLE_LIKE", "Base", "Duck", "duck_sort", "oracle_page"]

DIALECTS = [PostgreSQLQueryBuilder, MySQLQueryBuilder, MSSQLQueryBuilder, OracleQueryBuilder, TiberoQueryBuilder]
ORACLE_LIKE = [OracleQueryBuilder, TiberoQueryBuilder]


class Base(DBQueryBuilder):
    """The base algorithm with the base settings."""

    def build_schema_query(self, table_name):
        return table_name


class Duck:
    """A record-like object: the builders only read attributes."""

    def __init__(self, **attrs):
        self.__dict__.update(attrs)


def duck_sort(column, direction):
    return Duck(column_name=column, order_type=Duck(value=direction))


def oracle_page(inner, upper, lower):
    """``inner`` inside Oracle's ROWNUM wrapper, as the Oracle-like builders write it."""
    bound = f") a WHERE ROWNUM <= {upper}" if upper is not None else ") a"
    return ("\n" + " " * 16 + "SELECT * FROM (\n" + " " * 20 + "SELECT a.*, ROWNUM rnum FROM (\n"
            + " " * 24 + inner + "\n" + " " * 20 + bound + "\n" + " " * 16 + f") WHERE rnum > {lower}\n" + " " * 12)
