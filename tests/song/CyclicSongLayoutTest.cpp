// Where the song view puts rows, chunk blocks, progress and playheads, and the cyclic panel's pure helpers:
// the info text and the order merge.
#include "song/CyclicModeUI.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{
using Layout = CyclicSongLayout;

// One player (id 5, local) with the given offset and arrived chunks; width 816 gives 100-pixel bars in rows of 8.
CyclicSongState onePlayer (int songBars, int chunkBars, int offset, std::vector<uint32_t> known, double position = 0.0)
{
    CyclicSongState s;
    // The view covers exactly the song, so rows are counted from the same number of bars. Of the
    // 816 pixels, 8 on either side are margin, which leaves 800 for 8 bars.
    s.songBars = s.viewBars = songBars;
    s.chunkBars = chunkBars;
    s.songPosition = position;
    s.participants = { { 5, "Ann", true } };
    s.order = { 5 };
    s.slotOffsets = { offset };
    CyclicChunkState cs;
    cs.senderId = 5;
    cs.knownChunks = std::move (known);
    s.chunkStates[5] = cs;
    return s;
}

std::vector<Layout::Block> blocksOf (const Layout& l, uint32_t chunk)
{
    // Keeps the layout's own order, which the tests rely on when they index the pieces of a
    // divided chunk.
    std::vector<Layout::Block> out;
    for (const auto& b : l.blocks)
        if (b.chunk == chunk)
            out.push_back (b);
    return out;
}
} // namespace

TEST (CyclicSongLayout, PreferredHeightFollowsPlayersAndRows)
{
    // Sixteen bars fill two rows. Each row takes 18 pixels per player plus 78, here 132, and 4 are
    // added once: 132 x 2 + 4 = 268.
    EXPECT_EQ (Layout::preferredHeight (3, 16), 268);
    // With no players a row is still as high as with one.
    EXPECT_EQ (Layout::preferredHeight (0, 16), (18 + 78) * 2 + 4);
    EXPECT_EQ (Layout::preferredHeight (1, 1), 18 + 78 + 4);
    // The 17th bar opens a third row.
    EXPECT_EQ (Layout::preferredHeight (2, 17), (2 * 18 + 78) * 3 + 4);
}

TEST (CyclicSongLayout, TwelveBarsMakeARowOfEightAndOneOfFourTwiceAsWide)
{
    CyclicSongState s;
    s.songBars = s.viewBars = 12;
    const auto l = Layout::compute (s, 816, 400);
    ASSERT_EQ (l.rows.size(), 2u);
    EXPECT_EQ (l.rows[0].bars, 8);
    EXPECT_EQ (l.rows[1].bars, 4);
    EXPECT_FLOAT_EQ (l.rows[0].barWidth, 100.0f);
    // A short last row is stretched over the full width: 800 / 4 = 200 pixels per bar.
    EXPECT_FLOAT_EQ (l.rows[1].barWidth, 200.0f);
    EXPECT_FLOAT_EQ (l.rows[0].y, 8.0f);
    // Rows are 18 + 78 = 96 pixels apart, the height for one track, although this state has no
    // players.
    EXPECT_FLOAT_EQ (l.rows[1].y, 8.0f + 96.0f);
    EXPECT_EQ (l.frameHeight, 84);
}

TEST (CyclicSongLayout, ChordCellsPerBar)
{
    // Chords are divided by bars and rounded up, with at least one cell: 10 chords over 8 bars
    // need 2 cells per bar, and no chords still give 1.
    const struct
    {
        int chords, cells;
    } table[] = { { 24, 3 }, { 10, 2 }, { 6, 1 }, { 0, 1 }, { 8, 1 } };
    for (const auto& t : table)
    {
        CyclicSongState s;
        s.songBars = s.viewBars = 8;
        s.chords.assign ((size_t) t.chords, "C");
        EXPECT_EQ (Layout::compute (s, 816, 400).chordCellsPerBar, t.cells) << t.chords << " chords";
    }
}

