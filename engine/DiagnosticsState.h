#pragma once

// The diagnostics' vocabulary and state: loop-sync calibration and tap check, the chunk lifecycle trace and
// play states, the playback line, the performance meter, the local debug switches and the timing snapshot.

#include <juce_core/juce_core.h>

#include "engine/ChunkLifecycleRing.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace quillmere
{
inline constexpr int calibrationProbeTotal = 8;

enum class CalibrationState : int
{
    Idle = 0,
    Calibrating = 1,
    Calibrated = 2,
    Failed = 3
};

enum class ChunkLifecycleEventType : uint8_t
{
    Send = 1,
    Receive = 2,
    Ready = 3,
    Play1 = 4,
    Play2 = 5,
    Done = 6
};

struct Pass2LastPartState
{
    uint32_t loopId = 0;
    uint32_t cycle = 0;
    uint16_t partCount = 0;
    uint16_t slot = 0;
    uint8_t stage = 0;
};

struct SenderChunkStatus
{
    uint32_t senderId = 0;
    juce::String name;
    uint32_t hi0 = 0, hi1 = 0, miss0 = 0, miss1 = 0;
};

struct PlaybackDebug
{
    uint32_t senderId = 0;
    juce::String name;
    int loop = 0;
    int part = 0;
    int64_t cyc = 0;
};

inline constexpr int perfSectionCount = 20;

enum class PerfSection : int
{
    BeginTake = 0,
    StartRecord,
    LoopResize,
    LoopClear,
    ProcessControls,
    ProcessPeers,
    ProcessChunks,
    ProcessLiveChunks,
    ProcessMixer,
    DrumRender,
    ProcessMixerSetup,
    Strip0Input,
    Strip0Rack,
    Strip0Output,
    Strip1Input,
    Strip1Rack,
    Strip1Output,
    Strip2Input,
    Strip2Rack,
    Strip2Output
};

struct PerfSectionStats
{
    std::atomic<int32_t> lastUs { 0 };
    std::atomic<int32_t> maxUs { 0 };
    std::atomic<int32_t> count { 0 };
    std::atomic<bool> pending { false };
    std::atomic<int64_t> lastLogTicks { 0 };
};

struct PlayPartEntry
{
    uint64_t key = 0;
    uint32_t generation = 0;
    Pass2LastPartState state;
};

struct TimingSnapshot
{
    std::atomic<int64_t> phaseSamplePos { 0 }, globalSamplePos { 0 }, beatIndex { 0 }, barIndex { 0 }, nextBeatSample { 0 };
    std::atomic<int> beatIndexInPhase { 0 }, samplesPerBeat { 0 }, beatSamplesPerBeat { 0 };
    std::atomic<int> activeBeatsPerBar { 0 }, activeCountInBeats { 0 }, activePlayLoops { 0 };
    std::atomic<double> beatPhase { 0.0 };
    std::atomic<int> loopLenSamples { 0 }, loopPlayLenSamples { 0 }, loopWritePos { 0 }, loopReadPos { 0 };
    std::atomic<int> loopsPlayed { 0 }, repeatIteration { 0 };
    std::atomic<bool> beatPhaseInRange { true }, beatIndexInRange { true }, readPosInRange { true };

    std::atomic<uint32_t> cyclicSender { 0 }, cyclicLocalOffset { 0 }, cyclicRemoteOffset { 0 }, cyclicBars { 0 };
    std::atomic<int64_t> cyclicBaseSample { 0 }, cyclicRelSamples { 0 }, cyclicOffsetSamples { 0 };
    std::atomic<uint32_t> cyclicLoopLenFrames { 0 };
    std::atomic<bool> cyclicHasBuffer { false }, cyclicHasParts { false };
    std::atomic<uint32_t> cyclicPartCount { 0 };
    std::atomic<bool> cyclicRemoteDuring { false };
    std::atomic<uint32_t> cyclicMode { 0 }, cyclicGlobalBar { 0 }, cyclicActivePart { 0 }, cyclicActivePartBar { 0 };
    std::atomic<uint32_t> cyclicChunkStartBar { 0 }, cyclicChunkBars { 0 };
};

struct CalibrationWorker
{
    std::thread thread;
    std::atomic<bool> stop { false };
    ~CalibrationWorker() { join(); }
    void join()
    {
        stop.store (true);
        if (thread.joinable())
            thread.join();
        stop.store (false);
    }
};

// Held by the processor as one member; the processor's diagnostics functions are its only users.
struct DiagnosticsState
{
    // Calibration. The running flag hands the prepared state to the audio thread; the analysis flag hands
    // a full capture to the worker thread and back, so the correlation never runs on the audio thread.
    std::atomic<bool> calibrationRunning { false };
    std::atomic<bool> calibrationAnalysisPending { false };
    std::atomic<int> calibrationState { (int) CalibrationState::Idle };
    std::atomic<int> calibrationProgressPermille { 0 };
    std::atomic<int> calibrationEstimateMs { -1 };
    std::atomic<bool> calibrationEstimatePending { false };
    std::atomic<int> calibrationProbeCount { calibrationProbeTotal };
    std::atomic<int> calibrationProbeNumber { 1 };
    std::atomic<int> calibrationValidCount { 0 };
    int captureLength = 0;
    int capturePos = 0;
    int probeIndex = 0;
    int probeStart = 0;
    int probeLength = 0;
    std::vector<float> captureBuffer;
    std::vector<float> probeWaveform;
    std::vector<int> probeEstimates;
    bool calibrationBlockActive = false; // audio thread, per block
    int calibrationBlockStart = 0;

    // Tap check (audio thread; the ring's memory is reserved at prepareToPlay).
    std::atomic<bool> tapCheckEnabled { false };
    std::vector<float> tapCheckRing;
    int tapCheckRingLength = 0;
    int tapCheckWriteIndex = 0;
    int64_t tapCheckSampleCounter = 0;
    int tapCheckHalfPeriod = 0;
    int tapCheckBeatIndex = 0;
    int tapCheckDelay = 0;
    int tapCheckClickSamplesLeft = 0;
    double tapCheckClickFreq = 1800.0;
    double tapCheckClickPhase = 0.0;
    bool tapCheckBlockActive = false;
    const float* tapCheckIn0 = nullptr;
    const float* tapCheckIn1 = nullptr;

    // Chunk lifecycle ring and the audio thread's play states (open addressing; a generation number
    // empties the table at once without touching its memory).
    quillmere::ChunkLifecycleEvents chunkLifecycleEvents;
    std::atomic<uint32_t> chunkLifecycleWriteCount { 0 };
    std::vector<PlayPartEntry> playPartStates;
    uint32_t playPartGeneration = 1;
    int playPartUsed = 0;
    std::atomic<bool> playPartClearRequested { false };

    // What remote playback last started (written by the audio thread as single values).
    std::atomic<uint32_t> playbackDebugSenderId { 0 };
    std::atomic<uint32_t> playbackDebugLoopId { 0 };
    std::atomic<uint32_t> playbackDebugPart { 0 };
    std::atomic<uint64_t> playbackDebugCycle { 0 };

    // Performance meter.
    std::atomic<bool> perfEnabled { false };
    const int32_t thresholdUs = 200;
    const int32_t minIntervalMs = 1000;
    std::array<PerfSectionStats, perfSectionCount> perfStats;
    std::function<int64_t()> perfClock;

    // Debug switches of the local pipeline (the remote ones sit with the remote loops).
    std::atomic<bool> cyclicDebugSkipRecordWrite { false };
    std::atomic<bool> cyclicDebugSkipChunkSend { false };
    std::atomic<bool> cyclicDebugSkipChunkProgress { false };
    std::atomic<bool> cyclicDebugSkipChunkLog { false };
    std::atomic<bool> cyclicDebugSkipChunkIngest { false };

    // Timing snapshot: the audio thread's block-end copies and the remote playback's grid values.
    TimingSnapshot timingSnapshot;

    // The calibration's analysis thread; declared after everything it touches, so it is joined first.
    CalibrationWorker calibrationWorker;
};
} // namespace quillmere
