// MIDI modifiers: what each rule adds to a buffer, the inject and aftertouch switches, the list edits and
// modifier learn.
#include "MidiTestRig.h"
#include "midi/MidiRawMessage.h"

#include <gtest/gtest.h>

using namespace qtest; // the rig, its message builders and its type names

namespace
{
// A buffer's events as (position, bytes) for exact comparison.
using Events = std::vector<std::pair<int, std::vector<uint8_t>>>;

// Copies each event's bytes out of the buffer, so a list taken earlier stays valid when the buffer
// is later rewritten or emptied; the learn test compares against such a list.
Events eventsOf (const juce::MidiBuffer& buffer)
{
    Events out;
    for (const auto meta : buffer)
        out.push_back ({ meta.samplePosition, std::vector<uint8_t> (meta.data, meta.data + meta.numBytes) });
    return out;
}

// addEvent places an event after those already at the same position, so events that share a
// position keep the order they are listed in. The expected buffers rely on this to state that an
// added message follows its source.
juce::MidiBuffer bufferOf (std::initializer_list<std::pair<int, juce::MidiMessage>> events)
{
    juce::MidiBuffer b;
    for (const auto& [pos, m] : events)
        b.addEvent (m, pos);
    return b;
}

// Brace initialisation goes by position: the source's type, channel and number first, then the
// target's. Channels count from 1, as in juce::MidiMessage.
P::MidiModifier modifier (P::MidiModifierType from, int fromChannel, int fromNumber, P::MidiModifierType to, int toChannel, int toNumber)
{
    return { from, fromChannel, fromNumber, to, toChannel, toNumber };
}

// createSysExMessage adds the 0xF0 and 0xF7 framing itself, so the 12 bytes given here become a
// 14-byte event.
juce::MidiMessage sysex()
{
    const uint8_t data[] = { 0x47, 0x7F, 0x4E, 0x60, 0x00, 0x04, 0x41, 0x09, 0x01, 0x10, 0x11, 0x12 };
    return juce::MidiMessage::createSysExMessage (data, (int) sizeof (data));
}
} // namespace

TEST (MidiModifiers, RulesAddMessagesAfterTheirSource)
{
    using M = juce::MidiMessage;
    // Each case runs twice on the same input: with injection on it must give expected, with
    // injection off it must give the input again.
    struct Case
    {
        const char* name;
        std::vector<P::MidiModifier> modifiers;
        juce::MidiBuffer in;
        juce::MidiBuffer expected;
    };
    // The velocity carries over as the controller value: a strike at 100 adds controller 20 with
    // value 100 on channel 1, and the release adds value 0.
    const auto noteToCc = modifier (P::ModifierNote, 10, 36, P::ModifierCc, 1, 20);
    // The reverse direction: value 64 adds a note-on with velocity 64, while value 0 adds a
    // note-off.
    const auto ccToNote = modifier (P::ModifierCc, 1, 1, P::ModifierNote, 1, 60);
    // A program change has no value to carry, so press and release each add the same program 7 on
    // channel 2.
    const auto noteToProgram = modifier (P::ModifierNote, 1, 50, P::ModifierProgram, 2, 7);
    const auto pitchBend = M::pitchWheel (1, 9000);
    const Case cases[] = {
        { "note to cc", { noteToCc },
          bufferOf ({ { 3, noteOn (10, 36, 100) }, { 9, M::noteOff (10, 36) } }),
          bufferOf ({ { 3, noteOn (10, 36, 100) }, { 3, cc (1, 20, 100) }, { 9, M::noteOff (10, 36) }, { 9, cc (1, 20, 0) } }) },
        { "cc to note", { ccToNote },
          bufferOf ({ { 0, cc (1, 1, 64) }, { 5, cc (1, 1, 0) } }),
          bufferOf ({ { 0, cc (1, 1, 64) }, { 0, noteOn (1, 60, 64) }, { 5, cc (1, 1, 0) }, { 5, M::noteOff (1, 60, (juce::uint8) 0) } }) },
        { "note to program on press and release", { noteToProgram },
          bufferOf ({ { 1, noteOn (1, 50) }, { 2, M::noteOff (1, 50) } }),
          bufferOf ({ { 1, noteOn (1, 50) }, { 1, M::programChange (2, 7) }, { 2, M::noteOff (1, 50) }, { 2, M::programChange (2, 7) } }) },
        { "two identical modifiers add two copies", { noteToCc, noteToCc },
          bufferOf ({ { 0, noteOn (10, 36, 90) } }),
          bufferOf ({ { 0, noteOn (10, 36, 90) }, { 0, cc (1, 20, 90) }, { 0, cc (1, 20, 90) } }) },
        { "other channel does not match", { noteToCc },
          bufferOf ({ { 0, noteOn (11, 36) } }),
          bufferOf ({ { 0, noteOn (11, 36) } }) },
        { "pitch bend and sysex pass unmatched in place", { noteToCc, ccToNote },
          bufferOf ({ { 2, pitchBend }, { 4, sysex() }, { 6, noteOn (10, 36, 1) } }),
          bufferOf ({ { 2, pitchBend }, { 4, sysex() }, { 6, noteOn (10, 36, 1) }, { 6, cc (1, 20, 1) } }) },
        { "out-of-range target is clamped", { modifier (P::ModifierCc, 1, 7, P::ModifierNote, 99, 200) },
          bufferOf ({ { 0, cc (1, 7, 3) } }),
          bufferOf ({ { 0, cc (1, 7, 3) }, { 0, noteOn (16, 127, 3) } }) },
    };

    for (const auto& c : cases)
    {
        // A fresh processor for each case, so the modifiers of one case can't act on the next.
        MidiRig rig;
        for (const auto& m : c.modifiers)
            rig.p().addMidiModifier (m);
        // The modifier pass rewrites the buffer it is given, so it works on a copy; the second
        // half needs the input as it was.
        auto buffer = c.in;
        rig.p().applyMidiModifiersToBuffer (buffer);
        EXPECT_EQ (eventsOf (buffer), eventsOf (c.expected)) << c.name;

        // Inject off: the buffer comes back byte for byte.
        rig.p().setMidiModifierInjectEnabled (false);
        auto untouched = c.in;
        rig.p().applyMidiModifiersToBuffer (untouched);
        EXPECT_EQ (eventsOf (untouched), eventsOf (c.in)) << c.name;
    }
}