TEST (CyclicSongLayout, AChunkPastTheSongsEndWrapsIntoRowZero)
{
    // 16 bars, chunks of 4 bars, offset 14: chunk 0 covers bars 14-15 and 0-1. The playhead stands in chunk 0
    // of the song (position 8.5 is chunk 2) so chunk 0 is drawn.
    const auto l = Layout::compute (onePlayer (16, 4, 14, { 0 }, 8.5), 816, 400);
    const auto blocks = blocksOf (l, 0);
    ASSERT_EQ (blocks.size(), 2u);
    EXPECT_EQ (blocks[0].row, 1);
    // Bar 14 is the seventh bar of row 1, hence 6 x 100 pixels in from the margin. The track
    // starts 60 pixels below the top of its row and is 14 high.
    EXPECT_EQ (blocks[0].bounds, juce::Rectangle<float> (8 + 6 * 100, 8 + 96 + 60, 200, 14));
    EXPECT_FLOAT_EQ (blocks[0].fromFraction, 0.0f);
    // The fractions tell which part of the chunk a piece shows. Two of four bars lie before the
    // song's end, so this piece stops at 0.5 and the wrapped one carries on from there.
    EXPECT_FLOAT_EQ (blocks[0].toFraction, 0.5f);
    EXPECT_EQ (blocks[1].row, 0);
    EXPECT_EQ (blocks[1].bounds, juce::Rectangle<float> (8, 8 + 60, 200, 14));
    EXPECT_FLOAT_EQ (blocks[1].fromFraction, 0.5f);
    EXPECT_FLOAT_EQ (blocks[1].toFraction, 1.0f);
}

TEST (CyclicSongLayout, AChunkPastItsRowsEndIsCutThere)
{
    // Offset 6: chunk 0 starts at bar 6, two bars at the end of row 0; bars 8-9 are not drawn.
    const auto l = Layout::compute (onePlayer (16, 4, 6, { 0 }, 8.5), 816, 400);
    const auto blocks = blocksOf (l, 0);
    // A row end in the middle of the song cuts the chunk, whereas the end of the song wraps it and
    // gives a second block.
    ASSERT_EQ (blocks.size(), 1u);
    EXPECT_EQ (blocks[0].bounds, juce::Rectangle<float> (8 + 600, 68, 200, 14));
    // Stays at 0.5 so that the two visible bars show the first half of the chunk, not all of it
    // squeezed in.
    EXPECT_FLOAT_EQ (blocks[0].toFraction, 0.5f);
}

TEST (CyclicSongLayout, TheCurrentChunkIsNeverABlockButHasTheProgressBar)
{
    // Position 5.5 in a 16-bar song with 4-bar chunks: chunk 1 is being recorded.
    const auto l = Layout::compute (onePlayer (16, 4, 0, { 0, 1, 2, 3 }, 5.5), 816, 400);
    EXPECT_TRUE (blocksOf (l, 1).empty());
    EXPECT_EQ (blocksOf (l, 0).size(), 1u);
    EXPECT_EQ (blocksOf (l, 2).size(), 1u);
    EXPECT_EQ (blocksOf (l, 3).size(), 1u);
    // Chunk 2 starts at bar 8, the first bar of row 1.
    EXPECT_EQ (blocksOf (l, 2)[0].row, 1);
    ASSERT_EQ (l.progress.size(), 1u);
    // The bar runs from the start of chunk 1 at bar 4 to the playhead at 5.5, so it is 1.5 bars or
    // 150 pixels long.
    EXPECT_EQ (l.progress[0].bounds, juce::Rectangle<float> (8 + 400, 68, 150, 14));
    ASSERT_EQ (l.playheads.size(), 1u);
    EXPECT_EQ (l.playheads[0].centre, juce::Point<float> (8 + 550, 75));
    // The box starts 14 pixels right of the playhead's centre at 558 and is centred on its height:
    // 75 - 12 = 63.
    EXPECT_EQ (l.playheads[0].nameBox, juce::Rectangle<int> (572, 63, 200, 24));
    EXPECT_EQ (l.playheads[0].name, "Ann");
}

