/*
 * Carries audio chunks, controls and peer news between the engine and a socket.io server over one
 * client connection. connectToServer stores the identity, starts two decoding threads, installs
 * listeners and handlers and then connects; once the link opens, announce marks it up and sends
 * "join". Controls and peer messages go from the client's thread straight to their callbacks,
 * while chunks are queued and then unpacked, decoded and delivered on the loop or live thread.
 * Outgoing chunks are coded as Opus where possible, packed, turned into Base64 and emitted with
 * the room name. The flags in Impl are shared by the listeners, so that a lost link is reported
 * once.
 */
#include "net/Transport_SocketIO.h"
#include "net/ThreadPriority.h"

#include "net/ChunkPacket.h"
#include "net/NetLog.h"
#include "net/socketio/SioClient.h"

#include <juce_core/juce_core.h>

#include <cctype>
#include <condition_variable>
#include <deque>
#include <thread>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unordered_set>

using quillmere::sio::Client;
using quillmere::sio::Socket;
using quillmere::sio::Value;

namespace
{
// One received chunk (or a peer list's roll call) waiting for its kind's decoding thread.
struct DecodeJob
{
    bool prune = false;                          // forget senders not named in `named`
    std::vector<uint32_t> named;
    // Shared ownership, so queueing does not copy the payload. decodeJob takes a non-null pointer
    // as the binary form and a null one as the Base64 text.
    std::shared_ptr<const Value::Bytes> binary;  // "loop_chunk" / "live_chunk"
    std::string text;                            // the Base64 events
    // The job's weight against maxBytes. It must not change while the job is queued, because the
    // loop subtracts what push added.
    uint64_t bytes = 0;
};

// Decoding a loop part takes milliseconds; on a thread of its own per kind it never holds up the controls and
// peers behind it on the client's thread, nor live frames behind loop parts. Jobs of one kind stay in order.
class DecodeWorker
{
public:
    static constexpr size_t maxJobs = 64;
    static constexpr uint64_t maxBytes = 256ull * 1024 * 1024;

    // May be called on every connection attempt: while a thread runs, the call does nothing and
    // the first `run` function stays in use. After stop a new thread can be started.
    void start (std::function<void (DecodeJob&)> run)
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            if (running)
                return;
            running = true;
            stopping = false;
        }
        thread = std::thread ([this, run = std::move (run)] { loop (run); });
    }

    // Waits for the job in progress and discards those still queued without running them. It must
    // not be called from the worker's own thread, which cannot join itself.
    void stop()
    {
        {
            // The flag is set under the mutex: otherwise it could change between the waiting
            // thread's test and its sleep, and the notification would be lost.
            const std::lock_guard<std::mutex> lock (mutex);
            stopping = true;
            running = false;
        }
        cv.notify_all();
        if (thread.joinable())
            thread.join();
        const std::lock_guard<std::mutex> lock (mutex);
        jobs.clear();
        bytes = 0;
        busy = false;
    }

    // Queues a job; when the thread falls behind, the oldest jobs make room. Returns how many were dropped,
    // or -1 when no thread runs.
    int push (DecodeJob&& job)
    {
        int dropped = 0;
        {
            const std::lock_guard<std::mutex> lock (mutex);
            if (! running)
                return -1;
            // With 64 jobs waiting, one is dropped to admit the new one; for the byte limit as
            // many go as are needed. The test for an empty queue ends the loop, so a single job
            // heavier than maxBytes would still be queued.
            while (! jobs.empty() && (jobs.size() >= maxJobs || bytes + job.bytes > maxBytes))
            {
                bytes -= jobs.front().bytes;
                jobs.pop_front();
                ++dropped;
            }
            bytes += job.bytes;
            jobs.push_back (std::move (job));
        }
        cv.notify_one();
        return dropped;
    }

    // `busy` covers the job that has left the queue but is still being decoded. It is set under
    // the same lock as the removal, so no moment looks idle in between.
    bool idle()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return jobs.empty() && ! busy;
    }

private:
    void loop (const std::function<void (DecodeJob&)>& run)
    {
        quillmere::makeCurrentThreadBackground();
        for (;;)
        {
            DecodeJob job;
            {
                std::unique_lock<std::mutex> lock (mutex);
                cv.wait (lock, [this] { return stopping || ! jobs.empty(); });
                // Tested before the queue, so a stop does not first work through the waiting jobs.
                if (stopping)
                    return;
                job = std::move (jobs.front());
                jobs.pop_front();
                bytes -= job.bytes;
                busy = true;
            }
            // Runs without the lock, so push does not have to wait for a decode. An exception is
            // swallowed here because one leaving the thread function would end the whole program.
            try
            {
                run (job);
            }
            catch (...)
            {
            }
            // Frees the payload before `busy` falls, so a worker that reports idle no longer holds
            // a received buffer.
            job = DecodeJob();
            const std::lock_guard<std::mutex> lock (mutex);
            busy = false;
        }
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::deque<DecodeJob> jobs;
    uint64_t bytes = 0;
    bool running = false, stopping = false, busy = false;
    std::thread thread;
};
} // namespace

struct Transport_SocketIO::Impl
{
    Client client;
    // Set by announce and cleared by the listeners and stop. It can be false while the connection
    // itself is open, which is why isConnected looks at both.
    std::atomic<bool> connected { false };
    // The server left or refused the default namespace while the connection stayed open: its next acceptance
    // (asked for by the next connectToServer) announces the player again.
    std::atomic<bool> namespaceLost { false };
    // A connectToServer whose outcome is not yet reported. Its failure is reported once, also when the link was
    // already down: a refused join of the namespace, or a normal close before the answer, is a failed attempt,
    // and the engine waits for it to schedule the next one.
    std::atomic<bool> attemptPending { false };
    // Null until installHandlers has run for the first time, so senders test it before use.
    std::shared_ptr<Socket> socket;
    DecodeWorker loopWorker, liveWorker;

    DecodeWorker& worker (bool live) { return live ? liveWorker : loopWorker; }
};

