// LED feedback for pad controllers: binding colours, the composition of the shared LED buffer, the host
// path and the LED outputs opened directly.
#include "engine/OstinaroProcessor.h"
#include "midi/MidiControlState.h"
#include "midi/MidiDevicePairing.h"
#include "midi/LedHandOver.h"
#include "midi/MidiRawMessage.h"

#include <algorithm>
#include <cmath>

//==================================================================================================
// The system's MIDI devices

namespace
{
// Keeps controller LEDs in step with the program in two stages joined by the buffers in leds.
// rebuildLedBuffer composes offs, demo and meters into a free buffer and publishes it; then
// leds.directLed decides whether flushLedOutput sends it to the outputs opened directly or
// appendLedMessages hands it to the host's block. On the direct way each output gets its own copy,
// to which updateMidiLeds adds the bindings of the inputs paired with it. refreshLedOutputDevice
// opens the outputs, sets that flag and asks for a full redraw. Binding lists are shared between
// threads and read under midiBindingsMutex.
class SystemLedOutput final : public LedOutput
{
public:
    explicit SystemLedOutput (std::unique_ptr<juce::MidiOutput> o) : output (std::move (o)) {}
    void sendBlockOfMessagesNow (const juce::MidiBuffer& messages) override { output->sendBlockOfMessagesNow (messages); }

private:
    std::unique_ptr<juce::MidiOutput> output;
};

class SystemMidiDevices final : public MidiDeviceEnvironment
{
public:
    juce::Array<juce::MidiDeviceInfo> getAvailableInputs() const override { return juce::MidiInput::getAvailableDevices(); }
    juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() const override { return juce::MidiOutput::getAvailableDevices(); }
    std::unique_ptr<LedOutput> openOutput (const juce::String& identifier) override
    {
        // JUCE returns null when the device cannot be opened. Wrapping on success alone means
        // SystemLedOutput can use its pointer unchecked, and refreshLedOutputDevice leaves a null
        // result out of its list.
        if (auto out = juce::MidiOutput::openDevice (identifier))
            return std::make_unique<SystemLedOutput> (std::move (out));
        return nullptr;
    }
};
} // namespace

std::shared_ptr<MidiDeviceEnvironment> MidiDeviceEnvironment::system()
{
    // A function-local static: created at the first call, with the thread-safe initialisation C++
    // guarantees, and shared by all callers after that.
    static const auto devices = std::make_shared<SystemMidiDevices>();
    return devices;
}

void OstinaroProcessor::setMidiDeviceEnvironment (std::shared_ptr<MidiDeviceEnvironment> devices)
{
    // Null selects the system's devices, so setDevices receives a real environment either way.
    leds.setDevices (devices != nullptr ? std::move (devices) : MidiDeviceEnvironment::system());
}

//==================================================================================================
// Controller families, recognised by lower-cased parts of their names

namespace
{
bool nameIsRgbPad (const juce::String& lowered)
{
    return lowered.contains ("apc key 25") && lowered.contains ("mk2");
}

bool nameIsPadFamily (const juce::String& lowered)
{
    // The two families exclude each other: "apc key 25 mk2" is an RGB pad, while "apc mini" and a
    // plain "apc key 25" land here. Both tests expect a name already in lower case.
    return lowered.contains ("apc") && ! nameIsRgbPad (lowered);
}

// The lists that carry colours of their own: targets 1, 2, 4..15, 22..30 and the hosted-slot bypass.
bool targetTakesLedColour (OstinaroProcessor::MidiLearnTarget t)
{
    // The ranges rely on the order of the enum, so a target inserted inside one takes colours too.
    // HostedSlotBypass is left to the callers, which need a strip and a slot to find its list.
    return t == OstinaroProcessor::Start || t == OstinaroProcessor::Stop
           || (t >= OstinaroProcessor::ClickToggle && t <= OstinaroProcessor::SplitToggle)
           || (t >= OstinaroProcessor::ArrangementIntro && t <= OstinaroProcessor::ArrangementEnding);
}
} // namespace

bool OstinaroProcessor::isRgbControllerDeviceId (const juce::String& deviceId) const
{
    if (deviceId.isEmpty())
        return false;
    // Asks for the device list on each call; code that tests many bindings passes a list it
    // already has to the overload below.
    return isRgbControllerDeviceId (deviceId, leds.getDevices()->getAvailableInputs());
}

