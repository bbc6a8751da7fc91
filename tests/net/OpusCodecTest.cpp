/*
 * Exercises the Opus path of loop chunks: conversion to 48 kHz, coding into 20 ms packets,
 * packing, and decoding back to interleaved samples. Synthetic sines go in, and the tests check
 * lengths, signal quality and which malformed chunks are refused. A codec keeps state between
 * calls, an encoder on one side and decoders per sender on the other, so the order of calls within
 * a test matters. Loop encoder state can also be snapshotted, continued by a separate part coder
 * and adopted back, with tokens telling which state is current.
 */
#include "net/ChunkPacket.h"
#include "net/LoopPartCoder.h"
#include "net/OpusCodec.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
// Samples are interleaved, and each channel is shifted by its index in radians, so swapped or
// merged channels do not compare equal. A sample rate of 0 is allowed here: the division is in
// floating point and gives NaN samples instead of trapping.
LoopChunk sineChunk (uint32_t sampleRate, uint32_t channels, uint32_t frames, double hz = 1000.0, float gain = 0.5f)
{
    LoopChunk c;
    c.senderId = 11;
    c.sampleRate = sampleRate;
    c.channels = channels;
    c.numFrames = frames;
    c.samples.resize ((size_t) frames * channels);
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t ch = 0; ch < channels; ++ch)
            c.samples[(size_t) i * channels + ch] = gain * (float) std::sin (2.0 * M_PI * hz * i / sampleRate + ch);
    return c;
}

// Uses EXPECT because the fatal ASSERT macros need a function returning void; after a failed
// encode the caller still gets a chunk, so the next checks may fail too.
LoopChunk encoded (OpusCodec& codec, const LoopChunk& pcm, bool live = false)
{
    LoopChunk out;
    EXPECT_TRUE (codec.encodeOpusChunk (pcm, out, live));
    return out;
}
} // namespace

TEST (OpusCoding, ConversionTo48k)
{
    // Two seconds at 44100 Hz: 88200 * 48000 / 44100 = 96000 frames, or 192000 samples in stereo.
    // The start position is converted by the same ratio, from 44100 to 48000, so the chunk keeps
    // its place in time.
    LoopChunk in = sineChunk (44100, 2, 88200);
    in.startSample = 44100;
    in.room = "r";
    LoopChunk out;
    ASSERT_TRUE (prepareChunkForOpus48k (in, out));
    EXPECT_EQ (out.sampleRate, 48000u);
    EXPECT_EQ (out.numFrames, 96000u);
    EXPECT_EQ (out.samples.size(), 192000u);
    EXPECT_EQ (out.startSample, 48000u);
    EXPECT_EQ (out.room, "r");
    EXPECT_EQ (out.samples[0], in.samples[0]);
    // Output frame 95999 falls at input position 95999 * 44100 / 48000 = 88199.08, just beyond the
    // last input frame, 88199.
    EXPECT_EQ (out.samples.back(), in.samples.back()); // past the last input frame it repeats that frame

    // A chunk already at 48 kHz keeps its samples exactly. The output object still holds the
    // previous result, so this also shows that old contents are replaced.
    const LoopChunk already = sineChunk (48000, 1, 500);
    ASSERT_TRUE (prepareChunkForOpus48k (already, out));
    EXPECT_EQ (out.samples, already.samples);
    EXPECT_EQ (out.numFrames, 500u);

    // One frame at 96 kHz is half a frame at 48 kHz; the result must still hold a whole frame and
    // not become empty.
    const LoopChunk tiny = sineChunk (96000, 2, 1);
    ASSERT_TRUE (prepareChunkForOpus48k (tiny, out));
    EXPECT_EQ (out.numFrames, 1u);
    EXPECT_EQ (out.samples.size(), 2u);
}

TEST (OpusCoding, ConversionRefusals)
{
    LoopChunk threeChannels = sineChunk (44100, 3, 100);
    LoopChunk noFrames = sineChunk (44100, 2, 0);
    LoopChunk rateZero = sineChunk (0, 2, 100);
    LoopChunk shortSamples = sineChunk (44100, 2, 100);
    shortSamples.numFrames = 101; // claims more than it holds
    for (const auto* c : { &threeChannels, &noFrames, &rateZero, &shortSamples })
    {
        LoopChunk out;
        out.senderId = 1234;
        EXPECT_FALSE (prepareChunkForOpus48k (*c, out));
    }
}

