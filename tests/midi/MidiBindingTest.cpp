// The binding vocabulary, the trigger and device rules, mapping descriptions, learn and clear, LED colours.
#include "MidiTestRig.h"
#include "engine/OstinaroProcessor.h"
#include "midi/MidiControlState.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace
{
using P = OstinaroProcessor;

// Checks how MIDI bindings are parsed, matched, described, learned, cleared and coloured, by
// calling the processor's methods directly. Bindings built by binding() enter a target's list
// either through add(), which pushes them unchanged, or through applyLearnBinding(), which drops
// duplicates and fills in mode and colours; list() then reads the result back. The lists live in
// the processor behind midiBindingsMutex, so direct access takes that lock first. binding() sets
// only type, channel, number and device; ccMode, the LED colours and targetDeviceId keep their
// defaults unless a test assigns them afterwards.
P::MidiBinding binding (P::MidiBindingType type, int channel, int number, const juce::String& device = {})
{
    P::MidiBinding b;
    b.type = type;
    b.channel = channel;
    b.number = number;
    b.deviceId = device;
    return b;
}

// A new fixture object is built for each test, so the lists, dirty flags and split point start
// fresh and no test depends on the order they run in.
class MidiStore : public ::testing::Test
{
protected:
    // Must stay declared before processor: members are constructed in order and destroyed in
    // reverse, so the environment is in place when the processor is built and still exists while
    // it is torn down.
    qtest::ScopedTempEnvironment env;
    std::unique_ptr<P> processor = std::make_unique<P>();

    // Returns a copy made under the lock, so a test can inspect it without holding the mutex. The
    // pointer is dereferenced unchecked, so pass only targets that own a list. Do not call it with
    // the mutex already held, since std::mutex is not recursive.
    std::vector<P::MidiBinding> list (P::MidiLearnTarget target, int strip = 0, int slot = 0)
    {
        const std::lock_guard<std::mutex> lock (processor->midiBindingsMutex);
        return *processor->getBindingListLocked (target, strip, slot);
    }

    // Goes around the learn path: nothing is checked for duplicates, and colours and mode stay as
    // given. The push and publishLocked() share one lock, so what is published already includes
    // the new binding. No strip or slot is passed, so tests fill those lists by hand.
    void add (P::MidiLearnTarget target, const P::MidiBinding& b)
    {
        const std::lock_guard<std::mutex> lock (processor->midiBindingsMutex);
        processor->getBindingListLocked (target)->push_back (b);
        processor->midiControl->publishLocked();
    }
};
} // namespace

TEST (MidiVocabulary, TextForms)
{
    // Parsing ignores case, and text that is not a known binding type becomes None. "program" is
    // valid for a modifier but not for a binding, so it lands there too.
    const std::pair<const char*, P::MidiBindingType> bindingTypes[] = {
        { "note", P::MidiBindingNote }, { "NOTE", P::MidiBindingNote }, { "Cc", P::MidiBindingCc },
        { "program", P::MidiBindingNone }, { "", P::MidiBindingNone }, { "none", P::MidiBindingNone },
    };
    for (const auto& [text, type] : bindingTypes)
        EXPECT_EQ (P::midiBindingTypeFromString (text), type) << text;
    EXPECT_EQ (P::midiBindingTypeToString (P::MidiBindingNote), "note");
    EXPECT_EQ (P::midiBindingTypeToString (P::MidiBindingCc), "cc");
    EXPECT_EQ (P::midiBindingTypeToString (P::MidiBindingNone), "none");
    // A value outside the enum must still give a usable word, the same one as None.
    EXPECT_EQ (P::midiBindingTypeToString ((P::MidiBindingType) 9), "none");

    // The fallback differs from binding types: empty or unknown text becomes Note, and "PC" is
    // accepted as a second spelling of program.
    const std::pair<const char*, P::MidiModifierType> modifierTypes[] = {
        { "note", P::ModifierNote }, { "CC", P::ModifierCc }, { "program", P::ModifierProgram },
        { "PC", P::ModifierProgram }, { "", P::ModifierNote }, { "sysex", P::ModifierNote },
    };
    for (const auto& [text, type] : modifierTypes)
        EXPECT_EQ (P::midiModifierTypeFromString (text), type) << text;
    EXPECT_EQ (P::midiModifierTypeToString (P::ModifierProgram), "program");
    EXPECT_EQ (P::midiModifierTypeToString (P::ModifierCc), "cc");
    EXPECT_EQ (P::midiModifierTypeToString ((P::MidiModifierType) 7), "note");

    const P::MidiBinding defaults;
    EXPECT_EQ (defaults.type, P::MidiBindingNone);
    EXPECT_EQ (defaults.channel, 1);
    EXPECT_EQ (defaults.ledColor, -1);
    EXPECT_EQ (defaults.ledColorOff, 0);
}

