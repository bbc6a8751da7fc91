// Loop transport: take start, beat clock, record phases, chunk progress and stop.
#include "engine/OstinaroProcessor.h"

#include <cmath>
#include <limits>
#include <new>

//==================================================================================================
int64_t OstinaroProcessor::getMaxLoopSamples() const noexcept
{
    const double rate = sampleRate.load (std::memory_order_relaxed);
    if (! (rate > 0.0) || ! std::isfinite (rate))
        return 0;
    // The loop's length is an int sample count everywhere: never let the cap pass that.
    const double cap = std::min ((double) std::numeric_limits<int>::max() / 2.0, std::floor (rate * maxLoopSeconds));
    return (int64_t) cap;
}

juce::String OstinaroProcessor::getTransportStatusText() const
{
    const double rate = sampleRate.load();
    const double seconds = rate > 0.0 ? (double) refusedLoopSamples.load() / rate : 0.0;
    switch (takeRefusal.load())
    {
        case 1:
            return "Take not started: a loop of " + juce::String (seconds, 1) + " s is longer than the "
                   + juce::String ((int) (maxLoopSeconds / 60.0)) + " minute limit";
        case 2:
            return "Take not started: no memory for a loop of " + juce::String (seconds, 1) + " s";
        default:
            return {};
    }
}

// Makes room for a loop of `length` samples per channel. The store only ever grows, so a take of the same
// or a shorter length needs no memory. It is not cleared here: nothing reads the loop before the record
// phase, which starts on a cleared side, and the side the last phase recorded stays intact for the parts
// still being copied out of it.
bool OstinaroProcessor::prepareLoopBuffers (int64_t length)
{
    if (length < 0 || length > getMaxLoopSamples())
        return false;
    if ((size_t) length > loopStore.capacity() || loopStore.capacity() == 0)
    {
        const PerfScope perf (*this, PerfSection::LoopResize);
        // The sender may be copying ahead out of the storage a growth replaces: it lets go of that phase (a
        // record queued before the storage is retired), and the timer frees the storage only after that.
        if (! localChunkSender.dropPhase() || ! loopStore.reserve ((size_t) length))
            return false;
    }
    return true;
}

void OstinaroProcessor::prepareLoopFor (double tempo, int beats, int bars)
{
    const double rate = sampleRate.load (std::memory_order_relaxed);
    if (! (rate > 0.0) || ! (tempo > 0.0) || ! std::isfinite (tempo))
        return;
    const auto spb = (int64_t) std::llround (60.0 / tempo * rate);
    if (spb <= 0 || spb > std::numeric_limits<int>::max() / 16)
        return;
    const int64_t length = (int64_t) juce::jlimit (1, 16, beats) * spb * (int64_t) juce::jlimit (1, 512, bars);
    if (length <= getMaxLoopSamples())
        loopStore.prepareGrowth ((size_t) length);
}

void OstinaroProcessor::prepareLoopForSettings()
{
    prepareLoopFor (bpm.load(), beatsPerBar.load(), recordBars.load());
}

// Receiving thread, before the audio thread can apply the control: its tempo is snapped with the beats
// per bar in force or with its own, whichever the audio thread will use; room for the longer of the two.
void OstinaroProcessor::prepareLoopForControl (const ControlChunk& control)
{
    if (control.type != (uint8_t) ControlChunkType::Settings)
        return;
    const double current = bpm.load();
    double tempos[] = { current, current };
    if (std::isfinite (control.bpm))
    {
        const double target = juce::jlimit (30.0, 300.0, control.bpm);
        tempos[0] = snapBpmToOpusFrames (target, beatsPerBar.load());
        tempos[1] = snapBpmToOpusFrames (target, juce::jlimit (1, 16, control.beatsPerBar));
    }
    prepareLoopFor (juce::jmin (tempos[0], tempos[1], current), control.beatsPerBar, control.recordBars);
}

void OstinaroProcessor::reclaimAudioThreadLeftovers()
{
    prepareLoopForSettings();
    // Storage a growth replaced is freed once every part copy that may read it has ended.
    loopStore.reclaimRetired ([this] { return localChunkSender.isIdle(); });
    cyclic.refillSpareColourNodes();
    const std::lock_guard<std::mutex> lock (localChunkPeaksMutex);
    takeLocalChunkPeaksClear();
}

