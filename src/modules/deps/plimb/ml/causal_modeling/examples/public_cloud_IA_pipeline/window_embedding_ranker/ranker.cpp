// Construction of the ranker and the embedding database.
#include "ranker.hpp"

#include <cctype>

namespace vtl::mod::window_embedding_ranker {

// The attribute is read on each call, so changing verbose on a live ranker takes effect at the
// next message.
bool is_verbose(py::handle self) { return glue::truthy(self.attr("verbose")); }

void say(py::handle self, const std::string& line) {
    // The caller has already built the text by the time it is dropped here. Where preparing a
    // message takes real work, such as counting rows, callers test is_verbose first.
    if (is_verbose(self)) glue::print(line);
}

py::object slice_of(py::handle obj, py::handle start, py::handle stop) {
    // Equivalent to obj[start:stop] in Python: stop is exclusive and None leaves that end open.
    // Going through __getitem__ lets it serve lists and numpy arrays alike.
    return obj.attr("__getitem__")(glue::builtin("slice")(start, stop));
}

py::list sort_by_time(py::handle items, py::handle timefield) {
    // The key function holds its own reference to the field name, because a handle does not keep
    // the object alive.
    py::object field = glue::borrow(timefield);
    py::object key = glue::function_object(kModule, "alert_time", {"alert"}, [field](glue::Args& k) -> py::object {
        return k["alert"][field]["epoch_time"];
    });
    // sorted returns a new list and leaves the input's order alone. It is stable, so alerts with
    // equal epoch_time keep their relative order. An alert without the field makes the key
    // function raise.
    return glue::builtin("sorted")(items, py::arg("key") = key);
}

py::object leading_columns(py::handle arr, py::handle n) {
    // The ellipsis makes this cut the last axis whatever the number of dimensions: a 100 x 64
    // array with n = 16 gives 100 x 16. If n is at least the width, all columns are kept.
    return arr.attr("__getitem__")(py::make_tuple(py::ellipsis(), glue::builtin("slice")(py::none(), n)));
}

namespace {

// The "field:value" pieces of a comma-separated filter text, split as the ranker splits them.
std::vector<std::vector<py::object>> split_pairs(py::handle text) {
    std::vector<std::vector<py::object>> out;
    for (py::handle piece : text.attr("split")(",")) {
        // The text 'a:1,b:2' yields the pairs (a, 1) and (b, 2). An item must split into exactly
        // two parts, so 'a:b:c' is refused. Spaces beside the colon survive here;
        // setup_query_constraints strips them from both parts.
        std::vector<py::object> pair = glue::unpack(piece.attr("strip")().attr("split")(":"), 2, glue::TooFew::need_more_than);
        glue::check_assert(glue::truthy(pair[0]) && glue::truthy(pair[1]));
        out.push_back(std::move(pair));
    }
    return out;
}

// The checks the ranker makes, while assertions run, on the alerts it cuts windows from: at least
// two, and a first alert whose time field holds an "epoch_time".
void check_alerts(py::handle alerts, py::handle timefield, const std::string& source) {
    // Leaving early keeps these checks in step with Python assertions: with assertions off,
    // neither the length nor the first alert is looked at.
    if (!glue::assertions_enabled()) return;
    const auto n = py::len(alerts);
    std::string subject = source;
    // The source is phrased for the middle of a sentence, so its first letter is raised for a
    // message that starts with it. The cast to unsigned char is needed because toupper is
    // undefined for negative values.
    if (!subject.empty()) subject[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(subject[0])));
    glue::check_assert(n > 1, subject + " must hold at least 2 alerts to cut windows from. Got " + std::to_string(n) + " instead.");
    py::object first = alerts[py::int_(0)];
    if (!first.contains(timefield)) {
        std::string fields;
        // Collects the fields of the first alert that would work as the time field, so the error
        // can list them. Only dict values containing an epoch_time qualify.
        if (py::isinstance<py::dict>(first)) {
            for (auto item : glue::borrow<py::dict>(first)) {
                if (py::isinstance<py::dict>(item.second) && item.second.contains("epoch_time"))
                    fields += (fields.empty() ? "" : ", ") + glue::str_of(py::repr(item.first));
            }
        }
        glue::check_assert(false, "The first alert of " + source + " has no time field " + glue::str_of(py::repr(timefield)) +
                                      " (timefield; -tfield of the database builder). " +
                                      (fields.empty() ? std::string("None of its fields holds an 'epoch_time'.")
                                                      : "Fields holding an 'epoch_time': " + fields + "."));
    }
    // Indexing relies on the assertion above having raised when the field is absent. Only the
    // first alert is examined; a later one lacking the field fails when the alerts are sorted.
    py::object time = first[timefield];
    glue::check_assert(time.contains("epoch_time"), "The time field " + glue::str_of(py::repr(timefield)) + " of the first alert of " +
                                                        source + " holds no 'epoch_time' (seconds since the epoch). Got " +
                                                        glue::str_of(py::repr(time)) + " instead.");
}

// server_cls(**filtered_config, **extra), refusing a configured key that the ranker sets itself
// with the interpreter's error for a repeated keyword.
py::object build_server(py::handle ranker_cls, py::handle server_cls, py::handle config,
                        std::initializer_list<std::pair<const char*, py::object>> extra) {
    // The configuration may hold settings for other purposes: keys that the server's signature
    // does not name are dropped silently. The values in extra are not filtered, so the server must
    // accept each of them.
    py::dict kw = ranker_cls.attr("_filter_argdict")(config, server_cls);
    for (const auto& [key, value] : extra) {
        // A configuration containing 'verbose' for a server that takes verbose ends here in a
        // TypeError, rather than one of the two values quietly winning.
        if (kw.contains(key)) {
            glue::raise(PyExc_TypeError, glue::str_of(server_cls.attr("__module__")) + "." +
                                             glue::str_of(server_cls.attr("__qualname__")) +
                                             "() got multiple values for keyword argument '" + key + "'");
        }
        kw[key] = value;
    }
    return glue::borrow(server_cls)(**kw);
}

}  // namespace

