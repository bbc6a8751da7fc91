// The processor's drums: the library found from its start folders, the selection, and the notes a hosted
// instrument on strip 0 receives while the arrangement runs its fills.
#include "engine/EngineTestSupport.h"
#include "song/DrumLibraryWriter.h"

#include <gtest/gtest.h>

namespace
{
using Mode = OstinaroProcessor::Mode;
using T = ArrangementSectionType;

constexpr int kBeat = 24000; // 120 BPM at 48 kHz
constexpr int kBar = 8 * kBeat;

// One generated library (style Rock, grooves G0..G20) for the tests of this file, in a temporary folder.
class DrumProcessor : public ::testing::Test
{
public:
    static void SetUpTestSuite()
    {
        root = new juce::File (juce::File::createTempFile ("quillmere-drumlib"));
        root->createDirectory();
        qtest::writeDrumLibrary (*root);
    }
    static void TearDownTestSuite()
    {
        root->deleteRecursively();
        delete root;
        root = nullptr;
    }
    static juce::File* root;
};
juce::File* DrumProcessor::root = nullptr;

struct Note
{
    int64_t sample;
    int status, note;
    bool operator== (const Note& o) const { return sample == o.sample && status == o.status && note == o.note; }
};

std::ostream& operator<< (std::ostream& os, const Note& n)
{
    return os << "{" << n.sample << ", 0x" << std::hex << n.status << std::dec << ", " << n.note << "}";
}

// A processor with the generated library, drums on, driven offline; collects what strip 0's rack receives.
struct DrumRig
{
    explicit DrumRig (const juce::File& libraryRoot)
    {
        fake = &qtest::installFakeSession (p());
        p().setClickEnabled (false);
        p().loadDrumLibrary ({ libraryRoot });
        p().setDrumEnabled (true);
        h.prepare (48000.0, 512);
    }
    OstinaroProcessor& p() { return h.processor(); }

    void run (int64_t samples, const std::function<void (int64_t)>& beforeBlock = {})
    {
        for (int64_t done = 0; done < samples; done += 512)
        {
            if (beforeBlock)
                beforeBlock (position);
            h.process (512, qtest::silence());
            if (recordStart < 0 && p().getDisplayMode() == Mode::Record)
                recordStart = position; // the record phase begins at a block start
            for (const auto meta : p().getStripMidi (0))
                notes.push_back ({ position + meta.samplePosition, meta.data[0], meta.data[1] });
            position += 512;
        }
    }

    // The notes of one bar of the record phase (bar 1 is the first), relative to the bar's start.
    std::vector<Note> bar (int n) const
    {
        std::vector<Note> out;
        const int64_t start = recordStart + (int64_t) (n - 1) * kBar;
        for (const auto& note : notes)
            if (note.sample >= start && note.sample < start + kBar)
                out.push_back ({ note.sample - start, note.status, note.note });
        return out;
    }

    static std::vector<Note> everyBeat (int note, int fromBeat = 1)
    {
        std::vector<Note> out;
        for (int b = fromBeat; b <= 8; ++b)
            out.push_back ({ (int64_t) (b - 1) * kBeat, 0x99, note });
        return out;
    }

    qtest::ProcessorHarness h;
    qtest::RecordingTransport* fake = nullptr;
    std::vector<Note> notes;
    int64_t position = 0, recordStart = -1;
};
} // namespace

