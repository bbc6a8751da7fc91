// processBlock at 48 kHz, 512 samples, with device MIDI routed to the racks (one split keyboard), under load:
// 700 and 7,000 controller events queued for one block, and a 16-channel all-notes-off burst assembled on
// another thread while the blocks run. Reported: the block time as a share of the block's real-time period
// (p50, p99, max), the heap allocations, reallocations and frees of the audio thread (operator new/delete
// and malloc/calloc/realloc/free), and the longest wait for the rack MIDI lock seen by a thread that takes
// it as the block does. The same three loads run again with all eight strip racks on, each hosting the
// project's VST3 test instrument (strip 1 with four of them), so that the racks' MIDI copies and the hosted
// instruments' MIDI are measured too; and once more with the blocks on a thread of their own (the other cases
// run them on the message thread, which JUCE's VST3 host treats differently).
#include "BenchSupport.h"
#include "midi/MidiControlState.h"
#include "midi/MidiDeviceRouting.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 512;
using P = OstinaroProcessor;
using Clock = std::chrono::steady_clock;

#ifdef QS_TEST_DRUMS_SO
juce::File drumsBundle()
{
    return juce::File (QS_TEST_DRUMS_SO).getParentDirectory().getParentDirectory().getParentDirectory();
}

// Every strip rack on with the test instrument in its first slot, strip 1's in all four. Returns the number
// of instances hosted.
int hostInstruments (P& p)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, drumsBundle().getFullPathName());
    if (found.isEmpty())
        return 0;
    int hosted = 0;
    for (int s = 0; s < 8; ++s)
    {
        p.ensureHostRackStateLoaded (s);
        for (int slot = 0; slot < (s == 0 ? 4 : 1); ++slot)
        {
            juce::String error;
            hosted += p.setHostedPlugin (s, slot, p.getFormatManager().createPluginInstance (*found[0], rate, blockSize, error)) ? 1 : 0;
        }
        p.setHostRackEnabled (s, true);
    }
    return hosted;
}
#endif

// A thread that runs the blocks, as an audio device's callback thread does. JUCE's VST3 host treats the
// message thread differently: a parameter change made there (every controller a hosted JUCE plug-in is
// handed is one) goes to the plug-in's controller at once, where from any other thread it waits for a timer.
class AudioThread
{
public:
    AudioThread() : thread ([this] { loop(); }) {}
    ~AudioThread()
    {
        {
            const std::lock_guard<std::mutex> l (mutex);
            quit = true;
        }
        wake.notify_all();
        thread.join();
    }

    // Runs job on the thread and waits for it.
    void run (const std::function<void()>& job)
    {
        std::unique_lock<std::mutex> l (mutex);
        pending = &job;
        wake.notify_all();
        wake.wait (l, [this] { return pending == nullptr; });
    }

private:
    void loop()
    {
        std::unique_lock<std::mutex> l (mutex);
        for (;;)
        {
            wake.wait (l, [this] { return quit || pending != nullptr; });
            if (quit)
                return;
            (*pending)();
            pending = nullptr;
            wake.notify_all();
        }
    }

    std::mutex mutex;
    std::condition_variable wake;
    const std::function<void()>* pending = nullptr;
    bool quit = false;
    std::thread thread;
};

struct Rig
{
    explicit Rig (int controllersPerBlock, bool withInstruments = false, bool audioThread = false) : buffer (2, blockSize)
    {
        if (audioThread)
            audio = std::make_unique<AudioThread>();
        bench::prepareWithEightStrips (p, rate, blockSize);
#ifdef QS_TEST_DRUMS_SO
        if (withInstruments)
            hosted = hostInstruments (p);
#else
        juce::ignoreUnused (withInstruments);
#endif
        // One strip listens to channel 1 only: its copy filters.
        p.setMixerStripMidiChannelMask (7, 0x0001);
        // Device routing on: the playable MIDI is the routers' rack MIDI.
        p.setMidiInputSplitDeviceEnabled ("kb", true);
        for (int i = 0; i < controllersPerBlock; ++i)
        {
            const auto m = juce::MidiMessage::controllerEvent (1 + i % 16, 1 + i % 100, i % 128);
            controllers.addEvent (m, 0);
        }
        times.reserve (1 << 16);
    }

    ~Rig() { p.releaseResources(); }

    // Fewer with instruments: each block costs more, and the buffers reach their size in the first few.
    int warmUpBlocks() const { return hosted > 0 ? 10 : 50; }

    // The MIDI input thread's part of a block (not timed): every controller to the device's queue (for the
    // bindings) and to the racks' queue, one message at a time as the router does.
    void feed()
    {
        for (const auto meta : controllers)
        {
            const auto m = meta.getMessage();
            p.enqueueExternalMidiMessage (m, "kb");
            p.enqueueExternalMidiForRack (m);
        }
    }

    double processOne()
    {
        feed();
        buffer.clear();
        midi.clear();
        if (audio == nullptr)
            return bench::timeArmed ([&] { p.processBlock (buffer, midi); });
        double seconds = 0.0;
        audio->run ([&] { seconds = bench::timeArmed ([&] { p.processBlock (buffer, midi); }); });
        return seconds;
    }

    std::unique_ptr<AudioThread> audio; // null: the blocks run on the message thread
    P p;
    int hosted = 0;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    juce::MidiBuffer controllers;
    std::vector<double> times;
};

