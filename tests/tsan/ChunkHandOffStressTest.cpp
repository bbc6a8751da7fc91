// The recorded-part hand-over: a recording thread writes record phases into the loop store, alternating
// sides, and hands every part to the chunk sender, whose thread copies it while the next phases record.
// Phases here last a fraction of a millisecond, so sides are reused while parts are still being copied:
// every copy must then be either the part exactly as recorded or refused, never a mixture.
#include "engine/LoopStore.h"
#include "net/LocalChunkSender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

TEST (ChunkHandOffStress, EveryCopyIsThePartAsRecordedOrRefused)
{
    constexpr size_t loopLength = 20000; // five pages, the last one short
    constexpr int partLength = 2500;
    constexpr int phases = 600;
    const auto value = [] (uint32_t phase, size_t position) { return (float) ((phase % 200) * 65536 + position); };

    LoopStore store;
    ASSERT_TRUE (store.reserve (loopLength));
    std::atomic<int> whole { 0 }, refused { 0 }, mixed { 0 };
    LocalChunkSender sender;
    sender.start ([&] (const LocalChunkSender::HandOff& part) {
        std::vector<float> out ((size_t) part.length * 2);
        if (! LoopStore::copyInterleaved (part.loop, part.offset, (size_t) part.length, out.data()))
        {
            refused.fetch_add (1);
            return;
        }
        for (int f = 0; f < part.length; ++f)
        {
            const float want = value (part.loopId, (size_t) (part.offset + f));
            if (out[(size_t) f * 2] != want || out[(size_t) f * 2 + 1] != -want)
            {
                mixed.fetch_add (1);
                return;
            }
        }
        whole.fetch_add (1);
    });

    for (uint32_t phase = 0; phase < (uint32_t) phases; ++phase)
    {
        store.beginRecordSide();
        for (size_t i = 0; i < loopLength; ++i)
        {
            const float v = value (phase, i);
            store.write (i, v, -v);
            if ((i + 1) % partLength == 0)
            {
                LocalChunkSender::HandOff part;
                part.loop = store.view (loopLength);
                part.offset = (int) (i + 1 - partLength);
                part.length = partLength;
                part.loopId = phase;
                sender.handOver (part);
            }
        }
    }
    ASSERT_TRUE (sender.waitUntilIdle (60000));
    sender.stop();

    EXPECT_EQ (mixed.load(), 0);
    EXPECT_GT (whole.load(), 0);
    EXPECT_EQ ((uint64_t) (whole.load() + refused.load()) + sender.getDropCount(), (uint64_t) phases * (loopLength / partLength));
}

// Growth while parts are copied: another thread prepares ever larger storage, the recording thread adopts it at
// each "take start" and hands parts over, and the owner collects what growth retired and frees it only while
// the sender is idle. No copy may read freed or torn storage, and every part is whole or refused.
TEST (ChunkHandOffStress, GrowthPreparedElsewhereIsFreedOnlyAfterItsCopies)
{
    constexpr int partLength = 2000;
    constexpr uint32_t takes = 120;
    const auto lengthOf = [] (uint32_t take) { return (size_t) 8000 + (size_t) take * 400; };
    const auto value = [] (uint32_t take, size_t position) { return (float) ((take % 200) * 65536 + position); };

    LoopStore store;
    ASSERT_TRUE (store.reserve (lengthOf (0)));
    std::atomic<int> whole { 0 }, refused { 0 }, mixed { 0 };
    LocalChunkSender sender;
    sender.start ([&] (const LocalChunkSender::HandOff& part) {
        std::vector<float> out ((size_t) part.length * 2);
        if (! LoopStore::copyInterleaved (part.loop, part.offset, (size_t) part.length, out.data()))
        {
            refused.fetch_add (1);
            return;
        }
        for (int f = 0; f < part.length; ++f)
            if (out[(size_t) f * 2] != value (part.loopId, (size_t) (part.offset + f)))
            {
                mixed.fetch_add (1);
                return;
            }
        whole.fetch_add (1);
    });

    std::atomic<uint32_t> takeNow { 0 };
    std::atomic<bool> done { false };
    std::thread preparer ([&] {
        while (! done.load())
        {
            store.prepareGrowth (lengthOf (takeNow.load() + 1));
            std::this_thread::yield();
        }
    });
    std::thread owner ([&] {
        while (! done.load())
        {
            store.collectRetired();
            if (sender.isIdle())
                store.freeCollected();
            std::this_thread::yield();
        }
    });

    int handed = 0;
    for (uint32_t take = 1; take <= takes; ++take)
    {
        takeNow.store (take);
        const size_t length = lengthOf (take);
        ASSERT_TRUE (store.reserve (length));
        ASSERT_GE (store.capacity(), length);
        store.beginRecordSide();
        for (size_t i = 0; i < length; ++i)
        {
            store.write (i, value (take, i), 0.0f);
            if ((i + 1) % partLength == 0)
            {
                LocalChunkSender::HandOff part;
                part.loop = store.view (length);
                part.offset = (int) (i + 1 - partLength);
                part.length = partLength;
                part.loopId = take;
                sender.handOver (part);
                ++handed;
            }
        }
    }
    ASSERT_TRUE (sender.waitUntilIdle (60000));
    done.store (true);
    preparer.join();
    owner.join();
    sender.stop();
    store.freeRetired();

    EXPECT_EQ (mixed.load(), 0);
    EXPECT_GT (whole.load(), 0);
    EXPECT_EQ ((uint64_t) (whole.load() + refused.load()) + sender.getDropCount(), (uint64_t) handed);
}
