// The least of the processor operations the main window uses, until their owning units provide them.
#include "engine/OstinaroProcessor.h"

#include <algorithm>

juce::String OstinaroProcessor::getConnectionStatusText() const
{
    const int attempt = netEngine.getReconnectAttempt();
    switch (netEngine.state.load())
    {
        case NetEngine::Connected:
            return "Connected";
        case NetEngine::Connecting:
            return attempt > 0 ? "Reconnecting... (try " + juce::String (attempt) + ")" : juce::String ("Connecting...");
        default:
            break;
    }
    const int delayMs = netEngine.getReconnectDelayMs();
    if (netEngine.running.load() && delayMs > 0)
        return "Reconnecting in " + juce::String ((double) delayMs / 1000.0, 1) + "s (try " + juce::String (attempt) + ")";
    return "Not connected";
}

std::vector<OstinaroProcessor::SenderChunkStatus> OstinaroProcessor::getSenderChunkStatus() const
{
    std::vector<SenderChunkStatus> out;
    const auto self = senderId.load();
    {
        const std::lock_guard<std::mutex> lock (peerLock);
        out.reserve (peerNicknames.size());
        for (const auto& [id, name] : peerNicknames)
        {
            if (id == self)
                continue;
            SenderChunkStatus s;
            s.senderId = id;
            s.name = name;
            out.push_back (s);
        }
    }
    std::sort (out.begin(), out.end(), [] (const auto& a, const auto& b) { return a.senderId < b.senderId; });
    return out;
}

OstinaroProcessor::PlaybackDebug OstinaroProcessor::getPlaybackDebug() const
{
    return {};
}

std::vector<float> OstinaroProcessor::getRemoteWaveform() const
{
    const std::lock_guard<std::mutex> lock (remoteWaveformMutex);
    return remoteWaveformPeaks;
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