//==================================================================================================
void OstinaroProcessor::clearPendingTakeState() noexcept
{
    startRecordPending = false;
    restartBeatClockOnRecord = false;
    countInClickPending = false;
    clearLatencyTail();
}

void OstinaroProcessor::clearLatencyTail() noexcept
{
    latencyTailActive = false;
    latencyTailLength = 0;
    latencyTailPos = 0;
    flushAfterTail = false;
}

void OstinaroProcessor::startNewPhase (Mode newMode)
{
    mode = newMode;
    phaseSamplePos = 0;
    beatIndexInPhase = 0;
}

void OstinaroProcessor::startNextIteration()
{
    ++repeatIteration;
    startNewPhase (Mode::Record);
    startRecordPhase();
}

void OstinaroProcessor::beginTakeIfRequested()
{
    if (! takeRequested.exchange (false))
        return;
    const PerfScope perf (*this, PerfSection::BeginTake);
    releaseHeldRemoteLoops();

    const double rate = sampleRate.load (std::memory_order_relaxed);
    const double tempo = bpm.load (std::memory_order_relaxed);
    const int beats = beatsPerBar.load (std::memory_order_relaxed);
    const int bars = recordBars.load (std::memory_order_relaxed);

    int64_t spb = 0;
    if (rate > 0.0 && tempo > 0.0)
        spb = (int64_t) std::llround (60.0 / tempo * rate);
    // Computed in 64 bits: settings a peer may send (512 bars of 16 beats at 30 BPM) must not wrap.
    const int64_t bar = (int64_t) beats * spb;
    const int64_t length = bar * (int64_t) bars;

    const bool tooLong = spb > std::numeric_limits<int>::max() / 16 || length > getMaxLoopSamples();
    if (tooLong || ! prepareLoopBuffers (length))
    {
        // The take does not start: whatever ran stops and the status says why.
        takeRefusal.store (tooLong ? 1 : 2);
        refusedLoopSamples.store (length);
        startNewPhase (Mode::Idle);
        clearPendingTakeState();
        clickSamplesLeft = 0;
        return;
    }
    takeRefusal.store (0);


    activeBeatsPerBar = beats;
    activeCountInBeats = countInBeats.load (std::memory_order_relaxed);
    samplesPerBeat.store ((int) spb, std::memory_order_relaxed);
    samplesPerBar = (int) bar;
    beatSamplesPerBeat = (int) spb;
    activePlayLoops = playLoops.load (std::memory_order_relaxed);

    loopLenSamples = (int) length;
    loopPlayLenSamples = loopLenSamples;
    loopWritePos = 0;
    loopReadPos = 0;
    loopsPlayed = 0;
    recordStartSample = 0;
    globalSamplePos = 0;
    cyclicBaseSample = 0;
    nextBeatSample = 0;

    chunkSizeSamples = 0;
    chunkCount = 2;
    nextChunkToSend = 0;
    chunkSamplesWritten.assign (2, 0);
    localChunkSent.reset (2);

    repeatIteration = 0;
    resetChunkLifecyclePlayStates();
    clearPendingTakeState();

    beatIndex = 0;
    barIndex = 0;
    beatPhase = 0.0;
    beatInBar = 1;
    // A fill armed to start now in the take before must not keep that take's position.
    song.drums.onBeatClockRestart (globalSamplePos);

    leds.meterResetRequested.store (true);

    startNewPhase (Mode::CountIn);
    countInClickPending = true;
}

