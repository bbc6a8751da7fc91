/*
 * Fetches the server's room list and creates rooms on worker threads, so that the calling thread
 * does not wait for the network. A refresh copies the base URL, performs a GET on a worker, turns
 * the answer into rooms and posts them to the message thread, where the owner's callback receives
 * them. The workers hold the Shared state by shared_ptr, so it outlives the client if one of them
 * is still stuck when the client goes. The base URL must be set before the first refresh, because
 * a request uses the value found when it was asked for.
 */
#include "editor/SessionList.h"

#include "editor/HttpsClient.h"
#include "song/JsonLimits.h"

#include <juce_events/juce_events.h>

#include <chrono>
#include <cmath>
#include <limits>

namespace quillmere::sessions
{
namespace
{
// Numeric strings count as numbers, so "120" gives 120; null, objects, arrays and non-finite
// values give 0.
double numberOf (const juce::var& v)
{
    double d = 0.0;
    if (v.isInt() || v.isInt64() || v.isDouble() || v.isBool())
        d = (double) v;
    else if (v.isString())
        d = v.toString().getDoubleValue();
    return std::isfinite (d) ? d : 0.0;
}

// JSON integers pass through unclamped, and everything else goes through numberOf and is cut
// towards zero: 3.9 gives 3, and 1e12 gives 2147483647.
long long integerOf (const juce::var& v)
{
    if (v.isInt() || v.isInt64())
        return (long long) (juce::int64) v;
    const double d = numberOf (v);
    // Outside the int range the value is no sensible setting; clamping keeps the conversion defined.
    const double clamped = juce::jlimit ((double) std::numeric_limits<int>::min(), (double) std::numeric_limits<int>::max(), d);
    return (long long) std::trunc (clamped);
}

// A label is one line of a combo: control characters go, and its length is bounded.
juce::String displayText (const juce::String& s)
{
    juce::String out;
    for (auto p = s.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        // Besides the control ranges, the Unicode line and paragraph separators go, since they too
        // would break the label into lines.
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029)
            continue;
        out += juce::String::charToString (c);
        if (out.length() >= maxLabelLength)
            break;
    }
    return out;
}
} // namespace

// The labels have the same layout as those parseRooms builds. The first room is also the session
// that EndpointFailover::choose falls back to when none is stored.
std::vector<RoomInfo> builtInRooms()
{
    return { { "test-session-a", "test-session-a (BPM 120.0, 4/4, Rec 1, Loops 0)" },
             { "test-session-b", "test-session-b (BPM 100.0, 4/4, Rec 1, Loops 0)" } };
}

