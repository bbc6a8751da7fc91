#pragma once

// socket.io client (Socket.IO v5 over Engine.IO v4, WebSocket transport only).
//
// The header uses the standard library only: no websocketpp, asio or RapidJSON types leak out, so the C++20
// product can include it while the implementation is built as C++17.
//
// Threads: each Client runs one network thread between connect() and close(). Every listener and event handler
// runs on that thread, one at a time, without any lock of the client held, so a handler may emit, add handlers or
// ask for close(). A handler must not destroy its Client.

#include "net/socketio/SioValue.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace quillmere::sio
{
class Client;

// The client's side of one namespace ("/" or e.g. "/bridge-audio-local").
class Socket
{
public:
    using EventHandler = std::function<void (const std::string& event, const std::vector<Value>& args)>;

    ~Socket();

    const std::string& getNamespace() const noexcept;
    // True once the server has accepted the namespace on the current connection.
    bool isConnected() const noexcept;

    // One handler per event name (a second call replaces the first); onAny receives events without a handler.
    void on (const std::string& event, EventHandler handler);
    void onAny (EventHandler handler);
    void off (const std::string& event);
    void offAll();

    // Sends an event with its arguments. Binary values travel as attachments (a binary event packet).
    // Returns false, with a log line, when the connection is not open (also while retrying), when the client
    // is closing, when a string is not valid UTF-8 or a number is not finite, or when one frame of the
    // message would exceed the server's announced maximum payload. An emit made between the connection's open
    // and the server's acceptance of the namespace waits for that acceptance; nothing is kept across a loss.
    bool emit (const std::string& event, const std::vector<Value>& args = {});

    // Leaves the namespace (the socket cannot be used afterwards; Client::socket creates a fresh one).
    void close();

    struct Impl;

private:
    friend class Client;
    explicit Socket (std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl;
};

class Client
{
public:
    enum class State
    {
        Closed,     // never connected, closed, or given up
        Connecting, // first attempt after connect()
        Open,       // Engine.IO handshake done; emits are accepted
        Retrying,   // the connection was lost or an attempt failed; waiting for or making another attempt
        Closing     // close() asked for, the network thread is ending
    };

    enum class CloseReason
    {
        Normal = 0, // close() or the server closed the WebSocket normally (code 1000)
        Drop = 1    // the link was lost and no further attempt is allowed
    };

    using Listener = std::function<void()>;
    using CloseListener = std::function<void (CloseReason)>;
    using ReconnectListener = std::function<void (unsigned attempt, unsigned delayMs)>;
    using SocketListener = std::function<void (const std::string& nsp)>;
    using LogHandler = std::function<void (const std::string& line)>;

    Client();
    ~Client(); // closes and joins the network thread (bounded as in syncClose)

    Client (const Client&) = delete;
    Client& operator= (const Client&) = delete;

    // Retry settings, read at each failure or loss. Defaults: no practical limit, 250 ms, 1000 ms.
    void setReconnectAttempts (unsigned attempts); // attempts after a failure or a loss; 0: never retry
    void setReconnectDelay (unsigned ms);           // first retry delay, growing by 1.5 per attempt
    void setReconnectDelayMax (unsigned ms);        // cap of the retry delay
    // When set, ws:// and http:// URLs are also reached over TLS (the session transport wants TLS always).
    void setForceTls (bool always);
    // Largest WebSocket message accepted from the server (bytes, default 64 MiB); a larger one drops the
    // connection. Applies when connect() starts the network thread.
    void setMaxIncomingMessageSize (uint64_t bytes);
    // Bound for the whole of syncClose (the WebSocket close handshake gets part of it).
    void setCloseTimeout (unsigned ms);

    // Diagnostics of the client itself ("sio: ..."); quiet unless a handler is set.
    void setLogHandler (LogHandler handler);

    // Connection listeners (each call replaces the earlier listener of that kind).
    void setOpenListener (Listener l);            // Engine.IO handshake done
    void setFailListener (Listener l);            // an attempt failed and no further attempt is allowed
    void setCloseListener (CloseListener l);      // an open connection ended for good (see CloseReason)
    void setReconnectListener (ReconnectListener l); // attempt n (from 1) scheduled after delayMs
    void setReconnectingListener (Listener l);    // a scheduled attempt starts now
    void setSocketOpenListener (SocketListener l);   // the server accepted a namespace
    void setSocketCloseListener (SocketListener l);  // a namespace ended or was refused (server, loss or close)
    void clearConnectionListeners();              // open, fail, close, reconnect, reconnecting
    void clearSocketListeners();                  // socket open and close

    // Starts connecting: "wss://host[:port]/" or "https://..." over TLS (certificate chain checked against the
    // system's trusted roots, SSL_CERT_FILE honoured, host name checked and sent as SNI, TLS 1.2 or later),
    // "ws://host[:port]/" or "http://..." without TLS (unless forced). A path in the URL is ignored (socket.io
    // lives at /socket.io/); a query is passed on. Returns false, with a log line, for a URL it cannot use.
    // Ignored (returns true) while connecting, open or retrying.
    bool connect (const std::string& url);

    // The socket of a namespace ("" and "/" are the default namespace); created on first use. Exactly the
    // namespaces whose socket exists are joined, on every open of the connection (the default namespace too is
    // joined only once its socket has been asked for). Register handlers before connect() to miss nothing.
    // Asking again for a namespace the server left or refused on an open connection joins it again.
    std::shared_ptr<Socket> socket (const std::string& nsp = "/");

    // Asks the connection to close and the network thread to end; returns at once.
    void close();
    // close() and waits until the network thread has ended, at most the close timeout (default 3000 ms): a server
    // that does not answer makes it give up the handshake. No listener or handler runs after it returns. When
    // called on the network thread itself it cannot wait and behaves like close().
    void syncClose();

    State getState() const noexcept;
    bool isOpen() const noexcept { return getState() == State::Open; }
    // The server's announced largest message (bytes); the default of 1000000 when it announced none.
    uint64_t getMaxPayload() const noexcept;
    // The Engine.IO session id of the open connection (empty otherwise).
    std::string getSessionId() const;

    struct Core;

private:
    std::shared_ptr<Core> core;
};

// Parsed form of a URL the client accepts (exposed for tests and for callers that need the host).
struct Url
{
    bool tls = false;
    std::string host; // without brackets for IPv6 literals
    uint16_t port = 0;
    std::string query; // without '?'
};

// False for anything but ws, wss, http or https with a host and a valid port.
bool parseUrl (const std::string& text, Url& out);

} // namespace quillmere::sio
