// The audio thread's worst case: the blocks that hand a recorded part over, start a take or a record
// phase, and carry live frames both ways make no heap allocation and free nothing; and the loop store
// behind them clears by mark and keeps a handed-over part readable.
#include "engine/LoopStore.h"
#include "engine/MixerTestSupport.h"
#include "support/AllocationWatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

using qtest::ProcessorHarness;
using Mode = OstinaroProcessor::Mode;

TEST (LoopStore, ClearsByMarkAndKeepsTheLastSideReadable)
{
    LoopStore store;
    ASSERT_TRUE (store.reserve (10000)); // three pages, the last one short
    store.clear();
    for (size_t i = 0; i < 10000; ++i)
        store.write (i, (float) i, -(float) i);
    EXPECT_EQ (store.left (5000), 5000.0f);
    EXPECT_EQ (store.right (9999), -9999.0f);

    // A part across a page boundary and the loop's end, as a part with a read offset would be.
    const auto recorded = store.view (10000);
    std::vector<float> part (2 * 300);
    ASSERT_TRUE (LoopStore::copyInterleaved (recorded, 9900, 300, part.data()));
    for (size_t f = 0; f < 300; ++f)
    {
        const float want = (float) ((9900 + f) % 10000);
        ASSERT_EQ (part[f * 2], want) << f;
        ASSERT_EQ (part[f * 2 + 1], -want) << f;
    }

    // The next record phase: a cleared side; a page written once reads its write and zeros around it.
    store.beginRecordSide();
    EXPECT_EQ (store.left (5000), 0.0f);
    store.write (4100, 1.0f, 2.0f);
    EXPECT_EQ (store.left (4100), 1.0f);
    EXPECT_EQ (store.right (4100), 2.0f);
    EXPECT_EQ (store.left (4099), 0.0f);
    EXPECT_EQ (store.left (8191), 0.0f);
    // ...while the side the last phase recorded is still there for its parts.
    ASSERT_TRUE (LoopStore::copyInterleaved (recorded, 4096, 8, part.data()));
    EXPECT_EQ (part[0], 4096.0f);

    // The phase after that reuses the first side: a copy of the old part is refused, not taken as audio.
    store.beginRecordSide();
    EXPECT_EQ (store.left (5000), 0.0f);
    EXPECT_FALSE (LoopStore::copyInterleaved (recorded, 0, 8, part.data()));

    // Growing keeps nothing (a take start clears anyway) and reads as silence.
    ASSERT_TRUE (store.reserve (20000));
    EXPECT_EQ (store.left (15000), 0.0f);
    EXPECT_TRUE (store.hasRetired());
    store.freeRetired();
    EXPECT_FALSE (store.hasRetired());
}

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 128;
constexpr uint32_t peer = 77;

// A player recording takes of one-bar parts while it streams live and plays a peer's live stream.
struct RealtimeRig
{
    explicit RealtimeRig (int playLoops)
    {
        session = &qtest::installFakeSession (p());
        h.prepare (rate, block);
        p().ensureSenderId();
        p().setBeatsPerBar (4);
        p().setRecordBars (3);
        p().setPlayLoops (playLoops);
        // Strip 0 records the loop; a second strip streams live while the transport runs.
        p().liveMonitorEnabled.store (true);
        p().addMixerStrip();
        p().setMixerStripInputEnabled (1, true);
        p().setMixerStripLiveWhilePlaying (1, true);
        p().setLocalChunkObserverForTesting ([this] (const LoopChunk&) { chunks.fetch_add (1); });
        buffer.setSize (2, block);
    }

    OstinaroProcessor& p() { return h.processor(); }

    // One block of a sine; only processBlock itself is watched. Between blocks, as a host's other threads
    // would, a peer's live frame arrives and the chunk sender finishes.
    void runBlock (bool watch)
    {
        for (int i = 0; i < block; ++i)
        {
            const float v = 0.25f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * (double) (position + i) / rate);
            buffer.setSample (0, i, v);
            buffer.setSample (1, i, v);
        }
        midi.clear();
        if (watch)
        {
            const qtest::AllocationWatch watching;
            p().processBlock (buffer, midi);
        }
        else
        {
            p().processBlock (buffer, midi);
        }
        p().waitForLocalChunksForTesting();
        // In real time the live worker frees the peer frames the blocks hand back long before they fill its
        // ring; here blocks run far faster, and a full ring would leave the frames in the network engine's
        // queue until it overflows.
        if (handBackFreed)
            handBackFreed = qtest::waitFor ([this] { return p().canHandBackLiveChunk(); });
        if ((position / block) % 8 == 0)
        {
            session->deliverLive (qtest::liveChunk (peer, (uint64_t) position, 8 * block, 0.1f));
            ++liveDelivered;
        }
        position += block;
    }

    // Runs blocks until the condition holds (false after a generous limit).
    template <typename Condition>
    bool runUntil (bool watch, Condition&& condition, int limit = 200000)
    {
        for (int i = 0; i < limit; ++i)
        {
            if (condition())
                return true;
            runBlock (watch);
        }
        return condition();
    }

    ProcessorHarness h;
    qtest::RecordingTransport* session = nullptr;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    int64_t position = 0;
    std::atomic<int> chunks { 0 };
    size_t liveDelivered = 0;
    bool handBackFreed = true; // false once the live worker failed to free a handed-back frame in time
};
} // namespace

