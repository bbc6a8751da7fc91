#include "engine/LoopStore.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace
{
// Growths that may wait for their old storage to be freed; one per take start at most, freed 30 times a second.
constexpr size_t maxRetired = 8;

size_t pagesFor (size_t n) noexcept
{
    return (n + LoopStore::pageSize - 1) >> LoopStore::pageShift;
}
} // namespace

bool LoopStore::reserve (size_t n)
{
    if (n <= capacity() && sides[0].pageMarks != nullptr)
        return true;
    if (retired.capacity() < maxRetired)
        retired.reserve (maxRetired);

    Side grown[2];
    try
    {
        for (auto& s : grown)
        {
            s.left.resize (n);
            s.right.resize (n);
            const size_t pages = std::max<size_t> (1, pagesFor (n));
            s.pageMarks = std::make_unique<std::atomic<uint32_t>[]> (pages);
            for (size_t p = 0; p < pages; ++p)
                s.pageMarks[p].store (0, std::memory_order_relaxed);
        }
    }
    catch (const std::bad_alloc&)
    {
        return false;
    }
    catch (const std::length_error&)
    {
        return false;
    }

    for (int k = 0; k < 2; ++k)
    {
        auto& s = sides[k];
        if (s.pageMarks != nullptr)
        {
            if (retired.size() >= maxRetired)
                retired.erase (retired.begin());
            retired.push_back ({ std::move (s.left), std::move (s.right), std::move (s.pageMarks) });
        }
        s.left = std::move (grown[k].left);
        s.right = std::move (grown[k].right);
        s.pageMarks = std::move (grown[k].pageMarks);
        // Anything copied from the old storage is no longer this side's audio.
        bumpGeneration (s);
    }
    return true;
}

void LoopStore::freeRetired() noexcept
{
    retired.clear();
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
