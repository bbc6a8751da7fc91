/*
 * Exercises a PluginRack on its own, with in-process TestPlugin objects whose effect on the audio
 * is a plain number, so results can be checked as exact sample values and call counts. Small
 * helpers build a plug-in or a constant stereo buffer and put the plug-in into a slot at 48000 Hz,
 * 64 samples, two channels in and out. The rack takes ownership, so the tests look at a plug-in
 * afterwards through a pointer borrowed from its slot. The last test adds a second thread that
 * holds the rack's spin lock while a block is processed.
 */
#include "rack/PluginRack.h"
#include "TestPlugins.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using qtest::TestPlugin;

namespace
{
std::unique_ptr<juce::AudioPluginInstance> effect (float gain, const char* name = "Gain")
{
    return std::make_unique<TestPlugin> (TestPlugin::Kind::effect, gain, name);
}

std::unique_ptr<juce::AudioPluginInstance> instrument (float level, const char* name = "Synth")
{
    return std::make_unique<TestPlugin> (TestPlugin::Kind::instrument, level, name);
}

// Borrowed pointer: it dies when the slot is replaced or cleared, or with the rack. An empty or
// invalid slot gives null, because a dynamic_cast of null is null.
TestPlugin* plugin (PluginRack& rack, int slot) { return dynamic_cast<TestPlugin*> (rack.getPlugin (slot)); }

juce::AudioBuffer<float> filled (float value, int samples = 64)
{
    juce::AudioBuffer<float> b (2, samples);
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (b.getWritePointer (ch), value, samples);
    return b;
}

// setPlugin is given p itself, not a moved temporary. If the rack refuses it, p still owns the
// plug-in and destroys it when this helper returns.
bool set (PluginRack& rack, int slot, std::unique_ptr<juce::AudioPluginInstance> p)
{
    return rack.setPlugin (slot, p, 48000.0, 64, 2, 2);
}
} // namespace

TEST (PluginRack, StartsEmptyDisabledAndPrepared)
{
    PluginRack rack;
    EXPECT_FALSE (rack.isEnabled());
    // Runs from one below to one above the valid range 0..3, so the getters must answer a bad
    // index the same way as an empty slot.
    for (int slot = -1; slot <= 4; ++slot)
    {
        EXPECT_FALSE (rack.hasPlugin (slot));
        EXPECT_FALSE (rack.isSlotBypassed (slot));
        EXPECT_EQ (rack.getPlugin (slot), nullptr);
        EXPECT_TRUE (rack.getPluginName (slot).isEmpty());
        EXPECT_EQ (PluginRack::isSlotValid (slot), slot >= 0 && slot <= 3);
    }
    EXPECT_EQ (rack.getPreparedSampleRate(), 0.0);
    EXPECT_EQ (rack.getPreparedBlockSize(), 0);
    // The play head has a position to offer even though no transport position was set and nothing
    // was prepared.
    EXPECT_TRUE (rack.getPlayHead().getPosition().hasValue());
}

TEST (PluginRack, SlotsOutsideRangeAreIgnored)
{
    PluginRack rack;
    for (int slot : { -1, 4, 100 })
    {
        auto p = effect (2.0f);
        EXPECT_FALSE (rack.setPlugin (slot, p, 48000.0, 64, 2, 2));
        EXPECT_NE (p, nullptr); // not taken: the caller still owns it
        // Neither call reports a result. The loop over slots 0..3 below shows that they did not
        // land in a real slot.
        rack.setSlotBypassed (slot, true);
        rack.clearPlugin (slot);
    }
    for (int slot = 0; slot < 4; ++slot)
        EXPECT_FALSE (rack.hasPlugin (slot));
}

