/*
 * Drives the processor block by block through whole takes and checks count-in, recording, the
 * hand-over of finished parts, playback, repeats, stops and out-of-range settings at exact sample
 * positions. TakeRig feeds seeded noise or silence and keeps the input, the output, the mode after
 * each block and the parts handed to the network engine. Since input and output are stored sample
 * by sample, a test can trace a part or a playback pass back to the input it came from. Controls
 * go in through a fake session before run(), and the next block acts on them.
 */
#include "engine/EngineTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using qtest::ProcessorHarness;
using Mode = OstinaroProcessor::Mode;

namespace
{
constexpr double rate = 48000.0;
// The rig sets neither tempo nor meter, so the expected sizes count on the processor already
// running at 120 BPM with 8 beats per bar.
constexpr int samplesPerBeat = 24000;     // 120 BPM at 48 kHz
constexpr int samplesPerBar = 8 * 24000;  // 8 beats per bar

// Drives a processor and keeps what went in and out, the mode at the end of every block and the chunks
// handed to the network engine together with the first sample of the block that handed them over.
struct TakeRig
{
    struct SentChunk
    {
        LoopChunk chunk;
        int64_t blockStart = 0;
    };
    struct BlockInfo
    {
        int64_t start = 0;
        Mode mode = Mode::Idle;
    };

    explicit TakeRig (int blockSize)
    {
        fake = &qtest::installFakeSession (p(), false);
        h.prepare (rate, blockSize);
        p().ensureSenderId();
        // The observer captures this, so a rig has to stay where it was built. Each chunk is
        // copied together with the start of the block being processed at that moment.
        p().setLocalChunkObserverForTesting ([this] (const LoopChunk& c) { chunks.push_back ({ c, currentBlock }); });
    }

    OstinaroProcessor& p() { return h.processor(); }

    // Sender 99 stands for another player. The control only waits here; nothing happens in the
    // transport until the next block runs.
    void receive (ControlChunkType type) { fake->deliverControl (type, 99); }

    void run (int64_t samples)
    {
        h.process (samples, [this] (juce::AudioBuffer<float>& b, int64_t start) {
            // Set while the input is being filled, before the block is processed, so a chunk
            // handed over during the block is tagged with that block's start.
            currentBlock = start;
            for (int i = 0; i < b.getNumSamples(); ++i)
            {
                const int64_t n = start + i;
                const bool on = inputOn (n);
                // Noise between -0.8 and 0.8 makes neighbouring samples differ, so a loop or chunk
                // shifted by a single sample fails the comparison. A constant or a slow wave could
                // hide such a shift.
                const float l = on ? random.nextFloat() * 1.6f - 0.8f : 0.0f;
                const float r = on ? random.nextFloat() * 1.6f - 0.8f : 0.0f;
                b.setSample (0, i, l);
                b.setSample (1, i, r);
                inL.push_back (l);
                inR.push_back (r);
            } }, [this] (const juce::AudioBuffer<float>& b, int64_t start) {
            for (int i = 0; i < b.getNumSamples(); ++i)
            {
                outL.push_back (b.getSample (0, i));
                outR.push_back (b.getSample (1, i));
            }
            blocks.push_back ({ start, p().getDisplayMode() });
        });
    }

    // First sample of the first block whose end found the transport in this mode (-1 if none).
    int64_t firstBlockIn (Mode m, int64_t from = 0) const
    {
        for (const auto& b : blocks)
            if (b.start >= from && b.mode == m)
                return b.start;
        return -1;
    }

    std::vector<SentChunk> chunksOfLoop (uint32_t loopId) const
    {
        std::vector<SentChunk> out;
        for (const auto& c : chunks)
            if (c.chunk.loopId == loopId)
                out.push_back (c);
        return out;
    }

