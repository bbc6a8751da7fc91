// The processor's song-mode accessors: every change travels to the other players as one settings control
// (unless it is itself being applied from one), the chosen chart is saved, and a chart brings its tempo and
// length to the transport. Also the arrangement triggers with their fill logic.
#include "engine/OstinaroProcessor.h"

namespace
{
bool onMessageThread()
{
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm == nullptr || mm->isThisTheMessageThread();
}
} // namespace

//==================================================================================================
void OstinaroProcessor::setCyclicModeEnabled (bool shouldBeEnabled)
{
    song.cyclic.enabled.store (shouldBeEnabled);
    if (! applyingRemoteSettings.load())
        sendSettingsControl();
}

std::vector<uint32_t> OstinaroProcessor::getCyclicOrder() const { return song.cyclic.getOrder(); }

void OstinaroProcessor::setCyclicOrder (const std::vector<uint32_t>& ids)
{
    song.cyclic.setOrder (ids);
    if (! applyingRemoteSettings.load())
        sendSettingsControl();
}

std::vector<int> OstinaroProcessor::getCyclicSlotOffsets() { return song.cyclic.getSlotOffsets(); }

void OstinaroProcessor::setCyclicSlotOffset (int position, int bars)
{
    song.cyclic.setSlotOffset (position, bars);
    if (! applyingRemoteSettings.load())
        sendSettingsControl();
}

void OstinaroProcessor::setCyclicColour (uint32_t id, uint32_t argb)
{
    song.cyclic.setColour (id, argb);
    if (! applyingRemoteSettings.load())
        sendSettingsControl();
}

std::unordered_map<uint32_t, uint32_t> OstinaroProcessor::getCyclicColourMap() const { return song.cyclic.getColourMap(); }
juce::String OstinaroProcessor::getCyclicPresetId() const { return song.cyclic.getSelectedPresetId(); }

bool OstinaroProcessor::setCyclicPresetById (const juce::String& id, bool applyTempo)
{
    return applyCyclicPreset (id, applyTempo, ! onMessageThread());
}

bool OstinaroProcessor::applyCyclicPreset (const juce::String& id, bool applyTempo, bool deferSave)
{
    const int previousRecordBars = recordBars.load();
    // False for an unknown id and for the chart already in force: nothing is sent or saved then.
    if (! song.cyclic.setPresetById (id))
        return false;

    if (applyTempo)
    {
        // One control for the whole change, not one per setter.
        const bool wasApplying = applyingRemoteSettings.exchange (true);
        setBpm ((double) song.cyclic.getSelectedPresetBpm());
        setBeatsPerBar (song.cyclic.getSelectedPresetBeatsPerBar());
        setRecordBars (song.cyclic.getSongBars());
        setPlayLoops (0);
        applyingRemoteSettings.store (wasApplying);
    }
    else
    {
        song.cyclic.setSongBars (juce::jlimit (OstinaroCyclic::minSongBars, OstinaroCyclic::maxSongBars, previousRecordBars));
    }

    if (! applyingRemoteSettings.load())
        sendSettingsControl();

    // The audio thread never writes the file: the timer saves for it.
    if (deferSave)
        identitySavePending.store (true);
    else
        saveIdentity();
    return true;
}

void OstinaroProcessor::setCyclicChunkBars (int bars)
{
    song.cyclic.setDesiredChunkBars (bars == 1 || bars == 2 || bars == 4 ? bars : 1);
    // While a take runs the chunk layout stays; the stop applies the new size.
    if ((Mode) displayMode.load() == Mode::Idle)
        song.cyclic.applyDesiredChunkBars();
    if (! applyingRemoteSettings.load())
        sendSettingsControl();
}

std::vector<CyclicParticipant> OstinaroProcessor::getCyclicParticipants() const
{
    return OstinaroCyclic::buildParticipants (senderId.load(), getNickname(), getPeerNames());
}

std::vector<OstinaroProcessor::CyclicPresetSummary> OstinaroProcessor::getCyclicPresetSummaries()
{
    const std::lock_guard<std::mutex> lock (song.summaryMutex);
    // The revision is read before the list: a list replaced in between only makes the next call build again.
    const auto revision = song.cyclic.getPresetsRevision();
    if (revision != song.summaryRevision)
    {
        std::vector<CyclicPresetSummary> built;
        for (const auto& preset : song.cyclic.getPresets())
            built.push_back (CyclicPresetSummary::build (preset));
        song.summaries = std::move (built);
        song.summaryRevision = revision;
    }
    return song.summaries;
}

std::vector<OstinaroProcessor::CyclicChunkState> OstinaroProcessor::getCyclicChunkStates() const
{
    std::vector<CyclicChunkState> states;
    if (! remoteViewsClearPending.load())
    {
        const std::lock_guard<std::mutex> lock (cyclicChunkStatesMutex);
        for (const auto& [id, state] : cyclicChunkStates)
            states.push_back (state);
    }

    const uint32_t local = senderId.load();
    if (local == 0)
        return states;

    CyclicChunkState own;
    own.senderId = local;
    own.loopId = localLoopId.load();
    own.chunkCount = localChunkCount.load();
    const auto sent = localChunkSent.copy();
    {
        const std::lock_guard<std::mutex> lock (localChunkPeaksMutex);
        // Emptied by a stop whose freeing the timer has not done yet.
        if (! localChunkPeaksClearPending.load())
            own.chunkPeaks = localChunkPeaks;
    }
    const size_t count = std::max (sent.size(), own.chunkPeaks.size());
    for (size_t i = 0; i < count; ++i)
        if ((i < sent.size() && sent[i] != 0) || (i < own.chunkPeaks.size() && ! own.chunkPeaks[i].empty()))
            own.currentChunks.push_back ((uint32_t) i);
    own.knownChunks = own.currentChunks;
    states.push_back (std::move (own));
    return states;
}

//==================================================================================================
// Arrangement

void OstinaroProcessor::setArrangementFillTriggerAtBeatFive (bool on)
{
    if (song.arrangement.fillTriggerAtBeatFive.exchange (on) != on)
        saveIdentity();
}

void OstinaroProcessor::setArrangementFillQuantized (bool on)
{
    if (song.arrangement.fillQuantized.exchange (on) != on)
        saveIdentity();
}

bool OstinaroProcessor::triggerArrangementSection (ArrangementSectionType type, bool queue)
{
    // Where the transport stands inside its bar, from the block-end snapshot the audio thread publishes.
    ArrangementEngine::TriggerContext context;
    context.active = isRunningMode ((Mode) displayMode.load());
    context.samplesPerBeat = samplesPerBeat.load();
    context.beatsPerBar = displayBlockBeatsPerBar.load();
    context.samplePosition = samplePosition.load();
    context.beatOriginSample = beatOriginSample.load();
    return song.arrangement.trigger (type, queue, context, [this] (int returnSection, bool startNow, int64_t late, int64_t at) {
        armArrangementFillFromTrigger (returnSection, startNow, late, at);
    });
}
