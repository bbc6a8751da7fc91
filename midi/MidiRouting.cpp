// MIDI devices and input routing, the keyboard split settings and the stuck-note watch.
#include "engine/OstinaroProcessor.h"
#include "midi/MidiControlState.h"
#include "midi/MidiDeviceRouting.h"
#include "midi/MidiInputEnvironment.h"
#include "midi/MidiRawMessage.h"
#include "midi/MidiSplitProcessor.h"

namespace
{
// What a router needs of its device's settings, read under one hold of the bindings mutex.
struct DeviceSplit
{
    // True when anySplitDevice is on and the device is in the split set. Its messages then pass
    // through MidiSplitProcessor on their way to the racks.
    bool split = false;
    // Matters by itself only without a split. With one, transformNote applies whatever curve the
    // settings hold.
    bool curve = false;
    // The curve points keep the struct's defaults unless the curve is on and points are stored for
    // the device.
    MidiSplitSettings settings;
};
} // namespace

//==================================================================================================
// Routes one MIDI input's messages to the audio thread: to the device's own queue for the bindings, and
// (split and curved) to the racks' queue.
class OstinaroProcessor::MidiInputRouter final : public juce::MidiInputCallback
{
public:
    // The fill is needed because the array starts as zeros, and 0 is a real destination (channel
    // 1, note 0): a note-off with no note-on before it would be sent there.
    MidiInputRouter (OstinaroProcessor& p, juce::String id) : processor (p), deviceId (std::move (id)) { sentTo.fill (-1); }

    // The order matters: filter, channel override, curve, bindings queue, then split and racks'
    // queue. The bindings therefore see the key as played on the keyboard, before any transpose or
    // split channel, while the racks get the transformed message.
    void handleIncomingMidiMessage (juce::MidiInput*, const juce::MidiMessage& message) override
    {
        auto& p = processor;
        if (p.isIgnoreAftertouchEnabled() && (message.isAftertouch() || message.isChannelPressure()))
            return;

        // Changes go to a copy, because routeNote needs the untouched message: its channel and
        // note identify the physical key even if the override changes before the release.
        auto m = message;
        // 0 means no override. System messages report channel 0 and are left as they are, since
        // they have no channel to replace.
        const int forced = p.getMidiInputChannelOverride (deviceId);
        if (forced >= 1 && forced <= 16 && m.getChannel() > 0)
            m.setChannel (forced);

        // One snapshot serves the whole message, so the curve and the split below can't disagree
        // about the settings.
        const auto device = readDeviceSplit();
        // Only for a device without a split: transformNote curves split notes itself, and doing it
        // here as well would apply the curve twice.
        if (! device.split && device.curve && m.isNoteOn (false) && m.getVelocity() > 0)
        {
            // A curve result of 0 becomes an explicit note-off.
            const float v = MidiSplitProcessor::mapVelocity (m.getFloatVelocity(), device.settings.curveX, device.settings.curveY);
            if (v > 0.0f)
                m.setVelocity (v);
            else
                m = juce::MidiMessage::noteOff (m.getChannel(), m.getNoteNumber(), (juce::uint8) 0);
        }

        p.enqueueExternalMidiMessage (m, deviceId);

        if (m.isNoteOnOrOff())
        {
            // Both forms are passed: the raw message selects the key's slot, the transformed one
            // says where a new note goes.
            routeNote (message, device.split ? MidiSplitProcessor::transformNote (m, device.settings) : m);
        }
        else if (device.split)
        {
            // Other messages need a buffer rather than a single message, because the split can
            // turn one controller into two, one for each part.
            juce::MidiBuffer local;
            local.addEvent (m, 0);
            MidiSplitProcessor::process (local, device.settings);
            p.enqueueExternalMidiForRack (local);
        }
        else
        {
            p.enqueueExternalMidiForRack (m);
        }
    }

private:
    // A note-off goes where its note-on went, even when the split point, transposes, channels or the channel
    // override changed while the key was down: otherwise the note would stick.
    void routeNote (const juce::MidiMessage& raw, juce::MidiMessage routed)
    {
        // Notes have channels 1..16, so the index stays in 0..2047. Channel 2, note 60 gives 1 *
        // 128 + 60 = 188.
        auto& slot = sentTo[(size_t) ((raw.getChannel() - 1) * 128 + raw.getNoteNumber())];
        // A note-on with velocity 0 is a release in MIDI and takes the other branch.
        if (raw.isNoteOn (false) && raw.getVelocity() > 0)
        {
            // Stores the destination after split and transpose. When the curve silenced the note
            // there is nothing to release later, so the slot becomes -1.
            slot = routed.isNoteOn (false) && routed.getVelocity() > 0
                       ? (int16_t) ((routed.getChannel() - 1) * 128 + routed.getNoteNumber())
                       : (int16_t) -1;
        }
        else
        {
            // Undoes the packing: 188 / 128 + 1 is channel 2 and 188 % 128 is note 60. With no
            // remembered note-on, the note-off keeps the destination the current settings gave it.
            if (slot >= 0)
                routed = juce::MidiMessage::noteOff (slot / 128 + 1, slot % 128, (juce::uint8) 0);
            // Cleared so that a second release of the same key follows the current settings
            // instead of an old destination.
            slot = -1;
        }
        processor.enqueueExternalMidiForRack (routed);
    }

