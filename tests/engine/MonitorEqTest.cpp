/*
 * Checks the monitor EQ: its analysis bands, its setters, the gain it applies and the filters it
 * derives from a measurement. The tone test runs one harness first flat and then filtered, so the
 * ratio of the two levels is the filter's gain. The measurement tests follow a fixed order: begin,
 * process blocks until a result exists, then apply, which writes the result into the four filter
 * bands.
 */
#include "engine/MixerTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using qtest::ProcessorHarness;

namespace
{
constexpr int eqBlock = 512;

// Starting at from leaves out the time the filters need to settle. It has to be smaller than
// v.size(), since the mean divides by the difference.
double rms (const std::vector<float>& v, size_t from)
{
    double sum = 0.0;
    for (size_t i = from; i < v.size(); ++i)
        sum += (double) v[i] * v[i];
    return std::sqrt (sum / (double) (v.size() - from));
}

// Plays a tone through strip 0's monitor and returns the left output.
std::vector<float> monitorTone (ProcessorHarness& h, double rate, double hz, int64_t samples)
{
    std::vector<float> out;
    h.process (samples, qtest::sine (hz, rate, 0.1f), [&] (const juce::AudioBuffer<float>& b, int64_t) {
        out.insert (out.end(), b.getReadPointer (0), b.getReadPointer (0) + b.getNumSamples());
    });
    return out;
}
} // namespace

TEST (MonitorEq, AnalysisBandFrequencies)
{
    ProcessorHarness h;
    auto& p = h.processor();
    h.prepare (48000.0, eqBlock);
    EXPECT_EQ (p.getMonitorEqBandCount(), 48);
    EXPECT_EQ (p.getMonitorEqEqBandCount(), 4);
    // The two ends match the range, and the spacing grows upward, from about 6 Hz at the bottom to
    // about 2200 Hz at the top. An index past the last band gives 0.
    EXPECT_FLOAT_EQ (p.getMonitorEqBandFreqHz (0), 40.0f);
    EXPECT_NEAR (p.getMonitorEqBandFreqHz (1), 46.21f, 0.01f);
    EXPECT_NEAR (p.getMonitorEqBandFreqHz (24), 905.1f, 0.1f);
    EXPECT_NEAR (p.getMonitorEqBandFreqHz (46), 15792.0f, 1.0f);
    EXPECT_FLOAT_EQ (p.getMonitorEqBandFreqHz (47), 18000.0f);
    EXPECT_EQ (p.getMonitorEqBandFreqHz (48), 0.0f);
    for (int i = 1; i < 48; ++i)
        EXPECT_GT (p.getMonitorEqBandFreqHz (i), p.getMonitorEqBandFreqHz (i - 1));

    // A range whose low edge is not below the high one spans one hertz.
    p.setMonitorEqRangeLowHz (1000);
    // The range takes effect without another prepare: with 500 as the high edge, the top band
    // lands on 1000 + 1.
    p.setMonitorEqRangeHighHz (500);
    EXPECT_FLOAT_EQ (p.getMonitorEqBandFreqHz (47), 1001.0f);
    EXPECT_FLOAT_EQ (p.getMonitorEqBandFreqHz (0), 1000.0f);
}

TEST (MonitorEq, SettersClampAndIgnoreBadIndices)
{
    ProcessorHarness h;
    auto& p = h.processor();
    p.setMonitorEqBandFreq (2, 5.0f);
    EXPECT_EQ (p.getMonitorEqBandFreq (2), 20.0f);
    p.setMonitorEqBandQ (0, 100.0f);
    EXPECT_EQ (p.getMonitorEqBandQ (0), 24.0f);
    // Band 7 does not exist, so the write is ignored and the read gives 0.
    p.setMonitorEqBandGainDb (7, 3.0f);
    EXPECT_EQ (p.getMonitorEqBandGainDb (7), 0.0f);
    p.setMonitorEqInputChannel (5);
    EXPECT_EQ (p.getMonitorEqInputChannel(), 1);
    p.setMonitorEqInputChannel (-3);
    EXPECT_EQ (p.getMonitorEqInputChannel(), 0);
}

TEST (MonitorEq, TwelveDecibelBandRaisesToneAboutFourTimes)
{
    ProcessorHarness h;
    auto& p = h.processor();
    h.prepare (48000.0, eqBlock);
    p.setClickEnabled (false);
    const double flat = rms (monitorTone (h, 48000.0, 1000.0, 24000), 4800);

    // The band sits on the tone, where it gives its full gain: 10^(12 / 20) is about 3.98.
    p.setMonitorEqBandFreq (0, 1000.0f);
    p.setMonitorEqBandQ (0, 4.0f);
    p.setMonitorEqBandGainDb (0, 12.0f);
    p.setMonitorEqBandEnabled (0, true);
    p.setMonitorEqEnabled (true);
    const double boosted = rms (monitorTone (h, 48000.0, 1000.0, 24000), 4800);
    EXPECT_NEAR (boosted / flat, 3.98, 0.05);

    // Two changes between two blocks: the second one counts.
    p.setMonitorEqBandGainDb (0, 6.0f);
    // The expected ratio is 10^(-12 / 20), about 0.251; had the 6 dB stayed, it would be near 2.
    p.setMonitorEqBandGainDb (0, -12.0f);
    const double cut = rms (monitorTone (h, 48000.0, 1000.0, 24000), 4800);
    EXPECT_NEAR (cut / flat, 0.251, 0.01);
}