    ProcessorHarness h;
    qtest::RecordingTransport* fake = nullptr;
    std::function<bool (int64_t)> inputOn = [] (int64_t) { return true; };
    juce::Random random { 7 };
    int64_t currentBlock = 0;
    // Filled from sample 0 without gaps, so the index is the absolute sample number. The tests
    // rely on this when they look up inL[recordStart + i].
    std::vector<float> inL, inR, outL, outR;
    std::vector<BlockInfo> blocks;
    std::vector<SentChunk> chunks;
};

struct Burst
{
    int64_t start = 0;   // the sample of phase 0 (its value is sin 0 = 0)
    int64_t length = 0;
    double frequency = 0.0;
};

// Finds the clicks in a signal that is silent between them.
std::vector<Burst> findBursts (const std::vector<float>& x, int64_t from, int64_t to)
{
    std::vector<Burst> out;
    int64_t i = from;
    while (i < to)
    {
        if (x[(size_t) i] == 0.0f)
        {
            ++i;
            continue;
        }
        const int64_t first = i;
        int64_t last = i;
        int crossings = 0;
        // A click ends only after 50 samples without a non-zero one. At 2600 Hz a half wave is
        // about 9 samples, so a zero inside the sine does not split a click in two.
        while (i < to && i - last < 50)
        {
            if (x[(size_t) i] != 0.0f)
            {
                // The sign is compared with the last non-zero sample, not the previous one, so a
                // sample that is exactly zero neither hides a crossing nor counts as one.
                if (i > first && (x[(size_t) i] > 0.0f) != (x[(size_t) last] > 0.0f))
                    ++crossings;
                last = i;
            }
            ++i;
        }
        Burst b;
        // Phase 0 of the sine is a zero sample and looks like silence, so the click really begins
        // one sample before the first non-zero one.
        b.start = first - 1;
        b.length = last - b.start + 1;
        // Two crossings make one period. A 480-sample click at 2600 Hz has 51 crossings over 478
        // samples, which gives about 2561 Hz; one crossing more or less is worth about 50 Hz,
        // hence the tolerance of 60 Hz in the test.
        b.frequency = crossings / 2.0 / ((double) (last - first) / rate);
        out.push_back (b);
    }
    return out;
}
} // namespace

//==================================================================================================
TEST (Take, CountInClicksAndRecordStartFollowTheBlockGrid)
{
    struct Case
    {
        int block, countIn;
        int64_t recordStart;
    };
    // Recording starts with the first block that begins strictly after the count-in. Four beats
    // are 96000 samples: with blocks of 512 the next block start is 96256, while with blocks of
    // 480 a block starts exactly at 96000 and still counts in, so recording starts at 96480.
    // Without a count-in the first block is still Count-In and the second one records.
    for (const auto& c : { Case { 512, 4, 96256 }, Case { 480, 4, 96480 }, Case { 512, 0, 512 }, Case { 480, 0, 480 } })
    {
        SCOPED_TRACE (testing::Message() << "block " << c.block << ", count-in " << c.countIn);
        TakeRig rig (c.block);
        // Silent input leaves only the clicks in the output; findBursts needs exact zeros between
        // them.
        rig.inputOn = [] (int64_t) { return false; };
        rig.p().setCountInBeats (c.countIn);
        rig.receive (ControlChunkType::Start);
        rig.run (c.recordStart + 2 * samplesPerBeat);

        EXPECT_EQ (rig.blocks.front().mode, Mode::CountIn);
        EXPECT_EQ (rig.firstBlockIn (Mode::Record), c.recordStart);

        const auto bursts = findBursts (rig.outL, 0, (int64_t) rig.outL.size());
        // Count-in: the first click at the block after the take start, then one on every beat
        // boundary while the mode is Count-In; 2600 Hz, 10 ms.
        std::vector<int64_t> expected { c.block };
        // With blocks of 512 and four beats this adds 23999, 47999, 71999 and 95999, all below
        // 96256. Without a count-in 23999 is already past the record start, so nothing is added.
        for (int beat = 1; (int64_t) beat * samplesPerBeat - 1 < c.recordStart; ++beat)
            expected.push_back ((int64_t) beat * samplesPerBeat - 1);
        // Recording restarts the beat clock: the next click is the second beat of the bar, 2000 Hz, 15 ms.
        expected.push_back (c.recordStart + samplesPerBeat - 1);
        if (c.countIn == 0)
            expected.erase (expected.begin() + 1, expected.end() - 1);

        // More bursts than expected are allowed, because the run reaches the following beat, where
        // another click may begin. Fewer must stop the test, since the loop below indexes by
        // expected click.
        ASSERT_GE (bursts.size(), expected.size());
        for (size_t k = 0; k < expected.size(); ++k)
        {
            SCOPED_TRACE (testing::Message() << "click " << k);
            EXPECT_NEAR ((double) bursts[k].start, (double) expected[k], 1.0);
            const bool countInClick = k + 1 < expected.size();
            EXPECT_EQ (bursts[k].length, countInClick ? 480 : 720);
            EXPECT_NEAR (bursts[k].frequency, countInClick ? 2600.0 : 2000.0, 60.0);
        }
    }
}

