// Mixer strips (input selection, rack, beat ducker, bus routing) and the monitor equaliser with its
// stepped-tone room measurement.
#include "engine/OstinaroProcessor.h"
#include "engine/MemoryOrder.h"
#include "rack/PluginRackState.h"
#include "midi/MidiControlState.h"
#include "midi/MidiDeviceRouting.h"
#include "midi/MidiRawMessage.h"

#include <algorithm>
#include <cmath>

namespace
{
using Proc = OstinaroProcessor;

size_t slotIndex (int strip) noexcept
{
    // Out-of-range indices address the first strip.
    return (size_t) (strip >= 0 && strip < Proc::maxMixerStrips ? strip : 0);
}

int64_t nowMs() noexcept
{
    return (int64_t) juce::Time::getMillisecondCounter() + 1; // never 0: 0 means "no save due"
}

// The ranges of the clamped strip settings, shared by their getters, their setters and the audio thread.
template <typename T>
struct Limits
{
    // Both ends are inclusive: the call operator pulls a value outside low..high back to the
    // nearer end.
    T low, high;
    T operator() (T v) const noexcept { return juce::jlimit (low, high, v); }
};
// As processMixerStrips reads it: 0 takes the first input channel, 1 the second, 2 both and 3
// none.
constexpr Limits<int> inputSelectLimits { 0, 3 };
constexpr Limits<float> monitorLevelLimits { 0.0f, 2.0f };
constexpr Limits<float> modDepthLimits { 0.0f, 1.0f };
constexpr Limits<int> modReleaseMsLimits { 10, 2000 };
constexpr Limits<int> modFilterHzLimits { 1, 100 };
// A negative phase places the dip after the beat, a positive one before it.
constexpr Limits<int> modPhaseMsLimits { -250, 250 };

// Stores one strip setting and, when it changed, asks for the coalesced save.
template <typename T>
void setStripSetting (Proc& p, int strip, std::atomic<T> Proc::MixerStripSettings::*field, T value)
{
    // The exchange stores the value and returns the old one in a single atomic step. Callers pass
    // values already clamped, so asking for a monitor level of 5 while 2 is stored counts as no
    // change and requests no save.
    if ((p.mixerStrips[slotIndex (strip)].*field).exchange (value) != value)
        p.requestMixerSave();
}

// Channel voice messages carry a channel; everything else (clock, SysEx, ...) passes every mask. Read from
// the event's bytes: building a juce::MidiMessage of a long SysEx would allocate.
bool passesChannelMask (const uint8_t* data, int numBytes, unsigned short mask) noexcept
{
    // Status bytes 0x80 to 0xEF are the voice messages. An empty event, or one whose first byte is
    // not a status byte, passes as well.
    if (numBytes < 1 || data[0] < 0x80 || data[0] >= 0xF0)
        return true;
    // The low four bits of the status are the zero-based channel: 0x93 gives 3 and tests mask bit
    // 0x0008.
    return (mask & (1u << (data[0] & 0x0F))) != 0;
}
} // namespace

//==================================================================================================
// Strip accessors

bool Proc::isMixerStripInputEnabled (int strip) const noexcept { return mixerStrips[slotIndex (strip)].inputEnabled.load(); }
bool Proc::isMixerStripInputMono (int strip) const noexcept { return mixerStrips[slotIndex (strip)].inputMono.load(); }
// The clamped getters limit again on reading, so a value written straight into the atomic still
// comes out in range.
int Proc::getMixerStripInputSelect (int strip) const noexcept { return inputSelectLimits (mixerStrips[slotIndex (strip)].inputSelect.load()); }
bool Proc::isMixerStripSendLive (int strip) const noexcept { return mixerStrips[slotIndex (strip)].sendLive.load(); }
bool Proc::isMixerStripSendLoop (int strip) const noexcept { return mixerStrips[slotIndex (strip)].sendLoop.load(); }
bool Proc::isMixerStripLiveWhilePlaying (int strip) const noexcept { return mixerStrips[slotIndex (strip)].liveWhilePlaying.load(); }
float Proc::getMixerStripMonitorLevel (int strip) const noexcept { return monitorLevelLimits (mixerStrips[slotIndex (strip)].monitorLevel.load()); }
bool Proc::isMixerStripModEnabled (int strip) const noexcept { return mixerStrips[slotIndex (strip)].modEnabled.load(); }
float Proc::getMixerStripModDepth (int strip) const noexcept { return modDepthLimits (mixerStrips[slotIndex (strip)].modDepth.load()); }
int Proc::getMixerStripModReleaseMs (int strip) const noexcept { return modReleaseMsLimits (mixerStrips[slotIndex (strip)].modReleaseMs.load()); }
int Proc::getMixerStripModFilterHz (int strip) const noexcept { return modFilterHzLimits (mixerStrips[slotIndex (strip)].modFilterHz.load()); }
int Proc::getMixerStripModPhaseMs (int strip) const noexcept { return modPhaseMsLimits (mixerStrips[slotIndex (strip)].modPhaseMs.load()); }
unsigned short Proc::getMixerStripMidiChannelMask (int strip) const noexcept { return mixerStrips[slotIndex (strip)].midiChannelMask.load(); }

void Proc::setMixerStripInputEnabled (int strip, bool enabled)
{
    setStripSetting (*this, strip, &MixerStripSettings::inputEnabled, enabled);
}

void Proc::setMixerStripInputMono (int strip, bool mono)
{
    setStripSetting (*this, strip, &MixerStripSettings::inputMono, mono);
}

void Proc::setMixerStripInputSelect (int strip, int select)
{
    setStripSetting (*this, strip, &MixerStripSettings::inputSelect, inputSelectLimits (select));
}

void Proc::setMixerStripSendLive (int strip, bool send)
{
    setStripSetting (*this, strip, &MixerStripSettings::sendLive, send);
}

// Loop send and live-while-playing exclude each other: switching one on clears the other,
// switching one off leaves the other alone. The two exchanges are separate steps, so the audio
// thread can briefly see both set; processMixerStrips then lets liveWhilePlaying win.
void Proc::setMixerStripSendLoop (int strip, bool send)
{
    auto& s = mixerStrips[slotIndex (strip)];
    bool changed = s.sendLoop.exchange (send) != send;
    // The exchange stands before the || on purpose: with changed first, short-circuiting could
    // skip the clearing.
    if (send)
        changed = s.liveWhilePlaying.exchange (false) || changed;
    if (changed)
        requestMixerSave();
}

