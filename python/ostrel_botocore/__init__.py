"""Stand-in for the object-storage SDK's core package.

It keeps the SDK's import names and adds what that SDK adds on top of the S3 protocol: clients that
authenticate with a bearer token obtained for an API key. Everything else is the S3-protocol client
library (botocore) itself, so this package can be replaced by the real SDK.
"""
