// The processor's network glue: session connection and control, sent and received chunks and peers.
#include "engine/OstinaroProcessor.h"
#include "net/NetLog.h"

#include <cmath>
#include <cstdio>

namespace
{
bool onMessageThread()
{
    // Asked for without creating, so a call from the audio thread brings no manager into being.
    // Without a manager the answer is false, and callers take the path that writes no file.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm != nullptr && mm->isThisTheMessageThread();
}

// The sender label of a log line: the id in decimal, never read as a signed number.
juce::String senderText (uint32_t id)
{
    return juce::String (id);
}

// Peak of the values [first, end) of one part, from its block peaks where whole blocks are covered.
float partPeakOverValues (const OstinaroProcessor::RemotePart& part, uint32_t channels, uint64_t first, uint64_t end)
{
    const auto& v = part.samples;
    // A part can hold fewer values than its frame count claims; what is missing counts as silence.
    end = std::min<uint64_t> (end, v.size());
    if (first >= end)
        return 0.0f;
    // Block indexes are worked out in values, so `channels` must be the count the block peaks were
    // computed with.
    const uint64_t blockValues = (uint64_t) OstinaroProcessor::RemotePart::peakBlockFrames * std::max<uint32_t> (1, channels);
    float peak = 0.0f;
    uint64_t i = first;
    // Single values up to the next block boundary, then whole blocks, then the rest. With blocks
    // of 512 values, the range 500 to 1300 reads 500-511 singly, takes block 1 for 512-1023 and
    // reads 1024-1299 singly.
    while (i < end && i % blockValues != 0)
        peak = std::max (peak, std::abs (v[(size_t) i++]));
    while (i + blockValues <= end)
    {
        const uint64_t block = i / blockValues;
        if (block < part.blockPeaks.size())
            peak = std::max (peak, part.blockPeaks[(size_t) block]);
        i += blockValues;
    }
    while (i < end)
        peak = std::max (peak, std::abs (v[(size_t) i++]));
    return peak;
}

std::vector<float> computeBlockPeaks (const std::vector<float>& samples, uint32_t channels)
{
    const size_t blockValues = (size_t) OstinaroProcessor::RemotePart::peakBlockFrames * std::max<uint32_t> (1, channels);
    const size_t n = samples.size();
    // Rounded up, so a short last block gets a peak too: 1300 values in blocks of 512 give 3
    // peaks.
    std::vector<float> peaks ((n + blockValues - 1) / blockValues, 0.0f);
    const float* data = samples.data();
    for (size_t b = 0; b < peaks.size(); ++b)
    {
        const size_t end = std::min (n, (b + 1) * blockValues);
        float peak = 0.0f;
        for (size_t i = b * blockValues; i < end; ++i)
            peak = std::max (peak, std::abs (data[i]));
        peaks[b] = peak;
    }
    return peaks;
}

// The 48-point peak envelope a local part gets (LocalChunkSender), read from an interleaved run and its block peaks.
std::vector<float> envelopeFromBlockPeaks (const OstinaroProcessor::RemotePart& audio, uint32_t channels, uint32_t frames)
{
    if (frames == 0 || channels == 0 || audio.samples.empty())
        return {};
    // No more points than frames, so each point has at least one frame of its own.
    const uint64_t points = std::max<uint64_t> (1, std::min<uint64_t> (frames, 48));
    std::vector<float> env ((size_t) points, 0.0f);
    for (uint64_t p = 0; p < points; ++p)
    {
        // Multiplying before dividing makes the ranges meet without gaps: with 1000 frames and 48
        // points, point 0 covers frames 0-19 and point 1 covers 20-40.
        const uint64_t start = p * frames / points;
        uint64_t end = (p + 1) * frames / points;
        end = std::min<uint64_t> (std::max (end, start + 1), frames);
        env[(size_t) p] = std::min (partPeakOverValues (audio, channels, start * channels, end * channels), 1.0f);
    }
    return env;
}
} // namespace

//==================================================================================================
// Identity

bool OstinaroProcessor::createSenderIdIfMissing()
{
    // True goes only to the caller that set the id, which then owes the save: ensureSenderId
    // writes at once, while the audio thread's callers raise identitySavePending.
    if (senderId.load() != 0)
        return false;
    // The sender id is derived from the client id, so a player keeps it across runs.
    juce::String id;
    {
        // Testing and making the client id under one lock means two threads arriving together
        // derive their sender id from the same client id.
        const std::lock_guard<std::mutex> lock (identityMutex);
        if (clientId.isEmpty())
            clientId = createClientId();
        id = clientId;
    }
    uint32_t expected = 0;
    // If another thread set the id first, the exchange fails, this result is dropped and the
    // saving is left to that thread.
    return senderId.compare_exchange_strong (expected, computeSenderId (id));
}