TEST (MidiVocabulary, BindingEqualityIgnoresModeAndColours)
{
    // Two bindings count as the same when they would respond to the same input for the same target
    // device. Mode and colours are settings on top of that, so changing them must not make a
    // binding look new.
    auto a = binding (P::MidiBindingNote, 1, 60);
    auto b = a;
    b.ccMode = 2;
    b.ledColor = 5;
    b.ledColorOff = 9;
    EXPECT_TRUE (P::bindingEquals (a, b));
    EXPECT_FALSE (P::bindingEquals (a, binding (P::MidiBindingNote, 1, 60, "A")));
    auto c = a;
    c.targetDeviceId = "K";
    EXPECT_FALSE (P::bindingEquals (a, c));
    EXPECT_FALSE (P::bindingEquals (a, binding (P::MidiBindingCc, 1, 60)));
    EXPECT_FALSE (P::bindingEquals (a, binding (P::MidiBindingNote, 2, 60)));
}

TEST_F (MidiStore, DeviceRule)
{
    struct Case
    {
        std::vector<P::MidiBinding> bindings;
        juce::String device;
        bool matches;
    };
    // The cast picks JUCE's integer-velocity overload; a plain int would be ambiguous between that
    // one and the float overload.
    const auto note60 = juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100);
    const Case cases[] = {
        { { binding (P::MidiBindingNote, 1, 60) }, "A", true },          // no device ids: every device
        { { binding (P::MidiBindingNote, 1, 60) }, "", true },
        { { binding (P::MidiBindingNote, 1, 60, "A") }, "A", true },
        { { binding (P::MidiBindingNote, 1, 60, "A") }, "B", false },
        { { binding (P::MidiBindingNote, 1, 60, "A") }, "", false },
        // One named device makes the list strict: the unnamed binding answers only an empty device id.
        { { binding (P::MidiBindingNote, 1, 60), binding (P::MidiBindingNote, 1, 61, "A") }, "A", false },
        { { binding (P::MidiBindingNote, 1, 60), binding (P::MidiBindingNote, 1, 61, "A") }, "", true },
        { { binding (P::MidiBindingNote, 1, 60, "A"), binding (P::MidiBindingNote, 1, 60, "B") }, "B", true },
    };
    int i = 0;
    for (const auto& c : cases)
        EXPECT_EQ (processor->matchesBindings (note60, c.bindings, c.device), c.matches) << "case " << i++;
}