// Expects an object with a "rooms" array whose elements are objects with a "room" name and
// optional "settings", or plain values. A fault in the answer as a whole gives an empty list,
// while an unusable element is only skipped.
std::vector<RoomInfo> parseRooms (const std::string& answer)
{
    std::vector<RoomInfo> rooms;
    if (answer.empty() || (uint64_t) answer.size() > maxAnswerBytes)
        return rooms;
    // juce::JSON::parse recurses once per level: a deep answer would exhaust the stack.
    if (! quillmere::isJsonNestingWithin (juce::String::fromUTF8 (answer.data(), (int) answer.size()), maxJsonDepth))
        return rooms;
    if (! juce::CharPointer_UTF8::isValidString (answer.data(), (int) answer.size()))
        return rooms;

    juce::var root;
    if (juce::JSON::parse (juce::String::fromUTF8 (answer.data(), (int) answer.size()), root).failed())
        return rooms;
    if (root.getDynamicObject() == nullptr)
        return rooms;
    const auto* list = root.getDynamicObject()->getProperty ("rooms").getArray();
    if (list == nullptr)
        return rooms;

    for (const auto& element : *list)
    {
        // Only accepted rooms count towards the limit; skipped elements do not use it up.
        if (rooms.size() >= maxRooms)
            break;
        RoomInfo room;
        if (auto* obj = element.getDynamicObject())
        {
            if (! obj->hasProperty ("room"))
                continue;
            const auto& name = obj->getProperty ("room");
            // A plain value of another type is taken as text, so the number 7 names the room "7".
            if (name.isObject() || name.isArray())
                continue;
            room.id = name.toString();
            if (room.id.length() > maxRoomIdLength)
                continue;
            room.label = room.id;
            if (auto* settings = obj->getProperty ("settings").getDynamicObject())
            {
                // For room "jam" with bpm 98.5, beatsPerBar 3, recordBars 2 and no playLoops, the
                // label is "jam (BPM 98.5, 3/4, Rec 2, Loops 0)"; a missing setting shows as 0.
                room.label = room.id + " (BPM " + juce::String (numberOf (settings->getProperty ("bpm")), 1) + ", "
                             + juce::String (integerOf (settings->getProperty ("beatsPerBar"))) + "/4, Rec "
                             + juce::String (integerOf (settings->getProperty ("recordBars"))) + ", Loops "
                             + juce::String (integerOf (settings->getProperty ("playLoops"))) + ")";
            }
        }
        else
        {
            if (element.isArray() || element.isVoid() || element.isUndefined())
                continue;
            room.id = element.toString();
            if (room.id.isEmpty() || room.id.length() > maxRoomIdLength)
                continue;
            room.label = room.id;
        }
        // Only the label is cleaned and shortened; the id keeps the server's text, so that it
        // still names the same room.
        room.label = displayText (room.label);
        rooms.push_back (std::move (room));
    }
    return rooms;
}

// A failed request, an unreadable answer and a valid but empty list all lead to the built-in
// rooms, so the result is never empty.
std::vector<RoomInfo> roomsOrBuiltIn (const std::string& answer)
{
    auto rooms = parseRooms (answer);
    return rooms.empty() ? builtInRooms() : rooms;
}

juce::String sessionsUrl (const juce::String& base)
{
    auto b = base.trim();
    // Trailing slashes go first, so a base ending in "/" does not give "//sessions". The scheme is
    // left as it is.
    while (b.endsWithChar ('/'))
        b = b.dropLastCharacters (1);
    return b + "/sessions";
}

juce::String createRoomBody (const juce::String& name)
{
    // Building the body as a JSON object escapes quotes and backslashes in the name. The var takes
    // over the reference-counted object, so nothing here deletes it.
    auto* obj = new juce::DynamicObject();
    obj->setProperty ("room", name);
    return juce::JSON::toString (juce::var (obj));
}

//==================================================================================================
struct SessionListClient::Shared : std::enable_shared_from_this<Shared>
{
    // Guards the plain fields down to autoGeneration and the four timings. It is not recursive, so
    // code that holds it must not call spawn, refresh, isStopping or makeRequest.
    mutable std::mutex mutex;
    // Both the auto-refresh loop and the destructor wait on this, each for its own condition,
    // hence notify_all at each signal.
    std::condition_variable wake;
    juce::String base;
    std::vector<std::thread> threads;
    // A thread cannot join itself, so it leaves its id here for reapLocked to find.
    std::vector<std::thread::id> finished;
    int active = 0;
    bool stopping = false;
    // Tells one auto-refresh run from the next, so that a loop from before a quick stop and start
    // ends instead of running beside the new one.
    uint64_t autoGeneration = 0;

    std::atomic<bool> inFlight { false };
    std::atomic<bool> autoRunning { false };
    // Passed to every request; set once by the destructor and not cleared again.
    std::atomic<bool> cancel { false };
    std::atomic<uint64_t> gets { 0 }, posts { 0 };
    int intervalMs = 5000, connectMs = 3000, totalMs = 8000, boundMs = 3000;

    // Message thread only: the owner's liveness and its delivery.
    bool alive = true;
    Deliver deliver;

