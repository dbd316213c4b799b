"""The installed pydantic generation, and what a record is made of under it."""

import pydantic

__all__ = ["PYDANTIC_V2", "field_names", "dump"]

PYDANTIC_V2 = int(pydantic.VERSION.split(".")[0]) >= 2


def field_names(cls):
    return list(cls.model_fields) if PYDANTIC_V2 else list(cls.__fields__)


def dump(record):
    return record.model_dump() if PYDANTIC_V2 else record.dict()
