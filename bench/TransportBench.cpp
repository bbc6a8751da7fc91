// End-to-end latency of the socket.io transport over TLS on the loopback interface, through the session server
// stand-in (node, server/index.js) and two NetEngines in one room:
//   - a one-bar Opus loop part (96000 stereo frames at 48 kHz) from submitLocalChunk on A until it pops on B;
//   - a control from submitLocalControl on A until it comes back to A.
// Each once on a quiet link and once while the players stream (a live frame every 40 ms each, and a one-bar
// loop part from every other player every two seconds, which the others decode on their receiving threads),
// the control round trip also with 8 and 16 players; and a control submitted right after a four-bar part, while
// it is coded or once its packet is in the socket client, quiet and with 8 players streaming.
// p50, p99, p99.9 and max are reported as counters (milliseconds); a control's round trip also by leg (queue,
// send, wire, pop: see ControlLegs), p50 and p99.
// TB_NO_LIVE=1 or TB_NO_LOOP=1 leaves the live frames or the loop parts out of the stream.

#include "../tests/net/SioTestServer.h"

#include "BenchSupport.h"
#include "net/NetEngine.h"
#include "net/Transport_SocketIO.h"

#include <juce_core/juce_core.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;

// The engines' log lines are not what is measured; keep them off the console.
class QuietLogger : public juce::Logger
{
    void logMessage (const juce::String&) override {}
};

LoopChunk sine (uint32_t senderId, uint32_t frames, uint32_t loopId)
{
    LoopChunk c;
    c.senderId = senderId;
    c.loopId = loopId;
    c.sampleRate = 48000;
    c.channels = 2;
    c.numFrames = frames;
    c.samples.resize ((size_t) frames * 2);
    for (uint32_t i = 0; i < frames; ++i)
        c.samples[2 * i] = c.samples[2 * i + 1] = 0.3f * (float) std::sin (2.0 * M_PI * 220.0 * i / 48000.0);
    return c;
}

// Forwards to the real transport and notes when each loop part has been handed to the socket.io client, and
// when each control enters and leaves the transport's send and comes back through its receive callback: the
// control round trip split into the network engine's queue, the transport's send, and the socket and server.
class TimedTransport final : public ITransport
{
public:
    explicit TimedTransport (std::unique_ptr<ITransport> t) : inner (std::move (t)) {}
    void setOnChunk (ChunkCallback cb) override { inner->setOnChunk (std::move (cb)); }
    void setOnLiveChunk (ChunkCallback cb) override { inner->setOnLiveChunk (std::move (cb)); }
    void setOnControl (ControlCallback cb) override
    {
        inner->setOnControl ([this, cb = std::move (cb)] (const ControlChunk& c) {
            controlArrived.store (Clock::now().time_since_epoch().count());
            cb (c);
        });
    }
    void setOnConnection (ConnectionCallback cb) override { inner->setOnConnection (std::move (cb)); }
    void setOnPeer (PeerCallback cb) override { inner->setOnPeer (std::move (cb)); }
    void setOnPeerList (PeerListCallback cb) override { inner->setOnPeerList (std::move (cb)); }
    void setUseOpus (bool b) override { inner->setUseOpus (b); }
    bool startServer (uint16_t port, const std::string& r) override { return inner->startServer (port, r); }
    bool connectToServer (const std::string& u, const std::string& r, uint32_t id, const std::string& c, const std::string& n) override
    {
        return inner->connectToServer (u, r, id, c, n);
    }
    void stop() override { inner->stop(); }
    bool sendChunk (const LoopChunk& c) override { return noteSent (inner->sendChunk (c)); }
    OpusCodec* loopPartCodec() override { return inner->loopPartCodec(); }
    bool sendPrecodedChunk (const LoopChunk& c, PrecodedLoopPart& part) override { return noteSent (inner->sendPrecodedChunk (c, part)); }
    bool sendLiveChunk (const LoopChunk& c) override { return inner->sendLiveChunk (c); }
    bool sendControl (const ControlChunk& c) override
    {
        controlSendBegan.store (Clock::now().time_since_epoch().count());
        const bool sent = inner->sendControl (c);
        controlSendEnded.store (Clock::now().time_since_epoch().count());
        return sent;
    }
    bool sendPeerUpdate (uint32_t id, const std::string& n, const std::string& c) override { return inner->sendPeerUpdate (id, n, c); }

