#pragma once

// The Options window's "Modifiers" tab: the MIDI modifier editor in a scrolling view.

#include "engine/OstinaroProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class MidiRoutingComponent;
class OstinaroEditor;

class StandaloneModifiersTab final : public juce::Component
{
public:
    static constexpr int margin = 8, minEditorWidth = 216;

    StandaloneModifiersTab (OstinaroEditor& editor, OstinaroProcessor& processor, juce::Colour background);
    ~StandaloneModifiersTab() override;

    // The modifier rows from the processor, then the layout (the scroll height follows the rows).
    void refresh();

    MidiRoutingComponent& getRouting() noexcept { return *routing; }
    juce::Viewport& getViewport() noexcept { return viewport; }

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    juce::Colour background;
    juce::Viewport viewport;
    std::unique_ptr<MidiRoutingComponent> routing;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StandaloneModifiersTab)
};
