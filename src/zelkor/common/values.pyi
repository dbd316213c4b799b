from zelkor.common.enum_ import Enum as Enum
from zelkor.common.enum_ import StrEnum as StrEnum
from zelkor.common.enum_ import auto as auto

class WorkloadType(str, Enum):
    dev_instance = "dev_instance"
    pipeline = "pipeline"

class DatabaseType(StrEnum):
    postgresql = "postgresql"
    mysql = "mysql"
    oracle = "oracle"
    mssql = "mssql"
    tibero = "tibero"

class StorageType(StrEnum):
    aws = "aws"
    minio = "minio"
    nfs = "nfs"
    azure = "azure"
    gcp = "gcp"
