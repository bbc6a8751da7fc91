// The least of the processor operations the main window uses, until their owning units provide them.
#include "engine/OstinaroProcessor.h"

#include <algorithm>

std::vector<OstinaroProcessor::SenderChunkStatus> OstinaroProcessor::getSenderChunkStatus() const
{
    // Copies first (each getter takes its own lock), so the two locks are never held together.
    const auto trackers = getSenderTrackers();
    const auto names = getPeerNames();
    const auto self = senderId.load();

    std::vector<uint32_t> ids;
    ids.reserve (trackers.size() + names.size());
    for (const auto& entry : trackers)
        ids.push_back (entry.first);
    for (const auto& entry : names)
        ids.push_back (entry.first);
    std::sort (ids.begin(), ids.end());
    ids.erase (std::unique (ids.begin(), ids.end()), ids.end());

    std::vector<SenderChunkStatus> out;
    out.reserve (ids.size());
    for (const auto id : ids)
    {
        if (id == self)
            continue;
        SenderChunkStatus s;
        s.senderId = id;
        if (const auto n = names.find (id); n != names.end())
            s.name = n->second;
        if (const auto t = trackers.find (id); t != trackers.end())
        {
            if (const auto p0 = t->second.parts.find (0); p0 != t->second.parts.end())
            {
                s.hi0 = p0->second.highestLoopId;
                s.miss0 = p0->second.nextLoopId;
            }
            if (const auto p1 = t->second.parts.find (1); p1 != t->second.parts.end())
            {
                s.hi1 = p1->second.highestLoopId;
                s.miss1 = p1->second.nextLoopId;
            }
        }
        out.push_back (s);
    }
    return out;
}

// The remote mix does not record which part it last started yet: nothing is reported as playing.
OstinaroProcessor::PlaybackDebug OstinaroProcessor::getPlaybackDebug() const
{
    return {};
}

//==================================================================================================
void OstinaroProcessor::triggerDemoAnimation()
{
    demoLedHold = 8;
    ledDemoStep = 0;
    ledRefreshRequested = true;
}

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
