/*
 * Exercises the drum library and the machine that plays it, from text files on disk to MIDI bytes
 * at exact sample positions. The fixture writes one library folder for the whole suite, and the
 * tests that need a library load it afresh and hand it to a machine. A machine sounds only once it
 * has a library, is enabled and has a selection that could be built. Rendering then maps ticks to
 * samples inside a loop, and the expected numbers follow from 24000 samples per beat. The last
 * test runs selection changes against rendering to check that neither events nor indices get
 * mixed.
 */
#include "song/DrumFills.h"
#include "song/DrumMachine.h"
#include "song/DrumPatternLibrary.h"
#include "song/DrumLibraryWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <thread>
#include <tuple>

namespace
{
// Slots in one table. The data file needs four tables' worth of values: one value fewer than 4 *
// kTable is reported as incomplete.
constexpr int kTable = DrumPatternLibrary::tableSize;
using EventMap = qtest::DrumEventMap;

void writeDataFile (const juce::File& file, int64_t valueCount, const EventMap& events, const char* extraLine = nullptr)
{
    qtest::writeDrumDataFile (file, valueCount, events, extraLine);
}

// Entries 0 and 2 share style and groove, so they merge into one groove with two patterns, and the
// gap at 1 does no harm. Quotes, spaces and the semicolon are optional. Index -4 and the nameless
// entries 5 and 6 add nothing to the catalogue, while 5000 is listed but has no events to build.
const char* kInfo = R"(style_name[0] = "Rock";
groove_name[0] = "Straight";
pattern_name[0] = "Main A";
division[0] = 0;
style_name[2]=Rock
groove_name[2]=Straight
pattern_name[2] = "Main B"
division[2] = 120;
style_name[3] = "Funk";
groove_name[3] = "Tight";
pattern_name[3] = "Intro A";
style_name[4] = "Funk";
groove_name[4] = "Tight";
pattern_name[4] = "Odd";
style_name[-4] = "Ghost";
pattern=name[5] = "Broken";
tempo[6] = 99;
style_name[5000] = "Far";
groove_name[5000] = "Out";
pattern_name[5000] = "Beyond";
)";

// One library folder shared by the tests of this file (the data file holds 4,000,000 lines).
class DrumLibraryFiles : public ::testing::Test
{
public:
    // Runs once before the first test, because writing a data file of this size for each test
    // would be slow. The tests share the result, so they must not change the two library files.
    static void SetUpTestSuite()
    {
        // createTempFile only picks an unused name. The folder comes into being with the
        // createDirectory call below, which creates missing parents too.
        root = new juce::File (juce::File::createTempFile ("quillmere-drums"));
        folder().createDirectory();
        folder().getChildFile (DrumPatternLibrary::infoFileName).replaceWithText (kInfo);

        // A key is row * 200 + slot, so the last slot of row 2 is 2 * 200 + 199 = 599. The row
        // number is the index used in the info file.
        EventMap events;
        events[0 * 200 + 0] = { 0, 0x99, 36, 100 };   // row 0: kick on the loop start
        events[0 * 200 + 1] = { 96, 0x90, 38, 90 };    // beat 2 at 96 ticks per beat
        events[0 * 200 + 2] = { 768, 0x99, 42, 80 };   // 8 beats: never played in an 8-beat loop
        events[0 * 200 + 3] = { 700, 0x80, 38, 0 };    // note off on channel 1 plays on channel 10
        events[0 * 200 + 4] = { 50, 0, 60, 60 };       // status 0: unused slot
        events[2 * 200 + 199] = { 12, 0x99, 44, 70 };  // row 2, last slot
        // Row 4: what the machine must refuse or keep short.
        const DrumEvent odd[] = { { 96, 0xc0, 5, 0 },     { -96, 0x99, 40, 100 }, { 192, 0xf0, 1, 1 },
                                  { 288, 0x70, 1, 1 },    { 384, 0x99, 200, 100 }, { 480, 0x99, 40, 300 },
                                  { 576, 0xd0, 64, 999 }, { 672, 0xe3, 0, 64 },    { 100000, 0x99, 41, 90 } };
        // Four of these nine survive rendering: 0xc0, 0xd0, 0xe3 and the note at tick 100000. The
        // others fail on a negative tick, a status outside 0x80 to 0xef, or a data byte above 127.
        // The 999 after 0xd0 does no harm, since that message carries one data byte.
        for (int k = 0; k < (int) std::size (odd); ++k)
            events[4 * 200 + k] = odd[k];
        // Ten values more than the four tables need, so each successful load also shows that a
        // longer file is accepted.
        writeDataFile (folder().getChildFile (DrumPatternLibrary::dataFileName), 4 * (int64_t) kTable + 10, events);
    }