TEST_F (MidiStore, TriggerRule)
{
    // Both this list and the note list name no device, so the empty device id passed below cannot
    // be what decides a case.
    const std::vector<P::MidiBinding> cc { binding (P::MidiBindingCc, 1, 7) };
    const std::vector<P::MidiBinding> note { binding (P::MidiBindingNote, 10, 36) };
    // Channel 1 and number 0 agree with the two messages tried against it, so only the None type
    // can stop the match.
    const std::vector<P::MidiBinding> none { binding (P::MidiBindingNone, 1, 0) };
    struct Case
    {
        // Held by reference, so the three vectors above have to outlive the table.
        const std::vector<P::MidiBinding>& list;
        juce::MidiMessage message;
        bool fires;
    };
    // A controller fires from value 1 upwards, not from a midpoint of 64, and 0 counts as release.
    // The raw status byte 0x99 is a note-on (high nibble 9) on channel 10 (low nibble 9, counted
    // from 0), so that row differs from the one above it only in velocity.
    const Case cases[] = {
        { cc, juce::MidiMessage::controllerEvent (1, 7, 0), false },
        { cc, juce::MidiMessage::controllerEvent (1, 7, 1), true },
        { cc, juce::MidiMessage::controllerEvent (1, 7, 127), true },
        { cc, juce::MidiMessage::controllerEvent (2, 7, 64), false },
        { cc, juce::MidiMessage::controllerEvent (1, 8, 64), false },
        { note, juce::MidiMessage::noteOn (10, 36, (juce::uint8) 1), true },
        { note, juce::MidiMessage (0x99, 36, 0), false }, // note-on with velocity 0
        { note, juce::MidiMessage::noteOff (10, 36), false },
        { note, juce::MidiMessage::noteOn (9, 36, (juce::uint8) 100), false },
        { note, juce::MidiMessage::controllerEvent (10, 36, 100), false },
        { none, juce::MidiMessage::noteOn (1, 0, (juce::uint8) 100), false },
        { none, juce::MidiMessage::controllerEvent (1, 0, 100), false },
    };
    int i = 0;
    for (const auto& c : cases)
        EXPECT_EQ (processor->matchesBindings (c.message, c.list, {}), c.fires) << "case " << i++;
}

TEST_F (MidiStore, MappingDescriptions)
{
    EXPECT_EQ (processor->getMidiMappingDescription (P::Start), "None");
    add (P::Start, binding (P::MidiBindingNote, 1, 60, "A"));
    // Mode and colour are set here, and the note above has a device, to show that none of them
    // appears in the text: only type, channel and number do.
    auto cc = binding (P::MidiBindingCc, 2, 7);
    cc.ccMode = 3;
    cc.ledColor = 12;
    add (P::Start, cc);
    EXPECT_EQ (processor->getMidiMappingDescription (P::Start), "Note ch1 #60, CC ch2 #7");

    EXPECT_EQ (processor->getMidiMappingDescription (P::SplitPoint), "C3 (60)");
    // Written straight to the field, because setMidiSplitPoint() would also save. The octave in
    // the text is the note divided by 12, minus 2: 60 / 12 - 2 = 3, so 60 reads C3 and 61 reads
    // C#3.
    processor->midiSplitPoint = 61;
    EXPECT_EQ (processor->getMidiMappingDescription (P::SplitPoint), "C#3 (61)");

    // The next three have no binding list to describe, and an unknown enum value has to be
    // tolerated as well. The strip target after them gets "None" because no strip is given.
    EXPECT_EQ (processor->getMidiMappingDescription (P::None), "None");
    EXPECT_EQ (processor->getMidiMappingDescription (P::ModifierSource), "None");
    EXPECT_EQ (processor->getMidiMappingDescription ((P::MidiLearnTarget) 99), "None");
    EXPECT_EQ (processor->getMidiMappingDescription (P::StripModDepth), "None");

    {
        const std::lock_guard<std::mutex> lock (processor->midiBindingsMutex);
        // Pushed without publishLocked(), so the descriptions below must come from the lists
        // themselves.
        processor->midiControl->stripModDepthBindings[7].push_back (binding (P::MidiBindingCc, 3, 21));
        processor->midiControl->hostedSlotBypassBindings[2][3].push_back (binding (P::MidiBindingNote, 4, 5));
    }
    // Strip 12 is clamped to the last strip, 7, and finds the binding there, while 6 is in range
    // and reads its own empty list. Slot 9 is clamped to 3 in the same way.
    EXPECT_EQ (processor->getMidiMappingDescription (P::StripModDepth, 12), "CC ch3 #21");
    EXPECT_EQ (processor->getMidiMappingDescription (P::StripModDepth, 6), "None");
    EXPECT_EQ (processor->getMidiMappingDescription (P::HostedSlotBypass, 2, 9), "Note ch4 #5");
    // Other targets go to the one-argument form.
    EXPECT_EQ (processor->getMidiMappingDescription (P::Start, 5), "Note ch1 #60, CC ch2 #7");
    EXPECT_EQ (processor->getMidiMappingDescription (P::Start, 5, 1), "Note ch1 #60, CC ch2 #7");
}

