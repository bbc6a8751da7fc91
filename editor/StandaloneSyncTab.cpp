/*
 * Ties the sync and gain controls to the processor in both directions. A change by the user runs a
 * callback that writes to the processor, while refresh() polls the processor and moves the
 * controls without notification, so a value read back is not written again. The processor takes a
 * linear gain and the slider shows decibels, so gainFromDb() and dbFromGain() convert between
 * them; the meter uses the second as well. A calibration estimate is also collected in refresh(),
 * so it is applied only when refresh() is called.
 */
#include "editor/StandaloneSyncTab.h"
#include "editor/NumberBox.h"
#include "editor/OstinaroEditor.h"

#include <cmath>

namespace
{
constexpr int tabMargin = 8, rowHeight = 24, tabCaptionWidth = 120, rowGap = 8;

void setUpSyncSlider (juce::Slider& s, double min, double max, double step)
{
    s.setSliderStyle (juce::Slider::LinearHorizontal);
    s.setRange (min, max, step);
    s.setTextBoxStyle (juce::Slider::TextBoxRight, false, 64, 20);
    // Typed text is read as the number it starts with ("120 ms" or "120"); the slider clamps it to its range.
    numberbox::acceptOnlyFiniteNumbers (s);
}

// Whole milliseconds in the text box.
void setUpMsSlider (juce::Slider& s, double min, double max)
{
    setUpSyncSlider (s, min, max, 1.0);
    s.textFromValueFunction = [] (double v) { return juce::String (juce::roundToInt (v)) + " ms"; };
    // The text box was filled before the formatter was set, so it is written again to show the
    // unit.
    s.updateText();
}

// Sets a slider that shows a whole-number setting when the setting moved away from it.
void followWholeNumber (juce::Slider& s, int value)
{
    // A slider at 120 is left alone while the setting is 120 and moves when it becomes 121.
    // Without notification the change does not run onValueChange.
    if (juce::roundToInt (s.getValue()) != value)
        s.setValue ((double) value, juce::dontSendNotification);
}
} // namespace

StandaloneSyncTab::StandaloneSyncTab (OstinaroEditor& editor, OstinaroProcessor& p, juce::Colour bg)
    : processor (p), background (bg)
{
    const auto text = editor.getTextColour();
    for (auto* caption : { &inputGainCaption, &micLevelCaption, &syncOffsetCaption, &displayDelayCaption, &outputDelayCaption,
                           &calibrationStatus })
        caption->setColour (juce::Label::textColourId, text);
    tapCheckStatus.setColour (juce::Label::textColourId, text.withAlpha (0.85f));
    hint.setColour (juce::Label::textColourId, text.withAlpha (0.7f));
    hint.setJustificationType (juce::Justification::centredLeft);
    hint.setText ("Display Delay: negative=earlier, positive=later (UI/sheet only).  Output Delay: add local monitoring delay.",
                  juce::dontSendNotification);
    tapCheckStatus.setText (processor.getLoopSyncTapCheckStatusText(), juce::dontSendNotification);

    setUpSyncSlider (inputGainSlider, gainMinDb, gainMaxDb, 0.5);
    inputGainSlider.textFromValueFunction = [] (double v) { return juce::String (v, 1) + " dB"; };
    inputGainSlider.updateText();
    inputGainSlider.onValueChange = [this] { processor.setInputGain (gainFromDb (inputGainSlider.getValue())); };

    // The level meter is a disabled slider without a text box.
    micLevelMeter.setSliderStyle (juce::Slider::LinearHorizontal);
    // The range ends at 0 dB, so a linear level above 1.0 shows as a full meter.
    micLevelMeter.setRange (meterFloorDb, 0.0, 0.1);
    micLevelMeter.setTextBoxStyle (juce::Slider::NoTextBox, true, 0, 0);
    micLevelMeter.setEnabled (false);

    setUpMsSlider (syncOffsetSlider, 0.0, 1000.0);
    syncOffsetSlider.onValueChange = [this] { processor.setLoopSyncOffsetMs (juce::roundToInt (syncOffsetSlider.getValue())); };
    setUpMsSlider (displayDelaySlider, -2000.0, 2000.0);
    displayDelaySlider.onValueChange = [this] { processor.setDisplaySyncDelayMs (juce::roundToInt (displayDelaySlider.getValue())); };
    setUpMsSlider (outputDelaySlider, 0.0, 2000.0);
    outputDelaySlider.onValueChange = [this] { processor.setOutputSyncDelayMs (juce::roundToInt (outputDelaySlider.getValue())); };

    rawMonitorToggle.onClick = [this] { processor.setRawInputMonitorEnabled (rawMonitorToggle.getToggleState()); };
    tapCheckToggle.onClick = [this] { processor.setLoopSyncTapCheckEnabled (tapCheckToggle.getToggleState()); };
    // The status text is fetched right after the start, so the click shows its effect before the
    // next refresh().
    calibrateButton.onClick = [this] {
        processor.startLoopSyncOffsetCalibration();
        calibrationStatus.setText (processor.getLoopSyncOffsetCalibrationStatusText(), juce::dontSendNotification);
    };

    for (auto* c : std::initializer_list<juce::Component*> { &inputGainCaption, &inputGainSlider, &rawMonitorToggle, &micLevelCaption,
                                                             &micLevelMeter, &syncOffsetCaption, &syncOffsetSlider, &calibrateButton,
                                                             &calibrationStatus, &tapCheckToggle, &tapCheckStatus, &displayDelayCaption,
                                                             &displayDelaySlider, &outputDelayCaption, &outputDelaySlider, &hint })
        addAndMakeVisible (c);
}

