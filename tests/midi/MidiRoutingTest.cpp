// MIDI devices through their routers: the keyboard split into the racks' MIDI, note-offs that follow their
// note-on, the all-notes-off burst, stuck notes, velocity curves, queue limits and router registration.
#include "MidiTestRig.h"
#include "midi/MidiDeviceRouting.h"
#include "engine/TraceLog.h"
#include "support/FakeMidiInputs.h"

#include <gtest/gtest.h>

using namespace qtest;

namespace
{
struct Event
{
    int channel, note, velocity; // note-on (velocity > 0) or note-off (velocity 0)
    bool operator== (const Event& o) const { return channel == o.channel && note == o.note && velocity == o.velocity; }
};

std::vector<Event> notesOf (const juce::MidiBuffer& buffer)
{
    std::vector<Event> out;
    for (const auto meta : buffer)
    {
        const auto m = meta.getMessage();
        if (m.isNoteOnOrOff())
            out.push_back ({ m.getChannel(), m.getNoteNumber(), m.isNoteOn() ? (int) m.getVelocity() : 0 });
    }
    return out;
}

std::vector<std::pair<int, int>> controllersOf (const juce::MidiBuffer& buffer) // (channel, number)
{
    std::vector<std::pair<int, int>> out;
    for (const auto meta : buffer)
        if (meta.getMessage().isController())
            out.emplace_back (meta.getMessage().getChannel(), meta.getMessage().getControllerNumber());
    return out;
}

// A split keyboard "KB" (and a plain one) on fake inputs, with a processor whose routers serve them.
struct SplitKeyboard : ::testing::Test
{
    SplitKeyboard()
    {
        rig.p().refreshMidiDeviceCallbacks();
        rig.p().setMidiInputSplitDeviceEnabled ("kb", true);
        block(); // the enabling burst
        rig.takeActions();
    }

    void block() { rig.h.process (MidiRig::blockSize, silence()); }
    const juce::MidiBuffer& playable() { return rig.p().getStripMidi (0); }

    // Sends from the device's own thread and runs one block; returns the playable notes of that block.
    std::vector<Event> play (const juce::MidiMessage& m, const juce::String& device = "kb")
    {
        inputs.send (device, m);
        block();
        return notesOf (playable());
    }

    static bool addDevices (FakeMidiInputs& f)
    {
        f.addDevice ("KB", "kb");
        f.addDevice ("Pads", "pads");
        return true;
    }

    // Declared in this order: the inputs exist before the processor prepares and outlive it.
    FakeMidiInputs inputs;
    bool devicesAdded = addDevices (inputs);
    MidiRig rig;
};
} // namespace

TEST_F (SplitKeyboard, NotesSplitIntoPartsAndBindingsStillFire)
{
    rig.bind (P::ClickToggle, MidiRig::binding (P::MidiBindingNote, 1, 64, 0, "kb"));

    EXPECT_EQ (play (noteOn (1, 64, 100)), (std::vector<Event> { { 2, 52, 100 } }));
    const auto actions = rig.takeActions();
    ASSERT_EQ (actions.size(), 1u);
    EXPECT_EQ (actions[0].type, Action::ToggleClick);

    EXPECT_EQ (play (noteOn (1, 40, 90)), (std::vector<Event> { { 3, 52, 90 } }));

    // The sustain pedal reaches both parts; once when they share a channel.
    inputs.send ("kb", cc (1, 64, 127));
    block();
    EXPECT_EQ (controllersOf (playable()), (std::vector<std::pair<int, int>> { { 2, 64 }, { 3, 64 } }));
    rig.p().setMidiInputSplitOutputChannels ("kb", 2, 2);
    inputs.send ("kb", cc (1, 64, 0));
    block();
    EXPECT_EQ (controllersOf (playable()), (std::vector<std::pair<int, int>> { { 2, 64 } }));

    // Another input plays through unsplit while the routing is on.
    EXPECT_EQ (play (noteOn (5, 64, 80), "pads"), (std::vector<Event> { { 5, 64, 80 } }));
}

