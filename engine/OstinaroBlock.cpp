// The host's audio callback: every block's work in its fixed order, the clicks, the output sync delay
// and the block-end transport snapshot.
#include "engine/OstinaroProcessor.h"
#include "midi/MidiDeviceRouting.h"
#include "midi/MidiRawMessage.h"
#include "net/StudioBridgePublisher.h"

#include <cmath>

namespace
{
// The largest absolute sample of the block's input channels (0 when it has none).
float inputBlockPeak (const juce::AudioBuffer<float>& buffer, int inputChannels) noexcept
{
    const int channels = juce::jmin (buffer.getNumChannels(), inputChannels);
    float peak = 0.0f;
    for (int c = 0; c < channels; ++c)
        peak = juce::jmax (peak, buffer.getMagnitude (c, 0, buffer.getNumSamples()));
    return peak;
}

// How much of the held input peak survives one block: the meter falls smoothly after a transient.
constexpr float inputLevelDecayPerBlock = 0.92f;
} // namespace

int64_t OstinaroProcessor::watchdogNow() const
{
    return watchdogClock ? watchdogClock() : juce::Time::getHighResolutionTicks();
}

//==================================================================================================
thread_local bool OstinaroProcessor::insideAudioBlock = false;

void OstinaroProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    // Setters called from inside the block (received settings) leave their memory work to other threads.
    const juce::ScopedValueSetter<bool> inBlock (insideAudioBlock, true);
    watchdogTick.store (watchdogNow());

    const int numSamples = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();

    // The buses and rings were sized for the prepared block size. A host that sends more at once is
    // served in slices of that size (referring to the host's memory), so nothing is allocated here.
    if (preparedBlockSize > 0 && numSamples > preparedBlockSize && numChannels <= 32)
    {
        for (int start = 0; start < numSamples; start += preparedBlockSize)
        {
            const int n = juce::jmin (preparedBlockSize, numSamples - start);
            juce::AudioBuffer<float> slice (buffer.getArrayOfWritePointers(), numChannels, start, n);
            if (start == 0)
            {
                processSlice (slice, midi);
            }
            else
            {
                sliceMidi.clear();
                processSlice (slice, sliceMidi);
                MidiRawMessage::appendEvents (midi, sliceMidi, 0, -1, start);
            }
        }
        return;
    }
    processSlice (buffer, midi);
}