namespace
{
void logBoth (const juce::String& line)
{
    juce::Logger::writeToLog (line);
    NetLog::write (line);
}

void logToNetLog (const juce::String& line)
{
    NetLog::write (line);
}

juce::String fromUtf8 (const std::string& s)
{
    // JUCE takes the length as an int, so a longer string is cut at the largest int rather than
    // passed with a negative length.
    return juce::String::fromUTF8 (s.data(), (int) std::min<size_t> (s.size(), (size_t) std::numeric_limits<int>::max()));
}

bool isDefaultNamespace (const std::string& nsp) noexcept { return nsp.empty() || nsp == "/"; }

// Namespaces as log lines name them: the default one is the empty name.
juce::String namespaceText (const std::string& nsp)
{
    return isDefaultNamespace (nsp) ? juce::String() : fromUtf8 (nsp);
}

// Sender ids and every other integer travel as the signed reading of their 32 bits.
int32_t signed32 (uint32_t v) noexcept { return (int32_t) v; }
// Keeps the low 32 bits: 4294967297 becomes 1 and 4000000000 becomes -294967296. Casting the
// result back to uint32_t gives a 32-bit id again unchanged.
int32_t signed32 (int64_t v) noexcept { return (int32_t) (uint32_t) (uint64_t) v; }

// A value from a peer quoted in a log line: at most a short prefix, cut on a character boundary.
juce::String quoteForLog (const std::string& s)
{
    if (s.size() <= Transport_SocketIO::maxLoggedTextBytes)
        return fromUtf8 (s);
    size_t cut = Transport_SocketIO::maxLoggedTextBytes;
    // Bytes of the form 10xxxxxx continue a UTF-8 character. If the limit falls inside one, the
    // cut moves back to its first byte and the character is left out whole.
    while (cut > 0 && ((uint8_t) s[cut] & 0xc0) == 0x80)
        --cut;
    return fromUtf8 (s.substr (0, cut)) + "...";
}

// Replaces every URL in a line of the client's diagnostics by its log form.
std::string scrubUrls (const std::string& line)
{
    std::string out;
    size_t pos = 0;
    while (pos < line.size())
    {
        // Each "://" is widened in both directions up to white space or a double quote, and the
        // stretch found goes through urlForLog. The search to the left stops at `pos`, so text
        // already written out is not taken a second time.
        const size_t scheme = line.find ("://", pos);
        if (scheme == std::string::npos)
            break;
        size_t start = scheme;
        while (start > pos && ! std::isspace ((unsigned char) line[start - 1]) && line[start - 1] != '"')
            --start;
        size_t end = scheme + 3;
        while (end < line.size() && ! std::isspace ((unsigned char) line[end]) && line[end] != '"')
            ++end;
        out.append (line, pos, start - pos);
        out += Transport_SocketIO::urlForLog (line.substr (start, end - start));
        pos = end;
    }
    out.append (line, pos, std::string::npos);
    return out;
}

// A key's value, or null when the key is missing or null (both leave a field at its default).
const Value* present (const Value& object, const char* key)
{
    const Value* v = object.find (key);
    return v != nullptr && ! v->isNull() ? v : nullptr;
}

// Integers of a control: the signed reading of the low 32 bits; any other kind reads as 0.
int readInt (const Value& v) noexcept { return v.isInt() ? signed32 (v.asInt()) : 0; }

// A peer's sender id: digits in a string (as strtoul reads them), a double truncated toward zero or an integer,
// each cut to 32 bits. 0 means the peer is refused.
uint32_t readPeerSenderId (const Value& v)
{
    if (v.isString())
    {
        const std::string& text = v.asString();
        const char* begin = text.c_str();
        char* end = nullptr;
        errno = 0;
        // Reading stops at the first character that is no digit, so "42abc" gives 42. Text without
        // leading digits leaves `end` at `begin`, and a number beyond 64 bits sets errno; both
        // give 0. errno is cleared first because strtoull does not reset it on success.
        const unsigned long long n = std::strtoull (begin, &end, 10);
        if (end == begin || errno == ERANGE)
            return 0;
        return (uint32_t) n;
    }
    if (v.isDouble())
    {
        const double d = std::trunc (v.asDouble());
        // Beyond 64 bits no conversion is defined: such an id is no id.
        if (! std::isfinite (d) || d >= 18446744073709551616.0 || d <= -9223372036854775808.0)
            return 0;
        // A negative double cannot be converted to an unsigned type directly, so it goes through
        // int64_t: -1.5 is truncated to -1 and becomes 4294967295.
        return d < 0 ? (uint32_t) (uint64_t) (int64_t) d : (uint32_t) (uint64_t) d;
    }
    if (v.isInt())
        return (uint32_t) (uint64_t) v.asInt();
    return 0;
}

enum class PeerParse
{
    Accepted,
    Rejected,
    Oversized
};

// The outputs are meaningful together only for Accepted; for Oversized the sender id has already
// been written. The id is judged first, so an entry without a usable one is Rejected whatever its
// texts are. A name or client id that is not a string reads as empty and does not refuse the peer.
PeerParse parsePeer (const Value& object, uint32_t& senderId, std::string& nickname, std::string& clientId)
{
    const Value* id = present (object, "senderId");
    senderId = id != nullptr ? readPeerSenderId (*id) : 0u;
    if (senderId == 0)
        return PeerParse::Rejected;
    const Value* nick = object.find ("nickname");
    const Value* cid = object.find ("clientId");
    const bool nickIsText = nick != nullptr && nick->isString();
    const bool cidIsText = cid != nullptr && cid->isString();
    if ((nickIsText && nick->asString().size() > Transport_SocketIO::maxPeerFieldBytes)
        || (cidIsText && cid->asString().size() > Transport_SocketIO::maxPeerFieldBytes))
        return PeerParse::Oversized;
    nickname = nickIsText ? nick->asString() : std::string();
    clientId = cidIsText ? cid->asString() : std::string();
    return PeerParse::Accepted;
}

// The bytes a string takes inside the JSON text of a message (an upper bound for control characters).
size_t jsonStringBytes (const std::string& s) noexcept
{
    // Starts with the two enclosing quotes. The text a, quote, newline counts 2 + 1 + 2 + 6 = 11.
    // The cast to unsigned char keeps UTF-8 bytes above 127 from being taken for control
    // characters.
    size_t n = 2;
    for (const char c : s)
        n += (c == '"' || c == '\\') ? 2 : ((unsigned char) c < 0x20 ? 6 : 1);
    return n;
}

const char* codecText (const LoopChunk& c) noexcept { return c.isOpus() ? "opus" : "pcm"; }

// Digits give 0 to 63 and padding gives 64, so a caller tells data from padding with `< 64`; any
// other character gives -1.
int8_t base64Digit (char c) noexcept
{
    if (c >= 'A' && c <= 'Z') return (int8_t) (c - 'A');
    if (c >= 'a' && c <= 'z') return (int8_t) (c - 'a' + 26);
    if (c >= '0' && c <= '9') return (int8_t) (c - '0' + 52);
    if (c == '+') return 62;
    if (c == '/') return 63;
    if (c == '=') return 64;
    return -1;
}
} // namespace

//==============================================================================
Transport_SocketIO::Transport_SocketIO()
    : impl (std::make_unique<Impl>())
{
}

