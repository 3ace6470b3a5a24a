// The alert-window embedding search: the ranker class, its two mode constants, and the command line
// that builds the embedding database of an alert file into a cache file.
#include "ranker.hpp"

namespace vtl::mod::window_embedding_ranker {

namespace {

// The module init publishes both values as EXP_ONE_HOT_ENCODINGS and EXP_STATIC_EMBEDDINGS. The
// constructor compares experimental_operating_mode with those module globals rather than with
// these constants, so a new mode needs a constant, a published global and a branch in the
// constructor.
constexpr int kExpOneHotEncodings = 1;
constexpr int kExpStaticEmbeddings = 2;

constexpr const char* kMmdHint =
    "MMD Support code needs to be installed. Follow these steps:\n"
    "* Go to: https://pypi.org/project/mmd/ (source distribution) and clone the repo.\n"
    "* Install the build tool it needs: pip install cython\n"
    "* edit 'setup.py' to remove all '-fopenmpi' occurrences if your machine has no fopenmpi ability\n"
    "* Install MMD via 'python setup.py install'\n";

// The distance package when one imports, otherwise the native kernel of this package; the
// installation hint when neither can be had.
py::object import_mmd() {
    // The two imports are tried in order, and the first that succeeds is returned; its result
    // becomes the module's mmd attribute. The native kernel is not touched when the package
    // imports.
    try {
        return py::module_::import("mmd");
    } catch (py::error_already_set& package_error) {
        // Only errors that glue::is_exception accepts lead to the fallback. Whatever it rejects is
        // passed on unchanged, so that the fallback does not swallow it.
        if (!glue::is_exception(package_error)) throw;
        try {
            return py::module_::import(kKernels);
        } catch (py::error_already_set& kernel_error) {
            if (!glue::is_exception(kernel_error)) throw;
            // The hint is raised together with the error of the package import, not that of the
            // kernel import, because the text explains how to install the package.
            py::object hint = glue::borrow(PyExc_RuntimeError)(kMmdHint);
            glue::raise_in_handler(hint, package_error);
        }
    }
}

// The builder's -filters value: each comma-separated item a key:value pair with both parts given,
// checked before any file is read so the option, not the ranker, is named.
void check_filter_items(py::handle text) {
    // For 'datacenter:qrx01,datacenter:qrx02' the loop sees two items, each splitting into two
    // non-empty parts, and accepts both. It refuses 'a:b:c' (three parts), 'datacenter:' (empty
    // second part) and the empty item that a trailing comma leaves (one part).
    for (py::handle piece : text.attr("split")(",")) {
        // Stripping comes before the split at the colon, so spaces around an item are harmless and
        // 'datacenter: ' still counts as having an empty value. Spaces next to the colon inside an
        // item are not removed here.
        py::object item = piece.attr("strip")();
        py::list parts = item.attr("split")(":");
        bool pair = py::len(parts) == 2;
        for (py::handle part : parts) pair = pair && glue::truthy(part);
        if (!pair) {
            glue::raise(PyExc_ValueError, "-filters: every comma-separated item must have the form key:value, such as "
                                          "datacenter:qrx01. Got " + glue::str_of(py::repr(item)) + " in " +
                                          glue::str_of(py::repr(text)) + " instead.");
        }
    }
}

}  // namespace

// Runs the builder from start to end: parse the arguments, refuse unusable ones, read the config,
// then construct the ranker, which does the actual building. The intermediate results (parser,
// args, verbose, f, config, mmd_alphas and S) are also stored as module globals. The argument pack
// is unused because parse_args reads sys.argv itself.
py::object command_line(glue::Args&) {
    py::object parser = py::module_::import("argparse").attr("ArgumentParser")(
        py::arg("description") = "Generate an alert cache file for IA search & rank runtime.");
    glue::set_global("parser", parser);
    // The alpha default is text, like a value typed by the user, so both go through the same
    // conversion further down. The default of pca_dim is None, which is kept apart from a number
    // there.
    const std::vector<glue::CliOption> options = {
        {"-i", "--inFile", "alertfn", true, py::none(), "<json>", nullptr, "json file with alerts"},
        {"-o", "--outFile", "cachefn", true, py::object(), "<outfn>", nullptr,
         "Cache file to be generated. Can be used with runtime for fast loading."},
        {"-config", "--config", "configfn", true, py::object(), "<json>", nullptr, "Package config file. "},
        {"-filters", "--filters", "staggered_filters", true, py::object(), "<str>", nullptr,
         "Comma-separated filters to stagger alerts by partition (usually by datacenter). Filter format: <key>:<value>. "
         "Ex.: 'datacenter:qrx01,datacenter:qrx02'. The value can be '' (will do no filtering)"},
        {"-tfield", "--tfield", "timefield", false, py::str("updateTime"), "<str>", nullptr, "Key within an alert carrying timestamp"},
        {"-mmd_alphas", "--mmd_alphas", "mmd_alphas", false, py::str("0.1,0.5"), "<str>", nullptr,
         "Comma-separated alpha values for the MMD"},
        {"-pca_dim", "--pca_dim", "pca_dim", false, py::none(), "<int>", nullptr, "Activates projection PCA."},
        {"-s", "--silent", "silent", false, py::bool_(false), nullptr, "store_true", "Turn off verbosity."},
    };
    glue::add_options(parser, options);
    py::object args = parser.attr("parse_args")();
    glue::set_global("args", args);
    // A blank value is let through because it means no filtering. Without this test the empty
    // string would split into one item with a single part and be refused.
    if (glue::truthy(args.attr("staggered_filters").attr("strip")())) check_filter_items(args.attr("staggered_filters"));
    // the cache is written once the whole database is built: a path that cannot take it, or that names
    // one of the files the database is built from, is refused first
    py::object cache = args.attr("cachefn");
    // A problem is reported through its exception type; an empty type means the path can be used.
    // Asking now avoids embedding every partition and then failing at the write.
    glue::ReplacingProblem problem = glue::replacing_problem(cache);
    if (problem.type) glue::raise(problem.type, "The '-o' argument " + problem.reason);
    // Both inputs are compared with the cache path before either is opened, and the message names
    // the option whose file would be overwritten.
    for (const auto& [option, dest] : {std::pair{"-i", "alertfn"}, std::pair{"-config", "configfn"}})
        if (glue::same_file(cache, args.attr(dest)))
            glue::raise(PyExc_ValueError, "The '-o' argument names the " + std::string(option) + " file " +
                                              glue::str_of(py::repr(args.attr(dest))) +
                                              " itself: the cache would replace it. Choose another output path.");
    const bool verbose = !glue::truthy(args.attr("silent"));
    glue::set_global("verbose", py::bool_(verbose));
    // The file object is bound to the global f before it is read, and that global stays bound
    // after the block around json.load has ended.
    py::object f = glue::builtin("open")(args.attr("configfn"), "r");
    glue::set_global("f", f);
    glue::set_global("config", glue::with_context(f, [](py::handle fh) { return py::object(global("json").attr("load")(fh)); }));
    // The text '0.1,0.5' becomes the list [0.1, 0.5]; spaces around each number are dropped. An
    // empty item, as in '0.1,', makes float raise ValueError, before any alert is loaded.
    py::list alphas;
    for (py::handle piece : args.attr("mmd_alphas").attr("split")(",")) alphas.append(glue::builtin("float")(piece.attr("strip")()));
    glue::set_global("mmd_alphas", alphas);
    // None has to stay None because the ranker takes it to mean no projection. Text such as '16'
    // becomes the integer 16, since the ranker compares the value with numbers.
    py::object pca_dim = args.attr("pca_dim").is_none() ? py::object(py::none()) : glue::builtin("int")(args.attr("pca_dim"));
    // An empty filter value asks for no filtering: the database becomes one partition of all alerts.
    py::object filters = args.attr("staggered_filters");
    if (!glue::truthy(filters.attr("strip")())) filters = py::none();
    // Constructing the ranker is the whole job: it loads the alerts, embeds the partitions and,
    // because an output cache file is given, dumps the database. The input cache option is left at
    // None, as the constructor refuses both together.
    glue::set_global("S", global("WindowEmbeddingRanker")(
        py::arg("embedding_mdl_config") = global("config"), py::arg("alertfn") = args.attr("alertfn"),
        py::arg("verbose") = verbose, py::arg("mmd_alphas") = alphas, py::arg("staggered_filters") = filters,
        py::arg("emb_database_output_cache_file") = args.attr("cachefn"), py::arg("pca_dim") = pca_dim,
        py::arg("timefield") = args.attr("timefield")));
    if (verbose) glue::print("INFO: Completed.");
    return py::none();
}

}  // namespace vtl::mod::window_embedding_ranker

