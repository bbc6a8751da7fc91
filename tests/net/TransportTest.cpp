// The socket.io transport against the session server stand-in (server/index.js under node) on 127.0.0.1, over
// TLS verified against the test authority.

#include "SioTestServer.h"

#include "net/ChunkPacket.h"
#include "net/NetEngine.h"
#include "net/NetLog.h"
#include "net/OpusCodec.h"
#include "net/Transport_SocketIO.h"
#include "net/socketio/SioClient.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using quillmere::sio::Value;

namespace
{
// Generous bound for things that happen on their own; only a broken build ever waits this long.
constexpr auto patience = std::chrono::seconds (20);

bool waitUntil (const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return condition();
}

std::vector<std::string> netLogLines()
{
    std::vector<std::string> lines;
    std::istringstream in (NetLog::getText().toStdString());
    for (std::string line; std::getline (in, line);)
        lines.push_back (line);
    return lines;
}

int countLines (const std::string& prefix)
{
    int n = 0;
    for (const auto& l : netLogLines())
        n += l.rfind (prefix, 0) == 0 ? 1 : 0;
    return n;
}

bool hasLine (const std::string& line)
{
    for (const auto& l : netLogLines())
        if (l == line)
            return true;
    return false;
}

std::vector<std::string> readLines (const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in (path);
    for (std::string line; std::getline (in, line);)
        lines.push_back (line);
    return lines;
}

bool contains (const std::string& text, const std::string& part) { return text.find (part) != std::string::npos; }

// Lines of the server's event log holding every part.
int countServerEvents (const qtest::SioTestServer& server, const std::vector<std::string>& parts)
{
    int n = 0;
    for (const auto& line : readLines (server.logFile))
    {
        bool all = true;
        for (const auto& p : parts)
            all = all && contains (line, p);
        n += all ? 1 : 0;
    }
    return n;
}

std::string base64 (const std::vector<uint8_t>& bytes)
{
    return juce::Base64::toBase64 (bytes.data(), bytes.size()).toStdString();
}

LoopChunk sineChunk (uint32_t senderId, uint32_t sampleRate, uint32_t frames, uint32_t channels = 2)
{
    LoopChunk c;
    c.senderId = senderId;
    c.sampleRate = sampleRate;
    c.channels = channels;
    c.numFrames = frames;
    c.samples.resize ((size_t) frames * channels);
    for (uint32_t i = 0; i < frames; ++i)
        for (uint32_t ch = 0; ch < channels; ++ch)
            c.samples[(size_t) i * channels + ch] = 0.5f * (float) std::sin (2.0 * M_PI * 440.0 * i / sampleRate + ch);
    return c;
}

double rms (const std::vector<float>& s)
{
    double sum = 0;
    for (const float x : s)
        sum += (double) x * x;
    return s.empty() ? 0.0 : std::sqrt (sum / (double) s.size());
}

std::string describe (const ControlChunk& c)
{
    std::ostringstream s;
    const auto list = [&] (const std::vector<int>& v)
    {
        s << "[";
        for (const int i : v)
            s << i << ",";
        s << "]";
    };
    s << "id=" << c.senderId << " type=" << (int) c.type << " bpm=" << c.bpm << " bpb=" << c.beatsPerBar
      << " rec=" << c.recordBars << " play=" << c.playLoops << " count=" << c.countInBeats
      << " remote=" << c.remoteDuringRecord << " order=";
    list (c.cyclicOrder);
    s << " offsets=";
    list (c.cyclicOffsets);
    s << " colourIds=";
    list (c.cyclicColourIds);
    s << " colours=";
    list (c.cyclicColourValues);
    s << " preset=" << c.cyclicPresetId << " chunkBars=" << c.cyclicChunkBars << " enabled=" << c.cyclicEnabled
      << " has=" << c.hasCyclicEnabled;
    return s.str();
}

// Everything a transport hands to its callbacks, recorded from the client's thread.
struct Seen
{
    std::mutex mutex;
    std::vector<LoopChunk> chunks, live;
    std::vector<ControlChunk> controls;
    std::vector<bool> connections;
    std::vector<NetEngine::PeerIdentity> peers;
    std::vector<PeerList> lists;

    void attach (Transport_SocketIO& t)
    {
        t.setOnChunk ([this] (const LoopChunk& c) { add ([&] { chunks.push_back (c); }); });
        t.setOnLiveChunk ([this] (const LoopChunk& c) { add ([&] { live.push_back (c); }); });
        t.setOnControl ([this] (const ControlChunk& c) { add ([&] { controls.push_back (c); }); });
        t.setOnConnection ([this] (bool up) { add ([&] { connections.push_back (up); }); });
        t.setOnPeer ([this] (uint32_t id, const std::string& n, const std::string& c)
                     { add ([&] { peers.push_back ({ id, n, c }); }); });
        t.setOnPeerList ([this] (const PeerList& l) { add ([&] { lists.push_back (l); }); });
    }

    template <typename F>
    auto read (F f)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return f();
    }

    void clear()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        chunks.clear();
        live.clear();
        controls.clear();
        peers.clear();
        lists.clear();
    }

private:
    void add (const std::function<void()>& f)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        f();
    }
};

bool listNames (const PeerList& list, uint32_t senderId)
{
    for (const auto& e : list)
        if (std::get<0> (e) == senderId)
            return true;
    return false;
}

class TransportServerTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { qtest::trustTestAuthority(); }

    void SetUp() override { NetLog::clear(); }

    void startServer (qtest::SioTestServer::Options o = {})
    {
        server = std::make_unique<qtest::SioTestServer> (o);
        ASSERT_TRUE (server->start()) << server->lastError;
    }

    // Connects a bare transport and waits until the server lists it in the room.
    void connect (Transport_SocketIO& t, Seen& seen, const std::string& room, uint32_t senderId)
    {
        seen.attach (t);
        t.setUseOpus (true);
        ASSERT_TRUE (t.connectToServer (server->url(), room, senderId, "cid-" + std::to_string (senderId),
                                        "nick-" + std::to_string (senderId)));
        ASSERT_TRUE (waitUntil ([&]
                                {
                                    return seen.read ([&]
                                                      {
                                                          for (const auto& l : seen.lists)
                                                              if (listNames (l, senderId))
                                                                  return true;
                                                          return false;
                                                      });
                                }))
            << "never listed in the room";
        ASSERT_TRUE (t.isConnected());
    }

    void inject (const std::string& room, const Value& events)
    {
        Value body = Value::object();
        body.set ("room", room);
        body.set ("events", events);
        std::string answer;
        ASSERT_EQ (server->request ("POST", "/test/inject", body.toDebugJson(), answer), 200) << answer;
    }

    static Value event (const std::string& name, std::vector<Value> args)
    {
        Value e = Value::object();
        e.set ("event", name);
        e.set ("args", Value::array (std::move (args)));
        return e;
    }

    static Value binaryArg (const std::vector<uint8_t>& bytes)
    {
        Value v = Value::object();
        v.set ("$binary", base64 (bytes));
        return v;
    }

    // Injects the events, then a marker, and returns the receive lines they produced once the transport has
    // handled them all, in the order they were written.
    std::vector<std::string> injectAndCollect (const std::string& room, Value events, const Transport_SocketIO& t)
    {
        NetLog::clear();
        events.push (event ("debug_ping", { Value::object().set ("room", "end-of-batch") }));
        inject (room, events);
        EXPECT_TRUE (waitUntil ([&] { return hasLine ("SocketIO: recv debug_ping room=end-of-batch") && t.decodersIdle(); }));
        std::vector<std::string> lines;
        for (const auto& l : netLogLines())
            if (l.rfind ("SocketIO: recv ", 0) == 0 && l != "SocketIO: recv debug_ping room=end-of-batch")
                lines.push_back (l);
        return lines;
    }

    // A fresh server with Ann (31) and Bob (32) in room "r", each through an engine of its own, both connected
    // and announced.
    void startAnnAndBob (NetEngine& a, NetEngine& b)
    {
        startServer();
        NetLog::clear();
        a.setTransport (std::make_unique<Transport_SocketIO>());
        b.setTransport (std::make_unique<Transport_SocketIO>());
        ASSERT_TRUE (a.startAsClient (server->url(), "r", 31, "cid-31", "Ann"));
        ASSERT_TRUE (b.startAsClient (server->url(), "r", 32, "cid-32", "Bob"));
        ASSERT_TRUE (waitUntil ([&] { return a.state.load() == NetEngine::Connected && b.state.load() == NetEngine::Connected; }));
        ASSERT_TRUE (waitUntil ([&] { return countServerEvents (*server, { "\"event\":\"join\"", "\"senderId\":31" }) == 1
                                             && countServerEvents (*server, { "\"event\":\"join\"", "\"senderId\":32" }) == 1; }));
    }

    std::unique_ptr<qtest::SioTestServer> server;
};

