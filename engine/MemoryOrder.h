#pragma once

#include <atomic>

// Counters, meters and flags that only report (they hand over no other data) are read and written relaxed.
inline constexpr auto relaxed = std::memory_order_relaxed;
