// The processor's song-mode accessors: chunk size, chart summaries, the saved chart at restart and the
// arrangement triggers.
#include "engine/EngineTestSupport.h"
#include "LongChart.h"

#include <gtest/gtest.h>

namespace
{
using Mode = OstinaroProcessor::Mode;
using Preset = OstinaroCyclic::Preset;

// A start request carrying 99 as its sender. Delivered through the session's transport, it sets
// the processor running as a message from another player would.
ControlChunk startControl()
{
    ControlChunk c;
    c.senderId = 99;
    c.type = (uint8_t) ControlChunkType::Start;
    return c;
}

// Lets whole lists of cells, labels or hooks be compared in one check. An empty string stands for
// an empty cell.
std::vector<juce::String> chords (std::initializer_list<const char*> list)
{
    std::vector<juce::String> out;
    for (auto* c : list)
        out.emplace_back (c);
    return out;
}

// A prepared processor with the session stand-in.
struct SessionRig
{
    SessionRig() : fake (qtest::installFakeSession (h.processor()))
    {
        h.processor().setClickEnabled (false);
        h.prepare (48000.0, 480);
    }
    // Must stay declared before fake: members are initialised in declaration order, and fake is
    // obtained from this harness's processor.
    qtest::ProcessorHarness h;
    qtest::RecordingTransport& fake;
};

// The cells of one bar of a summary.
std::vector<juce::String> row (const CyclicPresetSummary& s, int bar)
{
    // Cells lie bar after bar with the same number in each. With 16 cells over 8 bars that is 2,
    // so bar 7 is cells 14 and 15. The bar must be below displayBars, which build keeps at 1 or
    // more even for an empty chart.
    const auto slots = s.chordSlots.size() / (size_t) s.displayBars;
    return { s.chordSlots.begin() + (long) (bar * slots), s.chordSlots.begin() + (long) ((bar + 1) * slots) };
}
} // namespace

TEST (SongModeChunkBars, OddValuesGiveOneAndARunningTakeKeepsItsSize)
{
    SessionRig rig;
    auto& h = rig.h;
    auto& p = h.processor();
    auto& fake = rig.fake;
    p.ensureSenderId();

    // Baseline for the count below: settings may have been sent before this point, so only the
    // difference is checked.
    const int sent = qtest::settingsSentAfterFence (p, fake);
    p.setCyclicChunkBars (2);
    EXPECT_EQ (p.getCyclic().getChunkBars(), 2); // Idle: at once
    p.setCyclicChunkBars (3);
    // The desired size is what was asked for, after correction; the other one is in effect. While
    // idle the two agree.
    EXPECT_EQ (p.getCyclic().getDesiredChunkBars(), 1);
    EXPECT_EQ (p.getCyclic().getChunkBars(), 1);
    // One message for each of the two calls, including the one whose value was turned into 1.
    EXPECT_EQ (qtest::settingsSentAfterFence (p, fake), sent + 2);

    fake.deliverControl (startControl());
    // 4 * 24000 samples are four beats at 120 BPM and 48 kHz. The four extra blocks carry the
    // processor past the boundary into recording.
    h.process (4 * 24000 + 4 * 480, qtest::silence()); // count-in, then into the record phase
    ASSERT_EQ (p.getDisplayMode(), Mode::Record);
    p.setCyclicChunkBars (4);
    h.process (4800, qtest::silence());
    // The new size only waits here, because changing it in mid-take would alter the length of the
    // chunks being recorded.
    EXPECT_EQ (p.getCyclic().getDesiredChunkBars(), 4);
    EXPECT_EQ (p.getCyclic().getChunkBars(), 1);

    p.stopAll();
    // Stopping takes effect as audio is processed, so one more block is run before the mode and
    // the waiting size of 4 are checked.
    h.process (480, qtest::silence());
    ASSERT_EQ (p.getDisplayMode(), Mode::Idle);
    EXPECT_EQ (p.getCyclic().getChunkBars(), 4);
}

