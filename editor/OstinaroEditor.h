#pragma once

#include <juce_gui_basics/juce_gui_basics.h>
#include <juce_audio_processors/juce_audio_processors.h>

class OstinaroProcessor;

// The main window of the plug-in.
class OstinaroEditor : public juce::AudioProcessorEditor
{
public:
    explicit OstinaroEditor (OstinaroProcessor& processor);
    ~OstinaroEditor() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    OstinaroProcessor& processor;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OstinaroEditor)
};
