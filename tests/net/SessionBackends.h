#pragma once
// The places where the players of a session test meet: the in-process loopback hub, or the real session
// server on 127.0.0.1 through the socket.io transport (when built with QUILLMERE_SESSION_OVER_SOCKETIO).
#include "support/LoopbackTransport.h"
#include "engine/OstinaroProcessor.h"
#include "support/TestSupport.h"

#if QUILLMERE_SESSION_OVER_SOCKETIO
 #include "SioTestServer.h"
 #include "net/Transport_SocketIO.h"
#endif

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace qtest
{
// Where the players meet: makes one transport per player and names the session's address.
class SessionBackend
{
public:
    virtual ~SessionBackend() = default;
    virtual std::unique_ptr<ITransport> makeTransport() = 0;
    virtual std::string url() const = 0;
    // Holds (or releases) controls in the session; false when the backend cannot.
    virtual bool holdControls (bool) { return false; }
    // Settings controls the session relayed from this sender so far; -1 when the backend cannot tell.
    virtual int settingsSeenFrom (uint32_t) const { return -1; }
    // Whether the players can meet there (the server started), with the reason when not.
    virtual ::testing::AssertionResult ready() const { return ::testing::AssertionSuccess(); }
};

class LoopbackBackend final : public SessionBackend
{
public:
    std::unique_ptr<ITransport> makeTransport() override { return hub->makeTransport(); }
    std::string url() const override { return "loopback://session"; }
    bool holdControls (bool hold) override
    {
        hub->holdControls (hold);
        return true;
    }
    int settingsSeenFrom (uint32_t id) const override
    {
        int n = 0;
        for (const auto& c : hub->controlsSeen())
            if (c.senderId == id && c.type == (uint8_t) ControlChunkType::Settings)
                ++n;
        return n;
    }

private:
    std::shared_ptr<qtest::LoopbackHub> hub = std::make_shared<qtest::LoopbackHub>();
};

#if QUILLMERE_SESSION_OVER_SOCKETIO
// The real thing: the socket.io transport and the session server on 127.0.0.1, over TLS verified against the
// test authority.
class SocketIOBackend final : public SessionBackend
{
public:
    SocketIOBackend()
    {
        qtest::trustTestAuthority();
        started = server.start();
    }

    ::testing::AssertionResult ready() const override
    {
        return started ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << server.lastError;
    }
    std::unique_ptr<ITransport> makeTransport() override { return std::make_unique<Transport_SocketIO>(); }
    std::string url() const override { return server.url(); }

    // From the server's event log.
    int settingsSeenFrom (uint32_t id) const override
    {
        int n = 0;
        juce::StringArray lines;
        lines.addLines (juce::File (juce::String (server.logFile)).loadFileAsString());
        for (const auto& line : lines)
        {
            const auto event = juce::JSON::parse (line);
            if (event["event"].toString() == "control_chunk" && event["type"].toString() == "settings"
                && (uint32_t) (int) event["senderId"] == id)
                ++n;
        }
        return n;
    }

private:
    qtest::SioTestServer server;
    bool started = false;
};
#endif

struct BackendParam
{
    std::string name;
    std::function<std::unique_ptr<SessionBackend>()> make;
};

inline BackendParam loopbackBackendParam()
{
    return { "Loopback", [] { return std::unique_ptr<SessionBackend> (new LoopbackBackend()); } };
}

#if QUILLMERE_SESSION_OVER_SOCKETIO
inline BackendParam socketIOBackendParam()
{
    return { "SocketIO", [] { return std::unique_ptr<SessionBackend> (new SocketIOBackend()); } };
}
#endif

// Connects two players to one room and waits until each lists the other.
inline ::testing::AssertionResult joinOneRoom (SessionBackend& backend, OstinaroProcessor& a, OstinaroProcessor& b,
                                               const std::string& room)
{
    a.connectToServer (backend.url(), room);
    b.connectToServer (backend.url(), room);
    const uint32_t idA = a.getSenderId(), idB = b.getSenderId();
    if (idA == idB)
        return ::testing::AssertionFailure() << "both players have sender id " << idA;
    if (! pumpUntil ([&] { return a.isConnectedToServer() && b.isConnectedToServer() && b.getPeerNames().count (idA) == 1
                                  && a.getPeerNames().count (idB) == 1; },
                     10000))
        return ::testing::AssertionFailure() << "the players did not meet in " << room;
    return ::testing::AssertionSuccess();
}

inline std::string backendName (const ::testing::TestParamInfo<BackendParam>& info) { return info.param.name; }
} // namespace qtest