void OstinaroProcessor::processSlice (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const int numSamples = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();
    const double rate = sampleRate.load (std::memory_order_relaxed);
    const bool busesReady = numSamples <= preparedBlockSize && loopRecordBus.getNumChannels() > 0;

    // The input meter, before anything touches the input.
    inputLevel.store (juce::jmax (inputLevel.load (std::memory_order_relaxed) * inputLevelDecayPerBlock,
                                  inputBlockPeak (buffer, getTotalNumInputChannels())),
                      std::memory_order_relaxed);
    beginDiagnosticsBlock (buffer);

    // A stop asked for on the message thread.
    if (stopRequested.exchange (false))
        applyStopNow();

    handleDepartedSenders();

    // Device MIDI drives the bindings; host MIDI input is not used.
    takeExternalMidi (blockExternalMidi);
    midi.clear();
    blockMergedMidi.clear();
    for (auto& entry : blockExternalMidi)
    {
        handleMidiInput (entry.buffer, entry.deviceId);
        if (numSamples > 0)
            MidiRawMessage::appendEvents (blockMergedMidi, entry.buffer, 0, numSamples);
    }
    midiRouting->returnBlockEntries (blockExternalMidi);
    // Playable MIDI: a split change's all-notes-off burst first, then the routers' rack MIDI while device
    // routing is on, else what the dispatch left.
    takeRackMidi (blockRackMidi, blockBurstMidi);
    const bool deviceRouting = anySplitDevice.load();
    // Appended, not added event by event: every queued event sits at position 0, where addEvent would scan
    // the whole buffer each time.
    blockProcessingMidi.clear();
    MidiRawMessage::appendEvents (blockProcessingMidi, blockBurstMidi);
    MidiRawMessage::appendEvents (blockProcessingMidi, deviceRouting ? blockRackMidi : blockMergedMidi);
    if (isIgnoreAftertouchEnabled() && ! blockProcessingMidi.isEmpty())
        filterAftertouchFromBuffer (blockProcessingMidi);
    if (deviceRouting && ! blockProcessingMidi.isEmpty())
        applyMidiModifiersToBuffer (blockProcessingMidi);
    updateStuckNoteTracking (blockProcessingMidi);
    // Without device routing the global split runs switched off with the linear curve, which leaves every
    // message as it is: it is not run, so the block needs no memory for it.
    appendLedMessages (midi, numSamples);

    // Tempo change.
    if (bpmChanged.exchange (false) && rate > 0.0)
        recomputeTempo();

    // Record start after the count-in, always at a block boundary.
    if (startRecordPending)
    {
        startRecordPending = false;
        startNewPhase (Mode::Record);
        startRecordPhase();
    }

    if (countInClickPending)
    {
        countInClickPending = false;
        if (clickEnabled.load (std::memory_order_relaxed))
        {
            clickSamplesLeft = (int) (rate * 0.01);
            clickPhase = 0.0;
            clickFreqHz = 2600.0;
        }
    }

    if (tapClickRequests.exchange (0) > 0 && rate > 0.0)
    {
        tapClickSamplesLeft = (int) std::llround (rate * 0.015);
        tapClickPhase = 0.0;
    }

    // A tap-tempo start is announced one beat after the last tap while the transport stands still.
    if (! isRunningMode ((Mode) displayMode.load (std::memory_order_relaxed)))
    {
        int pending = pendingStartSamples.load();
        if (pending > 0)
        {
            const int left = pending - numSamples;
            if (pendingStartSamples.compare_exchange_strong (pending, juce::jmax (0, left)) && left <= 0)
                sendStartControlFromBlock();
        }
    }

    {
        const PerfScope perf (*this, PerfSection::ProcessControls);
        processIncomingControls();
    }
    beginTakeIfRequested();

    loopIdDisplay.store ((int) loopId, std::memory_order_relaxed);

    const int spb = samplesPerBeat.load (std::memory_order_relaxed);

    // Drums play hosted instruments through the strips; they never reach the host's MIDI output. The
    // arrangement and fill hooks of this block's beats run here too (song/OstinaroDrums.cpp).
    {
        const PerfScope perf (*this, PerfSection::DrumRender);
        renderDrumsForBlock (blockProcessingMidi, numSamples);
    }

    // Hosted plug-ins: the audio thread never waits for the rack mutex; when the message thread holds
    // it (a rack being changed or prepared by the host) the racks sit this block out.
    bool stripsFedLive = false;
    {
        std::unique_lock<std::mutex> rackLock (hostRacks.rackMutex, std::try_to_lock);
        if (rackLock.owns_lock())
        {
            juce::AudioPlayHead::PositionInfo position;
            const int numerator = juce::jmax (1, activeBeatsPerBar);
            position.setTimeSignature (juce::AudioPlayHead::TimeSignature { numerator, 4 });
            position.setBpm (bpm.load (std::memory_order_relaxed));
            position.setTimeInSamples (globalSamplePos);
            position.setTimeInSeconds (rate > 0.0 ? (double) globalSamplePos / rate : 0.0);
            const double ppq = spb > 0 ? (double) globalSamplePos / (double) spb : 0.0;
            position.setPpqPosition (ppq);
            position.setPpqPositionOfLastBarStart (std::floor (ppq / numerator) * numerator);
            if (loopLenSamples > 0 && spb > 0)
                position.setLoopPoints (juce::AudioPlayHead::LoopPoints { 0.0, (double) loopLenSamples / (double) spb });
            position.setIsPlaying (isRunningMode (mode));
            position.setIsRecording (mode == Mode::Record);
            position.setIsLooping (mode == Mode::Playback);
            hostRacks.masterRack.setTransportPosition (position);
            for (auto& rack : hostRacks.stripRacks)
                rack.setTransportPosition (position);
        }

        // The input reaches the buses only through the strips.
        const PerfScope perf (*this, busesReady ? (int) PerfSection::ProcessMixer : -1);
        if (busesReady)
            stripsFedLive = processMixerStrips (buffer, blockProcessingMidi, monitorBus, loopRecordBus, liveSendBus,
                                                rackLock.owns_lock());
    }

    juce::AudioBuffer<float> monitorSlice (monitorBus.getArrayOfWritePointers(), busesReady ? monitorBus.getNumChannels() : 0,
                                           0, busesReady ? numSamples : 0);
    if (busesReady)
        processMonitorEqMeasurement (buffer, monitorSlice);

    // From here on the host buffer is the output, built from silence.
    buffer.clear();

    {
        // The loop-sync offset applies only while some strip records in sync with the loop.
        bool syncedLoop = false;
        for (int s = 0; s < getMixerStripCount(); ++s)
            syncedLoop = syncedLoop || (mixerStrips[(size_t) s].sendLoop.load (std::memory_order_relaxed)
                                        && ! mixerStrips[(size_t) s].liveWhilePlaying.load (std::memory_order_relaxed));
        loopSyncOffsetSamples = rate > 0.0 && syncedLoop ? (int) std::llround ((double) getLoopSyncOffsetMs() * rate / 1000.0) : 0;
    }
    const bool liveSendOn = computeLiveSendActive (stripsFedLive);
    {
        const PerfScope perf (*this, PerfSection::ProcessLiveChunks);
        processIncomingLiveChunks (true);
    }
    copySenderVolumesForBlock();
    prepareLoopSyncTapCheckForBlock (numSamples);

    float* out0 = numChannels >= 1 ? buffer.getWritePointer (0) : nullptr;
    float* out1 = numChannels >= 2 ? buffer.getWritePointer (1) : nullptr;
    const float* rec0 = busesReady ? loopRecordBus.getReadPointer (0) : nullptr;
    const float* rec1 = busesReady && numChannels >= 2 && loopRecordBus.getNumChannels() >= 2 ? loopRecordBus.getReadPointer (1) : nullptr;

    const int playLength = loopPlayLenSamples >= 1 ? loopPlayLenSamples : loopLenSamples;
    const double increment = spb > 0 ? 1.0 / (double) spb : 0.0;
    const float fullClick = (float) (int) (rate * 0.015);
    const float clickGain = clickVolume.load (std::memory_order_relaxed) * 0.25f;
    const double clickStep = rate > 0.0 ? 2.0 * juce::MathConstants<double>::pi / rate : 0.0;
    const double tapStep = rate > 0.0 ? 12566.370614359172 / rate : 0.0;

    prepareRemoteMixForBlock();

    const auto mixSaturated = [&] (int i, float s) {
        if (out0 != nullptr)
            out0[i] = std::tanh (out0[i] + s);
        if (out1 != nullptr)
            out1[i] = std::tanh (out1[i] + s);
    };

    for (int i = 0; i < numSamples; ++i)
    {
        // A click in progress stops the moment the click is switched off.
        const bool clickOn = clickEnabled.load (std::memory_order_relaxed);
        if (! clickOn && clickWasEnabled)
        {
            clickSamplesLeft = 0;
            clickPhase = 0.0;
        }
        clickWasEnabled = clickOn;

        if (isRunningMode (mode))
            advanceBeatClock (increment, 0);

        const float inL = rec0 != nullptr ? rec0[i] : 0.0f;
        const float inR = rec1 != nullptr ? rec1[i] : inL;

        // Latency tail: the input that arrives after the record phase rewrites the loop's end.
        if (latencyTailActive && latencyTailPos < latencyTailLength && loopLenSamples >= 1)
        {
            const int idx = loopLenSamples - latencyTailLength + latencyTailPos;
            if (idx >= 0 && idx < loopLenSamples)
            {
                loopStore.write ((size_t) idx, inL, inR);
                if (! isCyclicDebugSkipRecordWrite())
                    onChunkSampleWritten (idx);
            }
            if (++latencyTailPos >= latencyTailLength)
            {
                latencyTailActive = false;
                latencyTailLength = 0;
                latencyTailPos = 0;
                if (flushAfterTail)
                {
                    flushAfterTail = false;
                    if (! isCyclicDebugSkipChunkProgress())
                        flushPendingLocalChunks();
                }
            }
        }

        switch (mode)
        {
            case Mode::Playback:
                if (playLength > 0)
                {
                    const int p = juce::jlimit (0, juce::jmax (0, loopLenSamples - 1), loopReadPos);
                    if (out0 != nullptr)
                        out0[i] = std::tanh (loopStore.left ((size_t) p) + out0[i]);
                    if (out1 != nullptr)
                        out1[i] = std::tanh (loopStore.right ((size_t) p) + out1[i]);
                    loopReadPos = p + 1;
                    if (loopReadPos >= playLength)
                    {
                        loopReadPos = 0;
                        ++loopsPlayed;
                        if (activePlayLoops > 0 && loopsPlayed >= activePlayLoops)
                        {
                            holdRemoteLoopsSnapshot();
                            startNextIteration();
                        }
                    }
                }
                break;

            case Mode::Record:
                if (loopWritePos < loopLenSamples && ! isCyclicDebugSkipRecordWrite())
                {
                    int64_t idx = (int64_t) loopWritePos - loopSyncOffsetSamples;
                    if (idx < 0 || idx >= loopLenSamples)
                    {
                        idx %= loopLenSamples;
                        if (idx < 0)
                            idx += loopLenSamples;
                    }
                    loopStore.write ((size_t) idx, inL, inR);
                    onChunkSampleWritten ((int) idx);
                    ++loopWritePos;
                }
                if (phaseSamplePos >= loopLenSamples)
                {
                    releaseHeldRemoteLoops();
                    const bool continuous = activePlayLoops == 0;
                    if (loopLenSamples >= 1 && loopSyncOffsetSamples >= 1 && ! continuous)
                    {
                        latencyTailActive = true;
                        latencyTailLength = juce::jmin (loopSyncOffsetSamples, loopLenSamples);
                        latencyTailPos = 0;
                        flushAfterTail = true;
                    }
                    else if (! isCyclicDebugSkipChunkProgress())
                    {
                        flushPendingLocalChunks();
                    }
                    if (continuous)
                    {
                        ++repeatIteration;
                        startNewPhase (Mode::Record);
                        startRecordPhase();
                    }
                    else
                    {
                        startNewPhase (Mode::Playback);
                        nextBeatSample = globalSamplePos;
                        loopReadPos = 0;
                        loopsPlayed = 0;
                    }
                }
                break;

            case Mode::CountIn:
                if (! startRecordPending && phaseSamplePos >= (int64_t) activeCountInBeats * spb)
                {
                    restartBeatClockOnRecord = true;
                    startRecordPending = true;
                }
                break;

            case Mode::Idle:
            case Mode::Done:
                break;
        }

        mixRemoteLoopsSample (out0, out1, i);

        if (clickOn && clickSamplesLeft > 0)
        {
            const float level = (float) clickSamplesLeft / fullClick * clickGain;
            mixSaturated (i, std::sin ((float) clickPhase) * level);
            clickPhase += clickFreqHz * clickStep;
            --clickSamplesLeft;
        }

        if (tapClickSamplesLeft > 0)
        {
            const float level = (float) tapClickSamplesLeft / fullClick * clickGain;
            mixSaturated (i, std::sin ((float) tapClickPhase) * level);
            tapClickPhase += tapStep;
            --tapClickSamplesLeft;
        }

        processLoopSyncSample (out0, out1, i);

        ++phaseSamplePos;
        ++globalSamplePos;
    }
    // The chunk sender copies and codes what this block recorded while the next ones record.
    if (mode == Mode::Record)
        localChunkSender.publishProgress (loopWritePos, loopSyncOffsetSamples);
    finishLoopSyncCalibrationBlock (numSamples);

    // The monitor bus (after the monitor equaliser) and the live streams join unsaturated.
    if (busesReady)
    {
        applyMonitorEq (monitorSlice);
        for (int ch = 0; ch < juce::jmin (numChannels, monitorBus.getNumChannels()); ++ch)
            buffer.addFrom (ch, 0, monitorBus, ch, 0, numSamples);
    }
    mixLiveMonitorOutput (out0, out1, numSamples, numChannels, getBlockSenderVolumes(), true);

    {
        std::unique_lock<std::mutex> rackLock (hostRacks.rackMutex, std::try_to_lock);
        if (rackLock.owns_lock() && hostRacks.masterRack.isEnabled() && numChannels > 0 && numSamples > 0)
        {
            emptyMidi.clear();
            hostRacks.masterRack.processBlock (buffer, emptyMidi);
            if (busesReady)
            {
                juce::AudioBuffer<float> live (liveSendBus.getArrayOfWritePointers(), liveSendBus.getNumChannels(), 0, numSamples);
                hostRacks.masterRack.processBlock (live, emptyMidi);
            }
        }
    }

    // The bridge hears the program mix after the master rack and before the output sync delay.
    if (bridgePublisher != nullptr && isStudioBridgeEnabled())
        bridgePublisher->pushProgramMix (numChannels > 0 ? buffer.getReadPointer (0) : nullptr,
                                         numChannels > 1 ? buffer.getReadPointer (1) : nullptr, numSamples,
                                         (uint64_t) juce::jmax<int64_t> (0, globalSamplePos - numSamples));

    // The live send hears the master rack but not the output sync delay.
    if (busesReady)
        processLiveMonitorSend (liveSendBus.getReadPointer (0), numChannels >= 2 ? liveSendBus.getReadPointer (1) : nullptr,
                                numSamples, numChannels, liveSendOn);
    else
        processLiveMonitorSend (nullptr, nullptr, 0, 0, false);

    applyOutputSyncDelay (buffer);
    writeBlockEndSnapshot();
    writeTimingDebugSnapshot();
}

