// The MIDI routing panel, the MIDI input settings window it opens and the velocity curve editor, on a real
// desktop (Xvfb with a window manager), driven by mouse and key events through the windows' peers, with fake
// MIDI inputs and outputs in place of the system's devices.
#include "DesktopInput.h"
#include "EditorTestSupport.h"
#include "PaintCounter.h"
#include "SetterValues.h"
#include "editor/LedColorPicker.h"
#include "editor/MidiInputSettingsWindow.h"
#include "editor/MidiRoutingComponent.h"
#include "editor/SecondaryWindow.h"
#include "midi/LedTestSupport.h"
#include "midi/MidiSplitProcessor.h"
#include "support/FakeMidiInputs.h"

#include <limits>

namespace
{
using Modifier = OstinaroProcessor::MidiModifier;
using Points = MidiVelocityCurveComponent::Points;

const juce::Colour panelText { 0xffe0e6e6 };
const juce::Colour panelBackground { 0xff1e2626 };

class MidiPanels : public qtest::EditorFixture
{
protected:
    void SetUp() override
    {
        qtest::EditorFixture::SetUp();
        processor->setMidiDeviceEnvironment (outputs);
        // The real pointer waits in the screen's corner: a menu picked by keys must not find it over an item.
        juce::Desktop::setMousePosition ({ 0, 0 });
        qtest::pumpMessages (20);
    }

    void TearDown() override
    {
        juce::PopupMenu::dismissAllActiveMenus();
        panelWindow.reset();
        qtest::pumpMessages (30);
        qtest::EditorFixture::TearDown();
    }

    MidiRoutingComponent& showPanel (bool devices, bool modifiers)
    {
        panelWindow = std::make_unique<SecondaryWindow<MidiRoutingComponent>> ("MIDI panel", panelBackground, 560, 300, *processor,
                                                                               panelText, panelBackground, devices, modifiers);
        panelWindow->setVisible (true);
        EXPECT_TRUE (qtest::pumpUntil ([this] { return panelWindow->getPeer() != nullptr && panelWindow->isShowing(); }, 3000));
        qtest::pumpMessages (50);
        return panel();
    }

    MidiRoutingComponent& panel() { return panelWindow->getContent(); }

    // Presses "Cfg" of an input row and waits for its settings window.
    MidiInputSettingsComponent& openSettings (size_t row)
    {
        const auto id = panel().getInputRows()[row]->identifier;
        input.click (panel().getInputRows()[row]->cfg, input.leftButton);
        auto* w = panel().getSettingsWindow();
        EXPECT_NE (w, nullptr);
        EXPECT_EQ (w->getContent().getDeviceId(), id);
        EXPECT_TRUE (qtest::pumpUntil ([w] { return w->getPeer() != nullptr && w->isShowing(); }, 3000));
        qtest::pumpMessages (50);
        return w->getContent();
    }

    static int countSettingsWindows()
    {
        int n = 0;
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            n += dynamic_cast<MidiInputSettingsWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)) != nullptr ? 1 : 0;
        return n;
    }

    static void expectModifier (const Modifier& actual, const Modifier& expected, const char* what)
    {
        EXPECT_EQ (actual.sourceType, expected.sourceType) << what;
        EXPECT_EQ (actual.sourceChannel, expected.sourceChannel) << what;
        EXPECT_EQ (actual.sourceNumber, expected.sourceNumber) << what;
        EXPECT_EQ (actual.targetType, expected.targetType) << what;
        EXPECT_EQ (actual.targetChannel, expected.targetChannel) << what;
        EXPECT_EQ (actual.targetNumber, expected.targetNumber) << what;
    }

    // The offset from a component's centre to a point in it.
    static juce::Point<int> offsetTo (juce::Component& c, juce::Point<float> p)
    {
        return p.roundToInt() - c.getLocalBounds().getCentre();
    }

    qtest::FakeMidiInputs inputs;
    std::shared_ptr<qtest::FakeMidiDevices> outputs = std::make_shared<qtest::FakeMidiDevices>();
    std::unique_ptr<SecondaryWindow<MidiRoutingComponent>> panelWindow;
    qtest::DesktopInput input;
};
} // namespace

