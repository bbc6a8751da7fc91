// Notes through hosted instruments: every note-on and note-off reaches the instrument, while the rack window
// refreshes, while the racks are busy for a block, and when a block carries more than a plug-in takes at once;
// and a strip that is removed and added again brings back nothing of what its instrument held.
#include "RackTestPlugins.h"
#include "TestPlugins.h"
#include "support/ProcessorHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <type_traits>

using Proc = OstinaroProcessor;

namespace
{
constexpr double midiRate = 48000.0;
constexpr int midiBlock = 512;
constexpr int drumChannel = 10; // the test instrument plays channel 10 only

// A prepared processor with the test instrument in one strip's rack, which alone is heard.
struct HostedInstrument
{
    explicit HostedInstrument (int stripIndex) : strip (stripIndex)
    {
        h.prepare (midiRate, midiBlock);
        p.ensureHostRackStateLoaded (strip);
        EXPECT_TRUE (p.setHostedPlugin (strip, 0, qtest::create (p.getFormatManager(), qtest::drumsBundle(), midiRate, midiBlock)));
        p.setHostRackEnabled (strip, true);
        p.setMixerStripInputEnabled (strip, true);
        // Device MIDI reaches the racks while a keyboard is split.
        p.setMidiInputSplitDeviceEnabled ("keys", true);
        play ({});
    }

    // Queues the messages as the MIDI routers' output for the racks and runs 512 samples (one block, or
    // several when prepared for smaller ones); returns the last output sample, and keeps the largest
    // magnitude of the output in `peak`.
    float play (std::initializer_list<juce::MidiMessage> messages)
    {
        juce::MidiBuffer buffer;
        for (const auto& m : messages)
            buffer.addEvent (m, 0);
        p.enqueueExternalMidiForRack (buffer);
        float last = -1.0f;
        peak = 0.0f;
        h.process (midiBlock, qtest::silence(), [&] (const juce::AudioBuffer<float>& b, int64_t) {
            last = b.getSample (0, b.getNumSamples() - 1);
            peak = juce::jmax (peak, b.getMagnitude (0, b.getNumSamples()));
        });
        return last;
    }

    juce::AudioPluginInstance* instrument() { return p.getHostedPlugin (strip, 0); }
    juce::String held() { return qtest::heldNotesOf (instrument()); }

    const int strip;
    float peak = 0.0f;
    qtest::ScopedTempEnvironment env;
    qtest::ProcessorHarness h { {}, &env };
    Proc& p = h.processor();
};

struct InstrumentRack : ::testing::Test, HostedInstrument
{
    InstrumentRack() : HostedInstrument (0) {}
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

namespace
{
// An in-process instrument that writes down every event it is handed.
struct MidiLog final : qtest::TestPlugin
{
    // An instrument adds nothing to the silence it is handed; an effect passes its input as it is.
    explicit MidiLog (Kind k = Kind::instrument) : TestPlugin (k, k == Kind::instrument ? 0.0f : 1.0f, "MidiLog") {}

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        TestPlugin::processBlock (buffer, midi);
        juce::StringArray events;
        for (const auto e : midi)
            events.add (describe (e.getMessage()));
        blocks.add (events.isEmpty() ? "-" : events.joinIntoString (" "));
    }

    static juce::String describe (const juce::MidiMessage& m)
    {
        const auto ch = m.getChannel() == drumChannel ? juce::String() : "@" + juce::String (m.getChannel());
        if (m.isNoteOn (true))
            return "on" + juce::String (m.getNoteNumber()) + (m.getVelocity() == 0 ? "v0" : "") + ch;
        if (m.isNoteOff())
            return "off" + juce::String (m.getNoteNumber()) + ch;
        if (m.isController())
            return "cc" + juce::String (m.getControllerNumber()) + "=" + juce::String (m.getControllerValue()) + ch;
        if (m.isPitchWheel())
            return "pb" + juce::String (m.getPitchWheelValue()) + ch;
        if (m.isChannelPressure())
            return "cp" + juce::String (m.getChannelPressureValue()) + ch;
        return "?";
    }

