#pragma once

// The Options window's "Bindings" tab: the arrangement sections triggered by hand with the arrangement's
// current and pending section and its two fill options at the top, and below, in a scrolling view, every
// learnable MIDI target in groups with the text of its mapping and a "Cfg" menu (learn, LED colours, clear).

#include "engine/OstinaroProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <vector>

class OstinaroEditor;

class MidiBindingsComponent final : public juce::Component
{
public:
    static constexpr int margin = 8, rowHeight = 24, nameWidth = 220, cfgWidth = 42, cfgGap = 6;

    // One line of the list: a group title (header) or a learn target with its strip and slot (-1 = none).
    // Its controls are children of the list.
    struct Row
    {
        bool header = false;
        OstinaroProcessor::MidiLearnTarget target = OstinaroProcessor::None;
        int strip = -1;
        int slot = -1;
        juce::Label name;
        juce::Label description;
        juce::TextButton cfg { "Cfg" };
    };

    MidiBindingsComponent (OstinaroProcessor& processor, juce::Colour text, juce::Colour background);

    // Builds the list for the strips there are now; strips added later get no rows.
    void rebuildRows();
    // Every target row's mapping text, without notification.
    void refresh();

    // The height that shows every row.
    int getNeededHeight() const noexcept { return rows.empty() ? rowHeight : rowHeight * (int) rows.size() + rowHeight; }
    size_t getNumRows() const noexcept { return rows.size(); }
    Row& getRow (size_t i) { return *rows[i]; }
    // A row's "Cfg" menu, with the LED colours of its bindings as they are now.
    juce::PopupMenu makeRowMenu (const Row& row) const;
    // The first target row with this name, or nullptr.
    Row* findRow (const juce::String& name);

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    void addHeader (const juce::String& title);
    void addTarget (const juce::String& name, OstinaroProcessor::MidiLearnTarget target, int strip = -1, int slot = -1);
    void showRowMenu (Row& row);
    void handleRowMenuResult (Row& row, int result, int onColour, int offColour);

    OstinaroProcessor& processor;
    juce::Colour textColour, background;
    std::vector<std::unique_ptr<Row>> rows;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiBindingsComponent)
};

class StandaloneBindingsTab final : public juce::Component
{
public:
    static constexpr int margin = 8, buttonGap = 6;

    StandaloneBindingsTab (OstinaroEditor& editor, OstinaroProcessor& processor, juce::Colour background, juce::Colour text);

    // The arrangement status line, the fill toggles and the mapping texts, then the layout.
    void refresh();
    // "Current: " with the section ("-" without a name), its bar and beat, and the pending section if any.
    static juce::String arrangementStatusText (const ArrangementRuntimeState& state);

    void paint (juce::Graphics& g) override;
    void resized() override;

    juce::Label& getStatusLabel() noexcept { return arrangementStatus; }
    juce::ToggleButton& getFillQuantizeToggle() noexcept { return fillQuantizeToggle; }
    juce::ToggleButton& getFillAtFiveToggle() noexcept { return fillAtFiveToggle; }
    const std::vector<std::unique_ptr<juce::TextButton>>& getTriggerButtons() const noexcept { return triggerButtons; }
    juce::Viewport& getViewport() noexcept { return viewport; }
    MidiBindingsComponent& getBindings() noexcept { return *bindings; }

private:
    void addArrangementTriggerButton (const juce::String& text, ArrangementSectionType type);

    OstinaroProcessor& processor;
    juce::Colour background, textColour;
    juce::Label header;
    juce::Label arrangementStatus;
    juce::ToggleButton fillQuantizeToggle { "Fill Quantize" };
    juce::ToggleButton fillAtFiveToggle { "Fill @5" };
    std::vector<std::unique_ptr<juce::TextButton>> triggerButtons;
    juce::Viewport viewport;
    std::unique_ptr<MidiBindingsComponent> bindings;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StandaloneBindingsTab)
};
