// Two players in one room: start, settings, chunks both ways and leaving, through a session transport
// given as the test's parameter.
#include "SessionBackends.h"
#include "support/ProcessorHarness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <mutex>

namespace
{
using Mode = OstinaroProcessor::Mode;

constexpr double rate = 48000.0;
constexpr int block = 480;
constexpr int64_t bar = 48000; // two beats at 120 BPM

// One player: a processor on a driver thread playing a sine into its input, its output kept.
struct Player
{
    Player (qtest::ScopedTempEnvironment& env, qtest::SessionBackend& backend) : h ({}, &env)
    {
        p().getNetEngine().setTransport (backend.makeTransport());
        p().setClickEnabled (false);
        // Only the loops reach the output: the first strip records without monitoring its input.
        p().setMixerStripInputEnabled (0, false);
        h.prepare (rate, block);
    }

    OstinaroProcessor& p() { return h.processor(); }

    void start (double frequency)
    {
        // Only the first recorded bar carries the tone: a later part that reaches the other player early (its
        // driver starved for a bar under load) then stays silent instead of sounding where the test expects none.
        auto tone = qtest::sine (frequency, rate, 0.5f);
        auto gated = [this, tone] (juce::AudioBuffer<float>& b, int64_t start) {
            tone (b, start);
            const int64_t r = recordStart();
            if (r < 0)
                return;
            for (int i = 0; i < b.getNumSamples(); ++i)
                if (start + i >= r + bar)
                    for (int c = 0; c < b.getNumChannels(); ++c)
                        b.setSample (c, i, 0.0f);
        };
        h.startDriver (gated, [this] (const juce::AudioBuffer<float>& b, int64_t start) {
            const std::lock_guard<std::mutex> lock (mutex);
            for (int i = 0; i < b.getNumSamples(); ++i)
                out.push_back (b.getSample (0, i));
            modes.push_back ({ start, p().getDisplayMode() });
        });
    }

    int64_t recordStart() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        for (const auto& [start, m] : modes)
            if (m == Mode::Record)
                return start;
        return -1;
    }

    int64_t samples() const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return (int64_t) out.size();
    }

    // Power of one frequency over [from, to) of the output.
    double power (int64_t from, int64_t to, double frequency) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        const double w = 2.0 * juce::MathConstants<double>::pi * frequency / rate;
        const double k = 2.0 * std::cos (w);
        double s1 = 0.0, s2 = 0.0;
        for (int64_t n = from; n < to && n < (int64_t) out.size(); ++n)
        {
            const double s0 = out[(size_t) n] + k * s1 - s2;
            s2 = s1;
            s1 = s0;
        }
        return s1 * s1 + s2 * s2 - k * s1 * s2;
    }

    double peak (int64_t from, int64_t to) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        double m = 0.0;
        for (int64_t n = from; n < to && n < (int64_t) out.size(); ++n)
            m = std::max (m, (double) std::abs (out[(size_t) n]));
        return m;
    }

    qtest::ProcessorHarness h;
    mutable std::mutex mutex;
    std::vector<float> out;
    std::vector<std::pair<int64_t, Mode>> modes;
};

class SessionScenario : public ::testing::TestWithParam<qtest::BackendParam>
{
};
} // namespace