//==================================================================================================
TEST_F (MidiPanels, DeviceRowsEnableDevicesAndPickTheLedOutput)
{
    inputs.addDevice ("Pad-Station MIDI In", "in-pad", false);
    inputs.addDevice ("Keys", "in-keys");
    outputs->addOutput ("Pad Station MIDI Out", "o-pad");
    outputs->addOutput ("Synth Out", "o-synth");
    processor->setMidiOutputPairOverride ("in-pad", "o-unplugged");
    auto& p = showPanel (true, false);
    ASSERT_EQ (p.getInputRows().size(), 2u);
    ASSERT_EQ (p.getOutputRows().size(), 2u);
    auto& pad = *p.getInputRows()[0];
    EXPECT_EQ (pad.outputPair.getButtonText(), "Custom");

    // The pair menu: "Auto", "None", then the outputs in list order.
    const struct
    {
        int downs;
        const char* stored;
        const char* text;
    } picks[] = {
        { 1, "", "Auto: Pad Station MIDI Out" },
        { 2, "__none__", "None" },
        { 4, "o-synth", "Synth Out" },
    };
    for (const auto& pick : picks)
    {
        ASSERT_TRUE (qtest::DesktopInput::pickMenuItem ([&] { input.click (pad.outputPair, input.leftButton); }, pick.downs)) << pick.text;
        EXPECT_EQ (processor->getMidiOutputPairOverride ("in-pad"), pick.stored);
        EXPECT_EQ (pad.outputPair.getButtonText(), pick.text);
    }
    // Dismissed: nothing changes.
    ASSERT_TRUE (qtest::DesktopInput::pickMenuPath ([&] { input.click (pad.outputPair, input.leftButton); }, {}));
    EXPECT_EQ (processor->getMidiOutputPairOverride ("in-pad"), "o-synth");

    // The enable toggles reach the device manager and the LED outputs.
    input.click (pad.enable, input.leftButton);
    EXPECT_TRUE (inputs.isInputEnabled ("in-pad"));
    input.click (p.getInputRows()[1]->enable, input.leftButton);
    EXPECT_FALSE (inputs.isInputEnabled ("in-keys"));
    input.click (p.getOutputRows()[1]->enable, input.leftButton);
    EXPECT_TRUE (processor->isMidiOutputDeviceEnabled ("o-synth"));
    EXPECT_FALSE (processor->isMidiOutputDeviceEnabled ("o-pad"));

    // A refresh with the same devices keeps the rows the user is looking at.
    juce::Component::SafePointer<juce::ToggleButton> padToggle (&pad.enable);
    p.refresh();
    EXPECT_NE (padToggle, nullptr);
    EXPECT_TRUE (pad.enable.getToggleState());

    // The panel paints nothing itself: the shot is of its window, background and all.
    qtest::writeScreenshot (panelWindow->createComponentSnapshot (panelWindow->getLocalBounds()), "midi-routing-devices.png");
}

TEST_F (MidiPanels, CfgOpensOneSettingsWindowForThatInput)
{
    inputs.addDevice ("Pad-Station MIDI In", "in-pad");
    inputs.addDevice ("Keys", "in-keys");
    showPanel (true, false);

    auto& first = openSettings (0);
    auto* window = panel().getSettingsWindow();
    EXPECT_EQ (window->getName(), "MIDI Input Settings");
    EXPECT_EQ (first.getDeviceId(), "in-pad");
    EXPECT_EQ (first.getDeviceLabel().getText(), "Device: Pad-Station MIDI In");
    EXPECT_EQ (first.getWidth(), MidiInputSettingsWindow::width);
    EXPECT_EQ (first.getHeight(), MidiInputSettingsWindow::height);
    // At 420 x 360 the curve editor gets what is left under the rows.
    EXPECT_EQ (first.getCurveEditor().getBounds(), juce::Rectangle<int> (8, 282, 404, 70));

    // Escape only hides the window; "Cfg" of another input replaces it.
    ASSERT_TRUE (qtest::DesktopInput::focusKeysOn (*window));
    qtest::DesktopInput::key (*window, juce::KeyPress (juce::KeyPress::escapeKey));
    EXPECT_FALSE (window->isVisible());
    EXPECT_EQ (panel().getSettingsWindow(), window);
    auto& second = openSettings (1);
    EXPECT_EQ (second.getDeviceId(), "in-keys");
    EXPECT_EQ (countSettingsWindows(), 1);
}