    static void TearDownTestSuite()
    {
        root->deleteRecursively();
        delete root;
        root = nullptr;
    }

    // The library sits one level below root, which leaves room for the folder search test to put
    // its start folders beside it.
    static juce::File folder() { return root->getChildFile (DrumPatternLibrary::folderName); }

    // Reads both files again on each call, so no test sees another's library object. EXPECT is
    // used because gtest's ASSERT macros return without a value and cannot be used in a function
    // that returns one.
    static std::shared_ptr<DrumPatternLibrary> loadLibrary()
    {
        auto lib = std::make_shared<DrumPatternLibrary>();
        juce::String error;
        EXPECT_TRUE (lib->loadFromFolder (folder(), &error)) << error;
        return lib;
    }

    // Valid only between SetUpTestSuite and TearDownTestSuite; folder() dereferences it, so it
    // must not be called outside that span.
    static juce::File* root;
};

juce::File* DrumLibraryFiles::root = nullptr;

// start and origin are absolute sample positions, and only their distance, wrapped to beats * spb
// samples, decides what plays. Event positions in the result count from the start of the block.
juce::MidiBuffer renderBlock (const DrumMachine& m, int numSamples, int64_t start, int64_t origin, int spb, int beats, bool playing)
{
    juce::MidiBuffer midi;
    m.render (midi, numSamples, start, origin, spb, beats, playing);
    return midi;
}

// Copies each message out of the buffer, since iterating a MidiBuffer yields views into its
// storage and the callers often pass a temporary that is gone after the call.
std::vector<std::pair<int, juce::MidiMessage>> events (const juce::MidiBuffer& midi)
{
    std::vector<std::pair<int, juce::MidiMessage>> out;
    for (const auto meta : midi)
        out.emplace_back (meta.samplePosition, meta.getMessage());
    return out;
}
} // namespace

TEST (DrumMetadata, ParseIndexedLine)
{
    struct Case { const char* line; const char* key; bool ok; int index; const char* value; };
    // The key must match exactly, including case, and stand directly before the bracketed index.
    // An index that is not a number still parses, as 0, and negative ones are passed through, so
    // callers have to check the range. Only a matching pair of quotes is removed: a lone quote
    // stays as the value.
    const Case cases[] = {
        { R"(style_name[3] = "Rock";)", "style_name", true, 3, "Rock" },
        { "style_name[3]=Rock", "style_name", true, 3, "Rock" },
        { R"(pattern_name[3] = "Intro A")", "pattern_name", true, 3, "Intro A" },
        { R"(pattern_name[ +7 ] = " spaced " ;)", "pattern_name", true, 7, " spaced " },
        { "division[x] = 12", "division", true, 0, "12" },
        { "style_name = [3] Rock", "style_name", false, 0, "" },
        { "style_name]3[ = Rock", "style_name", false, 0, "" },
        { "groove_name[1] = Rock", "style_name", false, 0, "" },
        { "Style_name[1] = Rock", "style_name", false, 0, "" },
        { "style_name[1] Rock", "style_name", false, 0, "" },
        { R"(style_name[-2] = "a")", "style_name", true, -2, "a" },
        { R"(style_name[2] = ")", "style_name", true, 2, "\"" },
    };

    for (const auto& c : cases)
    {
        int index = 0;
        juce::String value;
        EXPECT_EQ (DrumPatternLibrary::parseIndexedLine (c.line, c.key, index, value), c.ok) << c.line;
        // For a refused line the contents of index and value are left unchecked, so callers should
        // not rely on them.
        if (c.ok)
        {
            EXPECT_EQ (index, c.index) << c.line;
            EXPECT_EQ (value, c.value) << c.line;
        }
    }
}

