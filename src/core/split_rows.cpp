/*
 * Assigns row numbers to the training and test parts of folds by comparing each value with
 * inclusive bounds. Bounds equal to the missing marker are first rewritten into ranges nothing can
 * match, so the main loop needs no special case for them. The parts are tested independently, so a
 * row may land in both, in several folds or in none.
 */
#include "split_rows.hpp"

#include <limits>

namespace vtl::splits {

namespace {

// A range that no value satisfies (lo above hi) stands in for a range with a missing bound.
template <typename T>
FoldBounds<T> without_missing(FoldBounds<T> b, const std::optional<T>& missing) {
    if (!missing) return b;
    auto empty = [](T& lo, T& hi) {
        lo = std::numeric_limits<T>::max();
        // lowest(), not min(), because for double min() is the smallest positive normal value.
        hi = std::numeric_limits<T>::lowest();
    };
    // One missing bound empties its whole range, while the fold's other range stays usable.
    if (b.train_lo == *missing || b.train_hi == *missing) empty(b.train_lo, b.train_hi);
    if (b.test_lo == *missing || b.test_hi == *missing) empty(b.test_lo, b.test_hi);
    return b;
}

}  // namespace

template <typename T>
std::vector<FoldRows> select_fold_rows(const T* values, std::size_t n, const std::vector<FoldBounds<T>>& folds,
                                       std::optional<T> missing) {
    std::vector<FoldBounds<T>> bounds;
    bounds.reserve(folds.size());
    for (const auto& b : folds) bounds.push_back(without_missing(b, missing));
    std::vector<FoldRows> out(folds.size());
    // Rows form the outer loop, which makes each output list ascending without a sort.
    for (std::size_t i = 0; i < n; ++i) {
        const T v = values[i];
        // A marker can lie numerically inside a valid range: with missing = 5, the range 0 to 10
        // would otherwise select it.
        if (missing && v == *missing) continue;
        for (std::size_t f = 0; f < bounds.size(); ++f) {
            const auto& b = bounds[f];
            if (b.train_lo <= v && v <= b.train_hi) out[f].train.push_back(static_cast<std::int64_t>(i));
            if (b.test_lo <= v && v <= b.test_hi) out[f].test.push_back(static_cast<std::int64_t>(i));
        }
    }
    return out;
}

// The template body is visible only here, so each supported value type needs an instantiation
// matching the header's extern declaration.
template std::vector<FoldRows> select_fold_rows<double>(const double*, std::size_t, const std::vector<FoldBounds<double>>&,
                                                        std::optional<double>);
template std::vector<FoldRows> select_fold_rows<std::int64_t>(const std::int64_t*, std::size_t,
                                                              const std::vector<FoldBounds<std::int64_t>>&,
                                                              std::optional<std::int64_t>);
template std::vector<FoldRows> select_fold_rows<std::uint64_t>(const std::uint64_t*, std::size_t,
                                                               const std::vector<FoldBounds<std::uint64_t>>&,
                                                               std::optional<std::uint64_t>);

}  // namespace vtl::splits
