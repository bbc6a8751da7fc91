// Feeds arbitrary bytes through the receiving path of a chunk: unpack, then Opus decoding with one
// long-lived codec, as the socket.io thread does for every packet a peer sends.
#include "net/ChunkPacket.h"
#include "net/OpusCodec.h"

#include <cstddef>
#include <cstdint>

namespace
{
bool sameChunk (const LoopChunk& a, const LoopChunk& b)
{
    return a.senderId == b.senderId && a.loopId == b.loopId && a.part == b.part && a.partCount == b.partCount
           && a.slot == b.slot && a.sampleRate == b.sampleRate && a.channels == b.channels
           && a.numFrames == b.numFrames && a.startSample == b.startSample && a.codec == b.codec
           && a.opusFrameMs == b.opusFrameMs && a.opusPacketSizes == b.opusPacketSizes
           && a.opusBytes == b.opusBytes
           && a.samples.size() == b.samples.size(); // compared by size: NaN payloads are not equal to themselves
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    static OpusCodec codec;

    LoopChunk chunk;
    if (! ChunkPacket::unpack (data, size, chunk))
        return 0;

    // Whatever was accepted must survive being written and read again unchanged.
    LoopChunk again;
    if (! ChunkPacket::unpack (ChunkPacket::pack (chunk), again) || ! sameChunk (chunk, again))
        __builtin_trap();

    const bool live = (chunk.part & 1u) != 0;
    if (codec.decodeOpusChunk (chunk, live) && chunk.isOpus())
    {
        // Decoded audio is consistent and bounded by what a chunk may hold.
        if (chunk.samples.size() != (size_t) chunk.numFrames * chunk.channels
            || chunk.numFrames > OpusCodec::maxChunkFrames + OpusCodec::maxFrameSize)
            __builtin_trap();
    }

    if (chunk.senderId % 7 == 0)
        codec.dropSender (chunk.senderId);
    return 0;
}