TEST_F (MidiPanels, ReplacingTheSettingsWindowWhileItsMenuOrColourCallOutIsOpen)
{
    inputs.addDevice ("Pad-Station MIDI In", "in-pad");
    inputs.addDevice ("Keys", "in-keys");
    showPanel (true, false);
    auto* settings = &openSettings (0);

    // The channel menu is open when "Cfg" of the other input replaces the window: the choice made in the
    // orphaned menu afterwards changes nothing. The window is replaced with no message handled before the keys:
    // the focus leaves with the old window, and a menu that sees no focused window for a moment closes itself.
    auto& keysCfg = panel().getInputRows()[1]->cfg;
    ASSERT_TRUE (qtest::DesktopInput::pickMenuPath ([&] { input.click (settings->getChannelButton(), input.leftButton); }, { 17 }, [&] {
        keysCfg.onClick();
        ASSERT_EQ (panel().getSettingsWindow()->getContent().getDeviceId(), "in-keys");
    }));
    EXPECT_EQ (processor->getMidiInputChannelOverride ("in-pad"), 0);
    EXPECT_EQ (processor->getMidiInputChannelOverride ("in-keys"), 0);

    // The LED colour call-out goes with its window.
    settings = &panel().getSettingsWindow()->getContent();
    ASSERT_TRUE (qtest::pumpUntil ([&] { return settings->isShowing(); }, 2000));
    // (The call-out is modal itself, so the menu is picked by hand rather than waiting for no modal state. Menu
    // and call-out close themselves while no window of the application has the focus.)
    ASSERT_TRUE (qtest::pumpUntil ([] { return juce::Process::isForegroundProcess(); }, 3000));
    input.press (settings->getSplitToggle(), input.rightButton);
    ASSERT_TRUE (qtest::pumpUntil ([] { return qtest::DesktopInput::openMenu() != nullptr; }, 2000));
    for (const auto k : { juce::KeyPress::downKey, juce::KeyPress::downKey, juce::KeyPress::downKey, juce::KeyPress::returnKey })
        qtest::DesktopInput::openMenu()->getPeer()->handleKeyPress (juce::KeyPress (k));
    ASSERT_TRUE (qtest::pumpUntil ([&] { return settings->getLedCallOut() != nullptr && settings->getLedCallOut()->isShowing(); }, 2000));
    input.release (settings->getSplitToggle());
    ASSERT_NE (settings->getLedCallOut(), nullptr);
    juce::Component::SafePointer<juce::CallOutBox> box (settings->getLedCallOut());
    panel().getInputRows()[0]->cfg.triggerClick();
    ASSERT_TRUE (qtest::pumpUntil ([&] { return panel().getSettingsWindow()->getContent().getDeviceId() == "in-pad"; }, 2000));
    EXPECT_TRUE (qtest::pumpUntil ([&] { return box == nullptr; }, 2000));
    EXPECT_EQ (juce::ModalComponentManager::getInstance()->getNumModalComponents(), 0);
    EXPECT_EQ (countSettingsWindows(), 1);

    // The panel still takes clicks: nothing modal was left behind.
    input.click (panel().getInputRows()[1]->enable, input.leftButton);
    EXPECT_FALSE (inputs.isInputEnabled ("in-keys"));
}

TEST_F (MidiPanels, SettingsWindowChannelsAndSplitToggle)
{
    inputs.addDevice ("Pad-Station MIDI In", "in-pad");
    showPanel (true, false);
    auto& s = openSettings (0);
    EXPECT_EQ (s.getChannelButton().getButtonText(), "As is");

    // The last item is channel 16, stored and written to the settings file by the editor's flush.
    ASSERT_TRUE (qtest::DesktopInput::pickMenuItem ([&] { input.click (s.getChannelButton(), input.leftButton); }, 17));
    EXPECT_EQ (processor->getMidiInputChannelOverride ("in-pad"), 16);
    EXPECT_EQ (s.getChannelButton().getButtonText(), "Ch 16");
    processor->flushMidiMappingIfNeeded();
    const auto saved = juce::JSON::parse (processor->getIdentityFile().loadFileAsString());
    bool found = false;
    if (const auto* list = saved["midiInputChannelOverrides"].getArray())
        for (const auto& entry : *list)
            found = found || (entry["deviceId"].toString() == "in-pad" && (int) entry["channel"] == 16);
    EXPECT_TRUE (found) << processor->getIdentityFile().loadFileAsString();

    // "As is" removes the override, now and after the timer's refreshes.
    ASSERT_TRUE (qtest::DesktopInput::pickMenuItem ([&] { input.click (s.getChannelButton(), input.leftButton); }, 1));
    EXPECT_EQ (processor->getMidiInputChannelOverride ("in-pad"), 0);
    qtest::pumpMessages (250);
    EXPECT_EQ (s.getChannelButton().getButtonText(), "As is");
    // A change made elsewhere shows within a tick.
    processor->setMidiInputChannelOverride ("in-pad", 5);
    EXPECT_TRUE (qtest::pumpUntil ([&] { return s.getChannelButton().getButtonText() == "Ch 5"; }, 1000));

    // Output channels: with none stored the processor's default pair shows; choosing one half keeps the other.
    int piano = 0, bass = 0;
    processor->getMidiInputSplitOutputChannels ("in-pad", piano, bass);
    EXPECT_EQ (s.getUpperButton().getButtonText(), "Ch " + juce::String (piano));
    EXPECT_EQ (s.getLowerButton().getButtonText(), "Ch " + juce::String (bass));
    ASSERT_TRUE (qtest::DesktopInput::pickMenuItem ([&] { input.click (s.getLowerButton(), input.leftButton); }, 9));
    int newPiano = 0, newBass = 0;
    processor->getMidiInputSplitOutputChannels ("in-pad", newPiano, newBass);
    EXPECT_EQ (newPiano, piano);
    EXPECT_EQ (newBass, 9);
    EXPECT_EQ (s.getLowerButton().getButtonText(), "Ch 9");

    // A right-click opens the learn menu and never flips the toggle; a left click does.
    auto& split = s.getSplitToggle();
    input.press (split, input.rightButton);
    ASSERT_TRUE (qtest::pumpUntil ([] { return qtest::DesktopInput::openMenu() != nullptr; }, 2000));
    EXPECT_FALSE (split.getToggleState());
    EXPECT_FALSE (processor->isMidiInputSplitDeviceEnabled ("in-pad"));
    qtest::DesktopInput::openMenu()->getPeer()->handleKeyPress (juce::KeyPress (juce::KeyPress::escapeKey));
    ASSERT_TRUE (qtest::pumpUntil ([] { return qtest::DesktopInput::openMenu() == nullptr; }, 2000));
    input.release (split);
    EXPECT_FALSE (split.getToggleState());
    EXPECT_FALSE (processor->isMidiInputSplitDeviceEnabled ("in-pad"));

    input.click (split, input.leftButton);
    EXPECT_TRUE (split.getToggleState());
    EXPECT_TRUE (processor->isMidiInputSplitDeviceEnabled ("in-pad"));
    // Released outside the button, the press still flips it.
    input.press (split, input.leftButton);
    input.dragTo (s.getCurveEditor());
    input.release (split);
    EXPECT_FALSE (split.getToggleState());
    EXPECT_FALSE (processor->isMidiInputSplitDeviceEnabled ("in-pad"));

    input.click (s.getCurveToggle(), input.leftButton);
    EXPECT_EQ (processor->isMidiInputSplitCurveEnabled ("in-pad"), s.getCurveToggle().getToggleState());
}

