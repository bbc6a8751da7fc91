// Loop-sync calibration and tap check on a real processor, with the output fed back to the input through
// a simulated room.
#include "support/AllocationWatch.h"
#include "support/ProcessorHarness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <new>
#include <cmath>
#include <thread>

using qtest::ProcessorHarness;
using Proc = OstinaroProcessor;

namespace
{
// The output comes back to the input `delay` samples later, with optional noise on top.
class Room
{
public:
    Room (int delaySamples, float noiseLevel, bool connected = true)
        : delay (delaySamples), noise (noiseLevel), loopBack (connected) {}

    qtest::InputGenerator input()
    {
        return [this] (juce::AudioBuffer<float>& b, int64_t start) {
            for (int i = 0; i < b.getNumSamples(); ++i)
            {
                const int64_t t = start + i - delay;
                float v = loopBack && t >= 0 && t < (int64_t) played.size() ? played[(size_t) t] : 0.0f;
                if (noise > 0.0f)
                    v += noise * (random.nextFloat() * 2.0f - 1.0f);
                for (int ch = 0; ch < b.getNumChannels(); ++ch)
                    b.setSample (ch, i, v);
            }
        };
    }

    qtest::OutputSink output()
    {
        return [this] (const juce::AudioBuffer<float>& b, int64_t start) {
            played.resize ((size_t) (start + b.getNumSamples()), 0.0f);
            for (int i = 0; i < b.getNumSamples(); ++i)
                played[(size_t) (start + i)] = b.getSample (0, i);
        };
    }

    std::vector<float> played;

private:
    int delay;
    float noise;
    bool loopBack;
    juce::Random random { 7 };
};

// Runs blocks until the calibration has finished. The analysis runs on its own thread, so the blocks are
// paced a little; the limit only guards against a hang.
bool runCalibration (ProcessorHarness& h, Room& room)
{
    auto& p = h.processor();
    p.startLoopSyncOffsetCalibration();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds (120);
    while (p.isLoopSyncOffsetCalibrationRunning())
    {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        h.process (512, room.input(), room.output());
        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }
    return true;
}

// A room test needs nothing else on the way from input to output.
void quietStrips (Proc& p)
{
    for (int s = 0; s < p.getMixerStripCount(); ++s)
        p.setMixerStripInputEnabled (s, false);
}
} // namespace

//==================================================================================================
// Pure parts

TEST (Calibration, ProbesFollowTheirTable)
{
    struct Case
    {
        int index;
        double rate;
        int length, start;
    };
    const std::vector<Case> cases {
        { 0, 48000.0, 480, 2880 }, { 7, 48000.0, 480, 8160 }, { 3, 48000.0, 480, 7200 },
        { 0, 22050.0, 221, 1323 }, { 0, 0.0, 480, 2880 },      { 8, 48000.0, 480, 2880 },
        { -1, 48000.0, 480, 8160 }, { 0, 4000.0, 80, 480 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << "probe " << c.index << " at " << c.rate);
        std::vector<float> wave;
        int start = -1;
        const int capture = (int) (c.rate > 0.0 ? juce::jmax (8000.0, c.rate) : 48000.0);
        Proc::makeLoopSyncCalibrationProbe (c.index, c.rate, capture, wave, start);
        ASSERT_EQ ((int) wave.size(), c.length);
        EXPECT_EQ (start, c.start);
        EXPECT_FLOAT_EQ (wave.front(), 0.0f);
        EXPECT_NEAR (wave.back(), 0.0f, 1e-6f);
        float peak = 0.0f;
        for (const float v : wave)
            peak = std::max (peak, std::abs (v));
        EXPECT_GT (peak, 0.5f);
        EXPECT_LE (peak, 0.68f);
    }

    // Odd probes are inverted: the first rising sample of probe 1 is negative, of probe 0 positive.
    std::vector<float> even, odd;
    int start = 0;
    Proc::makeLoopSyncCalibrationProbe (0, 48000.0, 48000, even, start);
    Proc::makeLoopSyncCalibrationProbe (1, 48000.0, 48000, odd, start);
    EXPECT_GT (even[1], 0.0f);
    EXPECT_LT (odd[1], 0.0f);
}