TEST_F (DrumProcessor, LibraryStatusesFollowWhatWasRead)
{
    qtest::ProcessorHarness h;
    auto& p = h.processor();
    // Loaded at construction from the default start folders, where nothing is named like the library.
    EXPECT_EQ (p.getDrumLibraryStatus(), "Drum library folder missing");

    p.loadDrumLibrary ({ root->getChildFile ("a"), *root });
    EXPECT_TRUE (p.isDrumLibraryLoaded());
    EXPECT_EQ (p.getDrumLibraryStatus(), "Drum library loaded");
    EXPECT_EQ (p.getDrumStyleNames(), juce::StringArray ("Rock"));
    EXPECT_EQ (p.getDrumGrooveNames (0).size(), 21);
    EXPECT_EQ (p.getDrumPatternNames (0, 20), juce::StringArray ("Main"));
    p.setDrumPatternIndex (0);
    const auto* pattern = p.getDrumMachine().getCurrentPattern();
    ASSERT_NE (pattern, nullptr);
    ASSERT_EQ (pattern->events.size(), 8u);
    EXPECT_EQ (pattern->events[1].tick, 96);
    EXPECT_EQ (pattern->events[1].note, 36);

    // Broken copies of the library, each in a folder of its own.
    const auto broken = root->getSiblingFile (root->getFileName() + "-broken");
    const auto library = [&] (const char* name) { return broken.getChildFile (name).getChildFile (DrumPatternLibrary::folderName); };
    const auto good = root->getChildFile (DrumPatternLibrary::folderName);
    struct Case
    {
        const char* name;
        std::function<void (const juce::File&)> make;
        const char* status;
    };
    const Case cases[] = {
        { "missing", [] (const juce::File&) {}, "Drum library folder missing" },
        // A folder without both files is not the library: the search goes on and finds none.
        { "files", [&] (const juce::File& f) { f.createDirectory(); good.getChildFile (DrumPatternLibrary::infoFileName).copyFileTo (f.getChildFile (DrumPatternLibrary::infoFileName)); },
          "Drum library folder missing" },
        { "short", [&] (const juce::File& f) {
              f.createDirectory();
              good.getChildFile (DrumPatternLibrary::infoFileName).copyFileTo (f.getChildFile (DrumPatternLibrary::infoFileName));
              qtest::writeDrumDataFile (f.getChildFile (DrumPatternLibrary::dataFileName), 4 * (int64_t) DrumPatternLibrary::tableSize - 1, {});
          },
          "Drum pattern data is incomplete" },
        { "abc", [&] (const juce::File& f) {
              f.createDirectory();
              good.getChildFile (DrumPatternLibrary::infoFileName).copyFileTo (f.getChildFile (DrumPatternLibrary::infoFileName));
              qtest::writeDrumDataFile (f.getChildFile (DrumPatternLibrary::dataFileName), 4 * (int64_t) DrumPatternLibrary::tableSize, {}, "abc");
          },
          "Drum pattern data is invalid" },
    };
    for (const auto& c : cases)
    {
        c.make (library (c.name));
        qtest::ProcessorHarness other;
        auto& q = other.processor();
        q.loadDrumLibrary ({ broken.getChildFile (c.name) });
        EXPECT_EQ (q.getDrumLibraryStatus(), c.status) << c.name;
        EXPECT_FALSE (q.isDrumLibraryLoaded()) << c.name;
        EXPECT_TRUE (q.getDrumStyleNames().isEmpty()) << c.name;
        // Without a library the setters only save; beats per bar stay.
        const int beats = q.getBeatsPerBar();
        q.setDrumStyleIndex (3);
        q.stepDrumStyle (1);
        EXPECT_EQ (q.getBeatsPerBar(), beats) << c.name;
        EXPECT_EQ (q.getDrumMachine().getCurrentPattern(), nullptr) << c.name;
    }
    broken.deleteRecursively();
}

TEST_F (DrumProcessor, CrlfLibraryLoads)
{
    const auto crlf = root->getSiblingFile (root->getFileName() + "-crlf");
    qtest::writeDrumLibrary (crlf, 1, "\r\n");
    qtest::ProcessorHarness h;
    h.processor().loadDrumLibrary ({ crlf });
    EXPECT_EQ (h.processor().getDrumLibraryStatus(), "Drum library loaded");
    EXPECT_EQ (h.processor().getDrumGrooveNames (0), juce::StringArray ("G0"));
    crlf.deleteRecursively();
}

