#include "net/NetEngine.h"
#include "net/NetLog.h"
#include "support/RecordingTransport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

namespace
{
LoopChunk chunkWithPart (uint32_t part)
{
    LoopChunk c;
    c.part = part;
    c.samples.assign (4, (float) part);
    return c;
}

juce::StringArray logLines()
{
    return juce::StringArray::fromLines (NetLog::getText());
}

int countLines (const juce::String& line)
{
    int n = 0;
    for (const auto& l : logLines())
        n += l == line ? 1 : 0;
    return n;
}

// Polls a condition for a bounded time (a hang guard, not a timing assertion).
bool waitUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return true;
}

// The calls that start (or, with keep false, do not start) with the prefix, in order: loop chunks leave on
// a thread of their own, so they keep their order among themselves but not against the other queues.
std::vector<std::string> callsWith (const std::vector<std::string>& calls, const std::string& prefix, bool keep = true)
{
    std::vector<std::string> out;
    for (const auto& c : calls)
        if ((c.rfind (prefix, 0) == 0) == keep)
            out.push_back (c);
    return out;
}

struct EngineWithRecorder
{
    EngineWithRecorder (bool connectSucceeds = true)
    {
        auto t = std::make_unique<qtest::RecordingTransport> (connectSucceeds);
        transport = t.get();
        engine.setTransport (std::move (t));
    }

    NetEngine engine;
    qtest::RecordingTransport* transport = nullptr;
};
} // namespace

TEST (NetEngine, ThreeChunksWithoutThreadKeepTheNewestTwoAndLogOneDrop)
{
    NetLog::clear();
    EngineWithRecorder e;
    for (uint32_t part = 1; part <= 3; ++part)
        e.engine.submitLocalChunk (chunkWithPart (part));
    for (uint32_t part = 1; part <= 3; ++part)
        e.engine.submitLocalLiveChunk (chunkWithPart (10 + part));

    // No thread runs: the line appears when the counts are flushed, once.
    EXPECT_EQ (countLines ("NetEngine: dropped 1 queued chunks (max=2)"), 0);
    e.engine.flushDropLog();
    e.engine.flushDropLog();
    EXPECT_EQ (countLines ("NetEngine: dropped 1 queued chunks (max=2)"), 1);
    EXPECT_EQ (countLines ("NetEngine: dropped 1 queued live chunks (max=2)"), 1);

    // The newest two of each queue leave, in order, once the thread runs.
    ASSERT_TRUE (e.engine.startAsClient ("http://127.0.0.1:1", "room", 5, "cid", "nick"));
    const auto calls = e.transport->waitForCalls (5);
    e.engine.stop();
    EXPECT_EQ (callsWith (calls, "loop ", false), (std::vector<std::string> { "connect", "live 12", "live 13" }));
    EXPECT_EQ (callsWith (calls, "loop "), (std::vector<std::string> { "loop 2", "loop 3" }));
}

TEST (NetEngine, TheNetworkThreadWritesTheDropLine)
{
    NetLog::clear();
    EngineWithRecorder e;
    ASSERT_TRUE (e.engine.startAsClient ("http://127.0.0.1:1", "room", 5, "cid", "nick"));
    e.transport->waitForCalls (1);
    for (uint32_t i = 0; i < NetEngine::maxIncomingLiveChunks + 2; ++i)
        e.transport->deliverLive (chunkWithPart (i));
    const bool written = waitUntil ([] { return countLines ("NetEngine: dropped 2 incoming live chunks (max=128)") == 1; },
                                           10000);
    e.engine.stop();
    EXPECT_TRUE (written);
}

// Controls, peer updates and live chunks share the network thread, one item of each per pass; loop chunks
// leave on their own thread, so that coding a long one never holds the others up.
TEST (NetEngine, QueuesLeaveInServiceOrderOneItemPerPass)
{
    EngineWithRecorder e;
    for (uint32_t id = 1; id <= 3; ++id)
        e.engine.submitLocalControl (ControlChunk { id });
    e.engine.submitPeerUpdate (9, "nick", "cid");
    e.engine.submitLocalChunk (chunkWithPart (1));
    e.engine.submitLocalLiveChunk (chunkWithPart (2));

    ASSERT_TRUE (e.engine.startAsClient ("http://127.0.0.1:1", "room", 5, "cid", "nick"));
    const auto calls = e.transport->waitForCalls (7);
    e.engine.stop();
    EXPECT_EQ (callsWith (calls, "loop ", false),
               (std::vector<std::string> { "connect", "control 1", "peer 9", "live 2", "control 2", "control 3" }));
    EXPECT_EQ (callsWith (calls, "loop "), (std::vector<std::string> { "loop 1" }));
}

