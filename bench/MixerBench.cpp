// processBlock with eight strips (ducker on), four monitor-equaliser bands and four incoming live
// streams at 48 kHz, as a share of the block's real-time period, with the heap allocations, frees and
// mutex waits made on the driving thread.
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
std::atomic<int64_t> frees { 0 };

void countedFree (void* p) noexcept
{
    if (hooksArmed && p != nullptr)
        frees.fetch_add (1, std::memory_order_relaxed);
    std::free (p);
}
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

// The session stand-in: live chunks are delivered by hand, nothing leaves the machine.
class BenchTransport final : public ITransport
{
public:
    void setOnChunk (ChunkCallback) override {}
    void setOnLiveChunk (ChunkCallback cb) override { onLive = std::move (cb); }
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
    ChunkCallback onLive;
    ControlCallback onControl;
};

struct Rig
{
    static constexpr int senders = 4;
    static constexpr int frameLength = 1920; // 40 ms frames from each sender

    Rig (int blockSize, bool sendToo)
        : block (blockSize), input (2, blockSize), buffer (2, blockSize)
    {
        auto fake = std::make_unique<BenchTransport>();
        transport = fake.get();
        p.getNetEngine().setTransport (std::move (fake));
        p.setRateAndBufferSizeDetails (rate, blockSize);
        p.prepareToPlay (rate, blockSize);
        p.ensureSenderId();
        p.setClickEnabled (false);

        while (p.getMixerStripCount() < 8)
            p.addMixerStrip();
        for (int s = 0; s < 8; ++s)
        {
            p.setMixerStripInputEnabled (s, true);
            p.setMixerStripModEnabled (s, true);
            p.setMixerStripModDepth (s, 0.8f);
            p.setMixerStripInputMono (s, s % 2 == 1);
            p.setMixerStripMidiChannelMask (s, (unsigned short) (1u << s));
        }
        p.setMixerStripSendLive (1, sendToo);
        p.liveMonitorEnabled.store (sendToo);
        for (int b = 0; b < 4; ++b)
        {
            p.setMonitorEqBandFreq (b, 200.0f * (float) (b + 1));
            p.setMonitorEqBandGainDb (b, b % 2 == 0 ? 6.0f : -6.0f);
            p.setMonitorEqBandEnabled (b, true);
        }
        p.setMonitorEqEnabled (true);
        for (int s = 0; s < senders; ++s)
            p.setRemoteSenderVolume (100u + (uint32_t) s, 0.7f);

        juce::Random random (3);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                input.setSample (ch, i, random.nextFloat() * 0.5f - 0.25f);
        liveSamples.resize ((size_t) frameLength * 2);
        for (auto& x : liveSamples)
            x = random.nextFloat() * 0.2f - 0.1f;

        // The ducker runs while the transport does: one long continuous take.
        p.setRecordBars (16);
        p.setPlayLoops (0);
        ControlChunk c;
        c.senderId = 1;
        c.type = (uint8_t) ControlChunkType::Start;
        transport->onControl (c);
        for (int i = 0; i < 10000 && p.getDisplayMode() != OstinaroProcessor::Mode::Record; ++i)
            processOne();
        for (int i = 0; i < 400; ++i)
            processOne();
    }

    ~Rig() { p.releaseResources(); }

    // The receiving thread's part: a frame from every sender each 40 ms of audio (not timed).
    void feedLive()
    {
        while (livePosition < processed + 2 * frameLength)
        {
            for (int s = 0; s < senders; ++s)
            {
                LoopChunk c;
                c.senderId = 100u + (uint32_t) s;
                c.sampleRate = 48000;
                c.channels = 2;
                c.numFrames = frameLength;
                c.startSample = (uint64_t) livePosition;
                c.samples = liveSamples;
                transport->onLive (c);
            }
            livePosition += frameLength;
        }
    }

    void processOne()
    {
        feedLive();
        for (int ch = 0; ch < 2; ++ch)
            buffer.copyFrom (ch, 0, input, ch, 0, block);
        midi.clear();
        p.processBlock (buffer, midi);
        processed += block;
    }

    OstinaroProcessor p;
    BenchTransport* transport = nullptr;
    int block;
    juce::AudioBuffer<float> input, buffer;
    juce::MidiBuffer midi;
    std::vector<float> liveSamples;
    int64_t livePosition = 0;
    int64_t processed = 0;
};

void benchMixer (benchmark::State& state, bool sendToo)
{
    const int blockSize = (int) state.range (0);
    Rig rig (blockSize, sendToo);

    allocations = 0;
    frees = 0;
    mutexLocks = 0;
    mutexWaits = 0;
    double seconds = 0.0;
    int64_t blocks = 0;

    for (auto _ : state)
    {
        rig.feedLive();
        for (int ch = 0; ch < 2; ++ch)
            rig.buffer.copyFrom (ch, 0, rig.input, ch, 0, blockSize);
        rig.midi.clear();
        const auto t0 = std::chrono::steady_clock::now();
        hooksArmed = true;
        rig.p.processBlock (rig.buffer, rig.midi);
        hooksArmed = false;
        seconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count();
        rig.processed += blockSize;
        ++blocks;
    }

    const double period = (double) blockSize / rate;
    state.counters["rt_pct"] = blocks > 0 ? seconds / (double) blocks / period * 100.0 : 0.0;
    state.counters["allocs"] = (double) allocations.load();
    state.counters["frees"] = (double) frees.load();
    state.counters["mutex_locks"] = (double) mutexLocks.load();
    state.counters["mutex_waits"] = (double) mutexWaits.load();
    state.counters["live_streams"] = (double) rig.p.getLiveStreamCount();
    state.counters["live_dropped"] = (double) rig.p.getDroppedLiveChunkCount();
    state.counters["strips"] = (double) rig.p.getMixerStripCount();
}

void BM_MixerFull (benchmark::State& s) { benchMixer (s, false); }
void BM_MixerFullWithLiveSend (benchmark::State& s) { benchMixer (s, true); }
} // namespace

BENCHMARK (BM_MixerFull)->Arg (128)->Arg (512)->Iterations (20000);
BENCHMARK (BM_MixerFullWithLiveSend)->Arg (128)->Iterations (20000);

int main (int argc, char** argv)
{
    // The processor writes its logs and settings into the user folders: keep them in a scratch place.
    const auto scratch = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("mixer_bench", "");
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
