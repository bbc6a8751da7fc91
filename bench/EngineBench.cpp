// processBlock cost at 48 kHz in Idle, Record and Playback with the click on, as a share of the block's
// real-time period, with the heap allocations and mutex waits made on the driving thread.
#include "engine/OstinaroProcessor.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <pthread.h>

//==================================================================================================
// Counting hooks, armed only on the thread that drives processBlock.
namespace
{
thread_local bool hooksArmed = false;
std::atomic<int64_t> allocations { 0 };
std::atomic<int64_t> mutexLocks { 0 };
std::atomic<int64_t> mutexWaits { 0 };

void* countedAlloc (std::size_t size)
{
    if (hooksArmed)
        allocations.fetch_add (1, std::memory_order_relaxed);
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void* countedAlignedAlloc (std::size_t size, std::align_val_t align)
{
    if (hooksArmed)
        allocations.fetch_add (1, std::memory_order_relaxed);
    void* p = nullptr;
    if (posix_memalign (&p, std::max (sizeof (void*), (std::size_t) align), size == 0 ? 1 : size) == 0)
        return p;
    throw std::bad_alloc();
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
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }
void operator delete (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::align_val_t) noexcept { std::free (p); }
void operator delete (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t, std::align_val_t) noexcept { std::free (p); }

// std::mutex goes through pthread_mutex_lock: a lock that cannot be taken at once is a wait.
extern "C" int pthread_mutex_lock (pthread_mutex_t* m)
{
    using LockFn = int (*) (pthread_mutex_t*);
    static LockFn realLock = (LockFn) dlsym (RTLD_NEXT, "pthread_mutex_lock");
    static LockFn realTry = (LockFn) dlsym (RTLD_NEXT, "pthread_mutex_trylock");
    if (hooksArmed)
    {
        mutexLocks.fetch_add (1, std::memory_order_relaxed);
        if (realTry (m) == 0)
            return 0;
        mutexWaits.fetch_add (1, std::memory_order_relaxed);
    }
    return realLock (m);
}

//==================================================================================================
namespace
{
constexpr double rate = 48000.0;

// The session stand-in: nothing leaves the machine, controls are delivered by hand.
class BenchTransport final : public ITransport
{
public:
    void setOnChunk (ChunkCallback) override {}
    void setOnLiveChunk (ChunkCallback) override {}
    void setOnControl (ControlCallback cb) override { onControl = std::move (cb); }
    void setOnConnection (ConnectionCallback) override {}
    void setOnPeer (PeerCallback) override {}
    void setOnPeerList (PeerListCallback) override {}
    void setUseOpus (bool) override {}
    bool startServer (uint16_t, const std::string&) override { return true; }
    bool connectToServer (const std::string&, const std::string&, uint32_t, const std::string&, const std::string&) override { return true; }
    void stop() override {}
    bool sendChunk (const LoopChunk&) override { return true; }
    bool sendLiveChunk (const LoopChunk&) override { return true; }
    bool sendControl (const ControlChunk&) override { return true; }
    bool sendPeerUpdate (uint32_t, const std::string&, const std::string&) override { return true; }
    ControlCallback onControl;
};

enum class State
{
    Idle,
    Record,
    Playback
};

struct Rig
{
    Rig (int blockSize, State state)
        : block (blockSize), input (2, blockSize), buffer (2, blockSize)
    {
        auto fake = std::make_unique<BenchTransport>();
        transport = fake.get();
        p.getNetEngine().setTransport (std::move (fake));
        p.setRateAndBufferSizeDetails (rate, blockSize);
        p.prepareToPlay (rate, blockSize);
        p.ensureSenderId();
        p.setLocalChunkObserverForTesting ([this] (const LoopChunk&) { ++chunks; });

        juce::Random random (3);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                input.setSample (ch, i, random.nextFloat() * 0.5f - 0.25f);

        if (state == State::Record)
        {
            // A long continuous take: every bar a one-bar chunk leaves.
            p.setRecordBars (16);
            p.setPlayLoops (0);
            start();
            runUntil (OstinaroProcessor::Mode::Record);
        }
        else if (state == State::Playback)
        {
            p.setRecordBars (4);
            p.setPlayLoops (8);
            start();
            runUntil (OstinaroProcessor::Mode::Playback);
        }
        // Warm up so that every lazily sized buffer has its size.
        for (int i = 0; i < 64; ++i)
            processOne();
    }

    ~Rig() { p.releaseResources(); }

    void start()
    {
        ControlChunk c;
        c.senderId = 1;
        c.type = (uint8_t) ControlChunkType::Start;
        transport->onControl (c);
    }

    void runUntil (OstinaroProcessor::Mode m)
    {
        for (int i = 0; i < 100000 && p.getDisplayMode() != m; ++i)
            processOne();
    }

    void processOne()
    {
        for (int ch = 0; ch < 2; ++ch)
            buffer.copyFrom (ch, 0, input, ch, 0, block);
        midi.clear();
        p.processBlock (buffer, midi);
    }

    OstinaroProcessor p;
    BenchTransport* transport = nullptr;
    int block;
    juce::AudioBuffer<float> input, buffer;
    juce::MidiBuffer midi;
    int64_t chunks = 0;
};

void benchProcessBlock (benchmark::State& state, State which)
{
    const int blockSize = (int) state.range (0);
    Rig rig (blockSize, which);

    allocations = 0;
    mutexLocks = 0;
    mutexWaits = 0;
    int64_t allocationsAtHandOffs = 0;
    const int64_t chunksBefore = rig.chunks;
    double seconds = 0.0;
    int64_t blocks = 0;

    for (auto _ : state)
    {
        const auto allocsBefore = allocations.load();
        const auto chunkCount = rig.chunks;
        const auto t0 = std::chrono::steady_clock::now();
        hooksArmed = true;
        rig.processOne();
        hooksArmed = false;
        seconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count();
        ++blocks;
        if (rig.chunks != chunkCount)
            allocationsAtHandOffs += allocations.load() - allocsBefore;
    }

    const double period = (double) blockSize / rate;
    state.counters["rt_pct"] = blocks > 0 ? seconds / (double) blocks / period * 100.0 : 0.0;
    state.counters["allocs"] = (double) allocations.load();
    state.counters["allocs_off_handoff"] = (double) (allocations.load() - allocationsAtHandOffs);
    state.counters["chunks"] = (double) (rig.chunks - chunksBefore);
    state.counters["mutex_locks"] = (double) mutexLocks.load();
    state.counters["mutex_waits"] = (double) mutexWaits.load();
    state.counters["mode"] = (double) (int) rig.p.getDisplayMode();
}

void BM_Idle (benchmark::State& s) { benchProcessBlock (s, State::Idle); }
void BM_Record (benchmark::State& s) { benchProcessBlock (s, State::Record); }
void BM_Playback (benchmark::State& s) { benchProcessBlock (s, State::Playback); }
} // namespace

BENCHMARK (BM_Idle)->Arg (64)->Arg (128)->Arg (512)->Iterations (20000);
BENCHMARK (BM_Record)->Arg (64)->Arg (128)->Arg (512)->Iterations (20000);
BENCHMARK (BM_Playback)->Arg (64)->Arg (128)->Arg (512)->Iterations (20000);

int main (int argc, char** argv)
{
    // The processor writes its logs and settings into the user folders: keep them in a scratch place.
    const auto scratch = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("engine_bench", "");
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
