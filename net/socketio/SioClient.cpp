/*
 * Speaks Socket.IO over a WebSocket, with Engine.IO 4 framing on top of websocketpp and OpenSSL.
 * Calls on Client and Socket run on the caller's thread, check and encode their input, then post
 * work to the io_context of a Runtime, whose thread owns the connection and its timers. Events
 * travel back from an endpoint through a Binder to Client::Core, which unwraps the packets and
 * normally runs listeners and handlers on that same network thread. connect() makes the Runtime,
 * close() retires it, and syncClose() or a later connect() joins its thread.
 */
#include "net/socketio/SioClient.h"
#include "net/socketio/SioProtocol.h"

#include <websocketpp/client.hpp>
#include <websocketpp/config/asio_client.hpp>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace quillmere::sio
{
namespace
{
using Hdl = websocketpp::connection_hdl;
using protocol::Buffer;
using protocol::PacketType;

constexpr uint64_t defaultMaxPayload = 1000000; // what Engine.IO servers use when configured with defaults
constexpr long openHandshakeMs = 10000;
// websocketpp gives the peer this long to answer a close. beginClose waits 500 ms more before it
// cuts the loop itself, so the library's own timeout normally comes first.
constexpr long closeHandshakeMs = 1000;
// Messages that sendOrQueue holds for one namespace while its join is unanswered; with 256
// waiting, the next one is dropped and logged.
constexpr std::size_t maxQueuedPerSocket = 256;

// A handle is a weak pointer without operator==, so ownership is compared, which also works once
// the connection is gone. Two empty handles compare equal, which is why isCurrent tests hasConn
// first.
bool sameHandle (const Hdl& a, const Hdl& b)
{
    return ! a.owner_before (b) && ! b.owner_before (a);
}

// Callbacks from an endpoint into the client; all on the network thread.
struct LinkEvents
{
    virtual ~LinkEvents() = default;
    virtual void onWsOpen (Hdl h) = 0;
    virtual void onWsFail (Hdl h, const std::string& detail) = 0;
    virtual void onWsClose (Hdl h, int remoteCode, const std::string& detail) = 0;
    virtual void onWsMessage (Hdl h, bool binary, std::string& payload) = 0;
};

// Hides the websocketpp Config type, so that the core can hold a plain and a TLS endpoint side by
// side and pick one in endpointFor. open() only starts a connection: false means it could not be
// started, while the outcome of a started one comes later through LinkEvents.
class WsEndpoint
{
public:
    virtual ~WsEndpoint() = default;
    virtual bool open (const std::string& uri, const std::string& host, Hdl& out, std::string& error) = 0;
    virtual bool send (Hdl h, const void* data, std::size_t size, bool binary, std::string& error) = 0;
    virtual void close (Hdl h, uint16_t code, const std::string& reason) = 0;
};

// The handlers set in the constructor capture this, so the object must stay at its address, and
// the LinkEvents it refers to must outlive it; destroyRuntime keeps that order.
template <class Config>
class WsEndpointImpl final : public WsEndpoint
{
public:
    static constexpr bool isTls = std::is_same_v<Config, websocketpp::config::asio_tls_client>;

    WsEndpointImpl (asio::io_context& io, LinkEvents& eventsIn, uint64_t maxMessage) : events (eventsIn)
    {
        endpoint.clear_access_channels (websocketpp::log::alevel::all);
        endpoint.clear_error_channels (websocketpp::log::elevel::all);
        websocketpp::lib::error_code ec;
        endpoint.init_asio (&io, ec);
        // Fixed for the life of the endpoint. A later setMaxIncomingMessageSize reaches this limit
        // only when connect() makes a new Runtime, whereas the sum check in onAttachment reads the
        // new value at once.
        endpoint.set_max_message_size (static_cast<std::size_t> (maxMessage));
        endpoint.set_open_handshake_timeout (openHandshakeMs);
        endpoint.set_close_handshake_timeout (closeHandshakeMs);
        endpoint.set_user_agent ("Quillmere-sio/1");

        endpoint.set_open_handler ([this] (Hdl h) { events.onWsOpen (h); });
        endpoint.set_fail_handler ([this] (Hdl h) { events.onWsFail (h, failDetail (h)); });
        endpoint.set_close_handler (
            [this] (Hdl h)
            {
                websocketpp::lib::error_code e;
                // 1006 is the WebSocket code for a connection that ended without a close frame. It
                // stands when the connection can no longer be looked up, and since it is not 1000,
                // wsClose treats the end as a loss rather than a normal close.
                int code = 1006;
                std::string detail;
                if (auto con = endpoint.get_con_from_hdl (h, e))
                {
                    code = static_cast<int> (con->get_remote_close_code());
                    detail = "remote code " + std::to_string (code) + " " + con->get_remote_close_reason();
                }
                events.onWsClose (h, code, detail);
            });
        endpoint.set_message_handler (
            [this] (Hdl h, typename Client::message_ptr msg)
            {
                events.onWsMessage (h, msg->get_opcode() == websocketpp::frame::opcode::binary, msg->get_raw_payload());
            });

        // Small messages (controls) must not wait behind the acknowledgement of a larger one (Nagle's algorithm
        // against the peer's delayed ACK costs about 40 ms on Linux).
        endpoint.set_tcp_pre_init_handler (
            [this] (Hdl h)
            {
                websocketpp::lib::error_code ec;
                auto con = endpoint.get_con_from_hdl (h, ec);
                if (ec || con == nullptr)
                    return;
                asio::error_code ignored;
                con->get_raw_socket().set_option (asio::ip::tcp::no_delay (true), ignored);
            });

        // The context carries what all attempts share (protocol floor, trusted roots, verify
        // mode). The expected host belongs to one session, so it is set on the stream, before the
        // TLS handshake starts.
        if constexpr (isTls)
        {
            endpoint.set_tls_init_handler ([this] (Hdl) { return makeTlsContext(); });
            endpoint.set_socket_init_handler (
                [this] (Hdl, asio::ssl::stream<asio::ip::tcp::socket>& s) { configureTlsSession (s.native_handle()); });
        }
    }

    bool open (const std::string& uri, const std::string& hostIn, Hdl& out, std::string& error) override
    {
        // Kept because configureTlsSession runs after this call has returned and is handed only
        // the stream. It must be set before connect(), and it serves one connection at a time.
        host = hostIn;
        websocketpp::lib::error_code ec;
        auto con = endpoint.get_connection (uri, ec);
        if (ec || con == nullptr)
        {
            error = ec ? ec.message() : std::string ("no connection");
            return false;
        }
        out = con->get_handle();
        endpoint.connect (con);
        return true;
    }

    // Hands one whole message to websocketpp. True means it was accepted for sending, not that the
    // peer has received it.
    bool send (Hdl h, const void* data, std::size_t size, bool binary, std::string& error) override
    {
        websocketpp::lib::error_code ec;
        endpoint.send (h, data, size, binary ? websocketpp::frame::opcode::binary : websocketpp::frame::opcode::text, ec);
        if (ec)
        {
            error = ec.message();
            return false;
        }
        return true;
    }

    void close (Hdl h, uint16_t code, const std::string& reason) override
    {
        websocketpp::lib::error_code ec;
        endpoint.close (h, code, reason, ec);
        if (ec)
        {
            // Not open yet (still resolving, connecting or in the TLS handshake): cut it.
            websocketpp::lib::error_code e2;
            if (auto con = endpoint.get_con_from_hdl (h, e2))
                con->terminate (websocketpp::lib::error_code());
        }
    }

private:
    using Client = websocketpp::client<Config>;

    // One context for every attempt of this connection: loading the trusted roots costs tens of milliseconds
    // of CPU, which a client retrying once a second would otherwise spend again and again.
    std::shared_ptr<asio::ssl::context> makeTlsContext()
    {
        // A failed load leaves the pointer null, so the next attempt tries again instead of
        // keeping the failure.
        if (tlsContext == nullptr)
            tlsContext = newTlsContext();
        return tlsContext;
    }

    // Returns null if the TLS 1.2 floor or the trusted roots cannot be set, so no context exists
    // that lacks either of them.
    std::shared_ptr<asio::ssl::context> newTlsContext()
    {
        auto ctx = std::make_shared<asio::ssl::context> (asio::ssl::context::tls_client);
        SSL_CTX* native = ctx->native_handle();
        if (SSL_CTX_set_min_proto_version (native, TLS1_2_VERSION) != 1)
            return nullptr;
        ctx->set_options (asio::ssl::context::default_workarounds | asio::ssl::context::no_compression);
        // The system's trusted roots; OpenSSL honours SSL_CERT_FILE and SSL_CERT_DIR here.
        if (SSL_CTX_set_default_verify_paths (native) != 1)
            return nullptr;
        ctx->set_verify_mode (asio::ssl::verify_peer);
        return ctx;
    }

    // Ties the certificate to the host that was asked for. Verifying the chain alone would accept
    // a valid certificate issued for some other name. The host comes from parseUrl without
    // brackets, so an IPv6 literal parses as an address here.
    void configureTlsSession (SSL* ssl)
    {
        asio::error_code ec;
        (void) asio::ip::make_address (host, ec);
        if (! ec)
        {
            // An address literal: check it against the certificate's IP entries; no SNI for addresses.
            X509_VERIFY_PARAM_set1_ip_asc (SSL_get0_param (ssl), host.c_str());
        }
        else
        {
            SSL_set_tlsext_host_name (ssl, host.c_str());
            // A wildcard must stand for a whole label: *.example matches, w*.example does not.
            SSL_set_hostflags (ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            SSL_set1_host (ssl, host.c_str());
        }
    }

    // Builds the log text from up to three sources: the transport error, the certificate check for
    // TLS, and the HTTP status if a response was read. A server that answers the upgrade with 404
    // adds " (http 404)".
    std::string failDetail (Hdl h)
    {
        websocketpp::lib::error_code e;
        auto con = endpoint.get_con_from_hdl (h, e);
        if (con == nullptr)
            return "connection gone";
        std::string detail = con->get_ec().message();
        if constexpr (isTls)
        {
            const long verify = SSL_get_verify_result (con->get_socket().native_handle());
            if (verify != X509_V_OK)
                detail += " (certificate: " + std::string (X509_verify_cert_error_string (verify)) + ")";
        }
        const auto status = con->get_response_code();
        if (status != websocketpp::http::status_code::uninitialized)
            detail += " (http " + std::to_string (static_cast<int> (status)) + ")";
        return detail;
    }

    LinkEvents& events;
    Client endpoint;
    std::string host;
    std::shared_ptr<asio::ssl::context> tlsContext;
};

using PlainEndpoint = WsEndpointImpl<websocketpp::config::asio_client>;
using TlsEndpoint = WsEndpointImpl<websocketpp::config::asio_tls_client>;

bool isHostChar (char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-'
           || c == '_';
}

// Changes ASCII letters only, so the result does not depend on the locale.
std::string lower (std::string s)
{
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char> (c - 'A' + 'a');
    return s;
}
} // namespace

// Splits a URL into host, port, TLS flag and query. The path is accepted but not kept, as
// startAttempt uses its own. On false, out may be partly filled and must not be used.
bool parseUrl (const std::string& text, Url& out)
{
    out = Url();
    const auto sep = text.find ("://");
    if (sep == std::string::npos)
        return false;
    const auto scheme = lower (text.substr (0, sep));
    uint16_t defaultPort = 0;
    if (scheme == "ws" || scheme == "http")
        defaultPort = 80;
    else if (scheme == "wss" || scheme == "https")
    {
        defaultPort = 443;
        out.tls = true;
    }
    else
        return false;

    const std::string rest = text.substr (sep + 3);
    // The authority ends at the first of these characters. With none of them authEnd is npos,
    // substr then takes the whole rest, and the query stays empty.
    const auto authEnd = rest.find_first_of ("/?#");
    const std::string authority = rest.substr (0, authEnd);
    std::string portText;
    if (! authority.empty() && authority.front() == '[')
    {
        const auto close = authority.find (']');
        if (close == std::string::npos)
            return false;
        // The brackets are dropped, so "[::1]:8080" gives the host "::1" and port 8080.
        // startAttempt puts them back when it sees a colon in the host.
        out.host = authority.substr (1, close - 1);
        if (out.host.empty())
            return false;
        for (char c : out.host)
            if (! (isHostChar (c) || c == ':'))
                return false;
        const std::string after = authority.substr (close + 1);
        if (! after.empty())
        {
            if (after.front() != ':')
                return false;
            portText = after.substr (1);
        }
    }
    else
    {
        // Outside brackets the first colon starts the port. "host:" leaves portText empty and so
        // keeps the default port, and a second colon ends up in portText, where the digit check
        // refuses it.
        const auto colon = authority.find (':');
        out.host = authority.substr (0, colon);
        if (colon != std::string::npos)
            portText = authority.substr (colon + 1);
        if (out.host.empty())
            return false;
        for (char c : out.host)
            if (! isHostChar (c))
                return false;
    }

    out.port = defaultPort;
    if (! portText.empty())
    {
        // Five digits at most keep p at 99999 or below, so the sum cannot overflow before the
        // range check. "65536" passes here and is refused below, as is "0".
        if (portText.size() > 5)
            return false;
        unsigned long p = 0;
        for (char c : portText)
        {
            if (c < '0' || c > '9')
                return false;
            p = p * 10 + static_cast<unsigned long> (c - '0');
        }
        if (p == 0 || p > 65535)
            return false;
        out.port = static_cast<uint16_t> (p);
    }

    if (authEnd != std::string::npos)
    {
        const auto q = rest.find ('?', authEnd);
        if (q != std::string::npos)
        {
            const auto hash = rest.find ('#', q);
            // Text between the question mark and the fragment: "?a=1#top" gives "a=1". The length
            // is worked out only if there is a hash.
            out.query = rest.substr (q + 1, hash == std::string::npos ? std::string::npos : hash - q - 1);
            // The query is pasted unchanged into the request URI, so spaces, control characters
            // and non-ASCII bytes are refused; the caller must percent-encode them. The unsigned
            // type matters, as bytes from 0x80 up could otherwise be negative and look like
            // control characters.
            for (unsigned char c : out.query)
                if (c <= 0x20 || c >= 0x7f)
                    return false;
        }
    }
    return true;
}

//==============================================================================
struct Socket::Impl
{
    // Weak, because the core's socket map owns this object and a strong pointer back would be a
    // cycle. A Socket that outlives its Client finds the core gone, and its emit returns false.
    std::weak_ptr<Client::Core> core;
    std::string nsp;
    // Both flags are atomic because API threads read them while the network thread works.
    // connected means the server has accepted the namespace; closed is set once by closeSocket and
    // is not cleared again, so rejoining takes a new Impl.
    std::atomic<bool> connected { false };
    std::atomic<bool> closed { false };

    // Network thread only.
    bool connectSent = false;
    // Encoded frames with their attachments, waiting for the server's answer to the join.
    // syncClose also clears them, but only after no network thread is left.
    std::deque<std::pair<std::string, std::vector<Buffer>>> queue;

    std::mutex handlerMutex;
    std::map<std::string, EventHandler> handlers;
    EventHandler anyHandler;
};

namespace
{
// One network thread's world: created by connect(), ended by close(). Everything but the thread handshake is
// touched on the network thread only.
struct Runtime
{
    asio::io_context io;
    // Keeps io.run() from returning while nothing is pending, for example after a normal close by
    // the server, so that a later connect() can reuse the thread. finishClose releases it.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    std::unique_ptr<WsEndpoint> plain, tls;
    asio::steady_timer reconnectTimer { io }, pingTimer { io }, closeTimer { io };

    Url url;
    Hdl hdl;
    // True from a started attempt until it is lost, so it covers connecting as well. engineOpen is
    // the narrower state, set once the Engine.IO handshake has been accepted.
    bool hasConn = false;
    bool engineOpen = false;
    bool userClosing = false;
    bool openReported = false; // an open was announced and no close or fail since
    unsigned attempt = 0;
    uint64_t pingWindowMs = 45000;

    // A binary packet whose text header has arrived but whose attachments have not all come in.
    // The buffers are kept in order of arrival, and bytes is their running total.
    struct PendingBinary
    {
        protocol::Packet packet;
        std::vector<Buffer> buffers;
        uint64_t bytes = 0;
    };
    std::optional<PendingBinary> pendingBinary;

    std::thread thread;
    std::mutex doneMutex;
    std::condition_variable doneCv;
    // Set by the thread as its last step, under doneMutex. std::thread has no join with a time
    // limit, so joinRuntime waits for this flag instead.
    bool done = false;

    ~Runtime()
    {
        // Endpoints hold resolvers and sockets of io: they go before it.
        tls.reset();
        plain.reset();
    }
};
} // namespace

struct Client::Core final : std::enable_shared_from_this<Client::Core>
{
    // Settings.
    std::atomic<unsigned> reconnectAttempts { UINT_MAX };
    std::atomic<unsigned> reconnectDelay { 250 };
    std::atomic<unsigned> reconnectDelayMax { 1000 };
    std::atomic<bool> forceTls { false };
    std::atomic<uint64_t> maxIncoming { uint64_t (64) << 20 };
    std::atomic<unsigned> closeTimeoutMs { 3000 };

    // Listeners.
    std::mutex listenerMutex;
    LogHandler logHandler;
    Listener openListener, failListener, reconnectingListener;
    CloseListener closeListener;
    ReconnectListener reconnectListener;
    SocketListener socketOpenListener, socketCloseListener;

    // Threads.
    std::mutex apiMutex;
    std::unique_ptr<Runtime> runtime;
    std::vector<std::unique_ptr<Runtime>> retired;

    std::atomic<State> state { State::Closed };
    std::atomic<uint64_t> maxPayload { defaultMaxPayload };
    mutable std::mutex sidMutex;
    std::string sid;

    std::mutex socketsMutex;
    std::map<std::string, std::shared_ptr<Socket::Impl>> sockets;

    ~Core() { syncClose(); }

    //==========================================================================
    void log (const std::string& line)
    {
        // The handler is copied under the lock and called outside it, so it may itself set
        // listeners without a deadlock. What it throws is dropped, as there is nowhere left to
        // report it.
        LogHandler h;
        {
            std::lock_guard<std::mutex> lock (listenerMutex);
            h = logHandler;
        }
        if (h)
        {
            try
            {
                h ("sio: " + line);
            }
            catch (...)
            {
            }
        }
    }

    // Runs one listener from a copy, like log(). The copy also means that a listener just replaced
    // or cleared can still be running when the setter returns. Exceptions end here, since one that
    // escaped would skip the rest of the caller's state change.
    template <typename F, typename... Args>
    void fire (F Core::*member, const char* what, Args... args)
    {
        F f;
        {
            std::lock_guard<std::mutex> lock (listenerMutex);
            f = this->*member;
        }
        if (! f)
            return;
        try
        {
            f (args...);
        }
        catch (const std::exception& e)
        {
            log (std::string (what) + " listener threw: " + e.what());
        }
        catch (...)
        {
            log (std::string (what) + " listener threw");
        }
    }

    // Returns a snapshot, so callers can run listeners while walking it. A listener that calls
    // socket() or closes a namespace would otherwise block on the mutex or change the map under
    // the loop.
    std::vector<std::shared_ptr<Socket::Impl>> socketList()
    {
        std::lock_guard<std::mutex> lock (socketsMutex);
        std::vector<std::shared_ptr<Socket::Impl>> list;
        for (auto& [name, s] : sockets)
            list.push_back (s);
        return list;
    }

    std::shared_ptr<Socket::Impl> findSocket (const std::string& nsp)
    {
        std::lock_guard<std::mutex> lock (socketsMutex);
        // Keys in the map are normalised by socket(), so the name in a packet has to go through
        // the same step to match.
        auto it = sockets.find (protocol::normaliseNamespace (nsp));
        return it != sockets.end() ? it->second : nullptr;
    }

    void setSid (std::string s)
    {
        std::lock_guard<std::mutex> lock (sidMutex);
        sid = std::move (s);
    }

    //==========================================================================
    // API side.

    std::unique_ptr<Runtime> makeRuntime()
    {
        auto rt = std::make_unique<Runtime>();
        rt->work.emplace (asio::make_work_guard (rt->io));
        return rt;
    }

    // Makes both endpoints, then starts the loop. An exception out of run() does not stop the
    // io_context, so it is logged and the loop goes on with the remaining handlers. A normal
    // return, by stop() or for lack of work, ends the thread.
    void startThread (Runtime* rt)
    {
        // Endpoints need the runtime's address for their callbacks; they are made here, before the thread runs.
        rt->plain = std::make_unique<PlainEndpoint> (rt->io, *bindEvents (rt), maxIncoming.load());
        rt->tls = std::make_unique<TlsEndpoint> (rt->io, *bindEvents (rt), maxIncoming.load());
        rt->thread = std::thread (
            [this, rt]
            {
                for (;;)
                {
                    try
                    {
                        rt->io.run();
                        break;
                    }
                    catch (const std::exception& e)
                    {
                        log (std::string ("network thread caught: ") + e.what());
                    }
                    catch (...)
                    {
                        log ("network thread caught an unknown exception");
                    }
                }
                // An asynchronous close ends here; a newer connect has moved the state on already.
                auto closing = State::Closing;
                state.compare_exchange_strong (closing, State::Closed);
                {
                    std::lock_guard<std::mutex> lock (rt->doneMutex);
                    rt->done = true;
                }
                rt->doneCv.notify_all();
            });
    }

    // Each endpoint reports to the core together with its runtime.
    struct Binder final : LinkEvents
    {
        Core* core = nullptr;
        Runtime* rt = nullptr;
        void onWsOpen (Hdl h) override { core->wsOpen (*rt, h); }
        void onWsFail (Hdl h, const std::string& d) override { core->wsFail (*rt, h, d); }
        void onWsClose (Hdl h, int code, const std::string& d) override { core->wsClose (*rt, h, code, d); }
        void onWsMessage (Hdl h, bool b, std::string& p) override { core->wsMessage (*rt, h, b, p); }
    };
    std::mutex bindersMutex;
    std::map<Runtime*, std::unique_ptr<Binder>> binders;

    // Makes the binder on the first call for a runtime and returns the same one afterwards, so the
    // plain and TLS endpoints share it.
    LinkEvents* bindEvents (Runtime* rt)
    {
        std::lock_guard<std::mutex> lock (bindersMutex);
        auto& b = binders[rt];
        if (b == nullptr)
        {
            b = std::make_unique<Binder>();
            b->core = this;
            b->rt = rt;
        }
        return b.get();
    }

    void destroyRuntime (std::unique_ptr<Runtime> rt)
    {
        // The address is saved as the map key because rt is empty after the reset. The runtime
        // goes before its binder, as the endpoints inside it still refer to the binder.
        Runtime* key = rt.get();
        rt.reset();
        std::lock_guard<std::mutex> lock (bindersMutex);
        binders.erase (key);
    }

    // Waits for a closing runtime's thread, at most the bound, then stops its loop; returns false when it cannot
    // (called on that very thread).
    bool joinRuntime (std::unique_ptr<Runtime>& rt, unsigned boundMs)
    {
        // A thread cannot join itself. This happens when a listener calls connect() or syncClose()
        // on the network thread; joinRetired then keeps the runtime for a later call.
        if (rt->thread.get_id() == std::this_thread::get_id())
            return false;
        {
            std::unique_lock<std::mutex> lock (rt->doneMutex);
            if (! rt->doneCv.wait_for (lock, std::chrono::milliseconds (boundMs), [&] { return rt->done; }))
            {
                lock.unlock();
                log ("close did not finish in time; network thread stopped");
                // stop() lets the handler in progress finish, so the join below lasts as long as
                // that handler does, even beyond the bound.
                rt->io.stop();
            }
        }
        if (rt->thread.joinable())
            rt->thread.join();
        return true;
    }

    // Takes the list out under the lock and waits without it. The thread being joined may be
    // running a handler that calls emit() or close(), which need apiMutex; holding it here would
    // make the two wait for each other. The bound applies to each runtime in turn.
    void joinRetired (unsigned boundMs)
    {
        std::vector<std::unique_ptr<Runtime>> list;
        {
            std::lock_guard<std::mutex> lock (apiMutex);
            list.swap (retired);
        }
        std::vector<std::unique_ptr<Runtime>> keep;
        for (auto& rt : list)
        {
            if (! joinRuntime (rt, boundMs))
            {
                keep.push_back (std::move (rt));
                continue;
            }
            // Read after the join, when the network thread no longer writes it, and before the
            // runtime is destroyed. finishClose clears the flag before it reports, so the close is
            // not announced twice.
            const bool missedClose = rt->openReported;
            destroyRuntime (std::move (rt));
            // The loop was stopped before it could report the close: report it here.
            if (missedClose)
                fire (&Core::closeListener, "close", CloseReason::Normal);
        }
        if (! keep.empty())
        {
            std::lock_guard<std::mutex> lock (apiMutex);
            for (auto& rt : keep)
                retired.push_back (std::move (rt));
        }
    }

    // Starts connecting and returns at once. False means the URL was unusable; true means only
    // that the call was accepted, and the outcome comes through the listeners. If a connection is
    // already being made, open or retrying, the new URL is ignored and the result is still true.
    bool connect (const std::string& urlText)
    {
        Url url;
        if (! parseUrl (urlText, url))
        {
            log ("connect refused: unusable URL \"" + urlText + "\"");
            return false;
        }
        if (forceTls.load())
            url.tls = true;

        // Done before apiMutex is taken, because joinRetired locks it itself and the mutex is not
        // recursive.
        joinRetired (closeTimeoutMs.load());

        std::lock_guard<std::mutex> lock (apiMutex);
        auto expected = State::Closed;
        // On failure expected holds the actual state, which the branches below tell apart.
        if (! state.compare_exchange_strong (expected, State::Connecting))
        {
            if (expected == State::Closing)
            {
                // A close whose thread runs on: let it end on its own and start afresh.
                state.store (State::Connecting);
            }
            else
            {
                log ("connect ignored: already connecting or connected");
                return true;
            }
        }

        // Still set after a failure or a close by the server, since only close() retires a
        // runtime. The idle thread is then used again.
        if (runtime == nullptr)
        {
            runtime = makeRuntime();
            startThread (runtime.get());
        }
        Runtime* rt = runtime.get();
        // The Runtime's connection fields belong to the network thread, so they are set there,
        // with the URL passed by value. The raw pointer stays valid because a retired runtime is
        // destroyed only after its thread has been joined.
        asio::post (rt->io,
                    [this, rt, url]
                    {
                        rt->url = url;
                        rt->attempt = 0;
                        rt->userClosing = false;
                        startAttempt (*rt);
                    });
        return true;
    }

    // Does not wait, so listeners may call it. With runtime empty from here on, post() returns
    // false and new messages are refused, while the retired thread finishes the close handshake
    // alone.
    void close()
    {
        std::lock_guard<std::mutex> lock (apiMutex);
        if (runtime == nullptr)
            return;
        state.store (State::Closing);
        Runtime* rt = runtime.get();
        asio::post (rt->io, [this, rt] { beginClose (*rt); });
        retired.push_back (std::move (runtime));
    }

    // Closes and waits for the thread, up to the close timeout before it is stopped. Called from a
    // listener on the network thread it cannot wait, and then behaves like close().
    void syncClose()
    {
        close();
        joinRetired (closeTimeoutMs.load());
        std::lock_guard<std::mutex> lock (apiMutex);
        // Anything left means that a thread could not be joined or that another thread has
        // connected again. State and sockets then still belong to that runtime and are left alone;
        // without one, the fields of the network thread can be touched here.
        if (runtime == nullptr && retired.empty())
        {
            state.store (State::Closed);
            setSid ({});
            for (auto& s : socketList())
            {
                s->connected.store (false);
                s->connectSent = false;
                s->queue.clear();
            }
        }
    }

    // Runs fn on the network thread of the current runtime, in the order of the calls. False means
    // there is no runtime, and fn is then dropped.
    bool post (std::function<void (Runtime&)> fn)
    {
        std::lock_guard<std::mutex> lock (apiMutex);
        if (runtime == nullptr)
            return false;
        Runtime* rt = runtime.get();
        asio::post (rt->io, [rt, fn = std::move (fn)] { fn (*rt); });
        return true;
    }

    std::shared_ptr<Socket::Impl> socket (const std::string& nspIn)
    {
        const auto nsp = protocol::normaliseNamespace (nspIn);
        std::shared_ptr<Socket::Impl> impl;
        {
            std::lock_guard<std::mutex> lock (socketsMutex);
            auto& slot = sockets[nsp];
            // A closed slot can still be in the map for a moment, because closeSocket sets the
            // flag before it erases the entry. It gets a fresh Impl, without the old handlers.
            if (slot == nullptr || slot->closed.load())
            {
                slot = std::make_shared<Socket::Impl>();
                slot->core = weak_from_this();
                slot->nsp = nsp;
            }
            impl = slot;
        }
        // Joins at once if the connection is already up. Otherwise the result can be ignored,
        // because onEngineOpen joins the listed sockets itself. Both places test connectSent, so a
        // connection carries one join request for the namespace.
        post ([this, impl] (Runtime& rt)
              {
                  if (rt.engineOpen && ! impl->connectSent && ! impl->closed.load())
                      sendConnect (rt, *impl);
              });
        return impl;
    }

    // Encodes and checks on the caller's thread, so refusals show in the result. True means handed
    // to the network thread: sendOrQueue can still drop the message if the connection has ended by
    // then.
    bool emit (const std::shared_ptr<Socket::Impl>& impl, const std::string& event, const std::vector<Value>& args)
    {
        if (impl->closed.load())
        {
            log ("emit " + event + " refused: namespace " + impl->nsp + " was closed");
            return false;
        }
        const auto st = state.load();
        if (st != State::Open)
        {
            log ("emit " + event + " refused: not connected"
                 + std::string (st == State::Retrying ? " (retrying)" : ""));
            return false;
        }

        // A Socket.IO event is one array with the name first and the arguments after it. dispatch
        // takes incoming events apart the same way.
        std::vector<Value> items;
        items.reserve (args.size() + 1);
        items.emplace_back (event);
        items.insert (items.end(), args.begin(), args.end());
        const Value data = Value::array (std::move (items));

        std::string text, error;
        std::vector<Buffer> attachments;
        if (! protocol::encodePacket (PacketType::Event, impl->nsp, &data, -1, text, attachments, error))
        {
            log ("emit " + event + " refused: " + error);
            return false;
        }
        // The leading 4 is the Engine.IO type for a message. Event "hi" with the argument 1 on the
        // default namespace travels as 42["hi",1].
        std::string frame = "4" + text;

        // A frame beyond the server's limit would make it drop the whole connection.
        const uint64_t limit = maxPayload.load();
        // Each attachment is a frame of its own, so the largest single frame counts, not the sum.
        // With a limit of 1000000, attachments of 600000 and 700000 bytes pass.
        uint64_t largest = frame.size();
        for (const auto& a : attachments)
            largest = std::max<uint64_t> (largest, a->size());
        if (largest > limit)
        {
            log ("emit " + event + " refused: " + std::to_string (largest) + " bytes exceed the server's limit of "
                 + std::to_string (limit));
            return false;
        }

        return post ([this, impl, frame = std::move (frame), attachments = std::move (attachments)] (Runtime& rt) mutable
                     { sendOrQueue (rt, *impl, std::move (frame), std::move (attachments)); });
    }

    // Leaves a namespace for good. The exchange makes a second call return at once, so the leave
    // packet and the close event are not repeated.
    void closeSocket (const std::shared_ptr<Socket::Impl>& impl)
    {
        if (impl->closed.exchange (true))
            return;
        {
            std::lock_guard<std::mutex> lock (socketsMutex);
            auto it = sockets.find (impl->nsp);
            // socket() may have put a new Impl under this name since the flag was set, and that
            // one must stay.
            if (it != sockets.end() && it->second == impl)
                sockets.erase (it);
        }
        post ([this, impl] (Runtime& rt)
              {
                  // Engine.IO type 4 and Socket.IO type 1 (disconnect), then the namespace with a
                  // comma: "41/chat,". The default namespace is left out, which gives plain "41".
                  if (impl->connectSent && rt.hasConn && rt.engineOpen)
                      sendRaw (rt, "41" + (impl->nsp == "/" ? std::string() : impl->nsp + ","), false);
                  impl->connectSent = false;
                  impl->queue.clear();
                  if (impl->connected.exchange (false))
                      fire (&Core::socketCloseListener, "socket close", impl->nsp);
              });
    }

    //==========================================================================
    // Network thread.

    WsEndpoint& endpointFor (Runtime& rt) { return rt.url.tls ? *rt.tls : *rt.plain; }

    bool sendRaw (Runtime& rt, const std::string& frame, bool binary)
    {
        std::string error;
        if (! endpointFor (rt).send (rt.hdl, frame.data(), frame.size(), binary, error))
        {
            log ("send failed: " + error);
            return false;
        }
        return true;
    }

    // Sends the text header and then its attachments in order, as the receiver matches them by
    // position. All sending happens on the network thread, so no other frame gets in between. The
    // first failure ends the packet, since attachments after a gap would be matched wrongly.
    void sendFrames (Runtime& rt, const std::string& frame, const std::vector<Buffer>& attachments)
    {
        if (! sendRaw (rt, frame, false))
            return;
        for (const auto& a : attachments)
        {
            std::string error;
            if (! endpointFor (rt).send (rt.hdl, a->data(), a->size(), true, error))
            {
                log ("send failed: " + error);
                return;
            }
        }
    }

    void sendOrQueue (Runtime& rt, Socket::Impl& s, std::string frame, std::vector<Buffer> attachments)
    {
        // emit checked the state on another thread and some time ago, so the connection is tested
        // again here. Joined namespaces send, those waiting for the join answer queue, and the
        // rest drop the message.
        if (! rt.hasConn || ! rt.engineOpen || rt.userClosing || s.closed.load())
        {
            log ("message on " + s.nsp + " dropped: connection no longer open");
            return;
        }
        if (s.connected.load())
        {
            sendFrames (rt, frame, attachments);
            return;
        }
        if (s.connectSent && s.queue.size() < maxQueuedPerSocket)
        {
            s.queue.emplace_back (std::move (frame), std::move (attachments));
            return;
        }
        log ("message on " + s.nsp + " dropped: namespace not joined");
    }

    void sendConnect (Runtime& rt, Socket::Impl& s)
    {
        // Set before sending, so that no second request goes out on this connection;
        // connectionLost clears it for the next one. The frame is "40" for the default namespace
        // and "40/chat," for one named /chat.
        s.connectSent = true;
        sendRaw (rt, s.nsp == "/" ? std::string ("40") : "40" + s.nsp + ",", false);
    }

    // Starts one try with the stored URL. The fields are cleared first so that nothing of the
    // previous connection, such as a half-received binary packet, carries over.
    void startAttempt (Runtime& rt)
    {
        if (rt.userClosing)
            return;
        rt.hdl.reset();
        rt.hasConn = false;
        rt.engineOpen = false;
        rt.pendingBinary.reset();

        const bool v6 = rt.url.host.find (':') != std::string::npos;
        std::string uri = std::string (rt.url.tls ? "wss://" : "ws://") + (v6 ? "[" + rt.url.host + "]" : rt.url.host)
                          + ":" + std::to_string (rt.url.port) + "/socket.io/?EIO=4&transport=websocket";
        // The URI already has a question mark, so the caller's query is added with an ampersand:
        // "a=1" makes it end in "transport=websocket&a=1".
        if (! rt.url.query.empty())
            uri += "&" + rt.url.query;

        std::string error;
        if (! endpointFor (rt).open (uri, rt.url.host, rt.hdl, error))
        {
            log ("connect to " + rt.url.host + " failed: " + error);
            // Counts as a failed attempt. The next try is started from a timer, not from this
            // call, so repeated failures do not nest.
            connectionLost (rt, false, false);
            return;
        }
        rt.hasConn = true;
    }

    // Callbacks of an abandoned connection can arrive after a new attempt has started. The
    // handlers test this first, so such a latecomer does not disturb the new connection.
    bool isCurrent (Runtime& rt, const Hdl& h) const { return rt.hasConn && sameHandle (rt.hdl, h); }

    // One timer watches first for the Engine.IO handshake, then for each ping: a new expiry
    // cancels the wait before it. The handle is captured so that a late firing for an earlier
    // connection does nothing. The text is kept as a pointer and must therefore be a literal.
    void armWatchdog (Runtime& rt, uint64_t ms, const char* what)
    {
        rt.pingTimer.expires_after (std::chrono::milliseconds (ms));
        rt.pingTimer.async_wait (
            [this, &rt, what, h = rt.hdl] (const asio::error_code& ec)
            {
                if (ec || ! isCurrent (rt, h))
                    return;
                log (std::string (what));
                abandon (rt);
            });
    }

    // Gives up the current connection as lost (no answer from the server): close it and carry on as after a drop.
    void abandon (Runtime& rt)
    {
        const Hdl h = rt.hdl;
        const bool wasOpen = rt.engineOpen;
        // Closed while rt.hdl is still set. connectionLost then clears it, so the close callback
        // that follows is no longer current and the loss is not handled twice. 4000 lies in the
        // range that WebSocket leaves to applications.
        endpointFor (rt).close (h, 4000, "no answer");
        connectionLost (rt, wasOpen, false);
    }

    void wsOpen (Runtime& rt, Hdl h)
    {
        if (! isCurrent (rt, h))
            return;
        armWatchdog (rt, openHandshakeMs, "no Engine.IO handshake from the server");
    }

    void wsFail (Runtime& rt, Hdl h, const std::string& detail)
    {
        if (! isCurrent (rt, h))
            return;
        log ("connection failed: " + detail);
        connectionLost (rt, rt.engineOpen, false);
    }

    void wsClose (Runtime& rt, Hdl h, int remoteCode, const std::string& detail)
    {
        if (! isCurrent (rt, h))
            return;
        log ("connection closed: " + detail);
        // Only code 1000 counts as a deliberate end by the server; other codes lead to a
        // reconnect.
        connectionLost (rt, rt.engineOpen, remoteCode == 1000);
    }

    // Sorts the frames of the current connection. Binary frames carry attachments only; in a text
    // frame the first character is the Engine.IO type and the rest its body. A text frame that
    // arrives before the attachments are complete discards the unfinished packet.
    void wsMessage (Runtime& rt, Hdl h, bool binary, std::string& payload)
    {
        if (! isCurrent (rt, h))
            return;
        if (binary)
        {
            onAttachment (rt, payload);
            return;
        }
        if (rt.pendingBinary.has_value())
        {
            log ("binary packet incomplete; dropped");
            rt.pendingBinary.reset();
        }
        if (payload.empty())
            return;

        const char type = payload[0];
        if (! rt.engineOpen && type != '0')
        {
            log ("message before the Engine.IO handshake ignored");
            return;
        }
        switch (type)
        {
            case '0': onEngineOpen (rt, payload.substr (1)); break;
            case '1':
                log ("server ended the Engine.IO session");
                abandon (rt);
                break;
            case '2':
                // The server's heartbeat: answer and wait for the next one.
                sendRaw (rt, "3" + payload.substr (1), false);
                armWatchdog (rt, rt.pingWindowMs, "no ping from the server in time; connection considered lost");
                break;
            case '3':
            case '6': break;
            case '4': onSocketPacket (rt, payload.substr (1)); break;
            default: log ("unknown Engine.IO packet type ignored"); break;
        }
    }

    void onEngineOpen (Runtime& rt, const std::string& json)
    {
        if (rt.engineOpen)
        {
            log ("second Engine.IO open ignored");
            return;
        }
        protocol::EngineOpen open;
        std::string error;
        if (! protocol::parseEngineOpen (json, open, error))
        {
            log ("bad Engine.IO open packet: " + error);
            abandon (rt);
            return;
        }
        rt.engineOpen = true;
        // The backoff starts over after a successful handshake, so the next drop waits the
        // shortest delay again.
        rt.attempt = 0;
        // The longest silence that is still normal: one interval until the next ping plus the
        // allowed delay. 25000 and 20000 give 45000 ms.
        rt.pingWindowMs = open.pingIntervalMs + open.pingTimeoutMs;
        maxPayload.store (open.maxPayload > 0 ? open.maxPayload : defaultMaxPayload);
        if (open.maxPayload == 0)
            log ("server announced no maxPayload; assuming " + std::to_string (defaultMaxPayload));
        setSid (open.sid);
        armWatchdog (rt, rt.pingWindowMs, "no ping from the server in time; connection considered lost");

        if (rt.userClosing)
            return;
        state.store (State::Open);
        rt.openReported = true;
        fire (&Core::openListener, "open");

        if (! rt.hasConn || ! rt.engineOpen)
            return; // the listener closed or lost the connection
        for (auto& s : socketList())
            if (! s->connectSent && ! s->closed.load())
                sendConnect (rt, *s);
    }

    void onAttachment (Runtime& rt, std::string& payload)
    {
        if (! rt.pendingBinary.has_value())
        {
            log ("unexpected binary frame ignored");
            return;
        }
        auto& p = *rt.pendingBinary;
        // websocketpp limits each message by itself; this limits the whole packet. Under a limit
        // of 64 MiB, two attachments of 40 MiB pass singly, but the second brings the total to 80
        // MiB and the packet is dropped.
        p.bytes += payload.size();
        if (p.bytes > maxIncoming.load())
        {
            log ("binary packet too large; dropped");
            rt.pendingBinary.reset();
            return;
        }
        p.buffers.push_back (std::make_shared<const Value::Bytes> (payload.begin(), payload.end()));
        if (p.buffers.size() < p.packet.attachments)
            return;

        // p refers into pendingBinary, so its contents are moved out before the reset. The reset
        // comes before the handler runs, which leaves the runtime ready for the next packet even
        // if this one is dropped.
        auto packet = std::move (p.packet);
        auto buffers = std::move (p.buffers);
        rt.pendingBinary.reset();
        std::string error;
        if (! protocol::insertAttachments (packet.data, buffers, error))
        {
            log ("binary packet dropped: " + error);
            return;
        }
        dispatch (rt, packet);
    }

    void onSocketPacket (Runtime& rt, const std::string& text)
    {
        protocol::Packet packet;
        std::string error;
        if (! protocol::decodePacket (text, packet, error))
        {
            log ("packet dropped: " + error);
            return;
        }
        // A binary type with no attachments goes straight on, since waiting for a frame that is
        // not announced would hold it back.
        if ((packet.type == PacketType::BinaryEvent || packet.type == PacketType::BinaryAck) && packet.attachments > 0)
        {
            rt.pendingBinary.emplace();
            rt.pendingBinary->packet = std::move (packet);
            return;
        }
        dispatch (rt, packet);
    }

    void dispatch (Runtime& rt, protocol::Packet& packet)
    {
        auto s = findSocket (packet.nsp);
        switch (packet.type)
        {
            case PacketType::Connect:
                // Accepts the answer only to a request of ours, and only once. Messages queued
                // before the answer go out first, ahead of later ones, whose posted sends have not
                // run yet.
                if (s != nullptr && s->connectSent && ! s->connected.load())
                {
                    s->connected.store (true);
                    auto queued = std::move (s->queue);
                    s->queue.clear();
                    for (auto& [frame, attachments] : queued)
                        sendFrames (rt, frame, attachments);
                    fire (&Core::socketOpenListener, "socket open", s->nsp);
                }
                break;
            case PacketType::Disconnect:
                if (s != nullptr)
                {
                    // The socket stays in the map, so it is joined again on the next connection,
                    // or earlier if socket() is called for the same name.
                    s->connectSent = false;
                    s->queue.clear();
                    if (s->connected.exchange (false))
                        fire (&Core::socketCloseListener, "socket close", s->nsp);
                }
                break;
            case PacketType::ConnectError:
                log ("namespace " + packet.nsp + " refused by the server: " + packet.data.toDebugJson());
                if (s != nullptr)
                {
                    // Refused, also when it was joined before: nothing more arrives for it, so its owner is told
                    // as for a close.
                    s->connectSent = false;
                    s->queue.clear();
                    s->connected.store (false);
                    fire (&Core::socketCloseListener, "socket close", s->nsp);
                }
                break;
            case PacketType::Event:
            case PacketType::BinaryEvent:
            {
                if (s == nullptr || ! s->connected.load())
                {
                    log ("event for namespace " + packet.nsp + " that is not joined ignored");
                    break;
                }
                const std::string name = packet.data.at (0).asString();
                std::vector<Value> args;
                auto& items = packet.data.items();
                args.reserve (items.size() - 1);
                for (std::size_t i = 1; i < items.size(); ++i)
                    args.push_back (std::move (items[i]));

                // A handler for the exact name wins over the catch-all. An empty handler stored
                // under the name silences that event, as the catch-all is tried only if no entry
                // exists. The copy lets the handler call on() or off() on its own socket.
                Socket::EventHandler handler;
                {
                    std::lock_guard<std::mutex> lock (s->handlerMutex);
                    auto it = s->handlers.find (name);
                    handler = it != s->handlers.end() ? it->second : s->anyHandler;
                }
                if (! handler)
                    break;
                try
                {
                    handler (name, args);
                }
                catch (const std::exception& e)
                {
                    log ("handler of " + name + " threw: " + e.what());
                }
                catch (...)
                {
                    log ("handler of " + name + " threw");
                }
                break;
            }
            case PacketType::Ack:
            case PacketType::BinaryAck: break; // no acknowledgements are requested
        }
    }

    // The common end of a connection, however it was lost. Namespaces are closed first, then one
    // of four things follows: finish a close by the user, report a normal close by the server,
    // schedule another try, or give up.
    void connectionLost (Runtime& rt, bool wasOpen, bool normalClose)
    {
        rt.hdl.reset();
        rt.hasConn = false;
        rt.engineOpen = false;
        rt.pendingBinary.reset();
        rt.pingTimer.cancel();
        setSid ({});

        for (auto& s : socketList())
        {
            s->connectSent = false;
            s->queue.clear();
            if (s->connected.exchange (false))
                fire (&Core::socketCloseListener, "socket close", s->nsp);
        }

        if (rt.userClosing)
        {
            finishClose (rt);
            return;
        }

        if (wasOpen && normalClose)
        {
            state.store (State::Closed);
            rt.openReported = false;
            fire (&Core::closeListener, "close", CloseReason::Normal);
            return;
        }

        if (rt.attempt < reconnectAttempts.load())
        {
            ++rt.attempt;
            // Grows by half for each failed try up to the maximum. With 250 and 1000 the delays
            // are 250, 375, 562, 843 and then 1000 ms. The capped exponent keeps the power finite
            // after many tries, and the minimum is taken before the cast so that the value fits.
            const double grown = reconnectDelay.load() * std::pow (1.5, std::min (rt.attempt - 1, 32u));
            const unsigned delay = static_cast<unsigned> (std::min<double> (grown, reconnectDelayMax.load()));
            state.store (State::Retrying);
            fire (&Core::reconnectListener, "reconnect", rt.attempt, delay);
            if (rt.userClosing)
                return;
            rt.reconnectTimer.expires_after (std::chrono::milliseconds (delay));
            rt.reconnectTimer.async_wait (
                [this, &rt] (const asio::error_code& ec)
                {
                    // Cancelling does not take back a wait that has already completed and is
                    // queued, so a close that came in between is caught by the flag.
                    if (ec || rt.userClosing)
                        return;
                    fire (&Core::reconnectingListener, "reconnecting");
                    startAttempt (rt);
                });
            return;
        }

        state.store (State::Closed);
        rt.openReported = false;
        // The handshake resets attempt to 0, so wasOpen can be true here only if reconnectAttempts
        // is 0. When retries after a drop run out, the last loss was of an unopened connection,
        // and the fail listener is called.
        if (wasOpen)
            fire (&Core::closeListener, "close", CloseReason::Drop);
        else
            fire (&Core::failListener, "fail");
    }

    void beginClose (Runtime& rt)
    {
        // Set first, because connectionLost and startAttempt look at it: the loss that results
        // from the close below must lead to finishClose, not to a retry.
        rt.userClosing = true;
        rt.reconnectTimer.cancel();
        rt.pingTimer.cancel();
        if (! rt.hasConn)
        {
            finishClose (rt);
            return;
        }
        endpointFor (rt).close (rt.hdl, 1000, "client closing");
        // A server that does not answer the close handshake must not hold the thread.
        rt.closeTimer.expires_after (std::chrono::milliseconds (closeHandshakeMs + 500));
        rt.closeTimer.async_wait (
            [this, &rt] (const asio::error_code& ec)
            {
                if (ec)
                    return;
                log ("close handshake timed out");
                finishClose (rt);
                rt.io.stop();
            });
    }

    // Ends the runtime's work. The close listener is called only if an open was announced and not
    // yet ended, which includes a close while retrying after a drop. Closing during a first
    // attempt that never opened calls neither the close nor the fail listener.
    void finishClose (Runtime& rt)
    {
        rt.closeTimer.cancel();
        rt.reconnectTimer.cancel();
        rt.pingTimer.cancel();
        rt.work.reset();
        if (rt.openReported)
        {
            rt.openReported = false;
            fire (&Core::closeListener, "close", CloseReason::Normal);
        }
        // What websocketpp may still have pending (timers of a cut handshake, a TLS shutdown) is of no use now:
        // end the loop once the handlers already queued have run.
        asio::post (rt.io, [&rt] { rt.io.stop(); });
    }
};

//==============================================================================
Socket::Socket (std::shared_ptr<Impl> i) : impl (std::move (i)) {}
// Dropping a Socket does not leave the namespace: the core's map still holds the Impl, so its
// handlers go on running. Only close() leaves it.
Socket::~Socket() = default;

const std::string& Socket::getNamespace() const noexcept { return impl->nsp; }
bool Socket::isConnected() const noexcept { return impl->connected.load(); }

// Replaces an earlier handler for the same event. Handlers may be set before connecting and stay
// across reconnects, because the Impl is kept.
void Socket::on (const std::string& event, EventHandler handler)
{
    std::lock_guard<std::mutex> lock (impl->handlerMutex);
    impl->handlers[event] = std::move (handler);
}

void Socket::onAny (EventHandler handler)
{
    std::lock_guard<std::mutex> lock (impl->handlerMutex);
    impl->anyHandler = std::move (handler);
}

void Socket::off (const std::string& event)
{
    std::lock_guard<std::mutex> lock (impl->handlerMutex);
    impl->handlers.erase (event);
}

void Socket::offAll()
{
    std::lock_guard<std::mutex> lock (impl->handlerMutex);
    impl->handlers.clear();
    impl->anyHandler = nullptr;
}

bool Socket::emit (const std::string& event, const std::vector<Value>& args)
{
    // The locked pointer keeps the core alive for the length of the call, even if the Client is
    // destroyed on another thread meanwhile.
    auto core = impl->core.lock();
    return core != nullptr && core->emit (impl, event, args);
}

void Socket::close()
{
    if (auto core = impl->core.lock())
        core->closeSocket (impl);
}

//==============================================================================
Client::Client() : core (std::make_shared<Core>()) {}

Client::~Client()
{
    // Done here and not left to ~Core, because a Socket call on another thread may hold the core a
    // little longer.
    core->syncClose();
}

// The reconnect settings are read at each loss, so a change takes effect from the next one, even
// during a series of retries.
void Client::setReconnectAttempts (unsigned attempts) { core->reconnectAttempts.store (attempts); }
void Client::setReconnectDelay (unsigned ms) { core->reconnectDelay.store (ms); }
void Client::setReconnectDelayMax (unsigned ms) { core->reconnectDelayMax.store (ms); }
void Client::setForceTls (bool always) { core->forceTls.store (always); }
void Client::setMaxIncomingMessageSize (uint64_t bytes) { core->maxIncoming.store (std::max<uint64_t> (bytes, 1024)); }
// At least 100 ms, so that the thread gets some time to finish a close before it is stopped.
void Client::setCloseTimeout (unsigned ms) { core->closeTimeoutMs.store (std::max (ms, 100u)); }

void Client::setLogHandler (LogHandler handler)
{
    std::lock_guard<std::mutex> lock (core->listenerMutex);
    core->logHandler = std::move (handler);
}

// Each setter swaps its listener under the mutex that fire() takes for its copy. Passing an empty
// function removes the listener.
#define QUILLMERE_SIO_SETTER(name, type, field)             \
    void Client::name (type l)                             \
    {                                                      \
        std::lock_guard<std::mutex> lock (core->listenerMutex); \
        core->field = std::move (l);                       \
    }
QUILLMERE_SIO_SETTER (setOpenListener, Listener, openListener)
QUILLMERE_SIO_SETTER (setFailListener, Listener, failListener)
QUILLMERE_SIO_SETTER (setCloseListener, CloseListener, closeListener)
QUILLMERE_SIO_SETTER (setReconnectListener, ReconnectListener, reconnectListener)
QUILLMERE_SIO_SETTER (setReconnectingListener, Listener, reconnectingListener)
QUILLMERE_SIO_SETTER (setSocketOpenListener, SocketListener, socketOpenListener)
QUILLMERE_SIO_SETTER (setSocketCloseListener, SocketListener, socketCloseListener)
#undef QUILLMERE_SIO_SETTER

void Client::clearConnectionListeners()
{
    // The namespace listeners and the log handler stay in place.
    std::lock_guard<std::mutex> lock (core->listenerMutex);
    core->openListener = nullptr;
    core->failListener = nullptr;
    core->closeListener = nullptr;
    core->reconnectListener = nullptr;
    core->reconnectingListener = nullptr;
}

void Client::clearSocketListeners()
{
    std::lock_guard<std::mutex> lock (core->listenerMutex);
    core->socketOpenListener = nullptr;
    core->socketCloseListener = nullptr;
}

bool Client::connect (const std::string& url) { return core->connect (url); }

std::shared_ptr<Socket> Client::socket (const std::string& nsp)
{
    // Each call returns a new Socket, but those for one namespace share the same Impl, and with it
    // their handlers and join state, until it is closed.
    return std::shared_ptr<Socket> (new Socket (core->socket (nsp)));
}

void Client::close() { core->close(); }
void Client::syncClose() { core->syncClose(); }

Client::State Client::getState() const noexcept { return core->state.load(); }
// The limit announced by the latest server, or the default before the first handshake. It is kept
// after a disconnect.
uint64_t Client::getMaxPayload() const noexcept { return core->maxPayload.load(); }

// Returned as a copy, since the network thread may change the original. Empty while no session is
// open.
std::string Client::getSessionId() const
{
    std::lock_guard<std::mutex> lock (core->sidMutex);
    return core->sid;
}

} // namespace quillmere::sio
