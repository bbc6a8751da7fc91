#pragma once

// The hand-over of composed LED MIDI from the message thread (which rebuilds a buffer 30 times a second)
// to one consumer at a time: the audio block, which copies it to the host's MIDI output, or the LED flush.
//
// Three buffers: the one last published ("ready"), the one a consumer is copying ("in use") and a free one
// to compose into. Both indexes live in one atomic word, so that taking the ready buffer and marking it in
// use is one step as seen by the producer: the producer can never pick the buffer being copied.
//
// Free of JUCE on purpose: the ThreadSanitizer stress test builds it with a plain buffer type.

#include <array>
#include <atomic>
#include <cstdint>

template <typename Buffer>
class LedTripleBuffer
{
public:
    static constexpr int numBuffers = 3;
    static constexpr int none = -1;

    // Producer: the first buffer that is neither ready nor in use, cleared by the caller. Returns its index.
    int chooseFree() const noexcept
    {
        const uint32_t w = word.load (std::memory_order_acquire);
        const int ready = readyOf (w), inUse = inUseOf (w);
        int pick = 0;
        while (pick == ready || pick == inUse)
            ++pick;
        return pick;
    }

    Buffer& buffer (int index) noexcept { return buffers[(size_t) index]; }
    const Buffer& buffer (int index) const noexcept { return buffers[(size_t) index]; }

    // Producer: makes the composed buffer the ready one (replacing an unconsumed earlier one).
    void publish (int index) noexcept
    {
        uint32_t w = word.load (std::memory_order_relaxed);
        while (! word.compare_exchange_weak (w, pack (index, inUseOf (w)), std::memory_order_acq_rel,
                                             std::memory_order_relaxed))
        {
        }
    }

    // Consumer: takes the ready buffer and marks it in use in one step; none when nothing is ready.
    // Every successful take must be followed by release().
    int take() noexcept
    {
        uint32_t w = word.load (std::memory_order_relaxed);
        for (;;)
        {
            const int ready = readyOf (w);
            if (ready == none)
                return none;
            if (word.compare_exchange_weak (w, pack (none, ready), std::memory_order_acq_rel, std::memory_order_relaxed))
                return ready;
        }
    }

    // Consumer: done copying; the producer may reuse the buffer.
    void release() noexcept { word.fetch_or (inUseMask, std::memory_order_release); }

    int readyIndex() const noexcept { return readyOf (word.load (std::memory_order_acquire)); }
    int inUseIndex() const noexcept { return inUseOf (word.load (std::memory_order_acquire)); }

private:
    // Two bits each; the value 3 means none.
    static constexpr uint32_t readyMask = 0x3u, inUseMask = 0xcu;
    static constexpr uint32_t pack (int ready, int inUse) noexcept
    {
        return (uint32_t) (ready < 0 ? 3 : ready) | ((uint32_t) (inUse < 0 ? 3 : inUse) << 2);
    }
    static constexpr int readyOf (uint32_t w) noexcept { return (w & readyMask) == 3u ? none : (int) (w & readyMask); }
    static constexpr int inUseOf (uint32_t w) noexcept
    {
        return ((w & inUseMask) >> 2) == 3u ? none : (int) ((w & inUseMask) >> 2);
    }

    std::array<Buffer, numBuffers> buffers {};
    std::atomic<uint32_t> word { pack (none, none) };
};