TEST_F (MidiPanels, SplitLearnMenuAndLearnedSplitPoint)
{
    inputs.addDevice ("Keys", "in-keys");
    inputs.addDevice ("Pads", "in-pads");
    showPanel (true, false);
    auto& s = openSettings (0);
    processor->prepareToPlay (48000.0, 256);
    juce::AudioBuffer<float> audio (2, 256);
    juce::MidiBuffer midi;
    const auto play = [&] (const juce::String& device, const juce::MidiMessage& m) {
        inputs.send (device, m);
        audio.clear();
        processor->processBlock (audio, midi);
    };
    const auto splitBindings = [this] {
        const std::lock_guard<std::mutex> lock (processor->midiBindingsMutex);
        return *processor->getBindingListLocked (OstinaroProcessor::SplitToggle);
    };

    // "MIDI Learn": the next message becomes a split-toggle binding that names this device.
    ASSERT_TRUE (qtest::DesktopInput::pickMenuItem ([&] { input.click (s.getSplitToggle(), input.rightButton); }, 1));
    EXPECT_FALSE (s.getSplitToggle().getToggleState());
    play ("in-pads", juce::MidiMessage::noteOn (1, 40, (juce::uint8) 100));
    ASSERT_TRUE (qtest::pumpUntil ([&] { return splitBindings().size() == 1; }, 2000));
    EXPECT_EQ (splitBindings()[0].targetDeviceId, "in-keys");
    EXPECT_EQ (splitBindings()[0].number, 40);
    EXPECT_EQ (processor->getMidiMappingDescriptionForSplitDevice ("in-keys"), "Note ch1 #40");

    // "Set LED Color...": a cell clicked in the call-out colours the binding at once. The menu and the call-out
    // close themselves while no window of the application has the focus.
    ASSERT_TRUE (qtest::pumpUntil ([] { return juce::Process::isForegroundProcess(); }, 3000));
    input.press (s.getSplitToggle(), input.rightButton);
    ASSERT_TRUE (qtest::pumpUntil ([] { return qtest::DesktopInput::openMenu() != nullptr; }, 2000));
    for (const auto k : { juce::KeyPress::downKey, juce::KeyPress::downKey, juce::KeyPress::downKey, juce::KeyPress::returnKey })
        qtest::DesktopInput::openMenu()->getPeer()->handleKeyPress (juce::KeyPress (k));
    ASSERT_TRUE (qtest::pumpUntil ([&] { return s.getLedCallOut() != nullptr && s.getLedCallOut()->isShowing(); }, 2000));
    input.release (s.getSplitToggle());
    ASSERT_NE (s.getLedCallOut(), nullptr);
    LedColorPicker::PickerComponent* picker = nullptr;
    for (auto* child : s.getLedCallOut()->getChildren())
        if (auto* p = dynamic_cast<LedColorPicker::PickerComponent*> (child))
            picker = p;
    ASSERT_NE (picker, nullptr);
    EXPECT_EQ (picker->getSelectedIndex(), 0);
    const auto cell = juce::Point<int> (LedColorPicker::margin + LedColorPicker::cellPitch * 5 + LedColorPicker::cellPitch / 2,
                                        LedColorPicker::margin + LedColorPicker::cellPitch / 2);
    input.click (*picker, input.leftButton, cell - picker->getLocalBounds().getCentre());
    EXPECT_EQ (splitBindings()[0].ledColor, picker->getValues()[5]);
    s.getLedCallOut()->dismiss();
    ASSERT_TRUE (qtest::pumpUntil ([] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() == 0; }, 2000));

    // "Clear MIDI Mapping" removes every split-toggle binding, also one that names another device.
    {
        auto other = splitBindings()[0];
        other.targetDeviceId = "in-pads";
        const std::lock_guard<std::mutex> lock (processor->midiBindingsMutex);
        processor->getBindingListLocked (OstinaroProcessor::SplitToggle)->push_back (other);
        processor->midiControl->publishLocked();
    }
    ASSERT_TRUE (qtest::DesktopInput::pickMenuItem ([&] { input.click (s.getSplitToggle(), input.rightButton); }, 2));
    EXPECT_TRUE (splitBindings().empty());
    EXPECT_EQ (processor->getMidiMappingDescriptionForSplitDevice ("in-keys"), "None");

    // "Learn" beside the split slider: the next note sets the split point, and the slider shows it within a tick.
    input.click (s.getLearnButton(), input.leftButton);
    play ("in-pads", juce::MidiMessage::noteOn (1, 47, (juce::uint8) 90));
    EXPECT_TRUE (qtest::pumpUntil ([&] { return processor->getMidiSplitPoint() == 47; }, 2000));
    EXPECT_TRUE (qtest::pumpUntil ([&] { return s.getSplitSlider().getValue() == 47.0; }, 1000));
    EXPECT_EQ (s.getSplitSlider().getTextFromValue (47.0), "B1 47");
    processor->releaseResources();
}