bool OstinaroProcessor::isRgbControllerDeviceId (const juce::String& deviceId, const juce::Array<juce::MidiDeviceInfo>& inputs)
{
    if (deviceId.isEmpty())
        return false;
    // The identifier may itself contain the name, which settles the matter without a search;
    // otherwise the name of the input with that identifier decides.
    if (nameIsRgbPad (deviceId.toLowerCase()))
        return true;
    for (const auto& info : inputs)
        if (info.identifier == deviceId && nameIsRgbPad (info.name.toLowerCase()))
            return true;
    return false;
}

//==================================================================================================
// LED colours of the bindings

namespace
{
// Sets one LED colour of every binding of the target (when the target lights an LED), then saves the
// bindings and has the LEDs redrawn.
void setBindingsLedColour (OstinaroProcessor& p, OstinaroProcessor::MidiLearnTarget target, int strip, int slot,
                           int32_t OstinaroProcessor::MidiBinding::*field, int colour)
{
    // The clamp means that a binding coloured here no longer has the negative ledColor with which
    // emitLedMessages sends the plain state value.
    const int v = juce::jlimit (0, 127, colour);
    {
        // Held for the change and its publication, then released before saveIdentity, so that time
        // spent saving does not hold up the LED code, which takes the same mutex.
        const std::lock_guard<std::mutex> lock (p.midiBindingsMutex);
        std::vector<OstinaroProcessor::MidiBinding>* list = nullptr;
        // A null list leaves the bindings as they are. The strip and slot are checked before the
        // lookup because the bypass lists form a table of maxMixerStrips by 4.
        if (targetTakesLedColour (target))
            list = p.getBindingListLocked (target);
        else if (target == OstinaroProcessor::HostedSlotBypass && strip >= 0 && strip < OstinaroProcessor::maxMixerStrips
                 && slot >= 0 && slot < 4)
            list = p.getBindingListLocked (target, strip, slot);
        if (list != nullptr)
            for (auto& b : *list)
                b.*field = v;
        p.midiControl->publishLocked();
    }
    p.saveIdentity();
    // updateMidiLeds compares program states, not colours. Without this request a new colour would
    // wait for the next state change.
    p.ledRefreshRequested = true;
}

bool targetHasColourList (OstinaroProcessor::MidiLearnTarget target)
{
    // Wider than what setBindingsLedColour accepts: the modulation depth and monitor level lists
    // can be read, but their colours are not set there.
    return targetTakesLedColour (target) || target == OstinaroProcessor::StripModDepth
           || target == OstinaroProcessor::StripMonitorLevel || target == OstinaroProcessor::HostedSlotBypass;
}
} // namespace

void OstinaroProcessor::setMidiBindingLedColor (MidiLearnTarget target, int strip, int slot, int colour)
{
    setBindingsLedColour (*this, target, strip, slot, &MidiBinding::ledColor, colour);
}

void OstinaroProcessor::setMidiBindingLedColorOff (MidiLearnTarget target, int strip, int slot, int colour)
{
    setBindingsLedColour (*this, target, strip, slot, &MidiBinding::ledColorOff, colour);
}

std::pair<int, int> OstinaroProcessor::getMidiBindingLedColors (MidiLearnTarget target, int strip, int slot) const
{
    const std::lock_guard<std::mutex> lock (midiBindingsMutex);
    const auto* list = targetHasColourList (target) ? getBindingListLocked (target, strip, slot) : nullptr;
    // The first binding speaks for the list, as the setters give all its bindings the same colour.
    // With no binding the answer is -1 for no colour of its own and 0 for off; ledColor is
    // returned unclamped so that a stored -1 stays visible.
    if (list == nullptr || list->empty())
        return { -1, 0 };
    return { list->front().ledColor, juce::jlimit (0, 127, list->front().ledColorOff) };
}

