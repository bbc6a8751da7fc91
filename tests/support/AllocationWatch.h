#pragma once

// Counts the heap allocations, reallocations and frees made by one thread while it watches. Link
// AllocationWatch.cpp into the test or benchmark program that needs it: it replaces the global operator
// new and delete and, outside sanitizer builds, interposes malloc, calloc, realloc, free and the aligned
// forms (JUCE's containers and MidiMessage use those, not operator new).

#include <atomic>
#include <cstdint>

namespace qtest
{
struct AllocationCounts
{
    int64_t allocations = 0;   // operator new, malloc, calloc, aligned allocations
    int64_t frees = 0;         // operator delete, free
    int64_t reallocations = 0; // realloc (of memory already held, or to a new size)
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

    // Whether malloc and its kin are counted too. Under AddressSanitizer or ThreadSanitizer the sanitizer
    // owns them, so only operator new and delete are counted there.
    static bool countsMalloc() noexcept;
};
} // namespace qtest
