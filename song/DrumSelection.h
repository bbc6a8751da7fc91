#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>

// A drum selection: style, groove and pattern index of the drum library.
struct DrumSelection
{
    int style = 0, groove = 0, pattern = 0;
    bool operator== (const DrumSelection& o) const noexcept { return style == o.style && groove == o.groove && pattern == o.pattern; }
};

// A drum selection shared by the message thread (the user) and the audio thread (fills), held in one word so
// that a reader never sees the style of one selection with the groove or pattern of another. Lock-free.
// Each index is kept in 0..maxIndex: a negative index reads back as 0, a larger one as maxIndex (both far
// outside any library, whose indexes end at 65535, so clamping into the library gives the same result).
class AtomicDrumSelection
{
public:
    static constexpr int indexBits = 21;
    static constexpr int maxIndex = (1 << indexBits) - 1;

    DrumSelection load() const noexcept { return unpack (word.load (std::memory_order_acquire)); }
    void store (DrumSelection s) noexcept { word.store (pack (s), std::memory_order_release); }

    // Applies change (a callable taking DrumSelection& and returning false to leave it) to the selection in
    // force as one step: when another thread replaced the selection meanwhile, the change is made again on
    // that one. Returns the selection stored (or the one left).
    template <typename Change>
    DrumSelection update (Change&& change) noexcept
    {
        auto old = word.load (std::memory_order_acquire);
        for (;;)
        {
            auto s = unpack (old);
            if (! change (s))
                return unpack (old);
            const auto next = pack (s);
            if (word.compare_exchange_weak (old, next, std::memory_order_acq_rel, std::memory_order_acquire))
                return unpack (next);
        }
    }

private:
    static constexpr uint64_t mask = (uint64_t) maxIndex;

    static uint64_t part (int index) noexcept { return (uint64_t) std::clamp (index, 0, maxIndex); }
    static uint64_t pack (DrumSelection s) noexcept
    {
        return (part (s.style) << (2 * indexBits)) | (part (s.groove) << indexBits) | part (s.pattern);
    }
    static DrumSelection unpack (uint64_t w) noexcept
    {
        return { (int) ((w >> (2 * indexBits)) & mask), (int) ((w >> indexBits) & mask), (int) (w & mask) };
    }

    std::atomic<uint64_t> word { 0 };
    static_assert (std::atomic<uint64_t>::is_always_lock_free);
};
