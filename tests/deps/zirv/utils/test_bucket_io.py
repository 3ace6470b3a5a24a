"""Object-storage helpers against real loopback servers over HTTPS.

A test certificate authority signs the servers' certificate and the clients trust it through the
libraries' usual settings, so certificate verification stays on. The endpoint document and the token
service run in one small HTTPS server; the S3 protocol is served by moto's WSGI application behind a
check that every request carries the bearer token the API key was exchanged for.
"""
import datetime
import ipaddress
import json
import logging
import re
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs

import pandas as pd
import pytest
import requests
from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID
from moto.moto_server.werkzeug_app import DomainDispatcherApplication, create_backend_app
from werkzeug.serving import make_server

import ostrel_boto3
from ostrel_botocore.client import Config
from ostrel_botocore.exceptions import ClientError
from ostrel_botocore.token import TokenExchangeError, TokenManager
from vornik_ts_libs.deps.zirv.utils import bucket_io

API_KEY = "test-api-key-4f1c"
TOKEN = "token-for-test-api-key"
INSTANCE = "instance-123"
BUCKET = "sensor-data"
LOGGER_NAME = "vornik_ts_libs.deps.zirv.utils.bucket_io"


# ---------------------------------------------------------------------------------------------
# Certificates and servers


def _name(common_name):
    return x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])


def make_test_ca(folder):
    """A CA and a server certificate for 127.0.0.1 / localhost, written as PEM files."""
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_cert = (
        x509.CertificateBuilder().subject_name(_name("vornik test CA")).issuer_name(_name("vornik test CA"))
        .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
        .add_extension(x509.KeyUsage(digital_signature=True, key_cert_sign=True, crl_sign=True,
                                     content_commitment=False, key_encipherment=False, data_encipherment=False,
                                     key_agreement=False, encipher_only=False, decipher_only=False), critical=True)
        .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (
        x509.CertificateBuilder().subject_name(_name("localhost")).issuer_name(ca_cert.subject)
        .public_key(key.public_key()).serial_number(x509.random_serial_number())
        .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=2))
        .add_extension(x509.SubjectAlternativeName(
            [x509.DNSName("localhost"), x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
        .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
        .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
        .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False)
        .sign(ca_key, hashes.SHA256()))
    ca_file, cert_file, key_file = folder / "ca.pem", folder / "server.pem", folder / "server.key"
    ca_file.write_bytes(ca_cert.public_bytes(serialization.Encoding.PEM))
    cert_file.write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    key_file.write_bytes(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                           serialization.NoEncryption()))
    return ca_file, cert_file, key_file


class AuthService:
    """Endpoint document and token endpoint; records what it was asked."""

    def __init__(self):
        self.document = {}
        self.token_requests = []
        self.document_requests = 0
        self.moved_to = None  # where "/moved" redirects

    def handler(self):
        service = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _send(self, status, body, content_type="application/json"):
                data = body.encode() if isinstance(body, str) else body
                self.send_response(status)
                self.send_header("Content-Type", content_type)
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def _redirect(self, status):
                self.send_response(status)
                self.send_header("Location", service.moved_to)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def do_GET(self):
                if self.path == "/endpoints":
                    service.document_requests += 1
                    self._send(200, json.dumps(service.document))
                elif self.path == "/moved":
                    self._redirect(302)
                elif self.path == "/broken":
                    self._send(500, "internal error", "text/plain")
                elif self.path == "/not-json":
                    self._send(200, "<html>maintenance</html>", "text/html")
                else:
                    self._send(404, "{}")

            def do_POST(self):
                form = parse_qs(self.rfile.read(int(self.headers["Content-Length"])).decode())
                service.token_requests.append(form)
                if self.path == "/token-moved":
                    self._redirect(307)
                elif self.path == "/token-outage":
                    self._send(503, "{}")
                elif self.path == "/token-no-lifetime":
                    self._send(200, json.dumps({"access_token": TOKEN, "expires_in": "nan"}))
                elif form.get("apikey") == [API_KEY] and form.get("grant_type") == ["apikey"]:
                    self._send(200, json.dumps({"access_token": TOKEN, "expires_in": 3600}))
                else:
                    self._send(400, json.dumps({"errorMessage": "Provided API key could not be found"}))

        return Handler


