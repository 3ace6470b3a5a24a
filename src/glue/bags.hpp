// Lists of 2-D numeric arrays ("bags" of row vectors) read for the window-search kernels.
#pragma once

#include "glue.hpp"
#include "window_search.hpp"

#include <vector>

namespace glue {

struct BagList {
    std::vector<F64Array> arrays;  // keeps the buffers alive
    std::vector<vtl::window_search::Bag> bags;
};

// Every item of `items` as a C-contiguous float64 2-D array; `what` names the argument in errors.
BagList as_bags(py::handle items, const char* what);
// One 2-D array as a bag (the array must stay alive while the bag is used).
vtl::window_search::Bag bag_of(const F64Array& array);
// Rows first..last (both included) of a bag.
vtl::window_search::Bag row_range(const vtl::window_search::Bag& bag, std::size_t first, std::size_t last);

}  // namespace glue
