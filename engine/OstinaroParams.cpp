// Transport settings, click settings and tap tempo.
#include "engine/OstinaroProcessor.h"
#include "midi/MidiControlState.h"

#include <cmath>

namespace
{
constexpr double minBpm = 30.0;
constexpr double maxBpm = 300.0;
constexpr double tapSeriesGapSeconds = 2.0;
} // namespace

//==================================================================================================
double OstinaroProcessor::snapBpmToOpusFrames (double requested, int beats) noexcept
{
    // A peer may send anything; a tempo that is not a number keeps the slowest allowed value here and
    // is rejected by setBpm before it gets this far.
    const double target = std::isfinite (requested) ? juce::jlimit (minBpm, maxBpm, requested) : minBpm;
    const int n = beats < 2 ? 1 : beats;
    // One bar of n beats at B / k BPM lasts k / 50 s: k whole 20 ms frames.
    const double b = (double) n * 3000.0;
    const int64_t kMin = std::max<int64_t> (1, (int64_t) std::ceil (b / maxBpm));
    const int64_t kMax = std::max<int64_t> (kMin, (int64_t) std::floor (b / minBpm));

    double best = b / (double) kMin;
    double bestDistance = std::abs (best - target);
    for (int64_t k = kMin + 1; k <= kMax; ++k)
    {
        const double candidate = b / (double) k;
        const double distance = std::abs (candidate - target);
        if (distance < bestDistance) // on a tie the faster tempo stays
        {
            best = candidate;
            bestDistance = distance;
        }
    }
    return juce::jlimit (minBpm, maxBpm, best);
}

void OstinaroProcessor::setBpm (double newBpm)
{
    // A tempo that is not finite (a corrupt or hostile settings control) is ignored.
    if (! std::isfinite (newBpm))
        return;

    const double target = juce::jlimit (minBpm, maxBpm, newBpm);
    const double result = snapBpmToOpusFrames (target, beatsPerBar.load (std::memory_order_relaxed));
    bpmOpusSnapped.store (std::abs (result - target) > 1e-9, std::memory_order_relaxed);

    if (std::abs (bpm.load (std::memory_order_relaxed) - result) < 1e-9)
        return;
    bpm.store (result, std::memory_order_relaxed);
    bpmChanged.store (true);
    if (! insideAudioBlock)
        prepareLoopForSettings();
    if (! applyingRemoteSettings.load())
        sendSettingsControl();
}

void OstinaroProcessor::setBeatsPerBar (int newBeatsPerBar)
{
    const int value = juce::jlimit (1, 16, newBeatsPerBar);
    if (beatsPerBar.exchange (value, std::memory_order_relaxed) == value)
        return;
    if (! insideAudioBlock)
        prepareLoopForSettings();
    if (! applyingRemoteSettings.load())
        sendSettingsControl();
}

void OstinaroProcessor::setRecordBars (int newRecordBars)
{
    const int value = juce::jlimit (1, 512, newRecordBars);
    if (recordBars.exchange (value, std::memory_order_relaxed) == value)
        return;
    if (! insideAudioBlock)
        prepareLoopForSettings();
    cyclic.setSongBars (value);
    if (! applyingRemoteSettings.load())
        sendSettingsControl();
}

void OstinaroProcessor::setPlayLoops (int newPlayLoops)
{
    const int value = juce::jlimit (0, 8, newPlayLoops);
    if (playLoops.exchange (value, std::memory_order_relaxed) == value)
        return;
    if (! applyingRemoteSettings.load())
        sendSettingsControl();
}

void OstinaroProcessor::setCountInBeats (int newCountInBeats)
{
    const int value = juce::jlimit (0, 32, newCountInBeats);
    if (countInBeats.exchange (value, std::memory_order_relaxed) == value)
        return;
    if (! applyingRemoteSettings.load())
        sendSettingsControl();
}

void OstinaroProcessor::setRepeatRemoteDuringRecord (bool shouldRepeat)
{
    if (repeatRemoteDuringRecord.exchange (shouldRepeat, std::memory_order_relaxed) == shouldRepeat)
        return;
    ledRefreshRequested = true;
    if (! applyingRemoteSettings.load())
        sendSettingsControl();
}

//==================================================================================================
void OstinaroProcessor::setClickEnabled (bool shouldBeEnabled)
{
    if (clickEnabled.exchange (shouldBeEnabled) == shouldBeEnabled)
        return;
    ledRefreshRequested = true;
    saveIdentity();
}

void OstinaroProcessor::setClickVolume (float newVolume)
{
    if (! std::isfinite (newVolume))
        return;
    const float value = juce::jlimit (0.0f, 2.0f, newVolume);
    if (std::abs (value - clickVolume.load (std::memory_order_relaxed)) < 1.0e-6f)
        return;
    clickVolume.store (value, std::memory_order_relaxed);
    midiControl->clickVolume.store (value, std::memory_order_relaxed);
    // Rapid changes (a MIDI fader) coalesce into one save on the message thread.
    if (! clickVolumeDirty.exchange (true))
        triggerAsyncUpdate();
}

//==================================================================================================
void OstinaroProcessor::tapTempo()
{
    handleTapTempo();
}

void OstinaroProcessor::handleTapTempo()
{
    tapClickRequests.fetch_add (1);

    const double now = tapClock ? tapClock() : juce::Time::getMillisecondCounterHiRes() * 0.001;
    if (lastTapTime > 0.0 && now - lastTapTime > tapSeriesGapSeconds)
        tapCount = 0;
    lastTapTime = now;

    tapTimes[(size_t) (tapCount % 4)] = now;
    ++tapCount;
    if (tapCount < 4)
        return;

    // The slot after the newest holds the tap three taps back: the mean of the last three gaps.
    const double interval = (now - tapTimes[(size_t) (tapCount % 4)]) / 3.0;
    if (! (interval > 0.0))
        return;

    const double tapped = juce::jlimit (minBpm, maxBpm, 60.0 / interval);
    setBpm (tapped);

    const auto mode = (Mode) displayMode.load();
    if (mode != Mode::Idle && mode != Mode::Done)
        return;

    // The start is announced by the audio thread one beat later; the sender id is made here, on the
    // message thread, so the block that announces it never creates (and saves) one.
    ensureSenderId();
    const double rate = sampleRate.load (std::memory_order_relaxed);
    if (rate <= 0.0)
    {
        sendStartControl();
        return;
    }
    pendingStartSamples.store ((int) std::llround (60.0 / tapped * rate));
}

bool OstinaroProcessor::isTransportActive() const noexcept
{
    return isRunningMode ((Mode) displayMode.load (std::memory_order_relaxed));
}
