// State that one call of an estimator keeps while it runs: the means of its forward transformation, the
// rows those means are taken over, whether a recursive sliding run is in progress and the count of a
// recursive interval computation. It lives in the calling thread, keyed by the estimator, so that
// threads sharing one fitted estimator never read each other's; a call's nested calls on the same
// estimator (in the same thread) see it.
#include "estimator.hpp"

#include <algorithm>

namespace vtl::mod::zirv_estimators {

namespace {

struct Entry {
    PyObject* owner;  // the estimator; the running call holds it
    Setting kind;
    std::int64_t value;
    py::object means, columns;  // a call frame's forward-transformation means and their columns
};

// Every entry is removed by the scope that added it, so none outlives its call (and none holds a
// Python object when the thread ends).
thread_local std::vector<Entry> t_entries;

Entry* innermost(py::handle self, Setting kind) {
    for (auto it = t_entries.rbegin(); it != t_entries.rend(); ++it)
        if (it->owner == self.ptr() && it->kind == kind) return &*it;
    return nullptr;
}

}  // namespace

CallState::CallState(py::handle self, Setting kind, std::int64_t value) {
    t_entries.push_back({self.ptr(), kind, value, py::object(), py::object()});
}

CallState::~CallState() { t_entries.pop_back(); }

std::optional<std::int64_t> call_setting(py::handle self, Setting kind) {
    const Entry* entry = innermost(self, kind);
    if (!entry) return std::nullopt;
    return entry->value;
}

void change_call_setting(py::handle self, Setting kind, std::int64_t value) {
    if (Entry* entry = innermost(self, kind)) entry->value = value;
}

void remember_means(py::handle self, py::handle columns, py::handle means) {
    if (Entry* frame = innermost(self, Setting::call)) {
        frame->columns = glue::borrow(columns);
        frame->means = glue::borrow(means);
    }
}

std::pair<py::object, py::object> call_means(py::handle self) {
    const Entry* frame = innermost(self, Setting::call);
    if (frame && frame->means) return {frame->means, frame->columns};
    return {self.attr("mean_clm"), self.attr("mean_clm_index")};
}

}  // namespace vtl::mod::zirv_estimators
