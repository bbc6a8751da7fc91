#pragma once

// The mixer's per-slot settings, the monitor equaliser's bands and the live monitor stream's records.

#include <juce_audio_basics/juce_audio_basics.h>

#include "net/NetChunks.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <semaphore>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace quillmere
{
    inline constexpr int monitorEqNumBands = 4;
    inline constexpr int monitorEqAnalysisBands = 48;
    inline constexpr int maxLiveStreams = 16;
    inline constexpr int liveOutSlots = 8;
    inline constexpr int liveSpentSlots = 32;

    struct MonitorEqBandSettings
    {
        std::atomic<float> freq { 100.0f };
        std::atomic<float> gainDb { 0.0f };
        std::atomic<float> q { 4.0f };
        std::atomic<bool> enabled { false };
    };

    // One copy of the band values as the audio thread applies them.
    struct MonitorEqBandSnapshot
    {
        std::array<bool, 4> enabled { false, false, false, false };
        std::array<float, 4> gainDb { 0.0f, 0.0f, 0.0f, 0.0f };
        std::array<float, 4> freq { 100.0f, 100.0f, 100.0f, 100.0f };
        std::array<float, 4> q { 4.0f, 4.0f, 4.0f, 4.0f };
    };


    // The settings of one mixer strip slot; every field is its own atomic so the audio thread reads lock-free.
    struct MixerStripSettings
    {
        explicit MixerStripSettings (int slot) : inputEnabled (slot == 0), sendLoop (slot == 0) {}

        std::atomic<bool> inputEnabled;
        std::atomic<bool> inputMono { false };
        std::atomic<int> inputSelect { 2 }; // 0 "Ch 0", 1 "Ch 1", 2 "Ch 0+1", 3 "None"
        std::atomic<bool> sendLive { false };
        std::atomic<bool> sendLoop;
        std::atomic<bool> liveWhilePlaying { false };
        std::atomic<float> monitorLevel { 1.0f };
        std::atomic<bool> modEnabled { false };
        std::atomic<float> modDepth { 0.6f };
        std::atomic<int> modReleaseMs { 300 };
        std::atomic<int> modFilterHz { 20 };
        std::atomic<int> modPhaseMs { 0 };
        std::atomic<uint16_t> midiChannelMask { 0xFFFF };

        // Ducker run-time state (audio thread).
        float duckEnvelope = 0.0f;
        float smoothedDepth = 0.0f;
        float duckGain = 1.0f;
    };

    struct SenderVolumeCopy
    {
        static constexpr int capacity = 64;
        std::array<uint32_t, capacity> ids {};
        std::array<float, capacity> volumes {};
        int count = 0;
        float get (uint32_t id) const noexcept
        {
            for (int i = 0; i < count; ++i)
                if (ids[(size_t) i] == id)
                    return volumes[(size_t) i];
            return 1.0f;
        }
    };

    // One remote sender's live stream with its ordered jitter queue. Its chunk storage is allocated at
    // prepareToPlay, so nothing a peer sends makes the audio thread allocate.
    struct LiveStream
    {
        struct Chunk
        {
            uint64_t start = 0;
            uint32_t channels = 0;
            uint32_t frames = 0;
            std::vector<float> samples; // capacity fixed at prepare
        };
        static constexpr int maxQueued = 4;

        bool active = false;
        uint32_t senderId = 0;
        int sampleRate = 0;
        uint32_t channels = 0;
        uint32_t frames = 0;
        bool playing = false;
        bool hasCurrent = false;
        uint64_t nextStart = 0;
        uint64_t readPos = 0;
        std::array<Chunk, maxQueued + 1> slots;
        int current = -1;
        std::array<int, maxQueued> queue {}; // slot indices, ascending by start
        int queued = 0;
    };

    struct LiveOutFrame
    {
        std::vector<float> samples; // capacity fixed at prepare
        int frames = 0;
        int channels = 0;
        uint64_t start = 0;
        uint32_t sampleRate = 0;
    };

    // The monitor equaliser's filters and measurement, held by the processor as one member.
    struct MonitorEqRuntime
    {
        // Monitor equaliser run-time state. A generation count (not a copy index) tells the audio thread that
        // the bands changed, so two publications within one block are never mistaken for none.
        std::atomic<uint32_t> monitorEqGeneration { 1 };
        uint32_t monitorEqAppliedGeneration = 0;
        std::array<bool, monitorEqNumBands> monitorEqFilterEnabled {};
        std::vector<std::array<juce::IIRFilter, monitorEqNumBands>> monitorEqFilters;
        std::array<std::atomic<float>, monitorEqAnalysisBands> monitorEqBandFreqs {};
        std::array<double, monitorEqAnalysisBands> monitorEqEnergy {};
        std::array<int, monitorEqAnalysisBands> monitorEqCounts {};
        std::atomic<bool> monitorEqMeasureRequested { false };
        std::atomic<bool> monitorEqMeasuring { false };
        std::atomic<bool> monitorEqHasMeasurement { false };
        int monitorEqBandIndex = 0;
        int monitorEqInBandCount = 0;
        int monitorEqSamplesPerBand = 24000;
        double monitorEqTonePhase = 0.0;
        juce::IIRFilter monitorEqAnalysisFilter;
        const double monitorEqAnalysisQ = 8.0;
    };

    // The live monitor stream's send side, worker rings and receive side, held by the processor as one member.
    struct LiveMonitorState
    {
        // Live monitor: send side (audio thread).
        bool liveSendActive = false;
        std::atomic<bool> liveSendActiveFlag { false };
        std::vector<float> liveFrameBuffer; // capacity fixed at prepare
        int liveFillCount = 0;
        int liveFrameLength = 0;
        int liveFrameChannels = 0;
        int liveFrameCapacity = 0; // frames
        uint64_t liveStreamPosition = 0;

        // Finished frames go to the live worker thread, which builds the chunks and queues them for sending;
        // spent received chunks go the same way to be freed. Both rings are single-producer single-consumer.
        std::array<LiveOutFrame, liveOutSlots> liveOutFrames;
        juce::AbstractFifo liveOutFifo { liveOutSlots };
        std::array<LoopChunk, liveSpentSlots> liveSpentChunks;
        juce::AbstractFifo liveSpentFifo { liveSpentSlots };
        LoopChunk liveIncoming; // always empty between pops
        std::thread liveWorker;
        std::atomic<bool> liveWorkerRunning { false };
        std::counting_semaphore<> liveWorkerWake { 0 }; // released by the audio thread when a ring has work

        // Live monitor: receive side (audio thread).
        std::array<LiveStream, maxLiveStreams> liveStreams;
        int liveSlotCapacityFrames = 0;
        std::atomic<int> liveStreamCount { 0 };
        std::atomic<bool> liveResetRequested { false };
        std::atomic<uint64_t> liveChunksDropped { 0 };
        std::atomic<uint64_t> liveFramesDropped { 0 };

        mutable std::mutex remoteSenderVolumeMutex;
        std::unordered_map<uint32_t, float> remoteSenderVolumes;
        SenderVolumeCopy blockSenderVolumes;
    };
} // namespace quillmere