void OstinaroProcessor::ensureSenderId()
{
    if (createSenderIdIfMissing())
        saveIdentity();
}

//==================================================================================================
// Connection

void OstinaroProcessor::connectToServer (const std::string& url, const std::string& room)
{
    // A failed start shows as "Not connected" in the status line.
    switchSession (url, room);
}

bool OstinaroProcessor::switchSession (const std::string& url, const std::string& room)
{
    // Only one network thread may exist: the running engine goes first.
    netEngine.stop();
    // The engine is started with this id, so it has to exist before startAsClient.
    ensureSenderId();
    const bool started = netEngine.startAsClient (url, room, senderId.load(), getClientId().toStdString(), getNickname().toStdString());
    // What arrives is taken in by the timer, also before (or without) any audio.
    if (! isTimerRunning())
        startTimerHz (timerHz);
    return started;
}

juce::String OstinaroProcessor::formatConnectionStatus (int state, bool autoReconnect, int attempt, int delayMs)
{
    switch (state)
    {
        case NetEngine::Connected:
            return "Connected";
        case NetEngine::Connecting:
            // The try number appears only for a retry; a first connection, or one without
            // automatic reconnecting, shows the plain text.
            if (autoReconnect && attempt >= 1)
                return "Reconnecting... (try " + juce::String (attempt) + ")";
            return "Connecting...";
        case NetEngine::Disconnected:
        {
            // A negative delay means no retry is scheduled, whatever autoReconnect says.
            if (! autoReconnect || delayMs < 0)
                return "Not connected";
            char seconds[32];
            // One decimal: 2500 ms on try 3 reads "Reconnecting in 2.5s (try 3)".
            std::snprintf (seconds, sizeof (seconds), "%.1f", (double) delayMs / 1000.0);
            return "Reconnecting in " + juce::String (seconds) + "s (try " + juce::String (attempt) + ")";
        }
        default:
            return {};
    }
}

juce::String OstinaroProcessor::getConnectionStatusText() const
{
    // The four values are read one after another, so a change in between can mix two moments in
    // one text.
    return formatConnectionStatus (netEngine.state.load(), netEngine.autoReconnect.load(),
                                   netEngine.getReconnectAttempt(), netEngine.getReconnectDelayMs());
}

juce::String OstinaroProcessor::getNetLogText() const { return NetLog::getText(); }
bool OstinaroProcessor::isConnectedToServer() const noexcept { return netEngine.state.load() == NetEngine::Connected; }
bool OstinaroProcessor::isConnectingToServer() const noexcept { return netEngine.state.load() == NetEngine::Connecting; }

//==================================================================================================
// Controls

void OstinaroProcessor::sendStartControl()
{
    // Announced from the audio thread too (tap tempo's countdown): there the id is made without the file write,
    // which the timer does later.
    if (onMessageThread())
        ensureSenderId();
    else if (createSenderIdIfMissing())
        identitySavePending.store (true);

    ControlChunk control;
    control.senderId = senderId.load();
    control.type = (uint8_t) ControlChunkType::Start;
    netEngine.submitLocalControl (std::move (control));
}

void OstinaroProcessor::sendStartControlFromBlock()
{
    // Tap tempo made the id on the message thread; should it still be missing, it is made here without the
    // file write, which the timer does later.
    if (createSenderIdIfMissing())
        identitySavePending.store (true);
    // Only the id is passed on; no ControlChunk with its vectors and string is built in the audio
    // block.
    netEngine.requestStartControl (senderId.load());
}

void OstinaroProcessor::sendStopControl()
{
    // With the fallback on, the local stop comes before anything is submitted, so it takes effect
    // even when the control cannot be sent.
    if (localStopFallbackEnabled.load())
        stopAll();
    ensureSenderId();
    ControlChunk control;
    control.senderId = senderId.load();
    control.type = (uint8_t) ControlChunkType::Stop;
    netEngine.submitLocalControl (std::move (control));
}

void OstinaroProcessor::sendSettingsControl()
{
    ensureSenderId();
    ControlChunk control;
    control.senderId = senderId.load();
    control.type = (uint8_t) ControlChunkType::Settings;
    control.bpm = bpm.load();
    control.beatsPerBar = beatsPerBar.load();
    control.recordBars = recordBars.load();
    control.playLoops = playLoops.load();
    control.countInBeats = countInBeats.load();
    control.remoteDuringRecord = repeatRemoteDuringRecord.load();
    for (auto id : getCyclicOrder())
        control.cyclicOrder.push_back ((int) id);
    for (auto offset : getCyclicSlotOffsets())
        control.cyclicOffsets.push_back (offset);
    for (const auto& [id, colour] : getCyclicColourMap())
    {
        // The two lists are filled in step and paired by index on arrival. A value with its top
        // bit set travels as a negative int, 0xFF000000 as -16777216, and the receiver's cast to
        // uint32_t restores it.
        control.cyclicColourIds.push_back ((int) id);
        control.cyclicColourValues.push_back ((int) colour);
    }
    control.cyclicPresetId = getCyclicPresetId().toStdString();
    control.cyclicChunkBars = cyclic.desiredChunkBars.load();
    control.cyclicEnabled = true;
    // The receiver reads cyclicEnabled only when this flag is set, so these settings leave its
    // cyclic mode as it is.
    control.hasCyclicEnabled = false;
    netEngine.submitLocalControl (std::move (control));
}

