// Received chunks: filing into remote loops, trackers, hostile chunks, peers.
#include "net/NetLog.h"
#include "support/LoopbackTransport.h"
#include "support/ProcessorHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

//==================================================================================================
// The largest single allocation while watching, to show that a hostile chunk sizes nothing by its header.
namespace
{
// Off except around the call under test. Both values are atomic because the operator below serves
// the whole program, so other threads may allocate while a test is watching.
std::atomic<bool> watchAllocations { false };
std::atomic<size_t> largestAllocation { 0 };
} // namespace

// Replaces the global operator for the whole test program, array new included, as that forwards
// here by default. It must not allocate through new itself, or it would call itself again.
void* operator new (size_t size)
{
    if (watchAllocations.load (std::memory_order_relaxed))
    {
        size_t seen = largestAllocation.load (std::memory_order_relaxed);
        // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends
        // once this size is stored or another thread has stored one at least as large.
        while (size > seen && ! largestAllocation.compare_exchange_weak (seen, size))
        {
        }
    }
    // A request for 0 bytes must still yield a pointer that isn't null, which malloc(0) does not
    // promise.
    if (void* p = std::malloc (size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so both the plain and the sized delete have to
// hand it to free.
void operator delete (void* p) noexcept { std::free (p); }
void operator delete (void* p, size_t) noexcept { std::free (p); }

namespace
{
constexpr uint32_t sender = 77;

// Makes a chunk whose samples match its header: frames * channels interleaved values, all the
// same. It really allocates that much, so it is unsuited to headers with huge claims.
LoopChunk makeChunk (uint32_t part, uint32_t partCount, uint32_t frames, uint32_t rate = 48000, uint32_t loopId = 0,
                     uint32_t channels = 2, float value = 0.5f)
{
    LoopChunk c;
    c.senderId = sender;
    c.loopId = loopId;
    c.part = part;
    c.partCount = partCount;
    c.slot = (uint16_t) part;
    c.sampleRate = rate;
    c.channels = channels;
    c.numFrames = frames;
    c.samples.assign ((size_t) frames * channels, value);
    return c;
}

// Counts occurrences of the text, not whole log lines, so a prefix such as "Remote chunk recv
// sender=#77 part=" matches whatever follows it. The search moves on by one character after each
// hit.
int countLines (const juce::String& text, const juce::String& line)
{
    int n = 0;
    for (int i = text.indexOf (line); i >= 0; i = text.indexOf (i + 1, line))
        ++n;
    return n;
}

struct IngestRig
{
    explicit IngestRig (double rate = 48000.0)
    {
        h.prepare (rate, 480);
        p().ensureSenderId();
        // The log is shared by the whole process; clearing it last removes lines from earlier
        // tests and from the setup, so counts start at zero.
        NetLog::clear();
    }
    OstinaroProcessor& p() { return h.processor(); }
    // Looks in the map that ingesting writes to, not in the published snapshot, so a chunk shows
    // up without publishing. Returns null if the sender has no loop. Fetch it again after an
    // ingest or a peer list, as the entry may have changed or gone.
    const OstinaroProcessor::RemoteLoop* loop()
    {
        auto* map = p().getRemoteLoopsForWrite();
        const auto it = map->find (sender);
        return it == map->end() ? nullptr : &it->second;
    }
    qtest::ProcessorHarness h;
};
} // namespace

// A sender without a name is labelled with its id as the unsigned number it is.
TEST (SessionIngest, UnnamedSendersAreLabelledWithTheirIdUnsigned)
{
    IngestRig rig;
    // These ids lie above 2147483647. Printed as a signed int, 3000000000 would read -1294967296,
    // which the last check rules out by looking for "#-".
    for (const uint32_t id : { 3000000000u, 4294967295u, 2147483648u })
    {
        auto c = makeChunk (0, 2, 4800);
        c.senderId = id;
        EXPECT_TRUE (rig.p().ingestRemoteChunk (c));
        EXPECT_EQ (countLines (NetLog::getText(), "Remote chunk recv sender=#" + juce::String (id) + " part=0"), 1) << id;
    }
    EXPECT_TRUE (NetLog::getText().contains ("sender=#3000000000 part=0"));
    EXPECT_FALSE (NetLog::getText().contains ("sender=#-"));
}

TEST (SessionIngest, PartsOutOfOrderCompleteOneLoopOnce)
{
    IngestRig rig;
    // Part 2 comes first and part 1 last. Until the gap is filled, no ready line is logged and the
    // waveform stays empty.
    EXPECT_TRUE (rig.p().ingestRemoteChunk (makeChunk (2, 3, 4800)));
    EXPECT_TRUE (rig.p().ingestRemoteChunk (makeChunk (0, 3, 4800)));
    EXPECT_EQ (countLines (NetLog::getText(), "Remote loop ready sender=#77"), 0);
    EXPECT_TRUE (rig.p().getRemoteWaveform().empty());
    EXPECT_TRUE (rig.p().ingestRemoteChunk (makeChunk (1, 3, 4800, 48000, 0, 2, 1.5f)));

    const auto text = NetLog::getText();
    EXPECT_EQ (countLines (text, "Remote loop ready sender=#77"), 1);
    EXPECT_EQ (countLines (text, "Remote chunk recv sender=#77 part="), 3);
    const auto* rl = rig.loop();
    ASSERT_NE (rl, nullptr);
    EXPECT_EQ (rl->partCount, 3u);
    EXPECT_EQ (rl->partPresent, (std::vector<bool> { true, true, true }));
    EXPECT_EQ (rl->loopAudio.size(), 3u * 4800u * 2u);
    // Sample 9600 is the first of part 1, as part 0 holds 4800 frames of two channels. The audio
    // keeps its 1.5 unlimited; the waveform alone is limited to 1.
    EXPECT_EQ (rl->loopAudio.at (4800 * 2), 1.5f); // part 1 follows part 0
    const auto wave = rig.p().getRemoteWaveform();
    ASSERT_EQ (wave.size(), 200u);
    EXPECT_FLOAT_EQ (wave[0], 0.5f);
    // The loop has 14400 frames, so each of the 200 points covers 72. Point 100 starts at frame
    // 7200, inside part 1, which spans 4800 to 9599.
    EXPECT_FLOAT_EQ (wave[100], 1.0f); // part 1's 1.5, limited
    EXPECT_FLOAT_EQ (wave[199], 0.5f);

    // A new take of the same shape: each arriving part of a complete loop logs the line again.
    EXPECT_TRUE (rig.p().ingestRemoteChunk (makeChunk (0, 3, 4800, 48000, 1)));
    EXPECT_EQ (countLines (NetLog::getText(), "Remote loop ready sender=#77"), 2);
    EXPECT_EQ (rig.loop()->loopId, 1u);
}

TEST (SessionIngest, WaveformMatchesAPlainScanOfTheLoop)
{
    IngestRig rig;
    // A fixed seed gives the same samples on each run, so a failure can be repeated.
    juce::Random random (3);
    std::vector<LoopChunk> chunks;
    for (uint32_t part = 0; part < 3; ++part)
    {
        // The parts have 10007, 10318 and 10629 frames, 30954 in total. That doesn't divide by
        // 200, so points cover 154 or 155 frames and some of them reach across two parts.
        auto c = makeChunk (part, 3, 10007 + part * 311);
        for (auto& v : c.samples)
            v = random.nextFloat() * 2.0f - 1.0f;
        chunks.push_back (c);
        rig.p().ingestRemoteChunk (c);
    }
    std::vector<float> all;
    for (const auto& c : chunks)
        all.insert (all.end(), c.samples.begin(), c.samples.end());
    const uint64_t total = all.size() / 2;
    const auto wave = rig.p().getRemoteWaveform();
    ASSERT_EQ (wave.size(), 200u);
    for (uint64_t k = 0; k < 200; ++k)
    {
        float peak = 0.0f;
        // Multiplying before dividing makes the end of one range the start of the next, so no
        // frame is skipped or counted twice: point 0 covers frames 0 to 153, point 1 covers 154 to
        // 308. The peak is taken over both channels.
        for (uint64_t f = k * total / 200; f < (k + 1) * total / 200; ++f)
            peak = std::max ({ peak, std::abs (all[(size_t) f * 2]), std::abs (all[(size_t) f * 2 + 1]) });
        EXPECT_FLOAT_EQ (wave[(size_t) k], std::min (peak, 1.0f)) << k;
    }
}

TEST (SessionIngest, PartCountChangeDiscardsTheParts)
{
    IngestRig rig;
    rig.p().ingestRemoteChunk (makeChunk (0, 2, 480));
    rig.p().ingestRemoteChunk (makeChunk (1, 2, 480));
    // The sender now announces four parts instead of two. Even the finished two-part loop is
    // dropped, because its parts can't be placed in the new layout; just the part that has arrived
    // is present.
    rig.p().ingestRemoteChunk (makeChunk (0, 4, 480, 48000, 1));
    const auto* rl = rig.loop();
    ASSERT_NE (rl, nullptr);
    EXPECT_EQ (rl->partCount, 4u);
    EXPECT_EQ (rl->partPresent, (std::vector<bool> { true, false, false, false }));
    EXPECT_EQ (rl->partFrames, (std::vector<uint32_t> { 480, 0, 0, 0 }));

    // Part index beyond the count: counted and listed, not stored.
    EXPECT_TRUE (rig.p().ingestRemoteChunk (makeChunk (5, 4, 480, 48000, 1)));
    EXPECT_EQ (rig.loop()->partPresent, (std::vector<bool> { true, false, false, false }));
    const auto states = rig.p().getRemoteCyclicChunkStates();
    ASSERT_EQ (states.count (sender), 1u);
    // A part index outside the loop still appears among the current chunks and in the trackers,
    // but the peaks keep one entry per announced part, so 5 must not be used as an index into
    // them.
    EXPECT_EQ (states.at (sender).currentChunks, (std::vector<uint32_t> { 0, 5 }));
    EXPECT_EQ (states.at (sender).chunkPeaks.size(), 4u);
    EXPECT_EQ (rig.p().getSenderTrackers().at (sender).parts.count (5), 1u);
}

TEST (SessionIngest, ChunksAreStoredAtTheLocalRate)
{
    struct Case
    {
        uint32_t rate, frames, stored;
    };
    // The stored length is frames * 48000 / rate: 44100 frames at 44100 Hz become 48000, and 960
    // at 96000 Hz become 480.
    for (const auto& c : { Case { 44100, 44100, 48000 }, Case { 48000, 48000, 48000 }, Case { 96000, 960, 480 } })
    {
        IngestRig rig;
        auto chunk = makeChunk (0, 1, c.frames, c.rate);
        // A ramp from 0 towards 1 on both channels shows where each stored frame was read from,
        // which a constant signal could not.
        for (uint32_t f = 0; f < c.frames; ++f)
            chunk.samples[f * 2] = chunk.samples[f * 2 + 1] = (float) f / (float) c.frames;
        ASSERT_TRUE (rig.p().ingestRemoteChunk (chunk));
        const auto* rl = rig.loop();
        ASSERT_NE (rl, nullptr);
        EXPECT_EQ (rl->partFrames[0], c.stored) << c.rate;
        EXPECT_EQ (rl->partAudio[0]->samples.size(), (size_t) c.stored * 2) << c.rate;
        // Linear interpolation keeps a ramp a ramp.
        const size_t mid = c.stored / 2;
        // In the 96000 Hz case, stored frame 240 lies at source frame 480, and 480 / 960 = 0.5.
        // The tolerance is two steps of the source ramp.
        EXPECT_NEAR (rl->partAudio[0]->samples[mid * 2], 0.5f, 2.0f / (float) c.frames) << c.rate;
    }
}

TEST (SessionIngest, TrackerCases)
{
    struct Case
    {
        std::vector<uint32_t> loopIds;
        uint32_t next, highest;
        std::vector<uint32_t> pending;
    };
    // The next id is the lowest one not yet received, and later ids wait in the pending set. For
    // 0, 2, 1: after 0 the next is 1, then 2 waits, and the arrival of 1 moves the next past both
    // to 3. A repeated id changes nothing. If 0 never comes, the next stays 0 while the highest
    // still rises.
    const Case cases[] = {
        { { 0, 2, 1 }, 3, 2, {} },
        { { 1, 2 }, 0, 2, { 1, 2 } },
        { { 0, 0, 1 }, 2, 1, {} },
        { { 0, 1, 3 }, 2, 3, { 3 } },
    };
    for (const auto& c : cases)
    {
        IngestRig rig;
        for (auto id : c.loopIds)
            rig.p().recordSenderChunk (sender, id, 0);
        rig.p().recordSenderChunk (0, 5, 0); // sender 0 changes nothing
        const auto trackers = rig.p().getSenderTrackers();
        ASSERT_EQ (trackers.size(), 1u);
        const auto& t = trackers.at (sender).parts.at (0);
        EXPECT_EQ (t.nextLoopId, c.next);
        EXPECT_EQ (t.highestLoopId, c.highest);
        EXPECT_EQ (t.pendingLoopIds, std::unordered_set<uint32_t> (c.pending.begin(), c.pending.end()));
    }
}

TEST (SessionIngest, OwnAndAnonymousChunksAreRefused)
{
    IngestRig rig;
    auto own = makeChunk (0, 1, 480);
    own.senderId = rig.p().getSenderId();
    auto anonymous = makeChunk (0, 1, 480);
    anonymous.senderId = 0;
    // Both are turned away before anything is logged or tracked, unlike the malformed chunks in
    // the next test, which leave a line in the log.
    EXPECT_FALSE (rig.p().ingestRemoteChunk (own));
    EXPECT_FALSE (rig.p().ingestRemoteChunk (anonymous));
    EXPECT_TRUE (rig.p().getRemoteLoopsForWrite()->empty());
    EXPECT_TRUE (NetLog::getText().isEmpty());
    EXPECT_TRUE (rig.p().getSenderTrackers().empty());
}

TEST (SessionIngest, HostileChunksAreDroppedBeforeAnythingIsSized)
{
    struct Case
    {
        const char* what;
        uint32_t partCount, channels, rate, frames;
        uint32_t part = 0;
    };
    // Each row has a header outside the accepted limits. The row with 1024001 frames is one past
    // the longest chunk; the budget test below shows that exactly 128 s is accepted. In the last
    // row the part index is below the part count, so comparing those two would not catch it and
    // the count itself has to be checked.
    const Case cases[] = {
        { "part count 0", 0, 2, 48000, 480 },
        { "part count max", 0xFFFFFFFFu, 2, 48000, 480 },
        { "part count 513", 513, 2, 48000, 480 },
        { "sample rate 1", 2, 2, 1, 480 },
        { "sample rate max", 2, 2, 0xFFFFFFFFu, 480 },
        { "1000 channels", 2, 1000, 48000, 480 },
        { "0 channels", 2, 0, 48000, 480 },
        { "frames near 2^32", 2, 2, 48000, 0xFFFFFFF0u },
        { "frames 2^32-1", 2, 2, 192000, 0xFFFFFFFFu },
        { "frames one past 128 s", 2, 2, 8000, 8000 * 128 + 1 },
        { "big part index, 2^32 parts", 0xFFFFFFFFu, 2, 44100, 0xFFFFFFFFu, 0xFFFFFFFEu },
    };
    for (const auto& c : cases)
    {
        IngestRig rig;
        // Filled by hand instead of with makeChunk(), which would allocate as many samples as the
        // header claims.
        LoopChunk chunk;
        chunk.senderId = sender;
        chunk.part = c.part;
        chunk.partCount = c.partCount;
        chunk.channels = c.channels;
        chunk.sampleRate = c.rate;
        chunk.numFrames = c.frames;
        chunk.samples.assign (960, 0.25f); // what the packet really carried

        // Reset before watching starts, and watching ends right after the call, so the chunk's own
        // samples and the strings of the checks aren't measured.
        largestAllocation = 0;
        watchAllocations = true;
        const bool filed = rig.p().ingestRemoteChunk (chunk);
        watchAllocations = false;

        EXPECT_FALSE (filed) << c.what;
        // Sizing a list or a buffer from the largest counts above would ask for gigabytes, far
        // beyond these 64 KiB, while small allocations such as the log line still fit.
        EXPECT_LT (largestAllocation.load(), (size_t) 64 * 1024) << c.what;
        EXPECT_TRUE (rig.p().getRemoteLoopsForWrite()->empty()) << c.what;
        EXPECT_TRUE (rig.p().getRemoteCyclicChunkStates().empty()) << c.what;
        EXPECT_EQ (countLines (NetLog::getText(), "Remote chunk dropped sender=#77"), 1) << c.what;
    }
}

TEST (SessionIngest, ASenderBeyondItsMemoryBudgetIsDropped)
{
    // At 8 kHz the budget (the longest loop plus one chunk) is small enough to reach in a test.
    IngestRig rig (8000.0);
    // The longest chunk accepted at this rate. Sender and processor both run at 8000 Hz, so the
    // length is stored unchanged.
    const uint32_t frames = 8000 * 128;
    int filed = 0;
    for (uint32_t part = 0; part < 8; ++part)
        filed += rig.p().ingestRemoteChunk (makeChunk (part, 8, frames, 8000)) ? 1 : 0;
    // Five parts make 640 s, within the 728 s allowed; a sixth would make 768 s. The three refused
    // parts each log a line.
    EXPECT_EQ (filed, 5); // 5 x 128 s fit into 600 s + 128 s, the sixth does not
    EXPECT_EQ (countLines (NetLog::getText(), "(over the memory budget)"), 3);
    // Replacing a part already held stays within the budget.
    EXPECT_TRUE (rig.p().ingestRemoteChunk (makeChunk (0, 8, frames, 8000, 1)));
}

TEST (SessionIngest, DrainingPublishesOnceAndTheAudioThreadHearsIt)
{
    IngestRig rig;
    // Snapshots are compared by identity: an unchanged one shows that nothing was published, even
    // though a chunk has been filed in between.
    const auto before = rig.p().getPublishedRemoteLoops();
    // Nothing queued: nothing published.
    rig.p().processIncomingChunks();
    EXPECT_EQ (rig.p().getPublishedRemoteLoops(), before);
    rig.p().ingestRemoteChunk (makeChunk (0, 1, 480));
    EXPECT_EQ (rig.p().getPublishedRemoteLoops(), before); // filed, not yet published
    rig.p().publishRemoteLoopsSnapshot();
    const auto after = rig.p().getPublishedRemoteLoops();
    ASSERT_NE (after, nullptr);
    EXPECT_EQ (after->count (sender), 1u);
}

//==================================================================================================
TEST (SessionPeers, PeerListPrunesEverySenderNotNamed)
{
    IngestRig rig;
    for (uint32_t id : { 7u, 8u, 9u })
    {
        auto c = makeChunk (0, 1, 480);
        c.senderId = id;
        rig.p().ingestRemoteChunk (c);
    }
    rig.p().publishRemoteLoopsSnapshot();
    const uint32_t local = rig.p().getSenderId();

    // The list also holds the local player and id 0, and neither may turn up among the peer names.
    // Senders 8 and 9 aren't listed, so their loops and trackers go, and the snapshot is published
    // without a separate call.
    rig.p().applyPeerList ({ { 7u, "seven", "c7" }, { local, "me", "c0" }, { 0u, "nobody", "" } });
    const auto published = rig.p().getPublishedRemoteLoops();
    ASSERT_NE (published, nullptr);
    EXPECT_EQ (published->size(), 1u);
    EXPECT_EQ (published->count (7u), 1u);
    EXPECT_EQ (rig.p().getPeerNames(), (std::unordered_map<uint32_t, juce::String> { { 7u, "seven" } }));
    const auto trackers = rig.p().getSenderTrackers();
    EXPECT_EQ (trackers.size(), 1u);
    EXPECT_EQ (trackers.count (7u), 1u);

    // The audio thread drops the departed senders' live streams at its next block.
    const auto handled = rig.p().getDepartedSendersHandled();
    rig.h.process (480, qtest::silence());
    EXPECT_EQ (rig.p().getDepartedSendersHandled(), handled + 2);

    // A chunk of a departed sender still in flight does not bring its loop back, until a list names it again.
    auto late = makeChunk (0, 1, 480);
    late.senderId = 8u;
    EXPECT_FALSE (rig.p().ingestRemoteChunk (late));
    EXPECT_EQ (rig.p().getRemoteLoopsForWrite()->count (8u), 0u);
    rig.p().applyPeerList ({ { 7u, "seven", "c7" }, { 8u, "eight", "c8" } });
    EXPECT_TRUE (rig.p().ingestRemoteChunk (late));

    // An empty list is a valid list that names nobody, so everything goes; the published map is
    // empty rather than null.
    rig.p().applyPeerList ({});
    EXPECT_TRUE (rig.p().getPublishedRemoteLoops()->empty());
    EXPECT_TRUE (rig.p().getPeerNames().empty());
}

TEST (SessionPeers, IdentitiesNameSendersUntilAListLeavesThemOut)
{
    IngestRig rig;
    auto hub = std::make_shared<qtest::LoopbackHub>();
    rig.p().getNetEngine().setTransport (hub->makeTransport());
    rig.p().connectToServer ("loopback", "room");
    // Taken in before the identities are announced, because a list applied after them would drop
    // the names they bring.
    rig.p().processIncomingPeers(); // the room's list names only this player

    hub->announceIdentity ("room", 9u, "nine", "c9");
    hub->announceIdentity ("room", 10u, "", "c10"); // no name: changes nothing
    rig.p().processIncomingPeers();
    EXPECT_EQ (rig.p().getPeerNames(), (std::unordered_map<uint32_t, juce::String> { { 9u, "nine" } }));

    // A label uses the name once known.
    NetLog::clear();
    // A one-part chunk completes its loop at once, so the ready line with the sender's label
    // appears after a single call.
    auto c = makeChunk (0, 1, 480);
    c.senderId = 9u;
    rig.p().ingestRemoteChunk (c);
    EXPECT_EQ (countLines (NetLog::getText(), "Remote loop ready sender=nine"), 1);

    // A list without the sender drops its name.
    rig.p().applyPeerList ({ { 7u, "seven", "c7" } });
    EXPECT_EQ (rig.p().getPeerNames(), (std::unordered_map<uint32_t, juce::String> { { 7u, "seven" } }));
    rig.p().getNetEngine().stop();
}

TEST (SessionPeers, DepartedSendersLiveStreamEndsAtTheNextBlock)
{
    IngestRig rig;
    auto hub = std::make_shared<qtest::LoopbackHub>();
    rig.p().getNetEngine().setTransport (hub->makeTransport());
    rig.p().connectToServer ("loopback", "room");
    // A second player on the same hub, joined as sender 8. It gives the processor a real peer list
    // entry and a source of live audio.
    auto other = hub->makeTransport();
    other->connectToServer ("loopback", "room", 8u, "c8", "eight");
    rig.p().processIncomingPeers();
    ASSERT_EQ (rig.p().getPeerNames().count (8u), 1u);

    LoopChunk live;
    live.senderId = 8u;
    live.sampleRate = 48000;
    live.channels = 2;
    live.numFrames = 480;
    live.samples.assign (960, 0.25f);
    other->sendLiveChunk (live);
    // No message-thread call comes between sending and this block, so the live chunk is picked up
    // by the audio block itself, which opens the stream.
    rig.h.process (480, qtest::silence());
    ASSERT_EQ (rig.p().getLiveStreamCount(), 1);

    other->stop(); // leaves: the room's list no longer names sender 8
    rig.p().processIncomingPeers();
    EXPECT_EQ (rig.p().getLiveStreamCount(), 1); // the message thread does not touch the streams
    // The list without sender 8 was taken in above; the stream is closed here, on the thread that
    // uses it, so it can't vanish in the middle of a block.
    rig.h.process (480, qtest::silence());
    EXPECT_EQ (rig.p().getLiveStreamCount(), 0);
    rig.p().getNetEngine().stop();
}