void OstinaroProcessor::startRecordPhase()
{
    const PerfScope perf (*this, PerfSection::StartRecord);
    {
        // The phase records into the other side, cleared by a mark: the parts the last phase handed
        // over stay readable.
        const PerfScope clear (*this, PerfSection::LoopClear);
        loopStore.beginRecordSide();
    }
    loopWritePos = 0;
    loopsPlayed = 0;
    beatIndexInPhase = 0;

    recordStartSample = (uint64_t) juce::jmax ((int64_t) 0, globalSamplePos);
    cyclicBaseSample = globalSamplePos;
    nextBeatSample = globalSamplePos;

    if (restartBeatClockOnRecord)
    {
        restartBeatClockOnRecord = false;
        beatIndex = 0;
        barIndex = 0;
        beatPhase = 0.0;
        beatInBar = 1;
        song.drums.onBeatClockRestart (globalSamplePos);
    }

    const int chunkBars = juce::jlimit (1, 4, cyclic.chunkBars.load());
    const int64_t size = juce::jmax ((int64_t) 1, (int64_t) chunkBars * (int64_t) samplesPerBar);
    chunkSizeSamples = (int) juce::jmin (size, (int64_t) std::numeric_limits<int>::max());
    chunkCount = (int) juce::jmax ((int64_t) 1, ((int64_t) loopLenSamples + chunkSizeSamples - 1) / chunkSizeSamples);
    nextChunkToSend = 0;
    // Capacity for the largest count was reserved at prepareToPlay.
    chunkSamplesWritten.assign ((size_t) chunkCount, 0);
    clearLatencyTail();

    localChunkSent.reset ((size_t) chunkCount);

    LocalChunkSender::Phase phase;
    phase.loop = loopStore.view ((size_t) juce::jmax (0, loopLenSamples));
    phase.length = loopLenSamples;
    phase.syncOffset = loopSyncOffsetSamples;
    phase.chunkSize = chunkSizeSamples;
    phase.chunkCount = chunkCount;
    phase.sampleRate = (uint32_t) sampleRate.load (std::memory_order_relaxed);
    localChunkSender.beginPhase (phase);

    if (resetLoopIdPending)
    {
        loopId = 0;
        resetLoopIdPending = false;
    }
    else
    {
        ++loopId;
    }
    loopIdDisplay.store ((int) loopId, std::memory_order_relaxed);
    localLoopId.store (loopId);
    localChunkCount.store ((uint32_t) chunkCount);

    if (senderId.load() == 0)
        senderIdRequested.store (true);
}

//==================================================================================================
void OstinaroProcessor::recomputeTempo()
{
    const double rate = sampleRate.load (std::memory_order_relaxed);
    const double tempo = bpm.load (std::memory_order_relaxed);
    const int spb = (int) std::llround (rate * (60.0 / tempo));
    const int oldSpb = samplesPerBeat.load (std::memory_order_relaxed);

    if (isRunningMode (mode))
    {
        // The samples already elapsed in the beat stay the same.
        if (oldSpb > 0 && spb > 0)
        {
            beatPhase = juce::jmax (0.0, beatPhase * (double) oldSpb / (double) spb);
            while (beatPhase >= 1.0)
                beatPhase -= 1.0;
        }
        samplesPerBeat.store (spb, std::memory_order_relaxed);
        samplesPerBar = activeBeatsPerBar * spb;
        beatSamplesPerBeat = spb;
        return;
    }

    samplesPerBeat.store (spb, std::memory_order_relaxed);
    samplesPerBar = activeBeatsPerBar * spb;
    if (loopLenSamples >= 1)
    {
        const int64_t wanted = (int64_t) recordBars.load (std::memory_order_relaxed) * (int64_t) samplesPerBar;
        loopPlayLenSamples = wanted > 0 ? (int) juce::jmin (wanted, (int64_t) loopLenSamples) : 1;
        loopReadPos = loopReadPos % loopPlayLenSamples;
    }
    else
    {
        loopPlayLenSamples = 0;
    }
    if (beatInBar < 1)
        beatInBar = 1;
    nextBeatSample = (int64_t) recordStartSample + spb;
    beatSamplesPerBeat = spb;
}

void OstinaroProcessor::armBeatClick()
{
    const double rate = sampleRate.load (std::memory_order_relaxed);
    int length = 0;
    if (mode == Mode::CountIn)
    {
        clickFreqHz = 2600.0;
        length = (int) (rate * 0.01);
    }
    else
    {
        clickFreqHz = beatInBar == 1 ? 2600.0 : 2000.0;
        length = (int) (rate * 0.015);
    }
    if (clickEnabled.load (std::memory_order_relaxed))
    {
        clickSamplesLeft = juce::jmax (0, length);
        clickPhase = 0.0;
    }
    else
    {
        clickSamplesLeft = 0;
    }
}

void OstinaroProcessor::advanceBeatClock (double increment, int)
{
    if (increment > 0.0)
        beatPhase += increment;
    while (beatPhase >= 1.0)
    {
        beatPhase -= 1.0;
        const int b = juce::jmax (1, activeBeatsPerBar);
        ++beatIndex;
        if (beatIndex >= b)
        {
            beatIndex = 0;
            ++barIndex;
            const int64_t bars = samplesPerBar < 1 ? 1 : juce::jmax ((int64_t) 1, (int64_t) loopLenSamples / samplesPerBar);
            if (barIndex >= bars)
                barIndex = 0;
        }
        // The arrangement and drum-fill hooks of this beat already ran when the block's drums were rendered.
        beatInBar = (int) beatIndex + 1;
        beatIndexInPhase = (int) (barIndex * b + beatIndex);
        armBeatClick();
    }
}

