/*
 * Draws two curves over a logarithmic frequency axis and a linear dB axis: the measured level of
 * the analysis bands and the combined response of the enabled EQ bands. paint() reads the
 * processor anew each time and maps points through frequencyRange(), xForFrequency() and yForDb(),
 * so grid and curves share one scale. The response is calculated from the band settings:
 * bandResponseDb() multiplies the bands' magnitudes and converts the product to dB once.
 */
#include "editor/MonitorEqPlot.h"

#include "engine/OstinaroProcessor.h"

#include <cmath>
#include <complex>

namespace
{
constexpr double lowestFrequencyHz = 1.0; // log10 needs a positive frequency
constexpr double maxMagnitude = 1.0e6;    // +120 dB: an overflowing product still draws somewhere
constexpr float plotInset = 6.0f;

// A finite, positive frequency or the given fallback.
double usableFrequency (double hz, double fallback)
{
    return std::isfinite (hz) && hz >= lowestFrequencyHz ? hz : fallback;
}
} // namespace

MonitorEqPlot::MonitorEqPlot (OstinaroProcessor& p, juce::Colour c) : processor (p), colour (c)
{
    // The plot only displays, so clicks pass through to whatever lies beneath it.
    setInterceptsMouseClicks (false, false);
}

juce::Rectangle<float> MonitorEqPlot::getPlotArea() const
{
    const auto b = getLocalBounds().toFloat();
    // A component narrower than twice the inset gets a plot of zero width rather than a negative
    // one.
    return { b.getX() + plotInset, b.getY() + plotInset, juce::jmax (0.0f, b.getWidth() - 2 * plotInset),
             juce::jmax (0.0f, b.getHeight() - 2 * plotInset) };
}

void MonitorEqPlot::frequencyRange (double& lo, double& hi) const
{
    // Before the host prepares the plug-in the analysis bands have no frequencies yet: the chosen range
    // stands in for them.
    const int count = processor.getMonitorEqBandCount();
    // The fallbacks nest: band frequency first, then the chosen range, then 1 Hz, so lo is at
    // least 1 and its logarithm is defined.
    lo = usableFrequency (processor.getMonitorEqBandFreqHz (0), usableFrequency (processor.getMonitorEqRangeLowHz(), lowestFrequencyHz));
    hi = usableFrequency (processor.getMonitorEqBandFreqHz (juce::jmax (0, count - 1)),
                          usableFrequency (processor.getMonitorEqRangeHighHz(), lo + 1.0));
    // Callers divide by log10(hi) - log10(lo), which must not be zero: with both at 1000 the range
    // becomes 1000 to 1001.
    if (hi <= lo)
        hi = lo + 1.0;
}

// Places a frequency by its share of the logarithmic range: from 20 to 20000 Hz, 200 Hz lies one
// third across. The result is not clamped, so a frequency outside the range falls outside the
// plot.
float MonitorEqPlot::xForFrequency (double hz) const
{
    double lo = 0, hi = 0;
    frequencyRange (lo, hi);
    const auto p = getPlotArea();
    const double f = usableFrequency (hz, lowestFrequencyHz);
    return p.getX() + (float) ((std::log10 (f) - std::log10 (lo)) / (std::log10 (hi) - std::log10 (lo))) * p.getWidth();
}

// Screen y grows downwards, so minDb lands on the bottom edge and maxDb on the top. Levels beyond
// them are not clamped.
float MonitorEqPlot::yForDb (double db) const
{
    const auto p = getPlotArea();
    return p.getBottom() - p.getHeight() * (float) ((db - minDb) / (maxDb - minDb));
}

double MonitorEqPlot::peakingMagnitude (double f, double fc, double q, double gainDb, double fs)
{
    // Written as negated comparisons so that NaN is caught too. A magnitude of 1 leaves the
    // product in bandResponseDb() unchanged.
    if (! (fc > 0.0) || ! (q > 0.0) || ! (fs > 0.0) || ! std::isfinite (gainDb) || ! std::isfinite (f))
        return 1.0;
    // Divided by 40, not 20, because a enters the numerator and its inverse the denominator: at
    // the centre frequency the gain is a squared. For +6 dB, a is about 1.413 and the peak about
    // 1.995.
    const double a = std::pow (10.0, gainDb / 40.0);
    const double wc = juce::MathConstants<double>::twoPi * fc / fs;
    const double alpha = std::sin (wc) / (2.0 * q);
    const double cosWc = std::cos (wc);
    const double b0 = 1.0 + alpha * a, b1 = -2.0 * cosWc, b2 = 1.0 - alpha * a;
    const double a0 = 1.0 + alpha / a, a1 = -2.0 * cosWc, a2 = 1.0 - alpha / a;

    const double w = juce::MathConstants<double>::twoPi * f / fs;
    // The filter is evaluated on the unit circle at f. Dividing the coefficients by a0 is
    // unnecessary, since it would cancel in num / den.
    const auto z1 = std::polar (1.0, -w), z2 = std::polar (1.0, -2.0 * w);
    const double num = std::abs (b0 + b1 * z1 + b2 * z2);
    const double den = std::abs (a0 + a1 * z1 + a2 * z2);
    if (! (den > 0.0) || ! std::isfinite (num))
        return 1.0; // this band is skipped
    return num / den;
}

