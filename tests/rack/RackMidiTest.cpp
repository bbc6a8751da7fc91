// Notes through hosted instruments: every note-on and note-off reaches the instrument, while the rack window
// refreshes, while the racks are busy for a block, and when a block carries more than a plug-in takes at once.
#include "RackTestPlugins.h"
#include "support/ProcessorHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <type_traits>

using Proc = OstinaroProcessor;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 512;
constexpr int drumChannel = 10; // the test instrument plays channel 10 only

// A prepared processor with the test instrument in strip 1's rack, which alone is heard.
struct InstrumentRack : ::testing::Test
{
    InstrumentRack()
    {
        h.prepare (rate, block);
        p.ensureHostRackStateLoaded (0);
        EXPECT_TRUE (p.setHostedPlugin (0, 0, qtest::create (p.getFormatManager(), qtest::drumsBundle(), rate, block)));
        p.setHostRackEnabled (0, true);
        p.setMixerStripInputEnabled (0, true);
        // Device MIDI reaches the racks while a keyboard is split.
        p.setMidiInputSplitDeviceEnabled ("keys", true);
        play ({});
    }

    // Queues the messages as the MIDI routers' output for the racks and runs one block; returns the
    // block's last output sample.
    float play (std::initializer_list<juce::MidiMessage> messages)
    {
        juce::MidiBuffer buffer;
        for (const auto& m : messages)
            buffer.addEvent (m, 0);
        p.enqueueExternalMidiForRack (buffer);
        float last = -1.0f;
        h.process (block, qtest::silence(), [&] (const juce::AudioBuffer<float>& b, int64_t) { last = b.getSample (0, b.getNumSamples() - 1); });
        return last;
    }

    juce::String held() { return qtest::heldNotesOf (p.getHostedPlugin (0, 0)); }

    qtest::ScopedTempEnvironment env;
    qtest::ProcessorHarness h { {}, &env };
    Proc& p = h.processor();
};

juce::MidiMessage on (int note) { return juce::MidiMessage::noteOn (drumChannel, note, (juce::uint8) 100); }
juce::MidiMessage off (int note) { return juce::MidiMessage::noteOff (drumChannel, note); }

// Holds a lock on another thread while f runs.
template <typename Lockable, typename F>
void whileHeld (Lockable& lock, F&& f)
{
    std::promise<void> taken, done;
    auto doneFuture = done.get_future();
    std::thread holder ([&] {
        if constexpr (std::is_same_v<Lockable, juce::SpinLock>)
            lock.enter();
        else
            lock.lock();
        taken.set_value();
        doneFuture.wait();
        if constexpr (std::is_same_v<Lockable, juce::SpinLock>)
            lock.exit();
        else
            lock.unlock();
    });
    taken.get_future().wait();
    f();
    done.set_value();
    holder.join();
}
} // namespace

// What a rack window's refresh reads, read as fast as a thread can while every block releases the last note
// and strikes the next: each block must sound exactly one note (0.25), and the last one struck is held.
TEST_F (InstrumentRack, WindowRefreshNeverCostsANote)
{
    std::atomic<bool> stop { false };
    std::atomic<int64_t> reads { 0 };
    std::thread window ([&] {
        // The calls of PluginRackComponent::syncWithProcessor and updateSlotUi, in their order.
        while (! stop.load())
        {
            bool anything = p.isHostRackEnabled (0);
            for (int slot = 0; slot < PluginRack::numSlots; ++slot)
            {
                const bool has = p.getHostedPlugin (0, slot) != nullptr;
                anything = p.getHostRacks().rackFor (0).getUnloadedPluginName (slot).isNotEmpty() || anything;
                if (has)
                    anything = p.getHostedPluginName (0, slot).isNotEmpty() || anything;
                anything = p.isHostedSlotBypassed (0, slot) || anything;
            }
            reads.fetch_add (anything ? 1 : 0);
        }
    });
    while (reads.load() == 0)
        std::this_thread::yield();

    constexpr int blocks = 4000;
    int wrongBlocks = 0, firstWrong = -1;
    for (int b = 0; b < blocks; ++b)
    {
        const int note = 36 + b % 40, previous = 36 + (b + 39) % 40;
        const float level = b == 0 ? play ({ on (note) }) : play ({ off (previous), on (note) });
        if (std::abs (level - 0.25f) > 1.0e-4f && wrongBlocks++ == 0)
            firstWrong = b;
    }
    stop = true;
    window.join();

    EXPECT_EQ (wrongBlocks, 0) << "of " << blocks << " blocks, the first at " << firstWrong << " (" << reads.load() << " refreshes read)";
    EXPECT_EQ (held(), juce::String (36 + (blocks - 1) % 40));
}