TEST_F (SplitKeyboard, NoteOffFollowsItsNoteOnAndStuckNotesAreListed)
{
    auto& routing = *rig.p().midiRouting;
    const auto second = juce::Time::getHighResolutionTicksPerSecond();
    int64_t now = 1000 * second;
    routing.clock = [&] { return now; };

    // Audio keeps running, so every timer tick rebuilds the text.
    const auto tick = [&] (int64_t ms) {
        now += ms * second / 1000;
        block();
        rig.p().updateStuckNotesStatus();
    };
    play (noteOn (1, 64, 100));
    tick (4900);
    EXPECT_EQ (rig.p().getStuckNotesText(), "Stuck notes: none");
    tick (100);
    EXPECT_EQ (rig.p().getStuckNotesText(), "Stuck notes: Ch 2 E2");

    // The split point moves above the held key: its note-off still ends the piano note.
    rig.p().setMidiSplitPoint (70);
    EXPECT_EQ (play (juce::MidiMessage::noteOff (1, 64)), (std::vector<Event> { { 2, 52, 0 } }));
    rig.p().updateStuckNotesStatus();
    EXPECT_EQ (rig.p().getStuckNotesText(), "Stuck notes: none");

    // So does a channel override set while a key is down; a new press then takes the new route.
    play (noteOn (1, 72, 100));
    rig.p().setMidiInputChannelOverride ("kb", 5);
    rig.p().setMidiSplitPianoTranspose (0);
    EXPECT_EQ (play (juce::MidiMessage::noteOff (1, 72)), (std::vector<Event> { { 2, 60, 0 } }));
    EXPECT_EQ (play (noteOn (1, 72, 100)), (std::vector<Event> { { 2, 72, 100 } }));
}

TEST_F (SplitKeyboard, DisablingSendsTheBurstToTheRacksNotTheBindings)
{
    // Controller 64 value 0 on channel 2 would set the click volume if it reached the bindings.
    rig.bind (P::ClickVolume, MidiRig::binding (P::MidiBindingCc, 2, 64));

    rig.p().setMidiInputSplitDeviceEnabled ("kb", false);
    EXPECT_FALSE (rig.p().isMidiSplitDeviceRoutingEnabled());
    block();
    const auto& burst = playable();
    // Channels 2 (input and piano) and 3 (bass): controller 64, 123, 120, then 128 note-offs each.
    ASSERT_EQ (burst.getNumEvents(), 2 * 131);
    std::vector<std::pair<int, int>> expected { { 2, 64 }, { 2, 123 }, { 2, 120 }, { 3, 64 }, { 3, 123 }, { 3, 120 } };
    EXPECT_EQ (controllersOf (burst), expected);
    const auto offs = notesOf (burst);
    EXPECT_EQ (offs.front(), (Event { 2, 0, 0 }));
    EXPECT_EQ (offs.back(), (Event { 3, 127, 0 }));
    EXPECT_TRUE (rig.takeActions().empty());

    // Disabling again changes nothing and sends nothing.
    rig.p().setMidiInputSplitDeviceEnabled ("kb", false);
    block();
    EXPECT_EQ (playable().getNumEvents(), 0);

    // With no split device, device notes drive the bindings only.
    EXPECT_TRUE (play (noteOn (1, 64, 100)).empty());
}

// Split changes faster than blocks run: every channel any of them named is silenced in the next block, once.
TEST_F (SplitKeyboard, BurstsWaitingForOneBlockSilenceEveryChannelTheyNameOnce)
{
    // Two bursts for channels 2 to 15, then one that also names 1 and 16 (a pair reassigned in between).
    for (int c = 4; c <= 15; ++c)
        rig.p().setMidiInputSplitOutputChannels ("d" + juce::String (c), c, c);
    rig.p().setMidiInputSplitDeviceEnabled ("kb", false);
    rig.p().setMidiInputSplitDeviceEnabled ("kb", true);
    rig.p().setMidiInputSplitOutputChannels ("d4", 1, 16);
    rig.p().setMidiInputSplitDeviceEnabled ("kb", false);
    block();

    std::array<int, 17> offs {}, resets {};
    for (const auto& e : notesOf (playable()))
        offs[(size_t) e.channel] += e.velocity == 0 ? 1 : 0;
    for (const auto& [channel, number] : controllersOf (playable()))
        resets[(size_t) channel] += number == 123 ? 1 : 0;
    for (int c = 1; c <= 16; ++c)
    {
        EXPECT_EQ (offs[(size_t) c], 128) << "channel " << c;
        EXPECT_EQ (resets[(size_t) c], 1) << "channel " << c;
    }
    // Nothing is left for the block after.
    block();
    EXPECT_EQ (playable().getNumEvents(), 0);
}

TEST_F (SplitKeyboard, CurvesShapeNoteOnsOfUnsplitInputs)
{
    // Identity: every velocity comes back unchanged.
    rig.p().setMidiInputSplitCurveEnabled ("pads", true);
    for (int v = 1; v <= 127; ++v)
        ASSERT_EQ (play (noteOn (5, 64, v), "pads"), (std::vector<Event> { { 5, 64, v } })) << v;

    // Low velocities map to 0: the soft note-on becomes a note-off in both the bindings' and the racks' queue.
    rig.p().setMidiInputSplitCurve ("pads", { 0.0f, 1.0f / 3.0f, 2.0f / 3.0f, 1.0f }, { 0.0f, 0.0f, 0.5f, 1.0f });
    inputs.send ("pads", noteOn (5, 64, 10));
    std::vector<P::ExternalMidiBuffer> external;
    rig.p().takeExternalMidi (external);
    juce::MidiBuffer rack, burst;
    rig.p().takeRackMidi (rack, burst);
    std::vector<Event> externalNotes;
    for (const auto& e : external)
        if (e.deviceId == "pads")
            externalNotes = notesOf (e.buffer);
    rig.p().midiRouting->returnBlockEntries (external);
    EXPECT_EQ (externalNotes, (std::vector<Event> { { 5, 64, 0 } }));
    EXPECT_EQ (notesOf (rack), (std::vector<Event> { { 5, 64, 0 } }));
    EXPECT_EQ (play (noteOn (5, 64, 127), "pads"), (std::vector<Event> { { 5, 64, 127 } }));
}

