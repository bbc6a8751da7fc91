#pragma once

// Which parts of the local take have been handed to the network, one flag per part. The audio thread
// resets and marks without a lock or memory; the song view copies the flags on the message thread and may
// see a take's flags while the next take resets them (a view refreshed 30 times a second).

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class ChunkSentFlags
{
public:
    // Message thread, while the audio thread is stopped: room for `maxParts` parts, none listed.
    void allocate (size_t maxParts)
    {
        if (maxParts > capacity)
        {
            flags = std::make_unique<std::atomic<uint8_t>[]> (maxParts);
            capacity = maxParts;
        }
        reset (0);
    }

    // `parts` parts, none sent (at most the allocated number).
    void reset (size_t parts) noexcept
    {
        const size_t n = std::min (parts, capacity);
        count.store (0, std::memory_order_relaxed);
        for (size_t k = 0; k < n; ++k)
            flags[k].store (0, std::memory_order_relaxed);
        count.store (n, std::memory_order_release);
    }

    void markSent (size_t part) noexcept
    {
        if (part < count.load (std::memory_order_relaxed))
            flags[part].store (1, std::memory_order_release);
    }

    size_t size() const noexcept { return count.load (std::memory_order_acquire); }

    std::vector<uint8_t> copy() const
    {
        const size_t n = size();
        std::vector<uint8_t> out (n);
        for (size_t k = 0; k < n; ++k)
            out[k] = flags[k].load (std::memory_order_acquire);
        return out;
    }

private:
    std::unique_ptr<std::atomic<uint8_t>[]> flags;
    size_t capacity = 0;
    std::atomic<size_t> count { 0 };
};
