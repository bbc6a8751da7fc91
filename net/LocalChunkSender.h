#pragma once

// Carries recorded loop parts from the audio thread to a thread of their own, where they are copied out
// of the loop, enveloped and queued for the network. The audio thread only fills in a small record and
// wakes the sender: no memory, no lock, no copy of the audio.

#include "engine/LoopStore.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <semaphore>
#include <thread>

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
    };

    // Parts waiting at once; a take hands over one part every bar at most, so this is never reached
    // unless the sender's thread stalls for a minute.
    static constexpr uint32_t capacity = 64;

    using Handler = std::function<void (const HandOff&)>;

    LocalChunkSender() = default;
    ~LocalChunkSender() { stop(); }

    LocalChunkSender (const LocalChunkSender&) = delete;
    LocalChunkSender& operator= (const LocalChunkSender&) = delete;

    // Starts the thread that runs `handler` for every part handed over (message thread).
    void start (Handler handler);
    // Ends the thread after the parts already handed over are done.
    void stop();

    // Audio thread. False (the part is dropped) only when `capacity` parts are waiting.
    bool handOver (const HandOff& part) noexcept;

    // Waits until every part handed over so far has been handled, or the timeout passes; true when done.
    bool waitUntilIdle (int timeoutMs = 5000);
    bool isIdle() const noexcept { return handled.load (std::memory_order_acquire) == handedOver.load (std::memory_order_acquire); }

    uint64_t getDropCount() const noexcept { return drops.load(); }
    uint64_t getHandedOverCount() const noexcept { return handedOver.load (std::memory_order_acquire); }

private:
    void run();
    void handleWaiting();

    HandOff ring[capacity];
    std::atomic<uint64_t> handedOver { 0 }; // written by the audio thread only
    std::atomic<uint64_t> handled { 0 };    // written by the sender's thread only
    std::atomic<uint64_t> drops { 0 };

    std::counting_semaphore<> wake { 0 };
    std::atomic<bool> running { false };
    std::thread thread;
    Handler handler;

    std::mutex idleMutex;
    std::condition_variable idleChanged;
};