TEST (RealtimeAudio, HandOversTakeStartsAndLiveFramesNeitherAllocateNorFree)
{
    struct Case
    {
        const char* name;
        int playLoops;
    };
    for (const auto& c : { Case { "continuous takes", 0 }, Case { "takes with a playback pass", 1 } })
    {
        SCOPED_TRACE (c.name);
        RealtimeRig rig (c.playLoops);
        auto& p = rig.p();

        // Warm-up: the first take, its first part and a live frame each way (first uses size what they must).
        rig.session->deliverControl (ControlChunkType::Start, 99);
        ASSERT_TRUE (rig.runUntil (false, [&] { return rig.chunks.load() >= 1 && ! rig.session->sentLive().empty(); }, 20000))
            << rig.chunks.load() << " parts, " << rig.session->sentLive().size() << " live frames, mode " << (int) p.getDisplayMode();

        qtest::AllocationWatch::resetCounts();
        // Watched: the rest of the take, its phase end, the next record phase and its parts.
        const int firstLoop = p.getCurrentLoopIdDisplay();
        ASSERT_TRUE (rig.runUntil (true, [&] { return rig.chunks.load() >= 5; }));
        EXPECT_NE (p.getCurrentLoopIdDisplay(), firstLoop);

        // A new start in the middle of the take: the take start, its count-in and its first parts.
        rig.session->deliverControl (ControlChunkType::Start, 99);
        ASSERT_TRUE (rig.runUntil (true, [&] { return p.getDisplayMode() == Mode::CountIn; }));
        ASSERT_TRUE (rig.runUntil (true, [&] { return p.getDisplayMode() == Mode::Record; }));
        const int before = rig.chunks.load();
        ASSERT_TRUE (rig.runUntil (true, [&] { return rig.chunks.load() >= before + 2; }));

        const auto counts = qtest::AllocationWatch::counts();
        EXPECT_EQ (counts.allocations, 0);
        EXPECT_EQ (counts.frees, 0);
        // The audio thread took every one of the peer's live frames, and frames of its own went out.
        EXPECT_TRUE (rig.handBackFreed);
        EXPECT_GT (rig.liveDelivered, 0u);
        EXPECT_EQ (p.getNetEngine().getIncomingDropCount(), 0u);
        EXPECT_FALSE (rig.session->sentLive().empty());
        // The parts reached the network engine, and its loop thread sends them.
        EXPECT_GE (rig.chunks.load(), 7);
        EXPECT_TRUE (qtest::waitFor ([&] { return ! rig.session->sentChunks().empty(); }));
    }
}