TEST_P (SessionScenario, TwoPlayersStartTogetherAndHearEachOther)
{
    auto backend = GetParam().make();
    ASSERT_TRUE (backend->ready());
    // Each player has its own settings folder: the sender id follows the client id kept there.
    qtest::ScopedTempEnvironment envA;
    Player a (envA, *backend);
    qtest::ScopedTempEnvironment envB;
    Player b (envB, *backend);
    ASSERT_TRUE (qtest::joinOneRoom (*backend, a.p(), b.p(), "room-1"));
    const uint32_t idA = a.p().getSenderId();
    const uint32_t idB = b.p().getSenderId();

    // Controls are applied by the audio thread: both players run from here on.
    a.start (440.0);
    b.start (660.0);

    // Shared settings: A changes them, B follows without answering, A ignores its own copy.
    const auto counterB = b.p().getSettingsUpdateCounter();
    a.p().setBeatsPerBar (2);
    ASSERT_TRUE (qtest::pumpUntil ([&] { return b.p().getBeatsPerBar() == 2; }, 10000));
    a.p().setRecordBars (2);
    ASSERT_TRUE (qtest::pumpUntil ([&] { return b.p().getRecordBars() == 2 && b.p().getSettingsUpdateCounter() == counterB + 2
                                                && a.p().getSettingsUpdateCounter() >= 2; },
                                   10000));
    qtest::pumpMessages (200);
    EXPECT_EQ (b.p().getCyclic().getSongBars(), 2);
    EXPECT_EQ (b.p().getSettingsUpdateCounter(), counterB + 2);
    if (backend->settingsSeenFrom (idA) >= 0)
    {
        // A server's record of what it relayed may trail a little behind.
        qtest::pumpUntil ([&] { return backend->settingsSeenFrom (idA) >= 2; }, 5000);
        EXPECT_EQ (backend->settingsSeenFrom (idA), 2);
        EXPECT_EQ (backend->settingsSeenFrom (idB), 0);
    }

    // A start only announces: nobody begins before the session sends it back.
    const bool held = backend->holdControls (true);
    a.p().sendStartControl();
    if (held)
    {
        qtest::pumpMessages (300);
        EXPECT_EQ (a.p().getDisplayMode(), Mode::Idle);
        EXPECT_EQ (b.p().getDisplayMode(), Mode::Idle);
        backend->holdControls (false);
    }
    ASSERT_TRUE (qtest::pumpUntil ([&] { return a.recordStart() >= 0 && b.recordStart() >= 0; }, 10000));

    // Each records one bar per chunk into a two-bar song; the other's part 0 (slot 0) sounds in song bar 0
    // of the next cycle, that is from the third bar of the record phase on.
    const int64_t ra = a.recordStart();
    const int64_t rb = b.recordStart();
    ASSERT_TRUE (qtest::pumpUntil ([&] { return a.samples() > ra + 3 * bar + block && b.samples() > rb + 3 * bar + block; }, 20000));
    a.h.stopDriver();
    b.h.stopDriver();

    // Bar 1: nothing of the other player has a slot there yet.
    EXPECT_LT (b.peak (rb + bar, rb + 2 * bar), 1.0e-6);
    EXPECT_LT (a.peak (ra + bar, ra + 2 * bar), 1.0e-6);
    // Bar 2: B plays A's 440 Hz, A plays B's 660 Hz.
    const double b440 = b.power (rb + 2 * bar, rb + 3 * bar, 440.0);
    const double b660 = b.power (rb + 2 * bar, rb + 3 * bar, 660.0);
    const double a440 = a.power (ra + 2 * bar, ra + 3 * bar, 440.0);
    const double a660 = a.power (ra + 2 * bar, ra + 3 * bar, 660.0);
    EXPECT_GT (b440, 100.0 * b660);
    EXPECT_GT (a660, 100.0 * a440);
    EXPECT_GT (b.peak (rb + 2 * bar, rb + 3 * bar), 0.3);
    {
        const auto loops = b.p().getPublishedRemoteLoops();
        ASSERT_NE (loops, nullptr);
        ASSERT_EQ (loops->count (idA), 1u);
        EXPECT_EQ (loops->at (idA).partSlots[0], 0);
        EXPECT_EQ (loops->at (idA).partCount, 2u);
    }

    // A leaves: B forgets it and its loop.
    a.p().getNetEngine().stop();
    ASSERT_TRUE (qtest::pumpUntil ([&] { return b.p().getPeerNames().count (idA) == 0; }, 10000));
    const auto after = b.p().getPublishedRemoteLoops();
    ASSERT_NE (after, nullptr);
    EXPECT_EQ (after->count (idA), 0u);
    b.p().getNetEngine().stop();
}

#if QUILLMERE_SESSION_OVER_SOCKETIO
INSTANTIATE_TEST_SUITE_P (Transports, SessionScenario, ::testing::Values (qtest::socketIOBackendParam()), qtest::backendName);
#else
INSTANTIATE_TEST_SUITE_P (Transports, SessionScenario, ::testing::Values (qtest::loopbackBackendParam()), qtest::backendName);
#endif
