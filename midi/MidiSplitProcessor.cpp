/*
 * Maps note velocities through a four-point curve and divides a keyboard at a split note into two
 * parts, each with its own transpose and channel. A buffer is rewritten event by event: notes get
 * their part first and their curved velocity last, and controllers are copied to both parts. No
 * state is kept between calls, so a note-off is placed by the settings of the moment; a caller
 * whose settings can change under a held key must remember where the note-on went.
 */
#include "midi/MidiSplitProcessor.h"

#include <cmath>

namespace
{
constexpr float minGap = 0.05f;      // the two inner curve points never come closer than this
constexpr float minDenominator = 0.00001f;

// NaN is tested first because it fails every comparison and would pass through jlimit unchanged.
float clamp01 (float v) noexcept { return std::isnan (v) ? 0.0f : juce::jlimit (0.0f, 1.0f, v); }

int channelFilter (const MidiSplitSettings& s) noexcept { return s.inputChannel > 0 ? juce::jmin (s.inputChannel, 16) : 0; }

bool passesChannel (const juce::MidiMessage& m, int filter) noexcept { return filter == 0 || m.getChannel() == filter; }

// A note-on with the curved velocity, or a note-off when the curve gives 0.
juce::MidiMessage curvedNoteOn (int channel, int note, float velocity, const MidiSplitSettings& s)
{
    const float v = MidiSplitProcessor::mapVelocity (velocity, s.curveX, s.curveY);
    if (v <= 0.0f)
        return juce::MidiMessage::noteOff (channel, note, (juce::uint8) 0);
    return juce::MidiMessage::noteOn (channel, note, v);
}
} // namespace

float MidiSplitProcessor::mapVelocity (float t, const std::array<float, 4>& curveX, const std::array<float, 4>& curveY) noexcept
{
    // A non-finite inner x (a damaged settings file) falls back to the identity's point.
    float x1 = std::isfinite (curveX[1]) ? clamp01 (curveX[1]) : MidiSplitSettings::identityCurve[1];
    float x2 = std::isfinite (curveX[2]) ? clamp01 (curveX[2]) : MidiSplitSettings::identityCurve[2];
    // Moves the left point first, and the right one only if that was not enough: 0.5 and 0.52
    // become 0.47 and 0.52.
    if (x1 > x2 - minGap)
        x1 = juce::jlimit (0.0f, 1.0f - minGap, x2 - minGap);
    if (x1 + minGap > x2)
        x2 = juce::jlimit (minGap, 1.0f, x1 + minGap);
    x2 = juce::jlimit (minGap, 1.0f - minGap, x2);
    x1 = juce::jlimit (minGap, 1.0f - minGap, x1);

    // The outer x values are fixed at 0 and 1, so curveX[0] and curveX[3] have no effect.
    const float x[4] { 0.0f, x1, x2, 1.0f };
    const float y[4] { clamp01 (curveY[0]), clamp01 (curveY[1]), clamp01 (curveY[2]), clamp01 (curveY[3]) };

    t = clamp01 (t);
    const int k = t >= x[2] ? 2 : (t >= x[1] ? 1 : 0);

    const auto slope = [] (float dy, float dx) { return dy / juce::jmax (dx, minDenominator); };
    // Slopes at the four points: to the single neighbour at the ends, across both neighbours
    // inside. Points on the line y = x give slopes of 1 and leave the velocity unchanged.
    const float m[4] { slope (y[1] - y[0], x[1] - x[0]), slope (y[2] - y[0], x[2] - x[0]),
                       slope (y[3] - y[1], x[3] - x[1]), slope (y[3] - y[2], x[3] - x[2]) };

    const float h = juce::jmax (x[k + 1] - x[k], minDenominator);
    const float u = juce::jlimit (0.0f, 1.0f, (t - x[k]) / h);
    const float u2 = u * u, u3 = u2 * u;
    // Cubic Hermite interpolation. The slopes are per unit of x, so they are scaled by the segment
    // width h.
    const float r = (2 * u3 - 3 * u2 + 1) * y[k] + (u3 - 2 * u2 + u) * h * m[k] + (-2 * u3 + 3 * u2) * y[k + 1]
                    + (u3 - u2) * h * m[k + 1];
    // The cubic can overshoot its points, so the result is limited again.
    return clamp01 (r);
}

juce::MidiMessage MidiSplitProcessor::transformNote (const juce::MidiMessage& m, const MidiSplitSettings& s)
{
    if (! m.isNoteOnOrOff() || ! passesChannel (m, channelFilter (s)))
        return m;
    const bool on = m.isNoteOn (false) && m.getVelocity() > 0;
    if (! s.enabled)
        return on ? curvedNoteOn (m.getChannel(), m.getNoteNumber(), m.getVelocity() / 127.0f, s) : m;

    // The split note itself belongs to the piano part: with a split at 60, note 60 is piano and 59
    // is bass.
    const bool piano = m.getNoteNumber() >= juce::jlimit (0, 127, s.splitPoint);
    const int transpose = juce::jlimit (-maxTranspose, maxTranspose, piano ? s.pianoTranspose : s.bassTranspose);
    const int channel = juce::jlimit (1, 16, piano ? s.pianoChannel : s.bassChannel);
    // Limited rather than dropped: note 120 with a transpose of 12 becomes 127, not 132.
    const int note = juce::jlimit (0, 127, m.getNoteNumber() + transpose);
    if (! on)
        return juce::MidiMessage::noteOff (channel, note, (juce::uint8) 0);
    return curvedNoteOn (channel, note, m.getVelocity() / 127.0f, s);
}

void MidiSplitProcessor::process (juce::MidiBuffer& buffer, const MidiSplitSettings& s)
{
    juce::MidiBuffer out;
    // Room for twice the bytes, since each controller may become two.
    out.ensureSize ((size_t) buffer.data.size() * 2);
    const int filter = channelFilter (s);
    for (const auto meta : buffer)
    {
        const auto m = meta.getMessage();
        const int pos = meta.samplePosition;
        if (m.isNoteOnOrOff())
        {
            out.addEvent (transformNote (m, s), pos);
        }
        else if (s.enabled && m.isController() && passesChannel (m, filter))
        {
            // Pedals and wheels reach both parts; once when both parts share a channel.
            const int piano = juce::jlimit (1, 16, s.pianoChannel), bass = juce::jlimit (1, 16, s.bassChannel);
            out.addEvent (juce::MidiMessage::controllerEvent (piano, m.getControllerNumber(), m.getControllerValue()), pos);
            if (bass != piano)
                out.addEvent (juce::MidiMessage::controllerEvent (bass, m.getControllerNumber(), m.getControllerValue()), pos);
        }
        else
        {
            // Everything else, such as pitch bend, passes unchanged on its own channel.
            out.addEvent (m, pos);
        }
    }
    buffer.swapWith (out);
}
