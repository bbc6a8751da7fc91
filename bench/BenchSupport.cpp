#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <pthread.h>

namespace bench
{
thread_local bool hooksArmed = false;
std::atomic<int64_t> allocations { 0 };
std::atomic<int64_t> frees { 0 };
std::atomic<int64_t> mutexLocks { 0 };
std::atomic<int64_t> mutexWaits { 0 };

void resetCounts() noexcept
{
    allocations = 0;
    frees = 0;
    mutexLocks = 0;
    mutexWaits = 0;
}

qtest::RecordingTransport& installTransport (OstinaroProcessor& p)
{
    auto fake = std::make_unique<qtest::RecordingTransport>();
    auto& ref = *fake;
    p.getNetEngine().setTransport (std::move (fake));
    return ref;
}

int runBenchmarks (int argc, char** argv, const char* scratchName)
{
    const auto scratch = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile (scratchName, "");
    scratch.createDirectory();
    setenv ("HOME", scratch.getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CONFIG_HOME", scratch.getChildFile (".config").getFullPathName().toRawUTF8(), 1);

    juce::ScopedJuceInitialiser_GUI juceInit;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    scratch.deleteRecursively();
    return 0;
}
} // namespace bench

//==================================================================================================
// Counting hooks, armed only on the thread that drives processBlock.
namespace
{
void* countedAlloc (std::size_t size)
{
    if (bench::hooksArmed)
        bench::allocations.fetch_add (1, std::memory_order_relaxed);
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* countedAlignedAlloc (std::size_t size, std::align_val_t align)
{
    if (bench::hooksArmed)
        bench::allocations.fetch_add (1, std::memory_order_relaxed);
    void* p = nullptr;
    if (posix_memalign (&p, std::max (sizeof (void*), (std::size_t) align), size == 0 ? 1 : size) == 0)
        return p;
    throw std::bad_alloc();
}

void countedFree (void* p) noexcept
{
    if (bench::hooksArmed && p != nullptr)
        bench::frees.fetch_add (1, std::memory_order_relaxed);
    std::free (p);
}
} // namespace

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

// std::mutex goes through pthread_mutex_lock: a lock that cannot be taken at once is a wait.
extern "C" int pthread_mutex_lock (pthread_mutex_t* m)
{
    using LockFn = int (*) (pthread_mutex_t*);
    static LockFn realLock = (LockFn) dlsym (RTLD_NEXT, "pthread_mutex_lock");
    static LockFn realTry = (LockFn) dlsym (RTLD_NEXT, "pthread_mutex_trylock");
    if (bench::hooksArmed)
    {
        bench::mutexLocks.fetch_add (1, std::memory_order_relaxed);
        if (realTry (m) == 0)
            return 0;
        bench::mutexWaits.fetch_add (1, std::memory_order_relaxed);
    }
    return realLock (m);
}