// Takes no memory and frees none: the popped control swaps places with the previous one in the engine's
// slot (the receiving thread frees it there), and the song settings are written into room kept for them.
void OstinaroProcessor::processIncomingControls (bool audioRunning)
{
    // The other drainer is at work (the timer just as audio starts, or the reverse): the next call drains.
    if (controlDrainBusy.test_and_set (std::memory_order_acquire))
        return;
    ControlChunk& control = incomingControlScratch;
    while (netEngine.tryPopRemoteControl (control))
    {
        // Without audio a start or stop has no take to act on; kept, it would act whenever audio starts.
        if (! audioRunning && (ControlChunkType) control.type != ControlChunkType::Settings)
            continue;
        switch ((ControlChunkType) control.type)
        {
            case ControlChunkType::Start:
                // The trackers are cleared on the message thread before the next chunk is filed.
                senderTrackersResetPending.store (true);
                takeRequested.store (true);
                break;
            case ControlChunkType::Stop:
                // On the audio thread already: the stop takes effect at once, so a start popped
                // earlier in this block begins nothing.
                applyStopNow();
                break;
            case ControlChunkType::Settings:
            {
                // Stays raised until the last setter has returned; an early return in between
                // would leave it set.
                applyingRemoteSettings.store (true);
                setBpm (control.bpm);
                setBeatsPerBar (control.beatsPerBar);
                setRecordBars (control.recordBars);
                setPlayLoops (control.playLoops);
                setCountInBeats (control.countInBeats);
                setRepeatRemoteDuringRecord (control.remoteDuringRecord);
                // An empty order means none was sent, and the current one stays.
                if (! control.cyclicOrder.empty())
                    song.cyclic.setOrderFromWire (control.cyclicOrder);
                for (size_t i = 0; i < control.cyclicOffsets.size(); ++i)
                    setCyclicSlotOffset ((int) i, control.cyclicOffsets[i]);
                // The lists pair by index, so with unequal lengths none of the colours is applied.
                if (! control.cyclicColourIds.empty() && control.cyclicColourIds.size() == control.cyclicColourValues.size())
                    for (size_t i = 0; i < control.cyclicColourIds.size(); ++i)
                        setCyclicColour ((uint32_t) control.cyclicColourIds[i], (uint32_t) control.cyclicColourValues[i]);
                // An id no chart has changes nothing, as a lookup by name would.
                juce::String chart;
                if (! control.cyclicPresetId.empty()
                    && song.cyclic.findPresetId (control.cyclicPresetId.data(), control.cyclicPresetId.size(), chart))
                    applyCyclicPreset (chart, false, true);
                // 0 means no bar count was sent. Coming after the preset, a count that was sent
                // has the last word.
                if (control.cyclicChunkBars != 0)
                    setCyclicChunkBars (control.cyclicChunkBars);
                if (control.hasCyclicEnabled)
                    setCyclicModeEnabled (control.cyclicEnabled);
                applyingRemoteSettings.store (false);
                // Raised after the last setter, so whoever sees the new count finds the whole set
                // of values applied.
                settingsUpdateCounter.fetch_add (1);
                break;
            }
            default:
                break;
        }
    }
    // The release pairs with the acquire at the top, so the next drainer, possibly on another
    // thread, sees the scratch control as this one left it. Leaving the function between the two
    // would block later drains.
    controlDrainBusy.clear (std::memory_order_release);
}

//==================================================================================================
// Local chunks

void OstinaroProcessor::sendChunkFromLoop (int offset, int length, uint32_t index, uint32_t count, int readOffset)
{
    // The sum is made in 64 bits, so a large offset plus length cannot wrap and pass the test.
    if (length <= 0 || offset < 0 || loopLenSamples <= 0 || (int64_t) offset + length > loopLenSamples)
        return;

    const uint32_t id = senderId.load();
    if (id == 0)
    {
        // A chunk without an identity cannot be filed by the receivers; the id is made on the
        // message thread and the next chunks carry it.
        senderIdRequested.store (true);
        return;
    }

    // The audio thread only describes the part; the chunk sender's thread copies it out of the loop.
    LocalChunkSender::HandOff part;
    part.loop = loopStore.view ((size_t) loopLenSamples);
    part.offset = offset;
    part.length = length;
    part.readOffset = readOffset;
    part.index = index;
    part.count = count;
    part.senderId = id;
    part.loopId = loopId;
    part.startSample = recordStartSample;
    part.sampleRate = (uint32_t) sampleRate.load();
    // The bar counts are captured at hand-over, so a later change of layout does not move this
    // part. The sender's slot offset is looked up only in sendHandedOverChunk.
    part.chunkBars = cyclic.chunkBars.load();
    part.songBars = cyclic.songBars.load();
    localChunkSender.handOver (part);
    pushChunkLifecycleEvent (ChunkLifecycleEventType::Send, id, loopId, 0, (uint16_t) index, (uint16_t) count, 0);
}