TEST (OpusCoding, PacketCountsAndDecodedLength)
{
    OpusCodec codec;
    struct Case
    {
        uint32_t frames, channels;
        size_t packets;
    };
    // A packet covers 960 frames (20 ms at 48 kHz) and the count rounds up: 1000 frames need two
    // packets, 2880 fill exactly three, and a single frame still takes one. The chunk keeps the
    // real frame count, so for 1000 frames the decoder returns 1000 and not the 1920 that two
    // packets cover. One codec serves all cases, so it also has to follow the changes between
    // stereo and mono.
    for (const auto& tc : { Case { 1000, 2, 2 }, Case { 960 * 3, 2, 3 }, Case { 960, 1, 1 }, Case { 1, 2, 1 } })
    {
        SCOPED_TRACE (std::to_string (tc.frames) + " frames");
        LoopChunk c = encoded (codec, sineChunk (48000, tc.channels, tc.frames));
        EXPECT_EQ (c.codec, 1u);
        EXPECT_EQ (c.opusFrameMs, 20u);
        EXPECT_EQ (c.numFrames, tc.frames);
        EXPECT_TRUE (c.samples.empty());
        ASSERT_EQ (c.opusPacketSizes.size(), tc.packets);
        size_t total = 0;
        for (auto s : c.opusPacketSizes)
            total += s;
        // The packets lie back to back in one byte array, so their sizes are the only way to find
        // the borders and must add up to its length.
        EXPECT_EQ (total, c.opusBytes.size());

        // Through the packet and back, as a receiver sees it.
        LoopChunk received;
        ASSERT_TRUE (ChunkPacket::unpack (ChunkPacket::pack (c), received));
        ASSERT_TRUE (codec.decodeOpusChunk (received, false));
        EXPECT_EQ (received.numFrames, tc.frames);
        EXPECT_EQ (received.samples.size(), (size_t) tc.frames * tc.channels);
        // Decoding fills in the samples but leaves the codec mark and the packet sizes in place.
        EXPECT_EQ (received.codec, 1u);
        EXPECT_EQ (received.opusPacketSizes, c.opusPacketSizes);
    }

    LoopChunk pcm = sineChunk (44100, 2, 10);
    EXPECT_TRUE (codec.decodeOpusChunk (pcm, false)); // not Opus: untouched
    EXPECT_EQ (pcm.samples.size(), 20u);
}

TEST (OpusCoding, SineSurvivesRoundTripAfterLookahead)
{
    OpusCodec codec;
    const uint32_t frames = 48000;
    const LoopChunk original = sineChunk (48000, 2, frames);
    LoopChunk c = encoded (codec, original);
    // Asked after the encode, since the value is -1 while there is no encoder, as the reset at the
    // end of the last test shows.
    const int lookahead = codec.getEncoderLookahead (false);
    ASSERT_GT (lookahead, 0);
    ASSERT_TRUE (codec.decodeOpusChunk (c, false));
    ASSERT_EQ (c.numFrames, frames);

    double signal = 0.0, noise = 0.0;
    // Skip the first 20 ms while the coder settles; decoded frame i + lookahead matches input frame i.
    for (uint32_t i = 960; i + (uint32_t) lookahead < frames; ++i)
        for (uint32_t ch = 0; ch < 2; ++ch)
        {
            const double s = original.samples[(size_t) i * 2 + ch];
            const double d = c.samples[((size_t) i + (size_t) lookahead) * 2 + ch];
            signal += s * s;
            noise += (s - d) * (s - d);
        }
    // 20 dB means the error energy is at most a hundredth of the signal energy. The floor of 1e-20
    // avoids dividing by zero if the two match exactly.
    const double snr = 10.0 * std::log10 (signal / std::max (noise, 1e-20));
    EXPECT_GE (snr, 20.0) << "lookahead " << lookahead;
}

TEST (OpusCoding, EncoderRefusals)
{
    OpusCodec codec;
    LoopChunk out;
    EXPECT_FALSE (codec.encodeOpusChunk (sineChunk (44100, 2, 960), out, false));
    EXPECT_FALSE (codec.encodeOpusChunk (sineChunk (48000, 3, 960), out, false));
    LoopChunk lying = sineChunk (48000, 2, 960);
    // 961 stereo frames need 1922 samples, but the chunk holds 1920; encoding by the claimed count
    // would read past the end.
    lying.numFrames = 961;
    EXPECT_FALSE (codec.encodeOpusChunk (lying, out, false));
}