TEST (CyclicSongLayout, TracksFollowOrderPositionsAndSkipUnknownPlayers)
{
    CyclicSongState s;
    s.songBars = s.viewBars = 16;
    s.sectionBars = 4;
    s.participants = { { 1, "", true }, { 3, "Bo", false } };
    s.order = { 1, 99, 3 }; // 99 has left: no track drawn, but its position keeps its place
    s.songPosition = 0.25;
    const auto l = Layout::compute (s, 816, 400);
    ASSERT_EQ (l.playheads.size(), 2u);
    // An empty name is shown as "#" and the id.
    EXPECT_EQ (l.playheads[0].name, "#1");
    EXPECT_FLOAT_EQ (l.playheads[0].centre.y, 8 + 60 + 7);
    // No offsets: position 2 starts at sectionBars * 2 = bar 8, row 1.
    EXPECT_EQ (l.playheads[1].row, 1);
    // The absent player still counts towards the height: rows are 3 x 18 + 78 = 132 pixels apart,
    // and the track at position 2 lies 2 x 18 = 36 below the first.
    EXPECT_FLOAT_EQ (l.playheads[1].centre.y, 8 + (3 * 18 + 78) + 60 + 36 + 7);
    // Position 0.25 from a start at bar 8 falls in the first bar of row 1, a quarter of a bar in
    // from the margin.
    EXPECT_FLOAT_EQ (l.playheads[1].centre.x, 8 + 0.25f * 100);
}

TEST (CyclicSongLayout, ATooSmallViewDrawsNothing)
{
    // A width of 16 is used up by the two 8-pixel margins. The second case does the same with the
    // height.
    EXPECT_FALSE (Layout::compute (onePlayer (16, 4, 0, { 0 }), 16, 400).drawable);
    EXPECT_FALSE (Layout::compute (onePlayer (16, 4, 0, { 0 }), 400, 16).drawable);
}

TEST (CyclicSongLayout, AChordHeldOverEmptyCellsGetsTheirRoomUpToItsRowsEnd)
{
    // 16 bars, 32 cells: two cells of 50 pixels per bar, rows of 8 bars.
    CyclicSongState s;
    s.songBars = s.viewBars = 16;
    s.chords.assign (32, "");
    s.chords[0] = "Cmaj7"; // two empty cells follow: three cells
    s.chords[3] = "G";     // eleven empty cells follow, up to the row's end
    s.chords[15] = "E";    // the last cell of row 0: the empty cells of row 1 are not its room
    s.chords[20] = " F ";
    s.chords[21] = "  ";   // blank counts as empty
    const auto l = Layout::compute (s, 816, 400);
    ASSERT_EQ (l.chordCellsPerBar, 2);

    struct Cell
    {
        const char* text;
        int span;
        juce::Rectangle<int> box;
    };
    // Each box is inset by 4 pixels on both sides: "G" sits in cell 3, so it starts at 8 + 3 x 50
    // + 4 = 162 and is 12 x 50 - 8 = 592 wide. Cell 20 is the fifth cell of row 1, since that row
    // begins at cell 16, and its text comes back without the blanks around it.
    const std::vector<Cell> rows[] = {
        { { "Cmaj7", 3, { 12, 30, 142, 36 } }, { "G", 12, { 162, 30, 592, 36 } }, { "E", 1, { 762, 30, 42, 36 } } },
        { { "F", 12, { 212, 30 + 96, 592, 36 } } },
    };
    for (int r = 0; r < 2; ++r)
    {
        const auto cells = l.chordCellsOfRow (s, r);
        // Stops the test on a wrong count, because the loop below indexes both lists together.
        ASSERT_EQ (cells.size(), rows[r].size()) << "row " << r;
        for (size_t i = 0; i < cells.size(); ++i)
        {
            EXPECT_EQ (cells[i].text, rows[r][i].text);
            EXPECT_EQ (cells[i].span, rows[r][i].span) << rows[r][i].text;
            EXPECT_EQ (cells[i].box, rows[r][i].box) << rows[r][i].text;
            EXPECT_FLOAT_EQ (cells[i].room, (float) rows[r][i].span * 50.0f - 8.0f) << rows[r][i].text;
        }
    }
}

