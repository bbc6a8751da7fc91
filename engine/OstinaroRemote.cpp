// Remote loop playback: the copy-on-write remote-loop map between the message thread and the audio
// thread, and the per-sample mix of every remote sender's loop on the song grid.
//
// The audio thread takes no lock and frees nothing here. The message thread publishes a map as a plain
// atomic pointer; the audio thread announces the map it reads (and the one it latched for a repeat) in
// two atomic "in use" slots, and the message thread frees a replaced map only when neither slot names it.
// Reading a new pointer, announcing it and reading the pointer again is what makes that safe: once the
// second read agrees, the message thread, which publishes before it looks at the slots, sees the
// announcement.
#include "engine/OstinaroProcessor.h"

#include <cmath>

float OstinaroProcessor::ConcatenatedAudio::at (uint64_t index) const noexcept
{
    for (const auto& piece : pieces)
    {
        const uint64_t n = piece != nullptr ? piece->samples.size() : 0;
        if (index < n)
            return piece->samples[(size_t) index];
        index -= n;
    }
    return 0.0f;
}

//==================================================================================================
// Message thread

OstinaroProcessor::RemoteLoopMap* OstinaroProcessor::getRemoteLoopsForWrite()
{
    if (remoteLoopsWritable == nullptr)
    {
        remoteLoopsWritable = std::make_shared<RemoteLoopMap>();
        remoteLoopsWritable->max_load_factor (1.0f);
        remoteLoopsWritableShared = false;
    }
    else if (remoteLoopsWritableShared)
    {
        // The published map stays as the audio thread sees it. The copy shares every part's audio, so it
        // costs a few pointers per part, not the audio.
        remoteLoopsWritable = std::make_shared<RemoteLoopMap> (*remoteLoopsWritable);
        remoteLoopsWritableShared = false;
    }
    return remoteLoopsWritable.get();
}

void OstinaroProcessor::publishRemoteLoopsSnapshot()
{
    if (remoteLoopsWritable == nullptr)
    {
        remoteLoopsWritable = std::make_shared<RemoteLoopMap>();
        remoteLoopsWritable->max_load_factor (1.0f);
    }
    if (remoteLoopsPublishedOwner != nullptr && remoteLoopsPublishedOwner != remoteLoopsWritable)
        retiredRemoteLoops.push_back (std::move (remoteLoopsPublishedOwner));
    remoteLoopsPublishedOwner = remoteLoopsWritable;
    remoteLoopsWritableShared = true;
    remoteLoopsPublished.store (remoteLoopsWritable.get());
    reclaimRetiredRemoteLoops();
}

void OstinaroProcessor::reclaimRetiredRemoteLoops()
{
    if (retiredRemoteLoops.empty())
        return;
    // Read after the publication: a map the audio thread may still hold is named in one of the slots.
    const auto* inUse = remoteLoopsInUse.load();
    const auto* held = heldRemoteLoopsInUse.load();
    const auto* published = remoteLoopsPublished.load();
    for (auto it = retiredRemoteLoops.begin(); it != retiredRemoteLoops.end();)
    {
        const auto* m = it->get();
        if (m != inUse && m != held && m != published)
            it = retiredRemoteLoops.erase (it);
        else
            ++it;
    }
}

std::shared_ptr<const OstinaroProcessor::RemoteLoopMap> OstinaroProcessor::getPublishedRemoteLoops() const
{
    const auto* published = remoteLoopsPublished.load();
    if (published == nullptr)
        return {};
    if (published == emptyRemoteLoops.get())
        return emptyRemoteLoops;
    if (published == remoteLoopsPublishedOwner.get())
        return remoteLoopsPublishedOwner;
    for (const auto& m : retiredRemoteLoops)
        if (m.get() == published)
            return m;
    return {};
}

std::vector<float> OstinaroProcessor::getRemoteWaveform() const
{
    if (remoteViewsClearPending.load())
        return {};
    const std::lock_guard<std::mutex> lock (remoteWaveformMutex);
    return remoteWaveform;
}

//==================================================================================================
// Audio thread

const OstinaroProcessor::RemoteLoopMap* OstinaroProcessor::acquirePublishedRemoteLoops() noexcept
{
    const auto* p = remoteLoopsPublished.load();
    if (p == audioRemoteLoops)
        return p;
    for (;;)
    {
        remoteLoopsInUse.store (p);
        const auto* again = remoteLoopsPublished.load();
        if (again == p)
            break;
        p = again;
    }
    audioRemoteLoops = p;
    // The voice cache may name the map just left, which the message thread may now free.
    remoteMixMap = nullptr;
    return p;
}