// Returns 1 for an RGB pad, 2 for another controller of the pad family and 0 for anything else.
// The first binding that names a device decides; the identifier is copied under the lock, so that
// the search through the system's devices runs without it.
int OstinaroProcessor::getMidiBindingLedPaletteProfile (MidiLearnTarget target, int strip, int slot) const
{
    juce::String deviceId;
    {
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        const auto* list = targetHasColourList (target) ? getBindingListLocked (target, strip, slot) : nullptr;
        if (list == nullptr)
            return 0;
        for (const auto& b : *list)
        {
            if (b.deviceId.isNotEmpty())
            {
                deviceId = b.deviceId;
                break;
            }
        }
    }
    if (deviceId.isEmpty())
        return 0;
    const auto profileOf = [] (const juce::String& lowered) { return nameIsRgbPad (lowered) ? 1 : nameIsPadFamily (lowered) ? 2 : 0; };
    // The identifier is tried as a name first, and the device list is fetched if that says
    // nothing.
    if (const int p = profileOf (deviceId.toLowerCase()); p != 0)
        return p;
    for (const auto& info : leds.getDevices()->getAvailableInputs())
        if (info.identifier == deviceId)
            if (const int p = profileOf (info.name.toLowerCase()); p != 0)
                return p;
    return 0;
}

//==================================================================================================
// Composing LED messages

namespace
{
void addNoteLed (juce::MidiBuffer& buffer, int channel, int note, int velocity)
{
    const int ch = juce::jlimit (1, 16, channel);
    const int n = juce::jlimit (0, 127, note);
    const int v = juce::jlimit (0, 127, velocity);
    buffer.addEvent (juce::MidiMessage::noteOn (ch, n, (juce::uint8) v), 0);
    // A note-on of velocity 0 is not an off for every controller: send the off too.
    if (v == 0)
        buffer.addEvent (juce::MidiMessage::noteOff (ch, n, (juce::uint8) 0), 0);
}

void addControllerLed (juce::MidiBuffer& buffer, int channel, int number, int value)
{
    buffer.addEvent (juce::MidiMessage::controllerEvent (juce::jlimit (1, 16, channel), juce::jlimit (0, 127, number),
                                                         juce::jlimit (0, 127, value)),
                     0);
}

bool passesDeviceFilter (const OstinaroProcessor::MidiBinding& b, const OstinaroProcessor::MidiDeviceIdSet* devices)
{
    // A null set lets every binding pass, even one without a device. With a set, a binding without
    // a device is dropped, as no output could be said to belong to it.
    return devices == nullptr || (b.deviceId.isNotEmpty() && devices->count (b.deviceId) > 0);
}
} // namespace

void OstinaroProcessor::emitLedMessages (juce::MidiBuffer& buffer, const std::vector<MidiBinding>& bindings, int value,
                                         const MidiDeviceIdSet* devices, const juce::Array<juce::MidiDeviceInfo>& inputs)
{
    const int v = juce::jlimit (0, 127, value);
    for (const auto& b : bindings)
    {
        if (! passesDeviceFilter (b, devices))
            continue;
        if (b.type == MidiBindingCc)
        {
            addControllerLed (buffer, b.channel, b.number, v);
        }
        else if (b.type == MidiBindingNote)
        {
            // A note without a colour sends the value itself as velocity. A coloured one uses the
            // value as on or off: with ledColor 21 and ledColorOff 0, a value of 7 sends 21, and 0
            // sends velocity 0 followed by a note-off. Coloured notes of RGB controllers go to
            // channel 7.
            if (b.ledColor < 0)
                addNoteLed (buffer, b.channel, b.number, v);
            else
                addNoteLed (buffer, isRgbControllerDeviceId (b.deviceId, inputs) ? 7 : b.channel, b.number,
                            v > 0 ? b.ledColor : juce::jlimit (0, 127, b.ledColorOff));
        }
    }
}

// Unlike emitLedMessages with value 0, this ignores ledColorOff, which may be a lit colour, and
// sends plain zeros. Bindings of type none are skipped.
void OstinaroProcessor::emitLedMessagesHardOff (juce::MidiBuffer& buffer, const std::vector<MidiBinding>& bindings,
                                                const MidiDeviceIdSet* devices, const juce::Array<juce::MidiDeviceInfo>& inputs)
{
    for (const auto& b : bindings)
    {
        if (! passesDeviceFilter (b, devices) || b.type == MidiBindingNone)
            continue;
        // On an RGB controller a note may have been lit on its own channel without a colour or on
        // channel 7 with one, so both are switched off.
        const bool rgb = isRgbControllerDeviceId (b.deviceId, inputs);
        for (const int channel : { b.channel, 7 })
        {
            if (channel == 7 && ! rgb)
                break;
            if (b.type == MidiBindingCc)
                addControllerLed (buffer, channel, b.number, 0);
            else
                addNoteLed (buffer, channel, b.number, 0);
        }
    }
}

