/*
 * Builds the content of the master window, lays it out and connects its controls to an
 * OstinaroProcessor. The constructor sets the controls up, loads their values through refresh()
 * and starts a timer; from then on a change by the user goes from the control's callback straight
 * to a setter of the processor. Values come back through refresh(), which updates the controls
 * without notification so that loading them does not trigger those setters. The timer rereads just
 * the bridge status and repaints the plot. resized() cuts rows from one shrinking rectangle, so
 * their order in the code is their order on screen.
 */
#include "editor/MasterWindow.h"
#include "editor/NumberBox.h"

#include "engine/OstinaroProcessor.h"

#include <tuple>

namespace
{
constexpr int masterSliderBoxWidth = 60, masterSliderBoxHeight = 20;
constexpr int captionWidth = 90;

// Cuts a gap and then a row from the top of the area, each no taller than what is left.
juce::Rectangle<int> nextRow (juce::Rectangle<int>& area, int gap, int height)
{
    // Both cuts shrink the caller's area. With 10 pixels left, a gap of 6 and a height of 24 give
    // a row 4 high, and the rows after it get height 0.
    area.removeFromTop (juce::jmin (gap, area.getHeight()));
    return area.removeFromTop (juce::jmin (height, area.getHeight()));
}
} // namespace

MasterContent::MasterContent (OstinaroProcessor& p, juce::Colour background, juce::Colour text)
    : processor (p), backgroundColour (background), textColour (text), masterRack (p, -1, text, background), plot (p, text)
{
    addAndMakeVisible (masterRack);
    // JUCE does not draw what lies behind an opaque component, so paint() has to fill the whole
    // area.
    setOpaque (true);

    auto label = [this] (juce::Label& l) {
        l.setColour (juce::Label::textColourId, textColour);
        addAndMakeVisible (l);
    };
    auto toggle = [this] (juce::ToggleButton& t) {
        t.setColour (juce::ToggleButton::textColourId, textColour);
        addAndMakeVisible (t);
    };

    masterLabel.setJustificationType (juce::Justification::centredLeft);
    label (masterLabel);
    toggle (bridgeToggle);
    bridgeToggle.onClick = [this] {
        processor.setStudioBridgeEnabled (bridgeToggle.getToggleState());
        refresh(); // the status line follows the switch at once
    };
    bridgeStatus.setJustificationType (juce::Justification::centredLeft);
    label (bridgeStatus);

    label (eqLabel);
    toggle (enableToggle);
    enableToggle.onClick = [this] { processor.setMonitorEqEnabled (enableToggle.getToggleState()); };

    label (inputLabel);
    // Item ids are the channel plus one, because a ComboBox uses id 0 for "nothing selected". "Ch
    // 1" has id 2, and onChange sends 2 - 1 = 1.
    inputBox.addItem ("Ch 0", 1);
    inputBox.addItem ("Ch 1", 2);
    inputBox.setColour (juce::ComboBox::backgroundColourId, backgroundColour);
    inputBox.setColour (juce::ComboBox::textColourId, textColour);
    inputBox.setColour (juce::ComboBox::outlineColourId, textColour.darker (0.4f));
    inputBox.onChange = [this] {
        if (inputBox.getSelectedId() > 0)
            processor.setMonitorEqInputChannel (inputBox.getSelectedId() - 1);
    };
    addAndMakeVisible (inputBox);

    label (rangeLabel);
    setUpSlider (rangeLow, 10.0, 20000.0, 1.0);
    setUpSlider (rangeHigh, 10.0, 20000.0, 1.0);
    // The range and limit sliders step by 1 from a whole minimum, so the casts to int drop no
    // fraction.
    rangeLow.onValueChange = [this] { processor.setMonitorEqRangeLowHz ((int) rangeLow.getValue()); };
    rangeHigh.onValueChange = [this] { processor.setMonitorEqRangeHighHz ((int) rangeHigh.getValue()); };

    label (limitLabel);
    setUpSlider (boost, 0.0, 24.0, 1.0);
    setUpSlider (cut, 0.0, 24.0, 1.0);
    boost.onValueChange = [this] { processor.setMonitorEqMaxBoostDb ((int) boost.getValue()); };
    cut.onValueChange = [this] { processor.setMonitorEqMaxCutDb ((int) cut.getValue()); };

    label (strengthLabel);
    setUpSlider (strength, 0.0, 1.0, 0.01);
    strength.onValueChange = [this] { processor.setMonitorEqStrength ((float) strength.getValue()); };

    for (int b = 0; b < (int) bands.size(); ++b)
    {
        // The callbacks below keep this reference. It stays valid because bands is a fixed array
        // inside the component; b is captured by value because the loop variable is gone when they
        // run.
        auto& row = bands[(size_t) b];
        row.label.setText ("Band " + juce::String (b + 1), juce::dontSendNotification);
        label (row.label);
        toggle (row.on);
        row.on.onClick = [this, b, &row] { processor.setMonitorEqBandEnabled (b, row.on.getToggleState()); };
        setUpSlider (row.frequency, 20.0, 20000.0, 1.0);
        // Has to follow setUpSlider(), since the skew is worked out from the range. On a linear
        // scale 1000 Hz would sit about 5 % along the track (980 of 19980); this puts it in the
        // middle.
        row.frequency.setSkewFactorFromMidPoint (1000.0);
        setUpSlider (row.gain, -24.0, 24.0, 0.1);
        setUpSlider (row.q, 0.2, 24.0, 0.1);
        row.frequency.onValueChange = [this, b, &row] { processor.setMonitorEqBandFreq (b, (float) row.frequency.getValue()); };
        row.gain.onValueChange = [this, b, &row] { processor.setMonitorEqBandGainDb (b, (float) row.gain.getValue()); };
        row.q.onValueChange = [this, b, &row] { processor.setMonitorEqBandQ (b, (float) row.q.getValue()); };
    }

    for (auto* button : { &measureButton, &applyButton })
    {
        button->setColour (juce::TextButton::buttonColourId, backgroundColour.brighter (0.1f));
        button->setColour (juce::TextButton::buttonOnColourId, backgroundColour.brighter (0.1f));
        button->setColour (juce::TextButton::textColourOffId, textColour);
        button->setColour (juce::TextButton::textColourOnId, textColour);
        addAndMakeVisible (button);
    }
    // The direct repaint shows the start at once instead of up to 100 ms later at the next timer
    // tick.
    measureButton.onClick = [this] {
        processor.beginMonitorEqMeasurement();
        plot.repaint();
    };
    applyButton.onClick = [this] {
        processor.applyMonitorEqMeasurement();
        refresh(); // the band rows show the bands just set, not the ones from the last opening
    };

    addAndMakeVisible (plot);
    refresh();
    startTimerHz (plotRepaintHz);
    // Setting the size triggers resized(), so it comes last, when the children have been set up
    // and filled.
    setSize (MasterWindow::contentWidth, MasterWindow::contentHeight);
}

