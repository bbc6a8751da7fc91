// LED feedback: the host path, the outputs opened directly, their pairing with inputs and the binding LEDs.
#include "midi/LedHandOver.h"
#include "midi/LedTestSupport.h"
#include "midi/MidiControlState.h"

#include <malloc.h>

namespace
{
using P = OstinaroProcessor;
using qtest::LedRig;
using qtest::messagesOf;
using qtest::sameBytes;

// The all-off as the controllers expect it: channels 1, 2, 3 and 7, every note off (a note-on of velocity 0
// and a note-off) and then every controller at 0.
std::vector<juce::MidiMessage> expectedAllOff()
{
    std::vector<juce::MidiMessage> out;
    for (const int ch : { 1, 2, 3, 7 })
    {
        for (int n = 0; n < 128; ++n)
        {
            out.push_back (juce::MidiMessage::noteOn (ch, n, (juce::uint8) 0));
            out.push_back (juce::MidiMessage::noteOff (ch, n, (juce::uint8) 0));
        }
        for (int cc = 0; cc < 128; ++cc)
            out.push_back (juce::MidiMessage::controllerEvent (ch, cc, 0));
    }
    return out;
}

void expectMessages (const juce::MidiBuffer& buffer, const std::vector<juce::MidiMessage>& expected)
{
    const auto got = messagesOf (buffer);
    ASSERT_EQ (got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i)
        ASSERT_TRUE (sameBytes (got[i], expected[i]))
            << "message " << i << ": " << got[i].getDescription() << " instead of " << expected[i].getDescription();
}

juce::MidiMessage on (int ch, int note, int velocity)
{
    return juce::MidiMessage::noteOn (ch, note, (juce::uint8) velocity);
}
juce::MidiMessage off (int ch, int note)
{
    return juce::MidiMessage::noteOff (ch, note, (juce::uint8) 0);
}

// Starts a take through the session and runs blocks until the transport shows the beat.
void runToBeat (LedRig& rig, int beat)
{
    rig.fake->deliverControl (ControlChunkType::Start);
    ASSERT_TRUE (rig.runUntil ([&] {
        const auto d = rig.p().getTransportDisplay();
        return d.active && d.beat == beat;
    }));
}
} // namespace

//==================================================================================================
// The host's MIDI buffer takes the composed LED buffer's storage and gives its own: whatever it holds after a
// block was sized for a whole LED buffer, however small its own storage was; the storage it gave up is sized
// again before the next composition, so the next hand-over is just as roomy. The room is read from the
// allocator (the block's usable size), not from where the storage lies: a block can grow in place.
TEST (LedHostPath, TheHostsBufferIsLeftWithSizedStorage)
{
    LedRig rig (false);
    juce::MidiBuffer host; // a host that never reserved anything
    for (int round = 0; round < 4; ++round)
    {
        rig.tick();
        if (round == 2)
            rig.p().clearMidiMapping (P::Start); // a few hard-offs in a later buffer
        rig.audio.clear();
        host.clear();
        rig.p().processBlock (rig.audio, host);
        if (round == 0)
            EXPECT_EQ (host.getNumEvents(), 1536);
        auto* storage = host.data.begin();
        ASSERT_NE (storage, nullptr) << round;
        EXPECT_GE (malloc_usable_size (storage), (size_t) ledComposeBytes) << round;
    }
}

TEST (LedHostPath, AllOffOnceAfterPrepareThenOnlyHardOffsOfClearedBindings)
{
    LedRig rig (false);
    ASSERT_FALSE (rig.p().isLedOutputOpen());

    rig.tick();
    expectMessages (rig.block(), expectedAllOff());
    for (int i = 0; i < 5; ++i)
    {
        rig.tick();
        EXPECT_TRUE (rig.block().isEmpty());
    }
    // No tick since the last block: nothing new to hand over.
    EXPECT_TRUE (rig.block().isEmpty());

    // A binding learned from an RGB controller goes dark on its own channel and on channel 7 once cleared.
    rig.learnNote (P::Start, 1, 60, LedRig::mk2In);
    rig.learnNote (P::Stop, 2, 61, LedRig::miniIn);
    rig.tick();
    EXPECT_TRUE (rig.block().isEmpty());
    rig.p().clearMidiMapping (P::Start);
    rig.p().clearMidiMapping (P::Stop);
    rig.tick();
    expectMessages (rig.block(), { on (1, 60, 0), off (1, 60), on (7, 60, 0), off (7, 60), on (2, 61, 0), off (2, 61) });
    rig.tick();
    EXPECT_TRUE (rig.block().isEmpty());

    // A new prepareToPlay asks for the all-off again.
    rig.h.prepare (LedRig::rate, LedRig::blockSize);
    rig.tick();
    expectMessages (rig.block(), expectedAllOff());
}