void OstinaroProcessor::holdRemoteLoopsSnapshot() noexcept
{
    // The current map is already announced as in use; naming it in the second slot keeps it alive after
    // the first slot moves on.
    const auto* current = acquirePublishedRemoteLoops();
    heldRemoteLoopsInUse.store (current);
    heldRemoteLoops = current;
}

void OstinaroProcessor::releaseHeldRemoteLoops() noexcept
{
    heldRemoteLoops = nullptr;
    heldRemoteLoopsInUse.store (nullptr);
    remoteMixMap = nullptr;
}

void OstinaroProcessor::stopRemotePlayback() noexcept
{
    // Silence from the next sample on; the timer then starts the writable map over, and clears the
    // waveform and the chunk states, which are the message thread's to free.
    remoteLoopsResetPending.store (true);
    remoteLoopsPublished.store (emptyRemoteLoops.get());
    releaseHeldRemoteLoops();
    remoteViewsClearPending.store (true);
    // The live streams go too, unless this player keeps streaming live while stopped; the block's live
    // step carries the reset out.
    if (! isLiveSendOnStopActive())
        live.liveResetRequested.store (true);
}

void OstinaroProcessor::handleDepartedSenders() noexcept
{
    int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
    departedSenderFifo.prepareToRead (departedSenderFifo.getNumReady(), start1, size1, start2, size2);
    const auto drop = [this] (uint32_t id) {
        // The live-stream table is the audio thread's own: a departed sender's live stream is removed
        // here, at the start of the block after the peer list arrived.
        for (auto& stream : live.liveStreams)
        {
            if (stream.active && stream.senderId == id)
            {
                resetLiveStream (stream);
                stream.active = false;
            }
        }
        departedSendersHandled.fetch_add (1, std::memory_order_relaxed);
    };
    for (int i = 0; i < size1; ++i)
        drop (departedSenderSlots[(size_t) (start1 + i)]);
    for (int i = 0; i < size2; ++i)
        drop (departedSenderSlots[(size_t) (start2 + i)]);
    if (size1 + size2 > 0)
        departedSenderFifo.finishedRead (size1 + size2);
    // More departures than the queue holds: every live stream goes (live senders still present start
    // again with their next chunk).
    if (departedSenderOverflow.exchange (false))
        live.liveResetRequested.store (true);
}

void OstinaroProcessor::prepareRemoteMixForBlock() noexcept
{
    // The own slot offset is read once per block and only when the song model is free; a busy model
    // leaves last block's value.
    int own = 0;
    if (cyclic.tryGetSlotOffsetForSender (senderId.load (std::memory_order_relaxed), own))
        remoteOwnSlotOffset = own;
    remoteRepeatDuringRecord = repeatRemoteDuringRecord.load (std::memory_order_relaxed);
    // The sender volumes were copied for this block: the voices take them up afresh.
    remoteMixMap = nullptr;
}

// Which part of a sender's loop covers the song bar, and where its audio is.
OstinaroProcessor::RemoteMixVoice OstinaroProcessor::findRemoteVoice (uint32_t sender, const RemoteLoop& loop, int64_t globalBar,
                                                                      int64_t songBars, int64_t chunkBars, float gain) noexcept
{
    RemoteMixVoice voice;
    voice.sender = sender;
    voice.gain = gain;
    if (loop.channels == 0 || (loop.loopAudio.empty() && loop.partFrames.empty()) || loop.partPresent.empty())
        return voice;
    uint64_t available = 0;
    if (! loop.partFrames.empty())
        for (auto f : loop.partFrames)
            available += f;
    else
        available = loop.loopAudio.size() / loop.channels;
    if (available == 0)
        return voice;
    voice.loop = &loop;
    voice.availableFrames = available;
    voice.activePart = loop.partPresent.size();

    for (size_t p = 0; p < loop.partPresent.size(); ++p)
    {
        if (! loop.partPresent[p])
            continue;
        const int64_t slot = p < loop.partSlots.size() ? loop.partSlots[p] : 0;
        int64_t rel = globalBar - (slot % songBars);
        if (rel < 0)
            rel += songBars;
        if (rel >= 0 && rel < chunkBars)
        {
            voice.relBars = rel;
            voice.activePart = p;
            voice.channels = loop.channels;
            if (p < loop.partAudio.size() && loop.partAudio[p] != nullptr)
            {
                voice.data = loop.partAudio[p]->samples.data();
                voice.size = loop.partAudio[p]->samples.size();
            }
            return voice;
        }
    }
    return voice;
}

