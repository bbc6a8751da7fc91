#pragma once

#include "net/LoopPartCoder.h"
#include "net/NetChunks.h"
#include "net/SlotQueue.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// One entry of a peer list: sender id, nickname, client id.
using PeerListEntry = std::tuple<uint32_t, std::string, std::string>;
using PeerList = std::vector<PeerListEntry>;

// The network beneath the engine: the socket.io transport, or the no-op dummy.
class ITransport
{
public:
    using ChunkCallback = std::function<void (const LoopChunk&)>;
    using ControlCallback = std::function<void (const ControlChunk&)>;
    using ConnectionCallback = std::function<void (bool)>;
    using PeerCallback = std::function<void (uint32_t, const std::string&, const std::string&)>;
    using PeerListCallback = std::function<void (const PeerList&)>;

    virtual ~ITransport() = default;

    virtual void setOnChunk (ChunkCallback cb) = 0;
    virtual void setOnLiveChunk (ChunkCallback cb) = 0;
    virtual void setOnControl (ControlCallback cb) = 0;
    virtual void setOnConnection (ConnectionCallback cb) = 0;
    virtual void setOnPeer (PeerCallback cb) = 0;
    virtual void setOnPeerList (PeerListCallback cb) = 0;
    virtual void setUseOpus (bool useOpus) = 0;
    virtual bool startServer (uint16_t port, const std::string& room) = 0;
    virtual bool connectToServer (const std::string& url, const std::string& room, uint32_t senderId,
                                  const std::string& clientId, const std::string& nickname) = 0;
    virtual void stop() = 0;
    virtual bool sendChunk (const LoopChunk& chunk) = 0;
    virtual bool sendLiveChunk (const LoopChunk& chunk) = 0;
    virtual bool sendControl (const ControlChunk& control) = 0;
    virtual bool sendPeerUpdate (uint32_t senderId, const std::string& nickname, const std::string& clientId) = 0;

    // Loop parts coded while they are recorded (net/LoopPartCoder.h). A transport that Opus-codes loop parts
    // names the codec whose loop encoder they may be coded from, while it would code them; the others name
    // none and are sent each part as a plain chunk.
    virtual OpusCodec* loopPartCodec() { return nullptr; }
    // Sends a loop part coded ahead; the transport uses the coding only where it is what it would have sent.
    virtual bool sendPrecodedChunk (const LoopChunk& chunk, PrecodedLoopPart&) { return sendChunk (chunk); }
};

// Keeps the engine's callbacks as they are set: for transports that call them from one place only.
class CallbackHoldingTransport : public ITransport
{
public:
    void setOnChunk (ChunkCallback cb) override { onChunk = std::move (cb); }
    void setOnLiveChunk (ChunkCallback cb) override { onLiveChunk = std::move (cb); }
    void setOnControl (ControlCallback cb) override { onControl = std::move (cb); }
    void setOnConnection (ConnectionCallback cb) override { onConnection = std::move (cb); }
    void setOnPeer (PeerCallback cb) override { onPeer = std::move (cb); }
    void setOnPeerList (PeerListCallback cb) override { onPeerList = std::move (cb); }

protected:
    ChunkCallback onChunk, onLiveChunk;
    ControlCallback onControl;
    ConnectionCallback onConnection;
    PeerCallback onPeer;
    PeerListCallback onPeerList;
};

// Holds the engine's callbacks and drops everything: the transport until a real one is installed.
class Transport_Dummy final : public CallbackHoldingTransport
{
public:
    void setUseOpus (bool) override {}
    bool startServer (uint16_t, const std::string&) override { return true; }
    bool connectToServer (const std::string&, const std::string&, uint32_t, const std::string&, const std::string&) override { return true; }
    void stop() override {}
    bool sendChunk (const LoopChunk&) override { return true; }
    bool sendLiveChunk (const LoopChunk&) override { return true; }
    bool sendControl (const ControlChunk&) override { return true; }
    bool sendPeerUpdate (uint32_t, const std::string&, const std::string&) override { return true; }
};