    // Collects the shared split values first, then replaces them with the device's own where it
    // has any. The maps are read under the mutex because setters on other threads change them; the
    // atomics need no lock.
    DeviceSplit readDeviceSplit() const
    {
        auto& p = processor;
        DeviceSplit d;
        auto& s = d.settings;
        // Fixed to true because the caller decides from d.split whether to use the split at all;
        // with false, transformNote would only apply the curve.
        s.enabled = true;
        s.splitPoint = p.getMidiSplitPoint();
        s.bassTranspose = p.getMidiSplitBassTranspose();
        s.pianoTranspose = p.getMidiSplitPianoTranspose();
        // 0 switches off the channel filter in MidiSplitProcessor, so keys on every channel of
        // this device are split.
        s.inputChannel = 0;
        // Shared channels, kept unless the device has its own entry in midiSplitOutputChannels
        // below.
        s.pianoChannel = p.midiSplitPianoChannel.load();
        s.bassChannel = p.midiSplitBassChannel.load();
        const bool routing = p.anySplitDevice.load();
        const std::lock_guard<std::mutex> lock (p.midiBindingsMutex);
        d.split = routing && p.midiSplitDeviceIds.count (deviceId) > 0;
        const auto enabled = p.midiSplitCurveEnabled.find (deviceId);
        // A device with no entry counts as having its curve off.
        d.curve = enabled != p.midiSplitCurveEnabled.end() && enabled->second.enabled;
        if (d.curve)
            if (const auto curve = p.midiSplitCurves.find (deviceId); curve != p.midiSplitCurves.end())
            {
                s.curveX = curve->second.curveX;
                s.curveY = curve->second.curveY;
            }
        if (const auto ch = p.midiSplitOutputChannels.find (deviceId); ch != p.midiSplitOutputChannels.end())
        {
            s.pianoChannel = ch->second.pianoChannel;
            s.bassChannel = ch->second.bassChannel;
        }
        return d;
    }

    // Not owned. The callback must be unregistered before the processor goes away, which
    // releaseMidiInputRouters does.
    OstinaroProcessor& processor;
    // The key for the settings maps and the name of the device's queue.
    juce::String deviceId;
    // Per incoming (channel, note): where its note-on went, as (channel - 1) * 128 + note, or -1. Only this
    // input's MIDI thread touches it.
    std::array<int16_t, 16 * 128> sentTo {};
};

// Defined here, after the full definition of MidiInputRouter, so that an entry can destroy the
// router it owns.
OstinaroProcessor::MidiInputCallbackEntry::~MidiInputCallbackEntry() = default;

// The delete sits in this file because it needs the complete MidiDeviceRouting type, which is
// included here.
void OstinaroProcessor::MidiRoutingDeleter::operator() (MidiDeviceRouting* routing) const noexcept { delete routing; }

std::unique_ptr<MidiDeviceRouting, OstinaroProcessor::MidiRoutingDeleter> OstinaroProcessor::makeMidiDeviceRouting()
{
    return std::unique_ptr<MidiDeviceRouting, MidiRoutingDeleter> (new MidiDeviceRouting());
}

//==================================================================================================
// Devices

std::vector<juce::MidiDeviceInfo> OstinaroProcessor::getAvailableMidiInputs() const
{
    const auto list = MidiInputEnvironment::get().getAvailableInputs();
    return { list.begin(), list.end() };
}