TEST_F (SplitKeyboard, QueuesStayBoundedWithoutAudioAndStartEmpty)
{
    std::thread sender ([&] {
        for (int i = 0; i < 100000; ++i)
            inputs.deliver ("kb", noteOn (1, 30 + i % 60, 1 + i % 126));
    });
    sender.join();
    auto& r = *rig.p().midiRouting;
    EXPECT_LE (r.rack.data.size(), MidiDeviceRouting::rackBytes);
    ASSERT_FALSE (r.external.empty());
    for (const auto& e : r.external)
    {
        EXPECT_LE (e.buffer.data.size(), MidiDeviceRouting::externalBytesPerDevice);
    }
    EXPECT_GT (r.rack.getNumEvents(), 1000);

    // Presses made while audio was stopped are not replayed when it starts again.
    rig.p().releaseResources();
    rig.h.prepare (48000.0, MidiRig::blockSize);
    block();
    EXPECT_TRUE (notesOf (playable()).empty());
}

TEST_F (SplitKeyboard, RoutersFollowTheDevicesAndNeverOutliveTheProcessor)
{
    auto& p = rig.p();
    EXPECT_EQ (inputs.registeredCount ("kb"), 1);
    EXPECT_EQ (inputs.registeredCount ("pads"), 1);

    p.refreshMidiDeviceCallbacks(); // a router is registered once
    EXPECT_EQ (inputs.registeredCount(), 2);

    inputs.removeDevice ("kb");
    p.refreshMidiDeviceCallbacks();
    EXPECT_EQ (inputs.registeredCount ("kb"), 0);
    inputs.addDevice ("KB", "kb");
    p.refreshMidiDeviceCallbacks();
    EXPECT_EQ (inputs.registeredCount ("kb"), 1);
    EXPECT_EQ (play (noteOn (1, 64, 100)), (std::vector<Event> { { 2, 52, 100 } }));

    // Disabling an input keeps its router; enabling makes it receive again.
    p.setMidiInputEnabled ("pads", false);
    EXPECT_FALSE (p.isMidiInputEnabled ("pads"));
    EXPECT_TRUE (play (noteOn (5, 64, 80), "pads").empty());
    p.setMidiInputEnabled ("pads", true);
    EXPECT_EQ (play (noteOn (5, 64, 80), "pads").size(), 1u);

    for (int cycle = 0; cycle < 3; ++cycle)
    {
        p.releaseResources();
        EXPECT_EQ (inputs.registeredCount(), 0);
        // A message after release reaches no router (a dangling one would be a use after free).
        inputs.send ("kb", noteOn (1, 64, 100));
        rig.h.prepare (48000.0, MidiRig::blockSize);
        EXPECT_EQ (inputs.registeredCount(), 2);
    }
    rig.h.destroyProcessor();
    EXPECT_EQ (inputs.registeredCount(), 0);
    inputs.send ("kb", noteOn (1, 64, 100));
}

TEST (MidiDeviceSettings, SplitAndDeviceSettingsComeBackFromTheSettingsFile)
{
    ScopedTempEnvironment env;
    {
        MidiRig rig (&env);
        auto& p = rig.p();
        p.setMidiInputSplitCurveEnabled ("kb", true); // a device without an entry: saved at once
        p.setMidiInputSplitOutputChannels ("kb", 4, 20);
        p.setMidiSplitBassTranspose (-60);
        p.setMidiSplitInputChannel (0);
        p.setMidiOutputPairOverride ("kb", "__none__");
        p.setMidiInputChannelOverride ("pads", 30);
        p.setMidiInputSplitDeviceEnabled ("kb", true);
    }
    MidiRig rig (&env);
    auto& p = rig.p();
    EXPECT_TRUE (p.isMidiInputSplitCurveEnabled ("kb"));
    EXPECT_FALSE (p.isMidiInputSplitCurveEnabled ("pads"));
    int piano = 0, bass = 0;
    p.getMidiInputSplitOutputChannels ("kb", piano, bass);
    EXPECT_EQ (piano, 4);
    EXPECT_EQ (bass, 16);
    p.getMidiInputSplitOutputChannels ("other", piano, bass);
    EXPECT_EQ (piano, 2);
    EXPECT_EQ (bass, 3);
    EXPECT_EQ (p.getMidiSplitBassTranspose(), -48);
    EXPECT_EQ (p.getMidiSplitInputChannel(), 1);
    EXPECT_EQ (p.getMidiOutputPairOverride ("kb"), "__none__");
    EXPECT_EQ (p.getMidiOutputPairOverride ("pads"), "");
    EXPECT_EQ (p.getMidiInputChannelOverride ("pads"), 16);
    EXPECT_TRUE (p.isMidiInputSplitDeviceEnabled ("kb"));
    EXPECT_TRUE (p.isMidiSplitDeviceRoutingEnabled());
}