def require_token(app):
    """WSGI middleware: the S3 server answers only requests carrying the exchanged bearer token."""

    def checked(environ, start_response):
        if environ.get("HTTP_AUTHORIZATION") != "Bearer " + TOKEN or environ.get(
                "HTTP_OSTREL_SERVICE_INSTANCE_ID") != INSTANCE:
            start_response("403 Forbidden", [("Content-Type", "application/xml")])
            return [b"<Error><Code>AccessDenied</Code><Message>Access Denied</Message></Error>"]
        # the S3 backend checks no signatures; it only needs to see an authenticated caller
        environ["HTTP_AUTHORIZATION"] = ("AWS4-HMAC-SHA256 Credential=testing/20260101/us-east-1/s3/aws4_request, "
                                         "SignedHeaders=host, Signature=0")
        return app(environ, start_response)

    return checked


@pytest.fixture(scope="module")
def servers(tmp_path_factory):
    ca_file, cert_file, key_file = make_test_ca(tmp_path_factory.mktemp("tls"))
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert_file, key_file)

    auth = AuthService()
    auth_server = ThreadingHTTPServer(("127.0.0.1", 0), auth.handler())
    auth_server.socket = context.wrap_socket(auth_server.socket, server_side=True)
    s3_server = make_server("127.0.0.1", 0, require_token(DomainDispatcherApplication(create_backend_app)),
                            threaded=True, ssl_context=context)
    threads = [threading.Thread(target=s.serve_forever, daemon=True) for s in (auth_server, s3_server)]
    for t in threads:
        t.start()
    auth_host = "127.0.0.1:%d" % auth_server.server_address[1]
    s3_host = "127.0.0.1:%d" % s3_server.server_address[1]
    auth.document = {
        "identity-endpoints": {"iam-token": auth_host},
        "service-endpoints": {
            "cross-region": {"us": {"public": {"us-geo": s3_host},
                                    "private": {"us-geo": "private." + s3_host}}},
            # "us-east" is listed only under regional/us-east: reached through the regions file
            "regional": {"us-east": {"public": {"us-east": s3_host}, "private": {"us-east": s3_host}}},
        },
    }
    patch = pytest.MonkeyPatch()
    patch.setenv("REQUESTS_CA_BUNDLE", str(ca_file))
    patch.setenv("AWS_CA_BUNDLE", str(ca_file))
    # botocore must not pick up credentials or settings of the machine it runs on
    for name in ("AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN", "AWS_PROFILE"):
        patch.delenv(name, raising=False)
    patch.setenv("AWS_CONFIG_FILE", str(tmp_path_factory.mktemp("aws") / "none"))
    patch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(tmp_path_factory.mktemp("aws") / "none"))
    yield {"auth": auth, "auth_url": "https://" + auth_host, "s3_host": s3_host, "ca_file": ca_file}
    patch.undo()
    for s in (auth_server, s3_server):
        s.shutdown()
        s.server_close()


@pytest.fixture
def credentials(servers):
    return {"apikey": API_KEY, "resource_instance_id": INSTANCE,
            "endpoints": servers["auth_url"] + "/endpoints", "bucket": BUCKET}


@pytest.fixture(scope="module")
def bucket(servers):
    """A bucket with CSV objects, written through the SDK stand-in with internal credentials."""
    client = ostrel_boto3.client(
        "s3", ostrel_api_key_id=API_KEY, ostrel_service_instance_id=INSTANCE,
        ostrel_auth_endpoint=servers["auth_url"] + "/oidc/token", config=Config(signature_version="oauth"),
        region_name="us-geo", endpoint_url="https://" + servers["s3_host"])
    client.create_bucket(Bucket=BUCKET)
    client.put_object(Bucket=BUCKET, Key="plain.csv", Body=b"time,value\n1,2.5\n2,3.5\n")
    client.put_object(Bucket=BUCKET, Key="latin1.csv", Body="name;temp\nZürich;1,5\n".encode("latin-1"))
    return client


# ---------------------------------------------------------------------------------------------
# Endpoint resolution and clients