    void reset() override { blocks.add ("reset"); }

    // Each block's events ("-" for none) and each reset, separated by " | ".
    juce::String text() const { return blocks.joinIntoString (" | "); }

    juce::StringArray blocks;
};

juce::MidiMessage silentOn (int note) { return juce::MidiMessage::noteOn (drumChannel, note, (juce::uint8) 0); }
juce::MidiMessage cc (int number, int value, int channel = drumChannel) { return juce::MidiMessage::controllerEvent (channel, number, value); }
} // namespace

// What a rack leaves out of a block, table-driven: the last of several values of a controller, pitch bend or
// channel pressure in a block, and a note-off for a note it never handed on. Every row is played through a
// logging instrument (which shows exactly what the slots were handed) beside the hosted test instrument
// (which must hold no note at the end); a row may put the hosted transposer (+12) in front of both.
TEST (RackMidi, LeavesOutOnlyWhatNoPluginCanNotice)
{
    using Block = std::vector<juce::MidiMessage>;
    struct Step { bool busy; Block midi; };
    struct Row { const char* what; bool transposed; std::vector<Step> steps; const char* handed; };
    const Step none { false, {} };
    const Row rows[] = {
        { "note-on and note-off in one block", false, { { false, { on (40), off (40) } } }, "on40 off40" },
        { "note-off blocks later", false, { { false, { on (40) } }, none, { false, { off (40) } } }, "on40 | - | off40" },
        { "a key struck twice, released twice", false,
          { { false, { on (40) } }, { false, { on (40) } }, { false, { off (40) } }, { false, { off (40) } } },
          "on40 | on40 | off40 | off40" },
        { "a key struck twice and released twice in one block", false, { { false, { on (40), on (40), off (40), off (40) } } },
          "on40 on40 off40 off40" },
        { "velocity 0 ends a note", false, { { false, { on (40) } }, { false, { silentOn (40) } } }, "on40 | on40v0" },
        { "velocity 0 twice after two strikes", false,
          { { false, { on (40), on (40) } }, { false, { silentOn (40) } }, { false, { silentOn (40) } } }, "on40 on40 | on40v0 | on40v0" },
        { "a note-off with no note-on", false,
          { { false, { off (41), silentOn (42) } }, { false, { on (40), off (41), off (40), off (40) } } }, "- | on40 off40" },
        { "the same key on another channel is another note", false,
          { { false, { juce::MidiMessage::noteOn (3, 40, (juce::uint8) 90), off (40), juce::MidiMessage::noteOff (3, 40) } } },
          "on40@3 off40@3" },
        { "a note-on held by a busy rack keeps its note-off", false,
          { { true, { on (40) } }, none, { false, { off (40) } } }, "on40 | off40" },
        { "a note-on held by a busy rack, its note-off next block", false, { { true, { on (40) } }, { false, { off (40) } } },
          "on40 off40" },
        { "note-on and note-off both held by a busy rack", false,
          { { true, { on (40) } }, { true, { off (40) } }, none }, "on40 off40" },
        { "a note-off held by a busy rack after its note-on was handed on", false,
          { { false, { on (40) } }, { true, { off (40), on (41) } }, { false, { off (41) } } }, "on40 | off40 on41 off41" },
        { "through the transposer", true, { { false, { on (40) } }, { false, { off (40) } } }, "on52 | off52" },
        { "through the transposer, struck twice, one block", true, { { false, { on (40), on (40), off (40), off (40) } } },
          "on52 on52 off52 off52" },
        { "through the transposer, velocity 0", true, { { false, { on (40) } }, { false, { silentOn (40) } } }, "on52 | off52" },
        { "through the transposer, behind a busy block", true, { { true, { on (40) } }, { false, { off (40) } } }, "on52 off52" },
        { "a controller alone", false, { { false, { cc (7, 64) } } }, "cc7=64" },
        { "a controller three times: the last", false, { { false, { cc (7, 10), cc (7, 20), cc (7, 30) } } }, "cc7=30" },
        { "one value per block across blocks", false, { { false, { cc (7, 10) } }, { false, { cc (7, 20) } } }, "cc7=10 | cc7=20" },
        { "each controller and channel its own", false,
          { { false, { cc (7, 10), cc (1, 5), cc (7, 11, 2), cc (7, 30), juce::MidiMessage::pitchWheel (drumChannel, 1000),
                       juce::MidiMessage::channelPressureChange (drumChannel, 3), juce::MidiMessage::pitchWheel (drumChannel, 9000),
                       juce::MidiMessage::channelPressureChange (drumChannel, 9), juce::MidiMessage::pitchWheel (2, 5) } } },
          "cc1=5 cc7=11@2 cc7=30 pb9000 cp9 pb5@2" },
        { "a busy block's values give way to the next block's", false,
          { { true, { cc (7, 10), cc (7, 20) } }, { false, { cc (7, 30), cc (1, 1) } } }, "cc7=30 cc1=1" },
        { "a busy block's last value is kept", false, { { true, { cc (7, 10), cc (7, 20) } }, { false, { cc (1, 1) } } },
          "cc7=20 cc1=1" },
    };

    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        PluginRack rack;
        rack.prepareToPlay (midiRate, midiBlock, 2, 2);
        rack.setEnabled (true);
        int slot = 0;
        if (row.transposed)
            ASSERT_TRUE (rack.setPlugin (slot++, qtest::create (formats, qtest::transposeBundle()), midiRate, midiBlock, 2, 2));
        auto log = std::make_unique<MidiLog>();
        auto* handed = log.get();
        ASSERT_TRUE (rack.setPlugin (slot++, std::move (log), midiRate, midiBlock, 2, 2));
        ASSERT_TRUE (rack.setPlugin (slot++, qtest::create (formats, qtest::drumsBundle()), midiRate, midiBlock, 2, 2));
        auto* drums = rack.getPlugin (slot - 1);
        handed->blocks.clear(); // what the rack's readying of the slots handed them

        juce::AudioBuffer<float> buffer (2, midiBlock);
        for (const auto& step : row.steps)
        {
            juce::MidiBuffer midi;
            for (const auto& m : step.midi)
                midi.addEvent (m, 0);
            buffer.clear();
            if (step.busy)
            {
                const juce::SpinLock::ScopedLockType busy (rack.getLock());
                rack.processBlock (buffer, midi);
            }
            else
                rack.processBlock (buffer, midi);
        }
        EXPECT_EQ (handed->text(), juce::String (row.handed));
        EXPECT_EQ (qtest::heldNotesOf (drums), juce::String()) << "notes left sounding";
    }
}

