// What the Mixer and Master windows compute, without a desktop: channel mask texts and menu results, the
// peaking band response of the monitor EQ plot and its guards.
#include "EditorTestSupport.h"
#include "editor/MixerWindow.h"
#include "editor/MonitorEqPlot.h"

#include <cmath>
#include <limits>

namespace
{
struct PlotProcessor : public OstinaroProcessor
{
    using OstinaroProcessor::monitorEqMeasured;
};

juce::String allBut3()
{
    juce::StringArray channels;
    for (int ch = 1; ch <= 16; ++ch)
        if (ch != 3)
            channels.add (juce::String (ch));
    return channels.joinIntoString (",");
}
} // namespace

TEST (MixerMidiMask, TextsAndMenuResults)
{
    const std::pair<juce::uint16, juce::String> texts[] = {
        { 0xFFFF, "All" }, { 0x0000, "None" }, { 0x0203, "1,2,10" }, { 0x0200, "10" }, { 0x8001, "1,16" }, { 0xFFFB, allBut3() } };
    for (const auto& [mask, text] : texts)
        EXPECT_EQ (MixerContent::formatMidiMask (mask), text) << mask;

    // Channel 3 from "All" leaves all but 3; choosing it again gives "All" back.
    const auto without3 = MixerContent::maskForMenuResult (0xFFFF, 3);
    EXPECT_EQ (without3, 0xFFFB);
    EXPECT_EQ (MixerContent::maskForMenuResult (without3, 3), 0xFFFF);
    EXPECT_EQ (MixerContent::maskForMenuResult (0x0203, MixerContent::menuAll), 0xFFFF);
    EXPECT_EQ (MixerContent::maskForMenuResult (0x0203, MixerContent::menuNone), 0);
    EXPECT_EQ (MixerContent::maskForMenuResult (0x0000, 16), 0x8000);
    for (int unknown : { 0, 17, -1, 999 })
        EXPECT_EQ (MixerContent::maskForMenuResult (0x0203, unknown), 0x0203) << unknown;
}

TEST (MonitorEqPlot, PeakingBandResponse)
{
    // A band's own centre gets exactly its gain.
    EXPECT_NEAR (20.0 * std::log10 (MonitorEqPlot::peakingMagnitude (1000.0, 1000.0, 1.0, 6.0, 48000.0)), 6.0, 0.01);
    EXPECT_NEAR (20.0 * std::log10 (MonitorEqPlot::peakingMagnitude (250.0, 250.0, 4.0, -12.0, 44100.0)), -12.0, 0.01);
    // Gain 0 is a magnitude of 1 everywhere; far from a narrow band the response is nearly flat.
    for (double f : { 20.0, 100.0, 1000.0, 9000.0, 20000.0 })
        EXPECT_NEAR (MonitorEqPlot::peakingMagnitude (f, 1000.0, 1.0, 0.0, 48000.0), 1.0, 1e-12) << f;
    EXPECT_NEAR (20.0 * std::log10 (MonitorEqPlot::peakingMagnitude (20.0, 5000.0, 8.0, 12.0, 48000.0)), 0.0, 0.01);
    // A band that cannot be evaluated contributes nothing.
    EXPECT_EQ (MonitorEqPlot::peakingMagnitude (1000.0, 0.0, 1.0, 6.0, 48000.0), 1.0);
    EXPECT_EQ (MonitorEqPlot::peakingMagnitude (1000.0, 1000.0, 0.0, 6.0, 48000.0), 1.0);
    EXPECT_EQ (MonitorEqPlot::peakingMagnitude (1000.0, 1000.0, 1.0, std::numeric_limits<double>::quiet_NaN(), 48000.0), 1.0);
}

TEST (MonitorEqPlot, DecibelsOfBadLevelsAreFloored)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    for (double bad : { 0.0, -1.0, nan, -inf })
        EXPECT_DOUBLE_EQ (MonitorEqPlot::magnitudeToDb (bad), -120.0) << bad;
    EXPECT_DOUBLE_EQ (MonitorEqPlot::magnitudeToDb (inf), 120.0);
    EXPECT_NEAR (MonitorEqPlot::magnitudeToDb (2.0), 6.0206, 1e-4);
}

