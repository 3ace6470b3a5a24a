"""API-key to bearer-token exchange at the service's token endpoint."""
from vornik_ts_libs._lazy import import_serially

import_serially("requests")

import math
import threading
import time
from urllib.parse import urljoin, urlsplit

import requests

# A token is renewed this many seconds before the expiry the token service states.
_REFRESH_MARGIN = 60
_TIMEOUT = (10, 60)
# Redirects of the token endpoint followed, each to an https address of the endpoint's own host only
# (the key goes with them).
_MAX_REDIRECTS = 5


def _origin(url):
    parts = urlsplit(url)
    return parts.hostname, parts.port or 443


def _shown(url):
    """The URL as messages show it: user information before the host (often a password) masked."""
    parts = urlsplit(url)
    if "@" not in parts.netloc:
        return url
    return parts._replace(netloc="***@" + parts.netloc.rsplit("@", 1)[1]).geturl()


class TokenExchangeError(Exception):
    """The token endpoint refused the API key or answered with something that is not a token."""


class TokenManager:
    """Exchanges an API key for a bearer token and keeps it until shortly before it expires.

    The key is sent in the request body of an https POST (never in a URL), and it appears in no
    log line, error text or ``repr``.
    """

    def __init__(self, api_key, auth_endpoint, service_instance_id=None):
        if not isinstance(auth_endpoint, str) or not auth_endpoint.lower().startswith("https://"):
            raise ValueError(
                "The token endpoint must be an https URL, so that the API key is not sent in the clear. "
                f"Got {_shown(auth_endpoint) if isinstance(auth_endpoint, str) else auth_endpoint!r} instead.")
        self._api_key = api_key
        self.auth_endpoint = auth_endpoint
        self.service_instance_id = service_instance_id
        self._token = None
        self._expires_at = 0.0
        self._lock = threading.Lock()

    def __repr__(self):
        return f"TokenManager(auth_endpoint={_shown(self.auth_endpoint)!r})"

    def get_token(self):
        with self._lock:
            if self._token is None or time.time() >= self._expires_at - _REFRESH_MARGIN:
                self._token, self._expires_at = self._request_token()
            return self._token

    def _request_token(self):
        if not self._api_key:
            raise TokenExchangeError("No API key was given for the object-storage client.")
        url = self.auth_endpoint
        for _ in range(_MAX_REDIRECTS + 1):
            # redirects are followed here, not by requests: the key is posted again to each address,
            # so an address that is not https is refused before anything is sent to it
            reply = requests.post(
                url,
                data={"grant_type": "apikey", "apikey": self._api_key},
                headers={"Accept": "application/json"},
                timeout=_TIMEOUT,
                allow_redirects=False,
            )
            if not reply.is_redirect:
                break
            url = urljoin(url, reply.headers["location"])
            if not url.lower().startswith("https://"):
                raise TokenExchangeError(
                    f"The token endpoint {_shown(self.auth_endpoint)} redirected to an address that is not https; "
                    "the API key is not sent there.")
            if _origin(url) != _origin(self.auth_endpoint):
                raise TokenExchangeError(
                    f"The token endpoint {_shown(self.auth_endpoint)} redirected to another host "
                    f"({urlsplit(url).hostname}); the API key is sent to the endpoint's own host only. Configure "
                    "the address it redirects to as the token endpoint if that host is trusted.")
        else:
            raise TokenExchangeError(
                f"The token endpoint {_shown(self.auth_endpoint)} redirected more than {_MAX_REDIRECTS} times.")
        if reply.status_code != 200:
            what = "refused the API key" if 400 <= reply.status_code < 500 else "failed to exchange the API key"
            raise TokenExchangeError(f"The token endpoint {_shown(self.auth_endpoint)} {what} (HTTP {reply.status_code}).")
        try:
            body = reply.json()
            token = body["access_token"]
            lifetime = float(body.get("expires_in", 3600))
            if not math.isfinite(lifetime):
                raise ValueError("the token's lifetime is not a number of seconds")
        except (ValueError, KeyError, TypeError):
            raise TokenExchangeError(
                f"The token endpoint {_shown(self.auth_endpoint)} did not answer with an access token.") from None
        return token, time.time() + lifetime