std::vector<uint8_t> opusPacketOf (const LoopChunk& pcm)
{
    OpusCodec codec;
    LoopChunk coded;
    EXPECT_TRUE (codec.encodeOpusChunk (pcm, coded, false));
    return ChunkPacket::pack (coded);
}

// A control with the defaults and what f sets: table rows name only the fields they are about.
ControlChunk make (const std::function<void (ControlChunk&)>& f)
{
    ControlChunk c;
    f (c);
    return c;
}
} // namespace

//==============================================================================
// Without a server.

TEST (TransportUnit, Base64PacketTextIsStrictAndBounded)
{
    struct Case
    {
        std::string text;
        bool ok;
        std::string bytes;
    };
    const Case cases[] = {
        { "", true, "" },
        { "QUJD", true, "ABC" },
        { "QUI=", true, "AB" },
        { "QQ==", true, "A" },
        { "QUJDRA==", true, "ABCD" },
        { "QUJ", false, "" },        // not whole groups
        { "Q===", false, "" },       // padding too early
        { "=QUJ", false, "" },
        { "QU@D", false, "" },       // outside the alphabet
        { "QUJD\nQUJD", false, "" },
        { std::string ("QUJD\0QUJD", 8), false, "" },
        { "QU-D", false, "" },       // URL-safe alphabet is not ours
    };
    for (const auto& c : cases)
    {
        std::vector<uint8_t> out;
        EXPECT_EQ (Transport_SocketIO::decodeBase64Packet (c.text, out), c.ok) << c.text;
        if (c.ok)
            EXPECT_EQ (std::string (out.begin(), out.end()), c.bytes) << c.text;
    }

    // No valid packet needs more text than this; a longer text is refused before anything is decoded.
    std::vector<uint8_t> out;
    const std::string tooLong ((size_t) Transport_SocketIO::maxBase64Chars + 4, 'A');
    EXPECT_FALSE (Transport_SocketIO::decodeBase64Packet (tooLong, out));
    EXPECT_EQ (out.capacity(), 0u);
    EXPECT_EQ (Transport_SocketIO::maxBase64Chars % 4, 0u);
    EXPECT_GE (Transport_SocketIO::maxBase64Chars / 4 * 3, Transport_SocketIO::maxPacketBytes);
}

TEST (TransportUnit, UrlsInLogLinesLoseCredentialsAndQuery)
{
    const std::pair<std::string, std::string> cases[] = {
        { "wss://host.example:3443/", "wss://host.example:3443/" },
        { "wss://user:secret@host.example:3443/", "wss://host.example:3443/" },
        { "https://user@host.example/path?token=abc#frag", "https://host.example/path" },
        { "wss://host.example?token=abc", "wss://host.example" },
        { "wss://u:p?x@host.example/", "wss://host.example/" },
        { "wss://u:p@h:1/?q=1@x", "wss://h:1/" },
        { "host.example:3000", "host.example:3000" },
    };
    for (const auto& [url, shown] : cases)
        EXPECT_EQ (Transport_SocketIO::urlForLog (url), shown) << url;

    NetLog::clear();
    Transport_SocketIO t;
    EXPECT_FALSE (t.connectToServer ("wss://player:hunter2@127.0.0.1:1/?key=private", "r", 1, "", ""));
    EXPECT_TRUE (hasLine ("SocketIO: connect url=wss://127.0.0.1:1/"));
    EXPECT_FALSE (contains (NetLog::getText().toStdString(), "hunter2"));
    EXPECT_FALSE (contains (NetLog::getText().toStdString(), "private"));
}

TEST (TransportUnit, EverySendFailsWhileNotConnected)
{
    NetLog::clear();
    Transport_SocketIO t;
    t.setUseOpus (true);
    EXPECT_FALSE (t.startServer (3000, "r"));
    EXPECT_FALSE (t.sendChunk (sineChunk (1, 48000, 960)));
    EXPECT_FALSE (t.sendLiveChunk (sineChunk (1, 48000, 960)));
    EXPECT_FALSE (t.sendControl (ControlChunk {}));
    EXPECT_FALSE (t.sendPeerUpdate (1, "n", "c"));
    const std::vector<std::string> expected {
        "SocketIO: sendChunk skipped (not connected)",
        "SocketIO: sendLiveChunk skipped (not connected)",
        "SocketIO: sendControl skipped (not connected)",
    };
    EXPECT_EQ (netLogLines(), expected);
    t.stop();
    t.stop();
}

//==============================================================================
// Against the server.

