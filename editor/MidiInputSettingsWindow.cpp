/*
 * Shows and edits the split settings of one MIDI input device, identified by deviceId. Changes go
 * from the control callbacks directly to the processor, and refresh() reads the values back
 * without notification. The channel override, split switch, output channels and velocity curve are
 * stored under the device id, while the split point and the two transposes are passed without one.
 * The menus open asynchronously, so their callbacks check that the component still exists before
 * using it. refresh() leaves alone a slider or curve point the user is holding, so it can run
 * during an edit.
 */
#include "editor/MidiInputSettingsWindow.h"
#include "editor/AreaStrips.h"

#include "editor/LedColorPicker.h"
#include "editor/NumberBox.h"

namespace
{
constexpr int labelWidth = 70;

// Split-learn menu ids.
constexpr int learnItem = 1;
constexpr int clearItem = 2;
constexpr int ledColourItem = 3;
constexpr int mappedItem = 4;

juce::String channelText (int channel)
{
    return "Ch " + juce::String (channel);
}


// Cuts a strip from the right and shrinks the area, never by more than is there: asking for 60 of
// 40 pixels gives 40 and leaves an empty area.
juce::Rectangle<int> takeRight (juce::Rectangle<int>& area, int width)
{
    return area.removeFromRight (juce::jmin (width, area.getWidth()));
}
} // namespace

//==================================================================================================
MidiInputSettingsComponent::SplitLearnToggleButton::SplitLearnToggleButton()
{
    // The button does not flip itself on a click. The owner's onLeftClick does that, so the state
    // has one place where it changes.
    setClickingTogglesState (false);
}

// A popup click, the right button or Ctrl-click on macOS, goes to onRightClick and is kept from
// the base class, so the button does not enter its pressed state.
void MidiInputSettingsComponent::SplitLearnToggleButton::mouseDown (const juce::MouseEvent& e)
{
    if (e.mods.isPopupMenu())
    {
        if (onRightClick)
            onRightClick();
        return;
    }
    juce::ToggleButton::mouseDown (e);
}

// The release of a popup click still carries the popup modifier. Returning here keeps a right
// click from also counting as a left click and switching the split.
void MidiInputSettingsComponent::SplitLearnToggleButton::mouseUp (const juce::MouseEvent& e)
{
    if (e.mods.isPopupMenu())
        return;
    juce::ToggleButton::mouseUp (e);
    if (onLeftClick)
        onLeftClick();
}

