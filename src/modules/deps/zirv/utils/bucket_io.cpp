// vornik_ts_libs.deps.zirv.utils.bucket_io: object-storage clients from credential dictionaries.
//
// External credentials name an endpoint document; its "service-endpoints" tree is walked by
// resiliency, region, public-or-private and location, with the packaged regions file as the
// fallback for a location the document lists elsewhere. Internal credentials carry finished
// endpoints. The module only resolves and passes on: the SDK does the token exchange and transfers.
#include "glue.hpp"
#include "module_globals.hpp"
#include "function_object.hpp"

namespace vtl::mod::bucket_io {

namespace py = pybind11;
using glue::global;

namespace {



constexpr const char* kCreatingClient = "Creating client...";
constexpr const char* kCreatingResources = "Creating resources...";
// Used both as log text and as exception text in csv_to_pandasdf, for a missing object as well as
// for a failed key lookup.
constexpr const char* kBadLocation = "Please provide correct location and object key";
constexpr const char* kLegacyBucket =
    "please use lower case \"bucket\" instead of \"BUCKET\",            fixing for backward compatibility";
// The document is small: a server that has not answered by then is not going to.
constexpr int kConnectTimeout = 10;
// In seconds, like the connect limit. The HTTP library applies it to each wait for data from the
// server, not to the download as a whole.
constexpr int kReadTimeout = 60;

// What resolve hands to make_sdk_object. The first two are None when the credentials lack them;
// the two endpoints are complete https URLs.
struct Endpoints {
    py::object api_key, service_instance_id, auth_endpoint, service_endpoint;
};

// Tests keys when the container is a dict. A negative result means that Python raised, for
// instance on an unhashable key, and is passed on as that exception instead of being read as
// "absent".
bool contains(py::handle container, py::handle key) {
    const int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// "https://" + host [+ suffix], with the interpreter's TypeError for a host that is not a string.
py::object https_url(py::handle host, const char* suffix = "") {
    PyObject* joined = PyNumber_Add(py::str("https://").ptr(), host.ptr());
    if (!joined) throw py::error_already_set();
    // PyNumber_Add returns a new reference; stealing it hands ownership to the object, so it is
    // released exactly once.
    py::object url = py::reinterpret_steal<py::object>(joined);
    return *suffix ? py::object(url + py::str(suffix)) : url;
}

// Shared by the check of the first URL and the check of redirects, so both fail with the same
// error type. It never returns, which lets refuse_plain_redirects end on it without a return
// value.
[[noreturn]] void refuse_plain_document(const std::string& what) {
    glue::raise(PyExc_ValueError, "The endpoint document named by the credentials' \"endpoints\" entry must be fetched over "
                                  "https. Got " + what + " instead.");
}

// The scheme of a URL as text, lower case.
std::string scheme_of(py::handle url) {
    // A URL without a scheme gives an empty string here, which the callers' comparison with
    // "https" refuses like any other scheme.
    py::object scheme = py::module_::import("urllib.parse").attr("urlsplit")(url).attr("scheme");
    return py::str(scheme.attr("lower")()).cast<std::string>();
}

// A redirect of the document's request is followed only to another https URL: the reply's hook runs
// before the HTTP library follows it.
py::object refuse_plain_redirects(glue::Args& a) {
    // The HTTP library runs this hook on every reply of a redirect chain, so a later hop is
    // checked like the first. Returning None leaves the reply as it is.
    py::handle reply = a["reply"];
    // is_redirect is true only when the reply has a location header, so the lookup on the next
    // line finds one.
    if (!glue::truthy(reply.attr("is_redirect"))) return py::none();
    // The location header may be relative: "/v2/doc" takes scheme and host from the reply's own
    // URL, so it stays on https and passes.
    py::object target = py::module_::import("urllib.parse").attr("urljoin")(reply.attr("url"), reply.attr("headers")["location"]);
    if (scheme_of(target) == "https") return py::none();
    // The exception ends the request, so nobody else would release this connection.
    reply.attr("close")();
    refuse_plain_document("a redirect from " + std::string(py::repr(reply.attr("url"))) + " to " +
                          std::string(py::repr(target)));
}

// The credentials' endpoint document, fetched over https only (redirects included), with a time
// limit and a status check, so that a misconfigured URL fails here rather than as a confusing lookup
// error later.
py::object fetch_endpoint_document(py::handle credentials) {
    // Using get treats a missing entry and an explicit None alike; both reach the error below.
    py::object url = credentials.attr("get")("endpoints", py::none());
    // The HTTP library's own error type (a ValueError too), with the credentials' fault in its text
    // in place of "Invalid URL 'None'".
    if (url.is_none())
        glue::raise(global("requests").attr("exceptions").attr("MissingSchema").ptr(),
                    "The credentials have no \"endpoints\" entry: service credentials carry there the https URL of "
                    "the document that lists the storage endpoints. Got credentials with the keys " +
                        std::string(py::repr(glue::builtin("list")(credentials))) + ".");
    // The HTTP library reads bytes as their text and anything else as its str(): the URL it would
    // fetch is the one checked.
    if (py::isinstance<py::bytes>(url)) url = global("requests").attr("utils").attr("to_native_string")(url);
    // Checked after the bytes conversion, so bytes are accepted while a number or a path object is
    // refused.
    if (!py::isinstance<py::str>(url))
        glue::raise(PyExc_TypeError, "The credentials' \"endpoints\" entry must be the https URL of the endpoint "
                                     "document as a str. Got " + std::string(py::str(py::type::of(url).attr("__name__"))) +
                                     " instead.");
    // Checked before any request goes out; the hook below can only judge replies to a request
    // already sent.
    const std::string scheme = scheme_of(url);
    if (scheme != "https") refuse_plain_document("a URL with the scheme '" + scheme + "'");
    // The hook must accept extra keyword arguments, because the HTTP library passes it the send
    // options along with the reply.
    py::object hook = glue::function_object("vornik_ts_libs.deps.zirv.utils.bucket_io", "_refuse_plain_redirects",
                                            {"reply", glue::var_args(), glue::var_kwargs()}, refuse_plain_redirects);
    py::dict hooks;
    hooks["response"] = hook;
    py::object reply = global("requests").attr("get")(url, py::arg("timeout") = py::make_tuple(kConnectTimeout, kReadTimeout),
                                                      py::arg("hooks") = hooks);
    // Raises for 4xx and 5xx replies. Without it an error page would reach the JSON parser or the
    // key lookups of the callers.
    reply.attr("raise_for_status")();
    return reply.attr("json")();
}

// Compares identity with Python's True, so 1 or the text "true" selects "private". The result is a
// key in both the endpoint document and the regions file.
py::str public_key(py::handle is_public) { return py::str(is_public.ptr() == Py_True ? "public" : "private"); }

// Reads the JSON file from the module's own directory on each call. resolve indexes the result by
// access, then location, to reach a "resiliency" and a "region".
py::object read_regions_file() {
    py::object os_path = global("os").attr("path");
    py::object path = os_path.attr("join")(os_path.attr("dirname")(global("__file__")), "tolm_regions.json");
    py::object file = glue::builtin("open")(path, "r");
    py::object regions;
    // The file is closed on the failure path as well, and the original parse error is then thrown
    // on unchanged.
    try {
        regions = global("json").attr("load")(file);
    } catch (py::error_already_set&) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
    return regions;
}

// Turns credentials and a location into finished endpoints. The document is fetched anew on each
// call, and a key missing from it raises KeyError, which csv_to_pandasdf reports as a wrong
// location. resiliency and region are taken by value because the fallback replaces them.
Endpoints resolve(py::handle credentials, py::object resiliency, py::object region, py::handle is_public,
                  py::handle location) {
    py::object document = fetch_endpoint_document(credentials);
    py::object token_host = document["identity-endpoints"]["iam-token"];
    const py::str access = public_key(is_public);
    // This lookup comes before the fallback, so the given resiliency and region must exist in the
    // document even when the location is listed elsewhere.
    py::object listed = document["service-endpoints"][resiliency][region][access];
    py::object service_host;
    if (contains(listed, location)) {
        service_host = listed[location];
    } else {
        // Example: the caller leaves "cross-region" and "us" at their defaults but names a
        // location listed under another region. The regions file supplies the right pair, the
        // caller's values are dropped, and the document is read again along the new path. Public
        // or private is never switched.
        py::object regions = read_regions_file();
        resiliency = regions[access][location]["resiliency"];
        region = regions[access][location]["region"];
        service_host = document["service-endpoints"][resiliency][region][access][location];
    }
    Endpoints e;
    e.api_key = credentials.attr("get")("apikey", py::none());
    e.service_instance_id = credentials.attr("get")("resource_instance_id", py::none());
    e.auth_endpoint = https_url(token_host, "/oidc/token");
    e.service_endpoint = https_url(service_host);
    return e;
}

// Used for internal and external clients alike, so both sign their requests by the same scheme.
py::object oauth_config() { return global("Config")(py::arg("signature_version") = "oauth"); }

// factory names the SDK function to call, "client" or "resource". The arguments are read by
// position in the order with_location builds: credentials, resiliency, region, public, location.
// Resolution comes first, so a failure there raises before the log line is written.
py::object make_sdk_object(const char* factory, const char* log_line, glue::Args& a) {
    Endpoints e = resolve(a[0], glue::borrow(a[1]), glue::borrow(a[2]),
                          a[3], a[4]);
    global("LOGGER").attr("info")(log_line);
    // region_name receives the location, a[4], and not the region argument, which only serves to
    // find the endpoint.
    return global("ostrel_boto3").attr(factory)("s3", py::arg("ostrel_api_key_id") = e.api_key,
                                          py::arg("ostrel_service_instance_id") = e.service_instance_id,
                                          py::arg("ostrel_auth_endpoint") = e.auth_endpoint, py::arg("config") = oauth_config(),
                                          py::arg("region_name") = a[4], py::arg("endpoint_url") = e.service_endpoint);
}

// Repacks the five arguments so that one module function can pass them on to another unchanged.
py::object location_args(glue::Args& a) { return py::make_tuple(a[0], a[1], a[2], a[3], a[4]); }

// A non-empty "ENDPOINT" entry marks internal credentials; a missing, None or empty one leads to
// the external path, which needs an "endpoints" document instead.
py::object transfer_agent(glue::Args& a) {
    const bool internal = glue::truthy(a[0].attr("get")("ENDPOINT", py::none()));
    return global(internal ? "_ostrel_tolm_s3_transfer_agent_internal" : "_ostrel_tolm_s3_transfer_agent_external")(
        *location_args(a));
}

// No document is fetched, as these credentials carry their endpoints. Of the location arguments
// only location is used, as region_name; the others are accepted so that transfer_agent can call
// both variants alike. A missing entry raises KeyError.
py::object transfer_agent_internal(glue::Args& a) {
    py::handle credentials = a[0];
    // read one after another: with several entries missing, the first in this order is the one reported
    py::object key_id = credentials["OSTREL_API_KEY_ID"], instance_id = credentials["IAM_SERVICE_ID"],
               auth_endpoint = credentials["OSTREL_AUTH_ENDPOINT"], config = oauth_config(),
               endpoint = credentials["ENDPOINT"];
    return global("S3Transfer")(global("ostrel_boto3").attr("client")(
        py::arg("service_name") = "s3", py::arg("ostrel_api_key_id") = key_id,
        py::arg("ostrel_service_instance_id") = instance_id, py::arg("ostrel_auth_endpoint") = auth_endpoint,
        py::arg("config") = config, py::arg("region_name") = a[4], py::arg("endpoint_url") = endpoint));
}

py::object transfer_agent_external(glue::Args& a) { return global("S3Transfer")(global("boto3client")(*location_args(a))); }

// Follows one fixed path through the document, equal to the defaults of with_location, and does
// not consult the regions file: a document without that path raises KeyError.
py::object creds_details(glue::Args& a) {
    py::handle credentials = a[0];
    py::object document = fetch_endpoint_document(credentials);
    py::object token_host = document["identity-endpoints"]["iam-token"];
    py::object service_host = document["service-endpoints"]["cross-region"]["us"]["public"]["us-geo"];
    py::object api_key = credentials.attr("get")("apikey", py::none());
    py::object instance_id = credentials.attr("get")("resource_instance_id", py::none());
    py::object auth = https_url(token_host, "/oidc/token");
    py::dict details;
    details["api_key"] = api_key;
    details["service_instance_id"] = instance_id;
    details["auth_endpoint"] = auth;
    details["service_endpoint"] = https_url(service_host);
    return details;
}

// object_name sits at index 1 here, so the location arguments start at 2 instead of 1. The whole
// object is read into memory and decoded before pandas parses it.
py::object read_csv_object(glue::Args& a) {
    py::handle credentials = a[0];
    py::object client = global("boto3client")(credentials, a[2], a[3], a[4], a[5]);
    py::dict kwargs = a.varkw();
    // The encoding is read but not removed, so it also reaches read_csv among the other options.
    // With encoding="latin-1" the bytes are decoded as Latin-1 here, and pandas then gets text.
    py::object codec = kwargs.attr("get")("encoding", "UTF-8");
    py::object answer = client.attr("get_object")(py::arg("Bucket") = credentials["bucket"], py::arg("Key") = a[1]);
    py::object text = answer["Body"].attr("read")().attr("decode")(codec);
    return global("pd").attr("read_csv")(global("StringIO")(text), **kwargs);
}

// Settles the bucket key first, then runs read_csv_object and translates its failures. SDK errors
// and KeyError become a plain Exception with a short text; other errors, such as the ValueError
// for a document URL that is not https, pass through unchanged.
py::object csv_to_pandasdf(glue::Args& a) {
    py::handle credentials = a[0];
    py::str upper("BUCKET"), lower("bucket");
    // When both spellings are present, the lower-case one wins and the other stays in place.
    if (contains(credentials, upper) && !contains(credentials, lower)) {
        global("LOGGER").attr("warning")(kLegacyBucket);
        // This changes the caller's own dictionary, so a second call with it finds "bucket" and
        // logs no warning.
        py::object value = credentials.attr("pop")(upper);
        credentials[lower] = value;
    }
    if (!contains(credentials, lower)) glue::raise(PyExc_Exception, "credentials must bucket key");
    try {
        return read_csv_object(a);
    } catch (py::error_already_set& e) {
        py::object logger = global("LOGGER");
        if (e.matches(global("ClientError"))) {
            // The SDK's ClientError keeps the service's parsed reply in response; the code in it
            // tells a missing object from other refusals.
            py::object code = e.value().attr("response")["Error"]["Code"];
            if (glue::equals(code, "NoSuchKey")) {
                logger.attr("error")(kBadLocation);
                glue::raise_from_none(PyExc_Exception, kBadLocation);
            }
            logger.attr("error")(py::str("boto3 client error: {}").format(e.value()));
            // The caller sees only this general text, without a chained traceback; the details of
            // the SDK error go to the log line above.
            glue::raise_from_none(PyExc_Exception, "Error in boto3 client");
        }
        // Covers a resiliency, region or location that resolve could not find, and also a KeyError
        // raised while pandas parses the data.
        if (e.matches(PyExc_KeyError)) {
            logger.attr("error")(
                "Please provide correct location. resiliency and region are optional"
                " but you can try to skip them if you are not sure of correct values.");
            glue::raise_from_none(PyExc_Exception, kBadLocation);
        }
        throw;
    }
}

// Appends the four shared parameters with their defaults. Their order is fixed, because the
// function bodies read arguments by index: after one leading parameter location is a[4], after two
// it is a[5].
glue::Params with_location(glue::Params head) {
    head.push_back({"resiliency", py::str("cross-region")});
    head.push_back({"region", py::str("us")});
    head.push_back({"public", py::bool_(true)});
    head.push_back({"location", py::str("us-geo")});
    return head;
}

// The catch-all must stay last; it gathers the pandas options that read_csv_object forwards.
glue::Params csv_params() {
    glue::Params p = with_location({"credentials", "object_name"});
    p.push_back(glue::var_kwargs("kwargs"));
    return p;
}

}  // namespace

}  // namespace vtl::mod::bucket_io

// Functions here call each other through global() by their registered names, "boto3client" for
// example, so a name changed in a def below must change in those lookups too.
VTL_MODULE(bucket_io, "vornik_ts_libs.deps.zirv.utils.bucket_io", m) {
    using namespace vtl::mod::bucket_io;
    m.doc() = "A collection of Amazon s3 related utilities.";
    glue::import_serially({"pandas", "requests"});
    m.attr("logging") = py::module_::import("logging");
    m.attr("os") = py::module_::import("os");
    m.attr("json") = py::module_::import("json");
    glue::import_names(m, "io", {"StringIO"});
    m.attr("pd") = py::module_::import("pandas");
    m.attr("requests") = py::module_::import("requests");
    m.attr("ostrel_boto3") = py::module_::import("ostrel_boto3");
    glue::import_names(m, "ostrel_boto3.s3.transfer", {"S3Transfer"});
    glue::import_names(m, "ostrel_botocore.client", {"Config"});
    glue::import_names(m, "ostrel_botocore.exceptions", {"ClientError"});
    m.attr("LOGGER") = glue::logger("vornik_ts_libs.deps.zirv.utils.bucket_io");

    glue::def(m, "ostrel_tolm_s3_transfer_agent", with_location({"credentials"}), transfer_agent,
              "Transfer agent for internal credentials (with \"ENDPOINT\") or external service credentials.");
    glue::def(m, "_ostrel_tolm_s3_transfer_agent_internal", with_location({"credentials"}), transfer_agent_internal,
              "Transfer agent over a client built from finished endpoints.");
    glue::def(m, "_ostrel_tolm_s3_transfer_agent_external", with_location({"credentials"}), transfer_agent_external,
              "Transfer agent over the client of `boto3client`.");
    glue::def(m, "creds_details", {"credentials"}, creds_details,
              "API key, service instance id, auth endpoint and service endpoint of service credentials.");
    // This lambda and the one for boto3resource differ only in the SDK function and the log text
    // they hand to make_sdk_object.
    glue::def(m, "boto3client", with_location({"credentials"}),
              [](glue::Args& a) { return make_sdk_object("client", kCreatingClient, a); },
              "S3 client for service credentials, its endpoint resolved from the credentials' endpoint document.");
    glue::def(m, "boto3resource", with_location({"credentials"}),
              [](glue::Args& a) { return make_sdk_object("resource", kCreatingResources, a); },
              "S3 resource for service credentials, its endpoint resolved from the credentials' endpoint document.");
    glue::def(m, "csv_to_pandasdf", csv_params(), csv_to_pandasdf, "Read a CSV object of the credentials' bucket into a pandas data frame.");
}
