// Where the song view puts rows, chunk blocks, progress and playheads, and the cyclic panel's pure helpers:
// the info text and the order merge.
#include "song/CyclicModeUI.h"

#include <gtest/gtest.h>

namespace
{
using Layout = CyclicSongLayout;

// One player (id 5, local) with the given offset and arrived chunks; width 816 gives 100-pixel bars in rows of 8.
CyclicSongState onePlayer (int songBars, int chunkBars, int offset, std::vector<uint32_t> known, double position = 0.0)
{
    CyclicSongState s;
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
    std::vector<Layout::Block> out;
    for (const auto& b : l.blocks)
        if (b.chunk == chunk)
            out.push_back (b);
    return out;
}
} // namespace

TEST (CyclicSongLayout, PreferredHeightFollowsPlayersAndRows)
{
    EXPECT_EQ (Layout::preferredHeight (3, 16), 268);
    EXPECT_EQ (Layout::preferredHeight (0, 16), (18 + 78) * 2 + 4);
    EXPECT_EQ (Layout::preferredHeight (1, 1), 18 + 78 + 4);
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
    EXPECT_FLOAT_EQ (l.rows[1].barWidth, 200.0f);
    EXPECT_FLOAT_EQ (l.rows[0].y, 8.0f);
    EXPECT_FLOAT_EQ (l.rows[1].y, 8.0f + 96.0f);
    EXPECT_EQ (l.frameHeight, 84);
}

TEST (CyclicSongLayout, ChordCellsPerBar)
{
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
    EXPECT_EQ (blocks[0].bounds, juce::Rectangle<float> (8 + 6 * 100, 8 + 96 + 60, 200, 14));
    EXPECT_FLOAT_EQ (blocks[0].fromFraction, 0.0f);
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
    ASSERT_EQ (blocks.size(), 1u);
    EXPECT_EQ (blocks[0].bounds, juce::Rectangle<float> (8 + 600, 68, 200, 14));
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
    EXPECT_EQ (blocksOf (l, 2)[0].row, 1);
    ASSERT_EQ (l.progress.size(), 1u);
    EXPECT_EQ (l.progress[0].bounds, juce::Rectangle<float> (8 + 400, 68, 150, 14));
    ASSERT_EQ (l.playheads.size(), 1u);
    EXPECT_EQ (l.playheads[0].centre, juce::Point<float> (8 + 550, 75));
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
    EXPECT_EQ (l.playheads[0].name, "#1");
    EXPECT_FLOAT_EQ (l.playheads[0].centre.y, 8 + 60 + 7);
    // No offsets: position 2 starts at sectionBars * 2 = bar 8, row 1.
    EXPECT_EQ (l.playheads[1].row, 1);
    EXPECT_FLOAT_EQ (l.playheads[1].centre.y, 8 + (3 * 18 + 78) + 60 + 36 + 7);
    EXPECT_FLOAT_EQ (l.playheads[1].centre.x, 8 + 0.25f * 100);
}

TEST (CyclicSongLayout, ATooSmallViewDrawsNothing)
{
    EXPECT_FALSE (Layout::compute (onePlayer (16, 4, 0, { 0 }), 16, 400).drawable);
    EXPECT_FALSE (Layout::compute (onePlayer (16, 4, 0, { 0 }), 400, 16).drawable);
}

//==================================================================================================
TEST (CyclicPanel, InfoText)
{
    CyclicPresetSummary eight;
    eight.name = "Eight";
    eight.totalBars = 0;
    eight.bars = 8;
    eight.sectionBars = 2;
    eight.bpm = 96;
    eight.beatsPerBar = 3;
    auto fiveParts = eight;
    fiveParts.sectionCount = 5;
    fiveParts.totalBars = 32;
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
    const struct
    {
        std::vector<uint32_t> known;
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
