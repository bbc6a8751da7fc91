// The MIDI section of the audio block under load makes no heap allocation, reallocation or free: device MIDI
// routed to the racks, modifiers and the aftertouch filter rewriting it, a split change's all-notes-off burst,
// a SysEx among the notes, eight strips copying it, after a device buffer went through the modifier pass.
// Counted with the program's allocation watch (operator new/delete and malloc/calloc/realloc/free).
#include "MidiTestRig.h"
#include "midi/MidiDeviceRouting.h"
#include "support/AllocationWatch.h"

#include <gtest/gtest.h>

using namespace qtest;

namespace
{
int countSysEx (const juce::MidiBuffer& b)
{
    int n = 0;
    for (const auto meta : b)
        n += meta.numBytes > 0 && meta.data[0] == 0xF0 ? 1 : 0;
    return n;
}

int countOf (const juce::MidiBuffer& b, int status)
{
    int n = 0;
    for (const auto meta : b)
        n += meta.numBytes > 0 && (meta.data[0] & 0xF0) == status ? 1 : 0;
    return n;
}
} // namespace

TEST (MidiRealtime, RoutedBurstWithModifiersAndSysExAllocatesNothing)
{
    MidiRig rig;
    auto& p = rig.p();
    while (p.getMixerStripCount() < 8)
        p.addMixerStrip();
    p.setMixerStripMidiChannelMask (3, 0x0200); // channel 10 only: this strip's copy filters
    // Pad note 36 on channel 10 also sends controller 20; controller 1 also plays note 60.
    p.addMidiModifier ({ P::ModifierNote, 10, 36, P::ModifierCc, 1, 20 });
    p.addMidiModifier ({ P::ModifierCc, 1, 1, P::ModifierNote, 1, 60 });
    p.setIgnoreAftertouchEnabled (true);
    p.setMidiInputSplitDeviceEnabled ("kb", true); // routing on; its burst plays in the next block
    rig.bind (P::Start, MidiRig::binding (P::MidiBindingNote, 16, 100));

    HostBlock block (p);

    // A device buffer through the bindings' modifier pass, and the burst played: from here on every buffer
    // has traded places at least once.
    rig.send ({ noteOn (10, 36), juce::MidiMessage::noteOff (10, 36) }, "kb");
    block();
    block();

    // What the input threads queue for the next block: pad hits and releases that the modifiers double,
    // controllers, channel pressure (filtered), a 22-byte SysEx, and another split change's burst. The hits
    // alone fill a device buffer, and the modifiers double them: a buffer left with a device buffer's storage
    // (by trading places with one) would have to grow to take them.
    constexpr int eventBytes = 3 + (int) (sizeof (int32_t) + sizeof (uint16_t)); // bytes, position, size
    constexpr int hits = MidiDeviceRouting::externalBytesPerDevice / eventBytes;
    const uint8_t sysex[] = { 0xF0, 0x47, 0x7F, 0x29, 0x60, 0x00, 0x04, 0x41, 0x09, 0x07, 0x05,
                              0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0xF7 };
    juce::MidiBuffer burst;
    for (int i = 0; i < hits; ++i)
    {
        burst.addEvent (i % 2 == 0 ? noteOn (10, 36) : juce::MidiMessage::noteOff (10, 36), 0);
        if (i % 5 == 0)
            burst.addEvent (cc (1, 1, i % 128), 0);
        if (i % 7 == 0)
            burst.addEvent (juce::MidiMessage::channelPressureChange (2, 50), 0);
        if (i == hits / 2)
            burst.addEvent (sysex, (int) sizeof (sysex), 0);
    }
    p.addExternalMidi ("kb", burst);
    p.enqueueExternalMidiForRack (burst);
    p.setMidiInputSplitDeviceEnabled ("pads", true);

    AllocationCounts counts;
    {
        AllocationWatch::resetCounts();
        const AllocationWatch watch;
        block();
        counts = AllocationWatch::counts();
    }
    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.reallocations, 0);
    EXPECT_EQ (counts.frees, 0);
    RecordProperty ("malloc_counted", AllocationWatch::countsMalloc() ? "yes" : "no (sanitizer build)");

    // ...and the MIDI got where it goes: the burst, every note and its added controller, the SysEx; no pressure.
    const auto& all = p.getStripMidi (0);
    EXPECT_EQ (countSysEx (all), 1);
    EXPECT_EQ (countOf (all, 0xD0), 0);
    EXPECT_GE (countOf (all, 0x80) + countOf (all, 0x90), hits + hits / 5 + 2 * 128);
    EXPECT_GE (countOf (all, 0xB0), hits + hits / 5);
    const auto& pads = p.getStripMidi (3);
    EXPECT_EQ (countSysEx (pads), 1);
    for (const auto meta : pads)
        if (meta.data[0] < 0xF0)
            ASSERT_EQ (meta.data[0] & 0x0F, 9) << "a channel the strip does not listen to";
}