//==================================================================================================
TEST_F (MidiStore, LearnAddsOnceAndPerDevice)
{
    processor->beginMidiLearn (P::Start);
    EXPECT_EQ (processor->midiControl->learnTarget.load(), (int) P::Start);
    // Beginning a learn for None is how an armed learn is cancelled; the stored value goes back to
    // 0, which means nothing is armed.
    processor->beginMidiLearn (P::None);
    EXPECT_EQ (processor->midiControl->learnTarget.load(), 0);

    // Reset first, so that the check below proves the learn itself marked the mapping as changed.
    processor->midiControl->mappingDirty = false;
    processor->applyLearnBinding (binding (P::MidiBindingNote, 10, 36, "A"), P::Start);
    processor->applyLearnBinding (binding (P::MidiBindingNote, 10, 36, "A"), P::Start);
    EXPECT_EQ (list (P::Start).size(), 1u);
    EXPECT_TRUE (processor->midiControl->mappingDirty.load());

    // The device is part of a binding's identity, so the same note from "B" is a second entry and
    // not a duplicate. As both entries name a device, "C" is refused.
    processor->applyLearnBinding (binding (P::MidiBindingNote, 10, 36, "B"), P::Start);
    ASSERT_EQ (list (P::Start).size(), 2u);
    const auto note = juce::MidiMessage::noteOn (10, 36, (juce::uint8) 90);
    EXPECT_TRUE (processor->matchesBindings (note, list (P::Start), "A"));
    EXPECT_TRUE (processor->matchesBindings (note, list (P::Start), "B"));
    EXPECT_FALSE (processor->matchesBindings (note, list (P::Start), "C"));

    // Targets without a list take nothing: every list stays as it was, and no modifier is added.
    const auto everyList = [this] {
        std::vector<size_t> sizes;
        // Walks target values 0 to 34 with 8 strips and 4 slots, which gives 35 * 8 * 4 = 1120
        // sizes. A target without a list gives null and is recorded as 0; one that ignores strip
        // and slot is simply read repeatedly, which does no harm to a before-and-after comparison.
        for (int t = 0; t <= 34; ++t)
            for (int strip = 0; strip < 8; ++strip)
                for (int slot = 0; slot < 4; ++slot)
                {
                    const std::lock_guard<std::mutex> lock (processor->midiBindingsMutex);
                    const auto* l = processor->getBindingListLocked ((P::MidiLearnTarget) t, strip, slot);
                    sizes.push_back (l == nullptr ? 0 : l->size());
                }
        return sizes;
    };
    const auto before = everyList();
    processor->applyLearnBinding (binding (P::MidiBindingNote, 1, 1), P::SplitPoint);
    processor->applyLearnBinding (binding (P::MidiBindingNote, 1, 1), P::ModifierSource);
    processor->applyLearnBinding (binding (P::MidiBindingNote, 1, 1), (P::MidiLearnTarget) 77);
    EXPECT_EQ (everyList(), before);
    EXPECT_EQ (list (P::Start).size(), 2u);
    EXPECT_TRUE (processor->getMidiModifiers().empty());
    EXPECT_EQ (processor->getMidiSplitPoint(), 60);
}

TEST_F (MidiStore, LearnFromMessages)
{
    // A note-on with velocity 0, a note-off and a program change must leave the list empty,
    // otherwise releasing a key could be learned as a binding.
    processor->applyLearnMessage (juce::MidiMessage::noteOn (3, 40, (juce::uint8) 0), P::Stop);
    processor->applyLearnMessage (juce::MidiMessage::noteOff (3, 40), P::Stop);
    processor->applyLearnMessage (juce::MidiMessage::programChange (3, 4), P::Stop);
    EXPECT_TRUE (list (P::Stop).empty());
    processor->applyLearnMessage (juce::MidiMessage::noteOn (3, 40, (juce::uint8) 5), P::Stop);
    // Value 0 is accepted here although it would not fire a trigger: learning only needs to know
    // which controller moved.
    processor->applyLearnMessage (juce::MidiMessage::controllerEvent (4, 11, 0), P::Stop);
    EXPECT_EQ (processor->getMidiMappingDescription (P::Stop), "Note ch3 #40, CC ch4 #11");
    EXPECT_EQ (list (P::Stop)[0].ledColor, -1);
}

