"""The SDK raises the S3-protocol library's own errors."""
from botocore.exceptions import BotoCoreError, ClientError, NoCredentialsError

__all__ = ["BotoCoreError", "ClientError", "NoCredentialsError"]