// The rarer moments of a session, one after the other on one player, each watched on its own: what other
// threads do around them (a control arriving, taps on the message thread) is not watched, only the blocks.
TEST (RealtimeAudio, SettingsLongerTakesStopsAndTapStartsNeitherAllocateNorFree)
{
    RealtimeRig rig (1);
    auto& p = rig.p();
    const uint32_t own = p.getSenderId();
    std::atomic<uint32_t> lastPartCount { 0 }, lastFrames { 0 };
    std::atomic<float> lastPeak { 0.0f };
    p.setLocalChunkObserverForTesting ([&] (const LoopChunk& c) {
        float peak = 0.0f;
        for (float v : c.samples)
            peak = std::max (peak, std::abs (v));
        lastPartCount.store (c.partCount);
        lastFrames.store (c.numFrames);
        lastPeak.store (peak);
        rig.chunks.fetch_add (1);
    });

    // Warm-up as in the test above.
    rig.session->deliverControl (ControlChunkType::Start, 99);
    ASSERT_TRUE (rig.runUntil (false, [&] { return rig.chunks.load() >= 1 && ! rig.session->sentLive().empty(); }, 20000));

    const auto presets = p.getCyclic().getPresets();
    ASSERT_GE (presets.size(), 2u);
    const auto otherChart = presets.front().id == p.getCyclicPresetId() ? presets.back().id : presets.front().id;
    const auto ownPeaks = [&] {
        for (const auto& s : p.getCyclicChunkStates())
            if (s.senderId == own)
                for (const auto& peaks : s.chunkPeaks)
                    if (! peaks.empty())
                        return true;
        return false;
    };
    int startsBefore = 0, announced = 0;
    double tap = 100.0;
    const auto tapFour = [&] {
        for (int i = 0; i < 4; ++i, tap += 0.5)
            p.tapTempo();
        tap += 10.0; // the next series starts afresh
        ASSERT_GT (p.getPendingStartSamples(), 0);
        ++announced;
    };

    struct Step
    {
        const char* name;
        std::function<void()> arrive;  // on other threads, before the watched blocks
        std::function<bool()> until;   // the watched blocks run until this holds
        std::function<void()> check;   // the result is the one a block that allocates would give
    };
    const Step steps[] = {
        { "settings for a longer loop, a new chart, players and colours, then a start in the same block",
          [&] {
              ControlChunk settings;
              settings.type = (uint8_t) ControlChunkType::Settings;
              settings.senderId = 99;
              settings.bpm = 90.0;
              settings.beatsPerBar = 4;
              settings.recordBars = 12; // four times the loop the player holds
              settings.playLoops = 1;
              settings.countInBeats = 0;
              settings.cyclicOrder = { 5, 6, 5, 0, (int) own };
              settings.cyclicOffsets = { 0, 3, 6 };
              settings.cyclicColourIds = { 5, 6, (int) own };
              settings.cyclicColourValues = { (int) 0xFF112233u, (int) 0xFF445566u, (int) 0xFF778899u };
              settings.cyclicPresetId = otherChart.toStdString();
              rig.session->deliverControl (settings);
              rig.session->deliverControl (ControlChunkType::Start, 99);
              rig.chunks.store (0);
          },
          [&] { return rig.chunks.load() >= 2; },
          [&] {
              EXPECT_EQ (p.getRecordBars(), 12);
              EXPECT_EQ (p.getCyclicOrder(), (std::vector<uint32_t> { 5, 6, own }));
              EXPECT_EQ (p.getCyclicSlotOffsets(), (std::vector<int> { 0, 3, 6 }));
              EXPECT_EQ (p.getCyclicColourMap().at (6), 0xFF445566u);
              EXPECT_EQ (p.getCyclicColourMap().at (own), 0xFF778899u);
              EXPECT_EQ (p.getCyclicPresetId(), otherChart);
              // The parts of the longer take carry the recorded sine, a bar each.
              const auto bar = 4 * (uint32_t) std::llround (60.0 / p.getBpm() * rate);
              EXPECT_EQ (lastPartCount.load(), 12u);
              EXPECT_EQ (lastFrames.load(), bar);
              EXPECT_NEAR (lastPeak.load(), 0.25f, 0.01f);
          } },
        { "a received stop after parts were sent",
          [&] {
              ASSERT_TRUE (ownPeaks());
              rig.session->deliverControl (ControlChunkType::Stop, 99);
          },
          [&] { return p.getDisplayMode() == Mode::Idle; },
          [&] { EXPECT_FALSE (ownPeaks()); } },
        { "three starts announced by the tap-tempo countdown, one after the other",
          [&] {
              startsBefore = qtest::countSent (*rig.session, ControlChunkType::Start);
              p.setTapClockForTesting ([&] { return tap; });
              tapFour();
          },
          [&] {
              // Tapped again (between the blocks) as each start goes out: the queue behind a start has
              // room for a few before it needs memory, so one start alone proves little.
              const int sent = qtest::countSent (*rig.session, ControlChunkType::Start) - startsBefore;
              if (p.getPendingStartSamples() != 0 || sent < announced)
                  return false;
              if (announced == 3)
                  return true;
              tapFour();
              return false;
          },
          [&] {
              const auto sent = rig.session->sentControls();
              ASSERT_FALSE (sent.empty());
              EXPECT_EQ (sent.back().type, (uint8_t) ControlChunkType::Start);
              EXPECT_EQ (sent.back().senderId, own);
          } },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.name);
        step.arrive();
        qtest::AllocationWatch::resetCounts();
        ASSERT_TRUE (rig.runUntil (true, step.until));
        const auto counts = qtest::AllocationWatch::counts();
        EXPECT_EQ (counts.allocations, 0);
        EXPECT_EQ (counts.frees, 0);
        step.check();
    }
}
