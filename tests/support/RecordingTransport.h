#pragma once

#include "net/NetEngine.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace qtest
{
// Stands in for the session server without a socket: records every call the network engine makes (all in
// order, and each kind of item apart) and delivers chunks, controls and connection changes as the server
// would. With echoControls set, every control sent comes back to its sender, as the server sends controls
// to every player, the sender included. Header-only, so that the benchmarks can use it too.
class RecordingTransport final : public CallbackHoldingTransport
{
public:
    using PeerUpdate = std::tuple<uint32_t, std::string, std::string>; // sender id, nickname, client id

    explicit RecordingTransport (bool connectSucceeds = true) : connectResult (connectSucceeds) {}

    void setUseOpus (bool) override {}
    bool startServer (uint16_t, const std::string&) override { return true; }
    bool connectToServer (const std::string&, const std::string&, uint32_t, const std::string&, const std::string&) override
    {
        record ("connect", [] {});
        return connectResult;
    }
    void stop() override {}
    bool sendChunk (const LoopChunk& c) override
    {
        return record ("loop " + std::to_string (c.part), [&] { chunks.push_back (c); });
    }
    bool sendLiveChunk (const LoopChunk& c) override
    {
        return record ("live " + std::to_string (c.part), [&] { live.push_back (c); });
    }
    bool sendControl (const ControlChunk& c) override
    {
        // The echo first: a test that sees the control sent may count on its echo having arrived.
        if (echoControls)
            deliverControl (c);
        record ("control " + std::to_string (c.senderId), [&] { controls.push_back (c); });
        return true;
    }
    bool sendPeerUpdate (uint32_t senderId, const std::string& nickname, const std::string& clientId) override
    {
        return record ("peer " + std::to_string (senderId), [&] { peerUpdates.emplace_back (senderId, nickname, clientId); });
    }

    //==============================================================================================
    // As if the server had sent it (through the callbacks the engine installed).
    void deliverChunk (const LoopChunk& c)
    {
        if (onChunk)
            onChunk (c);
    }
    void deliverLive (const LoopChunk& c)
    {
        if (onLiveChunk)
            onLiveChunk (c);
    }
    void deliverControl (const ControlChunk& c)
    {
        if (onControl)
            onControl (c);
    }
    void deliverControl (ControlChunkType type, uint32_t senderId = 99)
    {
        ControlChunk c;
        c.senderId = senderId;
        c.type = (uint8_t) type;
        deliverControl (c);
    }
    void deliverPeer (uint32_t senderId, const std::string& nickname, const std::string& clientId = "peer-client")
    {
        if (onPeer)
            onPeer (senderId, nickname, clientId);
    }
    void deliverConnection (bool connected)
    {
        if (onConnection)
            onConnection (connected);
    }

    //==============================================================================================
    // What the engine sent so far.
    std::vector<LoopChunk> sentChunks() const { return read (chunks); }
    std::vector<LoopChunk> sentLive() const { return read (live); }
    std::vector<ControlChunk> sentControls() const { return read (controls); }
    std::vector<PeerUpdate> sentPeerUpdates() const { return read (peerUpdates); }
    size_t peerUpdateCount() const { return read (peerUpdates).size(); }
    // Every call, in order: "connect", "loop <part>", "live <part>", "control <sender>", "peer <sender>".
    std::vector<std::string> calls() const { return read (callLog); }

    // Waits (bounded, generously) until at least n calls were recorded; returns the calls.
    std::vector<std::string> waitForCalls (size_t n)
    {
        std::unique_lock<std::mutex> lock (mutex);
        changed.wait_for (lock, std::chrono::seconds (10), [&] { return callLog.size() >= n; });
        return callLog;
    }

    std::atomic<bool> echoControls { false };

private:
    template <typename Keep>
    bool record (std::string call, Keep&& keep)
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            keep();
            callLog.push_back (std::move (call));
        }
        changed.notify_all();
        return true;
    }

    template <typename T>
    T read (const T& items) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return items;
    }

    const bool connectResult;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> callLog;
    std::vector<LoopChunk> chunks, live;
    std::vector<ControlChunk> controls;
    std::vector<PeerUpdate> peerUpdates;
};
} // namespace qtest