void Proc::setMixerStripLiveWhilePlaying (int strip, bool live)
{
    auto& s = mixerStrips[slotIndex (strip)];
    bool changed = false;
    if (live)
        changed = s.sendLoop.exchange (false);
    // As in setMixerStripSendLoop, the exchange is the left operand so that it runs whatever
    // changed holds.
    changed = (s.liveWhilePlaying.exchange (live) != live) || changed;
    if (changed)
        requestMixerSave();
}

void Proc::setMixerStripMonitorLevel (int strip, float level)
{
    setStripSetting (*this, strip, &MixerStripSettings::monitorLevel, monitorLevelLimits (level));
}

void Proc::setMixerStripModEnabled (int strip, bool enabled)
{
    setStripSetting (*this, strip, &MixerStripSettings::modEnabled, enabled);
}

void Proc::setMixerStripModDepth (int strip, float depth)
{
    setStripSetting (*this, strip, &MixerStripSettings::modDepth, modDepthLimits (depth));
}

void Proc::setMixerStripModReleaseMs (int strip, int ms)
{
    setStripSetting (*this, strip, &MixerStripSettings::modReleaseMs, modReleaseMsLimits (ms));
}

void Proc::setMixerStripModFilterHz (int strip, int hz)
{
    setStripSetting (*this, strip, &MixerStripSettings::modFilterHz, modFilterHzLimits (hz));
}

void Proc::setMixerStripModPhaseMs (int strip, int ms)
{
    setStripSetting (*this, strip, &MixerStripSettings::modPhaseMs, modPhaseMsLimits (ms));
}

void Proc::setMixerStripMidiChannelMask (int strip, unsigned short mask)
{
    setStripSetting (*this, strip, &MixerStripSettings::midiChannelMask, mask);
}

// Takes a different route from the other setters: it sets no save deadline, and the asynchronous
// update is triggered only when identityDirty goes from false to true, so a stream of controller
// values does not trigger one each.
void Proc::setMixerStripMonitorLevelFromMidi (int strip, float level)
{
    // The index is clamped to the nearest strip here, not sent to the first as slotIndex does: an
    // index past the end addresses the last slot.
    mixerStrips[(size_t) juce::jlimit (0, maxMixerStrips - 1, strip)].monitorLevel.store (monitorLevelLimits (level));
    if (! identityDirty.exchange (true))
        triggerAsyncUpdate();
}

//==================================================================================================
// Saving strip edits: one write once the edits settle, always on the message thread.

void Proc::requestMixerSave()
{
    // The dirty flag is set before the deadline. The other way round, flushPendingMixerSave could
    // consume the new deadline, find the flag still clear and write nothing.
    identityDirty.store (true);
    // Each edit moves the deadline on, so a dragged control is saved mixerSaveDelayMs after its
    // last movement.
    mixerSaveDueMs.store (nowMs() + mixerSaveDelayMs);
    // Without the processor's timer (not prepared) nothing would come back for the save: use the
    // asynchronous update instead, which also writes on the message thread.
    if (! isTimerRunning())
        triggerAsyncUpdate();
}

// Forcing skips only the wait: with no deadline pending, nothing is written even then.
void Proc::flushPendingMixerSave (bool force)
{
    const int64_t due = mixerSaveDueMs.load();
    if (due == 0 || (! force && nowMs() < due))
        return;
    int64_t expected = due;
    // Clearing succeeds only if the deadline is still the one read above. If an edit replaced it
    // in between, that newer deadline stays and a later call does the save.
    if (! mixerSaveDueMs.compare_exchange_strong (expected, 0))
        return; // a newer edit moved the deadline on
    // The flag is cleared before writing, so an edit that lands during saveIdentity marks the
    // state dirty again and is not lost.
    if (identityDirty.exchange (false))
        saveIdentity();
}

void Proc::copyStripMidi (const juce::MidiBuffer& in, juce::MidiBuffer& out, unsigned short mask)
{
    // Appended in order: the events are already sorted, and addEvent would scan the strip's buffer for each.
    out.clear();
    // With all sixteen channel bits set nothing can be filtered out, so the events are appended
    // without testing each one. A mask of 0 would still let the non-voice messages through.
    if (mask == 0xFFFF)
    {
        MidiRawMessage::appendEvents (out, in);
        return;
    }
    for (const auto meta : in)
        if (passesChannelMask (meta.data, meta.numBytes, mask))
            MidiRawMessage::append (out, meta.data, meta.numBytes, meta.samplePosition);
}

//==================================================================================================
// Adding and removing strips

namespace
{
// A strip's settings as a newly added strip has them.
template <typename Strip>
void resetStripSettings (Strip& s)
{
    // With these four switches off the strip is rendered but added to none of the three buses, so
    // a new strip is silent until one of them is switched on.
    s.inputEnabled.store (false);
    s.inputMono.store (false);
    s.inputSelect.store (2);
    s.sendLive.store (false);
    s.sendLoop.store (false);
    s.liveWhilePlaying.store (false);
    s.monitorLevel.store (1.0f);
    s.modEnabled.store (false);
    s.modDepth.store (0.6f);
    s.modReleaseMs.store (300);
    s.modFilterHz.store (20);
    s.modPhaseMs.store (0);
    s.midiChannelMask.store (0xFFFF);
}
} // namespace

// Adds a strip at the end of the active range, or does nothing when all slots are in use. The id
// comes from a running counter, so a strip added again in the same slot gets a new id, while its
// name depends on the slot alone.
void Proc::addMixerStrip()
{
    const int count = mixerStripCount.load();
    if (count >= maxMixerStrips)
        return;
    // A negative count is treated as no strips, so the slot index is valid.
    const int slot = juce::jmax (0, count);
    auto& s = mixerStrips[(size_t) slot];

    // Everything of the new strip is written before the count that makes it live is published.
    mixerStripIds[(size_t) slot] = nextMixerStripId++;
    // Names count from one: slot 0 becomes "Strip 1".
    mixerStripNames[(size_t) slot] = "Strip " + juce::String (slot + 1);
    resetStripSettings (s);
    // The ducker's running values belong to the audio thread, so only a request is left here;
    // processMixerStrips takes it at the start of a block and resets them itself.
    stripDuckResetPending[(size_t) slot].store (true);
    // Its plug-ins were handed their releases when the strip went: MIDI its rack still holds from busy blocks
    // before that (or from a block that ran the slot after it, having read the count before) is dropped.
    hostRacks.stripRacks[(size_t) slot].dropHeldMidi();
    mixerStripCount.store (slot + 1, std::memory_order_release);

    // Loads the strip's saved rack unless it was loaded before: then it kept its live plug-ins.
    ensureHostRackStateLoaded (slot);
    requestMixerSave();
}

