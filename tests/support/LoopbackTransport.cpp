/*
 * Relays controls and chunks between transports in one process by calling the receivers' callbacks
 * directly on the sending thread. Each transport forwards its calls to the shared hub, which looks
 * up the sender's room in its member list and picks the receivers from it. One recursive mutex
 * guards the hub's state and stays locked during callbacks, so a callback may send again on the
 * same thread. A transport must connect before its sends reach anyone.
 */
#include "support/LoopbackTransport.h"

#include <algorithm>

namespace qtest
{
// shared_from_this needs the hub to be owned by a shared_ptr already. Each transport then keeps
// the hub alive, so it can still leave when destroyed.
std::unique_ptr<LoopbackTransport> LoopbackHub::makeTransport()
{
    return std::make_unique<LoopbackTransport> (shared_from_this());
}

void LoopbackHub::holdControls (bool shouldHold)
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    holding = shouldHold;
    if (holding)
        return;
    // The list is moved out first, so a callback that calls back into the hub cannot alter the one
    // being walked. Controls go to whoever is in the room at release, not at sending.
    auto pending = std::move (held);
    held.clear();
    for (const auto& [room, control] : pending)
        deliverControlLocked (room, control);
}

void LoopbackHub::announceIdentity (const std::string& room, uint32_t senderId, const std::string& nickname,
                                    const std::string& clientId)
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    for (const auto& m : members)
        if (m.room == room && m.transport->onPeer)
            m.transport->onPeer (senderId, nickname, clientId);
}

std::vector<ControlChunk> LoopbackHub::controlsSeen() const
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    // Returns a copy made under the lock, so the caller can read it while others keep sending.
    return seen;
}

size_t LoopbackHub::chunksRelayed() const
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    return relayedChunks;
}

// Call with the mutex held; the pointer goes into the member vector and is good only until that
// changes.
const LoopbackHub::Member* LoopbackHub::findLocked (const LoopbackTransport* t) const
{
    for (const auto& m : members)
        if (m.transport == t)
            return &m;
    return nullptr;
}

void LoopbackHub::join (LoopbackTransport* t, const std::string& room, uint32_t senderId, const std::string& clientId,
                        const std::string& nickname)
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    // Dropping any earlier entry first keeps one entry per transport when it connects again.
    members.erase (std::remove_if (members.begin(), members.end(), [t] (const Member& m) { return m.transport == t; }), members.end());
    members.push_back ({ t, room, senderId, clientId, nickname });
    if (t->onConnection)
        t->onConnection (true);
    // Sent after onConnection, and the newcomer is already a member, so it receives a list that
    // includes itself.
    sendPeerListLocked (room);
}

void LoopbackHub::leave (LoopbackTransport* t)
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    const auto* m = findLocked (t);
    if (m == nullptr)
        return;
    // Copied because the erase below invalidates m, and the room is still needed to tell those who
    // remain.
    const auto room = m->room;
    members.erase (std::remove_if (members.begin(), members.end(), [t] (const Member& x) { return x.transport == t; }), members.end());
    sendPeerListLocked (room);
}

void LoopbackHub::sendPeerListLocked (const std::string& room)
{
    PeerList list;
    for (const auto& m : members)
        if (m.room == room)
            list.emplace_back (m.senderId, m.nickname, m.clientId);
    for (const auto& m : members)
        if (m.room == room && m.transport->onPeerList)
            m.transport->onPeerList (list);
}

void LoopbackHub::deliverControlLocked (const std::string& room, const ControlChunk& control)
{
    for (const auto& m : members)
        if (m.room == room && m.transport->onControl)
            m.transport->onControl (control);
}

void LoopbackHub::relayControl (LoopbackTransport* from, const ControlChunk& control)
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    const auto* sender = findLocked (from);
    if (sender == nullptr)
        return;
    // Recorded once on arrival, held or not, and before delivery, so a receiver's callback already
    // finds it in controlsSeen.
    seen.push_back (control);
    // The room is stored with the control, so the sender may leave before the release.
    if (holding)
        held.emplace_back (sender->room, control);
    else
        deliverControlLocked (sender->room, control);
}

void LoopbackHub::relayChunk (LoopbackTransport* from, const LoopChunk& chunk, bool live)
{
    const std::lock_guard<std::recursive_mutex> lock (mutex);
    const auto* sender = findLocked (from);
    if (sender == nullptr)
        return;
    // Counts chunks sent, not deliveries: with three members in the room, one chunk adds 1 but
    // goes to two of them.
    ++relayedChunks;
    for (const auto& m : members)
    {
        if (m.transport == from || m.room != sender->room)
            continue;
        auto& cb = live ? m.transport->onLiveChunk : m.transport->onChunk;
        if (cb)
            cb (chunk);
    }
}

//==================================================================================================
LoopbackTransport::LoopbackTransport (std::shared_ptr<LoopbackHub> h) : hub (std::move (h)) {}

LoopbackTransport::~LoopbackTransport()
{
    // The hub holds a raw pointer to this transport, which must be gone before the object is.
    stop();
}

bool LoopbackTransport::connectToServer (const std::string&, const std::string& room, uint32_t senderId,
                                         const std::string& clientId, const std::string& nickname)
{
    // Set before joining because join runs callbacks before it returns, and a send made from one
    // of them then reports true.
    joined = true;
    hub->join (this, room, senderId, clientId, nickname);
    return true;
}

void LoopbackTransport::stop()
{
    // The exchange lets only one call through to leave, so stopping twice, or before connecting,
    // does nothing.
    if (! joined.exchange (false))
        return;
    hub->leave (this);
}

bool LoopbackTransport::sendChunk (const LoopChunk& chunk)
{
    hub->relayChunk (this, chunk, false);
    return joined;
}

bool LoopbackTransport::sendLiveChunk (const LoopChunk& chunk)
{
    hub->relayChunk (this, chunk, true);
    return joined;
}

bool LoopbackTransport::sendControl (const ControlChunk& control)
{
    hub->relayControl (this, control);
    return joined;
}
} // namespace qtest