TEST_F (MidiPanels, SplitSliderTextsAndHeldSlidersAreLeftAlone)
{
    for (const auto& [value, text] : { std::pair<double, const char*> { 60.0, "C3 60" }, { 0.0, "C-2 0" }, { 127.0, "G8 127" }, { 61.7, "C#3 61" } })
        EXPECT_EQ (MidiInputSettingsComponent::splitPointText (value), text) << value;

    inputs.addDevice ("Keys", "in-keys");
    showPanel (true, false);
    auto& s = openSettings (0);
    auto& slider = s.getSplitSlider();
    EXPECT_EQ (slider.getTextFromValue (slider.getValue()), MidiInputSettingsComponent::splitPointText (processor->getMidiSplitPoint()));

    // Held: the timer leaves the slider where the mouse put it, whatever the processor says meanwhile.
    input.press (slider, input.leftButton, { -40, 0 });
    const double held = slider.getValue();
    EXPECT_EQ (processor->getMidiSplitPoint(), (int) held);
    processor->setMidiSplitPoint ((int) held == 100 ? 101 : 100);
    qtest::pumpMessages (350);
    EXPECT_EQ (slider.getValue(), held);
    input.release (slider);
    EXPECT_TRUE (qtest::pumpUntil ([&] { return slider.getValue() == (double) processor->getMidiSplitPoint(); }, 1000));

    // The transposes likewise, and a released slider shows the processor's value at the next tick.
    auto& piano = s.getPianoSlider();
    input.press (piano, input.leftButton, { 30, 0 });
    const double pianoHeld = piano.getValue();
    EXPECT_EQ (processor->getMidiSplitPianoTranspose(), (int) pianoHeld);
    processor->setMidiSplitPianoTranspose (-20);
    qtest::pumpMessages (350);
    EXPECT_EQ (piano.getValue(), pianoHeld);
    input.release (piano);
    EXPECT_TRUE (qtest::pumpUntil ([&] { return piano.getValue() == -20.0; }, 1000));

    // A value typed into a transpose box reaches the processor unchanged.
    input.typeIntoSlider (s.getBassSlider(), "-7");
    EXPECT_EQ (processor->getMidiSplitBassTranspose(), -7);
}