void OstinaroProcessor::sendHandedOverChunk (const LocalChunkSender::HandOff& part, LocalChunkSender::Prepared& prepared)
{
    // A side reused before the copy was done (the thread stalled for a whole loop) holds another take.
    if (prepared.refused)
    {
        NetLog::write ("Chunk send: part " + juce::String (part.index) + " of loop " + juce::String (part.loopId)
                       + " was overwritten before it could be copied; not sent");
        return;
    }

    LoopChunk chunk;
    chunk.senderId = part.senderId;
    chunk.loopId = part.loopId;
    chunk.part = part.index;
    chunk.partCount = part.count;
    chunk.slot = (uint16_t) OstinaroCyclic::computeChunkStartBar (part.chunkBars, part.index, cyclic.getSlotOffsetForSender (part.senderId),
                                                                  part.songBars);
    chunk.sampleRate = part.sampleRate;
    chunk.channels = 2;
    chunk.numFrames = (uint32_t) part.length;
    chunk.startSample = part.startSample;
    chunk.codec = (uint32_t) LoopChunkCodec::Pcm;
    chunk.opusFrameMs = 0;
    // From here on `prepared` is being emptied by moves, here and for the envelope and the
    // precoded data below, so the caller cannot use it again.
    chunk.samples = std::move (prepared.samples);

    {
        const std::lock_guard<std::mutex> lock (localChunkPeaksMutex);
        // Comes before the envelope is stored: a clear carried out afterwards would take this
        // part's envelope with it.
        takeLocalChunkPeaksClear();
        // Resizing keeps the envelopes at the indexes that remain, so parts not sent again keep
        // showing their earlier peaks.
        if (localChunkPeaks.size() != part.count)
            localChunkPeaks.resize (part.count);
        if (part.index < part.count)
            localChunkPeaks[part.index] = std::move (prepared.envelope);
    }

    // The observer has to run before the submission, which moves the chunk away.
    if (localChunkObserver)
        localChunkObserver (chunk);
    netEngine.submitLocalChunk (std::move (chunk), std::move (prepared.precoded));
}

//==================================================================================================
// Received chunks

void OstinaroProcessor::runRemoteHousekeeping()
{
    // The exchange reads and lowers the flag in one step, so a request raised during the save is
    // kept for the next run. The other pending flags here work the same way.
    if (identitySavePending.exchange (false))
        saveIdentity();

    // The first lock is released before the second is taken, so this never holds both.
    if (remoteViewsClearPending.exchange (false))
    {
        {
            const std::lock_guard<std::mutex> lock (remoteWaveformMutex);
            remoteWaveform.clear();
        }
        const std::lock_guard<std::mutex> lock (cyclicChunkStatesMutex);
        cyclicChunkStates.clear();
    }

    if (remoteLoopsResetPending.exchange (false))
    {
        // A new map instead of clear(), because the old one may still be shared with a published
        // snapshot that is being read.
        auto fresh = std::make_shared<RemoteLoopMap>();
        fresh->max_load_factor (1.0f);
        remoteLoopsWritable = std::move (fresh);
        remoteLoopsWritableShared = false;
        publishRemoteLoopsSnapshot();
    }

    {
        // Peers come before chunks, so departedSenderIds already reflects who left or returned
        // when the chunks are judged.
        const PerfScope perf (*this, PerfSection::ProcessPeers);
        processIncomingPeers();
    }
    {
        // Skipping the ingest keeps the chunks queued in the network engine; the empty step is still timed.
        const PerfScope perf (*this, PerfSection::ProcessChunks);
        if (! isCyclicDebugSkipChunkIngest())
            processIncomingChunks();
    }
    reclaimRetiredRemoteLoops();
}

void OstinaroProcessor::processIncomingChunks()
{
    // Has to precede the first chunk, or parts of the new take would be counted against the old
    // one and then wiped.
    if (senderTrackersResetPending.exchange (false))
        resetSenderChunkTracking();

    bool anyFiled = false;
    // The call stands to the left of ||, so it still runs once anyFiled is true; the other way
    // round, the later chunks would be popped and lost.
    while (netEngine.tryPopRemoteChunk (incomingChunkScratch))
        anyFiled = ingestRemoteChunkImpl (incomingChunkScratch, &incomingChunkScratch.samples) || anyFiled;
    // Once per drain rather than per chunk, so readers get the whole batch in a single snapshot.
    if (anyFiled)
        publishRemoteLoopsSnapshot();
}

