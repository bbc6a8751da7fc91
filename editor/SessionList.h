#pragma once

// The session listing of the session server: the rooms of GET "/sessions" turned into combo entries, room creation
// with POST, and the worker threads that run these requests for the editor.

#include <juce_core/juce_core.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmere::sessions
{
struct RoomInfo
{
    juce::String id;    // the room name sent to the server and used as session id
    juce::String label; // the combo text

    bool operator== (const RoomInfo& o) const { return id == o.id && label == o.label; }
};

// Limits on an answer, which comes from the network and is not trusted.
inline constexpr uint64_t maxAnswerBytes = 256 * 1024;
inline constexpr int maxJsonDepth = 32;
inline constexpr size_t maxRooms = 200;
inline constexpr int maxRoomIdLength = 128;
inline constexpr int maxLabelLength = 200;

// The rooms offered when the server gives none.
std::vector<RoomInfo> builtInRooms();

// The rooms of an answer, empty when it is unusable (the caller then offers the built-in rooms).
std::vector<RoomInfo> parseRooms (const std::string& answer);

// parseRooms, or the built-in rooms when that gives none.
std::vector<RoomInfo> roomsOrBuiltIn (const std::string& answer);

// "https://h/x/sessions" from a base URL; the room name never goes into a URL.
juce::String sessionsUrl (const juce::String& base);

// The POST body creating a room: {"room": name} in JUCE's multi-line JSON layout.
juce::String createRoomBody (const juce::String& name);

// Runs the session-list requests on worker threads it owns. Results reach `deliver` on the message thread, and
// only while the client lives; the destructor stops every worker, waits for them within a bound and never lets a
// late result through.
class SessionListClient
{
public:
    using Deliver = std::function<void (std::vector<RoomInfo>)>;

    explicit SessionListClient (Deliver deliver);
    ~SessionListClient();

    // The base URL of the session service (the HTTP form of the editor's server URL); any thread.
    void setBaseUrl (const juce::String& base);
    juce::String getBaseUrl() const;

    // Starts one GET unless one is in flight; any thread.
    void refresh();
    // Refreshes now and then every interval until stopped.
    void startAutoRefresh();
    void stopAutoRefresh();
    bool isAutoRefreshRunning() const;
    bool isRequestInFlight() const;
    // POSTs the new room and refreshes afterwards.
    void createRoom (const juce::String& name);

    // Tests: a shorter refresh interval, time-outs, the destructor's bound and request counts.
    void setAutoRefreshIntervalMs (int ms);
    void setTimeouts (int connectMs, int totalMs);
    void setShutdownBoundMs (int ms);
    uint64_t getGetRequestsStarted() const;
    uint64_t getPostRequestsStarted() const;
    // Workers still running (tests wait for them to settle).
    int getActiveWorkers() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared;

    JUCE_DECLARE_NON_COPYABLE (SessionListClient)
};
} // namespace quillmere::sessions