TEST (LedHostPath, ProducerNeverOverwritesTheBufferBeingCopied)
{
    // The audio block's take marks the buffer in use in the same step: however the ticks fall, a buffer
    // the block is copying is never the one the timer composes into.
    LedTripleBuffer<int> buffers;
    for (int round = 0; round < 50; ++round)
    {
        const int w = buffers.chooseFree();
        buffers.publish (w);
        const int taken = buffers.take();
        ASSERT_EQ (taken, w);
        for (int k = 0; k < 4; ++k)
        {
            const int next = buffers.chooseFree();
            ASSERT_NE (next, taken);
            ASSERT_NE (next, buffers.readyIndex());
            buffers.publish (next);
        }
        buffers.release();
        ASSERT_EQ (buffers.inUseIndex(), -1);
    }
}

//==================================================================================================
TEST (LedOutputs, BindingLedsGoToThePairedOutputAndMetersToBoth)
{
    LedRig rig;
    ASSERT_TRUE (rig.p().isLedOutputOpen());
    rig.tick();
    // The outputs just opened: both get the all-off first.
    expectMessages (rig.lastSent (LedRig::mk2Out), expectedAllOff());
    expectMessages (rig.lastSent (LedRig::miniOut), expectedAllOff());

    // Learned on the mk2 (an opaque identifier, recognised by the input's name): an RGB colour of its own.
    rig.learnNote (P::Start, 1, 10, LedRig::mk2In);
    const auto [colour, colourOff] = rig.p().getMidiBindingLedColors (P::Start, 0, 0);
    EXPECT_GE (colour, 8);
    EXPECT_LE (colour, 127);
    EXPECT_EQ (colourOff, 0);
    EXPECT_EQ (rig.p().getMidiBindingLedPaletteProfile (P::Start, 0, 0), 1);

    rig.tick();
    expectMessages (rig.lastSent (LedRig::mk2Out), { on (7, 10, 0), off (7, 10) });
    EXPECT_TRUE (rig.lastSent (LedRig::miniOut).isEmpty());
    // Nothing changed: nothing is sent again.
    rig.tick();
    EXPECT_TRUE (rig.lastSent (LedRig::mk2Out).isEmpty());

    rig.p().setBeatsPerBar (4);
    rig.p().setCountInBeats (4);
    runToBeat (rig, 3);
    qtest::PadPicture mk2, mini;
    for (const auto& b : rig.sent (LedRig::mk2Out))
        mk2.apply (b);
    for (const auto& b : rig.sent (LedRig::miniOut))
        mini.apply (b);
    EXPECT_EQ (mk2.at (7, 10), colour);
    EXPECT_EQ (mini.at (7, 10), 0); // only the all-off
    for (const auto* pads : { &mk2, &mini })
        for (int k = 0; k < 8; ++k)
            EXPECT_EQ (pads->at (1, 56 + k), k == 2 ? 5 : 0) << "note " << 56 + k;
}

TEST (LedOutputs, EveryOutputGetsAStateChangeInTheSameTick)
{
    LedRig rig;
    rig.learnNote (P::Start, 1, 10, LedRig::mk2In);
    rig.learnNote (P::Start, 1, 20, LedRig::miniIn);
    rig.tick();
    rig.tick();
    rig.p().setClickEnabled (true);
    rig.learnNote (P::ClickToggle, 1, 30, LedRig::mk2In);
    rig.learnNote (P::ClickToggle, 1, 31, LedRig::miniIn);
    rig.tick();
    rig.tick();

    // A state change without a refresh request reaches both outputs in the same tick.
    rig.p().ledRefreshRequested = false;
    rig.p().setClickEnabled (false);
    rig.p().ledRefreshRequested = false;
    rig.tick();
    qtest::PadPicture mk2, mini;
    mk2.apply (rig.lastSent (LedRig::mk2Out));
    mini.apply (rig.lastSent (LedRig::miniOut));
    EXPECT_EQ (mk2.at (7, 30), rig.p().getMidiBindingLedColors (P::ClickToggle, 0, 0).second);
    EXPECT_EQ (mini.at (1, 31), 0);
}

