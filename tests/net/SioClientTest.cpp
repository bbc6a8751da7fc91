// The socket.io client layer against the real socket.io server (server/index.js under node) on 127.0.0.1.

#include "SioTestServer.h"

#include "net/socketio/SioClient.h"
#include "net/socketio/SioProtocol.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

using quillmere::sio::Client;
using quillmere::sio::Socket;
using quillmere::sio::Url;
using quillmere::sio::Value;
namespace protocol = quillmere::sio::protocol;

namespace
{
// Generous bound for things that happen on their own; only a broken build ever waits this long.
constexpr auto patience = std::chrono::seconds (20);

// One event as a watched socket delivered it, tagged with its namespace because a single recorder
// can watch several sockets.
struct ReceivedEvent
{
    std::string nsp, name;
    std::vector<Value> args;
};

// Collects everything a client reports, from its network thread, for the test thread to wait on.
class Recorder
{
public:
    // The recorder must exist before the client connects, since a report made earlier reaches no
    // listener here and cannot be recovered. Each listener only stores what it was told, through
    // add().
    explicit Recorder (Client& c) : client (c)
    {
        client.setLogHandler ([this] (const std::string& l) { add ([&] { logs.push_back (l); }); });
        client.setOpenListener ([this] { add ([&] { ++opens; }); });
        client.setFailListener ([this] { add ([&] { ++fails; }); });
        client.setCloseListener ([this] (Client::CloseReason r) { add ([&] { closes.push_back (r); }); });
        // The second number of the report is dropped; the tests check only the attempt count.
        client.setReconnectListener ([this] (unsigned attempt, unsigned) { add ([&] { attempts.push_back (attempt); }); });
        client.setReconnectingListener ([this] { add ([&] { ++reconnectings; }); });
        client.setSocketOpenListener ([this] (const std::string& n) { add ([&] { socketOpens.push_back (n); }); });
        client.setSocketCloseListener ([this] (const std::string& n) { add ([&] { socketCloses.push_back (n); }); });
    }

    // The client's thread must be done with us before we go.
    ~Recorder()
    {
        // The close comes first because listeners may still be running on the network thread; once
        // it returns they can be detached, and then the members they write to may go. Tests may
        // already have closed the client, so this relies on a repeated close doing nothing.
        client.syncClose();
        client.clearConnectionListeners();
        client.clearSocketListeners();
        client.setLogHandler (nullptr);
    }

    // Records every event of a socket.
    void watch (const std::shared_ptr<Socket>& s)
    {
        // The name is copied so that the handler stored in the socket does not hold a shared
        // pointer to that same socket, which would keep it alive for good.
        const auto nsp = s->getNamespace();
        s->onAny ([this, nsp] (const std::string& name, const std::vector<Value>& args)
                  { add ([&] { events.push_back ({ nsp, name, args }); }); });
    }

    // Waits until the condition holds and returns false if it still does not after the patience
    // runs out. The condition runs with the mutex held, so it must read the members directly:
    // calling read(), countEvents() or logged() from it would lock the same mutex twice.
    bool waitFor (const std::function<bool()>& condition)
    {
        std::unique_lock<std::mutex> lock (mutex);
        // The condition is looked at again when add() notifies and once more at the timeout. State
        // asked from a socket or client inside it is therefore noticed with the next report, not
        // at the moment it changes.
        return cv.wait_for (lock, patience, condition);
    }

    // Returns a copy taken under the lock, so the caller can compare it while the network thread
    // goes on recording. T has to be named at the call, since it cannot be deduced from a lambda.
    template <typename T>
    T read (const std::function<T()>& f)
    {
        std::lock_guard<std::mutex> lock (mutex);
        return f();
    }

    // Counts over all watched sockets, whatever their namespace. It does not wait, so a zero means
    // something only after a later event is known to have arrived.
    int countEvents (const std::string& name)
    {
        std::lock_guard<std::mutex> lock (mutex);
        int n = 0;
        for (auto& e : events)
            n += e.name == name ? 1 : 0;
        return n;
    }

    // The first event of that name (waits for it); a null-named event when none came.
    ReceivedEvent waitEvent (const std::string& name, int index = 0)
    {
        // A copy is filled in under the lock; a pointer into the list could dangle as soon as the
        // next event makes the vector grow.
        ReceivedEvent found;
        waitFor ([&]
                 {
                     // Counting starts over on each wake-up because the whole list is searched
                     // again.
                     int n = 0;
                     // The counter moves only on a matching name. With events a, b, a and index 1,
                     // the first a compares 0 with 1 and is passed over, b is not counted, and the
                     // second a matches.
                     for (auto& e : events)
                         if (e.name == name && n++ == index)
                         {
                             found = e;
                             return true;
                         }
                     return false;
                 });
        // After a timeout this is still empty, so callers check the number of arguments before
        // they index into them.
        return found;
    }

    // Takes the lock itself and looks only at what has been logged so far; use it where the line
    // is known to have been written already.
    bool logged (const std::string& part)
    {
        std::lock_guard<std::mutex> lock (mutex);
        return loggedLocked (part);
    }

    // For conditions of waitFor, which hold the lock already.
    bool loggedLocked (const std::string& part) const
    {
        // A match anywhere in a line is enough, so the tests name just the telling part of a
        // message.
        for (auto& l : logs)
            if (l.find (part) != std::string::npos)
                return true;
        return false;
    }

    // Guards all the recorded lists and counters below. They are public so that the lambdas given
    // to waitFor() and read() can reach them; outside those the lock is not held.
    std::mutex mutex;
    std::condition_variable cv;
    int opens = 0, fails = 0, reconnectings = 0;
    std::vector<Client::CloseReason> closes;
    std::vector<unsigned> attempts;
    std::vector<std::string> socketOpens, socketCloses, logs;
    std::vector<ReceivedEvent> events;

private:
    // The one way into the recorded state. The change runs under the mutex, so it must not call a
    // member that locks it again.
    void add (const std::function<void()>& f)
    {
        {
            std::lock_guard<std::mutex> lock (mutex);
            f();
        }
        // Notified after the lock is released, so a woken test thread can take it at once.
        cv.notify_all();
    }

