/*
 * Loads chord charts from JSON text and checks which charts are accepted, how their fields are
 * brought into range and which chart ends up selected. A load that finds at least one valid chart
 * replaces the list, keeps the selection if its id is still present and otherwise takes the first
 * chart; the song length follows the selected chart. A refused text leaves list, selection and
 * song length alone. The last test applies this to the startup search, which tries files on disk
 * before the embedded text.
 */
#include "song/JsonLimits.h"
#include "song/OstinaroCyclic.h"

#include "support/TestSupport.h"

#include <QuillmereResources.h>
#include <gtest/gtest.h>

namespace
{
juce::String embedded (const char* name)
{
    int size = 0;
    const auto* data = QuillmereResources::getNamedResource (name, size);
    // An unknown resource name gives an empty string, which callers must check for before loading.
    if (data == nullptr)
        return {};
    return juce::String::fromUTF8 (data, size);
}

juce::String chartsJson (const juce::String& presetsArray) { return R"({"version":1,"presets":)" + presetsArray + "}"; }

// Loads one chart from its JSON object text and returns it.
OstinaroCyclic::Preset loadOne (const juce::String& chartObject)
{
    OstinaroCyclic m;
    // EXPECT is used because ASSERT cannot return from a function with a result. If nothing was
    // loaded, the default preset below makes the caller's field checks fail without reading an
    // empty list.
    EXPECT_TRUE (m.loadPresetsFromJson (chartsJson ("[" + chartObject + "]")));
    const auto p = m.getPresets();
    return p.empty() ? OstinaroCyclic::Preset() : p.front();
}

std::vector<juce::String> strings (std::initializer_list<const char*> list)
{
    std::vector<juce::String> v;
    for (auto* s : list)
        v.emplace_back (s);
    return v;
}
} // namespace

TEST (ChartResources, BothEmbeddedChartFilesLoad)
{
    for (const char* name : { "cyclic_presets_barlines_json", "cyclic_presets_json" })
    {
        const auto text = embedded (name);
        ASSERT_TRUE (text.isNotEmpty()) << name;

        OstinaroCyclic m;
        // The fallback is put in first so that the test can show it is gone after a successful
        // load.
        m.initFallbackPreset();
        ASSERT_TRUE (m.loadPresetsFromJson (text)) << name;

        const auto presets = m.getPresets();
        ASSERT_GE (presets.size(), 3u) << name;
        // The fallback's id is not in the loaded list, so the selection moves to the first chart.
        EXPECT_EQ (m.getSelectedPresetId(), presets.front().id);
        for (const auto& p : presets)
        {
            EXPECT_NE (p.id, OstinaroCyclic::createFallbackPreset().id);
            EXPECT_FALSE (p.structure.empty()) << p.id;
            for (const auto& part : p.structure)
                EXPECT_FALSE (part.chords.empty()) << p.id << " " << part.part;
        }
    }
}

TEST (ChartResources, BothFormsDescribeTheSameCharts)
{
    OstinaroCyclic barlines, plain;
    ASSERT_TRUE (barlines.loadPresetsFromJson (embedded ("cyclic_presets_barlines_json")));
    ASSERT_TRUE (plain.loadPresetsFromJson (embedded ("cyclic_presets_json")));

    const auto a = barlines.getPresets();
    const auto b = plain.getPresets();
    // Equal sizes are asserted before each loop, as both lists are read with the same index.
    ASSERT_EQ (a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i)
    {
        EXPECT_EQ (a[i].id, b[i].id);
        EXPECT_EQ (a[i].totalBars, b[i].totalBars);
        ASSERT_EQ (a[i].structure.size(), b[i].structure.size());
        for (size_t k = 0; k < a[i].structure.size(); ++k)
        {
            // The bar-line form has to be split into the same chords and bar count that the plain
            // form lists.
            EXPECT_EQ (a[i].structure[k].chords, b[i].structure[k].chords);
            EXPECT_EQ (a[i].structure[k].bars, b[i].structure[k].bars);
        }
    }
}

