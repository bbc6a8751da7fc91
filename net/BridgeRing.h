#pragma once

// The audio-thread side of the bridge stream: the packet, the lock-free ring that hands packets to the worker,
// and the stager that cuts the program mix into packets. Standard library only, so the ring can be built on its
// own under ThreadSanitizer without JUCE.

#include <array>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace quillmere::bridge
{
constexpr int framesPerPacket = 960;
constexpr int channelsPerPacket = 2;
constexpr int samplesPerPacket = framesPerPacket * channelsPerPacket;

struct BridgePacket
{
    uint64_t seq = 0;
    uint64_t captureSamplePos = 0;
    uint64_t captureTsMs = 0;
    uint32_t sampleRate = 48000;
    uint16_t channels = channelsPerPacket;
    uint16_t frames = framesPerPacket;
    std::array<float, samplesPerPacket> pcm {}; // interleaved left, right
};

//==============================================================================
// A ring of Capacity slots holding at most Capacity - 1 items, for one producer that never waits: when the ring
// is full the producer drops the oldest item and counts the drop.
//
// Positions are 64-bit counters that only grow (the slot is position % Capacity), so a stale position can never
// match again after the ring went round. The read position is moved only by compare-exchange, by the producer
// (dropping the oldest) and by the consumer (taking or clearing): a move made by one side is never undone by the
// other, so an item is either taken once or counted as dropped once.
//
// The slot the consumer copies may be rewritten by the producer meanwhile (it dropped that item and went round).
// Each slot carries a version (odd while written) and its payload is stored as atomic words, so such a copy is
// recognised as torn and thrown away, and there is no data race on the payload.
template <typename T, std::size_t Capacity>
class SeqlockRing
{
    static_assert (std::is_trivially_copyable_v<T>, "ring items are copied word by word");
    static_assert (Capacity >= 2, "one slot always stays free");

public:
    static constexpr std::size_t capacity = Capacity;
    static constexpr std::size_t maxWaiting = Capacity - 1;

    SeqlockRing() = default;
    SeqlockRing (const SeqlockRing&) = delete;
    SeqlockRing& operator= (const SeqlockRing&) = delete;

    // Producer (one thread at a time). Never blocks, never allocates. Returns true when it dropped the oldest.
    bool push (const T& item) noexcept
    {
        const uint64_t w = writePos.load (std::memory_order_relaxed); // written by this thread only
        bool dropped = false;
        uint64_t r = readPos.load (std::memory_order_acquire);
        while (w - r >= maxWaiting)
        {
            // Full: drop the oldest. When the exchange fails the consumer took it meanwhile (or the ring was
            // cleared): look again.
            if (readPos.compare_exchange_weak (r, r + 1, std::memory_order_acq_rel, std::memory_order_acquire))
            {
                dropped = true;
                dropsSinceLast.fetch_add (1, std::memory_order_relaxed);
                dropsTotal.fetch_add (1, std::memory_order_relaxed);
                break;
            }
        }

        Slot& slot = slots[(std::size_t) (w % Capacity)];
        const uint32_t v = slot.version.load (std::memory_order_relaxed);
        slot.version.store (v + 1, std::memory_order_relaxed);
        // Release stores: a reader that sees any new word also sees the odd version above.
        storeWords (slot, item);
        slot.version.store (v + 2, std::memory_order_release);

        writePos.store (w + 1, std::memory_order_release);
        return dropped;
    }

    // Consumer. Takes the oldest item; false when the ring is empty or the copy failed maxTries times (the item
    // is then tried again on the next call).
    bool tryPop (T& out, int maxTries = 3) noexcept
    {
        for (int attempt = 0; attempt < maxTries; ++attempt)
        {
            uint64_t r = readPos.load (std::memory_order_acquire);
            if (r == writePos.load (std::memory_order_acquire))
                return false;

            const Slot& slot = slots[(std::size_t) (r % Capacity)];
            const uint32_t before = slot.version.load (std::memory_order_acquire);
            if ((before & 1u) != 0)
                continue; // being written
            loadWords (slot, out);
            // The word loads are acquire loads, so this load cannot move before them.
            const uint32_t after = slot.version.load (std::memory_order_relaxed);
            if (after != before)
                continue; // torn

            // Claim it. Failing means the producer dropped this item while it was copied: it is counted as a
            // drop, so it must not be sent as well.
            if (readPos.compare_exchange_strong (r, r + 1, std::memory_order_acq_rel, std::memory_order_acquire))
                return true;
        }
        return false;
    }

    // Discards every waiting item (any thread); the read position only moves forward.
    void clear() noexcept
    {
        uint64_t r = readPos.load (std::memory_order_acquire);
        for (;;)
        {
            const uint64_t w = writePos.load (std::memory_order_acquire);
            if (r >= w)
                return;
            if (readPos.compare_exchange_weak (r, w, std::memory_order_acq_rel, std::memory_order_acquire))
                return;
        }
    }

    // Items waiting (a snapshot).
    std::size_t size() const noexcept
    {
        const uint64_t r = readPos.load (std::memory_order_acquire);
        const uint64_t w = writePos.load (std::memory_order_acquire);
        return w > r ? (std::size_t) (w - r) : 0;
    }

    // Drops since the last call, read and reset in one step.
    uint64_t takeDropsSinceLast() noexcept { return dropsSinceLast.exchange (0, std::memory_order_relaxed); }
    uint64_t peekDropsSinceLast() const noexcept { return dropsSinceLast.load (std::memory_order_relaxed); }
    uint64_t getDropsTotal() const noexcept { return dropsTotal.load (std::memory_order_relaxed); }

    // The consumer could not pass on what it took: `reported` drops go back to be reported with the next item,
    // and `lost` items taken from the ring count as dropped.
    void countLost (uint64_t reported, uint64_t lost) noexcept
    {
        dropsSinceLast.fetch_add (reported + lost, std::memory_order_relaxed);
        dropsTotal.fetch_add (lost, std::memory_order_relaxed);
    }

private:
    static constexpr std::size_t wordCount = (sizeof (T) + 7) / 8;

    struct Slot
    {
        std::atomic<uint32_t> version { 0 };
        std::array<std::atomic<uint64_t>, wordCount> words {};
    };

    static void storeWords (Slot& slot, const T& item) noexcept
    {
        const auto* bytes = reinterpret_cast<const unsigned char*> (&item);
        for (std::size_t i = 0; i < wordCount; ++i)
        {
            uint64_t word = 0;
            const std::size_t offset = i * 8;
            std::memcpy (&word, bytes + offset, offset + 8 <= sizeof (T) ? 8 : sizeof (T) - offset);
            slot.words[i].store (word, std::memory_order_release);
        }
    }

    static void loadWords (const Slot& slot, T& item) noexcept
    {
        auto* bytes = reinterpret_cast<unsigned char*> (&item);
        for (std::size_t i = 0; i < wordCount; ++i)
        {
            const uint64_t word = slot.words[i].load (std::memory_order_acquire);
            const std::size_t offset = i * 8;
            std::memcpy (bytes + offset, &word, offset + 8 <= sizeof (T) ? 8 : sizeof (T) - offset);
        }
    }

    std::array<Slot, Capacity> slots {};
    alignas (64) std::atomic<uint64_t> readPos { 0 };
    alignas (64) std::atomic<uint64_t> writePos { 0 };
    alignas (64) std::atomic<uint64_t> dropsSinceLast { 0 };
    std::atomic<uint64_t> dropsTotal { 0 };
};

//==============================================================================
// Cuts the program mix into packets of 960 stereo frames on the audio thread. Everything it holds is written by
// the audio thread alone; other threads only post requests (a new stream, abandon the partial packet), which the
// audio thread applies at the start of its next call.
class ProgramMixStager
{
public:
    static constexpr int minSampleRate = 8000;
    static constexpr int maxSampleRate = 192000;

    static int clampSampleRate (double rate) noexcept
    {
        if (! (rate == rate)) // NaN
            return 48000;
        if (rate <= minSampleRate)
            return minSampleRate;
        if (rate >= maxSampleRate)
            return maxSampleRate;
        return (int) std::llround (rate);
    }

    // Any thread but the audio thread: the next call starts a new stream (sequence 0, clock at baseTimeMs).
    void requestRestart (int sampleRate, int64_t baseTimeMs) noexcept
    {
        requestedRate.store (sampleRate, std::memory_order_relaxed);
        requestedBaseTimeMs.store (baseTimeMs, std::memory_order_relaxed);
        restartRequests.fetch_add (1, std::memory_order_release);
    }

    // Any thread but the audio thread: the partly filled packet is abandoned at the next call.
    void requestAbandon() noexcept { abandonRequests.fetch_add (1, std::memory_order_release); }

    // Audio thread. Calls complete (const BridgePacket&) for each finished packet.
    template <typename Complete>
    void push (const float* left, const float* right, int numSamples, uint64_t firstSamplePos, bool enabled,
               Complete&& complete) noexcept
    {
        applyRequests();
        if (! enabled)
        {
            stagingFill = 0;
            return;
        }
        if (numSamples < 1 || left == nullptr)
            return;

        for (int i = 0; i < numSamples; ++i)
        {
            if (stagingFill == 0)
                stagingSamplePos = firstSamplePos + (uint64_t) i;
            const float l = left[i];
            staging.pcm[(std::size_t) stagingFill * 2] = l;
            staging.pcm[(std::size_t) stagingFill * 2 + 1] = right != nullptr ? right[i] : l;
            if (++stagingFill == framesPerPacket)
            {
                staging.seq = nextSeq++;
                staging.captureSamplePos = stagingSamplePos;
                // The stamp follows the frames actually packed since the stream started, so it keeps growing
                // when the transport clock restarts at a take start.
                staging.captureTsMs =
                    (uint64_t) (baseTimeMs + std::llround ((double) publishedFrames * 1000.0 / (double) sampleRate));
                staging.sampleRate = (uint32_t) sampleRate;
                staging.channels = channelsPerPacket;
                staging.frames = framesPerPacket;
                publishedFrames += framesPerPacket;
                complete (static_cast<const BridgePacket&> (staging));
                stagingFill = 0;
            }
        }
    }

    // Audio thread (or a test that drives it on its own thread).
    int getStagedFrames() const noexcept { return stagingFill; }
    uint64_t getNextSeq() const noexcept { return nextSeq; }

private:
    void applyRequests() noexcept
    {
        const uint32_t restarts = restartRequests.load (std::memory_order_acquire);
        if (restarts != appliedRestarts)
        {
            appliedRestarts = restarts;
            sampleRate = requestedRate.load (std::memory_order_relaxed);
            baseTimeMs = requestedBaseTimeMs.load (std::memory_order_relaxed);
            stagingFill = 0;
            stagingSamplePos = 0;
            nextSeq = 0;
            publishedFrames = 0;
        }
        const uint32_t abandons = abandonRequests.load (std::memory_order_acquire);
        if (abandons != appliedAbandons)
        {
            appliedAbandons = abandons;
            stagingFill = 0;
        }
    }

    // Requests from other threads.
    std::atomic<uint32_t> restartRequests { 0 };
    std::atomic<uint32_t> abandonRequests { 0 };
    std::atomic<int> requestedRate { 48000 };
    std::atomic<int64_t> requestedBaseTimeMs { 0 };

    // Audio thread only.
    uint32_t appliedRestarts = 0;
    uint32_t appliedAbandons = 0;
    int sampleRate = 48000;
    int64_t baseTimeMs = 0;
    BridgePacket staging;
    int stagingFill = 0;
    uint64_t stagingSamplePos = 0;
    uint64_t nextSeq = 0;
    uint64_t publishedFrames = 0;
};

} // namespace quillmere::bridge