TEST_F (DrumLibraryFiles, CatalogueFollowsIndexOrder)
{
    const auto lib = loadLibrary();
    ASSERT_TRUE (lib->isLoaded());

    const auto& styles = lib->getStyles();
    // Rock, Funk and Far, in the order of their lowest index. Ghost is missing because its index
    // is negative.
    ASSERT_EQ (styles.size(), 3u);
    EXPECT_EQ (styles[0].name, "Rock");
    ASSERT_EQ (styles[0].grooves.size(), 1u);
    const auto& straight = styles[0].grooves[0];
    ASSERT_EQ (straight.patterns.size(), 2u);
    EXPECT_EQ (straight.patterns[0].name, "Main A");
    EXPECT_EQ (straight.patterns[0].index, 0);
    // The info file says 0 here, which falls back to 96 ticks per beat.
    EXPECT_EQ (straight.patterns[0].division, 96);
    EXPECT_EQ (straight.patterns[1].name, "Main B");
    EXPECT_EQ (straight.patterns[1].index, 2);
    EXPECT_EQ (straight.patterns[1].division, 120);

    EXPECT_EQ (styles[1].name, "Funk");
    EXPECT_EQ (styles[1].grooves[0].patterns[0].name, "Intro A");
    EXPECT_EQ (styles[2].name, "Far"); // listed, though its row lies beyond the tables

    int division = 0;
    std::vector<DrumEvent> ev;
    ASSERT_TRUE (lib->buildPatternEvents (0, 0, 0, division, ev));
    EXPECT_EQ (division, 96);
    // Five slots of row 0 were written, and the one with status 0 is dropped. The event at tick
    // 768 is still included, as leaving out what lies past the loop is up to the machine.
    ASSERT_EQ (ev.size(), 4u);
    EXPECT_EQ (ev[1].tick, 96);
    EXPECT_EQ (ev[1].status, 0x90);
    EXPECT_EQ (ev[1].note, 38);

    // The third argument is the position within the groove, not the row: position 1 is "Main B",
    // whose index 2 leads to row 2.
    ASSERT_TRUE (lib->buildPatternEvents (0, 0, 1, division, ev));
    EXPECT_EQ (division, 120);
    ASSERT_EQ (ev.size(), 1u);
    EXPECT_EQ (ev[0].note, 44);

    ASSERT_TRUE (lib->buildPatternEvents (1, 0, 0, division, ev)); // all slots empty: succeeds with no events
    EXPECT_TRUE (ev.empty());

    EXPECT_FALSE (lib->buildPatternEvents (2, 0, 0, division, ev)); // row 5000
    // Each position is tried just outside its range: three styles, one groove in Rock and two
    // patterns in it.
    for (auto [s, g, p] : std::initializer_list<std::tuple<int, int, int>> { { -1, 0, 0 }, { 3, 0, 0 }, { 0, 1, 0 }, { 0, 0, 2 }, { 0, -1, 0 } })
        EXPECT_FALSE (lib->buildPatternEvents (s, g, p, division, ev));
}

