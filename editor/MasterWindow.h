#pragma once

// The Master window: what acts on the program output rather than on one strip. The master output rack, the
// studio bridge switch with its status line, and the monitor room equaliser: enable, input channel, analysis
// range, limits, strength, four bands, "Measure", "Apply" and the plot. Every control writes straight to the
// processor; the window keeps no state of its own beyond what its controls show.

#include "editor/MonitorEqPlot.h"
#include "editor/SecondaryWindow.h"
#include "rack/PluginRackComponent.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>

class OstinaroProcessor;

class MasterContent final : public juce::Component,
                            private juce::Timer
{
public:
    static constexpr int plotRepaintHz = 10;

    struct EqBandRow
    {
        juce::Label label;
        juce::ToggleButton on { "On" };
        juce::Slider frequency, gain, q;
    };

    MasterContent (OstinaroProcessor& processor, juce::Colour background, juce::Colour text);
    ~MasterContent() override;

    // Every control from the processor, without notification; then the plot.
    void refresh();

    void paint (juce::Graphics& g) override;
    void resized() override;

    // Controls, for the tests.
    juce::ToggleButton& getBridgeToggle() noexcept { return bridgeToggle; }
    juce::Label& getBridgeStatus() noexcept { return bridgeStatus; }
    juce::ToggleButton& getEnableToggle() noexcept { return enableToggle; }
    juce::ComboBox& getInputBox() noexcept { return inputBox; }
    juce::Slider& getRangeLow() noexcept { return rangeLow; }
    juce::Slider& getRangeHigh() noexcept { return rangeHigh; }
    juce::Slider& getBoost() noexcept { return boost; }
    juce::Slider& getCut() noexcept { return cut; }
    juce::Slider& getStrength() noexcept { return strength; }
    EqBandRow& getBand (int band) { return bands[(size_t) juce::jlimit (0, 3, band)]; }
    juce::TextButton& getMeasureButton() noexcept { return measureButton; }
    juce::TextButton& getApplyButton() noexcept { return applyButton; }
    MonitorEqPlot& getPlot() noexcept { return plot; }
    juce::Rectangle<int> getRackArea() const noexcept { return rackArea; }

private:
    void timerCallback() override;
    void refreshBridgeStatus();
    void setUpSlider (juce::Slider& s, double min, double max, double step);

    OstinaroProcessor& processor;
    juce::Colour backgroundColour, textColour;

    juce::Label masterLabel { {}, "Master Output" };
    juce::ToggleButton bridgeToggle { "Studio Bridge (Program Mix)" };
    juce::Label bridgeStatus;
    juce::Rectangle<int> rackArea;
    PluginRackComponent masterRack;

    juce::Label eqLabel { {}, "Monitor Room EQ" };
    juce::ToggleButton enableToggle { "Enable EQ" };
    juce::Label inputLabel { {}, "Input Ch" };
    juce::ComboBox inputBox;
    juce::Label rangeLabel { {}, "Range (Hz)" };
    juce::Slider rangeLow, rangeHigh;
    juce::Label limitLabel { {}, "Limit (dB)" };
    juce::Slider boost, cut;
    juce::Label strengthLabel { {}, "Strength" };
    juce::Slider strength;
    std::array<EqBandRow, 4> bands;
    juce::TextButton measureButton { "Measure" };
    juce::TextButton applyButton { "Apply" };
    MonitorEqPlot plot;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MasterContent)
};

class MasterWindow final : public SecondaryWindow<MasterContent>
{
public:
    static constexpr int contentWidth = 720, contentHeight = 820;

    MasterWindow (OstinaroProcessor& processor, juce::Colour background, juce::Colour text)
        : SecondaryWindow ("Master", background, contentWidth, contentHeight, processor, background, text)
    {
    }
};
