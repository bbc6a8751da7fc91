#include "editor/OstinaroEditor.h"
#include "engine/OstinaroProcessor.h"

OstinaroEditor::OstinaroEditor (OstinaroProcessor& p)
    : juce::AudioProcessorEditor (p), processor (p)
{
    setSize (360, 780);
}

OstinaroEditor::~OstinaroEditor() = default;

void OstinaroEditor::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colour (0xff16181d));
    g.setColour (juce::Colours::white);
    g.setFont (22.0f);
    g.drawText ("Quillmere Studio", getLocalBounds().removeFromTop (60), juce::Justification::centred);
}

void OstinaroEditor::resized() {}