// Takes the rack MIDI lock the way the block does, over and over, and keeps the longest wait.
struct LockProbe
{
    explicit LockProbe (P& p) : routing (*p.midiRouting)
    {
        thread = std::thread ([this] {
            while (! stop.load (std::memory_order_relaxed))
            {
                // Only a lock found held is a wait (a free lock taken at once costs nothing here).
                if (routing.rackLock.tryEnter())
                {
                    routing.rackLock.exit();
                }
                else
                {
                    const auto t0 = Clock::now();
                    {
                        const juce::SpinLock::ScopedLockType lock (routing.rackLock);
                    }
                    const auto waited = std::chrono::duration<double> (Clock::now() - t0).count();
                    longest = std::max (longest.load (std::memory_order_relaxed), waited);
                }
                std::this_thread::sleep_for (std::chrono::microseconds (50));
            }
        });
    }
    ~LockProbe()
    {
        stop = true;
        thread.join();
    }

    MidiDeviceRouting& routing;
    std::atomic<bool> stop { false };
    std::atomic<double> longest { 0.0 };
    std::thread thread;
};

void report (benchmark::State& state, const Rig& rig, double longestLockWait)
{
    auto times = rig.times;
    bench::setBlockShareCounters (state, std::move (times), (double) blockSize / rate);
    const auto counts = qtest::AllocationWatch::counts();
    state.counters["allocs"] = (double) counts.allocations;
    state.counters["reallocs"] = (double) counts.reallocations;
    state.counters["frees"] = (double) counts.frees;
    state.counters["malloc_seen"] = qtest::AllocationWatch::countsMalloc() ? 1.0 : 0.0;
    state.counters["lock_wait_us"] = longestLockWait * 1e6;
    if (rig.hosted > 0)
        state.counters["hosted"] = (double) rig.hosted;
}

void benchControllers (benchmark::State& state, int controllers, bool withInstruments, bool audioThread = false)
{
    Rig rig (controllers, withInstruments, audioThread);
    for (int i = 0; i < rig.warmUpBlocks(); ++i) // every buffer reaches its working size
        rig.processOne();
    LockProbe probe (rig.p);
    bench::resetCounts();
    for (auto _ : state)
        rig.times.push_back (rig.processOne());
    report (state, rig, probe.longest.load());
}

// The all-notes-off burst of a split change on 16 channels, assembled over and over on a second thread (the
// message thread's part) while the blocks run with a light controller load.
void benchBurst (benchmark::State& state, bool withInstruments, bool audioThread = false)
{
    Rig rig (64, withInstruments, audioThread);
    // Per-device part channels, so the burst covers all 16 channels.
    for (int d = 0; d < 7; ++d)
        rig.p.setMidiInputSplitOutputChannels ("dev" + juce::String (d), 4 + 2 * d, (5 + 2 * d - 1) % 16 + 1);
    for (int i = 0; i < rig.warmUpBlocks(); ++i)
        rig.processOne();

    std::atomic<bool> stop { false };
    std::atomic<int> bursts { 0 };
    std::thread messageThread ([&] {
        while (! stop.load())
        {
            rig.p.sendSplitAllNotesOff();
            ++bursts;
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    });
    LockProbe probe (rig.p);
    bench::resetCounts();
    for (auto _ : state)
        rig.times.push_back (rig.processOne());
    stop = true;
    messageThread.join();
    report (state, rig, probe.longest.load());
    state.counters["bursts"] = (double) bursts.load();
}

void BM_RoutedControllers700 (benchmark::State& s) { benchControllers (s, 700, false); }
void BM_RoutedControllers7000 (benchmark::State& s) { benchControllers (s, 7000, false); }
void BM_RoutedAllNotesOffBurst (benchmark::State& s) { benchBurst (s, false); }
} // namespace

BENCHMARK (BM_RoutedControllers700)->Iterations (2000)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_RoutedControllers7000)->Iterations (300)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_RoutedAllNotesOffBurst)->Iterations (2000)->Unit (benchmark::kMillisecond);

#ifdef QS_TEST_DRUMS_SO
namespace
{
void BM_RackInstrumentsControllers700 (benchmark::State& s) { benchControllers (s, 700, true); }
void BM_RackInstrumentsControllers7000 (benchmark::State& s) { benchControllers (s, 7000, true); }
void BM_RackInstrumentsAllNotesOffBurst (benchmark::State& s) { benchBurst (s, true); }
// The same with the blocks on an audio thread of their own, as in a running host.
void BM_RackInstrumentsControllers700AudioThread (benchmark::State& s) { benchControllers (s, 700, true, true); }
void BM_RackInstrumentsControllers7000AudioThread (benchmark::State& s) { benchControllers (s, 7000, true, true); }
void BM_RackInstrumentsAllNotesOffBurstAudioThread (benchmark::State& s) { benchBurst (s, true, true); }
} // namespace

BENCHMARK (BM_RackInstrumentsControllers700)->Iterations (1000)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_RackInstrumentsControllers7000)->Iterations (50)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_RackInstrumentsAllNotesOffBurst)->Iterations (1000)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_RackInstrumentsControllers700AudioThread)->Iterations (1000)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_RackInstrumentsControllers7000AudioThread)->Iterations (50)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_RackInstrumentsAllNotesOffBurstAudioThread)->Iterations (1000)->Unit (benchmark::kMillisecond);
#endif

int main (int argc, char** argv)
{
    return bench::runBenchmarks (argc, argv, "midi_load_bench");
}