TEST (Take, ChunksLeaveInOrderAsSoonAsComplete)
{
    struct Case
    {
        int bars, chunkBars;
        std::vector<int> sizes;
    };
    // The last chunk takes what is left: three bars in chunks of two give two bars and then one. A
    // chunk size longer than the take gives a single chunk with the whole take.
    const std::vector<Case> cases {
        { 4, 1, { 192000, 192000, 192000, 192000 } },
        { 3, 2, { 384000, 192000 } },
        { 3, 4, { 576000 } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.bars << " bars, chunk " << c.chunkBars);
        TakeRig rig (512);
        rig.p().setRecordBars (c.bars);
        rig.p().setPlayLoops (1);
        rig.p().getCyclic().chunkBars = c.chunkBars;
        rig.receive (ControlChunkType::Start);
        const int64_t loop = (int64_t) c.bars * samplesPerBar;
        rig.run (512 + loop + 1024);

        const int64_t recordStart = rig.firstBlockIn (Mode::Record);
        ASSERT_EQ (recordStart, 512);
        const auto sent = rig.chunksOfLoop (0);
        ASSERT_EQ (sent.size(), c.sizes.size());
        int64_t offset = 0;
        for (size_t k = 0; k < sent.size(); ++k)
        {
            const auto& chunk = sent[k].chunk;
            EXPECT_EQ (chunk.part, (uint32_t) k);
            EXPECT_EQ (chunk.partCount, (uint32_t) c.sizes.size());
            EXPECT_EQ (chunk.loopId, 0u);
            EXPECT_EQ (chunk.senderId, rig.p().getSenderId());
            EXPECT_EQ (chunk.sampleRate, 48000u);
            EXPECT_EQ (chunk.channels, 2u);
            EXPECT_EQ (chunk.codec, (uint32_t) LoopChunkCodec::Pcm);
            // Every part carries the start of the take, not its own start; its place within the
            // take follows from the part number.
            EXPECT_EQ (chunk.startSample, (uint64_t) recordStart);
            ASSERT_EQ (chunk.numFrames, (uint32_t) c.sizes[k]);
            ASSERT_EQ (chunk.samples.size(), (size_t) c.sizes[k] * 2);

            // Handed over in the block that wrote its last sample.
            const int64_t lastSample = recordStart + offset + c.sizes[k] - 1;
            // Integer division rounds down to the block's start. The first one-bar chunk ends on
            // sample 512 + 192000 - 1 = 192511, which lies in the block starting at 192000.
            EXPECT_EQ (sent[k].blockStart, lastSample / 512 * 512);

            bool same = true;
            for (int i = 0; i < c.sizes[k] && same; ++i)
                same = chunk.samples[(size_t) i * 2] == rig.inL[(size_t) (recordStart + offset + i)]
                       && chunk.samples[(size_t) i * 2 + 1] == rig.inR[(size_t) (recordStart + offset + i)];
            EXPECT_TRUE (same) << "chunk " << k << " holds the input";
            offset += c.sizes[k];
        }
    }
}

