#pragma once
// Placeholder until the rack lands.
#include <juce_audio_processors/juce_audio_processors.h>
class PluginRack
{
public:
    void prepareToPlay (double, int, int, int) {}
    void releaseResources() {}
    void setTransportPosition (const juce::AudioPlayHead::PositionInfo&) {}
    bool isEnabled() const { return false; }
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) {}
};