TEST (CyclicSongLayout, WaveformLinesScaleToTheBlockAndNormaliseToTheLoudestPeak)
{
    // Lines keep 2 pixels from either side, so they run from x = 102 to 298, and a full peak
    // reaches 4.5 pixels above and below the centre.
    const juce::Rectangle<float> block { 100.0f, 50.0f, 200.0f, 14.0f }; // centre line at 57
    struct Case
    {
        const char* what;
        std::vector<float> peaks;
        float from, to;
        bool normalise;
        std::vector<juce::Line<float>> lines;
    };
    // Half a line's height is its peak x 4.5, after division by the loudest peak when normalising:
    // 0.1 / 0.5 = 0.2 gives 0.9 pixels, so 56.1 to 57.9. Several lines are spread evenly: three
    // stand at 102, 200 and 298. Only the chosen part sets the loudest peak, so the second half of
    // 1.0, 0.5, 0.25 is scaled by 0.5. A peak of 0 still gives a line, of no length.
    const Case cases[] = {
        { "a single peak of 0.5, normalised: the full 4.5 pixels", { 0.5f }, 0.0f, 1.0f, true, { { 102, 52.5f, 102, 61.5f } } },
        { "a single peak of 0.5 as it is", { 0.5f }, 0.0f, 1.0f, false, { { 102, 54.75f, 102, 59.25f } } },
        { "three peaks over the usable width, normalised", { 0.25f, 0.5f, 0.1f }, 0.0f, 1.0f, true,
          { { 102, 54.75f, 102, 59.25f }, { 200, 52.5f, 200, 61.5f }, { 298, 56.1f, 298, 57.9f } } },
        { "the second half, normalised by its own loudest peak", { 1.0f, 0.5f, 0.25f }, 0.5f, 1.0f, true,
          { { 102, 52.5f, 102, 61.5f }, { 298, 54.75f, 298, 59.25f } } },
        { "peaks beyond 0..1 are clamped", { 2.0f, -1.0f }, 0.0f, 1.0f, false, { { 102, 52.5f, 102, 61.5f }, { 298, 57, 298, 57 } } },
        { "an empty part", { 0.5f, 0.5f }, 0.5f, 0.5f, true, {} },
        { "no peaks", {}, 0.0f, 1.0f, true, {} },
    };
    for (const auto& c : cases)
    {
        const auto lines = Layout::waveformLines (c.peaks, c.from, c.to, block, c.normalise);
        ASSERT_EQ (lines.size(), c.lines.size()) << c.what;
        for (size_t i = 0; i < lines.size(); ++i)
        {
            // Compared with a tolerance, as values such as 56.1 have no exact float form.
            EXPECT_NEAR (lines[i].getStartX(), c.lines[i].getStartX(), 0.001f) << c.what << " line " << i;
            EXPECT_NEAR (lines[i].getStartY(), c.lines[i].getStartY(), 0.001f) << c.what << " line " << i;
            EXPECT_NEAR (lines[i].getEndY(), c.lines[i].getEndY(), 0.001f) << c.what << " line " << i;
        }
    }
    // The 2-pixel insets use up the whole width of 4.
    EXPECT_TRUE (Layout::waveformLines ({ 0.5f }, 0.0f, 1.0f, { 0, 0, 4, 14 }, true).empty()); // too narrow
}

TEST (CyclicPanel, PlayheadScrollTargetTakesAnyOffsetAPeerSends)
{
    // The target puts the centre of the local track in the middle of the view, then is held
    // between 0 and songHeight - viewHeight. Bar 40 is in row 5, so 96 x 5 + 75 - 100 = 455, where
    // 75 is 8 + 60 + 7; a song only 500 high limits that to 300. In the second row 11.5 + 14 =
    // 25.5 wraps to bar 9.5, and three tracks make the row step 132. The extreme offsets need a
    // sum wider than int, as signed overflow is undefined.
    const struct
    {
        const char* what;
        double position;
        int songBars, offset, localPosition, orderCount, viewHeight, songHeight;
        double target;
    } table[] = {
        { "bar 40 of 64: row 5", 40.0, 64, 0, 0, 1, 200, 2000, 96 * 5 + 75 - 100 },
        { "third track, offset 14: bar 9.5 in row 1", 11.5, 16, 14, 2, 3, 300, 1000, 132 + 75 + 36 - 150 },
        { "no local player: the first track", 11.5, 16, 14, -1, 3, 300, 1000, 132 + 75 - 150 },
        { "clamped to the view's end", 40.0, 64, 0, 0, 1, 200, 500, 300 },
        { "clamped to the top", 0.5, 64, 0, 0, 1, 200, 500, 0 },
        // (1 + 2147483647) mod 12 = 8: row 1.
        { "the largest offset", 1.0, 12, std::numeric_limits<int>::max(), 0, 1, 100, 1000, 96 + 75 - 50 },
        // (-2147483648) mod 12 = 4, bar 4 + 5 = 9: row 1.
        { "the smallest offset", 5.0, 12, std::numeric_limits<int>::min(), 0, 1, 100, 1000, 96 + 75 - 50 },
        { "a negative position wraps", -1.0, 16, 0, 0, 1, 100, 1000, 96 + 75 - 50 },
    };
    for (const auto& t : table)
        EXPECT_DOUBLE_EQ (CyclicContent::playheadScrollTarget (t.position, t.songBars, t.offset, t.localPosition, t.orderCount,
                                                                t.viewHeight, t.songHeight),
                          t.target)
            << t.what;
}

