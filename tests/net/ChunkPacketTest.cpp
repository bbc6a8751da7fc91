/*
 * Pins the packet format from both sides: what pack() writes is checked against literal sizes,
 * offsets and bytes, and unpack() is fed packed, hand-patched and truncated packets. The helpers
 * build a chunk or a bare header, and tests then overwrite single fields by byte offset, so moving
 * a field means changing the offsets here too. Several tests put stale values in the output chunk
 * first, because unpack() fills an existing object and must reset some fields while leaving others
 * alone.
 */
#include "net/ChunkPacket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

namespace
{
uint32_t read32 (const std::vector<uint8_t>& p, size_t at)
{
    // Each byte is widened to unsigned before the shift; as a promoted int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return (uint32_t) p[at] | ((uint32_t) p[at + 1] << 8) | ((uint32_t) p[at + 2] << 16) | ((uint32_t) p[at + 3] << 24);
}

uint16_t read16 (const std::vector<uint8_t>& p, size_t at)
{
    return (uint16_t) (p[at] | (p[at + 1] << 8));
}

// Overwrites four bytes in place, lowest first, and never grows the vector, so at + 4 must not
// exceed its size.
void write32 (std::vector<uint8_t>& p, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[at + (size_t) i] = (uint8_t) (v >> (8 * i));
}

// Header fields get distinct values, so two swapped fields show up in a round trip. The samples
// step by 0.25, which a float holds exactly, so they can be compared with plain equality.
LoopChunk pcmChunk (uint32_t frames)
{
    LoopChunk c;
    c.senderId = 0xA1B2C3D4u;
    c.loopId = 17;
    c.part = 3;
    c.partCount = 4;
    c.slot = 0xBEEF;
    c.sampleRate = 44100;
    c.channels = 2;
    c.numFrames = frames;
    c.startSample = 0x0123456789ABCDEFull;
    for (uint32_t i = 0; i < frames * 2; ++i)
        c.samples.push_back ((float) i * 0.25f - 3.0f);
    return c;
}

// The numbers agree with each other: three 20 ms packets at 48 kHz make 3 x 960 = 2880 frames, and
// 200 + 180 + 190 = 570 bytes. Starting from zero PCM frames leaves samples empty.
LoopChunk opusChunk()
{
    LoopChunk c = pcmChunk (0);
    c.sampleRate = 48000;
    c.numFrames = 2880;
    c.codec = (uint32_t) LoopChunkCodec::Opus;
    c.opusFrameMs = 20;
    c.opusPacketSizes = { 200, 180, 190 };
    for (int i = 0; i < 570; ++i)
        c.opusBytes.push_back ((uint8_t) (i * 7));
    return c;
}

// A minimal valid header of the given version and codec, with nothing after it.
std::vector<uint8_t> header (uint32_t version, uint32_t codec = 0)
{
    std::vector<uint8_t> p (version == 2 ? ChunkPacket::legacyHeaderSize : ChunkPacket::headerSize, 0);
    write32 (p, 0, ChunkPacket::magic);
    write32 (p, 4, version);
    // The codec field at offset 48 lies beyond the 40-byte version 2 header, so writing it there
    // would run off the vector.
    if (version != 2)
        write32 (p, 48, codec);
    return p;
}
} // namespace

TEST (ChunkPacket, PcmLayoutAndRoundTrip)
{
    const LoopChunk c = pcmChunk (960);
    const auto p = ChunkPacket::pack (c);
    ASSERT_EQ (p.size(), 7744u); // 64 + 960 x 2 x 4
    // Spelt out byte by byte because header() takes ChunkPacket::magic itself and would follow any
    // change to the constant.
    EXPECT_EQ (p[0], 0x50);
    EXPECT_EQ (p[1], 0x4F);
    EXPECT_EQ (p[2], 0x4F);
    EXPECT_EQ (p[3], 0x4C);
    EXPECT_EQ (read32 (p, 4), 5u);
    EXPECT_EQ (read32 (p, 36), 0xBEEFu); // slot widened with zeros
    EXPECT_EQ (read32 (p, 56), 0u);
    EXPECT_EQ (read32 (p, 60), 0u);

    LoopChunk back;
    // The room is not restored from the packet, so a value set beforehand has to survive unpack().
    back.room = "kept";
    ASSERT_TRUE (ChunkPacket::unpack (p, back));
    EXPECT_EQ (back.room, "kept");
    EXPECT_EQ (back.senderId, c.senderId);
    EXPECT_EQ (back.loopId, c.loopId);
    EXPECT_EQ (back.part, c.part);
    EXPECT_EQ (back.partCount, c.partCount);
    EXPECT_EQ (back.slot, c.slot);
    EXPECT_EQ (back.sampleRate, c.sampleRate);
    EXPECT_EQ (back.channels, c.channels);
    EXPECT_EQ (back.numFrames, c.numFrames);
    EXPECT_EQ (back.startSample, c.startSample);
    EXPECT_EQ (back.codec, c.codec);
    EXPECT_EQ (back.opusFrameMs, c.opusFrameMs);
    EXPECT_EQ (back.samples, c.samples);
    EXPECT_TRUE (back.opusPacketSizes.empty() && back.opusBytes.empty());
}

