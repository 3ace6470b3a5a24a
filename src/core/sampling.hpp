// Sampling-interval statistics of a time column.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vtl::sampling {

// The most common of `n` values (sampling intervals) and how often it occurs; among equally common
// values the one seen first wins, as a stable sort by count would order them.
struct Mode {
    std::int64_t value = 0;
    std::size_t count = 0;
};

Mode most_common(const std::int64_t* values, std::size_t n);

}  // namespace vtl::sampling
