"""Service records, the enumerations and the pydantic shims, as a caller writes them."""

from pathlib import Path
from typing import Any, Dict, List, Optional

from typing_extensions import assert_type

from zelkor import modelbridge
from zelkor.common.enum_ import StrEnum, auto
from zelkor.common.values import DatabaseType, StorageType, WorkloadType
from zelkor.inference_services.schemas import (
    InferenceDatabaseRecordsQuery,
    InferenceServiceLoggerType,
    Logger,
    LoggerConnectionDatabaseConfig,
    OwnerData,
    Serving,
    TagData,
)


class Color(StrEnum):
    red = auto()
    green = auto()


def enumerations(text: str) -> None:
    assert_type(DatabaseType.has_value(text), bool)
    assert_type(Color.has_value(text), bool)
    assert_type(DatabaseType(text), DatabaseType)
    assert_type(StorageType["gcp"], StorageType)
    assert_type(WorkloadType(text), WorkloadType)
    WorkloadType.has_value(text)  # rejected: mypy[attr-defined] pyright[reportAttributeAccessIssue]
    DatabaseType.has_value(3)  # rejected: mypy[arg-type] pyright[reportArgumentType]


def service() -> Serving:
    config = LoggerConnectionDatabaseConfig(
        type="postgresql", host="db", port="5432", user="zelkor", password="secret", database="logs", table="t"
    )
    logger = Logger(id=1, type=InferenceServiceLoggerType.database, connection_config=config)
    serving = Serving(id=1, enable_logger=True, loggers=[logger])
    assert_type(serving.loggers[0].connection_config.port, str)
    assert_type(OwnerData(id=1, first_name="A", last_name="B", email="a@b.c").email, str)
    TagData(id=3)  # rejected: mypy[call-arg] pyright[reportCallIssue]
    Serving(id=1, enable_logger=False, loggers=[config])  # rejected: mypy[list-item] pyright[reportArgumentType]
    return serving


def shims(raw: bytes, path: Path, legacy: object) -> None:
    query = modelbridge.model_validate(InferenceDatabaseRecordsQuery, {"sorting": []})
    assert_type(query, InferenceDatabaseRecordsQuery)
    assert_type(modelbridge.model_validate_json(InferenceDatabaseRecordsQuery, raw), InferenceDatabaseRecordsQuery)
    assert_type(modelbridge.model_validate_file(InferenceDatabaseRecordsQuery, path), InferenceDatabaseRecordsQuery)
    assert_type(modelbridge.model_validate_file(InferenceDatabaseRecordsQuery, "q.json"), InferenceDatabaseRecordsQuery)
    assert_type(modelbridge.model_dump(query, exclude_none=True), Dict[str, Any])
    assert_type(modelbridge.model_dump_json(query), str)
    assert_type(modelbridge.get_model_fields(InferenceDatabaseRecordsQuery), Dict[str, Any])
    assert_type(modelbridge.PYDANTIC_V2, bool)
    # Any object with the generation's methods is served; its own methods may give None.
    assert_type(modelbridge.model_dump(legacy), Optional[Dict[str, Any]])
    assert_type(modelbridge.model_dump_json(legacy), Optional[str])
    assert_type(modelbridge.model_validate(type(legacy), {}), Any)
    fields: List[str] = list(modelbridge.get_model_fields(legacy))  # rejected: mypy[arg-type] pyright[reportArgumentType]
    modelbridge.model_validate_json(InferenceDatabaseRecordsQuery, 3)  # rejected: mypy[call-overload] pyright[reportCallIssue,reportArgumentType]
    modelbridge.model_validate_file(InferenceDatabaseRecordsQuery)  # rejected: mypy[call-overload] pyright[reportCallIssue]
    modelbridge.model_dump(query, 1)  # rejected: mypy[call-overload] pyright[reportCallIssue]
