// Lists of 2-D numeric arrays ("bags" of row vectors) read for the window-search kernels, shared by
// the alert-window kernels module and the window-embedding ranker.
#pragma once

#include "glue.hpp"
#include "window_search.hpp"

#include <string>
#include <vector>

namespace vtl::mod::window_bags {

namespace py = pybind11;

struct BagList {
    std::vector<glue::F64Array> arrays;  // keeps the buffers alive
    std::vector<vtl::window_search::Bag> bags;
};

// One 2-D array as a bag (the array must stay alive while the bag is used).
inline vtl::window_search::Bag bag_of(const glue::F64Array& array) {
    return {array.data(), static_cast<std::size_t>(array.shape(0)), static_cast<std::size_t>(array.shape(1))};
}

// Rows first..last (both included) of a bag.
inline vtl::window_search::Bag row_range(const vtl::window_search::Bag& bag, std::size_t first, std::size_t last) {
    return {bag.data + first * bag.cols, last - first + 1, bag.cols};
}

// Every item of `items` as a C-contiguous float64 2-D array; `what` names the argument in errors.
inline BagList as_bags(py::handle items, const char* what) {
    BagList out;
    for (py::handle item : py::iter(items)) {
        glue::F64Array arr = glue::as_f64(item);
        if (arr.ndim() != 2) {
            glue::raise(PyExc_ValueError, std::string("Every element of '") + what +
                                              "' must be a 2-D array of row vectors. Got an array with " +
                                              std::to_string(arr.ndim()) + " dimension(s) instead.");
        }
        out.arrays.push_back(std::move(arr));
    }
    for (const glue::F64Array& arr : out.arrays) out.bags.push_back(bag_of(arr));
    return out;
}

}  // namespace vtl::mod::window_bags
