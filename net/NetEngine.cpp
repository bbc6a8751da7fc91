#include "net/NetEngine.h"
#include "net/NetLog.h"

#include <juce_core/juce_core.h>

#include <chrono>

namespace
{
int64_t steadyNowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds> (std::chrono::steady_clock::now().time_since_epoch()).count();
}

void logNet (const juce::String& line)
{
    juce::Logger::writeToLog (line);
    NetLog::write (line);
}

template <typename T, typename Mutex>
bool popFront (Mutex& mutex, std::deque<T>& queue, T& out)
{
    const std::lock_guard<Mutex> lock (mutex);
    if (queue.empty())
        return false;
    out = std::move (queue.front());
    queue.pop_front();
    return true;
}

// Appends under the queue's mutex, first removing the oldest items so that at most `bound` remain.
// Only counts what it removes: the line is formatted and written later by flushDropLog, so a caller on
// the audio thread neither formats text nor takes the log's locks. The removed item is freed after the
// mutex is released, so a consumer waiting on the queue does not wait for a large free.
template <typename T>
void boundedAppend (std::mutex& mutex, std::deque<T>& queue, T&& item, size_t bound, int& dropsPending,
                    std::atomic<bool>& anyPending, std::atomic<uint64_t>* total, std::atomic<size_t>* count = nullptr)
{
    T discarded {};
    const std::lock_guard<std::mutex> lock (mutex);
    int dropped = 0;
    while (! queue.empty() && queue.size() >= bound)
    {
        discarded = std::move (queue.front());
        queue.pop_front();
        ++dropped;
    }
    if (dropped > 0)
    {
        dropsPending += dropped;
        anyPending.store (true);
        if (total != nullptr)
            total->fetch_add ((uint64_t) dropped);
    }
    queue.push_back (std::move (item));
    if (count != nullptr)
        count->store (queue.size(), std::memory_order_release);
}

int takeCount (std::mutex& mutex, int& count)
{
    const std::lock_guard<std::mutex> lock (mutex);
    const int taken = count;
    count = 0;
    return taken;
}
} // namespace

NetEngine::NetEngine()
    : transport (std::make_unique<Transport_Dummy>())
{
    installCallbacks();
    transport->setUseOpus (useOpus);
}

NetEngine::~NetEngine()
{
    stopThread();
}

void NetEngine::stopThread()
{
    running.store (false);
    state.store (Disconnected);
    autoReconnect.store (false);
    if (transport != nullptr)
        transport->stop();
    if (netThread.joinable())
        netThread.join();
    flushDropLog();
}

void NetEngine::installCallbacks()
{
    transport->setOnChunk ([this] (const LoopChunk& c) {
        boundedAppend (inLoopMutex, inLoopChunks, LoopChunk (c), maxIncomingLoopChunks, inLoopDropsPending,
                       dropsPending, &incomingDrops);
    });
    transport->setOnLiveChunk ([this] (const LoopChunk& c) {
        boundedAppend (inLiveMutex, inLiveChunks, LoopChunk (c), maxIncomingLiveChunks, inLiveDropsPending,
                       dropsPending, &incomingDrops, &inLiveCount);
    });
    transport->setOnControl ([this] (const ControlChunk& c) {
        boundedAppend (inControlMutex, inControls, ControlChunk (c), maxIncomingControls, inControlDropsPending,
                       dropsPending, &incomingDrops, &inControlCount);
    });
    transport->setOnConnection ([this] (bool connected) { handleConnectionChange (connected); });
    transport->setOnPeer ([this] (uint32_t id, const std::string& nick, const std::string& cid) {
        boundedAppend (inPeerMutex, inPeers, PeerIdentity { id, nick, cid }, maxIncomingPeers, inPeerDropsPending,
                       dropsPending, &incomingDrops);
    });
    transport->setOnPeerList ([this] (const PeerList& list) {
        boundedAppend (inPeerListMutex, inPeerLists, PeerList (list), maxIncomingPeerLists, inPeerListDropsPending,
                       dropsPending, &incomingDrops);
    });
}