// Removes the last strip only, so the active slots stay contiguous from 0 and no other strip
// changes its index. The count goes down first, then the running blocks are waited out, and only
// then is the rack silenced and saved.
void Proc::removeMixerStrip()
{
    const int count = getMixerStripCount();
    // At least one strip remains.
    if (count < 2)
        return;
    const int slot = count - 1;
    mixerStripCount.store (slot, std::memory_order_release);

    auto& s = mixerStrips[(size_t) slot];
    resetStripSettings (s);
    // A block that read the old count may still be running this slot: the audio thread resets the
    // ducker itself before it next runs the slot.
    stripDuckResetPending[(size_t) slot].store (true);

    // The rack no longer runs, so no release played from now on reaches its plug-ins: they are handed the
    // releases of what they still sound now and reset, for the strip to come back silent. First every block
    // still running the rack with the old count is waited out: such a block holds the rack mutex.
    {
        const std::lock_guard<std::mutex> blocksWithTheOldCount (hostRacks.rackMutex);
    }
    hostRacks.stripRacks[(size_t) slot].releaseAndReset();

    // The rack keeps its plug-ins, as they are, for when the strip is added again: its loaded mark stays, so
    // its file is not read over them then. What the player changed inside them since the last save is written
    // now, while nothing else will write it; the rack stays writable, so its window still saves.
    PluginRackState::save (*this, slot);
    {
        // The bindings are stored by slot, so any left here would act on the strip that is next
        // added in this slot. Clearing and publishing happen under one lock, so no other holder of
        // the mutex sees them half cleared.
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        midiControl->stripModDepthBindings[(size_t) slot].clear();
        midiControl->stripMonitorLevelBindings[(size_t) slot].clear();
        for (auto& list : midiControl->hostedSlotBypassBindings[(size_t) slot])
            list.clear();
        midiControl->publishLocked();
    }
    rebuildLedNoteReserveCache();
    midiControl->mappingDirty.store (true);
    requestMixerSave();
}

//==================================================================================================
// Preparing and rendering the strips

void Proc::prepareMixerStrips (double newSampleRate, int blockSize)
{
    const int block = juce::jmax (1, blockSize);
    // At least two channels are allocated, so even a mono layout has the pair that the stereo path
    // uses. How many a block really works on is decided in processMixerStrips.
    const int channels = juce::jmax (2, juce::jmax (getTotalNumInputChannels(), getTotalNumOutputChannels()));
    stripInputCopy.setSize (channels, block);
    stripInputCopy.clear();
    for (auto& b : stripBuffers)
    {
        b.setSize (channels, block);
        b.clear();
    }
    // A strip can receive the whole playable MIDI of a block.
    for (auto& m : stripMidi)
        m.ensureSize (MidiDeviceRouting::playableBytes);
    // Runs over all slots, not just the active ones, so a strip added later starts from a defined
    // ducker state.
    for (size_t i = 0; i < (size_t) maxMixerStrips; ++i)
    {
        auto& s = mixerStrips[i];
        s.duckEnvelope = 0.0f;
        // The smoothed depth starts at the setting itself, so the first ducked block does not
        // glide up from zero.
        s.smoothedDepth = s.modDepth.load();
        s.duckGain = 1.0f;
        // The values have just been reset, which settles any request still pending.
        stripDuckResetPending[i].store (false);
    }

    // Inactive slots are prepared too, because addMixerStrip only raises the count and loads the
    // rack state; it does not prepare the rack.
    for (auto& rack : hostRacks.stripRacks)
        rack.prepareToPlay (newSampleRate, block, getTotalNumInputChannels(), getTotalNumOutputChannels());
}

void Proc::releaseMixerStrips()
{
    for (auto& rack : hostRacks.stripRacks)
        rack.releaseResources();
}