TEST (Take, PlaybackRepeatsThenRecordsAgainOnAnUnbrokenGrid)
{
    TakeRig rig (512);
    rig.p().setClickEnabled (false);
    rig.p().setPlayLoops (2);
    const int64_t loop = samplesPerBar;
    const int64_t recordStart = 512;
    // The input goes silent when the record phase ends, so during playback the output holds the
    // loop alone, with no live input mixed in.
    rig.inputOn = [=] (int64_t n) { return n < recordStart + loop; };
    rig.receive (ControlChunkType::Start);
    rig.run (recordStart + 4 * loop + 4096);

    ASSERT_EQ (rig.firstBlockIn (Mode::Record), recordStart);
    const auto first = rig.chunksOfLoop (0);
    ASSERT_EQ (first.size(), 1u);

    // The record phase ends on sample recordStart + loop; playback reads the loop from the next one.
    const int64_t phaseEnd = recordStart + loop;
    for (int pass = 0; pass < 2; ++pass)
    {
        bool same = true;
        int64_t firstDifference = -1;
        for (int64_t j = 0; j < loop && same; ++j)
        {
            const auto n = (size_t) (phaseEnd + 1 + pass * loop + j);
            // The output passes through tanh, so the recorded input has to be shaped the same way
            // before it is compared.
            same = std::abs (rig.outL[n] - std::tanh (rig.inL[(size_t) (recordStart + j)])) < 1e-6f
                   && std::abs (rig.outR[n] - std::tanh (rig.inR[(size_t) (recordStart + j)])) < 1e-6f;
            if (! same)
                firstDifference = j;
        }
        EXPECT_TRUE (same) << "pass " << pass << " differs at loop sample " << firstDifference;
    }

    // After two passes the next take records at once, three loops after the first, with the next id.
    const auto second = rig.chunksOfLoop (1);
    ASSERT_EQ (second.size(), 1u);
    // One record phase and two passes make three loops: 512 + 3 * 192000 = 576512.
    EXPECT_EQ (second[0].chunk.startSample, (uint64_t) (recordStart + 3 * loop));
    EXPECT_EQ ((second[0].chunk.startSample - first[0].chunk.startSample) % (uint64_t) samplesPerBar, 0u);
    EXPECT_EQ (rig.p().getCurrentLoopIdDisplay(), 1);
}

TEST (Take, PlayLoopsZeroRecordsBackToBackAndStopRestartsTheIds)
{
    TakeRig rig (512);
    rig.p().setPlayLoops (0);
    const int64_t loop = samplesPerBar;
    rig.receive (ControlChunkType::Start);
    rig.run (512 + 3 * loop + 1024);

    for (uint32_t id = 0; id < 3; ++id)
    {
        const auto sent = rig.chunksOfLoop (id);
        ASSERT_EQ (sent.size(), 1u) << "take " << id;
        EXPECT_EQ (sent[0].chunk.startSample, (uint64_t) (512 + id * loop));
    }
    for (const auto& b : rig.blocks)
        EXPECT_NE (b.mode, Mode::Playback);

    // Stop (the local fallback stops at once), then a start: the take is numbered from 0 again.
    rig.p().sendStopControl();
    rig.run (512);
    EXPECT_EQ (rig.p().getDisplayMode(), Mode::Idle);
    EXPECT_FALSE (rig.p().isTransportActive());
    EXPECT_EQ (rig.p().getCurrentLoopIdDisplay(), 0);
    // Dropped so that front() below is a chunk of the new take and not one from before the stop.
    rig.chunks.clear();
    rig.receive (ControlChunkType::Start);
    rig.run (512 + loop + 1024);
    ASSERT_FALSE (rig.chunks.empty());
    EXPECT_EQ (rig.chunks.front().chunk.loopId, 0u);
}