Transport_SocketIO::~Transport_SocketIO()
{
    try
    {
        resetOpusState();
        // stop returns at once when the transport is not active, so the steps below close
        // everything again on their own. The client's thread ends first and the decoding threads
        // last, because the handlers on the former feed the latter.
        stop();
        // Whatever state the client was left in, its thread ends here, so no handler runs into a dying object.
        impl->client.syncClose();
        impl->client.clearConnectionListeners();
        impl->client.clearSocketListeners();
        impl->client.setLogHandler (nullptr);
        if (impl->socket != nullptr)
            impl->socket->offAll();
        impl->loopWorker.stop();
        impl->liveWorker.stop();
    }
    catch (...)
    {
    }
}

// The callbacks are stored without a lock but called on the client's and the decoding threads, so
// set them before connectToServer starts those threads.
void Transport_SocketIO::setOnChunk (ChunkCallback cb) { onChunk = std::move (cb); }
void Transport_SocketIO::setOnLiveChunk (ChunkCallback cb) { onLiveChunk = std::move (cb); }
void Transport_SocketIO::setOnControl (ControlCallback cb) { onControl = std::move (cb); }
void Transport_SocketIO::setOnConnection (ConnectionCallback cb) { onConnection = std::move (cb); }
void Transport_SocketIO::setOnPeer (PeerCallback cb) { onPeer = std::move (cb); }
void Transport_SocketIO::setOnPeerList (PeerListCallback cb) { onPeerList = std::move (cb); }

void Transport_SocketIO::setUseOpus (bool shouldUseOpus)
{
    // Governs sending only: decodeJob still decodes Opus chunks from peers when this is off,
    // starting with fresh decoders after the reset.
    useOpus.store (shouldUseOpus);
    if (! shouldUseOpus)
        resetOpusState();
}

// This transport acts only as a client; no port is opened.
bool Transport_SocketIO::startServer (uint16_t, const std::string&)
{
    return false;
}

bool Transport_SocketIO::isConnected() const noexcept
{
    // Both tests are needed. The flag is down when the server has left the namespace on an open
    // connection; the client's state is already down when the link has gone but its listener has
    // not run yet.
    return impl->connected.load() && impl->client.getState() == Client::State::Open;
}

Transport_SocketIO::Identity Transport_SocketIO::identity() const
{
    // Returns a copy made under the lock, because sendPeerUpdate may change the names while the
    // client's thread builds a "join".
    const std::lock_guard<std::mutex> lock (identityMutex);
    return ident;
}

std::string Transport_SocketIO::currentRoom() const
{
    const std::lock_guard<std::mutex> lock (identityMutex);
    return ident.room;
}

std::string Transport_SocketIO::urlForLog (const std::string& url)
{
    std::string s = url;
    const size_t scheme = s.find ("://");
    const size_t authStart = scheme == std::string::npos ? 0 : scheme + 3;
    // User name and password end at the last '@' before the path.
    const size_t pathStart = std::min (s.find ('/', authStart), s.size());
    // Without the test for 0, the subtraction would wrap to the largest size_t and rfind would
    // search the whole string, path included.
    const size_t at = s.rfind ('@', pathStart == 0 ? 0 : pathStart - 1);
    if (at != std::string::npos && at >= authStart && at < pathStart)
        s.erase (authStart, at + 1 - authStart);
    const size_t query = s.find_first_of ("?#", authStart);
    if (query != std::string::npos)
        s.erase (query);
    return s;
}

//==============================================================================
bool Transport_SocketIO::connectToServer (const std::string& url, const std::string& newRoom, uint32_t newSenderId,
                                          const std::string& newClientId, const std::string& newNickname)
{
    const std::lock_guard<std::mutex> lifecycle (lifecycleMutex);
    logBoth ("SocketIO: connect url=" + fromUtf8 (urlForLog (url)));

    {
        const std::lock_guard<std::mutex> lock (identityMutex);
        ident = { newRoom, newSenderId, newClientId, newNickname };
    }
    // Both flags and the identity are set before connecting, since the listeners and announce read
    // them on the client's thread as soon as something happens there.
    active.store (true);
    impl->attemptPending.store (true);

    try
    {
        Client& client = impl->client;
        client.setReconnectAttempts (2147483647u);
        client.setReconnectDelay (250);
        client.setReconnectDelayMax (1000);
        client.setForceTls (true);
        // The client's own diagnostics (TLS refusals and the like) go to the logger only.
        client.setLogHandler ([] (const std::string& line)
                              { juce::Logger::writeToLog ("SocketIO: " + fromUtf8 (scrubUrls (line))); });
        // Started before the handlers are installed: push refuses a chunk while its thread is not
        // running, and the chunk would be lost.
        impl->loopWorker.start ([this] (DecodeJob& job) { decodeJob (&job, false); });
        impl->liveWorker.start ([this] (DecodeJob& job) { decodeJob (&job, true); });
        installListeners();
        // On a connection that stayed open after the server left the namespace, this asks for it again.
        installHandlers();

        if (! client.connect (url))
        {
            logBoth ("SocketIO: connect exception=unusable URL");
            return false;
        }
    }
    catch (const std::exception& e)
    {
        logBoth ("SocketIO: connect exception=" + juce::String (e.what()));
        return false;
    }
    catch (...)
    {
        logBoth ("SocketIO: connect exception=<unknown>");
        return false;
    }
    // True says that the attempt is under way, not that the link is up; the outcome comes through
    // onConnection.
    return true;
}