TEST (ChunkPacket, OpusLayoutAndRoundTrip)
{
    const LoopChunk c = opusChunk();
    const auto p = ChunkPacket::pack (c);
    ASSERT_EQ (p.size(), 640u); // 64 + 6 + 570
    EXPECT_EQ (read32 (p, 48), 1u);
    EXPECT_EQ (read32 (p, 52), 20u);
    EXPECT_EQ (read32 (p, 56), 3u);
    EXPECT_EQ (read32 (p, 60), 570u);
    EXPECT_EQ (read16 (p, 64), 200);
    EXPECT_EQ (read16 (p, 66), 180);
    EXPECT_EQ (read16 (p, 68), 190);
    // The coded bytes start after the header and three 16-bit sizes: 64 + 3 x 2 = 70.
    EXPECT_EQ (0, std::memcmp (p.data() + 70, c.opusBytes.data(), c.opusBytes.size()));

    LoopChunk back;
    // A leftover PCM sample, to show that unpacking an Opus packet clears it.
    back.samples = { 1.0f };
    ASSERT_TRUE (ChunkPacket::unpack (p, back));
    EXPECT_EQ (back.codec, 1u);
    EXPECT_EQ (back.opusFrameMs, 20u);
    EXPECT_EQ (back.numFrames, 2880u);
    EXPECT_EQ (back.slot, c.slot);
    EXPECT_EQ (back.startSample, c.startSample);
    EXPECT_EQ (back.opusPacketSizes, c.opusPacketSizes);
    EXPECT_EQ (back.opusBytes, c.opusBytes);
    EXPECT_TRUE (back.samples.empty());

    // Trailing bytes after the Opus data are ignored; an odd length is fine for Opus.
    auto longer = p;
    longer.push_back (0xAA);
    EXPECT_TRUE (ChunkPacket::unpack (longer, back));
    EXPECT_EQ (back.opusBytes, c.opusBytes);
}

TEST (ChunkPacket, VersionTable)
{
    struct Case
    {
        uint32_t version;
        bool accepted;
        uint32_t partCount;
        uint16_t slot;
    };
    // Offset 32 holds 9 and offset 36 holds 0x00010005 in every packet: only the versions that carry
    // the fields may read them, and the slot keeps its low 16 bits.
    const Case cases[] = {
        { 0, false, 0, 0 }, { 1, false, 0, 0 }, { 3, true, 2, 0 }, { 4, true, 9, 0 },
        { 5, true, 9, 5 },  { 6, false, 0, 0 }, { 7, false, 0, 0 }, { 0xFFFFFFFFu, false, 0, 0 },
    };
    for (const auto& tc : cases)
    {
        SCOPED_TRACE ("version " + std::to_string (tc.version));
        auto p = header (tc.version);
        write32 (p, 32, 9);
        write32 (p, 36, 0x00010005u);
        LoopChunk out;
        // Versions 3 and 4 carry no slot yet must reset this to 0, whereas version 2 leaves the
        // caller's value in place.
        out.slot = 77;
        ASSERT_EQ (ChunkPacket::unpack (p, out), tc.accepted);
        if (! tc.accepted)
            continue;
        EXPECT_EQ (out.partCount, tc.partCount);
        EXPECT_EQ (out.slot, tc.slot);
        EXPECT_TRUE (out.samples.empty());
    }
}

TEST (ChunkPacket, Version2ReadsLegacyHeaderAndKeepsSlot)
{
    auto p = header (2);
    write32 (p, 8, 42);
    write32 (p, 16, 44100);
    write32 (p, 20, 2);
    write32 (p, 24, 1);
    write32 (p, 28, 6);
    // In version 2 offset 32 starts the sample position; from version 4 on the same offset holds
    // the part count.
    write32 (p, 32, 1234);
    const float samples[] = { 0.5f, -0.25f };
    // 40 header bytes plus two 4-byte floats.
    p.resize (48);
    std::memcpy (p.data() + 40, samples, sizeof (samples));

    LoopChunk out;
    // Stale state from an earlier Opus chunk: the slot must survive, while the codec and packet
    // sizes must be reset.
    out.slot = 77;
    out.codec = 1;
    out.opusPacketSizes = { 3 };
    ASSERT_TRUE (ChunkPacket::unpack (p, out));
    EXPECT_EQ (out.senderId, 42u);
    EXPECT_EQ (out.sampleRate, 44100u);
    EXPECT_EQ (out.part, 6u);
    EXPECT_EQ (out.partCount, 2u);
    EXPECT_EQ (out.startSample, 1234u);
    EXPECT_EQ (out.slot, 77);
    EXPECT_EQ (out.codec, 0u);
    EXPECT_TRUE (out.opusPacketSizes.empty());
    EXPECT_EQ (out.samples, (std::vector<float> { 0.5f, -0.25f }));

    // The output still holds two samples from the call above, so an empty result shows they are
    // replaced, not appended to.
    EXPECT_TRUE (ChunkPacket::unpack (header (2), out)); // exactly 40 bytes: no samples
    EXPECT_TRUE (out.samples.empty());
}

