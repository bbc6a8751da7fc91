#pragma once

// The panel in which the user picks the MIDI devices (inputs, LED outputs and which output shows each input's
// LEDs) and edits the MIDI modifiers. Each section is switched on at construction; the owner polls refresh()
// and rows are rebuilt only when the device or modifier lists change.

#include "engine/OstinaroProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

class MidiInputSettingsWindow;

class MidiRoutingComponent : public juce::Component
{
public:
    // The pair override meaning "no LED output for this input".
    static constexpr const char* noOutputOverride = "__none__";

    // Controls of a row are children of the component itself.
    struct InputRow
    {
        juce::String identifier;
        juce::ToggleButton enable;
        juce::Label name;
        juce::TextButton cfg;
        juce::TextButton outputPair;
    };

    struct OutputRow
    {
        juce::String identifier;
        juce::ToggleButton enable;
        juce::Label name;
    };

    struct ModifierRow
    {
        int index = 0;
        juce::Label source;
        juce::TextButton target;
        juce::TextButton remove;
        // The modifier the row shows: its menu and "X" act only while the list still holds it at the index.
        OstinaroProcessor::MidiModifier shown;
    };

    MidiRoutingComponent (OstinaroProcessor& processor, juce::Colour textColour, juce::Colour backgroundColour,
                          bool showDevices, bool showModifiers);
    ~MidiRoutingComponent() override;

    void refresh();
    void resized() override;

    void rebuildDeviceRows (const std::vector<juce::MidiDeviceInfo>& inputs, const std::vector<juce::MidiDeviceInfo>& outputs);
    void rebuildModifierRows (const std::vector<OstinaroProcessor::MidiModifier>& modifiers);

    juce::String makeOutputLabel (const juce::MidiDeviceInfo& input, const std::vector<juce::MidiDeviceInfo>& outputs) const;
    static juce::String normalizeDeviceName (const juce::String& name);
    juce::String formatModifierEndpoint (OstinaroProcessor::MidiModifierType type, int channel, int number) const;
    void showModifierTargetMenu (int rowIndex);

    // The rows and the one settings window, for the Options window and for tests.
    const std::vector<std::unique_ptr<InputRow>>& getInputRows() const noexcept { return inputRows; }
    const std::vector<std::unique_ptr<OutputRow>>& getOutputRows() const noexcept { return outputRows; }
    const std::vector<std::unique_ptr<ModifierRow>>& getModifierRows() const noexcept { return modifierRows; }
    MidiInputSettingsWindow* getSettingsWindow() const noexcept { return settingsWindow.get(); }
    juce::Label& getInputsHeader() noexcept { return inputsHeader; }
    juce::Label& getOutputsHeader() noexcept { return outputsHeader; }
    juce::Label& getModifiersHeader() noexcept { return modifiersHeader; }
    juce::TextButton& getModifierLearnButton() noexcept { return modifierLearnButton; }

    static constexpr int margin = 8;
    static constexpr int headerHeight = 20;
    static constexpr int rowHeight = 24;
    static constexpr int sectionGap = 10;

private:
    void openSettingsWindow (const juce::String& identifier, const juce::String& name);
    void showOutputPairMenu (InputRow& row, const juce::MidiDeviceInfo& input);
    void applyModifierTargetChoice (int index, const OstinaroProcessor::MidiModifier& opened, int choice);
    void removeModifier (const ModifierRow& row);

    OstinaroProcessor& processor;
    juce::Colour textColour;
    juce::Colour backgroundColour;
    juce::Label inputsHeader, outputsHeader, modifiersHeader;
    juce::TextButton modifierLearnButton;
    std::vector<std::unique_ptr<InputRow>> inputRows;
    std::vector<std::unique_ptr<OutputRow>> outputRows;
    std::vector<std::unique_ptr<ModifierRow>> modifierRows;
    // Rows replaced by the last rebuild. An "X" click rebuilds the rows from inside that button's own click
    // handler, so the replaced rows live on until the next rebuild.
    std::vector<std::unique_ptr<ModifierRow>> retiredModifierRows;
    std::unique_ptr<MidiInputSettingsWindow> settingsWindow;
    juce::String deviceSignature;
    juce::String modifierSignature;
    bool showDevices;
    bool showModifiers;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiRoutingComponent)
};