TEST (Take, StartAndStopInOneBlockStartNothing)
{
    TakeRig rig (512);
    // Both controls are waiting when the first block begins, and the later stop has to win without
    // a single block of Count-In.
    rig.receive (ControlChunkType::Start);
    rig.receive (ControlChunkType::Stop);
    rig.run (4096);
    for (const auto& b : rig.blocks)
        EXPECT_EQ (b.mode, Mode::Idle);
}

TEST (Take, AStartControlBeginsTheTakeInTheBlockItArrivesIn)
{
    TakeRig rig (512);
    rig.run (1024);
    rig.receive (ControlChunkType::Start);
    rig.run (512);
    EXPECT_EQ (rig.blocks.back().mode, Mode::CountIn);
    EXPECT_EQ (rig.p().getPlayModeLabel(), "Count-In");
    EXPECT_EQ (rig.p().samplePosition.load(), 512); // the clock restarted at the block's first sample
}

TEST (Take, OwnStartBeginsOnlyWhenItComesBack)
{
    ProcessorHarness h;
    auto& fake = qtest::installFakeSession (h.processor(), true);
    h.prepare (rate, 512);
    h.processor().sendStartControl();
    // The start leaves asynchronously, so the block may only run once the session has seen it go
    // out.
    ASSERT_TRUE (qtest::waitFor ([&] { return qtest::countSent (fake, ControlChunkType::Start) == 1; }));
    h.process (512, qtest::silence());
    EXPECT_EQ (h.processor().getDisplayMode(), Mode::CountIn);
}

//==================================================================================================
TEST (Take, WithALoopSyncOffsetTheLastChunkLeavesAfterTheTailRewroteIt)
{
    TakeRig rig (512);
    rig.p().loopSyncOffsetMs = 10; // 480 samples
    rig.p().setRecordBars (2);
    rig.p().setPlayLoops (1);
    const int64_t loop = 2 * samplesPerBar;
    const int64_t recordStart = 512;
    const int64_t phaseEnd = recordStart + loop;
    rig.receive (ControlChunkType::Start);
    rig.run (phaseEnd + 4096);

    const auto sent = rig.chunksOfLoop (0);
    ASSERT_EQ (sent.size(), 2u);
    // The first chunk leaves while recording, as soon as it is complete.
    EXPECT_LT (sent[0].blockStart, phaseEnd);
    // The last one waits for the 480-sample tail after the record phase.
    EXPECT_EQ (sent[1].blockStart, (phaseEnd + 480) / 512 * 512);

    // Its end holds the input that arrived after the phase (what this player's loop plays), not the
    // input from the start of the take.
    const auto& last = sent[1].chunk;
    const int64_t chunkStart = samplesPerBar;
    bool same = true;
    for (int64_t j = 0; j < samplesPerBar && same; ++j)
    {
        const int64_t loopPos = chunkStart + j;
        // The offset moves the input 480 samples earlier in the loop. Loop position 383519 takes
        // input sample 384511, the last one before phaseEnd; position 383520 is the first of the
        // tail and takes 384513. Sample 384512, on which the phase ends, is in neither part.
        const int64_t source = loopPos < loop - 480 ? recordStart + loopPos + 480 : phaseEnd + 1 + (loopPos - (loop - 480));
        same = last.samples[(size_t) j * 2] == rig.inL[(size_t) source] && last.samples[(size_t) j * 2 + 1] == rig.inR[(size_t) source];
    }
    EXPECT_TRUE (same);
}