// Renders the active strips one after another: pick the input, filter the MIDI, run the rack,
// apply the ducker, then add the result to the buses. Returns true when at least one strip is
// flagged live, even if its level is 0, and false when the block is refused.
bool Proc::processMixerStrips (const juce::AudioBuffer<float>& input, const juce::MidiBuffer& midi,
                               juce::AudioBuffer<float>& monitor, juce::AudioBuffer<float>& loopRecord,
                               juce::AudioBuffer<float>& liveSend, bool racksAvailable)
{
    const int numSamples = input.getNumSamples();
    // Everything works on slices of buffers sized at prepare; a larger block (not expected: the block
    // processing slices the host's block) leaves the buses silent.
    const int c = std::min ({ input.getNumChannels(), stripInputCopy.getNumChannels(), monitor.getNumChannels(),
                              loopRecord.getNumChannels(), liveSend.getNumChannels() });
    // c is the smallest channel count of the five buffers, so one bound serves all the channel
    // loops below. These length checks do the same for the samples.
    if (numSamples < 1 || numSamples > stripInputCopy.getNumSamples() || numSamples > monitor.getNumSamples()
        || numSamples > loopRecord.getNumSamples() || numSamples > liveSend.getNumSamples() || c < 1)
        return false;

    // Read once, so the number of strips stays the same for the whole block even if one is added
    // or removed meanwhile.
    const int count = getMixerStripCount();
    const int spb = samplesPerBeat.load (relaxed);
    const Mode m = mode;
    // Either the actual or the displayed mode is enough to count as running for the live routing.
    // The loop bus and the ducker look at the actual mode only.
    const bool running = isRunningMode (m) || isRunningMode ((Mode) displayMode.load (relaxed));
    const bool loopModeOn = m == Mode::Record || m == Mode::Playback;
    const int64_t blockStart = globalSamplePos;
    const double rate = sampleRate.load (relaxed);
    const int totalInputs = getTotalNumInputChannels();

    // 1. Input copy.
    auto setupPerf = std::make_optional<PerfScope> (*this, PerfSection::ProcessMixerSetup);
    for (int ch = 0; ch < c; ++ch)
    {
        // A channel beyond the real inputs gets a copy of input 0. With one input and two working
        // channels both carry the same signal, so selecting the second input still gives sound.
        if (totalInputs < 1 || input.hasBeenCleared())
            stripInputCopy.clear (ch, 0, numSamples);
        else
            stripInputCopy.copyFrom (ch, 0, input, ch < totalInputs ? ch : 0, 0, numSamples);
    }

    // 2. Input gain.
    const float gain = juce::jlimit (0.0f, 4.0f, inputGain.load (relaxed));
    // Unity gain and silent input skip the multiplication.
    if (gain != 1.0f && totalInputs >= 1 && ! input.hasBeenCleared())
        for (int ch = 0; ch < c; ++ch)
            stripInputCopy.applyGain (ch, 0, numSamples, gain);

    // 3. Buses.
    for (int ch = 0; ch < c; ++ch)
    {
        // The strips add into the buses, so whatever the buffers held before must go first.
        loopRecord.clear (ch, 0, numSamples);
        liveSend.clear (ch, 0, numSamples);
        monitor.clear (ch, 0, numSamples);
    }

    setupPerf.reset();

    // 4. Raw input monitor.
    if (rawInputMonitorEnabled.load (relaxed))
        for (int ch = 0; ch < c; ++ch)
            monitor.addFrom (ch, 0, stripInputCopy, ch, 0, numSamples);

    // Slots beyond the active range start fresh when they are added again.
    for (int i = 0; i < maxMixerStrips; ++i)
    {
        // The exchange takes the request and clears it in one step, so a reset asked for while
        // this loop runs is kept for the next block.
        if (! stripDuckResetPending[(size_t) i].exchange (false))
            continue;
        auto& s = mixerStrips[(size_t) i];
        s.duckEnvelope = 0.0f;
        s.smoothedDepth = s.modDepth.load (relaxed);
        s.duckGain = 1.0f;
    }

    bool anyLive = false;
    for (int i = 0; i < count; ++i)
    {
        auto& s = mixerStrips[(size_t) i];
        const bool inputEnabled = s.inputEnabled.load (relaxed);
        const bool mono = s.inputMono.load (relaxed);
        const int select = inputSelectLimits (s.inputSelect.load (relaxed));
        const bool sendLive = s.sendLive.load (relaxed);
        const bool sendLoop = s.sendLoop.load (relaxed);
        const bool liveWhilePlaying = s.liveWhilePlaying.load (relaxed);
        const float level = monitorLevelLimits (s.monitorLevel.load (relaxed));
        const bool modEnabled = s.modEnabled.load (relaxed);
        const float depth = modDepthLimits (s.modDepth.load (relaxed));
        const int releaseMs = modReleaseMsLimits (s.modReleaseMs.load (relaxed));
        const int filterHz = modFilterHzLimits (s.modFilterHz.load (relaxed));
        const int phaseMs = modPhaseMsLimits (s.modPhaseMs.load (relaxed));
        const unsigned short mask = s.midiChannelMask.load (relaxed);

        // 6. Effective flags: liveWhilePlaying wins over sendLoop.
        const bool liveFlag = running ? liveWhilePlaying : sendLive;
        // Reaching the loop bus takes Record or Playback as the actual mode, with sendLoop on and
        // liveWhilePlaying off.
        const bool loopFlag = sendLoop && ! liveWhilePlaying && loopModeOn;

        // Only the first three strips have perf sections.
        const int perfBase = i < 3 ? (int) PerfSection::Strip0Input + 3 * i : -1;
        // Each measured strip uses three consecutive sections: +0 for the input, +1 for MIDI and
        // rack, +2 for the buses. Strip 1 thus starts at Strip0Input + 3. Their order in
        // PerfSection must stay that way.
        auto phasePerf = std::make_optional<PerfScope> (*this, perfBase);

        // 7. Strip input.
        auto& sb = stripBuffers[(size_t) i];
        // A view onto the strip's prepared memory, cut to this block's length and channels, so the
        // rack gets exactly numSamples samples and no sample memory is allocated.
        juce::AudioBuffer<float> strip (sb.getArrayOfWritePointers(), c, 0, numSamples);
        strip.clear();
        // Selection 3 leaves the strip's audio empty, but its MIDI still goes to the rack.
        if (select != 3)
        {
            if (c >= 2)
            {
                const float* in0 = stripInputCopy.getReadPointer (0);
                const float* in1 = stripInputCopy.getReadPointer (1);
                float* out0 = strip.getWritePointer (0);
                float* out1 = strip.getWritePointer (1);
                if (! mono)
                {
                    // Without mono, selection 0 puts the first input on both sides, 1 the second
                    // on both, and 2 keeps the pair as stereo.
                    juce::FloatVectorOperations::copy (out0, select == 1 ? in1 : in0, numSamples);
                    juce::FloatVectorOperations::copy (out1, select == 0 ? in0 : in1, numSamples);
                }
                else if (select == 2)
                {
                    // Halving the sum keeps the level of material common to both sides: 0.5 and
                    // 0.5 give 0.5. The mono switch matters for this selection only, since 0 and 1
                    // already put one input on both sides.
                    for (int n = 0; n < numSamples; ++n)
                        out0[n] = out1[n] = 0.5f * (in0[n] + in1[n]);
                }
                else
                {
                    const float* src = select == 0 ? in0 : in1;
                    juce::FloatVectorOperations::copy (out0, src, numSamples);
                    juce::FloatVectorOperations::copy (out1, src, numSamples);
                }
            }
            else if (select == 0 || select == 2)
            {
                // With a single working channel there is no second input, so selection 1 stays
                // silent here.
                strip.copyFrom (0, 0, stripInputCopy, 0, 0, numSamples);
            }
        }

        // emplace ends the previous scope before it starts the next, so the phases do not overlap.
        phasePerf.emplace (*this, perfBase < 0 ? -1 : perfBase + 1);

        // 8. Strip MIDI.
        auto& sm = stripMidi[(size_t) i];
        // Each strip fills its own buffer from the shared block MIDI, so one strip's channel mask
        // has no effect on another.
        copyStripMidi (midi, sm, mask);

        // 9. Rack. Racks that are busy this block get its MIDI in the next.
        if (racksAvailable)
            hostRacks.stripRacks[(size_t) i].processBlock (strip, sm);
        else
            hostRacks.stripRacks[(size_t) i].holdMidi (sm);

        // Closed here so that the ducker's time is not booked on the rack section.
        phasePerf.reset();

        // 10. Ducker: a gain dip on the beat grid.
        const bool duckActive = isRunningMode (m) && modEnabled && spb >= 1 && depth > 0.0f && rate > 0.0;
        // An idle ducker is kept at rest, with no envelope and unity gain, so it starts from an
        // undipped signal when it becomes active.
        if (! duckActive)
        {
            s.duckEnvelope = 0.0f;
            s.smoothedDepth = depth;
            s.duckGain = 1.0f;
        }
        else
        {
            const float releaseSeconds = juce::jmax ((float) releaseMs * 0.001f, 0.01f);
            // The envelope falls to about 37 % after the release time. At 48000 Hz, 300 ms makes
            // that 14400 samples.
            const float releaseCoeff = std::exp (-1.0f / (releaseSeconds * (float) rate));
            // Coefficient of a one-pole low-pass on the gain: a higher filter frequency lets the
            // gain follow the dip faster, a lower one rounds its edges.
            const float smoothCoeff = std::exp (-2.0f * juce::MathConstants<float>::pi * (float) filterHz / (float) rate);
            const int64_t phaseSamples = std::llround ((double) phaseMs * 0.001 * rate);
            // Moves a tenth of the remaining way once per block: going from 0 to 1 gives 0.1, then
            // 0.19. The per-sample loop uses this one value for the whole block.
            s.smoothedDepth += (depth - s.smoothedDepth) * 0.1f;
            float env = s.duckEnvelope;
            float g = s.duckGain;
            const float sd = s.smoothedDepth;
            float* d0 = strip.getWritePointer (0);
            float* d1 = c >= 2 ? strip.getWritePointer (1) : nullptr;
            // Position within the beat, moved by the phase. The remainder keeps the sign of a
            // negative sum, so one beat is added back. At 48000 Hz with 24000 samples per beat, a
            // phase of -50 ms at position 0 gives -2400, then 21600: the dip starts 2400 samples
            // after the beat.
            int64_t mpos = (phaseSamples + blockStart) % spb;
            if (mpos < 0)
                mpos += spb;
            for (int n = 0; n < numSamples; ++n)
            {
                // A new beat restarts the envelope at full, whatever is left of the last dip. With
                // a depth of 0.6 the gain then aims at about 0.4 and recovers towards 1 as the
                // envelope decays.
                if (mpos == 0)
                    env = 1.0f;
                env *= releaseCoeff;
                const float target = 1.0f - sd * env;
                g += (target - g) * (1.0f - smoothCoeff);
                const float applied = juce::jlimit (0.0f, 1.0f, g);
                d0[n] *= applied;
                if (d1 != nullptr)
                    d1[n] *= applied;
                // Counting and wrapping gives the grid position without a division for each
                // sample.
                if (++mpos >= spb)
                    mpos = 0;
            }
            // Envelope and gain carry over to the next block; without that a dip would break off
            // at the block edge.
            s.duckEnvelope = env;
            s.duckGain = g;
        }

        // 11. Buses.
        phasePerf.emplace (*this, perfBase < 0 ? -1 : perfBase + 2);
        if (loopFlag && level != 0.0f)
            for (int ch = 0; ch < c; ++ch)
                loopRecord.addFrom (ch, 0, strip, ch, 0, numSamples, level);
        if (liveFlag)
        {
            // Set before the level is checked: a strip turned down to 0 is still reported as live.
            anyLive = true;
            if (level != 0.0f)
                for (int ch = 0; ch < c; ++ch)
                    liveSend.addFrom (ch, 0, strip, ch, 0, numSamples, level);
        }
        // The monitor bus depends on inputEnabled alone, not on the live or loop flags, and the
        // strip is added on top of the raw input if that is monitored.
        if (inputEnabled && level != 0.0f)
            for (int ch = 0; ch < c; ++ch)
                monitor.addFrom (ch, 0, strip, ch, 0, numSamples, level);
    }

    return anyLive;
}