// What a rack hands its slots when its strip goes, in one block: the pedals up (sustain, sostenuto, hold 2),
// one note-off for every note it handed on that still sounds, all sound off and all notes off on every channel
// it handed anything on, then a further note-off for every further strike (an instrument may count a key
// struck twice as two notes); then every slot is reset. Nothing the next time, as the rack has not run since;
// and nothing at all to a released rack, whose plug-ins are inactive.
TEST (RackMidi, ARemovedStripsReleasesEndWhatStillSounds)
{
    PluginRack rack;
    rack.prepareToPlay (midiRate, midiBlock, 2, 2);
    rack.setEnabled (true);
    auto log = std::make_unique<MidiLog>();
    auto* handed = log.get();
    ASSERT_TRUE (rack.setPlugin (0, std::move (log), midiRate, midiBlock, 2, 2));
    handed->blocks.clear();

    juce::AudioBuffer<float> buffer (2, midiBlock);
    const auto play = [&] (std::initializer_list<juce::MidiMessage> messages) {
        juce::MidiBuffer midi;
        for (const auto& m : messages)
            midi.addEvent (m, 0);
        rack.processBlock (buffer, midi);
    };
    play ({ on (40), on (40), on (41), off (41), juce::MidiMessage::noteOn (3, 42, (juce::uint8) 90), cc (7, 1, 5) });
    rack.releaseAndReset();
    rack.releaseAndReset();
    EXPECT_EQ (handed->text(), "on40 on40 on41 off41 on42@3 cc7=1@5"
                               " | cc64=0@3 cc66=0@3 cc69=0@3 cc64=0@5 cc66=0@5 cc69=0@5 cc64=0 cc66=0 cc69=0"
                               " off42@3 off40 cc120=0@3 cc123=0@3 cc120=0@5 cc123=0@5 cc120=0 cc123=0 off40"
                               " | reset");

    handed->blocks.clear();
    play ({ on (40) });
    rack.releaseResources();
    rack.releaseAndReset();
    EXPECT_EQ (handed->text(), "on40");
}