std::vector<juce::MidiDeviceInfo> OstinaroProcessor::getAvailableMidiOutputs() const
{
    // Through the LED outputs' device list: the system's outputs, or the ones a test put in their place.
    const auto list = leds.getDevices()->getAvailableOutputs();
    return { list.begin(), list.end() };
}

// Without a device manager every input reads as disabled.
bool OstinaroProcessor::isMidiInputEnabled (const juce::String& identifier) const
{
    auto& env = MidiInputEnvironment::get();
    return env.hasDeviceManager() && env.isInputEnabled (identifier);
}

// Does nothing without a device manager. The callbacks are refreshed after the switch so that the
// entries match the devices present at that moment.
void OstinaroProcessor::setMidiInputEnabled (const juce::String& identifier, bool enabled)
{
    auto& env = MidiInputEnvironment::get();
    if (! env.hasDeviceManager())
        return;
    env.setInputEnabled (identifier, enabled);
    refreshMidiDeviceCallbacks();
}

// Brings the entries in line with the devices present: queues and routers of missing devices go
// first, then new devices get a router. A device that stays keeps its router, and with it the
// memory of where its held notes went. Repeated calls do not register a callback twice.
void OstinaroProcessor::refreshMidiDeviceCallbacks()
{
    auto& env = MidiInputEnvironment::get();
    if (! env.hasDeviceManager())
        return;
    const auto available = env.getAvailableInputs();
    // Devices are matched by identifier, since two of the same model can share a name.
    const auto isAvailable = [&] (const juce::String& id) {
        for (const auto& info : available)
            if (info.identifier == id)
                return true;
        return false;
    };

    // The queues of devices that are gone, so that a controller plugged in later always gets one.
    midiRouting->dropDeviceEntries ([&] (const juce::String& id) { return id.isEmpty() || isAvailable (id); });

    auto& entries = midiRouting->entries;
    // The index moves on only past a kept entry; after an erase the next entry has slid into the
    // same place.
    for (size_t i = 0; i < entries.size();)
    {
        if (isAvailable (entries[i]->identifier))
        {
            ++i;
            continue;
        }
        // Unregistered with the very pointer it was registered with, before it is destroyed.
        if (entries[i]->router != nullptr)
            env.removeInputCallback (entries[i]->identifier, entries[i]->router.get());
        entries.erase (entries.begin() + (std::ptrdiff_t) i);
    }

    for (const auto& info : available)
    {
        MidiInputCallbackEntry* entry = nullptr;
        for (auto& e : entries)
            if (e->identifier == info.identifier)
                entry = e.get();
        if (entry == nullptr)
            entry = entries.emplace_back (std::make_unique<MidiInputCallbackEntry>()).get();
        // Set again on every pass, so a renamed device shows its current name.
        entry->name = info.name;
        entry->identifier = info.identifier;
        // Only an entry without a router is registered. The router is stored before it is
        // registered, so the pointer handed out belongs to the entry and can be passed to
        // removeInputCallback later.
        if (entry->router == nullptr)
        {
            entry->router = std::make_unique<MidiInputRouter> (*this, info.identifier);
            env.addInputCallback (info.identifier, entry->router.get());
        }
    }
}

// Callbacks are removed before the entries are cleared: clearing destroys the routers, and a
// device still holding a pointer to one would call into freed memory.
void OstinaroProcessor::releaseMidiInputRouters()
{
    auto& env = MidiInputEnvironment::get();
    auto& entries = midiRouting->entries;
    if (env.hasDeviceManager())
        for (auto& e : entries)
            if (e->router != nullptr)
                env.removeInputCallback (e->identifier, e->router.get());
    entries.clear();
}

// Returns 0 for no override, otherwise a channel up to 16. A stored value outside that range is
// limited here too.
int OstinaroProcessor::getMidiInputChannelOverride (const juce::String& identifier) const
{
    const std::lock_guard<std::mutex> lock (midiBindingsMutex);
    const auto it = midiInputChannelOverrides.find (identifier);
    return it == midiInputChannelOverrides.end() ? 0 : juce::jlimit (0, 16, it->second);
}

// A channel below 1 removes the override, and one above 16 is stored as 16, so the map holds no
// entry that means "none".
void OstinaroProcessor::setMidiInputChannelOverride (const juce::String& identifier, int channel)
{
    const std::lock_guard<std::mutex> lock (midiBindingsMutex);
    if (channel < 1)
        midiInputChannelOverrides.erase (identifier);
    else
        midiInputChannelOverrides[identifier] = juce::jmin (channel, 16);
    midiControl->mappingDirty = true;
}

