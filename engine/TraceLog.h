#pragma once

#include <juce_core/juce_core.h>

// Plain-text trace logs in the user's configuration folder (UserFiles): one appended line per event,
// local time then the message, CR LF line ends, failures ignored.
namespace TraceLog
{
juce::File getLogFile (const juce::String& fileName);
juce::String formatLine (const juce::Time& time, const juce::String& message);
void append (const juce::File& file, const juce::String& message);
void append (const juce::String& fileName, const juce::String& message);
} // namespace TraceLog
