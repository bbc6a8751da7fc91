/*
 * Sends one HTTP/1.1 request over TLS on a non-blocking socket and collects the answer in memory.
 * perform runs the steps in a fixed order: parse the URL, connect, set up certificate checking,
 * shake hands, write, then read until the answer is complete. One Deadline and one cancel flag are
 * handed down through these steps, and the waits for the socket all go through waitFor, which
 * looks at both. While reading, parseHead and decodeChunked run again over the whole buffer after
 * each read, so no parser state is carried between rounds.
 */
#include "editor/HttpsClient.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <memory>

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quillmere::http
{
namespace
{
using Clock = std::chrono::steady_clock;

std::string lower (std::string s)
{
    // The unsigned char parameter matters: std::tolower is undefined for a negative char other
    // than EOF.
    std::transform (s.begin(), s.end(), s.begin(), [] (unsigned char c) { return (char) std::tolower (c); });
    return s;
}

// A colon is not accepted, so an IPv6 literal without brackets is refused by parseUrl.
bool isHostChar (char c)
{
    return std::isalnum ((unsigned char) c) || c == '.' || c == '-' || c == '_';
}

// Owns a socket descriptor and closes it at the end of the scope; -1 means there is nothing to
// close. To hand the descriptor on, take the number and set fd back to -1.
struct Fd
{
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            ::close (fd);
    }
};

struct SslDeleter
{
    void operator() (SSL* s) const { SSL_free (s); }
    void operator() (SSL_CTX* c) const { SSL_CTX_free (c); }
};

// A fixed end point that several steps can share, so each step gets what the earlier ones left
// over. It uses the steady clock, so changes to the system time do not move it. A negative
// duration counts as zero.
class Deadline
{
public:
    explicit Deadline (int ms) : end (Clock::now() + std::chrono::milliseconds (std::max (0, ms))) {}
    int remainingMs() const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds> (end - Clock::now()).count();
        // The result stays between 0 and 2^30: it fits an int, and it cannot be negative, which
        // poll would take as "wait for ever".
        return left > 0 ? (int) std::min<long long> (left, 1 << 30) : 0;
    }

private:
    Clock::time_point end;
};

bool cancelled (const std::atomic<bool>* cancel)
{
    return cancel != nullptr && cancel->load();
}

// Waits for the socket in slices so that a cancel request is seen within 50 ms. 1 ready, 0 timed out or
// cancelled, -1 error.
int waitFor (int fd, short events, const Deadline& deadline, const std::atomic<bool>* cancel)
{
    for (;;)
    {
        if (cancelled (cancel))
            return 0;
        const int left = deadline.remainingMs();
        if (left <= 0)
            return 0;
        pollfd p { fd, events, 0 };
        // With 120 ms left the slices are 50, 50 and about 20 ms. A slice that ends without an
        // event goes round the loop and looks at the flag and the deadline again.
        const int r = ::poll (&p, 1, std::min (left, 50));
        // poll also returns a positive number for an error or hang-up on the socket. That counts
        // as ready here; the caller's next socket or TLS call brings the failure to light.
        if (r > 0)
            return 1;
        if (r < 0 && errno != EINTR)
            return -1;
    }
}

