// The chunk lifecycle ring with two writers and a reader racing, built with ThreadSanitizer.
// The writers stand for the audio thread (sends, play events) and the message thread (receipts).

#include "engine/ChunkLifecycleRing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

namespace
{
using quillmere::ChunkLifecycleRecord;

uint32_t eventsPerWriter()
{
    const char* v = std::getenv ("CHUNK_RING_EVENTS");
    const long n = v != nullptr ? std::atol (v) : 200000;
    return n > 0 ? (uint32_t) n : 200000u;
}

// Every field derives from the writer and its counter, so a finished slot can be checked whole.
ChunkLifecycleRecord recordFor (uint32_t writer, uint32_t i)
{
    ChunkLifecycleRecord r;
    r.senderId = writer;
    r.loopId = i;
    r.cycle = i * 3u;
    r.repeatIteration = i ^ writer;
    r.samplePos = (uint64_t) i * 480u;
    r.part = (uint16_t) i;
    r.partCount = (uint16_t) (i >> 16);
    r.slot = (uint16_t) (writer + i);
    r.type = (uint8_t) (1 + i % 6);
    r.mode = (uint8_t) (i % 5);
    return r;
}

bool matches (const ChunkLifecycleRecord& r)
{
    const auto expected = recordFor (r.senderId, r.loopId);
    return r.cycle == expected.cycle && r.repeatIteration == expected.repeatIteration && r.samplePos == expected.samplePos
           && r.part == expected.part && r.partCount == expected.partCount && r.slot == expected.slot && r.type == expected.type
           && r.mode == expected.mode;
}

// Whatever a read during the race gives is made of the writers' fields (a slot overwritten while it is read may
// mix two events, which the diagnostics accept), never of anything else.
bool madeOfWritersFields (const ChunkLifecycleRecord& r)
{
    return (r.senderId == 1 || r.senderId == 2) && r.type >= 1 && r.type <= 6 && r.mode < 5;
}
} // namespace

TEST (ChunkLifecycleRingTsan, TwoWritersAndAReaderRace)
{
    quillmere::ChunkLifecycleEvents events;
    std::atomic<uint32_t> writeCount { 0 };
    const uint32_t perWriter = eventsPerWriter();
    std::atomic<bool> go { false };
    std::atomic<int> writersLeft { 2 };
    std::atomic<uint64_t> racingReads { 0 };
    std::atomic<bool> readerStalled { false };

    // With every slot moving on under it, a pass during the race may read nothing at all: at a few points on
    // the way each writer waits until the reader has read something since, then writes on under the reader's
    // pass. So reads and writes overlap however the threads are scheduled.
    constexpr uint32_t checkpoints = 8;
    const auto waitForARead = [&] {
        const uint64_t before = racingReads.load();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
        while (racingReads.load() == before && ! readerStalled.load())
        {
            if (std::chrono::steady_clock::now() > deadline)
                readerStalled = true;
            std::this_thread::yield();
        }
    };
    const auto writer = [&] (uint32_t id) {
        while (! go.load())
            std::this_thread::yield();
        for (uint32_t i = 0; i < perWriter; ++i)
        {
            quillmere::appendChunkLifecycleRecord (events, writeCount, recordFor (id, i));
            if ((i + 1) % std::max (1u, perWriter / checkpoints) == 0 && i + 1 < perWriter)
                waitForARead();
        }
        writersLeft.fetch_sub (1);
    };

    uint64_t stillReads = 0;
    bool racingRecordsPlausible = true;
    std::thread reader ([&] {
        while (! go.load())
            std::this_thread::yield();
        bool lastPass = false;
        do
        {
            lastPass = writersLeft.load() == 0;
            // As the report does: the newest 512 sequence numbers (newest first here, away from the slots the
            // writers take next), skipping slots that moved on.
            const uint32_t n = writeCount.load();
            const uint32_t first = n > quillmere::chunkLifecycleRingCapacity - 1 ? n - (quillmere::chunkLifecycleRingCapacity - 1) : 1u;
            ChunkLifecycleRecord r;
            for (uint32_t q = n; q >= first && q != 0; --q)
                if (quillmere::readChunkLifecycleRecord (events, q, r))
                {
                    if (lastPass)
                        ++stillReads;
                    else
                    {
                        racingRecordsPlausible = racingRecordsPlausible && madeOfWritersFields (r);
                        racingReads.fetch_add (1);
                    }
                }
        } while (! lastPass);
    });

    std::thread a (writer, 1u), b (writer, 2u);
    go = true;
    a.join();
    b.join();
    reader.join();
    EXPECT_FALSE (readerStalled.load()) << "the reader read nothing while the writers ran";
    EXPECT_GT (racingReads.load(), 0u);
    EXPECT_TRUE (racingRecordsPlausible);
    EXPECT_EQ (stillReads, (uint64_t) quillmere::chunkLifecycleRingCapacity);

    const uint32_t total = writeCount.load();
    ASSERT_EQ (total, 2 * perWriter);
    std::set<uint32_t> seqs;
    uint32_t lastLoop[3] = { 0, 0, 0 };
    bool seen[3] = { false, false, false };
    for (uint32_t q = total - (quillmere::chunkLifecycleRingCapacity - 1); q <= total; ++q)
    {
        ChunkLifecycleRecord r;
        ASSERT_TRUE (quillmere::readChunkLifecycleRecord (events, q, r)) << q;
        seqs.insert (r.seq);
        ASSERT_TRUE (r.senderId == 1 || r.senderId == 2);
        EXPECT_TRUE (matches (r)) << "slot of sequence " << q << " mixes two events";
        // Each writer's events keep their order in the ring.
        if (seen[r.senderId])
            EXPECT_GT (r.loopId, lastLoop[r.senderId]);
        lastLoop[r.senderId] = r.loopId;
        seen[r.senderId] = true;
    }
    EXPECT_EQ (seqs.size(), (size_t) quillmere::chunkLifecycleRingCapacity);
}

TEST (ChunkLifecycleRingTsan, ClearRacesWithAWriterWithoutTearing)
{
    quillmere::ChunkLifecycleEvents events;
    std::atomic<uint32_t> writeCount { 0 };
    std::atomic<bool> done { false };
    std::thread writer ([&] {
        for (uint32_t i = 0; i < 100000; ++i)
            quillmere::appendChunkLifecycleRecord (events, writeCount, recordFor (1, i));
        done = true;
    });
    while (! done.load())
        quillmere::clearChunkLifecycleRecords (events, writeCount);
    writer.join();

    // Whatever survived the clears reads back whole once the writer has finished.
    const uint32_t n = writeCount.load();
    ChunkLifecycleRecord r;
    for (uint32_t q = 1; q <= n; ++q)
        if (quillmere::readChunkLifecycleRecord (events, q, r))
            EXPECT_TRUE (matches (r));
}