TEST_F (MidiStore, LearnedModesColoursAndSplitTargets)
{
    // A monitor-level controller is always read as a position; other targets keep mode 0.
    processor->beginMidiLearn (P::StripMonitorLevel, 12);
    // applyLearnBinding() takes no strip, so it uses the one beginMidiLearn() stored, with 12
    // clamped to 7. The next call relies on the same stored strip for a different target.
    processor->applyLearnBinding (binding (P::MidiBindingCc, 1, 20), P::StripMonitorLevel);
    processor->applyLearnBinding (binding (P::MidiBindingCc, 1, 20), P::StripModDepth);
    EXPECT_EQ (list (P::StripMonitorLevel, 7).at (0).ccMode, 1);
    EXPECT_EQ (list (P::StripModDepth, 7).at (0).ccMode, 0);

    processor->beginMidiLearn (P::HostedSlotBypass, 2, 3);
    processor->applyLearnBinding (binding (P::MidiBindingNote, 1, 50), P::HostedSlotBypass);
    EXPECT_EQ (list (P::HostedSlotBypass, 2, 3).size(), 1u);

    // Later bindings take the colours of the first; an RGB pad gets a random colour only for the first.
    auto first = binding (P::MidiBindingNote, 1, 60);
    first.ledColor = 5;
    first.ledColorOff = 3;
    add (P::Demo, first);
    // This name would qualify for a random colour, yet the new binding copies 5 and 3 from the
    // first one, so the bindings of one target light up alike.
    processor->applyLearnBinding (binding (P::MidiBindingNote, 1, 61, "APC Key 25 mk2"), P::Demo);
    EXPECT_EQ (list (P::Demo)[1].ledColor, 5);
    EXPECT_EQ (list (P::Demo)[1].ledColorOff, 3);

    // The existing binding has no colour, and that is inherited too: the new pad stays at -1 and
    // gets no random colour.
    add (P::TapTempo, binding (P::MidiBindingNote, 1, 60));
    processor->applyLearnBinding (binding (P::MidiBindingNote, 1, 61, "APC Key 25 mk2"), P::TapTempo);
    EXPECT_EQ (list (P::TapTempo)[1].ledColor, -1);

    // The colour is random, so one pass could land in range by luck; twenty passes make a wrong
    // range likely to show. Clearing each time makes the new binding the first of its list, the
    // only case in which a colour is drawn.
    for (int i = 0; i < 20; ++i)
    {
        processor->clearMidiMapping (P::DrumEnable);
        processor->applyLearnBinding (binding (P::MidiBindingNote, 1, 62, "apc key 25 MK2 pads"), P::DrumEnable);
        const auto c = list (P::DrumEnable).at (0).ledColor;
        EXPECT_GE (c, 8);
        EXPECT_LE (c, 127);
    }
    // A first binding from a device not recognised as RGB keeps the default -1.
    processor->applyLearnBinding (binding (P::MidiBindingNote, 1, 62, "Keystation"), P::DrumStyleNext);
    EXPECT_EQ (list (P::DrumStyleNext).at (0).ledColor, -1);

    {
        const std::lock_guard<std::mutex> lock (processor->midiBindingsMutex);
        // Names the device that the next learned split toggle will act on. It ends up in
        // targetDeviceId, separate from deviceId, which says where the message has to come from.
        processor->splitLearnTargetDevice = "K";
    }
    processor->applyLearnBinding (binding (P::MidiBindingNote, 1, 70), P::SplitToggle);
    EXPECT_EQ (list (P::SplitToggle).at (0).targetDeviceId, "K");
}