void Transport_SocketIO::installListeners()
{
    Client& client = impl->client;

    client.setReconnectingListener ([] { logBoth ("SocketIO: RECONNECTING"); });

    client.setReconnectListener ([this] (unsigned attempt, unsigned delayMs)
    {
        try
        {
            // The first retry after a loss finds `connected` set and reports it. Further retries
            // find it cleared, so the engine hears of one outage once.
            logBoth ("SocketIO: RECONNECT attempt=" + juce::String (attempt) + " delayMs=" + juce::String (delayMs));
            // The link is gone while the client retries: sends must fail from now on and the engine must know.
            if (impl->connected.exchange (false) && onConnection)
                onConnection (false);
        }
        catch (...)
        {
        }
    });

    client.setSocketOpenListener ([this] (const std::string& nsp)
    {
        try
        {
            // On a new connection the open listener has already cleared namespaceLost and
            // announced, so the exchange below yields false and "join" is not sent twice.
            logBoth ("SocketIO: SOCKET OPEN nsp=" + namespaceText (nsp));
            // Back in a namespace the server had left while the connection stayed open: announce again.
            if (isDefaultNamespace (nsp) && active.load() && impl->namespaceLost.exchange (false))
                announce();
        }
        catch (...)
        {
        }
    });

    // When the server leaves (or refuses) the default namespace, the connection may stay open and answer pings,
    // but every event for the namespace is dropped: the player is no longer in the room. The link counts as
    // down, so sends fail and the engine's back-off calls connectToServer, which asks for the namespace again.
    // A refusal of that request fails the attempt: reported too, so the back-off goes on to the next one.
    client.setSocketCloseListener ([this] (const std::string& nsp)
    {
        try
        {
            logBoth ("SocketIO: SOCKET CLOSE nsp=" + namespaceText (nsp));
            if (! isDefaultNamespace (nsp) || ! active.load())
                return;
            // Set before the report, because the engine's answer to the report is a new request
            // for the namespace, whose acceptance has to find the flag.
            impl->namespaceLost.store (true);
            reportDown();
        }
        catch (...)
        {
        }
    });

    client.setOpenListener ([this]
    {
        try
        {
            logBoth ("ENGINE.IO OPEN");
            // Every open asks for the namespace anew; its acceptance needs no second announcement.
            impl->namespaceLost.store (false);
            announce();
        }
        catch (...)
        {
        }
    });

    client.setFailListener ([this]
    {
        try
        {
            logBoth ("SocketIO: FAIL");
            // Unlike reportDown, a failure is passed on whatever the flags were. Both are cleared
            // first, so a close that follows has nothing left to report.
            impl->connected.store (false);
            impl->attemptPending.store (false);
            if (onConnection)
                onConnection (false);
        }
        catch (...)
        {
        }
    });

    client.setCloseListener ([this] (Client::CloseReason reason)
    {
        try
        {
            logBoth ("SocketIO: CLOSE reason=" + juce::String ((int) reason));
            // The namespace's close, just before, may have reported the loss already: report it once.
            reportDown();
        }
        catch (...)
        {
        }
    });
}

// A loss of the link, or the failure of the attempt under way: reported once either way.
void Transport_SocketIO::reportDown()
{
    // Both exchanges are done before the test. Written inside the `||`, the second would be
    // skipped when the link was up, and attemptPending would cause another report at the next
    // close. After a namespace close has taken both flags, the connection's close finds two false
    // values and stays quiet.
    const bool wasUp = impl->connected.exchange (false);
    const bool attemptFailed = impl->attemptPending.exchange (false);
    if ((wasUp || attemptFailed) && onConnection)
        onConnection (false);
}

// Marks the link up and sends "join" (it waits in the client until the server accepts the namespace).
void Transport_SocketIO::announce()
{
    // From here on the attempt counts as answered; a later loss is noticed through `connected`
    // instead.
    impl->attemptPending.store (false);
    impl->connected.store (true);
    if (onConnection)
        onConnection (true);

    const Identity id = identity();
    Value join = Value::object();
    join.set ("room", id.room);
    join.set ("senderId", (int64_t) signed32 (id.senderId));
    join.set ("clientId", id.clientId);
    join.set ("nickname", id.nickname);
    if (impl->socket != nullptr)
        impl->socket->emit ("join", { join });
    logToNetLog ("SocketIO: join emitted");
}

void Transport_SocketIO::installHandlers()
{
    impl->socket = impl->client.socket ("");
    Socket& s = *impl->socket;

    // Each handler catches its own errors: nothing a peer sends may end the client's thread or the host.
    auto guarded = [this] (auto body)
    {
        // `body` is captured by value, since the wrapper outlives this method and runs whenever an
        // event arrives.
        return [this, body] (const std::string& event, const std::vector<Value>& args)
        {
            try
            {
                body (event, args);
            }
            catch (const std::exception& e)
            {
                logToNetLog ("SocketIO: recv " + fromUtf8 (event) + " handler error: " + juce::String (e.what()));
            }
            catch (...)
            {
                logToNetLog ("SocketIO: recv " + fromUtf8 (event) + " handler error");
            }
        };
    };

    s.on ("peer_identity", guarded ([this] (const std::string&, const Args& a) { handlePeerIdentity (a); }));
    s.on ("peer_list", guarded ([this] (const std::string&, const Args& a) { handlePeerList (a); }));
    // The two flags are `live` and `base64`: one method serves the four chunk events, and these
    // values alone choose the queue and the form expected.
    s.on ("loop_chunk", guarded ([this] (const std::string&, const Args& a) { handleChunkEvent (a, false, false); }));
    s.on ("loop_chunk_b64", guarded ([this] (const std::string&, const Args& a) { handleChunkEvent (a, false, true); }));
    s.on ("live_chunk", guarded ([this] (const std::string&, const Args& a) { handleChunkEvent (a, true, false); }));
    s.on ("live_chunk_b64", guarded ([this] (const std::string&, const Args& a) { handleChunkEvent (a, true, true); }));
    s.on ("control_chunk", guarded ([this] (const std::string&, const Args& a) { handleControl (a); }));
    for (const char* diagnostic : { "debug_ping", "loop_chunk_notice", "binary_test" })
        s.on (diagnostic, guarded ([this] (const std::string& e, const Args& a) { handleDiagnostic (e, a); }));
}

void Transport_SocketIO::stop()
{
    // Held until the decoding threads are joined. A callback running on one of them must therefore
    // not call stop or connectToServer: it would wait for this mutex while stop waits for its
    // thread.
    const std::lock_guard<std::mutex> lifecycle (lifecycleMutex);
    if (! active.exchange (false))
        return;

    const Identity id = identity();
    // "leave" has to be handed over before the close. It is sent only with a live link and a
    // complete room and sender id, and an error here does not hold up the shutdown.
    if (impl->connected.load() && ! id.room.empty() && id.senderId != 0 && impl->socket != nullptr)
    {
        try
        {
            Value leave = Value::object();
            leave.set ("room", id.room);
            leave.set ("senderId", (int64_t) signed32 (id.senderId));
            if (! id.clientId.empty())
                leave.set ("clientId", id.clientId);
            if (! id.nickname.empty())
                leave.set ("nickname", id.nickname);
            impl->socket->emit ("leave", { leave });
        }
        catch (...)
        {
        }
    }

    // The close and the removal of listeners have a try block each, so that a failure of one does
    // not skip the other or the steps after them.
    try
    {
        impl->client.syncClose();
    }
    catch (...)
    {
    }
    try
    {
        impl->client.clearConnectionListeners();
        impl->client.clearSocketListeners();
    }
    catch (...)
    {
    }
    // Cleared after the close, since a listener still running until then could have set them
    // again.
    impl->connected.store (false);
    impl->attemptPending.store (false);
    // No handler runs any more; end the decoding threads too, so no callback comes after this.
    impl->loopWorker.stop();
    impl->liveWorker.stop();
}

//==============================================================================
// Incoming events.

