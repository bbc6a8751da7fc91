// The least of the processor operations the main window uses, until their owning units provide them.
#include "engine/OstinaroProcessor.h"

#include <algorithm>

//==================================================================================================
bool OstinaroProcessor::isDrumLibraryLoaded() const
{
    const std::lock_guard<std::mutex> lock (drumStatusMutex);
    return drumLibrary != nullptr && drumLibrary->isLoaded();
}

juce::StringArray OstinaroProcessor::getDrumStyleNames() const
{
    juce::StringArray names;
    const std::lock_guard<std::mutex> lock (drumStatusMutex);
    if (drumLibrary != nullptr && drumLibrary->isLoaded())
        for (const auto& style : drumLibrary->getStyles())
            names.add (style.name);
    return names;
}

juce::StringArray OstinaroProcessor::getDrumGrooveNames (int style) const
{
    juce::StringArray names;
    const std::lock_guard<std::mutex> lock (drumStatusMutex);
    if (drumLibrary == nullptr || ! drumLibrary->isLoaded())
        return names;
    const auto& styles = drumLibrary->getStyles();
    if (style >= 0 && (size_t) style < styles.size())
        for (const auto& groove : styles[(size_t) style].grooves)
            names.add (groove.name);
    return names;
}

juce::StringArray OstinaroProcessor::getDrumPatternNames (int style, int groove) const
{
    juce::StringArray names;
    const std::lock_guard<std::mutex> lock (drumStatusMutex);
    if (drumLibrary == nullptr || ! drumLibrary->isLoaded())
        return names;
    const auto& styles = drumLibrary->getStyles();
    if (style < 0 || (size_t) style >= styles.size())
        return names;
    const auto& grooves = styles[(size_t) style].grooves;
    if (groove >= 0 && (size_t) groove < grooves.size())
        for (const auto& pattern : grooves[(size_t) groove].patterns)
            names.add (pattern.name);
    return names;
}

void OstinaroProcessor::setDrumEnabled (bool enabled)
{
    if (drumEnabled.exchange (enabled) != enabled)
    {
        ledRefreshRequested = true;
        saveIdentity();
    }
}

void OstinaroProcessor::setDrumStyleIndex (int index)
{
    drumStyleIndex = juce::jmax (0, index);
    drumGrooveIndex = 0;
    drumPatternIndex = 0;
    applyDrumSelection();
}

void OstinaroProcessor::setDrumGrooveIndex (int index)
{
    drumGrooveIndex = juce::jmax (0, index);
    drumPatternIndex = 0;
    applyDrumSelection();
}

void OstinaroProcessor::setDrumPatternIndex (int index)
{
    drumPatternIndex = juce::jmax (0, index);
    applyDrumSelection();
}

void OstinaroProcessor::stepDrumStyle (int delta) { setDrumStyleIndex (drumStyleIndex + delta); }
void OstinaroProcessor::stepDrumGroove (int delta) { setDrumGrooveIndex (drumGrooveIndex + delta); }
void OstinaroProcessor::stepDrumPattern (int delta) { setDrumPatternIndex (drumPatternIndex + delta); }
