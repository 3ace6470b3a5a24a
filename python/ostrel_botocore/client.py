"""Client configuration: botocore's, with the SDK's "oauth" signature version."""
from vornik_ts_libs._lazy import import_serially

import_serially("botocore.config")

from botocore.config import Config as _BotocoreConfig

__all__ = ["Config"]


class Config(_BotocoreConfig):
    """botocore's client configuration; `signature_version="oauth"` selects bearer-token requests."""
