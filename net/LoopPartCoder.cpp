/*
 * Codes one loop part to Opus while its samples still arrive, and builds the base64 text of the
 * packet's body alongside. begin copies an encoder state, advance codes each frame whose input is
 * there, and finish codes the rest and gives the part away, after which begin is needed again.
 * precodedPacketText later puts header and lengths in front. This works because base64 turns each
 * three bytes into four characters independently of the others.
 */
#include "net/LoopPartCoder.h"

#include "net/ChunkPacket.h"

#include <algorithm>
#include <cstring>

namespace
{
constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Where the Opus bytes of a part of `packets` packets begin in its packet, and how many of them complete
// the group of three that the header and lengths leave open.
uint32_t leadFor (uint32_t packets) noexcept
{
    const uint64_t opusStart = ChunkPacket::headerSize + 2ull * packets;
    // With 50 packets the Opus bytes start at 164, remainder 2, so the lead is 1 and byte 165
    // closes the group; the outer % 3 turns 3 into 0 when the start already divides.
    return (uint32_t) ((3 - opusStart % 3) % 3);
}
} // namespace

// Calls can be chained into one valid text as long as each but the last passes a multiple of three
// bytes, since only a remainder produces '='. Bytes 01 02 03 give AQID, 01 alone gives AQ==.
void appendBase64 (std::string& text, const uint8_t* bytes, size_t size)
{
    const size_t at = text.size();
    text.resize (at + (size + 2) / 3 * 4);
    char* out = text.data() + at;
    size_t i = 0;
    for (; i + 3 <= size; i += 3, out += 4)
    {
        const uint32_t v = (uint32_t) bytes[i] << 16 | (uint32_t) bytes[i + 1] << 8 | bytes[i + 2];
        out[0] = alphabet[v >> 18];
        out[1] = alphabet[(v >> 12) & 63];
        out[2] = alphabet[(v >> 6) & 63];
        out[3] = alphabet[v & 63];
    }
    if (i < size)
    {
        const bool two = i + 1 < size;
        const uint32_t v = (uint32_t) bytes[i] << 16 | (two ? (uint32_t) bytes[i + 1] << 8 : 0u);
        out[0] = alphabet[v >> 18];
        out[1] = alphabet[(v >> 12) & 63];
        out[2] = two ? alphabet[(v >> 6) & 63] : '=';
        out[3] = '=';
    }
}

std::string precodedPacketText (const LoopChunk& header, const PrecodedLoopPart& part)
{
    LoopChunk coded;
    coded.senderId = header.senderId;
    coded.loopId = header.loopId;
    coded.part = header.part;
    coded.partCount = header.partCount;
    coded.slot = header.slot;
    coded.sampleRate = OpusCodec::sampleRate;
    coded.channels = header.channels;
    coded.numFrames = part.frames48k;
    coded.startSample = Resample48k::startSampleAt48k (header.startSample, header.sampleRate);
    coded.codec = (uint32_t) LoopChunkCodec::Opus;
    coded.opusFrameMs = OpusCodec::frameMs;

    const size_t packets = part.packetSizes.size();
    const size_t lead = std::min<size_t> (part.lead, part.bytes.size());
    // The lead makes this size a multiple of three, so head's text ends without padding and
    // bodyText can follow directly.
    std::vector<uint8_t> head (ChunkPacket::headerSize + 2 * packets + lead);
    ChunkPacket::writeHeader (coded, (uint32_t) packets, (uint32_t) part.bytes.size(), head.data());
    uint8_t* lengths = head.data() + ChunkPacket::headerSize;
    for (size_t i = 0; i < packets; ++i)
    {
        lengths[2 * i] = (uint8_t) (part.packetSizes[i] & 0xff);
        lengths[2 * i + 1] = (uint8_t) (part.packetSizes[i] >> 8);
    }
    std::copy (part.bytes.begin(), part.bytes.begin() + (ptrdiff_t) lead, lengths + 2 * packets);

    // bodyText holds no padding, so its length tells how many bytes it covers. With lead 1 and 102
    // bytes it covers 99, and the last 2, from index 100, are coded below with padding.
    const size_t bodyBytes = part.bodyText.size() / 4 * 3;
    const size_t tailFrom = std::min (part.bytes.size(), lead + bodyBytes);
    std::string text;
    text.reserve ((head.size() + 2) / 3 * 4 + part.bodyText.size() + 8);
    appendBase64 (text, head.data(), head.size());
    text += part.bodyText;
    appendBase64 (text, part.bytes.data() + tailFrom, part.bytes.size() - tailFrom);
    return text;
}