TEST_F (DrumProcessor, SelectionSetsEightBeatsOnceAndStepsWrap)
{
    qtest::ProcessorHarness h;
    auto& p = h.processor();
    auto& fake = qtest::installFakeSession (p);
    p.ensureSenderId();
    p.loadDrumLibrary ({ *root });
    p.setBeatsPerBar (4);

    const int sent = qtest::settingsSentAfterFence (p, fake);
    p.setDrumGrooveIndex (5);
    EXPECT_EQ (p.getBeatsPerBar(), 8);
    EXPECT_EQ (qtest::settingsSentAfterFence (p, fake), sent + 1);
    p.setDrumPatternIndex (0);
    EXPECT_EQ (qtest::settingsSentAfterFence (p, fake), sent + 1); // already 8: nothing more to tell
    EXPECT_EQ (p.getDrumGrooveIndex(), 5); // choosing a pattern keeps the groove

    // Out of range is clamped and saved as clamped.
    p.setDrumGrooveIndex (99);
    EXPECT_EQ (p.getDrumGrooveIndex(), 20);
    const auto saved = juce::JSON::parse (p.getIdentityFile().loadFileAsString());
    EXPECT_EQ ((int) saved["drumGroove"], 20);
    EXPECT_EQ (p.getDrumMachine().getCurrentPattern()->events[0].note, 36 + 20);

    // One step of wrap at either end.
    p.stepDrumGroove (1);
    EXPECT_EQ (p.getDrumGrooveIndex(), 0);
    p.stepDrumGroove (-1);
    EXPECT_EQ (p.getDrumGrooveIndex(), 20);
    p.stepDrumStyle (1); // one style: past the last is style 0
    EXPECT_EQ (p.getDrumStyleIndex(), 0);
    EXPECT_EQ (p.getDrumGrooveIndex(), 20); // a style step keeps the groove
    p.stepDrumPattern (-1);
    EXPECT_EQ (p.getDrumPatternIndex(), 0);
}

// The whole path offline: the start control, the record phase, the beat clock's hooks, the drum notes in the
// block's MIDI and strip 0's rack input; a fill queued in bar 2 plays bar 3 and hands back to the verse.
TEST_F (DrumProcessor, NotesReachStripZeroInTimeAndAQuantizedFillPlaysTheNextBar)
{
    DrumRig rig (*root);
    auto& p = rig.p();
    ASSERT_EQ (p.getDrumLibraryStatus(), "Drum library loaded");
    ASSERT_EQ (p.getBeatsPerBar(), 8);
    ASSERT_EQ (p.getBpm(), 120.0);
    p.setRecordBars (8);
    ASSERT_TRUE (p.triggerArrangementSection (T::verse, true)); // stopped: at once
    rig.fake->deliverControl (ControlChunkType::Start);

    bool triggered = false;
    rig.run (6 * (int64_t) kBar + 8 * kBeat, [&] (int64_t) {
        // Halfway through bar 2 of the record phase.
        if (! triggered && rig.recordStart >= 0 && rig.position >= rig.recordStart + kBar + kBar / 2)
        {
            triggered = true;
            EXPECT_TRUE (p.triggerArrangementSection (T::fill, true));
            EXPECT_EQ (p.getArrangementRuntimeState().pendingName, "Fill");
        }
    });
    ASSERT_GE (rig.recordStart, 0);
    ASSERT_TRUE (triggered);

    // Nothing during the count-in.
    for (const auto& n : rig.notes)
        EXPECT_GE (n.sample, rig.recordStart) << n;
    EXPECT_EQ (rig.bar (1), DrumRig::everyBeat (36));
    EXPECT_EQ (rig.bar (2), DrumRig::everyBeat (36));
    EXPECT_EQ (rig.bar (3), DrumRig::everyBeat (36 + 20));
    EXPECT_EQ (rig.bar (4), DrumRig::everyBeat (36));
    EXPECT_EQ (rig.bar (5), DrumRig::everyBeat (36));
    EXPECT_EQ (p.getArrangementRuntimeState().currentName, "Verse");
    EXPECT_EQ (p.getDrumGrooveIndex(), 0);
    EXPECT_FALSE (p.isDrumFillActive());
}