// Straight through a rack: a block with more events than a plug-in is handed at once, and a rack kept busy
// while blocks far past its MIDI reserve arrive. The note-offs all arrive once the rack runs again.
TEST (RackMidi, EveryNoteOffArrivesPastTheLimits)
{
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    PluginRack rack;
    rack.prepareToPlay (midiRate, midiBlock, 2, 2);
    rack.setEnabled (true);
    ASSERT_TRUE (rack.setPlugin (0, qtest::create (formats, qtest::drumsBundle()), midiRate, midiBlock, 2, 2));
    auto* drums = rack.getPlugin (0);
    juce::AudioBuffer<float> buffer (2, midiBlock);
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
        // A key let go in a busy rack past its reserve; under a pedal, the pedal's going up is a release too,
        // or the key stays held for good. The pedal cases load one controller only, so no pedal moves but theirs.
        const auto volumes = [] (juce::MidiBuffer& midi, int count) {
            for (int i = 0; i < count; ++i)
                midi.addEvent (juce::MidiMessage::controllerEvent (drumChannel, 7, i % 128), 0);
        };
        struct Busy
        {
            const char* name;
            int pedal; // 0: none
            std::function<void (juce::MidiBuffer&, int)> load;
        };
        const Busy cases[] = { { "a busy rack past its reserve", 0, controllers },
                               { "under sustain", 64, volumes },
                               { "under sostenuto", 66, volumes },
                               { "under hold 2", 69, volumes } };
        for (const auto& c : cases)
        {
            SCOPED_TRACE (c.name);
            juce::MidiBuffer strike, load, loadAndRelease;
            strike.addEvent (on (40), 0);
            c.load (load, 7000);
            c.load (loadAndRelease, 3500);
            loadAndRelease.addEvent (off (40), 100);
            if (c.pedal != 0)
            {
                strike.addEvent (cc (c.pedal, 127), 1);
                loadAndRelease.addEvent (cc (c.pedal, 0), 101);
            }
            c.load (loadAndRelease, 3500);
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
            if (c.pedal != 0)
                EXPECT_EQ (qtest::pedalsDownIn (drums), "");
        }
    }
}