bool OstinaroProcessor::ingestRemoteChunk (const LoopChunk& chunk)
{
    // The samples are copied, since the chunk is const. No snapshot is published here: the change
    // reaches readers with the next publish.
    return ingestRemoteChunkImpl (chunk, nullptr);
}

bool OstinaroProcessor::isRemoteChunkAcceptable (const LoopChunk& c, juce::String& reason) const
{
    // Checked before anything is stored, because the part count sizes the per-part vectors and the
    // loops over them.
    if (c.partCount < 1 || c.partCount > maxRemotePartCount)
    {
        reason = "part count " + juce::String ((int64_t) c.partCount);
        return false;
    }
    if (c.channels < 1 || c.channels > maxRemoteChannels)
    {
        reason = "channels " + juce::String ((int64_t) c.channels);
        return false;
    }
    if (c.sampleRate < minRemoteSampleRate || c.sampleRate > maxRemoteSampleRate)
    {
        reason = "sample rate " + juce::String ((int64_t) c.sampleRate);
        return false;
    }
    // The frame limit depends on the rate, so the rate must have passed its own test by now.
    const uint64_t maxFrames = (uint64_t) c.sampleRate * maxRemoteChunkSeconds;
    if ((uint64_t) c.numFrames > maxFrames)
    {
        reason = "frames " + juce::String ((int64_t) c.numFrames);
        return false;
    }
    // Tested apart from numFrames, because the sample vector and the claimed frame count need not
    // agree.
    const uint64_t maxValues = maxFrames * maxRemoteChannels;
    if ((uint64_t) c.samples.size() > maxValues)
    {
        reason = "samples " + juce::String ((int64_t) c.samples.size());
        return false;
    }
    return true;
}

