// Window location, the kernel distance and the two searches. The per-position scan of a partition
// and the distances run natively; what the scan has to say (tolerance notes, refusals) is replayed
// at the position where it happened, so printed output keeps its order.
#include "ranker.hpp"
#include "../window_bags.hpp"
#include "window_search.hpp"

#include <cmath>
#include <optional>
#include <stdexcept>

namespace vtl::mod::window_embedding_ranker {

namespace ws = vtl::window_search;

namespace {

constexpr int kDistanceWorkers = 40;  // parallel workers asked of the distance library

// A Python None becomes an empty optional, which keeps "no tolerance" distinct from a tolerance of
// 0. Any other value must pass as a number.
std::optional<double> tolerance_of(py::handle tol) {
    if (tol.is_none()) return std::nullopt;
    return glue::number_argument(tol, "win_len_tol");
}

// Copies the times into plain doubles, so that the native scan and window location need no Python
// object per element.
std::vector<double> as_times(py::handle arr) {
    glue::F64Array t = glue::as_f64(arr);
    return std::vector<double>(t.data(), t.data() + t.size());
}

// Prints at most once per search: has_shown_warn is set here and cleared at the start of both
// searches. A ranker that is not verbose returns before the flag is touched. The tolerance is a
// fraction, shown as a percentage, so 0.1 is printed as 10.0%; it must be a number by the time it
// is multiplied.
void note_tolerance_failure(py::handle self, py::handle tol, py::handle end_time) {
    if (!is_verbose(self) || glue::truthy(self.attr("has_shown_warn"))) return;
    self.attr("has_shown_warn") = true;
    glue::print(glue::percent(
        "INFO: failed to find window within tolerance of %.1f%% ending at %d.. continuing (will not show repeated warnings).",
        py::make_tuple(py::int_(100) * glue::borrow(tol), end_time)));
}

// The located query window and what the searches derive from it.
struct Query {
    // tsi and tei are the first and last positions of the query in the sorted pool, both
    // inclusive, and ts and te are the times found there. window_len is the length that database
    // windows are matched against, which may differ from the requested one. All stay Python
    // objects, so arithmetic and formatting follow Python's rules.
    py::object tsi, tei, ts, te, window_len;
};

// Steps 3 to 9 shared by both searches; false when the search ends early with `info` as it stands.
bool locate_query(py::handle self, py::handle time_of_interest, py::handle window_len, py::handle tolerance,
                  std::int64_t min_span, py::handle subsample, py::handle adapt, py::handle hit_list, py::dict& info,
                  Query& q) {
    // The same positions index both sorted_query_alert_times and alerts_for_query, so the two must
    // stay in the same order and be changed together.
    py::object sorted_times = self.attr("sorted_query_alert_times");
    std::vector<py::object> loc = glue::unpack(
        self.attr("_find_window_from_scratch")(sorted_times, time_of_interest, window_len, py::arg("win_len_tol") = tolerance), 2,
        glue::TooFew::need_more_than);
    // A None start means that no window was found. Nothing has been written to `info` yet, so the
    // caller hands back an empty dict.
    if (loc[0].is_none()) return false;
    q.tsi = loc[0];
    q.tei = loc[1];
    // The span is a difference of inclusive positions, one less than the number of alerts.
    // Positions 4 to 6 give a span of 2 but hold 3 alerts, so a min_span of 2 asks for three
    // alerts and a min_span of 3 for four, which leaves three once one is dropped.
    py::object span = q.tei - q.tsi;
    if (glue::compare(span, py::int_(min_span), Py_LT)) {
        glue::print(glue::percent("WARN: Insufficient number of alerts found within the requested window (%d)", py::make_tuple(span)));
        return false;
    }
    q.ts = sorted_times[q.tsi];
    q.te = sorted_times[q.tei];
    q.window_len = glue::borrow(window_len);
    // When adapting, the length actually found replaces the requested one, and the database is
    // then scanned for windows of that length. Alerts from 1000 to 8200 give 7200 seconds,
    // reported as 2.00 hrs.
    if (glue::truthy(adapt)) {
        q.window_len = q.te - q.ts;
        say(self, glue::percent("INFO: Adjusting window_len to %.1f (%.2f hrs), to match query length found, per user option.",
                                py::make_tuple(q.window_len, q.window_len / py::int_(3600))));
    }
    if (is_verbose(self) && glue::compare(subsample, py::int_(1), Py_NE))
        glue::print(glue::percent("WARN: running search with subsampling factor %d", py::make_tuple(subsample)));

    py::object pool = self.attr("alerts_for_query");
    py::list ids;
    // The + 1 is needed because range excludes its end while tei is the last alert of the window.
    for (py::handle i : glue::builtin("range")(q.tsi, q.tei + py::int_(1))) ids.append(pool[i]["id"]);
    // Stored before the hit check, so a search that stops there still returns the ids of the
    // window it looked at.
    info["all_window_alerts"] = ids;
    // None switches this check off. An empty list does not: no id can be in it, so the search
    // stops.
    if (!hit_list.is_none()) {
        std::size_t hits = 0;
        for (py::handle id : ids) hits += hit_list.contains(id) ? 1 : 0;
        if (hits == 0) {
            glue::print("WARNING: none of the window alerts are hits...BAILING OUT as per option.");
            return false;
        }
        say(self, "INFO: There are " + std::to_string(hits) + " hits within the window of " + std::to_string(py::len(ids)) +
                      " alerts. Proceeding.");
    }
    return true;
}

// The query alerts: positions tsi..tei of the pool without `drop` (None: all of them).
py::list query_alerts(py::handle self, const Query& q, py::handle drop) {
    py::object pool = self.attr("alerts_for_query");
    // `drop` is a position in the whole pool, not an offset into the window, so callers add tsi
    // first. list.remove raises ValueError when the position lies outside tsi..tei.
    py::list positions = glue::builtin("list")(glue::builtin("range")(q.tsi, q.tei + py::int_(1)));
    if (!drop.is_none()) positions.attr("remove")(drop);
    py::list out;
    for (py::handle i : positions) out.append(pool[i]);
    return out;
}

// The query's embeddings, refused when they hold NaN or infinity: every distance to them would too.
void check_query_finite(py::handle query, const std::string& which) {
    if (!all_finite(global("np").attr("asarray")(query)))
        glue::raise(PyExc_ValueError, "The encoder gave NaN or infinite embeddings for " + which +
                                          ": no window can be ranked against it. Check those alerts and the encoder's model.");
}

bool has_rows(py::handle query, std::int64_t n) { return !glue::compare(query.attr("shape")[py::int_(0)], py::int_(n), Py_LT); }

// The step between visited positions of a partition of n positions.
std::int64_t scan_step(py::handle subsample, std::size_t n) {
    // The subsample is used as the step only if it leaves a ratio of at least 10; otherwise each
    // position is visited. With a subsample of 5, 100 positions give 20 and a step of 5, while 40
    // positions give 8 and a step of 1. A negative subsample fails the test too and yields 1.
    PyObject* ratio = PyNumber_TrueDivide(py::int_(n).ptr(), subsample.ptr());
    if (!ratio) throw py::error_already_set();
    const bool use = glue::compare(py::reinterpret_steal<py::object>(ratio), py::int_(10), Py_GE);
    if (!use) return 1;
    const std::int64_t step = glue::as_index(subsample);
    // A plain Python zero already fails in the division above, but a NumPy zero can divide to
    // infinity and get this far. A zero step would also break the rounding-up divisions that count
    // positions.
    if (step == 0) glue::raise(PyExc_ValueError, "range() arg 3 must not be zero");
    return step;
}

// Partition scan: the windows to rank, after the scan's notes and refusals were replayed through
// `at_position` (called with every visited count, before that position's events).
std::vector<ws::ScanEvent> scan(py::handle self, py::handle times_obj, const std::vector<double>& times, const Query& q,
                                std::int64_t step, const char* routine_error,
                                const std::function<void(std::int64_t)>& at_position) {
    // Database windows are held to the ranker's own win_len_tol, whichever tolerance was used to
    // locate the query.
    const ws::ScanSettings settings{q.window_len.cast<double>(), q.ts.cast<double>(), q.te.cast<double>(), step,
                                    tolerance_of(self.attr("win_len_tol"))};
    const std::vector<ws::ScanEvent> events = ws::scan_partition(times, settings);
    // Division rounded up, giving the number of positions visited: 23 times with a step of 5 give
    // 27 / 5 = 5, for positions 0, 5, 10, 15 and 20.
    const auto positions = static_cast<std::int64_t>((times.size() + static_cast<std::size_t>(step) - 1) / static_cast<std::size_t>(step));
    std::vector<ws::ScanEvent> windows;
    // `next` moves forward only and stops at the first event whose count differs from c. The
    // replay therefore relies on events being ordered by count, where count numbers the visited
    // positions and is not an index into the times.
    std::size_t next = 0;
    bool routine_checked = false;
    for (std::int64_t c = 0; c < positions; ++c) {
        at_position(c);
        for (; next < events.size() && events[next].count == c; ++next) {
            const ws::ScanEvent& ev = events[next];
            switch (ev.kind) {
                case ws::ScanEventKind::out_of_tolerance:
                    note_tolerance_failure(self, self.attr("win_len_tol"), py::float_(ev.time));
                    break;
                case ws::ScanEventKind::too_short:
                    glue::print("you got a problem");
                    glue::check_assert(false);
                    glue::raise(PyExc_IndexError, "index 1 is out of bounds for axis 0 with size " + std::to_string(times.size()));
                case ws::ScanEventKind::misordered:
                    // The two times are read from the original Python array rather than from the
                    // native copy, so the message shows the stored values.
                    glue::raise(PyExc_RuntimeError,
                                glue::percent("ERROR: Alert ordering seems off. time1=%f time0=%f",
                                              py::make_tuple(times_obj[py::int_(ev.start + 1)], times_obj[py::int_(ev.start)])));
                case ws::ScanEventKind::window:
                    // The routine is checked when the first window turns up, not before the loop,
                    // so a partition without windows raises no complaint about it. Notes from
                    // earlier positions are printed before the error.
                    if (!routine_checked) {
                        // Compared with equality, not identity, because Python creates a new bound
                        // method object on each attribute access.
                        if (!glue::equals(self.attr("mmd_distance_routine"), self.attr("_mmd_v2"))) glue::raise(PyExc_RuntimeError, routine_error);
                        routine_checked = true;
                    }
                    windows.push_back(ev);
                    break;
            }
        }
    }
    return windows;
}

// The distance library in use is our own kernel: distances are computed here, without a call per window.
bool native_distance() { return global("mmd").is(py::module_::import(kKernels)); }

// Applies the same array and dimension checks that mmd_v2 makes, since the native path does not go
// through that method.
void check_window_bag(py::handle arr) {
    glue::check_assert(glue::is_ndarray(arr) && glue::borrow<py::array>(arr).ndim() == 2);
}

// Squared MMD summed over the kernel widths between every query and every window of `rows`.
std::vector<std::vector<double>> native_distances(const std::vector<py::object>& queries, py::handle rows,
                                                  const std::vector<ws::ScanEvent>& windows, py::handle alphas) {
    window_bags::BagList qs = window_bags::as_bags(py::cast(queries), "x");
    glue::F64Array db = glue::as_f64(rows);
    if (db.ndim() != 2) glue::raise(PyExc_ValueError, "Every database partition must be a 2-D array of row vectors. Got " +
                                                          std::to_string(db.ndim()) + " dimension(s) instead.");
    const ws::Bag all = window_bags::bag_of(db);
    // Compared before any kernel is evaluated, because a distance between rows of different widths
    // has no meaning.
    for (const ws::Bag& b : qs.bags)
        if (b.cols != all.cols)
            glue::raise(PyExc_ValueError, "Query vectors have " + std::to_string(b.cols) + " columns but the database has " +
                                              std::to_string(all.cols) + ". Rebuild the database with the query's encoder.");
    glue::F64Array gamma_arr = glue::as_f64(alphas);
    const std::vector<double> gammas(gamma_arr.data(), gamma_arr.data() + gamma_arr.size());
    ws::check_kernel_widths(gammas);  // as the distance routine refuses them
    std::vector<std::vector<double>> out(queries.size(), std::vector<double>(windows.size()));
    {
        // From here to the end of the block only C++ data may be used. Everything that needs
        // Python, such as array conversion and raising the errors above, is done beforehand, and
        // qs and db outlive the block.
        py::gil_scoped_release release;
        std::vector<std::vector<double>> q_self;
        // The self term of a query does not depend on the window, so it is computed once per
        // query. Likewise w_self is computed once per window and shared by the queries, which
        // leaves only the cross term for each pair.
        for (const ws::Bag& b : qs.bags) q_self.push_back(ws::rbf_self_means(b, gammas));
        for (std::size_t w = 0; w < windows.size(); ++w) {
            const ws::Bag win = window_bags::row_range(all, static_cast<std::size_t>(windows[w].start), static_cast<std::size_t>(windows[w].end));
            const std::vector<double> w_self = ws::rbf_self_means(win, gammas);
            for (std::size_t i = 0; i < qs.bags.size(); ++i) {
                const std::vector<double> cross = ws::rbf_cross_means(qs.bags[i], win, gammas);
                double total = 0.0;
                // For each kernel width the squared MMD is the mean kernel within the query plus
                // the mean within the window minus twice the mean across them. Means of 0.8, 0.7
                // and 0.6 add 0.8 + 0.7 - 1.2 = 0.3 to the total.
                for (std::size_t g = 0; g < gammas.size(); ++g) total += q_self[i][g] + w_self[g] - 2.0 * cross[g];
                out[i][w] = total;
            }
        }
    }
    return out;
}

// Distances through the ranker's `_mmd_v2` routine, one call per window.
std::vector<std::vector<double>> routine_distances(py::handle self, const std::vector<py::object>& queries, py::handle rows,
                                                   const std::vector<ws::ScanEvent>& windows) {
    py::module_ np = global("np");
    // The list of queries is the same for each window, so it is built once; only the one-element
    // window list changes between calls.
    py::list xs;
    for (const py::object& q : queries) xs.append(q);
    std::vector<std::vector<double>> out(queries.size(), std::vector<double>(windows.size()));
    for (std::size_t w = 0; w < windows.size(); ++w) {
        py::list ys;
        // The window's end is its last row, inclusive, hence the + 1 for a Python slice. A window
        // from 3 to 7 takes five rows.
        ys.append(slice_of(rows, py::int_(windows[w].start), py::int_(windows[w].end + 1)));
        // squeeze removes the axis of the single window, but with one query it also removes the
        // query axis and leaves a scalar array. atleast_1d restores a length of 1, so r can be
        // measured and indexed by query in both cases.
        py::object r = np.attr("atleast_1d")(np.attr("squeeze")(self.attr("_mmd_v2")(xs, ys, self.attr("mmd_alphas"))));
        glue::check_assert(py::len(r) == queries.size());
        for (std::size_t i = 0; i < queries.size(); ++i) out[i][w] = r[py::int_(i)].cast<double>();
    }
    return out;
}

// Returns a table indexed first by query, then by window, in the order of `windows`. Both ways of
// computing it must keep that layout, because scan_database reads dist[i][w].
std::vector<std::vector<double>> distances(py::handle self, const std::vector<py::object>& queries, py::handle rows,
                                           const std::vector<ws::ScanEvent>& windows) {
    // Without windows each query still gets its own empty row, and neither the array checks nor
    // the distance code runs.
    if (windows.empty()) return std::vector<std::vector<double>>(queries.size());
    if (!native_distance()) return routine_distances(self, queries, rows, windows);
    for (const py::object& q : queries) check_window_bag(q);
    check_window_bag(rows);
    return native_distances(queries, rows, windows, self.attr("mmd_alphas"));
}

// Scans every partition of the database in key order and hands the result tuple of every ranked
// window to `add`, once per query (with the query's index). With `show_progress`, the verbose
// percentage display runs over each partition's positions and ends with an empty line.
void scan_database(py::handle self, const Query& q, py::handle subsample, const std::vector<py::object>& queries,
                   const char* routine_error, bool show_progress, const std::function<void(std::size_t, py::object)>& add) {
    py::dict emb_db = self.attr("emb_db");
    py::object time_db = self.attr("db_time_array");
    py::object f64 = global("np").attr("float64");
    const bool verbose = is_verbose(self);
    for (auto item : emb_db) {
        py::handle key = item.first;
        say(self, "DEBUG: Searching partition " + glue::str_of(key) + " ...");
        // Times and embeddings are looked up under the same key, and one window's start and end
        // index both. Row i of the embeddings must therefore belong to element i of the times.
        py::object times_obj = time_db[key];
        const std::vector<double> times = as_times(times_obj);
        const std::int64_t step = scan_step(subsample, times.size());
        const auto positions = static_cast<std::int64_t>((times.size() + static_cast<std::size_t>(step) - 1) / static_cast<std::size_t>(step));
        // A tenth of the positions, rounded down, is the interval between progress updates. With
        // 57 positions it is 5, so the display changes at 0, 5, 10 and so on, and count 5 shows
        // 8%. Below 10 positions it is 0 and no percentage is shown; that test must also come
        // before fmod.
        const double chunk = std::floor(static_cast<double>(positions) / 10.0);
        auto progress = [&](std::int64_t c) {
            if (!show_progress || !verbose || chunk <= 0 || std::fmod(static_cast<double>(c), chunk) != 0.0) return;
            const auto percent = static_cast<std::int64_t>(100.0 * static_cast<double>(c) / static_cast<double>(positions));
            // The carriage return and the empty end rewrite the percentage on one line, and the
            // flush makes it appear although no newline is sent.
            glue::builtin("print")(glue::percent("\r%d%%", py::make_tuple(percent)), py::arg("end") = "", py::arg("flush") = true);
        };
        // The whole partition is scanned before any distance is computed, so a refusal during the
        // scan ends the search without spending work on that partition's kernels.
        const auto windows = scan(self, times_obj, times, q, step, routine_error, progress);
        const auto dist = distances(self, queries, item.second, windows);
        for (std::size_t w = 0; w < windows.size(); ++w) {
            // Taken from the original array, so results carry its own elements rather than the
            // converted doubles.
            py::object start = times_obj[py::int_(windows[w].start)], end = times_obj[py::int_(windows[w].end)];
            // The distance must stay first in the tuple, because rank sorts on element 0.
            for (std::size_t i = 0; i < queries.size(); ++i) add(i, py::make_tuple(f64(dist[i][w]), key, start, end));
        }
        if (show_progress) say(self, "");
    }
}

// Smallest distance first. Python's sort is stable and the key looks at the distance only, so ties
// keep their scan order and partition keys and times are not compared with each other.
py::list rank(py::handle results) { return glue::builtin("sorted")(results, py::arg("key") = py::module_::import("operator").attr("itemgetter")(0)); }

}  // namespace

// Checks the array, lets ws::locate_window do the search on native doubles, and returns inclusive
// start and end positions, or a pair of None when no window qualifies. locate_query calls it
// through the Python attribute and tests the first element for None.
py::object find_window_from_scratch(glue::Args& a) {
    py::handle self = a.self();
    py::handle timearray = a["timearray"];
    glue::check_assert(glue::is_ndarray(timearray));
    if (py::len(timearray) < 2) {
        glue::print("you got a problem");
        glue::check_assert(false);
    }
    py::object t0 = timearray[py::int_(0)], t1 = timearray[py::int_(1)];
    // Only the first two times are compared, and only when both are positive, so 0 or a negative
    // value in either place does not count as misordering.
    if (glue::compare(t1, t0, Py_LT) && glue::compare(t1, py::float_(0.0), Py_GT) && glue::compare(t0, py::float_(0.0), Py_GT))
        glue::raise(PyExc_RuntimeError, glue::percent("ERROR: Alert ordering seems off. time1=%f time0=%f", py::make_tuple(t1, t0)));
    const std::vector<double> times = as_times(timearray);
    const ws::Located found = ws::locate_window(times, glue::number_argument(a["end_time"], "end_time"),
                                                glue::number_argument(a["win_len_secs"], "win_len_secs"),
                                                tolerance_of(a["win_len_tol"]));
    // Only a tolerance miss is reported here; any other unsuccessful status leads to the same None
    // pair without a message.
    if (found.status == ws::LocateStatus::out_of_tolerance) note_tolerance_failure(self, a["win_len_tol"], a["end_time"]);
    if (found.status != ws::LocateStatus::found) return py::make_tuple(py::none(), py::none());
    // NumPy integers let the caller subtract the positions, add offsets to them and use them as
    // indices directly.
    py::object i64 = global("np").attr("int64");
    return py::make_tuple(i64(found.start), i64(found.end));
}

// Takes lists of 2-D arrays and returns their squared MMDs summed over the kernel widths. The type
// and dimension checks look at the first array of each list only.
py::object mmd_v2(glue::Args& a) {
    for (const char* name : {"x", "y"}) glue::check_assert(py::isinstance<py::list>(a[name]));
    for (const char* name : {"x", "y"}) {
        py::handle bags = a[name];
        glue::check_assert(py::len(bags) > 0);
        py::object first = bags[py::int_(0)];
        glue::check_assert(glue::is_ndarray(first));
        glue::check_assert(glue::borrow<py::array>(first).ndim() == 2);
    }
    py::object res = global("mmd").attr("rbf_mmd")(py::arg("X") = a["x"], py::arg("Y") = a["y"], py::arg("gammas") = a["alphas"],
                                                   py::arg("squared") = true, py::arg("n_jobs") = kDistanceWorkers,
                                                   py::arg("ret_X_diag") = false);
    // Axis 0 runs over the kernel widths, so the sum leaves one value per pair of bags.
    // native_distances adds up the widths in the same way, and the two must agree for rankings to
    // match.
    return global("np").attr("sum")(res, py::arg("axis") = 0);
}

py::object search(glue::Args& a) {
    py::handle self = a.self();
    // Reset for each search, so that the tolerance note can appear once again.
    self.attr("has_shown_warn") = false;
    py::dict info;
    py::list empty;
    py::handle drop = a["which_alert_to_drop"];
    // Accepts anything usable as an index, NumPy integers included, and refuses floats and id
    // strings before any work is done.
    if (!drop.is_none() && !PyIndex_Check(drop.ptr())) {
        glue::raise(PyExc_TypeError, "which_alert_to_drop must be None or the 0-based position (an integer) of the alert to leave "
                                     "out of the query window. Got " + glue::str_of(py::repr(drop)) + " instead; the ids of the "
                                     "window's alerts, in position order, come back under 'all_window_alerts'.");
    }
    // When the length adapts, the query window is located without a tolerance, since whatever
    // length is found becomes the search length.
    py::object tolerance = glue::truthy(a["adapt_window_len"]) ? py::object(py::none()) : py::object(self.attr("win_len_tol"));
    Query q;
    if (!locate_query(self, a["time_of_interest"], a["window_len"], tolerance, drop.is_none() ? 2 : 3, a["subsample_search"],
                      a["adapt_window_len"], a["alert_hit_list"], info, q))
        return py::make_tuple(empty, info);

    py::object pool = self.attr("alerts_for_query");
    py::object drop_position = py::none();
    if (!drop.is_none()) {
        // Turns the offset within the window into a pool position: with tsi = 120, a drop of 3
        // means position 123.
        drop_position = q.tsi + glue::borrow(drop);
        say(self, glue::percent("INFO: removing alert %d (index %d) from query", py::make_tuple(drop, drop_position)));
        py::object last = q.tei - q.tsi;
        // Valid offsets run from 0 to tei - tsi inclusive. Testing them here, before the list is
        // built, lets the error name the permitted range.
        if (glue::compare(drop, py::int_(0), Py_LT) || glue::compare(drop, last, Py_GT)) {
            glue::raise(PyExc_ValueError, "list.remove(x): x not in list: which_alert_to_drop=" + glue::str_of(py::repr(drop)) +
                                              " is no position in the query window, whose " + glue::str_of(last + py::int_(1)) +
                                              " alerts have the positions 0 to " + glue::str_of(last) + ".");
        }
    }
    py::list alerts = query_alerts(self, q, drop_position);
    info["dropped_alert"] = drop.is_none() ? py::object(py::none()) : py::object(pool[drop_position]["id"]);

    // The encoder must return at least an embedding array and two more values; this search uses
    // only the embeddings.
    py::object query = glue::unpack(self.attr("_encoding_func")(alerts), 3, glue::TooFew::need_more_than)[0];
    say(self, glue::percent("INFO: Query created with size %s", py::make_tuple(query.attr("shape"))));
    // Counts embedding rows, not alerts, so the query can still be refused here after the window
    // passed the span test.
    if (!has_rows(query, 2)) {
        glue::print("ERROR: Query window size insufficient (< 2 vectors). No search performed.");
        return py::make_tuple(empty, info);
    }
    check_query_finite(query, "the query window");

    say(self, "INFO: Searching");
    py::list results;
    // There is a single query, so the index passed to the callback is ignored.
    scan_database(self, q, a["subsample_search"], {query}, "ERROR: unknown mmd routine", false,
                  [&results](std::size_t, py::object r) { results.append(r); });
    py::list ranked = rank(results);
    say(self, "INFO: Done.");
    // A topk of 0 or less returns the full ranking.
    if (glue::compare(a["topk"], py::int_(0), Py_GT)) return py::make_tuple(slice_of(ranked, py::none(), a["topk"]), info);
    return py::make_tuple(ranked, info);
}

// Encodes the query window once per left-out alert, then ranks all usable variants in a single
// pass over the database. The returned dict holds the window's ids and one record per drop, named
// by its 0-based offset.
py::object search_drop_each(glue::Args& a) {
    py::handle self = a.self();
    self.attr("has_shown_warn") = false;
    py::dict result;
    // The reverse of the window search: the tolerance applies when the window length adapts.
    py::object tolerance = glue::truthy(a["adapt_window_len"]) ? py::object(self.attr("win_len_tol")) : py::object(py::none());
    Query q;
    if (!locate_query(self, a["time_of_interest"], a["window_len"], tolerance, 3, a["subsample_search"], a["adapt_window_len"],
                      a["alert_hit_list"], result, q))
        return py::object(result);

    py::object pool = self.attr("alerts_for_query");
    const std::size_t n = py::len(result["all_window_alerts"]);
    say(self, "INFO: Generating embedded queries for all drops...");
    std::vector<py::dict> records;
    std::vector<py::object> usable;
    // Runs parallel to `usable` and maps a query's index back to its drop. If drop 1 of 4 is
    // unusable, this holds 0, 2, 3, and results for query 1 go to scores[2]. Both vectors must be
    // extended together.
    std::vector<std::size_t> usable_drop;
    for (std::size_t i = 0; i < n; ++i) {
        py::object position = q.tsi + py::int_(i);
        say(self, glue::percent("INFO: removing alert %d (index %d) of total %d from query", py::make_tuple(i + 1, position, n)));
        py::list alerts = query_alerts(self, q, position);
        py::dict record;
        record["id"] = pool[position]["id"];
        // The record is stored while still nearly empty. It, `records` and `result` refer to the
        // same Python dict, so fields added later show up in the result.
        result[py::str(glue::percent("dropped_alert_%d", py::make_tuple(i)))] = record;
        records.push_back(record);
        py::object query = py::none();
        std::vector<py::object> parts;
        try {
            parts = glue::unpack(self.attr("_encoding_func")(alerts), 3, glue::TooFew::need_more_than);
            // like an encoder's refusal, a query of NaN embeddings leaves this drop out
            check_query_finite(parts[0], "the query window without its alert " + glue::str_of(py::repr(record["id"])));
            query = parts[0];
        } catch (py::error_already_set& e) {
            // A ValueError costs only this drop: it is printed, `query` stays None and the check
            // below skips it. Other exceptions end the whole search.
            if (!e.matches(PyExc_ValueError)) throw;
            glue::print_obj(e.value());
        }
        if (query.is_none() || !has_rows(query, 2)) {
            glue::print("ERROR: Query window size insufficient (< 2 vectors). Ignoring this drop.");
            // Skipped drops get the same keys as usable ones, set to None, so a reader need not
            // test whether they exist.
            for (const char* key : {"query_embedding", "query_info", "query_timeids"}) record[key] = py::none();
            continue;
        }
        say(self, glue::percent("INFO: Query created with size %s", py::make_tuple(query.attr("shape"))));
        record["query_embedding"] = query;
        record["query_info"] = parts[1];
        record["query_timeids"] = parts[2];
        usable.push_back(query);
        usable_drop.push_back(i);
    }
    if (usable.empty()) {
        glue::print("WARN: No queries found for this task - nothing to do!");
        // Returns a new empty dict, so the window ids and the records gathered so far are not
        // passed on.
        return py::dict();
    }
    py::dict emb_db = self.attr("emb_db");
    if (py::len(emb_db) > 0) {
        // Only the first partition is compared, on the last axis. This catches a database built
        // with another encoding size before scanning starts.
        py::object first = glue::borrow(emb_db.begin()->second);
        py::object query_dim = usable[0].attr("shape")[py::int_(-1)];
        py::object db_dim = first.attr("shape")[py::int_(-1)];
        if (!glue::equals(query_dim, db_dim))
            glue::raise(PyExc_RuntimeError, glue::percent("ERROR: Query vs. DB encoding dimensions (%d vs. %d) differ! (wrong cache?)",
                                                          py::make_tuple(query_dim, db_dim)));
    }

    say(self, "INFO: Searching");
    // Each element is a separate Python list, one per drop and not per usable query.
    std::vector<py::list> scores(n);
    scan_database(self, q, a["subsample_search"], usable, "ERROR: Unknown mmd_distance_routine", true,
                  [&](std::size_t u, py::object r) { scores[usable_drop[u]].append(r); });
    // Covers skipped drops as well, whose scores become an empty list.
    for (std::size_t i = 0; i < n; ++i) records[i]["scores"] = rank(scores[i]);
    say(self, "INFO: Done.");
    return py::object(result);
}

}  // namespace vtl::mod::window_embedding_ranker
