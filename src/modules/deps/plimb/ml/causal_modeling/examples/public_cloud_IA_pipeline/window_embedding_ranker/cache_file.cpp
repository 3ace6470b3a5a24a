// The embedding-database cache file: writing the database, and loading it back with every entry
// checked before the ranker keeps any of it.
#include "ranker.hpp"
#include "plain_pickle.hpp"

namespace vtl::mod::window_embedding_ranker {

namespace {

constexpr const char* kCacheKeys[] = {"emb_db",        "pca",     "db_alertid_array", "db_time_array",
                                      "alerts_for_db", "info_db", "timeids_db",       "pca_dim"};
constexpr const char* kRequiredKeys[] = {"emb_db", "db_alertid_array", "db_time_array"};

std::string repr_of(py::handle obj) { return glue::str_of(py::repr(obj)); }
std::string type_name(py::handle obj) { return glue::str_of(py::type::handle_of(obj).attr("__name__")); }
std::string kind_of(py::handle arr) { return glue::str_of(arr.attr("dtype").attr("kind")); }

// A string from the file as a refusal shows it: its repr, cut after this many characters.
constexpr py::ssize_t kShownChars = 100;

// What a dictionary key read from the file names (`noun`: "entry", "partition"), as a refusal shows
// it: a string key by its repr (cut short), any other key by its type alone. The repr of whatever else
// a file can hold may be refused (an int of thousands of digits), nest too deeply to build or run to
// any length.
std::string named(const std::string& noun, py::handle key) {
    if (!PyUnicode_CheckExact(key.ptr()))
        return (noun[0] == 'e' ? "an " : "a ") + noun + " under a key of type '" + type_name(key) + "'";
    if (py::len(key) <= static_cast<std::size_t>(kShownChars)) return "the " + noun + " " + repr_of(key);
    return "the " + noun + " " + repr_of(key[py::slice(0, kShownChars, 1)]) + "...";
}

// A value read from the file where a number belongs, as a refusal names it: None, a bool, a float or
// an int of at most 64 bits (numpy's scalars too) by its repr, anything else by its kind alone.
std::string shown_number(py::handle value) {
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        return overflow == 0 ? repr_of(value) : "an int beyond 64 bits";
    }
    py::object np = global("np");
    if (value.is_none() || PyBool_Check(value.ptr()) || PyFloat_CheckExact(value.ptr()) ||
        py::isinstance(value, np.attr("number")) || py::isinstance(value, np.attr("bool_")))
        return repr_of(value);
    return "a value of type '" + type_name(value) + "'";
}

// The line is formatted and printed by the interpreter: a file name that is not UTF-8 (as os.listdir
// gives it) has no C++ string.
void say_with_path(py::handle self, const char* format, py::handle path) {
    if (is_verbose(self)) glue::print_obj(py::str(format).attr("__mod__")(py::make_tuple(path)));
}

// The checks of one loaded file. Each refusal names the file and the entry it found wrong.
class CacheCheck {
public:
    CacheCheck(py::handle path, py::handle db) : path_(path), db_(db) {}

    void run() {
        if (!PyDict_CheckExact(db_.ptr())) fail("", "holds a " + type_name(db_) + " instead of the dictionary of a cache file");
        for (const char* key : kRequiredKeys) {
            if (db_.contains(key)) continue;
            glue::check_assert(false, "The embedding-database cache file " + repr_of(path_) + " lacks its required entry '" +
                                          key + "'. Rebuild it from the alert file.");
            glue::raise_obj(PyExc_KeyError, py::str("The embedding-database cache file " + repr_of(path_) +
                                                    " lacks its required entry '" + key + "'. Rebuild it from the alert file."));
        }
        for (py::handle key : db_) {
            bool known = false;
            for (const char* name : kCacheKeys) known = known || glue::equals(key, name);
            if (!known) fail("", "holds " + named("entry", key) + ", which is no entry of a cache file");
        }
        if (db_.contains("pca") && !db_.contains("pca_dim")) {
            glue::raise_obj(PyExc_KeyError, py::str("The embedding-database cache file " + repr_of(path_) +
                                                    " holds the projection 'pca' without its width 'pca_dim'. Rebuild it "
                                                    "from the alert file."));
        }

        check_embeddings();
        check_per_row("db_time_array", [this](py::handle key, py::handle times) { check_times(key, times); });
        check_per_row("db_alertid_array", [this](py::handle key, py::handle records) { check_records(key, records); });
        if (db_.contains("alerts_for_db"))
            check_per_row("alerts_for_db", [this](py::handle key, py::handle alerts) { check_alerts(key, alerts); });
        for (const char* key : {"info_db", "timeids_db"})
            if (db_.contains(key) && !db_[key].is_none()) fail(entry(key), "holds a " + type_name(db_[key]) + " instead of None");
        if (db_.contains("pca")) check_projection();
    }

private:
    py::handle path_, db_;
    py::dict rows_;  // partition key -> number of embedding rows
    py::object width_;