TEST (MidiDeviceSettings, SplitToggleDescriptionListsTheDevicesBindings)
{
    MidiRig rig;
    EXPECT_EQ (rig.p().getMidiMappingDescriptionForSplitDevice ("kb"), "None");
    auto note = MidiRig::binding (P::MidiBindingNote, 1, 36);
    note.targetDeviceId = "kb";
    auto control = MidiRig::binding (P::MidiBindingCc, 10, 20);
    control.targetDeviceId = "kb";
    auto other = MidiRig::binding (P::MidiBindingCc, 3, 3);
    other.targetDeviceId = "pads";
    rig.bind (P::SplitToggle, note);
    rig.bind (P::SplitToggle, other);
    rig.bind (P::SplitToggle, control);
    EXPECT_EQ (rig.p().getMidiMappingDescriptionForSplitDevice ("kb"), "Note ch1 #36, CC ch10 #20");
    EXPECT_EQ (rig.p().getMidiMappingDescriptionForSplitDevice ("x"), "None");
}

TEST_F (SplitKeyboard, DevicesComeAndGoWhileNotesArriveAndAudioRuns)
{
    rig.h.startDriver (silence(), {}, false);
    std::atomic<bool> running { true };
    std::thread keys ([&] {
        for (int i = 0; running.load(); ++i)
        {
            inputs.deliver ("kb", noteOn (1, 40 + i % 40, 100));
            inputs.deliver ("kb", juce::MidiMessage::noteOff (1, 40 + i % 40));
        }
    });
    for (int i = 0; i < 200; ++i)
    {
        inputs.removeDevice ("kb");
        rig.p().refreshMidiDeviceCallbacks();
        inputs.addDevice ("KB", "kb");
        rig.p().refreshMidiDeviceCallbacks();
        if (i % 50 == 0)
        {
            rig.p().setMidiInputSplitDeviceEnabled ("kb", i % 100 == 0);
            rig.p().setMidiSplitPoint (50 + i % 20);
        }
    }
    running = false;
    keys.join();
    rig.h.stopDriver();
    EXPECT_EQ (inputs.registeredCount ("kb"), 1);
    EXPECT_GT (rig.h.getSamplesProcessed(), 0);
}

// Devices and virtual ports come and go: each leaves a queue entry behind until the next device refresh drops
// it, so after many short-lived inputs a newly connected controller still reaches its bindings.
TEST_F (SplitKeyboard, ANewControllerIsHeardAfterManyShortLivedInputs)
{
    for (int i = 0; i < 128; ++i)
    {
        const juce::String id = "port-" + juce::String (i);
        inputs.addDevice ("Port " + juce::String (i), id);
        rig.p().refreshMidiDeviceCallbacks();
        inputs.send (id, cc (1, 90, 1));
        block();
        inputs.removeDevice (id);
        rig.p().refreshMidiDeviceCallbacks();
    }
    rig.takeActions();

    rig.bind (P::Start, MidiRig::binding (P::MidiBindingNote, 10, 36, 0, "pad"));
    inputs.addDevice ("Pad", "pad");
    rig.p().refreshMidiDeviceCallbacks();
    inputs.send ("pad", noteOn (10, 36));
    block();
    const auto actions = rig.takeActions();
    ASSERT_EQ (actions.size(), 1u);
    EXPECT_EQ (actions[0].type, Action::Start);

    // Past the queue's devices at once, the dropped device is named once in the log.
    for (int i = 0; i < (int) MidiDeviceRouting::maxExternalDevices + 3; ++i)
        rig.p().enqueueExternalMidiMessage (cc (1, 90, 1), "many-" + juce::String (i));
    const auto text = qtest::readFile (TraceLog::getLogFile ("quillmere_processor.log"));
    int lines = 0;
    for (const auto& line : juce::StringArray::fromLines (text))
        lines += line.contains ("MIDI input queue full") ? 1 : 0;
    EXPECT_EQ (lines, 1);
    block();
}