bool OstinaroProcessor::isMidiOutputDeviceEnabled (const juce::String& identifier) const
{
    const std::lock_guard<std::mutex> lock (midiBindingsMutex);
    return enabledMidiOutputIds.count (identifier) > 0;
}

// The inner block ends the lock before the LED output is refreshed, so that call does not run with
// the bindings mutex held.
void OstinaroProcessor::setMidiOutputDeviceEnabled (const juce::String& identifier, bool enabled)
{
    {
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        if (enabled)
            enabledMidiOutputIds.insert (identifier);
        else
            enabledMidiOutputIds.erase (identifier);
        midiControl->mappingDirty = true;
    }
    refreshLedOutputDevice();
}

// An empty string means that no output was paired by hand with this input.
juce::String OstinaroProcessor::getMidiOutputPairOverride (const juce::String& inputIdentifier) const
{
    const std::lock_guard<std::mutex> lock (midiBindingsMutex);
    const auto it = midiOutputPairOverrides.find (inputIdentifier);
    return it == midiOutputPairOverrides.end() ? juce::String() : it->second;
}

// An empty output removes the pairing. Saving happens after the inner block has released the
// mutex.
void OstinaroProcessor::setMidiOutputPairOverride (const juce::String& inputIdentifier, const juce::String& outputIdentifier)
{
    {
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        if (outputIdentifier.isEmpty())
            midiOutputPairOverrides.erase (inputIdentifier);
        else
            midiOutputPairOverrides[inputIdentifier] = outputIdentifier;
        midiControl->mappingDirty = true;
    }
    saveIdentity();
}

juce::String OstinaroProcessor::getLastMidiDevice() const
{
    const std::lock_guard<std::mutex> lock (midiBindingsMutex);
    return lastMidiDeviceId;
}

//==================================================================================================
// Queues (MIDI input threads in, audio thread out)

void OstinaroProcessor::enqueueExternalMidiMessage (const juce::MidiMessage& message, const juce::String& deviceId)
{
    // Tries the device's existing queue first and makes a new one only when there is none, so the
    // usual message needs one short lock and no new buffer.
    auto& r = *midiRouting;
    const uint8_t* bytes = message.getRawData();
    const int numBytes = message.getRawDataSize();
    // Returns true once the device's queue is found, even when the message does not fit and is
    // dropped: false means "no queue yet", and would lead to a second one for the same device.
    const auto addTo = [&] (std::vector<ExternalMidiBuffer>& list) {
        for (auto& e : list)
            if (e.deviceId == deviceId)
            {
                // Every queued event sits at position 0: appending keeps the order addEvent would give.
                if (MidiDeviceRouting::fits (e.buffer, numBytes, MidiDeviceRouting::externalBytesPerDevice))
                    MidiRawMessage::append (e.buffer, bytes, numBytes, 0);
                return true;
            }
        return false;
    };
    // The exchange lets one caller through until capLogged is reset, so a flood of refused
    // messages does not flood the log. It is called after the lock is released, as it builds
    // strings.
    const auto refuse = [&] {
        if (! r.capLogged.exchange (true))
            logStep (" MIDI input queue full: " + juce::String ((int) MidiDeviceRouting::maxExternalDevices)
                     + " devices at once; messages from " + deviceId + " are dropped");
    };
    {
        // A spin lock is shared with the audio thread, so the work under it has to stay short.
        const juce::SpinLock::ScopedLockType lock (r.externalLock);
        if (addTo (r.external))
            return;
    }
    // A device not seen since the last block: its buffer is made at full size outside the lock.
    ExternalMidiBuffer fresh { deviceId, {} };
    // Allocates the full size now, so that later messages can be appended without growing the
    // buffer under the lock.
    fresh.buffer.ensureSize (MidiDeviceRouting::externalBytesPerDevice);
    MidiRawMessage::append (fresh.buffer, bytes, numBytes, 0);
    {
        // The list is searched again because the lock was open in between: another thread may have
        // added this device meanwhile. The unused fresh buffer is then freed on return.
        const juce::SpinLock::ScopedLockType lock (r.externalLock);
        if (addTo (r.external))
            return;
        if (r.external.size() < MidiDeviceRouting::maxExternalDevices)
        {
            r.external.push_back (std::move (fresh));
            return;
        }
    }
    refuse();
}

