"""The filter and sort records that a SELECT is built from, in short."""

from zelkor.inference_services.schemas import InferenceDatabaseRecordsFilter, InferenceDatabaseRecordsSorting

__all__ = ["flt", "srt"]


def flt(column, match_type, value):
    return InferenceDatabaseRecordsFilter(column_name=column, match_type=match_type, match_value=value)


def srt(column, order="asc"):
    return InferenceDatabaseRecordsSorting(column_name=column, order_type=order)
