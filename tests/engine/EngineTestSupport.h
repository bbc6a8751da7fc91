#pragma once

#include "support/ProcessorHarness.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace qtest
{
// Stands in for the session server: records what the network engine sends and, when asked, sends
// controls back the way the server does (to every player, the sender included).
class FakeSessionTransport final : public ITransport
{
public:
    void setOnChunk (ChunkCallback cb) override { onChunk = std::move (cb); }
    void setOnLiveChunk (ChunkCallback cb) override { onLiveChunk = std::move (cb); }
    void setOnControl (ControlCallback cb) override { onControl = std::move (cb); }
    void setOnConnection (ConnectionCallback cb) override { onConnection = std::move (cb); }
    void setOnPeer (PeerCallback cb) override { onPeer = std::move (cb); }
    void setOnPeerList (PeerListCallback cb) override { onPeerList = std::move (cb); }
    void setUseOpus (bool) override {}
    bool startServer (uint16_t, const std::string&) override { return true; }
    bool connectToServer (const std::string&, const std::string&, uint32_t, const std::string&, const std::string&) override { return true; }
    void stop() override {}
    bool sendChunk (const LoopChunk& chunk) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        chunks.push_back (chunk);
        return true;
    }
    bool sendLiveChunk (const LoopChunk&) override { return true; }
    bool sendControl (const ControlChunk& control) override
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            controls.push_back (control);
        }
        if (echoControls && onControl)
            onControl (control);
        return true;
    }
    bool sendPeerUpdate (uint32_t, const std::string&, const std::string&) override { return true; }

    // Delivers a control as if the server had sent it.
    void receive (const ControlChunk& control)
    {
        if (onControl)
            onControl (control);
    }

    std::vector<ControlChunk> sentControls() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return controls;
    }
    std::vector<LoopChunk> sentChunks() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return chunks;
    }

    std::atomic<bool> echoControls { false };

private:
    mutable std::mutex mutex;
    std::vector<ControlChunk> controls;
    std::vector<LoopChunk> chunks;
    ChunkCallback onChunk, onLiveChunk;
    ControlCallback onControl;
    ConnectionCallback onConnection;
    PeerCallback onPeer;
    PeerListCallback onPeerList;
};

// Installs a fake session into the processor's network engine and starts its network thread.
inline FakeSessionTransport& installFakeSession (OstinaroProcessor& p, bool echo)
{
    auto fake = std::make_unique<FakeSessionTransport>();
    auto& ref = *fake;
    ref.echoControls = echo;
    p.getNetEngine().setTransport (std::move (fake));
    p.getNetEngine().startAsServer (0, "test");
    return ref;
}

// Waits (without a time assertion of its own) until the condition holds; false after a generous limit.
template <typename Condition>
bool waitFor (Condition&& condition, int limitMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (limitMs);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return true;
}

inline int countSent (const FakeSessionTransport& fake, ControlChunkType type)
{
    int n = 0;
    for (const auto& c : fake.sentControls())
        if (c.type == (uint8_t) type)
            ++n;
    return n;
}

// Number of settings controls sent so far. A start control serves as a fence: the engine sends in
// order, so once it has gone out everything submitted before it has too.
inline int settingsSentAfterFence (OstinaroProcessor& p, FakeSessionTransport& fake)
{
    const int starts = countSent (fake, ControlChunkType::Start);
    p.sendStartControl();
    waitFor ([&] { return countSent (fake, ControlChunkType::Start) > starts; });
    return countSent (fake, ControlChunkType::Settings);
}
} // namespace qtest