TEST (ChartLoad, RefusedTextKeepsTheOldList)
{
    // Thousands of open brackets would take a recursive parser just as deep, so such text must be
    // refused, not parsed until the stack runs out.
    juce::String deep;
    for (int i = 0; i < 5000; ++i)
        deep << "[";
    // Here the deep nesting begins inside a chart's member, so a check of the outermost value
    // alone would not catch it.
    juce::String deepInChart = R"({"presets":[{"id":"x","name":"X","chords":)";
    for (int i = 0; i < 5000; ++i)
        deepInChart << "[";

    // The cases range from text that is no JSON to well-formed JSON without a usable chart. In the
    // long mixed list each entry fails by itself: wrong type, blank id, empty name or missing id.
    // With none left, the whole load is refused.
    const juce::String cases[] = {
        "",
        "not json at all",
        R"({"presets":[{"id":"a","name":"A"})", // cut off
        "[1,2,3]",
        R"({"presets":{"id":"a","name":"A"}})",
        R"({"charts":[{"id":"a","name":"A"}]})",
        R"({"presets":[]})",
        R"({"presets":[1,"two",null,{"id":" ","name":"A"},{"id":"b","name":""},{"name":"C"}]})",
        deep,
        deepInChart,
    };

    for (const auto& text : cases)
    {
        OstinaroCyclic m;
        m.initFallbackPreset();
        // Sets a known song length, so that a refused load that still touched it would be noticed.
        m.setSongBars (8);
        const auto fallbackId = m.getSelectedPresetId();

        EXPECT_FALSE (m.loadPresetsFromJson (text)) << text.substring (0, 60);
        ASSERT_EQ (m.getPresets().size(), 1u);
        EXPECT_EQ (m.getSelectedPresetId(), fallbackId);
        EXPECT_EQ (m.songBars.load(), 8);
    }
}