float StandaloneSyncTab::gainFromDb (double db)
{
    // The floor stands for silence, so -60 dB gives exactly 0 and not 0.001. The gain slider stops
    // at -24 dB, about 0.063, and does not reach this branch.
    if (db <= meterFloorDb)
        return 0.0f;
    // 6 dB gives about 1.995 and 12 dB about 3.98; 20 dB would give 10 and is capped at
    // maxInputGain, 4.0.
    return juce::jmin ((float) std::pow (10.0, db / 20.0), maxInputGain);
}

double StandaloneSyncTab::dbFromGain (float gain)
{
    // Zero is sorted out first because its logarithm is minus infinity; a negative gain takes the
    // same way. A gain of 0.5 gives about -6.02 dB, and 0.0001 gives -80, raised to the floor of
    // -60.
    return gain > 0.0f ? juce::jmax (20.0 * std::log10 ((double) gain), meterFloorDb) : meterFloorDb;
}

void StandaloneSyncTab::refresh()
{
    const double gainDb = dbFromGain (processor.getInputGain());
    // Going from decibels to a float gain and back is not exact, so a difference of up to 0.1 dB
    // counts as unchanged. A stored gain of 0 reads as -60 dB, which the slider shows as its
    // minimum, -24.
    if (std::abs (gainDb - inputGainSlider.getValue()) > 0.1)
        inputGainSlider.setValue (gainDb, juce::dontSendNotification);

    if (rawMonitorToggle.getToggleState() != processor.isRawInputMonitorEnabled())
        rawMonitorToggle.setToggleState (processor.isRawInputMonitorEnabled(), juce::dontSendNotification);

    micLevelMeter.setValue (dbFromGain (processor.getInputLevelLinear()), juce::dontSendNotification);

    followWholeNumber (syncOffsetSlider, processor.getLoopSyncOffsetMs());
    // A finished calibration's estimate is taken once: the processor hands it out a single time.
    int estimate = -1;
    // The consume call stands first in the condition, so a negative estimate is used up too and
    // then ignored. The start value of -1 makes an estimate that was not filled in fail the second
    // test.
    if (processor.consumeLoopSyncOffsetCalibrationEstimateMs (estimate) && estimate >= 0)
    {
        // The slider is moved without notification below, so its callback does not store the
        // estimate; it has to be written to the processor here.
        processor.setLoopSyncOffsetMs (estimate);
        syncOffsetSlider.setValue ((double) estimate, juce::dontSendNotification);
    }
    // The button is off from the first refresh that finds a calibration running until one that
    // finds it ended.
    calibrateButton.setEnabled (! processor.isLoopSyncOffsetCalibrationRunning());
    calibrationStatus.setText (processor.getLoopSyncOffsetCalibrationStatusText(), juce::dontSendNotification);

    if (tapCheckToggle.getToggleState() != processor.isLoopSyncTapCheckEnabled())
        tapCheckToggle.setToggleState (processor.isLoopSyncTapCheckEnabled(), juce::dontSendNotification);
    tapCheckStatus.setText (processor.getLoopSyncTapCheckStatusText(), juce::dontSendNotification);

    followWholeNumber (displayDelaySlider, processor.getDisplaySyncDelayMs());
    followWholeNumber (outputDelaySlider, processor.getOutputSyncDelayMs());
}

void StandaloneSyncTab::paint (juce::Graphics& g) { g.fillAll (background); }

void StandaloneSyncTab::resized()
{
    auto area = getLocalBounds().reduced (tabMargin);
    // Both lambdas cut from the top of the same area, so the order of the calls below is the order
    // of the rows on screen.
    const auto gap = [&area] (int h) { area.removeFromTop (h); };
    // A null caption gives the control the full width; otherwise the caption takes the left 120
    // pixels. The last argument is the space below the row.
    const auto row = [&] (juce::Component* caption, juce::Component& control, int after) {
        auto strip = area.removeFromTop (rowHeight);
        if (caption != nullptr)
            caption->setBounds (strip.removeFromLeft (tabCaptionWidth));
        control.setBounds (strip);
        gap (after);
    };

    row (&inputGainCaption, inputGainSlider, rowGap);
    row (nullptr, rawMonitorToggle, rowGap);
    row (&micLevelCaption, micLevelMeter, rowGap);
    row (&syncOffsetCaption, syncOffsetSlider, rowGap);
    calibrateButton.setBounds (area.removeFromTop (rowHeight).removeFromLeft (140));
    gap (rowGap);
    row (nullptr, calibrationStatus, rowGap);
    row (nullptr, tapCheckToggle, 6);
    row (nullptr, tapCheckStatus, rowGap);
    row (&displayDelayCaption, displayDelaySlider, rowGap);
    row (&outputDelayCaption, outputDelaySlider, 10);
    hint.setBounds (area.removeFromTop (44));
}
