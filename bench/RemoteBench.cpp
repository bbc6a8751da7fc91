// Remote loops under load: processBlock with eight remote senders of sixteen one-bar parts playing, as a
// share of the block period, with the heap allocations and mutex locks made on the audio thread; and the
// message thread's cost of filing one received chunk and publishing the snapshot with those senders held.
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>

namespace
{
constexpr double rate = 48000.0;
constexpr int senders = 8;
constexpr int bars = 16;
constexpr int barFrames = 192000; // 8 beats at 120 BPM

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
        transport = &bench::installTransport (p);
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
        transport->deliverChunk (c);
    }

    void startAndRunUntil (OstinaroProcessor::Mode m)
    {
        transport->deliverControl (ControlChunkType::Start, 1);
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
    qtest::RecordingTransport* transport = nullptr;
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

    bench::resetCounts();
    double seconds = 0.0;
    int64_t blocks = 0;
    float level = 0.0f;
    for (auto _ : state)
    {
        seconds += bench::timeArmed ([&] { rig.processOne(); });
        ++blocks;
        level = std::max (level, rig.buffer.getMagnitude (0, blockSize));
    }
    state.counters["rt_pct"] = bench::realTimePercent (seconds, blocks, blockSize, rate);
    state.counters["allocs"] = (double) bench::allocations();
    state.counters["mutex_locks"] = (double) bench::mutexLocks.load();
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
    return bench::runBenchmarks (argc, argv, "remote_bench");
}