//==================================================================================================
// Monitor equaliser: settings

namespace
{
bool validBand (int b) noexcept { return b >= 0 && b < Proc::monitorEqNumBands; }
} // namespace

void Proc::setMonitorEqEnabled (bool enabled)
{
    // Unlike the strip setters, the equaliser setters save at once when a value changes, without
    // the coalescing deadline.
    if (monitorEqEnabled.exchange (enabled) != enabled)
        saveIdentity();
}

void Proc::setMonitorEqInputChannel (int channel)
{
    const int v = channel > 0 ? 1 : 0;
    if (monitorEqInputChannel.exchange (v) != v)
        saveIdentity();
}

// Either edge of the analysis range: a change moves the 48 analysis bands and republishes the bands.
void Proc::setMonitorEqRangeEdge (std::atomic<int>& edge, int hz)
{
    // Each edge is limited on its own and may end up above or below the other;
    // computeMonitorEqBandFrequencies copes with a reversed range.
    const int v = juce::jlimit (10, 20000, hz);
    if (edge.exchange (v) == v)
        return;
    updateMonitorEqBandFrequencies();
    publishMonitorEqBands();
    saveIdentity();
}

void Proc::setMonitorEqRangeLowHz (int hz) { setMonitorEqRangeEdge (monitorEqRangeLowHz, hz); }
void Proc::setMonitorEqRangeHighHz (int hz) { setMonitorEqRangeEdge (monitorEqRangeHighHz, hz); }

void Proc::setMonitorEqMaxBoostDb (int db)
{
    // The boost and cut limits and the strength do not alter the current bands. They count the
    // next time applyMonitorEqMeasurement sets them.
    const int v = juce::jlimit (0, 24, db);
    if (monitorEqMaxBoostDb.exchange (v) != v)
        saveIdentity();
}

void Proc::setMonitorEqMaxCutDb (int db)
{
    // The cut is stored as a positive number of decibels and negated where it is used.
    const int v = juce::jlimit (0, 24, db);
    if (monitorEqMaxCutDb.exchange (v) != v)
        saveIdentity();
}

void Proc::setMonitorEqStrength (float strength)
{
    const float v = juce::jlimit (0.0f, 1.0f, strength);
    if (monitorEqStrength.exchange (v) != v)
        saveIdentity();
}

