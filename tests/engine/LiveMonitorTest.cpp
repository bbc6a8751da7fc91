/*
 * Tests live streaming between players in both directions through a fake session. For sending,
 * input is processed and the frames that reach the transport are examined; for receiving, chunks
 * are delivered to the transport and the next processed blocks are compared with the expected
 * levels. Each case uses a fresh rig with click and input monitoring off, so leftover streams
 * cannot disturb it. Received chunks carry a constant level, so one number describes a whole
 * block, passed through tanh because the mix saturates.
 */
#include "engine/MixerTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using qtest::ProcessorHarness;

namespace
{
constexpr double monitorRate = 48000.0;
// 480 samples at 48 kHz are 10 ms, and most delivered chunks are exactly one block long.
constexpr int monitorBlock = 480;
constexpr uint32_t peer = 77;

// A stopped player whose strip 0 streams live; no monitor, so the output holds only the live streams.
struct LiveRig
{
    LiveRig()
    {
        // The engine owns the transport; this pointer is only for delivering and inspecting, and
        // is good while the rig lives.
        session = &qtest::installFakeSession (p());
        h.prepare (monitorRate, monitorBlock);
        // Makes sure an own sender id exists, which the tests compare with sent frames and use for
        // chunks that seem to come from this player.
        p().ensureSenderId();
        p().setClickEnabled (false);
        p().setMixerStripInputEnabled (0, false);
    }
    OstinaroProcessor& p() { return h.processor(); }

    // Processes one block and returns its left channel.
    std::vector<float> runBlock()
    {
        std::vector<float> out;
        // The buffer is only lent to the callback, so its samples are copied out. One block is
        // processed, so the callback's data is the whole result.
        h.process (monitorBlock, qtest::silence(), [&] (const juce::AudioBuffer<float>& b, int64_t) {
            out.assign (b.getReadPointer (0), b.getReadPointer (0) + b.getNumSamples());
        });
        return out;
    }

    ProcessorHarness h;
    qtest::RecordingTransport* session = nullptr;
};

// True if each sample lies within 0.00001 of the wanted level; an empty vector also passes.
bool allNear (const std::vector<float>& v, float want)
{
    for (float x : v)
        if (std::abs (x - want) > 1e-5f)
            return false;
    return true;
}
} // namespace

TEST (LiveMonitor, FrameLengthsFollowTheSetting)
{
    struct Case
    {
        int ms;
        uint32_t frames;
    };
    // At 48 kHz, 60 ms would be 2880 frames but gives 1920, and 100 ms would be 4800 but gives
    // 3840. 160 ms is exactly 7680, while 1000 ms is held at 15360, which is 320 ms.
    for (const auto& c : { Case { 60, 1920 }, Case { 100, 3840 }, Case { 1000, 15360 }, Case { 160, 7680 } })
    {
        SCOPED_TRACE (c.ms);
        LiveRig rig;
        auto& p = rig.p();
        p.liveMonitorChunkMs.store (c.ms);
        p.liveMonitorEnabled.store (true);
        p.setMixerStripSendLive (0, true);
        // Frame by frame, so that the engine's short send queue (two frames) never overflows.
        int64_t done = 0;
        const auto input = qtest::sine (440.0, monitorRate, 0.25f);
        for (size_t want = 1; want <= 2; ++want)
        {
            const int64_t until = (int64_t) want * c.frames;
            // Rounds the remaining frames up to whole blocks: for 1920 this is (1920 + 479) / 480
            // = 4 blocks. The lengths in the table are all multiples of 480, so nothing is
            // processed beyond the frame.
            const int64_t n = ((until - done + monitorBlock - 1) / monitorBlock) * monitorBlock;
            rig.h.process (n, input);
            done += n;
            // Frames reach the transport on another thread. Waiting for each one before processing
            // more is what keeps the queue short.
            ASSERT_TRUE (qtest::waitFor ([&] { return rig.session->sentLive().size() >= want; }));
        }
        const auto sent = rig.session->sentLive();
        EXPECT_EQ (sent[0].numFrames, c.frames);
        EXPECT_EQ (sent[0].startSample, 0u);
        // Positions count sample frames, not interleaved values, so the second frame starts
        // exactly one frame length after the first.
        EXPECT_EQ (sent[1].startSample, (uint64_t) c.frames);
        EXPECT_EQ (sent[0].channels, 2u);
        EXPECT_EQ (sent[0].sampleRate, 48000u);
        EXPECT_EQ (sent[0].senderId, p.getSenderId());
        EXPECT_EQ (sent[0].samples.size(), (size_t) c.frames * 2);
        // The frame is the live-send bus: the input sine, sample for sample.
        EXPECT_NEAR (sent[0].samples[2 * 100], 0.25f * std::sin (2.0 * juce::MathConstants<double>::pi * 440.0 * 100 / monitorRate), 1e-4);
    }
}

