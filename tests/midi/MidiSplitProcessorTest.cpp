// The keyboard split and velocity curve transformer on its own.
#include "midi/MidiSplitProcessor.h"

#include <gtest/gtest.h>

#include <limits>

namespace
{
using Curve = std::array<float, 4>;
constexpr Curve identity = MidiSplitSettings::identityCurve;

// Sets just the switch and the input channel, so the results expected further down rest on the
// defaults of MidiSplitSettings: the parts go to channels 2 and 3, note 64 becomes 52 and note 40
// also becomes 52. With inputChannel 0 the messages of channel 1 are taken, while with 5 they are
// passed on untouched.
MidiSplitSettings split (int inputChannel = 0)
{
    MidiSplitSettings s;
    s.enabled = true;
    s.inputChannel = inputChannel;
    return s;
}

juce::MidiBuffer run (std::initializer_list<juce::MidiMessage> in, const MidiSplitSettings& s)
{
    juce::MidiBuffer b;
    int pos = 0;
    // Each message gets its own sample position, 0, 1, 2 and so on, so the order of the output is
    // fixed and describe can show which input an output came from.
    for (const auto& m : in)
        b.addEvent (m, pos++);
    MidiSplitProcessor::process (b, s);
    return b;
}

// Turns a buffer into one line that a test can compare whole, such as "0:on 2/52/100" for position
// 0, channel 2, note 52, velocity 100. A missing, extra or reordered event therefore fails the
// comparison too.
juce::String describe (const juce::MidiBuffer& b)
{
    juce::StringArray parts;
    for (const auto meta : b)
    {
        const auto m = meta.getMessage();
        juce::String text = juce::String (meta.samplePosition) + ":";
        // JUCE counts a note-on with velocity 0 as a note-off, so such a message is printed as
        // "off" whichever of the two status bytes it carries.
        if (m.isNoteOn())
            text << "on " << m.getChannel() << "/" << m.getNoteNumber() << "/" << (int) m.getVelocity();
        else if (m.isNoteOff())
            text << "off " << m.getChannel() << "/" << m.getNoteNumber() << "/" << (int) m.getVelocity();
        else if (m.isController())
            text << "cc " << m.getChannel() << "/" << m.getControllerNumber() << "/" << m.getControllerValue();
        else
            text << m.getDescription();
        parts.add (text);
    }
    return parts.joinIntoString (" ");
}
} // namespace

TEST (MidiSplitProcessor, IdentityCurveKeepsEveryVelocity)
{
    MidiSplitSettings s;
    s.inputChannel = 0;
    // Starts at 1 because velocity 0 would be a note-off. The 7-bit value goes through a float
    // curve and back, and each one has to round to itself.
    for (int v = 1; v <= 127; ++v)
    {
        const auto out = run ({ juce::MidiMessage::noteOn (1, 60, (juce::uint8) v) }, s);
        ASSERT_EQ (describe (out), "0:on 1/60/" + juce::String (v));
    }
}

