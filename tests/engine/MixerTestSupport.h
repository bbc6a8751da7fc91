#pragma once

#include "support/ProcessorHarness.h"
#include "support/RecordingTransport.h"

#include <chrono>
#include <thread>
#include <vector>

namespace qtest
{
inline RecordingTransport& installLiveSession (OstinaroProcessor& p)
{
    auto fake = std::make_unique<RecordingTransport>();
    auto& ref = *fake;
    p.getNetEngine().setTransport (std::move (fake));
    p.getNetEngine().startAsServer (0, "test");
    return ref;
}

template <typename Condition>
bool waitUntil (Condition&& condition, int limitMs = 10000)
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

// A constant-valued live chunk from a peer.
inline LoopChunk liveChunk (uint32_t sender, uint64_t start, uint32_t frames, float value, uint32_t rate = 48000, uint32_t channels = 2)
{
    LoopChunk c;
    c.senderId = sender;
    c.sampleRate = rate;
    c.channels = channels;
    c.numFrames = frames;
    c.startSample = start;
    c.samples.assign ((size_t) frames * channels, value);
    return c;
}
} // namespace qtest
