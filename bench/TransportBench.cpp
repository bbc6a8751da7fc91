// End-to-end latency of the socket.io transport over TLS on the loopback interface, through the session server
// stand-in (node, server/index.js) and two NetEngines in one room:
//   - a one-bar Opus loop part (96000 stereo frames at 48 kHz) from submitLocalChunk on A until it pops on B;
//   - a control from submitLocalControl on A until it comes back to A.
// Each once on a quiet link and once while both players stream (a live frame every 40 ms each, and a one-bar
// loop part from B every second, which A decodes on its receiving thread). p50 and p99 are reported as counters
// (milliseconds). NetEngine's thread polls its queues with a 1 ms sleep, which is part of every figure.
// TB_NO_LIVE=1 or TB_NO_LOOP=1 leaves the live frames or the loop parts out of the stream.

#include "../tests/net/SioTestServer.h"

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

struct Session
{
    QuietLogger logger;
    std::unique_ptr<qtest::SioTestServer> server;
    NetEngine a, b;
    bool ok = false;

    static constexpr uint32_t idA = 101, idB = 202;

    Session()
    {
        juce::Logger::setCurrentLogger (&logger);
        qtest::trustTestAuthority();
        server = std::make_unique<qtest::SioTestServer>();
        if (! server->start())
        {
            std::fprintf (stderr, "session server: %s\n", server->lastError.c_str());
            return;
        }
        a.setTransport (std::make_unique<Transport_SocketIO>());
        b.setTransport (std::make_unique<Transport_SocketIO>());
        if (! a.startAsClient (server->url(), "bench", idA, "a", "A") || ! b.startAsClient (server->url(), "bench", idB, "b", "B"))
            return;
        // Both joined: each has seen the other in a peer list.
        bool aSeesB = false, bSeesA = false;
        const auto deadline = Clock::now() + std::chrono::seconds (20);
        while (! (aSeesB && bSeesA) && Clock::now() < deadline)
        {
            PeerList l;
            while (a.tryPopPeerList (l))
                for (auto& e : l)
                    aSeesB = aSeesB || std::get<0> (e) == idB;
            while (b.tryPopPeerList (l))
                for (auto& e : l)
                    bSeesA = bSeesA || std::get<0> (e) == idA;
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
        ok = aSeesB && bSeesA;
    }

    ~Session()
    {
        a.stop();
        b.stop();
        server.reset();
        juce::Logger::setCurrentLogger (nullptr);
    }
};

Session& session()
{
    static Session s;
    return s;
}

// Both players stream while it lives.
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
        auto nextLive = Clock::now();
        auto nextLoop = Clock::now();
        uint32_t n = 0;
        while (! stopFlag.load())
        {
            const auto now = Clock::now();
            if (now >= nextLive && std::getenv ("TB_NO_LIVE") == nullptr)
            {
                session.a.submitLocalLiveChunk (sine (Session::idA, 1920, 0));
                session.b.submitLocalLiveChunk (sine (Session::idB, 1920, 0));
                nextLive += std::chrono::milliseconds (40);
            }
            if (now >= nextLoop && std::getenv ("TB_NO_LOOP") == nullptr)
            {
                session.b.submitLocalChunk (sine (Session::idB, 96000, ++n));
                nextLoop += std::chrono::seconds (1);
            }
            LoopChunk c;
            while (session.a.tryPopRemoteChunk (c)) {}
            while (session.a.tryPopRemoteLiveChunk (c)) {}
            while (session.b.tryPopRemoteLiveChunk (c)) {}
            std::this_thread::sleep_for (std::chrono::milliseconds (2));
        }
    }

    Session& session;
    std::atomic<bool> stopFlag { false };
    std::thread thread;
};

void report (benchmark::State& state, std::vector<double>& ms)
{
    if (ms.empty())
        return;
    std::sort (ms.begin(), ms.end());
    const auto at = [&] (double q) { return ms[std::min (ms.size() - 1, (size_t) std::ceil (q * (double) ms.size()) - 1)]; };
    state.counters["p50_ms"] = at (0.50);
    state.counters["p99_ms"] = at (0.99);
    state.counters["max_ms"] = ms.back();
}

// The session, with the live stream running beside it when the benchmark's argument asks; null when it is not up.
Session* sessionFor (benchmark::State& state, std::unique_ptr<Streaming>& streaming)
{
    Session& s = session();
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
        LoopChunk c = sine (Session::idA, 96000, ++marker);
        const auto t0 = Clock::now();
        s->a.submitLocalChunk (std::move (c));
        if (! timeArrival<LoopChunk> (
                state, t0, [s] (LoopChunk& got) { return s->b.tryPopRemoteChunk (got); },
                [marker] (const LoopChunk& got) { return got.loopId == marker; }, "chunk lost", ms))
            break;
    }
    report (state, ms);
}

void BM_ControlRoundTrip (benchmark::State& state)
{
    std::unique_ptr<Streaming> streaming;
    Session* s = sessionFor (state, streaming);
    if (s == nullptr)
        return;

    std::vector<double> ms;
    ControlChunk drain;
    while (s->a.tryPopRemoteControl (drain) || s->b.tryPopRemoteControl (drain)) {}
    uint32_t marker = 0;
    for (auto _ : state)
    {
        ControlChunk c;
        c.type = (uint8_t) ControlChunkType::Settings;
        c.senderId = Session::idA;
        c.playLoops = (int) ++marker;
        const auto t0 = Clock::now();
        s->a.submitLocalControl (std::move (c));
        if (! timeArrival<ControlChunk> (
                state, t0, [s] (ControlChunk& got) { return s->a.tryPopRemoteControl (got); },
                [marker] (const ControlChunk& got) { return got.playLoops == (int) marker; }, "control lost", ms))
            break;
        while (s->b.tryPopRemoteControl (drain)) {}
        // Controls land at scattered moments of the stream, not in lockstep with it.
        std::this_thread::sleep_for (std::chrono::microseconds (500 + (marker * 7919u) % 3000u));
    }
    report (state, ms);
}
} // namespace

BENCHMARK (BM_LoopChunkLatency)->ArgName ("streaming")->Arg (0)->Arg (1)->Iterations (100)->UseManualTime()->Unit (benchmark::kMillisecond);
BENCHMARK (BM_ControlRoundTrip)->ArgName ("streaming")->Arg (0)->Arg (1)->Iterations (1000)->UseManualTime()->Unit (benchmark::kMillisecond);

BENCHMARK_MAIN();
