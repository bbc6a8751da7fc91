// Remote loops on the song grid, published directly (no network).
#include "engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using Mode = OstinaroProcessor::Mode;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 480;
constexpr int64_t bar = 192000;  // 8 beats at 120 BPM
constexpr int64_t cycle = 4 * bar; // four song bars
constexpr uint32_t remoteSender = 77;

struct RemoteRig
{
    explicit RemoteRig (int playLoops = 0)
    {
        fake = &qtest::installFakeSession (p(), false);
        p().setClickEnabled (false);
        p().setRecordBars (4);
        p().setPlayLoops (playLoops);
        p().setCyclicChunkBars (1);
        h.prepare (rate, block);
        p().ensureSenderId();
    }

    OstinaroProcessor& p() { return h.processor(); }

    // Files one mono part of constant value as the ingest would, and publishes the map.
    void publishPart (uint32_t part, uint16_t slot, float value, uint32_t partCount = 4)
    {
        auto& rl = (*p().getRemoteLoopsForWrite())[remoteSender];
        rl.senderId = remoteSender;
        rl.channels = 1;
        if (rl.partCount != partCount)
        {
            rl.partCount = partCount;
            rl.partAudio.assign (partCount, nullptr);
            rl.partFrames.assign (partCount, 0);
            rl.partPresent.assign (partCount, false);
            rl.partSlots.assign (partCount, 0);
        }
        auto audio = std::make_shared<OstinaroProcessor::RemotePart>();
        audio->samples.assign ((size_t) bar, value);
        rl.partAudio[part] = audio;
        rl.partFrames[part] = (uint32_t) bar;
        rl.partPresent[part] = true;
        rl.partSlots[part] = slot;
        p().publishRemoteLoopsSnapshot();
    }

    void startTake()
    {
        ControlChunk start;
        start.senderId = 5;
        start.type = (uint8_t) ControlChunkType::Start;
        fake->deliverControl (start);
    }

    void run (int64_t samples)
    {
        h.process (samples, qtest::silence(), [this] (const juce::AudioBuffer<float>& b, int64_t start) {
            for (int i = 0; i < b.getNumSamples(); ++i)
            {
                outL.push_back (b.getSample (0, i));
                outR.push_back (b.getSample (1, i));
            }
            modes.push_back ({ start, p().getDisplayMode() });
        });
    }

    // First sample of the first block that ended in Record: the record phase began at its start.
    int64_t recordStart() const
    {
        for (const auto& [start, m] : modes)
            if (m == Mode::Record)
                return start;
        return -1;
    }

    qtest::ProcessorHarness h;
    qtest::RecordingTransport* fake = nullptr;
    std::vector<float> outL, outR;
    std::vector<std::pair<int64_t, Mode>> modes;
};

// Samples of [from, to) where the output is not `expected` inside [onFrom, onTo) of each cycle or not 0 outside.
int64_t mismatches (const RemoteRig& rig, int64_t origin, int64_t from, int64_t to, int64_t onFrom, int64_t onTo, float expected)
{
    int64_t bad = 0;
    for (int64_t n = from; n < to; ++n)
    {
        const int64_t inCycle = (n - origin) % cycle;
        const float want = inCycle >= onFrom && inCycle < onTo ? expected : 0.0f;
        if (std::abs (rig.outL[(size_t) n] - want) > 1.0e-6f || std::abs (rig.outR[(size_t) n] - want) > 1.0e-6f)
            ++bad;
    }
    return bad;
}
} // namespace

TEST (RemotePlayback, SlotTwoPartSoundsOnTheThirdBarOfEveryCycle)
{
    RemoteRig rig;
    rig.publishPart (2, 2, 0.5f);
    rig.startTake();
    rig.run (block * 4 + 2 * cycle);

    const int64_t r = rig.recordStart();
    ASSERT_GE (r, 0);
    const float level = std::tanh (0.5f);
    EXPECT_EQ (mismatches (rig, r, r, r + 2 * cycle, 2 * bar, 3 * bar, level), 0);
    // The edges exactly: the last silent sample before the bar and the first after it.
    EXPECT_EQ (rig.outL[(size_t) (r + 2 * bar - 1)], 0.0f);
    EXPECT_FLOAT_EQ (rig.outL[(size_t) (r + 2 * bar)], level);
    EXPECT_FLOAT_EQ (rig.outL[(size_t) (r + 3 * bar - 1)], level);
    EXPECT_EQ (rig.outL[(size_t) (r + 3 * bar)], 0.0f);
}