TEST (LedOutputs, EveryLitTargetShowsItsStateValue)
{
    LedRig rig;
    rig.tick();
    rig.p().setClickEnabled (true);
    rig.p().setRepeatRemoteDuringRecord (false);
    rig.p().getHostRacks().stripRacks[0].setSlotBypassed (1, true);
    {
        const std::lock_guard<std::mutex> lock (rig.p().midiBindingsMutex);
        rig.p().midiSplitDeviceIds.insert (LedRig::miniIn);
    }

    // One pad per target on the APC MINI (three-colour pads: the velocity is the value); -1 is not sent (the
    // Demo pad goes out on a refresh or after the show, not on a state change).
    struct Case
    {
        P::MidiLearnTarget target;
        int note, idle, changed;
    };
    const Case cases[] = {
        { P::Start, 1, 0, 0 },          { P::Stop, 2, 3, 3 },           { P::ClickToggle, 3, 7, 7 },
        { P::RemoteDuringRecord, 4, 0, 0 }, { P::Demo, 5, 0, -1 },      { P::TapTempo, 6, 5, 5 },
        { P::DrumEnable, 7, 0, 7 },     { P::DrumStylePrev, 8, 1, 1 },  { P::DrumStyleNext, 9, 1, 1 },
        { P::DrumGroovePrev, 10, 1, 1 }, { P::DrumGrooveNext, 11, 1, 1 }, { P::DrumPatternPrev, 12, 1, 1 },
        { P::DrumPatternNext, 13, 1, 1 }, { P::SplitToggle, 14, 5, 3 },
        // Controls that light nothing, even when bound.
        { P::ClickVolume, 30, -1, -1 }, { P::BeatsPerBar, 31, -1, -1 }, { P::ArrangementChorus, 32, -1, -1 },
    };
    for (const auto& c : cases)
        rig.learnNote (c.target, 1, c.note, LedRig::miniIn);
    // A split toggle for a keyboard that is not split, and two hosted slots of strip 1.
    {
        const std::lock_guard<std::mutex> lock (rig.p().midiBindingsMutex);
        rig.p().splitLearnTargetDevice = "keyboard";
    }
    rig.learnNote (P::SplitToggle, 1, 15, LedRig::miniIn);
    rig.p().beginMidiLearn (P::HostedSlotBypass, 0, 1);
    rig.learnNote (P::HostedSlotBypass, 1, 16, LedRig::miniIn);
    rig.p().beginMidiLearn (P::HostedSlotBypass, 0, 2);
    rig.learnNote (P::HostedSlotBypass, 1, 17, LedRig::miniIn);
    rig.p().midiControl->learnTarget = P::None;

    rig.tick();
    qtest::PadPicture idle;
    idle.apply (rig.lastSent (LedRig::miniOut));
    for (const auto& c : cases)
        EXPECT_EQ (idle.at (1, c.note), c.idle) << "target " << (int) c.target;
    EXPECT_EQ (idle.at (1, 15), 0);
    EXPECT_EQ (idle.at (1, 16), 7);
    EXPECT_EQ (idle.at (1, 17), 0);

    // The drum machine switched on and the split point being learned: sent without a refresh request.
    rig.p().setDrumEnabled (true);
    rig.p().midiControl->learnTarget = P::SplitPoint;
    rig.p().ledRefreshRequested = false;
    rig.tick();
    qtest::PadPicture changed;
    changed.apply (rig.lastSent (LedRig::miniOut));
    for (const auto& c : cases)
        EXPECT_EQ (changed.at (1, c.note), c.changed) << "target " << (int) c.target;
    EXPECT_EQ (changed.at (1, 15), 3);
    rig.p().midiControl->learnTarget = P::None;
}

TEST (LedOutputs, PairingByOverrideAndByName)
{
    LedRig rig (true, [] (qtest::FakeMidiDevices& d) {
        d.addInput ("Foo MIDI In", "in:foo");
        d.addOutput ("Foo MIDI Out", "out:foo");
    });
    rig.tick();
    rig.learnNote (P::Start, 1, 10, LedRig::mk2In);
    rig.learnNote (P::Start, 1, 20, "in:foo");
    rig.tick();
    expectMessages (rig.lastSent ("out:foo"), { on (1, 20, 0), off (1, 20) });
    expectMessages (rig.lastSent (LedRig::mk2Out), { on (7, 10, 0), off (7, 10) });

    // "__none__": the mk2's bindings light nothing, even though its name matches an output's.
    {
        const std::lock_guard<std::mutex> lock (rig.p().midiBindingsMutex);
        rig.p().midiOutputPairOverrides[LedRig::mk2In] = "__none__";
    }
    rig.p().ledRefreshRequested = true;
    rig.tick();
    EXPECT_TRUE (rig.lastSent (LedRig::mk2Out).isEmpty());
    EXPECT_TRUE (rig.lastSent (LedRig::miniOut).isEmpty());
    expectMessages (rig.lastSent ("out:foo"), { on (1, 20, 0), off (1, 20) });

    // An override sends the mk2's bindings to the APC MINI instead.
    {
        const std::lock_guard<std::mutex> lock (rig.p().midiBindingsMutex);
        rig.p().midiOutputPairOverrides[LedRig::mk2In] = LedRig::miniOut;
    }
    rig.p().ledRefreshRequested = true;
    rig.tick();
    expectMessages (rig.lastSent (LedRig::miniOut), { on (7, 10, 0), off (7, 10) });
    EXPECT_TRUE (rig.lastSent (LedRig::mk2Out).isEmpty());
}