TEST (SongModeSummary, ChordCellsAndLabels)
{
    // 16 top-level chords over 8 bars: two per bar, in cells 0 and 1.
    Preset grouped;
    grouped.totalBars = 8;
    for (int i = 0; i < 16; ++i)
        grouped.chords.push_back ("C" + juce::String (i));
    auto s = CyclicPresetSummary::build (grouped);
    EXPECT_EQ (s.displayBars, 8);
    ASSERT_EQ (s.chordSlots.size(), 16u);
    EXPECT_EQ (row (s, 0), chords ({ "C0", "C1" }));
    EXPECT_EQ (row (s, 7), chords ({ "C14", "C15" }));

    // One part repeated beyond the bars shown: one label, with its repeat and hook; the chart's hooks on bar 0.
    Preset verse;
    verse.totalBars = 4;
    // Four bars played twice would fill eight, but the chart's total of 4 leaves room for the
    // first pass only, so no "x2" label appears. The empty hook in the next line is skipped and
    // adds no separator.
    verse.structure.push_back ({ "Verse", 4, 2, "H", {} });
    verse.hooks = chords ({ "", "Riff" });
    s = CyclicPresetSummary::build (verse);
    EXPECT_EQ (s.barLabels, chords ({ "Verse x1 {H} | Riff", "", "", "" }));
    EXPECT_EQ (s.sectionCount, 1);
    EXPECT_EQ (s.chordSlots, chords ({ "", "", "", "" }));

    struct Case
    {
        const char* what;
        int beatsPerBar;
        std::vector<juce::String> chords;
        std::vector<std::vector<juce::String>> rows;
    };
    // Each bar gets as many cells as the fullest bar needs, limited by the beats per bar. "C F G"
    // alone gives three, but beside "C _ _ G" it is padded to four. An underscore holds its place
    // and comes out as an empty cell.
    const Case cases[] = {
        { "three chords in 4/4", 4, chords ({ "C F G", "Am" }), { chords ({ "C", "F", "G" }), chords ({ "Am", "", "" }) } },
        { "three chords where another bar needs four cells", 4, chords ({ "C F G", "C _ _ G" }),
          { chords ({ "C", "F", "G", "" }), chords ({ "C", "", "", "G" }) } },
        { "placeholders keep their cells", 4, chords ({ "C _ _ G" }), { chords ({ "C", "", "", "G" }) } },
        // Five chords in 3/4 get three cells; the two that find no free cell overwrite the last one.
        { "never wider than the beats", 3, chords ({ "A B C D E" }), { chords ({ "A", "B", "E" }) } },
    };
    for (const auto& c : cases)
    {
        Preset p;
        p.totalBars = (int) c.chords.size();
        p.beatsPerBar = c.beatsPerBar;
        p.chords = c.chords;
        s = CyclicPresetSummary::build (p);
        // Checked with ASSERT before any row is taken, since row() divides the cells evenly and a
        // wrong total would make it cut at the wrong places.
        ASSERT_EQ ((int) s.chordSlots.size(), s.displayBars * (int) c.rows.front().size()) << c.what;
        for (size_t b = 0; b < c.rows.size(); ++b)
            EXPECT_EQ (row (s, (int) b), c.rows[b]) << c.what << " bar " << b;
    }

    // A chart with nothing in it still has one empty bar.
    s = CyclicPresetSummary::build (Preset { .bars = 0 });
    EXPECT_EQ (s.displayBars, 1);
    EXPECT_EQ (s.chordSlots, chords ({ "" }));
}

TEST (SongModeSummary, ProcessorListsEveryChartAndLaysOutAgainOnlyAfterAReload)
{
    qtest::ProcessorHarness h;
    auto& p = h.processor();
    const auto presets = p.getCyclic().getPresets();
    const auto first = p.getCyclicPresetSummaries();
    ASSERT_EQ (first.size(), presets.size());
    // Summaries come in the order of the presets, so an index into one list is good for the other.
    for (size_t i = 0; i < presets.size(); ++i)
        EXPECT_EQ (first[i].id, presets[i].id);

    // Loading replaces the charts instead of adding to them, so a single summary must remain and
    // the layout made for the earlier list must not be returned.
    ASSERT_TRUE (p.getCyclic().loadPresetsFromJson (R"({"presets":[{"id":"one","name":"One","totalBars":2,"chords":["E","A"]}]})"));
    const auto second = p.getCyclicPresetSummaries();
    ASSERT_EQ (second.size(), 1u);
    EXPECT_EQ (second[0].id, "one");
    EXPECT_EQ (second[0].chordSlots, chords ({ "E", "A" }));
}