@pytest.mark.parametrize("resiliency, region, public, location, expected_region, host_prefix", [
    ("cross-region", "us", True, "us-geo", "us-geo", ""),
    ("cross-region", "us", False, "us-geo", "us-geo", "private."),
    # identity, not truth: 1 selects the private endpoints like False
    ("cross-region", "us", 1, "us-geo", "us-geo", "private."),
    # listed elsewhere: the regions file gives resiliency and region, the location stays the caller's
    ("cross-region", "us", True, "us-east", "us-east", ""),
], ids=["public", "private", "one-is-private", "regions-file"])
def test_boto3client_resolves_endpoints(credentials, servers, resiliency, region, public, location,
                                        expected_region, host_prefix):
    client = bucket_io.boto3client(credentials, resiliency, region, public, location)
    assert client.meta.endpoint_url == "https://" + host_prefix + servers["s3_host"]
    assert client.meta.region_name == expected_region


def test_boto3client_lists_bucket_objects_with_token(credentials, bucket, servers, caplog):
    servers["auth"].token_requests.clear()
    with caplog.at_level(logging.INFO, logger=LOGGER_NAME):
        client = bucket_io.boto3client(credentials)
        keys = sorted(o["Key"] for o in client.list_objects_v2(Bucket=BUCKET)["Contents"])
    assert keys == ["latin1.csv", "plain.csv"]
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER_NAME] == ["Creating client..."]
    assert servers["auth"].token_requests == [{"grant_type": ["apikey"], "apikey": [API_KEY]}]


def test_boto3resource_reads_objects(credentials, bucket, caplog):
    with caplog.at_level(logging.INFO, logger=LOGGER_NAME):
        resource = bucket_io.boto3resource(credentials)
        body = resource.Object(BUCKET, "plain.csv").get()["Body"].read()
    assert body.startswith(b"time,value")
    assert "Creating resources..." in [r.getMessage() for r in caplog.records]


def test_wrong_api_key_is_refused_and_never_shown(credentials, bucket, caplog):
    credentials["apikey"] = "wrong-secret-key"
    with caplog.at_level(logging.DEBUG):
        client = bucket_io.boto3client(credentials)
        with pytest.raises(Exception) as info:
            client.list_objects_v2(Bucket=BUCKET)
    assert "refused the API key (HTTP 400)" in str(info.value)
    assert "wrong-secret-key" not in str(info.value) + repr(info.value) + caplog.text


@pytest.fixture
def plain_http_auth():
    """A token endpoint over plain http, recording what reaches it."""
    service = AuthService()
    server = ThreadingHTTPServer(("127.0.0.1", 0), service.handler())
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield service, "http://127.0.0.1:%d/oidc/token" % server.server_address[1]
    server.shutdown()
    server.server_close()


def test_token_endpoint_redirects_are_followed_to_https_addresses_only(servers, plain_http_auth):
    plain, plain_url = plain_http_auth
    manager = TokenManager(API_KEY, servers["auth_url"] + "/token-moved")
    servers["auth"].moved_to = servers["auth_url"] + "/oidc/token"
    assert manager.get_token() == TOKEN
    servers["auth"].moved_to = plain_url
    with pytest.raises(TokenExchangeError, match="redirected to an address that is not https"):
        TokenManager(API_KEY, servers["auth_url"] + "/token-moved").get_token()
    assert plain.token_requests == []


def test_token_endpoint_redirects_stay_on_its_host(servers):
    # the same loopback server under another host name stands for another host
    servers["auth"].moved_to = servers["auth_url"].replace("127.0.0.1", "localhost") + "/oidc/token"
    servers["auth"].token_requests.clear()
    with pytest.raises(TokenExchangeError, match=re.escape("redirected to another host (localhost); the API key is "
                                                           "sent to the endpoint's own host only")):
        TokenManager(API_KEY, servers["auth_url"] + "/token-moved").get_token()
    assert len(servers["auth"].token_requests) == 1  # the first request, to the endpoint itself