TEST_F (TransportServerTest, TwoPlayersJoinExchangeChunksControlsAndNamesThenLeave)
{
    startServer();
    constexpr uint32_t idA = 3000000000u, idB = 22;
    NetEngine a, b;
    a.setTransport (std::make_unique<Transport_SocketIO>());
    b.setTransport (std::make_unique<Transport_SocketIO>());
    ASSERT_TRUE (a.startAsClient (server->url(), "t", idA, "cid-a", "Anna"));
    // Whatever the scheme says, the connection is TLS.
    ASSERT_TRUE (b.startAsClient ("http://127.0.0.1:" + std::to_string (server->getPort()) + "/", "t", idB, "cid-b", "Ben"));

    // Both in the room: each sees the other in a peer list.
    bool aSeesB = false, bSeesA = false;
    ASSERT_TRUE (waitUntil ([&]
                            {
                                PeerList l;
                                while (a.tryPopPeerList (l))
                                    aSeesB = aSeesB || listNames (l, idB);
                                while (b.tryPopPeerList (l))
                                    bSeesA = bSeesA || listNames (l, idA);
                                return aSeesB && bSeesA;
                            }));
    EXPECT_EQ (a.state.load(), NetEngine::Connected);
    EXPECT_EQ (b.state.load(), NetEngine::Connected);
    // The server writes its event log asynchronously: wait for the join line before counting it.
    const auto joinsOfA = [&] {
        return countServerEvents (*server, { "\"event\":\"join\"", "\"senderId\":-1294967296", "\"clientId\":\"cid-a\"",
                                             "\"nickname\":\"Anna\"" });
    };
    waitUntil ([&] { return joinsOfA() >= 1; });
    EXPECT_EQ (joinsOfA(), 1);

    // A start comes back to its sender and reaches the other player.
    ControlChunk start;
    start.senderId = idA;
    a.submitLocalControl (ControlChunk (start));
    ControlChunk atA, atB;
    ASSERT_TRUE (waitUntil ([&] { return a.tryPopRemoteControl (atA); }));
    ASSERT_TRUE (waitUntil ([&] { return b.tryPopRemoteControl (atB); }));
    EXPECT_EQ (describe (atA), describe (start));
    EXPECT_EQ (describe (atB), describe (start));

    // A one-bar loop part travels Opus-coded.
    LoopChunk part = sineChunk (idA, 48000, 96000);
    part.loopId = 1;
    part.part = 0;
    part.partCount = 4;
    part.slot = 2;
    part.startSample = 12345;
    const double sentRms = rms (part.samples);
    a.submitLocalChunk (std::move (part));
    LoopChunk got;
    ASSERT_TRUE (waitUntil ([&] { return b.tryPopRemoteChunk (got); }));
    EXPECT_EQ (got.room, "t");
    EXPECT_EQ (got.senderId, idA);
    EXPECT_EQ (got.codec, (uint32_t) LoopChunkCodec::Opus);
    EXPECT_EQ (got.sampleRate, 48000u);
    EXPECT_EQ (got.channels, 2u);
    EXPECT_EQ (got.numFrames, 96000u);
    EXPECT_EQ (got.samples.size(), 192000u);
    EXPECT_EQ (got.loopId, 1u);
    EXPECT_EQ (got.partCount, 4u);
    EXPECT_EQ (got.slot, 2u);
    EXPECT_EQ (got.startSample, 12345u);
    EXPECT_NEAR (rms (got.samples), sentRms, 0.2 * sentRms);
    EXPECT_TRUE (hasLine ("SocketIO: send loop_chunk senderId=-1294967296 part=0 codec=opus"));
    EXPECT_TRUE (hasLine ("SocketIO: recv loop_chunk codec=opus"));
    auto* transportB = dynamic_cast<Transport_SocketIO*> (b.getTransport());
    ASSERT_NE (transportB, nullptr);
    EXPECT_TRUE (transportB->hasOpusDecoder (idA, false));

    // A live frame at 44.1 kHz goes out converted to 48 kHz.
    LoopChunk frame = sineChunk (idA, 44100, 1920);
    frame.startSample = 44100;
    a.submitLocalLiveChunk (std::move (frame));
    LoopChunk liveGot;
    ASSERT_TRUE (waitUntil ([&] { return b.tryPopRemoteLiveChunk (liveGot); }));
    EXPECT_EQ (liveGot.codec, (uint32_t) LoopChunkCodec::Opus);
    EXPECT_EQ (liveGot.sampleRate, 48000u);
    EXPECT_EQ (liveGot.numFrames, 2090u);
    EXPECT_EQ (liveGot.startSample, 48000u);
    EXPECT_TRUE (hasLine ("SocketIO: recv live_chunk codec=opus"));

    // A new nickname reaches the other player as a peer identity.
    a.submitPeerUpdate (idA, "Anna the Second", "cid-a");
    bool renamed = false;
    ASSERT_TRUE (waitUntil ([&]
                            {
                                NetEngine::PeerIdentity p;
                                while (b.tryPopPeerIdentity (p))
                                    renamed = renamed || (p.senderId == idA && p.nickname == "Anna the Second" && p.clientId == "cid-a");
                                return renamed;
                            }));

    // Leaving is announced before the connection closes; the others forget the player's decoders.
    a.stop();
    EXPECT_EQ (a.state.load(), NetEngine::Disconnected);
    ASSERT_TRUE (waitUntil ([&]
                            {
                                return countServerEvents (*server, { "\"event\":\"leave\"", "\"reason\":\"leave\"",
                                                                     "\"senderId\":-1294967296" })
                                       == 1;
                            }));
    ASSERT_TRUE (waitUntil ([&] { return ! transportB->hasOpusDecoder (idA, false); }));
    EXPECT_FALSE (transportB->hasOpusDecoder (idA, true));
    b.stop();
}

TEST_F (TransportServerTest, UntrustedExpiredMisnamedOrPlainServersFailPlainly)
{
    struct Case
    {
        const char* cert; // empty: a server without TLS
        const char* host;
    };
    const Case cases[] = {
        { "rogue", "127.0.0.1" },     // signed by an authority nobody trusts
        { "wronghost", "127.0.0.1" }, // valid, for another name
        { "wronghost", "localhost" },
        { "expired", "localhost" },
        { "", "127.0.0.1" },          // no TLS at all: no fall-back to plain
    };
    for (const auto& c : cases)
    {
        const std::string what = std::string (c.cert) + " via " + c.host;
        qtest::SioTestServer::Options o;
        o.certName = c.cert;
        startServer (o);
        NetLog::clear();
        Seen seen;
        Transport_SocketIO t;
        seen.attach (t);
        ASSERT_TRUE (t.connectToServer (server->url (c.host), "x", 5, "c", "n")) << what;
        ASSERT_TRUE (waitUntil ([] { return countLines ("SocketIO: RECONNECT attempt=2 ") == 1; })) << what;
        EXPECT_EQ (countLines ("ENGINE.IO OPEN"), 0) << what;
        EXPECT_FALSE (t.isConnected()) << what;
        EXPECT_FALSE (t.sendControl (ControlChunk {})) << what;
        EXPECT_TRUE (hasLine ("SocketIO: sendControl skipped (not connected)")) << what;
        t.stop();
        EXPECT_TRUE (seen.read ([&] { return seen.connections.empty(); })) << what;
        EXPECT_EQ (countServerEvents (*server, { "\"event\":\"connect\"" }), 0) << what;
        EXPECT_EQ (countServerEvents (*server, { "\"event\":\"join\"" }), 0) << what;
    }
}

TEST_F (TransportServerTest, RestartedServerIsReachedAgainAndJoinedAgain)
{
    startServer();
    NetEngine a;
    a.setTransport (std::make_unique<Transport_SocketIO>());
    ASSERT_TRUE (a.startAsClient (server->url(), "r", 31, "cid", "Rita"));
    ASSERT_TRUE (waitUntil ([&] { return a.state.load() == NetEngine::Connected; }));
    ASSERT_TRUE (waitUntil ([&] { return countServerEvents (*server, { "\"event\":\"join\"", "\"senderId\":31" }) == 1; }));

    server->kill();
    ASSERT_TRUE (waitUntil ([] { return countLines ("SocketIO: RECONNECT attempt=") >= 2; }));
    // While the client retries, the engine knows the link is down and sends fail.
    ASSERT_TRUE (waitUntil ([&] { return a.state.load() != NetEngine::Connected; }));
    a.submitLocalControl (ControlChunk {});
    ASSERT_TRUE (waitUntil ([] { return hasLine ("SocketIO: sendControl skipped (not connected)"); }));
    EXPECT_FALSE (hasLine ("SocketIO: sendControl type=start"));

    ASSERT_TRUE (server->start()) << server->lastError;
    ASSERT_TRUE (waitUntil ([&] { return a.state.load() == NetEngine::Connected; }));
    EXPECT_EQ (countLines ("ENGINE.IO OPEN"), 2);
    ASSERT_TRUE (waitUntil ([&] { return countServerEvents (*server, { "\"event\":\"join\"", "\"senderId\":31" }) == 2; }));

    // In the room again: a start comes back.
    ControlChunk start;
    start.senderId = 31;
    a.submitLocalControl (std::move (start));
    ControlChunk back;
    ASSERT_TRUE (waitUntil ([&] { return a.tryPopRemoteControl (back); }));
    EXPECT_EQ (back.senderId, 31u);
    a.stop();
}

