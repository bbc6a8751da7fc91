#pragma once

#include "net/NetEngine.h"
#include "net/OpusCodec.h"
#include "net/socketio/SioValue.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

// The transport to the session server over our socket.io client: "join" and "leave", every incoming event
// decoded and handed to the engine's callbacks, and the outgoing chunks, controls and identity updates.
//
// The connection is always TLS (1.2 or later) whatever scheme the URL names, with the certificate chain checked
// against the system's trusted roots and the host name checked and sent as SNI. There is no way to turn that off.
//
// Everything received comes from other players through a server we do not control: every handler catches its
// own errors, checks sizes before it allocates and drops what does not fit, with a log line. Received chunks are
// decoded on one thread per kind (loop, live), so controls and peers never wait behind a loop part's decoding.
class Transport_SocketIO final : public ITransport
{
public:
    Transport_SocketIO();
    ~Transport_SocketIO() override;

    Transport_SocketIO (const Transport_SocketIO&) = delete;
    Transport_SocketIO& operator= (const Transport_SocketIO&) = delete;

    void setOnChunk (ChunkCallback cb) override;
    void setOnLiveChunk (ChunkCallback cb) override;
    void setOnControl (ControlCallback cb) override;
    void setOnConnection (ConnectionCallback cb) override;
    void setOnPeer (PeerCallback cb) override;
    void setOnPeerList (PeerListCallback cb) override;
    void setUseOpus (bool shouldUseOpus) override;
    bool startServer (uint16_t port, const std::string& room) override;
    bool connectToServer (const std::string& url, const std::string& room, uint32_t senderId,
                          const std::string& clientId, const std::string& nickname) override;
    void stop() override;
    bool sendChunk (const LoopChunk& chunk) override;
    bool sendLiveChunk (const LoopChunk& chunk) override;
    bool sendControl (const ControlChunk& control) override;
    bool sendPeerUpdate (uint32_t senderId, const std::string& nickname, const std::string& clientId) override;
    // The loop encoder while loop parts are Opus-coded and the link is up.
    OpusCodec* loopPartCodec() override;
    bool sendPrecodedChunk (const LoopChunk& chunk, PrecodedLoopPart& part) override;

    // Loop parts emitted, and of them those sent as coded while they were recorded.
    uint64_t getLoopPartsEmitted() const noexcept { return loopPartsEmitted.load(); }
    uint64_t getLoopPartsSentCodedAhead() const noexcept { return loopPartsCodedAhead.load(); }

    // The chunk packet (see net/ChunkPacket.h).
    static std::vector<uint8_t> pack (const LoopChunk& chunk);
    static bool unpack (const std::vector<uint8_t>& packet, LoopChunk& out);

    bool encodeOpusChunk (const LoopChunk& in, LoopChunk& out, bool live);
    bool decodeOpusChunk (LoopChunk& chunk, bool live);
    void resetOpusState();

    // True while the connection is open and announced; sends are refused otherwise (also while the client
    // retries after a loss).
    bool isConnected() const noexcept;

    // Limits on what a peer can make us hold. The largest packet a valid chunk needs: 128 s of stereo float
    // samples (the Opus decoder's own limit on a chunk's length, and far above any loop part).
    static constexpr uint64_t maxPacketBytes = 64 + 4ull * 2ull * OpusCodec::maxChunkFrames;
    static constexpr uint64_t maxBase64Chars = 4 * ((maxPacketBytes + 2) / 3);
    static constexpr size_t maxPeerFieldBytes = 1024;   // nickname, client id
    static constexpr size_t maxPeerListEntries = 1024;
    static constexpr size_t maxControlListEntries = 1024; // each list of a settings control
    static constexpr size_t maxControlTextBytes = 1024;   // preset id
    static constexpr size_t maxLoggedTextBytes = 128;     // peer-sent text quoted in a log line

    // Strict standard Base64 (padding required, nothing outside the alphabet). Refuses a text longer than
    // maxBase64Chars before allocating anything. Exposed for tests.
    static bool decodeBase64Packet (const std::string& text, std::vector<uint8_t>& out);

    // A URL fit for a log line: any user name and password, query and fragment removed.
    static std::string urlForLog (const std::string& url);

    // True when no received chunk waits for decoding (tests).
    bool decodersIdle() const;

    // The decoders currently kept for a sender (tests).
    bool hasOpusDecoder (uint32_t senderId, bool live) const { return codec.hasDecoder (senderId, live); }

    struct Impl;

private:
    struct Identity
    {
        std::string room;
        uint32_t senderId = 0;
        std::string clientId, nickname;
    };
    Identity identity() const;
    std::string currentRoom() const;

    void installListeners();
    void announce();
    void reportDown();
    void installHandlers();
    using Args = std::vector<quillmere::sio::Value>;
    void handleChunkEvent (const Args& args, bool live, bool base64);
    void handleControl (const Args& args);
    void handlePeerIdentity (const Args& args);
    void handlePeerList (const Args& args);
    void handleDiagnostic (const std::string& event, const Args& args);
    using DecodeJobRef = void*;
    void decodeJob (DecodeJobRef job, bool live);
    void forgetDepartedSenders (const std::vector<uint32_t>& named, bool live);
    bool sendChunkOf (const LoopChunk& chunk, bool live);
    bool emitChunkText (std::string text, const LoopChunk& sent, bool live);
    bool emit (const std::string& event, const Args& args, const char* skippedText);

    ChunkCallback onChunk, onLiveChunk;
    ControlCallback onControl;
    ConnectionCallback onConnection;
    PeerCallback onPeer;
    PeerListCallback onPeerList;

    // The identity of the last connect; the client's thread reads it in its listeners while a reconnect issued
    // by the engine may rewrite it.
    mutable std::mutex identityMutex;
    Identity ident;

    // connectToServer and stop never interleave (the engine's thread may reconnect while its owner stops it).
    std::mutex lifecycleMutex;
    std::atomic<bool> active { false };
    std::unique_ptr<Impl> impl;
    std::atomic<bool> useOpus { false };

    OpusCodec codec;
    std::atomic<uint64_t> loopPartsEmitted { 0 }, loopPartsCodedAhead { 0 };
    // Senders whose chunks we decoded (loop, live), so that those a peer list no longer names lose their decoders.
    std::mutex decodedSendersMutex;
    std::unordered_set<uint32_t> decodedSenders[2];
};