TEST_F (DrumProcessor, FillAtBeatFivePlaysOnlyTheSecondHalfOfItsBar)
{
    DrumRig rig (*root);
    auto& p = rig.p();
    p.setRecordBars (8);
    p.setArrangementFillTriggerAtBeatFive (true);
    ASSERT_TRUE (p.triggerArrangementSection (T::chorus, true));
    rig.fake->deliverControl (ControlChunkType::Start);

    // Triggered on beat 2: the fill section is current at once and its fill waits for beat 5.
    bool triggered = false;
    rig.run (3 * (int64_t) kBar, [&] (int64_t) {
        if (! triggered && rig.recordStart >= 0 && rig.position >= rig.recordStart + kBeat)
        {
            triggered = p.triggerArrangementSection (T::fill, true);
            EXPECT_EQ (p.getArrangementRuntimeState().currentName, "Fill");
        }
    });
    ASSERT_TRUE (triggered);

    auto expected = DrumRig::everyBeat (36);
    expected.resize (4);
    for (const auto& n : DrumRig::everyBeat (36 + 20, 5))
        expected.push_back (n);
    EXPECT_EQ (rig.bar (1), expected);
    EXPECT_EQ (rig.bar (2), DrumRig::everyBeat (36));
    EXPECT_EQ (p.getArrangementRuntimeState().currentName, "Chorus");
}

TEST_F (DrumProcessor, DisabledDrumsPlayNothing)
{
    DrumRig rig (*root);
    rig.p().setDrumEnabled (false);
    rig.fake->deliverControl (ControlChunkType::Start);
    rig.run (2 * (int64_t) kBar);
    ASSERT_GE (rig.recordStart, 0);
    EXPECT_TRUE (rig.notes.empty());
}

TEST_F (DrumProcessor, TwoBarFillPlaysTwoBarsThenTheSavedPatternAndSectionReturn)
{
    DrumRig rig (*root);
    auto& p = rig.p();
    p.setRecordBars (8);
    p.setArrangementSections ({ { "Verse", T::verse, 8, 0, true }, { "Break", T::fill, 2, 0, true } });
    p.setDrumPatternIndex (0);
    rig.fake->deliverControl (ControlChunkType::Start);

    bool triggered = false;
    rig.run (5 * (int64_t) kBar, [&] (int64_t) {
        if (! triggered && rig.recordStart >= 0 && rig.position >= rig.recordStart + kBeat)
            triggered = p.triggerArrangementSection (T::fill, true);
    });
    ASSERT_TRUE (triggered);
    EXPECT_EQ (rig.bar (1), DrumRig::everyBeat (36));
    EXPECT_EQ (rig.bar (2), DrumRig::everyBeat (36 + 20));
    EXPECT_EQ (rig.bar (3), DrumRig::everyBeat (36 + 20));
    EXPECT_EQ (rig.bar (4), DrumRig::everyBeat (36));
    EXPECT_EQ (p.getArrangementRuntimeState().currentName, "Verse");
}

// The player leaves a running fill by queueing the chorus: the fill ends at the next bar, the saved pattern
// returns and the arrangement goes back to the section before the fill, not on to the chorus.
TEST_F (DrumProcessor, LeavingARunningFillReturnsToTheSectionBeforeIt)
{
    DrumRig rig (*root);
    auto& p = rig.p();
    p.setRecordBars (8);
    p.setArrangementSections ({ { "Verse", T::verse, 8, 0, true }, { "Break", T::fill, 4, 0, true }, { "Chorus", T::chorus, 8, 0, true } });
    p.setDrumPatternIndex (0);
    rig.fake->deliverControl (ControlChunkType::Start);

    bool fillTriggered = false, chorusTriggered = false;
    rig.run (4 * (int64_t) kBar, [&] (int64_t) {
        if (rig.recordStart < 0)
            return;
        if (! fillTriggered && rig.position >= rig.recordStart + kBeat)
            fillTriggered = p.triggerArrangementSection (T::fill, true); // queued: the fill plays from bar 2
        if (! chorusTriggered && rig.position >= rig.recordStart + kBar + kBeat)
        {
            EXPECT_TRUE (p.isDrumFillActive());
            chorusTriggered = p.triggerArrangementSection (T::chorus, true);
        }
    });
    ASSERT_TRUE (fillTriggered);
    ASSERT_TRUE (chorusTriggered);
    EXPECT_EQ (rig.bar (1), DrumRig::everyBeat (36));
    EXPECT_EQ (rig.bar (2), DrumRig::everyBeat (36 + 20));
    EXPECT_EQ (rig.bar (3), DrumRig::everyBeat (36));
    EXPECT_FALSE (p.isDrumFillActive());
    EXPECT_EQ (p.getArrangementRuntimeState().currentName, "Verse");
    EXPECT_EQ (p.getDrumGrooveIndex(), 0);
}