TEST (SongModeSummary, AStructureThatMultipliesToMillionsOfBarsIsLaidOutToTheChartTotalLimit)
{
    const auto text = qtest::longStructureChartJson();
    EXPECT_LT (text.getNumBytesAsUTF8(), 32u * 1024u);
    OstinaroCyclic model;
    ASSERT_TRUE (model.loadPresetsFromJson (text));
    const auto presets = model.getPresets();
    ASSERT_EQ (presets.size(), 1u);
    EXPECT_EQ (presets[0].structure.size(), 256u);
    // 256 * 256 * 32 = 2097152, worked out from the structure because the text gives no total.
    EXPECT_EQ (presets[0].totalBars, qtest::longStructureChartBars); // what the chart says, shown in the info line

    const auto s = CyclicPresetSummary::build (presets[0]);
    EXPECT_EQ (s.totalBars, 2097152);
    // Only the layout is limited, to 4096 bars; totalBars above keeps the full number.
    EXPECT_EQ (s.displayBars, 4096);
    ASSERT_EQ (s.barLabels.size(), 4096u);
    // Two cells per bar ("F G"); the first part's 256 bars fill the first 256 bars shown, the 17th repeat of
    // the first part starts at bar 4096 and is not laid out.
    ASSERT_EQ (s.chordSlots.size(), 2u * 4096u);
    EXPECT_EQ (row (s, 1), chords ({ "F", "G" }));
    // The part's line has four bars and repeats: 4095 % 4 = 3 selects "G7", which fills one of the
    // two cells.
    EXPECT_EQ (row (s, 4095), chords ({ "G7", "" }));
    EXPECT_EQ (s.barLabels[0], "Section 001 x1 {Hook}");
    // 3840 = 15 * 256, so this bar opens the sixteenth pass through the first part, the last one
    // that fits.
    EXPECT_EQ (s.barLabels[3840], "Section 001 x16 {Hook}");
}

TEST (SongModeParticipants, LocalPlayerFirstThenPeersByIdWithNames)
{
    qtest::ProcessorHarness h;
    auto& p = h.processor();
    p.ensureSenderId();
    // The higher id is given first, so the order checked below can only come from sorting. All ids
    // are taken relative to the local one to keep them distinct from it.
    p.applyPeerList ({ { p.getSenderId() + 2, "Bea", "b" }, { p.getSenderId() + 1, "", "c" } });
    const auto list = p.getCyclicParticipants();
    ASSERT_EQ (list.size(), 3u);
    EXPECT_TRUE (list[0].isLocal);
    EXPECT_EQ (list[0].name, p.getNickname());
    EXPECT_EQ (list[1].id, p.getSenderId() + 1);
    EXPECT_EQ (list[2].name, "Bea");
}

