#pragma once

#include "net/NetChunks.h"

#include <cstddef>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

struct OpusEncoder;
struct OpusDecoder;

// Converts a 1- or 2-channel PCM chunk to 48 kHz by linear interpolation. True when out holds the
// chunk at 48000 Hz (converted or merely copied); false when the chunk cannot be Opus-coded (then out
// is untouched, or holds a plain copy for a sample rate of 0).
bool prepareChunkForOpus48k (const LoopChunk& in, LoopChunk& out);

// The pieces of that conversion, shared with the loop part coder, which converts a part frame by frame as
// it is recorded and must produce exactly the same samples.
namespace Resample48k
{
// Frames at 48 kHz for `frames` at `sampleRate` (rounded, at least 1); 0 when it does not fit 32 bits or the
// rate is 0.
uint32_t framesAt48k (uint32_t frames, uint32_t sampleRate) noexcept;
// Input frames that output frame i reads: it can be made once these many input frames are final.
uint32_t inputFramesFor (uint32_t i, uint32_t inFrames, uint32_t sampleRate) noexcept;
// Output frame i (channels values) from the interleaved input of inFrames frames.
void frame (const float* in, uint32_t inFrames, uint32_t channels, uint32_t sampleRate, uint32_t i, float* out) noexcept;
uint64_t startSampleAt48k (uint64_t startSample, uint32_t sampleRate) noexcept;
} // namespace Resample48k

// The loop encoder's state as the next loop part's coding may start from it: a copy of the encoder's bytes
// (a libopus encoder holds no pointers) and the token of that state. Token 0 is a fresh encoder (empty bytes).
struct LoopEncoderSnapshot
{
    uint64_t token = 0;
    std::vector<unsigned char> bytes;
};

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

    //==============================================================================================
    // Loop parts coded ahead of their send. A part may be coded, frame by frame while it is recorded, from a
    // copy of the loop encoder's state; when it is sent, its coding is adopted only if the loop encoder is
    // still in the state the coding started from, so the bytes are those the whole part would have been
    // coded into at that moment. Every state the loop encoder passes through has a token; a part coded ahead
    // carries the token of the state it started from and of the state it ends in.

    // Bytes of a stereo encoder's state.
    static size_t encoderStateBytes() noexcept;
    // Makes `state` (encoderStateBytes() long) a fresh stereo loop encoder with this codec's settings.
    static bool initFreshEncoder (unsigned char* state) noexcept;
    // Encodes one 20 ms stereo frame with the encoder in `state`; the packet's length, below 1 on failure.
    static int encodeFrame (unsigned char* state, const float* frame, unsigned char* packet) noexcept;
    // A token no encoder state has had.
    static uint64_t newToken() noexcept;

    // The loop encoder's current state.
    void snapshotLoopEncoder (LoopEncoderSnapshot& out) const;
    // True while a coding that starts from `token` may still be adopted: the loop encoder is in that state,
    // or no part that ends in it has been offered yet.
    bool mayAdoptFrom (uint64_t token) const noexcept;
    // A part ending in state `token` was offered for sending (adopted or not).
    void noteOffered (uint64_t token) noexcept;
    // Offers a part ending in state `token` and puts the loop encoder into `state` (that token) if it is in
    // state `from`; false otherwise.
    bool adoptLoopState (uint64_t from, uint64_t token, const std::vector<unsigned char>& state);

private:
    struct Kind
    {
        mutable std::mutex mutex;
        OpusEncodeSlot encoder;
        std::unordered_map<uint32_t, OpusDecodeState> decoders;
        uint64_t useCounter = 0;
        uint64_t encoderToken = 0; // the encoder's state; 0 while there is none (the next one starts fresh)
    };

    Kind& kind (bool live) noexcept { return live ? liveKind : loopKind; }
    const Kind& kind (bool live) const noexcept { return live ? liveKind : loopKind; }

    static void destroyEncoder (OpusEncodeSlot& slot) noexcept;
    static void destroyDecoder (OpusDecodeState& state) noexcept;
    static void clearKind (Kind& k) noexcept;
    void setLoopToken (uint64_t token) noexcept; // under the loop kind's mutex
    bool adoptLocked (uint64_t from, const std::vector<unsigned char>& state); // the same

    Kind loopKind, liveKind;
    std::atomic<uint64_t> loopTokenNow { 0 };   // loopKind.encoderToken, readable without the lock
    std::atomic<uint64_t> loopTokenOffered { 0 }; // the newest token of a part offered for sending
};
