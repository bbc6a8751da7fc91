// The audio thread's MIDI through hosted instruments makes no heap allocation, reallocation or free: a split
// change's all-notes-off burst and loads of notes through all eight strip racks, each hosting the project's
// VST3 test instrument (strip 1 four of them). Every load is more than a plug-in is handed in one block, and
// none of it may be left out (every note-off ends a note struck before it), so the racks hand the slots no
// more than a block takes and carry the rest over, block after block; and a rack busy for three blocks gets
// more than it can hold and cuts what it holds down to the releases.
#include "MidiTestRig.h"
#include "support/AllocationWatch.h"
#include "tests/rack/RackTestPlugins.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace qtest;

TEST (MidiRealtime, BurstThroughHostedInstrumentsAllocatesNothing)
{
    MidiRig rig;
    auto& p = rig.p();
    while (p.getMixerStripCount() < 8)
        p.addMixerStrip();
    for (int s = 0; s < 8; ++s)
    {
        p.ensureHostRackStateLoaded (s);
        for (int slot = 0; slot < (s == 0 ? 4 : 1); ++slot)
            ASSERT_TRUE (p.setHostedPlugin (s, slot, create (p.getFormatManager(), drumsBundle(), 48000.0, MidiRig::blockSize)));
        p.setHostRackEnabled (s, true);
    }
    // Per-device part channels, so that a split change's burst covers all 16 channels.
    for (int d = 0; d < 7; ++d)
        p.setMidiInputSplitOutputChannels ("dev" + juce::String (d), 4 + 2 * d, (5 + 2 * d - 1) % 16 + 1);

    HostBlock block (p);
    // Keys 36..75 on channel 10, each struck and released, round after round, as many rounds as the rack
    // queue takes in one block (90 rounds: 7,200 events, 64,800 of its 65,536 bytes). The last load leaves
    // its last strike of every other key held.
    constexpr int rounds = 90;
    const auto load = [&] (bool last) {
        juce::MidiBuffer notes;
        for (int r = 0; r < rounds; ++r)
            for (int key = 36; key < 76; ++key)
            {
                notes.addEvent (noteOn (10, key), 0);
                if (! (last && r == rounds - 1 && key % 2 == 0))
                    notes.addEvent (juce::MidiMessage::noteOff (10, key), 0);
            }
        p.enqueueExternalMidiForRack (notes);
    };

    // Only one note before the counted blocks: the rack readied every instance for a full block when it
    // loaded it (JUCE's VST3 host and the plug-in's own wrapper size their event lists on the largest block
    // seen). The loads never release key 80: only the split change's burst does.
    p.setMidiInputSplitDeviceEnabled ("keys", true); // device MIDI reaches the racks while a keyboard is split
    block();
    p.enqueueExternalMidiForRack (noteOn (10, 80));
    block();
    ASSERT_EQ (heldNotesOf (p.getHostedPlugin (1, 0)), "80");

    AllocationCounts counts;
    const auto counted = [&] {
        AllocationWatch::resetCounts();
        {
            const AllocationWatch watch;
            block();
        }
        const auto c = AllocationWatch::counts();
        counts.allocations += c.allocations;
        counts.reallocations += c.reallocations;
        counts.frees += c.frees;
    };

    // Three loads, the first behind a split change's burst, while strip 2's rack is busy: it holds them, and
    // the third no longer fits its reserve (2,096 burst events and 21,600 notes, over 200 KB), so it keeps
    // only their releases. The other racks hand on 2,048 events a block and carry the rest, about 20,000
    // events after the fourth load (under 190 KB: they keep everything).
    {
        std::promise<void> taken, done;
        auto doneFuture = done.get_future();
        std::thread holder ([&] {
            const juce::SpinLock::ScopedLockType busy (p.getHostRacks().rackFor (1).getLock());
            taken.set_value();
            doneFuture.wait();
        });
        taken.get_future().wait();
        p.setMidiInputSplitDeviceEnabled ("pads", true);
        for (int b = 0; b < 3; ++b)
        {
            load (false);
            counted();
        }
        done.set_value();
        holder.join();
    }
    // The last load, then blocks until every rack has handed on what it carries (ten blocks and more).
    load (true);
    for (int b = 0; b < 13; ++b)
        counted();

    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.reallocations, 0);
    EXPECT_EQ (counts.frees, 0);
    RecordProperty ("malloc_counted", AllocationWatch::countsMalloc() ? "yes" : "no (sanitizer build)");
    // The MIDI got there, in order and whole: key 80 and every note the loads struck was released but for
    // the last load's last strike of every other key. In the busy rack too: its cut kept the burst's
    // release of key 80, and it took the last load whole.
    juce::StringArray expected;
    for (int note = 36; note < 76; note += 2)
        expected.add (juce::String (note));
    for (int s = 0; s < 8; ++s)
        EXPECT_EQ (heldNotesOf (p.getHostedPlugin (s, 0)), expected.joinIntoString (" ")) << "strip " << s + 1;
}