    // Joins the workers that have ended. Called with the mutex held.
    void reapLocked()
    {
        for (const auto id : finished)
        {
            for (auto it = threads.begin(); it != threads.end(); ++it)
            {
                if (it->get_id() == id)
                {
                    it->join(); // it has left its work; only its exit remains
                    threads.erase (it);
                    break;
                }
            }
        }
        finished.clear();
    }

    // Returns false once shutdown has begun, and the work is then dropped. The count goes up under
    // the same mutex the destructor takes, so a worker is either refused or waited for.
    bool spawn (std::function<void()> work)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (stopping)
            return false;
        reapLocked();
        ++active;
        auto self = shared_from_this();
        threads.emplace_back ([self, work = std::move (work)] {
            work();
            // This bookkeeping must stay the last step: after it the thread needs the mutex no
            // more, so reapLocked can join it while holding the mutex without a deadlock.
            const std::lock_guard<std::mutex> l (self->mutex);
            --self->active;
            self->finished.push_back (std::this_thread::get_id());
            self->wake.notify_all();
        });
        return true;
    }

    bool isStopping() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return stopping;
    }

    quillmere::http::Request makeRequest (const char* method, const juce::String& url, const juce::String& body) const
    {
        quillmere::http::Request r;
        r.method = method;
        r.url = url.toStdString();
        r.body = body.toStdString();
        const std::lock_guard<std::mutex> lock (mutex);
        r.connectTimeoutMs = connectMs;
        r.totalTimeoutMs = totalMs;
        r.maxResponseBytes = maxAnswerBytes + 16 * 1024; // the body and its headers
        return r;
    }

    void refresh()
    {
        if (inFlight.exchange (true))
            return; // the request in flight delivers
        juce::String baseNow;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            baseNow = base;
        }
        auto self = shared_from_this();
        const bool started = spawn ([self, baseNow] {
            self->gets.fetch_add (1);
            const auto response = quillmere::http::perform (self->makeRequest ("GET", sessionsUrl (baseNow), {}), &self->cancel);
            // Any status outside 200 to 299 is treated like an empty answer and leads to the
            // built-in rooms.
            const bool usable = response.ok && response.status >= 200 && response.status < 300;
            auto rooms = roomsOrBuiltIn (usable ? response.body : std::string());
            if (! self->isStopping())
            {
                juce::MessageManager::callAsync ([self, rooms = std::move (rooms)] {
                    // The owner may go between the posting and the running of this call. Both
                    // alive and the destructor's change to it belong to the message thread, so a
                    // plain bool is enough.
                    if (self->alive && self->deliver)
                        self->deliver (rooms);
                });
            }
            self->inFlight.store (false);
        });
        // Without this reset the flag would stay set with no worker to clear it, and each later
        // refresh would return at once.
        if (! started)
            inFlight.store (false);
    }

    void createRoom (const juce::String& name)
    {
        juce::String baseNow;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            baseNow = base;
        }
        auto self = shared_from_this();
        // Every call gets a worker of its own, so several creations can run at the same time and
        // finish in any order.
        spawn ([self, baseNow, name] {
            self->posts.fetch_add (1);
            // The answer is not needed: the refresh shows the list as the server has it.
            quillmere::http::perform (self->makeRequest ("POST", sessionsUrl (baseNow), createRoomBody (name)), &self->cancel);
            if (! self->isStopping())
                self->refresh();
        });
    }

    void startAuto()
    {
        if (autoRunning.exchange (true))
            return;
        uint64_t generation = 0;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            generation = ++autoGeneration;
        }
        auto self = shared_from_this();
        const bool started = spawn ([self, generation] {
            std::unique_lock<std::mutex> lock (self->mutex);
            // Reads stopping and autoGeneration, so it must be called with the mutex held;
            // wait_for also evaluates it that way.
            const auto current = [&] { return ! self->stopping && self->autoRunning.load() && self->autoGeneration == generation; };
            while (current())
            {
                // refresh takes the mutex itself, so holding it here would deadlock.
                lock.unlock();
                self->refresh();
                lock.lock();
                // The wait ends early on a stop or shutdown. refresh only starts a request, so
                // with an interval of 5000 ms and an answer that takes 8000 ms, the round at 5 s
                // finds it in flight and does nothing, and the one at 10 s starts the next.
                self->wake.wait_for (lock, std::chrono::milliseconds (self->intervalMs), [&] { return ! current(); });
            }
        });
        if (! started)
            autoRunning.store (false);
    }

    void stopAuto()
    {
        autoRunning.store (false);
        const std::lock_guard<std::mutex> lock (mutex);
        // Changed under the mutex, so the loop cannot miss the signal between testing its
        // condition and starting to wait.
        ++autoGeneration;
        wake.notify_all();
    }
};

