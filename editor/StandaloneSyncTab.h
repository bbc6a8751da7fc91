#pragma once

// The Options window's "Sync" tab: how the player's own input is taken (gain, a raw monitor for tests, a
// level meter) and how local timing lines up with the shared bar grid (the loop-sync offset, measured by
// "Auto Calibrate" or checked by ear with the tap check, and the display and output delays). The tab keeps
// nothing itself: its controls write straight to the processor, and refresh() reads everything back.

#include "engine/OstinaroProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

class OstinaroEditor;

class StandaloneSyncTab final : public juce::Component
{
public:
    static constexpr double gainMinDb = -24.0, gainMaxDb = 24.0;
    static constexpr double meterFloorDb = -60.0; // silence, and any gain or level at or below it
    static constexpr float maxInputGain = 4.0f;

    StandaloneSyncTab (OstinaroEditor& editor, OstinaroProcessor& processor, juce::Colour background);

    // Brings every control up to date from the processor without notifications, and applies a calibration
    // estimate once when one has been delivered.
    void refresh();

    // The linear input gain a position of the gain slider stands for.
    static float gainFromDb (double db);
    // Where the gain slider shows a stored gain (or a meter shows a linear level), before the slider's range.
    static double dbFromGain (float gain);

    void paint (juce::Graphics& g) override;
    void resized() override;

    juce::Slider& getInputGainSlider() noexcept { return inputGainSlider; }
    juce::ToggleButton& getRawMonitorToggle() noexcept { return rawMonitorToggle; }
    juce::Slider& getMicLevelMeter() noexcept { return micLevelMeter; }
    juce::Slider& getSyncOffsetSlider() noexcept { return syncOffsetSlider; }
    juce::TextButton& getCalibrateButton() noexcept { return calibrateButton; }
    juce::Label& getCalibrationStatus() noexcept { return calibrationStatus; }
    juce::ToggleButton& getTapCheckToggle() noexcept { return tapCheckToggle; }
    juce::Label& getTapCheckStatus() noexcept { return tapCheckStatus; }
    juce::Slider& getDisplayDelaySlider() noexcept { return displayDelaySlider; }
    juce::Slider& getOutputDelaySlider() noexcept { return outputDelaySlider; }
    juce::Label& getHint() noexcept { return hint; }

private:
    OstinaroProcessor& processor;
    juce::Colour background;

    juce::Label inputGainCaption { {}, "Input Gain" };
    juce::Slider inputGainSlider;
    juce::ToggleButton rawMonitorToggle { "Raw Monitor (test)" };
    juce::Label micLevelCaption { {}, "Mic Level" };
    juce::Slider micLevelMeter;
    juce::Label syncOffsetCaption { {}, "Sync Offset (loop)" };
    juce::Slider syncOffsetSlider;
    juce::TextButton calibrateButton { "Auto Calibrate" };
    juce::Label calibrationStatus { {}, "Idle" };
    juce::ToggleButton tapCheckToggle { "Tap Check (2 beats @120)" };
    juce::Label tapCheckStatus;
    juce::Label displayDelayCaption { {}, "Display Delay" };
    juce::Slider displayDelaySlider;
    juce::Label outputDelayCaption { {}, "Output Delay" };
    juce::Slider outputDelaySlider;
    juce::Label hint;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StandaloneSyncTab)
};