bool LoopPartCoder::begin (uint32_t frames, uint32_t sampleRate, const LoopEncoderSnapshot& from)
{
    part.reset();
    const uint32_t n = Resample48k::framesAt48k (frames, sampleRate);
    if (frames == 0 || n == 0)
        return false;

    state.resize (OpusCodec::encoderStateBytes());
    if (from.bytes.empty())
    {
        if (! OpusCodec::initFreshEncoder (state.data()))
            return false;
    }
    else
    {
        if (from.bytes.size() != state.size())
            return false;
        std::memcpy (state.data(), from.bytes.data(), state.size());
    }

    inFrames = frames;
    rate = sampleRate;
    outFrames = n;
    packets = (n + OpusCodec::frameSize - 1) / OpusCodec::frameSize;
    nextPacket = 0;
    bodyBytes = 0;
    frame.assign ((size_t) OpusCodec::frameSize * 2, 0.0f);

    part = std::make_unique<PrecodedLoopPart>();
    part->fromToken = from.token;
    part->frames48k = n;
    // Depends on the packet count alone, which is known before the first packet is coded; that is
    // what lets the body's text be built ahead.
    part->lead = leadFor (packets);
    part->packetSizes.reserve (packets);
    // Room for a little more than 96 kbit/s needs, so the bytes are not moved while they grow.
    part->bytes.reserve ((size_t) packets * 320);
    part->bodyText.reserve ((size_t) packets * 320 / 3 * 4 + 4);
    return true;
}

bool LoopPartCoder::codeFrame (const float* pcm)
{
    const uint32_t first = nextPacket * OpusCodec::frameSize;
    const uint32_t end = std::min (first + OpusCodec::frameSize, outFrames);
    const float* source = nullptr;
    if (rate == OpusCodec::sampleRate && end - first == OpusCodec::frameSize)
    {
        source = pcm + (size_t) first * 2;
    }
    else
    {
        // A converted frame, or the last one padded with silence.
        std::fill (frame.begin(), frame.end(), 0.0f);
        for (uint32_t i = first; i < end; ++i)
            Resample48k::frame (pcm, inFrames, 2, rate, i, frame.data() + (size_t) (i - first) * 2);
        source = frame.data();
    }

    unsigned char packet[OpusCodec::maxPacketBytes];
    // Each call moves state on, so frames must be coded once and in order; advance drops the part
    // when one fails.
    const int written = OpusCodec::encodeFrame (state.data(), source, packet);
    if (written < 1)
        return false;
    part->packetSizes.push_back ((uint16_t) written);
    part->bytes.insert (part->bytes.end(), packet, packet + written);
    ++nextPacket;

    // Every whole group of three bytes past the lead has its text now.
    const size_t have = part->bytes.size();
    // Compared as a sum because have can still be below lead, where a subtraction would wrap. With
    // lead 1, a first packet of 100 bytes yields 33 groups; after another 100, one byte is left
    // waiting.
    if (have >= part->lead + bodyBytes + 3)
    {
        const size_t groups = (have - part->lead - bodyBytes) / 3 * 3;
        appendBase64 (part->bodyText, part->bytes.data() + part->lead + bodyBytes, groups);
        bodyBytes += groups;
    }
    return true;
}

bool LoopPartCoder::advance (const float* pcm, uint32_t available)
{
    if (part == nullptr)
        return false;
    while (nextPacket < packets)
    {
        const uint32_t last = std::min ((nextPacket + 1) * OpusCodec::frameSize, outFrames) - 1;
        // The packet's last output frame needs the latest input, so it decides for the whole
        // packet. Stopping here still returns true, and a later call resumes at nextPacket.
        if (Resample48k::inputFramesFor (last, inFrames, rate) > available)
            break;
        if (! codeFrame (pcm))
        {
            part.reset();
            return false;
        }
    }
    return true;
}

std::unique_ptr<PrecodedLoopPart> LoopPartCoder::finish (const float* pcm)
{
    if (! advance (pcm, inFrames) || nextPacket != packets)
    {
        part.reset();
        return nullptr;
    }
    // The new token names the state after the last frame, from which LocalChunkSender can begin
    // the next part.
    part->token = OpusCodec::newToken();
    part->encoderState = state;
    return std::move (part);
}