TEST (Calibration, CrossCorrelationFindsTheReturnDelay)
{
    std::vector<float> probe;
    int start = 0;
    Proc::makeLoopSyncCalibrationProbe (2, 48000.0, 48000, probe, start);
    struct Case
    {
        int delay;
        float gain;
        int expectedMs;
    };
    for (const auto& c : { Case { 1104, 0.8f, 23 }, Case { 4800, -0.5f, 100 }, Case { 24000, 1.0f, 500 }, Case { 1104, 0.02f, -1 } })
    {
        SCOPED_TRACE (c.delay);
        std::vector<float> capture (48000, 0.0f);
        for (size_t n = 0; n < probe.size(); ++n)
            if (start + c.delay + (int) n < (int) capture.size())
                capture[(size_t) (start + c.delay) + n] += c.gain * probe[n];
        // An echo below 3 % of the probe's energy does not count; an inverted one does.
        EXPECT_EQ (Proc::estimateLoopSyncProbeDelayMs (capture, probe, start, 48000.0), c.expectedMs);
    }
    EXPECT_EQ (Proc::estimateLoopSyncProbeDelayMs ({}, probe, start, 48000.0), -1);
    EXPECT_EQ (Proc::estimateLoopSyncProbeDelayMs (std::vector<float> (48000, 0.0f), probe, start, 0.0), -1);
}