py::object with_file(py::handle path, const char* mode, const std::function<py::object(py::handle)>& body) {
    return glue::with_context(glue::builtin("open")(path, mode), body);
}

bool all_finite(py::handle arr) {
    // Only float ('f') and complex ('c') data are tested. Integers cannot hold NaN or infinity,
    // and isfinite raises on object or string arrays; those kinds are reported as finite without a
    // look at their contents. An empty float array also counts as finite.
    const std::string kind = py::str(arr.attr("dtype").attr("kind"));
    if (kind != "f" && kind != "c") return true;
    return glue::truthy(global("np").attr("isfinite")(arr).attr("all")());
}

py::object filter_argdict(glue::Args& a) {
    py::module_ inspect = py::module_::import("inspect");
    py::object kind = inspect.attr("Parameter").attr("POSITIONAL_OR_KEYWORD");
    py::handle source = a["dict_to_filter"];
    py::dict out;
    for (py::handle p : inspect.attr("signature")(a["func_with_kwargs"]).attr("parameters").attr("values")()) {
        // Keyword-only, *args and **kwargs parameters are skipped. For f(a, b=2, *, c) and {a: 1,
        // c: 3, z: 9} the result is {a: 1}: c is keyword-only and z is unknown. Since b is absent
        // from the source it is left out, and the callee's default applies.
        if (!glue::equals(p.attr("kind"), kind)) continue;
        py::object name = p.attr("name");
        if (source.contains(name)) out[name] = source[name];
    }
    return out;
}

py::object load_alerts(glue::Args& a) {
    // Whatever the JSON holds is returned as parsed; the constructor checks the number of alerts
    // and the time field later.
    py::object alerts = with_file(a["fn"], "r", [](py::handle f) { return py::object(global("json").attr("load")(f)); });
    if (glue::truthy(a["verbose"]))
        glue::print("INFO: Loaded " + std::to_string(py::len(alerts)) + " alerts from " + glue::str_of(a["fn"]));
    return alerts;
}