TEST (MidiModifiers, AddedMessagesReachTheBindings)
{
    MidiRig rig;
    rig.p().addMidiModifier (modifier (P::ModifierCc, 2, 20, P::ModifierNote, 1, 36));
    rig.bind (P::Start, MidiRig::binding (P::MidiBindingNote, 1, 36));
    // Controller 20 on channel 2 has no binding of its own. Only the added note 36 on channel 1
    // can fire Start, so one action proves that the modifiers run ahead of the bindings.
    rig.send ({ cc (2, 20, 100) });
    const auto actions = rig.takeActions();
    ASSERT_EQ (actions.size(), 1u);
    EXPECT_EQ (actions[0].type, P::MidiAction::Start);
}

TEST (MidiModifiers, ListEditsAndAftertouch)
{
    MidiRig rig;
    auto& p = rig.p();
    const auto a = modifier (P::ModifierNote, 1, 1, P::ModifierCc, 1, 2);
    const auto b = modifier (P::ModifierProgram, 3, 4, P::ModifierNote, 5, 6);
    p.addMidiModifier (a);
    p.addMidiModifier (b);
    p.updateMidiModifier (5, a); // out of range: ignored
    p.removeMidiModifier (-1);
    // Entry 0 now equals entry 1. Target number 6 instead of 2 shows that the replacement took
    // place, and the size of 2 that neither out-of-range call changed the list.
    p.updateMidiModifier (0, b);
    ASSERT_EQ (p.getMidiModifiers().size(), 2u);
    EXPECT_EQ (p.getMidiModifiers()[0].targetNumber, 6);
    p.removeMidiModifier (0);
    ASSERT_EQ (p.getMidiModifiersSnapshot()->size(), 1u);
    EXPECT_TRUE (rig.state().mappingDirty.load());
    // The replaced copies are freed: only the current one (and none the audio thread holds) remains.
    EXPECT_EQ (rig.state().published.ownedCount(), 1u);

    // Ignore-aftertouch drops pressure messages and keeps every other event where it was.
    auto buffer = bufferOf ({ { 0, noteOn (1, 60) }, { 3, juce::MidiMessage::channelPressureChange (1, 50) },
                              { 4, juce::MidiMessage::aftertouchChange (1, 60, 20) }, { 7, juce::MidiMessage::noteOff (1, 60) } });
    // Both kinds of pressure go, channel-wide and per key; the note-off must stay at position 7
    // and not close up the gap.
    p.filterAftertouchFromBuffer (buffer);
    EXPECT_EQ (eventsOf (buffer), eventsOf (bufferOf ({ { 0, noteOn (1, 60) }, { 7, juce::MidiMessage::noteOff (1, 60) } })));
}

