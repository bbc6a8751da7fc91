// Session control glue: status texts, controls sent and applied, local chunk sending.
#include "engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{
using Mode = OstinaroProcessor::Mode;

// Joins a processor harness to a fake transport, so a test can hand in controls as if they came
// from the session and read back what the processor sent. `fake` is a plain pointer that owns
// nothing. The observer captures `this`, so a rig must stay where it was built and not be copied
// or moved.
struct ControlRig
{
    ControlRig()
    {
        fake = &qtest::installFakeSession (p(), false);
        p().setClickEnabled (false);
        h.prepare (48000.0, 480);
        // Gives the processor its id up front; without this it can still be 0, and the tests
        // compare sent controls and chunks with that id.
        p().ensureSenderId();
        p().setLocalChunkObserverForTesting ([this] (const LoopChunk& c) { sent.push_back (c); });
    }
    OstinaroProcessor& p() { return h.processor(); }
    // Delivery alone changes no state that the tests look at; the control takes effect in a
    // following block(), so the two are called as a pair.
    void receive (const ControlChunk& c) { fake->deliverControl (c); }
    void block() { h.process (480, qtest::silence()); }

    qtest::ProcessorHarness h;
    qtest::RecordingTransport* fake = nullptr;
    // Filled by the chunk observer. Call waitForLocalChunksForTesting() before reading it, or a
    // chunk still on its way is missed.
    std::vector<LoopChunk> sent;
};

// Builds a control from sender 99 with everything but the type left at its defaults; a settings
// test must fill in the fields it relies on.
ControlChunk control (ControlChunkType type)
{
    ControlChunk c;
    c.senderId = 99;
    c.type = (uint8_t) type;
    return c;
}
} // namespace