TEST (RemotePlayback, OwnSlotOffsetMovesThePartABarEarlier)
{
    RemoteRig rig;
    rig.p().setCyclicOrder ({ rig.p().getSenderId() });
    rig.p().setCyclicSlotOffset (0, 1);
    rig.publishPart (2, 2, 0.5f);
    rig.startTake();
    rig.run (block * 4 + 2 * cycle);

    const int64_t r = rig.recordStart();
    ASSERT_GE (r, 0);
    EXPECT_EQ (mismatches (rig, r, r, r + 2 * cycle, 1 * bar, 2 * bar, std::tanh (0.5f)), 0);
}

TEST (RemotePlayback, IdleIsSilentWithAFullSnapshot)
{
    RemoteRig rig;
    for (uint32_t part = 0; part < 4; ++part)
        rig.publishPart (part, (uint16_t) part, 0.5f);
    rig.run (cycle);
    for (size_t n = 0; n < rig.outL.size(); ++n)
        ASSERT_EQ (rig.outL[n], 0.0f) << n;
    EXPECT_EQ (rig.recordStart(), -1);
}

TEST (RemotePlayback, AutomaticRepeatRecordPlaysTheHeldSnapshot)
{
    RemoteRig rig (1);
    rig.publishPart (2, 2, 0.5f);
    rig.startTake();
    rig.run (block * 4);
    const int64_t r = rig.recordStart();
    ASSERT_GE (r, 0);

    // Record, then one playback pass; a little into the automatic repeat's Record a new take's part arrives.
    rig.run (r + 2 * cycle + 10 * block - (int64_t) rig.outL.size());
    rig.publishPart (2, 2, 0.25f);
    // The rest of that Record, and the Playback after it.
    rig.run (r + 4 * cycle - (int64_t) rig.outL.size());

    const float held = std::tanh (0.5f);
    const float fresh = std::tanh (0.25f);
    EXPECT_EQ (mismatches (rig, r, r, r + 2 * cycle, 2 * bar, 3 * bar, held), 0);             // first record and pass
    EXPECT_EQ (mismatches (rig, r, r + 2 * cycle, r + 3 * cycle, 2 * bar, 3 * bar, held), 0); // repeat's Record: held
    EXPECT_EQ (mismatches (rig, r, r + 3 * cycle, r + 4 * cycle, 2 * bar, 3 * bar, fresh), 0); // Playback: the new part
}

TEST (RemotePlayback, StopSilencesAtOnceAndTheNextTickStartsANewMap)
{
    RemoteRig rig;
    rig.publishPart (2, 2, 0.5f);
    rig.startTake();
    rig.run (block * 4 + 2 * bar + block);
    const int64_t r = rig.recordStart();
    ASSERT_EQ (rig.outL.back(), std::tanh (0.5f));

    ControlChunk stop;
    stop.type = (uint8_t) ControlChunkType::Stop;
    rig.fake->deliverControl (stop);
    rig.startTake();
    const auto before = (int64_t) rig.outL.size();
    rig.run (block * 2);
    // Stopped and started again in later blocks: the new take's grid has no remote loop at all.
    juce::ignoreUnused (r);
    for (int64_t n = before; n < (int64_t) rig.outL.size(); ++n)
        ASSERT_EQ (rig.outL[(size_t) n], 0.0f);
    auto published = rig.p().getPublishedRemoteLoops();
    ASSERT_NE (published, nullptr);
    EXPECT_TRUE (published->empty());

    qtest::pumpMessages (100); // the timer replaces the writable map
    rig.publishPart (0, 0, 0.5f, 2);
    const auto map = rig.p().getPublishedRemoteLoops();
    ASSERT_NE (map, nullptr);
    ASSERT_EQ (map->count (remoteSender), 1u);
    EXPECT_EQ (map->at (remoteSender).partCount, 2u);
    EXPECT_FALSE (map->at (remoteSender).partPresent[1]); // nothing kept from before the stop
}

TEST (RemotePlayback, PublishingSharesUnchangedPartsAndKeepsTheOldSnapshotIntact)
{
    RemoteRig rig;
    rig.publishPart (0, 0, 0.5f);
    rig.publishPart (1, 1, 0.25f);
    const auto first = rig.p().getPublishedRemoteLoops();
    rig.publishPart (1, 1, 0.75f);
    const auto second = rig.p().getPublishedRemoteLoops();
    ASSERT_NE (first, second);
    // Part 0 was not touched: both snapshots hold the same audio, not a copy of it.
    EXPECT_EQ (first->at (remoteSender).partAudio[0], second->at (remoteSender).partAudio[0]);
    EXPECT_EQ (first->at (remoteSender).partAudio[1]->samples[0], 0.25f);
    EXPECT_EQ (second->at (remoteSender).partAudio[1]->samples[0], 0.75f);
}