    static std::string entry(const char* name) { return "its entry '" + std::string(name) + "'"; }
    static std::string entry(const char* name, py::handle key) { return entry(name) + " for " + named("partition", key); }

    [[noreturn]] void fail(const std::string& where, const std::string& detail) const {
        glue::raise(PyExc_ValueError, "The embedding-database cache file " + repr_of(path_) + " cannot be used: " +
                                          (where.empty() ? "it" : where) + " " + detail +
                                          ". Rebuild it from the alert file (emb_database_output_cache_file, or the "
                                          "database builder's command line).");
    }

    bool is_array(py::handle obj) const { return py::isinstance(obj, global("np").attr("ndarray")); }

    // emb_db: partition key -> 2-D array of finite real numbers, one width for all partitions.
    void check_embeddings() {
        py::handle emb_db = db_["emb_db"];
        if (!PyDict_CheckExact(emb_db.ptr())) fail(entry("emb_db"), "holds a " + type_name(emb_db) + " instead of a dictionary");
        for (auto item : glue::borrow<py::dict>(emb_db)) {
            py::handle key = item.first, arr = item.second;
            if (!PyUnicode_CheckExact(key.ptr())) fail(entry("emb_db"), "has " + named("partition", key) + "; partition keys must be strings");
            const std::string where = entry("emb_db", key);
            if (!is_array(arr) || py::len(arr.attr("shape")) != 2)
                fail(where, "holds " + (is_array(arr) ? "an array of shape " + repr_of(arr.attr("shape")) : "a " + type_name(arr)) +
                                " instead of a 2-D array of embeddings");
            const std::string kind = kind_of(arr);
            if (kind != "f" && kind != "i" && kind != "u")
                fail(where, "holds elements of type " + repr_of(arr.attr("dtype")) + " instead of real numbers");
            if (!all_finite(arr)) fail(where, "holds NaN or infinite embeddings");
            py::object width = arr.attr("shape")[py::int_(1)];
            if (width_ && !glue::equals(width, width_))
                fail(where, "holds embeddings of width " + glue::str_of(width) + " while the partitions before hold width " +
                                glue::str_of(width_));
            width_ = width;
            rows_[key] = arr.attr("shape")[py::int_(0)];
        }
    }

    // An entry that holds, for every partition of emb_db and no other, one value per embedding row.
    void check_per_row(const char* name, const std::function<void(py::handle, py::handle)>& check_value) {
        py::handle values = db_[name];
        if (!PyDict_CheckExact(values.ptr())) fail(entry(name), "holds a " + type_name(values) + " instead of a dictionary");
        for (auto item : glue::borrow<py::dict>(values))
            if (!rows_.contains(item.first)) fail(entry(name), "holds " + named("partition", item.first) + ", which 'emb_db' lacks");
        for (auto item : rows_) {
            py::handle key = item.first;
            if (!values.contains(key)) fail(entry(name), "lacks " + named("partition", key) + " of 'emb_db'");
            py::handle value = values[key];
            check_value(key, value);
            const auto n = py::len(value);
            if (!glue::equals(py::int_(n), item.second))
                fail(entry(name, key), "holds " + std::to_string(n) + " entries for " + glue::str_of(item.second) + " embedding rows");
        }
    }

    void check_times(py::handle key, py::handle times) const {
        const std::string where = entry("db_time_array", key);
        if (!is_array(times) || py::len(times.attr("shape")) != 1)
            fail(where, "holds " + (is_array(times) ? "an array of shape " + repr_of(times.attr("shape")) : "a " + type_name(times)) +
                            " instead of a 1-D array of times");
        const std::string kind = kind_of(times);
        if (kind != "i" && kind != "u" && kind != "f")
            fail(where, "holds elements of type " + repr_of(times.attr("dtype")) + " instead of times in seconds");
        if (!all_finite(times)) fail(where, "holds NaN or infinite times");
        // The searches walk a partition's times forward to find its windows: times that fall back
        // give no window at all, and the search would end empty without a word.
        py::object falls = global("np").attr("diff")(times).attr("__lt__")(0);
        if (glue::truthy(falls.attr("any")())) {
            const py::ssize_t at = global("np").attr("argmax")(falls).cast<py::ssize_t>() + 1;
            fail(where, "holds times out of ascending order (row " + std::to_string(at) + ": " + glue::str_of(times[py::int_(at)]) +
                            " after " + glue::str_of(times[py::int_(at - 1)]) + "): the alert ordering seems off");
        }
    }

    // The encoder's per-alert records, stored unread: an array or a list, one entry per row.
    void check_records(py::handle key, py::handle records) const {
        const bool sized = is_array(records) ? py::len(records.attr("shape")) >= 1
                                             : PyList_CheckExact(records.ptr()) || PyTuple_CheckExact(records.ptr());
        if (!sized) fail(entry("db_alertid_array", key), "holds a " + type_name(records) + " instead of one record per row");
    }

