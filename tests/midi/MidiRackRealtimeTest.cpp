// The audio thread's MIDI through hosted instruments makes no heap allocation, reallocation or free: a split
// change's all-notes-off burst and a load of notes through all eight strip racks, each hosting the project's
// VST3 test instrument (strip 1 four of them), including a rack that is busy for the block and takes the
// block's MIDI in the next one.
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
    // A burst and 700 drum notes, queued for the next block.
    const auto load = [&] (const juce::String& device) {
        p.setMidiInputSplitDeviceEnabled (device, true);
        juce::MidiBuffer notes;
        for (int i = 0; i < 700; ++i)
            notes.addEvent (i % 2 == 0 ? noteOn (10, 36 + i % 40) : juce::MidiMessage::noteOff (10, 36 + i % 40), 0);
        p.enqueueExternalMidiForRack (notes);
    };

    // No MIDI before the counted blocks: the rack readied every instance for a full block when it loaded it
    // (JUCE's VST3 host and the plug-in's own wrapper size their event lists on the largest block seen).
    block();
    block();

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

    // Strip 2's rack is busy for the first block: it keeps that block's MIDI and takes it in the next ones.
    // The burst and the notes are more than a block hands a plug-in: the rest of them waits a block too.
    load ("pads");
    {
        std::promise<void> taken, done;
        auto doneFuture = done.get_future();
        std::thread holder ([&] {
            const juce::SpinLock::ScopedLockType busy (p.getHostRacks().rackFor (1).getLock());
            taken.set_value();
            doneFuture.wait();
        });
        taken.get_future().wait();
        counted();
        done.set_value();
        holder.join();
    }
    counted();
    counted();

    EXPECT_EQ (counts.allocations, 0);
    EXPECT_EQ (counts.reallocations, 0);
    EXPECT_EQ (counts.frees, 0);
    RecordProperty ("malloc_counted", AllocationWatch::countsMalloc() ? "yes" : "no (sanitizer build)");
    // The MIDI got there: every other drum note is left held, in the busy rack as in the others.
    juce::StringArray expected;
    for (int note = 36; note < 76; note += 2)
        expected.add (juce::String (note));
    for (int s = 0; s < 8; ++s)
        EXPECT_EQ (heldNotesOf (p.getHostedPlugin (s, 0)), expected.joinIntoString (" ")) << "strip " << s + 1;
}
