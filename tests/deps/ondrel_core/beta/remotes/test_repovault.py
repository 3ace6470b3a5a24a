"""Artifact-repository remote against a repository server of our own on loopback.

The server keeps files in memory and implements the listing, upload and download paths with basic
authentication, gzip bodies, injected error statuses and a connection cut in the middle of a body.
"""
import base64
import errno
import gzip
import inspect
import io
import json
import os
import pathlib
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
from abc import ABCMeta
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import List
from urllib.parse import unquote, urlsplit

import pytest
import requests

from vornik_ts_libs.deps.ondrel_core.beta.remotes import base, repovault
from vornik_ts_libs.deps.ondrel_core.beta.remotes.repovault import RepovaultRemote

USER, PASSWORD = "builder", "s3cr3t-api-key"
REPO = "models"
STALL_LIMIT = 20  # seconds a stalled reply waits at most, so that no test can hang for good


class RepositoryServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), RepositoryHandler)
        self.files = {}  # repository path -> bytes
        self.fail = {}  # request path -> status
        self.listing = {}  # directory -> raw "files" array
        self.cut_midway = set()
        self.gzip = False  # True: gzip a file for a client that accepts it; "always": whatever it accepts
        self.accept_encoding = None  # what the last file download accepted
        self.requests = 0
        self.bodies = {}  # request path -> raw 200 body, sent as it is (gzip'd when `gzip` is set)
        self.stall = {}  # request path -> "silent" (no reply at all) or "midway" (half a body, then nothing)
        self.release = threading.Event()  # ends every stall; a stall also ends by itself after STALL_LIMIT
        self.floods = {}  # request path -> (size, declared): a listing body of `size` bytes, made as it is sent
        self.flood_sent = 0
        self.redirecting = False  # True or a status: answer every request with a redirect (302 for True) to
        # the same path under /redir
        self.redirected = 0


class RepositoryHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server: RepositoryServer

    def log_message(self, *args):
        pass

    def _reply(self, status, body=b"", headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _authorised(self):
        expected = "Basic " + base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
        if self.headers.get("Authorization") == expected:
            return True
        self._reply(401, b'{"errors": [{"status": 401, "message": "Bad credentials"}]}',
                    [("WWW-Authenticate", 'Basic realm="repository"')])
        return False

    def _stall(self, body=b""):
        if body:
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
        self.server.release.wait(STALL_LIMIT)
        self.close_connection = True

    def _flood(self, size, declared):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        if declared:
            self.send_header("Content-Length", str(size))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        self.close_connection = True
        piece = b'{"uri": "/file-0000000000.bin", "size": 1}, '
        head = b'{"files": ['
        try:
            self.wfile.write(head)
            self.server.flood_sent = len(head)
            while self.server.flood_sent + len(piece) <= size:
                self.wfile.write(piece)
                self.server.flood_sent += len(piece)
        except OSError:
            pass  # the client stopped reading

    def _route(self):
        self.server.requests += 1
        if self.server.redirecting:
            if not self.path.startswith("/redir/"):
                self.server.redirected += 1
                status = 302 if self.server.redirecting is True else self.server.redirecting
                self._reply(status, headers=[("Location", "/redir" + self.path)])
                return None
            self.path = self.path[len("/redir"):]
        parts = urlsplit(self.path)
        if self.server.stall.get(parts.path) == "silent":
            self._stall()
            return None
        if parts.path in self.server.floods:
            self._flood(*self.server.floods[parts.path])
            return None
        if parts.path in self.server.fail:
            self._reply(self.server.fail[parts.path], b"injected failure")
            return None
        if not self._authorised():
            return None
        return unquote(parts.path), parts.query

    def _read_body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            body = bytearray()
            while True:
                size = int(self.rfile.readline().strip(), 16)
                if size == 0:
                    self.rfile.readline()
                    return bytes(body)
                body += self.rfile.read(size)
                self.rfile.readline()
        return self.rfile.read(int(self.headers.get("Content-Length", 0)))

    def do_PUT(self):
        route = self._route()
        if route is None:
            return
        prefix = f"/repovault/{REPO}/"
        self.server.files[route[0][len(prefix):]] = self._read_body()
        self._reply(201, b"{}")

    def do_GET(self):
        route = self._route()
        if route is None:
            return
        path, query = route
        if self.path.split("?")[0] in self.server.bodies:
            body, headers = self.server.bodies[self.path.split("?")[0]], [("Content-Type", "application/json")]
            if self.server.gzip:
                body = gzip.compress(body)
                headers.append(("Content-Encoding", "gzip"))
            self._reply(200, body, headers)
            return
        listing_prefix = f"/repovault/api/storage/{REPO}/"
        if path.startswith(listing_prefix) and query == "list":
            directory = path[len(listing_prefix):].strip("/")
            files = self.server.listing.get(directory)
            if files is None:
                files = [{"uri": "/" + name[len(directory) + 1:], "size": len(data)}
                         for name, data in sorted(self.server.files.items()) if name.startswith(directory + "/")]
            if not files and directory not in self.server.listing:
                self._reply(404, b"{}")
                return
            self._reply(200, json.dumps({"uri": path, "files": files}).encode(),
                        [("Content-Type", "application/json")])
            return
        name = path[len(f"/repovault/{REPO}/"):]
        if name not in self.server.files:
            self._reply(404, b"not found")
            return
        body, headers = self.server.files[name], [("Content-Type", "application/octet-stream")]
        self.server.accept_encoding = self.headers.get("Accept-Encoding")
        if self.server.gzip == "always" or (self.server.gzip and "gzip" in self.headers.get("Accept-Encoding", "")):
            body = gzip.compress(body)
            headers.append(("Content-Encoding", "gzip"))
        if self.server.stall.get(self.path) == "midway":
            self._stall(body)
            return
        if name in self.server.cut_midway:
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body[: len(body) // 2])
            self.wfile.flush()
            self.close_connection = True
            self.connection.shutdown(2)
            return
        self._reply(200, body, headers)


@pytest.fixture(scope="module")
def server():
    srv = RepositoryServer()
    thread = threading.Thread(target=srv.serve_forever, daemon=True)
    thread.start()
    yield srv
    srv.shutdown()
    srv.server_close()


@pytest.fixture
def repository(server):
    server.files.clear()
    server.fail.clear()
    server.listing.clear()
    server.cut_midway.clear()
    server.gzip = False
    server.bodies.clear()
    server.stall.clear()
    server.floods.clear()
    server.redirecting = False
    server.redirected = 0
    server.release = threading.Event()
    yield server
    server.release.set()


@pytest.fixture
def remote(server):
    return RepovaultRemote("http://127.0.0.1:%d" % server.server_address[1], REPO, USER, PASSWORD)


def payload(size, seed=7):
    return bytes((i * 131 + seed) % 251 for i in range(size))


# ---------------------------------------------------------------------------------------------
# Object


def test_class_shape():
    assert RepovaultRemote.__bases__ == (base.RemoteClient,)
    assert type(RepovaultRemote) is ABCMeta
    assert RepovaultRemote.__doc__ == "An implementation of a RemoteClient for Repovault"
    assert repovault.__doc__ == "Client code for sending requests to repovault"
    assert inspect.signature(RepovaultRemote.list).return_annotation == List[str]
    assert inspect.signature(RepovaultRemote.upload).return_annotation is None
    assert inspect.signature(RepovaultRemote._download_chunks).parameters["chunk_size"].default == 1000000
    parameters = inspect.signature(RepovaultRemote).parameters
    assert list(parameters) == ["repovault_url", "repovault_repo", "username", "password", "timeout",
                                "max_listing_bytes", "max_download_bytes"]
    assert parameters["timeout"].default == 60 and parameters["max_listing_bytes"].default == 64 * 1024 * 1024
    assert parameters["max_download_bytes"].default == 16 * 1024 ** 3


@pytest.mark.parametrize("url", ["https://repo.example.com", "https://repo.example.com/"])
def test_base_urls_join_with_one_slash(url):
    remote = RepovaultRemote(url, "team", "u", "p")
    assert remote.api_base_url == "https://repo.example.com/repovault/api/storage/team"
    assert remote.file_io_base_url == "https://repo.example.com/repovault/team"
    assert (remote.username, remote.password) == ("u", "p")


# ---------------------------------------------------------------------------------------------
# Round trips


def test_upload_list_download_multi_megabyte(repository, remote, tmp_path):
    data = payload(3_500_000)
    source = tmp_path / "model.bin"
    source.write_bytes(data)
    remote.upload(str(source), "blocks/categories/model.bin")
    remote.upload(str(source), "blocks/categories/sub/copy.bin")
    assert repository.files["blocks/categories/model.bin"] == data
    assert remote.list("blocks/categories") == ["model.bin", "sub/copy.bin"]

    target = tmp_path / "out" / "model.bin"
    target.parent.mkdir()
    target.write_bytes(b"old content")  # overwritten
    assert remote.download("blocks/categories/model.bin", str(target)) is None
    assert target.read_bytes() == data
    assert os.listdir(target.parent) == ["model.bin"]  # no temporary file left behind


def test_download_to_a_bytes_path(repository, remote, tmp_path):
    repository.files["a/b.bin"] = payload(1000)
    target = tmp_path / "b.bin"
    target.write_bytes(b"old")
    assert remote.download("a/b.bin", os.fsencode(target)) is None
    assert target.read_bytes() == payload(1000) and os.listdir(tmp_path) == ["b.bin"]
    assert RepovaultRemote._download_chunks(Reply(Raw(b"abc")), os.fsencode(tmp_path / "c")) == os.fsencode(tmp_path / "c")
    assert (tmp_path / "c").read_bytes() == b"abc"


@pytest.mark.parametrize("gzipping", [True, "always"], ids=["asked-for", "sent-unasked"])
def test_download_asks_for_the_file_as_stored_and_writes_the_body_as_sent(repository, remote, tmp_path, gzipping):
    body = b"line\n" * 100_000
    repository.files["logs/run.txt"] = body
    repository.gzip = gzipping
    target = tmp_path / "run.txt"
    remote.download("logs/run.txt", str(target))
    assert repository.accept_encoding == "identity"
    written = target.read_bytes()
    if gzipping is True:
        assert written == body
    else:  # a server that labels the file with an encoding anyway (as ".gz" files often are): kept as sent
        assert written[:2] == b"\x1f\x8b" and gzip.decompress(written) == body


@pytest.mark.parametrize("status", [301, 302, 303, 307, 308])
def test_upload_answered_with_a_redirect_is_refused_and_stores_nothing(repository, remote, tmp_path, status, capsys):
    source = tmp_path / "model.bin"
    source.write_bytes(bytes(range(256)) * 40)
    repository.redirecting = status
    with pytest.raises(requests.exceptions.HTTPError, match=re.escape(f"with HTTP {status}, a redirect to ")) as refused:
        remote.upload(str(source), "models/model.bin")
    assert "the file was not stored" in str(refused.value) and refused.value.response.status_code == status
    assert repository.files == {} and repository.redirected == 1
    assert capsys.readouterr().out.startswith(f"Failed to upload file {source}")


def test_empty_remote_file(repository, remote, tmp_path):
    repository.files["empty.txt"] = b""
    target = tmp_path / "empty.txt"
    remote.download("empty.txt", str(target))
    assert target.read_bytes() == b""


@pytest.mark.parametrize("path", ["reports/q1 draft#2?.csv", "données/α.txt"], ids=["reserved", "unicode"])
def test_paths_are_percent_encoded(repository, remote, tmp_path, path):
    source = tmp_path / "f"
    source.write_bytes(b"x,y\n")
    remote.upload(str(source), path)
    assert path in repository.files
    folder, name = path.split("/")
    assert remote.list(folder) == [name]
    remote.download(path, str(tmp_path / "back"))
    assert (tmp_path / "back").read_bytes() == b"x,y\n"


def test_list_keeps_server_order_and_strips_leading_slashes(repository, remote):
    repository.listing["d"] = [{"uri": "//b.txt"}, {"uri": "/a.txt"}, {"uri": "c/d.txt"}]
    assert remote.list("d") == ["b.txt", "a.txt", "c/d.txt"]
    repository.listing["e"] = []
    assert remote.list("e") == []


# ---------------------------------------------------------------------------------------------
# Failures


def test_list_missing_directory_is_empty(repository, remote, capsys):
    assert remote.list("nothing/here") == []
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("operation, status, line", [
    ("list", 403, "Failed to list files in blocks"),
    ("list", 500, "Failed to list files in blocks"),
    ("upload", 500, "Failed to upload file {source}"),
    ("download", 500, "Failed to download file blocks/a.bin"),
    ("download", 404, "Failed to download file blocks/a.bin"),
])
def test_http_errors_print_and_reraise(repository, remote, tmp_path, capsys, operation, status, line):
    source = tmp_path / "a.bin"
    source.write_bytes(b"abc")
    target = tmp_path / "target.bin"
    if status != 404:
        repository.fail.update({f"/repovault/api/storage/{REPO}/blocks/": status, f"/repovault/{REPO}/blocks/a.bin": status})
    call = {"list": lambda: remote.list("blocks"),
            "upload": lambda: remote.upload(str(source), "blocks/a.bin"),
            "download": lambda: remote.download("blocks/a.bin", str(target))}[operation]
    with pytest.raises(requests.exceptions.HTTPError) as info:
        call()
    assert info.value.response.status_code == status
    assert capsys.readouterr().out.splitlines()[0] == line.format(source=source)
    assert not target.exists()


def test_interrupt_while_reading_the_failure_detail_is_not_swallowed(repository, remote, monkeypatch, capsys):
    def interrupted(self):
        raise KeyboardInterrupt

    repository.fail[f"/repovault/api/storage/{REPO}/blocks/"] = 500
    monkeypatch.setattr(requests.exceptions.HTTPError, "read", interrupted, raising=False)
    with pytest.raises(KeyboardInterrupt):
        remote.list("blocks")
    assert capsys.readouterr().out.splitlines() == ["Failed to list files in blocks"]


def test_wrong_password_never_shown(repository, server, tmp_path, capsys):
    remote = RepovaultRemote("http://127.0.0.1:%d" % server.server_address[1], REPO, USER, "wrong-password-x")
    with pytest.raises(requests.exceptions.HTTPError) as info:
        remote.download("any.bin", str(tmp_path / "any.bin"))
    assert info.value.response.status_code == 401
    shown = capsys.readouterr().out + str(info.value) + repr(info.value)
    assert "wrong-password-x" not in shown and PASSWORD not in shown


def test_upload_of_missing_file_sends_nothing(repository, remote, tmp_path, capsys):
    before = repository.requests
    with pytest.raises(FileNotFoundError):
        remote.upload(str(tmp_path / "absent.bin"), "blocks/absent.bin")
    assert repository.requests == before and capsys.readouterr().out == ""


def test_disconnect_mid_download_leaves_previous_file(repository, remote, tmp_path):
    repository.files["big.bin"] = payload(2_500_000)
    repository.cut_midway.add("big.bin")
    target = tmp_path / "big.bin"
    target.write_bytes(b"previous version")
    with pytest.raises(requests.exceptions.ConnectionError) as info:
        remote.download("big.bin", str(target))
    # the transport's error, not an HTTP status, naming the URL and how far the body came
    assert re.match(re.escape(f"The download of {remote.file_io_base_url + '/big.bin'!r} broke off after ") +
                    r"\d+ bytes: .*Connection broken", str(info.value))
    assert target.read_bytes() == b"previous version"
    assert os.listdir(tmp_path) == ["big.bin"]


def test_download_keeps_permissions_and_writes_through_a_link(repository, remote, tmp_path):
    repository.files["keys/model.bin"] = b"new"
    target = tmp_path / "model.bin"
    target.write_bytes(b"old")
    target.chmod(0o600)
    os.symlink(target, tmp_path / "link.bin")
    remote.download("keys/model.bin", str(tmp_path / "link.bin"))
    assert os.readlink(tmp_path / "link.bin") == str(target)
    assert target.read_bytes() == b"new" and target.stat().st_mode & 0o777 == 0o600
    assert sorted(os.listdir(tmp_path)) == ["link.bin", "model.bin"]


def _unwritable_folder():
    # sysfs refuses new files even to root, for whom a folder's mode bits are no obstacle
    if not os.path.isdir("/sys/kernel"):
        pytest.skip("no sysfs")
    return "/sys/kernel"


@pytest.mark.parametrize("destination, error, text", [
    (lambda tmp: os.mkfifo(tmp / "fifo") or str(tmp / "fifo"), ValueError, "names a FIFO (named pipe), not a regular file"),
    (lambda tmp: str(tmp), IsADirectoryError, "names a directory, not a file"),
    (lambda tmp: "", ValueError, "is an empty path: ''"),
    (lambda tmp: str(tmp / "missing" / "f.bin"), FileNotFoundError, "names a file in a folder that does not exist"),
    (lambda tmp: _unwritable_folder() + "/f.bin", PermissionError, "names a file in a folder where this process cannot"),
], ids=["fifo", "directory", "empty", "missing-folder", "unwritable-folder"])
def test_download_destination_that_cannot_take_a_file_is_refused_before_the_request(repository, remote, tmp_path,
                                                                                   destination, error, text):
    repository.files["a.bin"] = b"abc"
    path = destination(tmp_path)
    before = repository.requests
    with pytest.raises(error, match=re.escape("The 'destination_path' argument " + text)):
        remote.download("a.bin", path)
    assert repository.requests == before
    assert [name for name in os.listdir(tmp_path) if name.startswith(".")] == []


@pytest.mark.parametrize("path", ["", ".", "blocks/", "blocks/."])
def test_a_file_path_that_ends_in_a_folder_is_refused(repository, remote, tmp_path, path):
    before = repository.requests
    with pytest.raises(ValueError, match="'source_path' argument must name a file"):
        remote.download(path, str(tmp_path / "x"))
    with pytest.raises(ValueError, match="'destination_path' argument must name a file"):
        remote.upload(__file__, path)
    assert repository.requests == before and not (tmp_path / "x").exists()


@pytest.mark.parametrize("path, argument", [
    ("../other-repo/secret.bin", "source_path"),
    ("blocks/../../etc", "source_path"),
    ("..", "source_path"),
])
def test_parent_segments_are_refused(repository, remote, tmp_path, path, argument):
    before = repository.requests
    with pytest.raises(ValueError, match=argument):
        remote.download(path, str(tmp_path / "x"))
    with pytest.raises(ValueError, match="directory"):
        remote.list(path)
    with pytest.raises(ValueError, match="destination_path"):
        remote.upload(__file__, path)
    assert repository.requests == before


@pytest.mark.parametrize("repo", ["../../admin", "/admin", "..", ".", "models/../../admin", "models//x", ""])
def test_repository_name_may_not_leave_the_repository(repo, monkeypatch):
    monkeypatch.setattr(requests, "get", lambda *a, **k: pytest.fail("request sent"))
    with pytest.raises(ValueError, match="'repovault_repo' argument must name a repository"):
        RepovaultRemote("https://repo.example.com", repo, USER, PASSWORD)


def test_repository_name_is_percent_encoded():
    remote = RepovaultRemote("https://repo.example.com", "team a#1/models", USER, PASSWORD)
    assert remote.file_io_base_url == "https://repo.example.com/repovault/team%20a%231/models"
    assert remote.api_base_url == "https://repo.example.com/repovault/api/storage/team%20a%231/models"


@pytest.mark.parametrize("url, repo, argument", [(None, REPO, "repovault_url"), ("https://repo.example.com", None, "repovault_repo"),
                                                 (b"https://repo.example.com", REPO, "repovault_url")])
def test_constructor_names_an_argument_that_is_not_a_string(url, repo, argument):
    with pytest.raises(TypeError, match=f"'{argument}' argument must be a str .* Got (NoneType|bytes) instead"):
        RepovaultRemote(url, repo, USER, PASSWORD)


@pytest.mark.parametrize("body", [
    [{"uri": "/a.txt"}],
    {"children": []},
    {"files": "a.txt"},
    {"files": None},
    {"files": {"a.txt": {}}},
    {"files": ["a.txt"]},
    {"files": [{"uri": 3}]},
], ids=["array-body", "without-files", "files-string", "files-null", "files-object", "entry-string", "uri-number"])
def test_listing_that_is_not_a_file_list_says_what_the_server_sent(repository, remote, body):
    repository.bodies[f"/repovault/api/storage/{REPO}/d/"] = json.dumps(body).encode()
    with pytest.raises(ValueError, match=r"The file listing of '.*/models/d/\?list' is not what a repository server "
                                         r"sends \(.*\); the server sent "):
        remote.list("d")


@pytest.mark.parametrize("body, text", [
    (json.dumps({"files": "é" * 300}).encode(),
     "(\"files\" must be an array of file entries); the server sent '" + "é" * 199 + "...."),
    (b'{"files": ' + b"[" * 100_000 + b"]" * 100_000 + b"}", "(its JSON is nested too deeply to read)."),
], ids=["accented-excerpt", "deep-json"])
def test_listing_errors_name_the_url_whatever_the_body(repository, remote, body, text):
    repository.bodies[f"/repovault/api/storage/{REPO}/d/"] = body
    with pytest.raises(ValueError) as info:
        remote.list("d")
    assert str(info.value) == (f"The file listing of {remote.api_base_url + '/d/?list'!r} is not what a repository "
                               f"server sends {text}")


def test_listing_that_is_not_json_names_the_url(repository, remote):
    repository.bodies[f"/repovault/api/storage/{REPO}/d/"] = b"<html>proxy login</html>"
    with pytest.raises(requests.exceptions.JSONDecodeError,
                       match=r"The file listing of '.*/models/d/\?list' is not JSON \(Expecting value\)") as info:
        remote.list("d")
    # raised from json's own error, as `raise ... from error` in its handler
    assert type(info.value.__cause__) is json.JSONDecodeError and info.value.__context__ is info.value.__cause__


# ---------------------------------------------------------------------------------------------
# Time and size limits


@pytest.mark.parametrize("operation, stall", [
    ("list", "silent"), ("upload", "silent"), ("large-upload", "silent"), ("download", "silent"), ("download", "midway"),
])
def test_silent_server_times_out_naming_the_url(repository, server, tmp_path, operation, stall):
    remote = RepovaultRemote("http://127.0.0.1:%d" % server.server_address[1], REPO, USER, PASSWORD, timeout=0.5)
    repository.files["blocks/a.bin"] = payload(200_000)
    source = tmp_path / "source.bin"
    source.write_bytes(bytes(30_000_000) if operation == "large-upload" else b"0123456789")
    target = tmp_path / "target.bin"
    target.write_bytes(b"previous version")
    path = f"/repovault/api/storage/{REPO}/blocks/" if operation == "list" else f"/repovault/{REPO}/blocks/a.bin"
    repository.stall[path] = stall
    method = "PUT" if "upload" in operation else "GET"
    url = remote.api_base_url + "/blocks/?list" if operation == "list" else remote.file_io_base_url + "/blocks/a.bin"
    call = {"list": lambda: remote.list("blocks"),
            "upload": lambda: remote.upload(str(source), "blocks/a.bin"),
            "large-upload": lambda: remote.upload(str(source), "blocks/a.bin"),
            "download": lambda: remote.download("blocks/a.bin", str(target))}[operation]
    with pytest.raises(requests.exceptions.Timeout) as info:
        call()
    assert f"did not answer for 0.5 seconds on {method} {url!r} (the client's 'timeout')" in str(info.value)
    assert target.read_bytes() == b"previous version"
    assert sorted(os.listdir(tmp_path)) == ["source.bin", "target.bin"]  # no part file left


@pytest.mark.parametrize("argument, value", [
    ("timeout", 0), ("timeout", -1), ("timeout", float("nan")), ("timeout", float("inf")), ("timeout", "60"),
    ("timeout", True), ("timeout", None), ("timeout", 1e300), ("timeout", 1_000_001),
    ("max_listing_bytes", 0), ("max_listing_bytes", -5), ("max_listing_bytes", 1.5e6), ("max_listing_bytes", True),
    ("max_download_bytes", 0), ("max_download_bytes", 2.0**40),
])
def test_limits_must_be_positive_and_finite(argument, value):
    with pytest.raises(ValueError, match=f"The '{argument}' argument must be a positive.* Got {re.escape(repr(value))} instead"):
        RepovaultRemote("https://repo.example.com", REPO, USER, PASSWORD, **{argument: value})


@pytest.mark.parametrize("declared, gzipped", [(True, False), (False, False), (None, True)],
                         ids=["declared-length", "undeclared-length", "gzip-under-the-bound-on-the-wire"])
def test_listing_beyond_the_bound_is_refused_without_reading_it_all(repository, server, declared, gzipped):
    remote = RepovaultRemote("http://127.0.0.1:%d" % server.server_address[1], REPO, USER, PASSWORD,
                             max_listing_bytes=10_000)
    path = f"/repovault/api/storage/{REPO}/big/"
    size = 200_000_000
    if gzipped:
        files = [{"uri": "/file-%08d.bin" % i, "size": 1} for i in range(2000)]
        repository.bodies[path] = json.dumps({"files": files}).encode()  # about 80 kB, a few kB compressed
        repository.gzip = True
    else:
        repository.floods[path] = (size, declared)
    with pytest.raises(ValueError, match=re.escape(f"The file listing of {remote.api_base_url + '/big/?list'!r} is "
                                                   "larger than the client's 'max_listing_bytes' (10000 bytes)")):
        remote.list("big")
    if not gzipped:
        assert repository.flood_sent < size / 4  # the client stopped reading: it never held the listing


def test_longest_timeout_waits_without_overflow(repository, server):
    remote = RepovaultRemote("http://127.0.0.1:%d" % server.server_address[1], REPO, USER, PASSWORD, timeout=1_000_000)
    repository.files["blocks/a"] = b"1"
    assert remote.list("blocks") == ["a"]


def test_download_beyond_the_bound_is_refused_and_leaves_the_destination(repository, server, tmp_path):
    remote = RepovaultRemote("http://127.0.0.1:%d" % server.server_address[1], REPO, USER, PASSWORD,
                             max_download_bytes=1_000_000)
    repository.files["bomb.bin"] = bytes(20_000_000)
    target = tmp_path / "bomb.bin"
    target.write_bytes(b"previous version")
    with pytest.raises(ValueError, match=re.escape(f"The download of {remote.file_io_base_url + '/bomb.bin'!r} is larger "
                                                   "than the client's 'max_download_bytes' (1000000 bytes")):
        remote.download("bomb.bin", str(target))
    assert target.read_bytes() == b"previous version" and os.listdir(tmp_path) == ["bomb.bin"]
    repository.files["fits.bin"] = bytes(1_000_000)
    remote.download("fits.bin", str(tmp_path / "fits.bin"))
    assert (tmp_path / "fits.bin").read_bytes() == bytes(1_000_000)


class RecordingProxy(ThreadingHTTPServer):
    """A forward proxy on loopback that answers every request itself and records what it was sent."""
    daemon_threads = True

    def __init__(self):
        self.seen = []
        proxy = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _answer(self):
                proxy.seen.append((self.command, self.path, self.headers.get("Authorization")))
                self.send_response(502)
                self.send_header("Content-Length", "0")
                self.end_headers()

            do_GET = do_PUT = do_CONNECT = _answer

        super().__init__(("127.0.0.1", 0), Handler)


@pytest.fixture
def environment_proxy(monkeypatch):
    proxy = RecordingProxy()
    thread = threading.Thread(target=proxy.serve_forever, daemon=True)
    thread.start()
    address = "http://127.0.0.1:%d" % proxy.server_address[1]
    for name in ("no_proxy", "NO_PROXY"):
        monkeypatch.delenv(name, raising=False)
    for name in ("http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"):
        monkeypatch.setenv(name, address)
    yield proxy
    proxy.shutdown()
    proxy.server_close()


@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
def test_loopback_server_is_reached_directly_whatever_the_proxy(repository, server, environment_proxy, tmp_path, host):
    remote = RepovaultRemote("http://%s:%d" % (host, server.server_address[1]), REPO, USER, PASSWORD)
    source = tmp_path / "a.bin"
    source.write_bytes(b"abc")
    remote.upload(str(source), "blocks/a.bin")
    assert remote.list("blocks") == ["a.bin"]
    remote.download("blocks/a.bin", str(tmp_path / "b.bin"))
    assert (tmp_path / "b.bin").read_bytes() == b"abc"
    assert environment_proxy.seen == []


@pytest.mark.parametrize("host", ["127.0.0.1", "LOCALHOST"])
def test_redirect_on_a_loopback_server_never_reaches_the_proxy(repository, server, environment_proxy, tmp_path, host):
    # a redirect to the same host keeps the Authorization header: a proxy on that hop would read the password
    repository.redirecting = True
    repository.files["dir/a.bin"] = b"abc"
    remote = RepovaultRemote("http://%s:%d" % (host, server.server_address[1]), REPO, USER, PASSWORD, timeout=5)
    assert remote.list("dir") == ["a.bin"]
    remote.download("dir/a.bin", str(tmp_path / "b.bin"))
    assert (tmp_path / "b.bin").read_bytes() == b"abc"
    assert repository.redirected == 2
    assert environment_proxy.seen == []


def test_listing_within_the_bound_is_read_whole(repository, server):
    files = [{"uri": "/file-%08d.bin" % i, "size": 1} for i in range(2000)]
    repository.bodies[f"/repovault/api/storage/{REPO}/many/"] = json.dumps({"files": files}).encode()
    repository.gzip = True
    remote = RepovaultRemote("http://127.0.0.1:%d" % server.server_address[1], REPO, USER, PASSWORD)
    assert remote.list("many") == ["file-%08d.bin" % i for i in range(2000)]


def test_non_string_path_is_refused(remote):
    with pytest.raises(TypeError, match="'directory' argument must be a str"):
        remote.list(3)


@pytest.mark.parametrize("url", ["http://repo.example.com", "http://10.1.2.3:8081", "ftp://127.0.0.1"])
def test_credentials_not_sent_in_clear_to_remote_hosts(url, monkeypatch):
    monkeypatch.setattr(requests.Session, "request", lambda *a, **k: pytest.fail("request sent"))
    with pytest.raises(ValueError, match="only over https or to a loopback host"):
        RepovaultRemote(url, REPO, USER, PASSWORD).list("blocks")


@pytest.mark.parametrize("url", [
    "http://127.1:{port}\\@127.0.0.1:{port}",  # the client connects to 127.1 over plain http
    "http://evil.example\\@127.0.0.1:{port}",  # the client connects to evil.example:80
    "https://evil.example\\@repo.example.com",
    "http://user:hunter2@127.0.0.1:{port}",
    "http://127.0.0.1\t.evil.example:{port}",  # urllib.parse drops the tab
    "http://127.0.0.1:{port}?@example.invalid",  # the repository path would land in the query
    "https://repo.example.com#fragment",
], ids=["backslash-loopback", "backslash-remote", "backslash-https", "userinfo", "tab", "query", "fragment"])
def test_authority_read_differently_by_the_http_client_is_refused(repository, server, monkeypatch, tmp_path, url):
    def refuse(*args, **kwargs):
        pytest.fail("request sent to %r" % (args,))

    monkeypatch.setattr(requests.Session, "request", refuse)
    remote = RepovaultRemote(url.format(port=server.server_address[1]), REPO, USER, PASSWORD)
    source = tmp_path / "a.bin"
    source.write_bytes(b"abc")
    for call in (lambda: remote.list("blocks"), lambda: remote.upload(str(source), "blocks/a.bin"),
                 lambda: remote.download("blocks/a.bin", str(tmp_path / "b.bin"))):
        with pytest.raises(ValueError, match=r"Refusing to send the repository credentials .*'repovault_url' argument has") \
                as refused:
            call()
        assert "hunter2" not in str(refused.value)
    assert not (tmp_path / "b.bin").exists()


def test_localhost_over_http_is_allowed(repository, server):
    remote = RepovaultRemote("http://localhost:%d" % server.server_address[1], REPO, USER, PASSWORD)
    repository.files["blocks/a"] = b"1"
    assert remote.list("blocks") == ["a"]


# ---------------------------------------------------------------------------------------------
# Chunked copy


class Raw:
    def __init__(self, data, fail_after=None):
        self.stream = io.BytesIO(data)
        self.reads = []
        self.closed = False
        self.fail_after = fail_after

    def read(self, n):
        if self.fail_after is not None and len(self.reads) >= self.fail_after:
            raise ConnectionResetError("connection reset by peer")
        chunk = self.stream.read(n)
        self.reads.append(len(chunk))
        return chunk

    def close(self):
        self.closed = True


class Reply:
    def __init__(self, raw):
        self.raw = raw


def test_download_chunks_reads_in_decimal_megabytes(tmp_path):
    raw = Raw(payload(2_500_000))
    target = str(tmp_path / "f.bin")
    assert RepovaultRemote._download_chunks(Reply(raw), target) == target
    assert raw.reads == [1_000_000, 1_000_000, 500_000, 0]
    assert raw.closed and open(target, "rb").read() == payload(2_500_000)


def test_download_chunks_never_replaces_a_fifo(tmp_path):
    os.mkfifo(tmp_path / "fifo")
    raw = Raw(b"abc")
    with pytest.raises(ValueError, match="Refusing to replace .*fifo.*: it names a FIFO"):
        RepovaultRemote._download_chunks(Reply(raw), str(tmp_path / "fifo"))
    assert raw.closed and stat.S_ISFIFO(os.lstat(tmp_path / "fifo").st_mode)
    assert os.listdir(tmp_path) == ["fifo"]


def test_download_chunks_byte_by_byte(tmp_path):
    raw = Raw(b"abcdef")
    RepovaultRemote._download_chunks(Reply(raw), str(tmp_path / "f"), 1)
    assert raw.reads == [1, 1, 1, 1, 1, 1, 0] and (tmp_path / "f").read_bytes() == b"abcdef"


@pytest.mark.parametrize("fail_after, folder_exists", [(2, True), (None, False)], ids=["read", "write"])
def test_download_chunks_failure_closes_stream_and_leaves_nothing(tmp_path, fail_after, folder_exists):
    raw = Raw(payload(100), fail_after=fail_after)
    folder = tmp_path / ("dest" if folder_exists else "missing")
    if folder_exists:
        folder.mkdir()
    with pytest.raises(OSError) as info:
        RepovaultRemote._download_chunks(Reply(raw), str(folder / "f.bin"), 10)
    assert raw.closed and ".part" not in str(info.value)
    assert not folder.exists() or os.listdir(folder) == []


# ---------------------------------------------------------------------------------------------
# Replacing an existing file: owner, links and what the caller may write

# Run in a child process (as user argv[4] once loaded, or with a file size limit): writes argv[2] bytes
# into argv[1] and prints the error, if any, as JSON.
WRITE_IN_CHILD = """
import io, json, os, sys, tempfile
from vornik_ts_libs.deps.ondrel_core.beta.remotes.repovault import RepovaultRemote
class Reply:
    def __init__(self, data):
        self.raw = io.BytesIO(data)
def write(path, size):
    if sys.argv[3] == "download":
        RepovaultRemote("http://127.0.0.1:1", "models", "me", "pw").download("a.bin", path)
    else:
        RepovaultRemote._download_chunks(Reply(b"n" * size), path, 10_000)
if sys.argv[4] != "-":
    # once as this user, so that every module the call needs is loaded before the other user may not read it
    with tempfile.TemporaryDirectory() as folder:
        try:
            write(os.path.join(folder, "warm.bin"), 10)
        except OSError:
            pass
    os.setgroups([])
    os.setgid(int(sys.argv[4]))
    os.setuid(int(sys.argv[4]))
try:
    write(sys.argv[1], int(sys.argv[2]))
    print(json.dumps(None))
except OSError as error:
    print(json.dumps([type(error).__name__, error.errno, error.filename, str(error)]))
"""


def _write_in_child(path, size, how="chunks", user="-", preexec=None):
    done = subprocess.run([sys.executable, "-c", WRITE_IN_CHILD, str(path), str(size), how, str(user)],
                          capture_output=True, text=True, timeout=120, preexec_fn=preexec)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.splitlines()[-1])


NOBODY = 65534
needs_root = pytest.mark.skipif(os.geteuid() != 0, reason="changing owners and users needs root")


@needs_root
@pytest.mark.parametrize("links", [1, 2])
def test_replacing_another_users_file_keeps_its_owner_and_links(tmp_path, links):
    target = tmp_path / "model.bin"
    target.write_bytes(b"old")
    os.chown(target, NOBODY, NOBODY)
    target.chmod(0o640)
    if links == 2:
        os.link(target, tmp_path / "second.bin")
    RepovaultRemote._download_chunks(Reply(Raw(b"new content")), str(target))
    st = target.stat()
    assert (st.st_uid, st.st_gid, st.st_mode & 0o777, st.st_nlink) == (NOBODY, NOBODY, 0o640, links)
    assert target.read_bytes() == b"new content"
    if links == 2:
        assert (tmp_path / "second.bin").read_bytes() == b"new content"
    assert sorted(os.listdir(tmp_path)) == sorted(["model.bin"] + (["second.bin"] if links == 2 else []))


@pytest.fixture
def shared_folder():
    # pytest's own temporary folders are closed to other users
    folder = tempfile.mkdtemp(prefix="vornik-shared-")
    os.chmod(folder, 0o777)
    yield pathlib.Path(folder)
    shutil.rmtree(folder)


@needs_root
@pytest.mark.parametrize("how", ["chunks", "download"])
def test_a_file_the_caller_may_not_write_is_refused(shared_folder, how):
    target = shared_folder / "out.bin"
    target.write_bytes(b"read only")
    os.chown(target, NOBODY, NOBODY)
    target.chmod(0o444)
    error = _write_in_child(target, 100, how, user=NOBODY)
    assert error is not None and error[0] == "PermissionError", error
    if how == "download":
        assert "The 'destination_path' argument names a file this process may not write" in error[3]
    else:
        assert error[2] == str(target)
    assert target.read_bytes() == b"read only" and os.listdir(shared_folder) == ["out.bin"]


def test_a_write_that_fails_part_way_names_the_file(tmp_path):
    target = tmp_path / "out.bin"
    target.write_bytes(b"previous")

    def small_files():  # the disk fills after 100 kB
        resource.setrlimit(resource.RLIMIT_FSIZE, (100_000, 100_000))
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

    error = _write_in_child(target, 1_000_000, preexec=small_files)
    assert error is not None and error[1] == errno.EFBIG and error[2] == str(target), error
    assert target.read_bytes() == b"previous" and os.listdir(tmp_path) == ["out.bin"]