// `takeSamples`, when given, is the chunk's own sample vector, which the part may take over instead of copying.
bool OstinaroProcessor::ingestRemoteChunkImpl (const LoopChunk& chunk, std::vector<float>* takeSamples)
{
    const uint32_t s = chunk.senderId;
    // An id of 0 cannot be filed, and this player's own chunks are not treated as remote ones.
    if (s == 0 || s == senderId.load())
        return false;

    // Takes peerNamesMutex, so it must not be called while that lock is held.
    const auto labelFor = [this] (uint32_t id) {
        const std::lock_guard<std::mutex> lock (peerNamesMutex);
        const auto it = peerNames.find (id);
        if (it != peerNames.end() && it->second.isNotEmpty())
            return it->second;
        return "#" + senderText (id);
    };

    juce::String reason;
    // Chunks of a player who left can still be queued; filing one would bring back the loop
    // applyPeerList removed. The id is taken off this set when the player is listed again.
    if (departedSenderIds.count (s) != 0)
    {
        NetLog::write ("Remote chunk dropped sender=" + labelFor (s) + " (left the session)");
        return false;
    }
    if (! isRemoteChunkAcceptable (chunk, reason))
    {
        NetLog::write ("Remote chunk dropped sender=" + labelFor (s) + " (" + reason + ")");
        return false;
    }

    const uint32_t p = chunk.part;
    const uint32_t channels = chunk.channels;
    const uint64_t chunkRate = chunk.sampleRate;
    const double hostRate = sampleRate.load();
    // Without a known host rate the chunk's own rate is used, so nothing is converted.
    const uint64_t localRate = hostRate > 0.0 ? (uint64_t) std::llround (hostRate) : chunkRate;
    const bool convert = localRate != 0 && chunkRate != 0 && localRate != chunkRate;
    const uint64_t frames = chunk.numFrames;
    uint64_t outFrames = frames;
    // 48000 frames at 48000 Hz become 44100 at a host rate of 44100. A chunk with no frames or no
    // samples becomes 0 frames, which also keeps the conversion loop from running with frames - 1
    // wrapped around.
    if (convert)
        outFrames = (frames > 0 && ! chunk.samples.empty())
                        ? std::max<uint64_t> (1, (uint64_t) std::llround ((double) frames * (double) localRate / (double) chunkRate))
                        : 0;

    // Memory budget per sender: the longest loop a take may record at the local rate, plus one chunk.
    {
        const uint64_t budgetFrames = (uint64_t) ((maxLoopSeconds + (double) maxRemoteChunkSeconds) * (double) std::max<uint64_t> (localRate, 1));
        // Without conversion the larger of the held and the claimed amount counts, so understating
        // either does not get round the budget.
        const uint64_t newValues = convert ? outFrames * channels : std::max<uint64_t> (chunk.samples.size(), frames * channels);
        uint64_t keptValues = 0;
        if (remoteLoopsWritable != nullptr)
        {
            const auto it = remoteLoopsWritable->find (s);
            // Only parts that will remain count: a different part count discards the old ones, and
            // part p is about to be replaced.
            if (it != remoteLoopsWritable->end() && it->second.partCount == chunk.partCount)
                for (uint32_t k = 0; k < it->second.partCount; ++k)
                    if (k != p && k < it->second.partAudio.size() && it->second.partAudio[k] != nullptr)
                        keptValues += it->second.partAudio[k]->samples.size();
        }
        if (keptValues + newValues > budgetFrames * maxRemoteChannels)
        {
            NetLog::write ("Remote chunk dropped sender=" + labelFor (s) + " (over the memory budget)");
            return false;
        }
    }

    // One pass over the received audio gives the peaks of its blocks, from which both the chunk's
    // envelope and (at the same rate) the stored part's waveform peaks are read.
    auto received = std::make_shared<RemotePart>();
    // takeSamples points into the same chunk, so chunk.samples is empty after the move. Code below
    // this point must read received->samples instead.
    if (takeSamples != nullptr)
    {
        received->samples = std::move (*takeSamples);
        takeSamples->clear();
    }
    else
    {
        received->samples = chunk.samples;
    }
    received->blockPeaks = computeBlockPeaks (received->samples, channels);

    NetLog::write ("Remote chunk recv sender=" + labelFor (s) + " part=" + juce::String ((int64_t) p));
    // Recorded only after the checks above, so dropped chunks leave no mark in the trackers.
    recordSenderChunk (s, chunk.loopId, p);
    pushChunkLifecycleEvent (ChunkLifecycleEventType::Receive, s, chunk.loopId, 0, (uint16_t) p, (uint16_t) chunk.partCount,
                             (uint16_t) chunk.slot);

    {
        const std::lock_guard<std::mutex> lock (cyclicChunkStatesMutex);
        auto& st = cyclicChunkStates[s];
        // A new loop id restarts only the list of current parts. The known parts and their peaks
        // stay, so the previous take remains visible until its parts are replaced.
        if (st.loopId != chunk.loopId)
        {
            st.loopId = chunk.loopId;
            st.currentChunks.clear();
        }
        st.senderId = s;
        st.chunkCount = chunk.partCount;
        st.chunkPeaks.resize (chunk.partCount);
        if (std::find (st.currentChunks.begin(), st.currentChunks.end(), p) == st.currentChunks.end())
            st.currentChunks.push_back (p);
        if (std::find (st.knownChunks.begin(), st.knownChunks.end(), p) == st.knownChunks.end())
            st.knownChunks.push_back (p);
        // The envelope spans the claimed frames; where fewer samples arrived, its tail is 0.
        if (p < chunk.partCount)
            st.chunkPeaks[p] = envelopeFromBlockPeaks (*received, channels, chunk.numFrames);
    }

    // Fetched anew for each write: once published, the map may be shared with readers and must not
    // be changed in place.
    auto& map = *getRemoteLoopsForWrite();
    auto& rl = map[s];
    rl.senderId = s;
    rl.loopId = chunk.loopId;
    // Only a different part count discards the stored parts; a new loop id alone does not. A later
    // take therefore overwrites the loop part by part, and the per-part vectors keep partCount as
    // their common length.
    if (rl.partCount == 0 || rl.partCount != chunk.partCount)
    {
        rl.partCount = chunk.partCount;
        rl.partAudio.assign (rl.partCount, nullptr);
        rl.partFrames.assign (rl.partCount, 0);
        rl.partPresent.assign (rl.partCount, false);
        rl.partSlots.assign (rl.partCount, 0);
        rl.loopAudio.clear();
    }
    rl.channels = channels;

    if (p < rl.partCount)
    {
        const bool was = rl.partPresent[p];
        // With the debug switch on, a part already present keeps its audio, while the chunk still
        // counts as filed.
        if (! (was && isCyclicDebugNoReplace()))
        {
            std::shared_ptr<RemotePart> part = received;
            uint32_t storedFrames = chunk.numFrames;
            if (convert)
            {
                part = std::make_shared<RemotePart>();
                storedFrames = (uint32_t) outFrames;
                part->samples.assign ((size_t) (outFrames * channels), 0.0f);
                const auto& in = received->samples;
                // Reads past the received samples give silence, since numFrames may claim more
                // than arrived.
                const auto read = [&in] (uint64_t index) { return index < in.size() ? in[(size_t) index] : 0.0f; };
                // From 48000 to 44100 Hz the step is about 1.0884, so output frame 10 lies at
                // 10.884: input frames 10 and 11, with weight 0.884 on the latter.
                const double step = (double) chunkRate / (double) localRate;
                for (uint64_t i = 0; i < outFrames; ++i)
                {
                    const double x = (double) i * step;
                    const uint64_t i0 = (uint64_t) juce::jlimit<double> (0.0, (double) (frames - 1), std::floor (x));
                    // At the last frame both reads coincide, so its value is held instead of
                    // running into the missing next frame.
                    const uint64_t i1 = std::min<uint64_t> (i0 + 1, frames - 1);
                    const float f = (float) (x - (double) i0);
                    for (uint32_t c = 0; c < channels; ++c)
                    {
                        const float a = read (i0 * channels + c);
                        const float b = read (i1 * channels + c);
                        part->samples[(size_t) (i * channels + c)] = a + (b - a) * f;
                    }
                }
                // The received peaks cover blocks at the chunk's rate; the converted samples
                // divide into different blocks and need their own.
                part->blockPeaks = computeBlockPeaks (part->samples, channels);
            }

            // Swaps the pointer rather than the samples, so a snapshot still holding the old part
            // keeps it intact.
            rl.partAudio[p] = std::move (part);
            rl.partFrames[p] = storedFrames;
            rl.partPresent[p] = true;
            rl.partSlots[p] = chunk.slot;
            // Reported when a part first becomes present, not when a later take replaces it.
            if (! was)
                pushChunkLifecycleEvent (ChunkLifecycleEventType::Ready, s, rl.loopId, 0, (uint16_t) p, (uint16_t) rl.partCount,
                                         rl.partSlots[p]);
        }
    }

    // Presence outlives a new loop id, so a loop can count as complete while it mixes parts of two
    // takes.
    bool complete = rl.partCount != 0;
    for (uint32_t k = 0; k < rl.partCount && complete; ++k)
        complete = rl.partPresent[k];

    if (complete)
    {
        uint64_t total = 0;
        // Rebuilt for each chunk filed into a complete loop, so a replaced part is picked up at
        // once. The pieces share the parts' audio; no samples are copied.
        rl.loopAudio.clear();
        for (uint32_t k = 0; k < rl.partCount; ++k)
        {
            total += rl.partFrames[k];
            if (rl.partAudio[k] != nullptr)
            {
                rl.loopAudio.pieces.push_back (rl.partAudio[k]);
                rl.loopAudio.totalValues += rl.partAudio[k]->samples.size();
            }
        }
        total = (uint32_t) total;

        NetLog::write ("Remote loop ready sender=" + labelFor (s));

        std::vector<float> wave (200, 0.0f);
        if (total != 0 && rl.channels != 0)
        {
            const uint64_t ch = rl.channels;
            for (uint64_t k = 0; k < 200; ++k)
            {
                // Dividing before multiplying by the channels keeps the bounds on whole frames.
                // For 96000 stereo frames, k = 1 covers frames 480-959, which are values 960-1919.
                const uint64_t first = k * total / 200 * ch;
                const uint64_t end = (k + 1) * total / 200 * ch;
                float peak = 0.0f;
                uint64_t pieceStart = 0;
                for (const auto& piece : rl.loopAudio.pieces)
                {
                    const uint64_t pieceEnd = pieceStart + piece->samples.size();
                    // first and end count values of the whole loop; they are cut to this piece and
                    // made relative to its start. A point that spans two pieces takes the larger
                    // of their peaks.
                    if (pieceEnd > first && pieceStart < end)
                        peak = std::max (peak, partPeakOverValues (*piece, rl.channels, std::max (first, pieceStart) - pieceStart,
                                                                   std::min (end, pieceEnd) - pieceStart));
                    pieceStart = pieceEnd;
                    if (pieceStart >= end)
                        break;
                }
                wave[(size_t) k] = std::min (peak, 1.0f);
            }
        }
        // The lock is taken only for the swap, not for the computation. There is one waveform for
        // all senders, so the loop completed last is the one shown.
        const std::lock_guard<std::mutex> lock (remoteWaveformMutex);
        remoteWaveform = std::move (wave);
    }
    return true;
}

