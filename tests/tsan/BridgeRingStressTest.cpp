// The bridge's packet ring with its producer and consumer racing, built with ThreadSanitizer (run_tsan.sh).
// The ring is kept full on purpose, so the producer keeps dropping the very packet the consumer is copying.

#include "net/BridgeRing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace
{
using quillmere::bridge::BridgePacket;
using quillmere::bridge::ProgramMixStager;
using Ring = quillmere::bridge::SeqlockRing<BridgePacket, 256>;

double stressSeconds()
{
    const char* v = std::getenv ("BRIDGE_STRESS_SECONDS");
    const double s = v != nullptr ? std::atof (v) : 10.0;
    return s > 0.0 ? s : 10.0;
}

// A sample value that tells which packet and which index it belongs to.
float marker (uint64_t seq, std::size_t i)
{
    const uint32_t bits = 0x3f800000u | (uint32_t) ((seq * 1920u + i) & 0x007fffffu); // in [1, 2)
    float f;
    std::memcpy (&f, &bits, 4);
    return f;
}

bool holdsMarkers (const BridgePacket& p)
{
    for (std::size_t i = 0; i < p.pcm.size(); ++i)
    {
        const float expected = marker (p.seq, i);
        if (std::memcmp (&p.pcm[i], &expected, 4) != 0)
            return false;
    }
    return p.captureSamplePos == p.seq * 960 && p.captureTsMs == p.seq * 20;
}

// The consumer's side of a race: what it saw.
struct Taken
{
    uint64_t packets = 0;
    uint64_t reportedDrops = 0;
    uint64_t gaps = 0; // packets missing between consecutive taken ones
    uint64_t backwards = 0;
    uint64_t torn = 0;
    int64_t lastSeq = -1;

    void take (const BridgePacket& p, uint64_t dropsReported)
    {
        ++packets;
        reportedDrops += dropsReported;
        if ((int64_t) p.seq <= lastSeq)
            ++backwards;
        else
            gaps += (uint64_t) ((int64_t) p.seq - lastSeq - 1);
        lastSeq = (int64_t) p.seq;
        if (! holdsMarkers (p))
            ++torn;
    }
};

TEST (BridgeRingStress, FullRingRaceLosesNothingUncountedAndNeverGoesBack)
{
    auto ring = std::make_unique<Ring>();
    std::atomic<bool> stop { false };
    std::atomic<uint64_t> produced { 0 };

    std::thread producer (
        [&]
        {
            auto p = std::make_unique<BridgePacket>();
            uint64_t seq = 0;
            while (! stop.load (std::memory_order_relaxed))
            {
                p->seq = seq;
                p->captureSamplePos = seq * 960;
                p->captureTsMs = seq * 20;
                for (std::size_t i = 0; i < p->pcm.size(); ++i)
                    p->pcm[i] = marker (seq, i);
                ring->push (*p);
                produced.store (++seq, std::memory_order_release);
            }
        });

    Taken taken;
    std::thread consumer (
        [&]
        {
            auto p = std::make_unique<BridgePacket>();
            const auto start = std::chrono::steady_clock::now();
            while (! stop.load (std::memory_order_relaxed))
            {
                // Phases of 50 ms: taking only from a full ring (each take then races the producer's drop of the
                // same packet), and taking as fast as possible.
                const auto ms =
                    std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now() - start);
                const bool onlyWhenFull = (ms.count() / 50) % 2 == 0;
                if (onlyWhenFull && ring->size() < Ring::maxWaiting)
                {
                    std::this_thread::yield();
                    continue;
                }
                if (ring->tryPop (*p))
                    taken.take (*p, ring->takeDropsSinceLast());
                else
                    std::this_thread::yield();
            }
        });

    std::this_thread::sleep_for (std::chrono::duration<double> (stressSeconds()));
    stop.store (true);
    producer.join();
    consumer.join();

    // What is left goes out in order after the race.
    auto p = std::make_unique<BridgePacket>();
    while (ring->tryPop (*p))
        taken.take (*p, ring->takeDropsSinceLast());
    taken.reportedDrops += ring->takeDropsSinceLast();

    const uint64_t total = produced.load();
    EXPECT_EQ (taken.backwards, 0u);
    EXPECT_EQ (taken.torn, 0u);
    EXPECT_EQ (taken.packets + ring->getDropsTotal(), total);
    EXPECT_EQ (taken.reportedDrops, ring->getDropsTotal());
    // Every packet missing in the taken sequence is a counted drop, and no other.
    EXPECT_EQ (taken.gaps + (total - 1 - (uint64_t) taken.lastSeq), ring->getDropsTotal());
    EXPECT_GT (ring->getDropsTotal(), 0u) << "the ring never filled";
    EXPECT_GT (taken.packets, Ring::maxWaiting) << "the consumer hardly ran";
    std::printf ("produced %llu, taken %llu, dropped %llu\n", (unsigned long long) total,
                 (unsigned long long) taken.packets, (unsigned long long) ring->getDropsTotal());
}