TEST_F (DrumLibraryFiles, LoadFailuresReportTheirText)
{
    // A separate folder, because the cases overwrite both library files and would spoil the shared
    // ones.
    const auto tmp = juce::File::createTempFile ("quillmere-drumfail");
    tmp.createDirectory();
    const auto info = tmp.getChildFile (DrumPatternLibrary::infoFileName);
    const auto data = tmp.getChildFile (DrumPatternLibrary::dataFileName);

    struct Case { const char* name; std::function<void()> prepare; juce::File folder; const char* error; };
    // The order matters, as each case builds on the files left by those before it. "short data"
    // writes the valid info file that the next three cases reuse, so that only the data can be at
    // fault there. The huge number does not fit a 32-bit int, whose maximum is 2147483647.
    const Case cases[] = {
        { "no folder", [] {}, tmp.getChildFile ("missing"), "Drum library folder missing" },
        { "no files", [] {}, tmp, "Drum library files missing" },
        { "no data file", [&] { info.replaceWithText ("style_name[0]=A\n"); }, tmp, "Drum library files missing" },
        { "empty metadata", [&] { info.replaceWithText ("foo[1] = 2\n\nstyle_name[-1] = X\n"); data.replaceWithText ("1\n"); }, tmp,
          "Drum library metadata is empty" },
        { "short data", [&] { info.replaceWithText ("style_name[0]=A\ngroove_name[0]=B\npattern_name[0]=C\n");
                              writeDataFile (data, 4 * (int64_t) kTable - 1, {}); }, tmp, "Drum pattern data is incomplete" },
        { "bad line", [&] { writeDataFile (data, 4 * (int64_t) kTable, {}, "12abc"); }, tmp, "Drum pattern data is invalid" },
        { "huge number", [&] { writeDataFile (data, 4 * (int64_t) kTable, {}, "99999999999"); }, tmp, "Drum pattern data is invalid" },
        { "no line breaks", [&] { data.replaceWithText (juce::String::repeatedString ("7", 100000)); }, tmp, "Drum pattern data is invalid" },
        { "no names", [&] { info.replaceWithText ("style_name[0]=A\ngroove_name[1]=B\npattern_name[2]=C\ndivision[3]=4\n");
                            // The case before left a single endless line as data, so a complete
                            // file is needed again to get past the data checks. No index has a
                            // style, a groove and a pattern name together, hence no patterns.
                            writeDataFile (data, 4 * (int64_t) kTable, {}); }, tmp, "Drum library contains no patterns" },
    };

    for (const auto& c : cases)
    {
        c.prepare();
        DrumPatternLibrary lib;
        juce::String error;
        EXPECT_FALSE (lib.loadFromFolder (c.folder, &error)) << c.name;
        EXPECT_EQ (error, c.error) << c.name;
        EXPECT_FALSE (lib.isLoaded());
        EXPECT_TRUE (lib.getStyles().empty());
        // The error pointer is optional, and a library that failed once can be asked to load
        // again.
        EXPECT_FALSE (lib.loadFromFolder (c.folder, nullptr));
    }

    tmp.deleteRecursively();
}

TEST_F (DrumLibraryFiles, FolderSearchWalksUpFromStartFolders)
{
    const auto deep = root->getChildFile ("a/b/c");
    deep.createDirectory();
    EXPECT_EQ (DrumPatternLibrary::findLibraryFolder ({ deep }), folder());
    EXPECT_EQ (DrumPatternLibrary::findLibraryFolder ({ root->getChildFile ("nowhere"), deep }), folder());

    const auto tooDeep = root->getChildFile ("1/2/3/4/5/6/7");
    tooDeep.createDirectory();
    // Folder 7 lies seven levels below root and its parent six, so the two checks pin the limit:
    // the search climbs six parents and no further.
    EXPECT_EQ (DrumPatternLibrary::findLibraryFolder ({ tooDeep }), juce::File());
    EXPECT_EQ (DrumPatternLibrary::findLibraryFolder ({ tooDeep.getParentDirectory() }), folder());
}