TEST (MidiModifiers, ModifierLearnLeavesTheBufferAndAddsOnTheMessageThread)
{
    MidiRig rig;
    auto& p = rig.p();
    p.beginMidiModifierLearn();
    EXPECT_TRUE (p.isMidiModifierLearnActive());

    // The pitch wheel comes first but is not what gets learned: the program change behind it is,
    // as channel 4, number 9.
    auto buffer = bufferOf ({ { 0, juce::MidiMessage::pitchWheel (1, 100) }, { 1, juce::MidiMessage::programChange (4, 9) } });
    const auto before = eventsOf (buffer);
    p.handleMidiInput (buffer, "devA");
    EXPECT_EQ (eventsOf (buffer), before);
    EXPECT_FALSE (p.isMidiModifierLearnActive());

    // Learning has already ended inside handleMidiInput, but the modifier is added on the message
    // thread, so messages must be pumped before the list is read.
    qtest::pumpUntil ([&] { return ! p.getMidiModifiers().empty(); }, 2000);
    const auto list = p.getMidiModifiers();
    ASSERT_EQ (list.size(), 1u);
    EXPECT_EQ (list[0].sourceType, P::ModifierProgram);
    EXPECT_EQ (list[0].sourceChannel, 4);
    EXPECT_EQ (list[0].sourceNumber, 9);
    // A learned modifier starts with its target type and number equal to its source's.
    EXPECT_EQ (list[0].targetType, P::ModifierProgram);
    EXPECT_EQ (list[0].targetNumber, 9);

    // Every other call empties the buffer it was given.
    p.handleMidiInput (buffer, "devA");
    EXPECT_TRUE (buffer.isEmpty());
}

// The block's linear copies write MidiBuffer's own layout: whatever they append must read back exactly as
// JUCE's addEvent and addEvents would have built it, including events out of order and partial ranges.
TEST (MidiAppend, MatchesJuceAddEvents)
{
    struct Case
    {
        const char* name;
        juce::MidiBuffer out, in;
        // These go to addEvents as they are: a negative num means no upper limit, and delta is
        // added to each position copied.
        int start, num, delta;
    };
    const auto queued = bufferOf ({ { 0, noteOn (1, 60) }, { 0, cc (2, 7, 100) }, { 0, sysex() }, { 0, noteOn (1, 61) } });
    // Position 600 lies outside the 0 to 512 range and drops out there. Start 3 with length 7
    // covers 3 to 9, so it takes both events at 3 and the one at 9. With delta 512, the event at 0
    // lands at 512 and the one at 600 at 1112.
    const auto spread = bufferOf ({ { 0, noteOn (1, 60) }, { 3, sysex() }, { 3, cc (1, 1, 1) }, { 9, noteOn (1, 62) }, { 600, cc (1, 2, 2) } });
    Case cases[] = {
        { "queued into empty", {}, queued, 0, -1, 0 },
        { "queued after queued", queued, queued, 0, -1, 0 },
        { "range of a block", {}, spread, 0, 512, 0 },
        { "range from the middle", {}, spread, 3, 7, 0 },
        { "moved by a slice start", bufferOf ({ { 2, noteOn (3, 3) } }), spread, 0, -1, 512 },
        { "earlier than the last event", bufferOf ({ { 5, noteOn (3, 3) } }), spread, 0, -1, 0 },
    };
    for (auto& c : cases)
    {
        // Taken before appendEvents changes c.out, so both ways start from the same contents.
        auto expected = c.out;
        expected.addEvents (c.in, c.start, c.num, c.delta);
        MidiRawMessage::appendEvents (c.out, c.in, c.start, c.num, c.delta);
        EXPECT_EQ (eventsOf (c.out), eventsOf (expected)) << c.name;
    }

    // One event at a time, as the queues and the modifiers append.
    juce::MidiBuffer byAdd, byAppend;
    for (const auto meta : spread)
    {
        byAdd.addEvent (meta.data, meta.numBytes, meta.samplePosition);
        MidiRawMessage::append (byAppend, meta.data, meta.numBytes, meta.samplePosition);
    }
    EXPECT_EQ (eventsOf (byAppend), eventsOf (byAdd));
}
