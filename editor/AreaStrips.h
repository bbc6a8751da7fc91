#pragma once

#include <juce_graphics/juce_graphics.h>

// Strips cut off an area while laying out a window: at most the size asked for, what is left when less remains.
inline juce::Rectangle<int> takeTop (juce::Rectangle<int>& area, int height)
{
    return area.removeFromTop (juce::jmin (height, area.getHeight()));
}

inline juce::Rectangle<int> takeLeft (juce::Rectangle<int>& area, int width)
{
    return area.removeFromLeft (juce::jmin (width, area.getWidth()));
}