    // When the n-th loop part (from 0) was handed to the client, if it has been.
    bool sentAt (size_t n, Clock::time_point& when)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (n >= times.size())
            return false;
        when = times[n];
        return true;
    }

    std::atomic<int> chunksSent { 0 };
    std::atomic<Clock::rep> controlSendBegan { 0 }, controlSendEnded { 0 }, controlArrived { 0 };

private:
    bool noteSent (bool sent)
    {
        const auto now = Clock::now();
        {
            const std::lock_guard<std::mutex> lock (mutex);
            times.push_back (now);
        }
        chunksSent.fetch_add (1);
        return sent;
    }

    std::unique_ptr<ITransport> inner;
    std::mutex mutex;
    std::vector<Clock::time_point> times;
};

// Players in one room of the session server stand-in; player 0 is the one measured.
struct Session
{
    QuietLogger logger;
    std::unique_ptr<qtest::SioTestServer> server;
    std::vector<std::unique_ptr<NetEngine>> players;
    TimedTransport* measured = nullptr; // player 0's
    bool ok = false;

    static uint32_t idOf (size_t player) { return 101 + (uint32_t) player * 101; }
    NetEngine& a() { return *players[0]; }
    NetEngine& b() { return *players[1]; }

    explicit Session (size_t count)
    {
        juce::Logger::setCurrentLogger (&logger);
        qtest::trustTestAuthority();
        server = std::make_unique<qtest::SioTestServer>();
        if (! server->start())
        {
            std::fprintf (stderr, "session server: %s\n", server->lastError.c_str());
            return;
        }
        for (size_t i = 0; i < count; ++i)
        {
            players.push_back (std::make_unique<NetEngine>());
            auto transport = std::make_unique<TimedTransport> (std::make_unique<Transport_SocketIO>());
            if (i == 0)
                measured = transport.get();
            players.back()->setTransport (std::move (transport));
            const auto name = std::string (1, (char) ('A' + i));
            if (! players.back()->startAsClient (server->url(), "bench", idOf (i), name, name))
                return;
        }
        // All joined: the first player has seen every other one in a peer list.
        std::vector<bool> seen (count, false);
        seen[0] = true;
        const auto deadline = Clock::now() + std::chrono::seconds (30);
        while (std::find (seen.begin(), seen.end(), false) != seen.end() && Clock::now() < deadline)
        {
            PeerList l;
            while (a().tryPopPeerList (l))
                for (auto& e : l)
                    for (size_t i = 0; i < count; ++i)
                        seen[i] = seen[i] || std::get<0> (e) == idOf (i);
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        ok = std::find (seen.begin(), seen.end(), false) == seen.end();
    }

    ~Session()
    {
        for (auto& p : players)
            p->stop();
        players.clear();
        server.reset();
        juce::Logger::setCurrentLogger (nullptr);
    }
};

// One session per player count, made when first asked for and kept until the benchmarks end.
std::map<size_t, std::unique_ptr<Session>> sessions;

Session& session (size_t players = 2)
{
    auto it = sessions.find (players);
    if (it == sessions.end())
    {
        sessions.clear(); // one room at a time
        it = sessions.emplace (players, std::make_unique<Session> (players)).first;
    }
    return *it->second;
}

// Every player streams while it lives: a live frame every 40 ms and, but for the first player, a one-bar loop
// part every two seconds, the players' parts spread over the two seconds; the players drain what they receive.
class Streaming
{
public:
    explicit Streaming (Session& s) : session (s), thread ([this] { run(); }) {}
    ~Streaming()
    {
        stopFlag.store (true);
        thread.join();
    }

private:
    void run()
    {
        const size_t n = session.players.size();
        const auto start = Clock::now();
        auto nextLive = start;
        std::vector<Clock::time_point> nextLoop (n);
        for (size_t i = 0; i < n; ++i)
            nextLoop[i] = start + std::chrono::milliseconds (2000 * (int64_t) i / (int64_t) n);
        uint32_t loopId = 0;
        while (! stopFlag.load())
        {
            const auto now = Clock::now();
            if (now >= nextLive && std::getenv ("TB_NO_LIVE") == nullptr)
            {
                for (size_t i = 0; i < n; ++i)
                    session.players[i]->submitLocalLiveChunk (sine (Session::idOf (i), 1920, 0));
                nextLive += std::chrono::milliseconds (40);
            }
            for (size_t i = 1; i < n && std::getenv ("TB_NO_LOOP") == nullptr; ++i)
            {
                if (now < nextLoop[i])
                    continue;
                session.players[i]->submitLocalChunk (sine (Session::idOf (i), 96000, ++loopId));
                nextLoop[i] += std::chrono::seconds (2);
            }
            // The second player's loop parts are left to the loop-part benchmark, which waits for one there.
            LoopChunk c;
            for (size_t i = 0; i < n; ++i)
            {
                while (i != 1 && session.players[i]->tryPopRemoteChunk (c)) {}
                while (session.players[i]->tryPopRemoteLiveChunk (c)) {}
            }
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    }

    Session& session;
    std::atomic<bool> stopFlag { false };
    std::thread thread;
};

void report (benchmark::State& state, std::vector<double>& ms, const std::string& prefix = {}, bool tails = true)
{
    if (ms.empty())
        return;
    std::sort (ms.begin(), ms.end());
    const auto at = [&] (double q) { return ms[std::min (ms.size() - 1, (size_t) std::ceil (q * (double) ms.size()) - 1)]; };
    state.counters[prefix + "p50_ms"] = at (0.50);
    state.counters[prefix + "p99_ms"] = at (0.99);
    if (! tails)
        return;
    state.counters[prefix + "p999_ms"] = at (0.999);
    state.counters[prefix + "max_ms"] = ms.back();
}

// Where a control's round trip went: waiting in the network engine (queue), in the transport's send (send),
// from the send's return to the receive callback, through the client's thread, the socket and the server (wire),
// and from there to the pop (pop).
struct ControlLegs
{
    std::vector<double> queue, send, wire, pop;