TEST_F (MidiStore, LearnedBindingArrivesThroughTheActionQueue)
{
    P::MidiAction action;
    action.type = P::MidiAction::ApplyLearnedBinding;
    action.learnTarget = P::Bpm;
    action.binding = binding (P::MidiBindingCc, 1, 74);
    processor->enqueueMidiAction (action);
    // The queue is drained asynchronously, so the test pumps until the binding shows up or the
    // time limit passes. The lambda goes through list() and so takes the lock anew on every poll.
    EXPECT_TRUE (qtest::pumpUntil ([this] { return ! list (P::Bpm).empty(); }, 2000));
    EXPECT_EQ (processor->getMidiMappingDescription (P::Bpm), "CC ch1 #74");
}

TEST_F (MidiStore, ClearMapping)
{
    add (P::Start, binding (P::MidiBindingNote, 1, 60));
    add (P::Start, binding (P::MidiBindingNote, 1, 61));
    processor->midiControl->mappingDirty = false;
    processor->clearMidiMapping (P::Start);
    EXPECT_TRUE (list (P::Start).empty());
    EXPECT_TRUE (processor->midiControl->mappingDirty.load());
    // The removed bindings' LEDs are switched off later.
    EXPECT_EQ (processor->takeLedHardOffBindings().size(), 2u);
    // Taking the bindings also empties the store, so a second call must return nothing and no LED
    // is switched off twice.
    EXPECT_TRUE (processor->takeLedHardOffBindings().empty());

    // Clearing the split point resets it to 60 and saves once when it was not 60; at 60 it saves nothing.
    ASSERT_TRUE (processor->saveIdentity());
    // Created after the initial save, so that write is not counted and the counts below start from
    // zero.
    qtest::WriteCounter saves (processor->getIdentityFile());
    ASSERT_TRUE (saves.valid());
    processor->setMidiSplitPoint (48);
    EXPECT_EQ (saves.count(), 1);
    processor->clearMidiMapping (P::SplitPoint);
    EXPECT_EQ (processor->midiSplitPoint.load(), 60);
    EXPECT_EQ (saves.count(), 2);
    processor->clearMidiMapping (P::SplitPoint);
    EXPECT_EQ (saves.count(), 2);

    {
        const std::lock_guard<std::mutex> lock (processor->midiBindingsMutex);
        // Two neighbouring strips are filled so that clearing strip 12, clamped to 7, can be shown
        // to leave strip 6 alone.
        processor->midiControl->stripModDepthBindings[7].push_back (binding (P::MidiBindingCc, 1, 1));
        processor->midiControl->stripModDepthBindings[6].push_back (binding (P::MidiBindingCc, 1, 2));
    }
    processor->clearMidiMapping (P::StripModDepth, 12);
    EXPECT_TRUE (list (P::StripModDepth, 7).empty());
    EXPECT_EQ (list (P::StripModDepth, 6).size(), 1u);

    // The one-argument form clears no strip or slot list, and still marks the mapping.
    processor->midiControl->mappingDirty = false;
    // Both flags are lowered so the checks below can only pass if the clears raise them again,
    // even though no list changes.
    processor->ledRefreshRequested = false;
    processor->clearMidiMapping (P::HostedSlotBypass);
    processor->clearMidiMapping (P::StripModDepth);
    EXPECT_EQ (list (P::StripModDepth, 6).size(), 1u);
    EXPECT_TRUE (processor->midiControl->mappingDirty.load());
    EXPECT_TRUE (processor->ledRefreshRequested.load());

    // Two flushes after one change save once.
    const int beforeFlush = saves.count();
    // The first flush writes the file and lowers mappingDirty; the second finds it lowered and
    // returns without writing.
    processor->flushMidiMappingIfNeeded();
    processor->flushMidiMappingIfNeeded();
    EXPECT_FALSE (processor->midiControl->mappingDirty.load());
    EXPECT_EQ (saves.count(), beforeFlush + 1);
    EXPECT_TRUE (qtest::readFile (processor->getIdentityFile()).contains ("midiSplitPoint"));
}

