/*
 * Turns a LoopChunk into one flat packet and back, byte by byte through little-endian helpers, so
 * neither alignment nor host order matters. pack sizes the buffer, lets writeHeader fill the fixed
 * offsets, then appends the body. unpack goes from magic to version to codec and tests the size
 * again before it reads further. Nothing is kept between calls, but an accepted packet clears the
 * other codec's vectors, so a reused chunk holds no leftovers there.
 */
#include "net/ChunkPacket.h"

#include <cstring>
#include <limits>

namespace
{
// Explicit byte order so the format does not depend on the host's.
void put32 (uint8_t* p, uint32_t v) noexcept
{
    for (int i = 0; i < 4; ++i)
        p[i] = (uint8_t) (v >> (8 * i));
}

void put64 (uint8_t* p, uint64_t v) noexcept
{
    for (int i = 0; i < 8; ++i)
        p[i] = (uint8_t) (v >> (8 * i));
}

uint32_t get32 (const uint8_t* p) noexcept
{
    uint32_t v = 0;
    // The cast comes before the shift: a plain byte would promote to int, and 0x80 << 24 does not
    // fit a signed 32-bit int.
    for (int i = 0; i < 4; ++i)
        v |= (uint32_t) p[i] << (8 * i);
    return v;
}

uint64_t get64 (const uint8_t* p) noexcept
{
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i)
        v |= (uint64_t) p[i] << (8 * i);
    return v;
}

static_assert (sizeof (float) == 4 && std::numeric_limits<float>::is_iec559, "floats travel as IEEE binary32");

void putFloats (uint8_t* p, const std::vector<float>& samples) noexcept
{
    for (size_t i = 0; i < samples.size(); ++i)
    {
        uint32_t bits;
        std::memcpy (&bits, &samples[i], 4);
        put32 (p + 4 * i, bits);
    }
}

void getFloats (const uint8_t* p, size_t count, std::vector<float>& samples)
{
    samples.resize (count);
    for (size_t i = 0; i < count; ++i)
    {
        const uint32_t bits = get32 (p + 4 * i);
        std::memcpy (&samples[i], &bits, 4);
    }
}

// The payload after a header: float samples; the length must be whole floats.
bool readPcmPayload (const uint8_t* data, size_t size, size_t offset, LoopChunk& out)
{
    // The whole size can stand for the payload in the first test because both offsets used, 40 and
    // 64, are multiples of four. The second test keeps size - offset from wrapping; 72 bytes at
    // offset 64 give two floats.
    if (size % 4 != 0 || size < offset)
        return false;
    out.opusPacketSizes.clear();
    out.opusBytes.clear();
    getFloats (data + offset, (size - offset) / 4, out.samples);
    return true;
}
} // namespace