// A removed strip's rack does not run, so what is played while the strip is gone never reaches it. The strip
// comes back with the same instances and with what was turned in them meanwhile, but sounding nothing of what
// it held when it went: not a key a pedal holds (sustain, sostenuto, hold 2), nor the fade of its release, nor
// the echo of a short note (its repeats come 100 ms apart, with silent blocks between them), nor the notes a
// rack busy in its last block kept for later. No pedal is left down: a key struck and let go plays and ends.
TEST (RackMidi, AReturningStripSoundsNothingItHeldWhenRemoved)
{
    constexpr float releaseSeconds = 0.02f; // the instrument's fade, about two blocks
    constexpr float turnedTo = 0.03f;
    constexpr int blocksBack = 200; // over 2 s, while the echo's repeats would still be heard
    using Busy = void (*) (HostedInstrument&, std::function<void()>);
    struct Case { const char* what; std::vector<juce::MidiMessage> played; const char* held; const char* pedals; Busy busy; };
    const Case cases[] = {
        { "a key and the sustain pedal", { on (40), cc (64, 127) }, "40", "sustain", nullptr },
        { "a key the sostenuto pedal holds", { on (40), cc (66, 127), off (40) }, "40", "sostenuto", nullptr },
        { "a key hold 2 holds", { on (40), cc (69, 127), off (40) }, "40", "hold2", nullptr },
        { "a short note through the echo", { on (40), off (40) }, "", "", nullptr },
        { "a key, and a last block the rack sat out (its own lock)", { on (40) }, "40", "",
          [] (HostedInstrument& r, std::function<void()> f) { whileHeld (r.p.getHostRacks().rackFor (r.strip).getLock(), f); } },
        { "a key, and a last block the racks sat out (the processor's lock)", { on (40) }, "40", "",
          [] (HostedInstrument& r, std::function<void()> f) { whileHeld (r.p.getHostRacks().rackMutex, f); } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        HostedInstrument r (2); // strip 3, the last of the three
        ASSERT_EQ (r.p.getMixerStripCount(), 3);
        auto* drums = r.instrument();
        ASSERT_NE (drums, nullptr);
        ASSERT_TRUE (r.p.setHostedPlugin (r.strip, 1, qtest::create (r.p.getFormatManager(), qtest::echoBundle(), midiRate, midiBlock)));
        auto* release = drums->getParameters()[0];
        release->setValueNotifyingHost (releaseSeconds);

        for (const auto& m : c.played)
            r.play ({ m });
        EXPECT_EQ (r.held(), c.held);
        EXPECT_EQ (qtest::pedalsDownIn (drums), c.pedals);
        EXPECT_FLOAT_EQ (r.peak, 0.25f);
        if (c.busy != nullptr)
        {
            c.busy (r, [&] { r.play ({ on (41), on (42), cc (64, 127) }); });
            EXPECT_FLOAT_EQ (r.peak, 0.0f); // the rack sat the block out and kept its MIDI
        }

        r.p.removeMixerStrip();
        ASSERT_EQ (r.p.getMixerStripCount(), 2);
        r.play ({ off (40), off (41), off (42), cc (64, 0), cc (66, 0), cc (69, 0) }); // let go while the strip is gone
        r.play ({});
        release->setValueNotifyingHost (turnedTo); // turned in the plug-in's window meanwhile
        r.p.addMixerStrip();
        ASSERT_EQ (r.p.getMixerStripCount(), 3);
        r.p.setMixerStripInputEnabled (r.strip, true); // an added strip comes with its monitor off

        float loudest = 0.0f;
        int firstHeard = -1;
        for (int b = 0; b < blocksBack; ++b)
        {
            r.play ({});
            if (r.peak > 0.0f && firstHeard < 0)
                firstHeard = b;
            loudest = juce::jmax (loudest, r.peak);
        }
        EXPECT_EQ (loudest, 0.0f) << "first heard in block " << firstHeard << " after the return";
        EXPECT_EQ (r.held(), "");
        EXPECT_EQ (qtest::pedalsDownIn (drums), "");
        EXPECT_EQ (r.instrument(), drums) << "the same instance comes back";
        EXPECT_NEAR (qtest::stateOf (drums)->getDoubleAttribute ("release"), turnedTo, 1e-6);

        EXPECT_FLOAT_EQ (r.play ({ on (43) }), 0.25f);
        EXPECT_EQ (r.held(), "43");
        r.play ({ off (43) });
        EXPECT_EQ (r.held(), "") << "a pedal still holds the key let go";
    }
}

namespace
{
// An in-process effect that passes its input and writes down the block size it was last prepared for and the
// longest block it was handed that was longer than that.
struct BlockWatch final : qtest::TestPlugin
{
    BlockWatch() : TestPlugin (Kind::effect, 1.0f, "BlockWatch") {}

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        if (buffer.getNumSamples() > preparedBlock)
            overlong = juce::jmax (overlong, buffer.getNumSamples());
        TestPlugin::processBlock (buffer, midi);
    }

    int overlong = 0;
};
} // namespace