// A part coded ahead is offered and adopted in one step: a coding starting at any moment after finds the state
// the part left adoptable and the state before it gone; a part that was not adopted leaves no state to start from.
TEST (OpusCoding, LoopPartOfferedAndAdoptedAtOnce)
{
    OpusCodec codec;
    const LoopChunk pcm = sineChunk (48000, 2, 4800);
    // The encode creates the loop encoder whose state is captured next; the audio it returns is
    // not needed.
    encoded (codec, pcm);
    LoopEncoderSnapshot before;
    codec.snapshotLoopEncoder (before);
    ASSERT_FALSE (before.bytes.empty());

    // Codes the part in a separate coder that starts from the snapshot, so the codec's own encoder
    // does not advance; its state changes only when the result is adopted.
    const auto codeAhead = [&] (const LoopEncoderSnapshot& from) {
        LoopPartCoder coder;
        EXPECT_TRUE (coder.begin (pcm.numFrames, pcm.sampleRate, from));
        auto part = coder.finish (pcm.samples.data());
        EXPECT_NE (part, nullptr);
        return part;
    };
    const auto part = codeAhead (before);
    ASSERT_NE (part, nullptr);
    EXPECT_TRUE (codec.mayAdoptFrom (part->token)) << "not offered yet";
    // Adoption names both the state the part started from and the one it ends in. It succeeds here
    // because the codec has not moved on since the snapshot.
    ASSERT_TRUE (codec.adoptLoopState (part->fromToken, part->token, part->encoderState));
    EXPECT_TRUE (codec.mayAdoptFrom (part->token));
    EXPECT_FALSE (codec.mayAdoptFrom (before.token)) << "the state before the part is gone";

    // Coding from the old snapshot still works, as it needs only the saved state. Adoption must
    // fail, because the codec now stands at the first part's end, and accepting it would take the
    // encoder back to a continuation of audio already replaced.
    const auto stale = codeAhead (before);
    ASSERT_NE (stale, nullptr);
    EXPECT_FALSE (codec.adoptLoopState (stale->fromToken, stale->token, stale->encoderState));
    EXPECT_FALSE (codec.mayAdoptFrom (stale->token)) << "a part refused leaves no state to start from";
    EXPECT_TRUE (codec.mayAdoptFrom (part->token));
    // A fresh snapshot confirms that the refusal left the first part's state current.
    LoopEncoderSnapshot now;
    codec.snapshotLoopEncoder (now);
    EXPECT_EQ (now.token, part->token);
}

TEST (OpusCoding, DecoderRefusesWhatNoHonestSenderProduces)
{
    OpusCodec encoderSide;
    // 2000 frames round up to three packets, 2880 frames in all; the cases below depend on these
    // numbers.
    const LoopChunk good = encoded (encoderSide, sineChunk (48000, 2, 2000)); // 3 packets
    ASSERT_EQ (good.opusPacketSizes.size(), 3u);

    struct Case
    {
        const char* name;
        std::function<void (LoopChunk&)> spoil;
    };
    // Each entry spoils one aspect of a good chunk. For the wrapping case, 89478486 ms * 48 frames
    // per ms = 4294967328, which becomes 32 in 32 bits, so a limit applied to the wrapped product
    // would miss it. With the count set to 1000, two packets are enough and the third is surplus.
    const Case cases[] = {
        { "frame length 0", [] (LoopChunk& c) { c.opusFrameMs = 0; } },
        { "frame length 7 ms", [] (LoopChunk& c) { c.opusFrameMs = 7; } },
        { "frame length beyond 120 ms", [] (LoopChunk& c) { c.opusFrameMs = 240; } },
        { "frame length wrapping 32 bits", [] (LoopChunk& c) { c.opusFrameMs = 89478486; } },
        { "sample rate 44100", [] (LoopChunk& c) { c.sampleRate = 44100; } },
        { "three channels", [] (LoopChunk& c) { c.channels = 3; } },
        { "no packets", [] (LoopChunk& c) { c.opusPacketSizes.clear(); } },
        { "packet past the data", [] (LoopChunk& c) { c.opusPacketSizes.back() += 1; } },
        { "empty packet", [] (LoopChunk& c) { c.opusPacketSizes.push_back (0); } },
        { "more packets than the frames need", [] (LoopChunk& c) { c.numFrames = 1000; } },
        { "more than 128 s", [] (LoopChunk& c) { c.numFrames = OpusCodec::maxChunkFrames + 1; } },
        { "bomb without a frame count",
          [] (LoopChunk& c) {
              c.numFrames = 0;
              // One 20 ms packet more than the length limit holds, each a single byte: a small
              // input that asks for a very large output, with no frame count to compare it
              // against.
              c.opusPacketSizes.assign (OpusCodec::maxChunkFrames / 960 + 1, 1);
              c.opusBytes.assign (c.opusPacketSizes.size(), 0xFC);
          } },
        { "garbage packet", [] (LoopChunk& c) { c.opusBytes.assign (c.opusBytes.size(), 0xFF); } },
    };
    for (const auto& tc : cases)
    {
        // A new codec for each case, so no decoder state from an earlier chunk can affect the
        // result.
        OpusCodec codec;
        LoopChunk c = good;
        tc.spoil (c);
        EXPECT_FALSE (codec.decodeOpusChunk (c, false)) << tc.name;
        // A refused chunk may hold some decoded audio, but no more than 2000 frames plus one
        // packet, 5920 stereo samples; a refusal that comes only after a huge allocation fails
        // here.
        EXPECT_LE (c.samples.size(), (size_t) (2000 + 960) * 2) << tc.name;
    }

    // The unspoiled chunk decodes, so the refusals above come from the changes and not from the
    // chunk itself.
    OpusCodec codec;
    LoopChunk c = good;
    EXPECT_TRUE (codec.decodeOpusChunk (c, false));
}