// A restart with a chart in the settings file brings the chart back with its tempo and length, and the file
// comes out with every other key as it was.
TEST (SongModeRestart, SavedChartComesBackWithItsTempoAndLeavesTheFileAlone)
{
    // Shared by both harnesses, so the second processor starts from the settings file the first
    // one wrote. The inner block ends the first processor before that file is edited.
    qtest::ScopedTempEnvironment env;
    juce::File file;
    Preset chart;
    double chartTempo = 0.0; // the chart's tempo as the tempo setter keeps it
    {
        qtest::ProcessorHarness first ({}, &env);
        auto& p = first.processor();
        for (const auto& preset : p.getCyclic().getPresets())
            if (preset.bpm != (int) p.getBpm() && preset.beatsPerBar != p.getBeatsPerBar() && preset.id != p.getCyclicPresetId())
                chart = preset;
        ASSERT_TRUE (chart.id.isNotEmpty());
        const double tempo = p.getBpm();
        // Sets the chart's tempo only to read back what the setter made of it, then restores the
        // old one so that the file is not left with the chart's tempo.
        p.setBpm (chart.bpm);
        chartTempo = p.getBpm();
        p.setBpm (tempo);
        // A value other than 0, so that the 0 expected after the restart has to come from
        // restoring the chart.
        p.setPlayLoops (3);
        file = p.getIdentityFile();
    }
    auto saved = juce::JSON::parse (file.loadFileAsString());
    ASSERT_NE (saved.getDynamicObject(), nullptr);
    saved.getDynamicObject()->setProperty ("cyclicPresetId", chart.id);
    file.replaceWithText (juce::JSON::toString (saved));
    // Read back from the file so that both sides of the later comparison have been through the
    // same JSON text.
    const auto before = juce::JSON::parse (file.loadFileAsString());

    qtest::ProcessorHarness second ({}, &env);
    auto& p = second.processor();
    // Same fallback as the processor is expected to use: the chart's total if it has one,
    // otherwise its plain bar count.
    const int songBars = chart.totalBars >= 1 ? chart.totalBars : chart.bars;
    EXPECT_EQ (p.getCyclicPresetId(), chart.id);
    EXPECT_EQ (p.getBpm(), chartTempo);
    EXPECT_EQ (p.getBeatsPerBar(), chart.beatsPerBar);
    EXPECT_EQ (p.getRecordBars(), songBars);
    EXPECT_EQ (p.getCyclic().getSongBars(), songBars);
    EXPECT_EQ (p.getPlayLoops(), 0);

    const auto after = juce::JSON::parse (file.loadFileAsString());
    ASSERT_NE (after.getDynamicObject(), nullptr);
    for (const auto& [key, value] : before.getDynamicObject()->getProperties())
        EXPECT_EQ (juce::JSON::toString (after[key], true), juce::JSON::toString (value, true)) << key.toString();
    // The loop finds keys that were changed or lost, while the count finds keys that were added.
    EXPECT_EQ (after.getDynamicObject()->getProperties().size(), before.getDynamicObject()->getProperties().size());
}

TEST (SongModeArrangement, FillOptionsSaveOnlyAChange)
{
    qtest::ProcessorHarness h;
    auto& p = h.processor();
    const auto file = p.getIdentityFile();
    EXPECT_TRUE (p.isArrangementFillQuantized());
    p.setArrangementFillTriggerAtBeatFive (true);
    p.setArrangementFillQuantized (false);
    auto saved = juce::JSON::parse (file.loadFileAsString());
    EXPECT_TRUE ((bool) saved["arrangementFillTriggerAtBeatFive"]);
    EXPECT_FALSE ((bool) saved["arrangementFillQuantized"]);

    // Overwriting the file makes a write visible: the option is false already, so setting it again
    // must leave this text untouched.
    file.replaceWithText ("{}");
    p.setArrangementFillQuantized (false);
    EXPECT_EQ (file.loadFileAsString(), "{}");
}

TEST (SongModeArrangement, TriggerWhileStoppedSwitchesAndWhileRunningQueues)
{
    SessionRig rig;
    auto& h = rig.h;
    auto& p = h.processor();
    auto& fake = rig.fake;

    ASSERT_TRUE (p.triggerArrangementSection (ArrangementSectionType::verse, true));
    // Nothing is running, so there is no boundary to wait for and the section becomes current at
    // once.
    EXPECT_EQ (p.getArrangementRuntimeState().currentName, "Verse");

    fake.deliverControl (startControl());
    // Two blocks, enough for the start request to take effect; the assertion after it makes sure
    // the next trigger meets a running processor.
    h.process (960, qtest::silence());
    ASSERT_TRUE (OstinaroProcessor::isRunningMode (p.getDisplayMode()));
    ASSERT_TRUE (p.triggerArrangementSection (ArrangementSectionType::chorus, true));
    // While running, the section is held as pending instead of replacing the current one, and a
    // custom section is refused.
    EXPECT_EQ (p.getArrangementRuntimeState().pendingName, "Chorus");
    EXPECT_FALSE (p.triggerArrangementSection (ArrangementSectionType::custom, true));
}