// Messages without a device share the queue with the empty id, which refreshMidiDeviceCallbacks
// keeps when it drops the queues of missing devices.
void OstinaroProcessor::enqueueExternalMidiMessage (const juce::MidiMessage& message)
{
    enqueueExternalMidiMessage (message, {});
}

// The racks' queue has its own lock, so filling it does not hold up the device queues. Live
// messages enter at position 0.
void OstinaroProcessor::enqueueExternalMidiForRack (const juce::MidiMessage& message)
{
    auto& r = *midiRouting;
    const juce::SpinLock::ScopedLockType lock (r.rackLock);
    r.addToRack (message.getRawData(), message.getRawDataSize(), 0);
}

// The lock is held for the whole buffer, so messages from another input can't land between the two
// halves of a split controller.
void OstinaroProcessor::enqueueExternalMidiForRack (const juce::MidiBuffer& events)
{
    auto& r = *midiRouting;
    const juce::SpinLock::ScopedLockType lock (r.rackLock);
    for (const auto meta : events)
        r.addToRack (meta.data, meta.numBytes, meta.samplePosition);
}

// Sample positions inside the buffer are not kept: each event is queued at position 0, in its
// original order.
void OstinaroProcessor::addExternalMidi (const juce::String& deviceId, const juce::MidiBuffer& events)
{
    for (const auto meta : events)
        enqueueExternalMidiMessage (meta.getMessage(), deviceId);
}

void OstinaroProcessor::takeExternalMidi (std::vector<ExternalMidiBuffer>& out)
{
    // out is the empty vector the block holds between blocks; the input threads go on with the entries the
    // block emptied last time, so once every device has been seen nothing is allocated or freed here.
    auto& r = *midiRouting;
    const juce::SpinLock::ScopedLockType lock (r.externalLock);
    // After the two swaps the block holds the queued entries, the input threads fill the ones it
    // gave back, and the empty vector waits in returned.
    std::swap (out, r.external);
    std::swap (r.external, r.returned);
    r.blockHoldsEntries = true;
}

// The buffers are emptied before the lock and then traded for the queues, so what is done under
// the lock does not grow with the number of events.
void OstinaroProcessor::takeRackMidi (juce::MidiBuffer& out, juce::MidiBuffer& burstOut)
{
    out.clear();
    burstOut.clear();
    auto& r = *midiRouting;
    const juce::SpinLock::ScopedLockType lock (r.rackLock);
    out.swapWith (r.rack);
    // The fresh rack buffer is empty, so the position of its last event starts again from 0.
    r.rackLastPosition = 0;
    burstOut.swapWith (r.burst);
    // The mask describes what the burst contains, so it is reset together with it.
    r.burstChannels = 0;
}

// Makes the room up front, so that the audio thread can fill these buffers without allocating, and
// then empties the queues.
void OstinaroProcessor::prepareMidiQueues()
{
    // The block's buffers trade places with the queues, so they get the queues' sizes; the buffers the
    // playable MIDI passes through get room for all of it.
    blockRackMidi.ensureSize (MidiDeviceRouting::rackBytes);
    blockBurstMidi.ensureSize (MidiDeviceRouting::burstBytes);
    blockMergedMidi.ensureSize (MidiDeviceRouting::rackBytes);
    blockProcessingMidi.ensureSize (MidiDeviceRouting::playableBytes);
    midiControl->scratch.ensureSize (MidiDeviceRouting::playableBytes);
    // Presses made while no audio ran are stale: they are not replayed.
    midiRouting->clearQueues();
}

//==================================================================================================
// Keyboard split settings

int OstinaroProcessor::getMidiSplitPoint() const { return juce::jlimit (0, 127, midiSplitPoint.load()); }
// Limited on reading as well as in the setter, so a stored 60 reads as 48 whichever path wrote it.
int OstinaroProcessor::getMidiSplitPianoTranspose() const { return juce::jlimit (-48, 48, midiSplitPianoTranspose.load()); }
int OstinaroProcessor::getMidiSplitBassTranspose() const { return juce::jlimit (-48, 48, midiSplitBassTranspose.load()); }
int OstinaroProcessor::getMidiSplitInputChannel() const { return juce::jlimit (1, 16, midiSplitInputChannel.load()); }