    void add (TimedTransport& t, Clock::time_point submitted, Clock::time_point popped)
    {
        const auto ms = [] (Clock::rep from, Clock::rep to) { return std::chrono::duration<double, std::milli> (Clock::duration (to - from)).count(); };
        const auto began = t.controlSendBegan.load(), arrived = t.controlArrived.load();
        // The echo can come back before the send call returns (its thread preempted after handing the frame
        // to the client): the send then counts until the arrival, not from an older control's end.
        auto ended = t.controlSendEnded.load();
        if (ended < began || ended > arrived)
            ended = arrived;
        queue.push_back (ms (submitted.time_since_epoch().count(), began));
        send.push_back (ms (began, ended));
        wire.push_back (ms (ended, arrived));
        pop.push_back (ms (arrived, popped.time_since_epoch().count()));
    }

    void report (benchmark::State& state)
    {
        ::report (state, queue, "queue_", false);
        ::report (state, send, "send_", false);
        ::report (state, wire, "wire_", false);
        ::report (state, pop, "pop_", false);
    }
};

// The session of range(1) players (2 when not given), with every player streaming when range(0) asks; null
// when it is not up.
Session* sessionFor (benchmark::State& state, std::unique_ptr<Streaming>& streaming)
{
    Session& s = session (state.range (1) > 0 ? (size_t) state.range (1) : 2);
    if (! s.ok)
    {
        state.SkipWithError ("session not up");
        return nullptr;
    }
    if (state.range (0) != 0)
        streaming = std::make_unique<Streaming> (s);
    return &s;
}

// Pops until the awaited item comes (at most ten seconds from t0) and records the time it took.
template <typename T, typename Pop, typename Match>
bool timeArrival (benchmark::State& state, Clock::time_point t0, Pop pop, Match match, const char* lost, std::vector<double>& ms)
{
    T got;
    bool arrived = false;
    const auto deadline = t0 + std::chrono::seconds (10);
    while (! arrived && Clock::now() < deadline)
    {
        if (! pop (got))
        {
            std::this_thread::yield();
            continue;
        }
        arrived = match (got);
    }
    const double elapsed = std::chrono::duration<double> (Clock::now() - t0).count();
    if (! arrived)
    {
        state.SkipWithError (lost);
        return false;
    }
    ms.push_back (elapsed * 1000.0);
    state.SetIterationTime (elapsed);
    return true;
}

void BM_LoopChunkLatency (benchmark::State& state)
{
    std::unique_ptr<Streaming> streaming;
    Session* s = sessionFor (state, streaming);
    if (s == nullptr)
        return;

    std::vector<double> ms;
    uint32_t marker = 1u << 30;
    for (auto _ : state)
    {
        LoopChunk c = sine (Session::idOf (0), 96000, ++marker);
        const auto t0 = Clock::now();
        s->a().submitLocalChunk (std::move (c));
        if (! timeArrival<LoopChunk> (
                state, t0, [s] (LoopChunk& got) { return s->b().tryPopRemoteChunk (got); },
                [marker] (const LoopChunk& got) { return got.loopId == marker; }, "chunk lost", ms))
            break;
    }
    report (state, ms);
}

// Submits a settings control marked with `marker` on the first player and times it until it comes back.
bool timeControlRoundTrip (benchmark::State& state, Session* s, uint32_t marker, std::vector<double>& ms, ControlLegs& legs)
{
    ControlChunk c;
    c.type = (uint8_t) ControlChunkType::Settings;
    c.senderId = Session::idOf (0);
    c.playLoops = (int) marker;
    const auto t0 = Clock::now();
    s->a().submitLocalControl (std::move (c));
    const bool back = timeArrival<ControlChunk> (
        state, t0, [s] (ControlChunk& got) { return s->a().tryPopRemoteControl (got); },
        [marker] (const ControlChunk& got) { return got.playLoops == (int) marker; }, "control lost", ms);
    if (back)
        legs.add (*s->measured, t0, Clock::now());
    ControlChunk drain;
    for (auto& p : s->players)
        while (p->tryPopRemoteControl (drain)) {}
    return back;
}

void BM_ControlRoundTrip (benchmark::State& state)
{
    std::unique_ptr<Streaming> streaming;
    Session* s = sessionFor (state, streaming);
    if (s == nullptr)
        return;

    std::vector<double> ms;
    ControlLegs legs;
    ControlChunk drain;
    for (auto& p : s->players)
        while (p->tryPopRemoteControl (drain)) {}
    uint32_t marker = 0;
    for (auto _ : state)
    {
        if (! timeControlRoundTrip (state, s, ++marker, ms, legs))
            break;
        // Controls land at scattered moments of the stream, not in lockstep with it.
        std::this_thread::sleep_for (std::chrono::microseconds (500 + (marker * 7919u) % 3000u));
    }
    report (state, ms);
    legs.report (state);
}

// A control submitted 3 ms after a four-bar loop part (four bars of four beats at 120 BPM: 384000 frames), while
// the part is being coded, until it comes back: it must not wait for the coding. With after_packet set, the
// control is submitted the moment the part's packet has been handed to the socket.io client instead: it then
// follows the whole packet on the socket and must not wait for more than that.
void BM_ControlBehindFourBarChunk (benchmark::State& state)
{
    std::unique_ptr<Streaming> streaming;
    Session* s = sessionFor (state, streaming);
    if (s == nullptr)
        return;

    std::vector<double> ms;
    ControlLegs legs;
    uint32_t marker = 0;
    for (auto _ : state)
    {
        const int sentBefore = s->measured->chunksSent.load();
        s->a().submitLocalChunk (sine (Session::idOf (0), 384000, 1u << 31 | ++marker));
        if (state.range (2) != 0)
        {
            const auto deadline = Clock::now() + std::chrono::seconds (10);
            while (s->measured->chunksSent.load() == sentBefore && Clock::now() < deadline)
                std::this_thread::yield();
        }
        else
        {
            std::this_thread::sleep_for (std::chrono::milliseconds (3));
        }
        if (! timeControlRoundTrip (state, s, marker, ms, legs))
            break;
        // Let the part go out and arrive before the next one.
        LoopChunk got;
        const auto deadline = Clock::now() + std::chrono::seconds (10);
        bool arrived = false;
        while (! arrived && Clock::now() < deadline)
        {
            if (s->b().tryPopRemoteChunk (got))
                arrived = got.loopId == (1u << 31 | marker);
            else
                std::this_thread::sleep_for (std::chrono::milliseconds (1));
        }
    }
    report (state, ms);
    legs.report (state);
}

// From the start of the block that records a part's last sample until the part's packet is handed to the
// socket.io client, for parts of one, two and four bars (argument) of a continuous take at 128 samples, 4/4 at
// 120 BPM. The blocks come at the pace of a real device (TB_PACE=n runs them n times faster) and keep coming
// while a part is on its way, as they do on a device.
void BM_ChunkToPacket (benchmark::State& state)
{
    Session& s = session (2);
    if (! s.ok)
    {
        state.SkipWithError ("session not up");
        return;
    }
    OstinaroProcessor p;
    auto timed = std::make_unique<TimedTransport> (std::make_unique<Transport_SocketIO>());
    auto* transport = timed.get();
    p.getNetEngine().setTransport (std::move (timed));
    p.getNetEngine().setUseOpus (true);
    p.setRateAndBufferSizeDetails (48000.0, 128);
    p.prepareToPlay (48000.0, 128);
    p.ensureSenderId();
    if (! p.getNetEngine().startAsClient (s.server->url(), "bench-parts", p.getSenderId(), "parts", "Parts"))
    {
        state.SkipWithError ("no connection");
        return;
    }
    const auto deadline = Clock::now() + std::chrono::seconds (20);
    while (p.getNetEngine().state.load() != NetEngine::Connected && Clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    p.setBeatsPerBar (4);
    p.setRecordBars (8);
    p.setPlayLoops (0);
    p.setCyclicChunkBars ((int) state.range (0));
    p.sendStartControl(); // comes back from the server and starts the take

    const char* paceText = std::getenv ("TB_PACE");
    const double pace = paceText != nullptr && std::atof (paceText) > 0.0 ? std::atof (paceText) : 1.0;
    const auto period = std::chrono::duration_cast<Clock::duration> (std::chrono::duration<double> (128.0 / 48000.0 / pace));
    auto nextBlock = Clock::now();

    juce::AudioBuffer<float> buffer (2, 128);
    juce::MidiBuffer midi;
    int64_t n = 0;
    // One block at its time; returns when it began.
    const auto block = [&] {
        std::this_thread::sleep_until (nextBlock);
        const auto began = Clock::now();
        nextBlock = std::max (nextBlock + period, began - 4 * period); // a late block does not make the next ones rush
        for (int i = 0; i < 128; ++i)
        {
            const float v = 0.3f * (float) std::sin (2.0 * M_PI * 220.0 * (double) (n + i) / 48000.0);
            buffer.setSample (0, i, v);
            buffer.setSample (1, i, v);
        }
        n += 128;
        midi.clear();
        p.processBlock (buffer, midi);
        return began;
    };

    // The start comes back from the server: run until the take records.
    const auto startDeadline = Clock::now() + std::chrono::seconds (20);
    while (p.getDisplayMode() != OstinaroProcessor::Mode::Record && Clock::now() < startDeadline)
        block();
    if (p.getDisplayMode() != OstinaroProcessor::Mode::Record)
    {
        state.SkipWithError ("the take did not start");
        return;
    }

    std::vector<double> ms;
    size_t part = 0;
    for (auto _ : state)
    {
        // Blocks until one hands a part over, then on until its packet has gone.
        const auto before = p.getLocalPartsHandedOver();
        Clock::time_point handed {};
        for (int i = 0; i < 10000000 && p.getLocalPartsHandedOver() == before; ++i)
            handed = block();
        Clock::time_point sent {};
        const auto giveUp = Clock::now() + std::chrono::seconds (10);
        while (! transport->sentAt (part, sent) && Clock::now() < giveUp)
            block();
        if (! transport->sentAt (part, sent))
        {
            state.SkipWithError ("a part was not sent");
            break;
        }
        ++part;
        const double elapsed = std::chrono::duration<double> (sent - handed).count();
        ms.push_back (elapsed * 1000.0);
        state.SetIterationTime (std::max (elapsed, 1e-9));
    }
    report (state, ms);
    p.getNetEngine().stop();
    p.releaseResources();
}
} // namespace

BENCHMARK (BM_LoopChunkLatency)->ArgNames ({ "streaming", "players" })->Args ({ 0, 2 })->Args ({ 1, 2 })->Iterations (100)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_ControlRoundTrip)->ArgNames ({ "streaming", "players" })->Args ({ 0, 2 })->Args ({ 1, 2 })->Args ({ 1, 8 })->Args ({ 1, 16 })->Iterations (1000)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_ControlBehindFourBarChunk)->ArgNames ({ "streaming", "players", "after_packet" })->Args ({ 0, 2, 0 })->Args ({ 1, 8, 0 })->Args ({ 0, 2, 1 })->Args ({ 1, 8, 1 })->Iterations (50)->UseManualTime()->Unit (benchmark::kMillisecond);

BENCHMARK (BM_ChunkToPacket)->ArgName ("chunk_bars")->Arg (1)->Arg (2)->Arg (4)->Iterations (24)->UseManualTime()->Unit (benchmark::kMillisecond);

int main (int argc, char** argv)
{
    return bench::runBenchmarks (argc, argv, "transport_bench", [] { sessions.clear(); });
}