void NetEngine::flushDropLog()
{
    if (! dropsPending.exchange (false))
        return;

    struct Source
    {
        std::mutex& mutex;
        int& count;
        const char* what;
        size_t bound;
    };
    const Source sources[] = {
        { outLoopMutex, outLoopDropsPending, "queued chunks", maxOutgoingChunks },
        { outLiveMutex, outLiveDropsPending, "queued live chunks", maxOutgoingChunks },
        { inLoopMutex, inLoopDropsPending, "incoming chunks", maxIncomingLoopChunks },
        { inLiveMutex, inLiveDropsPending, "incoming live chunks", maxIncomingLiveChunks },
        { inControlMutex, inControlDropsPending, "incoming controls", maxIncomingControls },
        { inPeerMutex, inPeerDropsPending, "incoming peers", maxIncomingPeers },
        { inPeerListMutex, inPeerListDropsPending, "incoming peer lists", maxIncomingPeerLists },
    };
    for (const auto& source : sources)
    {
        const int dropped = takeCount (source.mutex, source.count);
        if (dropped > 0)
            logNet ("NetEngine: dropped " + juce::String (dropped) + " " + source.what + " (max="
                    + juce::String ((int) source.bound) + ")");
    }
}

void NetEngine::setTransport (std::unique_ptr<ITransport> newTransport)
{
    if (newTransport == nullptr)
        return;
    stopThread();
    transport = std::move (newTransport);
    installCallbacks();
    transport->setUseOpus (useOpus);
}

void NetEngine::setUseOpus (bool shouldUseOpus)
{
    useOpus = shouldUseOpus;
    if (transport != nullptr)
        transport->setUseOpus (useOpus);
}

bool NetEngine::startAsClient (const std::string& newUrl, const std::string& newRoom, uint32_t newSenderId,
                               const std::string& newClientId, const std::string& newNickname)
{
    if (transport == nullptr)
        return false;
    // Assigning to a joinable std::thread terminates the process: a start on a running engine stops it
    // first instead.
    if (netThread.joinable())
        stopThread();
    url = newUrl;
    room = newRoom;
    senderId = newSenderId;
    clientId = newClientId;
    nickname = newNickname;
    state.store (Connecting);
    running.store (true);
    autoReconnect.store (true);
    {
        const std::lock_guard<std::mutex> lock (backoffMutex);
        backoffDeadline = 0;
        backoffAttempt = 0;
    }
    if (transport->connectToServer (url, room, senderId, clientId, nickname))
    {
        netThread = std::thread ([this] { netThreadMain(); });
        return true;
    }
    state.store (Disconnected);
    running.store (false);
    return false;
}

bool NetEngine::startAsServer (uint16_t port, const std::string& newRoom)
{
    if (transport == nullptr)
        return false;
    if (netThread.joinable())
        stopThread();
    if (! transport->startServer (port, newRoom))
        return false;
    state.store (Connected);
    running.store (true);
    autoReconnect.store (false);
    netThread = std::thread ([this] { netThreadMain(); });
    return true;
}

void NetEngine::stop()
{
    stopThread();
}

void NetEngine::handleConnectionChange (bool connected)
{
    state.store (connected ? Connected : Disconnected);
    if (connected)
    {
        const std::lock_guard<std::mutex> lock (backoffMutex);
        backoffDeadline = 0;
        backoffAttempt = 0;
        return;
    }
    if (! (autoReconnect.load() && running.load()))
        return;

    int delayMs = 0;
    {
        const std::lock_guard<std::mutex> lock (backoffMutex);
        const int attempt = std::min (backoffAttempt, 5) + 1;
        delayMs = std::min (500 << attempt, 8000);
        backoffAttempt = attempt;
        backoffDeadline = steadyNowNs() + (int64_t) delayMs * 1000000;
    }
    logNet ("NetEngine: reconnect in " + juce::String (delayMs) + " ms");
}

void NetEngine::submitLocalChunk (LoopChunk&& chunk)
{
    boundedAppend (outLoopMutex, outLoopChunks, std::move (chunk), maxOutgoingChunks, outLoopDropsPending,
                   dropsPending, nullptr);
}

void NetEngine::submitLocalLiveChunk (LoopChunk&& chunk)
{
    boundedAppend (outLiveMutex, outLiveChunks, std::move (chunk), maxOutgoingChunks, outLiveDropsPending,
                   dropsPending, nullptr);
}

