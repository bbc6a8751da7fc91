// The LED feedback's two sides: the audio block's copy of a published LED buffer to the host's MIDI output
// (the 1,536-message all-off, the largest there is), with the allocations and mutex locks it makes on the
// audio thread; and one tick of the LED timer (compose, then send to two controllers with their binding LEDs
// redrawn in full), on the message thread.
#include "BenchSupport.h"

#include "midi/MidiDeviceEnvironment.h"

#include <benchmark/benchmark.h>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;

// Controllers that take every block and drop it.
class NullDevices final : public MidiDeviceEnvironment
{
public:
    NullDevices()
    {
        inputs.add ({ "APC Key 25 mk2", "in:a" });
        inputs.add ({ "APC MINI", "in:b" });
        outputs.add ({ "APC Key 25 mk2", "out:a" });
        outputs.add ({ "APC MINI", "out:b" });
    }
    juce::Array<juce::MidiDeviceInfo> getAvailableInputs() const override { return inputs; }
    juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() const override { return outputs; }
    std::unique_ptr<LedOutput> openOutput (const juce::String&) override { return std::make_unique<Sink>(); }

    static inline std::atomic<int64_t> messages { 0 };

private:
    struct Sink final : LedOutput
    {
        void sendBlockOfMessagesNow (const juce::MidiBuffer& b) override { messages += b.getNumEvents(); }
    };
    juce::Array<juce::MidiDeviceInfo> inputs, outputs;
};

// Reaches the all-off request, which only a new prepareToPlay or a newly opened output raises otherwise.
struct LedProcessor : OstinaroProcessor
{
    void requestAllOff() { leds.allOffRequested = true; }
};

void BM_LedHostCopyOfAllOff (benchmark::State& state)
{
    LedProcessor p;
    bench::installTransport (p);
    p.setRateAndBufferSizeDetails (rate, blockSize);
    p.prepareToPlay (rate, blockSize);
    juce::MidiBuffer out;

    bench::resetCounts();
    double seconds = 0.0;
    int64_t copies = 0, events = 0;
    for (auto _ : state)
    {
        p.requestAllOff();
        p.rebuildLedBuffer();
        out.clear(); // a host keeps its buffer: the capacity stays after the first block
        seconds += bench::timeArmed ([&] { p.appendLedMessages (out, blockSize); });
        events += out.getNumEvents();
        ++copies;
    }
    state.counters["us_per_copy"] = copies > 0 ? seconds / (double) copies * 1e6 : 0.0;
    state.counters["events_per_copy"] = copies > 0 ? (double) events / (double) copies : 0.0;
    state.counters["rt_pct"] = bench::realTimePercent (seconds, copies, blockSize, rate);
    state.counters["allocs"] = (double) bench::allocations();
    state.counters["mutex_locks"] = (double) bench::mutexLocks.load();
    p.releaseResources();
}

void BM_LedTimerTickTwoControllers (benchmark::State& state)
{
    OstinaroProcessor p;
    auto* transport = &bench::installTransport (p);
    p.setMidiDeviceEnvironment (std::make_shared<NullDevices>());
    {
        const std::lock_guard<std::mutex> lock (p.midiBindingsMutex);
        p.enabledMidiOutputIds = { "out:a", "out:b" };
    }
    p.setRateAndBufferSizeDetails (rate, blockSize);
    p.prepareToPlay (rate, blockSize);
    p.ensureSenderId();

    // Twelve lit targets with a pad on each controller, and the transport running.
    int note = 0;
    for (int t = OstinaroProcessor::Start; t <= OstinaroProcessor::DrumPatternNext; ++t)
        for (const char* device : { "in:a", "in:b" })
        {
            OstinaroProcessor::MidiBinding b;
            b.type = OstinaroProcessor::MidiBindingNote;
            b.channel = 1;
            b.number = 64 + note++ % 40;
            b.deviceId = device;
            p.applyLearnBinding (b, (OstinaroProcessor::MidiLearnTarget) t);
        }
    juce::AudioBuffer<float> audio (2, blockSize);
    juce::MidiBuffer midi;
    transport->deliverControl (ControlChunkType::Start, 1);
    for (int i = 0; i < 2000 && ! p.isTransportActive(); ++i)
    {
        audio.clear();
        p.processBlock (audio, midi);
    }

    double seconds = 0.0;
    int64_t ticks = 0;
    NullDevices::messages = 0;
    for (auto _ : state)
    {
        audio.clear();
        p.processBlock (audio, midi); // the meters move
        p.ledRefreshRequested = true; // every binding LED resent: the most a tick sends
        const auto t0 = std::chrono::steady_clock::now();
        p.rebuildLedBuffer();
        p.flushLedOutput();
        seconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count();
        ++ticks;
    }
    state.counters["us_per_tick"] = ticks > 0 ? seconds / (double) ticks * 1e6 : 0.0;
    state.counters["messages_per_tick"] = ticks > 0 ? (double) NullDevices::messages.load() / (double) ticks : 0.0;
    p.releaseResources();
}
} // namespace

BENCHMARK (BM_LedHostCopyOfAllOff)->Iterations (5000);
BENCHMARK (BM_LedTimerTickTwoControllers)->Iterations (3000);

int main (int argc, char** argv)
{
    return bench::runBenchmarks (argc, argv, "led_bench");
}