void OstinaroProcessor::setMidiSplitPianoTranspose (int semitones)
{
    const int v = juce::jlimit (-48, 48, semitones);
    // exchange returns the previous value, so nothing is saved when the limited value is the same.
    // With 48 stored, a request for 60 becomes 48 and changes nothing.
    if (midiSplitPianoTranspose.exchange (v) != v)
        saveIdentity();
}

void OstinaroProcessor::setMidiSplitBassTranspose (int semitones)
{
    const int v = juce::jlimit (-48, 48, semitones);
    if (midiSplitBassTranspose.exchange (v) != v)
        saveIdentity();
}

void OstinaroProcessor::setMidiSplitInputChannel (int channel)
{
    const int v = juce::jlimit (1, 16, channel);
    if (midiSplitInputChannel.exchange (v) != v)
        saveIdentity();
}

bool OstinaroProcessor::isMidiInputSplitDeviceEnabled (const juce::String& identifier) const
{
    const std::lock_guard<std::mutex> lock (midiBindingsMutex);
    return midiSplitDeviceIds.count (identifier) > 0;
}

// Membership and anySplitDevice change under one lock, so the flag matches the set when the lock
// is released. What follows runs after the unlock: sendSplitAllNotesOff takes the same mutex,
// which is not recursive, and would deadlock inside the block.
void OstinaroProcessor::setMidiInputSplitDeviceEnabled (const juce::String& identifier, bool enabled)
{
    bool changed = false;
    {
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        // True only if the set really changed: insert reports whether the id was new, erase how
        // many it removed.
        changed = enabled ? midiSplitDeviceIds.insert (identifier).second : midiSplitDeviceIds.erase (identifier) > 0;
        anySplitDevice.store (! midiSplitDeviceIds.empty());
        midiControl->mappingDirty = true;
    }
    if (! changed)
        return;
    // The change moves the keyboard to other channels and notes, so whatever still sounds on the
    // old ones is silenced.
    sendSplitAllNotesOff();
    ledRefreshRequested = true;
    saveIdentity();
}

bool OstinaroProcessor::isMidiInputSplitCurveEnabled (const juce::String& identifier) const
{
    const std::lock_guard<std::mutex> lock (midiBindingsMutex);
    const auto it = midiSplitCurveEnabled.find (identifier);
    return it != midiSplitCurveEnabled.end() && it->second.enabled;
}

void OstinaroProcessor::setMidiInputSplitCurveEnabled (const juce::String& identifier, bool enabled)
{
    bool changed = false;
    {
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        const auto it = midiSplitCurveEnabled.find (identifier);
        // A device without an entry counts as disabled: what changes is the effective state, so that
        // enabling a new device is saved too.
        const bool before = it != midiSplitCurveEnabled.end() && it->second.enabled;
        midiSplitCurveEnabled[identifier].enabled = enabled;
        // The first entry for a device counts as a change even when it stores false.
        changed = before != enabled || it == midiSplitCurveEnabled.end();
    }
    if (changed)
        saveIdentity();
}

// Both halves are read under one lock, so they belong to the same curve. A device without stored
// points gets the identity curve.
void OstinaroProcessor::getMidiInputSplitCurve (const juce::String& identifier, std::array<float, 4>& curveX,
                                                std::array<float, 4>& curveY) const
{
    const std::lock_guard<std::mutex> lock (midiBindingsMutex);
    const auto it = midiSplitCurves.find (identifier);
    curveX = it != midiSplitCurves.end() ? it->second.curveX : MidiSplitSettings::identityCurve;
    curveY = it != midiSplitCurves.end() ? it->second.curveY : MidiSplitSettings::identityCurve;
}

// The points are stored as given; mapVelocity limits them and keeps the inner ones apart each time
// it uses them.
void OstinaroProcessor::setMidiInputSplitCurve (const juce::String& identifier, const std::array<float, 4>& curveX,
                                                const std::array<float, 4>& curveY)
{
    {
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        auto& curve = midiSplitCurves[identifier];
        curve.curveX = curveX;
        curve.curveY = curveY;
        midiControl->mappingDirty = true;
    }
    saveIdentity();
}

// Falls back to the shared channels just as readDeviceSplit does, so what is reported here is what
// the router uses.
void OstinaroProcessor::getMidiInputSplitOutputChannels (const juce::String& identifier, int& pianoChannel, int& bassChannel) const
{
    const std::lock_guard<std::mutex> lock (midiBindingsMutex);
    const auto it = midiSplitOutputChannels.find (identifier);
    pianoChannel = it != midiSplitOutputChannels.end() ? it->second.pianoChannel : midiSplitPianoChannel.load();
    bassChannel = it != midiSplitOutputChannels.end() ? it->second.bassChannel : midiSplitBassChannel.load();
}

