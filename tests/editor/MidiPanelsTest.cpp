// The MIDI routing panel's texts and rows and the velocity curve editor's geometry, without a desktop.
#include "EditorTestSupport.h"
#include "editor/MidiRoutingComponent.h"
#include "editor/MidiVelocityCurveComponent.h"
#include "midi/LedTestSupport.h"
#include "support/FakeMidiInputs.h"

namespace
{
class RoutingPanel : public qtest::EditorFixture
{
protected:
    void SetUp() override
    {
        qtest::EditorFixture::SetUp();
        processor->setMidiDeviceEnvironment (outputs);
    }

    std::unique_ptr<MidiRoutingComponent> makePanel (bool devices = true, bool modifiers = false)
    {
        auto panel = std::make_unique<MidiRoutingComponent> (*processor, juce::Colours::white, juce::Colours::black, devices, modifiers);
        panel->setSize (560, 400);
        return panel;
    }

    static int visibleChildren (const juce::Component& c)
    {
        int n = 0;
        for (auto* child : c.getChildren())
            n += child->isVisible() ? 1 : 0;
        return n;
    }

    qtest::FakeMidiInputs inputs;
    std::shared_ptr<qtest::FakeMidiDevices> outputs = std::make_shared<qtest::FakeMidiDevices>();
};
} // namespace

TEST (MidiDeviceNames, BothHalvesOfAControllerNormaliseAlike)
{
    const std::pair<const char*, const char*> names[] = {
        { "Pad-Station MIDI In", "padstation" }, { "Pad Station MIDI Out", "padstation" }, { "KEY_board midiin 2", "keyboard2" },
        { "MIDI Out", "" },                       { "", "" },                               { "MiDi In midi OUT", "" },
    };
    for (const auto& [name, normalised] : names)
        EXPECT_EQ (MidiRoutingComponent::normalizeDeviceName (name), normalised) << name;
}

TEST_F (RoutingPanel, OutputPairTexts)
{
    outputs->addOutput ("Synth Out", "o-synth");
    outputs->addOutput ("Pad Station MIDI Out", "o-pad");
    outputs->addOutput ("", "o-nameless");
    const auto list = processor->getAvailableMidiOutputs();
    ASSERT_EQ (list.size(), 3u);
    auto panel = makePanel();

    const struct
    {
        const char* input;
        const char* pairOverride;
        const char* text;
    } cases[] = {
        { "Pad-Station MIDI In", "", "Auto: Pad Station MIDI Out" },
        { "Pad-Station MIDI In", "__none__", "None" },
        { "Pad-Station MIDI In", "o-vanished", "Custom" },
        { "Pad-Station MIDI In", "o-nameless", "Custom" },
        { "Pad-Station MIDI In", "o-synth", "Synth Out" },
        { "Drum Brain", "", "Auto" },
        // An input whose name normalises to nothing pairs with the first output.
        { "MIDI In", "", "Auto: Synth Out" },
    };
    for (const auto& c : cases)
    {
        processor->setMidiOutputPairOverride ("in", c.pairOverride);
        EXPECT_EQ (panel->makeOutputLabel ({ c.input, "in" }, list), c.text) << c.input << " / " << c.pairOverride;
    }
}

TEST_F (RoutingPanel, NoDevicesShowsOnlyTheTwoHeaders)
{
    auto panel = makePanel();
    EXPECT_EQ (visibleChildren (*panel), 2);
    EXPECT_TRUE (panel->getInputsHeader().isVisible());
    EXPECT_TRUE (panel->getOutputsHeader().isVisible());
    EXPECT_EQ (panel->getInputsHeader().getText(), "MIDI Inputs");
    EXPECT_EQ (panel->getOutputsHeader().getText(), "MIDI Outputs");
    EXPECT_EQ (panel->getOutputsHeader().getBounds(), juce::Rectangle<int> (8, 38, 544, 20));

    // The modifier section alone: its header and "Learn" after the 10-pixel gap.
    auto modifiers = makePanel (false, true);
    EXPECT_EQ (visibleChildren (*modifiers), 2);
    EXPECT_EQ (modifiers->getModifiersHeader().getBounds(), juce::Rectangle<int> (8, 18, 180, 20));
    EXPECT_EQ (modifiers->getModifierLearnButton().getBounds(), juce::Rectangle<int> (188, 18, 80, 20));
}