py::object ranker_init(glue::Args& a) {
    py::handle self = a.self();
    // Writing a cache follows building the database and reading one replaces building it, so the
    // two exclude each other. Leaving both at None builds the database in memory only.
    if (!a["emb_database_output_cache_file"].is_none() && !a["emb_database_input_cache_file"].is_none())
        glue::raise(PyExc_ValueError, "ERROR: only one of the cache file options can be set at a time (input or output)");
    // Set first because the server construction, the alert loading and say all read it from self.
    self.attr("verbose") = a["verbose"];
    self.attr("mmd_alphas") = a["mmd_alphas"];
    if (glue::equals(a["mmd_lib_version"], "v1")) self.attr("mmd_distance_routine") = self.attr("_mmd_v1");
    else self.attr("mmd_distance_routine") = self.attr("_mmd_v2");

    py::object cls = global("WindowEmbeddingRanker");
    self.attr("embsrv") = build_server(cls, global("RuntimeWindowedAEServer"), a["embedding_mdl_config"],
                                       {{"verbose", py::object(self.attr("verbose"))}});
    self.attr("static_embsrv") = py::none();
    if (!a["experimental_static_emb_config"].is_none()) {
        self.attr("static_embsrv") = build_server(cls, global("StaticEmbeddingServer"), a["experimental_static_emb_config"],
                                                  {{"verbose", py::object(self.attr("verbose"))},
                                                   {"timefield", glue::borrow(a["timefield"])}});
    }

    // The master copy is the source for resetting the query pool. Queries and database get deep
    // copies of their own, so that changes to one set of alerts cannot reach the other.
    self.attr("alerts_mastercopy") = cls.attr("_load_alerts")(a["alertfn"], self.attr("verbose"));
    py::object deepcopy = global("deepcopy");
    self.attr("alerts_for_query") = deepcopy(self.attr("alerts_mastercopy"));
    self.attr("alerts_for_db") = deepcopy(self.attr("alerts_mastercopy"));

    self.attr("win_len_tol") = a["win_len_tol"];
    // These are placeholders. Building the database replaces emb_db, db_time_array and
    // db_alertid_array with dicts keyed by partition.
    self.attr("emb_db") = py::none();
    self.attr("db_time_array") = py::list();
    self.attr("timefield") = a["timefield"];
    self.attr("db_alertid_array") = py::list();
    self.attr("pca") = py::none();
    self.attr("pca_dim") = a["pca_dim"];
    self.attr("info_db") = py::none();
    self.attr("timeids_db") = py::none();
    self.attr("encoder_version") = a["encoder_version"];

    py::handle mode = a["experimental_operating_mode"];
    // The runtime server's embeddings are the default, and a mode of None leaves that choice in
    // place. The bound method is stored so that the database code can call _encoding_func without
    // knowing the mode.
    self.attr("_encoding_func") = self.attr("_get_embeddings");
    if (glue::equals(mode, global("EXP_ONE_HOT_ENCODINGS"))) {
        self.attr("_encoding_func") = self.attr("_get_oh_encodings");
    } else if (glue::equals(mode, global("EXP_STATIC_EMBEDDINGS"))) {
        self.attr("_encoding_func") = self.attr("_get_static_embeddings");
    } else if (!a["experimental_static_emb_config"].is_none()) {
        // Reached only when a static embedding configuration was given but the mode is neither of
        // the two known ones. A mode of None together with that configuration therefore also
        // raises.
        glue::raise(PyExc_ValueError, glue::percent("ERROR: unknown experimental mode %s", py::make_tuple(mode)));
    }
    self.attr("has_shown_warn") = false;

    // Must precede the query setup, which indexes the time field of every alert while sorting and
    // would fail with a less helpful error. It also runs when the database comes from a cache.
    check_alerts(self.attr("alerts_for_query"), self.attr("timefield"), "the alert file " + glue::str_of(py::repr(a["alertfn"])));
    // Done before the database step so that constraints matching no alert raise before any
    // partition is embedded.
    self.attr("_setup_query_constraints")(a["query_constraints"]);

    if (a["emb_database_input_cache_file"].is_none()) {
        self.attr("_init_database")(a["staggered_filters"]);
        // The dump follows _init_database because the PCA projection, if requested, replaces the
        // stored embeddings at the end of that call.
        if (!a["emb_database_output_cache_file"].is_none()) self.attr("_dump_emb_db")(a["emb_database_output_cache_file"]);
    } else {
        if (!a["staggered_filters"].is_none()) say(self, "WARN: Option staggered_filters is ignored when loading from cache!");
        self.attr("_load_emb_db_fom_cache_file")(a["emb_database_input_cache_file"]);
    }
    return py::none();
}