//==================================================================================================
void OstinaroProcessor::onChunkSampleWritten (int position)
{
    if (chunkSizeSamples < 1 || chunkCount < 1 || loopLenSamples < 1 || position < 0 || position >= loopLenSamples
        || (int) chunkSamplesWritten.size() != chunkCount || isCyclicDebugSkipChunkProgress())
        return;

    const int64_t size = chunkSizeSamples;
    const int c = (int) juce::jmin ((int64_t) chunkCount - 1, (int64_t) position / size);
    const int64_t start = (int64_t) c * size;
    const int64_t end = juce::jmin ((int64_t) loopLenSamples, start + size);
    if (end <= start)
        return;
    if (chunkSamplesWritten[(size_t) c] < end - start)
        ++chunkSamplesWritten[(size_t) c];

    // With a loop-sync offset the loop's end is written twice: first with the input that arrived at the
    // start of the phase, then by the latency tail. Chunks in that region wait for the tail, so the
    // other players receive what this player hears.
    int64_t heldFrom = loopLenSamples;
    if (latencyTailActive)
        heldFrom = (int64_t) loopLenSamples - latencyTailLength;
    else if (mode == Mode::Record && activePlayLoops > 0 && loopSyncOffsetSamples >= 1)
        heldFrom = (int64_t) loopLenSamples - juce::jmin (loopSyncOffsetSamples, loopLenSamples);

    while (nextChunkToSend < chunkCount)
    {
        const int k = nextChunkToSend;
        const int64_t kStart = (int64_t) k * size;
        const int64_t length = juce::jmin ((int64_t) loopLenSamples, kStart + size) - kStart;
        if (length >= 1)
        {
            if (chunkSamplesWritten[(size_t) k] < length || kStart + length > heldFrom)
                break;
            if (! isCyclicDebugSkipChunkSend())
                sendChunkFromLoop ((int) kStart, (int) length, (uint32_t) k, (uint32_t) chunkCount, 0);
            localChunkSent.markSent ((size_t) k);
        }
        nextChunkToSend = k + 1;
    }
}

void OstinaroProcessor::flushPendingLocalChunks()
{
    if (chunkSizeSamples < 1 || chunkCount < 1 || nextChunkToSend >= chunkCount)
        return;
    const int64_t size = chunkSizeSamples;
    for (int k = nextChunkToSend; k < chunkCount; ++k)
    {
        const int64_t start = (int64_t) k * size;
        const int64_t end = juce::jmin ((int64_t) loopLenSamples, start + size);
        if (end > start && ! isCyclicDebugSkipChunkSend())
        {
            sendChunkFromLoop ((int) start, (int) (end - start), (uint32_t) k, (uint32_t) chunkCount, 0);
            localChunkSent.markSent ((size_t) k);
        }
        nextChunkToSend = k + 1;
    }
}

//==================================================================================================
void OstinaroProcessor::stopAll()
{
    // The transport belongs to the audio thread: it carries the stop out at the start of its next block.
    stopRequested.store (true);
    // A live stream that runs while stopped keeps going; otherwise the streams and the frame are dropped.
    if (! isLiveSendOnStopActive())
        requestLiveMonitorReset();
}

void OstinaroProcessor::applyStopNow()
{
    startNewPhase (Mode::Idle);
    displayMode.store ((int) Mode::Idle, std::memory_order_relaxed);
    nextBeatSample = 0;
    beatPhase = 0.0;
    loopWritePos = 0;
    loopReadPos = 0;
    loopsPlayed = 0;
    clickPhase = 0.0;
    clickSamplesLeft = 0;
    takeRequested.store (false);
    repeatIteration = 0;
    resetLoopIdPending = true;
    loopId = 0; // shown as 0 until the next take, which is numbered 0 too
    // A record start or a latency tail still pending from the stopped take must not run on.
    clearPendingTakeState();

    cyclic.applyDesiredChunkBars();
    stopRemotePlayback();
    clearChunkLifecycleDebugState();

    displayBeat.store (0, std::memory_order_relaxed);
    displayBar.store (0, std::memory_order_relaxed);
    displayActive.store (false, std::memory_order_relaxed);
    loopIdDisplay.store (0, std::memory_order_relaxed);
    localLoopId.store (0);
    localChunkCount.store (0);

    localChunkSent.reset (0);
    // Freeing the envelopes is left to the next holder of their mutex off this thread.
    localChunkPeaksClearPending.store (true);
}