// A fill started at once counts from the sample position the trigger read, also when the block that takes
// the arm starts later (here a block ran between the trigger's read and its request).
TEST_F (DrumProcessor, FillStartedAtOnceCountsFromThePositionTheTriggerRead)
{
    auto library = std::make_shared<DrumPatternLibrary>();
    juce::String error;
    ASSERT_TRUE (library->loadFromFolder (root->getChildFile (DrumPatternLibrary::folderName), &error)) << error;
    ArrangementEngine arrangement;
    arrangement.setSections ({ { "Verse", T::verse, 8, 0, true }, { "Fill", T::fill, 1, 0, true } });
    arrangement.fillQuantized = false;
    DrumMachine machine;
    machine.setLibrary (library);
    machine.setEnabled (true);
    ASSERT_TRUE (machine.setSelection (0, 0, 0));
    DrumFills fills (arrangement, machine);
    fills.setLibrary (library);

    // Read on beat 4 of the first bar (the grid began at sample 0): switches to the fill, which starts now.
    constexpr int64_t read = 3 * kBeat + 1000;
    ASSERT_TRUE (arrangement.trigger (T::fill, true, { true, kBeat, 8, read, 0 }, [&] (int section, bool now, int64_t late, int64_t at) {
        EXPECT_TRUE (fills.requestArm (section, now, late, at, kBeat));
    }));

    std::vector<Note> notes;
    for (int64_t start = read + 512; start + 512 <= read + kBeat + kBeat / 2; start += 512)
    {
        DrumFills::BlockClock clock;
        clock.blockStart = start;
        clock.numSamples = 512;
        clock.samplesPerBeat = kBeat;
        clock.beatsPerBar = 8;
        clock.beatPhase = (double) (start % kBeat) / kBeat;
        clock.beatIndex = (start / kBeat) % 8;
        clock.barIndex = start / kBar;
        clock.running = clock.playing = true;
        juce::MidiBuffer midi;
        fills.processBlock (midi, clock);
        for (const auto meta : midi)
            notes.push_back ({ start + meta.samplePosition, meta.data[0], meta.data[1] });
    }
    EXPECT_TRUE (fills.isFillActive());
    // The fill's second beat, one beat after the read; its first fell before the block that took the arm.
    EXPECT_EQ (notes, (std::vector<Note> { { read + kBeat, 0x99, 36 + 20 } }));
}

// A fill armed to start now, off the beat, and a take restart before any block took the arm: the fill counts
// from the new take, so it plays on the new take's beats.
TEST_F (DrumProcessor, AFillArmedToStartNowJustBeforeATakeRestartPlaysOnTheNewTakesBeats)
{
    DrumRig rig (*root);
    auto& p = rig.p();
    p.setRecordBars (8);
    p.setArrangementFillQuantized (false);
    p.setArrangementSections ({ { "Verse", T::verse, 8, 0, true }, { "Break", T::fill, 4, 0, true } });
    p.setDrumPatternIndex (0);
    rig.fake->deliverControl (ControlChunkType::Start);

    bool restarted = false;
    rig.run (5 * (int64_t) kBar, [&] (int64_t) {
        if (restarted || rig.recordStart < 0 || rig.position < rig.recordStart + kBar + kBeat / 3)
            return;
        restarted = true;
        ASSERT_NE ((rig.position - rig.recordStart) % kBeat, 0) << "the trigger must read a position off the beat";
        ASSERT_TRUE (p.triggerArrangementSection (T::fill, true));
        rig.fake->deliverControl (ControlChunkType::Start);
        // What follows belongs to the new take.
        rig.notes.clear();
        rig.recordStart = -1;
    });
    ASSERT_TRUE (restarted);
    ASSERT_GE (rig.recordStart, 0);
    EXPECT_TRUE (p.isDrumFillActive());
    EXPECT_EQ (rig.bar (1), DrumRig::everyBeat (36 + 20));
}
