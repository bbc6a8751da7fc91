#pragma once

// The chunk lifecycle trace's lock-free ring: a fixed array of event slots and a count of events written.
// Any number of threads append; a writer claims its slot with one atomic add, writes the fields as relaxed
// atomics and publishes the slot by writing its sequence number last (release). A reader takes the sequence
// number first (acquire) and skips a slot that holds another event. Nothing waits and nothing allocates;
// a slot overwritten while it is read may give a record that mixes two events, which the diagnostics accept.
// Free of JUCE, so its stress test can be built with ThreadSanitizer on its own.

#include <array>
#include <atomic>
#include <cstdint>

namespace quillmere
{
struct ChunkLifecycleEvent
{
    std::atomic<uint32_t> seq { 0 }; // 0: empty
    std::atomic<uint32_t> senderId { 0 };
    std::atomic<uint32_t> loopId { 0 };
    std::atomic<uint32_t> cycle { 0 };
    std::atomic<uint32_t> repeatIteration { 0 };
    std::atomic<uint64_t> samplePos { 0 };
    std::atomic<uint16_t> part { 0 };
    std::atomic<uint16_t> partCount { 0 };
    std::atomic<uint16_t> slot { 0 };
    std::atomic<uint8_t> type { 0 };
    std::atomic<uint8_t> mode { 0 };
};

// The plain values of one event.
struct ChunkLifecycleRecord
{
    uint32_t seq = 0;
    uint32_t senderId = 0;
    uint32_t loopId = 0;
    uint32_t cycle = 0;
    uint32_t repeatIteration = 0;
    uint64_t samplePos = 0;
    uint16_t part = 0;
    uint16_t partCount = 0;
    uint16_t slot = 0;
    uint8_t type = 0;
    uint8_t mode = 0;
};

constexpr uint32_t chunkLifecycleRingCapacity = 512;
using ChunkLifecycleEvents = std::array<ChunkLifecycleEvent, chunkLifecycleRingCapacity>;

// Appends one event (its seq is ignored) and returns the sequence number it was given.
inline uint32_t appendChunkLifecycleRecord (ChunkLifecycleEvents& events, std::atomic<uint32_t>& writeCount,
                                            const ChunkLifecycleRecord& r) noexcept
{
    constexpr auto relaxed = std::memory_order_relaxed;
    const uint32_t n = writeCount.fetch_add (1);
    auto& e = events[n % chunkLifecycleRingCapacity];
    e.senderId.store (r.senderId, relaxed);
    e.loopId.store (r.loopId, relaxed);
    e.cycle.store (r.cycle, relaxed);
    e.repeatIteration.store (r.repeatIteration, relaxed);
    e.samplePos.store (r.samplePos, relaxed);
    e.part.store (r.part, relaxed);
    e.partCount.store (r.partCount, relaxed);
    e.slot.store (r.slot, relaxed);
    e.type.store (r.type, relaxed);
    e.mode.store (r.mode, relaxed);
    e.seq.store (n + 1, std::memory_order_release);
    return n + 1;
}

// Reads the event with sequence number q; false when its slot holds another event (or none).
inline bool readChunkLifecycleRecord (const ChunkLifecycleEvents& events, uint32_t q, ChunkLifecycleRecord& out) noexcept
{
    constexpr auto relaxed = std::memory_order_relaxed;
    if (q == 0)
        return false;
    const auto& e = events[(q - 1) % chunkLifecycleRingCapacity];
    if (e.seq.load (std::memory_order_acquire) != q)
        return false;
    out.seq = q;
    out.senderId = e.senderId.load (relaxed);
    out.loopId = e.loopId.load (relaxed);
    out.cycle = e.cycle.load (relaxed);
    out.repeatIteration = e.repeatIteration.load (relaxed);
    out.samplePos = e.samplePos.load (relaxed);
    out.part = e.part.load (relaxed);
    out.partCount = e.partCount.load (relaxed);
    out.slot = e.slot.load (relaxed);
    out.type = e.type.load (relaxed);
    out.mode = e.mode.load (relaxed);
    return true;
}

inline void clearChunkLifecycleRecords (ChunkLifecycleEvents& events, std::atomic<uint32_t>& writeCount) noexcept
{
    writeCount.store (0);
    for (auto& e : events)
        e.seq.store (0, std::memory_order_release);
}
} // namespace quillmere
