"""Stand-in for the object-storage SDK: S3-protocol clients and resources authenticated by API key.

`client` and `resource` take the SDK's keywords (`ostrel_api_key_id`, `ostrel_service_instance_id`,
`ostrel_auth_endpoint`) next to boto3's own. With `Config(signature_version="oauth")` requests are
not signed with access keys: each carries a bearer token that the API key was exchanged for at the
auth endpoint, and the service instance identifier in the "ostrel-service-instance-id" header.
"""
from vornik_ts_libs._lazy import import_serially

import_serially("boto3", "botocore")

import boto3
import botocore

from ostrel_botocore.token import TokenManager

__all__ = ["client", "resource"]

_OAUTH = "oauth"
INSTANCE_HEADER = "ostrel-service-instance-id"


def _split_sdk_arguments(kwargs):
    api_key = kwargs.pop("ostrel_api_key_id", None)
    instance_id = kwargs.pop("ostrel_service_instance_id", None)
    auth_endpoint = kwargs.pop("ostrel_auth_endpoint", None)
    config = kwargs.get("config")
    oauth = config is not None and getattr(config, "signature_version", None) == _OAUTH
    if oauth:
        # botocore knows no "oauth" signer: requests go unsigned and carry the bearer token instead
        kwargs["config"] = config.merge(botocore.config.Config(signature_version=botocore.UNSIGNED))
        return TokenManager(api_key, auth_endpoint, instance_id)
    return None


def _attach_token(events, tokens):
    def add_headers(request, **_):
        # the token stands for the API key: like the key, it goes over https only
        if not str(request.url).lower().startswith("https://"):
            raise ValueError("The bearer token is sent only over https, so that it is not sent in the clear. "
                             f"The endpoint of this request is not https: {request.url.split('?')[0]!r}.")
        request.headers["Authorization"] = "Bearer " + tokens.get_token()
        if tokens.service_instance_id is not None:
            request.headers[INSTANCE_HEADER] = str(tokens.service_instance_id)

    events.register_first("before-send.s3", add_headers)


def client(*args, **kwargs):
    """boto3.client with the SDK's API-key keywords."""
    tokens = _split_sdk_arguments(kwargs)
    made = boto3.client(*args, **kwargs)
    if tokens is not None:
        _attach_token(made.meta.events, tokens)
    return made


def resource(*args, **kwargs):
    """boto3.resource with the SDK's API-key keywords."""
    tokens = _split_sdk_arguments(kwargs)
    made = boto3.resource(*args, **kwargs)
    if tokens is not None:
        _attach_token(made.meta.client.meta.events, tokens)
    return made
