// Remote loops under load: processBlock with eight remote senders of sixteen one-bar parts playing, as a
// share of the block period, with the heap allocations and mutex locks made on the audio thread; and the
// message thread's cost of filing one received chunk and publishing the snapshot with those senders held.
#include "engine/OstinaroProcessor.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <dlfcn.h>
#include <new>
#include <pthread.h>

namespace
{
thread_local bool hooksArmed = false;
std::atomic<int64_t> allocations { 0 };
std::atomic<int64_t> mutexLocks { 0 };

void* countedAlloc (std::size_t size)
{
    if (hooksArmed)
        allocations.fetch_add (1, std::memory_order_relaxed);
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
} // namespace

void* operator new (std::size_t size) { return countedAlloc (size); }
void* operator new[] (std::size_t size) { return countedAlloc (size); }
void operator delete (void* p) noexcept { std::free (p); }
void operator delete[] (void* p) noexcept { std::free (p); }
void operator delete (void* p, std::size_t) noexcept { std::free (p); }
void operator delete[] (void* p, std::size_t) noexcept { std::free (p); }

extern "C" int pthread_mutex_lock (pthread_mutex_t* m)
{
    using LockFn = int (*) (pthread_mutex_t*);
    static LockFn realLock = (LockFn) dlsym (RTLD_NEXT, "pthread_mutex_lock");
    if (hooksArmed)
        mutexLocks.fetch_add (1, std::memory_order_relaxed);
    return realLock (m);
}

namespace
{
constexpr double rate = 48000.0;
constexpr int senders = 8;
constexpr int bars = 16;
constexpr int barFrames = 192000; // 8 beats at 120 BPM

class BenchTransport final : public ITransport
{
public:
    void setOnChunk (ChunkCallback cb) override { onChunk = std::move (cb); }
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
    ChunkCallback onChunk;
    ControlCallback onControl;
};

LoopChunk makeChunk (uint32_t sender, uint32_t part, uint32_t loopId)
{
    LoopChunk c;
    c.senderId = sender;
    c.loopId = loopId;
    c.part = part;
    c.partCount = bars;
    c.slot = (uint16_t) part;
    c.sampleRate = (uint32_t) rate;
    c.channels = 2;
    c.numFrames = barFrames;
    c.samples.resize ((size_t) barFrames * 2);
    for (size_t i = 0; i < c.samples.size(); ++i)
        c.samples[i] = 0.1f * (float) std::sin ((double) i * 0.001 * (sender + 1));
    return c;
}

struct Rig
{
    explicit Rig (int blockSize) : block (blockSize), buffer (2, blockSize)
    {
        auto t = std::make_unique<BenchTransport>();
        transport = t.get();
        p.getNetEngine().setTransport (std::move (t));
        p.setRecordBars (bars);
        p.setPlayLoops (8);
        p.setRateAndBufferSizeDetails (rate, blockSize);
        p.prepareToPlay (rate, blockSize);
        p.ensureSenderId();
        // The engine's incoming queue holds 64 chunks: file them a sender at a time.
        for (uint32_t s = 1; s <= senders; ++s)
        {
            for (uint32_t part = 0; part < bars; ++part)
                deliver (makeChunk (100 + s, part, 0));
            p.processIncomingChunks();
        }
    }

    ~Rig() { p.releaseResources(); }

    void deliver (const LoopChunk& c)
    {
        transport->onChunk (c);
    }

    void startAndRunUntil (OstinaroProcessor::Mode m)
    {
        ControlChunk c;
        c.senderId = 1;
        c.type = (uint8_t) ControlChunkType::Start;
        transport->onControl (c);
        for (int i = 0; i < 10000000 && p.getDisplayMode() != m; ++i)
            processOne();
    }

    void processOne()
    {
        buffer.clear();
        midi.clear();
        p.processBlock (buffer, midi);
    }

    OstinaroProcessor p;
    BenchTransport* transport = nullptr;
    int block;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
};

void BM_RemotePlayback (benchmark::State& state)
{
    const int blockSize = (int) state.range (0);
    Rig rig (blockSize);
    rig.startAndRunUntil (OstinaroProcessor::Mode::Playback);
    for (int i = 0; i < 64; ++i)
        rig.processOne();

    allocations = 0;
    mutexLocks = 0;
    double seconds = 0.0;
    int64_t blocks = 0;
    float level = 0.0f;
    for (auto _ : state)
    {
        const auto t0 = std::chrono::steady_clock::now();
        hooksArmed = true;
        rig.processOne();
        hooksArmed = false;
        seconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count();
        ++blocks;
        level = std::max (level, rig.buffer.getMagnitude (0, blockSize));
    }
    const double period = (double) blockSize / rate;
    state.counters["rt_pct"] = blocks > 0 ? seconds / (double) blocks / period * 100.0 : 0.0;
    state.counters["allocs"] = (double) allocations.load();
    state.counters["mutex_locks"] = (double) mutexLocks.load();
    state.counters["senders"] = (double) rig.p.getPublishedRemoteLoops()->size();
    state.counters["peak"] = level;
    state.counters["mode"] = (double) (int) rig.p.getDisplayMode();
}

// One chunk arrives (as the transport hands it over) and the timer files it and publishes.
void BM_IngestAndPublish (benchmark::State& state)
{
    Rig rig (128);
    uint32_t loopId = 1, part = 0, sender = 0;
    double seconds = 0.0;
    int64_t n = 0;
    for (auto _ : state)
    {
        state.PauseTiming();
        rig.deliver (makeChunk (101 + sender, part, loopId));
        sender = (sender + 1) % senders;
        if (sender == 0 && ++part == bars)
        {
            part = 0;
            ++loopId;
        }
        state.ResumeTiming();
        const auto t0 = std::chrono::steady_clock::now();
        rig.p.processIncomingChunks();
        seconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count();
        ++n;
    }
    state.counters["ms_per_chunk"] = n > 0 ? seconds / (double) n * 1000.0 : 0.0;
    state.counters["senders"] = (double) rig.p.getPublishedRemoteLoops()->size();
}
} // namespace

BENCHMARK (BM_RemotePlayback)->Arg (128)->Arg (512)->Iterations (20000)->Unit (benchmark::kMicrosecond);
BENCHMARK (BM_IngestAndPublish)->Iterations (400)->Unit (benchmark::kMillisecond);

int main (int argc, char** argv)
{
    const auto scratch = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("remote_bench", "");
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