py::object setup_query_constraints(glue::Args& a) {
    py::handle self = a.self();
    py::handle constraints_text = a["query_constraints"];
    say(self, "INFO: Setting up query database:");
    glue::check_assert(!self.attr("alerts_mastercopy").is_none());
    // Starting again from the master copy means that a second call replaces the earlier
    // constraints instead of narrowing the pool further.
    self.attr("alerts_for_query") = global("deepcopy")(self.attr("alerts_mastercopy"));
    if (!constraints_text.is_none()) {
        py::dict constraints;
        // The constraints form one dict applied as a whole, so a repeated field keeps its last
        // value: 'datacenter:qrx01,datacenter:qrx02' leaves only qrx02. Staggered filters differ,
        // making one partition per item.
        for (const auto& pair : split_pairs(constraints_text)) constraints[pair[0].attr("strip")()] = pair[1].attr("strip")();
        say(self, "INFO: User-supplied Query constraints: " + glue::str_of(constraints_text));
        say(self, "INFO: Now filtering alert pool for queries...");
        self.attr("alerts_for_query") =
            global("filter_alerts")(self.attr("alerts_for_query"), constraints, py::arg("verbose") = self.attr("verbose"));
    }
    say(self, "INFO: Sorting query alerts");
    py::list pool = sort_by_time(self.attr("alerts_for_query"), self.attr("timefield"));
    self.attr("alerts_for_query") = pool;
    // Times are taken from the sorted pool, so entry i of sorted_query_alert_times is the time of
    // alert i in alerts_for_query, and the array is ascending. Both must be replaced together.
    py::list times;
    py::object timefield = self.attr("timefield");
    for (py::handle alert : pool) times.append(alert[timefield]["epoch_time"]);
    self.attr("sorted_query_alert_times") = global("np").attr("array")(times);
    // An empty pool passes through sorting without error and is caught here. By then self already
    // holds the empty pool and its empty time array.
    if (py::len(pool) == 0) glue::raise(PyExc_ValueError, "ERROR: no alerts left after filtering! Check constraints?");
    return py::none();
}

