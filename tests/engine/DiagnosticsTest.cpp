// Chunk lifecycle trace and report, reception and playback snapshots, the performance meter, the timing
// text and the debug switches, on a real processor.
#include "EngineTestSupport.h"

#include "net/NetLog.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

using qtest::ProcessorHarness;
using Proc = OstinaroProcessor;
using EventType = Proc::ChunkLifecycleEventType;

namespace
{
const juce::String header = "sender         loop  part    cycle  rpt  states";
const juce::String rule = juce::String::repeatedString ("-", 74);

juce::StringArray linesOf (const juce::String& text)
{
    // Blank lines come back as empty strings, so an index here matches the line's place in the
    // text. The empty third argument turns off quote handling, so a quote character in a name
    // would not join lines.
    return juce::StringArray::fromTokens (text, "\n", "");
}

juce::StringArray perfLines()
{
    juce::StringArray out;
    for (const auto& line : linesOf (NetLog::getText()))
        if (line.startsWith ("Perf "))
            out.add (line);
    return out;
}

int countPerfLines (const juce::String& log)
{
    int n = 0;
    for (const auto& line : linesOf (log))
        if (line.startsWith ("Perf "))
            ++n;
    return n;
}
} // namespace

//==================================================================================================
// Chunk lifecycle

TEST (ChunkLifecycle, ScriptedSequenceGivesTheGoldenReport)
{
    // Without the settings file the local player has no nickname and shows as "You".
    ProcessorHarness h ("--no-identity");
    auto& p = h.processor();
    h.prepare (48000.0, 512);
    // 99 becomes the local id, so its row is named as the local player. Sender 7 is a known peer,
    // and its name is cut to fit the 15-character column.
    p.senderId.store (99);
    p.applyPeerList ({ { 7u, std::string ("A sender with a long name"), std::string ("c7") } });

    EXPECT_EQ (p.getChunkDebugText(), "No chunk lifecycle events yet.");

    p.pushChunkLifecycleEvent (EventType::Receive, 7, 3, 0, 0, 2, 1);
    p.pushChunkLifecycleEvent (EventType::Ready, 7, 3, 0, 0, 2, 1);
    p.emitChunkLifecyclePlayEvent (7, 3, 0, 0, 2, 1); // play1
    p.emitChunkLifecyclePlayEvent (7, 3, 1, 0, 2, 1); // play2
    p.emitChunkLifecyclePlayEvent (7, 3, 2, 0, 2, 1); // a third play adds nothing
    // Receive, Ready and the first two plays are the four events written. The third play adds no
    // event, yet the row for loop 3 ends at that play's cycle, 2.
    EXPECT_EQ (p.getChunkLifecycleWriteCount(), 4u);
    p.pushChunkLifecycleEvent (EventType::Receive, 7, 4, 0, 0, 2, 1);
    // Playing loop 4 ends loop 3 of the same sender and part, so this one call writes two events.
    // That brings the count to 7, and the next two pushes bring it to 9.
    p.emitChunkLifecyclePlayEvent (7, 4, 3, 0, 2, 1); // done for loop 3, play1 for loop 4
    p.pushChunkLifecycleEvent (EventType::Receive, 4294967295u, 0, 0, 1, 2, 0);
    p.pushChunkLifecycleEvent (EventType::Send, 99, 5, 0, 1, 2, 0);
    EXPECT_EQ (p.getChunkLifecycleWriteCount(), 9u);

    // Rows run from newest to oldest in each section, and events that share sender, loop and part
    // are gathered in one row. The id 4294967295 has no peer name and is printed as a signed
    // number, hence #-1.
    const juce::StringArray expected {
        "[Receive]",
        header,
        rule,
        "#-1            0     1/2     0      0    recv",
        "A sender with  4     0/2     3      0    recv play1",
        "A sender with  3     0/2     2      0    recv ready play1 play2 done",
        "",
        "[Send]",
        header,
        rule,
        "You            5     1/2     0      0    send",
    };
    EXPECT_EQ (p.getChunkDebugText(), expected.joinIntoString ("\n"));

    p.clearChunkLifecycleDebugState();
    EXPECT_EQ (p.getChunkDebugText(), "No chunk lifecycle events yet.");
    EXPECT_EQ (p.getChunkLifecycleWriteCount(), 0u);

    // The play states went with the clear: the same part and loop start at play1 again.
    p.emitChunkLifecyclePlayEvent (7, 4, 5, 0, 2, 1);
    EXPECT_EQ (p.getChunkLifecycleWriteCount(), 1u);
    // The clear also restarts the numbering, so the next event lands in slot 0 again.
    EXPECT_EQ (p.getChunkLifecycleSlot (0).type.load(), (uint8_t) EventType::Play1);
}