bool Proc::isMonitorEqBandEnabled (int band) const noexcept { return validBand (band) && monitorEqBands[(size_t) band].enabled.load(); }
float Proc::getMonitorEqBandFreq (int band) const noexcept { return validBand (band) ? monitorEqBands[(size_t) band].freq.load() : 0.0f; }
float Proc::getMonitorEqBandGainDb (int band) const noexcept { return validBand (band) ? monitorEqBands[(size_t) band].gainDb.load() : 0.0f; }
float Proc::getMonitorEqBandQ (int band) const noexcept { return validBand (band) ? monitorEqBands[(size_t) band].q.load() : 0.0f; }

void Proc::setMonitorEqBandEnabled (int band, bool enabled)
{
    // The index is tested first, so an invalid band never reaches the array. An unchanged value
    // ends here too, without a publish or a save.
    if (! validBand (band) || monitorEqBands[(size_t) band].enabled.exchange (enabled) == enabled)
        return;
    publishMonitorEqBands();
    saveIdentity();
}

void Proc::setMonitorEqBandFreq (int band, float hz)
{
    const float v = juce::jlimit (20.0f, 20000.0f, hz);
    if (! validBand (band) || monitorEqBands[(size_t) band].freq.exchange (v) == v)
        return;
    publishMonitorEqBands();
    saveIdentity();
}

void Proc::setMonitorEqBandGainDb (int band, float db)
{
    const float v = juce::jlimit (-24.0f, 24.0f, db);
    if (! validBand (band) || monitorEqBands[(size_t) band].gainDb.exchange (v) == v)
        return;
    publishMonitorEqBands();
    saveIdentity();
}

void Proc::setMonitorEqBandQ (int band, float q)
{
    const float v = juce::jlimit (0.2f, 24.0f, q);
    if (! validBand (band) || monitorEqBands[(size_t) band].q.exchange (v) == v)
        return;
    publishMonitorEqBands();
    saveIdentity();
}

float Proc::getMonitorEqBandFreqHz (int index) const noexcept
{
    return index >= 0 && index < monitorEqAnalysisBands ? monitorEq.monitorEqBandFreqs[(size_t) index].load() : 0.0f;
}

float Proc::getMonitorEqMeasuredDb (int index) const noexcept
{
    return index >= 0 && index < monitorEqAnalysisBands ? monitorEqMeasured[(size_t) index].load() : 0.0f;
}

// Estimates the curve by summing one bell per enabled band instead of evaluating the real filters.
// Each bell drops to half its gain at a distance of freq / q: -6 dB at 1000 Hz with Q 4
// contributes -3 dB at 1250 Hz.
float Proc::getMonitorEqTargetDb (int index) const noexcept
{
    if (index < 0 || index >= monitorEqAnalysisBands)
        return 0.0f;
    const float f = monitorEq.monitorEqBandFreqs[(size_t) index].load();
    float sum = 0.0f;
    for (const auto& b : monitorEqBands)
    {
        const float freq = b.freq.load(), q = b.q.load();
        // Zero or negative values are skipped because the bandwidth is divided by below.
        if (! b.enabled.load() || freq <= 0.0f || q <= 0.0f)
            continue;
        const float bw = freq / q;
        sum += b.gainDb.load() / (1.0f + (f - freq) * (f - freq) / (bw * bw));
    }
    return sum;
}

std::array<float, Proc::monitorEqAnalysisBands> Proc::computeMonitorEqBandFrequencies (int lowHz, int highHz)
{
    std::array<float, monitorEqAnalysisBands> out {};
    const float low = (float) juce::jlimit (10, 20000, lowHz);
    const float high = (float) juce::jlimit (10, 20000, highHz);
    // An empty or reversed range becomes 1 Hz wide above the low edge, so the logarithm stays
    // positive.
    const float top = low < high ? high : low + 1.0f;
    const float semis = 12.0f * std::log2 (top / low);
    for (int i = 0; i < monitorEqAnalysisBands - 1; ++i)
    {
        // The bands are spread evenly in pitch and rounded to half-semitone steps. For 20 to 20000
        // Hz, band 1 comes to 5.09 steps, rounded to 5, which is about 23.1 Hz. In a narrow range
        // several bands can share one frequency.
        const float x = std::round (2.0f * semis * (float) i / 47.0f);
        const float f = low * std::pow (2.0f, x * 0.5f / 12.0f);
        // Rounding up can overshoot the upper edge, hence the clamp.
        out[(size_t) i] = juce::jlimit (low, top, f);
    }
    // The last band sits exactly on the upper edge instead of on a rounded step.
    out[(size_t) monitorEqAnalysisBands - 1] = top;
    return out;
}

void Proc::updateMonitorEqBandFrequencies()
{
    const auto f = computeMonitorEqBandFrequencies (monitorEqRangeLowHz.load(), monitorEqRangeHighHz.load());
    for (size_t i = 0; i < f.size(); ++i)
        monitorEq.monitorEqBandFreqs[i].store (f[i]);
}

void Proc::publishMonitorEqBands()
{
    // The copies stay for readers of the settings; the audio thread follows the generation count and
    // reads the band atomics themselves, so no copy is ever read while it is being rewritten.
    const int next = 1 - juce::jlimit (0, 1, monitorEqPublishedSnapshot.load());
    // The copy being filled is the one not currently published; the index switches to it only once
    // it is complete.
    auto& snap = monitorEqBandSnapshots[(size_t) next];
    for (size_t b = 0; b < (size_t) monitorEqNumBands; ++b)
    {
        snap.enabled[b] = monitorEqBands[b].enabled.load();
        snap.gainDb[b] = monitorEqBands[b].gainDb.load();
        snap.freq[b] = monitorEqBands[b].freq.load();
        snap.q[b] = monitorEqBands[b].q.load();
    }
    monitorEqPublishedSnapshot.store (next);
    // Raised last, after the callers have stored their band values, so whoever notices the new
    // count finds those values in place.
    monitorEq.monitorEqGeneration.fetch_add (1);
}

//==================================================================================================
// Monitor equaliser: audio

