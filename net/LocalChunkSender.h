#pragma once

// Carries recorded loop parts from the audio thread to a thread of their own, which follows each record phase
// while it records: it copies every part out of the loop as its samples are written, builds its peak envelope
// and Opus-codes it 20 ms at a time (LoopPartCoder). When a part is complete the audio thread only fills in a
// small record and wakes the sender, which copies and codes the last few milliseconds and passes the part on.
// The audio thread never allocates, locks, copies audio or waits here.
//
// What the sender reads it takes from the loop store through the phase's view: a part whose side was cleared
// for reuse before it was copied whole is refused, never sent mixed. Positions are copied ahead only where the
// phase writes them once (with a loop-sync offset the loop's end is written again by the latency tail, so it
// is copied at the hand-over, as the part's content then is).

#include "engine/LoopStore.h"
#include "net/LoopPartCoder.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <thread>
#include <vector>

class LocalChunkSender
{
public:
    // One part to send, as the take recorder saw it when the part was complete.
    struct HandOff
    {
        LoopStore::View loop;
        int offset = 0;
        int length = 0;
        int readOffset = 0;
        uint32_t index = 0;
        uint32_t count = 0;
        uint32_t senderId = 0;
        uint32_t loopId = 0;
        uint64_t startSample = 0;
        uint32_t sampleRate = 0;
        int chunkBars = 1;
        int songBars = 0;
        uint32_t phase = 0; // set by handOver: the record phase it belongs to
    };

    // A record phase as the take recorder lays it out: the loop written as loop position
    // (w - syncOffset) modulo length for the w-th sample, cut into parts of chunkSize.
    struct Phase
    {
        LoopStore::View loop;
        int length = 0;
        int syncOffset = 0;
        int chunkSize = 0;
        int chunkCount = 0;
        uint32_t sampleRate = 0;
    };

    // A part ready to go, or refused (its side was reused before it could be copied).
    struct Prepared
    {
        bool refused = false;
        std::vector<float> samples; // interleaved left/right
        std::vector<float> envelope;
        std::unique_ptr<PrecodedLoopPart> precoded; // null when the part was not coded ahead
    };

    // Parts and phase starts waiting at once; a take hands over one part every bar at most, so this is never
    // reached unless the sender's thread stalls for a minute.
    static constexpr uint32_t capacity = 64;

    using Handler = std::function<void (const HandOff&, Prepared&)>;

    // The loop encoder parts are coded ahead from (see OpusCodec): a copy of its state, false when parts are
    // not to be coded now; and whether a coding begun from a state may still be adopted.
    struct Encoder
    {
        std::function<bool (LoopEncoderSnapshot&)> snapshot;
        std::function<bool (uint64_t)> mayAdoptFrom;
    };

    LocalChunkSender() = default;
    ~LocalChunkSender() { stop(); }

    LocalChunkSender (const LocalChunkSender&) = delete;
    LocalChunkSender& operator= (const LocalChunkSender&) = delete;

    // Starts the thread that runs `handler` for every part handed over (message thread). Without an encoder
    // the parts are copied and enveloped ahead but not coded.
    void start (Handler handler, Encoder encoder = {});
    // Ends the thread after the parts already handed over are done.
    void stop();

    // Audio thread. A record phase begins: the sender follows it from now on.
    void beginPhase (const Phase& phase) noexcept;
    // Audio thread, once per block of a record phase: `written` samples of the phase are in the loop, the
    // last ones at the given loop-sync offset.
    void publishProgress (int written, int syncOffset) noexcept;
    // Audio thread. False (the part is dropped) only when `capacity` records are waiting.
    bool handOver (const HandOff& part) noexcept;

    // Audio thread (or while it is stopped): stops following the current phase. Once isIdle() is true again no
    // copy from that phase can run, so storage retired after this call may be freed then. False when
    // `capacity` records are waiting (nothing changes).
    bool dropPhase() noexcept;
    // The loop store is about to free storage (the audio thread is stopped): dropPhase, then waits until no
    // copy from the phase can run. Message thread.
    bool forgetPhase (int timeoutMs = 5000);

    // Waits until every part handed over so far has been handled, or the timeout passes; true when done.
    bool waitUntilIdle (int timeoutMs = 5000);
    bool isIdle() const noexcept { return handled.load (std::memory_order_acquire) == handedOver.load (std::memory_order_acquire); }

    // Parts dropped because the records were full.
    uint64_t getDropCount() const noexcept { return drops.load(); }
    uint64_t getHandedOverCount() const noexcept { return partsHandedOver.load (std::memory_order_acquire); }

private:
    struct Record
    {
        enum class Kind { Part, Phase, Forget } kind = Kind::Part;
        uint32_t token = 0;
        Phase phase;
        HandOff part;
    };

    // One part of the phase being followed.
    struct PartWork
    {
        std::vector<float> pcm;
        std::vector<float> peaks;
        int copied = 0; // frames from the part's start copied so far
        bool done = false;
    };

    struct Following
    {
        bool active = false;
        uint32_t token = 0;
        Phase phase;
        int swept = 0; // loop positions [0, swept) copied
        std::vector<PartWork> parts;
        int coding = -1; // the part the coder works on
    };

    void run();
    void handleWaiting();
    bool push (const Record& r) noexcept;
    void follow (uint32_t token, const Phase& phase);
    void followProgress();
    bool copyInto (int index, int from, int to);
    void codeAhead (int index);
    void finish (const HandOff& part);
    void prepareWhole (const HandOff& part, Prepared& out);
    int partLength (int index) const noexcept;

    Record ring[capacity];
    std::atomic<uint64_t> handedOver { 0 }; // written by the audio thread only
    std::atomic<uint64_t> handled { 0 };    // written by the sender's thread only
    std::atomic<uint64_t> partsHandedOver { 0 };
    std::atomic<uint64_t> drops { 0 };

    // (phase token << 32) | (1 << 31 when the phase left its layout) | samples written.
    std::atomic<uint64_t> progress { 0 };
    std::atomic<uint32_t> progressSeen { 0 }; // the newest token the sender has acted on

    // Audio thread only.
    uint32_t phaseToken = 0;
    int phaseSyncOffset = 0;
    bool phaseBroken = false;
    int wokenAt = 0;
    int wakeStep = 960;

    // Sender thread only.
    Following following;
    LoopPartCoder coder;
    LoopEncoderSnapshot chain; // the loop encoder state after the last part coded ahead
    bool chainKnown = false;
    Encoder encoder;

    std::counting_semaphore<> wake { 0 };
    std::atomic<bool> running { false };
    std::thread thread;
    Handler handler;

    std::mutex idleMutex;
    std::condition_variable idleChanged;
};