TEST (PluginRack, SetPluginPreparesAndReplacingClearsBypass)
{
    // The counter is static and shared by the whole test program, so the checks compare with this
    // baseline and not with zero.
    const int before = TestPlugin::liveInstances.load();
    {
        PluginRack rack;
        ASSERT_TRUE (set (rack, 1, effect (2.0f, "First")));
        auto* first = plugin (rack, 1);
        ASSERT_NE (first, nullptr);
        EXPECT_EQ (first->prepareCalls, 1);
        EXPECT_EQ (first->preparedRate, 48000.0);
        EXPECT_EQ (first->preparedBlock, 64);
        // Comparing addresses shows that the plug-in points at the rack's own play head, not at a
        // copy; that pointer is good only while the rack lives.
        EXPECT_EQ (first->getPlayHead(), &rack.getPlayHead());
        EXPECT_EQ (rack.getPluginName (1), "First");

        rack.setSlotBypassed (1, true);
        EXPECT_TRUE (rack.isSlotBypassed (1));
        // From here on first dangles, since the rack destroys the plug-in it replaces. The bypass
        // set above goes with it, so the new plug-in starts active.
        ASSERT_TRUE (set (rack, 1, effect (3.0f, "Second")));
        EXPECT_FALSE (rack.isSlotBypassed (1));
        EXPECT_EQ (rack.getPluginName (1), "Second");
        EXPECT_EQ (TestPlugin::liveInstances.load(), before + 1); // the first was destroyed

        rack.setSlotBypassed (1, true);
        EXPECT_TRUE (set (rack, 1, nullptr)); // a null plug-in empties the slot
        EXPECT_FALSE (rack.hasPlugin (1));
        EXPECT_FALSE (rack.isSlotBypassed (1));

        ASSERT_TRUE (set (rack, 2, effect (1.0f)));
        rack.setSlotBypassed (2, true);
        rack.clearPlugin (2);
        EXPECT_FALSE (rack.hasPlugin (2));
        EXPECT_FALSE (rack.isSlotBypassed (2));

        // Slots 1 and 2 are empty by now. This plug-in is left in place so that the rack's
        // destructor has something to destroy at the closing brace.
        ASSERT_TRUE (set (rack, 3, effect (1.0f)));
    }
    EXPECT_EQ (TestPlugin::liveInstances.load(), before); // the rack destroys what it holds
}

TEST (PluginRack, PrepareAndReleaseReachEveryPlugin)
{
    PluginRack rack;
    ASSERT_TRUE (set (rack, 0, effect (1.0f)));
    ASSERT_TRUE (set (rack, 3, instrument (0.5f)));

    // The second prepare for both plug-ins: setPlugin already prepared them once at 48000 Hz and
    // 64 samples, which is why prepareCalls is 2 below.
    rack.prepareToPlay (96000.0, 256, 2, 2);
    EXPECT_EQ (rack.getPreparedSampleRate(), 96000.0);
    EXPECT_EQ (rack.getPreparedBlockSize(), 256);
    EXPECT_EQ (rack.getPreparedInputs(), 2);
    EXPECT_EQ (rack.getPreparedOutputs(), 2);
    for (int slot : { 0, 3 })
    {
        EXPECT_EQ (plugin (rack, slot)->preparedRate, 96000.0);
        EXPECT_EQ (plugin (rack, slot)->preparedBlock, 256);
        EXPECT_EQ (plugin (rack, slot)->prepareCalls, 2);
    }

    rack.releaseResources();
    EXPECT_EQ (plugin (rack, 0)->releaseCalls, 1);
    EXPECT_EQ (plugin (rack, 3)->releaseCalls, 1);
}

