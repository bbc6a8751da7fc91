#pragma once
// Placeholder until the drum machine lands.
#include <juce_audio_basics/juce_audio_basics.h>
class DrumMachine
{
public:
    void render (juce::MidiBuffer&, int, juce::int64, juce::int64, int, int, bool) const {}
};