//==================================================================================================
void OstinaroProcessor::writeBlockEndSnapshot()
{
    constexpr auto relaxed = std::memory_order_relaxed;
    const int spb = samplesPerBeat.load (relaxed);
    displayMode.store ((int) mode, relaxed);
    displayBlockBeatsPerBar.store (activeBeatsPerBar, relaxed);
    displayBeatPhase.store (beatPhase, relaxed);
    displaySamplesPerBeat.store (spb, relaxed);
    samplePosition.store (globalSamplePos, relaxed);
    {
        const int64_t elapsedBeats = (int64_t) juce::jmax (1, activeBeatsPerBar) * barIndex + beatIndex;
        beatOriginSample.store (globalSamplePos - std::llround ((double) spb * ((double) elapsedBeats + beatPhase)), relaxed);
    }

    if (! isRunningMode (mode))
    {
        displayActive.store (false, relaxed);
        displayBeat.store (0, relaxed);
        displayBar.store (0, relaxed);
        displayBeatsPerBar.store (juce::jmax (1, activeBeatsPerBar), relaxed);
        displayRecordBars.store (recordBars.load (relaxed), relaxed);
        displayPlaybackCounting.store (false, relaxed);
        displayTotalBars.store (0, relaxed);
        displayPlayLoops.store (activePlayLoops, relaxed);
        return;
    }

    const int b = juce::jmax (1, activeBeatsPerBar);
    const int r = juce::jmax (1, recordBars.load (relaxed));
    int beat = 0, bar = 0;
    if (mode == Mode::CountIn)
        beat = spb > 0 ? (int) ((phaseSamplePos / spb) % b) : 0;
    else
    {
        beat = (int) beatIndex;
        bar = (int) barIndex + 1;
    }
    displayBeat.store (beat + 1, relaxed);
    displayBar.store (bar, relaxed);
    displayActive.store (true, relaxed);
    displayBeatsPerBar.store (b, relaxed);
    displayRecordBars.store (r, relaxed);
    displayPlayLoops.store (activePlayLoops, relaxed);
    if (mode == Mode::Playback)
    {
        displayPlaybackCounting.store (activePlayLoops > 0, relaxed);
        displayTotalBars.store (activePlayLoops > 0 ? juce::jmax (1, bar) + r * loopsPlayed - 1 : 0, relaxed);
    }
    else
    {
        displayPlaybackCounting.store (false, relaxed);
        displayTotalBars.store (0, relaxed);
    }
}