SessionListClient::SessionListClient (Deliver deliver) : shared (std::make_shared<Shared>())
{
    shared->deliver = std::move (deliver);
}

// Must run on the message thread, where alive and deliver are used. Cancelling comes before the
// wait so that running requests can end within the bound, and stopping is set under the mutex so
// that no new worker starts during it.
SessionListClient::~SessionListClient()
{
    shared->alive = false;
    shared->deliver = nullptr;
    shared->autoRunning.store (false);
    shared->cancel.store (true);

    std::unique_lock<std::mutex> lock (shared->mutex);
    shared->stopping = true;
    ++shared->autoGeneration;
    shared->wake.notify_all();
    // Every request checks the cancel flag at least every 50 ms; only a host-name lookup cannot be interrupted.
    shared->wake.wait_for (lock, std::chrono::milliseconds (shared->boundMs), [this] { return shared->active == 0; });
    shared->reapLocked();
    // A worker still stuck past the bound holds only the shared state, never the owner: let it end on its own.
    for (auto& t : shared->threads)
        t.detach();
    shared->threads.clear();
}

void SessionListClient::setBaseUrl (const juce::String& base)
{
    const std::lock_guard<std::mutex> lock (shared->mutex);
    shared->base = base;
}

juce::String SessionListClient::getBaseUrl() const
{
    const std::lock_guard<std::mutex> lock (shared->mutex);
    return shared->base;
}

void SessionListClient::refresh() { shared->refresh(); }
void SessionListClient::startAutoRefresh() { shared->startAuto(); }
void SessionListClient::stopAutoRefresh() { shared->stopAuto(); }
bool SessionListClient::isAutoRefreshRunning() const { return shared->autoRunning.load(); }
bool SessionListClient::isRequestInFlight() const { return shared->inFlight.load(); }
void SessionListClient::createRoom (const juce::String& name) { shared->createRoom (name); }

void SessionListClient::setAutoRefreshIntervalMs (int ms)
{
    const std::lock_guard<std::mutex> lock (shared->mutex);
    // At least 1 ms, so that the auto-refresh loop cannot spin without a pause.
    shared->intervalMs = std::max (1, ms);
}

void SessionListClient::setTimeouts (int connectMs, int totalMs)
{
    const std::lock_guard<std::mutex> lock (shared->mutex);
    shared->connectMs = std::max (1, connectMs);
    shared->totalMs = std::max (1, totalMs);
}

void SessionListClient::setShutdownBoundMs (int ms)
{
    const std::lock_guard<std::mutex> lock (shared->mutex);
    // Zero is allowed and makes the destructor detach unfinished workers without waiting for them.
    shared->boundMs = std::max (0, ms);
}

uint64_t SessionListClient::getGetRequestsStarted() const { return shared->gets.load(); }
uint64_t SessionListClient::getPostRequestsStarted() const { return shared->posts.load(); }

// The auto-refresh loop counts as a worker too, so the result is 2 while it runs and one GET is
// under way.
int SessionListClient::getActiveWorkers() const
{
    const std::lock_guard<std::mutex> lock (shared->mutex);
    return shared->active;
}
} // namespace quillmere::sessions