    void check_alerts(py::handle key, py::handle alerts) const {
        const std::string where = entry("alerts_for_db", key);
        if (!PyList_CheckExact(alerts.ptr())) fail(where, "holds a " + type_name(alerts) + " instead of a list of alerts");
        for (py::handle alert : alerts)
            if (!PyDict_Check(alert.ptr())) fail(where, "holds a " + type_name(alert) + " among its alerts");
    }

    // pca: None, or a fitted projection whose output width pca_dim is the width of emb_db.
    void check_projection() {
        py::handle pca = db_["pca"], pca_dim = db_["pca_dim"];
        if (pca.is_none()) {
            if (!pca_dim.is_none()) fail(entry("pca_dim"), "holds " + shown_number(pca_dim) + " while 'pca' holds no projection");
            return;
        }
        if (!py::type::handle_of(pca).is(global("PCA"))) fail(entry("pca"), "holds a " + type_name(pca) + " instead of a fitted PCA");
        py::object components = py::getattr(pca, "components_", py::none());
        if (!is_array(components) || py::len(components.attr("shape")) != 2 || kind_of(components) != "f" || !all_finite(components))
            fail(entry("pca"), "holds a PCA without a 2-D array of finite components");
        py::object n_components = components.attr("shape")[py::int_(0)], n_inputs = components.attr("shape")[py::int_(1)];
        for (const char* name : {"mean_", "explained_variance_"}) {
            py::object v = py::getattr(pca, name, py::none());
            py::object expected = std::string(name) == "mean_" ? n_inputs : n_components;
            if (!is_array(v) || py::len(v.attr("shape")) != 1 || !glue::equals(v.attr("shape")[py::int_(0)], expected) ||
                kind_of(v) != "f" || !all_finite(v))
                fail(entry("pca"), "holds a PCA whose " + std::string(name) + " is not a 1-D array of " + glue::str_of(expected) +
                                       " finite numbers");
        }
        py::object inputs = py::getattr(pca, "n_features_in_", py::none());
        if (!PyLong_CheckExact(inputs.ptr()) || !glue::equals(inputs, n_inputs))
            fail(entry("pca"), "holds a PCA whose n_features_in_ " + shown_number(inputs) + " is not its component width " +
                                   glue::str_of(n_inputs));
        if (!PyBool_Check(py::getattr(pca, "whiten", py::none()).ptr())) fail(entry("pca"), "holds a PCA whose whiten is not a boolean");

        const bool integral = !PyBool_Check(pca_dim.ptr()) && py::isinstance(pca_dim, py::module_::import("numbers").attr("Integral"));
        if (!integral || !glue::compare(pca_dim, py::int_(0), Py_GT) || !glue::compare(pca_dim, n_components, Py_LE))
            fail(entry("pca_dim"), "holds " + shown_number(pca_dim) + " instead of a width from 1 to the projection's " +
                                       glue::str_of(n_components) + " components");
        if (width_ && !glue::equals(width_, pca_dim))
            fail(entry("emb_db"), "holds embeddings of width " + glue::str_of(width_) + " while the projection gives pca_dim=" +
                                      glue::str_of(pca_dim));
    }
};

}  // namespace

py::object dump_emb_db(glue::Args& a) {
    py::handle self = a.self();
    py::dict db;
    for (const char* key : kCacheKeys) db[key] = self.attr(key);
    // written beside the file and put in its place when complete: a failed write (a full disk) leaves
    // the last cache whole, not cut short
    glue::write_replacing(a["outfn"], "wb", [&](py::handle f) { global("pickle").attr("dump")(db, f); });
    say_with_path(self, "INFO: Saved database file in %s. This file can be used with next instantiation", a["outfn"]);
    return py::none();
}

py::object load_emb_db(glue::Args& a) {
    py::handle self = a.self();
    py::handle path = a["cachefn"];
    // The cache keeps its pickle format but may hold plain data and the projection only.
    std::vector<glue::PickleGlobal> allowed = glue::data_pickle_globals();
    allowed.emplace_back("sklearn.decomposition._pca", "PCA");
    const std::string what = "the embedding-database cache file " + repr_of(path);
    py::object db = glue::load_plain_data_file(path, allowed, what);
    CacheCheck(path, db).run();
    for (const char* key : kRequiredKeys) self.attr(key) = db[key];
    if (db.contains("pca")) {
        self.attr("pca") = db["pca"];
        self.attr("pca_dim") = db["pca_dim"];
    }
    for (const char* key : {"alerts_for_db", "info_db", "timeids_db"})
        if (db.contains(key)) self.attr(key) = db[key];
    say_with_path(self, "INFO: Loaded database cache from %s", path);
    return py::none();
}

}  // namespace vtl::mod::window_embedding_ranker