TEST (ChunkPacket, RefusesMalformedPackets)
{
    struct Case
    {
        const char* name;
        std::vector<uint8_t> packet;
    };
    // Each packet below starts out well formed and has one thing broken, or both counts in the
    // last Opus case, so a refusal points at a particular check.
    auto badMagic = header (5);
    badMagic[0] ^= 1;
    auto pcm66 = header (5);
    pcm66.resize (66);
    auto v2Odd = header (2);
    v2Odd.resize (42);
    // One byte too many: 64 + 6 + 571 = 641, against a packet of 640.
    auto overClaimingBytes = ChunkPacket::pack (opusChunk());
    write32 (overClaimingBytes, 60, 571);
    // A fourth size entry takes two more bytes: 64 + 8 + 570 = 642, again beyond 640.
    auto overClaimingCount = ChunkPacket::pack (opusChunk());
    write32 (overClaimingCount, 56, 4);
    // Guards against 32-bit wraparound: 0xFFFFFFFF x 2 wraps to -2, and 64 - 2 + 570 = 632 would
    // seem to fit in 640 bytes.
    auto hugeCount = ChunkPacket::pack (opusChunk());
    write32 (hugeCount, 56, 0xFFFFFFFFu);
    // Here 64 + 6 + 0xFFFFFFFF would wrap to 69 in 32 bits and seem to fit.
    auto hugeBytes = ChunkPacket::pack (opusChunk());
    write32 (hugeBytes, 60, 0xFFFFFFFFu);
    auto bothHuge = ChunkPacket::pack (opusChunk());
    write32 (bothHuge, 56, 0xFFFFFFFFu);
    write32 (bothHuge, 60, 0xFFFFFFFFu);
    // Long enough for the 40-byte version 2 header but not for the 64 bytes version 5 needs, so
    // the minimum size has to depend on the version.
    auto shortV5 = header (5);
    shortV5.resize (60);

    const Case cases[] = {
        { "empty", {} },
        { "39 bytes", std::vector<uint8_t> (39, 0) },
        { "bad magic", badMagic },
        { "version 5 shorter than its header", shortV5 },
        { "PCM payload not whole floats", pcm66 },
        { "version 2 not whole floats", v2Odd },
        { "byte count beyond the packet", overClaimingBytes },
        { "packet count beyond the packet", overClaimingCount },
        { "packet count 0xFFFFFFFF", hugeCount },
        { "byte count 0xFFFFFFFF", hugeBytes },
        { "both counts 0xFFFFFFFF", bothHuge },
    };
    for (const auto& tc : cases)
    {
        LoopChunk out;
        EXPECT_FALSE (ChunkPacket::unpack (tc.packet, out)) << tc.name;
    }
    // The length alone would pass the minimum header size, so the null pointer itself has to be
    // refused.
    EXPECT_FALSE (ChunkPacket::unpack (nullptr, 100, *std::make_unique<LoopChunk>()));
    EXPECT_STREQ (ChunkPacket::unpackFailedText (false), "SocketIO: recv loop_chunk unpack failed");
    EXPECT_STREQ (ChunkPacket::unpackFailedText (true), "SocketIO: recv live_chunk unpack failed");
}

TEST (ChunkPacket, EveryPrefixOfAValidPacketIsHandled)
{
    // Each prefix lives in its own exact-size allocation so that a read past its end is caught by the
    // address sanitizer builds.
    for (const auto& whole : { ChunkPacket::pack (opusChunk()), ChunkPacket::pack (pcmChunk (8)) })
    {
        // Stops short of the full length. The 8-frame PCM packet is 64 + 8 x 2 x 4 = 128 bytes, so
        // its accepted prefixes are 64, 68 and so on up to 124, the first with no samples.
        for (size_t n = 0; n < whole.size(); ++n)
        {
            const std::vector<uint8_t> prefix (whole.begin(), whole.begin() + (std::ptrdiff_t) n);
            LoopChunk out;
            const bool accepted = ChunkPacket::unpack (prefix, out);
            // A PCM prefix of whole floats is a valid shorter packet; an Opus prefix never is.
            const bool expected = ! whole.empty() && read32 (whole, 48) != 1 && n >= 64 && n % 4 == 0;
            EXPECT_EQ (accepted, expected) << "prefix of " << n << " bytes";
            if (accepted)
                EXPECT_EQ (out.samples.size(), (n - 64) / 4);
        }
    }
}

// The header's frame count is passed through unchecked, 1000 here beside 4 x 2 = 8 real samples,
// so code walking the samples must bound itself by samples.size(), not numFrames.
TEST (ChunkPacket, PcmSampleCountComesFromThePayloadNotTheHeader)
{
    LoopChunk c = pcmChunk (4);
    c.numFrames = 1000; // claims far more than it holds
    LoopChunk out;
    ASSERT_TRUE (ChunkPacket::unpack (ChunkPacket::pack (c), out));
    EXPECT_EQ (out.numFrames, 1000u);
    EXPECT_EQ (out.samples.size(), 8u);
}