bool Transport_SocketIO::decodeBase64Packet (const std::string& text, std::vector<uint8_t>& out)
{
    out.clear();
    // The text has to consist of whole groups of four without line breaks. An empty text passes
    // and gives an empty packet, which is left to unpack to judge.
    if ((uint64_t) text.size() > maxBase64Chars || text.size() % 4 != 0)
        return false;
    out.reserve (text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4)
    {
        int8_t d[4];
        for (int k = 0; k < 4; ++k)
        {
            d[k] = base64Digit (text[i + (size_t) k]);
            // Padding may only take the last two places of a group.
            if (d[k] < 0 || (d[k] == 64 && k <= 1))
                return false;
        }
        // Four 6-bit digits make three bytes. "TWFu" reads as 19, 22, 5, 46: the first byte is 76
        // | 1 = 77, the second 352 | 1 = 353, which the cast cuts to 97, and the third 320 | 46 =
        // 366, cut to 110.
        out.push_back ((uint8_t) ((d[0] << 2) | (d[1] >> 4)));
        // Padding in the third place ends the group after one byte, in the fourth after two:
        // "TQ==" gives the single byte 77.
        if (d[2] < 64)
        {
            out.push_back ((uint8_t) ((d[1] << 4) | (d[2] >> 2)));
            if (d[3] < 64)
                out.push_back ((uint8_t) ((d[2] << 6) | d[3]));
        }
    }
    return true;
}

// Runs on the client's thread and so checks just the kind and size of the argument; unpacking and
// decoding are left to the worker of the chunk's kind.
void Transport_SocketIO::handleChunkEvent (const Args& args, bool live, bool base64)
{
    const juce::String prefix = live ? "SocketIO: recv live_chunk" : "SocketIO: recv loop_chunk";
    if (args.empty())
    {
        logToNetLog (prefix + " (null msg)");
        return;
    }
    const Value& arg = args[0];

    DecodeJob job;
    if (! base64)
    {
        if (! arg.isBinary())
        {
            logToNetLog (prefix + " non-binary flag=" + juce::String (arg.kindNumber()));
            return;
        }
        job.binary = arg.binaryBuffer();
        if (job.binary == nullptr)
        {
            logToNetLog (prefix + " (null binary)");
            return;
        }
        job.bytes = job.binary->size();
    }
    else
    {
        if (! arg.isString())
        {
            logToNetLog (prefix + " non-string flag=" + juce::String (arg.kindNumber()));
            return;
        }
        job.bytes = arg.asString().size();
    }
    // No valid packet is larger (nor needs a longer text): refused before anything is copied or decoded.
    if (job.bytes > (base64 ? maxBase64Chars : maxPacketBytes))
    {
        logToNetLog (prefix + " too large bytes=" + juce::String ((juce::uint64) job.bytes));
        return;
    }
    if (base64)
        job.text = arg.asString();

    // A result of -1 means the worker has been stopped; the chunk is then discarded without a log
    // line.
    const int dropped = impl->worker (live).push (std::move (job));
    if (dropped > 0)
        logToNetLog (prefix + " dropped " + juce::String (dropped) + " (decoding behind)");
}

// Runs on the decoding thread of its kind, and `live` has to match that thread. The job arrives as
// an untyped pointer because its type is local to this source file.
void Transport_SocketIO::decodeJob (DecodeJobRef jobRef, bool live)
{
    DecodeJob& job = *static_cast<DecodeJob*> (jobRef);
    if (job.prune)
    {
        forgetDepartedSenders (job.named, live);
        return;
    }

    const juce::String prefix = live ? "SocketIO: recv live_chunk" : "SocketIO: recv loop_chunk";
    LoopChunk chunk;
    bool unpacked = false;
    if (job.binary != nullptr)
    {
        unpacked = ChunkPacket::unpack (job.binary->data(), job.binary->size(), chunk);
    }
    else
    {
        std::vector<uint8_t> bytes;
        if (! decodeBase64Packet (job.text, bytes))
        {
            logToNetLog (prefix + " decode failed");
            return;
        }
        // The text is no longer needed once its bytes exist, so its memory is given back before
        // unpack builds the chunk.
        job.text = std::string();
        unpacked = ChunkPacket::unpack (bytes, chunk);
    }

    if (! unpacked)
    {
        logToNetLog (prefix + " unpack failed");
        return;
    }
    // The room is filled in from our own identity as it stands now, whatever unpack left there.
    chunk.room = currentRoom();
    logToNetLog (prefix + " codec=" + codecText (chunk));

    if (chunk.isOpus())
    {
        if (! decodeOpusChunk (chunk, live))
        {
            logToNetLog (prefix + " opus decode failed");
            return;
        }
        // Remembers who has been decoded, so that a later peer list can tell whose decoder to
        // drop. Index 0 holds the loop senders and 1 the live ones.
        const std::lock_guard<std::mutex> lock (decodedSendersMutex);
        auto& senders = decodedSenders[live ? 1 : 0];
        senders.insert (chunk.senderId);
        // The codec evicts decoders of its own accord; forget senders that no longer have one.
        if (senders.size() > 4 * OpusCodec::maxDecodersPerKind)
            for (auto it = senders.begin(); it != senders.end();)
                it = codec.hasDecoder (*it, live) ? std::next (it) : senders.erase (it);
    }

    // The lock above is released by now, so a slow callback does not block the other kind. Chunks
    // of one kind arrive in order, but onChunk and onLiveChunk may run at the same time on their
    // two threads.
    const auto& callback = live ? onLiveChunk : onChunk;
    if (callback)
        callback (chunk);
}

bool Transport_SocketIO::decodersIdle() const
{
    // The workers are asked one after the other, so the answer is a snapshot: a chunk received
    // meanwhile can make it outdated at once.
    return impl->loopWorker.idle() && impl->liveWorker.idle();
}