void OstinaroProcessor::takeLocalChunkPeaksClear()
{
    if (localChunkPeaksClearPending.exchange (false))
        localChunkPeaks.clear();
}

//==================================================================================================
void OstinaroProcessor::prepareTransport (double newSampleRate, int maximumBlockSize)
{
    const int block = juce::jmax (1, maximumBlockSize);
    preparedBlockSize = block;

    // The audio thread is stopped: once the sender has let go of the phase it followed and copied the parts
    // already handed over, no copy can read the storage a growth of the loop replaced.
    localChunkSender.forgetPhase();
    loopStore.freeRetired();

    activeBeatsPerBar = beatsPerBar.load();
    activeCountInBeats = countInBeats.load();
    const double tempo = bpm.load();
    const int spb = newSampleRate > 0.0 ? (int) std::llround (60.0 / tempo * newSampleRate) : 0;
    samplesPerBeat.store (spb);
    samplesPerBar = activeBeatsPerBar * spb;
    beatSamplesPerBeat = spb;
    beatIndex = 0;
    barIndex = 0;
    beatPhase = 0.0;
    beatInBar = 1;
    beatIndexInPhase = 0;
    nextBeatSample = 0;
    phaseSamplePos = 0;
    globalSamplePos = 0;
    repeatIteration = 0;
    clearPendingTakeState();

    // The loop for the song length, held to the loop cap (a longer loop waits for a take that fits).
    const int64_t length = (int64_t) samplesPerBar * (int64_t) juce::jmax (1, cyclic.songBars.load());
    loopLenSamples = (length <= getMaxLoopSamples() && prepareLoopBuffers (length)) ? (int) length : 0;
    loopStore.clear();
    loopPlayLenSamples = loopLenSamples;
    loopWritePos = 0;
    loopReadPos = 0;
    loopsPlayed = 0;

    startNewPhase (Mode::Idle);
    displayMode.store ((int) Mode::Idle);
    recordStartSample = 0;
    clickPhase = 0.0;
    clickSamplesLeft = 0;
    tapClickSamplesLeft = 0;
    takeRequested.store (false);
    stopRequested.store (false);

    // The largest chunk count a take can reach: the loop cap in the shortest chunk, one bar of one
    // beat at 300 BPM. Reserved here so that starting a record phase needs no memory.
    const size_t maxChunks = (size_t) juce::jmax (2.0, maxLoopSeconds / 0.2 + 2.0);
    chunkSizeSamples = 0;
    chunkCount = 2;
    nextChunkToSend = 0;
    chunkSamplesWritten.reserve (maxChunks);
    chunkSamplesWritten.assign (2, 0);
    localChunkSent.allocate (maxChunks);
    localChunkSent.reset (2);
    {
        const std::lock_guard<std::mutex> lock (localChunkPeaksMutex);
        localChunkPeaks.reserve (maxChunks);
        localChunkPeaksClearPending.store (false);
        localChunkPeaks.clear();
        localChunkPeaks.resize (2);
    }

    const int channels = juce::jmax (2, juce::jmax (getTotalNumInputChannels(), getTotalNumOutputChannels()));
    monitorBus.setSize (channels, block);
    loopRecordBus.setSize (channels, block);
    liveSendBus.setSize (channels, block);
    monitorBus.clear();
    loopRecordBus.clear();
    liveSendBus.clear();

    prepareMidiQueues();
    for (auto* m : { &emptyMidi, &sliceMidi })
        m->ensureSize (2048);

    // The longest output delay plus one block: neither a delay change nor a smaller block needs memory.
    outputDelayChannels = channels;
    outputDelayRingLength = newSampleRate > 1000.0 ? (int) std::llround (newSampleRate * 2.0) + block + 1 : 0;
    outputDelayRings.assign ((size_t) channels, std::vector<float> ((size_t) outputDelayRingLength, 0.0f));
    outputDelayWritePos = 0;
    outputDelayActive = 0;
}