TEST (PluginRack, ProcessingOrderBypassAndInstrumentClear)
{
    PluginRack rack;
    ASSERT_TRUE (set (rack, 0, effect (2.0f)));
    ASSERT_TRUE (set (rack, 1, instrument (0.25f)));
    ASSERT_TRUE (set (rack, 2, effect (4.0f)));
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);

    struct Case { bool enabled; std::array<bool, 3> bypass; float input; float expected; };
    // In the second row 0.5 * 2 = 1.0 is wiped before the instrument puts in its 0.25, and 0.25 *
    // 4 = 1.0. A bypassed slot passes the audio on unchanged, so the last row ends at the
    // instrument's 0.25.
    const Case cases[] = {
        { false, { false, false, false }, 0.5f, 0.5f }, // disabled: untouched
        { true, { false, false, false }, 0.5f, 1.0f },  // effect, then instrument on a cleared buffer, then x4
        { true, { false, true, false }, 0.5f, 4.0f },   // instrument bypassed: 0.5 * 2 * 4
        { true, { true, true, true }, 0.5f, 0.5f },     // everything bypassed
        { true, { true, false, true }, 0.5f, 0.25f },   // only the instrument
    };

    for (const auto& c : cases)
    {
        // The cases share one rack, so each sets the switch and the three bypass flags afresh;
        // nothing carries over from the row before.
        rack.setEnabled (c.enabled);
        for (int s = 0; s < 3; ++s)
            rack.setSlotBypassed (s, c.bypass[(size_t) s]);

        auto buffer = filled (c.input);
        rack.processBlock (buffer, midi);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < buffer.getNumSamples(); ++i)
                ASSERT_FLOAT_EQ (buffer.getSample (ch, i), c.expected) << c.enabled << c.bypass[0] << c.bypass[1] << c.bypass[2];
    }

    EXPECT_TRUE (plugin (rack, 1)->sawClearedInput);
    EXPECT_EQ (plugin (rack, 1)->midiEventsSeen, 1);
}

TEST (PluginRack, PlayHeadCarriesTheTransportPosition)
{
    PluginRack rack;
    rack.setEnabled (true);
    ASSERT_TRUE (set (rack, 0, effect (1.0f)));

    juce::AudioPlayHead::PositionInfo pos;
    pos.setBpm (133.0);
    pos.setIsPlaying (true);
    // Handed over before the block, because the plug-in asks the play head from inside
    // processBlock.
    rack.setTransportPosition (pos);

    auto buffer = filled (0.1f);
    juce::MidiBuffer midi;
    rack.processBlock (buffer, midi);
    EXPECT_DOUBLE_EQ (plugin (rack, 0)->seenBpm, 133.0);
    EXPECT_TRUE (rack.getPlayHead().getPosition()->getIsPlaying());
}

TEST (PluginRack, ProcessBlockNeverWaitsForABusyRack)
{
    PluginRack rack;
    rack.setEnabled (true);
    ASSERT_TRUE (set (rack, 0, effect (3.0f)));

    // The two promises form a handshake: held says that the lock is taken, release lets the holder
    // go. Without waiting for held, processBlock could get in first and give 1.5 instead of 0.5.
    std::promise<void> held, release;
    auto releaseFuture = release.get_future();
    std::thread holder ([&]
    {
        const juce::SpinLock::ScopedLockType lock (rack.getLock());
        held.set_value();
        releaseFuture.wait(); // released only after processBlock has returned: a waiting rack would hang here
    });
    held.get_future().wait();

    auto buffer = filled (0.5f);
    juce::MidiBuffer midi;
    rack.processBlock (buffer, midi);
    // A non-fatal check is needed while the holder runs. An ASSERT would return early and destroy
    // a joinable std::thread, which ends the whole program.
    EXPECT_FLOAT_EQ (buffer.getSample (0, 0), 0.5f);

    release.set_value();
    holder.join();
    // Read after the join: the plug-in was not run at all, so it is not merely its output that was
    // dropped.
    EXPECT_EQ (plugin (rack, 0)->processCalls, 0);

    // The skipped block left nothing behind: with the lock free, the same buffer goes through as
    // 0.5 * 3 = 1.5.
    rack.processBlock (buffer, midi);
    EXPECT_FLOAT_EQ (buffer.getSample (0, 0), 1.5f);
}