TEST (Take, HostileSettingsNeitherCrashNorAllocateGigabytes)
{
    // Reads the resident page count, the second field, and assumes pages of 4096 bytes. Where the
    // file cannot be opened or parsed the result is 0.
    const auto residentBytes = [] {
        long pages = 0, resident = 0;
        if (auto* f = std::fopen ("/proc/self/statm", "r"))
        {
            if (std::fscanf (f, "%ld %ld", &pages, &resident) != 2)
                resident = 0;
            std::fclose (f);
        }
        return (int64_t) resident * 4096;
    };

    TakeRig rig (512);
    // One block runs first, so memory the processor takes on first use is part of the baseline.
    rig.run (512);
    const auto before = residentBytes();

    ControlChunk hostile;
    hostile.senderId = 66;
    hostile.type = (uint8_t) ControlChunkType::Settings;
    // Each value is accepted as a setting, but together they ask for 512 * 16 beats of 96000
    // samples, about 786 million stereo frames or 6 GB of floats. The take has to be refused
    // before such a loop is allocated.
    hostile.bpm = 30.0;
    hostile.beatsPerBar = 16;
    hostile.recordBars = 512;
    hostile.playLoops = 8;
    hostile.countInBeats = 32;
    rig.fake->deliverControl (hostile);
    rig.receive (ControlChunkType::Start);
    rig.run (48000);

    EXPECT_EQ (rig.p().getRecordBars(), 512);
    EXPECT_EQ (rig.p().getDisplayMode(), Mode::Idle);
    EXPECT_FALSE (rig.p().isTransportActive());
    EXPECT_TRUE (rig.p().getTransportStatusText().contains ("Take not started")) << rig.p().getTransportStatusText();
    EXPECT_LT (residentBytes() - before, (int64_t) 200 * 1024 * 1024);

    // Settings that fit start normally again and clear the status.
    rig.p().setRecordBars (1);
    rig.p().setBeatsPerBar (8);
    rig.p().setBpm (120.0);
    rig.p().setCountInBeats (0);
    rig.receive (ControlChunkType::Start);
    rig.run (1024);
    EXPECT_TRUE (rig.p().isTransportActive());
    EXPECT_TRUE (rig.p().getTransportStatusText().isEmpty());

    // Non-finite and absurd values from a peer change nothing that matters.
    hostile.bpm = std::nan ("");
    hostile.beatsPerBar = std::numeric_limits<int>::max();
    hostile.recordBars = std::numeric_limits<int>::min();
    rig.fake->deliverControl (hostile);
    rig.run (512);
    EXPECT_DOUBLE_EQ (rig.p().getBpm(), 120.0);
    // Integers beyond the range are clamped, so the meter goes from 8 to 16, whereas a NaN tempo
    // is ignored and 120 stays.
    EXPECT_EQ (rig.p().getBeatsPerBar(), 16);
    EXPECT_EQ (rig.p().getRecordBars(), 1);
}

TEST (Take, BlocksWithoutChannelsOrSamplesKeepTime)
{
    TakeRig rig (512);
    // A count-in of 96000 samples outlasts the few blocks below, so the mode can be checked at the
    // end without a phase change in between.
    rig.p().setCountInBeats (4);
    rig.receive (ControlChunkType::Start);
    rig.run (512);
    const auto position = rig.p().samplePosition.load();

    juce::MidiBuffer midi;
    // Time advances by the sample count even when there is no channel to write to; the empty
    // buffer after it must not move the clock at all.
    juce::AudioBuffer<float> noChannels (0, 512);
    rig.p().processBlock (noChannels, midi);
    EXPECT_EQ (rig.p().samplePosition.load(), position + 512);

    juce::AudioBuffer<float> noSamples (2, 0);
    rig.p().processBlock (noSamples, midi);
    EXPECT_EQ (rig.p().samplePosition.load(), position + 512);

    juce::AudioBuffer<float> mono (1, 512);
    mono.clear();
    rig.p().processBlock (mono, midi);
    EXPECT_EQ (rig.p().samplePosition.load(), position + 1024);

    // A block larger than prepared is served whole.
    juce::AudioBuffer<float> large (2, 2000);
    large.clear();
    rig.p().processBlock (large, midi);
    EXPECT_EQ (rig.p().samplePosition.load(), position + 3024);
    EXPECT_EQ (rig.p().getDisplayMode(), Mode::CountIn);
}
