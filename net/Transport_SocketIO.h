#pragma once

#include "net/NetEngine.h"

// The socket.io transport to the session server. (Filled in by the socket.io work; until then it connects nowhere.)
class Transport_SocketIO final : public ITransport
{
public:
    Transport_SocketIO() = default;
    ~Transport_SocketIO() override = default;

    void setOnChunk (ChunkCallback cb) override { onChunk = std::move (cb); }
    void setOnLiveChunk (ChunkCallback cb) override { onLiveChunk = std::move (cb); }
    void setOnControl (ControlCallback cb) override { onControl = std::move (cb); }
    void setOnConnection (ConnectionCallback cb) override { onConnection = std::move (cb); }
    void setOnPeer (PeerCallback cb) override { onPeer = std::move (cb); }
    void setOnPeerList (PeerListCallback cb) override { onPeerList = std::move (cb); }
    void setUseOpus (bool shouldUseOpus) override { useOpus = shouldUseOpus; }
    bool startServer (uint16_t, const std::string&) override { return false; }
    bool connectToServer (const std::string&, const std::string&, uint32_t, const std::string&, const std::string&) override { return false; }
    void stop() override {}
    bool sendChunk (const LoopChunk&) override { return false; }
    bool sendLiveChunk (const LoopChunk&) override { return false; }
    bool sendControl (const ControlChunk&) override { return false; }
    bool sendPeerUpdate (uint32_t, const std::string&, const std::string&) override { return false; }

private:
    ChunkCallback onChunk, onLiveChunk;
    ControlCallback onControl;
    ConnectionCallback onConnection;
    PeerCallback onPeer;
    PeerListCallback onPeerList;
    bool useOpus = true;
};
