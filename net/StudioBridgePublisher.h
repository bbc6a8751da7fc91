#pragma once

#include <atomic>

// Streams the program mix to the local bridge program. (The streaming itself is added by the bridge work.)
class StudioBridgePublisher
{
public:
    StudioBridgePublisher() = default;
    ~StudioBridgePublisher() { release(); }

    void prepare (double sampleRate, int numChannels);
    void release();
    void setEnabled (bool shouldBeEnabled) { enabled.store (shouldBeEnabled); }
    bool isEnabled() const noexcept { return enabled.load(); }
    bool isPrepared() const noexcept { return prepared.load(); }

private:
    std::atomic<bool> enabled { false };
    std::atomic<bool> prepared { false };
    double rate = 0.0;
    int channels = 0;
};
