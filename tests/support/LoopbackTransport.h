#pragma once

#include "net/NetEngine.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qtest
{
class LoopbackTransport;

// An in-process session server for the transports joined to it: controls go to every member of the room,
// the sender included, loop and live chunks to the other members; every join and leave sends the room's
// peer list to its members.
class LoopbackHub : public std::enable_shared_from_this<LoopbackHub>
{
public:
    // Creates a transport joined to this hub (it joins a room when the engine connects).
    std::unique_ptr<LoopbackTransport> makeTransport();

    // Sends a player's identity to every member of the room, as the server does when one announces itself.
    void announceIdentity (const std::string& room, uint32_t senderId, const std::string& nickname, const std::string& clientId);

    // While held, controls wait in the hub; releasing delivers them in order.
    void holdControls (bool shouldHold);

    // Controls the hub has relayed (or holds), in order of arrival.
    std::vector<ControlChunk> controlsSeen() const;
    size_t chunksRelayed() const;

private:
    friend class LoopbackTransport;

    struct Member
    {
        LoopbackTransport* transport = nullptr;
        std::string room;
        uint32_t senderId = 0;
        std::string clientId, nickname;
    };

    void join (LoopbackTransport* t, const std::string& room, uint32_t senderId, const std::string& clientId, const std::string& nickname);
    void leave (LoopbackTransport* t);
    void relayControl (LoopbackTransport* from, const ControlChunk& control);
    void relayChunk (LoopbackTransport* from, const LoopChunk& chunk, bool live);
    void sendPeerListLocked (const std::string& room);
    void deliverControlLocked (const std::string& room, const ControlChunk& control);
    const Member* findLocked (const LoopbackTransport* t) const;

    mutable std::recursive_mutex mutex;
    std::vector<Member> members;
    bool holding = false;
    std::vector<std::pair<std::string, ControlChunk>> held;
    std::vector<ControlChunk> seen;
    size_t relayedChunks = 0;
};

class LoopbackTransport final : public CallbackHoldingTransport
{
public:
    explicit LoopbackTransport (std::shared_ptr<LoopbackHub> hub);
    ~LoopbackTransport() override;

    void setUseOpus (bool) override {}
    bool startServer (uint16_t, const std::string&) override { return false; }
    bool connectToServer (const std::string& url, const std::string& room, uint32_t senderId,
                          const std::string& clientId, const std::string& nickname) override;
    void stop() override;
    bool sendChunk (const LoopChunk& chunk) override;
    bool sendLiveChunk (const LoopChunk& chunk) override;
    bool sendControl (const ControlChunk& control) override;
    bool sendPeerUpdate (uint32_t, const std::string&, const std::string&) override { return joined; }

private:
    friend class LoopbackHub;

    std::shared_ptr<LoopbackHub> hub;
    std::atomic<bool> joined { false };
};
} // namespace qtest