    // Not owned, and used by the destructor, so the client has to outlive the recorder. The tests
    // declare the client first, which makes it go last.
    Client& client;
};

// Builds the object sent with a join. The client id follows from the sender id, so 7 gives
// "client-7" and players with different numbers never share one.
Value joinMessage (const std::string& room, int64_t senderId, const std::string& nickname)
{
    Value v = Value::object();
    v.set ("room", room);
    v.set ("senderId", senderId);
    v.set ("clientId", "client-" + std::to_string (senderId));
    v.set ("nickname", nickname);
    return v;
}

// A repeatable pattern that shows lost, swapped or shifted data. Since 7 is odd, each full run of
// 256 positions holds every byte value once, and i / 256 shifts the pattern from run to run:
// position 0 gives 0, position 1 gives 7, and position 256 gives 1792 + 1, which is 1 after the
// mask.
Value::Bytes everyByte (std::size_t size)
{
    Value::Bytes b (size);
    for (std::size_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t> ((i * 7 + i / 256) & 0xff);
    return b;
}

// A value holding every JSON kind, nested, with integers and doubles side by side.
Value everyKind()
{
    // Containers inside containers, so that a coder handling only the top level would be caught.
    Value inner = Value::object();
    inner.set ("deep", Value::array ({ 1, Value::array ({ 2.25, "x" }) }));
    Value v = Value::object();
    v.set ("int", 42);
    v.set ("negative", -1294967296LL);
    // 2^40 does not fit in 32 bits, so a narrowed integer would come back changed.
    v.set ("big", int64_t (1) << 40);
    // This and the next number are exact in binary, so they can be compared for equality after
    // travelling as text.
    v.set ("double", 2.5);
    v.set ("tiny", -0.125);
    // Covers multi-byte characters as well as the quote, backslash and tab that JSON text has to
    // escape.
    v.set ("text", "Grüße \"quoted\" \\ tab\t");
    v.set ("empty", "");
    v.set ("yes", true);
    v.set ("no", false);
    v.set ("nothing", nullptr);
    v.set ("list", Value::array ({ 1, 2.5, "three", false, nullptr }));
    v.set ("object", inner);
    return v;
}

// The server belongs to the fixture, which is destroyed after the test body's locals, so clients
// and recorders are gone before it is.
class SioServerTest : public ::testing::Test
{
protected:
    // Runs once, before the first test of the suite and thus before any of its clients connects.
    static void SetUpTestSuite() { qtest::trustTestAuthority(); }

    // Can be called again within a test: the assignment then replaces the earlier server with one
    // running under the new options.
    void startServer (qtest::SioTestServer::Options o = {})
    {
        server = std::make_unique<qtest::SioTestServer> (o);
        ASSERT_TRUE (server->start()) << server->lastError;
    }

    // Connects a client with quick retries and joins room "jam".
    void connectAndJoin (Client& c, Recorder& r, std::shared_ptr<Socket>& s, int64_t senderId, const std::string& host = "127.0.0.1")
    {
        // Short delays keep the reconnect tests quick; they are set before connecting so that they
        // hold from the first loss on.
        c.setReconnectDelay (100);
        c.setReconnectDelayMax (300);
        // The socket is made and watched before the connection exists, so even the first event it
        // receives is recorded.
        s = c.socket ("/");
        r.watch (s);
        // Comparing with the earlier count means an open recorded before this call is not mistaken
        // for the new one.
        const int opensBefore = r.read<int> ([&] { return r.opens; });
        ASSERT_TRUE (c.connect (server->url (host)));
        // The transport being open is not enough: an emit is refused until the namespace itself is
        // connected, so both are awaited before joining.
        ASSERT_TRUE (r.waitFor ([&] { return r.opens > opensBefore && s->isConnected(); })) << "no open";
        ASSERT_TRUE (s->emit ("join", { joinMessage ("jam", senderId, "player" + std::to_string (senderId)) }));
        // The server answers a join with the room's peer list, which then holds us.
        ASSERT_TRUE (r.waitFor (
            [&]
            {
                // Searches all peer lists so far, since other players' joins may bring further
                // ones. Only the entry with our own sender id proves that the server has taken
                // this join, which the tests rely on before they send to the room.
                for (auto& e : r.events)
                    if (e.name == "peer_list" && ! e.args.empty())
                        for (auto& p : e.args[0].items())
                            if (p.get ("senderId").asInt() == senderId)
                                return true;
                return false;
            }));
    }

    std::unique_ptr<qtest::SioTestServer> server;
};
} // namespace

//==============================================================================
// Protocol coding without a network.

TEST (SioProtocol, UrlsAreParsedOrRefused)
{
    // The last three fields are compared only when the address is expected to parse.
    struct Case
    {
        const char* text;
        bool ok;
        bool tls;
        const char* host;
        int port;
    };
    // The accepted rows show that a missing port becomes 443 for a TLS scheme, that the scheme's
    // case does not matter, and that an IPv6 address loses its brackets. Ports must lie in 1 to
    // 65535 and be digits throughout, so 0, 65536 and 12a are refused, as are an empty host and
    // one with spaces or line breaks.
    const Case cases[] = {
        { "wss://127.0.0.1:3443/", true, true, "127.0.0.1", 3443 },
        { "https://example.test", true, true, "example.test", 443 },
        { "WS://localhost:3101", true, false, "localhost", 3101 },
        { "http://[::1]:80/x?y=1", true, false, "::1", 80 },
        { "ftp://host/", false, false, "", 0 },
        { "wss://:443/", false, false, "", 0 },
        { "wss://host:0/", false, false, "", 0 },
        { "wss://host:65536/", false, false, "", 0 },
        { "wss://host:12a/", false, false, "", 0 },
        { "wss://us er@host/", false, false, "", 0 },
        { "wss://host\r\nX: y/", false, false, "", 0 },
        { "no scheme", false, false, "", 0 },
    };
    for (const auto& c : cases)
    {
        // A fresh result for each row, so values of an earlier address cannot satisfy a later
        // check.
        Url u;
        EXPECT_EQ (quillmere::sio::parseUrl (c.text, u), c.ok) << c.text;
        if (c.ok)
        {
            EXPECT_EQ (u.tls, c.tls) << c.text;
            EXPECT_EQ (u.host, c.host) << c.text;
            EXPECT_EQ (u.port, c.port) << c.text;
        }
    }
}

TEST (SioProtocol, HostilePacketsAreRefused)
{
    // Balanced and otherwise well formed, so its depth is the only ground for refusing it. The
    // second text opens 100000 arrays, where a parser that recursed without a limit would exhaust
    // the stack.
    const std::string deep = "2[\"x\"," + std::string (100, '[') + std::string (100, ']') + "]";
    const std::string veryDeep = "2[\"x\"," + std::string (100000, '[') + "]";
    // The digit in front is the packet type, 2 for an event and 5 for one with attachments; the
    // attachment count stands before the dash. The long ack id lies above 2^63 - 1, and 1e999
    // overflows a double although it is valid JSON grammar.
    const char* bad[] = {
        "",
        "9[\"x\"]",
        "2[\"x\"",           // truncated JSON
        "2{\"a\":1}",        // event that is not an array
        "2[]",               // event without a name
        "2[5,\"x\"]",        // name that is not a string
        "5[\"x\"]",          // binary event without attachment count
        "5x-[\"x\"]",
        "599999999999-[\"x\",{\"_placeholder\":true,\"num\":0}]", // absurd attachment count
        "51234567890123456789-[\"x\"]",
        "2/nsp,12345678901234567890[\"x\"]", // absurd ack id
        "2[\"x\"] trailing",
        "2[\"x\",NaN]",
        "2[\"x\",1e999]",
    };
    // Refusal alone is not enough: the decoder must also say why, since that text is what a log
    // line can show.
    for (const char* text : bad)
    {
        protocol::Packet p;
        std::string error;
        EXPECT_FALSE (protocol::decodePacket (text, p, error)) << text;
        EXPECT_FALSE (error.empty()) << text;
    }
    // The text is not printed on failure here, as one of the two is over 100000 characters long.
    for (const auto& text : { deep, veryDeep })
    {
        protocol::Packet p;
        std::string error;
        EXPECT_FALSE (protocol::decodePacket (text, p, error));
    }
}

TEST (SioProtocol, PacketsDecodeWithNamespaceAckAndKinds)
{
    protocol::Packet p;
    std::string error;
    // Read from the left: type 2, the namespace up to the comma, the digits 17 as ack id, then the
    // JSON array.
    ASSERT_TRUE (protocol::decodePacket ("2/bridge-audio-local,17[\"ev\",1,1.5,\"s\",true,null,[1],{\"k\":2}]", p, error)) << error;
    EXPECT_EQ (p.type, protocol::PacketType::Event);
    EXPECT_EQ (p.nsp, "/bridge-audio-local");
    EXPECT_EQ (p.ackId, 17);
    // The event name counts as element 0, so eight elements are the name and seven arguments.
    ASSERT_EQ (p.data.size(), 8u);
    const Value::Kind kinds[] = { Value::Kind::String, Value::Kind::Integer, Value::Kind::Double, Value::Kind::String,
                                  Value::Kind::Boolean, Value::Kind::Null, Value::Kind::Array, Value::Kind::Object };
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ (p.data.at (i).kind(), kinds[i]) << i;

    // The packet object is used again on purpose: without a namespace in the text, "/" has to
    // replace the one left from the decode before.
    ASSERT_TRUE (protocol::decodePacket ("0{\"sid\":\"abc\"}", p, error));
    EXPECT_EQ (p.type, protocol::PacketType::Connect);
    EXPECT_EQ (p.nsp, "/");
    // The comma ends the namespace and is not part of it, and a disconnect needs no data after it.
    ASSERT_TRUE (protocol::decodePacket ("1/echo,", p, error));
    EXPECT_EQ (p.type, protocol::PacketType::Disconnect);
    EXPECT_EQ (p.nsp, "/echo");
}

TEST (SioProtocol, BinaryValuesTravelAsPlaceholdersAndComeBack)
{
    // One binary value sits directly in the array and another inside an object, so the search for
    // attachments has to descend.
    Value data = Value::array ({ "bin", "room", Value::binary (everyByte (300)), Value::object() });
    data.items()[3].set ("inner", Value::binary (Value::Bytes { 1, 2, 3 }));

    std::string text, error;
    std::vector<protocol::Buffer> attachments;
    ASSERT_TRUE (protocol::encodePacket (protocol::PacketType::Event, "/echo", &data, -1, text, attachments, error));
    // The caller asked for a plain event; the binary values turn type 2 into 5, and "2-" announces
    // two attachments. They are numbered in the order they are met, so the 300 bytes are 0 and the
    // inner three bytes are 1. The ack id of -1 leaves no digits before the array.
    EXPECT_EQ (text, "52-/echo,[\"bin\",\"room\",{\"_placeholder\":true,\"num\":0},{\"inner\":{\"_placeholder\":true,\"num\":1}}]");
    ASSERT_EQ (attachments.size(), 2u);

    protocol::Packet p;
    ASSERT_TRUE (protocol::decodePacket (text, p, error)) << error;
    EXPECT_EQ (p.attachments, 2u);
    // Decoding yields only placeholders; this step swaps each for the buffer its number names,
    // after which the value equals the one encoded.
    ASSERT_TRUE (protocol::insertAttachments (p.data, attachments, error)) << error;
    EXPECT_EQ (p.data, data);

    // A placeholder naming an attachment that never came is refused.
    ASSERT_TRUE (protocol::decodePacket (text, p, error));
    // With a single buffer only number 0 can be filled, while the inner object asks for number 1.
    std::vector<protocol::Buffer> tooFew { attachments[0] };
    EXPECT_FALSE (protocol::insertAttachments (p.data, tooFew, error));
}

TEST (SioProtocol, IntegersAndDoublesStayApartAndBadValuesAreRefused)
{
    // The last number is -(2^53 + 1), which a double cannot hold exactly, so it survives only if
    // integers never pass through one.
    const Value data = Value::array ({ "n", 3, 3.0, 2.5, -7, int64_t (-9007199254740993LL) });
    std::string text, error;
    std::vector<protocol::Buffer> attachments;
    ASSERT_TRUE (protocol::encodePacket (protocol::PacketType::Event, "/", &data, -1, text, attachments, error));
    // The double 3.0 keeps its decimal part in the text; written as 3 it would be read back as an
    // integer and the comparison below would fail.
    EXPECT_EQ (text, "2[\"n\",3,3.0,2.5,-7,-9007199254740993]");
    protocol::Packet p;
    ASSERT_TRUE (protocol::decodePacket (text, p, error));
    EXPECT_EQ (p.data, data);

    // The bytes 0xff and 0xfe never occur in valid UTF-8, and JSON has no way to write infinity,
    // so both are refused when encoding instead of being sent.
    const Value badUtf8 = Value::array ({ "n", std::string ("\xff\xfe") });
    EXPECT_FALSE (protocol::encodePacket (protocol::PacketType::Event, "/", &badUtf8, -1, text, attachments, error));
    const Value notFinite = Value::array ({ "n", std::numeric_limits<double>::infinity() });
    EXPECT_FALSE (protocol::encodePacket (protocol::PacketType::Event, "/", &notFinite, -1, text, attachments, error));
}

TEST (SioProtocol, EngineOpenPacketIsReadDefensively)
{
    struct Case
    {
        const char* json;
        bool ok;
        uint64_t interval, timeout, maxPayload;
    };
    // Only text that is not a JSON object fails. A missing field, a wrong type or a negative time
    // falls back to 25000, 20000 and 0, each field on its own, and an interval of 1e300 is cut to
    // 3600000 rather than overflowing the integer.
    const Case cases[] = {
        { "{\"sid\":\"a\",\"pingInterval\":300,\"pingTimeout\":200,\"maxPayload\":50000}", true, 300, 200, 50000 },
        { "{\"sid\":\"a\",\"pingInterval\":300,\"pingTimeout\":200}", true, 300, 200, 0 },           // no maxPayload
        { "{\"sid\":5,\"pingInterval\":\"x\",\"pingTimeout\":-1,\"maxPayload\":null}", true, 25000, 20000, 0 },
        { "{}", true, 25000, 20000, 0 },
        { "{\"pingInterval\":1e300}", true, 3600000, 20000, 0 },
        { "[1,2]", false, 0, 0, 0 },
        { "", false, 0, 0, 0 },
        { "{\"sid\":", false, 0, 0, 0 },
    };
    for (const auto& c : cases)
    {
        protocol::EngineOpen open;
        std::string error;
        EXPECT_EQ (protocol::parseEngineOpen (c.json, open, error), c.ok) << c.json;
        if (c.ok)
        {
            EXPECT_EQ (open.pingIntervalMs, c.interval) << c.json;
            EXPECT_EQ (open.pingTimeoutMs, c.timeout) << c.json;
            EXPECT_EQ (open.maxPayload, c.maxPayload) << c.json;
        }
    }
}

//==============================================================================
// Against the server.

TEST_F (SioServerTest, ConnectsOverVerifiedTlsByAddressAndByName)
{
    startServer();
    // Both ways of naming the host are checked against the one server certificate, which has to
    // cover the address as well as the name.
    for (const std::string host : { "127.0.0.1", "localhost" })
    {
        Client client;
        Recorder rec (client);
        std::shared_ptr<Socket> socket;
        connectAndJoin (client, rec, socket, 7, host);
        EXPECT_EQ (client.getState(), Client::State::Open) << host;
        EXPECT_FALSE (client.getSessionId().empty());
        EXPECT_EQ (client.getMaxPayload(), 16u * 1024 * 1024); // announced by the server
        // Exactly one entry: the namespace was opened once, not again by a retry.
        EXPECT_EQ (rec.read<std::vector<std::string>> ([&] { return rec.socketOpens; }), std::vector<std::string> { "/" });
        client.syncClose();
        EXPECT_EQ (client.getState(), Client::State::Closed);
        // Read without waiting, which shows that the close report has been delivered by the time
        // syncClose() returns.
        EXPECT_EQ (rec.read<std::vector<Client::CloseReason>> ([&] { return rec.closes; }),
                   std::vector<Client::CloseReason> { Client::CloseReason::Normal });
    }
}

TEST_F (SioServerTest, EventsOfEveryJsonKindAndBinaryTravelBetweenPlayers)
{
    startServer();
    Client a, b;
    Recorder ra (a), rb (b);
    std::shared_ptr<Socket> sa, sb;
    connectAndJoin (a, ra, sa, 1);
    connectAndJoin (b, rb, sb, 2);

    // A chunk goes to the other player only; a control to both, the sender included.
    const Value::Bytes bytes = everyByte (200000);
    // The control goes last so that it marks the end: whoever has received it has also received
    // the chunks meant for them.
    ASSERT_TRUE (sa->emit ("loop_chunk_b64", { "jam", "QUJD" }));
    ASSERT_TRUE (sa->emit ("loop_chunk", { "jam", Value::binary (bytes) }));
    ASSERT_TRUE (sa->emit ("control_chunk", { "jam", everyKind() }));

    const auto atB = rb.waitEvent ("control_chunk");
    const auto atA = ra.waitEvent ("control_chunk");
    ASSERT_EQ (atB.args.size(), 1u);
    ASSERT_EQ (atA.args.size(), 1u);
    EXPECT_EQ (atB.args[0], everyKind()) << atB.args[0].toDebugJson();
    EXPECT_EQ (atA.args[0], everyKind());
    // The kinds are checked by themselves because JSON text has only one sort of number, and 42
    // and 2.5 must still arrive as different kinds.
    EXPECT_EQ (atB.args[0].get ("double").kind(), Value::Kind::Double);
    EXPECT_EQ (atB.args[0].get ("int").kind(), Value::Kind::Integer);

    const auto b64 = rb.waitEvent ("loop_chunk_b64");
    // The room given as first argument of the emit is used up by the server; the receiver sees
    // only the payload.
    ASSERT_EQ (b64.args.size(), 1u);
    EXPECT_EQ (b64.args[0], Value ("QUJD"));
    const auto bin = rb.waitEvent ("loop_chunk");
    ASSERT_EQ (bin.args.size(), 1u);
    ASSERT_TRUE (bin.args[0].isBinary());
    EXPECT_EQ (bin.args[0].asBinary(), bytes);

    // The server handles a connection's messages in order: the sender's own control came back after its chunks
    // would have, and none came.
    EXPECT_EQ (ra.countEvents ("loop_chunk_b64") + ra.countEvents ("loop_chunk"), 0);
}

TEST_F (SioServerTest, ServerEventsWithSeveralArgumentsAndAttachmentsArrive)
{
    startServer();
    Client c;
    Recorder r (c);
    std::shared_ptr<Socket> s;
    connectAndJoin (c, r, s, 5);

    std::string body;
    // Entries marked "$binary" are turned into attachments by the server, one of them nested in an
    // object, so this event reaches the client as one text frame followed by two binary ones.
    ASSERT_EQ (server->request ("POST", "/test/inject",
                                R"({"room":"jam","event":"probe","args":[1,2.5,"s",{"$binary":"AAEC/w=="},true,null,[1,[2]],{"a":{"$binary":"BQ=="}}]})",
                                body),
               200)
        << body;
    const auto e = r.waitEvent ("probe");
    // Unlike the data of a decoded packet, the arguments given to a handler do not include the
    // event name.
    ASSERT_EQ (e.args.size(), 8u);
    // Listed in the order of the arguments sent, hence not ascending: the fourth is binary with 3,
    // then true with 6, null with 7, the array with 4 and the object with 5.
    const int kinds[] = { 0, 1, 2, 3, 6, 7, 4, 5 }; // the kind numbers the transport logs
    for (std::size_t i = 0; i < 8; ++i)
        EXPECT_EQ (e.args[i].kindNumber(), kinds[i]) << i;
    EXPECT_EQ (e.args[3].asBinary(), (Value::Bytes { 0, 1, 2, 255 }));
    EXPECT_EQ (e.args[7].get ("a").asBinary(), (Value::Bytes { 5 }));
}

TEST_F (SioServerTest, NamespacesOpenAndCarryBinaryBothWays)
{
    qtest::SioTestServer::Options o;
    o.certName = ""; // plain ws, as for the local bridge
    startServer (o);

    Client c;
    Recorder r (c);
    // All three are created before connecting and are joined over the one connection. A name
    // without a leading slash gets one, and an empty name means the root.
    auto root = c.socket ("");
    auto echo = c.socket ("echo");
    auto nope = c.socket ("/nope");
    r.watch (echo);
    EXPECT_EQ (root->getNamespace(), "/");
    EXPECT_EQ (echo->getNamespace(), "/echo");
    EXPECT_FALSE (echo->emit ("x")); // not connected yet
    ASSERT_TRUE (c.connect (server->url()));
    // Waits for the outcome of every namespace, two opened and one refused, so the checks below do
    // not depend on the order of the answers.
    ASSERT_TRUE (r.waitFor ([&] { return r.socketOpens.size() == 2 && r.loggedLocked ("namespace /nope refused"); }));
    EXPECT_TRUE (root->isConnected());
    EXPECT_TRUE (echo->isConnected());
    EXPECT_FALSE (nope->isConnected());
    // The refusal is reported like a close, so an owner never waits on a namespace that will not come.
    ASSERT_TRUE (r.waitFor ([&] { return r.socketCloses.size() == 1; }));
    EXPECT_EQ (r.read<std::string> ([&] { return r.socketCloses[0]; }), "/nope");

    Value hello = Value::object();
    hello.set ("schemaVersion", 1);
    hello.set ("seq", 12.0);
    const auto pcm = everyByte (7680);
    // The handler on this namespace sends the event back, which carries an object and a binary
    // value in both directions at once.
    ASSERT_TRUE (echo->emit ("bridge:pcm", { hello, Value::binary (pcm) }));
    const auto back = r.waitEvent ("bridge:pcm");
    ASSERT_EQ (back.args.size(), 2u);
    EXPECT_EQ (back.nsp, "/echo");
    EXPECT_EQ (back.args[0].get ("schemaVersion").asInt(), 1);
    EXPECT_EQ (back.args[1].asBinary(), pcm);

    // Closing a namespace ends only that one; the root, sharing the connection, has to stay
    // usable.
    echo->close();
    ASSERT_TRUE (r.waitFor ([&] { return r.socketCloses.size() == 2; }));
    EXPECT_EQ (r.read<std::string> ([&] { return r.socketCloses[1]; }), "/echo");
    EXPECT_FALSE (echo->emit ("x"));
    EXPECT_TRUE (root->isConnected());
}

TEST_F (SioServerTest, PingsAreAnsweredAndKeepTheLink)
{
    qtest::SioTestServer::Options o;
    o.pingIntervalMs = 100;
    o.pingTimeoutMs = 300;
    startServer (o);
    Client c;
    Recorder r (c);
    std::shared_ptr<Socket> s;
    connectAndJoin (c, r, s, 9);

    // Wait until the server has counted several answers from us.
    int pongs = 0;
    // The loop is bounded by the number of requests, so a client that never answers makes the test
    // fail rather than hang.
    for (int i = 0; i < 400 && pongs < 5; ++i)
    {
        std::string body;
        ASSERT_EQ (server->request ("GET", "/test/stats", "", body), 200);
        // The text searched for is 8 characters long, so the number begins 8 past the match, and
        // atoi stops at the first character after its digits.
        const auto at = body.find ("\"pongs\":");
        pongs = at == std::string::npos ? 0 : std::atoi (body.c_str() + at + 8);
    }
    EXPECT_GE (pongs, 5);
    EXPECT_EQ (c.getState(), Client::State::Open);
    // One open and no attempts prove that the same connection lived through the pings, rather than
    // being lost and replaced.
    EXPECT_EQ (r.read<int> ([&] { return r.opens; }), 1);
    EXPECT_TRUE (r.read<std::vector<unsigned>> ([&] { return r.attempts; }).empty());
}

TEST_F (SioServerTest, SilentServerIsNoticedAndTheClientReconnects)
{
    // With these times silence can be judged after about 400 ms, the interval plus the timeout.
    qtest::SioTestServer::Options o;
    o.pingIntervalMs = 200;
    o.pingTimeoutMs = 200;
    startServer (o);
    Client c;
    Recorder r (c);
    std::shared_ptr<Socket> s;
    connectAndJoin (c, r, s, 10);

    // Pausing leaves the connection in place without a close, so the missing ping is all the
    // client has to go by.
    server->pause();
    ASSERT_TRUE (r.waitFor ([&] { return ! r.attempts.empty(); }));
    EXPECT_TRUE (r.logged ("no ping from the server"));
    EXPECT_FALSE (s->emit ("join", { joinMessage ("jam", 10, "x") })); // retrying: sends report failure
    server->resume();
    // The second socket open shows that the client joins the namespace again by itself and that
    // the same socket object goes on working. The room is not rejoined that way, so the join has
    // to be sent once more.
    ASSERT_TRUE (r.waitFor ([&] { return r.opens == 2 && r.socketOpens.size() == 2; }));
    EXPECT_TRUE (s->emit ("join", { joinMessage ("jam", 10, "again") }));
}

TEST_F (SioServerTest, RestartedServerIsReachedAgainThroughReconnects)
{
    startServer();
    Client c;
    Recorder r (c);
    std::shared_ptr<Socket> s;
    connectAndJoin (c, r, s, 11);

    server->kill();
    // Two attempts are awaited so that their numbering can be checked as well.
    ASSERT_TRUE (r.waitFor ([&] { return r.attempts.size() >= 2 && r.reconnectings >= 1; }));
    EXPECT_EQ (c.getState(), Client::State::Retrying);
    EXPECT_FALSE (s->emit ("join", { joinMessage ("jam", 11, "x") }));
    EXPECT_FALSE (s->isConnected());
    {
        const auto attempts = r.read<std::vector<unsigned>> ([&] { return r.attempts; });
        // Attempts are counted from 1 and go up while the server stays away.
        EXPECT_EQ (attempts[0], 1u);
        EXPECT_EQ (attempts[1], 2u);
    }
    // A loss that is still being retried is neither a close nor a failure; both of those are kept
    // for the final end of a connection.
    EXPECT_TRUE (r.read<std::vector<Client::CloseReason>> ([&] { return r.closes; }).empty());
    EXPECT_EQ (r.read<int> ([&] { return r.fails; }), 0);

    // The server has to come back under the address the client already holds, since the client is
    // given no new one.
    ASSERT_TRUE (server->start()) << server->lastError;
    ASSERT_TRUE (r.waitFor ([&] { return r.opens == 2 && s->isConnected(); }));
    EXPECT_EQ (c.getState(), Client::State::Open);
    // Joined again, the player is listed by the new server.
    ASSERT_TRUE (s->emit ("join", { joinMessage ("jam", 11, "back") }));
    // The nickname "back" tells this list from the one recorded before the kill, where the same
    // sender was "player11". The size of one shows that the new server remembers nobody from the
    // old.
    ASSERT_TRUE (r.waitFor (
        [&]
        {
            for (auto& e : r.events)
                if (e.name == "peer_list" && e.args.size() == 1 && e.args[0].size() == 1
                    && e.args[0].at (0).get ("nickname").asString() == "back")
                    return true;
            return false;
        }));
}

TEST_F (SioServerTest, UntrustedExpiredOrMisnamedCertificatesFailPlainly)
{
    struct Case
    {
        const char* cert;
        const char* host;
        const char* reason; // as OpenSSL words it, in the client's log
    };
    // The expired certificate fails alike for both hosts, while the wrong host is worded
    // differently for an address and for a name, so each path of the check is seen to refuse.
    const Case cases[] = {
        { "rogue", "127.0.0.1", "unable to get local issuer certificate" },
        { "expired", "127.0.0.1", "certificate has expired" },
        { "expired", "localhost", "certificate has expired" },
        { "wronghost", "127.0.0.1", "IP address mismatch" },
        { "wronghost", "localhost", "hostname mismatch" },
    };
    for (const auto& c : cases)
    {
        const std::string what = std::string (c.cert) + " via " + c.host;
        qtest::SioTestServer::Options o;
        o.certName = c.cert;
        startServer (o);
        Client client;
        Recorder r (client);
        // With no reconnects allowed, the first refusal is final and reaches the fail listener;
        // otherwise the client would keep retrying and fails would stay 0.
        client.setReconnectAttempts (0);
        auto s = client.socket ("/");
        // True only means that the address was accepted and the attempt begun. The certificate is
        // judged later, and its refusal comes through the listener.
        ASSERT_TRUE (client.connect (server->url (c.host)));
        ASSERT_TRUE (r.waitFor ([&] { return r.fails == 1; })) << what;
        EXPECT_EQ (r.read<int> ([&] { return r.opens; }), 0) << what;
        EXPECT_EQ (client.getState(), Client::State::Closed) << what;
        EXPECT_TRUE (r.logged (c.reason)) << what;
        EXPECT_FALSE (s->emit ("join", { joinMessage ("jam", 1, "x") }));
    }
}

TEST_F (SioServerTest, ServerSideDisconnectEndsTheNamespaceAndTheClientComesBack)
{
    startServer();
    Client c;
    Recorder r (c);
    std::shared_ptr<Socket> s;
    connectAndJoin (c, r, s, 16);

    std::string body;
    // Puts every connection in the room out, here just the one.
    ASSERT_EQ (server->request ("POST", "/test/disconnect", R"({"room":"jam"})", body), 200) << body;
    ASSERT_TRUE (r.waitFor ([&] { return r.socketCloses.size() == 1; }));
    // The server ended the connection without a normal close code: the client treats it as a loss and returns.
    ASSERT_TRUE (r.waitFor ([&] { return r.opens == 2 && r.socketOpens.size() == 2; }));
    // The new connection has not joined any room yet, so the join is sent again.
    EXPECT_TRUE (s->emit ("join", { joinMessage ("jam", 16, "again") }));
}

TEST_F (SioServerTest, CloseReturnsWhenTheServerDoesNotAnswer)
{
    startServer();
    // One round closes an open connection and the other an attempt that never got that far, as the
    // two have to stop waiting at different points.
    for (const bool openFirst : { true, false })
    {
        Client c;
        Recorder r (c);
        std::shared_ptr<Socket> s;
        if (openFirst)
        {
            connectAndJoin (c, r, s, 12);
            server->pause();
        }
        else
        {
            // Stuck in the TLS handshake with a server that accepted the TCP connection and fell silent.
            server->pause();
            s = c.socket();
            ASSERT_TRUE (c.connect (server->url()));
        }
        c.syncClose(); // bounded: the test would hang here otherwise
        EXPECT_EQ (c.getState(), Client::State::Closed);
        // A close is reported only for a connection that was open. Giving up an unfinished attempt
        // on request yields neither a close nor a failure.
        const auto closes = r.read<std::vector<Client::CloseReason>> ([&] { return r.closes; });
        if (openFirst)
            EXPECT_EQ (closes, std::vector<Client::CloseReason> { Client::CloseReason::Normal });
        else
            EXPECT_TRUE (closes.empty());
        EXPECT_EQ (r.read<int> ([&] { return r.fails; }), 0);
        EXPECT_FALSE (s->emit ("join", { joinMessage ("jam", 12, "x") }));
        c.syncClose(); // again: nothing to do
        // The next round uses the same server, which has to accept connections again before it is
        // paused anew.
        server->resume();
    }
}

TEST_F (SioServerTest, EmitLargerThanTheServersLimitIsRefusedAndTheLinkStays)
{
    qtest::SioTestServer::Options o;
    o.maxPayload = 50000;
    startServer (o);
    Client c;
    Recorder r (c);
    std::shared_ptr<Socket> s;
    connectAndJoin (c, r, s, 13);
    EXPECT_EQ (c.getMaxPayload(), 50000u);

    // Both forms are over the limit of 50000, once as text and once as an attachment. They are
    // refused before sending, because a server that receives too large a message drops the
    // connection.
    EXPECT_FALSE (s->emit ("loop_chunk_b64", { "jam", std::string (60000, 'A') }));
    EXPECT_FALSE (s->emit ("loop_chunk", { "jam", Value::binary (everyByte (60000)) }));
    EXPECT_TRUE (r.logged ("exceed the server's limit of 50000"));

    // Just below the limit still goes, and the connection was never dropped.
    Value control = Value::object();
    // The padding makes a packet of a little over 40000 characters, which stays under the limit.
    control.set ("type", "start");
    control.set ("pad", std::string (40000, 'p'));
    ASSERT_TRUE (s->emit ("control_chunk", { "jam", control }));
    const auto back = r.waitEvent ("control_chunk");
    ASSERT_EQ (back.args.size(), 1u);
    EXPECT_EQ (back.args[0].get ("pad").asString().size(), 40000u);
    // A dropped link would have been restored by now and shown up as a second open or an attempt.
    EXPECT_EQ (r.read<int> ([&] { return r.opens; }), 1);
    EXPECT_TRUE (r.read<std::vector<unsigned>> ([&] { return r.attempts; }).empty());
}

TEST_F (SioServerTest, HostileTrafficFromTheServerIsDroppedWithoutLosingTheLink)
{
    startServer();
    Client c;
    Recorder r (c);
    std::shared_ptr<Socket> s;
    connectAndJoin (c, r, s, 14);

    // The log part is null where the frame is acceptable by itself and nothing can be reported
    // until its attachment comes.
    struct Injection
    {
        const char* body;
        const char* logPart;
    };
    // The order matters. The third entry announces one attachment but its placeholder asks for
    // number 3; the fourth supplies that attachment, and only then is the mismatch found. The
    // fifth sends the same bytes with no packet waiting for them, so now the frame itself is
    // unexpected.
    const Injection injections[] = {
        { R"({"room":"jam","raw":"2[\"broken\","})", "packet dropped" },
        { R"({"room":"jam","raw":"2[]"})", "event without a name" },
        { R"({"room":"jam","raw":"51-[\"bad\",{\"_placeholder\":true,\"num\":3}]"})", nullptr },
        { R"({"room":"jam","rawBinary":"AAEC"})", "placeholder names no attachment" },
        { R"({"room":"jam","rawBinary":"AAEC"})", "unexpected binary frame" },
        { R"({"room":"jam","raw":"2/elsewhere,[\"x\",1]"})", "not joined" },
        { R"({"room":"jam","raw":"599999999999-[\"x\"]"})", "too many attachments" },
    };
    for (const auto& inj : injections)
    {
        std::string body;
        ASSERT_EQ (server->request ("POST", "/test/inject", inj.body, body), 200) << body;
        // Waiting for each message before the next injection ties it to its cause and keeps the
        // entries from running into one another.
        if (inj.logPart != nullptr)
            ASSERT_TRUE (r.waitFor ([&] { return r.loggedLocked (inj.logPart); })) << inj.logPart;
    }
    std::string body;
    // An ordinary event closes the series. It arrives after all that was sent before it, so once
    // it is here the absence of the others is certain.
    ASSERT_EQ (server->request ("POST", "/test/inject", R"({"room":"jam","event":"after","args":[1]})", body), 200);
    const auto after = r.waitEvent ("after");
    ASSERT_EQ (after.args.size(), 1u);
    EXPECT_EQ (r.countEvents ("broken") + r.countEvents ("bad") + r.countEvents ("x"), 0);
    EXPECT_EQ (r.read<int> ([&] { return r.opens; }), 1);
    EXPECT_EQ (c.getState(), Client::State::Open);
}

TEST_F (SioServerTest, SendsFailBeforeConnectAndAfterAFinalFailure)
{
    Client c;
    Recorder r (c);
    auto s = c.socket();
    EXPECT_EQ (c.getState(), Client::State::Closed);
    EXPECT_FALSE (s->emit ("join", { joinMessage ("jam", 1, "x") }));
    // Checked without waiting, since the refused emit writes its log line before it returns.
    EXPECT_TRUE (r.logged ("not connected"));
    // An unsupported scheme is refused at once by the return value, with no attempt and no report.
    EXPECT_FALSE (c.connect ("gopher://127.0.0.1/"));

    // Nothing listens on a port of a stopped server: with two attempts allowed, two reconnects, then one fail.
    startServer();
    // The address is taken while the server runs, so it names a port that was really in use and is
    // free after the kill.
    const std::string url = server->url();
    server->kill();
    // The limit counts reconnects, not the first try: three connections are tried in all, reported
    // as attempts 1 and 2, and then comes a single failure.
    c.setReconnectAttempts (2);
    c.setReconnectDelay (50);
    // With the maximum equal to the first delay the pause cannot grow, which keeps the test short.
    c.setReconnectDelayMax (50);
    ASSERT_TRUE (c.connect (url));
    ASSERT_TRUE (r.waitFor ([&] { return r.fails == 1; }));
    EXPECT_EQ (r.read<std::vector<unsigned>> ([&] { return r.attempts; }), (std::vector<unsigned> { 1, 2 }));
    EXPECT_EQ (c.getState(), Client::State::Closed);
    EXPECT_FALSE (s->emit ("join", { joinMessage ("jam", 1, "x") }));
}

TEST_F (SioServerTest, SessionListingShowsRoomsAndTheirLastSettings)
{
    startServer();
    std::string body;
    // A room can be created without any player in it; an empty name or a body that is not JSON is
    // answered with 400.
    ASSERT_EQ (server->request ("POST", "/sessions", R"({"room":"lobby"})", body), 201) << body;
    ASSERT_EQ (server->request ("POST", "/sessions", R"({"room":""})", body), 400) << body;
    ASSERT_EQ (server->request ("POST", "/sessions", R"(not json)", body), 400) << body;

    Client c;
    Recorder r (c);
    std::shared_ptr<Socket> s;
    connectAndJoin (c, r, s, 15);
    Value settings = Value::object();
    settings.set ("senderId", 15);
    settings.set ("type", "settings");
    settings.set ("bpm", 97.5);
    settings.set ("beatsPerBar", 3);
    settings.set ("recordBars", 2);
    settings.set ("playLoops", 4);
    ASSERT_TRUE (s->emit ("control_chunk", { "jam", settings }));
    // The sender's own copy coming back proves that the server has handled the settings. Without
    // this wait the listing could be asked for too early.
    r.waitEvent ("control_chunk");

    ASSERT_EQ (server->request ("GET", "/sessions", "", body), 200);
    Value listing;
    std::string error;
    ASSERT_TRUE (protocol::parseJson (body.data(), body.size(), listing, error, 16)) << error;
    ASSERT_TRUE (listing.get ("rooms").isArray()) << body;
    // Both pointers lead into the listing, which must stay alive and unchanged while they are
    // used.
    const Value* jam = nullptr;
    const Value* lobby = nullptr;
    for (const auto& room : listing.get ("rooms").items())
    {
        if (room.get ("room").asString() == "jam")
            jam = &room;
        if (room.get ("room").asString() == "lobby")
            lobby = &room;
    }
    ASSERT_NE (jam, nullptr) << body;
    ASSERT_NE (lobby, nullptr) << body;
    // Nobody sent settings to this room, so the field is left out altogether instead of being
    // filled with defaults.
    EXPECT_FALSE (lobby->has ("settings"));
    const auto& st = jam->get ("settings");
    EXPECT_EQ (st.get ("bpm").asDouble(), 97.5);
    EXPECT_EQ (st.get ("beatsPerBar").asInt(), 3);
    EXPECT_EQ (st.get ("recordBars").asInt(), 2);
    EXPECT_EQ (st.get ("playLoops").asInt(), 4);
}