// Creates the device's entry if needed; from then on it no longer follows the shared channels.
// Values are limited to 1..16, so 0 becomes 1.
void OstinaroProcessor::setMidiInputSplitOutputChannels (const juce::String& identifier, int pianoChannel, int bassChannel)
{
    {
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        auto& channels = midiSplitOutputChannels[identifier];
        channels.pianoChannel = juce::jlimit (1, 16, pianoChannel);
        channels.bassChannel = juce::jlimit (1, 16, bassChannel);
        midiControl->mappingDirty = true;
    }
    saveIdentity();
}

void OstinaroProcessor::setSplitLearnTargetDevice (const juce::String& identifier)
{
    const std::lock_guard<std::mutex> lock (midiBindingsMutex);
    splitLearnTargetDevice = identifier;
}

// Silences every channel the split may have played on: the shared ones and each device's own. The
// bindings mutex is held just to copy the channels and is released before the racks' lock is
// taken, so the two are not nested here.
void OstinaroProcessor::sendSplitAllNotesOff()
{
    std::vector<int> channels { midiSplitInputChannel.load(), midiSplitPianoChannel.load(), midiSplitBassChannel.load() };
    {
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        for (const auto& [device, pair] : midiSplitOutputChannels)
        {
            channels.push_back (pair.pianoChannel);
            channels.push_back (pair.bassChannel);
        }
    }
    // Assembled here at full size, then exchanged in under the lock in one step: the audio thread, which takes
    // the same lock every block, never waits while it is built.
    juce::MidiBuffer burst;
    burst.ensureSize (MidiDeviceRouting::burstBytes);
    uint16_t covered = 0;
    std::array<std::pair<int, int>, 16> bytesOf {}; // where each channel's events lie in the burst
    for (const int raw : channels)
    {
        const int c = juce::jlimit (1, 16, raw);
        // One bit per channel, channel 1 in bit 0: channel 10 gives 1 << 9 = 512. The list may
        // name a channel several times, and the mask lets it through once.
        const auto bit = (uint16_t) (1u << (c - 1));
        if ((covered & bit) != 0)
            continue;
        covered |= bit;
        // A three-byte message takes 4 + 2 + 3 = 9 bytes here, and a channel has 3 controllers and
        // 128 note-offs: 131 * 9 = 1179 bytes.
        const int from = burst.data.size();
        MidiRawMessage::add (burst, 0, 0xB0, c, 64, 0);  // sustain off
        MidiRawMessage::add (burst, 0, 0xB0, c, 123, 0); // all notes off
        MidiRawMessage::add (burst, 0, 0xB0, c, 120, 0); // all sound off
        // A separate note-off for each note also reaches instruments that ignore the controllers
        // above.
        for (int note = 0; note < 128; ++note)
            MidiRawMessage::add (burst, 0, 0x80, c, note, 0);
        bytesOf[(size_t) (c - 1)] = { from, burst.data.size() };
    }
    // The burst goes straight to the next block's playable MIDI: not through the bindings (sustain and
    // all-notes-off controllers can be bound) and whatever the device routing is by then.
    auto& r = *midiRouting;
    const juce::SpinLock::ScopedLockType lock (r.rackLock);
    if (r.burst.isEmpty())
    {
        r.burst.swapWith (burst); // the storage given away is freed here, after the lock
        r.burstChannels = covered;
        return;
    }
    // A burst waits already, to play first in the same block: a channel it covers would only be silenced
    // twice, so just the channels it lacks are added. However many changes come before a block, the burst
    // holds each channel once.
    for (size_t i = 0; i < bytesOf.size(); ++i)
    {
        const auto bit = (uint16_t) (1u << i);
        // If the waiting burst covers channels 1 and 2 and the new one 2 and 3, only the bytes of
        // channel 3 are copied.
        if ((covered & bit) == 0 || (r.burstChannels & bit) != 0)
            continue;
        const auto [from, to] = bytesOf[i];
        // With each channel present at most once, the burst can't exceed 16 * 1179 = 18864 bytes.
        jassert (r.burst.data.size() + (to - from) <= MidiDeviceRouting::burstBytes);
        r.burst.data.addArray (burst.data.begin() + from, to - from); // both sit at position 0
        r.burstChannels |= bit;
    }
}