TEST (ChartLoad, NestingCheck)
{
    // The deepest path is object, array, object, array, which makes 4 levels: a limit of 4 accepts
    // it and 3 does not.
    EXPECT_TRUE (quillmere::isJsonNestingWithin (R"({"a":[[1],{"b":[]}]})", 4));
    EXPECT_FALSE (quillmere::isJsonNestingWithin (R"({"a":[[1],{"b":[]}]})", 3));
    // Brackets inside strings do not count, escaped quotes do not end the string.
    EXPECT_TRUE (quillmere::isJsonNestingWithin (R"({"a":"[[[[\"[[[[","b":1})", 1));
}

TEST (ChartLoad, ByteOrderMarkAndBlankLines)
{
    // The mark is the character U+FEFF at the start of the string, followed by blank lines; both
    // have to be skipped before the first brace.
    const juce::String text = juce::String::charToString ((juce::juce_wchar) 0xfeff) + "\n\n  \r\n"
                              + R"({"presets":[{"id":"bom","name":"Bom"}]})";
    OstinaroCyclic m;
    ASSERT_TRUE (m.loadPresetsFromJson (text));
    EXPECT_EQ (m.getSelectedPresetId(), "bom");
}

TEST (ChartLoad, ChartFieldsAndClamps)
{
    // Out-of-range numbers move to the nearest limit: 500 bpm to 300, 0 beats to 1, 9999 bars to
    // 512. The two lists differ: chords keep their spaces and empty entries and turn 3 into "3",
    // while hooks are trimmed and empty ones dropped.
    const auto p = loadOne (R"({"id":"  c1 ","name":" One ","artist":" Art ","key":" Am ","bpm":500,"beatsPerBar":0,
        "bars":9999,"totalBars":-5,"chords":[" C ","",3],"hooks":[" h ","",  "  "],"manual":true})");
    EXPECT_EQ (p.id, "c1");
    EXPECT_EQ (p.name, "One");
    EXPECT_EQ (p.artist, "Art");
    EXPECT_EQ (p.key, "Am");
    EXPECT_EQ (p.bpm, 300);
    EXPECT_EQ (p.beatsPerBar, 1);
    EXPECT_EQ (p.bars, 512);
    EXPECT_EQ (p.totalBars, 0); // given as below 0: clamped to 0, then computed from an empty structure
    EXPECT_EQ (p.chords, strings ({ " C ", "", "3" }));
    EXPECT_EQ (p.hooks, strings ({ "h" }));

    // Fractions are cut off, not rounded, so 7.8 beats become 7. The huge 1e300 has to end at the
    // upper limit of 512 and must not overflow on its way to an integer.
    const auto q = loadOne (R"({"id":"c2","name":"Two","bpm":12.9,"beatsPerBar":7.8,"bars":1e300,"totalBars":5000})");
    EXPECT_EQ (q.bpm, 30);
    EXPECT_EQ (q.beatsPerBar, 7);
    EXPECT_EQ (q.bars, 512);
    EXPECT_EQ (q.totalBars, 4096);
}

TEST (ChartLoad, SectionBarsDependOnBarsReadBefore)
{
    struct Case { const char* members; int expected; };
    // A given value is held between 1 and the chart's bars: 12 with 8 bars gives 8, and 6 with 4
    // bars gives 4 even though bars comes later in the text. Without bars, 40 is cut to 16.
    // Without sectionBars, a 2-bar chart still gets 4.
    const Case cases[] = {
        { R"("bars":2)", 4 },
        { R"("bars":8,"sectionBars":12)", 8 },
        { R"("bars":8,"sectionBars":0)", 1 },
        { R"("sectionBars":40)", 16 },
        { R"("sectionBars":-3)", 1 },
        { R"("sectionBars":6,"bars":4)", 4 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (loadOne (juce::String (R"({"id":"s","name":"S",)") + c.members + "}").sectionBars, c.expected) << c.members;
}

TEST (ChartLoad, BarLinesAndPartChords)
{
    // Empty cells of a line are dropped, so A has 2 bars. B's line has no chord at all, so its
    // chord list is used and bars stays 0. A cell such as "F G" is one bar with one entry. In D
    // the given 4 bars win over the 3 cells. H shows that the outer bar lines may be missing.
    const auto p = loadOne (R"({"id":"p","name":"P","structure":[
        {"part":"A","line":"| | C | | F |"},
        {"part":"B","line":"| | |","chords":[" G ",""," D "]},
        {"part":"C","line":"| C | F G | C |"},
        {"part":"D","bars":4,"line":"| C | F | G |"},
        {"part":"E","bars":2,"chords":["Am","Dm","E"]},
        {"part":"  ","line":"| C |"},
        {"part":"F","repeats":0},
        {"part":"G","repeats":100,"bars":300},
        7,
        {"part":"H","line":"C | D"}
    ]})");

    // Ten entries go in; the part with a blank name and the number 7 are skipped. The size is
    // asserted because the loop indexes the expected table.
    ASSERT_EQ (p.structure.size(), 8u);
    struct Expect { const char* part; int bars; int repeats; std::vector<juce::String> chords; };
    const Expect expected[] = {
        { "A", 2, 1, strings ({ "C", "F" }) },
        { "B", 0, 1, strings ({ "G", "D" }) },
        { "C", 3, 1, strings ({ "C", "F G", "C" }) },
        { "D", 4, 1, strings ({ "C", "F", "G" }) },
        { "E", 2, 1, strings ({ "Am", "Dm", "E" }) },
        { "F", 0, 1, {} },
        { "G", 256, 32, {} },
        { "H", 2, 1, strings ({ "C", "D" }) },
    };
    for (size_t i = 0; i < p.structure.size(); ++i)
    {
        const auto& part = p.structure[i];
        EXPECT_EQ (part.part, expected[i].part);
        EXPECT_EQ (part.bars, expected[i].bars) << expected[i].part;
        EXPECT_EQ (part.repeats, expected[i].repeats) << expected[i].part;
        EXPECT_EQ (part.chords, expected[i].chords) << expected[i].part;
    }
}

TEST (ChartLoad, TotalBarsFromStructure)
{
    const auto p = loadOne (R"({"id":"t","name":"T","structure":[{"part":"A","bars":4,"repeats":2},{"part":"B","bars":8}]})");
    // Each part counts bars times repeats: 4 * 2 + 8 * 1 = 16.
    EXPECT_EQ (p.totalBars, 16);

    // A given total of 0 is treated as not given, so it is computed: 256 * 32 + 1 = 8193. That
    // exceeds the 4096 limit which applies to a total written in the chart.
    const auto q = loadOne (R"({"id":"t","name":"T","totalBars":0,"structure":[{"part":"A","bars":256,"repeats":32},{"part":"B","bars":1}]})");
    EXPECT_EQ (q.totalBars, 8193); // not clamped

    OstinaroCyclic m;
    ASSERT_TRUE (m.loadPresetsFromJson (chartsJson (R"([{"id":"t","name":"T","structure":[{"part":"A","bars":256,"repeats":32}]}])")));
    // The song length has its own limit: the computed 8192 bars become 512.
    EXPECT_EQ (m.songBars.load(), 512);
}

TEST (ChartLoad, ReloadKeepsSelectionAndDuplicatesAreKept)
{
    OstinaroCyclic m;
    ASSERT_TRUE (m.loadPresetsFromJson (chartsJson (R"([{"id":"a","name":"A"},{"id":"b","name":"B","bars":8},{"id":"b","name":"B2","bars":12}])")));
    EXPECT_EQ (m.getPresets().size(), 3u);
    // With two charts of the same id, selecting by id finds the first one: "B" with 8 bars, not
    // "B2" with 12.
    ASSERT_TRUE (m.setPresetById ("b"));
    EXPECT_EQ (m.getSelectedPresetName(), "B");
    EXPECT_EQ (m.songBars.load(), 8);

    // The selection is held by id, not by position: "b" moves from second place behind "a" to
    // second behind "z", and its name and song length are taken from the new chart.
    ASSERT_TRUE (m.loadPresetsFromJson (chartsJson (R"([{"id":"z","name":"Z"},{"id":"b","name":"Bee","bars":24}])")));
    EXPECT_EQ (m.getSelectedPresetId(), "b");
    EXPECT_EQ (m.getSelectedPresetName(), "Bee");
    EXPECT_EQ (m.songBars.load(), 24);

    // Now "b" is no longer in the list, so the first chart is selected.
    ASSERT_TRUE (m.loadPresetsFromJson (chartsJson (R"([{"id":"y","name":"Y","bpm":99}])")));
    EXPECT_EQ (m.getSelectedPresetId(), "y");
    EXPECT_EQ (m.getSelectedPresetBpm(), 99);
}

TEST (ChartLoad, CountsAreCapped)
{
    // Builds 50 charts more than allowed, each with its own id, so the limit is the sole reason
    // for any to be missing.
    juce::String many = "[";
    for (int i = 0; i < OstinaroCyclic::maxPresetCount + 50; ++i)
        many << (i > 0 ? "," : "") << R"({"id":"c)" << i << R"(","name":"N"})";
    many << "]";

    OstinaroCyclic m;
    // Too many charts do not make the load fail; the surplus is left out.
    ASSERT_TRUE (m.loadPresetsFromJson (chartsJson (many)));
    EXPECT_EQ ((int) m.getPresets().size(), OstinaroCyclic::maxPresetCount);
}

TEST (ChartStartup, SearchOrderAndFallbacks)
{
    qtest::ScopedTempEnvironment env;
    // The folder sits one level below app/Contents, so the bundle's Resources folder is reached
    // through its parent.
    const auto exeFolder = env.root.getChildFile ("app/Contents/x86_64-linux");
    exeFolder.createDirectory();
    const auto embeddedText = OstinaroCyclic::getEmbeddedBarlineCharts();
    ASSERT_TRUE (embeddedText.isNotEmpty());

    // Takes the folder that contains Resources. The id tells later which file was loaded.
    auto writeChart = [] (const juce::File& resourcesParent, const char* id)
    {
        const auto file = resourcesParent.getChildFile ("Resources/cyclic_presets_barlines.json");
        file.getParentDirectory().createDirectory();
        file.replaceWithText (chartsJson (juce::String (R"([{"id":")") + id + R"(","name":"N"}])"));
    };

    // One object goes through all stages, so each stage starts with the selection of the one
    // before. The distinct ids show which source won.
    OstinaroCyclic m;
    m.initFallbackPreset();
    const auto fallbackId = m.getSelectedPresetId();

    // Nothing anywhere and no embedded text: the fallback stays.
    EXPECT_FALSE (m.loadStartupCharts (env.work, exeFolder, {}));
    EXPECT_EQ (m.getSelectedPresetId(), fallbackId);

    // The embedded copy comes last.
    OstinaroCyclic reference;
    // A second object loads the embedded text directly and gives the chart count and selection to
    // compare with.
    ASSERT_TRUE (reference.loadPresetsFromJson (embeddedText));
    EXPECT_TRUE (m.loadStartupCharts (env.work, exeFolder, embeddedText));
    EXPECT_EQ (m.getPresets().size(), reference.getPresets().size());
    EXPECT_EQ (m.getSelectedPresetId(), reference.getSelectedPresetId());

    // A parent of the executable's folder (the bundle's resources), then the working directory wins over it.
    writeChart (env.root.getChildFile ("app/Contents"), "bundle");
    EXPECT_TRUE (m.loadStartupCharts (env.work, exeFolder, embeddedText));
    EXPECT_EQ (m.getSelectedPresetId(), "bundle");

    // A file without valid charts does not stop the search.
    env.work.getChildFile ("Resources").createDirectory();
    // This file is found first but holds an empty chart list, so its load is refused and the
    // search goes on to the bundle.
    env.work.getChildFile ("Resources/cyclic_presets_barlines.json").replaceWithText ("{\"presets\":[]}");
    EXPECT_TRUE (m.loadStartupCharts (env.work, exeFolder, embeddedText));
    EXPECT_EQ (m.getSelectedPresetId(), "bundle");

    // Overwrites the unusable file with a valid chart. The bundle's file still exists, so getting
    // "cwd" proves the order of the search.
    writeChart (env.work, "cwd");
    EXPECT_TRUE (m.loadStartupCharts (env.work, exeFolder, embeddedText));
    EXPECT_EQ (m.getSelectedPresetId(), "cwd");
}
