from typing import List as List, Optional as Optional, Union as Union

from zelkor.common.schemas import BasePydanticInfo as BasePydanticInfo
from zelkor.inference_services.values import InferenceDatabaseRecordsMatchType as InferenceDatabaseRecordsMatchType
from zelkor.inference_services.values import (
    InferenceDatabaseRecordsSortOrderType as InferenceDatabaseRecordsSortOrderType,
)
from zelkor.inference_services.values import InferenceServiceLoggerType as InferenceServiceLoggerType

class OwnerData(BasePydanticInfo):
    id: int
    first_name: str
    last_name: str
    email: str

class TagData(BasePydanticInfo):
    id: int
    name: str

class LoggerConnectionDatabaseConfig(BasePydanticInfo):
    type: str
    host: str
    port: str
    user: str
    password: str
    database: str
    table: str

class Logger(BasePydanticInfo):
    id: int
    type: InferenceServiceLoggerType
    connection_config: LoggerConnectionDatabaseConfig

class Serving(BasePydanticInfo):
    id: int
    enable_logger: bool
    loggers: List[Logger]

class InferenceRecordsSorting(BasePydanticInfo):
    order_type: InferenceDatabaseRecordsSortOrderType

class InferenceDatabaseRecordsSorting(InferenceRecordsSorting):
    column_name: str

class InferenceDatabaseRecordsFilter(BasePydanticInfo):
    column_name: str
    match_type: InferenceDatabaseRecordsMatchType
    match_value: Union[str, int, bool]

class InferenceDatabaseRecordsQuery(BasePydanticInfo):
    sorting: List[InferenceDatabaseRecordsSorting]
    filters: Optional[List[InferenceDatabaseRecordsFilter]] = None
    offset: int = 0
    limit: int = 100
