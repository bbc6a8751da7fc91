/*
 * Drives a real processor block by block and checks its samples and display values against
 * worked-out numbers. Click tests record through OutputRig, so an index into its buffer is the
 * sample number since the rig was made. The output delay is tested both on buffers passed straight
 * to it and through whole blocks. Display tests send Start and run to a known sample before
 * reading the position. Watchdog tests move a clock by hand and call the check themselves. The
 * StandaloneHost provider is shared by the whole process, so the tests set it first.
 */
#include "engine/EngineTestSupport.h"
#include "engine/StandaloneHost.h"

#include <gtest/gtest.h>

#include <cmath>

using qtest::ProcessorHarness;
using Mode = OstinaroProcessor::Mode;

namespace
{
constexpr double clickRate = 48000.0;

void receive (qtest::RecordingTransport& fake, ControlChunkType type)
{
    fake.deliverControl (type, 5);
}

// Runs a processor on silence and keeps channel 0 of its output.
struct OutputRig
{
    explicit OutputRig (int blockSize = 512)
    {
        fake = &qtest::installFakeSession (h.processor(), false);
        h.prepare (clickRate, blockSize);
    }
    OstinaroProcessor& p() { return h.processor(); }
    void run (int64_t samples)
    {
        h.process (samples, qtest::silence(), [this] (const juce::AudioBuffer<float>& b, int64_t) {
            for (int i = 0; i < b.getNumSamples(); ++i)
                out.push_back (b.getSample (0, i));
        });
    }
    // The samples of the click that begins (phase 0) at `start`, up to the first silent sample.
    int64_t clickLength (int64_t start) const
    {
        // The count begins one sample in because a sine at phase 0 is itself zero and would end
        // the scan at once. That zero still belongs to the length: with non-zero samples at start
        // + 1 to start + 719, n stops at start + 720 and the result is 720.
        int64_t n = start + 1;
        while (n < (int64_t) out.size() && out[(size_t) n] != 0.0f)
            ++n;
        return n - start;
    }
    // Frequency from the zero crossings of the click that begins at `start`.
    double clickFrequency (int64_t start, int64_t length) const
    {
        // A sine crosses zero twice per cycle. For 720 samples the loop makes 718 comparisons, or
        // 14.96 ms, so one crossing more or less moves the result by about 33 Hz, which is why
        // callers allow 60. Starting at start + 2 keeps the zero at phase 0 out of the comparison.
        int crossings = 0;
        for (int64_t n = start + 2; n < start + length; ++n)
            if ((out[(size_t) n] > 0.0f) != (out[(size_t) n - 1] > 0.0f))
                ++crossings;
        return crossings / 2.0 / ((double) (length - 2) / clickRate);
    }

    ProcessorHarness h;
    qtest::RecordingTransport* fake = nullptr;
    std::vector<float> out;
};
} // namespace

TEST (Click, BeatClicksAreHigherOnTheBarsFirstBeat)
{
    OutputRig rig;
    rig.p().setBeatsPerBar (2);
    rig.p().setPlayLoops (1);
    receive (*rig.fake, ControlChunkType::Start);
    const int64_t recordStart = 512;
    rig.run (recordStart + 4 * 24000 + 2000);

    struct Expect
    {
        // Index in out of the click's phase 0 sample, which lies one sample before the beat
        // boundary: beat 2 at 512 + 24000 gives 24511.
        int64_t start;
        double frequency;
    };
    // Record restarts the beat clock at 512: beat 2 at +24000, bar 2 beat 1 at +48000, ...
    for (const auto& e : { Expect { recordStart + 23999, 2000.0 }, Expect { recordStart + 47999, 2600.0 },
                           Expect { recordStart + 71999, 2000.0 }, Expect { recordStart + 95999, 2600.0 } })
    {
        SCOPED_TRACE (e.start);
        ASSERT_EQ (rig.out[(size_t) e.start - 1], 0.0f);
        EXPECT_EQ (rig.clickLength (e.start), 720);
        EXPECT_NEAR (rig.clickFrequency (e.start, 720), e.frequency, 60.0);
        // Phase 0 first, then the envelope from 0.25 down.
        EXPECT_EQ (rig.out[(size_t) e.start], 0.0f);
        // At 2000 Hz a cycle is 24 samples, so the step is about 0.262 and its sine 0.259. With
        // the envelope one 720th down, 0.25 x 719 / 720, and tanh on top, the second sample comes
        // to about 0.0645.
        const double step = 2.0 * juce::MathConstants<double>::pi * e.frequency / clickRate;
        EXPECT_NEAR (rig.out[(size_t) e.start + 1], std::tanh (std::sin (step) * 0.25 * 719.0 / 720.0), 1e-5);
    }
}

