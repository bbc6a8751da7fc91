// Starts requested by an "audio thread" without memory or lock race controls submitted by a "message thread"
// while the network thread sends: none is lost, none is sent twice, and each thread's own come out in order.
#include "net/NetEngine.h"
#include "support/RecordingTransport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

TEST (ControlOrderStress, RequestedStartsAndQueuedControlsAllLeaveInTheirThreadsOrder)
{
    constexpr uint32_t perThread = 3000;
    NetEngine engine;
    auto owned = std::make_unique<qtest::RecordingTransport>();
    auto* transport = owned.get();
    engine.setTransport (std::move (owned));
    ASSERT_TRUE (engine.startAsClient ("http://127.0.0.1:1", "room", 5, "cid", "nick"));

    std::thread audio ([&] {
        for (uint32_t i = 1; i <= perThread;)
            if (engine.requestStartControl (i))
                ++i;
            else
                std::this_thread::yield(); // the ring is full until the network thread catches up
    });
    for (uint32_t i = 1; i <= perThread; ++i)
        engine.submitLocalControl (ControlChunk { 100000 + i, (uint8_t) ControlChunkType::Settings });
    audio.join();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
    while (transport->sentControls().size() < 2 * perThread && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    engine.stop();

    uint32_t lastStart = 0, lastSettings = 100000;
    size_t starts = 0, settings = 0;
    for (const auto& c : transport->sentControls())
    {
        if (c.type == (uint8_t) ControlChunkType::Start)
        {
            EXPECT_EQ (c.senderId, lastStart + 1);
            lastStart = c.senderId;
            ++starts;
        }
        else
        {
            EXPECT_EQ (c.senderId, lastSettings + 1);
            lastSettings = c.senderId;
            ++settings;
        }
    }
    EXPECT_EQ (starts, perThread);
    EXPECT_EQ (settings, perThread);
}
