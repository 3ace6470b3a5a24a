// vornik_ts_libs.deps.ondrel_core.beta.remotes.repovault: a client of an artifact-repository server.
//
// Every operation is one request through a requests session of its own, with HTTP basic
// authentication. The repository name and the paths in it are percent-encoded into the URL and may
// not climb out of the repository; credentials travel only over https or to a loopback host, and a
// request to a loopback host never goes through a proxy, on any hop of its redirects; a download lands
// in the destination only once it is complete. Every request waits for the server no longer than the
// client's `timeout`, a listing is read no further than `max_listing_bytes` and a download no further
// than `max_download_bytes`.
#include "glue.hpp"
#include "module_globals.hpp"
#include "script.hpp"

#include <cmath>

namespace vtl::mod::repovault {

namespace py = pybind11;
using glue::global;

namespace {


PyObject* g_class = nullptr;  // RepovaultRemote, for the download's call through the class

constexpr long kDefaultChunkSize = 1000000;
// A server that accepts a connection and then says nothing would hold a call forever; a minute of
// silence is far beyond what a working server takes between two pieces of a reply.
constexpr int kDefaultTimeout = 60;
// A directory listing is a few hundred bytes per file: 64 MiB is hundreds of thousands of files, and
// what is read beyond it would only grow the process (a listing's parsed form takes several times
// its text).
constexpr long kDefaultMaxListingBytes = 64L * 1024 * 1024;
constexpr long kListingReadSize = 1L << 20;
// A download is a model or a data file: 16 GiB is far beyond one, and a larger body would only fill
// the disk.
constexpr long kDefaultMaxDownloadBytes = 16L * 1024 * 1024 * 1024;
// The HTTP library turns the timeout into a deadline and waits in poll() by milliseconds in a C int:
// past about 24 days either overflows. A million seconds (11.5 days) stays well inside both.
constexpr double kMaxTimeout = 1e6;

bool ends_with_slash(py::handle s) { return glue::truthy(s.attr("endswith")("/")); }

// Path parts joined left to right with one "/" between two parts (none added after a trailing "/").
py::object join_url(std::initializer_list<py::handle> parts) {
    auto it = parts.begin();
    py::object url = glue::borrow(*it);
    for (++it; it != parts.end(); ++it) {
        if (!ends_with_slash(url)) url = url + py::str("/");
        url = url + glue::borrow(*it);
    }
    return url;
}

// A repository path as it goes into a URL: percent-encoded, "/" kept as the separator, and no ".."
// piece, which a server would resolve to a place outside the repository.
py::object repository_path(py::handle path, const char* argument, bool names_a_file = false) {
    if (!py::isinstance<py::str>(path))
        glue::raise(PyExc_TypeError, std::string("The '") + argument + "' argument must be a str repository path. Got " +
                                         std::string(py::str(py::type::of(path).attr("__name__"))) + " instead.");
    py::list pieces(path.attr("split")("/"));
    for (py::handle piece : pieces) {
        if (glue::equals(piece, ".."))
            glue::raise(PyExc_ValueError, std::string("The '") + argument +
                                              "' argument must stay inside the repository: '..' is not allowed in " +
                                              std::string(py::repr(path)) + ".");
    }
    // a file's path ends in its name: an empty one, "." or a trailing "/" addresses a folder, whose
    // listing page a server may send back as if it were the file
    py::handle last = pieces[py::len(pieces) - 1];
    if (names_a_file && (glue::equals(last, "") || glue::equals(last, ".")))
        glue::raise(PyExc_ValueError, std::string("The '") + argument + "' argument must name a file: " +
                                          std::string(py::repr(path)) + " ends in a folder.");
    return py::module_::import("urllib.parse").attr("quote")(path, py::arg("safe") = "/");
}

// The URL as a message shows it: user information before an '@' of the authority (often a
// password) is masked.
std::string shown_url(const std::string& text) {
    const std::size_t start = text.find("//");
    if (start == std::string::npos) return text;
    const std::size_t end = text.find_first_of("/?#", start + 2);
    const std::size_t at = text.substr(0, end).rfind('@');
    if (at == std::string::npos || at < start + 2) return text;
    return text.substr(0, start + 2) + "***" + text.substr(at);
}

// Where URL parsers disagree on the host: a backslash (urllib3 ends the authority there, urllib.parse
// does not), userinfo before an "@", and spaces or control characters (urllib.parse drops tabs and
// line breaks, urllib3 refuses them). A query or a fragment would swallow the repository path that
// follows the base URL ("http://host?@elsewhere/..." sends every path to "/"). Credentials belong in
// `username` and `password`, so a base URL has no use for any of them. `url` is the base URL with a
// percent-encoded path after it, where '?' and '#' can only come from the base URL.
void require_plain_authority(py::handle url) {
    const std::string text = py::str(url);
    std::string problem;
    for (unsigned char c : text) {
        if (c == '\\') problem = "a backslash";
        else if (c <= 0x20 || c == 0x7f) problem = "a space or a control character";
        else if (c == '?' || c == '#') problem = "a query or a fragment ('?' or '#')";
        if (!problem.empty()) break;
    }
    if (problem.empty()) {
        const std::size_t start = text.find("//");
        if (start != std::string::npos) {
            const std::size_t end = text.find_first_of("/?#", start + 2);
            if (text.substr(start + 2, end == std::string::npos ? std::string::npos : end - start - 2).find('@') !=
                std::string::npos)
                problem = "user information before an '@'";
        }
    }
    if (!problem.empty())
        glue::raise(PyExc_ValueError, "Refusing to send the repository credentials to " +
                                          std::string(py::repr(py::str(shown_url(text)))) +
                                          ": the 'repovault_url' argument has " + problem +
                                          ". Give the server's base URL as scheme://host[:port][/path], such as "
                                          "'https://repo.example.com', with the credentials in 'username' and 'password'.");
}

bool is_loopback(py::handle host) {
    if (host.is_none()) return false;
    if (glue::equals(host, "localhost")) return true;
    try {
        return glue::truthy(py::module_::import("ipaddress").attr("ip_address")(host).attr("is_loopback"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    return false;
}

// Basic authentication sends the password in every request: only over https, or to this machine. The
// scheme and host are read as the HTTP client reads them: from the URL as requests prepares it, parsed
// the way its adapter picks the connection. Returns whether the request goes to this machine, which it
// then reaches directly whatever proxy the environment names (a proxy would read a plain http request,
// credentials and all, or be reached over the network).
bool require_safe_transport(py::handle url) {
    require_plain_authority(url);
    py::object prepared = global("requests").attr("models").attr("PreparedRequest")();
    prepared.attr("prepare_url")(url, py::none());
    py::object parts = py::module_::import("urllib.parse").attr("urlsplit")(prepared.attr("url"));
    const std::string scheme = py::str(parts.attr("scheme").attr("lower")());
    if ((scheme == "https" || scheme == "http") && is_loopback(parts.attr("hostname"))) return true;
    if (scheme == "https") return false;
    glue::raise(PyExc_ValueError,
                "Refusing to send the repository credentials to " + std::string(py::repr(url)) +
                    ": basic authentication is sent only over https or to a loopback host.");
}

// One request through a session of its own, closed once the reply is in (a streamed body stays
// readable: it holds its connection). A session that trusts the environment reads its proxies again
// for every redirect, and a redirect to the same host keeps the Authorization header: for this
// machine the session reads nothing from the environment, on any hop. Only the CA bundle it names is
// kept, so that a loopback https server is verified as before.
py::object send(const char* method, py::handle url, bool loopback, const py::dict& options) {
    py::object session = global("requests").attr("Session")();
    if (loopback) {
        session.attr("trust_env") = false;
        py::object environ = global("os").attr("environ");
        py::object bundle = environ.attr("get")("REQUESTS_CA_BUNDLE");
        if (!glue::truthy(bundle)) bundle = environ.attr("get")("CURL_CA_BUNDLE");
        if (glue::truthy(bundle)) session.attr("verify") = bundle;
    }
    try {
        py::object reply = session.attr("request")(method, url, **options);
        session.attr("close")();
        return reply;
    } catch (py::error_already_set&) {
        session.attr("close")();
        throw;
    }
}

// The repository name is the fixed first piece of every path: it must name one place under the
// server's repository root, so no piece of it may be empty (a leading "/"), "." or "..", which a
// server or client would collapse into another repository or out of the repository tree.
py::object repository_name(py::handle repo) {
    if (!py::isinstance<py::str>(repo))
        glue::raise(PyExc_TypeError, "The 'repovault_repo' argument must be a str repository name such as 'models'. Got " +
                                         std::string(py::str(py::type::of(repo).attr("__name__"))) + " instead.");
    for (py::handle piece : repo.attr("split")("/")) {
        const std::string text = py::str(piece);
        if (text.empty() || text == "." || text == "..")
            glue::raise(PyExc_ValueError,
                        "The 'repovault_repo' argument must name a repository, such as 'models' or 'team/models', "
                        "without a leading '/' or an empty, '.' or '..' piece. Got " + std::string(py::repr(repo)) + " instead.");
    }
    return py::module_::import("urllib.parse").attr("quote")(repo, py::arg("safe") = "/");
}

void require_str(py::handle value, const char* argument, const char* what) {
    if (!py::isinstance<py::str>(value))
        glue::raise(PyExc_TypeError, std::string("The '") + argument + "' argument must be a str " + what + ". Got " +
                                         std::string(py::str(py::type::of(value).attr("__name__"))) + " instead.");
}

// What the server sent, shortened for an error message: cut between characters, not inside one.
std::string excerpt(py::handle value) {
    constexpr std::size_t kLimit = 200;
    py::object text;
    try {
        text = py::repr(value);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RecursionError)) throw;
        return "a value nested too deeply to show";
    }
    if (py::len(text) <= kLimit) return py::str(text);
    return std::string(py::str(text[py::slice(0, static_cast<py::ssize_t>(kLimit), 1)])) + "...";
}

[[noreturn]] void bad_listing(py::handle url, const std::string& what, py::handle sent) {
    glue::raise(PyExc_ValueError, "The file listing of " + std::string(py::repr(url)) + " is not what a repository server "
                                  "sends (" + what + "); the server sent " + excerpt(sent) + ".");
}

// The keywords of every request: basic authentication and the client's time limit.
py::dict request_options(py::handle self) {
    py::dict options;
    options["auth"] = py::make_tuple(self.attr("username"), self.attr("password"));
    options["timeout"] = self.attr("timeout");
    return options;
}

bool is_bool(py::handle value) { return py::isinstance<py::bool_>(value); }

void require_timeout(py::handle timeout) {
    bool ok = !is_bool(timeout) && glue::truthy(glue::builtin("isinstance")(timeout, py::module_::import("numbers").attr("Real")));
    if (ok) {
        const double seconds = py::float_(glue::borrow(timeout)).cast<double>();
        ok = std::isfinite(seconds) && seconds > 0 && seconds <= kMaxTimeout;
    }
    if (!ok)
        glue::raise(PyExc_ValueError, "The 'timeout' argument must be a positive, finite number of seconds, at most " +
                                          std::to_string(static_cast<long>(kMaxTimeout)) + ", such as " +
                                          std::to_string(kDefaultTimeout) + ". Got " + std::string(py::repr(timeout)) +
                                          " instead.");
}

void require_byte_bound(py::handle bound, const char* argument, long example) {
    if (is_bool(bound) || !py::isinstance<py::int_>(bound) || !glue::compare(bound, py::int_(0), Py_GT))
        glue::raise(PyExc_ValueError, std::string("The '") + argument + "' argument must be a positive integer number of "
                                      "bytes, such as " + std::to_string(example) + ". Got " +
                                          std::string(py::repr(bound)) + " instead.");
}

// Whether `error` is the client's time limit running out, also when the HTTP library reports it as
// a broken connection (a server that stops taking an upload's body).
bool is_timeout(py::handle error, int depth = 0) {
    py::object requests_errors = global("requests").attr("exceptions");
    py::object urllib3_errors = py::module_::import("urllib3").attr("exceptions");
    auto is = [&](py::handle type) { return glue::truthy(glue::builtin("isinstance")(error, type)); };
    if (is(requests_errors.attr("Timeout")) || is(urllib3_errors.attr("TimeoutError")) ||
        is(py::handle(PyExc_TimeoutError)))
        return true;
    if (depth < 3 && (is(requests_errors.attr("ConnectionError")) || is(urllib3_errors.attr("ProtocolError"))))
        for (py::handle inner : error.attr("args"))
            if (is_timeout(inner, depth + 1)) return true;
    return false;
}

// Inside a catch of `e`: a timeout becomes the HTTP library's timeout error naming the request, with
// the library's own report as its cause; anything else propagates unchanged.
[[noreturn]] void rethrow_timeout(py::error_already_set& e, py::handle self, const char* method, py::handle url) {
    if (!glue::is_exception(e) || !is_timeout(e.value())) throw;
    py::object errors = global("requests").attr("exceptions");
    const bool connecting = e.matches(errors.attr("ConnectTimeout"));
    py::object type = errors.attr(connecting ? "ConnectTimeout" : "ReadTimeout");
    const std::string text =
        std::string("The repository server ") + (connecting ? "took no connection" : "did not answer") + " for " +
        std::string(py::str(self.attr("timeout"))) + " seconds on " + method + " " + std::string(py::repr(url)) +
        " (the client's 'timeout'). The server may be down or overloaded: try again later, or give "
        "RepovaultRemote a larger 'timeout'.";
    glue::raise_from(type.ptr(), text, e);
}

// The guarded block's handler: the operation's failure line, a best-effort detail, the same error.
[[noreturn]] void report_http_error(py::error_already_set& e, const char* line, py::handle argument) {
    py::print(py::str(line).format(argument));
    try {
        py::print(e.value().attr("read")());
    } catch (py::error_already_set& detail_error) {
        if (!glue::is_exception(detail_error)) throw;
    }
    throw e;
}

bool is_http_error(py::error_already_set& e) {
    return e.matches(global("requests").attr("exceptions").attr("HTTPError"));
}

py::object init(glue::Args& a) {
    py::handle self = a.self();
    py::handle url = a["repovault_url"];
    require_str(url, "repovault_url", "base URL of the repository server, such as 'https://repo.example.com'");
    py::object repo = repository_name(a["repovault_repo"]);
    require_timeout(a["timeout"]);
    require_byte_bound(a["max_listing_bytes"], "max_listing_bytes", kDefaultMaxListingBytes);
    require_byte_bound(a["max_download_bytes"], "max_download_bytes", kDefaultMaxDownloadBytes);
    self.attr("api_base_url") = join_url({url, py::str("repovault"), py::str("api"), py::str("storage"), repo});
    self.attr("file_io_base_url") = join_url({url, py::str("repovault"), repo});
    self.attr("username") = a["username"];
    self.attr("password") = a["password"];
    self.attr("timeout") = a["timeout"];
    self.attr("max_listing_bytes") = a["max_listing_bytes"];
    self.attr("max_download_bytes") = a["max_download_bytes"];
    return py::none();
}

[[noreturn]] void listing_too_large(py::handle self, py::handle url) {
    glue::raise(PyExc_ValueError,
                "The file listing of " + std::string(py::repr(url)) + " is larger than the client's 'max_listing_bytes' (" +
                    std::string(py::str(self.attr("max_listing_bytes"))) +
                    " bytes). List a narrower directory, or give RepovaultRemote a larger 'max_listing_bytes' if the "
                    "directory really holds that many files.");
}

// The listing's body, read no further than the client's bound (a declared length beyond it is refused
// before anything is read), the content encoding undone.
py::object read_listing(py::handle self, py::handle reply, py::handle url) {
    py::object bound = self.attr("max_listing_bytes");
    py::object declared = reply.attr("headers").attr("get")("Content-Length");
    if (py::isinstance<py::str>(declared) && glue::truthy(declared.attr("isdigit")()) &&
        glue::compare(py::int_(declared), bound, Py_GT))
        listing_too_large(self, url);
    py::object raw = reply.attr("raw");
    py::list chunks;
    py::object total = py::int_(0);
    while (true) {
        py::object chunk = raw.attr("read")(kListingReadSize, py::arg("decode_content") = true);
        if (!glue::truthy(chunk)) break;
        total = total + py::int_(py::len(chunk));
        if (glue::compare(total, bound, Py_GT)) listing_too_large(self, url);
        chunks.append(chunk);
    }
    return py::bytes("").attr("join")(chunks);
}

// The body as JSON, decoded as the HTTP library's Response.json() decodes it (the reply's charset,
// else the JSON byte-order guess; undecodable bytes replaced).
py::object parse_listing(py::handle reply, py::handle body, py::handle url) {
    py::object encoding = reply.attr("encoding");
    if (encoding.is_none()) encoding = global("requests").attr("utils").attr("guess_json_utf")(body);
    if (encoding.is_none()) encoding = py::str("utf-8");
    py::object text;
    try {
        text = body.attr("decode")(encoding, "replace");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_LookupError)) throw;
        text = body.attr("decode")("utf-8", "replace");
    }
    py::object json = py::module_::import("json");
    try {
        return json.attr("loads")(text);
    } catch (py::error_already_set& e) {
        const std::string shown = py::repr(url);
        if (e.matches(json.attr("JSONDecodeError"))) {
            py::object error = global("requests").attr("exceptions").attr("JSONDecodeError")(
                "The file listing of " + shown + " is not JSON (" + std::string(py::str(e.value().attr("msg"))) + ")",
                e.value().attr("doc"), e.value().attr("pos"));
            glue::raise_from(error, e);
        }
        if (e.matches(PyExc_RecursionError)) {
            const std::string text = "The file listing of " + shown + " is not what a repository server sends (its JSON "
                                     "is nested too deeply to read).";
            glue::raise_from(PyExc_ValueError, text, e);
        }
        throw;
    }
}

py::object list_files(glue::Args& a) {
    py::handle self = a.self(), directory = a["directory"];
    py::object folder = py::object(self.attr("api_base_url")) + py::str("/") + repository_path(directory, "directory") + py::str("/");
    const bool loopback = require_safe_transport(folder);
    py::object url = folder + py::str("?list");
    py::object body, reply;
    try {
        try {
            py::dict options = request_options(self);
            options["stream"] = true;
            reply = send("GET", url, loopback, options);
            if (glue::equals(reply.attr("status_code"), py::int_(404))) {
                reply.attr("close")();
                return py::list();
            }
            reply.attr("raise_for_status")();
            body = read_listing(self, reply, url);
        } catch (py::error_already_set& e) {
            rethrow_timeout(e, self, "GET", url);
        }
    } catch (py::error_already_set& e) {
        if (reply) reply.attr("close")();
        if (!is_http_error(e)) throw;
        report_http_error(e, "Failed to list files in {}", directory);
    }
    reply.attr("close")();
    body = parse_listing(reply, body, url);
    if (!py::isinstance<py::dict>(body)) bad_listing(url, "a JSON object with a \"files\" array", body);
    if (!body.contains("files")) bad_listing(url, "a JSON object with a \"files\" array", body);
    py::object files = body["files"];
    if (!py::isinstance<py::list>(files)) bad_listing(url, "\"files\" must be an array of file entries", files);
    py::list uris;
    for (py::handle entry : files) {
        if (!py::isinstance<py::dict>(entry)) bad_listing(url, "each file entry must be an object with a \"uri\"", entry);
        py::object uri = entry["uri"];
        if (!py::isinstance<py::str>(uri)) bad_listing(url, "a file entry's \"uri\" must be a string", entry);
        uris.append(uri.attr("lstrip")("/"));
    }
    return uris;
}

py::object upload(glue::Args& a) {
    py::handle self = a.self(), source = a["source_file"];
    py::object url = py::object(self.attr("file_io_base_url")) + py::str("/") + repository_path(a["destination_path"], "destination_path", true);
    const bool loopback = require_safe_transport(url);
    try {
        py::object file = glue::builtin("open")(source, "rb");
        py::object reply;
        try {
            py::dict options = request_options(self);
            options["data"] = file;
            // A redirected PUT reaches its new address without its body (301) or as a GET (302, 303),
            // and a page answering that would read as a stored file: the upload goes to the address
            // given, or fails.
            options["allow_redirects"] = false;
            reply = send("PUT", url, loopback, options);
        } catch (py::error_already_set& e) {
            file.attr("close")();
            rethrow_timeout(e, self, "PUT", url);
        }
        file.attr("close")();
        const long status = glue::as_index(reply.attr("status_code"));
        if (status >= 300 && status < 400) {
            py::object location = reply.attr("headers").attr("get")("Location");
            py::object http_error = global("requests").attr("exceptions").attr("HTTPError");
            py::str text = py::str("The repository answered the upload to {} with HTTP {}, a redirect to {}: the file "
                                   "was not stored. Give RepovaultRemote the address the server redirects to.")
                               .format(py::str(shown_url(py::str(url))), reply.attr("status_code"),
                                       location.is_none() ? py::str("no address") : py::str(shown_url(py::str(location))));
            glue::raise_obj(http_error.ptr(), http_error(text, py::arg("response") = reply));
        }
        reply.attr("raise_for_status")();
    } catch (py::error_already_set& e) {
        if (!is_http_error(e)) throw;
        report_http_error(e, "Failed to upload file {}", source);
    }
    return py::none();
}

py::object download(glue::Args& a) {
    py::handle self = a.self(), source = a["source_path"], destination = a["destination_path"];
    py::object url = py::object(self.attr("file_io_base_url")) + py::str("/") + repository_path(source, "source_path", true);
    const bool loopback = require_safe_transport(url);
    glue::ReplacingProblem problem = glue::replacing_problem(global("os").attr("fspath")(destination));
    if (problem.type) glue::raise(problem.type, "The 'destination_path' argument " + problem.reason);
    py::object written;
    try {
        try {
            py::dict options = request_options(self);
            options["stream"] = true;
            // the file as it is stored, which is what is written whatever the reply's encoding
            py::dict headers;
            headers["Accept-Encoding"] = "identity";
            options["headers"] = headers;
            py::object reply = send("GET", url, loopback, options);
            try {
                reply.attr("raise_for_status")();
            } catch (py::error_already_set&) {
                reply.attr("close")();
                throw;
            }
            written = py::handle(g_class).attr("_download_chunks")(reply, destination,
                                                                   py::arg("max_bytes") = self.attr("max_download_bytes"));
        } catch (py::error_already_set& e) {
            rethrow_timeout(e, self, "GET", url);
        }
    } catch (py::error_already_set& e) {
        if (!is_http_error(e)) throw;
        report_http_error(e, "Failed to download file {}", source);
    }
    glue::check_assert(glue::equals(written, destination));
    return py::none();
}

[[noreturn]] void download_too_large(py::handle url, py::handle bound) {
    glue::raise(PyExc_ValueError, "The download of " + std::string(py::repr(url)) + " is larger than the client's "
                                  "'max_download_bytes' (" + std::string(py::str(bound)) + " bytes). Give "
                                  "RepovaultRemote a larger 'max_download_bytes' if the file really is that large.");
}

// Inside a catch of `e`, raised while reading the body: a transport failure (a connection cut short)
// becomes the HTTP library's ConnectionError naming the
// URL and how far the body came, with the transport's report as its cause. A timeout stays as it is,
// for the caller to report.
[[noreturn]] void rethrow_transport(py::error_already_set& e, py::handle url, py::handle received) {
    if (!glue::is_exception(e) || is_timeout(e.value())) throw;
    py::object urllib3_errors = py::module_::import("urllib3").attr("exceptions");
    auto is = [&](py::handle type) { return glue::truthy(glue::builtin("isinstance")(e.value(), type)); };
    if (!is(urllib3_errors.attr("HTTPError")) && !is(py::module_::import("http.client").attr("HTTPException")) &&
        !is(global("requests").attr("exceptions").attr("RequestException")) && !is(py::handle(PyExc_ConnectionError)))
        throw;
    const std::string text = "The download of " + std::string(py::repr(url)) + " broke off after " +
                             std::string(py::str(received)) + " bytes: " + std::string(py::str(e.value())) +
                             ". Nothing was written to the destination; try again.";
    glue::raise_from(global("requests").attr("exceptions").attr("ConnectionError").ptr(), text, e);
}

// Streams the body into a hidden file beside the destination and renames it into place once the
// last chunk is written, so a broken transfer never leaves a partial file under the final name.
py::object download_chunks(glue::Args& a) {
    py::handle response = a["response"], destination = a["destination_path"], chunk_size = a["chunk_size"];
    py::handle bound = a["max_bytes"];
    py::object os = global("os");
    py::object raw = response.attr("raw");
    py::object url = py::getattr(response, "url", py::none());
    try {
        // The body is written as it comes, a content encoding the server labels it with included (a
        // ".gz" file is often sent labelled gzip): decoding it would store another file than the
        // server's, or a shorter one where a compressed stream was cut short.
        if (py::hasattr(raw, "decode_content")) raw.attr("decode_content") = false;
        if (!bound.is_none()) {
            // A declared length larger than the bound: refused before anything is read.
            py::object headers = py::getattr(response, "headers", py::none());
            py::object declared = headers.is_none() ? py::object(py::none()) : headers.attr("get")("Content-Length");
            if (py::isinstance<py::str>(declared) && glue::truthy(declared.attr("isdigit")()) &&
                glue::compare(py::int_(declared), bound, Py_GT))
                download_too_large(url, bound);
        }
        py::object received = py::int_(0);
        glue::write_replacing(os.attr("fspath")(destination), "wb", [&](py::handle file) {
            while (true) {
                py::object chunk;
                try {
                    chunk = raw.attr("read")(chunk_size);
                } catch (py::error_already_set& e) {
                    rethrow_transport(e, url, received);
                }
                if (!glue::truthy(chunk)) break;
                received = received + py::int_(py::len(chunk));
                if (!bound.is_none() && glue::compare(received, bound, Py_GT)) download_too_large(url, bound);
                file.attr("write")(chunk);
            }
        });
    } catch (py::error_already_set&) {
        raw.attr("close")();
        throw;
    }
    raw.attr("close")();
    return glue::borrow(destination);
}

}  // namespace

}  // namespace vtl::mod::repovault

