#pragma once

#include <juce_core/juce_core.h>

// Process-wide list of the most recent network log lines, for the diagnostics window.
class NetLog
{
public:
    static constexpr int maxLines = 200;

    static void write (const juce::String& line);
    static juce::String getText();

    // Test hook: forget every line.
    static void clear();
};