TEST_F (MidiPanels, CurveDragsReachTheProcessorAtEveryStep)
{
    inputs.addDevice ("Keys", "in-keys");
    showPanel (true, false);
    auto& s = openSettings (0);
    // A larger window gives the curve editor its full 140 pixels.
    panel().getSettingsWindow()->setSize (520, 460);
    ASSERT_TRUE (qtest::pumpUntil ([&] { return s.getCurveEditor().getHeight() == 140; }, 2000));
    auto& curve = s.getCurveEditor();
    const auto stored = [this] {
        std::pair<Points, Points> c;
        processor->getMidiInputSplitCurve ("in-keys", c.first, c.second);
        return c;
    };
    const auto screenOf = [&curve] (int i) { return curve.pointToScreen (curve.getCurveX()[(size_t) i], curve.getCurveY()[(size_t) i]); };

    // 11 pixels away from every point, a press moves nothing.
    const auto before = stored();
    int presses = 0;
    for (int i = 0; i < 4; ++i)
    {
        for (const auto dir : { juce::Point<float> (0, -11), juce::Point<float> (11, 0), juce::Point<float> (-11, 0), juce::Point<float> (0, 11) })
        {
            const auto at = screenOf (i) + dir;
            bool clear = curve.getLocalBounds().toFloat().reduced (1.0f).contains (at);
            for (int j = 0; j < 4 && clear; ++j)
                clear = at.getDistanceFrom (screenOf (j)) > 10.5f;
            if (! clear)
                continue;
            input.click (curve, input.leftButton, offsetTo (curve, at));
            ++presses;
            break;
        }
    }
    EXPECT_EQ (presses, 4) << "a point without a clear spot 11 pixels away";
    EXPECT_EQ (curve.getDragIndex(), -1);
    EXPECT_EQ (stored(), before);
    EXPECT_EQ (std::make_pair (curve.getCurveX(), curve.getCurveY()), before);

    // Point 1 dragged in steps: each step is stored at once.
    const auto start = screenOf (1);
    input.press (curve, input.leftButton, offsetTo (curve, start));
    EXPECT_EQ (curve.getDragIndex(), 1);
    for (const auto step : { juce::Point<float> (10, -10), juce::Point<float> (25, -30), juce::Point<float> (40, -45) })
    {
        const auto last = stored();
        input.dragTo (curve, offsetTo (curve, start + step));
        const auto now = stored();
        EXPECT_NE (now, last);
        EXPECT_EQ (now.first, curve.getCurveX());
        EXPECT_EQ (now.second, curve.getCurveY());
    }
    // While the point is held the timer does not put the processor's curve back.
    const auto dragged = std::make_pair (curve.getCurveX(), curve.getCurveY());
    processor->setMidiInputSplitCurve ("in-keys", MidiSplitSettings::identityCurve, MidiSplitSettings::identityCurve);
    qtest::pumpMessages (350);
    EXPECT_EQ (std::make_pair (curve.getCurveX(), curve.getCurveY()), dragged);
    input.release (curve);
    EXPECT_EQ (curve.getDragIndex(), -1);
    EXPECT_EQ (stored(), dragged);
    EXPECT_GT (curve.getCurveY()[1], 1.0f / 3.0f);

    // End points dragged sideways move only up or down.
    for (const auto& [index, sideways] : { std::pair<int, float> { 0, 120.0f }, { 3, -120.0f } })
    {
        const auto from = screenOf (index);
        input.press (curve, input.leftButton, offsetTo (curve, from));
        ASSERT_EQ (curve.getDragIndex(), index);
        input.dragTo (curve, offsetTo (curve, from + juce::Point<float> (sideways, index == 0 ? -40.0f : 40.0f)));
        input.release (curve);
        EXPECT_EQ (curve.getCurveX()[(size_t) index], index == 0 ? 0.0f : 1.0f);
        EXPECT_EQ (stored().first[(size_t) index], index == 0 ? 0.0f : 1.0f);
        EXPECT_NEAR (stored().second[(size_t) index], index == 0 ? 40.0f / 128.0f : 1.0f - 40.0f / 128.0f, 0.02f);
    }

    qtest::writeScreenshot (s.createComponentSnapshot (s.getLocalBounds()), "midi-input-settings.png");
    qtest::writeScreenshot (curve.createComponentSnapshot (curve.getLocalBounds()), "velocity-curve-editor.png");
}

//==================================================================================================
// The settings window sets the stored curve at each of its refreshes: the curve area is painted only when
// that curve differs from the one shown.
TEST_F (MidiPanels, CurveAreaIsPaintedOnlyWhenTheCurveChanged)
{
    inputs.addDevice ("Keys", "in-keys");
    showPanel (true, false);
    auto& s = openSettings (0);
    auto& curve = s.getCurveEditor();
    qtest::PaintCounter painted (curve);
    qtest::pumpMessages (300);
    painted.paints = 0;
    qtest::pumpMessages (1000); // ten refreshes with the same curve
    EXPECT_EQ (painted.paints, 0);

    // Changed elsewhere: shown and painted at the next refresh, then quiet again.
    const Points x { 0.0f, 0.2f, 0.6f, 1.0f }, y { 0.1f, 0.5f, 0.7f, 0.9f };
    processor->setMidiInputSplitCurve ("in-keys", x, y);
    ASSERT_TRUE (qtest::pumpUntil ([&] { return curve.getCurveY() == y; }, 2000));
    ASSERT_TRUE (qtest::pumpUntil ([&] { return painted.paints > 0; }, 2000));
    qtest::pumpMessages (200);
    painted.paints = 0;
    qtest::pumpMessages (1000);
    EXPECT_EQ (painted.paints, 0);

    // A coordinate that is not a number leaves its point where it was.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    curve.setCurve ({ 0.0f, nan, 0.6f, 1.0f }, { nan, 0.5f, 0.7f, 0.9f });
    EXPECT_EQ (curve.getCurveX(), x);
    EXPECT_EQ (curve.getCurveY(), y);
    qtest::pumpMessages (300);
    EXPECT_EQ (painted.paints, 0);
}