// Tries the resolved addresses in order and returns the first socket that connects, still
// non-blocking; the caller then owns it. Returns -1 with a reason in error when none does.
int connectSocket (const Url& url, const Request& request, const Deadline& total, const std::atomic<bool>* cancel,
                   std::string& error)
{
    addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // For a literal address AI_NUMERICHOST makes getaddrinfo convert the text without any name
    // lookup.
    hints.ai_flags = url.hostIsIp ? AI_NUMERICHOST : 0;
    addrinfo* found = nullptr;
    const auto port = std::to_string (url.port);
    if (::getaddrinfo (url.host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr)
    {
        error = "host not found";
        return -1;
    }
    std::unique_ptr<addrinfo, void (*) (addrinfo*)> list (found, ::freeaddrinfo);

    // The addresses share this one deadline instead of getting a full time-out each. If 6000 of
    // 8000 ms are already used, a connect time-out of 3000 ms shrinks to 2000.
    const Deadline connectDeadline (std::min (request.connectTimeoutMs, total.remainingMs()));
    // Set in advance, so that running out of addresses still leaves a reason; a failed wait below
    // replaces it.
    error = "connect failed";
    for (auto* ai = found; ai != nullptr; ai = ai->ai_next)
    {
        Fd s;
        s.fd = ::socket (ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (s.fd < 0)
            continue;
        if (::connect (s.fd, ai->ai_addr, ai->ai_addrlen) != 0)
        {
            if (errno != EINPROGRESS)
                continue;
            if (waitFor (s.fd, POLLOUT, connectDeadline, cancel) != 1)
            {
                error = cancelled (cancel) ? "cancelled" : "connect timed out";
                // A cancel or a used-up deadline would stop the remaining addresses as well, so
                // the loop ends here. After a mere poll error the next address still gets its
                // turn.
                if (cancelled (cancel) || connectDeadline.remainingMs() <= 0)
                    return -1;
                continue;
            }
            // A writable socket says that the connection attempt has ended, not that it succeeded.
            // SO_ERROR holds the outcome.
            int soError = 0;
            socklen_t len = sizeof (soError);
            if (::getsockopt (s.fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0 || soError != 0)
                continue;
        }
        const int fd = s.fd;
        // Releases the descriptor; otherwise the destructor of s would close the socket that is
        // being returned.
        s.fd = -1;
        return fd;
    }
    return -1;
}

// Drives one non-blocking TLS operation to completion; false on failure, time-out or cancel.
template <typename Op>
bool runTls (SSL* ssl, int fd, const Deadline& deadline, const std::atomic<bool>* cancel, Op&& op, int& result)
{
    for (;;)
    {
        // SSL_get_error also looks at this thread's OpenSSL error queue, so a stale entry could
        // turn a plain "want read" into a failure.
        ERR_clear_error();
        // After a wait the same operation is repeated. OpenSSL expects a retried SSL_write to get
        // the same data and length, so op must not change its arguments between calls.
        result = op();
        if (result > 0)
            return true;
        const int e = SSL_get_error (ssl, result);
        short events = 0;
        // The event follows from what OpenSSL asks for, not from the kind of operation: a
        // handshake or a write may need to read first.
        if (e == SSL_ERROR_WANT_READ)
            events = POLLIN;
        else if (e == SSL_ERROR_WANT_WRITE)
            events = POLLOUT;
        else
            return false;
        if (waitFor (fd, events, deadline, cancel) != 1)
            return false;
    }
}

std::string hostHeader (const Url& url)
{
    // Only an IPv6 literal can contain a colon here, and its brackets, removed by parseUrl, are
    // put back: "::1" with port 443 gives "[::1]:443".
    const bool v6 = url.host.find (':') != std::string::npos;
    return (v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string (url.port);
}

// Only the line is lowered, so name must be given in lower case. Callers include the colon, which
// keeps longer header names from matching.
bool iequalsPrefix (const std::string& line, const char* name)
{
    const size_t n = std::char_traits<char>::length (name);
    return line.size() >= n && lower (line.substr (0, n)) == name;
}

std::string trim (const std::string& s)
{
    const auto b = s.find_first_not_of (" \t");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of (" \t");
    return s.substr (b, e - b + 1);
}

// Decodes a chunked body. False when it is malformed or not complete yet.
bool decodeChunked (const std::string& data, size_t start, std::string& out, bool& complete)
{
    // Each call decodes from the start again, so results of an earlier call on a shorter buffer
    // are dropped. A body that is still incomplete returns true with complete left false; a false
    // return means malformed data. For example "5\r\nhello\r\n0\r\n" yields "hello" and sets
    // complete.
    out.clear();
    complete = false;
    size_t pos = start;
    for (;;)
    {
        const size_t eol = data.find ("\r\n", pos);
        if (eol == std::string::npos)
            return true; // size line not complete yet
        std::string sizeText = data.substr (pos, eol - pos);
        // Chunk extensions are dropped: "1a;x=y" is read as 1a, which is 26 bytes.
        if (const auto semi = sizeText.find (';'); semi != std::string::npos)
            sizeText.resize (semi);
        sizeText = trim (sizeText);
        // At most 15 hex digits keep size below 2^60, so neither the multiplication below nor size
        // + 2 can overflow.
        if (sizeText.empty() || sizeText.size() > 15)
            return false;
        uint64_t size = 0;
        for (char c : sizeText)
        {
            if (! std::isxdigit ((unsigned char) c))
                return false;
            size = size * 16 + (uint64_t) (std::isdigit ((unsigned char) c) ? c - '0' : std::tolower ((unsigned char) c) - 'a' + 10);
        }
        pos = eol + 2;
        if (size == 0)
        {
            complete = true;
            return true;
        }
        const uint64_t available = (uint64_t) (data.size() - pos);
        // Waits for the data together with its closing line break, so the comparison after the
        // append stays inside the buffer.
        if (available < size + 2)
            return true;
        out.append (data, pos, (size_t) size);
        pos += (size_t) size;
        if (data.compare (pos, 2, "\r\n") != 0)
            return false;
        pos += 2;
    }
}

// What parseHead learned so far. While complete is false only bad has a meaning. hasLength tells a
// stated length of 0 from a missing one.
struct ParsedHead
{
    bool complete = false;
    bool bad = false;
    int status = 0;
    size_t bodyStart = 0;
    bool chunked = false;
    bool hasLength = false;
    uint64_t length = 0;
};

ParsedHead parseHead (const std::string& data)
{
    ParsedHead h;
    const size_t end = data.find ("\r\n\r\n");
    if (end == std::string::npos)
    {
        // Without this limit a server that never sends the blank line could keep the head growing
        // up to the response limit.
        h.bad = data.size() > 16 * 1024;
        return h;
    }
    h.complete = true;
    h.bodyStart = end + 4;
    size_t pos = 0;
    bool first = true;
    while (pos < end)
    {
        size_t eol = data.find ("\r\n", pos);
        if (eol == std::string::npos || eol > end)
            eol = end;
        const std::string line = data.substr (pos, eol - pos);
        pos = eol + 2;
        if (first)
        {
            first = false;
            // "HTTP/1.1 200 OK"
            if (line.size() < 12 || line.compare (0, 5, "HTTP/") != 0 || line[8] != ' ')
            {
                h.bad = true;
                return h;
            }
            // The space at index 8 puts the code at 9 to 11: "HTTP/1.1 204 No Content" gives 204.
            // The length check above ensures that all three characters exist, and the digit check
            // that stoi cannot throw.
            const std::string code = line.substr (9, 3);
            if (! std::all_of (code.begin(), code.end(), [] (unsigned char c) { return std::isdigit (c); }))
            {
                h.bad = true;
                return h;
            }
            h.status = std::stoi (code);
            continue;
        }
        if (iequalsPrefix (line, "content-length:"))
        {
            const auto v = trim (line.substr (15));
            // Digits alone rule out signs and inner blanks, and at most 15 of them keep stoull
            // from throwing.
            if (v.empty() || v.size() > 15 || ! std::all_of (v.begin(), v.end(), [] (unsigned char c) { return std::isdigit (c); }))
            {
                h.bad = true;
                return h;
            }
            h.hasLength = true;
            h.length = std::stoull (v);
        }
        else if (iequalsPrefix (line, "transfer-encoding:"))
        {
            h.chunked = lower (trim (line.substr (18))).find ("chunked") != std::string::npos;
        }
    }
    return h;
}
} // namespace

// Splits the text into authority and path, then checks host and port. out is written only on
// success, so a caller's old value survives a failure. From the authority "me@box:8443" come host
// "box" and port 8443.
bool parseUrl (const std::string& text, Url& out)
{
    const auto sep = text.find ("://");
    if (sep == std::string::npos)
        return false;
    const auto scheme = lower (text.substr (0, sep));
    int defaultPort = 0;
    if (scheme == "https" || scheme == "wss")
        defaultPort = 443;
    else if (scheme == "http" || scheme == "ws")
        defaultPort = 80;
    else
        return false;

    const size_t authStart = sep + 3;
    // The authority ends at the first of these characters, so an "@" or ":" in the path or query
    // is not mistaken for user info or a port.
    size_t authEnd = text.find_first_of ("/?#", authStart);
    if (authEnd == std::string::npos)
        authEnd = text.size();
    std::string authority = text.substr (authStart, authEnd - authStart);
    // Cuts at the last "@", so a password that contains one goes completely.
    if (const auto at = authority.rfind ('@'); at != std::string::npos)
        authority.erase (0, at + 1);

    Url u;
    std::string portText;
    if (! authority.empty() && authority[0] == '[')
    {
        const auto close = authority.find (']');
        if (close == std::string::npos)
            return false;
        u.host = authority.substr (1, close - 1);
        const auto rest = authority.substr (close + 1);
        if (! rest.empty())
        {
            if (rest[0] != ':')
                return false;
            portText = rest.substr (1);
        }
        in6_addr a6 {};
        if (::inet_pton (AF_INET6, u.host.c_str(), &a6) != 1)
            return false;
        u.hostIsIp = true;
    }
    else
    {
        const auto colon = authority.rfind (':');
        // Without a colon the count is npos, and substr takes the whole authority.
        u.host = authority.substr (0, colon);
        if (colon != std::string::npos)
            portText = authority.substr (colon + 1);
        if (u.host.empty() || ! std::all_of (u.host.begin(), u.host.end(), isHostChar))
            return false;
        in_addr a4 {};
        // The flag decides in perform whether the certificate is checked against an address or a
        // name.
        u.hostIsIp = ::inet_pton (AF_INET, u.host.c_str(), &a4) == 1;
    }
    if (u.host.empty())
        return false;

    u.port = defaultPort;
    // A colon with nothing after it keeps the default port. Five digits at most keep stoi in
    // range; 99999 passes that test and fails the range check.
    if (! portText.empty())
    {
        if (portText.size() > 5 || ! std::all_of (portText.begin(), portText.end(), [] (unsigned char c) { return std::isdigit (c); }))
            return false;
        u.port = std::stoi (portText);
        if (u.port < 1 || u.port > 65535)
            return false;
    }

    std::string path = authEnd < text.size() && text[authEnd] == '/' ? text.substr (authEnd) : std::string ("/");
    if (const auto q = path.find_first_of ("?#"); q != std::string::npos)
        path.resize (q);
    // Only plain printable characters go into the request line.
    for (char c : path)
        if ((unsigned char) c <= 0x20 || (unsigned char) c >= 0x7f)
            return false;
    u.path = path.empty() ? "/" : path;
    out = u;
    return true;
}

// Each failure returns at once with ok false and a reason. The locals are destroyed in reverse
// order, so the TLS object goes before the socket it uses is closed.
Response perform (const Request& request, const std::atomic<bool>* cancel)
{
    Response response;
    Url url;
    if (! parseUrl (request.url, url))
    {
        response.error = "unusable URL";
        return response;
    }
    const Deadline total (request.totalTimeoutMs);

    Fd socket;
    socket.fd = connectSocket (url, request, total, cancel, response.error);
    if (socket.fd < 0)
        return response;

    std::unique_ptr<SSL_CTX, SslDeleter> ctx (SSL_CTX_new (TLS_client_method()));
    if (ctx == nullptr)
    {
        response.error = "TLS unavailable";
        return response;
    }
    SSL_CTX_set_min_proto_version (ctx.get(), TLS1_2_VERSION);
    if (SSL_CTX_set_default_verify_paths (ctx.get()) != 1)
    {
        response.error = "no trust store";
        return response;
    }
    // OpenSSL clients do not verify by default; with this setting a certificate that fails the
    // check ends the handshake.
    SSL_CTX_set_verify (ctx.get(), SSL_VERIFY_PEER, nullptr);

    std::unique_ptr<SSL, SslDeleter> ssl (SSL_new (ctx.get()));
    if (ssl == nullptr || SSL_set_fd (ssl.get(), socket.fd) != 1)
    {
        response.error = "TLS unavailable";
        return response;
    }
    // Must happen before SSL_connect, which does the checking. A literal address is compared with
    // the addresses in the certificate. A name is set twice: once for the server, to choose its
    // certificate, and once for the comparison.
    bool named = false;
    if (url.hostIsIp)
        named = X509_VERIFY_PARAM_set1_ip_asc (SSL_get0_param (ssl.get()), url.host.c_str()) == 1;
    else
        named = SSL_set_tlsext_host_name (ssl.get(), url.host.c_str()) == 1 && SSL_set1_host (ssl.get(), url.host.c_str()) == 1;
    if (! named)
    {
        response.error = "host name not usable for verification";
        return response;
    }

    int result = 0;
    if (! runTls (ssl.get(), socket.fd, total, cancel, [&] { return SSL_connect (ssl.get()); }, result))
    {
        // Stays X509_V_OK when the failure had another cause, so the message can tell a refused
        // certificate from a broken handshake.
        const long verify = SSL_get_verify_result (ssl.get());
        response.error = cancelled (cancel) ? "cancelled"
                         : verify != X509_V_OK ? std::string ("certificate: ") + X509_verify_cert_error_string (verify)
                                               : "TLS handshake failed";
        return response;
    }

    std::string head = request.method + " " + url.path + " HTTP/1.1\r\n";
    head += "Host: " + hostHeader (url) + "\r\n";
    head += "Accept: application/json\r\nConnection: close\r\nUser-Agent: QuillmereStudio\r\n";
    // A POST with an empty body still announces Content-Length: 0.
    if (! request.body.empty() || request.method == "POST")
        head += "Content-Type: application/json\r\nContent-Length: " + std::to_string (request.body.size()) + "\r\n";
    head += "\r\n";
    const std::string wire = head + request.body;
    size_t sent = 0;
    while (sent < wire.size())
    {
        // chunk and sent stay fixed until the write succeeds, as the retry in runTls needs. A
        // request of 40000 bytes goes out as 16384, 16384 and 7232.
        const int chunk = (int) std::min<size_t> (wire.size() - sent, 16384);
        if (! runTls (ssl.get(), socket.fd, total, cancel, [&] { return SSL_write (ssl.get(), wire.data() + sent, chunk); }, result))
        {
            response.error = cancelled (cancel) ? "cancelled" : "send failed";
            return response;
        }
        sent += (size_t) result;
    }

    std::string data;
    char buffer[16384];
    for (;;)
    {
        // Stop as soon as the answer is complete, without waiting for the server to close.
        const auto h = parseHead (data);
        if (h.bad)
        {
            response.error = "malformed answer";
            return response;
        }
        if (h.complete)
        {
            // Refuses an announced size before its body is downloaded; the check after SSL_read
            // covers answers that announce none.
            if (h.hasLength && h.length > request.maxResponseBytes)
            {
                response.error = "answer too large";
                return response;
            }
            if (h.chunked)
            {
                // Chunked coding takes precedence over a stated length for finding the end of the
                // body.
                std::string body;
                bool complete = false;
                if (! decodeChunked (data, h.bodyStart, body, complete))
                {
                    response.error = "malformed chunked body";
                    return response;
                }
                if (complete)
                {
                    response.ok = true;
                    response.status = h.status;
                    response.body = std::move (body);
                    return response;
                }
            }
            else if (h.hasLength && (uint64_t) (data.size() - h.bodyStart) >= h.length)
            {
                response.ok = true;
                response.status = h.status;
                // Bytes beyond the stated length are left out.
                response.body = data.substr (h.bodyStart, (size_t) h.length);
                return response;
            }
        }

        ERR_clear_error();
        const int n = SSL_read (ssl.get(), buffer, (int) sizeof (buffer));
        if (n > 0)
        {
            // Checked before the append, so data does not grow past the limit.
            if ((uint64_t) data.size() + (uint64_t) n > request.maxResponseBytes)
            {
                response.error = "answer too large";
                return response;
            }
            data.append (buffer, (size_t) n);
            continue;
        }
        const int e = SSL_get_error (ssl.get(), n);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE)
        {
            if (waitFor (socket.fd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, total, cancel) != 1)
            {
                response.error = cancelled (cancel) ? "cancelled" : "answer timed out";
                return response;
            }
            continue;
        }
        // The server closed: only an answer whose end needs no marker is complete now.
        const auto end = parseHead (data);
        if (end.complete && ! end.chunked && ! end.hasLength)
        {
            response.ok = true;
            response.status = end.status;
            response.body = data.substr (end.bodyStart);
            return response;
        }
        // A chunked or counted answer that gets here is short, since a full one would have
        // returned at the top of the loop.
        response.error = "connection closed early";
        return response;
    }
}
} // namespace quillmere::http