void OstinaroProcessor::recordSenderChunk (uint32_t id, uint32_t loop, uint32_t part)
{
    if (id == 0)
        return;
    const std::lock_guard<std::mutex> lock (senderTrackersMutex);
    auto& t = senderTrackers[id].parts[part];
    if (loop > t.highestLoopId)
        t.highestLoopId = loop;
    // A loop id already passed is a repeat and changes nothing further.
    if (loop < t.nextLoopId)
        return;
    // Loop ids can arrive out of order; one that is ahead waits here until the gap before it
    // closes.
    if (loop > t.nextLoopId)
    {
        t.pendingLoopIds.insert (loop);
        return;
    }
    t.nextLoopId = loop + 1;
    // Takes up the ids that were waiting: with 3 expected and 4 and 5 pending, the arrival of 3
    // moves nextLoopId to 4 and then on to 6.
    while (t.pendingLoopIds.erase (t.nextLoopId) > 0)
        ++t.nextLoopId;
}

void OstinaroProcessor::resetSenderChunkTracking()
{
    const std::lock_guard<std::mutex> lock (senderTrackersMutex);
    senderTrackers.clear();
}

std::unordered_map<uint32_t, OstinaroProcessor::SenderTracker> OstinaroProcessor::getSenderTrackers() const
{
    // A start received since the last ingest has cleared them already as far as anyone can tell.
    if (senderTrackersResetPending.load())
        return {};
    const std::lock_guard<std::mutex> lock (senderTrackersMutex);
    return senderTrackers;
}