// The cap turns an infinite product into +120 dB, so the path gets a finite y.
double MonitorEqPlot::magnitudeToDb (double magnitude)
{
    // NaN fails every comparison: it takes the floor, as zero and negative values do.
    const double m = magnitude > minMagnitude ? juce::jmin (magnitude, maxMagnitude) : minMagnitude;
    return 20.0 * std::log10 (m);
}

double MonitorEqPlot::bandResponseDb (const OstinaroProcessor& p, double f)
{
    const double rate = p.getSampleRate();
    // Until the host has set a sample rate it is zero, and the bands' angles would have nothing to
    // divide by.
    const double fs = rate > 0.0 ? rate : fallbackSampleRate;
    double m = 1.0;
    // These are the EQ's filter bands, with their own count; getMonitorEqBandCount() and
    // getMonitorEqBandFreqHz() belong to the analysis bands.
    for (int b = 0; b < p.getMonitorEqEqBandCount(); ++b)
    {
        const double fc = p.getMonitorEqBandFreq (b), q = p.getMonitorEqBandQ (b);
        // Multiplying magnitudes adds their dB: two bands at 1.995 give about 3.98, or 12 dB. With
        // no band enabled m stays 1, a flat 0 dB.
        if (p.isMonitorEqBandEnabled (b) && fc > 0.0 && q > 0.0)
            m *= peakingMagnitude (f, fc, q, p.getMonitorEqBandGainDb (b), fs);
    }
    return magnitudeToDb (m);
}

void MonitorEqPlot::paint (juce::Graphics& g)
{
    const auto p = getPlotArea();
    const float left = p.getX(), right = p.getRight(), top = p.getY(), bottom = p.getBottom();

    g.setColour (colour.withAlpha (0.25f));
    g.drawRect (getLocalBounds(), 1);
    g.drawHorizontalLine ((int) p.getCentreY(), left, right);

    g.setFont (12.0f);
    for (int db : { -24, -12, 0, 12, 24 })
    {
        const float y = yForDb (db);
        g.setColour (colour.withAlpha (0.2f));
        g.drawHorizontalLine ((int) y, left, right);
        g.setColour (colour.withAlpha (0.6f));
        g.drawText (juce::String (db) + " dB", (int) left + 2, (int) y - 10, 50, 14, juce::Justification::centredLeft, true);
    }

    g.setColour (colour.withAlpha (0.2f));
    const int count = processor.getMonitorEqBandCount();
    // Fewer than two analysis bands leave just the frame and the dB grid, without frequency lines
    // or curves.
    if (count < 2)
        return;

    double fLo = 0, fHi = 0;
    frequencyRange (fLo, fHi);

    g.setColour (colour.withAlpha (0.25f));
    for (int f : { 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 20000 })
    {
        // xForFrequency() does not clamp, so a line outside the range would be drawn beyond the
        // plot.
        if (f < fLo || f > fHi)
            continue;
        const float x = xForFrequency (f);
        g.drawVerticalLine ((int) x, top, bottom);
        g.setColour (colour.withAlpha (0.7f));
        // From 1000 Hz up the label is in thousands with one decimal: 2000 gives "2.0k", 500 stays
        // "500".
        const auto label = f >= 1000 ? juce::String (f / 1000.0, 1) + "k" : juce::String (f);
        g.drawText (label, (int) x - 14, (int) bottom - 14, 40, 14, juce::Justification::centred, true);
        g.setColour (colour.withAlpha (0.25f));
    }

    // The measured room: a level that is not a number leaves a gap rather than a line to infinity.
    juce::Path measured;
    // While false, the next valid point starts a new subpath. Levels of -3, NaN, 1 and 2 give a
    // lone point, then a line from 1 to 2.
    bool penDown = false;
    for (int i = 0; i < count; ++i)
    {
        const double hz = processor.getMonitorEqBandFreqHz (i);
        const double db = processor.getMonitorEqMeasuredDb (i);
        if (! std::isfinite (db) || ! std::isfinite (hz) || hz < lowestFrequencyHz)
        {
            penDown = false;
            continue;
        }
        const juce::Point<float> pt (xForFrequency (hz), yForDb (db));
        if (penDown)
            measured.lineTo (pt);
        else
            measured.startNewSubPath (pt);
        penDown = true;
    }

    juce::Path bands;
    const double logLo = std::log10 (fLo), logHi = std::log10 (fHi);
    for (int j = 0; j < bandCurvePoints; ++j)
    {
        const double t = (double) j / (double) (bandCurvePoints - 1);
        // Equal steps in the logarithm match the axis, so x can follow t directly. Halfway from 20
        // to 20000 Hz is about 632 Hz.
        const double f = std::pow (10.0, logLo + t * (logHi - logLo));
        const juce::Point<float> pt (left + (float) t * p.getWidth(), yForDb (bandResponseDb (processor, f)));
        if (j == 0)
            bands.startNewSubPath (pt);
        else
            bands.lineTo (pt);
    }

    g.setColour (juce::Colours::lightblue);
    g.strokePath (measured, juce::PathStrokeType (1.5f));
    // Stroked last, so the EQ response lies over the measured curve where they cross.
    g.setColour (juce::Colours::orange);
    g.strokePath (bands, juce::PathStrokeType (1.6f));
}
