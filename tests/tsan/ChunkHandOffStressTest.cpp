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

namespace
{
// The value recorded at a loop position in a phase (take); the right channel holds its negative.
float valueAt (uint32_t phase, size_t position)
{
    return (float) ((phase % 200) * 65536 + position);
}

// Copies every part handed over and sorts it: as recorded, refused, or a mixture (the fault).
struct PartChecker
{
    std::atomic<int> whole { 0 }, refused { 0 }, mixed { 0 };

    void start (LocalChunkSender& sender)
    {
        sender.start ([this] (const LocalChunkSender::HandOff& part) {
            std::vector<float> out ((size_t) part.length * 2);
            if (! LoopStore::copyInterleaved (part.loop, part.offset, (size_t) part.length, out.data()))
            {
                refused.fetch_add (1);
                return;
            }
            for (int f = 0; f < part.length; ++f)
            {
                const float want = valueAt (part.loopId, (size_t) (part.offset + f));
                if (out[(size_t) f * 2] != want || out[(size_t) f * 2 + 1] != -want)
                {
                    mixed.fetch_add (1);
                    return;
                }
            }
            whole.fetch_add (1);
        });
    }
};

// Records one phase into a freshly cleared side, handing every part of partLength over as it completes.
// Returns the number of parts handed over.
int recordPhase (LoopStore& store, LocalChunkSender& sender, uint32_t phase, size_t length, int partLength)
{
    int handed = 0;
    store.beginRecordSide();
    for (size_t i = 0; i < length; ++i)
    {
        const float v = valueAt (phase, i);
        store.write (i, v, -v);
        if ((i + 1) % (size_t) partLength == 0)
        {
            LocalChunkSender::HandOff part;
            part.loop = store.view (length);
            part.offset = (int) (i + 1 - (size_t) partLength);
            part.length = partLength;
            part.loopId = phase;
            sender.handOver (part);
            ++handed;
        }
    }
    return handed;
}
} // namespace

TEST (ChunkHandOffStress, EveryCopyIsThePartAsRecordedOrRefused)
{
    constexpr size_t loopLength = 20000; // five pages, the last one short
    constexpr int partLength = 2500;
    constexpr int phases = 600;

    LoopStore store;
    ASSERT_TRUE (store.reserve (loopLength));
    PartChecker checked;
    LocalChunkSender sender;
    checked.start (sender);

    for (uint32_t phase = 0; phase < (uint32_t) phases; ++phase)
        recordPhase (store, sender, phase, loopLength, partLength);
    ASSERT_TRUE (sender.waitUntilIdle (60000));
    sender.stop();

    EXPECT_EQ (checked.mixed.load(), 0);
    EXPECT_GT (checked.whole.load(), 0);
    EXPECT_EQ ((uint64_t) (checked.whole.load() + checked.refused.load()) + sender.getDropCount(), (uint64_t) phases * (loopLength / partLength));
}

// Growth while parts are copied: another thread prepares ever larger storage, the recording thread adopts it at
// each "take start" and hands parts over, and the owner collects what growth retired and frees it only while
// the sender is idle. No copy may read freed or torn storage, and every part is whole or refused.
TEST (ChunkHandOffStress, GrowthPreparedElsewhereIsFreedOnlyAfterItsCopies)
{
    constexpr int partLength = 2000;
    constexpr uint32_t takes = 120;
    const auto lengthOf = [] (uint32_t take) { return (size_t) 8000 + (size_t) take * 400; };

    LoopStore store;
    ASSERT_TRUE (store.reserve (lengthOf (0)));
    PartChecker checked;
    LocalChunkSender sender;
    checked.start (sender);

    std::atomic<uint32_t> takeNow { 0 };
    std::atomic<bool> done { false };
    // Two preparers, as the message thread (settings in force) and the receiving thread (settings arriving)
    // would be: one asks for the next take's length, the other for the current one's.
    const auto prepare = [&] (uint32_t ahead) {
        while (! done.load())
        {
            store.prepareGrowth (lengthOf (takeNow.load() + ahead));
            std::this_thread::yield();
        }
    };
    std::thread preparer (prepare, 1u), lagging (prepare, 0u);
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
        // Takes here follow each other within microseconds: a growth waits until the owner has collected
        // what the last ones retired (a real take lasts seconds, the owner collects 30 times a second).
        while (! store.reserve (length))
            std::this_thread::yield();
        EXPECT_GE (store.capacity(), length);
        handed += recordPhase (store, sender, take, length, partLength);
    }
    ASSERT_TRUE (sender.waitUntilIdle (60000));
    done.store (true);
    preparer.join();
    lagging.join();
    owner.join();
    sender.stop();
    store.freeRetired();

    EXPECT_EQ (checked.mixed.load(), 0);
    EXPECT_GT (checked.whole.load(), 0);
    EXPECT_EQ ((uint64_t) (checked.whole.load() + checked.refused.load()) + sender.getDropCount(), (uint64_t) handed);
}