// The player switches a strip's rack off, picks a smaller audio buffer (the device restarts with blocks of 128
// samples instead of 512) and removes the strip. The rack's last block was 512 samples long, but the removal
// hands none of its plug-ins a block longer than they were prepared for: not the project's VST3 instrument and
// echo, nor an in-process plug-in. It hands them their releases all the same, and the strip comes back silent.
TEST (RackMidi, ARemovalHandsNoPlugInABlockLongerThanItWasPreparedFor)
{
    constexpr int smallerBlock = 128;
    HostedInstrument r (2);
    auto* drums = r.instrument();
    ASSERT_TRUE (r.p.setHostedPlugin (r.strip, 1, qtest::create (r.p.getFormatManager(), qtest::echoBundle(), midiRate, midiBlock)));
    auto* echo = r.p.getHostedPlugin (r.strip, 1);
    auto watch = std::make_unique<BlockWatch>();
    auto* watched = watch.get();
    ASSERT_TRUE (r.p.setHostedPlugin (r.strip, 2, std::move (watch)));

    r.play ({ on (40) });
    ASSERT_EQ (r.held(), "40");
    r.p.setHostRackEnabled (r.strip, false);
    r.play ({});
    r.p.releaseResources();
    r.h.prepare (midiRate, smallerBlock);
    r.play ({});
    ASSERT_EQ (watched->preparedBlock, smallerBlock);

    const int before = watched->processCalls;
    r.p.removeMixerStrip();
    EXPECT_GT (watched->processCalls, before) << "the releases were handed";
    EXPECT_EQ (watched->overlong, 0);
    for (auto* plugin : { drums, echo })
    {
        SCOPED_TRACE (plugin->getName());
        EXPECT_EQ (qtest::preparedBlockOf (plugin), smallerBlock);
        EXPECT_EQ (qtest::overlongBlockOf (plugin), 0);
    }

    r.p.addMixerStrip();
    r.p.setHostRackEnabled (r.strip, true);
    r.p.setMixerStripInputEnabled (r.strip, true);
    r.play ({});
    EXPECT_EQ (r.peak, 0.0f);
    EXPECT_EQ (r.held(), "");
    EXPECT_FLOAT_EQ (r.play ({ on (43) }), 0.25f);
}

// However long what the slots play would sound on, the removal hands them a handful of blocks and returns: an
// instrument that never falls silent stands behind the project's instrument, and in the second case the rack
// has more releases to hand than four blocks take (every key of every channel struck five times). The
// instrument holds nothing afterwards all the same: what the blocks did not take, the reset ended.
TEST (RackMidi, ARemovalRunsAHandfulOfBlocksWhateverThePlugInsDo)
{
    constexpr int handful = 4;
    struct Case { const char* what; int strikes; bool everyKey; const char* held; };
    const Case cases[] = {
        { "a key held before an instrument that never falls silent", 1, false, "40" },
        { "every key of every channel struck five times", 5, true, nullptr },
    };
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    juce::StringArray allKeys;
    for (int note = 0; note < 128; ++note)
        allKeys.add (juce::String (note));
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        PluginRack rack;
        rack.prepareToPlay (midiRate, midiBlock, 2, 2);
        rack.setEnabled (true);
        ASSERT_TRUE (rack.setPlugin (0, qtest::create (formats, qtest::drumsBundle()), midiRate, midiBlock, 2, 2));
        auto* drums = rack.getPlugin (0);
        auto drone = std::make_unique<qtest::TestPlugin> (qtest::TestPlugin::Kind::instrument, 0.5f, "Drone");
        auto* droning = drone.get();
        ASSERT_TRUE (rack.setPlugin (1, std::move (drone), midiRate, midiBlock, 2, 2));

        juce::AudioBuffer<float> buffer (2, midiBlock);
        for (int strike = 0; strike < c.strikes; ++strike)
        {
            juce::MidiBuffer midi;
            for (int key = 0; key < (c.everyKey ? 16 * 128 : 1); ++key)
                midi.addEvent (c.everyKey ? juce::MidiMessage::noteOn (key / 128 + 1, key % 128, (juce::uint8) 100) : on (40), 0);
            rack.processBlock (buffer, midi);
        }
        ASSERT_EQ (qtest::heldNotesOf (drums), c.held != nullptr ? juce::String (c.held) : allKeys.joinIntoString (" "));
        ASSERT_FLOAT_EQ (buffer.getSample (0, midiBlock - 1), 0.5f);

        const int before = droning->processCalls;
        rack.releaseAndReset();
        const int blocks = droning->processCalls - before;
        EXPECT_GE (blocks, 1);
        EXPECT_LE (blocks, handful);
        EXPECT_EQ (qtest::heldNotesOf (drums), "");
    }
}