void Transport_SocketIO::handleControl (const Args& args)
{
    if (args.empty())
    {
        logToNetLog ("SocketIO: recv control_chunk (null msg)");
        return;
    }
    const Value& o = args[0];
    if (! o.isObject())
    {
        logToNetLog ("SocketIO: recv control_chunk non-object flag=" + juce::String (o.kindNumber()));
        return;
    }

    ControlChunk c;
    if (const Value* v = present (o, "senderId"))
        c.senderId = (uint32_t) readInt (*v);
    if (const Value* v = present (o, "type"))
    {
        // The integer 3 means settings, 2 means stop and any other integer start; strings work the
        // same way, with unknown words read as start. A value of another kind leaves the default
        // type in place.
        if (v->isInt())
            c.type = (uint8_t) (v->asInt() == 3 ? ControlChunkType::Settings
                                                : (v->asInt() == 2 ? ControlChunkType::Stop : ControlChunkType::Start));
        else if (v->isString())
            c.type = (uint8_t) (v->asString() == "settings" ? ControlChunkType::Settings
                                                            : (v->asString() == "stop" ? ControlChunkType::Stop
                                                                                       : ControlChunkType::Start));
    }

    if (c.type == (uint8_t) ControlChunkType::Settings)
    {
        // The limits are tested before a single setting is read, so one oversized list refuses the
        // whole message and no half-filled control reaches the engine. A value that is not an
        // array passes here and is ignored further down.
        const auto tooLong = [] (const Value* v) { return v != nullptr && v->isArray() && v->size() > maxControlListEntries; };
        const Value* order = present (o, "cyclicOrder");
        const Value* offsets = present (o, "cyclicOffsets");
        const Value* ids = present (o, "cyclicColourIds");
        const Value* values = present (o, "cyclicColourValues");
        const Value* preset = present (o, "cyclicPresetId");
        if (tooLong (order) || tooLong (offsets) || tooLong (ids) || tooLong (values)
            || (preset != nullptr && preset->isString() && preset->asString().size() > maxControlTextBytes))
        {
            logToNetLog ("SocketIO: recv control_chunk refused (too large)");
            return;
        }

        // A missing or null key keeps the default, but a value of the wrong kind gives 0. The
        // integer fields below behave alike through readInt.
        if (const Value* v = present (o, "bpm"))
            c.bpm = v->isNumber() ? v->asDouble() : 0.0;
        if (const Value* v = present (o, "beatsPerBar"))
            c.beatsPerBar = readInt (*v);
        if (const Value* v = present (o, "recordBars"))
            c.recordBars = readInt (*v);
        if (const Value* v = present (o, "playLoops"))
            c.playLoops = readInt (*v);
        if (const Value* v = present (o, "countInBeats"))
            c.countInBeats = readInt (*v);
        if (const Value* v = present (o, "remoteDuringRecord"))
            c.remoteDuringRecord = v->asBool();

        // Null entries are left out while other entries that are no integers count as 0: [1, null,
        // "x"] gives 1, 0.
        const auto readList = [] (const Value* v, std::vector<int>& out)
        {
            if (v == nullptr || ! v->isArray())
                return;
            for (const Value& item : v->items())
                if (! item.isNull())
                    out.push_back (readInt (item));
        };
        readList (order, c.cyclicOrder);
        readList (offsets, c.cyclicOffsets);
        if (ids != nullptr && values != nullptr && ids->isArray() && values->isArray())
        {
            // Ids and colours belong together by position, so a pair is taken whole or not at all.
            // Ids [1, null, 3] with values [10, 20, 30, 40] give ids 1, 3 and values 10, 30; the
            // surplus 40 is ignored.
            const size_t n = std::min (ids->size(), values->size());
            for (size_t i = 0; i < n; ++i)
            {
                const Value& id = ids->at (i);
                const Value& colour = values->at (i);
                if (id.isNull() || colour.isNull())
                    continue;
                c.cyclicColourIds.push_back (readInt (id));
                c.cyclicColourValues.push_back (readInt (colour));
            }
        }
        if (preset != nullptr && preset->isString())
            c.cyclicPresetId = preset->asString();
        if (const Value* v = present (o, "cyclicChunkBars"))
            c.cyclicChunkBars = readInt (*v);
        if (const Value* v = present (o, "cyclicEnabled"))
        {
            c.cyclicEnabled = v->asBool();
            // Lets the receiver tell a peer that sent false from one that did not send the key.
            c.hasCyclicEnabled = true;
        }
    }

    logToNetLog ("SocketIO: recv control_chunk type=" + juce::String ((int) c.type));
    // Called on the client's thread. For start and stop nothing beyond the sender and the type has
    // been read from the message.
    if (onControl)
        onControl (c);
}

void Transport_SocketIO::handlePeerIdentity (const Args& args)
{
    if (args.empty() || ! args[0].isObject())
        return;
    uint32_t senderId = 0;
    std::string nickname, clientId;
    const PeerParse result = parsePeer (args[0], senderId, nickname, clientId);
    if (result == PeerParse::Oversized)
    {
        logToNetLog ("SocketIO: recv peer_identity refused (oversized field)");
        return;
    }
    // A peer without a usable id is passed over silently, whereas an oversized field has been
    // logged above.
    if (result == PeerParse::Accepted && onPeer)
        onPeer (senderId, nickname, clientId);
}

void Transport_SocketIO::handlePeerList (const Args& args)
{
    if (args.empty() || ! args[0].isArray())
        return;
    const Value& array = args[0];
    // A list that is too long is refused as a whole: nobody is pruned and the callback does not
    // run. Single bad entries further down are skipped, and the rest of the list still counts.
    if (array.size() > maxPeerListEntries)
    {
        logToNetLog ("SocketIO: recv peer_list refused (entries=" + juce::String ((juce::uint64) array.size()) + ")");
        return;
    }

    PeerList list;
    list.reserve (array.size());
    int oversized = 0;
    for (const Value& item : array.items())
    {
        if (! item.isObject())
            continue;
        uint32_t senderId = 0;
        std::string nickname, clientId;
        const PeerParse result = parsePeer (item, senderId, nickname, clientId);
        // An entry that is not accepted is also missing from `named` below, so the decoding
        // threads treat its sender as departed.
        if (result == PeerParse::Accepted)
            list.emplace_back (senderId, std::move (nickname), std::move (clientId));
        else if (result == PeerParse::Oversized)
            ++oversized;
    }
    if (oversized > 0)
        logToNetLog ("SocketIO: recv peer_list skipped " + juce::String (oversized) + " oversized entries");

    // Pruned on the decoding threads, after every chunk received before this list.
    for (const bool live : { false, true })
    {
        DecodeJob job;
        // Each worker needs its own copy of the ids, because the job is moved to its thread.
        job.prune = true;
        for (const auto& entry : list)
            job.named.push_back (std::get<0> (entry));
        job.bytes = job.named.size() * sizeof (uint32_t);
        impl->worker (live).push (std::move (job));
    }
    // Called right away on the client's thread, so the callback may run before the decoding
    // threads have done their pruning.
    if (onPeerList)
        onPeerList (list);
}

void Transport_SocketIO::forgetDepartedSenders (const std::vector<uint32_t>& named, bool live)
{
    // An empty list names nobody, so every remembered sender of this kind is forgotten. Inside
    // this method the set hides the helper function `present`.
    const std::unordered_set<uint32_t> present (named.begin(), named.end());
    std::vector<uint32_t> departed;
    {
        const std::lock_guard<std::mutex> lock (decodedSendersMutex);
        auto& senders = decodedSenders[live ? 1 : 0];
        for (auto it = senders.begin(); it != senders.end();)
        {
            if (present.count (*it) == 0)
            {
                departed.push_back (*it);
                it = senders.erase (it);
            }
            else
            {
                ++it;
            }
        }
    }
    // The codec is called after the lock is released, so the other decoding thread can go on
    // noting its senders meanwhile.
    for (const uint32_t senderId : departed)
        codec.dropSender (senderId);
}