void OstinaroProcessor::appendAllLedOffMessages (juce::MidiBuffer& buffer)
{
    // These channels include 7, where coloured RGB notes are lit. Each takes 128 note-ons, 128
    // note-offs and 128 controllers, so the sweep adds 4 * 384 = 1536 messages.
    for (const int channel : { 1, 2, 3, 7 })
    {
        for (int note = 0; note < 128; ++note)
            addNoteLed (buffer, channel, note, 0);
        for (int cc = 0; cc < 128; ++cc)
            addControllerLed (buffer, channel, cc, 0);
    }
}

// Adds the binding LEDs for one output, whose last state is kept in shown. The result tells
// whether the bindings were dealt with, not whether a message was added: an unchanged state also
// returns true, and flushLedOutput counts the demo hold down by it.
bool OstinaroProcessor::updateMidiLeds (juce::MidiBuffer& buffer, const MidiDeviceIdSet* devices, bool force,
                                        LedBindingState& shown, int hold, const juce::Array<juce::MidiDeviceInfo>& inputs)
{
    // During the show the bindings stay silent, so they do not paint over it, and returning false
    // keeps the hold count where it is.
    if (! leds.directLed.load() || leds.demo.isRunning())
        return false;

    LedBindingState now;
    now.transportActive = isTransportActive();
    now.clickEnabled = clickEnabled.load();
    now.remoteDuringRecord = getRepeatRemoteDuringRecord();
    now.demoHoldOn = hold > 0;
    now.drumEnabled = isDrumEnabled();
    now.learningSplitPoint = midiControl->learnTarget.load() == SplitPoint;
    // flushLedOutput has already taken the flag and passes it on as force; the second read catches
    // a request made since then.
    const bool refresh = force || ledRefreshRequested.load();
    // Still true for one pass after the hold has ended, because shown keeps the old state. That
    // pass switches the Demo LED off and clears the record.
    const bool holdForce = hold >= 1 || shown.demoHoldOn;

    // Copies of the lighted lists; the split toggles with whether each names a split-enabled device.
    static constexpr MidiLearnTarget simpleTargets[] = { Start, Stop, ClickToggle, RemoteDuringRecord, Demo, TapTempo,
                                                         DrumEnable, DrumStylePrev, DrumStyleNext, DrumGroovePrev,
                                                         DrumGrooveNext, DrumPatternPrev, DrumPatternNext };
    // The lists are copied so that composing, with its device lookups, runs after the lock is
    // released.
    std::array<std::vector<MidiBinding>, std::size (simpleTargets)> lists;
    std::vector<MidiBinding> splitOn, splitOff;
    std::array<std::array<std::vector<MidiBinding>, 4>, maxMixerStrips> bypass;
    {
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        for (size_t i = 0; i < lists.size(); ++i)
            lists[i] = *getBindingListLocked (simpleTargets[i]);
        for (const auto& b : *getBindingListLocked (SplitToggle))
        {
            // A toggle without a target device stands for the controller it sits on. With neither
            // it counts as off.
            const auto& device = b.targetDeviceId.isNotEmpty() ? b.targetDeviceId : b.deviceId;
            const bool split = device.isNotEmpty() && midiSplitDeviceIds.count (device) > 0;
            (split ? splitOn : splitOff).push_back (b);
        }
        bypass = midiControl->hostedSlotBypassBindings;
    }
    now.anySplit = ! splitOn.empty();

    if (! holdForce && ! refresh && now == shown)
        return true;

    const auto list = [&lists] (MidiLearnTarget t) -> const std::vector<MidiBinding>& {
        // The target must be in simpleTargets: for any other, find returns the end, which would be
        // index 13 of 13 lists.
        return lists[(size_t) (std::find (std::begin (simpleTargets), std::end (simpleTargets), t) - std::begin (simpleTargets))];
    };
    const auto emit = [&] (const std::vector<MidiBinding>& l, int value) { emitLedMessages (buffer, l, value, devices, inputs); };

    // The size of these values reaches controllers and notes without a colour; for coloured notes,
    // zero or not zero is what counts.
    emit (list (Start), now.transportActive ? 1 : 0);
    emit (list (Stop), now.transportActive ? 0 : 3);
    emit (list (ClickToggle), now.clickEnabled ? 7 : 0);
    emit (list (RemoteDuringRecord), now.remoteDuringRecord ? 7 : 0);
    // The Demo LED is lit for the whole hold. Its off goes out on a refresh or in the pass after
    // the hold, not with every other state change.
    if (hold > 0)
        emit (list (Demo), 7);
    else if (refresh || shown.demoHoldOn)
        emit (list (Demo), 0);
    emit (list (TapTempo), 5);
    emit (list (DrumEnable), now.drumEnabled ? 7 : 0);
    for (const auto t : { DrumStylePrev, DrumStyleNext, DrumGroovePrev, DrumGrooveNext, DrumPatternPrev, DrumPatternNext })
        emit (list (t), 1);
    // While the split point is being learned, all split toggles show the same value, whatever
    // their device's state.
    if (now.learningSplitPoint)
    {
        emit (splitOn, 3);
        emit (splitOff, 3);
    }
    else
    {
        emit (splitOn, 5);
        emit (splitOff, 0);
    }
    for (int s = 0; s < getMixerStripCount(); ++s)
        for (int slot = 0; slot < 4; ++slot)
            if (const auto& l = bypass[(size_t) s][(size_t) slot]; ! l.empty())
                emit (l, isHostedSlotBypassed (s, slot) ? 7 : 0);

    // Stored after everything has been added, so the next call compares with what this output was
    // given.
    shown = now;
    return true;
}