TEST_F (TransportServerTest, HostileEventsAreRefusedWithTheirLinesAndDeliverNothing)
{
    startServer();
    Transport_SocketIO t;
    Seen seen;
    connect (t, seen, "h", 9);
    seen.clear();

    const auto b64 = [] (const std::vector<uint8_t>& bytes) { return Value (base64 (bytes)); };
    std::vector<uint8_t> badMagic (64, 0);
    std::vector<uint8_t> version9 = ChunkPacket::pack (sineChunk (1, 48000, 4));
    version9[4] = 9;
    std::vector<uint8_t> oddPcm (66, 0);
    oddPcm[0] = 0x50, oddPcm[1] = 0x4F, oddPcm[2] = 0x4F, oddPcm[3] = 0x4C, oddPcm[4] = 5;
    LoopChunk opusShort;
    opusShort.codec = 1;
    opusShort.opusFrameMs = 20;
    opusShort.opusPacketSizes = { 1000 };
    opusShort.opusBytes.assign (10, 1);
    std::vector<uint8_t> opusOverrun = ChunkPacket::pack (opusShort);
    opusOverrun.resize (64 + 2 + 10);
    opusOverrun[60] = 0xe8, opusOverrun[61] = 0x03; // announces 1000 bytes, holds 10
    LoopChunk garbage;
    garbage.sampleRate = 48000;
    garbage.numFrames = 960;
    garbage.codec = 1;
    garbage.opusFrameMs = 20;
    garbage.opusPacketSizes = { 2 };
    garbage.opusBytes = { 0xff, 0x00 }; // a code-3 packet of zero frames
    LoopChunk badFrameMs = garbage;
    badFrameMs.opusFrameMs = 7;
    std::vector<uint8_t> wrongRate = opusPacketOf (sineChunk (1, 48000, 960));
    wrongRate[16] = 0x44, wrongRate[17] = 0xac, wrongRate[18] = 0, wrongRate[19] = 0; // 44100
    Value manyOrder = Value::array();
    for (int i = 0; i < 2000; ++i)
        manyOrder.push (i);
    Value tooManyPeers = Value::array();
    for (int i = 0; i < 1100; ++i)
        tooManyPeers.push (Value::object().set ("senderId", i + 1));
    const std::string hugeNick (5000, 'N');
    LoopChunk good = sineChunk (77, 48000, 8);

    struct Case
    {
        Value event;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        { event ("loop_chunk_b64", {}), { "SocketIO: recv loop_chunk (null msg)" } },
        { event ("loop_chunk_b64", { 42 }), { "SocketIO: recv loop_chunk non-string flag=0" } },
        { event ("loop_chunk_b64", { Value::object().set ("a", 1) }), { "SocketIO: recv loop_chunk non-string flag=5" } },
        { event ("live_chunk_b64", { Value::array ({ 1 }) }), { "SocketIO: recv live_chunk non-string flag=4" } },
        { event ("loop_chunk_b64", { "@@@@" }), { "SocketIO: recv loop_chunk decode failed" } },
        { event ("loop_chunk_b64", { "QUJ" }), { "SocketIO: recv loop_chunk decode failed" } },
        { event ("live_chunk_b64", { "Q===" }), { "SocketIO: recv live_chunk decode failed" } },
        { event ("loop_chunk_b64", { "QUJD" }), { "SocketIO: recv loop_chunk unpack failed" } },
        { event ("loop_chunk_b64", { b64 (badMagic) }), { "SocketIO: recv loop_chunk unpack failed" } },
        { event ("loop_chunk_b64", { b64 (version9) }), { "SocketIO: recv loop_chunk unpack failed" } },
        { event ("loop_chunk_b64", { b64 (oddPcm) }), { "SocketIO: recv loop_chunk unpack failed" } },
        { event ("live_chunk_b64", { b64 (opusOverrun) }), { "SocketIO: recv live_chunk unpack failed" } },
        { event ("loop_chunk_b64", { b64 (ChunkPacket::pack (garbage)) }),
          { "SocketIO: recv loop_chunk codec=opus", "SocketIO: recv loop_chunk opus decode failed" } },
        { event ("loop_chunk_b64", { b64 (ChunkPacket::pack (badFrameMs)) }),
          { "SocketIO: recv loop_chunk codec=opus", "SocketIO: recv loop_chunk opus decode failed" } },
        { event ("loop_chunk", { "text" }), { "SocketIO: recv loop_chunk non-binary flag=2" } },
        { event ("live_chunk", {}), { "SocketIO: recv live_chunk (null msg)" } },
        { event ("live_chunk", { binaryArg ({ 0, 1, 2 }) }), { "SocketIO: recv live_chunk unpack failed" } },
        { event ("live_chunk", { binaryArg (wrongRate) }),
          { "SocketIO: recv live_chunk codec=opus", "SocketIO: recv live_chunk opus decode failed" } },
        { event ("control_chunk", {}), { "SocketIO: recv control_chunk (null msg)" } },
        { event ("control_chunk", { "start" }), { "SocketIO: recv control_chunk non-object flag=2" } },
        { event ("control_chunk", { nullptr }), { "SocketIO: recv control_chunk non-object flag=7" } },
        { event ("control_chunk", { Value::object().set ("type", "settings").set ("cyclicOrder", manyOrder) }),
          { "SocketIO: recv control_chunk refused (too large)" } },
        { event ("peer_identity", { "x" }), {} },
        { event ("peer_identity", { Value::object().set ("senderId", "abc") }), {} },
        { event ("peer_identity", { Value::object().set ("senderId", 5).set ("nickname", hugeNick) }),
          { "SocketIO: recv peer_identity refused (oversized field)" } },
        { event ("peer_identity", { Value::object().set ("senderId", 5).set ("clientId", hugeNick) }),
          { "SocketIO: recv peer_identity refused (oversized field)" } },
        { event ("peer_list", { Value::object().set ("senderId", 5) }), {} },
        { event ("peer_list", { Value::array ({ Value::object().set ("a", 1), 5, "x", Value::object().set ("senderId", 0) }) }), {} },
        { event ("peer_list", { Value::array ({ Value::object().set ("senderId", 6).set ("nickname", hugeNick),
                                                Value::object().set ("senderId", 7).set ("nickname", "ok") }) }),
          { "SocketIO: recv peer_list skipped 1 oversized entries" } },
        { event ("peer_list", { tooManyPeers }), { "SocketIO: recv peer_list refused (entries=1100)" } },
        { event ("debug_ping", { Value::object().set ("room", std::string (300, 'R')) }),
          { "SocketIO: recv debug_ping room=" + std::string (128, 'R') + "..." } },
        { event ("debug_ping", {}), { "SocketIO: recv debug_ping" } },
        { event ("debug_ping", { Value::object().set ("room", nullptr) }), { "SocketIO: recv debug_ping" } },
        { event ("loop_chunk_notice", { Value::object().set ("bytes", 77) }), { "SocketIO: recv loop_chunk_notice bytes=77" } },
        { event ("loop_chunk_notice", { "y" }), { "SocketIO: recv loop_chunk_notice" } },
        { event ("binary_test", {}), { "SocketIO: recv binary_test (null msg)" } },
        { event ("binary_test", { binaryArg ({ 0, 1, 2 }) }), { "SocketIO: recv binary_test flag=3 bytes=3" } },
        { event ("binary_test", { true }), { "SocketIO: recv binary_test flag=6" } },
        // After all of that, a good chunk still arrives.
        { event ("loop_chunk_b64", { b64 (ChunkPacket::pack (good)) }), { "SocketIO: recv loop_chunk codec=pcm" } },
    };

    Value events = Value::array();
    std::vector<std::string> expected;
    for (const auto& c : cases)
    {
        events.push (c.event);
        expected.insert (expected.end(), c.lines.begin(), c.lines.end());
    }
    // Chunks are decoded on a thread per kind: the lines of each thread keep their order.
    const auto bySource = [] (const std::vector<std::string>& lines)
    {
        std::map<std::string, std::vector<std::string>> out;
        for (const auto& l : lines)
        {
            const bool decoding = contains (l, " decode failed") || contains (l, " unpack failed") || contains (l, " codec=");
            const bool live = contains (l, "recv live_chunk");
            out[decoding ? (live ? "live decoding" : "loop decoding") : "receiving"].push_back (l);
        }
        return out;
    };
    EXPECT_EQ (bySource (injectAndCollect ("h", events, t)), bySource (expected));

    seen.read ([&]
               {
                   EXPECT_EQ (seen.chunks.size(), 1u);
                   if (! seen.chunks.empty())
                   {
                       EXPECT_EQ (seen.chunks[0].samples, good.samples);
                       EXPECT_EQ (seen.chunks[0].room, "h");
                   }
                   EXPECT_TRUE (seen.live.empty());
                   EXPECT_TRUE (seen.controls.empty());
                   EXPECT_TRUE (seen.peers.empty());
                   // Junk lists still say who is there: nobody valid, then the one valid entry.
                   EXPECT_EQ (seen.lists, (std::vector<PeerList> { {}, { { 7u, "ok", "" } } }));
                   return 0;
               });
    EXPECT_TRUE (t.isConnected());
    t.stop();
}