TEST (ChunkLifecycle, LocalRowsCarryTheNicknameAndEmptySectionsSayNone)
{
    ProcessorHarness h;
    auto& p = h.processor();
    p.senderId.store (12);
    p.setNickname ("Ringo");
    p.pushChunkLifecycleEvent (EventType::Send, 12, 0, 0, 0, 1, 0);
    const auto lines = linesOf (p.getChunkDebugText());
    ASSERT_EQ (lines.size(), 9);
    EXPECT_EQ (lines[3], "(none)");
    EXPECT_EQ (lines[8], "Ringo          0     0/1     0      0    send");
}

TEST (ChunkLifecycle, ReportKeepsTheNewest512EventsAnd24RowsPerSection)
{
    ProcessorHarness h;
    auto& p = h.processor();
    // 600 events; the two sends at sequence numbers 88 and 89 sit on either side of the window's edge.
    for (uint32_t q = 1; q <= 600; ++q)
    {
        // The report covers the last 512 events, numbers 89 to 600 here, so the send at 88 is just
        // outside and the one at 89 just inside. The last 40 are receives with loop ids equal to
        // their numbers, more than the 24 rows allowed. The Ready events share one loop and form
        // one older row, which the row limit also drops.
        if (q == 88)
            p.pushChunkLifecycleEvent (EventType::Send, 500, 88, 0, 0, 1, 0);
        else if (q == 89)
            p.pushChunkLifecycleEvent (EventType::Send, 500, 89, 0, 0, 1, 0);
        else if (q > 560)
            p.pushChunkLifecycleEvent (EventType::Receive, 600, q, 0, 0, 1, 0);
        else
            p.pushChunkLifecycleEvent (EventType::Ready, 700, 1, 0, 0, 1, 0);
    }
    EXPECT_EQ (p.getChunkLifecycleWriteCount(), 600u);

    const auto lines = linesOf (p.getChunkDebugText());
    // 3 + 24 receive rows, the blank line, 3 + 1 send row.
    ASSERT_EQ (lines.size(), 3 + 24 + 1 + 3 + 1);
    EXPECT_TRUE (lines[3].startsWith ("#600           600 ")) << lines[3];
    EXPECT_TRUE (lines[26].startsWith ("#600           577 ")) << lines[26];
    EXPECT_TRUE (lines[31].startsWith ("#500           89 ")) << lines[31];
    EXPECT_FALSE (p.getChunkDebugText().contains ("#500           88 "));
}

TEST (ChunkLifecycle, TwoWritersGetUniqueSequenceNumbersAndSlots)
{
    ProcessorHarness h;
    auto& p = h.processor();
    // Two halves fill the ring exactly once. With more events the older ones would be overwritten,
    // and a slot would no longer hold its own index plus one.
    constexpr uint32_t perThread = Proc::chunkLifecycleCapacity / 2;
    std::atomic<bool> go { false };
    const auto writer = [&] (uint32_t sender) {
        // Both threads wait on the flag so that their writes overlap; without it the first could
        // be done before the second starts.
        while (! go.load())
            std::this_thread::yield();
        for (uint32_t i = 0; i < perThread; ++i)
            p.pushChunkLifecycleEvent (EventType::Receive, sender, i, 0, 0, 1, 0);
    };
    std::thread a (writer, 1u), b (writer, 2u);
    go = true;
    a.join();
    b.join();

    ASSERT_EQ (p.getChunkLifecycleWriteCount(), 2 * perThread);
    std::set<uint32_t> seqs;
    std::set<std::pair<uint32_t, uint32_t>> events;
    for (int slot = 0; slot < Proc::chunkLifecycleCapacity; ++slot)
    {
        const auto& e = p.getChunkLifecycleSlot (slot);
        EXPECT_EQ (e.seq.load(), (uint32_t) slot + 1);
        seqs.insert (e.seq.load());
        // Each pair of sender and loop id is pushed once, so a full set of distinct pairs means
        // that no event took the place of another.
        events.insert ({ e.senderId.load(), e.loopId.load() });
    }
    EXPECT_EQ (seqs.size(), (size_t) Proc::chunkLifecycleCapacity);
    EXPECT_EQ (events.size(), (size_t) Proc::chunkLifecycleCapacity) << "no event was lost or written twice";
}