TEST (OpusCoding, DecoderMapPerSenderCappedAndDroppable)
{
    OpusCodec encoderSide;
    const LoopChunk stereo = encoded (encoderSide, sineChunk (48000, 2, 960));
    const LoopChunk mono = encoded (encoderSide, sineChunk (48000, 1, 960));

    OpusCodec codec;
    // Senders 1 .. cap fill the map; sender 1 is used again, so sender 2 is the least recently used.
    for (uint32_t id = 1; id <= OpusCodec::maxDecodersPerKind; ++id)
    {
        LoopChunk c = stereo;
        // Decoders are kept by sender id, so the same bytes under a new id take up a new entry.
        c.senderId = id;
        ASSERT_TRUE (codec.decodeOpusChunk (c, false));
    }
    LoopChunk again = mono; // a switch to mono replaces sender 1's decoder in its entry
    again.senderId = 1;
    ASSERT_TRUE (codec.decodeOpusChunk (again, false));
    EXPECT_EQ (again.samples.size(), 960u);
    EXPECT_EQ (codec.getDecoderCount (false), OpusCodec::maxDecodersPerKind);

    // The map is full, so this sender needs another's entry. Without the repeated use of sender 1
    // above, that sender would have been the one to go.
    LoopChunk newcomer = stereo;
    newcomer.senderId = 1000;
    ASSERT_TRUE (codec.decodeOpusChunk (newcomer, false));
    EXPECT_EQ (codec.getDecoderCount (false), OpusCodec::maxDecodersPerKind);
    EXPECT_TRUE (codec.hasDecoder (1, false));
    EXPECT_FALSE (codec.hasDecoder (2, false));
    EXPECT_TRUE (codec.hasDecoder (1000, false));
    EXPECT_EQ (codec.getDecoderCount (true), 0u); // the live kind is separate

    // Gives the sender a decoder of each kind, so that one drop has to remove both.
    LoopChunk live = stereo;
    live.senderId = 1000;
    ASSERT_TRUE (codec.decodeOpusChunk (live, true));
    codec.dropSender (1000);
    EXPECT_FALSE (codec.hasDecoder (1000, false));
    EXPECT_FALSE (codec.hasDecoder (1000, true));

    EXPECT_GT (encoderSide.getEncoderLookahead (false), 0);
    // Reset discards the encoder as well as the decoders; the next encode has to create an encoder
    // again, and 960 frames give one packet.
    encoderSide.resetOpusState();
    codec.resetOpusState();
    EXPECT_EQ (encoderSide.getEncoderLookahead (false), -1);
    EXPECT_EQ (codec.getDecoderCount (false), 0u);
    EXPECT_EQ (encoded (encoderSide, sineChunk (48000, 2, 960)).opusPacketSizes.size(), 1u); // fresh encoder
}