TEST_F (TransportServerTest, IncomingControlsReadTypesByNumberAndWordAndColourPairs)
{
    startServer();
    Transport_SocketIO t;
    Seen seen;
    connect (t, seen, "c", 9);

    struct Case
    {
        Value object;
        ControlChunk expected;
    };
    const std::vector<Case> cases = {
        { Value::object().set ("senderId", 7).set ("type", "start"), make ([] (auto& c) { c.senderId = 7; }) },
        { Value::object().set ("senderId", -1294967296LL).set ("type", 1), make ([] (auto& c) { c.senderId = 3000000000u; }) },
        { Value::object().set ("type", 2), make ([] (auto& c) { c.type = 2; }) },
        { Value::object().set ("type", "stop"), make ([] (auto& c) { c.type = 2; }) },
        { Value::object().set ("type", "STOP"), make ([] (auto&) {}) },
        { Value::object().set ("type", 9), make ([] (auto&) {}) },
        { Value::object().set ("type", true), make ([] (auto&) {}) },
        { Value::object().set ("senderId", "12").set ("type", "start"), make ([] (auto&) {}) },
        { Value::object().set ("type", "settings"), make ([] (auto& c) { c.type = 3; }) },
        { Value::object().set ("type", 3).set ("bpm", 100), make ([] (auto& c) { c.type = 3; c.bpm = 100.0; }) },
        // Settings keys of a start mean nothing.
        { Value::object().set ("type", "start").set ("bpm", 200).set ("cyclicEnabled", true), make ([] (auto&) {}) },
        { Value::object()
              .set ("type", "settings")
              .set ("senderId", 5)
              .set ("bpm", 97.5)
              .set ("beatsPerBar", 3)
              .set ("recordBars", 2)
              .set ("playLoops", 4)
              .set ("countInBeats", 8)
              .set ("remoteDuringRecord", false)
              .set ("cyclicOrder", Value::array ({ 3, nullptr, 1 }))
              .set ("cyclicOffsets", Value::array ({ 0, 4 }))
              .set ("cyclicColourIds", Value::array ({ 1, 2, 3 }))
              .set ("cyclicColourValues", Value::array ({ 4278255360LL, nullptr }))
              .set ("cyclicPresetId", "p1")
              .set ("cyclicChunkBars", 2)
              .set ("cyclicEnabled", true),
          make ([] (auto& c)
                {
                    c.type = 3;
                    c.senderId = 5;
                    c.bpm = 97.5;
                    c.beatsPerBar = 3;
                    c.recordBars = 2;
                    c.playLoops = 4;
                    c.countInBeats = 8;
                    c.remoteDuringRecord = false;
                    c.cyclicOrder = { 3, 1 };
                    c.cyclicOffsets = { 0, 4 };
                    c.cyclicColourIds = { 1 };
                    c.cyclicColourValues = { -16711936 };
                    c.cyclicPresetId = "p1";
                    c.cyclicChunkBars = 2;
                    c.cyclicEnabled = true;
                    c.hasCyclicEnabled = true;
                }) },
        // Wrong kinds read as 0 or false; null keeps the default.
        { Value::object()
              .set ("type", "settings")
              .set ("bpm", "fast")
              .set ("beatsPerBar", "4")
              .set ("recordBars", 2.5)
              .set ("remoteDuringRecord", nullptr)
              .set ("cyclicOrder", "1,2")
              .set ("cyclicColourIds", Value::array ({ 1 }))
              .set ("cyclicPresetId", 5)
              .set ("cyclicChunkBars", nullptr)
              .set ("cyclicEnabled", 0),
          make ([] (auto& c)
                {
                    c.type = 3;
                    c.bpm = 0.0;
                    c.beatsPerBar = 0;
                    c.recordBars = 0;
                    c.hasCyclicEnabled = true;
                }) },
        { Value::object().set ("type", "settings").set ("remoteDuringRecord", "yes").set ("cyclicEnabled", nullptr),
          make ([] (auto& c) { c.type = 3; c.remoteDuringRecord = false; }) },
    };

    seen.clear();
    Value events = Value::array();
    for (const auto& c : cases)
        events.push (event ("control_chunk", { c.object }));
    const auto lines = injectAndCollect ("c", events, t);
    ASSERT_EQ (lines.size(), cases.size());
    const auto controls = seen.read ([&] { return seen.controls; });
    ASSERT_EQ (controls.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i)
    {
        EXPECT_EQ (describe (controls[i]), describe (cases[i].expected)) << cases[i].object.toDebugJson();
        EXPECT_EQ (lines[i], "SocketIO: recv control_chunk type=" + std::to_string ((int) cases[i].expected.type));
    }
    t.stop();
}