void Transport_SocketIO::handleDiagnostic (const std::string& event, const Args& args)
{
    // These events are only logged. The last branch takes whatever is neither of the first two
    // names, so a further name registered in installHandlers would be logged there as binary_test.
    const Value* first = args.empty() ? nullptr : &args[0];
    if (event == "debug_ping")
    {
        juce::String line = "SocketIO: recv debug_ping";
        if (first != nullptr && first->isObject())
            if (const Value* room = present (*first, "room"))
                line << " room=" << quoteForLog (room->asString());
        logToNetLog (line);
    }
    else if (event == "loop_chunk_notice")
    {
        juce::String line = "SocketIO: recv loop_chunk_notice";
        if (first != nullptr && first->isObject())
            if (const Value* bytes = present (*first, "bytes"))
                line << " bytes=" << juce::String ((juce::int64) (bytes->isInt() ? bytes->asInt() : 0));
        logToNetLog (line);
    }
    else
    {
        if (first == nullptr)
        {
            logToNetLog ("SocketIO: recv binary_test (null msg)");
            return;
        }
        juce::String line = "SocketIO: recv binary_test flag=" + juce::String (first->kindNumber());
        if (first->isBinary() && first->binaryBuffer() != nullptr)
            line << " bytes=" << juce::String ((juce::uint64) first->binaryBuffer()->size());
        logToNetLog (line);
    }
}

//==============================================================================
// Outgoing messages.

bool Transport_SocketIO::emit (const std::string& event, const Args& args, const char* skippedText)
{
    // True means that the client took the message, not that the server has it. A missing socket
    // and an exception are handled like a refusal.
    try
    {
        if (impl->socket != nullptr && impl->socket->emit (event, args))
            return true;
    }
    catch (...)
    {
    }
    // The link went between our check and the emit, or the client refused the message.
    if (impl->client.getState() != Client::State::Open)
    {
        // A null text keeps the caller's failure silent, as sendPeerUpdate asks for.
        if (skippedText != nullptr)
            logBoth (skippedText);
    }
    else
    {
        logBoth ("SocketIO: send " + fromUtf8 (event) + " refused by the client");
    }
    return false;
}

bool Transport_SocketIO::sendChunk (const LoopChunk& chunk)
{
    return sendChunkOf (chunk, false);
}

bool Transport_SocketIO::sendLiveChunk (const LoopChunk& chunk)
{
    return sendChunkOf (chunk, true);
}

bool Transport_SocketIO::sendChunkOf (const LoopChunk& chunk, bool live)
{
    const char* skipped = live ? "SocketIO: sendLiveChunk skipped (not connected)" : "SocketIO: sendChunk skipped (not connected)";
    const juce::String kind = live ? "live_chunk" : "loop_chunk";
    // Tested before any coding, because encoding advances the Opus encoder, whose state depends on
    // what it has coded so far.
    if (! isConnected())
    {
        logBoth (skipped);
        return false;
    }

    LoopChunk coded;
    const LoopChunk* toSend = &chunk;
    const auto asPcm = [&]
    {
        // A PCM chunk carries no Opus data; copy only when the given chunk has some to shed.
        if (chunk.codec == (uint32_t) LoopChunkCodec::Pcm && chunk.opusPacketSizes.empty() && chunk.opusBytes.empty())
        {
            toSend = &chunk;
            return;
        }
        // Starts again from the caller's chunk, because a failed conversion or encode may have
        // left `coded` partly filled.
        coded = chunk;
        coded.codec = (uint32_t) LoopChunkCodec::Pcm;
        coded.opusPacketSizes.clear();
        coded.opusBytes.clear();
        toSend = &coded;
    };

    // The conditions of this chain do the work in order: convert to 48 kHz into `coded`, then
    // encode `coded` in place. If either step fails, the chunk is sent as PCM instead of being
    // lost.
    if (! useOpus.load())
    {
        asPcm();
    }
    else if (! prepareChunkForOpus48k (chunk, coded))
    {
        logToNetLog ("SocketIO: send " + kind + " opus disabled (sr=" + juce::String (chunk.sampleRate) + " ch="
                + juce::String (chunk.channels) + ")");
        asPcm();
    }
    else if (! encodeOpusChunk (coded, coded, live))
    {
        logToNetLog ("SocketIO: send " + kind + " opus encode failed");
        asPcm();
    }
    else
    {
        toSend = &coded;
    }

    const std::vector<uint8_t> packet = pack (*toSend);
    // Reserves enough for the padded text: 100 bytes need 34 groups, that is 136 characters, and
    // 33 * 4 + 4 gives 136. For 99 bytes 4 characters stay unused.
    juce::MemoryOutputStream text (packet.size() / 3 * 4 + 4);
    juce::Base64::convertToBase64 (text, packet.data(), packet.size());
    return emitChunkText (std::string (static_cast<const char*> (text.getData()), text.getDataSize()), *toSend, live);
}

OpusCodec* Transport_SocketIO::loopPartCodec()
{
    // Null tells the caller that coding a part ahead is of no use now. The codec belongs to the
    // transport and must not be used after it is gone.
    return useOpus.load() && isConnected() ? &codec : nullptr;
}

// The part's coding stands for the one sendChunk would make only when sendChunk would Opus-code this very
// chunk (stereo, frames, a rate that converts) and the loop encoder is in the state the coding started from.
bool Transport_SocketIO::sendPrecodedChunk (const LoopChunk& chunk, PrecodedLoopPart& part)
{
    // The samples must hold two values per frame, so 960 frames need at least 1920. The frame
    // count of the coded part has to equal what this chunk gives at 48 kHz, or the coding belongs
    // to different audio.
    const bool codable = chunk.channels == 2 && chunk.numFrames != 0 && chunk.sampleRate != 0
                         && chunk.samples.size() >= (size_t) chunk.numFrames * 2
                         && part.frames48k == Resample48k::framesAt48k (chunk.numFrames, chunk.sampleRate);
    // adoptLoopState stands last in the condition, so it is tried only when everything else allows
    // the coded part to be sent. In all other cases the chunk takes the ordinary way through
    // sendChunkOf.
    if (! isConnected() || ! useOpus.load() || ! codable || ! codec.adoptLoopState (part.fromToken, part.token, part.encoderState))
    {
        codec.noteOffered (part.token);
        return sendChunkOf (chunk, false);
    }

    // Counted before the emit, so a part that is then refused is included here, while
    // loopPartsEmitted counts accepted ones.
    loopPartsCodedAhead.fetch_add (1);
    // Describes the packet for the log line. emitChunkText looks at the sender, the part and the
    // codec alone, so the audio is not copied into it.
    LoopChunk sent;
    sent.senderId = chunk.senderId;
    sent.part = chunk.part;
    sent.codec = (uint32_t) LoopChunkCodec::Opus;
    return emitChunkText (precodedPacketText (chunk, part), sent, false);
}

