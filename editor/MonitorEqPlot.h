#pragma once

// The monitor room equaliser drawn inside the Master window: the measured room response over the analysis
// bands (light blue) and the combined response of the four parametric bands as set now (orange), over a
// logarithmic frequency axis and a -36..+36 dB axis. Everything is read from the processor on each paint.

#include <juce_gui_basics/juce_gui_basics.h>

class OstinaroProcessor;

class MonitorEqPlot final : public juce::Component
{
public:
    static constexpr double minDb = -36.0, maxDb = 36.0;
    static constexpr int bandCurvePoints = 200;
    // Sample rate assumed before the host prepared the plug-in.
    static constexpr double fallbackSampleRate = 48000.0;
    // The smallest magnitude turned into decibels (-120 dB): zero, negative and NaN levels land here.
    static constexpr double minMagnitude = 0.000001;

    MonitorEqPlot (OstinaroProcessor& processor, juce::Colour colour);

    void paint (juce::Graphics& g) override;

    // The plot area and its mappings, for the current bounds and analysis range.
    juce::Rectangle<float> getPlotArea() const;
    float xForFrequency (double hz) const;
    float yForDb (double db) const;

    // Magnitude at f of one peaking band of the Audio EQ Cookbook (centre fc, quality q, gain in dB) at
    // sample rate fs; 1 when the band cannot be evaluated.
    static double peakingMagnitude (double f, double fc, double q, double gainDb, double fs);
    // The combined response in dB of the processor's enabled bands at f.
    static double bandResponseDb (const OstinaroProcessor& processor, double f);
    // Decibels of a magnitude, floored at minMagnitude (NaN and non-positive values included).
    static double magnitudeToDb (double magnitude);

private:
    void frequencyRange (double& lo, double& hi) const;

    OstinaroProcessor& processor;
    juce::Colour colour;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MonitorEqPlot)
};