py::object init_database(glue::Args& a) {
    py::handle self = a.self();
    py::handle filters = a["staggered_filters"];
    say(self, "INFO: Initializing embedding database");
    // Must be cleared before encoding. With an earlier projection still set, get_embeddings would
    // return reduced rows, while the new fit needs the full width.
    self.attr("pca") = py::none();
    if (glue::assertions_enabled()) {
        py::object alerts = self.attr("alerts_for_db");
        glue::check_assert(py::isinstance<py::list>(alerts), "The alerts of the embedding database must be a list. Got a " +
                                                                 glue::str_of(py::type::handle_of(alerts).attr("__name__")) + " instead.");
        check_alerts(alerts, self.attr("timefield"), "the alerts of the embedding database");
    }
    if (!filters.is_none()) {
        glue::check_assert(py::isinstance<py::str>(filters));
        say(self, "INFO: Staggered filters processing (for embedding db)...");
        // From here on alerts_for_db is a dict from partition key to that partition's alerts, no
        // longer the list checked above. While assertions run, a second call on the same ranker
        // stops at that list check.
        self.attr("alerts_for_db") = self.attr("_filter_stack_embed_alerts")(filters, self.attr("alerts_for_db"));
    } else {
        say(self, "INFO: Generating embedding database");
        self.attr("alerts_for_db") = self.attr("_filter_stack_embed_alerts")(py::none(), self.attr("alerts_for_db"));
    }

    py::object pca_dim = self.attr("pca_dim");
    if (!pca_dim.is_none()) {
        py::dict emb_db = self.attr("emb_db");
        // Every partition may have been skipped as too small. This test also protects the access
        // to the first entry below, which needs a non-empty dict.
        if (py::len(emb_db) == 0) {
            glue::raise(PyExc_ValueError,
                        "The embedding database is empty (every partition has fewer than " +
                            std::to_string(kMinPartitionSize) + " alerts): there are no rows to fit the projection to pca_dim=" +
                            glue::str_of(pca_dim) + " dimensions on. Use filters that keep larger partitions, or pca_dim=None.");
        }
        // The width is read from the first partition only; stacking the arrays later requires all
        // partitions to share it.
        py::object first_array = glue::borrow(emb_db.begin()->second);
        py::object orig_dim = first_array.attr("shape")[py::int_(-1)];
        say(self, glue::percent("INFO: setting up PCA projection %d --> %d", py::make_tuple(orig_dim, pca_dim)));
        const std::string accepted = "pca_dim must be a width from 1 to " + glue::str_of(orig_dim - py::int_(1)) +
                                     ", below the embedding width " + glue::str_of(orig_dim) + ". Got " +
                                     glue::str_of(py::repr(pca_dim)) + " instead.";
        // With an embedding width of 64, a pca_dim of 65 fails this check, 64 passes it but fails
        // the next, and 63 passes both. Zero and negative values are stopped by the second check.
        glue::check_assert(glue::compare(pca_dim, orig_dim, Py_LE), accepted);
        glue::check_assert(glue::compare(pca_dim, py::int_(0), Py_GT) && glue::compare(pca_dim, orig_dim, Py_LT), accepted);
        // Only the leading pca_dim components are kept, so only they are fitted: the full SVD gives
        // them exactly as a fit of every component would, and the fit also works with fewer rows
        // than the embedding width.
        py::object pca = global("PCA")(py::arg("n_components") = pca_dim, py::arg("svd_solver") = "full");
        self.attr("pca") = pca;
        py::list arrays;
        for (auto item : emb_db) arrays.append(item.second);
        // One projection is fitted on the rows of all partitions, which keeps their reduced
        // vectors in the same space. Arrays of 100 x 64 and 50 x 64 are stacked to 150 x 64 and,
        // with pca_dim 16, end as 100 x 16 and 50 x 16. The fit needs at least pca_dim rows in
        // total.
        pca.attr("fit")(global("np").attr("vstack")(arrays));
        // Assigning to existing keys while iterating is allowed because the dict's size and keys
        // do not change. The dict is the one held by self, so no write-back is needed.
        for (auto item : emb_db) emb_db[item.first] = leading_columns(pca.attr("transform")(item.second), pca_dim);
    }
    say(self, "INFO: Database ready.");
    return py::none();
}