TEST (Click, ClickOffSilencesBeatsButNotTheTapClick)
{
    OutputRig rig;
    rig.p().setClickEnabled (false);
    receive (*rig.fake, ControlChunkType::Start);
    rig.run (512 + 3 * 24000);
    for (float v : rig.out)
        ASSERT_EQ (v, 0.0f);

    // A tap click starts on the first sample of the next block, so the present size of out, 72512,
    // is the index of its phase 0 sample.
    const auto from = (int64_t) rig.out.size();
    rig.p().tapTempo();
    rig.run (2048);
    EXPECT_EQ (rig.out[(size_t) from], 0.0f);
    EXPECT_EQ (rig.clickLength (from), 720);
    EXPECT_NEAR (rig.clickFrequency (from, 720), 2000.0, 60.0);
}

TEST (Click, VolumeScalesTheClick)
{
    OutputRig rig;
    rig.p().setClickVolume (2.0f);
    rig.p().tapTempo();
    rig.run (512);
    // Volume 2 doubles the 0.25 amplitude to 0.5. The scaling comes before tanh, so the result is
    // about 0.1285, a little under twice 0.0645.
    const double step = 2.0 * juce::MathConstants<double>::pi * 2000.0 / clickRate;
    EXPECT_NEAR (rig.out[1], std::tanh (std::sin (step) * 0.5 * 719.0 / 720.0), 1e-5);
}

//==================================================================================================
TEST (OutputDelay, DelaysByTheSettingAndSurvivesBlockSizeChanges)
{
    struct Case
    {
        // The delay stops growing at 2000 ms: 2500 ms gives 96000 samples, not 120000.
        int ms;
        int64_t delay;
    };
    for (const auto& c : { Case { 10, 480 }, Case { 2500, 96000 }, Case { 1, 48 } })
    {
        SCOPED_TRACE (c.ms);
        ProcessorHarness h;
        auto& p = h.processor();
        h.prepare (clickRate, 512);
        p.outputSyncDelayMs = c.ms;

        // The sizes mix a single sample, an odd length and blocks longer than the shortest delay
        // of 48, so block edges fall at changing places in the delayed signal.
        const int sizes[] = { 512, 64, 128, 37, 500, 1, 256 };
        int64_t n = 0;
        bool same = true;
        int64_t firstDifference = -1;
        for (int round = 0; n < c.delay + 20000; ++round)
        {
            const int size = sizes[round % 7];
            juce::AudioBuffer<float> b (2, size);
            for (int i = 0; i < size; ++i)
            {
                // Whole numbers from 1 to 1000 are exact in float and none is zero, so silence
                // can't be mistaken for input, and the negated second channel would reveal a swap.
                // The ramp repeats after 1000 samples, but a delay wrong by a whole 1000 would
                // still change the length of the silent start.
                b.setSample (0, i, (float) ((n + i) % 1000 + 1));
                b.setSample (1, i, -(float) ((n + i) % 1000 + 1));
            }
            p.applyOutputSyncDelay (b);
            for (int i = 0; i < size && same; ++i)
            {
                const int64_t src = n + i - c.delay;
                const float want = src < 0 ? 0.0f : (float) (src % 1000 + 1);
                same = b.getSample (0, i) == want && b.getSample (1, i) == -want;
                if (! same)
                    firstDifference = n + i;
            }
            n += size;
        }
        EXPECT_TRUE (same) << "first difference at " << firstDifference;
    }
}