std::unordered_map<uint32_t, OstinaroProcessor::CyclicChunkState> OstinaroProcessor::getRemoteCyclicChunkStates() const
{
    // A clear that is requested but not yet carried out by runRemoteHousekeeping already reads as
    // empty.
    if (remoteViewsClearPending.load())
        return {};
    const std::lock_guard<std::mutex> lock (cyclicChunkStatesMutex);
    return cyclicChunkStates;
}

std::unordered_map<uint32_t, juce::String> OstinaroProcessor::getPeerNames() const
{
    // Returns a copy made under the lock, so the caller can go through it without holding
    // anything.
    const std::lock_guard<std::mutex> lock (peerNamesMutex);
    return peerNames;
}

//==================================================================================================
// Peers

void OstinaroProcessor::processIncomingPeers()
{
    PeerList list;
    // Lists go first because each one replaces the whole name map; a name from a single identity
    // applied earlier would be lost.
    while (netEngine.tryPopPeerList (list))
        applyPeerList (list);

    NetEngine::PeerIdentity peer;
    while (netEngine.tryPopPeerIdentity (peer))
    {
        // An empty nickname is skipped, so it does not erase a name already known.
        if (peer.senderId == 0 || peer.nickname.empty())
            continue;
        const auto name = juce::String::fromUTF8 (peer.nickname.data(), (int) peer.nickname.size());
        const std::lock_guard<std::mutex> lock (peerNamesMutex);
        peerNames[peer.senderId] = name;
    }
}

void OstinaroProcessor::applyPeerList (const PeerList& list)
{
    const uint32_t local = senderId.load();
    std::unordered_set<uint32_t> listed;
    std::unordered_map<uint32_t, juce::String> names;
    for (const auto& [id, nick, clientIdText] : list)
    {
        if (id == 0 || id == local)
            continue;
        listed.insert (id);
        // A listed player without a nickname gets an empty name, for which log lines fall back to
        // the id.
        names[id] = juce::String::fromUTF8 (nick.data(), (int) nick.size());
    }

    // Everyone this player knew of who is no longer listed.
    std::unordered_set<uint32_t> departed;
    // Serves as the erase condition and also notes each erased id in `departed`, so a player known
    // only by a tracker or a loop is found too.
    const auto dropUnlisted = [&] (const auto& entry) {
        if (listed.count (entry.first) != 0)
            return false;
        departed.insert (entry.first);
        return true;
    };
    {
        // The three mutexes are taken in one step, which avoids a deadlock with code that locks
        // them in another order.
        std::scoped_lock lock (senderTrackersMutex, peerNamesMutex, live.remoteSenderVolumeMutex);
        // The old names have to be gone through before the next statement replaces them.
        for (const auto& entry : peerNames)
            if (listed.count (entry.first) == 0)
                departed.insert (entry.first);
        peerNames = std::move (names);
        std::erase_if (senderTrackers, dropUnlisted);
        // A stored volume is dropped for an unlisted id, but does not by itself make that id count
        // as departed.
        std::erase_if (live.remoteSenderVolumes, [&] (const auto& entry) { return listed.count (entry.first) == 0; });
    }

    // A player who is listed again has chunks accepted from now on.
    for (auto id : listed)
        departedSenderIds.erase (id);
    std::erase_if (*getRemoteLoopsForWrite(), dropUnlisted);
    publishRemoteLoopsSnapshot();
    // Comes after the loops are pruned, since that step can still add ids to `departed`.
    departedSenderIds.insert (departed.begin(), departed.end());

    // Their live streams belong to the audio thread, which drops them at its next block.
    for (auto id : departed)
    {
        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        departedSenderFifo.prepareToWrite (1, start1, size1, start2, size2);
        if (size1 + size2 == 0)
        {
            // The queue is full: the flag stands for this id and those after it, which are not
            // queued.
            departedSenderOverflow.store (true);
            break;
        }
        // The one free slot can lie in either run of the ring, depending on where it wraps.
        departedSenderSlots[(size_t) (size1 > 0 ? start1 : start2)] = id;
        // Only after the slot is written, or the reader could take a stale id from it.
        departedSenderFifo.finishedWrite (1);
    }
}