TEST (ChunkLifecycle, SenderStatusAndPlaybackDebugBeforeAnything)
{
    ProcessorHarness h;
    auto& p = h.processor();
    p.senderId.store (5);
    // The list is unsorted, has one peer without a name and includes the local id 5. The status
    // leaves out the local player, sorts by id and keeps the missing name empty.
    p.applyPeerList ({ { 9u, std::string ("Nine"), std::string() }, { 3u, std::string(), std::string() }, { 5u, std::string ("Me"), std::string() } });
    const auto rows = p.getSenderChunkStatus();
    ASSERT_EQ (rows.size(), 2u);
    EXPECT_EQ (rows[0].senderId, 3u);
    EXPECT_EQ (rows[0].name, "");
    EXPECT_EQ (rows[1].senderId, 9u);
    EXPECT_EQ (rows[1].name, "Nine");
    EXPECT_EQ (rows[1].hi0 + rows[1].hi1 + rows[1].miss0 + rows[1].miss1, 0u);

    const auto d = p.getPlaybackDebug();
    EXPECT_EQ (d.senderId, 0u);
    EXPECT_TRUE (d.name.isEmpty());
}

TEST (ChunkLifecycle, RecordedChunksAreTracedAsSentAndTheSwitchesCutThePipeline)
{
    struct Case
    {
        const char* name;
        // Setter of the switch under test; null leaves every switch off.
        void (Proc::*set) (bool);
        bool sent;       // a chunk leaves
        bool holdsInput; // and it carries the recorded input
    };
    const std::vector<Case> cases {
        { "normal", nullptr, true, true },
        { "skip chunk send", &Proc::setCyclicDebugSkipChunkSend, false, false },
        { "skip chunk progress", &Proc::setCyclicDebugSkipChunkProgress, false, false },
        // Nothing is written, but the end of the record phase still sends the (silent) chunk.
        { "skip record write", &Proc::setCyclicDebugSkipRecordWrite, true, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ProcessorHarness h ("--no-identity");
        auto& p = h.processor();
        auto& fake = qtest::installFakeSession (p, false);
        h.prepare (48000.0, 512);
        p.ensureSenderId();
        if (c.set != nullptr)
            (p.*c.set) (true);
        // The mutex lets the observer be called from a thread other than the test's; the reads
        // further down take the same lock.
        std::mutex chunkMutex;
        std::vector<LoopChunk> chunks;
        p.setLocalChunkObserverForTesting ([&] (const LoopChunk& chunk) {
            const std::lock_guard<std::mutex> lock (chunkMutex);
            chunks.push_back (chunk);
        });

        ControlChunk start;
        start.type = (uint8_t) ControlChunkType::Start;
        start.senderId = 1;
        fake.deliverControl (start);
        // The condition itself runs a block of silence at each try, so blocks keep flowing until
        // the Start has taken the processor out of Idle.
        ASSERT_TRUE (qtest::waitFor ([&] {
            h.process (512, qtest::silence());
            return p.getDisplayMode() != Proc::Mode::Idle;
        }));
        // One bar of eight beats at 120 BPM, and a little more.
        h.process (192000 + 4096, qtest::sine (440.0, 48000.0, 0.2f));

        const auto text = p.getChunkDebugText();
        const std::lock_guard<std::mutex> lock (chunkMutex);
        // A chunk that is not sent reaches neither the observer nor the trace.
        if (! c.sent)
        {
            EXPECT_TRUE (chunks.empty());
            EXPECT_EQ (text, "No chunk lifecycle events yet.");
            continue;
        }
        ASSERT_FALSE (chunks.empty());
        float peak = 0.0f;
        // The input sine peaks at 0.2, so a limit of 0.1 separates a recorded chunk from the
        // silent one that the skipped write leaves.
        for (const float v : chunks.front().samples)
            peak = std::max (peak, std::abs (v));
        EXPECT_EQ (peak > 0.1f, c.holdsInput) << peak;
        const auto lines = linesOf (text);
        ASSERT_GE (lines.size(), 9);
        EXPECT_EQ (lines[3], "(none)");
        EXPECT_TRUE (lines[8].startsWith ("You            0     0/1 ")) << lines[8];
        EXPECT_TRUE (lines[8].endsWith (" send"));
    }
}

//==================================================================================================
// Performance meter

TEST (PerfMeter, SlowSectionsReachTheNetworkLogAtTheNextFlush)
{
    struct Case
    {
        // The limit of 200 us is inclusive: 200 is logged and 199 is not.
        int us;
        bool logged;
    };
    for (const auto& c : { Case { 250, true }, Case { 200, true }, Case { 199, false } })
    {
        SCOPED_TRACE (c.us);
        ProcessorHarness h;
        auto& p = h.processor();
        NetLog::clear();
        p.setPerfMeterEnabled (true);
        p.recordPerf (Proc::PerfSection::ProcessMixer, c.us);
        // Measuring only marks the section as pending; the line itself is written by
        // flushPerfLogs, so a test that left out the flush would find no line.
        EXPECT_EQ (p.getPerfSectionStats (Proc::PerfSection::ProcessMixer).pending.load(), c.logged);
        p.flushPerfLogs();
        const auto lines = perfLines();
        if (c.logged)
        {
            ASSERT_EQ (lines.size(), 1);
            EXPECT_EQ (lines[0], "Perf ProcessMixer last=" + juce::String (c.us) + "us max=" + juce::String (c.us) + "us count=1");
        }
        else
        {
            EXPECT_EQ (lines.size(), 0);
        }
    }
}

TEST (PerfMeter, ASecondSlowValueWaitsOutTheInterval)
{
    ProcessorHarness h;
    auto& p = h.processor();
    // The time steps below are fractions of the tick rate: a fifth, seven tenths and a tenth add
    // up to exactly one second as long as the rate divides by 10.
    const int64_t tps = juce::Time::getHighResolutionTicksPerSecond();
    int64_t now = 10 * tps;
    p.setPerfClockForTesting ([&] { return now; });
    NetLog::clear();
    p.setPerfMeterEnabled (true);

    p.recordPerf (Proc::PerfSection::DrumRender, 250);
    p.flushPerfLogs();
    EXPECT_EQ (countPerfLines (NetLog::getText()), 1);

    now += tps / 5; // 200 ms later
    // These two come inside the one-second interval after the first line, so the flushes at 200
    // and 900 ms hold them back. The section stays pending, and the flush at exactly 1000 ms
    // writes one line for both.
    p.recordPerf (Proc::PerfSection::DrumRender, 320);
    p.recordPerf (Proc::PerfSection::DrumRender, 210);
    p.flushPerfLogs();
    now += tps * 7 / 10; // 900 ms after the first line
    p.flushPerfLogs();
    EXPECT_EQ (countPerfLines (NetLog::getText()), 1);
    EXPECT_TRUE (p.getPerfSectionStats (Proc::PerfSection::DrumRender).pending.load());

    now += tps / 10; // 1000 ms after the first line
    p.flushPerfLogs();
    const auto lines = perfLines();
    ASSERT_EQ (lines.size(), 2);
    EXPECT_EQ (lines[0], "Perf DrumRender last=250us max=250us count=1");
    // last is the newest value, while max and count run on from when the meter was switched on:
    // 250, 320 and 210 give a count of 3, not 2.
    EXPECT_EQ (lines[1], "Perf DrumRender last=210us max=320us count=3");

    // Fast from now on: nothing more is written.
    now += 5 * tps;
    // Five seconds have passed, so it is the 20 us, below the limit, and not the interval that
    // keeps the log unchanged.
    p.recordPerf (Proc::PerfSection::DrumRender, 20);
    p.flushPerfLogs();
    EXPECT_EQ (countPerfLines (NetLog::getText()), 2);
}

TEST (PerfMeter, ConcurrentMeasurementsKeepTheLargest)
{
    ProcessorHarness h;
    auto& p = h.processor();
    p.setPerfMeterEnabled (true);
    constexpr int perThread = 20000;
    std::atomic<bool> go { false };
    const auto writer = [&] (int us) {
        while (! go.load())
            std::this_thread::yield();
        for (int i = 0; i < perThread; ++i)
            p.recordPerf (Proc::PerfSection::ProcessChunks, us);
    };
    std::thread a (writer, 300), b (writer, 500);
    go = true;
    a.join();
    b.join();
    // With a plain read and write in recordPerf, a late 300 could replace the 500 and increments
    // could be lost. A maximum of 500 and exactly 40000 counts show that neither happened.
    const auto& s = p.getPerfSectionStats (Proc::PerfSection::ProcessChunks);
    EXPECT_EQ (s.maxUs.load(), 500);
    EXPECT_EQ (s.count.load(), 2 * perThread);
}

TEST (PerfMeter, OffMeansNoLinesAndTheSwitchClearsEverything)
{
    ProcessorHarness h;
    auto& p = h.processor();
    NetLog::clear();
    EXPECT_FALSE (p.isPerfMeterEnabled());
    p.recordPerf (Proc::PerfSection::BeginTake, 5000);
    p.flushPerfLogs();
    EXPECT_EQ (countPerfLines (NetLog::getText()), 0);
    EXPECT_EQ (p.getPerfDebugText(), "perfEnabled: 0\nthresholdUs: 200\nminIntervalMs: 1000\nPerf metering is disabled.");

    p.setPerfMeterEnabled (true);
    p.recordPerf (Proc::PerfSection::BeginTake, 5000);
    auto lines = linesOf (p.getPerfDebugText());
    ASSERT_EQ (lines.size(), 4 + Proc::perfSectionCount);
    EXPECT_EQ (lines[0], "perfEnabled: 1");
    EXPECT_EQ (lines[3], "section | lastUs | maxUs | count | pending");
    EXPECT_EQ (lines[4], "BeginTake | 5000 | 5000 | 1 | 1");
    EXPECT_EQ (lines[23], "Strip2Output | 0 | 0 | 0 | 0");

    // Switching off and on wipes last, max, count and the pending mark, so the 5000 us measured
    // before never reaches the log.
    p.setPerfMeterEnabled (false);
    p.setPerfMeterEnabled (true);
    lines = linesOf (p.getPerfDebugText());
    EXPECT_EQ (lines[4], "BeginTake | 0 | 0 | 0 | 0");
    p.flushPerfLogs();
    EXPECT_EQ (countPerfLines (NetLog::getText()), 0);
}

TEST (PerfMeter, TheBlockTimesItsStagesAndOnlyTheFirstThreeStrips)
{
    struct Case
    {
        int strips;
        int measuredStrips;
    };
    for (const auto& c : { Case { 1, 1 }, Case { 4, 3 } })
    {
        SCOPED_TRACE (c.strips);
        ProcessorHarness h;
        auto& p = h.processor();
        // The two loops work from whatever number of strips the processor starts with and reach
        // the wanted number before prepare is called.
        while (p.getMixerStripCount() > c.strips)
            p.removeMixerStrip();
        while (p.getMixerStripCount() < c.strips)
            p.addMixerStrip();
        h.prepare (48000.0, 256);
        p.setPerfMeterEnabled (true);
        h.process (256 * 20, qtest::noise (0.1f));

        const auto count = [&] (Proc::PerfSection s) { return p.getPerfSectionStats (s).count.load(); };
        for (const auto s : { Proc::PerfSection::ProcessControls, Proc::PerfSection::DrumRender, Proc::PerfSection::ProcessMixer,
                              Proc::PerfSection::ProcessLiveChunks, Proc::PerfSection::ProcessMixerSetup })
            EXPECT_EQ (count (s), 20) << Proc::getPerfSectionName (s);
        // The strip sections must stay consecutive in the enum, three for each strip: an offset of
        // 5 gives strip 1, and offsets 0 to 8 cover strips 0 to 2. An absent strip keeps 0. A
        // fourth strip must add nothing, and if it were counted under one of these sections, that
        // count would pass 20.
        for (int section = (int) Proc::PerfSection::Strip0Input; section <= (int) Proc::PerfSection::Strip2Output; ++section)
        {
            const int strip = (section - (int) Proc::PerfSection::Strip0Input) / 3;
            EXPECT_EQ (count ((Proc::PerfSection) section), strip < c.measuredStrips ? 20 : 0)
                << Proc::getPerfSectionName ((Proc::PerfSection) section);
        }
        // No Start is sent here, so no take begins.
        EXPECT_EQ (count (Proc::PerfSection::BeginTake), 0);
    }
}

//==================================================================================================
// Timing text and switches

TEST (TimingText, FiftyTwoLinesStartingWithTheMode)
{
    ProcessorHarness h;
    auto& p = h.processor();
    auto lines = linesOf (p.getTimingDebugText());
    // The number of lines is the same before and after prepare, and the fields are found by line
    // index, so a line added to or removed from the text shifts all the checks that follow it.
    ASSERT_EQ (lines.size(), 52);
    EXPECT_EQ (lines[0], "Mode: Idle (0)");
    EXPECT_EQ (lines[1], "-- Local clock --");
    EXPECT_EQ (lines[7], "beatPhase: 0.000000");
    EXPECT_EQ (lines[14], "-- Loop-latched --");
    EXPECT_EQ (lines[21], "-- Invariants --");
    EXPECT_EQ (lines[22], "beatPhase [0..1): 1");
    EXPECT_EQ (lines[25], "-- Cyclic (playback debug) --");
    EXPECT_EQ (lines[30], "cyclicShiftBars: 0");
    EXPECT_EQ (lines[46], "-- Display --");
    EXPECT_EQ (lines[51], "displayPlayLoops: 0");

    h.prepare (48000.0, 512);
    h.process (512 * 3, qtest::silence());
    lines = linesOf (p.getTimingDebugText());
    ASSERT_EQ (lines.size(), 52);
    EXPECT_EQ (lines[3], "globalSamplePos: 1536");
}

TEST (DebugSwitches, StartOffAndReadBack)
{
    ProcessorHarness h;
    auto& p = h.processor();
    using Setter = void (Proc::*) (bool);
    using Getter = bool (Proc::*)() const noexcept;
    const std::vector<std::pair<Setter, Getter>> switches {
        { &Proc::setCyclicDebugNoReplace, &Proc::isCyclicDebugNoReplace },
        { &Proc::setCyclicDebugMutePlayback, &Proc::isCyclicDebugMutePlayback },
        { &Proc::setCyclicDebugSkipRecordWrite, &Proc::isCyclicDebugSkipRecordWrite },
        { &Proc::setCyclicDebugSkipChunkSend, &Proc::isCyclicDebugSkipChunkSend },
        { &Proc::setCyclicDebugSkipChunkProgress, &Proc::isCyclicDebugSkipChunkProgress },
        { &Proc::setCyclicDebugSkipChunkLog, &Proc::isCyclicDebugSkipChunkLog },
        { &Proc::setCyclicDebugSkipChunkIngest, &Proc::isCyclicDebugSkipChunkIngest },
    };
    // One switch is on at a time. It is turned off again at the end of its round because the next
    // round expects all the others to be off.
    for (size_t i = 0; i < switches.size(); ++i)
    {
        const auto [set, get] = switches[i];
        EXPECT_FALSE ((p.*get)()) << i;
        (p.*set) (true);
        EXPECT_TRUE ((p.*get)()) << i;
        for (size_t j = 0; j < switches.size(); ++j)
            if (j != i)
                EXPECT_FALSE ((p.*switches[j].second)()) << i << " moved " << j;
        (p.*set) (false);
        EXPECT_FALSE ((p.*get)()) << i;
    }
}

//==================================================================================================
// Remote playback end to end: ingest, play events, playback line, cyclic timing rows, stop

namespace
{
// Builds a complete take in a single part: 192000 mono frames at 48000 Hz are 4 s, one bar of
// eight beats at 120 BPM, with every sample at the same value.
LoopChunk remoteChunk (uint32_t loopId, float value)
{
    LoopChunk c;
    c.senderId = 77;
    c.loopId = loopId;
    c.part = 0;
    c.partCount = 1;
    c.slot = 0;
    c.sampleRate = 48000;
    c.channels = 1;
    c.numFrames = 192000;
    c.codec = (uint32_t) LoopChunkCodec::Pcm;
    c.samples.assign (192000, value);
    return c;
}

juce::String timingLine (Proc& p, const juce::String& label)
{
    // The label is matched at the start of a line and is passed with its colon, so a longer field
    // name that begins the same way is not taken. No match gives an empty string.
    for (const auto& line : linesOf (p.getTimingDebugText()))
        if (line.startsWith (label))
            return line;
    return {};
}
} // namespace

TEST (ChunkLifecycle, RemotePartsAreTracedFromReceiptToReplacement)
{
    ProcessorHarness h;
    auto& p = h.processor();
    auto& fake = qtest::installFakeSession (p, false);
    p.setClickEnabled (false);
    p.setRecordBars (1);
    p.setPlayLoops (0);
    p.setCyclicChunkBars (1);
    // With blocks of 480, a bar of 192000 samples is exactly 400 blocks, so a whole bar needs no
    // partial block.
    h.prepare (48000.0, 480);
    p.ensureSenderId();

    ASSERT_TRUE (p.ingestRemoteChunk (remoteChunk (0, 0.1f)));
    p.publishRemoteLoopsSnapshot();

    ControlChunk start;
    start.senderId = 5;
    start.type = (uint8_t) ControlChunkType::Start;
    fake.deliverControl (start);
    ASSERT_TRUE (qtest::waitFor ([&] {
        h.process (480, qtest::silence());
        return p.getDisplayMode() != Proc::Mode::Idle;
    }));
    // One bar and two blocks: loop 0 has played once and has begun its second play when the next
    // take arrives.
    h.process (192000 + 960, qtest::silence());

    // The next take of the sender replaces the part; it plays from the next bar on.
    ASSERT_TRUE (p.ingestRemoteChunk (remoteChunk (1, 0.2f)));
    p.publishRemoteLoopsSnapshot();
    // This run crosses the next bar edge, where loop 0 ends and loop 1 starts. That adds done to
    // the one row and play1 to the other.
    h.process (192000 + 960, qtest::silence());

    const auto lines = linesOf (p.getChunkDebugText());
    ASSERT_GE (lines.size(), 5);
    // The replacement shows no ready state, unlike the part that was there before the Start.
    EXPECT_TRUE (lines[3].startsWith ("#77            1     0/1 ")) << lines[3];
    EXPECT_TRUE (lines[3].endsWith (" recv play1")) << lines[3];
    EXPECT_TRUE (lines[4].startsWith ("#77            0     0/1 ")) << lines[4];
    EXPECT_TRUE (lines[4].endsWith (" recv ready play1 play2 done")) << lines[4];

    const auto d = p.getPlaybackDebug();
    EXPECT_EQ (d.senderId, 77u);
    EXPECT_EQ (d.loop, 1);
    EXPECT_EQ (d.part, 0);
    EXPECT_EQ (timingLine (p, "cyclicSender: "), "cyclicSender: 77");
    EXPECT_EQ (timingLine (p, "cyclicPartCount: "), "cyclicPartCount: 1");
    EXPECT_EQ (timingLine (p, "cyclicBars: "), "cyclicBars: 1");
    EXPECT_EQ (timingLine (p, "cyclicChunkBars: "), "cyclicChunkBars: 1");
    EXPECT_EQ (timingLine (p, "cyclicHasParts: "), "cyclicHasParts: 1");

    // Muted, the remote loops are skipped and their timing rows stand still.
    p.setCyclicDebugMutePlayback (true);
    // One muted block runs before the first reading, so the value compared is already one taken
    // while muted. The ten blocks after it must leave that value alone.
    h.process (480, qtest::silence());
    const auto rel = timingLine (p, "cyclicRelSamples: ");
    h.process (4800, qtest::silence());
    EXPECT_EQ (timingLine (p, "cyclicRelSamples: "), rel);

    // A stop empties the trace.
    p.stopAll();
    // The trace is read after one more block, so a clear that happens during processing is also
    // seen.
    h.process (480, qtest::silence());
    EXPECT_EQ (p.getChunkDebugText(), "No chunk lifecycle events yet.");
}
