/*
 * Shows a MidiRoutingComponent inside a scrolling viewport. A refresh updates the rows first and
 * lays out afterwards, because the content height is computed from the row count.
 */
#include "editor/StandaloneModifiersTab.h"
#include "editor/MidiRoutingComponent.h"
#include "editor/OstinaroEditor.h"

StandaloneModifiersTab::StandaloneModifiersTab (OstinaroEditor& editor, OstinaroProcessor& processor, juce::Colour bg)
    : background (bg),
      routing (std::make_unique<MidiRoutingComponent> (processor, editor.getTextColour(), editor.getBackgroundColour(), false, true))
{
    viewport.setViewedComponent (routing.get(), false);
    addAndMakeVisible (viewport);
}

// The viewport only borrows routing, which is destroyed first, so it lets go here.
StandaloneModifiersTab::~StandaloneModifiersTab() { viewport.setViewedComponent (nullptr, false); }

void StandaloneModifiersTab::refresh()
{
    routing->refresh();
    resized();
}

void StandaloneModifiersTab::paint (juce::Graphics& g) { g.fillAll (background); }

void StandaloneModifiersTab::resized()
{
    viewport.setBounds (getLocalBounds().reduced (margin));
    // Top margin, the modifier header and its rows, bottom margin.
    const int rows = (int) routing->getModifierRows().size();
    // At least 216 - 16 = 200 wide; a narrower viewport scrolls sideways.
    routing->setSize (juce::jmax (viewport.getWidth(), minEditorWidth) - 16, 8 + 30 + MidiRoutingComponent::rowHeight * rows + 8);
}