//==================================================================================================
TEST (CyclicPanel, InfoText)
{
    CyclicPresetSummary eight;
    eight.name = "Eight";
    // A total of 0 leaves the length to bars, so the text shows 8.
    eight.totalBars = 0;
    eight.bars = 8;
    eight.sectionBars = 2;
    eight.bpm = 96;
    eight.beatsPerBar = 3;
    // Differs from the first chart only in these two fields, so the last table row shows that a
    // total of 32 replaces the 8 bars and that the section count is used.
    auto fiveParts = eight;
    fiveParts.sectionCount = 5;
    fiveParts.totalBars = 32;
    // Without a chart the text is built from the arguments; with one, the chart's values win, as
    // in 96 BPM against the 120 passed in. Tempo is rounded to a whole number with halves going
    // up, 62.5 to 63, and bars, sections and beats of 0 are shown as 1.
    const struct
    {
        const CyclicPresetSummary* chart;
        int bars, sections;
        double bpm;
        int beats;
        const char* text;
    } table[] = {
        { nullptr, 16, 4, 120.0, 4, "Custom (16 bars, 4 sections, 120 BPM, 4/4)" },
        { nullptr, 16, 4, 62.5, 4, "Custom (16 bars, 4 sections, 63 BPM, 4/4)" },
        { nullptr, 16, 4, 119.5, 7, "Custom (16 bars, 4 sections, 120 BPM, 7/4)" },
        { nullptr, 0, 0, 90.0, 0, "Custom (1 bars, 1 sections, 90 BPM, 1/4)" },
        { &eight, 16, 4, 120.0, 4, "Eight (8 bars, 2 sections, 96 BPM, 3/4)" },
        { &fiveParts, 16, 4, 120.0, 4, "Eight (32 bars, 5 sections, 96 BPM, 3/4)" },
    };
    for (const auto& t : table)
        EXPECT_EQ (CyclicContent::describeChart (t.chart, t.bars, t.sections, t.bpm, t.beats), t.text);
}

TEST (CyclicPanel, OrderMergeKeepsTheOrderDropsLeaversAndAppendsNewcomers)
{
    const std::vector<CyclicParticipant> four { { 1, "me", true }, { 3, "c", false }, { 7, "g", false }, { 9, "i", false } };
    const std::vector<CyclicParticipant> withoutThree { { 1, "me", true }, { 7, "g", false }, { 9, "i", false } };
    // Known ids keep their order, ids without a player and repeats are dropped, and missing
    // players follow in list order: 9, 9, 42, 1 leaves 9, 1, then 3 and 7 are added. The local
    // player gets no special place; with 7 and 3 known it comes third.
    const struct
    {
        std::vector<uint32_t> known;
        // A reference to one of the two lists above, so these must outlive the table.
        const std::vector<CyclicParticipant>& players;
        std::vector<uint32_t> merged;
    } table[] = {
        { { 7, 3 }, four, { 7, 3, 1, 9 } },
        { { 7, 3, 1, 9 }, withoutThree, { 7, 1, 9 } },
        { {}, four, { 1, 3, 7, 9 } },
        { { 9, 9, 42, 1 }, four, { 9, 1, 3, 7 } },
    };
    for (const auto& t : table)
        EXPECT_EQ (CyclicContent::mergeOrder (t.known, t.players), t.merged);
}