// Lists the SplitToggle bindings aimed at this device, for example "Note ch1 #60, CC ch2 #64", or
// "None" when there are none.
juce::String OstinaroProcessor::getMidiMappingDescriptionForSplitDevice (const juce::String& identifier) const
{
    const std::lock_guard<std::mutex> lock (midiBindingsMutex);
    juce::StringArray parts;
    for (const auto& b : midiControl->targetBindings[(size_t) SplitToggle])
        if (b.targetDeviceId == identifier)
            parts.add ((b.type == MidiBindingNote ? "Note" : "CC") + juce::String (" ch") + juce::String (b.channel)
                       + " #" + juce::String (b.number));
    return parts.isEmpty() ? juce::String ("None") : parts.joinIntoString (", ");
}

//==================================================================================================
// Stuck notes

void OstinaroProcessor::updateStuckNoteTracking (const juce::MidiBuffer& buffer)
{
    // Keeps a held flag and a start time per channel and note. They are atomics because
    // updateStuckNotesStatus reads them without a lock.
    auto& r = *midiRouting;
    if (! r.trackingEnabled)
        return;
    const auto now = r.clock();
    // Read from the events' bytes: a juce::MidiMessage of a long SysEx would allocate on the audio thread.
    for (const auto meta : buffer)
    {
        const auto msg = MidiRawMessage::from (meta.data, meta.numBytes);
        if (! msg.isNoteOnOrOff())
            continue;
        const auto i = (size_t) ((msg.channel - 1) * 128 + msg.data1);
        // isNoteOn is false for velocity 0, so such a message clears the key like a real note-off.
        // A repeated note-on restarts the key's time.
        if (msg.isNoteOn())
        {
            r.heldSince[i].store (now, std::memory_order_relaxed);
            r.held[i].store (true, std::memory_order_relaxed);
        }
        else
        {
            r.held[i].store (false, std::memory_order_relaxed);
        }
    }
    r.statusDirty.store (true, std::memory_order_relaxed);
}

void OstinaroProcessor::updateStuckNotesStatus()
{
    auto& r = *midiRouting;
    if (! r.trackingEnabled)
        return;
    const auto now = r.clock();
    const auto perSecond = juce::Time::getHighResolutionTicksPerSecond();
    // Multiplies before dividing, as this is integer arithmetic: at 10,000,000 ticks a second,
    // 5,000,000 ticks give 500 ms, where dividing first would give 0.
    const auto msSince = [&] (int64_t then) { return (now - then) * 1000 / perSecond; };
    // The timed rescan is needed even when nothing arrives, because a held note becomes stuck just
    // by time passing.
    if (msSince (r.lastStatusUpdate) < MidiDeviceRouting::idleRescanMs && ! r.statusDirty.load (std::memory_order_relaxed))
        return;
    r.lastStatusUpdate = now;
    // Cleared before the scan, so a change that comes in during it sets the flag again and is
    // picked up by the next call.
    r.statusDirty.store (false, std::memory_order_relaxed);

    juce::StringArray stuck;
    for (int ch = 1; ch <= 16; ++ch)
        for (int note = 0; note < 128; ++note)
        {
            const auto i = (size_t) ((ch - 1) * 128 + note);
            const auto since = r.heldSince[i].load (std::memory_order_relaxed);
            // A start time of 0 means that no note-on time has been recorded, so such a key is not
            // listed.
            if (r.held[i].load (std::memory_order_relaxed) && since != 0 && msSince (since) >= MidiDeviceRouting::stuckAfterMs)
                stuck.add ("Ch " + juce::String (ch) + " " + getMidiNoteText (note));
        }

    // The list is built before the lock, which then covers just the replacement of the text that
    // getStuckNotesText copies.
    const std::lock_guard<std::mutex> lock (r.statusMutex);
    r.statusText = stuck.isEmpty() ? juce::String ("Stuck notes: none") : "Stuck notes: " + stuck.joinIntoString (", ");
}

// Empty when tracking is off, which differs from the "none" text of a scan that found nothing.
juce::String OstinaroProcessor::getStuckNotesText() const
{
    const auto& r = *midiRouting;
    if (! r.trackingEnabled)
        return {};
    const std::lock_guard<std::mutex> lock (r.statusMutex);
    return r.statusText;
}