TEST_F (DrumLibraryFiles, MachinePlaysOnlyWhenPlayingEnabledAndSelected)
{
    DrumMachine m;
    EXPECT_FALSE (m.isLibraryLoaded());
    EXPECT_TRUE (m.getStyles().empty());
    EXPECT_FALSE (m.setSelection (0, 0, 0));
    m.setEnabled (true);
    EXPECT_TRUE (renderBlock (m, 512, 0, 0, 24000, 8, true).isEmpty()); // no pattern

    m.setLibrary (loadLibrary());
    EXPECT_TRUE (m.isLibraryLoaded());
    EXPECT_EQ (m.getStyles().size(), 3u);
    EXPECT_EQ (DrumMachine::getBeatsPerBar(), 8);
    ASSERT_TRUE (m.setSelection (0, 0, 0));

    struct Case { bool enabled; bool playing; int samplesPerBeat; bool sound; };
    // Sound needs all three conditions at once. The block starts at the loop start, where the kick
    // at tick 0 falls, so silence can only come from the switches or from a beat length that is
    // not positive.
    const Case cases[] = { { true, true, 24000, true }, { true, false, 24000, false }, { false, true, 24000, false },
                           { true, true, 0, false },    { true, true, -5, false },    { false, false, 24000, false } };
    for (const auto& c : cases)
    {
        m.setEnabled (c.enabled);
        EXPECT_EQ (! renderBlock (m, 512, 0, 0, c.samplesPerBeat, 8, c.playing).isEmpty(), c.sound)
            << c.enabled << c.playing << c.samplesPerBeat;
    }

    // A failed selection keeps the previous pattern.
    m.setEnabled (true);
    EXPECT_FALSE (m.setSelection (2, 0, 0));
    // The indices are stored even though row 5000 cannot be built, so the getters may name a
    // pattern other than the one being played.
    EXPECT_EQ (m.getStyle(), 2);
    EXPECT_FALSE (renderBlock (m, 512, 0, 0, 24000, 8, true).isEmpty());
}

TEST_F (DrumLibraryFiles, MachineTimingAndChannel)
{
    DrumMachine m;
    m.setLibrary (loadLibrary());
    m.setEnabled (true);
    ASSERT_TRUE (m.setSelection (0, 0, 0));

    constexpr int spb = 24000;
    // 192000 samples. At 96 ticks per beat one tick is 24000 / 96 = 250 samples, which puts tick
    // 768 exactly on the loop end and so outside the loop.
    constexpr int64_t loop = 8 * spb;

    // Tick 96 lands 24000 samples after the loop start.
    auto ev = events (renderBlock (m, 1000, 1000000 + 23500, 1000000, spb, 8, true));
    ASSERT_EQ (ev.size(), 1u);
    // The block starts 23500 samples after the origin, so the event at 24000 falls 500 samples
    // into it.
    EXPECT_EQ (ev[0].first, 500);
    // The row stores 0x90; the machine keeps the message kind and replaces the channel nibble with
    // 9.
    EXPECT_EQ (ev[0].second.getRawData()[0], 0x99);
    EXPECT_EQ (ev[0].second.getNoteNumber(), 38);

    // Note off (0x80) plays as 0x89; tick 700 is 175000 samples in.
    ev = events (renderBlock (m, 100, 175000 - 10, 0, spb, 8, true));
    ASSERT_EQ (ev.size(), 1u);
    EXPECT_EQ (ev[0].first, 10);
    EXPECT_EQ (ev[0].second.getRawData()[0], 0x89);

    // A block across the loop end plays the start of the next loop at (L - p) + t; tick 768 never plays.
    ev = events (renderBlock (m, 2000, loop - 1000, 0, spb, 8, true));
    ASSERT_EQ (ev.size(), 1u);
    EXPECT_EQ (ev[0].first, 1000);
    EXPECT_EQ (ev[0].second.getNoteNumber(), 36);

    // Negative distances from the origin wrap into the loop.
    ev = events (renderBlock (m, 10, -loop, 0, spb, 8, true));
    ASSERT_EQ (ev.size(), 1u);
    EXPECT_EQ (ev[0].first, 0);

    // beatsPerLoop of 0 means 8; 4 makes the loop half as long.
    EXPECT_EQ (events (renderBlock (m, 10, loop, 0, spb, 0, true)).size(), 1u);
    // Four beats are 96000 samples, so a block starting there is back at the loop start and plays
    // the kick again.
    EXPECT_EQ (events (renderBlock (m, 10, 4 * spb, 0, spb, 4, true)).size(), 1u);

    // A phase anchor replaces the caller's origin until cleared.
    m.setPhaseAnchorSample (5000);
    ev = events (renderBlock (m, 10, 5000, 0, spb, 8, true));
    ASSERT_EQ (ev.size(), 1u);
    EXPECT_EQ (ev[0].second.getNoteNumber(), 36);
    m.clearPhaseAnchor();
    // Measured from the caller's origin the block covers samples 5000 to 5009, and the next event
    // is not due until 24000.
    EXPECT_TRUE (renderBlock (m, 10, 5000, 0, spb, 8, true).isEmpty());

    // The division of the pattern is used: 120 ticks per beat, tick 12 = 2400 samples.
    ASSERT_TRUE (m.setSelection (0, 0, 1));
    EXPECT_EQ (m.getTicksPerBeat(), 120);
    ev = events (renderBlock (m, 100, 2350, 0, spb, 8, true));
    ASSERT_EQ (ev.size(), 1u);
    EXPECT_EQ (ev[0].first, 50);
}