//==================================================================================================
MidiInputSettingsComponent::MidiInputSettingsComponent (OstinaroProcessor& p, const juce::String& id, const juce::String& name,
                                                        juce::Colour background, juce::Colour text)
    : processor (p), deviceId (id), deviceName (name), backgroundColour (background), textColour (text)
{
    const auto label = [this] (juce::Label& l, const juce::String& t) {
        l.setText (t, juce::dontSendNotification);
        l.setColour (juce::Label::textColourId, textColour);
        addAndMakeVisible (l);
    };

    label (deviceLabel, "Device: " + deviceName);
    label (channelLabel, "Channel");
    addAndMakeVisible (channelButton);
    channelButton.onClick = [this] { showInputChannelMenu(); };

    splitToggle.setButtonText ("Split Enabled");
    splitToggle.setColour (juce::ToggleButton::textColourId, textColour);
    addAndMakeVisible (splitToggle);
    // The button still shows the old state at this point, so the new one is its opposite. It is
    // set silently and then sent to the processor.
    splitToggle.onLeftClick = [this] {
        const bool enabled = ! splitToggle.getToggleState();
        splitToggle.setToggleState (enabled, juce::dontSendNotification);
        processor.setMidiInputSplitDeviceEnabled (deviceId, enabled);
    };
    splitToggle.onRightClick = [this] { showSplitLearnMenu(); };

    label (splitLabel, "Split");
    splitSlider.setSliderStyle (juce::Slider::LinearHorizontal);
    splitSlider.setRange (0.0, 127.0, 1.0);
    // The text box is read-only: it shows a note name with its number, as made by
    // splitPointText(), and the value is changed by dragging or with "Learn".
    splitSlider.setTextBoxStyle (juce::Slider::TextBoxRight, true, 80, 20);
    splitSlider.textFromValueFunction = [] (double v) { return splitPointText (v); };
    splitSlider.onValueChange = [this] { processor.setMidiSplitPoint ((int) splitSlider.getValue()); };
    addAndMakeVisible (splitSlider);
    learnButton.setButtonText ("Learn");
    learnButton.onClick = [this] { processor.beginMidiLearn (OstinaroProcessor::SplitPoint); };
    addAndMakeVisible (learnButton);

    label (upperLabel, "Upper Ch");
    addAndMakeVisible (upperButton);
    // The flag picks the side: true writes the piano channel, false the bass channel.
    upperButton.onClick = [this] { showChannelMenu (upperButton, true); };
    label (lowerLabel, "Lower Ch");
    addAndMakeVisible (lowerButton);
    lowerButton.onClick = [this] { showChannelMenu (lowerButton, false); };

    // Unlike the split slider, these two accept typed values, so their input is filtered.
    for (auto* s : { &pianoSlider, &bassSlider })
    {
        s->setSliderStyle (juce::Slider::LinearHorizontal);
        s->setRange (-24.0, 24.0, 1.0);
        s->setTextBoxStyle (juce::Slider::TextBoxRight, false, 50, 20);
        numberbox::acceptOnlyFiniteNumbers (*s);
    }
    label (pianoLabel, "Piano Oct");
    pianoSlider.onValueChange = [this] { processor.setMidiSplitPianoTranspose ((int) pianoSlider.getValue()); };
    addAndMakeVisible (pianoSlider);
    label (bassLabel, "Bass Oct");
    bassSlider.onValueChange = [this] { processor.setMidiSplitBassTranspose ((int) bassSlider.getValue()); };
    addAndMakeVisible (bassSlider);

    curveToggle.setButtonText ("Use Vel Curve");
    curveToggle.setColour (juce::ToggleButton::textColourId, textColour);
    // This is an ordinary toggle that has already flipped when onClick runs, so its state is sent
    // as it is, unlike that of splitToggle.
    curveToggle.onClick = [this] { processor.setMidiInputSplitCurveEnabled (deviceId, curveToggle.getToggleState()); };
    addAndMakeVisible (curveToggle);
    label (curveLabel, "Vel Curve");

    curveEditor.setColours (backgroundColour, textColour, textColour, textColour.withAlpha (0.35f));
    // The editor hands over the complete set of points on a change, and both arrays are stored
    // together for this device.
    curveEditor.onChange = [this] (const MidiVelocityCurveComponent::Points& x, const MidiVelocityCurveComponent::Points& y) {
        processor.setMidiInputSplitCurve (deviceId, x, y);
    };
    addAndMakeVisible (curveEditor);

    // The controls are filled once directly, so the window does not open with default values until
    // the first tick.
    refresh();
    startTimerHz (refreshHz);
}

MidiInputSettingsComponent::~MidiInputSettingsComponent()
{
    stopTimer();
    // The colour call-out lives in the desktop's modal stack, not in this window: it goes with the window.
    if (auto* box = ledCallOut.getComponent())
        box->dismiss();
}

// Limits the value to the MIDI note range and names the note with middle C as C3: 60 gives "C3
// 60", 61 gives "C#3 61" and 0 gives "C-2 0".
juce::String MidiInputSettingsComponent::splitPointText (double value)
{
    const int v = juce::jlimit (0, 127, (int) value);
    return juce::MidiMessage::getMidiNoteName (v, true, true, 3) + " " + juce::String (v);
}