TEST (SessionStatus, TextsFollowTheEngineState)
{
    struct Case
    {
        int state;
        bool autoReconnect;
        int attempt, delayMs;
        const char* text;
    };
    // A delay of -1 means that no retry is scheduled, while 0 is a retry due now and still gets
    // the countdown text. The delay is shown in seconds with one decimal, so 1449 ms reads 1.4s.
    // The try number appears while connecting only if auto-reconnect is on and the attempt is
    // above 0. An unknown state such as 7 gives an empty text.
    const Case cases[] = {
        { NetEngine::Connected, true, 0, -1, "Connected" },
        { NetEngine::Connecting, true, 3, -1, "Reconnecting... (try 3)" },
        { NetEngine::Connecting, true, 0, -1, "Connecting..." },
        { NetEngine::Connecting, false, 3, -1, "Connecting..." },
        { NetEngine::Disconnected, false, 2, 1500, "Not connected" },
        { NetEngine::Disconnected, true, 2, -1, "Not connected" },
        { NetEngine::Disconnected, true, 2, 1500, "Reconnecting in 1.5s (try 2)" },
        { NetEngine::Disconnected, true, 2, 1449, "Reconnecting in 1.4s (try 2)" },
        { NetEngine::Disconnected, true, 2, 0, "Reconnecting in 0.0s (try 2)" },
        { 7, true, 2, 0, "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (OstinaroProcessor::formatConnectionStatus (c.state, c.autoReconnect, c.attempt, c.delayMs), juce::String (c.text))
            << c.text;

    qtest::ProcessorHarness h;
    EXPECT_EQ (h.processor().getConnectionStatusText(), "Not connected");
    EXPECT_FALSE (h.processor().isConnectedToServer());
}

// Switches session while the first connection attempt is still open. The running flag alone can't
// count threads, so the proof lies at the end: a single stop() must leave none running.
TEST (SessionStatus, ConnectingTwiceLeavesOneNetworkThread)
{
    qtest::ProcessorHarness h;
    auto& p = h.processor();
    auto fake = std::make_unique<qtest::RecordingTransport>();
    p.getNetEngine().setTransport (std::move (fake));
    p.connectToServer ("https://127.0.0.1:1", "room");
    EXPECT_TRUE (p.getNetEngine().isNetThreadRunning());
    EXPECT_TRUE (p.switchSession ("https://127.0.0.1:1", "other"));
    EXPECT_TRUE (p.getNetEngine().isNetThreadRunning());
    EXPECT_EQ (p.getConnectionStatusText(), "Connecting...");
    // No ensureSenderId() was called here, so connecting itself must have produced the id.
    EXPECT_NE (p.getSenderId(), 0u);
    p.getNetEngine().stop();
    EXPECT_FALSE (p.getNetEngine().isNetThreadRunning());
}

TEST (SessionControl, StartOnlyAnnouncesAndBeginsWhenItComesBack)
{
    ControlRig rig;
    rig.p().sendStartControl();
    // The control reaches the transport some time after the call returns, so the test polls for it
    // instead of checking once.
    ASSERT_TRUE (qtest::waitFor ([&] { return qtest::countSent (*rig.fake, ControlChunkType::Start) == 1; }));
    // Five blocks are 2400 frames or 50 ms, enough for a start applied locally to show up. The
    // mode must stay Idle, because the start is taken from the session's echo and not from the
    // button.
    for (int i = 0; i < 5; ++i)
        rig.block();
    EXPECT_EQ (rig.p().getDisplayMode(), Mode::Idle);
    EXPECT_EQ (rig.fake->sentControls().back().senderId, rig.p().getSenderId());

    rig.receive (control (ControlChunkType::Start));
    rig.block();
    EXPECT_NE (rig.p().getDisplayMode(), Mode::Idle);
}

// Both controls wait for the same block and are applied in order, so the stop cancels the start.
// The second block would reveal a start that was merely put off.
TEST (SessionControl, StartAndStopInOneBlockBeginNothing)
{
    ControlRig rig;
    rig.receive (control (ControlChunkType::Start));
    rig.receive (control (ControlChunkType::Stop));
    rig.block();
    rig.block();
    EXPECT_EQ (rig.p().getDisplayMode(), Mode::Idle);
}

TEST (SessionControl, StartClearsTheSenderTrackers)
{
    ControlRig rig;
    rig.p().recordSenderChunk (7, 0, 0);
    ASSERT_EQ (rig.p().getSenderTrackers().size(), 1u);
    rig.receive (control (ControlChunkType::Start));
    rig.block();
    // Already empty after the audio block, before the message thread has run: the getter must hide
    // trackers that are marked for clearing.
    EXPECT_TRUE (rig.p().getSenderTrackers().empty());
    rig.p().processIncomingChunks(); // the message thread carries the clearing out
    EXPECT_TRUE (rig.p().getSenderTrackers().empty());
    // Loop 1 must be pending because a fresh tracker waits for loop 0. Had the old tracker
    // survived, with loop 0 seen, loop 1 would be next in line and the pending set would be empty.
    rig.p().recordSenderChunk (7, 1, 0);
    EXPECT_EQ (rig.p().getSenderTrackers().at (7).parts.at (0).pendingLoopIds.size(), 1u);
}

TEST (SessionControl, StopFallbackStopsAtOnceAndTheReturningStopChangesNothing)
{
    ControlRig rig;
    rig.receive (control (ControlChunkType::Start));
    for (int i = 0; i < 4; ++i)
        rig.block();
    ASSERT_NE (rig.p().getDisplayMode(), Mode::Idle);
    // Unlike a start, a stop acts locally at the next block without waiting for the session to
    // return it, so playing ends even when nothing comes back.
    rig.p().sendStopControl();
    rig.block();
    EXPECT_EQ (rig.p().getDisplayMode(), Mode::Idle);
    ASSERT_TRUE (qtest::waitFor ([&] { return qtest::countSent (*rig.fake, ControlChunkType::Stop) == 1; }));
    // The echo arrives when the engine is already idle; it must neither restart anything nor move
    // the loop id away from 0.
    rig.receive (control (ControlChunkType::Stop));
    rig.block();
    EXPECT_EQ (rig.p().getDisplayMode(), Mode::Idle);
    EXPECT_EQ (rig.p().getCurrentLoopIdDisplay(), 0);
}

TEST (SessionControl, ReceivedSettingsApplyWithoutAnsweringAndCountOnce)
{
    ControlRig rig;
    auto settings = control (ControlChunkType::Settings);
    settings.bpm = 100.0;
    settings.beatsPerBar = 4;
    settings.recordBars = 8;
    settings.playLoops = 2;
    settings.countInBeats = 4;
    settings.remoteDuringRecord = false;
    settings.cyclicOrder = { 5, 6, 7 };
    settings.cyclicOffsets = { 0, 2, 4 };
    // Ids and values are parallel lists: entry 1 gives sender 6 the colour 0xFF445566. The casts
    // keep the bits, as the control carries colours as signed ints.
    settings.cyclicColourIds = { 5, 6 };
    settings.cyclicColourValues = { (int) 0xFF112233u, (int) 0xFF445566u };
    settings.cyclicChunkBars = 2;
    settings.cyclicEnabled = false;
    settings.hasCyclicEnabled = true;

    const auto counter = rig.p().getSettingsUpdateCounter();
    rig.receive (settings);
    rig.block();
    EXPECT_EQ (rig.p().getSettingsUpdateCounter(), counter + 1);
    EXPECT_EQ (rig.p().getBeatsPerBar(), 4);
    EXPECT_EQ (rig.p().getRecordBars(), 8);
    EXPECT_EQ (rig.p().getPlayLoops(), 2);
    EXPECT_EQ (rig.p().getCountInBeats(), 4);
    EXPECT_FALSE (rig.p().getRepeatRemoteDuringRecord());
    EXPECT_EQ (rig.p().getCyclicOrder(), (std::vector<uint32_t> { 5, 6, 7 }));
    EXPECT_EQ (rig.p().getCyclicSlotOffsets(), (std::vector<int> { 0, 2, 4 }));
    EXPECT_EQ (rig.p().getCyclicColourMap().at (6), 0xFF445566u);
    EXPECT_EQ (rig.p().getCyclic().getDesiredChunkBars(), 2);
    EXPECT_EQ (rig.p().getCyclic().getChunkBars(), 2); // Idle: in effect at once
    EXPECT_FALSE (rig.p().getCyclic().enabled.load());
    // Applying received settings must not send settings in turn, or two players would keep
    // answering each other.
    EXPECT_EQ (qtest::settingsSentAfterFence (rig.p(), *rig.fake), 0);

    // The same snapshot again changes nothing, still counts once; odd lists leave their settings alone.
    settings.cyclicOrder.clear();
    // Two offsets for three places overwrite the first two and keep the third: 0, 2, 4 becomes 1,
    // 1, 4. Repeated offsets are accepted. Three colour ids against two values don't pair up, so
    // the list is ignored and sender 7 gets no colour. A chunk length of 3 bars isn't kept either:
    // it ends up as 1.
    settings.cyclicOffsets = { 1, 1 };
    settings.cyclicColourIds = { 5, 6, 7 };
    settings.cyclicChunkBars = 3;
    rig.receive (settings);
    rig.block();
    EXPECT_EQ (rig.p().getSettingsUpdateCounter(), counter + 2);
    EXPECT_EQ (rig.p().getCyclicOrder(), (std::vector<uint32_t> { 5, 6, 7 }));
    EXPECT_EQ (rig.p().getCyclicSlotOffsets(), (std::vector<int> { 1, 1, 4 }));
    EXPECT_EQ (rig.p().getCyclicColourMap().count (7), 0u);
    EXPECT_EQ (rig.p().getCyclic().getDesiredChunkBars(), 1);
    EXPECT_EQ (qtest::settingsSentAfterFence (rig.p(), *rig.fake), 0);
}

TEST (SessionControl, LocalSettingsChangeSendsOneCompleteSnapshot)
{
    ControlRig rig;
    rig.p().setCyclicOrder ({ rig.p().getSenderId() });
    rig.p().setCyclicColour (rig.p().getSenderId(), 0xFF00FF00u);
    rig.p().setCyclicChunkBars (4);
    // Counted after the three setters above, since they may send snapshots of their own; the
    // difference then belongs to setRecordBars() alone.
    const int before = qtest::settingsSentAfterFence (rig.p(), *rig.fake);
    rig.p().setRecordBars (3);
    EXPECT_EQ (qtest::settingsSentAfterFence (rig.p(), *rig.fake), before + 1);
    ControlChunk last;
    // The transport records controls of other types too, so this keeps the last one that is a
    // settings snapshot.
    for (const auto& c : rig.fake->sentControls())
        if (c.type == (uint8_t) ControlChunkType::Settings)
            last = c;
    EXPECT_EQ (last.recordBars, 3);
    // Sender ids travel as signed ints; an id above 2147483647 turns negative here and must be
    // compared after the same cast.
    EXPECT_EQ (last.cyclicOrder, (std::vector<int> { (int) rig.p().getSenderId() }));
    EXPECT_EQ (last.cyclicOffsets.size(), 1u);
    EXPECT_EQ (last.cyclicColourValues, (std::vector<int> { (int) 0xFF00FF00u }));
    EXPECT_EQ (last.cyclicChunkBars, 4);
    EXPECT_EQ (last.cyclicPresetId, rig.p().getCyclicPresetId().toStdString());
    EXPECT_TRUE (last.cyclicEnabled);
    EXPECT_FALSE (last.hasCyclicEnabled);
}

TEST (SessionControl, ChartFromReceivedSettingsSavesOnTheMessageThread)
{
    ControlRig rig;
    const auto presets = rig.p().getCyclic().getPresets();
    ASSERT_FALSE (presets.empty());
    // Record bars, beats and tempo are made equal on both sides, leaving the preset as the change
    // under test. The counter is read after this local change so as not to include it.
    rig.p().setRecordBars (6);
    auto settings = control (ControlChunkType::Settings);
    settings.recordBars = 6;
    settings.beatsPerBar = rig.p().getBeatsPerBar();
    settings.bpm = rig.p().getBpm();
    settings.cyclicPresetId = presets.back().id.toStdString();
    const auto counter = rig.p().getSettingsUpdateCounter();

    // The audio thread is not the message thread here.
    rig.fake->deliverControl (settings);
    rig.h.startDriver (qtest::silence(), {}, false);
    ASSERT_TRUE (qtest::waitFor ([&] { return rig.p().getSettingsUpdateCounter() == counter + 1; }));
    // The driver stops before the checks, so no block runs while they read the processor.
    rig.h.stopDriver();
    EXPECT_EQ (rig.p().getCyclicPresetId(), presets.back().id);
    EXPECT_EQ (rig.p().getCyclic().getSongBars(), 6); // the chart keeps the record bars, not its own
    EXPECT_TRUE (rig.p().isSettingsSavePending());
    // The audio side just marks the save as pending; the pumped message loop carries it out, and
    // doing so must not count as another settings update.
    EXPECT_TRUE (qtest::pumpUntil ([&] { return ! rig.p().isSettingsSavePending(); }, 5000));
    EXPECT_EQ (rig.p().getSettingsUpdateCounter(), counter + 1);
}

//==================================================================================================
TEST (LocalSending, ChunkMayEndExactlyAtTheLoopEnd)
{
    ControlRig rig;
    const int loopLength = 192000; // one bar at the prepared settings
    // Starts at frame 191900, so 101 frames would end at 192001, one past the loop, and nothing is
    // sent. With 100 frames the end is exactly 192000, which is allowed.
    rig.p().sendChunkFromLoop (loopLength - 100, 101, 0, 2, 0);
    rig.p().waitForLocalChunksForTesting();
    EXPECT_TRUE (rig.sent.empty());
    // A negative start and a length of zero are refused as well.
    rig.p().sendChunkFromLoop (-1, 10, 0, 2, 0);
    rig.p().sendChunkFromLoop (0, 0, 0, 2, 0);
    rig.p().waitForLocalChunksForTesting();
    EXPECT_TRUE (rig.sent.empty());
    rig.p().sendChunkFromLoop (loopLength - 100, 100, 1, 2, 0);
    rig.p().waitForLocalChunksForTesting();
    ASSERT_EQ (rig.sent.size(), 1u);
    const auto& c = rig.sent[0];
    EXPECT_EQ (c.numFrames, 100u);
    // 100 frames of two channels give 200 samples.
    EXPECT_EQ (c.samples.size(), 200u);
    EXPECT_EQ (c.part, 1u);
    EXPECT_EQ (c.partCount, 2u);
    EXPECT_EQ (c.channels, 2u);
    EXPECT_EQ (c.sampleRate, 48000u);
    EXPECT_EQ (c.senderId, rig.p().getSenderId());
    EXPECT_EQ (c.codec, (uint32_t) LoopChunkCodec::Pcm);
}

TEST (LocalSending, SlotComesFromChunkBarsIndexAndOwnOffset)
{
    struct Case
    {
        int chunkBars, songBars, offset;
        uint32_t index;
        uint16_t slot;
    };
    // The slot is (index * chunkBars + offset) mod songBars, brought into 0..songBars-1. First
    // row: 3 * 4 + 2 = 14, and 14 mod 8 = 6. An offset of -1 at index 0 wraps to 3 of 4, where a
    // plain % would leave -1. In the row with the largest int, 12 + 2147483647 doesn't fit an int,
    // so the sum needs a wider type.
    const Case cases[] = {
        { 4, 8, 2, 3, 6 },
        { 1, 8, 2, 3, 5 },
        { 2, 4, 0, 3, 2 },
        { 1, 4, -1, 0, 3 },
        // Offsets as a peer may send them, at the ends of the int range: (12 + 2147483647) mod 7 and
        // (1 - 2147483648) mod 12.
        { 4, 7, std::numeric_limits<int>::max(), 3, 6 },
        { 1, 12, std::numeric_limits<int>::min(), 1, 5 },
    };
    for (const auto& c : cases)
    {
        ControlRig rig;
        rig.p().setCyclicChunkBars (c.chunkBars);
        rig.p().getCyclic().setSongBars (c.songBars);
        // The order holds just the local player, which makes entry 0 in the next call its own
        // offset.
        rig.p().setCyclicOrder ({ rig.p().getSenderId() });
        rig.p().setCyclicSlotOffset (0, c.offset);
        rig.p().sendChunkFromLoop (0, 480, c.index, 4, 0);
        rig.p().waitForLocalChunksForTesting();
        ASSERT_EQ (rig.sent.size(), 1u);
        EXPECT_EQ (rig.sent[0].slot, c.slot) << c.chunkBars << " " << c.index << " " << c.offset;
    }
}

TEST (LocalSending, PeakEnvelopesHaveAPointPerFrameUpTo48)
{
    struct Case
    {
        int frames;
        size_t points;
    };
    // The number of points is the smaller of the frame count and 48: 96000 frames give 48 points
    // of 2000 frames each, while 10 frames give 10.
    for (const auto& c : { Case { 10, 10 }, Case { 48, 48 }, Case { 96000, 48 }, Case { 1, 1 } })
    {
        ControlRig rig;
        rig.p().sendChunkFromLoop (0, c.frames, 1, 3, 0);
        rig.p().waitForLocalChunksForTesting();
        // The peaks are shared with the sending side, hence the lock. The wait comes before it, so
        // the mutex isn't held while chunks are still being made.
        const std::lock_guard<std::mutex> lock (rig.p().localChunkPeaksMutex);
        ASSERT_EQ (rig.p().localChunkPeaks.size(), 3u);
        EXPECT_EQ (rig.p().localChunkPeaks[1].size(), c.points) << c.frames;
        EXPECT_TRUE (rig.p().localChunkPeaks[0].empty());
    }
}

TEST (LocalSending, ChunkViewListsTheOwnTakeBesideTheRemoteSenders)
{
    ControlRig rig;
    rig.p().setRecordBars (2);
    rig.receive (control (ControlChunkType::Start));
    // 193920 frames are 404 blocks. This finishes bar one of two, so chunk 0 has been made and
    // chunk 1 has not, which is why the own entry below has peaks for the first and none for the
    // second.
    rig.h.process (192000 + 4 * 480, qtest::silence()); // count-in block, then the first bar
    LoopChunk remote;
    remote.senderId = 7;
    remote.partCount = 2;
    remote.sampleRate = 48000;
    remote.numFrames = 480;
    remote.samples.assign (960, 0.5f);
    ASSERT_TRUE (rig.p().ingestRemoteChunk (remote));

    // The remote senders first, this player's own entry last.
    const auto states = rig.p().getCyclicChunkStates();
    ASSERT_EQ (states.size(), 2u);
    const auto& own = states.back();
    EXPECT_EQ (own.senderId, rig.p().getSenderId());
    EXPECT_EQ (own.chunkCount, 2u);
    EXPECT_EQ (own.currentChunks, (std::vector<uint32_t> { 0 }));
    EXPECT_EQ (own.knownChunks, (std::vector<uint32_t> { 0 }));
    ASSERT_EQ (own.chunkPeaks.size(), 2u);
    EXPECT_EQ (own.chunkPeaks[0].size(), 48u);
    EXPECT_TRUE (own.chunkPeaks[1].empty());
    EXPECT_EQ (states.front().senderId, 7u);
    EXPECT_EQ (states.front().currentChunks, (std::vector<uint32_t> { 0 }));
}

TEST (SessionControl, FirstSenderIdMadeOffTheMessageThreadIsSavedByTheTimer)
{
    qtest::ProcessorHarness h;
    auto& p = h.processor();
    auto fake = std::make_unique<qtest::RecordingTransport>();
    // The reference stays valid after the move below, because moving a unique_ptr hands over the
    // same object; it lasts as long as the engine keeps this transport.
    auto& sent = *fake;
    p.getNetEngine().setTransport (std::move (fake));
    p.getNetEngine().startAsServer (0, "test");
    h.prepare (48000.0, 480);
    ASSERT_EQ (p.getSenderId(), 0u);

    // As the audio thread announces a tap-tempo start.
    std::thread audio ([&] { p.sendStartControl(); });
    audio.join();
    EXPECT_NE (p.getSenderId(), 0u);
    EXPECT_TRUE (p.isSettingsSavePending());
    ASSERT_TRUE (qtest::waitFor ([&] { return qtest::countSent (sent, ControlChunkType::Start) == 1; }));
    EXPECT_EQ (sent.sentControls().back().senderId, p.getSenderId());
    // Pumping the message loop lets the pending save run; afterwards the identity file must exist.
    EXPECT_TRUE (qtest::pumpUntil ([&] { return ! p.isSettingsSavePending(); }, 5000));
    EXPECT_TRUE (p.getIdentityFile().existsAsFile());
    p.getNetEngine().stop();
}