// Only channel messages with valid data bytes are played, program change and channel pressure stay two bytes
// long, negative ticks never play, and ticks far into a long loop do not overflow.
TEST_F (DrumLibraryFiles, MachinePlaysOnlyWellFormedMessages)
{
    DrumMachine m;
    m.setLibrary (loadLibrary());
    m.setEnabled (true);
    ASSERT_TRUE (m.setSelection (1, 0, 1));

    constexpr int spb = 24000;
    // Long enough for the last event: 1100 * 96 = 105600 ticks, more than its tick of 100000.
    constexpr int beats = 1100;
    std::vector<std::vector<juce::uint8>> played;
    std::vector<int64_t> at;
    constexpr int64_t loop = (int64_t) beats * spb;
    // Renders the loop in blocks of 1048576 samples. The last one is cut to what remains, as a
    // full block would run into the next loop and play the first events a second time.
    for (int64_t start = 0; start < loop; start += 1 << 20)
    {
        for (const auto meta : renderBlock (m, (int) std::min<int64_t> (1 << 20, loop - start), start, 0, spb, beats, true))
        {
            played.emplace_back (meta.data, meta.data + meta.numBytes);
            at.push_back (start + meta.samplePosition);
        }
    }
    const std::vector<std::vector<juce::uint8>> expected = { { 0xc9, 5 }, { 0xd9, 64 }, { 0xe9, 0, 64 }, { 0x99, 41, 90 } };
    EXPECT_EQ (played, expected);
    // The last position is 100000 * 24000 / 96 = 25000000. The product of 2400000000 exceeds a
    // 32-bit int, hence the cast before multiplying.
    EXPECT_EQ (at, (std::vector<int64_t> { spb, 6 * spb, 7 * spb, (int64_t) 100000 * spb / 96 }));
}

