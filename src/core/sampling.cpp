/*
 * Tallies each distinct value in a hash map, then scans the map for the highest count. Map order
 * is unspecified, so the stored first position settles ties.
 */
#include "sampling.hpp"

#include <unordered_map>
#include <utility>

namespace vtl::sampling {

Mode most_common(const std::int64_t* values, std::size_t n) {
    Mode mode;
    // value -> (count, first position)
    std::unordered_map<std::int64_t, std::pair<std::size_t, std::size_t>> counts;
    counts.reserve(n);
    // try_emplace leaves an existing entry untouched, so the first position survives repeats.
    for (std::size_t i = 0; i < n; ++i) ++counts.try_emplace(values[i], 0, i).first->second.first;
    std::size_t best_first = n;
    for (const auto& [value, stats] : counts) {
        const auto [count, first] = stats;
        if (count > mode.count || (count == mode.count && first < best_first)) {
            mode.value = value;
            mode.count = count;
            best_first = first;
        }
    }
    return mode;
}

}  // namespace vtl::sampling