TEST (MonitorEq, FiltersStayFiniteAtLowSessionRates)
{
    for (const double rate : { 22050.0, 32000.0 })
    {
        SCOPED_TRACE (rate);
        ProcessorHarness h;
        auto& p = h.processor();
        h.prepare (rate, eqBlock);
        p.setClickEnabled (false);
        for (int b = 0; b < 4; ++b)
        {
            // The bands ask for 20000 down to 17000 Hz, all above half the session rate (11025 and
            // 16000 Hz), where no digital filter can be placed.
            p.setMonitorEqBandFreq (b, 20000.0f - 1000.0f * (float) b);
            p.setMonitorEqBandQ (b, 24.0f);
            p.setMonitorEqBandGainDb (b, 24.0f);
            p.setMonitorEqBandEnabled (b, true);
        }
        p.setMonitorEqEnabled (true);
        EXPECT_EQ (p.getMonitorEqBandFreq (0), 20000.0f); // the setting stays as set
        float worst = 0.0f;
        h.process ((int64_t) rate * 2, qtest::noise (0.2f), [&] (const juce::AudioBuffer<float>& b, int64_t) {
            for (int ch = 0; ch < b.getNumChannels(); ++ch)
                for (int i = 0; i < b.getNumSamples(); ++i)
                {
                    const float x = b.getSample (ch, i);
                    ASSERT_TRUE (std::isfinite (x));
                    worst = std::max (worst, std::abs (x));
                }
        });
        // Four +24 dB bands stacked at the highest designable frequency: loud, but bounded.
        EXPECT_LT (worst, 1.0e5f);
    }
}

TEST (MonitorEq, MeasuredRoomResonanceGetsACut)
{
    constexpr double rate = 48000.0;
    ProcessorHarness h;
    auto& p = h.processor();
    h.prepare (rate, eqBlock);
    p.setClickEnabled (false);
    p.setMixerStripInputEnabled (0, false); // only the tones reach the speakers
    p.setMonitorEqEnabled (true);

    // The room: speakers to microphone with a +9 dB resonance at 1 kHz, one block late.
    juce::IIRFilter room;
    room.setCoefficients (juce::IIRCoefficients::makePeakFilter (rate, 1000.0, 3.0, juce::Decibels::decibelsToGain (9.0f)));
    std::vector<float> heard ((size_t) eqBlock, 0.0f);

    p.beginMonitorEqMeasurement();
    // Ends the loop after 5000 blocks, about 53 seconds of audio, if no result comes.
    int64_t guard = 0;
    do
    {
        // Closes the path from speaker to microphone: the input is what the last block left in
        // heard, then the left output goes through the room filter into heard for the next block.
        // The copy needs a callback of exactly eqBlock samples.
        h.process (eqBlock, [&] (juce::AudioBuffer<float>& b, int64_t) {
            b.clear();
            b.copyFrom (0, 0, heard.data(), eqBlock);
            b.copyFrom (1, 0, heard.data(), eqBlock); }, [&] (const juce::AudioBuffer<float>& b, int64_t) {
            std::copy (b.getReadPointer (0), b.getReadPointer (0) + eqBlock, heard.begin());
            room.processSamples (heard.data(), eqBlock);
        });
    } while ((p.isMonitorEqMeasuring() || ! p.hasMonitorEqMeasurement()) && ++guard < 5000);
    ASSERT_TRUE (p.hasMonitorEqMeasurement());

    p.applyMonitorEqMeasurement();
    EXPECT_TRUE (p.isMonitorEqBandEnabled (0));
    EXPECT_GT (p.getMonitorEqBandFreq (0), 850.0f);
    EXPECT_LT (p.getMonitorEqBandFreq (0), 1150.0f);
    EXPECT_LT (p.getMonitorEqBandGainDb (0), -5.0f);
    EXPECT_GE (p.getMonitorEqBandGainDb (0), -12.0f);
    EXPECT_EQ (p.getMonitorEqBandQ (0), 6.0f);
    // Analysis band 24 lies near 905 Hz, close enough to the resonance for the target curve to dip
    // there.
    EXPECT_LT (p.getMonitorEqTargetDb (24), -3.0f);
}

TEST (MonitorEq, MeasurementWithoutInputFindsNothing)
{
    ProcessorHarness h;
    auto& p = h.processor();
    h.prepare (400.0, 64); // a tiny rate: 256 samples per band
    // Switched on beforehand to show that applying an empty result also turns off a band left on
    // earlier.
    p.setMonitorEqBandEnabled (1, true);
    p.beginMonitorEqMeasurement();
    // 48 bands of 256 samples are 12288; the other 128 samples are two more blocks of 64.
    h.process (48 * 256 + 128, qtest::silence());
    ASSERT_TRUE (p.hasMonitorEqMeasurement());
    for (int i = 0; i < 48; ++i)
        EXPECT_EQ (p.getMonitorEqMeasuredDb (i), 0.0f);
    p.applyMonitorEqMeasurement();
    for (int b = 0; b < 4; ++b)
        EXPECT_FALSE (p.isMonitorEqBandEnabled (b));
}