// Two threads switch whole selections (as the message thread and the fill hooks do) while the audio thread
// renders and a window reads them: every block is one whole pattern (its events timed with its own division),
// and every selection read, the machine's and the one the processor shows and saves, is one that was written.
TEST_F (DrumLibraryFiles, SelectionsWhileRendering)
{
    DrumMachine m;
    m.setLibrary (loadLibrary());
    m.setEnabled (true);
    ArrangementEngine arrangement;
    DrumFills fills (arrangement, m);

    constexpr int spb = 24000;
    constexpr int loop = 8 * spb;
    // "Main B" (120 ticks per beat) and "Odd" (96): a block with the events of one and the division of the
    // other puts them at other samples.
    const DrumSelection patterns[] = { { 0, 0, 1 }, { 1, 0, 1 } };
    // The processor's selection differs in every index between the two writers.
    const DrumSelection shown[] = { { 1, 2, 3 }, { 4, 5, 6 } };
    // Reference renders of one full loop each, taken before the threads start. A mix-up would show
    // in the positions: tick 12 of "Main B" lies at 2400 with its own division but at 3000 with
    // that of "Odd".
    std::vector<std::pair<int, juce::MidiMessage>> whole[2];
    for (int k = 0; k < 2; ++k)
    {
        ASSERT_TRUE (m.setSelection (patterns[k].style, patterns[k].groove, patterns[k].pattern));
        whole[k] = events (renderBlock (m, loop, 0, 0, spb, 8, true));
        ASSERT_FALSE (whole[k].empty());
    }
    // The count is compared first so that b[i] stays in range, and the message size before memcmp
    // for the same reason.
    const auto sameEvents = [] (const auto& a, const auto& b) {
        if (a.size() != b.size())
            return false;
        for (size_t i = 0; i < a.size(); ++i)
        {
            const auto& x = a[i].second;
            const auto& y = b[i].second;
            if (a[i].first != b[i].first || x.getRawDataSize() != y.getRawDataSize()
                || std::memcmp (x.getRawData(), y.getRawData(), (size_t) x.getRawDataSize()) != 0)
                return false;
        }
        return true;
    };
    ASSERT_FALSE (sameEvents (whole[0], whole[1]));
    // The loop above left the machine on patterns[1]. Storing a known selection here too means
    // that the window's first read already finds one of the expected values.
    fills.storeSelection (shown[1]);

    std::atomic<bool> stop { false };
    std::atomic<int> blocks { 0 }, mixedBlocks { 0 }, reads { 0 }, mixedSelections { 0 };
    std::thread audio ([&] {
        juce::MidiBuffer midi;
        midi.ensureSize (4096);
        while (! stop.load())
        {
            midi.clear();
            m.render (midi, loop, 0, 0, spb, 8, true);
            const auto got = events (midi);
            if (! sameEvents (got, whole[0]) && ! sameEvents (got, whole[1]))
                ++mixedBlocks;
            ++blocks;
        }
    });
    std::thread window ([&] {
        while (! stop.load())
        {
            const auto a = m.getSelection();
            const auto b = fills.getSelection();
            if (! (a == patterns[0] || a == patterns[1]) || ! (b == shown[0] || b == shown[1]))
                ++mixedSelections;
            ++reads;
        }
    });

    // Switching goes on until the audio thread and the window have rendered and read a good number of times.
    auto switcher = [&] (int first) {
        // Does at least 20000 switches and then carries on until both counters are high enough, so
        // a slow start of the reading threads cannot leave the test without overlap.
        for (int i = 0; i < 20000 || blocks.load() < 2000 || reads.load() < 20000; ++i)
        {
            // The two switchers start with different values of first and so begin on opposite
            // patterns.
            const int k = (i + first) % 2;
            m.setSelection (patterns[k].style, patterns[k].groove, patterns[k].pattern);
            fills.storeSelection (shown[k]);
        }
    };
    std::thread other (switcher, 1);
    switcher (0);
    // This join must come before stop is set. The switchers wait for blocks and reads to grow, and
    // once the other two threads have ended those counters stand still and the join might never
    // return.
    other.join();
    stop.store (true);
    audio.join();
    window.join();

    EXPECT_EQ (mixedBlocks.load(), 0) << "of " << blocks.load();
    EXPECT_EQ (mixedSelections.load(), 0) << "of " << reads.load();
}