TEST (OutputDelay, ADelayChangedWhileRunningStartsAgainFromSilence)
{
    ProcessorHarness h;
    auto& p = h.processor();
    h.prepare (clickRate, 512);

    // A ramp with no zero in it: a zero in the output can only be the silence of a fresh ring.
    int64_t n = 0;
    // n is captured by reference, so the ramp goes on from one call to the next. Blocks are 256
    // long, and 4096 samples make exactly 16 of them.
    const auto run = [&] (int samples)
    {
        std::vector<float> out;
        for (int done = 0; done < samples; done += 256)
        {
            juce::AudioBuffer<float> b (2, 256);
            for (int i = 0; i < 256; ++i)
                for (int c = 0; c < 2; ++c)
                    b.setSample (c, i, (float) ((n + i) % 1000 + 1));
            p.applyOutputSyncDelay (b);
            for (int i = 0; i < 256; ++i)
                out.push_back (b.getSample (0, i));
            n += 256;
        }
        return out;
    };
    // ASSERT_EQ needs a function returning void and leaves only this lambda, so after a mismatch
    // the loop over the delays still goes on.
    const auto expectDelayedFromSilence = [&] (const std::vector<float>& out, int64_t start, int delay)
    {
        for (int i = 0; i < (int) out.size(); ++i)
        {
            const float want = i < delay ? 0.0f : (float) ((start + i - delay) % 1000 + 1);
            ASSERT_EQ (out[(size_t) i], want) << "sample " << i << " after the change to " << delay;
        }
    };

    // This run fills the ring with non-zero samples. If some survived a later change, they would
    // turn up where silence is expected.
    p.outputSyncDelayMs = 10;
    run (4096);
    for (const auto& [ms, delay] : { std::pair { 5, 240 }, std::pair { 20, 960 }, std::pair { 1, 48 } })
    {
        p.outputSyncDelayMs = ms;
        // start has to be copied before run moves n on. Arguments have no fixed evaluation order,
        // so passing n itself in the call could give either value.
        const int64_t start = n;
        expectDelayedFromSilence (run (4096), start, delay);
    }
}

TEST (OutputDelay, AppliesToTheWholeOutputOfABlock)
{
    OutputRig rig;
    rig.p().outputSyncDelayMs = 10;
    rig.p().tapTempo();
    rig.run (2048);
    // Undelayed, the tap click has phase 0 at sample 0 and its first non-zero sample at 1. Ten ms
    // moves these to 480 and 481, so 0 to 480 are silent.
    for (int i = 0; i < 481; ++i)
        ASSERT_EQ (rig.out[(size_t) i], 0.0f) << i;
    EXPECT_NE (rig.out[481], 0.0f);
    EXPECT_EQ (rig.clickLength (480), 720);
}

//==================================================================================================
TEST (TransportDisplay, DisplayDelayShiftsThePositionBack)
{
    OutputRig rig;
    auto& p = rig.p();
    p.setBeatsPerBar (4);
    p.setCountInBeats (4);
    p.setRecordBars (2);
    p.setPlayLoops (1);

    auto d = p.getTransportDisplay();
    EXPECT_FALSE (d.active);
    p.displaySyncDelayMs = 500;
    d = p.getTransportDisplay();
    EXPECT_FALSE (d.active);
    EXPECT_EQ (d.beat, 0) << "a stopped transport is never shifted";

    receive (*rig.fake, ControlChunkType::Start);
    rig.run (6000); // Count-In, beat 1, a quarter into the beat
    p.displaySyncDelayMs = 0;
    d = p.getTransportDisplay();
    EXPECT_EQ (p.getPlayModeLabel(), "Count-In");
    EXPECT_TRUE (d.active);
    EXPECT_EQ (d.beat, 1);
    EXPECT_EQ (d.bar, 0);
    EXPECT_NEAR (d.beatFraction, 0.25f, 1e-4f);
    EXPECT_EQ (d.beatsPerBar, 4);

    p.displaySyncDelayMs = 500; // one beat at 120 BPM
    d = p.getTransportDisplay();
    // One beat back from beat 1 of the count-in would lie before its start, so the position wraps
    // to beat 4 and the bar stays 0. The shift is a whole beat, so the fraction is unchanged.
    EXPECT_EQ (d.beat, 4);
    EXPECT_EQ (d.bar, 0);
    EXPECT_NEAR (d.beatFraction, 0.25f, 1e-4f);

    // The partial first run moved the block grid to 6000 + k x 512: Record begins at 96112, the first
    // block start after the count-in's 96000 samples. The 2-bar loop wraps to bar 1, beat 1 after 8
    // beats; 240 samples later the fraction is 0.01.
    rig.run (96112 + 8 * 24000 + 240 - 6000);
    p.displaySyncDelayMs = 0;
    d = p.getTransportDisplay();
    EXPECT_EQ (p.getPlayModeLabel(), "Playback");
    EXPECT_EQ (d.bar, 1);
    EXPECT_EQ (d.beat, 1);
    EXPECT_NEAR (d.beatFraction, 0.01f, 1e-4f);

    p.displaySyncDelayMs = 500;
    d = p.getTransportDisplay();
    // In the loop, the same step back from bar 1, beat 1 wraps to the last beat of the two-bar
    // loop.
    EXPECT_EQ (d.bar, 2);
    EXPECT_EQ (d.beat, 4);
    EXPECT_NEAR (d.beatFraction, 0.01f, 1e-4f);
    EXPECT_TRUE (d.active);

    p.displaySyncDelayMs = -500; // a negative delay shows the position one beat ahead
    d = p.getTransportDisplay();
    EXPECT_EQ (d.bar, 1);
    EXPECT_EQ (d.beat, 2);
}

