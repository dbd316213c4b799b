"""Enumerations of inference-service records and query building.

``InferenceDatabaseRecordsMatchType``
    How a filter compares a column with its value; the query builders map each
    member to its SQL operator (``like`` is written as a LIKE pattern match).
``InferenceDatabaseRecordsSortOrderType``
    Sort direction of a sort key; the value ("ASC", "DESC") is the SQL keyword
    written after the column in ORDER BY. Lower-case text ("asc", "desc") is
    accepted as well.
``InferenceServiceLoggerType``
    Where an inference logger writes: ``database``.

Members are texts (``str`` subclasses) equal to, and hashing as, their values;
``str()`` and ``format()`` of a member give its value on every Python version.
"""

import enum
from typing import Any, Optional

__all__ = [
    "InferenceDatabaseRecordsMatchType",
    "InferenceDatabaseRecordsSortOrderType",
    "InferenceServiceLoggerType",
]


class _TextEnum(str, enum.Enum):
    """A text enumeration whose ``str()``/``format()`` give the value."""

    def __str__(self) -> str:
        return str.__str__(self)

    def __format__(self, format_spec: str) -> str:
        return str.__format__(str.__str__(self), format_spec)


class InferenceDatabaseRecordsMatchType(_TextEnum):
    """Comparison of a database-records filter."""

    eq = "eq"
    ne = "ne"
    gt = "gt"
    lt = "lt"
    gte = "gte"
    lte = "lte"
    like = "like"


class InferenceDatabaseRecordsSortOrderType(_TextEnum):
    """Sort direction of a database-records sort key (the SQL keyword)."""

    asc = "ASC"
    desc = "DESC"

    @classmethod
    def _missing_(cls, value: Any) -> Optional["InferenceDatabaseRecordsSortOrderType"]:
        if isinstance(value, str):
            upper = value.strip().upper()
            for member in cls:
                if member.value == upper:
                    return member
        return None


class InferenceServiceLoggerType(_TextEnum):
    """Kind of an inference service's logger."""

    database = "database"
