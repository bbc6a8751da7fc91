// processBlock cost at 48 kHz in Idle, Record and Playback with the click on, as a share of the block's
// real-time period, with the heap allocations and mutex waits made on the driving thread; and the per-block
// distribution of thread CPU time (p50, p99, p99.9, max) over continuous takes that hand off one-, two- and four-bar parts
// while the network engine's threads run, with the allocations and frees after warm-up.
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <vector>

namespace
{
constexpr double rate = 48000.0;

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
        transport = &bench::installTransport (p);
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
        transport->deliverControl (ControlChunkType::Start, 1);
    }

    void runUntil (OstinaroProcessor::Mode m)
    {
        for (int i = 0; i < 100000 && p.getDisplayMode() != m; ++i)
            processOne();
    }

    void processOne() { bench::processInput (p, input, buffer, midi); }

    OstinaroProcessor p;
    qtest::RecordingTransport* transport = nullptr;
    int block;
    juce::AudioBuffer<float> input, buffer;
    juce::MidiBuffer midi;
    int64_t chunks = 0;
};

void benchProcessBlock (benchmark::State& state, State which)
{
    const int blockSize = (int) state.range (0);
    Rig rig (blockSize, which);

    bench::resetCounts();
    int64_t allocationsAtHandOffs = 0;
    const int64_t chunksBefore = rig.chunks;
    double seconds = 0.0;
    int64_t blocks = 0;

    for (auto _ : state)
    {
        const auto allocsBefore = bench::allocations();
        const auto chunkCount = rig.chunks;
        seconds += bench::timeArmed ([&] { rig.processOne(); });
        ++blocks;
        if (rig.chunks != chunkCount)
            allocationsAtHandOffs += bench::allocations() - allocsBefore;
    }

    state.counters["rt_pct"] = bench::realTimePercent (seconds, blocks, blockSize, rate);
    state.counters["allocs"] = (double) bench::allocations();
    state.counters["allocs_off_handoff"] = (double) (bench::allocations() - allocationsAtHandOffs);
    state.counters["chunks"] = (double) (rig.chunks - chunksBefore);
    state.counters["mutex_locks"] = (double) bench::mutexLocks.load();
    state.counters["mutex_waits"] = (double) bench::mutexWaits.load();
    state.counters["mode"] = (double) (int) rig.p.getDisplayMode();
}

// Per-block times of takes that hand a part over every one, two or four bars (argument), at 128 samples.
void BM_RecordHandOffDistribution (benchmark::State& state)
{
    constexpr int blockSize = 128;
    const int chunkBars = (int) state.range (0);
    Rig rig (blockSize, State::Idle);
    rig.p.getNetEngine().startAsServer (0, "bench"); // the engine's threads run and send into the stand-in
    rig.p.setCyclicChunkBars (chunkBars);
    rig.p.setBeatsPerBar (4);
    rig.p.setRecordBars (8);
    rig.p.setPlayLoops (0);
    rig.start();
    rig.runUntil (OstinaroProcessor::Mode::Record);
    // Warm-up: the first part of the take has left.
    const auto first = rig.chunks;
    for (int i = 0; i < 400000 && rig.chunks == first; ++i)
        rig.processOne();

    std::vector<double> blockSeconds;
    blockSeconds.reserve (1 << 20);
    std::vector<double> handOffSeconds;
    handOffSeconds.reserve (4096);
    bench::resetCounts();
    const int64_t chunksBefore = rig.chunks;
    // Thread CPU time, as a block costs it: on a busy machine the wall clock mostly measures preemption
    // (its maximum is reported beside).
    const auto threadSeconds = [] {
        timespec t {};
        clock_gettime (CLOCK_THREAD_CPUTIME_ID, &t);
        return (double) t.tv_sec + (double) t.tv_nsec * 1e-9;
    };
    double wallMax = 0.0;
    for (auto _ : state)
    {
        const double c0 = threadSeconds();
        wallMax = std::max (wallMax, bench::timeArmed ([&] { rig.processOne(); }));
        blockSeconds.push_back (threadSeconds() - c0);
    }

    const double period = (double) blockSize / rate;
    std::sort (blockSeconds.begin(), blockSeconds.end());
    const auto at = [&] (double q) {
        return blockSeconds[std::min (blockSeconds.size() - 1, (size_t) std::ceil (q * (double) blockSeconds.size()) - 1)] / period * 100.0;
    };
    state.counters["p50_pct"] = at (0.50);
    state.counters["p99_pct"] = at (0.99);
    state.counters["p999_pct"] = at (0.999);
    state.counters["max_pct"] = blockSeconds.back() / period * 100.0;
    state.counters["wall_max_pct"] = wallMax / period * 100.0;
    state.counters["allocs"] = (double) bench::allocations();
    state.counters["frees"] = (double) bench::frees();
    state.counters["mutex_waits"] = (double) bench::mutexWaits.load();
    rig.p.waitForLocalChunksForTesting();
    state.counters["chunks"] = (double) (rig.chunks - chunksBefore);
    rig.p.getNetEngine().stop();
}

void BM_Idle (benchmark::State& s) { benchProcessBlock (s, State::Idle); }
void BM_Record (benchmark::State& s) { benchProcessBlock (s, State::Record); }
void BM_Playback (benchmark::State& s) { benchProcessBlock (s, State::Playback); }
} // namespace

BENCHMARK (BM_Idle)->Arg (64)->Arg (128)->Arg (512)->Iterations (20000);
BENCHMARK (BM_Record)->Arg (64)->Arg (128)->Arg (512)->Iterations (20000);
BENCHMARK (BM_Playback)->Arg (64)->Arg (128)->Arg (512)->Iterations (20000);
// Eight bars of four beats at 120 BPM are 6000 blocks: 36000 blocks cover six takes and their phase ends.
BENCHMARK (BM_RecordHandOffDistribution)->ArgName ("chunk_bars")->Arg (1)->Arg (2)->Arg (4)->Iterations (36000);

int main (int argc, char** argv)
{
    return bench::runBenchmarks (argc, argv, "engine_bench");
}
