#pragma once

// The settings of one MIDI input: its channel override, the keyboard split (on/off, split point, the output
// channels and transposes of the two halves) and its velocity curve. Every control writes straight to the
// processor; a 10 Hz timer pulls the processor's values back, so changes made elsewhere (a learned split
// point, a binding that toggles the split) show at once.

#include "editor/MidiVelocityCurveComponent.h"
#include "editor/SecondaryWindow.h"
#include "engine/OstinaroProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

class MidiInputSettingsComponent : public juce::Component, private juce::Timer
{
public:
    // A toggle whose tick changes only through its owner: a left release (wherever the pointer ends) calls
    // onLeftClick, a pop-up-menu click calls onRightClick and is otherwise ignored.
    class SplitLearnToggleButton : public juce::ToggleButton
    {
    public:
        SplitLearnToggleButton();
        std::function<void()> onRightClick;
        std::function<void()> onLeftClick;
        void mouseDown (const juce::MouseEvent& e) override;
        void mouseUp (const juce::MouseEvent& e) override;
    };

    MidiInputSettingsComponent (OstinaroProcessor& processor, const juce::String& deviceId, const juce::String& deviceName,
                                juce::Colour backgroundColour, juce::Colour textColour);
    ~MidiInputSettingsComponent() override;

    // Pulls the processor's values into the controls; a held slider and a dragged curve are left alone.
    void refresh();
    void paint (juce::Graphics& g) override;
    void resized() override;

    void showChannelMenu (juce::TextButton& button, bool isUpper);
    void showSplitLearnMenu();

    // The split slider's text: note name (middle C is C3), a blank, the note number.
    static juce::String splitPointText (double value);

    const juce::String& getDeviceId() const noexcept { return deviceId; }
    juce::Label& getDeviceLabel() noexcept { return deviceLabel; }
    juce::TextButton& getChannelButton() noexcept { return channelButton; }
    SplitLearnToggleButton& getSplitToggle() noexcept { return splitToggle; }
    juce::Slider& getSplitSlider() noexcept { return splitSlider; }
    juce::TextButton& getLearnButton() noexcept { return learnButton; }
    juce::TextButton& getUpperButton() noexcept { return upperButton; }
    juce::TextButton& getLowerButton() noexcept { return lowerButton; }
    juce::Slider& getPianoSlider() noexcept { return pianoSlider; }
    juce::Slider& getBassSlider() noexcept { return bassSlider; }
    juce::ToggleButton& getCurveToggle() noexcept { return curveToggle; }
    MidiVelocityCurveComponent& getCurveEditor() noexcept { return curveEditor; }
    // The LED colour call-out opened from the split toggle's menu, while it is open.
    juce::CallOutBox* getLedCallOut() const noexcept { return ledCallOut.getComponent(); }

    static constexpr int refreshHz = 10;

private:
    void timerCallback() override { refresh(); }
    void showInputChannelMenu();

    OstinaroProcessor& processor;
    const juce::String deviceId;
    const juce::String deviceName;
    juce::Colour backgroundColour;
    juce::Colour textColour;

    juce::Label deviceLabel;
    juce::Label channelLabel;
    juce::TextButton channelButton;
    SplitLearnToggleButton splitToggle;
    juce::Label splitLabel;
    juce::Slider splitSlider;
    juce::TextButton learnButton;
    juce::Label upperLabel;
    juce::TextButton upperButton;
    juce::Label lowerLabel;
    juce::TextButton lowerButton;
    juce::Label pianoLabel;
    juce::Slider pianoSlider;
    juce::Label bassLabel;
    juce::Slider bassSlider;
    juce::ToggleButton curveToggle;
    juce::Label curveLabel;
    MidiVelocityCurveComponent curveEditor;

    juce::Component::SafePointer<juce::CallOutBox> ledCallOut;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiInputSettingsComponent)
};

// "MIDI Input Settings": one window per device, opened by the MIDI routing panel's "Cfg"; closing only hides it.
class MidiInputSettingsWindow : public SecondaryWindow<MidiInputSettingsComponent>
{
public:
    static constexpr int width = 420;
    static constexpr int height = 360;

    MidiInputSettingsWindow (OstinaroProcessor& processor, const juce::String& deviceId, const juce::String& deviceName,
                             juce::Colour backgroundColour, juce::Colour textColour);
};