void OstinaroProcessor::mixRemoteLoopsSample (float* out0, float* out1, int i) noexcept
{
    const bool recording = mode == Mode::Record;
    if (! (mode == Mode::CountIn || mode == Mode::Playback || (recording && remoteRepeatDuringRecord)))
        return;

    const RemoteLoopMap* map = nullptr;
    if (recording && remoteRepeatDuringRecord && activePlayLoops > 0 && repeatIteration > 0 && heldRemoteLoops != nullptr)
        map = heldRemoteLoops;
    else
        map = acquirePublishedRemoteLoops();
    if (map == nullptr || map->empty() || debugMuteRemotePlayback.load (std::memory_order_relaxed))
        return;

    const int64_t elapsed = globalSamplePos - cyclicBaseSample;
    const int64_t songBars = cyclic.songBars.load (std::memory_order_relaxed);
    const int64_t chunkBars = cyclic.chunkBars.load (std::memory_order_relaxed);
    const int64_t barLength = samplesPerBar;
    if (elapsed < 0 || barLength < 1 || songBars < 1 || chunkBars < 1)
        return;

    const int64_t pos = elapsed % (barLength * songBars);
    const int64_t barInSong = pos / barLength;
    const int64_t sampleInBar = pos % barLength;
    const int64_t globalBar = ((int64_t) remoteOwnSlotOffset + barInSong) % songBars;

    // The search of the active parts depends only on the snapshot and the song bar.
    if (map != remoteMixMap || globalBar != remoteMixBar || songBars != remoteMixSongBars || chunkBars != remoteMixChunkBars)
    {
        remoteMixMap = map;
        remoteMixBar = globalBar;
        remoteMixSongBars = songBars;
        remoteMixChunkBars = chunkBars;
        remoteMixVoiceCount = 0;
        if (map->size() <= remoteMixVoiceCapacity)
            for (const auto& entry : *map)
                remoteMixVoices[remoteMixVoiceCount++] = findRemoteVoice (entry.first, entry.second, globalBar, songBars,
                                                                          chunkBars, live.blockSenderVolumes.get (entry.first));
    }

    const auto offsetOf = [&] (const RemoteMixVoice& voice) {
        return (voice.relBars < 0 ? 0 : voice.relBars) * barLength + sampleInBar;
    };
    const auto note = [&] (const RemoteMixVoice& voice) {
        noteRemotePlaybackPosition (voice.sender, *voice.loop, voice.activePart, globalBar, songBars, chunkBars, elapsed,
                                    offsetOf (voice), barLength, remoteOwnSlotOffset, voice.availableFrames);
    };

    // The playback trace is noted as if for every sender in turn: the values of one sample end up as the
    // last sender left them (the part found last for the fields of a found part), and each part's first
    // sample is traced for its own sender. Only those notes are made, which gives the same trace.
    const RemoteMixVoice* lastNoted = nullptr;
    const RemoteMixVoice* last = nullptr;
    const RemoteMixVoice* lastFound = nullptr;

    const auto mixVoice = [&] (const RemoteMixVoice& voice, bool traceEach) {
        if (voice.loop == nullptr)
            return; // nothing playable from this sender
        const int64_t offsetInPart = offsetOf (voice);
        if (traceEach)
        {
            note (voice);
        }
        else
        {
            last = &voice;
        }
        if (! traceEach && voice.relBars >= 0)
        {
            lastFound = &voice;
            if (offsetInPart == 0)
            {
                note (voice);
                lastNoted = &voice;
            }
        }
        if (voice.relBars < 0)
            return; // no part for this bar: silent, not even saturated
        const float gain = voice.gain;
        const uint64_t idx = (uint64_t) offsetInPart * voice.channels;
        float l = 0.0f, r = 0.0f;
        if (voice.channels >= 2)
        {
            if (idx + 1 < voice.size)
            {
                l = voice.data[idx] * gain;
                r = gain * voice.data[idx + 1];
            }
        }
        else if (idx < voice.size)
        {
            l = voice.data[idx] * gain;
            r = l;
        }
        if (out0 != nullptr)
            out0[i] = std::tanh (l + out0[i]);
        if (out1 != nullptr)
            out1[i] = std::tanh (r + out1[i]);
    };

    if (map->size() <= remoteMixVoiceCapacity)
    {
        for (size_t v = 0; v < remoteMixVoiceCount; ++v)
            mixVoice (remoteMixVoices[v], false);
        if (lastFound != nullptr && lastFound != lastNoted)
            note (*lastFound);
        if (last != nullptr && last != lastFound)
            note (*last);
    }
    else
    {
        for (const auto& entry : *map)
            mixVoice (findRemoteVoice (entry.first, entry.second, globalBar, songBars, chunkBars, live.blockSenderVolumes.get (entry.first)),
                      true);
    }
}
