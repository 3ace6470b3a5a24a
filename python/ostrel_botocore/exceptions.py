"""The SDK raises the S3-protocol library's own errors."""
from vornik_ts_libs._lazy import import_serially

import_serially("botocore.exceptions")

from botocore.exceptions import BotoCoreError, ClientError, NoCredentialsError

__all__ = ["BotoCoreError", "ClientError", "NoCredentialsError"]
