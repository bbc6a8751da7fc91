/*
 * Pins down the rules by which the cyclic model turns its input into stored state: how song,
 * section and chunk lengths are clamped, how an order is filtered, and how each position in that
 * order gets a start offset in bars. Tests drive the model through its setters and read the result
 * back through getters and public atomics. Song length ties much of it together, because changing
 * it, directly or by applying a chart, can lower the section length and wrap the stored offsets.
 * Several tests run their steps on one model, so the order of the steps matters.
 */
#include "song/OstinaroCyclic.h"

#include <gtest/gtest.h>

namespace
{
using Ids = std::vector<uint32_t>;
using Offsets = std::vector<int>;

// Fields not set here, such as tempo and chords, keep the defaults of Preset. With totalBars 0 the
// song length comes from bars; any other value takes its place.
OstinaroCyclic::Preset makePreset (const juce::String& id, int bars, int totalBars, int sectionBars = 4)
{
    OstinaroCyclic::Preset p;
    p.id = id;
    p.name = "Chart " + id;
    p.bars = bars;
    p.totalBars = totalBars;
    p.sectionBars = sectionBars;
    return p;
}

// A model holding the fallback chart, as the processor sets it up.
struct CyclicModel : ::testing::Test
{
    // GoogleTest builds a new fixture object for each test, so a change made to the model in one
    // test never reaches the next.
    CyclicModel() { model.initFallbackPreset(); }
    OstinaroCyclic model;
};
} // namespace

// Uses a bare model instead of the fixture, because the fixture already applies a chart. With no
// chart selected, tempo and beats per bar still read as 120 and 4.
TEST (CyclicDefaults, FieldsBeforeAnyChart)
{
    OstinaroCyclic m;
    EXPECT_FALSE (m.enabled.load());
    EXPECT_EQ (m.songBars.load(), 16);
    EXPECT_EQ (m.getSectionBars(), 4);
    EXPECT_EQ (m.desiredChunkBars.load(), 1);
    EXPECT_EQ (m.chunkBars.load(), 1);
    EXPECT_TRUE (m.getPresets().empty());
    EXPECT_TRUE (m.getSelectedPresetId().isEmpty());
    EXPECT_EQ (m.getSelectedPresetBpm(), 120);
    EXPECT_EQ (m.getSelectedPresetBeatsPerBar(), 4);
}

TEST_F (CyclicModel, FallbackChartIsTheOnlyChartAndApplied)
{
    const auto presets = model.getPresets();
    // Must stop the test on failure, as front() on an empty list is undefined.
    ASSERT_EQ (presets.size(), 1u);
    const auto& p = presets.front();
    EXPECT_FALSE (p.id.isEmpty());
    EXPECT_FALSE (p.name.isEmpty());
    EXPECT_EQ (p.bpm, 120);
    EXPECT_EQ (p.beatsPerBar, 4);
    EXPECT_EQ (p.bars, 16);
    EXPECT_EQ (p.sectionBars, 4);
    EXPECT_EQ (p.totalBars, 0);
    // 32 chords over 16 bars is two chords per bar.
    EXPECT_EQ (p.chords.size(), 32u);
    EXPECT_TRUE (p.structure.empty());
    EXPECT_TRUE (p.hooks.empty());
    EXPECT_TRUE (p.artist.isEmpty());
    EXPECT_TRUE (p.key.isEmpty());

    EXPECT_EQ (model.getSelectedPresetId(), p.id);
    EXPECT_EQ (model.getSelectedPresetName(), p.name);
    EXPECT_EQ (model.songBars.load(), 16);
    EXPECT_EQ (model.getChords().size(), 32u);
}

TEST_F (CyclicModel, OrderDropsZeroAndRepeats)
{
    struct Case { Ids given; Ids expected; };
    // The first occurrence of an id fixes its place: 0, 7, 3, 7, 0, 5 becomes 7, 3, 5. Id 0 is
    // never kept, while the largest 32-bit value is an ordinary id.
    const Case cases[] = {
        { { 0, 7, 3, 7, 0, 5 }, { 7, 3, 5 } },
        { {}, {} },
        { { 0, 0 }, {} },
        { { 9, 9, 9 }, { 9 } },
        { { 0xffffffffu, 1, 0xffffffffu }, { 0xffffffffu, 1 } },
    };

    for (const auto& c : cases)
    {
        model.setOrder (c.given);
        EXPECT_EQ (model.getOrder(), c.expected);
        // There is one offset for each position left after filtering, not for each id given.
        EXPECT_EQ (model.getSlotOffsets().size(), c.expected.size());
    }
}