TEST_F (TransportServerTest, OutgoingControlsHaveTheirKeysAndComeBackWhole)
{
    startServer();
    Transport_SocketIO t;
    Seen seen;
    connect (t, seen, "o", 9);

    // A plain client in the room sees what the transport sends.
    quillmere::sio::Client observer;
    std::mutex m;
    std::vector<Value> relayed, chunkTexts;
    auto socket = observer.socket ("/");
    socket->on ("control_chunk", [&] (const std::string&, const std::vector<Value>& args)
                { std::lock_guard<std::mutex> l (m); relayed.push_back (args.empty() ? Value() : args[0]); });
    socket->on ("loop_chunk_b64", [&] (const std::string&, const std::vector<Value>& args)
                { std::lock_guard<std::mutex> l (m); chunkTexts.push_back (args.empty() ? Value() : args[0]); });
    observer.setOpenListener ([&]
                              {
                                  socket->emit ("join", { Value::object().set ("room", "o").set ("senderId", 50).set ("clientId", "").set ("nickname", "") });
                              });
    ASSERT_TRUE (observer.connect (server->url()));
    ASSERT_TRUE (waitUntil ([&] { return seen.read ([&] { return ! seen.lists.empty() && listNames (seen.lists.back(), 50); }); }));
    seen.clear();

    struct Case
    {
        ControlChunk control;
        std::string json; // as relayed by the server
    };
    const std::vector<Case> cases = {
        { make ([] (auto& c) { c.senderId = 3000000000u; }), R"({"senderId":-1294967296,"type":"start"})" },
        { make ([] (auto& c) { c.senderId = 1; c.type = 9; }), R"({"senderId":1,"type":"start"})" },
        { make ([] (auto& c) { c.senderId = 1; c.type = 2; c.bpm = 99; }), R"({"senderId":1,"type":"stop"})" },
        { make ([] (auto& c)
                {
                    c.senderId = 1;
                    c.type = 3;
                    c.bpm = 97.5;
                    c.beatsPerBar = 3;
                    c.recordBars = 2;
                    c.countInBeats = 4;
                    c.cyclicColourIds = { 1, 2 };
                    c.cyclicColourValues = { 5 };
                }),
          R"({"senderId":1,"type":"settings","bpm":97.5,"beatsPerBar":3,"recordBars":2,"playLoops":0,"countInBeats":4,"remoteDuringRecord":true,"cyclicChunkBars":1,"cyclicEnabled":false})" },
        { make ([] (auto& c)
                {
                    c.senderId = 2;
                    c.type = 3;
                    c.bpm = 140.25;
                    c.playLoops = 2;
                    c.remoteDuringRecord = false;
                    c.cyclicOrder = { 2, 1 };
                    c.cyclicOffsets = { 0, 8 };
                    c.cyclicColourIds = { 2, 1 };
                    c.cyclicColourValues = { (int) 0xff00ff00u, 0x00102030 };
                    c.cyclicPresetId = "blues";
                    c.cyclicChunkBars = 4;
                    c.cyclicEnabled = true;
                }),
          R"({"senderId":2,"type":"settings","bpm":140.25,"beatsPerBar":4,"recordBars":1,"playLoops":2,"countInBeats":0,"remoteDuringRecord":false,"cyclicOrder":[2,1],"cyclicOffsets":[0,8],"cyclicColourIds":[2,1],"cyclicColourValues":[-16711936,1056816],"cyclicPresetId":"blues","cyclicChunkBars":4,"cyclicEnabled":true})" },
    };
    for (const auto& c : cases)
        ASSERT_TRUE (t.sendControl (c.control));
    ASSERT_TRUE (waitUntil ([&] { std::lock_guard<std::mutex> l (m); return relayed.size() == cases.size(); }));
    ASSERT_TRUE (waitUntil ([&] { return seen.read ([&] { return seen.controls.size() == cases.size(); }); }));
    for (size_t i = 0; i < cases.size(); ++i)
    {
        std::lock_guard<std::mutex> l (m);
        EXPECT_EQ (relayed[i].toDebugJson(), cases[i].json);
        // The sender receives its own control back, read as it was meant.
        ControlChunk meant = cases[i].control;
        if (meant.type != 2 && meant.type != 3)
            meant.type = 1;
        if (meant.type != 3)
        {
            const uint32_t id = meant.senderId;
            meant = ControlChunk {};
            meant.type = cases[i].control.type == 2 ? 2 : 1;
            meant.senderId = id;
        }
        else
        {
            meant.hasCyclicEnabled = true;
            if (meant.cyclicColourIds.size() != meant.cyclicColourValues.size())
                meant.cyclicColourIds.clear(), meant.cyclicColourValues.clear();
        }
        EXPECT_EQ (describe (seen.read ([&] { return seen.controls[i]; })), describe (meant)) << cases[i].json;
    }
    EXPECT_TRUE (hasLine ("SocketIO: sendControl type=settings"));

    // A chunk that cannot be Opus-coded goes out as PCM with a line saying so.
    LoopChunk quad = sineChunk (9, 48000, 16, 4);
    ASSERT_TRUE (t.sendChunk (quad));
    EXPECT_TRUE (hasLine ("SocketIO: send loop_chunk opus disabled (sr=48000 ch=4)"));
    LoopChunk empty;
    empty.senderId = 9;
    empty.sampleRate = 48000;
    ASSERT_TRUE (t.sendChunk (empty));
    ASSERT_TRUE (waitUntil ([&] { std::lock_guard<std::mutex> l (m); return chunkTexts.size() == 2; }));
    {
        std::lock_guard<std::mutex> l (m);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE (Transport_SocketIO::decodeBase64Packet (chunkTexts[0].asString(), bytes));
        LoopChunk back;
        ASSERT_TRUE (Transport_SocketIO::unpack (bytes, back));
        EXPECT_EQ (back.codec, 0u);
        EXPECT_EQ (back.channels, 4u);
        EXPECT_EQ (back.samples, quad.samples);
        ASSERT_TRUE (Transport_SocketIO::decodeBase64Packet (chunkTexts[1].asString(), bytes));
        EXPECT_EQ (bytes.size(), 64u);
    }
    observer.syncClose();
    observer.clearConnectionListeners();
    t.stop();
}

TEST_F (TransportServerTest, PeerSenderIdsAsStringDoubleAndInteger)
{
    startServer();
    Transport_SocketIO t;
    Seen seen;
    connect (t, seen, "p", 9);
    seen.clear();

    struct Case
    {
        Value id;        // null: key missing
        uint32_t expect; // 0: nothing delivered
    };
    const std::vector<Case> cases = {
        { "42", 42 },
        { "  42abc", 42 },
        { "abc", 0 },
        { "", 0 },
        { "99999999999999999999999", 0 }, // beyond 64 bits
        { "3000000000", 3000000000u },
        { 42.9, 42 },
        { 1e300, 0 },
        { 42, 42 },
        { -1, 4294967295u },
        { 3000000000LL, 3000000000u },
        { -1294967296LL, 3000000000u },
        { 4294967296LL, 0 },              // its low 32 bits are 0
        { 4294967301LL, 5 },
        { 0, 0 },
        { true, 0 },
        { Value::array ({ 1 }), 0 },
        { Value(), 0 },
    };
    Value events = Value::array();
    Value list = Value::array();
    std::vector<uint32_t> expected;
    for (const auto& c : cases)
    {
        Value peer = Value::object();
        if (! c.id.isNull())
            peer.set ("senderId", c.id);
        peer.set ("nickname", "n").set ("clientId", 5); // a client id of another kind reads as empty
        events.push (event ("peer_identity", { peer }));
        list.push (peer);
        if (c.expect != 0)
            expected.push_back (c.expect);
    }
    events.push (event ("peer_list", { list }));
    events.push (event ("peer_list", { Value::array() }));
    injectAndCollect ("p", events, t);

    seen.read ([&]
               {
                   std::vector<uint32_t> ids;
                   for (const auto& p : seen.peers)
                   {
                       ids.push_back (p.senderId);
                       EXPECT_EQ (p.nickname, "n");
                       EXPECT_EQ (p.clientId, "");
                   }
                   EXPECT_EQ (ids, expected);
                   EXPECT_EQ (seen.lists.size(), 2u);
                   if (seen.lists.size() == 2)
                   {
                       std::vector<uint32_t> listed;
                       for (const auto& e : seen.lists[0])
                           listed.push_back (std::get<0> (e));
                       EXPECT_EQ (listed, expected);
                       EXPECT_TRUE (seen.lists[1].empty());
                   }
                   return 0;
               });
    t.stop();
}

