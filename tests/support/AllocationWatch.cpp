/*
 * Counts heap calls by testing a thread-local flag and adding to three process-wide atomic
 * counters. Where malloc can be wrapped, the malloc family does the counting, and operator new and
 * delete reach it through std::malloc, posix_memalign and std::free. Elsewhere the operators count
 * for themselves, so one request is counted once in either build. An AllocationWatch object only
 * switches the flag, and the static methods read or clear the shared counters.
 */
#include "AllocationWatch.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QTEST_COUNT_MALLOC 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The feature test is nested because a preprocessor without __has_feature could not parse it
// beside the defined check.
#define QTEST_COUNT_MALLOC 0
#endif
#endif
#if ! defined(QTEST_COUNT_MALLOC) && defined(__GLIBC__)
// __GLIBC__ comes from the C library's own headers, so this test must stay below the includes.
#define QTEST_COUNT_MALLOC 1
#endif
#ifndef QTEST_COUNT_MALLOC
#define QTEST_COUNT_MALLOC 0
#endif

namespace
{
// Plain thread-local flag: no constructor, so reading it inside malloc never allocates.
thread_local bool watching = false;
// Shared by all threads although the flag is per thread, so the totals add up every watching
// thread. Relaxed order is enough because no other data depends on the counters.
std::atomic<int64_t> allocations { 0 };
std::atomic<int64_t> frees { 0 };
std::atomic<int64_t> reallocations { 0 };

void countAllocation() noexcept
{
    if (watching)
        allocations.fetch_add (1, std::memory_order_relaxed);
}

void countFree (void* p) noexcept
{
    // Freeing null releases nothing, so it is not counted.
    if (watching && p != nullptr)
        frees.fetch_add (1, std::memory_order_relaxed);
}
} // namespace

#if QTEST_COUNT_MALLOC
// glibc's own entry points: the wrappers below count, then hand over to them.
extern "C"
{
void* __libc_malloc (size_t);
void* __libc_calloc (size_t, size_t);
void* __libc_realloc (void*, size_t);
void __libc_free (void*);
void* __libc_memalign (size_t, size_t);

void* malloc (size_t size)
{
    countAllocation();
    return __libc_malloc (size);
}

void* calloc (size_t n, size_t size)
{
    countAllocation();
    return __libc_calloc (n, size);
}

void* realloc (void* p, size_t size)
{
    // Sorted by effect: realloc (nullptr, 64) adds an allocation, realloc (p, 0) a free, and
    // realloc (p, 128) a reallocation.
    if (p == nullptr)
        countAllocation();
    else if (size == 0)
        countFree (p);
    else if (watching)
        reallocations.fetch_add (1, std::memory_order_relaxed);
    return __libc_realloc (p, size);
}

void free (void* p)
{
    countFree (p);
    __libc_free (p);
}

void* memalign (size_t alignment, size_t size)
{
    countAllocation();
    return __libc_memalign (alignment, size);
}

void* aligned_alloc (size_t alignment, size_t size)
{
    countAllocation();
    return __libc_memalign (alignment, size);
}

int posix_memalign (void** out, size_t alignment, size_t size)
{
    // A power of two shares no bit with the number below it: 16 & 15 is 0, but 24 & 23 is 16, so
    // 24 is refused. Refused calls are not counted.
    if (alignment < sizeof (void*) || (alignment & (alignment - 1)) != 0)
        return 22; // EINVAL
    countAllocation();
    void* p = __libc_memalign (alignment, size);
    if (p == nullptr)
        return 12; // ENOMEM
    *out = p;
    return 0;
}
}
#endif

namespace
{
// operator new and delete go through malloc and free; they count themselves only where malloc is not counted.
void* countedAlloc (std::size_t size)
{
    if (! QTEST_COUNT_MALLOC)
        countAllocation();
    // malloc (0) may return null, which would look like exhausted memory here, so an empty request
    // asks for one byte.
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* countedAlignedAlloc (std::size_t size, std::align_val_t align)
{
    if (! QTEST_COUNT_MALLOC)
        countAllocation();
    void* p = nullptr;
    // posix_memalign refuses alignments below a pointer's size, so with 8-byte pointers a request
    // for 4 is raised to 8.
    if (posix_memalign (&p, std::max (sizeof (void*), (std::size_t) align), size == 0 ? 1 : size) == 0)
        return p;
    throw std::bad_alloc();
}

void countedFree (void* p) noexcept
{
    if (! QTEST_COUNT_MALLOC)
        countFree (p);
    // Memory from posix_memalign is also released with free, so this serves the plain and the
    // aligned deletes.
    std::free (p);
}
} // namespace

namespace qtest
{
// Earlier counts stay, so call resetCounts first to measure from zero. The flag is a bool, not a
// depth: keep one watch per thread and destroy it on the thread that made it.
AllocationWatch::AllocationWatch() { watching = true; }
AllocationWatch::~AllocationWatch() { watching = false; }

AllocationCounts AllocationWatch::counts() noexcept
{
    return { allocations.load(), frees.load(), reallocations.load() };
}

void AllocationWatch::resetCounts() noexcept
{
    allocations = 0;
    frees = 0;
    reallocations = 0;
}

bool AllocationWatch::countsMalloc() noexcept { return QTEST_COUNT_MALLOC != 0; }
} // namespace qtest

void* operator new (std::size_t size) { return countedAlloc (size); }
void* operator new[] (std::size_t size) { return countedAlloc (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept
{
    // The nothrow forms must report failure as null, so the exception ends here.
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