//==================================================================================================
// The reserve of notes the meters leave to bindings

void OstinaroProcessor::rebuildLedNoteReserveCache()
{
    auto& reserved = leds.meters.reserved;
    reserved.fill (false);
    const std::lock_guard<std::mutex> lock (midiBindingsMutex);
    // Notes on channel 1 reserve themselves; controllers and other channels do not. Note 60 on
    // channel 1 sets reserved[60], on channel 2 nothing. The range check protects the fixed array
    // from a number outside 0..127.
    const auto mark = [&reserved] (const std::vector<MidiBinding>& list) {
        for (const auto& b : list)
            if (b.type == MidiBindingNote && b.channel == 1 && b.number >= 0 && b.number < 128)
                reserved[(size_t) b.number] = true;
    };
    // Targets 1..15 and 17..21; the arrangement targets do not reserve their notes.
    for (int t = Start; t <= CountInBeats; ++t)
        if (t != SplitPoint)
            mark (*getBindingListLocked ((MidiLearnTarget) t));
    // Goes through all maxMixerStrips strips, not the current strip count, so bindings of strips
    // not in use keep their notes reserved too.
    for (int s = 0; s < maxMixerStrips; ++s)
    {
        mark (midiControl->stripModDepthBindings[(size_t) s]);
        mark (midiControl->stripMonitorLevelBindings[(size_t) s]);
        for (const auto& list : midiControl->hostedSlotBypassBindings[(size_t) s])
            mark (list);
    }
}

bool OstinaroProcessor::isLedNoteReserved (int note) const noexcept
{
    return leds.meters.isReserved (note);
}

//==================================================================================================
// The LED timer's composition and the two ways out

void OstinaroProcessor::rebuildLedBuffer()
{
    // Without a tick length the demo could not advance, so nothing is composed.
    if (leds.samplesPerTick <= 0)
        return;
    const int index = leds.buffers.chooseFree();
    auto& buffer = leds.buffers.buffer (index);
    buffer.clear();
    // It may hold storage the host's buffer gave up at a hand-over: sized here, off the audio thread.
    buffer.ensureSize (ledComposeBytes);

    // The exchange takes the request once. The offs come first because events at the same position
    // keep the order in which they were added: anything lit further down must follow them.
    if (leds.allOffRequested.exchange (false))
        appendAllLedOffMessages (buffer);
    if (const auto hardOff = takeLedHardOffBindings(); ! hardOff.empty())
        emitLedMessagesHardOff (buffer, hardOff, nullptr, leds.getDevices()->getAvailableInputs());
    if (leds.meterResetRequested.exchange (false))
        leds.meters.reset();

    // The demo, the meters and the binding LEDs need an output opened directly.
    if (leds.directLed.load())
    {
        leds.demo.update (buffer, leds.samplesPerTick, sampleRate.load (std::memory_order_relaxed));

        constexpr auto relaxed = std::memory_order_relaxed;
        const bool active = displayActive.load (relaxed);
        // The progress runs during counted playback. With bars = 4, the bar meter below then gets
        // 4; while active without that count it gets the current bar, and when idle 0.
        const bool progressActive = active && displayPlaybackCounting.load (relaxed);
        const int bpb = juce::jmax (1, displayBeatsPerBar.load (relaxed));
        const int bars = juce::jmax (1, displayRecordBars.load (relaxed));
        const int playLoops = displayPlayLoops.load (relaxed);
        // Read after the update, so in the tick that ends the show the meters are already told
        // that it is over, and what they add follows the demo's offs.
        const bool demo = leds.demo.isRunning();
        auto& m = leds.meters;
        m.updateBeatMeter (buffer, active ? displayBeat.load (relaxed) : 0, bpb, active, demo);
        // The progress goes before the bars, so that a bar cell it gives up can be lit by the bar meter.
        m.updatePlaybackBarProgress (buffer, bars, progressActive ? displayTotalBars.load (relaxed) : 0, playLoops,
                                     progressActive, demo);
        m.updateBarMeter (buffer, progressActive ? bars : (active ? displayBar.load (relaxed) : 0), bars, active, demo);
    }

    leds.buffers.publish (index);
}

