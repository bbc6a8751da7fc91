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
// Growing needs memory. Another thread makes it in advance (prepareGrowth) and the audio thread's reserve
// adopts it by swapping pointers; only when nothing was made in time does reserve allocate itself. The
// storage a growth replaces goes to fixed retired slots, which the owner empties on a thread where freeing
// is allowed, and frees once no part copy can still read it (reclaimRetired).

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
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

    LoopStore (const LoopStore&) = delete;
    LoopStore& operator= (const LoopStore&) = delete;

    LoopStore();
    ~LoopStore();

    // Samples per channel both sides can hold (any thread).
    size_t capacity() const noexcept { return capacitySamples.load (std::memory_order_acquire); }

    // Audio thread: makes both sides hold at least n samples, adopting prepared storage when there is
    // enough of it, else allocating. The old storage is retired. False when there is no memory or no free
    // retired slot; the store is then unchanged.
    bool reserve (size_t n);

    // Any thread but the audio thread: makes storage for n samples ready for the next reserve that needs
    // it (nothing when the store or the storage already prepared holds n). False when there is no memory.
    bool prepareGrowth (size_t n);
    size_t preparedCapacity() const noexcept { return spareSamples.load (std::memory_order_acquire); }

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

    // Never the audio thread (the timer, a host's prepareToPlay): collects the storage retired so far and frees
    // all the store holds when `noCopyCanRead()` says no part copy can still read it. The question is asked
    // after collecting and under the same lock, so storage another caller collects later is never freed on an
    // older answer.
    template <typename Predicate>
    void reclaimRetired (Predicate noCopyCanRead)
    {
        const std::lock_guard<std::mutex> lock (collectedMutex);
        collectRetiredLocked();
        if (noCopyCanRead())
            collected.clear();
    }
    // Collects and frees at once, where no copy from an older view can run.
    void freeRetired();
    bool hasRetired() const noexcept;

private:
    struct Side
    {
        std::vector<float> left, right;
        std::unique_ptr<std::atomic<uint32_t>[]> pageMarks;
        std::atomic<uint32_t> generation { 1 };
    };

    // Both sides' storage: what prepareGrowth makes, and what a growth retires.
    struct Storage
    {
        std::vector<float> left[2], right[2];
        std::unique_ptr<std::atomic<uint32_t>[]> pageMarks[2];
        size_t samples = 0;
    };
    static std::unique_ptr<Storage> makeStorage (size_t n);
    void adopt (Storage& grown) noexcept;
    void retire (Storage* old) noexcept;
    void collectRetiredLocked();
    bool hasFreeRetiredSlot() const noexcept;

    // Growths that may wait to be collected; the owner collects 30 times a second, and a growth happens at
    // most once per take start.
    static constexpr size_t maxRetired = 8;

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
    std::atomic<size_t> capacitySamples { 0 };
    std::mutex prepareMutex; // never taken by the audio thread
    std::atomic<Storage*> spare { nullptr };
    std::atomic<size_t> spareSamples { 0 };
    std::atomic<Storage*> retired[maxRetired] {};
    mutable std::mutex collectedMutex; // never taken by the audio thread
    std::vector<std::unique_ptr<Storage>> collected;
};