TEST (MidiSplitProcessor, CurveShapesAndGuards)
{
    const Curve lowCut { 0.0f, 0.0f, 0.5f, 1.0f };
    EXPECT_EQ (MidiSplitProcessor::mapVelocity (0.1f, identity, lowCut), 0.0f);
    EXPECT_FLOAT_EQ (MidiSplitProcessor::mapVelocity (1.0f, identity, lowCut), 1.0f);
    MidiSplitSettings s;
    s.inputChannel = 0;
    s.curveY = lowCut;
    // Velocity 10 is about 0.08 of full scale and lies on the curve's flat zero part, so the
    // note-on comes out as a note-off. Velocity 127 reaches the last point and stays 127.
    EXPECT_EQ (describe (run ({ juce::MidiMessage::noteOn (1, 60, (juce::uint8) 10), juce::MidiMessage::noteOn (1, 61, (juce::uint8) 127) }, s)),
               "0:off 1/60/0 1:on 1/61/127");

    // Crossed inner points are pushed apart (0.05 and 0.1), not swapped: a flat curve at 0.5 between them.
    const Curve crossed { 0.3f, 0.9f, 0.1f, 0.7f };
    const Curve flat { 0.0f, 0.5f, 0.5f, 1.0f };
    // This position tells the two treatments apart: with the inner points swapped to 0.1 and 0.9
    // and a curve starting at 0, the result here would be 0.25, halfway up the first ramp.
    EXPECT_NEAR (MidiSplitProcessor::mapVelocity (0.05f, crossed, flat), 0.5f, 1e-6f);
    EXPECT_NEAR (MidiSplitProcessor::mapVelocity (0.1f, crossed, flat), 0.5f, 1e-6f);

    // Degenerate, non-finite and out-of-range points still give 0..1; a non-finite x falls back to the identity.
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // The first pair puts both inner points at x 0.5, which leaves a segment of zero width to
    // divide by. The sweep also runs past both ends of the input range, and a NaN result fails
    // because it compares false with both bounds.
    for (const auto& [x, y] : std::vector<std::pair<Curve, Curve>> { { { 0, 0.5f, 0.5f, 1 }, { 0, 1, 0, 1 } },
                                                                     { { 0, nan, inf, 1 }, { nan, 2, -1, 1 } } })
        for (float t = -0.5f; t <= 1.5f; t += 0.01f)
        {
            const float v = MidiSplitProcessor::mapVelocity (t, x, y);
            ASSERT_TRUE (v >= 0.0f && v <= 1.0f) << t;
        }
    EXPECT_NEAR (MidiSplitProcessor::mapVelocity (0.5f, { 0, nan, nan, 1 }, identity), 0.5f, 1e-5f);
}

TEST (MidiSplitProcessor, SplitsNotesAndControllers)
{
    struct Case
    {
        const char* name;
        MidiSplitSettings settings;
        std::vector<juce::MidiMessage> in;
        const char* expected;
    };
    auto sameChannels = split();
    // Channel 2 is also where the other part goes by default, so one controller message would
    // otherwise be sent there twice.
    sameChannels.bassChannel = 2;
    auto deepBass = split();
    deepBass.bassTranspose = -48;
    // Each row is one call of process on a new buffer. In the clamping row, note 10 moved by -48
    // would be -38, which is no MIDI note, so 0 is expected.
    const std::vector<Case> cases {
        { "piano part", split(), { juce::MidiMessage::noteOn (1, 64, (juce::uint8) 100) }, "0:on 2/52/100" },
        { "bass part", split(), { juce::MidiMessage::noteOn (1, 40, (juce::uint8) 100) }, "0:on 3/52/100" },
        { "note-off keeps no velocity", split(), { juce::MidiMessage::noteOff (1, 64, (juce::uint8) 50) }, "0:off 2/52/0" },
        { "velocity 0 is a note-off", split(), { juce::MidiMessage::noteOn (1, 40, (juce::uint8) 0) }, "0:off 3/52/0" },
        { "controller to both parts", split(), { juce::MidiMessage::controllerEvent (1, 64, 127) }, "0:cc 2/64/127 0:cc 3/64/127" },
        { "controller once on a shared channel", sameChannels, { juce::MidiMessage::controllerEvent (1, 64, 127) }, "0:cc 2/64/127" },
        { "transpose clamps at note 0", deepBass, { juce::MidiMessage::noteOn (1, 10, (juce::uint8) 90) }, "0:on 3/0/90" },
        { "other channel passes", split (5), { juce::MidiMessage::noteOn (1, 64, (juce::uint8) 100), juce::MidiMessage::controllerEvent (1, 1, 3) },
          "0:on 1/64/100 1:cc 1/1/3" },
        { "pitch bend passes", split(), { juce::MidiMessage::pitchWheel (1, 100) }, "0:Pitch wheel 100 Channel 1" },
    };
    for (const auto& c : cases)
    {
        juce::MidiBuffer b;
        for (const auto& m : c.in)
            b.addEvent (m, b.getNumEvents());
        MidiSplitProcessor::process (b, c.settings);
        EXPECT_EQ (describe (b), c.expected) << c.name;
    }
}