//==================================================================================================
void MidiInputSettingsComponent::refresh()
{
    // Channels count from 1; a value below that means there is no override and is shown as "As
    // is".
    const int channel = processor.getMidiInputChannelOverride (deviceId);
    channelButton.setButtonText (channel >= 1 ? channelText (channel) : juce::String ("As is"));

    splitToggle.setToggleState (processor.isMidiInputSplitDeviceEnabled (deviceId), juce::dontSendNotification);
    curveToggle.setToggleState (processor.isMidiInputSplitCurveEnabled (deviceId), juce::dontSendNotification);

    // A slider held with the mouse belongs to the user until released.
    if (! splitSlider.isMouseButtonDown (true))
        splitSlider.setValue (processor.getMidiSplitPoint(), juce::dontSendNotification);

    // The getter fills both channels by reference; piano belongs to the upper button and bass to
    // the lower one.
    int piano = 0, bass = 0;
    processor.getMidiInputSplitOutputChannels (deviceId, piano, bass);
    upperButton.setButtonText (channelText (piano));
    lowerButton.setButtonText (channelText (bass));

    if (! pianoSlider.isMouseButtonDown (true))
        pianoSlider.setValue (processor.getMidiSplitPianoTranspose(), juce::dontSendNotification);
    if (! bassSlider.isMouseButtonDown (true))
        bassSlider.setValue (processor.getMidiSplitBassTranspose(), juce::dontSendNotification);

    // An index of -1 means no curve point is being dragged. Loading the stored curve during a drag
    // would replace the point under the mouse.
    if (curveEditor.getDragIndex() == -1)
    {
        MidiVelocityCurveComponent::Points x {}, y {};
        processor.getMidiInputSplitCurve (deviceId, x, y);
        curveEditor.setCurve (x, y);
    }
}

//==================================================================================================
void MidiInputSettingsComponent::showInputChannelMenu()
{
    // A menu result of 0 means it was dismissed, so "As is" cannot have id 0 and everything is
    // shifted by one. "Ch 4" has id 5 and is stored as 5 - 1 = 4; "As is" has id 1 and is stored
    // as 0.
    juce::PopupMenu menu;
    menu.addItem (1, "As is");
    for (int ch = 1; ch <= 16; ++ch)
        menu.addItem (ch + 1, channelText (ch));

    // The window may be replaced (and this component destroyed) while the menu is open.
    juce::Component::SafePointer<MidiInputSettingsComponent> self (this);
    menu.showMenuAsync (juce::PopupMenu::Options(), [self] (int r) {
        if (self == nullptr || r <= 0)
            return;
        self->processor.setMidiInputChannelOverride (self->deviceId, r - 1);
        self->channelButton.setButtonText (r == 1 ? juce::String ("As is") : channelText (r - 1));
    });
}

// Lets the user pick the output channel of one side of the split. There is no "As is" entry here,
// so item ids equal channel numbers and need no shift.
void MidiInputSettingsComponent::showChannelMenu (juce::TextButton& button, bool isUpper)
{
    juce::PopupMenu menu;
    for (int ch = 1; ch <= 16; ++ch)
        menu.addItem (ch, channelText (ch));

    juce::Component::SafePointer<MidiInputSettingsComponent> self (this);
    juce::Component::SafePointer<juce::TextButton> target (&button);
    menu.showMenuAsync (juce::PopupMenu::Options(), [self, target, isUpper] (int r) {
        if (self == nullptr || r <= 0)
            return;
        // The processor stores the two channels as a pair, so the pair is read when the choice is
        // made, one half is replaced and both are written. With 1 and 2 stored, picking 5 for the
        // lower side writes 1 and 5.
        auto& p = self->processor;
        int piano = 0, bass = 0;
        p.getMidiInputSplitOutputChannels (self->deviceId, piano, bass);
        (isUpper ? piano : bass) = r;
        p.setMidiInputSplitOutputChannels (self->deviceId, piano, bass);
        if (target != nullptr)
            target->setButtonText (channelText (r));
    });
}

