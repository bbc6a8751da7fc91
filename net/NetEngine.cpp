#include "net/NetEngine.h"
#include "net/NetLog.h"
#include "net/ThreadPriority.h"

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
// True when it dropped something: the network thread then has a line to write.
template <typename T>
bool boundedAppend (std::mutex& mutex, std::deque<T>& queue, T&& item, size_t bound, int& dropsPending,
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
    return dropped > 0;
}

// The same for the slot queues the audio thread pops: the copy is made before the mutex is taken, and a
// dropped item is freed after it is released.
template <typename T>
bool boundedAppend (std::mutex& mutex, SlotQueue<T>& queue, T&& item, int& dropsPending, std::atomic<bool>& anyPending,
                    std::atomic<uint64_t>* total, std::atomic<size_t>& count)
{
    T discarded {};
    const std::lock_guard<std::mutex> lock (mutex);
    const bool dropped = queue.push (std::move (item), discarded);
    if (dropped)
    {
        ++dropsPending;
        anyPending.store (true);
        if (total != nullptr)
            total->fetch_add (1);
    }
    count.store (queue.size(), std::memory_order_release);
    return dropped;
}

// The audio thread's pop: an empty queue answers from its count, and a queue the producer holds at this
// moment is tried again at the next block rather than waited for. Moving out of a slot frees nothing.
template <typename T>
bool tryPopSlot (std::mutex& mutex, SlotQueue<T>& queue, std::atomic<size_t>& count, T& out)
{
    if (count.load (std::memory_order_acquire) == 0)
        return false;
    const std::unique_lock<std::mutex> lock (mutex, std::try_to_lock);
    if (! lock.owns_lock() || ! queue.pop (out))
        return false;
    count.store (queue.size(), std::memory_order_release);
    return true;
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
    wakeNetThread();
    loopWake.release();
    if (transport != nullptr)
        transport->stop();
    if (netThread.joinable())
        netThread.join();
    if (loopThread.joinable())
        loopThread.join();
    flushDropLog();
}

void NetEngine::startThreads()
{
    netThread = std::thread ([this] { netThreadMain(); });
    loopThread = std::thread ([this] { loopThreadMain(); });
}