py::object filter_stack_embed_alerts(glue::Args& a) {
    py::handle self = a.self();
    py::handle filters_text = a["staggered_filters"];
    py::handle alerts = a["alerts"];
    py::dict result;
    py::dict emb_db, time_db, id_db;
    // The three dicts are attached to self first and filled through the local handles, which refer
    // to the same objects. If a partition raises, the entries of the partitions before it remain.
    self.attr("emb_db") = emb_db;
    self.attr("db_time_array") = time_db;
    self.attr("db_alertid_array") = id_db;

    py::list filters;
    if (filters_text.is_none()) {
        // No filtering is expressed as a single filter whose key marks the whole set. Its None
        // value is never used, since the loop below takes the alerts directly for that key.
        py::dict all;
        all[kAllPartition] = py::none();
        filters.append(all);
    } else {
        // Each item becomes a filter of its own: 'datacenter:qrx01,datacenter:qrx02' gives two
        // one-entry dicts and thus two partitions, not one partition matching both.
        for (py::handle piece : filters_text.attr("split")(",")) {
            std::vector<py::object> pair = glue::unpack(piece.attr("strip")().attr("split")(":"), 2, glue::TooFew::need_more_than);
            glue::check_assert(glue::truthy(pair[0]) && glue::truthy(pair[1]));
            py::dict f;
            f[pair[0]] = pair[1];
            filters.append(f);
        }
    }
    say(self, "INFO: User-supplied staggered filters: " + glue::str_of(filters_text));
    say(self, "INFO: Now filtering alerts...");
    for (py::handle f : filters) {
        // The partition key is the Python text of the filter dict, such as {'datacenter':
        // 'qrx01'}. Giving the same filter twice produces the same key, so the second result
        // overwrites the first.
        py::str key(f);
        py::object first_key = glue::borrow(*py::iter(f));
        py::object partition;
        if (!glue::equals(first_key, kAllPartition)) {
            say(self, "INFO: --> processing alerts with constraint " + glue::str_of(key));
            // Filtering starts from the full alert list each time, so an alert may belong to
            // several partitions.
            partition = global("filter_alerts")(alerts, f, py::arg("verbose") = self.attr("verbose"));
        } else {
            say(self, "INFO: --> processing all alerts");
            partition = glue::borrow(alerts);
        }
        // A partition of exactly kMinPartitionSize alerts is kept. A smaller one gets no entry in
        // any of the dicts, so their keys stay the same, and the loop goes on with the next
        // filter.
        if (py::len(partition) < kMinPartitionSize) {
            say(self, "WARN: -- --> Partition size too small SKIPPING...");
            continue;
        }
        result[key] = partition;
        say(self, glue::percent("INFO: -- --> Generating embeddings for this partition (size = %d)",
                                py::make_tuple(py::len(partition))));
        // The encoder must return three parts in this order: embeddings, alert ids, alert times.
        // Every function that can serve as _encoding_func has to keep to it.
        std::vector<py::object> parts = glue::unpack(self.attr("_encoding_func")(partition), 3, glue::TooFew::need_more_than);
        py::module_ np = global("np");
        // The check has to come before the times are cast to int, because a NaN has no integer
        // value and the cast would hide it. When both parts are bad, the message names the
        // embeddings.
        if (!all_finite(np.attr("asarray")(parts[0])) || !all_finite(np.attr("asarray")(parts[2]))) {
            glue::raise(PyExc_ValueError, "The encoder gave NaN or infinite " +
                                              std::string(all_finite(np.attr("asarray")(parts[0])) ? "alert times" : "embeddings") +
                                              " for the partition " + glue::str_of(key) +
                                              ": windows of them cannot be ranked. Check the alerts of that partition and the "
                                              "encoder's model.");
        }
        emb_db[key] = parts[0];
        // The cast drops fractions of a second: 1700000000.9 becomes 1700000000.
        time_db[key] = parts[2].attr("astype")(glue::builtin("int"));
        id_db[key] = parts[1];
    }
    if (is_verbose(self)) {
        py::ssize_t rows = 0;
        for (auto item : emb_db) rows += py::len(item.second);
        glue::print("INFO: Processed " + std::to_string(py::len(emb_db)) + " partitions, " + std::to_string(rows) +
                    " total db vectors.");
    }
    // The caller stores this dict as alerts_for_db; the embeddings, times and ids are handed over
    // through self instead.
    return result;
}

py::object get_embeddings(glue::Args& a) {
    py::handle self = a.self();
    std::vector<py::object> parts = glue::unpack(self.attr("embsrv").attr("get_embeddings")(a["query_alerts"]), 3, glue::TooFew::need_more_than);
    py::object pca = self.attr("pca");
    // While the database is being built no projection exists and the full width is returned. Once
    // one is fitted, the same projection is applied here, so new embeddings have the width of the
    // stored rows.
    if (!pca.is_none()) parts[0] = leading_columns(pca.attr("transform")(parts[0]), self.attr("pca_dim"));
    return py::make_tuple(parts[0], parts[1], parts[2]);
}

// The server's result is handed on untouched, so the server itself must supply the three parts
// that the database code unpacks.
py::object get_oh_encodings(glue::Args& a) { return a.self().attr("embsrv").attr("get_oh_encodings")(a["query_alerts"]); }

py::object get_static_embeddings(glue::Args& a) {
    // Needs static_embsrv, which the constructor creates only when a static embedding
    // configuration is given.
    return a.self().attr("static_embsrv").attr("get_embeddings")(a["query_alerts"]);
}

}  // namespace vtl::mod::window_embedding_ranker
