#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Plain value types exchanged between the players of a room. They travel by copy or move;
// nothing is shared between copies.

enum class LoopChunkCodec : uint32_t
{
    Pcm = 0,
    Opus = 1
};

enum class ControlChunkType : uint8_t
{
    Start = 1,
    Stop = 2,
    Settings = 3
};

struct LoopChunk
{
    std::string room;
    uint32_t senderId = 0;
    uint32_t loopId = 0;
    uint32_t part = 0;
    uint32_t partCount = 2;
    uint16_t slot = 0;
    uint32_t sampleRate = 0;
    uint32_t channels = 2;
    uint32_t numFrames = 0;
    uint64_t startSample = 0;
    uint32_t codec = (uint32_t) LoopChunkCodec::Pcm;
    uint32_t opusFrameMs = 0;
    std::vector<float> samples;
    std::vector<uint16_t> opusPacketSizes;
    std::vector<uint8_t> opusBytes;

    // Any codec value other than Opus counts as PCM.
    bool isOpus() const noexcept { return codec == (uint32_t) LoopChunkCodec::Opus; }
};

struct ControlChunk
{
    uint32_t senderId = 0;
    uint8_t type = (uint8_t) ControlChunkType::Start;
    double bpm = 120.0;
    int beatsPerBar = 4;
    int recordBars = 1;
    int playLoops = 0;
    int countInBeats = 0;
    bool remoteDuringRecord = true;
    std::vector<int> cyclicOrder;
    std::vector<int> cyclicOffsets;
    std::vector<int> cyclicColourIds;
    std::vector<int> cyclicColourValues;
    std::string cyclicPresetId;
    int cyclicChunkBars = 1;
    bool cyclicEnabled = false;
    bool hasCyclicEnabled = false; // set by the receiver when the wire object carried "cyclicEnabled"
};
