// processBlock at 48 kHz, 512 samples, with device MIDI going through the bindings: the block time as a
// share of the block's real-time period (p50, p99, max over the measured blocks), with the heap
// allocations, frees and mutex locks made on the driving (audio) thread. Scenarios: no MIDI; one device
// sending 64 messages per block; eight devices sending 256 each against 300 bindings and 16 modifiers (also
// with a second thread holding the bindings mutex for 100 ms at a time); a learn armed.
#include "BenchSupport.h"
#include "midi/MidiControlState.h"
#include "midi/MidiSplitProcessor.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;
using P = OstinaroProcessor;

struct Scenario
{
    int devices = 0;
    int messagesPerDevice = 0;
    int bindings = 0;
    int modifiers = 0;
    bool learn = false;
    bool contention = false;
};

struct Rig
{
    explicit Rig (const Scenario& s) : scenario (s), buffer (2, blockSize)
    {
        bench::prepareWithEightStrips (p, rate, blockSize);

        juce::Random random (7);
        const P::MidiLearnTarget targets[] = { P::Start, P::Stop, P::ClickVolume, P::ClickToggle, P::Demo, P::TapTempo,
                                               P::DrumEnable, P::BeatsPerBar, P::RecordBars, P::Bpm, P::CountInBeats,
                                               P::ArrangementFill, P::StripModDepth, P::StripMonitorLevel, P::HostedSlotBypass };
        {
            const std::lock_guard<std::mutex> lock (p.midiBindingsMutex);
            for (int i = 0; i < s.bindings; ++i)
            {
                P::MidiBinding b;
                b.type = random.nextBool() ? P::MidiBindingNote : P::MidiBindingCc;
                b.channel = 1 + random.nextInt (16);
                b.number = random.nextInt (128);
                b.deviceId = i % 3 == 0 ? deviceName (random.nextInt (8)) : juce::String();
                const auto t = targets[random.nextInt ((int) std::size (targets))];
                p.getBindingListLocked (t, random.nextInt (8), random.nextInt (4))->push_back (b);
            }
            p.midiControl->publishLocked();
        }
        for (int i = 0; i < s.modifiers; ++i)
            p.addMidiModifier ({ (P::MidiModifierType) random.nextInt (3), 1 + random.nextInt (16), random.nextInt (128),
                                 (P::MidiModifierType) random.nextInt (3), 1 + random.nextInt (16), random.nextInt (128) });

        for (int d = 0; d < s.devices; ++d)
        {
            juce::MidiBuffer events;
            for (int m = 0; m < s.messagesPerDevice; ++m)
            {
                const int ch = 1 + random.nextInt (16), n = random.nextInt (128), v = random.nextInt (128);
                switch (random.nextInt (4))
                {
                    case 0: events.addEvent (juce::MidiMessage::noteOn (ch, n, (juce::uint8) juce::jmax (1, v)), 0); break;
                    case 1: events.addEvent (juce::MidiMessage::noteOff (ch, n), 0); break;
                    case 2: events.addEvent (juce::MidiMessage::controllerEvent (ch, n, v), 0); break;
                    default: events.addEvent (juce::MidiMessage::pitchWheel (ch, v * 128), 0); break;
                }
            }
            perDevice.push_back (std::move (events));
        }
        times.reserve (1 << 16);
    }

    ~Rig() { p.releaseResources(); }

    static juce::String deviceName (int d) { return "device " + juce::String (d); }

    // The input threads' and the message thread's part of a block (not timed): queue the MIDI, re-arm the
    // learn, take the queued actions out of the ring (as the drain does, without running them).
    void feed()
    {
        for (size_t d = 0; d < perDevice.size(); ++d)
            p.addExternalMidi (deviceName ((int) d), perDevice[d]);
        if (scenario.learn)
            p.beginMidiLearn (P::Start);
        auto& mc = *p.midiControl;
        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        mc.actionFifo.prepareToRead (MidiControlState::actionSlots, start1, size1, start2, size2);
        for (int i = 0; i < size1 + size2; ++i)
        {
            auto& a = mc.actions[(size_t) (i < size1 ? start1 + i : start2 + i - size1)];
            a.binding = {};
            a.deviceId = {};
        }
        mc.actionFifo.finishedRead (size1 + size2);
    }

    double processOne()
    {
        feed();
        buffer.clear();
        midi.clear();
        return bench::timeArmed ([&] { p.processBlock (buffer, midi); });
    }

    Scenario scenario;
    P p;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    std::vector<juce::MidiBuffer> perDevice;
    std::vector<double> times;
};

void benchMidi (benchmark::State& state, Scenario scenario)
{
    Rig rig (scenario);
    for (int i = 0; i < 200; ++i) // warm-up: every buffer reaches its working size
        rig.processOne();

    std::atomic<bool> stop { false };
    std::thread holder;
    if (scenario.contention)
        holder = std::thread ([&] {
            while (! stop.load())
            {
                {
                    const std::lock_guard<std::mutex> lock (rig.p.midiBindingsMutex);
                    std::this_thread::sleep_for (std::chrono::milliseconds (100));
                }
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        });

    bench::resetCounts();
    for (auto _ : state)
        rig.times.push_back (rig.processOne());
    stop = true;
    if (holder.joinable())
        holder.join();

    bench::setBlockShareCounters (state, rig.times, (double) blockSize / rate);
    state.counters["allocs"] = (double) bench::allocations();
    state.counters["frees"] = (double) bench::frees();
    state.counters["mutex_locks"] = (double) bench::mutexLocks.load();
    state.counters["mutex_waits"] = (double) bench::mutexWaits.load();
}

void BM_MidiNone (benchmark::State& s) { benchMidi (s, {}); }
void BM_MidiOneDevice64 (benchmark::State& s) { benchMidi (s, { 1, 64, 30, 0, false, false }); }
void BM_MidiEightDevices256 (benchmark::State& s) { benchMidi (s, { 8, 256, 300, 16, false, false }); }
void BM_MidiEightDevices256Contended (benchmark::State& s) { benchMidi (s, { 8, 256, 300, 16, false, true }); }
void BM_MidiLearnArmed (benchmark::State& s) { benchMidi (s, { 1, 64, 30, 0, true, false }); }

// The split transformer alone: one call on 256 note-ons and controllers, split on with a shaped curve.
void BM_SplitProcess256 (benchmark::State& s)
{
    MidiSplitSettings settings;
    settings.enabled = true;
    settings.inputChannel = 0;
    settings.curveY = { 0.0f, 0.2f, 0.8f, 1.0f };
    juce::MidiBuffer source;
    for (int i = 0; i < 256; ++i)
        source.addEvent (i % 4 == 0 ? juce::MidiMessage::controllerEvent (1, 64, i % 128)
                                    : juce::MidiMessage::noteOn (1, 20 + i % 90, (juce::uint8) (1 + i % 126)), i);
    juce::MidiBuffer work;
    for (auto _ : s)
    {
        work = source;
        MidiSplitProcessor::process (work, settings);
        benchmark::DoNotOptimize (work.data.size());
    }
}
} // namespace

BENCHMARK (BM_SplitProcess256);
BENCHMARK (BM_MidiNone)->Iterations (5000);
BENCHMARK (BM_MidiOneDevice64)->Iterations (5000);
BENCHMARK (BM_MidiEightDevices256)->Iterations (5000);
BENCHMARK (BM_MidiEightDevices256Contended)->Iterations (5000);
BENCHMARK (BM_MidiLearnArmed)->Iterations (5000);

int main (int argc, char** argv)
{
    return bench::runBenchmarks (argc, argv, "midi_bench");
}
