// Row selection of time-based cross-validation folds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace vtl::splits {

// Inclusive value ranges of one fold's training and test part.
template <typename T>
struct FoldBounds {
    T train_lo, train_hi, test_lo, test_hi;
};

struct FoldRows {
    std::vector<std::int64_t> train, test;
};

// For each fold, the rows i with lo <= values[i] <= hi for its training and its test range, ascending,
// found in one pass over the rows (numpy: intersect1d(where(v >= lo), where(v <= hi)) per range).
// Comparisons follow IEEE rules, so NaN matches nothing; for integer-coded times `missing` (NaT)
// matches nothing either, as a value or as a bound.
template <typename T>
std::vector<FoldRows> select_fold_rows(const T* values, std::size_t n, const std::vector<FoldBounds<T>>& folds,
                                       std::optional<T> missing = std::nullopt);

extern template std::vector<FoldRows> select_fold_rows<double>(const double*, std::size_t,
                                                               const std::vector<FoldBounds<double>>&,
                                                               std::optional<double>);
extern template std::vector<FoldRows> select_fold_rows<std::int64_t>(const std::int64_t*, std::size_t,
                                                                     const std::vector<FoldBounds<std::int64_t>>&,
                                                                     std::optional<std::int64_t>);
extern template std::vector<FoldRows> select_fold_rows<std::uint64_t>(const std::uint64_t*, std::size_t,
                                                                      const std::vector<FoldBounds<std::uint64_t>>&,
                                                                      std::optional<std::uint64_t>);

}  // namespace vtl::splits
