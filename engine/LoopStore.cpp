#include "engine/LoopStore.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{
size_t pagesFor (size_t n) noexcept
{
    return (n + LoopStore::pageSize - 1) >> LoopStore::pageShift;
}
} // namespace

LoopStore::LoopStore()
{
    collected.reserve (maxRetired);
}

LoopStore::~LoopStore()
{
    delete spare.exchange (nullptr);
    freeRetired();
}

std::unique_ptr<LoopStore::Storage> LoopStore::makeStorage (size_t n)
{
    try
    {
        auto s = std::make_unique<Storage>();
        const size_t pages = std::max<size_t> (1, pagesFor (n));
        for (int k = 0; k < 2; ++k)
        {
            s->left[k].resize (n);
            s->right[k].resize (n);
            s->pageMarks[k] = std::make_unique<std::atomic<uint32_t>[]> (pages);
            for (size_t p = 0; p < pages; ++p)
                s->pageMarks[k][p].store (0, std::memory_order_relaxed);
        }
        s->samples = n;
        return s;
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
    catch (const std::length_error&)
    {
        return nullptr;
    }
}

bool LoopStore::prepareGrowth (size_t n)
{
    // Preparers (the message thread, the receiving thread) one at a time, so a smaller storage never
    // replaces a larger one just prepared.
    const std::lock_guard<std::mutex> lock (prepareMutex);
    if (n <= capacity() && capacity() > 0)
        return true;
    if (n <= preparedCapacity())
        return true;
    auto grown = makeStorage (n);
    if (grown == nullptr)
        return false;
    spareSamples.store (n, std::memory_order_release);
    // A spare still in the slot was never touched by the audio thread: it is ours to free.
    delete spare.exchange (grown.release(), std::memory_order_acq_rel);
    return true;
}

bool LoopStore::reserve (size_t n)
{
    if (n <= capacity() && sides[0].pageMarks != nullptr)
        return true;
    // The storage replaced must wait in a retired slot for its copies to end: with every slot taken (the owner
    // stopped collecting for many takes) the store does not grow.
    if (! hasFreeRetiredSlot())
        return false;

    if (Storage* prepared = spare.exchange (nullptr, std::memory_order_acq_rel))
    {
        spareSamples.store (0, std::memory_order_release);
        if (prepared->samples >= n)
        {
            adopt (*prepared);
            retire (prepared); // now holding the old storage
            return true;
        }
        // Too small, and never read by anyone: this path allocates anyway.
        delete prepared;
    }

    // Nothing prepared in time: grow here.
    auto grown = makeStorage (n);
    if (grown == nullptr)
        return false;
    adopt (*grown);
    retire (grown.release());
    return true;
}

bool LoopStore::hasFreeRetiredSlot() const noexcept
{
    for (const auto& slot : retired)
        if (slot.load (std::memory_order_acquire) == nullptr)
            return true;
    return false;
}

// Swaps the grown storage in (no memory taken or freed); `grown` is left holding the old storage.
void LoopStore::adopt (Storage& grown) noexcept
{
    for (int k = 0; k < 2; ++k)
    {
        auto& s = sides[k];
        std::swap (s.left, grown.left[k]);
        std::swap (s.right, grown.right[k]);
        std::swap (s.pageMarks, grown.pageMarks[k]);
        // Anything copied from the old storage is no longer this side's audio.
        bumpGeneration (s);
    }
    grown.samples = capacity();
    capacitySamples.store (sides[0].left.size(), std::memory_order_release);
}

// Only the audio thread fills slots, and it checked for a free one first.
void LoopStore::retire (Storage* old) noexcept
{
    for (auto& slot : retired)
    {
        Storage* expected = nullptr;
        if (slot.compare_exchange_strong (expected, old, std::memory_order_acq_rel))
            return;
    }
}

void LoopStore::collectRetiredLocked()
{
    for (auto& slot : retired)
        if (Storage* old = slot.exchange (nullptr, std::memory_order_acq_rel))
            collected.emplace_back (old);
}

void LoopStore::freeRetired()
{
    reclaimRetired ([] { return true; });
}

bool LoopStore::hasRetired() const noexcept
{
    {
        const std::lock_guard<std::mutex> lock (collectedMutex);
        if (! collected.empty())
            return true;
    }
    for (const auto& slot : retired)
        if (slot.load (std::memory_order_acquire) != nullptr)
            return true;
    return false;
}

void LoopStore::zeroPage (Side& s, size_t page, uint32_t generation) noexcept
{
    const size_t begin = page << pageShift;
    const size_t end = std::min (begin + pageSize, s.left.size());
    for (size_t i = begin; i < end; ++i)
    {
        std::atomic_ref<float> (s.left[i]).store (0.0f, std::memory_order_relaxed);
        std::atomic_ref<float> (s.right[i]).store (0.0f, std::memory_order_relaxed);
    }
    s.pageMarks[page].store (generation, std::memory_order_release);
}

LoopStore::View LoopStore::view (size_t loopLength) const noexcept
{
    const auto& s = sides[current];
    View v;
    v.left = s.left.data();
    v.right = s.right.data();
    v.pageMarks = s.pageMarks.get();
    v.sideGeneration = &s.generation;
    v.generation = s.generation.load (std::memory_order_relaxed);
    v.length = std::min (loopLength, s.left.size());
    return v;
}

bool LoopStore::copyInterleaved (const View& v, int64_t start, size_t length, float* dst) noexcept
{
    if (v.left == nullptr || v.length == 0 || v.sideGeneration->load (std::memory_order_acquire) != v.generation)
        return false;

    const auto len = (int64_t) v.length;
    int64_t q = start % len;
    if (q < 0)
        q += len;

    // In runs that neither cross a page nor wrap the loop: no division per frame.
    size_t done = 0;
    while (done < length)
    {
        const size_t pos = (size_t) q;
        const size_t pageEnd = ((pos >> pageShift) + 1) << pageShift;
        const size_t run = std::min ({ length - done, pageEnd - pos, v.length - pos });
        const bool live = v.pageMarks[pos >> pageShift].load (std::memory_order_acquire) == v.generation;
        float* out = dst + done * 2;
        if (live)
        {
            auto* l = const_cast<float*> (v.left + pos);
            auto* r = const_cast<float*> (v.right + pos);
            for (size_t f = 0; f < run; ++f)
            {
                out[f * 2] = std::atomic_ref<float> (l[f]).load (std::memory_order_relaxed);
                out[f * 2 + 1] = std::atomic_ref<float> (r[f]).load (std::memory_order_relaxed);
            }
        }
        else
        {
            std::memset (out, 0, run * 2 * sizeof (float));
        }
        done += run;
        q += (int64_t) run;
        if (q >= len)
            q = 0;
    }

    std::atomic_thread_fence (std::memory_order_acquire);
    return v.sideGeneration->load (std::memory_order_relaxed) == v.generation;
}