void OstinaroProcessor::appendLedMessages (juce::MidiBuffer& output, int numSamples)
{
    // With outputs opened directly the buffer belongs to flushLedOutput; taking it here as well
    // would rob the devices of it.
    if (leds.directLed.load())
        return;
    if (output.isEmpty())
    {
        // The usual case (the block's output carries only LED MIDI): the composed events change places with the
        // host's empty buffer in one step. Copying event by event would scan the output per event, and copying
        // the bytes could outgrow the host's buffer; every LED buffer is sized before it is composed into, so
        // the storage the host receives is too.
        handOverReadyLedBuffer (leds.buffers, output, [] (juce::MidiBuffer& a, juce::MidiBuffer& b) { a.swapWith (b); });
        return;
    }
    const int index = leds.buffers.take();
    if (index < 0)
        return;
    // Positions are limited to the block: with 512 samples the last is 511, and an empty block
    // gives 0.
    const int last = juce::jmax (0, numSamples - 1);
    int lastPosition = output.getLastEventTime();
    for (const auto meta : leds.buffers.buffer (index))
    {
        const int position = juce::jlimit (0, last, meta.samplePosition);
        // Appending is right while positions do not fall. If the host's last event is at 100, an
        // LED event at 0 goes through addEvent, which inserts it in order; lastPosition then stays
        // at 100, as the end of the output has not moved.
        if (position >= lastPosition)
            MidiRawMessage::append (output, meta.data, meta.numBytes, lastPosition = position);
        else
            output.addEvent (meta.data, meta.numBytes, position);
    }
    // Released after the loop, as the events are read straight from the buffer's storage.
    leds.buffers.release();
}

void OstinaroProcessor::refreshLedOutputDevice()
{
    MidiDeviceIdSet wanted;
    juce::String lastDevice;
    {
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        wanted = enabledMidiOutputIds;
        lastDevice = lastMidiDeviceId;
    }
    // With no output enabled, the last device used takes its place, except for "host", which is
    // not looked up as a device.
    if (wanted.empty() && lastDevice.isNotEmpty() && lastDevice != "host")
        wanted.insert (lastDevice);

    const auto devices = leds.getDevices();
    // Listed before outputMutex is taken, so a slow device query does not hold up a flush.
    const auto available = devices->getAvailableOutputs();
    const std::lock_guard<std::mutex> lock (leds.outputMutex);
    // Closes the old outputs before opening again, so a device that stays wanted is not opened
    // twice. The mutex makes this wait until a running flush has sent its last block.
    leds.outputs.clear();
    for (const auto& info : available)
    {
        // An entry may be an identifier or a name, and the device's side is tried in lower case
        // too: the entry "apc mini" finds a device called "APC mini".
        const bool match = wanted.count (info.identifier) > 0 || wanted.count (info.name) > 0
                           || wanted.count (info.identifier.toLowerCase()) > 0 || wanted.count (info.name.toLowerCase()) > 0;
        if (! match)
            continue;
        if (auto out = devices->openOutput (info.identifier))
            leds.outputs.push_back ({ info.name, info.identifier, std::move (out), {} });
    }
    leds.directLed = ! leds.outputs.empty();
    if (leds.directLed.load())
    {
        // The newly opened devices may still show old lights: the sweep darkens them and the
        // refresh paints the bindings again.
        leds.allOffRequested = true;
        ledRefreshRequested = true;
    }
}