void Proc::prepareMonitorEq (double newSampleRate)
{
    updateMonitorEqBandFrequencies();
    for (auto& m : monitorEqMeasured)
        m.store (0.0f);
    // Preparing cancels a measurement in progress, and its partial result is not kept.
    monitorEq.monitorEqMeasuring.store (false);

    // Bands that came from a file survive the prepare; otherwise all start switched off and flat.
    if (! monitorEqBandsFromFile.load())
    {
        for (auto& b : monitorEqBands)
        {
            b.enabled.store (false);
            b.freq.store (100.0f);
            b.gainDb.store (0.0f);
            b.q.store (4.0f);
        }
    }
    publishMonitorEqBands();
    monitorEqBandSnapshots[0] = monitorEqBandSnapshots[1 - (size_t) juce::jlimit (0, 1, monitorEqPublishedSnapshot.load())];
    monitorEqPublishedSnapshot.store (0);
    monitorEq.monitorEqAppliedGeneration = monitorEq.monitorEqGeneration.load() - 1; // forces a rebuild at the first block
    monitorEq.monitorEqFilterEnabled.fill (false);

    monitorEq.monitorEqFilters.clear();
    // One set of band filters for each output channel, because a filter's history cannot be shared
    // between channels.
    monitorEq.monitorEqFilters.resize ((size_t) juce::jmax (0, getTotalNumOutputChannels()));
    for (auto& arr : monitorEq.monitorEqFilters)
        for (auto& f : arr)
            f.reset();
    monitorEq.monitorEqAnalysisFilter.reset();
    // Each tone lasts half a second, 24000 samples at 48000 Hz, and at least 256 samples. The 48
    // bands together take about 24 seconds.
    monitorEq.monitorEqSamplesPerBand = (int) juce::jmax<int64_t> (256, std::llround (0.5 * newSampleRate));
}

namespace
{
// Filter design frequencies stay below Nyquist, so low session rates keep stable, finite filters; the
// stored setting is left as the user set it.
double designFrequency (double hz, double rate) noexcept
{
    // At 44100 Hz the upper limit is 19845 Hz, so a band set to 20000 Hz is designed there.
    return juce::jlimit (1.0, rate * 0.45, hz);
}
} // namespace

void Proc::updateMonitorEqFiltersIfNeeded()
{
    const uint32_t gen = monitorEq.monitorEqGeneration.load (std::memory_order_acquire);
    if (gen == monitorEq.monitorEqAppliedGeneration)
        return;
    // Noted before the band values are read. If a publish arrives during the rebuild, the count
    // differs again and the next call repeats the work.
    monitorEq.monitorEqAppliedGeneration = gen;
    const double rate = sampleRate.load (relaxed);
    for (size_t b = 0; b < (size_t) monitorEqNumBands; ++b)
    {
        const bool enabled = monitorEqBands[b].enabled.load();
        monitorEq.monitorEqFilterEnabled[b] = enabled;
        if (! enabled || monitorEq.monitorEqFilters.empty() || rate <= 0.0)
            continue;
        const float gainDb = monitorEqBands[b].gainDb.load();
        // Decibels to linear gain: -6 dB gives about 0.5. The small floor applied below keeps the
        // gain handed to the filter design above zero.
        const double linear = gainDb > -100.0f ? std::pow (10.0, (double) gainDb * 0.05) : 0.0;
        const double q = juce::jlimit (0.2, 24.0, (double) monitorEqBands[b].q.load());
        const auto coeffs = juce::IIRCoefficients::makePeakFilter (rate, designFrequency (monitorEqBands[b].freq.load(), rate), q,
                                                                   (float) juce::jmax (1.0e-6, linear));
        for (auto& arr : monitorEq.monitorEqFilters)
            arr[b].setCoefficients (coeffs);
    }
}

void Proc::applyMonitorEq (juce::AudioBuffer<float>& monitor)
{
    // The equaliser steps aside while measuring, so the test tones are not coloured by the
    // correction they are meant to find. Settings changed while it is off are picked up through
    // the generation count once it runs again.
    if (! monitorEqEnabled.load (relaxed) || monitorEq.monitorEqMeasuring.load (relaxed))
        return;
    updateMonitorEqFiltersIfNeeded();
    const int n = monitor.getNumSamples();
    const int channels = juce::jmin (monitor.getNumChannels(), (int) monitorEq.monitorEqFilters.size());
    for (int ch = 0; ch < channels; ++ch)
    {
        float* data = monitor.getWritePointer (ch);
        // The enabled bands run in series on the same data, so their gains in decibels add up.
        for (size_t b = 0; b < (size_t) monitorEqNumBands; ++b)
            if (monitorEq.monitorEqFilterEnabled[b])
                monitorEq.monitorEqFilters[(size_t) ch][b].processSamples (data, n);
    }
}

