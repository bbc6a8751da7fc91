// The LED triple buffer with the LED timer rebuilding and the audio block taking as fast as they can, built
// with ThreadSanitizer (run_tsan.sh). The consumer takes each buffer by the hand-over the block ships (its
// empty buffer exchanged with the ready one): every buffer it receives must be whole, and must carry storage
// sized by the producer, never storage too small for a composed buffer.

#include "midi/LedHandOver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace
{
double stressSeconds()
{
    const char* v = std::getenv ("LED_STRESS_SECONDS");
    const double s = v != nullptr ? std::atof (v) : 4.0;
    return s > 0.0 ? s : 4.0;
}

// A composed buffer: its generation repeated a generation-dependent number of times (as the LED buffers
// change size from tick to tick: an all-off, a few meter pads, nothing).
using Buffer = std::vector<uint64_t>;
constexpr size_t composeCapacity = 2048; // stands in for ledComposeBytes

size_t lengthOf (uint64_t generation)
{
    return (size_t) (generation % 7 == 0 ? 1536 : generation % 40);
}
} // namespace

TEST (LedTripleBufferTsan, ConsumerNeverSeesABufferBeingRebuilt)
{
    LedTripleBuffer<Buffer> buffers;
    std::atomic<bool> stop { false };
    std::atomic<uint64_t> published { 0 };

    std::thread producer ([&] {
        uint64_t generation = 1;
        while (! stop.load (std::memory_order_relaxed))
        {
            const int w = buffers.chooseFree();
            auto& b = buffers.buffer (w);
            b.clear();
            b.shrink_to_fit(); // forces fresh storage now and then, so a racing copy would read freed memory
            b.reserve (composeCapacity); // as the LED rebuild sizes every buffer before composing into it
            b.assign (lengthOf (generation), generation);
            buffers.publish (w);
            published.store (generation++, std::memory_order_relaxed);
        }
    });

    uint64_t taken = 0, torn = 0, backwards = 0, unsized = 0, lastGeneration = 0;
    std::thread consumer ([&] {
        Buffer host; // the host's MIDI buffer: emptied every block, given the composed buffer by exchange
        host.reserve (composeCapacity);
        while (! stop.load (std::memory_order_relaxed))
        {
            host.clear();
            if (! handOverReadyLedBuffer (buffers, host, [] (Buffer& a, Buffer& b) { a.swap (b); }))
            {
                std::this_thread::yield();
                continue;
            }

            ++taken;
            if (host.capacity() < composeCapacity)
                ++unsized;
            const uint64_t generation = host.empty() ? 0 : host.front();
            bool whole = host.size() == (generation == 0 ? 0 : lengthOf (generation));
            for (const auto v : host)
                whole = whole && v == generation;
            if (! whole)
                ++torn;
            if (generation != 0)
            {
                if (generation <= lastGeneration)
                    ++backwards;
                lastGeneration = generation;
            }
        }
    });

    std::this_thread::sleep_for (std::chrono::duration<double> (stressSeconds()));
    stop = true;
    producer.join();
    consumer.join();

    EXPECT_EQ (torn, 0u);
    EXPECT_EQ (unsized, 0u);
    EXPECT_EQ (backwards, 0u);
    EXPECT_GT (taken, 1000u) << "the consumer hardly ran";
    EXPECT_GT (published.load(), taken / 2);
    EXPECT_EQ (buffers.inUseIndex(), -1);
    std::printf ("published %llu, taken %llu\n", (unsigned long long) published.load(), (unsigned long long) taken);
}