namespace ChunkPacket
{
void writeHeader (const LoopChunk& chunk, uint32_t packetCount, uint32_t byteCount, uint8_t* p) noexcept
{
    put32 (p + 0, magic);
    put32 (p + 4, writtenVersion);
    put32 (p + 8, chunk.senderId);
    put32 (p + 12, chunk.loopId);
    put32 (p + 16, chunk.sampleRate);
    put32 (p + 20, chunk.channels);
    put32 (p + 24, chunk.numFrames);
    put32 (p + 28, chunk.part);
    put32 (p + 32, chunk.partCount);
    put32 (p + 36, (uint32_t) chunk.slot);
    put64 (p + 40, chunk.startSample);
    put32 (p + 48, chunk.codec);
    put32 (p + 52, chunk.opusFrameMs);
    put32 (p + 56, packetCount);
    put32 (p + 60, byteCount);
}

std::vector<uint8_t> pack (const LoopChunk& chunk)
{
    const bool opus = chunk.isOpus();
    // Each Opus packet costs two length bytes besides its data: 3 packets with 300 bytes in all
    // make 306, so the whole packet is 370 bytes.
    const size_t payload = opus ? 2 * chunk.opusPacketSizes.size() + chunk.opusBytes.size()
                                : 4 * chunk.samples.size();
    std::vector<uint8_t> packet (headerSize + payload, 0);
    writeHeader (chunk, (uint32_t) chunk.opusPacketSizes.size(), (uint32_t) chunk.opusBytes.size(), packet.data());

    uint8_t* body = packet.data() + headerSize;
    if (opus)
    {
        for (size_t i = 0; i < chunk.opusPacketSizes.size(); ++i)
        {
            body[2 * i] = (uint8_t) (chunk.opusPacketSizes[i] & 0xff);
            body[2 * i + 1] = (uint8_t) (chunk.opusPacketSizes[i] >> 8);
        }
        // An empty vector may return a null data(), which memcpy must not be given even for zero
        // bytes.
        if (! chunk.opusBytes.empty())
            std::memcpy (body + 2 * chunk.opusPacketSizes.size(), chunk.opusBytes.data(), chunk.opusBytes.size());
    }
    else
    {
        putFloats (body, chunk.samples);
    }
    return packet;
}

bool unpack (const std::vector<uint8_t>& packet, LoopChunk& out)
{
    return unpack (packet.data(), packet.size(), out);
}

bool unpack (const uint8_t* data, size_t size, LoopChunk& out)
{
    if (data == nullptr || size < legacyHeaderSize || get32 (data) != magic)
        return false;

    const uint32_t version = get32 (data + 4);

    // Version 2 has no partCount, slot or codec field, so startSample sits at 32 instead of 40 and
    // the payload begins at 40.
    if (version == 2)
    {
        if (size % 4 != 0)
            return false;
        out.senderId = get32 (data + 8);
        out.loopId = get32 (data + 12);
        out.sampleRate = get32 (data + 16);
        out.channels = get32 (data + 20);
        out.numFrames = get32 (data + 24);
        out.part = get32 (data + 28);
        out.partCount = 2;
        out.startSample = get64 (data + 32);
        out.codec = (uint32_t) LoopChunkCodec::Pcm;
        out.opusFrameMs = 0;
        // slot is not carried by version 2: the target keeps what it held.
        return readPcmPayload (data, size, legacyHeaderSize, out);
    }

    // A packet of 40 to 63 bytes got past the first test, yet the reads below go up to offset 63.
    if (size < headerSize || version < 3 || version > writtenVersion)
        return false;

    out.senderId = get32 (data + 8);
    out.loopId = get32 (data + 12);
    out.sampleRate = get32 (data + 16);
    out.channels = get32 (data + 20);
    out.numFrames = get32 (data + 24);
    out.part = get32 (data + 28);
    out.partCount = version >= 4 ? get32 (data + 32) : 2u;
    // Versions 3 and 4 give slot 0; version 5 keeps the low 16 bits, so 0x10003 becomes 3.
    out.slot = version >= 5 ? (uint16_t) (get32 (data + 36) & 0xffffu) : (uint16_t) 0;
    out.startSample = get64 (data + 40);
    out.codec = get32 (data + 48);
    out.opusFrameMs = get32 (data + 52);

    if (! out.isOpus())
        return readPcmPayload (data, size, headerSize, out);

    // Both counts are peer-controlled 32-bit values: size them in 64 bits so nothing can wrap.
    const uint64_t packetCount = get32 (data + 56);
    const uint64_t byteCount = get32 (data + 60);
    // Even the largest counts give about 12.9 billion, far inside 64 bits. A longer packet is
    // accepted and its extra bytes are not read.
    const uint64_t needed = (uint64_t) headerSize + 2 * packetCount + byteCount;
    if ((uint64_t) size < needed)
        return false;

    const uint8_t* lengths = data + headerSize;
    // Comes after the size test, so this allocation cannot exceed the bytes that were really
    // received.
    out.opusPacketSizes.resize ((size_t) packetCount);
    for (size_t i = 0; i < (size_t) packetCount; ++i)
        out.opusPacketSizes[i] = (uint16_t) (lengths[2 * i] | (lengths[2 * i + 1] << 8));

    const uint8_t* bytes = lengths + 2 * packetCount;
    out.opusBytes.assign (bytes, bytes + byteCount);
    out.samples.clear();
    return true;
}

const char* unpackFailedText (bool live) noexcept
{
    return live ? "SocketIO: recv live_chunk unpack failed" : "SocketIO: recv loop_chunk unpack failed";
}
} // namespace ChunkPacket