TEST (LedOutputs, OutputsAreChosenByIdentifierOrNameAndFallBackToTheHost)
{
    struct Case
    {
        const char* chosen;
        bool open;
    };
    for (const auto& c : { Case { "out:2c11", true }, Case { "APC MINI", true }, Case { "apc mini", true },
                           Case { "OUT:2C11", false }, Case { "host", false } })
    {
        SCOPED_TRACE (c.chosen);
        LedRig rig (false);
        {
            const std::lock_guard<std::mutex> lock (rig.p().midiBindingsMutex);
            rig.p().enabledMidiOutputIds = { c.chosen };
        }
        rig.p().refreshLedOutputDevice();
        EXPECT_EQ (rig.p().isLedOutputOpen(), c.open);
        rig.tick();
        // With an output open the all-off goes there, otherwise to the host.
        EXPECT_EQ (rig.sent (LedRig::miniOut).size(), c.open ? 1u : 0u);
        EXPECT_EQ (rig.block().getNumEvents(), c.open ? 0 : 1536);
    }
}

TEST (LedOutputs, MessagesOfBindingsFollowTypeColourAndDevice)
{
    juce::Array<juce::MidiDeviceInfo> inputs;
    inputs.add ({ "APC Key 25 mk2", "in:1" });
    inputs.add ({ "Other", "in:2" });
    P::MidiBinding rgbNote;
    rgbNote.type = P::MidiBindingNote;
    rgbNote.number = 5;
    rgbNote.deviceId = "in:1";
    rgbNote.ledColor = 45;
    auto plainNote = rgbNote;
    plainNote.deviceId = "in:2";
    plainNote.channel = 3;
    plainNote.ledColorOff = 9;
    auto cc = rgbNote;
    cc.type = P::MidiBindingCc;
    cc.channel = 2;
    auto uncoloured = plainNote;
    uncoloured.ledColor = -1;
    const std::vector<P::MidiBinding> bindings { rgbNote, plainNote, cc, uncoloured };

    juce::MidiBuffer lit, dark, onlyFirst;
    P::emitLedMessages (lit, bindings, 1, nullptr, inputs);
    expectMessages (lit, { on (7, 5, 45), on (3, 5, 45), juce::MidiMessage::controllerEvent (2, 5, 1), on (3, 5, 1) });
    P::emitLedMessages (dark, bindings, 0, nullptr, inputs);
    expectMessages (dark, { on (7, 5, 0), off (7, 5), on (3, 5, 9), juce::MidiMessage::controllerEvent (2, 5, 0),
                            on (3, 5, 0), off (3, 5) });
    const P::MidiDeviceIdSet first { "in:1" };
    P::emitLedMessages (onlyFirst, bindings, 200, &first, inputs);
    expectMessages (onlyFirst, { on (7, 5, 45), juce::MidiMessage::controllerEvent (2, 5, 127) });

    juce::MidiBuffer hardOff;
    P::emitLedMessagesHardOff (hardOff, { cc, plainNote }, nullptr, inputs);
    expectMessages (hardOff, { juce::MidiMessage::controllerEvent (2, 5, 0), juce::MidiMessage::controllerEvent (7, 5, 0),
                               on (3, 5, 0), off (3, 5) });
}

TEST (LedOutputs, PaletteProfileFollowsTheInputName)
{
    LedRig rig (false, [] (qtest::FakeMidiDevices& d) { d.addInput ("APC mini mk2", "in:opaque"); });
    EXPECT_EQ (rig.p().getMidiBindingLedPaletteProfile (P::Start, 0, 0), 0);
    rig.learnNote (P::Start, 1, 1, "in:opaque");
    EXPECT_EQ (rig.p().getMidiBindingLedPaletteProfile (P::Start, 0, 0), 2);
    rig.learnNote (P::Stop, 1, 1, "unknown");
    EXPECT_EQ (rig.p().getMidiBindingLedPaletteProfile (P::Stop, 0, 0), 0);
}
