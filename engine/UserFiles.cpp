#include "engine/UserFiles.h"

namespace UserFiles
{
juce::File configFolder()
{
#if JUCE_LINUX || JUCE_BSD
    const auto xdg = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {});
    if (juce::File::isAbsolutePath (xdg))
        return juce::File (xdg);
    return juce::File ("~/.config");
#else
    return previousConfigFolder();
#endif
}

juce::File previousConfigFolder()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
}

juce::File kept (const juce::String& relativePath)
{
    return kept (relativePath, previousConfigFolder().getChildFile (relativePath));
}

juce::File kept (const juce::String& relativePath, const juce::File& previous)
{
    const auto file = configFolder().getChildFile (relativePath);
    file.getParentDirectory().createDirectory();
    if (file.exists() || previous == file || ! previous.existsAsFile())
        return file;
    // Through a temporary name, so that a copy cut short is never taken for the player's file.
    const auto partial = file.getSiblingFile (file.getFileName() + ".copying");
    if (previous.copyFileTo (partial) && partial.moveFileTo (file))
        return file;
    partial.deleteFile();
    return previous;
}
} // namespace UserFiles