// A start requested from the audio thread takes its place among the controls submitted around it, and a
// full ring of requests refuses the next one rather than losing an earlier one.
TEST (NetEngine, StartsRequestedWithoutMemoryLeaveInTheirPlace)
{
    EngineWithRecorder e;
    e.engine.submitLocalControl (ControlChunk { 1, (uint8_t) ControlChunkType::Settings });
    EXPECT_TRUE (e.engine.requestStartControl (2));
    e.engine.submitLocalControl (ControlChunk { 3, (uint8_t) ControlChunkType::Stop });
    for (uint32_t i = 1; i < NetEngine::maxPendingStarts; ++i)
        EXPECT_TRUE (e.engine.requestStartControl (10 + i));
    EXPECT_FALSE (e.engine.requestStartControl (99));
    e.engine.submitLocalControl (ControlChunk { 4, (uint8_t) ControlChunkType::Settings });

    ASSERT_TRUE (e.engine.startAsClient ("http://127.0.0.1:1", "room", 5, "cid", "nick"));
    e.transport->waitForCalls (4 + NetEngine::maxPendingStarts);
    e.engine.stop();
    std::vector<std::pair<uint32_t, uint8_t>> sent;
    for (const auto& c : e.transport->sentControls())
        sent.emplace_back (c.senderId, c.type);
    std::vector<std::pair<uint32_t, uint8_t>> want { { 1, 3 }, { 2, 1 }, { 3, 2 } };
    for (uint32_t i = 1; i < NetEngine::maxPendingStarts; ++i)
        want.emplace_back (10 + i, 1);
    want.emplace_back (4, 3);
    EXPECT_EQ (sent, want);
}

TEST (NetEngine, BackoffDoublesToEightSecondsAndAConnectionResetsIt)
{
    NetLog::clear();
    EngineWithRecorder e;
    ASSERT_TRUE (e.engine.startAsClient ("http://127.0.0.1:1", "room", 5, "cid", "nick"));

    const int expected[] = { 1000, 2000, 4000, 8000, 8000, 8000, 8000 };
    for (int i = 0; i < 7; ++i)
    {
        e.engine.handleConnectionChange (false);
        EXPECT_EQ (e.engine.getReconnectAttempt(), std::min (i + 1, 6));
        EXPECT_GE (e.engine.getReconnectDelayMs(), 0);
        EXPECT_LE (e.engine.getReconnectDelayMs(), expected[i]);
        EXPECT_EQ (logLines()[i], "NetEngine: reconnect in " + juce::String (expected[i]) + " ms");
    }
    EXPECT_EQ (e.engine.state.load(), NetEngine::Disconnected);

    e.transport->deliverConnection (true); // through the installed callback, as a real transport reports it
    EXPECT_EQ (e.engine.state.load(), NetEngine::Connected);
    EXPECT_EQ (e.engine.getReconnectAttempt(), 0);
    EXPECT_EQ (e.engine.getReconnectDelayMs(), -1);

    // A loss after stop schedules nothing and logs nothing.
    e.engine.stop();
    const auto before = NetLog::getText();
    e.engine.handleConnectionChange (false);
    EXPECT_EQ (e.engine.getReconnectDelayMs(), -1);
    EXPECT_EQ (NetLog::getText(), before);
}

// A loss wakes the sleeping network thread, which must find the next attempt already scheduled. The pause holds
// the loss just before its deadline is stored until the network thread has taken every wake sent so far and
// sleeps again, as a busy machine may let it: a wake sent anywhere before the deadline is then spent on a pass
// that finds nothing scheduled.
TEST (NetEngine, ALostLinkIsRetriedWhenTheThreadRunsBeforeTheAttemptIsScheduled)
{
    EngineWithRecorder e;
    bool threadSettled = false;
    e.engine.setPauseForTesting ([&] (NetEngine::PausePoint at) {
        if (at == NetEngine::PausePoint::lossBeforeDeadline)
            threadSettled = waitUntil ([&] { return e.engine.isNetThreadIdleForTesting(); }, 10000);
    });
    ASSERT_TRUE (e.engine.startAsClient ("http://127.0.0.1:1", "room", 5, "cid", "nick"));
    ASSERT_EQ (e.transport->waitForCalls (1).size(), 1u);

    // Reported on a thread of the transport's, while the network thread sleeps with nothing to do.
    std::thread receiver ([&] { e.transport->deliverConnection (false); });
    receiver.join();
    EXPECT_TRUE (threadSettled);
    EXPECT_EQ (e.engine.getReconnectAttempt(), 1);
    EXPECT_EQ (e.transport->waitForCalls (2), (std::vector<std::string> { "connect", "connect" }));
    EXPECT_EQ (e.engine.state.load(), NetEngine::Connecting);
    e.engine.stop();
}

