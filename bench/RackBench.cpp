// processBlock at 48 kHz with eight strips, each hosting the project's VST3 gain plug-in in its rack, as a
// share of the block's real-time period, with the heap allocations, frees and mutex waits made on the
// driving thread (the hosted plug-ins' own work included).
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

namespace
{
constexpr double rate = 48000.0;

juce::File gainBundle()
{
    return juce::File (QS_TEST_GAIN_SO).getParentDirectory().getParentDirectory().getParentDirectory();
}

struct Rig
{
    Rig (int blockSize, bool withPlugins)
        : block (blockSize), input (2, blockSize), buffer (2, blockSize)
    {
        bench::installTransport (p);
        p.setRateAndBufferSizeDetails (rate, blockSize);
        p.prepareToPlay (rate, blockSize);
        p.setClickEnabled (false);
        while (p.getMixerStripCount() < 8)
            p.addMixerStrip();

        juce::VST3PluginFormat format;
        juce::OwnedArray<juce::PluginDescription> found;
        format.findAllTypesForFile (found, gainBundle().getFullPathName());
        for (int s = 0; s < 8; ++s)
        {
            p.setMixerStripInputEnabled (s, true);
            p.ensureHostRackStateLoaded (s);
            if (! withPlugins || found.isEmpty())
                continue;
            juce::String error;
            if (p.setHostedPlugin (s, 0, p.getFormatManager().createPluginInstance (*found[0], rate, blockSize, error)))
                ++hosted;
            p.setHostRackEnabled (s, true);
        }

        juce::Random random (3);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                input.setSample (ch, i, random.nextFloat() * 0.5f - 0.25f);
        for (int i = 0; i < 400; ++i)
            processOne();
    }

    ~Rig() { p.releaseResources(); }

    void processOne() { bench::processInput (p, input, buffer, midi); }

    OstinaroProcessor p;
    int block;
    int hosted = 0;
    juce::AudioBuffer<float> input, buffer;
    juce::MidiBuffer midi;
};

void benchRacks (benchmark::State& state, bool withPlugins)
{
    const int blockSize = (int) state.range (0);
    Rig rig (blockSize, withPlugins);

    bench::resetCounts();
    double seconds = 0.0;
    int64_t blocks = 0;
    for (auto _ : state)
    {
        for (int ch = 0; ch < 2; ++ch)
            rig.buffer.copyFrom (ch, 0, rig.input, ch, 0, blockSize);
        rig.midi.clear();
        seconds += bench::timeArmed ([&] { rig.p.processBlock (rig.buffer, rig.midi); });
        ++blocks;
    }

    state.counters["rt_pct"] = bench::realTimePercent (seconds, blocks, blockSize, rate);
    state.counters["allocs"] = (double) bench::allocations();
    state.counters["frees"] = (double) bench::frees();
    state.counters["mutex_waits"] = (double) bench::mutexWaits.load();
    state.counters["hosted"] = (double) rig.hosted;
}

void BM_EightStripRacks (benchmark::State& s) { benchRacks (s, true); }
void BM_EightStripsNoPlugins (benchmark::State& s) { benchRacks (s, false); }
} // namespace

BENCHMARK (BM_EightStripRacks)->Arg (128)->Iterations (20000);
BENCHMARK (BM_EightStripsNoPlugins)->Arg (128)->Iterations (20000);

int main (int argc, char** argv)
{
    return bench::runBenchmarks (argc, argv, "quillmere-rack-bench");
}
