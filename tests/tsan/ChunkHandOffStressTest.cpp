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
#include <vector>

TEST (ChunkHandOffStress, EveryCopyIsThePartAsRecordedOrRefused)
{
    constexpr size_t loopLength = 20000; // five pages, the last one short
    constexpr int partLength = 2500;
    constexpr int parts = (int) loopLength / partLength;
    constexpr int phases = 600;
    const auto value = [] (uint32_t phase, size_t position) { return (float) ((phase % 200) * 65536 + position); };

    LoopStore store;
    ASSERT_TRUE (store.reserve (loopLength));
    std::atomic<int> whole { 0 }, refused { 0 }, mixed { 0 };
    LocalChunkSender sender;
    sender.start ([&] (const LocalChunkSender::HandOff& part, LocalChunkSender::Prepared& prepared) {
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
        const bool announced = phase % 3 != 2;
        if (announced)
        {
            LocalChunkSender::Phase layout;
            layout.loop = store.view (loopLength);
            layout.length = (int) loopLength;
            layout.chunkSize = partLength;
            layout.chunkCount = parts;
            layout.sampleRate = 48000;
            sender.beginPhase (layout);
        }
        for (size_t i = 0; i < loopLength; ++i)
        {
            const float v = value (phase, i);
            store.write (i, v, -v);
            if (announced && (i + 1) % 128 == 0)
                sender.publishProgress ((int) i + 1, 0);
            if ((i + 1) % partLength == 0)
            {
                LocalChunkSender::HandOff part;
                part.loop = store.view (loopLength);
                part.offset = (int) (i + 1 - partLength);
                part.length = partLength;
                part.index = (uint32_t) (i / partLength);
                part.count = (uint32_t) parts;
                part.loopId = phase;
                sender.handOver (part);
                if (phase % 50 == 0)
                    ASSERT_TRUE (sender.waitUntilIdle (60000));
            }
        }
    }
    ASSERT_TRUE (sender.waitUntilIdle (60000));
    sender.stop();

    EXPECT_EQ (mixed.load(), 0);
    EXPECT_GT (whole.load(), 0);
    EXPECT_EQ ((uint64_t) (whole.load() + refused.load()) + sender.getDropCount(), (uint64_t) phases * parts);
}