TEST (TransportDisplay, ModeLabels)
{
    ProcessorHarness h;
    EXPECT_EQ (h.processor().getPlayModeLabel(), "Idle");
}

//==================================================================================================
namespace
{
struct FakeStandalone final : public StandaloneHost
{
    juce::AudioDeviceManager& getDeviceManager() override { return manager; }
    juce::AudioDeviceManager manager;
};

struct WatchdogClock
{
    int64_t ticks = 1000;
    void advanceMs (double ms) { ticks += (int64_t) (ms * (double) juce::Time::getHighResolutionTicksPerSecond() / 1000.0); }
};

// The timer's watchdog duty, as often as 30 Hz would run it over `ms`, with the message loop in between.
void runWatchdogChecks (OstinaroProcessor& p, int times)
{
    // The test clock does not move in here, so the checks see the same stall, and repeating them
    // shows that a stall is not counted once per check.
    for (int i = 0; i < times; ++i)
    {
        p.checkAudioWatchdog();
        qtest::pumpMessages (1);
    }
}
} // namespace

TEST (Watchdog, OneRestartPerTwoSecondStallInTheStandaloneApp)
{
    FakeStandalone host;
    // The lambda refers to a local host. The inner block ends the harness first and the provider
    // is emptied after it, so that later tests don't get a pointer to a dead host.
    StandaloneHost::setProvider ([&host] { return static_cast<StandaloneHost*> (&host); });
    {
        ProcessorHarness h;
        auto& p = h.processor();
        WatchdogClock clock;
        p.setWatchdogClockForTesting ([&clock] { return clock.ticks; });

        runWatchdogChecks (p, 5);
        EXPECT_EQ (p.getAudioRestartCount(), 0) << "never before the first prepare";

        h.prepare (clickRate, 512);
        h.processor().setWatchdogClockForTesting ([&clock] { return clock.ticks; });
        clock.advanceMs (1900);
        runWatchdogChecks (p, 10);
        EXPECT_EQ (p.getAudioRestartCount(), 0);

        clock.advanceMs (200); // 2.1 s without a block
        runWatchdogChecks (p, 30);
        EXPECT_EQ (p.getAudioRestartCount(), 1);
        EXPECT_EQ (p.getAudioHealthText(), "Audio: restarted 1");

        // The two-second wait starts over at a restart, so the second attempt is due 2100 ms later
        // and not at the next check.
        clock.advanceMs (2100); // still silent: one more attempt
        runWatchdogChecks (p, 30);
        EXPECT_EQ (p.getAudioRestartCount(), 2);

        h.process (512, qtest::silence()); // audio is back
        clock.advanceMs (1000);
        runWatchdogChecks (p, 30);
        EXPECT_EQ (p.getAudioRestartCount(), 2);

        h.processor().releaseResources();
        clock.advanceMs (10000);
        runWatchdogChecks (p, 5);
        EXPECT_EQ (p.getAudioRestartCount(), 2) << "disarmed after release";
    }
    StandaloneHost::setProvider ({});
}

TEST (Watchdog, PluginHostReportsNoRestart)
{
    // An empty provider stands for running inside a plugin host; the 10 s stall is far beyond the
    // limit that restarts the standalone app.
    StandaloneHost::setProvider ({});
    ProcessorHarness h;
    auto& p = h.processor();
    WatchdogClock clock;
    p.setWatchdogClockForTesting ([&clock] { return clock.ticks; });
    h.prepare (clickRate, 512);
    clock.advanceMs (10000);
    runWatchdogChecks (p, 60);
    EXPECT_EQ (p.getAudioRestartCount(), 0);
    EXPECT_EQ (p.getAudioHealthText(), "Audio: no restart");
}
