#pragma once

#include "support/ProcessorHarness.h"

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace qtest
{
// A session stand-in for the live monitor: keeps every live chunk sent, delivers live chunks and
// controls as if a peer had sent them.
class LiveSessionTransport final : public ITransport
{
public:
    void setOnChunk (ChunkCallback) override {}
    void setOnLiveChunk (ChunkCallback cb) override { onLiveChunk = std::move (cb); }
    void setOnControl (ControlCallback cb) override { onControl = std::move (cb); }
    void setOnConnection (ConnectionCallback) override {}
    void setOnPeer (PeerCallback) override {}
    void setOnPeerList (PeerListCallback) override {}
    void setUseOpus (bool) override {}
    bool startServer (uint16_t, const std::string&) override { return true; }
    bool connectToServer (const std::string&, const std::string&, uint32_t, const std::string&, const std::string&) override { return true; }
    void stop() override {}
    bool sendChunk (const LoopChunk&) override { return true; }
    bool sendLiveChunk (const LoopChunk& chunk) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        live.push_back (chunk);
        return true;
    }
    bool sendControl (const ControlChunk&) override { return true; }
    bool sendPeerUpdate (uint32_t, const std::string&, const std::string&) override { return true; }

    void deliverLive (const LoopChunk& chunk) { onLiveChunk (chunk); }
    void deliverControl (ControlChunkType type)
    {
        ControlChunk c;
        c.senderId = 99;
        c.type = (uint8_t) type;
        onControl (c);
    }
    std::vector<LoopChunk> sentLive() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return live;
    }

private:
    mutable std::mutex mutex;
    std::vector<LoopChunk> live;
    ChunkCallback onLiveChunk;
    ControlCallback onControl;
};

inline LiveSessionTransport& installLiveSession (OstinaroProcessor& p)
{
    auto fake = std::make_unique<LiveSessionTransport>();
    auto& ref = *fake;
    p.getNetEngine().setTransport (std::move (fake));
    p.getNetEngine().startAsServer (0, "test");
    return ref;
}

template <typename Condition>
bool waitUntil (Condition&& condition, int limitMs = 10000)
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

// A constant-valued live chunk from a peer.
inline LoopChunk liveChunk (uint32_t sender, uint64_t start, uint32_t frames, float value, uint32_t rate = 48000, uint32_t channels = 2)
{
    LoopChunk c;
    c.senderId = sender;
    c.sampleRate = rate;
    c.channels = channels;
    c.numFrames = frames;
    c.startSample = start;
    c.samples.assign ((size_t) frames * channels, value);
    return c;
}
} // namespace qtest
