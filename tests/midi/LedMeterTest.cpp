// The beat, bar and progress meters on the pad grid, driven by real takes through the audio block.
#include "midi/LedTestSupport.h"

namespace
{
using P = OstinaroProcessor;
using Mode = P::Mode;
using qtest::LedRig;

// Cell i of the bar meter and the progress: the second row from the top first, left to right, then down.
int cellNote (int cell)
{
    return 48 + cell % 8 - 8 * (cell / 8);
}

// A take through the session with the given form, at a quick tempo.
struct MeterRig : LedRig
{
    MeterRig (int recordBars, int beatsPerBar, int playLoops)
    {
        p().setBpm (240.0);
        p().setBeatsPerBar (beatsPerBar);
        p().setRecordBars (recordBars);
        p().setPlayLoops (playLoops);
        p().setCountInBeats (beatsPerBar);
    }

    void start() { fake->deliverControl (ControlChunkType::Start); }

    // Runs until the transport reaches the given bar of the loop in the mode for the given time.
    bool runToBar (Mode mode, int bar, int passes = 1)
    {
        int seen = 0;
        bool wasAtBar = false;
        return runUntil ([&] {
            const bool atBar = p().getDisplayMode() == mode && p().getTransportDisplay().bar == bar;
            if (atBar && ! wasAtBar)
                ++seen;
            wasAtBar = atBar;
            return seen == passes;
        });
    }

    qtest::PadPicture picture (const juce::String& output)
    {
        qtest::PadPicture pads;
        for (const auto& b : sent (output))
            pads.apply (b);
        return pads;
    }
};

// What the grid cells 0..55 show: 3 bar, 1 progress, 0 off (a pad only the all-off wrote is off).
std::vector<int> cells (const qtest::PadPicture& pads)
{
    std::vector<int> out;
    for (int i = 0; i < 56; ++i)
        out.push_back (juce::jmax (0, pads.at (1, cellNote (i))));
    return out;
}

std::vector<int> expectedCells (int bars, int progressFrom, int progressTo)
{
    std::vector<int> out (56, 0);
    for (int i = 0; i < bars; ++i)
        out[(size_t) i] = 3;
    for (int i = progressFrom; i <= progressTo; ++i)
        out[(size_t) i] = 1;
    return out;
}
} // namespace

TEST (LedMeters, BarsAndProgressAlongATake)
{
    struct Case
    {
        const char* what;
        int recordBars, beatsPerBar, playLoops;
        Mode mode;
        int bar, passes;
        std::vector<int> cells;
    };
    const Case cases[] = {
        { "bar 6 of 8 while recording", 8, 4, 0, Mode::Record, 6, 1, expectedCells (6, 0, -1) },
        { "a 40-bar loop lights at most the 32 bar cells", 40, 1, 0, Mode::Record, 36, 1, expectedCells (32, 0, -1) },
        { "4 loops of 4 bars, first bar played", 4, 2, 4, Mode::Playback, 1, 1, expectedCells (4, 4, 4) },
        { "4 loops of 4 bars, fifth bar played", 4, 2, 4, Mode::Playback, 1, 2, expectedCells (4, 4, 8) },
        { "4 loops of 4 bars, last bar played", 4, 2, 4, Mode::Playback, 4, 4, expectedCells (4, 4, 19) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        MeterRig rig (c.recordBars, c.beatsPerBar, c.playLoops);
        rig.start();
        ASSERT_TRUE (rig.runToBar (c.mode, c.bar, c.passes));
        // Both outputs show the meters.
        EXPECT_EQ (cells (rig.picture (LedRig::mk2Out)), c.cells);
        EXPECT_EQ (cells (rig.picture (LedRig::miniOut)), c.cells);
    }
}

TEST (LedMeters, BeatOnTheTopRowAndBoundNotesStayFree)
{
    MeterRig rig (4, 4, 0);
    // A note bound on channel 1 is the binding's; on channel 2, or for an arrangement section, it is not.
    rig.learnNote (P::Start, 1, 56, LedRig::miniIn);
    rig.learnNote (P::Stop, 2, 57, LedRig::miniIn);
    rig.learnNote (P::ArrangementVerse, 1, 58, LedRig::miniIn);
    EXPECT_TRUE (rig.p().isLedNoteReserved (56));
    EXPECT_FALSE (rig.p().isLedNoteReserved (57));
    EXPECT_FALSE (rig.p().isLedNoteReserved (58));

    rig.start();
    for (int beat = 1; beat <= 4; ++beat)
    {
        SCOPED_TRACE (beat);
        ASSERT_TRUE (rig.runUntil ([&] { return rig.p().getTransportDisplay().beat == beat; }));
        const auto pads = rig.picture (LedRig::mk2Out);
        for (int k = 1; k < 8; ++k)
            EXPECT_EQ (pads.at (1, 56 + k), k == beat - 1 ? 5 : 0) << "note " << 56 + k;
    }
    // The mk2 shows no binding of the APC MINI, and the meters never wrote note 56 (only the all-off's note-on and note-off did).
    int writes = 0;
    for (const auto& b : rig.sent (LedRig::mk2Out))
        for (const auto meta : b)
        {
            const auto m = meta.getMessage();
            writes += m.isNoteOnOrOff() && m.getNoteNumber() == 56 && m.getChannel() == 1 ? 1 : 0;
        }
    EXPECT_EQ (writes, 2);
    // The APC MINI shows its Start binding there.
    EXPECT_EQ (rig.picture (LedRig::miniOut).at (1, 56), 1);

    // Clearing the binding frees the note for the beat meter.
    rig.p().clearMidiMapping (P::Start);
    EXPECT_FALSE (rig.p().isLedNoteReserved (56));
}

TEST (LedMeters, ANewTakeClearsTheProgress)
{
    MeterRig rig (4, 2, 4);
    rig.start();
    ASSERT_TRUE (rig.runToBar (Mode::Playback, 1, 2));
    ASSERT_EQ (cells (rig.picture (LedRig::mk2Out)), expectedCells (4, 4, 8));

    rig.fake->deliverControl (ControlChunkType::Stop);
    ASSERT_TRUE (rig.runUntil ([&] { return ! rig.p().isTransportActive(); }));
    rig.start();
    ASSERT_TRUE (rig.runUntil ([&] { return rig.p().getDisplayMode() == Mode::CountIn; }));
    rig.tick();
    EXPECT_EQ (cells (rig.picture (LedRig::mk2Out)), expectedCells (0, 0, -1));
    ASSERT_TRUE (rig.runToBar (Mode::Playback, 2, 1));
    EXPECT_EQ (cells (rig.picture (LedRig::mk2Out)), expectedCells (4, 4, 5));
}

TEST (LedMeters, ADemoDuringPlaybackLeavesBarsAndProgressLitAfterwards)
{
    MeterRig rig (4, 2, 4);
    rig.start();
    ASSERT_TRUE (rig.runToBar (Mode::Playback, 2, 2));
    const auto before = cells (rig.picture (LedRig::mk2Out));
    ASSERT_EQ (before, expectedCells (4, 4, 9));

    // The transport holds still (no audio blocks) while the show runs and ends.
    rig.p().triggerDemoAnimation();
    for (int t = 0; t < 300; ++t)
        rig.tick();
    ASSERT_FALSE (rig.p().isDemoAnimationRunning());
    EXPECT_EQ (cells (rig.picture (LedRig::mk2Out)), before);
    EXPECT_EQ (cells (rig.picture (LedRig::miniOut)), before);
}
