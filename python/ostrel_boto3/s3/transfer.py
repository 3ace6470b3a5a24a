"""Managed transfers over a client: the S3-protocol library's own transfer agent."""
from boto3.s3.transfer import S3Transfer, TransferConfig

__all__ = ["S3Transfer", "TransferConfig"]
