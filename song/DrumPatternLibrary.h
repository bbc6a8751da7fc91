#pragma once
// Placeholder until the drum library lands.
#include <juce_core/juce_core.h>
class DrumPatternLibrary
{
public:
    juce::File findLibraryFolder() const { return {}; }
};