void NetEngine::submitLocalControl (ControlChunk&& control)
{
    const std::lock_guard<std::mutex> lock (outControlMutex);
    outControls.push_back (std::move (control));
}

void NetEngine::submitPeerUpdate (uint32_t id, const std::string& nick, const std::string& cid)
{
    PeerIdentity peer { id, nick, cid };
    const std::lock_guard<std::mutex> lock (outPeerMutex);
    outPeerUpdates.push_back (std::move (peer));
}

bool NetEngine::tryPopRemoteChunk (LoopChunk& out) { return popFront (inLoopMutex, inLoopChunks, out); }
// The audio thread polls these two every block: an empty queue answers from its atomic count, without the mutex.
bool NetEngine::tryPopRemoteLiveChunk (LoopChunk& out)
{
    if (inLiveCount.load (std::memory_order_acquire) == 0)
        return false;
    const std::lock_guard<std::mutex> lock (inLiveMutex);
    if (inLiveChunks.empty())
        return false;
    out = std::move (inLiveChunks.front());
    inLiveChunks.pop_front();
    inLiveCount.store (inLiveChunks.size(), std::memory_order_release);
    return true;
}

bool NetEngine::tryPopRemoteControl (ControlChunk& out)
{
    if (inControlCount.load (std::memory_order_acquire) == 0)
        return false;
    const std::lock_guard<std::mutex> lock (inControlMutex);
    if (inControls.empty())
        return false;
    out = std::move (inControls.front());
    inControls.pop_front();
    inControlCount.store (inControls.size(), std::memory_order_release);
    return true;
}
bool NetEngine::tryPopPeerIdentity (PeerIdentity& out) { return popFront (inPeerMutex, inPeers, out); }
bool NetEngine::tryPopPeerList (PeerList& out) { return popFront (inPeerListMutex, inPeerLists, out); }

int NetEngine::getReconnectAttempt() const
{
    const std::lock_guard<std::mutex> lock (backoffMutex);
    return backoffAttempt;
}

int NetEngine::getReconnectDelayMs() const
{
    const std::lock_guard<std::mutex> lock (backoffMutex);
    if (backoffDeadline == 0)
        return -1;
    const int64_t remaining = backoffDeadline - steadyNowNs();
    return remaining <= 0 ? 0 : (int) (remaining / 1000000);
}

void NetEngine::netThreadMain()
{
    if (! running.load())
        return;

    for (;;)
    {
        if (autoReconnect.load() && state.load() == Disconnected)
        {
            std::unique_lock<std::mutex> lock (backoffMutex);
            const auto now = steadyNowNs();
            if (backoffDeadline != 0 && now >= backoffDeadline)
            {
                backoffDeadline = now + 1000000000LL;
                lock.unlock();
                if (transport != nullptr)
                {
                    state.store (Connecting);
                    if (! transport->connectToServer (url, room, senderId, clientId, nickname))
                    {
                        state.store (Disconnected);
                        handleConnectionChange (false);
                    }
                }
            }
        }

        ControlChunk control;
        if (popFront (outControlMutex, outControls, control) && transport != nullptr)
        {
            logNet ("NetEngine: sending control type=" + juce::String ((int32_t) control.type)
                    + " senderId=" + juce::String ((int32_t) control.senderId));
            transport->sendControl (control);
        }

        PeerIdentity peer;
        if (popFront (outPeerMutex, outPeerUpdates, peer) && transport != nullptr)
        {
            // A renamed player reconnects under the new name, whether or not this update gets through.
            if (peer.senderId == senderId)
            {
                nickname = peer.nickname;
                clientId = peer.clientId;
            }
            transport->sendPeerUpdate (peer.senderId, peer.nickname, peer.clientId);
        }

        LoopChunk chunk;
        if (popFront (outLoopMutex, outLoopChunks, chunk) && transport != nullptr)
            transport->sendChunk (chunk);

        LoopChunk live;
        if (popFront (outLiveMutex, outLiveChunks, live) && transport != nullptr)
            transport->sendLiveChunk (live);

        flushDropLog();

        std::this_thread::sleep_for (std::chrono::milliseconds (1));
        if (! running.load())
            break;
    }
}
