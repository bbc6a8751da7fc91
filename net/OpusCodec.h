#pragma once

#include "net/NetChunks.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

struct OpusEncoder;
struct OpusDecoder;

// Converts a 1- or 2-channel PCM chunk to 48 kHz by linear interpolation. True when out holds the
// chunk at 48000 Hz (converted or merely copied); false when the chunk cannot be Opus-coded (then out
// is untouched, or holds a plain copy for a sample rate of 0).
bool prepareChunkForOpus48k (const LoopChunk& in, LoopChunk& out);

// Opus coding of chunks: one encoder per kind of chunk (loop, live) and one decoder per sender and
// kind, kept from chunk to chunk so each stream's coder state carries over.
//
// Decoding takes chunks from any peer, so it refuses anything a well-behaved sender could not have
// produced from a bounded amount of audio: an invalid Opus frame length, more packets than the
// chunk's frames need, empty packets, packets running past the data. The decoder map of each kind is
// capped; the least recently used sender's decoder is evicted, and departed senders can be dropped.
class OpusCodec
{
public:
    static constexpr uint32_t sampleRate = 48000;
    static constexpr uint32_t frameMs = 20;
    static constexpr uint32_t frameSize = 960; // samples per channel of one 20 ms frame
    static constexpr uint32_t bitrate = 96000;
    static constexpr int complexity = 3;
    static constexpr int maxPacketBytes = 4000;
    static constexpr uint32_t maxFrameSize = 5760;           // 120 ms, the longest Opus packet
    static constexpr uint32_t maxChunkFrames = 128 * 48000;  // 128 s: far above any loop part
    static constexpr size_t maxDecodersPerKind = 64;

    struct OpusEncodeSlot
    {
        OpusEncoder* encoder = nullptr;
        uint32_t sampleRate = 0;
        uint32_t channels = 0;
        uint32_t frameSize = 0;
        uint32_t bitrate = OpusCodec::bitrate;
    };

    struct OpusDecodeState
    {
        OpusDecoder* decoder = nullptr;
        uint32_t sampleRate = 0;
        uint32_t channels = 0;
        uint32_t frameSize = 0;
        uint64_t lastUse = 0;
    };

    OpusCodec() = default;
    ~OpusCodec();

    OpusCodec (const OpusCodec&) = delete;
    OpusCodec& operator= (const OpusCodec&) = delete;

    // Encodes a 48 kHz PCM chunk of 1 or 2 channels into 20 ms Opus packets (the last one padded with
    // silence); numFrames keeps the true frame count. out may be in.
    bool encodeOpusChunk (const LoopChunk& in, LoopChunk& out, bool live);

    // Decodes an Opus chunk in place with its sender's decoder of the kind; true for a non-Opus chunk.
    bool decodeOpusChunk (LoopChunk& chunk, bool live);

    // Destroys every encoder and decoder of both kinds.
    void resetOpusState();

    // Forgets a sender that left: destroys its decoders of both kinds.
    void dropSender (uint32_t senderId);

    size_t getDecoderCount (bool live) const;
    bool hasDecoder (uint32_t senderId, bool live) const;

    // The encoder's lookahead in samples per channel (how far decoded audio lags the input), or -1 while
    // the kind has no encoder.
    int getEncoderLookahead (bool live) const;

    // The valid Opus frame size for a frame length in milliseconds, or 0 when it is none.
    static uint32_t frameSizeForMs (uint32_t ms) noexcept;

private:
    struct Kind
    {
        mutable std::mutex mutex;
        OpusEncodeSlot encoder;
        std::unordered_map<uint32_t, OpusDecodeState> decoders;
        uint64_t useCounter = 0;
    };

    Kind& kind (bool live) noexcept { return live ? liveKind : loopKind; }
    const Kind& kind (bool live) const noexcept { return live ? liveKind : loopKind; }

    static void destroyEncoder (OpusEncodeSlot& slot) noexcept;
    static void destroyDecoder (OpusDecodeState& state) noexcept;
    static void clearKind (Kind& k) noexcept;

    Kind loopKind, liveKind;
};