TEST (LiveMonitor, NothingIsSentWhileOff)
{
    LiveRig rig;
    rig.p().setMixerStripSendLive (0, true); // the live monitor itself stays off
    // A full second is longer than the longest frame tested above, so a frame would have filled up
    // if sending were on.
    rig.h.process (48000, qtest::sine (440.0, monitorRate));
    EXPECT_FALSE (rig.p().isLiveSendActive());
    // Sending is asynchronous, so a wrongly queued frame gets time to arrive before the list is
    // checked.
    std::this_thread::sleep_for (std::chrono::milliseconds (20));
    EXPECT_TRUE (rig.session->sentLive().empty());
}

TEST (LiveMonitor, JitterQueuePlaysInOrderSkipsMissingAndPlaysLateAfter)
{
    // A different level for each chunk, 0.1, 0.2 and 0.3, so the output tells which one is
    // playing.
    const auto v = [] (int k) { return 0.1f * (float) k; };
    // Chunk numbers start at 1 and positions follow from them: chunk 3 starts at sample 960.
    const auto chunk = [&] (int k) { return qtest::liveChunk (peer, (uint64_t) (k - 1) * monitorBlock, monitorBlock, v (k)); };

    {
        SCOPED_TRACE ("in order after a late delivery");
        LiveRig rig;
        rig.session->deliverLive (chunk (1));
        EXPECT_TRUE (allNear (rig.runBlock(), 0.0f)); // one chunk: still waiting
        // The second chunk ends the waiting, although it is not the direct successor of the first.
        rig.session->deliverLive (chunk (3));
        EXPECT_TRUE (allNear (rig.runBlock(), std::tanh (v (1))));
        // Chunk 2 comes after chunk 3 but before its own turn, so it must be put in place by its
        // position.
        rig.session->deliverLive (chunk (2));
        EXPECT_TRUE (allNear (rig.runBlock(), std::tanh (v (2))));
        EXPECT_TRUE (allNear (rig.runBlock(), std::tanh (v (3))));
        EXPECT_TRUE (allNear (rig.runBlock(), 0.0f));
        // A stream that has run dry is removed and does not linger with an empty queue.
        EXPECT_EQ (rig.p().getLiveStreamCount(), 0);
    }
    {
        SCOPED_TRACE ("missing chunk skipped, late one played after");
        LiveRig rig;
        rig.session->deliverLive (chunk (3));
        rig.session->deliverLive (chunk (1));
        EXPECT_TRUE (allNear (rig.runBlock(), std::tanh (v (1))));
        // Chunk 3 follows at once; the gap left by chunk 2 is not filled with silence.
        EXPECT_TRUE (allNear (rig.runBlock(), std::tanh (v (3))));
        rig.session->deliverLive (chunk (2));
        // The late chunk plays although it is the only one queued: a stream that is already
        // running does not wait for a second chunk again.
        EXPECT_TRUE (allNear (rig.runBlock(), std::tanh (v (2))));
        EXPECT_TRUE (allNear (rig.runBlock(), 0.0f));
    }
}