// Plays one tone per analysis band into the monitor and collects the energy that comes back
// through a band-pass at the same frequency. Progress is kept in monitorEq, so the sweep continues
// over many blocks and is evaluated in the block where the last band ends.
void Proc::processMonitorEqMeasurement (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& monitor)
{
    const double rate = sampleRate.load (relaxed);
    // The request is taken once. One that arrives during a sweep starts it again from the first
    // band with empty sums.
    if (monitorEq.monitorEqMeasureRequested.exchange (false))
    {
        updateMonitorEqBandFrequencies();
        monitorEq.monitorEqBandIndex = 0;
        monitorEq.monitorEqInBandCount = 0;
        monitorEq.monitorEqTonePhase = 0.0;
        monitorEq.monitorEqHasMeasurement.store (false);
        monitorEq.monitorEqSamplesPerBand = (int) juce::jmax<int64_t> (256, std::llround (0.5 * rate));
        for (auto& m : monitorEqMeasured)
            m.store (0.0f);
        monitorEq.monitorEqEnergy.fill (0.0);
        monitorEq.monitorEqCounts.fill (0);
        monitorEq.monitorEqAnalysisFilter.reset();
        // Without a valid sample rate the sweep does not start, since the tone's phase step
        // divides by the rate.
        monitorEq.monitorEqMeasuring.store (rate > 0.0);
        if (rate > 0.0)
            monitorEq.monitorEqAnalysisFilter.setCoefficients (juce::IIRCoefficients::makeBandPass (
                rate, designFrequency (monitorEq.monitorEqBandFreqs[0].load(), rate), monitorEq.monitorEqAnalysisQ));
    }
    if (! monitorEq.monitorEqMeasuring.load (relaxed) || monitorEq.monitorEqBandIndex >= monitorEqAnalysisBands)
        return;

    const int numSamples = juce::jmin (input.getNumSamples(), monitor.getNumSamples());
    const int channelCount = input.getNumChannels();
    int inCh = juce::jmax (0, getMonitorEqInputChannel());
    // An input channel that does not exist falls back to the last one; with no input channels the
    // index becomes -1 and nothing is recorded.
    if (inCh >= channelCount)
        inCh = channelCount - 1;
    const float* in = inCh >= 0 && ! input.hasBeenCleared() ? input.getReadPointer (inCh) : nullptr;
    // A cleared buffer counts as real silence and is measured as zeros, unlike a missing channel,
    // which adds no samples at all.
    const bool silentInput = inCh >= 0 && input.hasBeenCleared();
    const double twoPi = 2.0 * juce::MathConstants<double>::pi;

    for (int s = 0; s < numSamples && monitorEq.monitorEqBandIndex < monitorEqAnalysisBands; ++s)
    {
        const auto band = (size_t) monitorEq.monitorEqBandIndex;
        // The tone peaks at 0.15, about -16.5 dB below full scale, and is added to what the
        // monitor already carries.
        const float tone = std::sin ((float) monitorEq.monitorEqTonePhase) * 0.15f;
        monitorEq.monitorEqTonePhase += (double) monitorEq.monitorEqBandFreqs[band].load (relaxed) * twoPi / rate;
        for (int ch = 0; ch < monitor.getNumChannels(); ++ch)
            monitor.getWritePointer (ch)[s] += tone;
        if (in != nullptr || silentInput)
        {
            const float y = monitorEq.monitorEqAnalysisFilter.processSingleSampleRaw (in != nullptr ? in[s] : 0.0f);
            monitorEq.monitorEqEnergy[band] += (double) y * (double) y;
            ++monitorEq.monitorEqCounts[band];
        }
        // A band can end in the middle of a block; the remaining samples already belong to the
        // next tone, which starts at phase 0 with its own band-pass.
        if (++monitorEq.monitorEqInBandCount >= monitorEq.monitorEqSamplesPerBand)
        {
            monitorEq.monitorEqInBandCount = 0;
            ++monitorEq.monitorEqBandIndex;
            monitorEq.monitorEqTonePhase = 0.0;
            if (monitorEq.monitorEqBandIndex < monitorEqAnalysisBands)
                monitorEq.monitorEqAnalysisFilter.setCoefficients (juce::IIRCoefficients::makeBandPass (
                    rate, designFrequency (monitorEq.monitorEqBandFreqs[(size_t) monitorEq.monitorEqBandIndex].load (relaxed), rate), monitorEq.monitorEqAnalysisQ));
        }
    }

    if (monitorEq.monitorEqBandIndex < monitorEqAnalysisBands)
        return;

    std::array<float, monitorEqAnalysisBands> levels {};
    double sum = 0.0;
    for (size_t i = 0; i < levels.size(); ++i)
    {
        // The floor avoids the logarithm of zero: a silent band comes to -120 dB and is then
        // raised to -100 dB.
        const double mean = juce::jmax (1.0e-12, monitorEq.monitorEqCounts[i] > 0 ? monitorEq.monitorEqEnergy[i] / monitorEq.monitorEqCounts[i] : 0.0);
        const double rms = std::sqrt (mean);
        levels[i] = rms > 0.0 ? (float) juce::jmax (-100.0, 20.0 * std::log10 (rms)) : -100.0f;
        sum += levels[i];
    }
    const float average = (float) (sum / (double) levels.size());
    // Subtracting the average removes the microphone and playback level and leaves only the shape.
    // If 47 bands read -40 dB and one -34 dB, the average is -39.875 dB and that band stands out
    // by 5.875 dB.
    for (size_t i = 0; i < levels.size(); ++i)
        monitorEqMeasured[i].store (levels[i] - average);
    // Results first, then the mark that they exist, then the end of measuring: a reader that sees
    // the sweep finished finds the values ready.
    monitorEq.monitorEqHasMeasurement.store (true);
    monitorEq.monitorEqMeasuring.store (false);
}

// Turns the most prominent peaks of the measurement into equaliser bands that counter them,
// replacing the current bands. Without a finished measurement nothing changes.
void Proc::applyMonitorEqMeasurement()
{
    if (! monitorEq.monitorEqHasMeasurement.load())
        return;
    updateMonitorEqBandFrequencies();

    struct Peak
    {
        float freq, level;
    };
    std::vector<Peak> peaks;
    // The two outermost bands have only one neighbour and cannot count as peaks. The comparison is
    // strict, so two equal neighbouring bands form no peak either.
    for (int i = 1; i < monitorEqAnalysisBands - 1; ++i)
    {
        const float l = monitorEqMeasured[(size_t) i].load();
        if (l > monitorEqMeasured[(size_t) i - 1].load() && l > monitorEqMeasured[(size_t) i + 1].load())
            peaks.push_back ({ monitorEq.monitorEqBandFreqs[(size_t) i].load(), l });
    }
    // Strongest first, so when there are more peaks than bands the weakest are left out. The
    // stable sort keeps peaks of equal level in frequency order.
    std::stable_sort (peaks.begin(), peaks.end(), [] (const Peak& a, const Peak& b) { return a.level > b.level; });

    const float strength = getMonitorEqStrength();
    const float maxBoost = (float) getMonitorEqMaxBoostDb();
    const float maxCut = (float) getMonitorEqMaxCutDb();
    for (size_t b = 0; b < (size_t) monitorEqNumBands; ++b)
    {
        auto& band = monitorEqBands[b];
        if (b < peaks.size())
        {
            band.freq.store (juce::jlimit (20.0f, 20000.0f, peaks[b].freq));
            // The gain opposes the peak: +8 dB at strength 0.5 gives -4 dB, or -3 dB if the cut
            // limit is 3. A local peak below the average, say -2 dB, gives a boost of 1 dB, held
            // to the boost limit.
            band.gainDb.store (juce::jlimit (-maxCut, maxBoost, -peaks[b].level * strength));
            band.q.store (6.0f);
            band.enabled.store (true);
        }
        else
        {
            // Bands without a peak are switched off and flattened but keep their frequency and Q.
            band.gainDb.store (0.0f);
            band.enabled.store (false);
        }
    }
    // The bands are stored directly, not through their setters, so the whole set costs one publish
    // and one save.
    publishMonitorEqBands();
    saveIdentity();
}
