// vornik_ts_libs.deps.ondrel_core.beta.remotes.repovault: a client of an artifact-repository server.
//
// Every operation is one request through the requests library's module functions, with HTTP basic
// authentication. The repository name and the paths in it are percent-encoded into the URL and may
// not climb out of the repository; credentials travel only over https or to a loopback host; a
// download lands in the destination only once it is complete.
#include "glue.hpp"
#include "module_globals.hpp"
#include "script.hpp"

namespace vtl::mod::repovault {

namespace py = pybind11;
using glue::global;

namespace {

using namespace pybind11::literals;

PyObject* g_class = nullptr;  // RepovaultRemote, for the download's call through the class

constexpr long kDefaultChunkSize = 1000000;

bool ends_with_slash(py::handle s) { return glue::truthy(s.attr("endswith")("/")); }

// Path parts joined left to right with one "/" between two parts (none added after a trailing "/").
py::object join_url(std::initializer_list<py::handle> parts) {
    auto it = parts.begin();
    py::object url = py::reinterpret_borrow<py::object>(*it);
    for (++it; it != parts.end(); ++it) {
        if (!ends_with_slash(url)) url = url + py::str("/");
        url = url + py::reinterpret_borrow<py::object>(*it);
    }
    return url;
}

// A repository path as it goes into a URL: percent-encoded, "/" kept as the separator, and no ".."
// piece, which a server would resolve to a place outside the repository.
py::object repository_path(py::handle path, const char* argument) {
    if (!py::isinstance<py::str>(path))
        glue::raise(PyExc_TypeError, std::string("The '") + argument + "' argument must be a str repository path. Got " +
                                         std::string(py::str(py::type::of(path).attr("__name__"))) + " instead.");
    for (py::handle piece : path.attr("split")("/")) {
        if (glue::equals(piece, ".."))
            glue::raise(PyExc_ValueError, std::string("The '") + argument +
                                              "' argument must stay inside the repository: '..' is not allowed in " +
                                              std::string(py::repr(path)) + ".");
    }
    return py::module_::import("urllib.parse").attr("quote")(path, "safe"_a = "/");
}

// Basic authentication sends the password in every request: only over https, or to this machine.
void require_safe_transport(py::handle url) {
    py::object parts = py::module_::import("urllib.parse").attr("urlsplit")(url);
    const std::string scheme = py::str(parts.attr("scheme").attr("lower")());
    if (scheme == "https") return;
    py::object host = parts.attr("hostname");
    if (scheme == "http" && !host.is_none()) {
        if (glue::equals(host, "localhost")) return;
        try {
            if (glue::truthy(py::module_::import("ipaddress").attr("ip_address")(host).attr("is_loopback"))) return;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
        }
    }
    glue::raise(PyExc_ValueError,
                "Refusing to send the repository credentials to " + std::string(py::repr(url)) +
                    ": basic authentication is sent only over https or to a loopback host.");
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
    return py::module_::import("urllib.parse").attr("quote")(repo, "safe"_a = "/");
}

void require_str(py::handle value, const char* argument, const char* what) {
    if (!py::isinstance<py::str>(value))
        glue::raise(PyExc_TypeError, std::string("The '") + argument + "' argument must be a str " + what + ". Got " +
                                         std::string(py::str(py::type::of(value).attr("__name__"))) + " instead.");
}

// What the server sent, shortened for an error message.
std::string excerpt(py::handle value) {
    constexpr std::size_t kLimit = 200;
    std::string text = py::repr(value);
    if (text.size() > kLimit) text = text.substr(0, kLimit) + "...";
    return text;
}

[[noreturn]] void bad_listing(py::handle url, const std::string& what, py::handle sent) {
    glue::raise(PyExc_ValueError, "The file listing of " + std::string(py::repr(url)) + " is not what a repository server "
                                  "sends (" + what + "); the server sent " + excerpt(sent) + ".");
}

py::object auth(py::handle self) { return py::make_tuple(self.attr("username"), self.attr("password")); }

// The guarded block's handler: the operation's failure line, a best-effort detail, the same error.
[[noreturn]] void report_http_error(py::error_already_set& e, const char* line, py::handle argument) {
    py::print(py::str(line).format(argument));
    try {
        py::print(e.value().attr("read")());
    } catch (py::error_already_set& detail_error) {
        if (!detail_error.matches(PyExc_Exception)) throw;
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
    self.attr("api_base_url") = join_url({url, py::str("repovault"), py::str("api"), py::str("storage"), repo});
    self.attr("file_io_base_url") = join_url({url, py::str("repovault"), repo});
    self.attr("username") = a["username"];
    self.attr("password") = a["password"];
    return py::none();
}

py::object list_files(glue::Args& a) {
    py::handle self = a.self(), directory = a["directory"];
    py::object url = py::object(self.attr("api_base_url")) + py::str("/") + repository_path(directory, "directory") + py::str("/?list");
    require_safe_transport(url);
    py::object reply;
    try {
        reply = global("requests").attr("get")(url, "auth"_a = auth(self));
        if (glue::equals(reply.attr("status_code"), py::int_(404))) return py::list();
        reply.attr("raise_for_status")();
    } catch (py::error_already_set& e) {
        if (!is_http_error(e)) throw;
        report_http_error(e, "Failed to list files in {}", directory);
    }
    py::object body = reply.attr("json")();
    if (!py::isinstance<py::dict>(body)) bad_listing(url, "a JSON object with a \"files\" array", body);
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
    py::object url = py::object(self.attr("file_io_base_url")) + py::str("/") + repository_path(a["destination_path"], "destination_path");
    require_safe_transport(url);
    try {
        py::object file = glue::builtin("open")(source, "rb");
        py::object reply;
        try {
            reply = global("requests").attr("put")(url, "data"_a = file, "auth"_a = auth(self));
        } catch (py::error_already_set&) {
            file.attr("close")();
            throw;
        }
        file.attr("close")();
        reply.attr("raise_for_status")();
    } catch (py::error_already_set& e) {
        if (!is_http_error(e)) throw;
        report_http_error(e, "Failed to upload file {}", source);
    }
    return py::none();
}

py::object download(glue::Args& a) {
    py::handle self = a.self(), source = a["source_path"], destination = a["destination_path"];
    py::object url = py::object(self.attr("file_io_base_url")) + py::str("/") + repository_path(source, "source_path");
    require_safe_transport(url);
    py::object written;
    try {
        py::object reply = global("requests").attr("get")(url, "auth"_a = auth(self), "stream"_a = true);
        try {
            reply.attr("raise_for_status")();
        } catch (py::error_already_set&) {
            reply.attr("close")();
            throw;
        }
        written = py::handle(g_class).attr("_download_chunks")(reply, destination);
    } catch (py::error_already_set& e) {
        if (!is_http_error(e)) throw;
        report_http_error(e, "Failed to download file {}", source);
    }
    glue::check_assert(glue::equals(written, destination));
    return py::none();
}

// Streams the body into a hidden file beside the destination and renames it into place once the
// last chunk is written, so a broken transfer never leaves a partial file under the final name.
py::object download_chunks(glue::Args& a) {
    py::handle response = a["response"], destination = a["destination_path"], chunk_size = a["chunk_size"];
    py::object os = global("os");
    py::object raw = response.attr("raw");
    try {
        // Undo a content encoding the server applied (requests asks for gzip/deflate by default).
        if (py::hasattr(raw, "decode_content")) raw.attr("decode_content") = true;
        py::object target = os.attr("path").attr("abspath")(os.attr("fspath")(destination));
        glue::write_replacing(target, "wb", false, [&](py::handle file) {
            while (true) {
                py::object chunk = raw.attr("read")(chunk_size);
                if (!glue::truthy(chunk)) break;
                file.attr("write")(chunk);
            }
        });
    } catch (py::error_already_set&) {
        raw.attr("close")();
        throw;
    }
    raw.attr("close")();
    return py::reinterpret_borrow<py::object>(destination);
}

}  // namespace

}  // namespace vtl::mod::repovault

VTL_MODULE(repovault, "vornik_ts_libs.deps.ondrel_core.beta.remotes.repovault", m) {
    using namespace vtl::mod::repovault;
    m.doc() = "Client code for sending requests to repovault";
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
        glue::method("__init__", {"self", "repovault_url", "repovault_repo", "username", "password"}, init,
                     "Parameters\n----------\n"
                     "repovault_url : str\n    Base URL of the repository server.\n"
                     "repovault_repo : str\n    The repository.\n"
                     "username : str\n    Repository user name (REPOVAULT_USERNAME).\n"
                     "password : str\n    The user's API key (REPOVAULT_API_KEY).\n"),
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
                           {"response", "destination_path", {"chunk_size", py::int_(kDefaultChunkSize)}},
                           download_chunks, "Copy a streamed response body into a local file in chunks."),
    };
    py::object cls = glue::make_class(m, std::move(def));
    Py_XDECREF(g_class);
    g_class = cls.inc_ref().ptr();
}
