#include "engine/TraceLog.h"
#include "engine/UserFiles.h"

namespace TraceLog
{
juce::File getLogFile (const juce::String& fileName)
{
    return UserFiles::configFolder().getChildFile (fileName);
}

juce::String formatLine (const juce::Time& time, const juce::String& message)
{
    return time.toString (true, true, true, false) + message + "\r\n";
}

void append (const juce::File& file, const juce::String& message)
{
    if (file == juce::File())
        return;
    // A fresh home may have no application-data folder yet; without it nothing would ever be written.
    if (! file.getParentDirectory().isDirectory())
        file.getParentDirectory().createDirectory();
    file.appendText (formatLine (juce::Time::getCurrentTime(), message), false, false, nullptr);
}

void append (const juce::String& fileName, const juce::String& message)
{
    append (getLogFile (fileName), message);
}
} // namespace TraceLog