def test_token_endpoint_user_information_is_masked(servers):
    endpoint = servers["auth_url"].replace("https://", "https://svc:hidden-password@") + "/token-outage"
    manager = TokenManager(API_KEY, endpoint)
    with pytest.raises(TokenExchangeError) as refused:
        manager.get_token()
    for text in (str(refused.value), repr(manager)):
        assert "hidden-password" not in text and "***@" in text
    with pytest.raises(ValueError) as plain:
        TokenManager(API_KEY, "http://svc:hidden-password@example.invalid/token")
    assert "hidden-password" not in str(plain.value)


@pytest.mark.parametrize("path, refusal", [
    ("/token-outage", "failed to exchange the API key (HTTP 503)"),
    ("/token-no-lifetime", "did not answer with an access token"),
], ids=["outage", "lifetime"])
def test_token_endpoint_failures_are_told_apart_from_a_refused_key(servers, path, refusal):
    with pytest.raises(TokenExchangeError, match=re.escape(refusal)):
        TokenManager(API_KEY, servers["auth_url"] + path).get_token()


def test_bearer_token_is_not_sent_over_plain_http(servers, plain_http_auth):
    plain, plain_url = plain_http_auth
    client = ostrel_boto3.client(
        "s3", ostrel_api_key_id=API_KEY, ostrel_service_instance_id=INSTANCE,
        ostrel_auth_endpoint=servers["auth_url"] + "/oidc/token", config=Config(signature_version="oauth"),
        region_name="us-geo", endpoint_url=plain_url.rsplit("/oidc", 1)[0])
    with pytest.raises(ValueError, match="The bearer token is sent only over https"):
        client.list_objects_v2(Bucket=BUCKET)


def test_transfer_agents_choose_by_endpoint(credentials, bucket, servers, tmp_path):
    external = bucket_io.ostrel_tolm_s3_transfer_agent(credentials)
    target = tmp_path / "plain.csv"
    external.download_file(BUCKET, "plain.csv", str(target))
    assert target.read_bytes() == b"time,value\n1,2.5\n2,3.5\n"

    internal_credentials = {
        "ENDPOINT": "https://" + servers["s3_host"], "OSTREL_API_KEY_ID": API_KEY, "IAM_SERVICE_ID": INSTANCE,
        "OSTREL_AUTH_ENDPOINT": servers["auth_url"] + "/oidc/token"}
    before = servers["auth"].document_requests
    internal = bucket_io.ostrel_tolm_s3_transfer_agent(internal_credentials, location="eu-geo")
    internal.upload_file(str(target), BUCKET, "copy.csv")
    assert servers["auth"].document_requests == before  # finished endpoints: no document fetched
    assert internal._manager._client.meta.region_name == "eu-geo"
    assert bucket.get_object(Bucket=BUCKET, Key="copy.csv")["Body"].read() == target.read_bytes()
    bucket.delete_object(Bucket=BUCKET, Key="copy.csv")


@pytest.mark.parametrize("endpoint", ["", None], ids=["empty", "none"])
def test_transfer_agent_without_endpoint_goes_external(credentials, endpoint):
    credentials["ENDPOINT"] = endpoint
    agent = bucket_io.ostrel_tolm_s3_transfer_agent(credentials)
    assert agent._manager._client.meta.region_name == "us-geo"


def test_internal_agent_reports_first_missing_key():
    with pytest.raises(KeyError, match="IAM_SERVICE_ID"):
        bucket_io._ostrel_tolm_s3_transfer_agent_internal(
            {"ENDPOINT": "https://127.0.0.1:1", "OSTREL_API_KEY_ID": "k"})


def test_creds_details_reads_fixed_entry(credentials, servers):
    del credentials["apikey"]
    details = bucket_io.creds_details(credentials)
    assert list(details) == ["api_key", "service_instance_id", "auth_endpoint", "service_endpoint"]
    assert details == {"api_key": None, "service_instance_id": INSTANCE,
                       "auth_endpoint": servers["auth_url"] + "/oidc/token",
                       "service_endpoint": "https://" + servers["s3_host"]}
    with pytest.raises(TypeError):
        bucket_io.creds_details(credentials, "cross-region")