void NetEngine::installCallbacks()
{
    transport->setOnChunk ([this] (const LoopChunk& c) {
        if (boundedAppend (inLoopMutex, inLoopChunks, LoopChunk (c), maxIncomingLoopChunks, inLoopDropsPending,
                           dropsPending, &incomingDrops))
            wakeNetThread(); // its drop line
    });
    transport->setOnLiveChunk ([this] (const LoopChunk& c) {
        if (boundedAppend (inLiveMutex, inLiveChunks, LoopChunk (c), inLiveDropsPending, dropsPending, &incomingDrops,
                           inLiveCount))
            wakeNetThread(); // its drop line
    });
    transport->setOnControl ([this] (const ControlChunk& c) {
        if (incomingControlObserver)
            incomingControlObserver (c);
        if (boundedAppend (inControlMutex, inControls, ControlChunk (c), inControlDropsPending, dropsPending,
                           &incomingDrops, inControlCount))
            wakeNetThread(); // its drop line
    });
    transport->setOnConnection ([this] (bool connected) { handleConnectionChange (connected); });
    transport->setOnPeer ([this] (uint32_t id, const std::string& nick, const std::string& cid) {
        if (boundedAppend (inPeerMutex, inPeers, PeerIdentity { id, nick, cid }, maxIncomingPeers, inPeerDropsPending,
                           dropsPending, &incomingDrops))
            wakeNetThread(); // its drop line
    });
    transport->setOnPeerList ([this] (const PeerList& list) {
        if (boundedAppend (inPeerListMutex, inPeerLists, PeerList (list), maxIncomingPeerLists, inPeerListDropsPending,
                           dropsPending, &incomingDrops))
            wakeNetThread(); // its drop line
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
    {
        const std::lock_guard<std::mutex> lock (transportMutex);
        transport = std::move (newTransport);
    }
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
        backoffDeadline.store (0);
        backoffAttempt = 0;
    }
    if (transport->connectToServer (url, room, senderId, clientId, nickname))
    {
        startThreads();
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
    startThreads();
    return true;
}

void NetEngine::stop()
{
    stopThread();
}

void NetEngine::handleConnectionChange (bool connected)
{
    state.store (connected ? Connected : Disconnected);

    int delayMs = 0;
    {
        const std::lock_guard<std::mutex> lock (backoffMutex);
        if (connected)
        {
            backoffDeadline.store (0);
            backoffAttempt = 0;
        }
        else if (autoReconnect.load() && running.load())
        {
            const int attempt = std::min (backoffAttempt, 5) + 1;
            delayMs = std::min (500 << attempt, 8000);
            backoffAttempt = attempt;
            if (pauseForTesting)
                pauseForTesting (PausePoint::lossBeforeDeadline);
            backoffDeadline.store (steadyNowNs() + (int64_t) delayMs * 1000000);
        }
    }
    // Woken before the deadline is stored, the thread would see a loss with nothing scheduled and sleep without
    // a timeout, and a deadline stored after that would never wake it.
    wakeNetThread();
    if (delayMs > 0)
        logNet ("NetEngine: reconnect in " + juce::String (delayMs) + " ms");
}

void NetEngine::submitLocalChunk (LoopChunk&& chunk)
{
    submitLocalChunk (std::move (chunk), nullptr);
}

void NetEngine::submitLocalChunk (LoopChunk&& chunk, std::unique_ptr<PrecodedLoopPart> precoded)
{
    if (boundedAppend (outLoopMutex, outLoopChunks, OutgoingLoopPart { std::move (chunk), std::move (precoded) },
                       maxOutgoingChunks, outLoopDropsPending, dropsPending, nullptr))
        wakeNetThread(); // its drop line
    loopWake.release();
}

void NetEngine::submitLocalLiveChunk (LoopChunk&& chunk)
{
    boundedAppend (outLiveMutex, outLiveChunks, std::move (chunk), maxOutgoingChunks, outLiveDropsPending,
                   dropsPending, nullptr);
    wakeNetThread();
}

void NetEngine::submitLocalControl (ControlChunk&& control)
{
    {
        const std::lock_guard<std::mutex> lock (outControlMutex);
        outControls.push_back (std::move (control));
        outControlTickets.push_back (nextControlTicket.fetch_add (1));
    }
    wakeNetThread();
}

bool NetEngine::requestStartControl (uint32_t id) noexcept
{
    const uint64_t written = pendingStartsWritten.load (std::memory_order_relaxed);
    if (written - pendingStartsRead.load (std::memory_order_acquire) >= maxPendingStarts)
        return false;
    auto& slot = pendingStarts[written % maxPendingStarts];
    slot.ticket = nextControlTicket.fetch_add (1);
    slot.senderId = id;
    pendingStartsWritten.store (written + 1, std::memory_order_release);
    wakeNetThread();
    return true;
}

// The oldest control, queued or requested as a start, by ticket.
bool NetEngine::popNextControl (ControlChunk& out)
{
    const uint64_t read = pendingStartsRead.load (std::memory_order_relaxed);
    const bool startWaiting = pendingStartsWritten.load (std::memory_order_acquire) != read;
    const PendingStart start = startWaiting ? pendingStarts[read % maxPendingStarts] : PendingStart {};
    {
        const std::lock_guard<std::mutex> lock (outControlMutex);
        if (! outControls.empty() && (! startWaiting || outControlTickets.front() < start.ticket))
        {
            out = std::move (outControls.front());
            outControls.pop_front();
            outControlTickets.pop_front();
            return true;
        }
    }
    if (! startWaiting)
        return false;
    out = ControlChunk {};
    out.type = (uint8_t) ControlChunkType::Start;
    out.senderId = start.senderId;
    pendingStartsRead.store (read + 1, std::memory_order_release);
    return true;
}

void NetEngine::submitPeerUpdate (uint32_t id, const std::string& nick, const std::string& cid)
{
    PeerIdentity peer { id, nick, cid };
    {
        const std::lock_guard<std::mutex> lock (outPeerMutex);
        outPeerUpdates.push_back (std::move (peer));
    }
    wakeNetThread();
}

void NetEngine::wakeNetThread() noexcept
{
    // One pending wake is enough: the thread drains every queue before it sleeps again.
    if (! wakePending.exchange (true))
        netWake.release();
}

bool NetEngine::tryPopRemoteChunk (LoopChunk& out) { return popFront (inLoopMutex, inLoopChunks, out); }
// The audio thread polls these two every block.
bool NetEngine::tryPopRemoteLiveChunk (LoopChunk& out) { return tryPopSlot (inLiveMutex, inLiveChunks, inLiveCount, out); }
bool NetEngine::tryPopRemoteControl (ControlChunk& out) { return tryPopSlot (inControlMutex, inControls, inControlCount, out); }
bool NetEngine::tryPopPeerIdentity (PeerIdentity& out) { return popFront (inPeerMutex, inPeers, out); }
bool NetEngine::tryPopPeerList (PeerList& out) { return popFront (inPeerListMutex, inPeerLists, out); }

bool NetEngine::snapshotLoopEncoder (LoopEncoderSnapshot& out)
{
    const std::lock_guard<std::mutex> lock (transportMutex);
    OpusCodec* codec = transport != nullptr ? transport->loopPartCodec() : nullptr;
    if (codec == nullptr)
        return false;
    codec->snapshotLoopEncoder (out);
    return true;
}

bool NetEngine::mayAdoptLoopEncoderState (uint64_t token)
{
    const std::lock_guard<std::mutex> lock (transportMutex);
    OpusCodec* codec = transport != nullptr ? transport->loopPartCodec() : nullptr;
    return codec != nullptr && codec->mayAdoptFrom (token);
}

int NetEngine::getReconnectAttempt() const
{
    const std::lock_guard<std::mutex> lock (backoffMutex);
    return backoffAttempt;
}

int NetEngine::getReconnectDelayMs() const
{
    const std::lock_guard<std::mutex> lock (backoffMutex);
    const int64_t deadline = backoffDeadline.load();
    if (deadline == 0)
        return -1;
    const int64_t remaining = deadline - steadyNowNs();
    return remaining <= 0 ? 0 : (int) (remaining / 1000000);
}

void NetEngine::netThreadMain()
{
    if (! running.load())
        return;

    for (;;)
    {
        // Wakes taken from here on are seen by this pass (and what their wakers stored before them).
        wakePending.exchange (false);
        bool busy = false;

        if (autoReconnect.load() && state.load() == Disconnected && backoffDeadline.load() != 0)
        {
            std::unique_lock<std::mutex> lock (backoffMutex);
            const auto now = steadyNowNs();
            const auto deadline = backoffDeadline.load();
            if (deadline != 0 && now >= deadline)
            {
                backoffDeadline.store (now + 1000000000LL);
                lock.unlock();
                if (pauseForTesting)
                    pauseForTesting (PausePoint::attemptBeforeConnecting);
                // A connection reported since the check above stands (the transport got back on its own): the
                // attempt would only hide it behind "Connecting".
                int expected = Disconnected;
                if (transport != nullptr && state.compare_exchange_strong (expected, Connecting))
                {
                    if (! transport->connectToServer (url, room, senderId, clientId, nickname))
                    {
                        state.store (Disconnected);
                        handleConnectionChange (false);
                    }
                }
            }
        }

        ControlChunk control;
        if (popNextControl (control))
        {
            busy = true;
            if (transport != nullptr)
            {
                logNet ("NetEngine: sending control type=" + juce::String ((int32_t) control.type)
                        + " senderId=" + juce::String ((int32_t) control.senderId));
                transport->sendControl (control);
            }
        }

        PeerIdentity peer;
        if (popFront (outPeerMutex, outPeerUpdates, peer))
        {
            busy = true;
            // A renamed player reconnects under the new name, whether or not this update gets through.
            if (peer.senderId == senderId)
            {
                nickname = peer.nickname;
                clientId = peer.clientId;
            }
            if (transport != nullptr)
                transport->sendPeerUpdate (peer.senderId, peer.nickname, peer.clientId);
        }

        LoopChunk live;
        if (popFront (outLiveMutex, outLiveChunks, live))
        {
            busy = true;
            if (transport != nullptr)
                transport->sendLiveChunk (live);
        }

        flushDropLog();

        if (! running.load())
            break;
        if (busy)
            continue;

        // Nothing left to send: sleep until something is submitted, the connection changes or a reconnect
        // falls due.
        int64_t waitNs = -1;
        if (autoReconnect.load() && state.load() == Disconnected)
        {
            const int64_t deadline = backoffDeadline.load();
            if (deadline != 0)
                waitNs = std::max<int64_t> (0, deadline - steadyNowNs());
        }
        netThreadAsleep.store (true);
        if (waitNs < 0)
            netWake.acquire();
        else if (waitNs > 0)
            (void) netWake.try_acquire_for (std::chrono::nanoseconds (waitNs));
        // Before the wake is taken at the top of the pass: asleep with no wake pending means all was seen.
        netThreadAsleep.store (false);
    }
}

// Loop chunks take their own thread: coding a part of several bars takes tens of milliseconds, and the
// controls, peer updates and live frames on the network thread must not wait behind it.
void NetEngine::loopThreadMain()
{
    juce::Thread::setCurrentThreadName ("Quillmere loop send");
    quillmere::makeCurrentThreadBackground();
    while (running.load())
    {
        OutgoingLoopPart part;
        if (popFront (outLoopMutex, outLoopChunks, part))
        {
            if (transport != nullptr)
            {
                if (part.precoded != nullptr)
                    transport->sendPrecodedChunk (part.chunk, *part.precoded);
                else
                    transport->sendChunk (part.chunk);
            }
            continue;
        }
        loopWake.acquire();
    }
}
