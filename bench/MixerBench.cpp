// processBlock with eight strips (ducker on), four monitor-equaliser bands and four incoming live
// streams at 48 kHz, as a share of the block's real-time period, with the heap allocations, frees and
// mutex waits made on the driving thread.
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

namespace
{
// Builds a processor under a fixed, repeatable load, runs it until it is recording, then times
// block after block of it. Rig's constructor does the set-up and warm-up through processOne;
// benchMixer then repeats the same steps by hand so that only processBlock falls inside the timed
// call. The two share the processed counter, which feedLive compares with livePosition to decide
// when the senders owe more audio. Whoever processes a block must therefore call feedLive first
// and advance processed afterwards.
constexpr double rate = 48000.0;

struct Rig
{
    static constexpr int senders = 4;
    static constexpr int frameLength = 1920; // 40 ms frames from each sender

    Rig (int blockSize, bool sendToo)
        : block (blockSize), input (2, blockSize), buffer (2, blockSize)
    {
        transport = &bench::installTransport (p);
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
            // One bit per strip, so strip 0 gets mask 1, strip 3 gets 8 and strip 7 gets 128: no
            // two strips share a channel.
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
        // These ids, 100 to 103, must match the senderId values feedLive puts in its chunks, or
        // the volumes apply to other senders.
        for (int s = 0; s < senders; ++s)
            p.setRemoteSenderVolume (100u + (uint32_t) s, 0.7f);

        // The fixed seed gives the same noise in every run, so results can be compared; input
        // stays within ±0.25 and the live audio within ±0.1.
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
        transport->deliverControl (ControlChunkType::Start, 1);
        // The cap of 10,000 blocks ends the wait even if Record is never reached.
        for (int i = 0; i < 10000 && p.getDisplayMode() != OstinaroProcessor::Mode::Record; ++i)
            processOne();
        // Another 400 blocks, about 1.07 s of audio at 128 samples, run before benchMixer resets
        // the counts.
        for (int i = 0; i < 400; ++i)
            processOne();
    }

    ~Rig() { p.releaseResources(); }

    // The receiving thread's part: a frame from every sender each 40 ms of audio (not timed).
    void feedLive()
    {
        // Keeps the senders at least two frames (3840 samples) ahead of the processor. The first
        // call delivers two rounds; after one block of 128 the target is 3968, so a third round
        // takes livePosition to 5760, and the next is due once processed passes 1920.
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
                transport->deliverLive (c);
            }
            livePosition += frameLength;
        }
    }

    void processOne()
    {
        feedLive();
        // processBlock works in place, so the input is copied in afresh each time.
        for (int ch = 0; ch < 2; ++ch)
            buffer.copyFrom (ch, 0, input, ch, 0, block);
        midi.clear();
        p.processBlock (buffer, midi);
        processed += block;
    }

    OstinaroProcessor p;
    qtest::RecordingTransport* transport = nullptr;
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

    // Reset only after Rig is built, so its allocations and locks stay out of the results.
    bench::resetCounts();
    double seconds = 0.0;
    int64_t blocks = 0;

    for (auto _ : state)
    {
        rig.feedLive();
        for (int ch = 0; ch < 2; ++ch)
            rig.buffer.copyFrom (ch, 0, rig.input, ch, 0, blockSize);
        rig.midi.clear();
        seconds += bench::timeArmed ([&] { rig.p.processBlock (rig.buffer, rig.midi); });
        // Without this feedLive would see no progress and the live streams would run dry.
        rig.processed += blockSize;
        ++blocks;
    }

    state.counters["rt_pct"] = bench::realTimePercent (seconds, blocks, blockSize, rate);
    state.counters["allocs"] = (double) bench::allocations();
    state.counters["frees"] = (double) bench::frees();
    state.counters["mutex_locks"] = (double) bench::mutexLocks.load();
    state.counters["mutex_waits"] = (double) bench::mutexWaits.load();
    state.counters["live_streams"] = (double) rig.p.getLiveStreamCount();
    state.counters["live_dropped"] = (double) rig.p.getDroppedLiveChunkCount();
    state.counters["strips"] = (double) rig.p.getMixerStripCount();
}

void BM_MixerFull (benchmark::State& s) { benchMixer (s, false); }
void BM_MixerFullWithLiveSend (benchmark::State& s) { benchMixer (s, true); }
} // namespace

// A fixed iteration count keeps the totals comparable between runs: 20,000 blocks are about 53 s
// of audio at 128 samples and 213 s at 512.
BENCHMARK (BM_MixerFull)->Arg (128)->Arg (512)->Iterations (20000);
BENCHMARK (BM_MixerFullWithLiveSend)->Arg (128)->Iterations (20000);

int main (int argc, char** argv)
{
    return bench::runBenchmarks (argc, argv, "mixer_bench");
}