TEST_F (MidiPanels, ModifierRowsEditTheirTargetsThroughTheMenu)
{
    const Modifier a { OstinaroProcessor::ModifierNote, 10, 36, OstinaroProcessor::ModifierCc, 1, 20 };
    const Modifier b { OstinaroProcessor::ModifierCc, 1, 7, OstinaroProcessor::ModifierNote, 2, 60 };
    processor->addMidiModifier (a);
    processor->addMidiModifier (b);
    auto& p = showPanel (false, true);
    ASSERT_EQ (p.getModifierRows().size(), 2u);
    EXPECT_EQ (p.getModifierRows()[0]->source.getText(), "Note ch10 #36");
    EXPECT_EQ (p.getModifierRows()[0]->target.getButtonText(), "CC ch1 #20");
    EXPECT_EQ (p.getModifierRows()[1]->source.getText(), "CC ch1 #7");

    // "Channel" -> "Ch 16": only the target channel of the first modifier changes.
    ASSERT_TRUE (qtest::DesktopInput::pickMenuPath ([&] { input.click (p.getModifierRows()[0]->target, input.leftButton); }, { 2, 15 }));
    auto want = a;
    want.targetChannel = 16;
    expectModifier (processor->getMidiModifiers()[0], want, "channel 16");
    expectModifier (processor->getMidiModifiers()[1], b, "second untouched");
    EXPECT_EQ (p.getModifierRows()[0]->target.getButtonText(), "CC ch16 #20");

    // "Type" -> "Program", "Number" -> "#5".
    ASSERT_TRUE (qtest::DesktopInput::pickMenuPath ([&] { input.click (p.getModifierRows()[0]->target, input.leftButton); }, { 1, 2 }));
    want.targetType = OstinaroProcessor::ModifierProgram;
    expectModifier (processor->getMidiModifiers()[0], want, "program");
    ASSERT_TRUE (qtest::DesktopInput::pickMenuPath ([&] { input.click (p.getModifierRows()[0]->target, input.leftButton); }, { 3, 5 }));
    want.targetNumber = 5;
    expectModifier (processor->getMidiModifiers()[0], want, "number 5");
    EXPECT_EQ (p.getModifierRows()[0]->target.getButtonText(), "PC ch16 #5");
    // The panel paints nothing itself: the shot is of its window, background and all.
    qtest::writeScreenshot (panelWindow->createComponentSnapshot (panelWindow->getLocalBounds()), "midi-routing-modifiers.png");

    // The first modifier is removed while its menu is open: the choice must not land on the one that moved up.
    ASSERT_TRUE (qtest::DesktopInput::pickMenuPath ([&] { input.click (p.getModifierRows()[0]->target, input.leftButton); }, { 2, 15 },
                               [&] { processor->removeMidiModifier (0); }));
    ASSERT_EQ (processor->getMidiModifiers().size(), 1u);
    expectModifier (processor->getMidiModifiers()[0], b, "moved up, not overwritten");
    ASSERT_EQ (p.getModifierRows().size(), 1u);
    EXPECT_EQ (p.getModifierRows()[0]->source.getText(), "CC ch1 #7");

    // "X" of a row that no longer shows the modifier at its index removes nothing; a current row's "X" removes
    // its modifier and the rows follow at once.
    processor->addMidiModifier (a);
    p.refresh();
    ASSERT_EQ (p.getModifierRows().size(), 2u);
    processor->removeMidiModifier (0);
    input.click (p.getModifierRows()[0]->remove, input.leftButton);
    ASSERT_EQ (processor->getMidiModifiers().size(), 1u);
    expectModifier (processor->getMidiModifiers()[0], a, "stale X");
    ASSERT_EQ (p.getModifierRows().size(), 1u);
    input.click (p.getModifierRows()[0]->remove, input.leftButton);
    EXPECT_TRUE (processor->getMidiModifiers().empty());
    EXPECT_TRUE (p.getModifierRows().empty());
}

TEST_F (MidiPanels, LearnCapturesTheNextMessageFromAnInput)
{
    inputs.addDevice ("Pads", "in-pads");
    auto& p = showPanel (false, true);
    processor->prepareToPlay (48000.0, 256);

    input.click (p.getModifierLearnButton(), input.leftButton);
    EXPECT_EQ (p.getModifierLearnButton().getButtonText(), "Learning...");
    EXPECT_TRUE (processor->isMidiModifierLearnActive());
    p.refresh();
    EXPECT_EQ (p.getModifierLearnButton().getButtonText(), "Learning...");

    inputs.send ("in-pads", juce::MidiMessage::controllerEvent (3, 74, 90));
    juce::AudioBuffer<float> audio (2, 256);
    juce::MidiBuffer midi;
    audio.clear();
    processor->processBlock (audio, midi);
    ASSERT_TRUE (qtest::pumpUntil ([this] { return processor->getMidiModifiers().size() == 1; }, 2000));
    processor->releaseResources();

    p.refresh();
    ASSERT_EQ (p.getModifierRows().size(), 1u);
    EXPECT_EQ (p.getModifierRows()[0]->source.getText(), "CC ch3 #74");
    EXPECT_EQ (p.getModifierLearnButton().getButtonText(), "Learn");
}