MasterContent::~MasterContent()
{
    // The Timer base is destroyed after the members, so the ticks are ended here, before the label
    // and plot they use go away.
    stopTimer();
}

// Gives a slider its look and range. Callers attach onValueChange afterwards, so there is no
// callback to run while the range is being set. The text box is editable, which is why typed input
// is filtered.
void MasterContent::setUpSlider (juce::Slider& s, double min, double max, double step)
{
    s.setSliderStyle (juce::Slider::LinearHorizontal);
    s.setTextBoxStyle (juce::Slider::TextBoxRight, false, masterSliderBoxWidth, masterSliderBoxHeight);
    s.setRange (min, max, step);
    numberbox::acceptOnlyFiniteNumbers (s);
    s.setColour (juce::Slider::textBoxBackgroundColourId, backgroundColour);
    s.setColour (juce::Slider::textBoxTextColourId, textColour);
    s.setColour (juce::Slider::textBoxOutlineColourId, textColour.darker (0.4f));
    addAndMakeVisible (s);
}

// Notifying here would do harm: a slider snaps to its step, so a stored band gain of 3.14 shows as
// 3.1, and a callback would write 3.1 back over it.
void MasterContent::refresh()
{
    masterRack.syncWithProcessor();
    enableToggle.setToggleState (processor.isMonitorEqEnabled(), juce::dontSendNotification);
    inputBox.setSelectedId (processor.getMonitorEqInputChannel() + 1, juce::dontSendNotification);
    rangeLow.setValue (processor.getMonitorEqRangeLowHz(), juce::dontSendNotification);
    rangeHigh.setValue (processor.getMonitorEqRangeHighHz(), juce::dontSendNotification);
    boost.setValue (processor.getMonitorEqMaxBoostDb(), juce::dontSendNotification);
    cut.setValue (processor.getMonitorEqMaxCutDb(), juce::dontSendNotification);
    strength.setValue (processor.getMonitorEqStrength(), juce::dontSendNotification);
    bridgeToggle.setToggleState (processor.isStudioBridgeEnabled(), juce::dontSendNotification);
    refreshBridgeStatus();
    for (int b = 0; b < (int) bands.size(); ++b)
    {
        auto& row = bands[(size_t) b];
        row.on.setToggleState (processor.isMonitorEqBandEnabled (b), juce::dontSendNotification);
        row.frequency.setValue (processor.getMonitorEqBandFreq (b), juce::dontSendNotification);
        row.gain.setValue (processor.getMonitorEqBandGainDb (b), juce::dontSendNotification);
        row.q.setValue (processor.getMonitorEqBandQ (b), juce::dontSendNotification);
    }
    plot.repaint();
}

