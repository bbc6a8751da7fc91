#pragma once

// A small blocking HTTPS client for the session listing: one request per call, always over TLS with the server's
// certificate and host name verified against the system trust (SSL_CERT_FILE honoured), bounded in time and size,
// and cancellable from another thread.

#include <atomic>
#include <cstdint>
#include <string>

namespace quillmere::http
{
struct Url
{
    std::string host;   // without brackets for IPv6 literals
    int port = 443;
    std::string path;   // at least "/"
    bool hostIsIp = false;
};

// Parses "http://", "https://", "ws://" and "wss://" URLs (case-insensitive scheme). Every scheme is reached over
// TLS: the session service speaks TLS on its one port, whatever the scheme of the stored URL says. No user info,
// no query or fragment is kept. False for anything else.
bool parseUrl (const std::string& text, Url& out);

struct Request
{
    std::string method = "GET";
    std::string url;
    std::string body;            // sent with Content-Type: application/json when not empty or the method is POST
    int connectTimeoutMs = 3000;
    int totalTimeoutMs = 8000;
    uint64_t maxResponseBytes = 256 * 1024; // headers and body together
};

struct Response
{
    bool ok = false;        // a complete HTTP answer was read
    int status = 0;
    std::string body;
    std::string error;      // why ok is false
};

// Runs the request to its end, a failure or the cancel flag (checked at least every 50 ms).
Response perform (const Request& request, const std::atomic<bool>* cancel = nullptr);
} // namespace quillmere::http