// A block in which the racks are busy (a slot being swapped, the rack set being changed) passes the racks
// unprocessed; its notes reach the instrument in the next block.
TEST_F (InstrumentRack, NotesOfABusyBlockArriveInTheNext)
{
    struct Case { const char* what; std::function<void (std::function<void()>)> busy; };
    const Case cases[] = {
        { "the processor's rack lock", [this] (auto f) { whileHeld (p.getHostRacks().rackMutex, f); } },
        { "the strip rack's own lock", [this] (auto f) { whileHeld (p.getHostRacks().rackFor (0).getLock(), f); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_FLOAT_EQ (play ({ on (38) }), 0.25f);
        ASSERT_EQ (held(), "38");
        float skipped = -1.0f;
        c.busy ([&] { skipped = play ({ off (38), on (40) }); });
        EXPECT_FLOAT_EQ (skipped, 0.0f); // the rack sat the block out
        EXPECT_FLOAT_EQ (play ({}), 0.25f);
        EXPECT_EQ (held(), "40");
        play ({ off (40) });
        EXPECT_EQ (held(), "");
    }
}

// Straight through a rack: a block with more events than a plug-in is handed at once, and a rack kept busy
// while blocks far past its MIDI reserve arrive. The note-offs all arrive once the rack runs again.
TEST (RackMidi, EveryNoteOffArrivesPastTheLimits)
{
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    PluginRack rack;
    rack.prepareToPlay (rate, block, 2, 2);
    rack.setEnabled (true);
    ASSERT_TRUE (rack.setPlugin (0, qtest::create (formats, qtest::drumsBundle()), rate, block, 2, 2));
    auto* drums = rack.getPlugin (0);
    juce::AudioBuffer<float> buffer (2, block);
    const auto run = [&] (juce::MidiBuffer midi) {
        buffer.clear();
        rack.processBlock (buffer, midi);
    };
    const auto controllers = [] (juce::MidiBuffer& midi, int count) {
        for (int i = 0; i < count; ++i)
            midi.addEvent (juce::MidiMessage::controllerEvent (1, 1 + i % 100, i % 128), 0);
    };
    // As many key pressures, each for a different key (none takes another's place, as a controller's value
    // takes the place of its earlier value in the block).
    const auto pressures = [] (juce::MidiBuffer& midi, int count) {
        for (int i = 0; i < count; ++i)
            midi.addEvent (juce::MidiMessage::aftertouchChange (1 + i / 128 % 16, i % 128, 1 + i % 127), 0);
    };

    {
        SCOPED_TRACE ("more events than a block hands on");
        juce::MidiBuffer strike, release;
        for (int note = 0; note < 128; ++note)
            strike.addEvent (on (note), 0);
        pressures (release, PluginRack::maxEventsPerBlock - 8);
        for (int note = 0; note < 128; ++note)
            release.addEvent (off (note), 1);
        juce::StringArray all, late;
        for (int note = 0; note < 128; ++note)
        {
            all.add (juce::String (note));
            if (note >= 8) // the first 8 note-offs fit the block after 2040 key pressures
                late.add (juce::String (note));
        }
        run (strike);
        ASSERT_EQ (qtest::heldNotesOf (drums), all.joinIntoString (" "));
        run (release);
        EXPECT_EQ (qtest::heldNotesOf (drums), late.joinIntoString (" ")); // the last note-offs wait for the next block
        run ({});
        EXPECT_EQ (qtest::heldNotesOf (drums), "");
    }
    {
        SCOPED_TRACE ("a busy rack past its reserve");
        juce::MidiBuffer strike, load, loadAndRelease;
        strike.addEvent (on (40), 0);
        controllers (load, 7000);
        controllers (loadAndRelease, 3500);
        loadAndRelease.addEvent (off (40), 100);
        controllers (loadAndRelease, 3500);
        run (strike);
        ASSERT_EQ (qtest::heldNotesOf (drums), "40");
        {
            const juce::SpinLock::ScopedLockType busy (rack.getLock());
            for (int b = 0; b < 40; ++b)
                run (b == 20 ? loadAndRelease : load);
        }
        for (int b = 0; b < 4; ++b)
            run ({});
        EXPECT_EQ (qtest::heldNotesOf (drums), "");
    }
}