void MasterContent::refreshBridgeStatus()
{
    auto text = processor.getStudioBridgeStatusText();
    if (text.isEmpty())
        text = "Bridge: unavailable";
    bridgeStatus.setText (text, juce::dontSendNotification);
}

// Sliders and toggles are not reread on a tick, so one that is being dragged is not pulled back.
void MasterContent::timerCallback()
{
    // A running measurement, band changes and the bridge's connection show while the window is open.
    refreshBridgeStatus();
    plot.repaint();
}

void MasterContent::paint (juce::Graphics& g)
{
    g.fillAll (backgroundColour);
}

// At the default 720 x 820 the margin leaves 704 x 804. All rows and gaps except the rack and the
// gap above it add up to 612, so the rack can grow to 186 pixels before the lowest band row starts
// to shrink.
void MasterContent::resized()
{
    // The margin is at most half of each side, so a tiny window gives an empty area and not a
    // negative one: a width of 10 gets a margin of 5.
    auto area = getLocalBounds().reduced (juce::jmin (8, getWidth() / 2, getHeight() / 2));

    masterLabel.setBounds (nextRow (area, 0, 22));
    bridgeToggle.setBounds (nextRow (area, 0, 24));
    bridgeStatus.setBounds (nextRow (area, 0, 20));
    // The rack takes its preferred height and its message line, or what is left when that is less.
    rackArea = nextRow (area, 6, masterRack.getPreferredHeight() + PluginRackComponent::messageLineHeight);
    masterRack.setBounds (rackArea);
    eqLabel.setBounds (nextRow (area, 8, 20));
    enableToggle.setBounds (nextRow (area, 4, 20));

    // Takes the next row, puts the caption at its left and returns the rest for the caller to
    // divide. Of 704 pixels, 614 remain.
    auto captioned = [&area] (juce::Label& caption, int gap) {
        auto row = nextRow (area, gap, 24);
        caption.setBounds (row.removeFromLeft (captionWidth));
        return row;
    };
    {
        auto row = captioned (inputLabel, 6);
        inputBox.setBounds (row.removeFromLeft (120));
    }
    // Both lines have a caption and two sliders, so they share one layout. The tuples hold
    // pointers because the loop variables are copies.
    for (auto [caption, left, right] : { std::tuple { &rangeLabel, &rangeLow, &rangeHigh }, std::tuple { &limitLabel, &boost, &cut } })
    {
        auto row = captioned (*caption, 6);
        left->setBounds (row.removeFromLeft (160));
        row.removeFromLeft (6);
        right->setBounds (row);
    }
    strength.setBounds (captioned (strengthLabel, 6));
    {
        auto row = nextRow (area, 6, 24);
        measureButton.setBounds (row.removeFromLeft (90));
        row.removeFromLeft (6);
        applyButton.setBounds (row.removeFromLeft (90));
    }
    plot.setBounds (nextRow (area, 8, 220));

    area.removeFromTop (juce::jmin (8, area.getHeight()));
    // The first band needs no gap of its own, as 8 pixels were just cut below the plot.
    for (size_t b = 0; b < bands.size(); ++b)
    {
        auto row = nextRow (area, b == 0 ? 0 : 4, 24);
        auto& r = bands[b];
        r.label.setBounds (row.removeFromLeft (70));
        r.on.setBounds (row.removeFromLeft (40));
        r.frequency.setBounds (row.removeFromLeft (150));
        row.removeFromLeft (6);
        r.gain.setBounds (row.removeFromLeft (140));
        row.removeFromLeft (6);
        r.q.setBounds (row);
    }
}
