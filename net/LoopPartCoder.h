#pragma once

// A loop part Opus-coded while it is recorded, one 20 ms frame at a time, so that little is left to do when
// its last sample arrives. The coding starts from a copy of the loop encoder's state (OpusCodec) and uses the
// same settings, conversion and padding as coding the whole part at once; the transport adopts it only when
// the loop encoder is still in the state the coding started from, so what is sent is byte for byte what the
// whole part would have been coded into.
//
// The Base64 text of the packet is made as the Opus bytes come too: their position in the packet is known
// from the part's length (the header and one length per packet come first), so every whole group of three
// bytes can be written at once. Only the header, the packet lengths and a byte or two at each end are left
// for the send.

#include "net/NetChunks.h"
#include "net/OpusCodec.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// What a part coded ahead carries to the transport.
struct PrecodedLoopPart
{
    uint64_t fromToken = 0; // the loop encoder state the coding started from
    uint64_t token = 0;     // the state it ends in
    std::vector<unsigned char> encoderState;
    uint32_t frames48k = 0; // the coded chunk's numFrames
    std::vector<uint16_t> packetSizes;
    std::vector<uint8_t> bytes;
    // The text of the Opus bytes [lead, lead + 3 x bodyText.size() / 4) where they sit in the packet; lead
    // bytes complete the last group of three begun by the header and the packet lengths.
    uint32_t lead = 0;
    std::string bodyText;
};

// Standard Base64 with padding, appended to text.
void appendBase64 (std::string& text, const uint8_t* bytes, size_t size);

// The packet text (standard Base64 with padding) of the chunk `header` (its PCM fields, as handed to the
// transport) coded into `part`: the text of ChunkPacket::pack of the whole chunk so coded.
std::string precodedPacketText (const LoopChunk& header, const PrecodedLoopPart& part);

class LoopPartCoder
{
public:
    // Starts a stereo part of `frames` frames at `sampleRate` from the loop encoder state `from`. False when
    // such a part is not Opus-coded (no frames, rate 0, a length that does not convert) or no encoder can
    // be made; nothing is coded then.
    bool begin (uint32_t frames, uint32_t sampleRate, const LoopEncoderSnapshot& from);

    // Codes every frame whose input lies within the first `available` frames of `pcm` (interleaved stereo,
    // the whole part's length). False after a failed frame: the part is then not coded ahead.
    bool advance (const float* pcm, uint32_t available);

    // Every frame of pcm is final: codes the rest and hands the coded part over; null on failure.
    std::unique_ptr<PrecodedLoopPart> finish (const float* pcm);

    bool isActive() const noexcept { return part != nullptr; }
    uint64_t fromToken() const noexcept { return part != nullptr ? part->fromToken : 0; }
    void reset() noexcept { part.reset(); }

private:
    bool codeFrame (const float* pcm);

    uint32_t inFrames = 0, rate = 0, outFrames = 0, packets = 0, nextPacket = 0;
    size_t bodyBytes = 0; // Opus bytes after lead whose text is written
    std::vector<unsigned char> state;
    std::vector<float> frame;
    std::unique_ptr<PrecodedLoopPart> part;
};