//==================================================================================================
void OstinaroProcessor::applyOutputSyncDelay (juce::AudioBuffer<float>& buffer)
{
    const int numSamples = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();
    const int ms = getOutputSyncDelayMs();
    const double rate = sampleRate.load (std::memory_order_relaxed);
    if (numSamples < 1 || numChannels < 1 || ms < 1 || rate <= 1000.0 || outputDelayRingLength < 2)
    {
        outputDelayActive = 0;
        return;
    }

    const int delay = (int) juce::jlimit ((int64_t) 1, (int64_t) outputDelayRingLength - 1,
                                          (int64_t) std::llround (rate * (double) juce::jmin (ms, 2000) / 1000.0));
    if (delay != outputDelayActive)
    {
        // Switched on or changed: start from silence. Reading the old ring at the new distance would replay
        // stale audio out of order; the first `delay` samples after the change are silent instead.
        for (auto& ring : outputDelayRings)
            std::fill (ring.begin(), ring.end(), 0.0f);
        outputDelayWritePos = 0;
        outputDelayActive = delay;
    }

    const int ringLength = outputDelayRingLength;
    const int channels = juce::jmin (numChannels, outputDelayChannels);
    int w = outputDelayWritePos;
    for (int i = 0; i < numSamples; ++i)
    {
        int r = w - delay;
        if (r < 0)
            r += ringLength;
        for (int c = 0; c < channels; ++c)
        {
            float* data = buffer.getWritePointer (c);
            auto& ring = outputDelayRings[(size_t) c];
            ring[(size_t) w] = data[i];
            data[i] = ring[(size_t) r];
        }
        if (++w >= ringLength)
            w = 0;
    }
    outputDelayWritePos = w;
    // Channels beyond the prepared layout carry no delayed signal.
    for (int c = channels; c < numChannels; ++c)
        buffer.clear (c, 0, numSamples);
}