TEST_F (MidiPanels, EachSettingsControlWritesItsOwnSetterOnly)
{
    inputs.addDevice ("Keys", "in-keys");
    inputs.addDevice ("Other", "in-other");
    showPanel (true, false);
    auto& s = openSettings (0);
    ASSERT_EQ (s.getDeviceId(), "in-keys");

    // The window's device and another one: a control that wrote the wrong device shows as well.
    const auto values = [this] {
        qtest::SetterValues v {
            { "split point", processor->getMidiSplitPoint() },
            { "piano transpose", processor->getMidiSplitPianoTranspose() },
            { "bass transpose", processor->getMidiSplitBassTranspose() },
            { "learn target", processor->midiControl->learnTarget.load() },
        };
        for (const juce::String device : { "in-keys", "in-other" })
        {
            const auto n = device.toStdString() + " ";
            v[n + "channel"] = processor->getMidiInputChannelOverride (device);
            v[n + "split"] = processor->isMidiInputSplitDeviceEnabled (device);
            v[n + "curve on"] = processor->isMidiInputSplitCurveEnabled (device);
            int piano = 0, bass = 0;
            processor->getMidiInputSplitOutputChannels (device, piano, bass);
            v[n + "upper"] = piano;
            v[n + "lower"] = bass;
            Points x {}, y {};
            processor->getMidiInputSplitCurve (device, x, y);
            for (size_t i = 0; i < x.size(); ++i)
            {
                v[n + "curve x" + std::to_string (i)] = x[i];
                v[n + "curve y" + std::to_string (i)] = y[i];
            }
        }
        return v;
    };

    const auto clickOn = [this] (juce::Component& c, juce::Point<int> offset = {}) {
        return [this, &c, offset] { input.click (c, input.leftButton, offset); };
    };
    const auto pick = [this] (juce::Component& c, int downs) {
        return [this, &c, downs] { ASSERT_TRUE (qtest::DesktopInput::pickMenuItem ([&] { input.click (c, input.leftButton); }, downs)); };
    };
    const auto type = [this] (juce::Slider& slider, const char* text) { return [this, &slider, text] { input.typeIntoSlider (slider, text); }; };
    struct Row
    {
        const char* control;
        std::function<void()> act;
        qtest::SetterValues changed;
    };
    const Row rows[] = {
        // "As is" is the first item: eight down is channel 7.
        { "Channel", pick (s.getChannelButton(), 8), { { "in-keys channel", 7 } } },
        { "Split Enabled", clickOn (s.getSplitToggle()), { { "in-keys split", 1 } } },
        // A click left of the track's start is its lowest note.
        { "Split", clickOn (s.getSplitSlider(), { 2 - s.getSplitSlider().getWidth() / 2, 0 }), { { "split point", 0 } } },
        { "Learn", clickOn (s.getLearnButton()), { { "learn target", OstinaroProcessor::SplitPoint } } },
        { "Upper Ch", pick (s.getUpperButton(), 11), { { "in-keys upper", 11 } } },
        { "Lower Ch", pick (s.getLowerButton(), 5), { { "in-keys lower", 5 } } },
        { "Piano Oct", type (s.getPianoSlider(), "7"), { { "piano transpose", 7 } } },
        { "Bass Oct", type (s.getBassSlider(), "-9"), { { "bass transpose", -9 } } },
        { "Use Vel Curve", clickOn (s.getCurveToggle()), { { "in-keys curve on", 1 } } },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.control);
        const auto before = values();
        row.act();
        qtest::expectOnlyChanged (before, values(), row.changed);
    }

    // The curve editor: a point dragged up is stored as the editor shows it, and nothing else moves.
    auto& curve = s.getCurveEditor();
    const auto before = values();
    const auto point = curve.pointToScreen (curve.getCurveX()[1], curve.getCurveY()[1]);
    input.press (curve, input.leftButton, offsetTo (curve, point));
    ASSERT_EQ (curve.getDragIndex(), 1);
    input.dragTo (curve, offsetTo (curve, point + juce::Point<float> (0.0f, -20.0f)));
    input.release (curve);
    qtest::SetterValues changed;
    for (size_t i = 0; i < 4; ++i)
        if (curve.getCurveX()[i] != before.at ("in-keys curve x" + std::to_string (i)))
            changed["in-keys curve x" + std::to_string (i)] = curve.getCurveX()[i];
    for (size_t i = 0; i < 4; ++i)
        if (curve.getCurveY()[i] != before.at ("in-keys curve y" + std::to_string (i)))
            changed["in-keys curve y" + std::to_string (i)] = curve.getCurveY()[i];
    EXPECT_EQ (changed.count ("in-keys curve y1"), 1u);
    qtest::expectOnlyChanged (before, values(), changed);
}