// The order of the steps matters. The folder must be on sys.path before the sibling modules are
// imported, and names such as np, json, deepcopy and PCA must be set before a ranker is
// constructed, since the methods fetch them from the module's globals when they run.
VTL_MODULE(window_embedding_ranker, vtl::mod::window_embedding_ranker::kModule, m) {
    using namespace vtl::mod::window_embedding_ranker;
    glue::require_builtins({"open", "print", "len", "sorted", "range", "list", "int", "float", "slice"});
    // the deep-learning stack is for the embedding servers loaded below; the rest is this module's own
    glue::import_serially({"tensorflow", "tensorflow.compat.v1", "tflearn", "numpy", "sklearn.decomposition"});
    m.attr("__doc__") =
        "\nThis class implements the Incident-Alert search pipeline following the Potential Outcome framework.\n";
    py::module_ sys = py::module_::import("sys");
    m.attr("sys") = sys;
    // The example's sibling modules sit beside this module's file; its absolute folder keeps them
    // importable whatever the working directory is.
    py::module_ os_path = py::module_::import("os.path");
    // abspath resolves a relative __file__ against the working directory at import time, so a
    // later change of directory does not affect the entry.
    py::object folder = os_path.attr("dirname")(os_path.attr("abspath")(m.attr("__file__")));
    // The membership test avoids a duplicate entry. Appending puts the folder last, so a module of
    // the same name found earlier on the path takes precedence over the sibling.
    if (!sys.attr("path").contains(folder)) sys.attr("path").attr("append")(folder);
    py::module_ warnings = py::module_::import("warnings");
    m.attr("warnings") = warnings;
    // This filter applies to the whole process, not just to this module. It is set before the
    // sibling imports so that warnings they raise while loading are silenced too.
    warnings.attr("filterwarnings")("ignore");
    m.attr("RuntimeWindowedAEServer") = glue::from_import("runtime_windowed_ae_server", "RuntimeWindowedAEServer");
    m.attr("StaticEmbeddingServer") = glue::from_import("static_embedding_server", "StaticEmbeddingServer");
    m.attr("filter_alerts") = glue::from_import("tessil_features_cli_runner", "filter_alerts");
    m.attr("inspect") = py::module_::import("inspect");
    // When neither the package nor the native kernel can be imported, importing this module stops
    // here with the installation hint.
    m.attr("mmd") = import_mmd();
    m.attr("np") = py::module_::import("numpy");
    m.attr("deepcopy") = glue::from_import("copy", "deepcopy");
    m.attr("PCA") = glue::from_import("sklearn.decomposition", "PCA");
    m.attr("pickle") = py::module_::import("pickle");
    m.attr("json") = py::module_::import("json");
    m.attr("EXP_ONE_HOT_ENCODINGS") = py::int_(kExpOneHotEncodings);
    m.attr("EXP_STATIC_EMBEDDINGS") = py::int_(kExpStaticEmbeddings);

    constexpr const char* kSearchDoc =
        "Returns ranked times based on similarity to a query.\n\n"
        "Returns (ranked list of (distance, partition key, window start time, window end time), window info).";
    constexpr const char* kDropDoc =
        "Returns ranked times based on similarity to a query.\n\n"
        "Ranks the database windows against every variant of the query window that lacks one of its alerts.";
    glue::ClassDef def;
    def.name = "WindowEmbeddingRanker";
    def.bases = py::make_tuple(glue::builtin("object"));
    // The constructor reaches its helpers through self by the Python names given here, for example
    // _init_database and _load_emb_db_fom_cache_file. A name changed in this table must therefore
    // be changed there as well, with the same spelling.
    def.methods = {
        glue::method("__init__",
                     {"self", "embedding_mdl_config", "alertfn", {"verbose", py::bool_(true)},
                      {"mmd_alphas", py::cast(std::vector<double>{0.1, 0.5})}, {"query_constraints", py::none()},
                      {"win_len_tol", py::float_(0.3)}, {"staggered_filters", py::none()},
                      {"emb_database_output_cache_file", py::none()}, {"emb_database_input_cache_file", py::none()},
                      {"timefield", py::str("updateTime")}, {"pca_dim", py::none()}, {"encoder_version", py::str("v2")},
                      {"mmd_lib_version", py::str("v2")}, {"experimental_operating_mode", py::none()},
                      {"experimental_static_emb_config", py::none()}},
                     ranker_init),
        glue::staticmethod("_filter_argdict", {"dict_to_filter", "func_with_kwargs"}, filter_argdict),
        glue::method("_init_database", {"self", "staggered_filters"}, init_database),
        glue::method("_setup_query_constraints", {"self", "query_constraints"}, setup_query_constraints),
        glue::method("_dump_emb_db", {"self", "outfn"}, dump_emb_db),
        glue::method("_load_emb_db_fom_cache_file", {"self", "cachefn"}, load_emb_db),
        glue::method("_filter_stack_embed_alerts", {"self", "staggered_filters", "alerts"}, filter_stack_embed_alerts),
        glue::staticmethod("_load_alerts", {"fn", {"verbose", py::bool_(false)}}, load_alerts),
        glue::staticmethod("_mmd_v2", {"x", "y", "alphas"}, mmd_v2),
        glue::method("_find_window_from_scratch",
                     {"self", "timearray", "end_time", "win_len_secs", {"win_len_tol", py::float_(0.3)}},
                     find_window_from_scratch),
        glue::method("_get_embeddings", {"self", "query_alerts"}, get_embeddings),
        glue::method("_get_oh_encodings", {"self", "query_alerts"}, get_oh_encodings),
        glue::method("_get_static_embeddings", {"self", "query_alerts"}, get_static_embeddings),
        glue::method("search",
                     {"self", "time_of_interest", "window_len", "which_alert_to_drop", {"topk", py::int_(0)},
                      {"subsample_search", py::int_(1)}, {"adapt_window_len", py::bool_(true)},
                      {"alert_hit_list", py::none()}},
                     search, kSearchDoc),
        glue::method("search_drop_each",
                     {"self", "time_of_interest", "window_len", {"subsample_search", py::int_(1)},
                      {"adapt_window_len", py::bool_(true)}, {"alert_hit_list", py::none()}},
                     search_drop_each, kDropDoc),
    };
    // The definition is moved from, so def must not be used after this call. The class has to be
    // reachable as the module global WindowEmbeddingRanker, because both the command line and the
    // constructor look it up under that name.
    glue::make_class(m, std::move(def));
    // The builder's command line, for the console script (an extension module cannot run as __main__).
    glue::def(m, "_command_line", {}, command_line, "Run the embedding-database builder on sys.argv.");
}