TEST_F (RoutingPanel, RowsAreRebuiltOnlyWhenTheDeviceListChanges)
{
    inputs.addDevice ("Pad-Station MIDI In", "in-pad", false);
    inputs.addDevice ("Keys", "in-keys");
    outputs->addOutput ("Pad Station MIDI Out", "o-pad");
    auto panel = makePanel();
    ASSERT_EQ (panel->getInputRows().size(), 2u);
    ASSERT_EQ (panel->getOutputRows().size(), 1u);
    const auto* first = panel->getInputRows()[0].get();
    // Watches the first row's controls: gone once the rows are made again.
    juce::Component::SafePointer<juce::Label> firstName (&panel->getInputRows()[0]->name);
    EXPECT_EQ (first->name.getText(), "Pad-Station MIDI In");
    EXPECT_FALSE (first->enable.getToggleState());
    EXPECT_TRUE (panel->getInputRows()[1]->enable.getToggleState());
    EXPECT_EQ (first->outputPair.getButtonText(), "Auto: Pad Station MIDI Out");
    // Row layout: toggle, name, pair button 140 wide, "Cfg" 50 wide on the right.
    EXPECT_EQ (first->enable.getBounds(), juce::Rectangle<int> (8, 28, 24, 24));
    EXPECT_EQ (first->cfg.getBounds(), juce::Rectangle<int> (502, 28, 50, 24));
    EXPECT_EQ (first->outputPair.getBounds(), juce::Rectangle<int> (362, 28, 140, 24));
    EXPECT_EQ (panel->getOutputRows()[0]->name.getBounds(), juce::Rectangle<int> (32, 106, 520, 24));

    // Same list: the rows stay and take the new states in place.
    inputs.setInputEnabled ("in-pad", true);
    processor->setMidiOutputPairOverride ("in-pad", "__none__");
    processor->setMidiOutputDeviceEnabled ("o-pad", true);
    panel->refresh();
    ASSERT_NE (firstName, nullptr);
    ASSERT_EQ (panel->getInputRows()[0].get(), first);
    EXPECT_TRUE (first->enable.getToggleState());
    EXPECT_EQ (first->outputPair.getButtonText(), "None");
    EXPECT_TRUE (panel->getOutputRows()[0]->enable.getToggleState());

    // A renamed device changes the signature: every row is made again.
    inputs.removeDevice ("in-keys");
    inputs.addDevice ("Keys (2)", "in-keys");
    panel->refresh();
    ASSERT_EQ (panel->getInputRows().size(), 2u);
    EXPECT_EQ (firstName, nullptr);
    EXPECT_EQ (panel->getInputRows()[1]->name.getText(), "Keys (2)");

    // Unplugged: only the headers are left.
    inputs.removeDevice ("in-pad");
    inputs.removeDevice ("in-keys");
    panel->refresh();
    EXPECT_TRUE (panel->getInputRows().empty());
    EXPECT_EQ (visibleChildren (*panel), 4); // the two headers and the output row
}

//==================================================================================================
namespace
{
using Points = MidiVelocityCurveComponent::Points;

void expectPoints (const Points& actual, const Points& expected, const char* what)
{
    for (size_t i = 0; i < 4; ++i)
        EXPECT_NEAR (actual[i], expected[i], 1.0e-6f) << what << " [" << i << "]";
}
} // namespace

TEST (VelocityCurve, SanitizeKeepsTheInnerPointsApartAndInside)
{
    const struct
    {
        float x1, x2;
        float wantX1, wantX2;
    } cases[] = {
        { 0.5f, 0.3f, 0.25f, 0.3f },  // the first pulled 0.05 below the second
        { 0.99f, 1.2f, 0.95f, 0.95f }, // both pushed to the right edge
        { 0.0f, 0.02f, 0.05f, 0.05f }, // spacing applied before the final clamp
        { 0.2f, 0.7f, 0.2f, 0.7f },
    };
    for (const auto& c : cases)
    {
        MidiVelocityCurveComponent curve;
        int changes = 0;
        curve.onChange = [&] (const Points&, const Points&) { ++changes; };
        curve.setCurve ({ 0.4f, c.x1, c.x2, 0.6f }, { -0.5f, 0.3f, 1.5f, 1.0f });
        expectPoints (curve.getCurveX(), { 0.0f, c.wantX1, c.wantX2, 1.0f }, "x");
        expectPoints (curve.getCurveY(), { 0.0f, 0.3f, 1.0f, 1.0f }, "y");
        EXPECT_EQ (changes, 0) << "setCurve does not report a change";
    }
}

TEST (VelocityCurve, EvaluateAndPicking)
{
    MidiVelocityCurveComponent curve;
    for (const float x : { 0.0f, 0.25f, 0.5f, 0.8f, 1.0f })
        EXPECT_NEAR (curve.evaluate (x), x, 1.0e-5f) << "the default points are the diagonal";
    EXPECT_NEAR (curve.evaluate (-3.0f), 0.0f, 1.0e-6f);
    EXPECT_NEAR (curve.evaluate (7.0f), 1.0f, 1.0e-6f);

    // A curve through (0, 0), (0.5, 0.9), (0.55, 1), (1, 1) overshoots: the values stay within 0..1 and pass
    // through every point.
    curve.setCurve ({ 0.0f, 0.5f, 0.55f, 1.0f }, { 0.0f, 0.9f, 1.0f, 1.0f });
    for (int i = 0; i <= 100; ++i)
    {
        const float y = curve.evaluate ((float) i / 100.0f);
        EXPECT_GE (y, 0.0f);
        EXPECT_LE (y, 1.0f);
    }
    EXPECT_NEAR (curve.evaluate (0.5f), 0.9f, 1.0e-5f);
    EXPECT_NEAR (curve.evaluate (0.55f), 1.0f, 1.0e-5f);

    // Plot: 8 pixels in from the sides, 6 from the top and bottom; y grows upwards.
    curve.setSize (216, 112);
    EXPECT_EQ (curve.getPlotArea(), juce::Rectangle<float> (8.0f, 6.0f, 200.0f, 100.0f));
    EXPECT_EQ (curve.pointToScreen (0.5f, 0.25f), juce::Point<float> (108.0f, 81.0f));

    // The inner points 10 pixels apart: half-way between them is within reach of both, and the later wins.
    const auto p1 = curve.pointToScreen (curve.getCurveX()[1], curve.getCurveY()[1]);
    const auto p2 = curve.pointToScreen (curve.getCurveX()[2], curve.getCurveY()[2]);
    EXPECT_EQ (curve.findNearestPoint ((p1 + p2) / 2.0f), 2);
    EXPECT_EQ (curve.findNearestPoint (p1 + juce::Point<float> (-10.0f, 0.0f)), 1);
    EXPECT_EQ (curve.findNearestPoint (p1 + juce::Point<float> (-10.5f, 0.0f)), -1);
}