TEST_F (CyclicModel, DefaultOffsetsFollowPositionsAndWrap)
{
    // The offsets expected below rest on these two values: a new position starts at position x 4,
    // wrapped at 16.
    ASSERT_EQ (model.getSectionBars(), 4);
    ASSERT_EQ (model.songBars.load(), 16);

    model.setOrder ({ 11, 12, 13 });
    EXPECT_EQ (model.getSlotOffsets(), (Offsets { 0, 4, 8 }));

    model.setSlotOffset (0, 5); // existing positions keep their values when the order grows
    model.setOrder ({ 11, 12, 13, 14 });
    EXPECT_EQ (model.getSlotOffsets(), (Offsets { 5, 4, 8, 12 }));

    // The fifth position would start at bar 4 x 4 = 16, which wraps to 0.
    model.setOrder ({ 11, 12, 13, 14, 15 });
    EXPECT_EQ (model.getSlotOffsets(), (Offsets { 5, 4, 8, 12, 0 }));

    // Offsets stay with positions, not with players.
    model.setOrder ({ 15, 14, 13, 12, 11 });
    EXPECT_EQ (model.getSlotOffsets(), (Offsets { 5, 4, 8, 12, 0 }));
    EXPECT_EQ (model.getSlotOffsetForSender (15), 5);

    // Shortening the order drops offsets from the end; the remaining positions keep theirs.
    model.setOrder ({ 15, 14 });
    EXPECT_EQ (model.getSlotOffsets(), (Offsets { 5, 4 }));
}

TEST_F (CyclicModel, SlotOffsetStoredUnchangedUntilSongLengthChanges)
{
    model.setOrder ({ 1, 2 });
    model.setSlotOffset (1, 40);
    EXPECT_EQ (model.getSlotOffsets()[1], 40);

    model.setSongBars (16); // same value: no re-wrap
    EXPECT_EQ (model.getSlotOffsets()[1], 40);

    model.setSongBars (12);
    // The new length wraps the stored value: 40 mod 12 = 4.
    EXPECT_EQ (model.getSlotOffsets()[1], 4);

    model.setSlotOffset (0, -3);
    model.setSongBars (10);
    // A negative offset wraps upwards, so -3 in a 10-bar song becomes 7 and not -3. The 4 already
    // fits and stays.
    EXPECT_EQ (model.getSlotOffsets(), (Offsets { 7, 4 }));
}

TEST_F (CyclicModel, SlotOffsetOutOfRangePositionsAreIgnored)
{
    model.setOrder ({ 1, 2 });
    const auto before = model.getSlotOffsets();
    // With two players, position 2 is the first one past the end.
    for (int position : { -1, 2, 100, std::numeric_limits<int>::min() })
        model.setSlotOffset (position, 9);
    EXPECT_EQ (model.getSlotOffsets(), before);
}

TEST_F (CyclicModel, SlotOffsetForSender)
{
    model.setOrder ({ 21, 22, 23 });
    model.setSlotOffset (2, 13);

    struct Case { uint32_t sender; int expected; };
    // Senders 21 and 22 have the default offsets 0 and 4, and 23 has the one set above. An id that
    // is not in the order gets 0.
    const Case cases[] = { { 21, 0 }, { 22, 4 }, { 23, 13 }, { 99, 0 }, { 0, 0 } };
    for (const auto& c : cases)
        EXPECT_EQ (model.getSlotOffsetForSender (c.sender), c.expected) << c.sender;
}

TEST_F (CyclicModel, SongBarsClampAndLowerSectionBars)
{
    struct Case { int given; int songBars; int sectionBars; };
    // Applied in this order on one model.
    const Case cases[] = {
        { 0, 1, 1 },
        { 1000, 512, 1 },
        { -7, 1, 1 },
    };
    for (const auto& c : cases)
    {
        model.setSongBars (c.given);
        EXPECT_EQ (model.songBars.load(), c.songBars) << c.given;
        EXPECT_EQ (model.getSectionBars(), c.sectionBars) << c.given;
    }

    // Needs a new model, since the section length of the first one is already down to 1. Here 4 is
    // lowered to 2, the new song length.
    OstinaroCyclic other;
    other.initFallbackPreset();
    other.setSongBars (2);
    EXPECT_EQ (other.songBars.load(), 2);
    EXPECT_EQ (other.getSectionBars(), 2);
}

TEST_F (CyclicModel, ChunkBarsChangeOnlyWhenApplied)
{
    struct Case { int desired; int expected; };
    const Case cases[] = { { 0, 1 }, { 20, 16 }, { 2, 2 }, { 4, 4 }, { -3, 1 } };
    for (const auto& c : cases)
    {
        // Remembers the length in use, to show that a new wish leaves it alone until it is
        // applied.
        const int before = model.chunkBars.load();
        model.setDesiredChunkBars (c.desired);
        EXPECT_EQ (model.desiredChunkBars.load(), c.expected);
        EXPECT_EQ (model.chunkBars.load(), before);
        model.applyDesiredChunkBars();
        EXPECT_EQ (model.chunkBars.load(), c.expected);
    }
}

