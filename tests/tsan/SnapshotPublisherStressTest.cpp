// The binding snapshot hand-over with a writer publishing and retiring while the reader (the audio thread's
// part) acquires and reads, built with ThreadSanitizer: a freed or half-built value would show as a race.

#include "midi/SnapshotPublisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{
int publishCount()
{
    const char* v = std::getenv ("SNAPSHOT_PUBLISHES");
    const long n = v != nullptr ? std::atol (v) : 20000;
    return n > 0 ? (int) n : 20000;
}

// Every element holds the generation, so a reader can check a value whole.
std::unique_ptr<const std::vector<int>> generation (int g)
{
    return std::make_unique<const std::vector<int>> ((size_t) (16 + g % 48), g);
}
} // namespace

TEST (SnapshotPublisherStress, ReaderNeverSeesAFreedOrPartValue)
{
    SnapshotPublisher<std::vector<int>> publisher;
    publisher.publish (generation (0));
    std::atomic<bool> done { false };
    std::atomic<int> bad { 0 };
    std::atomic<long> reads { 0 };

    std::thread reader ([&] {
        int last = 0;
        while (! done.load())
        {
            const SnapshotPublisher<std::vector<int>>::Scoped value (publisher);
            const int g = value->front();
            for (int x : *value.get())
                if (x != g)
                    ++bad;
            if (g < last) // values only move forward
                ++bad;
            last = g;
            ++reads;
        }
    });

    const int count = publishCount();
    for (int g = 1; g <= count; ++g)
        publisher.publish (generation (g));
    done = true;
    reader.join();
    publisher.retire();

    EXPECT_EQ (bad.load(), 0);
    EXPECT_GT (reads.load(), 0);
    EXPECT_EQ (publisher.ownedCount(), 1u); // every replaced value was freed
}
