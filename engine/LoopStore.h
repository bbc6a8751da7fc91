#pragma once

// The own loop's audio (left and right, one float per sample), written and played by the audio thread and
// read, one recorded part at a time, by the chunk sender's thread.
//
// Two sides: each record phase records into the side the phase before did not use, so the parts a finished
// phase handed over stay intact while the next phase records straight on (a continuous take with a loop-sync
// offset rewrites the loop's end in its first block). A part is read at most a few milliseconds after its
// hand-over, and a side is reused only one whole loop later.
//
// Clearing is a generation mark, not a sweep: a side counts pages of 4096 samples, and a page whose mark
// is older than the side's generation reads as silence and is zeroed the first time it is written. A take
// start or a record phase therefore clears a loop of any length in constant time, with the same audible
// result as filling it with zeros.
//
// Growing allocates (the only thing here that does). The storage it replaces is kept until the owner frees
// it on a thread where freeing is allowed, so a part being copied never reads freed memory.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class LoopStore
{
public:
    static constexpr int pageShift = 12;
    static constexpr size_t pageSize = size_t (1) << pageShift;

    // What a reader needs to copy a part of one side; taken on the audio thread at the hand-over.
    struct View
    {
        const float* left = nullptr;
        const float* right = nullptr;
        const std::atomic<uint32_t>* pageMarks = nullptr;
        const std::atomic<uint32_t>* sideGeneration = nullptr;
        uint32_t generation = 0;
        size_t length = 0; // the loop length in samples when the part was handed over
    };

    LoopStore() = default;
    LoopStore (const LoopStore&) = delete;
    LoopStore& operator= (const LoopStore&) = delete;

    // Samples per channel both sides can hold.
    size_t capacity() const noexcept { return sides[0].left.size(); }

    // Makes both sides hold at least n samples (allocates when they must grow; the old storage is kept as
    // retired until freeRetired). False when there is no memory; the store is then unchanged.
    bool reserve (size_t n);

    // The current side reads as silence from now on.
    void clear() noexcept { bumpGeneration (sides[current]); }

    // Switches to the other side and clears it: the start of a record phase.
    void beginRecordSide() noexcept
    {
        current ^= 1;
        bumpGeneration (sides[current]);
    }

    float left (size_t i) const noexcept { return read (sides[current], sides[current].left, i); }
    float right (size_t i) const noexcept { return read (sides[current], sides[current].right, i); }

    void write (size_t i, float l, float r) noexcept
    {
        auto& s = sides[current];
        const size_t page = i >> pageShift;
        const uint32_t g = s.generation.load (std::memory_order_relaxed);
        if (s.pageMarks[page].load (std::memory_order_relaxed) != g)
            zeroPage (s, page, g);
        // Relaxed atomic stores (plain moves on the machines this runs on): a copy racing a reuse of the
        // side reads stale values, which its generation check then refuses, never a torn one.
        std::atomic_ref<float> (s.left[i]).store (l, std::memory_order_relaxed);
        std::atomic_ref<float> (s.right[i]).store (r, std::memory_order_relaxed);
    }

    View view (size_t loopLength) const noexcept;

    // Copies `length` frames, frame f from loop position (start + f) modulo the view's length, interleaved
    // left/right into dst (2 x length floats). False when the side was cleared for reuse while copying (dst
    // is then not a part of any take).
    static bool copyInterleaved (const View& v, int64_t start, size_t length, float* dst) noexcept;

    // Frees the storage that growing replaced. Call only where no copy from an older view can run.
    void freeRetired() noexcept;
    bool hasRetired() const noexcept { return ! retired.empty(); }

private:
    struct Side
    {
        std::vector<float> left, right;
        std::unique_ptr<std::atomic<uint32_t>[]> pageMarks;
        std::atomic<uint32_t> generation { 1 };
    };

    struct Retired
    {
        std::vector<float> left, right;
        std::unique_ptr<std::atomic<uint32_t>[]> pageMarks;
    };

    static float read (const Side& s, const std::vector<float>& v, size_t i) noexcept
    {
        return s.pageMarks[i >> pageShift].load (std::memory_order_relaxed) == s.generation.load (std::memory_order_relaxed) ? v[i] : 0.0f;
    }

    static void bumpGeneration (Side& s) noexcept
    {
        // 0 is the mark of a page never written: skip it when the count wraps.
        uint32_t next = s.generation.load (std::memory_order_relaxed) + 1;
        if (next == 0)
            next = 1;
        s.generation.store (next, std::memory_order_relaxed);
        // A copy that reads anything written after this sees the new generation in its final check.
        std::atomic_thread_fence (std::memory_order_release);
    }

    static void zeroPage (Side& s, size_t page, uint32_t generation) noexcept;

    Side sides[2];
    int current = 0;
    std::vector<Retired> retired; // capacity reserved so that retiring needs no memory of its own
};