void MidiInputSettingsComponent::showSplitLearnMenu()
{
    juce::PopupMenu menu;
    menu.addItem (learnItem, "MIDI Learn");
    menu.addItem (clearItem, "Clear MIDI Mapping");
    menu.addItem (ledColourItem, "Set LED Color...");
    menu.addSeparator();
    // The last argument disables the item: it only displays the current mapping and cannot be
    // chosen.
    menu.addItem (mappedItem, "Mapped: " + processor.getMidiMappingDescriptionForSplitDevice (deviceId), false);

    juce::Component::SafePointer<MidiInputSettingsComponent> self (this);
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&splitToggle), [self] (int r) {
        // A dismissed menu returns 0, which matches none of the ids below, so checking the
        // component is enough.
        if (self == nullptr)
            return;
        auto& p = self->processor;
        if (r == learnItem)
        {
            // The target device is set before learning begins, so that it is already in place when
            // the first message arrives.
            p.setSplitLearnTargetDevice (self->deviceId);
            p.beginMidiLearn (OstinaroProcessor::SplitToggle);
        }
        else if (r == clearItem)
        {
            p.clearMidiMapping (OstinaroProcessor::SplitToggle);
        }
        else if (r == ledColourItem)
        {
            // A colour call-out from an earlier choice may still be open. It is closed first,
            // because ledCallOut tracks a single box and the destructor can dismiss just that one.
            if (auto* open = self->ledCallOut.getComponent())
                open->dismiss();
            // The on colour of every split-toggle binding; a pick that outlives this window is ignored.
            self->ledCallOut = &LedColorPicker::show (
                &self->splitToggle,
                [self] (int value) {
                    // The picker calls back later, on its own, so the component is checked again
                    // here and not just when the menu closes.
                    if (self != nullptr)
                        self->processor.setMidiBindingLedColor (OstinaroProcessor::SplitToggle, -1, -1, value);
                },
                LedColorPicker::Profile::Generic, -1);
        }
    });
}

//==================================================================================================
void MidiInputSettingsComponent::paint (juce::Graphics& g)
{
    g.fillAll (backgroundColour);
}

void MidiInputSettingsComponent::resized()
{
    // Rows are cut from the top, each after its gap. They add up to 414 pixels, so with the margin
    // of 8 above and below the full layout needs a height of 430.
    auto area = getLocalBounds().reduced (8);
    const auto row = [&area] (int gap, int height) {
        takeTop (area, gap);
        return takeTop (area, height);
    };

    deviceLabel.setBounds (row (0, 24));

    auto r = row (6, 24);
    channelLabel.setBounds (takeLeft (r, labelWidth));
    channelButton.setBounds (takeLeft (r, 90));

    splitToggle.setBounds (row (6, 24));

    r = row (6, 24);
    splitLabel.setBounds (takeLeft (r, labelWidth));
    // The button and its gap are taken from the right first, so the slider gets whatever lies
    // between them and the label: the row width less 136 pixels.
    learnButton.setBounds (takeRight (r, 60));
    takeRight (r, 6);
    splitSlider.setBounds (r);

    r = row (6, 24);
    upperLabel.setBounds (takeLeft (r, labelWidth));
    upperButton.setBounds (takeLeft (r, 70));
    takeLeft (r, 8);
    lowerLabel.setBounds (takeLeft (r, labelWidth));
    lowerButton.setBounds (takeLeft (r, 70));

    r = row (8, 24);
    pianoLabel.setBounds (takeLeft (r, labelWidth));
    pianoSlider.setBounds (r);

    r = row (6, 24);
    bassLabel.setBounds (takeLeft (r, labelWidth));
    bassSlider.setBounds (r);

    curveToggle.setBounds (row (8, 24));
    curveLabel.setBounds (row (6, 24));
    curveEditor.setBounds (row (6, 140));
}

//==================================================================================================
MidiInputSettingsWindow::MidiInputSettingsWindow (OstinaroProcessor& p, const juce::String& deviceId, const juce::String& deviceName,
                                                  juce::Colour backgroundColour, juce::Colour textColour)
    : SecondaryWindow<MidiInputSettingsComponent> ("MIDI Input Settings", backgroundColour, width, height, p, deviceId,
                                                   deviceName, backgroundColour, textColour)
{
}
