#pragma once

#include "support/ProcessorHarness.h"
#include "support/RecordingTransport.h"

#include <chrono>
#include <thread>
#include <vector>

namespace qtest
{
// Installs a fake session (echo: controls come back to the sender) into the processor's network engine and starts its network thread.
inline RecordingTransport& installFakeSession (OstinaroProcessor& p, bool echo = false)
{
    auto fake = std::make_unique<RecordingTransport>();
    auto& ref = *fake;
    ref.echoControls = echo;
    p.getNetEngine().setTransport (std::move (fake));
    p.getNetEngine().startAsServer (0, "test");
    return ref;
}

// Waits (without a time assertion of its own) until the condition holds; false after a generous limit.
template <typename Condition>
bool waitFor (Condition&& condition, int limitMs = 10000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (limitMs);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    return true;
}

inline int countSent (const RecordingTransport& fake, ControlChunkType type)
{
    int n = 0;
    for (const auto& c : fake.sentControls())
        if (c.type == (uint8_t) type)
            ++n;
    return n;
}

// Number of settings controls sent so far. A start control serves as a fence: the engine sends in
// order, so once it has gone out everything submitted before it has too.
inline int settingsSentAfterFence (OstinaroProcessor& p, RecordingTransport& fake)
{
    const int starts = countSent (fake, ControlChunkType::Start);
    p.sendStartControl();
    waitFor ([&] { return countSent (fake, ControlChunkType::Start) > starts; });
    return countSent (fake, ControlChunkType::Settings);
}
} // namespace qtest
