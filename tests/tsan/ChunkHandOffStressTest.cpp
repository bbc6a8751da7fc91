// The recorded-part hand-over: a recording thread writes record phases into the loop store, alternating
// sides, and hands every part to the chunk sender, whose thread copies it while the next phases record.
// Most phases are announced, so the sender follows them and copies as the writes are published; some are
// not, and their parts are copied whole at the hand-over. Phases here last a fraction of a millisecond, so
// sides are reused while parts are still being copied: every part must then be either exactly as recorded
// or refused, never a mixture. Every fiftieth phase waits for each of its parts to be handled, so some parts
// are copied however busy the machine is.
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

// Sorts every part the sender prepares: as recorded, refused, or a mixture (the fault).
struct PartChecker
{
    std::atomic<int> whole { 0 }, refused { 0 }, mixed { 0 };

    void start (LocalChunkSender& sender)
    {
        sender.start ([this] (const LocalChunkSender::HandOff& part, LocalChunkSender::Prepared& prepared) {
            if (prepared.refused)
            {
                refused.fetch_add (1);
                return;
            }
            const auto& out = prepared.samples;
            if (out.size() != (size_t) part.length * 2)
            {
                mixed.fetch_add (1);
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

// Records one phase into a freshly cleared side, announcing it to the sender unless phase % 3 == 2 and
// handing every part of partLength over as it completes. Returns the number of parts handed over.
int recordPhase (LoopStore& store, LocalChunkSender& sender, uint32_t phase, size_t length, int partLength)
{
    const int parts = (int) ((length + (size_t) partLength - 1) / (size_t) partLength); // the last one may be short
    int handed = 0;
    store.beginRecordSide();
    const bool announced = phase % 3 != 2;
    if (announced)
    {
        LocalChunkSender::Phase layout;
        layout.loop = store.view (length);
        layout.length = (int) length;
        layout.chunkSize = partLength;
        layout.chunkCount = parts;
        layout.sampleRate = 48000;
        sender.beginPhase (layout);
    }
    for (size_t i = 0; i < length; ++i)
    {
        const float v = valueAt (phase, i);
        store.write (i, v, -v);
        if (announced && (i + 1) % 128 == 0)
            sender.publishProgress ((int) i + 1, 0);
        if ((i + 1) % (size_t) partLength == 0)
        {
            LocalChunkSender::HandOff part;
            part.loop = store.view (length);
            part.offset = (int) (i + 1 - (size_t) partLength);
            part.length = partLength;
            part.index = (uint32_t) (i / (size_t) partLength);
            part.count = (uint32_t) parts;
            part.loopId = phase;
            sender.handOver (part);
            ++handed;
            if (phase % 50 == 0)
            {
                EXPECT_TRUE (sender.waitUntilIdle (60000));
            }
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

// Growth while parts are copied and phases followed: other threads prepare ever larger storage, the recording
// thread adopts it at each "take start" (letting the sender drop the phase it follows first, as the processor
// does) and hands parts over, and two owners (the timer, and a host preparing on a thread of its own) collect
// what growth retired and free it only while the sender is idle. No copy may read freed or torn storage, and
// every part is whole or refused.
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
    const auto collect = [&] {
        while (! done.load())
        {
            store.reclaimRetired ([&] { return sender.isIdle(); });
            std::this_thread::yield();
        }
    };
    std::thread preparer (prepare, 1u), lagging (prepare, 0u), owner (collect), hostOwner (collect);

    int handed = 0;
    for (uint32_t take = 1; take <= takes; ++take)
    {
        takeNow.store (take);
        const size_t length = lengthOf (take);
        // Takes here follow each other within microseconds: a growth waits until the owners have collected
        // what the last ones retired (a real take lasts seconds, the owner collects 30 times a second).
        while (! sender.dropPhase())
            std::this_thread::yield();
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
    hostOwner.join();
    sender.stop();
    store.freeRetired();

    EXPECT_EQ (checked.mixed.load(), 0);
    EXPECT_GT (checked.whole.load(), 0);
    EXPECT_EQ ((uint64_t) (checked.whole.load() + checked.refused.load()) + sender.getDropCount(), (uint64_t) handed);
}
