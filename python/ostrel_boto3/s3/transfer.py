"""Managed transfers over a client: the S3-protocol library's own transfer agent."""
from vornik_ts_libs._lazy import import_serially

import_serially("boto3.s3.transfer")

from boto3.s3.transfer import S3Transfer, TransferConfig

__all__ = ["S3Transfer", "TransferConfig"]
