#pragma once

// Counts the heap allocations and frees made by one thread while it watches (global operator new and
// delete are replaced in AllocationWatch.cpp; link it into the test or benchmark program that needs it).

#include <atomic>
#include <cstdint>

namespace qtest
{
struct AllocationCounts
{
    int64_t allocations = 0;
    int64_t frees = 0;
};

// Counts on the constructing thread until destroyed.
class AllocationWatch
{
public:
    AllocationWatch();
    ~AllocationWatch();
    AllocationWatch (const AllocationWatch&) = delete;
    AllocationWatch& operator= (const AllocationWatch&) = delete;

    // What watching threads allocated and freed so far (while a watch was open on them).
    static AllocationCounts counts() noexcept;
    static void resetCounts() noexcept;
};
} // namespace qtest