TEST (MonitorEqPlot, BandCurveFromTheProcessor)
{
    qtest::ScopedTempEnvironment env;
    PlotProcessor p;
    for (int b = 0; b < p.getMonitorEqEqBandCount(); ++b)
        p.setMonitorEqBandEnabled (b, false);
    for (double f : { 30.0, 1000.0, 15000.0 })
        EXPECT_DOUBLE_EQ (MonitorEqPlot::bandResponseDb (p, f), 0.0) << f;

    // Before the host prepares the plug-in (rate 0) the curve is computed at 48 kHz.
    p.setMonitorEqBandEnabled (1, true);
    p.setMonitorEqBandFreq (1, 12000.0f);
    p.setMonitorEqBandGainDb (1, 9.0f);
    p.setMonitorEqBandQ (1, 2.0f);
    ASSERT_EQ (p.getSampleRate(), 0.0);
    const double at48k = 20.0 * std::log10 (MonitorEqPlot::peakingMagnitude (15000.0, 12000.0, 2.0, 9.0, 48000.0));
    EXPECT_NEAR (MonitorEqPlot::bandResponseDb (p, 15000.0), at48k, 1e-9);
    EXPECT_NEAR (MonitorEqPlot::bandResponseDb (p, 12000.0), 9.0, 0.01);

    // Levels that are not numbers paint without harm, in a plot of any size.
    p.monitorEqMeasured[3].store (std::numeric_limits<float>::quiet_NaN());
    p.monitorEqMeasured[4].store (std::numeric_limits<float>::infinity());
    p.monitorEqMeasured[5].store (-std::numeric_limits<float>::infinity());
    MonitorEqPlot plot (p, juce::Colours::white);
    for (auto size : { juce::Point<int> (600, 220), juce::Point<int> (8, 8), juce::Point<int> (1, 1) })
    {
        plot.setSize (size.x, size.y);
        const auto image = plot.createComponentSnapshot (plot.getLocalBounds());
        EXPECT_EQ (image.getWidth(), size.x);
    }
    plot.setSize (600, 220);
    EXPECT_FLOAT_EQ (plot.yForDb (0.0), 6.0f + 208.0f / 2.0f);
    EXPECT_FLOAT_EQ (plot.yForDb (36.0), 6.0f);
    // Unprepared, the analysis bands have no frequencies yet: the chosen range spans the plot.
    EXPECT_FLOAT_EQ (plot.xForFrequency (p.getMonitorEqRangeLowHz()), 6.0f);
    EXPECT_FLOAT_EQ (plot.xForFrequency (p.getMonitorEqRangeHighHz()), 594.0f);
    p.setMonitorEqRangeLowHz (100);
    p.setMonitorEqRangeHighHz (10000);
    EXPECT_FLOAT_EQ (plot.xForFrequency (p.getMonitorEqBandFreqHz (0)), 6.0f);
    EXPECT_FLOAT_EQ (plot.xForFrequency (p.getMonitorEqBandFreqHz (p.getMonitorEqBandCount() - 1)), 594.0f);
    EXPECT_NEAR (plot.xForFrequency (1000.0), 300.0f, 0.5f);

    // The measured line leaves a gap where a level is not a number (bands 3 to 5): no light blue between
    // bands 2 and 6, the line on either side of the gap.
    for (int i = 0; i < p.getMonitorEqBandCount(); ++i)
        if (i < 3 || i > 5)
            p.monitorEqMeasured[(size_t) i].store (18.0f);
    juce::Image image (juce::Image::RGB, 600, 220, true);
    {
        juce::Graphics g (image);
        plot.paintEntireComponent (g, false);
    }
    const auto lineBetween = [&] (int band) {
        const float x = (plot.xForFrequency (p.getMonitorEqBandFreqHz (band)) + plot.xForFrequency (p.getMonitorEqBandFreqHz (band + 1))) / 2.0f;
        for (int y = 0; y < image.getHeight(); ++y)
        {
            const auto c = image.getPixelAt (juce::roundToInt (x), y);
            if (c.getBlue() > 150 && c.getGreen() > 150 && c.getBlue() > c.getRed() + 30)
                return true;
        }
        return false;
    };
    for (int band : { 0, 1, 6, 20 })
        EXPECT_TRUE (lineBetween (band)) << band;
    for (int band : { 2, 3, 4, 5 })
        EXPECT_FALSE (lineBetween (band)) << band;
}
