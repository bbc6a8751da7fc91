/*
 * Replaces pthread_mutex_lock for the program it is linked into, and holds the benchmarks' shared
 * setup and main. Locks taken by an armed thread add to atomic totals, which resetCounts clears
 * along with the allocation counts; other threads go straight to the real lock.
 */
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <dlfcn.h>
#include <pthread.h>

namespace bench
{
thread_local bool hooksArmed = false;
std::atomic<int64_t> mutexLocks { 0 };
std::atomic<int64_t> mutexWaits { 0 };

void resetCounts() noexcept
{
    qtest::AllocationWatch::resetCounts();
    mutexLocks = 0;
    mutexWaits = 0;
}

qtest::RecordingTransport& installTransport (OstinaroProcessor& p)
{
    auto fake = std::make_unique<qtest::RecordingTransport>();
    // Taken before the move, which hands ownership away; the reference is good only while the
    // object lives.
    auto& ref = *fake;
    p.getNetEngine().setTransport (std::move (fake));
    return ref;
}

int runBenchmarks (int argc, char** argv, const char* scratchName, const std::function<void()>& atEnd)
{
    const auto scratch = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile (scratchName, "");
    scratch.createDirectory();
    // Set before JUCE starts and before a benchmark builds a processor, so later lookups see these
    // folders.
    setenv ("HOME", scratch.getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CONFIG_HOME", scratch.getChildFile (".config").getFullPathName().toRawUTF8(), 1);

    juce::ScopedJuceInitialiser_GUI juceInit;
    benchmark::Initialize (&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    if (atEnd)
        atEnd();
    benchmark::Shutdown();
    scratch.deleteRecursively();
    return 0;
}
} // namespace bench

// Allocations and frees are counted by tests/support/AllocationWatch.cpp, linked with this file.

// std::mutex goes through pthread_mutex_lock: a lock that cannot be taken at once is a wait.
extern "C" int pthread_mutex_lock (pthread_mutex_t* m)
{
    using LockFn = int (*) (pthread_mutex_t*);
    // RTLD_NEXT skips this definition; calling pthread_mutex_lock by name here would recurse
    // without end.
    static LockFn realLock = (LockFn) dlsym (RTLD_NEXT, "pthread_mutex_lock");
    static LockFn realTry = (LockFn) dlsym (RTLD_NEXT, "pthread_mutex_trylock");
    if (bench::hooksArmed)
    {
        bench::mutexLocks.fetch_add (1, std::memory_order_relaxed);
        // Success means the mutex is already held, so locking again would deadlock.
        if (realTry (m) == 0)
            return 0;
        bench::mutexWaits.fetch_add (1, std::memory_order_relaxed);
    }
    return realLock (m);
}
