#pragma once

// The remote-loop vocabulary: what the message thread files from received chunks and the audio thread plays.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillmere
{
    // One filed part of a remote loop: its audio at the local rate and the peak of every block of
    // `peakBlockFrames` frames (for the overview waveform without reading all audio again). Immutable once
    // filed, so snapshots share it instead of copying it.
    struct RemotePart
    {
        static constexpr uint32_t peakBlockFrames = 256;
        std::vector<float> samples;
        std::vector<float> blockPeaks;
    };
    using RemotePartPtr = std::shared_ptr<const RemotePart>;

    // All parts of a loop read as one interleaved run, in part order, without copying them together.
    struct ConcatenatedAudio
    {
        std::vector<RemotePartPtr> pieces;
        uint64_t totalValues = 0;

        size_t size() const noexcept { return (size_t) totalValues; }
        bool empty() const noexcept { return totalValues == 0; }
        void clear() { pieces.clear(); totalValues = 0; }
        // Value at an interleaved index; 0 beyond the end.
        float at (uint64_t index) const noexcept;
    };

    struct RemoteLoop
    {
        uint32_t senderId = 0;
        uint32_t loopId = 0;
        uint32_t channels = 0;
        uint32_t partCount = 0;
        std::vector<uint32_t> partFrames;
        std::vector<bool> partPresent;
        std::vector<RemotePartPtr> partAudio; // null for a part not received
        std::vector<uint16_t> partSlots;
        ConcatenatedAudio loopAudio;
    };
    using RemoteLoopMap = std::unordered_map<uint32_t, RemoteLoop>;

    struct PartTracker
    {
        uint32_t nextLoopId = 0;
        uint32_t highestLoopId = 0;
        std::unordered_set<uint32_t> pendingLoopIds;
    };

    struct SenderTracker
    {
        std::unordered_map<uint32_t, PartTracker> parts;
    };
} // namespace quillmere