// The audio thread's stager feeding the ring while another thread asks it to abandon packets and a consumer
// takes them: packets stay whole and in order, and their time stamps only grow.
TEST (BridgeRingStress, StagerWithAbandonRequestsKeepsPacketsWholeAndOrdered)
{
    auto ring = std::make_unique<Ring>();
    auto stager = std::make_unique<ProgramMixStager>();
    stager->requestRestart (48000, 1000);
    std::atomic<bool> stop { false };
    std::atomic<bool> enabled { true };

    std::thread audio (
        [&]
        {
            std::vector<float> left (333), right (333);
            uint64_t pos = 0;
            while (! stop.load (std::memory_order_relaxed))
            {
                for (std::size_t i = 0; i < left.size(); ++i)
                {
                    left[i] = (float) ((pos + i) % 1000003);
                    right[i] = -left[i];
                }
                stager->push (left.data(), right.data(), (int) left.size(), pos, enabled.load(),
                              [&] (const BridgePacket& packet) { ring->push (packet); });
                pos += left.size();
            }
        });

    std::thread control (
        [&]
        {
            int n = 0;
            while (! stop.load (std::memory_order_relaxed))
            {
                if (++n % 3 == 0)
                    enabled.store (! enabled.load());
                else
                    stager->requestAbandon();
                std::this_thread::sleep_for (std::chrono::microseconds (300));
            }
            enabled.store (true);
        });

    uint64_t packets = 0, bad = 0, backwards = 0;
    int64_t lastSeq = -1;
    uint64_t lastTs = 0, lastPos = 0;
    std::thread consumer (
        [&]
        {
            auto p = std::make_unique<BridgePacket>();
            while (! stop.load (std::memory_order_relaxed))
            {
                if (! ring->tryPop (*p))
                {
                    std::this_thread::yield();
                    continue;
                }
                ++packets;
                if ((int64_t) p->seq <= lastSeq || (packets > 1 && (p->captureTsMs <= lastTs || p->captureSamplePos <= lastPos)))
                    ++backwards;
                lastSeq = (int64_t) p->seq;
                lastTs = p->captureTsMs;
                lastPos = p->captureSamplePos;
                // 960 consecutive frames of the mix: nothing of an abandoned packet mixed in.
                for (std::size_t f = 0; f < 960; ++f)
                {
                    const float l = (float) ((p->captureSamplePos + f) % 1000003);
                    if (p->pcm[f * 2] != l || p->pcm[f * 2 + 1] != -l)
                    {
                        ++bad;
                        break;
                    }
                }
                if (p->captureTsMs != 1000 + p->seq * 20)
                    ++bad;
            }
        });

    std::this_thread::sleep_for (std::chrono::duration<double> (stressSeconds() / 3.0));
    stop.store (true);
    audio.join();
    control.join();
    consumer.join();

    EXPECT_GT (packets, 0u);
    EXPECT_EQ (backwards, 0u);
    EXPECT_EQ (bad, 0u);
}
} // namespace