OstinaroProcessor::TransportDisplay OstinaroProcessor::getTransportDisplay() const
{
    constexpr auto relaxed = std::memory_order_relaxed;
    TransportDisplay d;
    d.beat = displayBeat.load (relaxed);
    d.bar = displayBar.load (relaxed);
    d.active = displayActive.load (relaxed);
    d.beatFraction = (float) displayBeatPhase.load (relaxed);
    d.beatsPerBar = juce::jmax (1, displayBlockBeatsPerBar.load (relaxed));

    const int delayMs = displaySyncDelayMs.load (relaxed);
    if (delayMs == 0 || ! d.active)
        return d;

    const int ms = juce::jlimit (-2000, 2000, delayMs);
    const double rateNow = sampleRate.load (relaxed);
    const double rate = rateNow > 1000.0 ? rateNow : 48000.0;
    const double shift = (double) ms * 0.001 * rate / (double) juce::jmax (1, displaySamplesPerBeat.load (relaxed));
    const int beatsInBar = d.beatsPerBar;

    if (d.bar < 1 || (Mode) displayMode.load (relaxed) == Mode::CountIn)
    {
        double x = std::fmod ((double) d.beatFraction + (double) (juce::jmax (1, d.beat) - 1) - shift, (double) beatsInBar);
        if (x < 0.0)
            x += beatsInBar;
        const int k = juce::jlimit (0, beatsInBar - 1, (int) std::floor (x));
        d.beat = k + 1;
        d.bar = 0;
        d.beatFraction = (float) (x - k);
        return d;
    }

    const int total = juce::jmax (1, displayRecordBars.load (relaxed)) * beatsInBar;
    double x = std::fmod ((double) d.beatFraction + (double) (d.bar - 1) * beatsInBar + (double) (juce::jmax (1, d.beat) - 1) - shift,
                          (double) total);
    if (x < 0.0)
        x += total;
    const int k = juce::jlimit (0, total - 1, (int) std::floor (x));
    d.bar = k / beatsInBar + 1;
    d.beat = k % beatsInBar + 1;
    d.beatFraction = (float) (x - k);
    return d;
}

juce::String OstinaroProcessor::getPlayModeLabel() const
{
    switch (displayMode.load (std::memory_order_relaxed))
    {
        case 0: return "Idle";
        case 1: return "Count-In";
        case 2: return "Record";
        case 3: return "Playback";
        case 4: return "Done";
        default: return {};
    }
}