TEST_F (MidiStore, LedColours)
{
    add (P::Start, binding (P::MidiBindingNote, 1, 60));
    add (P::Start, binding (P::MidiBindingNote, 1, 61));
    add (P::ClickVolume, binding (P::MidiBindingCc, 1, 7));
    add (P::Bpm, binding (P::MidiBindingCc, 1, 8));

    // The two -1 arguments stand for no strip and no slot. Colours are limited to 0..127, so 200
    // is stored as 127 and -4 as 0, and the change reaches both bindings in the list.
    processor->setMidiBindingLedColor (P::Start, -1, -1, 200);
    processor->setMidiBindingLedColorOff (P::Start, -1, -1, -4);
    for (const auto& b : list (P::Start))
    {
        EXPECT_EQ (b.ledColor, 127);
        EXPECT_EQ (b.ledColorOff, 0);
    }
    EXPECT_EQ (processor->getMidiBindingLedColors (P::Start, -1, -1), std::make_pair (127, 0));

    // Continuous targets carry no colour.
    processor->setMidiBindingLedColor (P::ClickVolume, -1, -1, 9);
    processor->setMidiBindingLedColor (P::Bpm, -1, -1, 9);
    EXPECT_EQ (list (P::ClickVolume)[0].ledColor, -1);
    EXPECT_EQ (list (P::Bpm)[0].ledColor, -1);
    EXPECT_EQ (processor->getMidiBindingLedColors (P::Bpm, -1, -1), std::make_pair (-1, 0));
    // A target with no bindings reports the same pair as an uncoloured binding, -1 for on and 0
    // for off, so callers need no special case for an empty list.
    EXPECT_EQ (processor->getMidiBindingLedColors (P::Stop, -1, -1), std::make_pair (-1, 0));

    {
        const std::lock_guard<std::mutex> lock (processor->midiBindingsMutex);
        processor->midiControl->hostedSlotBypassBindings[1][2].push_back (binding (P::MidiBindingNote, 1, 70));
    }
    processor->setMidiBindingLedColor (P::HostedSlotBypass, 1, 2, 33);
    processor->setMidiBindingLedColor (P::HostedSlotBypass, 9, 2, 44); // out of range: nothing
    EXPECT_EQ (processor->getMidiBindingLedColors (P::HostedSlotBypass, 1, 2).first, 33);
}

TEST_F (MidiStore, PaletteProfileFromTheDeviceName)
{
    struct Case
    {
        const char* device;
        int profile;
    };
    // The mk2 name also contains the plain name that gives profile 2, so the more specific match
    // has to win. Matching ignores case, and an unknown or empty name gives 0.
    const Case cases[] = { { "", 0 }, { "APC Key 25 mk2", 1 }, { "APC mini", 2 }, { "APC Key 25", 2 },
                           { "Launchpad", 0 }, { "akai apc40", 2 } };
    for (const auto& c : cases)
    {
        // Without this, bindings from earlier rows would stay in the list and their device names
        // could decide the profile.
        processor->clearMidiMapping (P::Demo);
        add (P::Demo, binding (P::MidiBindingNote, 1, 60));
        // The named device is put second, behind an unnamed binding, so the profile cannot be
        // taken from the first entry alone.
        add (P::Demo, binding (P::MidiBindingNote, 1, 61, c.device));
        EXPECT_EQ (processor->getMidiBindingLedPaletteProfile (P::Demo, -1, -1), c.profile) << c.device;
    }
    EXPECT_EQ (processor->getMidiBindingLedPaletteProfile (P::SplitPoint, -1, -1), 0);
    // The name may be surrounded by other text and in any case; a model without the mk2 part is
    // not treated as RGB.
    EXPECT_TRUE (processor->isRgbControllerDeviceId ("USB APC KEY 25 MK2"));
    EXPECT_FALSE (processor->isRgbControllerDeviceId (""));
    EXPECT_FALSE (processor->isRgbControllerDeviceId ("APC mini"));
}