@pytest.mark.parametrize("kwargs, error", [
    ({"resiliency": "regional", "region": "eu"}, KeyError),  # region the document lacks: no fallback
    ({"resiliency": "single-site", "location": "site-01"}, KeyError),
    ({"location": "nowhere"}, KeyError),  # in neither the document nor the regions file
], ids=["missing-region", "missing-resiliency", "unknown-location"])
def test_missing_lookup_keys_raise_key_error(credentials, kwargs, error):
    with pytest.raises(error):
        bucket_io.boto3client(credentials, **kwargs)


@pytest.mark.parametrize("url, error, text", [
    ("http://127.0.0.1:9/endpoints", ValueError, "must be fetched over https"),
    ("/broken", requests.exceptions.HTTPError, "500"),
    ("/not-json", requests.exceptions.JSONDecodeError, None),
], ids=["plain-http", "server-error", "not-json"])
def test_endpoint_document_errors(credentials, servers, url, error, text):
    credentials["endpoints"] = url if url.startswith("http") else servers["auth_url"] + url
    with pytest.raises(error, match=text):
        bucket_io.boto3client(credentials)


@pytest.fixture
def plain_document(servers):
    """The same endpoint document served over plain http on loopback, counting the requests it gets."""
    auth = AuthService()
    auth.document = servers["auth"].document
    server = ThreadingHTTPServer(("127.0.0.1", 0), auth.handler())
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield auth, "http://127.0.0.1:%d/endpoints" % server.server_address[1]
    server.shutdown()
    server.server_close()


class _UrlLike:
    def __init__(self, url):
        self.url = url

    def __str__(self):
        return self.url


@pytest.mark.parametrize("given, error, text", [
    (lambda url, https: url.encode(), ValueError, "must be fetched over https. Got a URL with the scheme 'http'"),
    (lambda url, https: _UrlLike(url), TypeError, "must be the https URL of the endpoint document as a str. Got _UrlLike"),
    (lambda url, https: https + "/moved", ValueError, "must be fetched over https. Got a redirect from .*/moved' to "
                                                      "'http://127.0.0.1"),
], ids=["bytes", "other-type", "redirect-to-http"])
def test_endpoint_document_is_never_fetched_over_plain_http(credentials, servers, plain_document, given, error, text):
    plain, url = plain_document
    servers["auth"].moved_to = url
    credentials["endpoints"] = given(url, servers["auth_url"])
    with pytest.raises(error, match=text):
        bucket_io.boto3client(credentials)
    assert plain.document_requests == 0


def test_endpoint_document_follows_a_redirect_to_https(credentials, servers):
    servers["auth"].moved_to = servers["auth_url"] + "/endpoints"
    credentials["endpoints"] = servers["auth_url"] + "/moved"
    assert bucket_io.creds_details(credentials)["service_endpoint"] == "https://" + servers["s3_host"]


def test_server_certificate_is_verified(credentials, monkeypatch):
    import certifi

    monkeypatch.setenv("REQUESTS_CA_BUNDLE", certifi.where())  # trusts public CAs only, not the test CA
    with pytest.raises(requests.exceptions.SSLError):
        bucket_io.boto3client(credentials)


def test_endpoint_document_request_has_time_limit(credentials, monkeypatch):
    seen = {}
    real_get = requests.get

    def spy(url, **kwargs):
        seen.update(kwargs)
        return real_get(url, **kwargs)

    monkeypatch.setattr(requests, "get", spy)
    bucket_io.creds_details(credentials)
    assert seen["timeout"] and all(t > 0 for t in seen["timeout"])


@pytest.mark.parametrize("call", [bucket_io.boto3client, bucket_io.creds_details], ids=["client", "details"])
@pytest.mark.parametrize("given", [None, {}], ids=["without-endpoints", "empty"])
def test_missing_endpoints_entry_says_what_is_missing(credentials, call, given):
    del credentials["endpoints"]
    with pytest.raises(requests.exceptions.MissingSchema,
                       match=r'The credentials have no "endpoints" entry: .* Got credentials with the keys \[') as info:
        call(credentials if given is None else given)
    assert isinstance(info.value, ValueError) and "Invalid URL" not in str(info.value)


# ---------------------------------------------------------------------------------------------
# CSV reader