TEST_F (TransportServerTest, DepartedSendersLoseTheirDecoders)
{
    startServer();
    Transport_SocketIO t;
    Seen seen;
    connect (t, seen, "d", 9);

    const auto peers = [] (std::vector<int> ids)
    {
        Value list = Value::array();
        for (const int id : ids)
            list.push (Value::object().set ("senderId", id));
        return list;
    };
    Value events = Value::array();
    for (const uint32_t sender : { 77u, 78u })
    {
        LoopChunk pcm = sineChunk (sender, 48000, 960);
        events.push (event ("loop_chunk_b64", { Value (base64 (opusPacketOf (pcm))) }));
        events.push (event ("live_chunk", { binaryArg (opusPacketOf (pcm)) }));
    }
    injectAndCollect ("d", events, t);
    EXPECT_EQ (seen.read ([&] { return seen.chunks.size() + seen.live.size(); }), 4u);
    for (const uint32_t sender : { 77u, 78u })
        for (const bool live : { false, true })
            EXPECT_TRUE (t.hasOpusDecoder (sender, live)) << sender << live;

    injectAndCollect ("d", Value::array ({ event ("peer_list", { peers ({ 9, 78 }) }) }), t);
    EXPECT_FALSE (t.hasOpusDecoder (77, false));
    EXPECT_FALSE (t.hasOpusDecoder (77, true));
    EXPECT_TRUE (t.hasOpusDecoder (78, false));
    EXPECT_TRUE (t.hasOpusDecoder (78, true));

    injectAndCollect ("d", Value::array ({ event ("peer_list", { peers ({ 9 }) }) }), t);
    EXPECT_FALSE (t.hasOpusDecoder (78, false));
    EXPECT_FALSE (t.hasOpusDecoder (78, true));
    t.stop();
}

TEST_F (TransportServerTest, MessageAboveTheServersLimitIsRefusedAndTheLinkStays)
{
    qtest::SioTestServer::Options o;
    o.maxPayload = 20000;
    startServer (o);
    Transport_SocketIO t;
    Seen seen;
    connect (t, seen, "big", 9);
    t.setUseOpus (false);
    seen.clear();

    EXPECT_FALSE (t.sendChunk (sineChunk (9, 48000, 9600)));
    EXPECT_FALSE (t.sendLiveChunk (sineChunk (9, 48000, 9600)));
    bool refused = false;
    for (const auto& l : netLogLines())
        refused = refused || (l.rfind ("SocketIO: send loop_chunk refused (", 0) == 0 && contains (l, "bytes above the server's limit of 20000)"));
    EXPECT_TRUE (refused);
    EXPECT_EQ (countLines ("SocketIO: send live_chunk refused ("), 1);
    EXPECT_EQ (countLines ("SocketIO: send loop_chunk senderId="), 0);

    // The link was never dropped: a small chunk and a control still go.
    EXPECT_TRUE (t.sendChunk (sineChunk (9, 48000, 96)));
    ControlChunk start;
    start.senderId = 9;
    ASSERT_TRUE (t.sendControl (start));
    ASSERT_TRUE (waitUntil ([&] { return seen.read ([&] { return seen.controls.size() == 1; }); }));
    EXPECT_TRUE (t.isConnected());
    EXPECT_EQ (countLines ("SocketIO: RECONNECT"), 0);
    EXPECT_TRUE (seen.read ([&] { return seen.connections == std::vector<bool> { true }; }));
    t.stop();
}

//==============================================================================
// The server leaves the player's namespace but keeps the connection (pings still answered): the player must
// not stay "connected" while deaf. The link goes down, the engine asks for the namespace again and the player
// is back in the room, announced by a second "join", and hears the other player again.
TEST_F (TransportServerTest, ANamespaceTheServerLeftIsJoinedAgainAndNeverDeafWhileConnected)
{
    struct Case
    {
        const char* name;
        const char* path;
        const char* body;
    };
    const Case cases[] = {
        { "server disconnects the namespace", "/test/disconnect", R"({"room":"r","senderId":31,"mode":"namespace"})" },
        { "forged namespace DISCONNECT", "/test/disconnect", R"({"room":"r","senderId":31,"mode":"forged"})" },
        // A CONNECT_ERROR for the joined namespace: refused from now on.
        { "namespace CONNECT_ERROR", "/test/inject", R"({"room":"r","senderId":31,"raw":"4{\"message\":\"refused\"}"})" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        NetEngine a, b;
        ASSERT_NO_FATAL_FAILURE (startAnnAndBob (a, b));
        EXPECT_EQ (countLines ("SocketIO: SOCKET OPEN nsp="), 2);
        EXPECT_TRUE (hasLine ("SocketIO: SOCKET OPEN nsp=")) << "the default namespace is the empty name";

        std::string answer;
        ASSERT_EQ (server->request ("POST", c.path, c.body, answer), 200) << answer;
        ASSERT_TRUE (contains (answer, "\"clients\":1")) << answer;

        // The loss is reported: the engine schedules its reconnect instead of staying "Connected".
        ASSERT_TRUE (waitUntil ([] { return hasLine ("SocketIO: SOCKET CLOSE nsp="); }));
        ASSERT_TRUE (waitUntil ([] { return countLines ("NetEngine: reconnect in ") >= 1; }));
        EXPECT_EQ (countLines ("SocketIO: RECONNECT attempt="), 0) << "the connection itself stayed open";

        // Back in the room within a few seconds, announced again under the same identity.
        const auto rejoinDeadline = std::chrono::steady_clock::now() + std::chrono::seconds (6);
        ASSERT_TRUE (waitUntil ([&] { return countServerEvents (*server, { "\"event\":\"join\"", "\"senderId\":31", "\"nickname\":\"Ann\"" }) == 2; }));
        EXPECT_LT (std::chrono::steady_clock::now(), rejoinDeadline);
        ASSERT_TRUE (waitUntil ([&] { return a.state.load() == NetEngine::Connected; }));

        // The other player's start reaches the player once.
        ControlChunk start;
        start.senderId = 32;
        b.submitLocalControl (std::move (start));
        int fromBob = 0;
        ASSERT_TRUE (waitUntil ([&]
                                {
                                    ControlChunk got;
                                    while (a.tryPopRemoteControl (got))
                                        fromBob += got.senderId == 32 ? 1 : 0;
                                    return fromBob > 0;
                                }));
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        ControlChunk more;
        while (a.tryPopRemoteControl (more))
            fromBob += more.senderId == 32 ? 1 : 0;
        EXPECT_EQ (fromBob, 1);

        a.stop();
        b.stop();
        server.reset();
    }
}