VTL_MODULE(repovault, "vornik_ts_libs.deps.ondrel_core.beta.remotes.repovault", m) {
    using namespace vtl::mod::repovault;
    m.doc() = "Client code for sending requests to repovault";
    glue::import_serially({"requests"});
    m.attr("requests") = py::module_::import("requests");
    m.attr("base") = py::module_::import("vornik_ts_libs.deps.ondrel_core.beta.remotes.base");
    m.attr("os") = py::module_::import("os");
    m.attr("Response") = m.attr("requests").attr("Response");
    glue::import_names(m, "typing", {"List"});

    glue::ClassDef def;
    def.name = "RepovaultRemote";
    def.bases = py::make_tuple(m.attr("base").attr("RemoteClient"));
    def.doc = "An implementation of a RemoteClient for Repovault";
    py::object list_of_str = m.attr("List")[py::type::of(py::str())];
    def.methods = {
        glue::method("__init__",
                     {"self", "repovault_url", "repovault_repo", "username", "password",
                      {"timeout", py::int_(kDefaultTimeout)}, {"max_listing_bytes", py::int_(kDefaultMaxListingBytes)},
                      {"max_download_bytes", py::int_(kDefaultMaxDownloadBytes)}},
                     init,
                     "Parameters\n----------\n"
                     "repovault_url : str\n    Base URL of the repository server.\n"
                     "repovault_repo : str\n    The repository.\n"
                     "username : str\n    Repository user name (REPOVAULT_USERNAME).\n"
                     "password : str\n    The user's API key (REPOVAULT_API_KEY).\n"
                     "timeout : float, default 60\n    Seconds (at most 1000000) to wait for the server to take the connection and, "
                     "after that, for each\n    next piece of its reply (or for it to take more of an upload); "
                     "a call that waits\n    longer raises requests' ConnectTimeout or ReadTimeout naming the URL.\n"
                     "max_listing_bytes : int, default 67108864 (64 MiB)\n    Largest file listing `list` reads; "
                     "a larger one raises ValueError naming the URL.\n"
                     "max_download_bytes : int, default 17179869184 (16 GiB)\n    Largest file `download` writes, "
                     "as the server sends it;\n    a larger one raises ValueError naming the URL "
                     "and leaves the destination as it was.\n"),
        glue::returning(glue::method("list", {"self", "directory"}, list_files,
                                     "URIs of the files in a repository directory, without leading '/'."),
                        list_of_str),
        glue::returning(glue::method("upload", {"self", "source_file", "destination_path"}, upload,
                                     "Store the local file `source_file` under the repository path `destination_path`."),
                        py::none()),
        glue::returning(glue::method("download", {"self", "source_path", "destination_path"}, download,
                                     "Store the repository file `source_path` in the local file `destination_path`."),
                        py::none()),
        glue::staticmethod("_download_chunks",
                           {"response", "destination_path", {"chunk_size", py::int_(kDefaultChunkSize)},
                            glue::kwonly("max_bytes", py::none())},
                           download_chunks,
                           "Copy a streamed response body into a local file in chunks; more than `max_bytes` "
                           "bytes (None: no bound) is refused with ValueError."),
    };
    py::object cls = glue::make_class(m, std::move(def));
    Py_XDECREF(g_class);
    g_class = cls.inc_ref().ptr();
}