namespace
{
// An in-process effect that, once armed, stops the block it runs in until `goOn` says so.
struct Gate final : qtest::TestPlugin
{
    Gate() : TestPlugin (Kind::effect, 1.0f, "Gate") {}

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        if (armed.exchange (false))
        {
            entered.set_value();
            while (! goOn())
                std::this_thread::yield();
        }
        TestPlugin::processBlock (buffer, midi);
    }

    std::atomic<bool> armed { false };
    std::promise<void> entered;
    std::function<bool()> goOn;
};

// Whether a thread sleeps waiting for the mutex: glibc's mutex word is 0 when the mutex is free, 1 when it is
// held and 2 once a thread has gone to sleep waiting for it.
bool someoneWaitsFor (std::mutex& m)
{
    return __atomic_load_n (&m.native_handle()->__data.__lock, __ATOMIC_ACQUIRE) > 1;
}
} // namespace

// A block that read the strip count before the removal, and has not reached the strip's rack yet, is waited
// out before the rack is handed its releases and reset: the note that block strikes on the strip ends with
// the rest instead of sounding when the strip comes back. The block is held in strip 1's rack until the
// removal waits for it (or, were it not to wait, has returned). A log behind the instrument shows the order.
TEST (RackMidi, ARemovalWaitsOutABlockStillRunningTheStrip)
{
    HostedInstrument r (2);
    auto log = std::make_unique<MidiLog> (qtest::TestPlugin::Kind::effect);
    auto* handed = log.get();
    ASSERT_TRUE (r.p.setHostedPlugin (r.strip, 1, std::move (log)));
    r.p.ensureHostRackStateLoaded (0);
    auto gate = std::make_unique<Gate>();
    auto* g = gate.get();
    ASSERT_TRUE (r.p.setHostedPlugin (0, 0, std::move (gate)));
    r.p.setHostRackEnabled (0, true);

    std::atomic<bool> returned { false };
    g->goOn = [&] { return returned.load() || someoneWaitsFor (r.p.getHostRacks().rackMutex); };
    auto entered = g->entered.get_future();
    g->armed = true;
    handed->blocks.clear();
    std::thread audio ([&] { r.play ({ on (40) }); });
    entered.wait();
    r.p.removeMixerStrip();
    returned = true;
    audio.join();
    ASSERT_EQ (handed->blocks.size(), 3) << handed->text();
    EXPECT_EQ (handed->blocks[0], "on40") << "the held block, before the releases";
    EXPECT_TRUE (handed->blocks[1].contains (" off40 ")) << handed->text();
    EXPECT_EQ (handed->blocks[2], "reset");

    r.p.addMixerStrip();
    r.p.setMixerStripInputEnabled (r.strip, true);
    r.play ({});
    EXPECT_EQ (r.peak, 0.0f);
    EXPECT_EQ (r.held(), "");
}
