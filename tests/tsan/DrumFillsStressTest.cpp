// The drum selection and fill arming of the message thread against the audio thread's block: the fill hooks
// at every bar and beat, and the rendering of the pattern in force.
#include "song/DrumFills.h"
#include "song/DrumLibraryWriter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

// Runs one fill engine from three threads at once for a few seconds: one renders blocks from a
// clock it advances itself, one keeps changing the selection and requesting fills, one only reads
// state. All three loop until the main thread sets a shared stop flag. The rendering thread alone
// counts blocks and notes, and the main thread checks those totals after joining. Beyond the
// thread interleaving, the test requires that fills really sounded and that each note was well
// placed.
TEST (DrumFillsStress, SelectionAndArmsAgainstTheBlock)
{
    const auto root = juce::File::createTempFile ("quillmere-drum-tsan");
    root.createDirectory();
    auto library = std::make_shared<DrumPatternLibrary>();
    juce::String error;
    ASSERT_TRUE (library->loadFromFolder (qtest::writeDrumLibrary (root), &error)) << error;

    ArrangementEngine arrangement;
    arrangement.setSections ({ { "Verse", ArrangementSectionType::verse, 2, 0, true },
                               { "Fill", ArrangementSectionType::fill, 1, 0, true } });
    DrumMachine machine;
    machine.setLibrary (library);
    machine.setEnabled (true);
    DrumFills fills (arrangement, machine);
    fills.setLibrary (library);

    std::atomic<bool> stop { false };
    std::atomic<int64_t> blocks { 0 }, notes { 0 }, badNotes { 0 }, fillNotes { 0 };

    // The audio thread: a beat every 64 samples, 8 beats a bar, blocks of 512.
    std::thread audio ([&] {
        juce::MidiBuffer midi;
        midi.ensureSize (8192);
        DrumFills::BlockClock clock;
        clock.numSamples = 512;
        clock.samplesPerBeat = 64;
        clock.beatsPerBar = 8;
        clock.running = clock.playing = true;
        while (! stop.load())
        {
            midi.clear();
            fills.processBlock (midi, clock);
            for (const auto meta : midi)
            {
                ++notes;
                // Fills are told apart by note number alone, so the pass at the end rests on the
                // written library giving fill grooves this number.
                if (meta.data[1] == 36 + DrumFills::fillGrooveDistance)
                    ++fillNotes;
                // The low nibble of a status byte is the zero-based channel, so 9 is MIDI channel
                // 10. Positions must lie in 0 to 511.
                if ((meta.data[0] & 0x0f) != 0x09 || meta.samplePosition < 0 || meta.samplePosition >= clock.numSamples)
                    ++badNotes;
            }
            for (int i = 0; i < clock.numSamples; ++i)
            {
                // 1/64 is exact in binary, so no rounding builds up: 512 samples add exactly 8
                // beats, and the index goes round once per block.
                clock.beatPhase += 1.0 / 64.0;
                while (clock.beatPhase >= 1.0)
                {
                    clock.beatPhase -= 1.0;
                    if (++clock.beatIndex >= 8)
                        clock.beatIndex = 0;
                }
            }
            clock.blockStart += clock.numSamples;
            ++blocks;
        }
    });

    // The message thread: selections and fill triggers, as the window and MIDI bindings give them.
    std::thread message ([&] {
        for (int i = 0; ! stop.load(); ++i)
        {
            const auto selection = fills.updateSelection ([i] (DrumSelection& s) {
                s.groove = i % 3;
                return true;
            });
            machine.setSelection (selection.style, selection.groove, selection.pattern);
            arrangement.fillTriggerAtBeatFive = (i & 1) != 0;
            // The last value sweeps the block: i = 14 gives 518 % 512 = 6. The callback carries
            // the chosen section to the fills, with the same 64 samples per beat as the audio
            // clock.
            arrangement.trigger (ArrangementSectionType::fill, true, { true, 64, 8, (int64_t) (i * 37) % 512 },
                                 [&] (int section, bool now, int64_t late, int64_t at) { fills.requestArm (section, now, late, at, 64); });
            if (i % 5 == 0)
                arrangement.trigger (ArrangementSectionType::verse, true, { true, 64, 8, 0 }, {});
            std::this_thread::yield();
        }
    });

    // A window reading what it shows.
    std::thread view ([&] {
        while (! stop.load())
        {
            (void) fills.isFillActive();
            (void) arrangement.getRuntimeState();
            (void) arrangement.getSections();
            (void) machine.getTicksPerBeat();
        }
    });

    // Text that is not a number gives 0 seconds, which leaves the threads little time to reach the
    // minimum counts below.
    const auto seconds = std::getenv ("DRUM_STRESS_SECONDS") != nullptr ? std::atoi (std::getenv ("DRUM_STRESS_SECONDS")) : 3;
    std::this_thread::sleep_for (std::chrono::seconds (seconds));
    stop.store (true);
    // Joining comes before the checks so the counts are final, and before the locals the threads
    // hold by reference go away.
    audio.join();
    message.join();
    view.join();
    root.deleteRecursively();

    EXPECT_GT (blocks.load(), 100);
    EXPECT_GT (notes.load(), 0);
    EXPECT_GT (fillNotes.load(), 0); // fills did start
    EXPECT_EQ (badNotes.load(), 0);
}
