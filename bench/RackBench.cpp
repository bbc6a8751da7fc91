// processBlock at 48 kHz with eight strips, each hosting the project's VST3 gain plug-in in its rack, as a
// share of the block's real-time period, with the heap allocations, frees and mutex waits made on the
// driving thread (the hosted plug-ins' own work included). And the time a strip's removal spends on its rack
// on the message thread.
#include "BenchSupport.h"

#include <benchmark/benchmark.h>

#include <chrono>

namespace
{
constexpr double rate = 48000.0;

// An instance of one of the project's VST3 test plug-ins, from the path of its library inside its bundle; null
// when it cannot be made.
std::unique_ptr<juce::AudioPluginInstance> createTestPlugin (juce::AudioPluginFormatManager& formats, const char* library, int blockSize)
{
    const auto bundle = juce::File (library).getParentDirectory().getParentDirectory().getParentDirectory();
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundle.getFullPathName());
    juce::String error;
    return found.isEmpty() ? nullptr : formats.createPluginInstance (*found[0], rate, blockSize, error);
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

        for (int s = 0; s < 8; ++s)
        {
            p.setMixerStripInputEnabled (s, true);
            p.ensureHostRackStateLoaded (s);
            if (! withPlugins)
                continue;
            auto gain = createTestPlugin (p.getFormatManager(), QS_TEST_GAIN_SO, blockSize);
            if (gain != nullptr && p.setHostedPlugin (s, 0, std::move (gain)))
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

// What a strip's removal does to its rack on the message thread, per removal: the project's VST3 instrument
// holds a key under the sustain pedal and rings through the project's VST3 echo (whose repeats would last over
// a second); the rack hands them their releases and resets them. The key is struck again between removals,
// untimed.
void BM_RemovedStripRackRelease (benchmark::State& state)
{
    const int blockSize = (int) state.range (0);
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    PluginRack rack;
    rack.prepareToPlay (rate, blockSize, 2, 2);
    rack.setEnabled (true);
    int hosted = 0;
    for (const auto* library : { QS_TEST_DRUMS_SO, QS_TEST_ECHO_SO })
        if (rack.setPlugin (hosted, createTestPlugin (formats, library, blockSize), rate, blockSize, 2, 2) && rack.hasPlugin (hosted))
            ++hosted;

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    for (auto _ : state)
    {
        midi.clear();
        midi.addEvent (juce::MidiMessage::noteOn (10, 40, (juce::uint8) 100), 0);
        midi.addEvent (juce::MidiMessage::controllerEvent (10, 64, 127), 0);
        buffer.clear();
        rack.processBlock (buffer, midi);
        const auto t0 = std::chrono::steady_clock::now();
        rack.releaseAndReset();
        state.SetIterationTime (std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["hosted"] = (double) hosted;
}
} // namespace

BENCHMARK (BM_EightStripRacks)->Arg (128)->Iterations (20000);
BENCHMARK (BM_EightStripsNoPlugins)->Arg (128)->Iterations (20000);
BENCHMARK (BM_RemovedStripRackRelease)->Arg (128)->Arg (512)->Iterations (200)->UseManualTime()->Unit (benchmark::kMicrosecond);

int main (int argc, char** argv)
{
    return bench::runBenchmarks (argc, argv, "quillmere-rack-bench");
}