TEST (LiveMonitor, VolumePerSender)
{
    LiveRig rig;
    rig.p().setRemoteSenderVolume (peer, 0.5f);
    // A negative volume is raised to 0, and a sender that was never set has volume 1.
    rig.p().setRemoteSenderVolume (peer + 1, -2.0f);
    EXPECT_EQ (rig.p().getRemoteSenderVolume (peer + 1), 0.0f);
    EXPECT_EQ (rig.p().getRemoteSenderVolume (12345), 1.0f);
    for (int k = 0; k < 2; ++k)
    {
        // Two chunks for each sender get both streams past the initial wait. Peer gives 0.4 * 0.5
        // = 0.2, and tanh makes that 0.1974. Mixing the silent stream after it applies tanh again,
        // giving 0.1949, so the second tanh shows that the silent stream took part.
        rig.session->deliverLive (qtest::liveChunk (peer, (uint64_t) k * monitorBlock, monitorBlock, 0.4f));
        rig.session->deliverLive (qtest::liveChunk (peer + 1, (uint64_t) k * monitorBlock, monitorBlock, 0.4f));
    }
    // Peer + 1 is silent but its stream still advances with the other (each stream mixes saturated).
    EXPECT_TRUE (allNear (rig.runBlock(), std::tanh (std::tanh (0.2f))));
    EXPECT_TRUE (allNear (rig.runBlock(), std::tanh (std::tanh (0.2f))));
    EXPECT_TRUE (allNear (rig.runBlock(), 0.0f));
}

TEST (LiveMonitor, SenderAtAnotherRateIsConverted)
{
    LiveRig rig;
    // 40 ms at 44.1 kHz: 1764 frames become 1920, and positions scale by 48000 / 44100.
    rig.session->deliverLive (qtest::liveChunk (peer, 0, 1764, 0.3f, 44100));
    // Start 1764 becomes 1764 * 48000 / 44100 = 1920, directly behind the first converted chunk.
    rig.session->deliverLive (qtest::liveChunk (peer, 1764, 1764, 0.6f, 44100));
    std::vector<float> out;
    // Nine blocks are 4320 samples, which covers the 3840 converted ones and the silence after
    // them.
    for (int i = 0; i < 9; ++i)
    {
        const auto b = rig.runBlock();
        out.insert (out.end(), b.begin(), b.end());
    }
    for (size_t i = 0; i < 1920; ++i)
        ASSERT_NEAR (out[i], std::tanh (0.3f), 1e-5) << i;
    // The new level must hold from its very first sample, so conversion may neither shift the
    // border nor blend the two chunks.
    for (size_t i = 1920; i < 3840; ++i)
        ASSERT_NEAR (out[i], std::tanh (0.6f), 1e-5) << i;
    EXPECT_NEAR (out[3840], 0.0f, 1e-6);
}

