#include "AllocationWatch.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace
{
thread_local bool watching = false;
std::atomic<int64_t> allocations { 0 };
std::atomic<int64_t> frees { 0 };

void* countedAlloc (std::size_t size)
{
    if (watching)
        allocations.fetch_add (1, std::memory_order_relaxed);
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* countedAlignedAlloc (std::size_t size, std::align_val_t align)
{
    if (watching)
        allocations.fetch_add (1, std::memory_order_relaxed);
    void* p = nullptr;
    if (posix_memalign (&p, std::max (sizeof (void*), (std::size_t) align), size == 0 ? 1 : size) == 0)
        return p;
    throw std::bad_alloc();
}

void countedFree (void* p) noexcept
{
    if (watching && p != nullptr)
        frees.fetch_add (1, std::memory_order_relaxed);
    std::free (p);
}
} // namespace

namespace qtest
{
AllocationWatch::AllocationWatch() { watching = true; }
AllocationWatch::~AllocationWatch() { watching = false; }

AllocationCounts AllocationWatch::counts() noexcept
{
    return { allocations.load(), frees.load() };
}

void AllocationWatch::resetCounts() noexcept
{
    allocations = 0;
    frees = 0;
}
} // namespace qtest

void* operator new (std::size_t size) { return countedAlloc (size); }
void* operator new[] (std::size_t size) { return countedAlloc (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return countedAlloc (size); } catch (...) { return nullptr; }
}
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept
{
    try { return countedAlloc (size); } catch (...) { return nullptr; }
}
void* operator new (std::size_t size, std::align_val_t a) { return countedAlignedAlloc (size, a); }
void* operator new[] (std::size_t size, std::align_val_t a) { return countedAlignedAlloc (size, a); }
void operator delete (void* p) noexcept { countedFree (p); }
void operator delete[] (void* p) noexcept { countedFree (p); }
void operator delete (void* p, std::size_t) noexcept { countedFree (p); }
void operator delete[] (void* p, std::size_t) noexcept { countedFree (p); }
void operator delete (void* p, std::align_val_t) noexcept { countedFree (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { countedFree (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { countedFree (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { countedFree (p); }