class NetEngine
{
public:
    enum State : int
    {
        Disconnected = 0,
        Connecting = 1,
        Connected = 2
    };

    struct PeerIdentity
    {
        uint32_t senderId = 0;
        std::string nickname;
        std::string clientId;
    };

    NetEngine();
    ~NetEngine();

    NetEngine (const NetEngine&) = delete;
    NetEngine& operator= (const NetEngine&) = delete;

    void setTransport (std::unique_ptr<ITransport> newTransport);
    // Sees every incoming control on the receiving thread before it can be popped (set before any start):
    // the owner prepares there what applying it will need.
    void setIncomingControlObserver (ITransport::ControlCallback observer) { incomingControlObserver = std::move (observer); }
    void setUseOpus (bool shouldUseOpus);

    bool startAsClient (const std::string& url, const std::string& room, uint32_t senderId,
                        const std::string& clientId, const std::string& nickname);
    bool startAsServer (uint16_t port, const std::string& room);
    void stop();

    void handleConnectionChange (bool connected);

    // Test seam: where a test may hold one thread while another runs. Set it before a start.
    enum class PausePoint
    {
        lossBeforeDeadline,     // a reported loss: its state is stored, the next attempt's deadline is not yet
                                // (runs on the reporting thread, the back-off mutex held)
        attemptBeforeConnecting // the network thread: a reconnect is due and about to be made
    };
    void setPauseForTesting (std::function<void (PausePoint)> pause) { pauseForTesting = std::move (pause); }
    // True while the network thread sleeps with no wake pending: it has seen everything stored before.
    bool isNetThreadIdleForTesting() const noexcept { return netThreadAsleep.load() && ! wakePending.load(); }

    void submitLocalChunk (LoopChunk&& chunk);
    // The same with the part's coding done ahead (null when it was not).
    void submitLocalChunk (LoopChunk&& chunk, std::unique_ptr<PrecodedLoopPart> precoded);

    // For coding loop parts ahead (any thread): a copy of the transport's loop encoder state, false when the
    // transport would not Opus-code a part now; and whether a coding begun from a state may still be used.
    bool snapshotLoopEncoder (LoopEncoderSnapshot& out);
    bool mayAdoptLoopEncoderState (uint64_t token);
    void submitLocalLiveChunk (LoopChunk&& chunk);
    void submitLocalControl (ControlChunk&& control);
    // A start control from the audio thread: takes no memory and no lock. The network thread builds it and
    // sends it in its place among the controls submitted before and after. False (nothing sent) only when
    // maxPendingStarts starts wait already.
    bool requestStartControl (uint32_t senderId) noexcept;
    static constexpr uint32_t maxPendingStarts = 8;
    void submitPeerUpdate (uint32_t senderId, const std::string& nickname, const std::string& clientId);

    bool tryPopRemoteChunk (LoopChunk& out);
    bool tryPopRemoteLiveChunk (LoopChunk& out);
    bool tryPopRemoteControl (ControlChunk& out);
    bool tryPopPeerIdentity (PeerIdentity& out);
    bool tryPopPeerList (PeerList& out);

    int getReconnectAttempt() const;
    int getReconnectDelayMs() const;

    // Writes the pending "dropped" lines of every bounded queue to the logs and clears their counts.
    // The network thread calls it on every pass, so the audio thread never formats a line; stop() calls
    // it too, and so may anyone who needs the lines while no thread runs.
    void flushDropLog();

    // Incoming items discarded so far because a consumer fell behind (all incoming queues together).
    uint64_t getIncomingDropCount() const noexcept { return incomingDrops.load(); }

    bool isNetThreadRunning() const noexcept { return netThread.joinable(); }

    // The engine's threads sleep until woken: the network thread (controls, peer updates, live chunks,
    // reconnects) by any submit or connection change, the loop-chunk thread by a submitted loop chunk.