bool Transport_SocketIO::emitChunkText (std::string text, const LoopChunk& sent, bool live)
{
    const char* skipped = live ? "SocketIO: sendLiveChunk skipped (not connected)" : "SocketIO: sendChunk skipped (not connected)";
    const juce::String kind = live ? "live_chunk" : "loop_chunk";
    const LoopChunk* toSend = &sent;

    // A message above the server's announced limit would make it drop the whole connection.
    const std::string room = currentRoom();
    const std::string event = live ? "live_chunk_b64" : "loop_chunk_b64";
    // Base64 needs no escaping and counts by its length, while the room name is measured with its
    // escapes. For 1000 characters and the room "jam" this gives 1000 + 5 + 14 + 16 = 1035. A
    // message of exactly the limit still goes.
    const uint64_t frameBytes = (uint64_t) text.size() + jsonStringBytes (room) + event.size() + 16;
    const uint64_t limit = impl->client.getMaxPayload();
    if (frameBytes > limit)
    {
        logBoth ("SocketIO: send " + kind + " refused (" + juce::String (frameBytes) + " bytes above the server's limit of "
                 + juce::String (limit) + ")");
        return false;
    }

    juce::String line = "SocketIO: send " + kind + " senderId=" + juce::String (signed32 (toSend->senderId));
    if (! live)
        line << " part=" << juce::String (signed32 (toSend->part));
    line << " codec=" << codecText (*toSend);
    logBoth (line);

    Args args;
    args.reserve (2);
    args.emplace_back (room);
    // Moved rather than copied, since the text can be large; its size has to be read before this
    // point.
    args.emplace_back (std::move (text));
    const bool emitted = emit (event, args, skipped);
    // Live chunks and refused messages are left out of this count.
    if (emitted && ! live)
        loopPartsEmitted.fetch_add (1);
    return emitted;
}

bool Transport_SocketIO::sendControl (const ControlChunk& c)
{
    const char* skipped = "SocketIO: sendControl skipped (not connected)";
    if (! isConnected())
    {
        logBoth (skipped);
        return false;
    }

    // These are the words handleControl compares with, so both places have to change together. A
    // type that is neither settings nor stop goes out as "start".
    const char* typeText = c.type == (uint8_t) ControlChunkType::Settings ? "settings"
                           : c.type == (uint8_t) ControlChunkType::Stop   ? "stop"
                                                                           : "start";
    logToNetLog ("SocketIO: sendControl type=" + juce::String (typeText));

    Value o = Value::object();
    o.set ("senderId", (int64_t) signed32 (c.senderId));
    o.set ("type", typeText);
    if (c.type == (uint8_t) ControlChunkType::Settings)
    {
        const auto list = [] (const std::vector<int>& items)
        {
            Value a = Value::array();
            for (const int i : items)
                a.push (i);
            return a;
        };
        o.set ("bpm", c.bpm);
        o.set ("beatsPerBar", c.beatsPerBar);
        o.set ("recordBars", c.recordBars);
        o.set ("playLoops", c.playLoops);
        o.set ("countInBeats", c.countInBeats);
        o.set ("remoteDuringRecord", c.remoteDuringRecord);
        // Empty lists are left out, and handleControl then leaves its own list empty, so the
        // receiver sees the same thing.
        if (! c.cyclicOrder.empty())
            o.set ("cyclicOrder", list (c.cyclicOrder));
        if (! c.cyclicOffsets.empty())
            o.set ("cyclicOffsets", list (c.cyclicOffsets));
        // Ids and colours are paired by position; lists of different length have no clear pairing
        // and are not sent.
        if (! c.cyclicColourIds.empty() && c.cyclicColourIds.size() == c.cyclicColourValues.size())
        {
            o.set ("cyclicColourIds", list (c.cyclicColourIds));
            o.set ("cyclicColourValues", list (c.cyclicColourValues));
        }
        if (! c.cyclicPresetId.empty())
            o.set ("cyclicPresetId", c.cyclicPresetId);
        o.set ("cyclicChunkBars", c.cyclicChunkBars);
        o.set ("cyclicEnabled", c.cyclicEnabled);
    }

    return emit ("control_chunk", { Value (currentRoom()), o }, skipped);
}

bool Transport_SocketIO::sendPeerUpdate (uint32_t id, const std::string& nick, const std::string& cid)
{
    {
        // Our own new name: every later "join" (the client's own reconnects included) announces it.
        const std::lock_guard<std::mutex> lock (identityMutex);
        // The id 0 stands for no sender and must not match an identity that has not been set yet.
        if (id != 0 && id == ident.senderId)
        {
            ident.nickname = nick;
            ident.clientId = cid;
        }
    }
    // The stored identity has been changed by now, so false means that the peers were not told at
    // this moment; the next "join" carries the new name.
    if (! isConnected())
        return false;
    Value o = Value::object();
    o.set ("room", currentRoom());
    o.set ("senderId", (int64_t) signed32 (id));
    o.set ("nickname", nick);
    o.set ("clientId", cid);
    return emit ("peer_update", { o }, nullptr);
}

//==============================================================================
std::vector<uint8_t> Transport_SocketIO::pack (const LoopChunk& chunk)
{
    return ChunkPacket::pack (chunk);
}

bool Transport_SocketIO::unpack (const std::vector<uint8_t>& packet, LoopChunk& out)
{
    return ChunkPacket::unpack (packet, out);
}

bool Transport_SocketIO::encodeOpusChunk (const LoopChunk& in, LoopChunk& out, bool live)
{
    // `in` and `out` may be the same object: sendChunkOf encodes its converted copy in place.
    return codec.encodeOpusChunk (in, out, live);
}

bool Transport_SocketIO::decodeOpusChunk (LoopChunk& chunk, bool live)
{
    return codec.decodeOpusChunk (chunk, live);
}

void Transport_SocketIO::resetOpusState()
{
    // The sets below record whose chunks the codec has decoded. Once its state is gone they have
    // to be emptied too, or later pruning would work from senders without decoders.
    codec.resetOpusState();
    const std::lock_guard<std::mutex> lock (decodedSendersMutex);
    decodedSenders[0].clear();
    decodedSenders[1].clear();
}
