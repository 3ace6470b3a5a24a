/*
 * Turns Python sequences of 2-D float arrays into pointer views for the kernels. The views own
 * nothing, so a bag is usable only while the array it was taken from is alive.
 */
#include "bags.hpp"

namespace glue {

vtl::window_search::Bag bag_of(const F64Array& array) {
    return {array.data(), static_cast<std::size_t>(array.shape(0)), static_cast<std::size_t>(array.shape(1))};
}

vtl::window_search::Bag row_range(const vtl::window_search::Bag& bag, std::size_t first, std::size_t last) {
    // Both ends count: rows 2 to 4 of a 3-column bag start 6 doubles in and make 3 rows.
    return {bag.data + first * bag.cols, last - first + 1, bag.cols};
}

BagList as_bags(py::handle items, const char* what) {
    BagList out;
    for (py::handle item : py::iter(items)) {
        F64Array arr = as_f64(item);
        if (arr.ndim() != 2) {
            raise(PyExc_ValueError, std::string("Every element of '") + what +
                                        "' must be a 2-D array of row vectors. Got an array with " +
                                        std::to_string(arr.ndim()) + " dimension(s) instead.");
        }
        out.arrays.push_back(std::move(arr));
    }
    for (const F64Array& arr : out.arrays) out.bags.push_back(bag_of(arr));
    return out;
}

}  // namespace glue