    // Incoming queues hold at most this many items; a peer flooding faster than the consumers pop loses
    // its oldest items rather than growing memory without limit.
    static constexpr size_t maxOutgoingChunks = 2;
    static constexpr size_t maxIncomingLoopChunks = 64;
    static constexpr size_t maxIncomingLiveChunks = 128;
    static constexpr size_t maxIncomingControls = 256;
    static constexpr size_t maxIncomingPeers = 256;
    static constexpr size_t maxIncomingPeerLists = 32;

    ITransport* getTransport() const noexcept { return transport.get(); }

    std::atomic<int> state { Disconnected };
    std::atomic<bool> running { false };
    std::atomic<bool> autoReconnect { false };

private:
    void installCallbacks();
    void netThreadMain();
    void loopThreadMain();
    void startThreads();
    void stopThread();
    void wakeNetThread() noexcept;

    std::thread netThread, loopThread;
    std::counting_semaphore<> netWake { 0 }, loopWake { 0 };
    std::atomic<bool> wakePending { false };
    std::atomic<bool> netThreadAsleep { false };
    std::unique_ptr<ITransport> transport;
    bool useOpus = true;

    // Both written under the mutex. The network thread reads the deadline without it, so it never waits on a
    // reporting thread to learn whether an attempt is due: whoever stores a deadline wakes it afterwards.
    mutable std::mutex backoffMutex;
    std::atomic<int64_t> backoffDeadline { 0 };
    int backoffAttempt = 0;

    // The identity of the last start; only the network thread changes it while that thread runs (an own peer
    // update renames the player for every later reconnect).
    std::string url, room, clientId, nickname;
    uint32_t senderId = 0;

    // Guards the transport against replacement while another thread asks it about its loop encoder.
    std::mutex transportMutex;

    struct OutgoingLoopPart
    {
        LoopChunk chunk;
        std::unique_ptr<PrecodedLoopPart> precoded;
    };
    std::mutex outLoopMutex;
    std::deque<OutgoingLoopPart> outLoopChunks;
    int outLoopDropsPending = 0;
    std::mutex inLoopMutex;
    std::deque<LoopChunk> inLoopChunks;
    int inLoopDropsPending = 0;
    std::mutex outLiveMutex;
    std::deque<LoopChunk> outLiveChunks;
    int outLiveDropsPending = 0;
    std::mutex inLiveMutex;
    SlotQueue<LoopChunk> inLiveChunks { maxIncomingLiveChunks };
    std::atomic<size_t> inLiveCount { 0 };
    int inLiveDropsPending = 0;
    std::mutex outControlMutex;
    std::deque<ControlChunk> outControls;
    std::deque<uint64_t> outControlTickets; // each queued control's place among all controls
    std::atomic<uint64_t> nextControlTicket { 0 };
    struct PendingStart
    {
        uint64_t ticket = 0;
        uint32_t senderId = 0;
    };
    PendingStart pendingStarts[maxPendingStarts]; // a ring: the audio thread writes, the network thread reads
    std::atomic<uint64_t> pendingStartsWritten { 0 }, pendingStartsRead { 0 };
    bool popNextControl (ControlChunk& out);
    std::mutex outPeerMutex;
    std::deque<PeerIdentity> outPeerUpdates;
    ITransport::ControlCallback incomingControlObserver;
    std::mutex inControlMutex;
    SlotQueue<ControlChunk> inControls { maxIncomingControls };
    std::atomic<size_t> inControlCount { 0 };
    int inControlDropsPending = 0;
    std::mutex inPeerMutex;
    std::deque<PeerIdentity> inPeers;
    int inPeerDropsPending = 0;
    std::mutex inPeerListMutex;
    std::deque<PeerList> inPeerLists;
    int inPeerListDropsPending = 0;

    std::function<void (PausePoint)> pauseForTesting;

    std::atomic<bool> dropsPending { false };
    std::atomic<uint64_t> incomingDrops { 0 };
};