TEST_F (CyclicModel, Colours)
{
    model.setColour (0, 0xff00ff00u);
    EXPECT_TRUE (model.getColourMap().empty());

    model.setColour (5, 0xff112233u);
    model.setColour (5, 0xff445566u);
    model.setColour (6, 0x80ffffffu);
    EXPECT_EQ (model.getColour (5), 0xff445566u);
    EXPECT_EQ (model.getColour (6), 0x80ffffffu);
    EXPECT_EQ (model.getColour (7), 0u);
    EXPECT_EQ (model.getColourMap().size(), 2u);

    // Replaces the whole map: the colours of players 5 and 6 are gone afterwards.
    model.setColourMap ({ { 9, 1u } });
    EXPECT_EQ (model.getColourMap(), (std::unordered_map<uint32_t, uint32_t> { { 9, 1u } }));
}

TEST_F (CyclicModel, ApplyingChartsSetsSongLength)
{
    struct Case { int bars; int totalBars; int expected; };
    // A non-zero totalBars wins over bars, even when it is smaller: 8 and 1 give 1. The 512-bar
    // limit holds for charts too, so 700 becomes 512.
    const Case cases[] = { { 24, 0, 24 }, { 24, 700, 512 }, { 16, 32, 32 }, { 8, 1, 1 } };

    for (const auto& c : cases)
    {
        std::lock_guard<std::mutex> lock (model.mutex);
        model.applyPresetLocked (makePreset ("x", c.bars, c.totalBars));
        EXPECT_EQ (model.songBars.load(), c.expected);
    }
}

TEST_F (CyclicModel, ApplyingAChartWrapsOffsets)
{
    model.setOrder ({ 1, 2, 3, 4 });
    ASSERT_EQ (model.getSlotOffsets(), (Offsets { 0, 4, 8, 12 }));
    {
        // The caller holds the mutex for applyPresetLocked. The scope ends before the getters
        // below, because a std::mutex must not be locked twice by the same thread.
        std::lock_guard<std::mutex> lock (model.mutex);
        model.applyPresetLocked (makePreset ("short", 6, 0, 2));
    }
    // Wrapped at the new length of 6 bars: 4 stays, 8 becomes 2 and 12 becomes 0.
    EXPECT_EQ (model.getSlotOffsets(), (Offsets { 0, 4, 2, 0 }));
    EXPECT_EQ (model.getSectionBars(), 2);
}

TEST_F (CyclicModel, SetPresetByIdReportsChanges)
{
    const juce::String json = R"({"presets":[{"id":"a","name":"A","bars":8},{"id":"b","name":"B","bars":24}]})";
    ASSERT_TRUE (model.loadPresetsFromJson (json));
    // Loading moves the selection from the fallback chart to the first chart in the list.
    EXPECT_EQ (model.getSelectedPresetId(), "a");

    EXPECT_TRUE (model.setPresetById ("b"));
    EXPECT_FALSE (model.setPresetById ("b"));
    model.setSongBars (10);
    // The same id counts as a change here, because the song length had moved from 24 to 10;
    // choosing the chart again restores 24.
    EXPECT_TRUE (model.setPresetById ("b"));
    EXPECT_EQ (model.songBars.load(), 24);

    EXPECT_FALSE (model.setPresetById ("missing"));
    EXPECT_FALSE (model.setPresetById ("B")); // ids are case-sensitive
    EXPECT_EQ (model.getSelectedPresetId(), "b");
}

TEST (CyclicParticipants, BuildOrderAndNames)
{
    const std::unordered_map<uint32_t, juce::String> peers { { 5, "" }, { 2, "Ann" } };

    // A local id of 0 means no local entry, so "Me" does not appear. Peers are sorted by id, and
    // an empty peer name becomes "#" and the id.
    const auto noLocal = OstinaroCyclic::buildParticipants (0, "Me", peers);
    ASSERT_EQ (noLocal.size(), 2u);
    EXPECT_EQ (noLocal[0].id, 2u);
    EXPECT_EQ (noLocal[0].name, "Ann");
    EXPECT_FALSE (noLocal[0].isLocal);
    EXPECT_EQ (noLocal[1].id, 5u);
    EXPECT_EQ (noLocal[1].name, "#5");

    const std::unordered_map<uint32_t, juce::String> withSelf { { 9, "Echo" }, { 3, "Bo" }, { 0xfffffff0u, "Hi" } };
    // The local player comes first whatever its id, and its own entry among the peers is not
    // listed a second time. Its empty name stays empty, unlike that of a peer.
    const auto local = OstinaroCyclic::buildParticipants (9, "", withSelf);
    ASSERT_EQ (local.size(), 3u);
    EXPECT_EQ (local[0].id, 9u);
    EXPECT_TRUE (local[0].isLocal);
    EXPECT_TRUE (local[0].name.isEmpty());
    EXPECT_EQ (local[1].id, 3u);
    // Ids sort as unsigned numbers. Read as a signed value this one would be negative and come
    // before 3.
    EXPECT_EQ (local[2].id, 0xfffffff0u);
}