TEST (LiveMonitor, HostileChunksAreDropped)
{
    struct Case
    {
        const char* name;
        // Changes a chunk that is otherwise valid, so each case is refused for the reason in its
        // name.
        std::function<void (LoopChunk&)> spoil;
    };
    // Several values would slip through if the arithmetic wrapped. 0x80000001 frames times two
    // channels is 0x100000002, which is just 2 in 32 bits, and the largest 64-bit start overflows
    // when scaled from 44.1 to 48 kHz.
    const Case cases[] = {
        { "sender 0", [] (LoopChunk& c) { c.senderId = 0; } },
        { "no channels", [] (LoopChunk& c) { c.channels = 0; } },
        { "three channels", [] (LoopChunk& c) { c.channels = 3; } },
        { "channel count wraps", [] (LoopChunk& c) { c.channels = 0xFFFFFFFFu; } },
        { "no frames", [] (LoopChunk& c) { c.numFrames = 0; } },
        { "too many frames", [] (LoopChunk& c) { c.numFrames = 200001; } },
        { "frames x channels beyond 32 bits", [] (LoopChunk& c) { c.numFrames = 0x80000001u; } },
        { "fewer samples than claimed", [] (LoopChunk& c) { c.samples.resize (c.samples.size() - 1); } },
        { "no samples", [] (LoopChunk& c) { c.samples.clear(); } },
        { "rate 0", [] (LoopChunk& c) { c.sampleRate = 0; } },
        { "rate too low", [] (LoopChunk& c) { c.sampleRate = 7999; } },
        { "rate too high", [] (LoopChunk& c) { c.sampleRate = 192001; } },
        { "rate wraps", [] (LoopChunk& c) { c.sampleRate = 0xFFFFFFFFu; } },
        { "conversion would make 1.2 million frames", [] (LoopChunk& c) {
             // Going from 8000 to 48000 multiplies the length by six, so 200000 frames would
             // become 1200000. The sample count matches the claim, leaving the converted size as
             // the reason for refusal.
             c.sampleRate = 8000;
             c.numFrames = 200000;
             c.channels = 1;
             c.samples.assign (200000, 0.5f);
         } },
        { "start at the end of the clock", [] (LoopChunk& c) { c.startSample = ~0ull; c.sampleRate = 44100; } },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        LiveRig rig;
        // Two accepted chunks are enough to start a stream, so three would be heard if they got
        // through.
        for (int k = 0; k < 3; ++k)
        {
            auto chunk = qtest::liveChunk (peer, (uint64_t) k * monitorBlock, monitorBlock, 0.5f);
            c.spoil (chunk);
            rig.session->deliverLive (chunk);
        }
        EXPECT_TRUE (allNear (rig.runBlock(), 0.0f));
        EXPECT_EQ (rig.p().getLiveStreamCount(), 0);
        // Each refused chunk is counted exactly once.
        EXPECT_EQ (rig.p().getDroppedLiveChunkCount(), 3u);
    }
    {
        SCOPED_TRACE ("own sender id");
        LiveRig rig;
        // These chunks are well formed and differ only in carrying this player's own id, so the
        // player never hears itself.
        rig.session->deliverLive (qtest::liveChunk (rig.p().getSenderId(), 0, monitorBlock, 0.5f));
        rig.session->deliverLive (qtest::liveChunk (rig.p().getSenderId(), monitorBlock, monitorBlock, 0.5f));
        EXPECT_TRUE (allNear (rig.runBlock(), 0.0f));
        EXPECT_EQ (rig.p().getDroppedLiveChunkCount(), 2u);
    }
}

TEST (LiveMonitor, FloodOfSendersStaysBounded)
{
    // 40 senders with three chunks each make 120 chunks, all delivered before the first block.
    LiveRig rig;
    // More senders than streams and more chunks than a block takes: a bounded number is taken per
    // block, at most sixteen streams exist, the output stays finite.
    for (uint32_t s = 1; s <= 40; ++s)
        for (int k = 0; k < 3; ++k)
            rig.session->deliverLive (qtest::liveChunk (1000 + s, (uint64_t) k * monitorBlock, monitorBlock, 0.9f));
    int most = 0;
    for (int i = 0; i < 40; ++i)
    {
        for (float x : rig.runBlock())
            ASSERT_TRUE (std::isfinite (x));
        // Sampled after each block, so the peak over the whole run is checked and not just the
        // final count.
        most = std::max (most, rig.p().getLiveStreamCount());
    }
    EXPECT_LE (most, OstinaroProcessor::maxLiveStreams);
    // Without this, a processor that dropped everything would also satisfy the upper limit.
    EXPECT_GT (most, 0);
}

TEST (LiveMonitor, StopDropsStreamsUnlessLiveOnStopRuns)
{
    LiveRig rig;
    rig.session->deliverLive (qtest::liveChunk (peer, 0, monitorBlock, 0.5f));
    rig.session->deliverLive (qtest::liveChunk (peer, monitorBlock, monitorBlock, 0.5f));
    // With three chunks, two are still queued after the first block. The silence that follows
    // therefore comes from stopAll and not from a stream that ran dry.
    rig.session->deliverLive (qtest::liveChunk (peer, 2 * monitorBlock, monitorBlock, 0.5f));
    EXPECT_TRUE (allNear (rig.runBlock(), std::tanh (0.5f)));
    rig.p().stopAll();
    EXPECT_TRUE (allNear (rig.runBlock(), 0.0f));
    EXPECT_EQ (rig.p().getLiveStreamCount(), 0);
}