// The server leaves the player's namespace and then refuses the joins it asks for again (a busy server, an
// authentication step), keeping the connection open. Each refusal is a failed attempt: the engine backs off
// as after any other failure and asks again, until the server lets the player back into the room, on the same
// connection and the same server, with no window to fail over.
TEST_F (TransportServerTest, ARefusedRejoinIsAskedAgainUntilThePlayerIsBackInTheRoom)
{
    for (const int refusals : { 1, 2 })
    {
        SCOPED_TRACE (std::to_string (refusals) + " refused");
        NetEngine a, b;
        ASSERT_NO_FATAL_FAILURE (startAnnAndBob (a, b));

        std::string answer;
        const auto body = R"({"room":"r","senderId":31,"mode":"namespace","refuse":)" + std::to_string (refusals) + "}";
        ASSERT_EQ (server->request ("POST", "/test/disconnect", body, answer), 200) << answer;
        ASSERT_TRUE (contains (answer, "\"clients\":1")) << answer;

        // Back in the room, announced again, after every refusal was answered by a longer wait.
        ASSERT_TRUE (waitUntil ([&] { return countServerEvents (*server, { "\"event\":\"join\"", "\"senderId\":31", "\"nickname\":\"Ann\"" }) == 2; }))
            << "refused " << countServerEvents (*server, { "\"event\":\"join_refused\"", "\"senderId\":31" }) << " times, then never let in; engine state "
            << a.state.load() << ", attempt " << a.getReconnectAttempt();
        ASSERT_TRUE (waitUntil ([&] { return a.state.load() == NetEngine::Connected; }));
        EXPECT_EQ (countServerEvents (*server, { "\"event\":\"join_refused\"", "\"senderId\":31" }), refusals);
        std::vector<std::string> backoff;
        for (const auto& l : netLogLines())
            if (l.rfind ("NetEngine: reconnect in ", 0) == 0)
                backoff.push_back (l);
        const std::vector<std::string> steps { "NetEngine: reconnect in 1000 ms", "NetEngine: reconnect in 2000 ms",
                                               "NetEngine: reconnect in 4000 ms" };
        EXPECT_EQ (backoff, std::vector<std::string> (steps.begin(), steps.begin() + refusals + 1))
            << "one step for the loss, one for each refusal";
        EXPECT_EQ (a.getReconnectAttempt(), 0);
        // The same connection to the same server all along.
        EXPECT_EQ (countLines ("ENGINE.IO OPEN"), 2) << "one per player";
        EXPECT_EQ (countLines ("SocketIO: RECONNECT attempt="), 0);
        EXPECT_EQ (countLines ("SocketIO: connect url=" + Transport_SocketIO::urlForLog (server->url())),
                   2 + 1 + refusals) << "the players' starts, then one request per attempt";

        // In the room again: the player's start reaches the other player and comes back to the player.
        ControlChunk start;
        start.senderId = 31;
        a.submitLocalControl (std::move (start));
        bool atA = false, atB = false;
        ASSERT_TRUE (waitUntil ([&]
                                {
                                    ControlChunk got;
                                    while (a.tryPopRemoteControl (got))
                                        atA = atA || got.senderId == 31;
                                    while (b.tryPopRemoteControl (got))
                                        atB = atB || got.senderId == 31;
                                    return atA && atB;
                                }))
            << "back at the player " << atA << ", at the other player " << atB;

        a.stop();
        b.stop();
        server.reset();
    }
}

// A player renamed, then the server restarted: the join that returns the player carries the new name, whether
// the rename reached the server before it went down or was made while it was down.
TEST_F (TransportServerTest, AReconnectJoinsUnderTheCurrentNickname)
{
    for (const bool renameWhileDown : { false, true })
    {
        SCOPED_TRACE (renameWhileDown ? "renamed while the server was down" : "renamed while connected");
        startServer();
        NetLog::clear();
        NetEngine a;
        a.setTransport (std::make_unique<Transport_SocketIO>());
        ASSERT_TRUE (a.startAsClient (server->url(), "r", 41, "cid-41", "Old"));
        ASSERT_TRUE (waitUntil ([&] { return countServerEvents (*server, { "\"event\":\"join\"", "\"senderId\":41", "\"nickname\":\"Old\"" }) == 1; }));

        if (! renameWhileDown)
        {
            a.submitPeerUpdate (41, "New", "cid-41");
            ASSERT_TRUE (waitUntil ([&] { return countServerEvents (*server, { "\"event\":\"peer_update\"", "\"nickname\":\"New\"" }) == 1; }));
        }
        server->kill();
        ASSERT_TRUE (waitUntil ([&] { return a.state.load() != NetEngine::Connected; }));
        if (renameWhileDown)
        {
            a.submitPeerUpdate (41, "New", "cid-41");
            std::this_thread::sleep_for (std::chrono::milliseconds (200)); // the network thread takes it up
        }
        ASSERT_TRUE (server->start()) << server->lastError;
        ASSERT_TRUE (waitUntil ([&] { return countServerEvents (*server, { "\"event\":\"join\"", "\"senderId\":41" }) == 2; }));
        EXPECT_EQ (countServerEvents (*server, { "\"event\":\"join\"", "\"senderId\":41", "\"nickname\":\"New\"" }), 1);
        std::this_thread::sleep_for (std::chrono::milliseconds (300));
        EXPECT_EQ (countServerEvents (*server, { "\"event\":\"join\"", "\"senderId\":41" }), 2) << "one join per reconnect";
        a.stop();
        server.reset();
    }
}

TEST_F (TransportServerTest, ControlQueuedBehindALargeChunkLeavesBeforeTheChunksCodingEnds)
{
    startServer();
    constexpr uint32_t id = 41;
    NetEngine a;
    a.setTransport (std::make_unique<Transport_SocketIO>());
    ASSERT_TRUE (a.startAsClient (server->url(), "queue", id, "cid-q", "Quinn"));
    ASSERT_TRUE (waitUntil ([&] { return a.state.load() == NetEngine::Connected; }));
    PeerList list;
    ASSERT_TRUE (waitUntil ([&] { return a.tryPopPeerList (list) && listNames (list, id); }));
    NetLog::clear();

    // Four bars of four beats at 60 BPM: Opus-coding it takes far longer than a control's round trip.
    const std::string chunkLine = "SocketIO: send loop_chunk senderId=41 part=0 codec=opus";
    a.submitLocalChunk (sineChunk (id, 48000, 16 * 48000));
    // Queued once the part's coding is under way, as a player's start during a long take would be.
    std::this_thread::sleep_for (std::chrono::milliseconds (5));
    ControlChunk start;
    start.senderId = id;
    a.submitLocalControl (std::move (start));

    // The server sends the control back to its sender: by then the chunk is still being coded.
    ControlChunk back;
    ASSERT_TRUE (waitUntil ([&] { return a.tryPopRemoteControl (back); }));
    EXPECT_FALSE (hasLine (chunkLine)) << "the control waited for the chunk";
    EXPECT_EQ (back.senderId, id);
    // ...and the chunk still goes out after it.
    EXPECT_TRUE (waitUntil ([&] { return hasLine (chunkLine); }));
    a.stop();
}