// The transport gets back on its own while the engine's reconnect falls due: the connection it reports stands,
// and no attempt is made over it, so the player never reads "Reconnecting" while connected.
TEST (NetEngine, AConnectionReportedAsAReconnectFallsDueIsNotOverwritten)
{
    EngineWithRecorder e;
    std::atomic<int> paused { 0 };
    e.engine.setPauseForTesting ([&] (NetEngine::PausePoint at) {
        if (at == NetEngine::PausePoint::attemptBeforeConnecting && paused++ == 0)
            e.transport->deliverConnection (true);
    });
    ASSERT_TRUE (e.engine.startAsClient ("http://127.0.0.1:1", "room", 5, "cid", "nick"));
    ASSERT_EQ (e.transport->waitForCalls (1).size(), 1u);
    e.transport->deliverConnection (false);

    // The attempt falls due after the first back-off step; the thread then sleeps with nothing left to do.
    ASSERT_TRUE (waitUntil ([&] { return paused == 1 && e.engine.isNetThreadIdleForTesting(); }, 10000));
    EXPECT_EQ (e.engine.state.load(), NetEngine::Connected);
    EXPECT_EQ (e.transport->calls(), (std::vector<std::string> { "connect" }));
    EXPECT_EQ (e.engine.getReconnectDelayMs(), -1);
    e.engine.stop();
}

TEST (NetEngine, FailedConnectStartsNoThread)
{
    EngineWithRecorder e (false);
    EXPECT_FALSE (e.engine.startAsClient ("http://127.0.0.1:1", "room", 5, "cid", "nick"));
    EXPECT_FALSE (e.engine.isNetThreadRunning());
    EXPECT_FALSE (e.engine.running.load());
    EXPECT_EQ (e.engine.state.load(), NetEngine::Disconnected);
    EXPECT_EQ (e.engine.getReconnectDelayMs(), -1);
    EXPECT_EQ (e.transport->waitForCalls (1), (std::vector<std::string> { "connect" }));

    // A good start afterwards runs the thread; a second start on the running engine stops it first.
    EngineWithRecorder ok;
    ASSERT_TRUE (ok.engine.startAsClient ("http://127.0.0.1:1", "room", 5, "cid", "nick"));
    EXPECT_TRUE (ok.engine.isNetThreadRunning());
    ASSERT_TRUE (ok.engine.startAsClient ("http://127.0.0.1:1", "other", 5, "cid", "nick"));
    ok.engine.stop();
    EXPECT_FALSE (ok.engine.isNetThreadRunning());
}

TEST (NetEngine, IncomingQueuesAreBoundedAndReportDrops)
{
    NetLog::clear();
    EngineWithRecorder e;
    const size_t extra = 5;
    for (uint32_t i = 0; i < NetEngine::maxIncomingLoopChunks + extra; ++i)
        e.transport->deliverChunk (chunkWithPart (i));
    for (uint32_t i = 0; i < NetEngine::maxIncomingControls + 1; ++i)
        e.transport->deliverControl (ControlChunk { i });
    EXPECT_EQ (e.engine.getIncomingDropCount(), extra + 1);

    e.engine.flushDropLog();
    EXPECT_EQ (countLines ("NetEngine: dropped 5 incoming chunks (max=64)"), 1);
    EXPECT_EQ (countLines ("NetEngine: dropped 1 incoming controls (max=256)"), 1);

    // The oldest went; the rest come out in order.
    LoopChunk c;
    size_t popped = 0;
    uint32_t expectedPart = (uint32_t) extra;
    while (e.engine.tryPopRemoteChunk (c))
    {
        EXPECT_EQ (c.part, expectedPart++);
        ++popped;
    }
    EXPECT_EQ (popped, NetEngine::maxIncomingLoopChunks);
    ControlChunk k;
    ASSERT_TRUE (e.engine.tryPopRemoteControl (k));
    EXPECT_EQ (k.senderId, 1u);

    // An empty queue leaves the argument alone.
    ControlChunk untouched;
    untouched.senderId = 99;
    while (e.engine.tryPopRemoteControl (untouched))
        ;
    untouched.senderId = 99;
    EXPECT_FALSE (e.engine.tryPopRemoteControl (untouched));
    EXPECT_EQ (untouched.senderId, 99u);
}

TEST (NetEngine, ItemsQueuedBeforeStopLeaveAfterTheNextStart)
{
    EngineWithRecorder e;
    ASSERT_TRUE (e.engine.startAsClient ("http://127.0.0.1:1", "room", 5, "cid", "nick"));
    e.engine.stop();
    e.engine.submitLocalChunk (chunkWithPart (7));
    ASSERT_TRUE (e.engine.startAsClient ("http://127.0.0.1:1", "room2", 5, "cid", "nick"));
    const auto calls = e.transport->waitForCalls (3);
    e.engine.stop();
    EXPECT_EQ (calls, (std::vector<std::string> { "connect", "connect", "loop 7" }));
}