void OstinaroProcessor::flushLedOutput()
{
    if (! leds.directLed.load())
        return;
    const int index = leds.buffers.take();
    // Binding LEDs go out together with a composed buffer, so without a new one they wait as well.
    if (index < 0)
        return;
    // Covers every way out from here. The buffer must stay taken until the device loop has copied
    // from it for the last output.
    const juce::ScopeGuard releaseBuffer { [this] { leds.buffers.release(); } };

    // Held until the last send: a host thread may close the outputs meanwhile.
    const std::lock_guard<std::mutex> lock (leds.outputMutex);
    // The outputs may have been closed between the first check and the lock. Clearing the flag
    // hands the LEDs over to appendLedMessages.
    if (leds.outputs.empty())
    {
        leds.directLed = false;
        return;
    }
    // Taken after the early returns, so a request is not lost in a flush that sends nothing.
    const bool refresh = ledRefreshRequested.exchange (false);
    const bool demoRunning = leds.demo.isRunning();
    if (demoRunning)
    {
        // Rendered once and shared by all text outputs: the call updates the cache, so a second
        // one for the same frame would give no messages.
        leds.demoText.clear();
        leds.demo.renderFrameText (leds.demoText);
    }

    // The device lists once per flush.
    const auto devices = leds.getDevices();
    const auto inputs = devices->getAvailableInputs();
    const auto outputs = devices->getAvailableOutputs();
    std::unordered_map<juce::String, juce::String, StringHash> overrides;
    {
        // Taken while outputMutex is held. refreshLedOutputDevice releases this mutex before it
        // takes the other, so the two never wait for each other in opposite order.
        const std::lock_guard<std::mutex> bindingsLock (midiBindingsMutex);
        overrides = midiOutputPairOverrides;
    }

    // Output identifier -> the inputs whose bindings it shows.
    std::unordered_map<juce::String, MidiDeviceIdSet, StringHash> paired;
    const auto isOpened = [this] (const juce::String& id) {
        return std::any_of (leds.outputs.begin(), leds.outputs.end(), [&id] (const LedOutputDevice& d) { return d.identifier == id; });
    };
    for (const auto& in : inputs)
    {
        juce::String out;
        // An override wins over the names, and "__none__" leaves the input without an output. An
        // override to an output that is not open has no effect, since the device loop goes through
        // the opened ones.
        if (const auto it = overrides.find (in.identifier); it != overrides.end())
        {
            if (it->second == "__none__")
                continue;
            out = it->second;
        }
        else
        {
            const auto inName = MidiDevicePairing::normalizeDeviceName (in.name);
            for (const auto& o : outputs)
            {
                // Only opened outputs are candidates, and the first whose name pairs is taken.
                if (! isOpened (o.identifier))
                    continue;
                const auto outName = MidiDevicePairing::normalizeDeviceName (o.name);
                if (MidiDevicePairing::namesPair (inName, outName))
                {
                    out = o.identifier;
                    break;
                }
            }
        }
        // Several inputs may share an output, which then shows the bindings of them all.
        if (out.isNotEmpty())
            paired[out].insert (in.identifier);
    }

    // Every output sees the same hold value and keeps its own record of what it shows.
    const int hold = leds.demoHold.load();
    bool bindingLedsRan = false;
    juce::MidiBuffer block;
    for (auto& d : leds.outputs)
    {
        const bool text = demoRunning && d.name.toLowerCase().contains ("apc mini");
        // A copy, so the bindings added for one output do not reach the next. A text output gets
        // the text in place of the shared buffer and so sees nothing of the colour cycle.
        block = text ? leds.demoText : leds.buffers.buffer (index);
        // The call stands left of the ||, so it runs for each paired output even when an earlier
        // one has already returned true.
        if (const auto it = paired.find (d.identifier); it != paired.end() && ! it->second.empty())
            bindingLedsRan = updateMidiLeds (block, &it->second, refresh, d.shown, hold, inputs) || bindingLedsRan;
        if (d.output != nullptr)
            d.output->sendBlockOfMessagesNow (block);
    }

    // Counts once per flush, however many outputs there are. fetch_sub returns the old value: at 1
    // the result is 0, and the refresh makes the next flush switch the Demo LED off.
    if (bindingLedsRan && hold > 0 && leds.demoHold.fetch_sub (1) - 1 <= 0)
    {
        leds.demoHold = 0;
        ledRefreshRequested = true;
    }
}