TEST (Calibration, AggregationTakesTheRobustMiddle)
{
    struct Case
    {
        std::vector<int> estimates;
        int result;
    };
    const std::vector<Case> cases {
        { { 50, 20, 21, 22, 20, 21, 90, 21 }, 21 },   // the first is dropped, 90 is out of tolerance
        { { -1, -1, 30, -1, 40, -1, -1, -1 }, 40 },   // two valid: nothing dropped, the upper one
        { { 30, 40, -1, -1, -1, -1, -1, -1 }, 40 },   // two valid, the first among them: still kept
        { { 60, 20, 22, -1, -1, -1, -1, -1 }, 22 },   // three valid with the first probe's: it goes
        { { -1, 20, 22, 24, -1, -1, -1, -1 }, 22 },   // the first probe invalid: nothing is dropped
        { { -1, -1, -1, -1, -1, -1, -1, -1 }, -1 },
        { { 7, 100, 300, 500, 700, 900, -1, -1 }, 500 }, // scattered: only the median is within tolerance
        { { 0, 0, 0, 0, 0, 0, 0, 0 }, 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (Proc::aggregateLoopSyncCalibrationEstimates (c.estimates), c.result);
}

//==================================================================================================
// The whole run

TEST (Calibration, RoomDelayIsMeasuredAndDeliveredOnce)
{
    struct Case
    {
        double rate;
        int delay;
        float noise;
    };
    // 23 ms is 1104 samples at 48 kHz and 1014.3 at 44.1 kHz.
    for (const auto& c : { Case { 48000.0, 1104, 0.0f }, Case { 44100.0, 1014, 0.0f }, Case { 48000.0, 1104, 0.1f } })
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, noise " << c.noise);
        ProcessorHarness h;
        auto& p = h.processor();
        quietStrips (p);
        h.prepare (c.rate, 512);
        EXPECT_EQ (p.getLoopSyncOffsetCalibrationStatusText(), "Idle");

        Room room (c.delay, c.noise);
        p.startLoopSyncOffsetCalibration();
        EXPECT_TRUE (p.isLoopSyncOffsetCalibrationRunning());
        EXPECT_EQ (p.getLoopSyncOffsetCalibrationStatusText(), "Calibrating 1/8... 0%");
        p.startLoopSyncOffsetCalibration(); // a second start while running changes nothing

        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds (120);
        bool sawSecondProbe = false;
        while (p.isLoopSyncOffsetCalibrationRunning() && std::chrono::steady_clock::now() < limit)
        {
            h.process (512, room.input(), room.output());
            sawSecondProbe = sawSecondProbe || p.getLoopSyncOffsetCalibrationStatusText().startsWith ("Calibrating 2/8... ");
            std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
        ASSERT_FALSE (p.isLoopSyncOffsetCalibrationRunning());
        EXPECT_TRUE (sawSecondProbe);
        EXPECT_EQ (p.getLoopSyncOffsetCalibrationStatusText(), "Calibrated: 23 ms (8/8)");
        EXPECT_EQ (p.getLoopSyncOffsetCalibrationProgressPermille(), 1000);

        int ms = -5;
        EXPECT_TRUE (p.consumeLoopSyncOffsetCalibrationEstimateMs (ms));
        EXPECT_EQ (ms, 23);
        ms = -5;
        EXPECT_FALSE (p.consumeLoopSyncOffsetCalibrationEstimateMs (ms));
        EXPECT_EQ (ms, -5);
    }
}

TEST (Calibration, SilenceFailsAndLeavesTheOffsetAlone)
{
    ProcessorHarness h;
    auto& p = h.processor();
    quietStrips (p);
    p.setLoopSyncOffsetMs (40);
    h.prepare (48000.0, 512);

    Room room (1104, 0.0f, false);
    ASSERT_TRUE (runCalibration (h, room));
    EXPECT_EQ (p.getLoopSyncOffsetCalibrationStatusText(), "Calibration failed (0/8 valid)");
    int ms = 77;
    EXPECT_FALSE (p.consumeLoopSyncOffsetCalibrationEstimateMs (ms));
    EXPECT_EQ (ms, 77);
    EXPECT_EQ (p.getLoopSyncOffsetMs(), 40);

    // A new run starts from the first probe again and can succeed.
    Room connected (1104, 0.0f);
    ASSERT_TRUE (runCalibration (h, connected));
    EXPECT_EQ (p.getLoopSyncOffsetCalibrationStatusText(), "Calibrated: 23 ms (8/8)");
}

TEST (Calibration, TheProbesSoundInEveryWindowAndNothingElse)
{
    // Without a room the output holds exactly the eight probes, one per capture window.
    ProcessorHarness h;
    auto& p = h.processor();
    quietStrips (p);
    h.prepare (48000.0, 512);
    Room room (1104, 0.0f, false);
    ASSERT_TRUE (runCalibration (h, room));

    std::vector<int64_t> onsets;
    for (size_t i = 1; i < room.played.size(); ++i)
        if (room.played[i] != 0.0f && room.played[i - 1] == 0.0f && (onsets.empty() || (int64_t) i - onsets.back() > 2000))
            onsets.push_back ((int64_t) i);
    ASSERT_EQ (onsets.size(), 8u);
    // The first window starts with the first block after the start.
    EXPECT_EQ (onsets[0], 2880 + 1);
}

//==================================================================================================
// Tap check

TEST (TapCheck, ReturnsTheInputTwoBeatsLaterMinusTheOffset)
{
    struct Case
    {
        int offsetMs;
        int64_t returnAfter;
        const char* status;
    };
    for (const auto& c : { Case { 0, 48000, "Tap Check: 1000 ms delay (2 beats @120, offset 0 ms)" },
                           Case { 1000, 96000, "Tap Check: 0 ms delay (2 beats @120, offset 1000 ms)" },
                           Case { 250, 36000, "Tap Check: 750 ms delay (2 beats @120, offset 250 ms)" } })
    {
        SCOPED_TRACE (c.offsetMs);
        ProcessorHarness h;
        auto& p = h.processor();
        quietStrips (p);
        p.setLoopSyncOffsetMs (c.offsetMs);
        h.prepare (48000.0, 512);
        EXPECT_EQ (p.getLoopSyncTapCheckStatusText(), "Tap Check: off");
        p.setLoopSyncTapCheckEnabled (true);
        EXPECT_EQ (p.getLoopSyncTapCheckStatusText(), juce::String (c.status));

        // One impulse between two clicks; the clicks sound at every half second for 13 ms.
        const int64_t impulseAt = 30000;
        std::vector<float> out;
        h.process (150000,
                   [&] (juce::AudioBuffer<float>& b, int64_t start) {
                       b.clear();
                       if (impulseAt >= start && impulseAt < start + b.getNumSamples())
                           for (int ch = 0; ch < b.getNumChannels(); ++ch)
                               b.setSample (ch, (int) (impulseAt - start), 0.5f);
                   },
                   [&] (const juce::AudioBuffer<float>& b, int64_t) {
                       for (int i = 0; i < b.getNumSamples(); ++i)
                           out.push_back (b.getSample (0, i));
                   });

        const auto back = (size_t) (impulseAt + c.returnAfter);
        ASSERT_LT (back + 1, out.size());
        EXPECT_NEAR (out[back], std::tanh (0.6f), 1e-5f);
        EXPECT_FLOAT_EQ (out[back - 1], 0.0f);
        EXPECT_FLOAT_EQ (out[back + 1], 0.0f);

        // The metronome: a click at 0 and at each half second.
        EXPECT_FLOAT_EQ (out[0], 0.0f); // sin(0)
        EXPECT_NE (out[1], 0.0f);
        EXPECT_NE (out[24001], 0.0f);
        EXPECT_FLOAT_EQ (out[24000 + 700], 0.0f);
    }
}

TEST (TapCheck, SwitchingOffSilencesAndResetsIt)
{
    ProcessorHarness h;
    auto& p = h.processor();
    quietStrips (p);
    h.prepare (48000.0, 512);
    p.setLoopSyncTapCheckEnabled (true);
    h.process (4096, qtest::silence());
    p.setLoopSyncTapCheckEnabled (false);
    float peak = 0.0f;
    h.process (48000 * 2, qtest::sine (300.0, 48000.0, 0.5f), [&] (const juce::AudioBuffer<float>& b, int64_t) {
        peak = std::max (peak, b.getMagnitude (0, b.getNumSamples()));
    });
    EXPECT_EQ (peak, 0.0f);

    // On again: the metronome starts from its first click.
    p.setLoopSyncTapCheckEnabled (true);
    std::vector<float> out;
    h.process (1024, qtest::silence(), [&] (const juce::AudioBuffer<float>& b, int64_t) {
        for (int i = 0; i < b.getNumSamples(); ++i)
            out.push_back (b.getSample (0, i));
    });
    EXPECT_FLOAT_EQ (out[0], 0.0f);
    EXPECT_NE (out[1], 0.0f);
}

//==================================================================================================

TEST (Calibration, TheAudioThreadAllocatesNothingForCalibrationTapCheckOrMeter)
{
    ProcessorHarness h;
    auto& p = h.processor();
    quietStrips (p);
    h.prepare (48000.0, 512);
    p.setLoopSyncTapCheckEnabled (true);
    p.setPerfMeterEnabled (true);

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    // The room: what was played 1104 samples ago comes back. Only the last 2048 samples are kept, so the
    // blocks can go on for as long as the worker takes to analyse on a slow machine.
    constexpr int64_t echoDelay = 1104;
    std::vector<float> history (2048, 0.0f);
    int64_t played = 0;
    const auto block = [&] (bool watch) {
        for (int i = 0; i < 512; ++i)
        {
            const int64_t t = played + i - echoDelay;
            const float v = t >= 0 ? history[(size_t) (t % (int64_t) history.size())] : 0.0f;
            buffer.setSample (0, i, v);
            buffer.setSample (1, i, v);
        }
        midi.clear();
        if (watch)
        {
            const qtest::AllocationWatch watching;
            p.processBlock (buffer, midi);
        }
        else
        {
            p.processBlock (buffer, midi);
        }
        for (int i = 0; i < 512; ++i)
            history[(size_t) ((played + i) % (int64_t) history.size())] = buffer.getSample (0, i);
        played += 512;
    };

    for (int i = 0; i < 50; ++i)
        block (false);
    p.startLoopSyncOffsetCalibration();
    // Waits for the calibration itself to finish: under a sanitizer on two busy cores the worker's analysis
    // can take far longer than the audio it analyses.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds (240);
    int blocks = 0;
    while (p.isLoopSyncOffsetCalibrationRunning() && std::chrono::steady_clock::now() < limit)
    {
        block (true);
        ++blocks;
        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }
    EXPECT_FALSE (p.isLoopSyncOffsetCalibrationRunning());
    EXPECT_GT (blocks, 8 * 48000 / 512);
    EXPECT_EQ (qtest::AllocationWatch::counts().allocations, 0);
    // The tap check's own clicks and echoes were in the room too; the probes still came through.
    EXPECT_TRUE (p.getLoopSyncOffsetCalibrationStatusText().startsWith ("Calibrated: ")) << p.getLoopSyncOffsetCalibrationStatusText();
}

TEST (Calibration, ClosingMidRunJoinsTheAnalysis)
{
    // Closed while the first capture is being analysed and while the second is being captured.
    for (const int samples : { 48128, 48000 + 24064 })
    {
        ProcessorHarness h;
        auto& p = h.processor();
        quietStrips (p);
        h.prepare (192000.0, 512);
        Room room (1104, 0.0f);
        p.startLoopSyncOffsetCalibration();
        h.process (samples * 4, room.input(), room.output());
        EXPECT_TRUE (p.isLoopSyncOffsetCalibrationRunning());
        h.destroyProcessor();
    }
}