def test_csv_to_pandasdf_reads_object(credentials, bucket):
    frame = bucket_io.csv_to_pandasdf(credentials, "plain.csv")
    pd.testing.assert_frame_equal(frame, pd.DataFrame({"time": [1, 2], "value": [2.5, 3.5]}))


def test_csv_to_pandasdf_encoding_and_read_csv_keywords(credentials, bucket):
    frame = bucket_io.csv_to_pandasdf(credentials, "latin1.csv", encoding="latin-1", sep=";", decimal=",")
    assert frame.to_dict("list") == {"name": ["Zürich"], "temp": [1.5]}
    with pytest.raises(UnicodeDecodeError):
        bucket_io.csv_to_pandasdf(credentials, "latin1.csv", sep=";")


def test_csv_to_pandasdf_legacy_bucket_key(credentials, bucket, caplog):
    credentials["BUCKET"] = credentials.pop("bucket")
    with caplog.at_level(logging.WARNING, logger=LOGGER_NAME):
        frame = bucket_io.csv_to_pandasdf(credentials, "plain.csv")
    assert len(frame) == 2
    assert "BUCKET" not in credentials and credentials["bucket"] == BUCKET
    assert [r.getMessage() for r in caplog.records] == [
        'please use lower case "bucket" instead of "BUCKET",            fixing for backward compatibility']


def test_csv_to_pandasdf_prefers_lower_case_bucket(credentials, bucket, caplog):
    credentials["BUCKET"] = "elsewhere"
    with caplog.at_level(logging.WARNING, logger=LOGGER_NAME):
        assert len(bucket_io.csv_to_pandasdf(credentials, "plain.csv")) == 2
    assert credentials["BUCKET"] == "elsewhere" and not caplog.records


def test_csv_to_pandasdf_without_bucket(credentials, servers, caplog):
    del credentials["bucket"]
    before = servers["auth"].document_requests
    with caplog.at_level(logging.DEBUG, logger=LOGGER_NAME):
        with pytest.raises(Exception, match="^credentials must bucket key$"):
            bucket_io.csv_to_pandasdf(credentials, "plain.csv")
    assert not caplog.records and servers["auth"].document_requests == before


MISSING = "Please provide correct location and object key"


@pytest.mark.parametrize("object_name, kwargs, logged, raised", [
    ("absent.csv", {}, MISSING, MISSING),
    ("plain.csv", {"location": "nowhere"},
     "Please provide correct location. resiliency and region are optional but you can try to skip them if you "
     "are not sure of correct values.", MISSING),
], ids=["missing-object", "unknown-location"])
def test_csv_to_pandasdf_maps_errors(credentials, bucket, caplog, capsys, object_name, kwargs, logged, raised):
    with caplog.at_level(logging.ERROR, logger=LOGGER_NAME):
        with pytest.raises(Exception) as info:
            bucket_io.csv_to_pandasdf(credentials, object_name, **kwargs)
    assert type(info.value) is Exception and str(info.value) == raised
    assert info.value.__cause__ is None and info.value.__suppress_context__
    assert [r.getMessage() for r in caplog.records] == [logged]
    # printed by the interpreter, as an error nobody caught is: the one error, nothing chained before it
    capsys.readouterr()
    sys.__excepthook__(type(info.value), info.value, info.value.__traceback__)
    shown = capsys.readouterr().err
    assert shown.startswith("Traceback") and shown.count("Traceback") == 1
    assert shown.splitlines()[-1] == f"Exception: {raised}"


def test_csv_to_pandasdf_other_client_error(credentials, bucket, caplog):
    credentials["bucket"] = "no-such-bucket"
    with caplog.at_level(logging.ERROR, logger=LOGGER_NAME):
        with pytest.raises(Exception, match="^Error in boto3 client$") as info:
            bucket_io.csv_to_pandasdf(credentials, "plain.csv")
    assert info.value.__cause__ is None
    (record,) = caplog.records
    assert record.getMessage().startswith("boto3 client error: An error occurred (NoSuchBucket)")


def test_client_error_class_is_the_sdk_one():
    assert bucket_io.ClientError is ClientError
