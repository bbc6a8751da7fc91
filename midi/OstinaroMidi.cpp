// MIDI control: binding vocabulary, learn and mapping edits, MIDI hand-overs and stuck-note tracking.
#include "engine/OstinaroProcessor.h"
#include "midi/MidiControlState.h"
#include "rack/PluginRackState.h"

#include <cmath>


//==================================================================================================
juce::String OstinaroProcessor::midiBindingTypeToString (MidiBindingType type)
{
    // Pairs with midiBindingTypeFromString: "note" and "cc" survive the round trip, and any other
    // value is written as "none".
    switch (type)
    {
        case MidiBindingNote: return "note";
        case MidiBindingCc: return "cc";
        default: return "none";
    }
}

OstinaroProcessor::MidiBindingType OstinaroProcessor::midiBindingTypeFromString (const juce::String& text)
{
    // Lower-casing makes the match case-insensitive. Unknown or empty text falls through to
    // MidiBindingNone instead of failing.
    const auto t = text.toLowerCase();
    if (t == "note")
        return MidiBindingNote;
    if (t == "cc")
        return MidiBindingCc;
    return MidiBindingNone;
}

juce::String OstinaroProcessor::midiModifierTypeToString (MidiModifierType type)
{
    switch (type)
    {
        case ModifierProgram: return "program";
        case ModifierCc: return "cc";
        default: return "note";
    }
}

OstinaroProcessor::MidiModifierType OstinaroProcessor::midiModifierTypeFromString (const juce::String& text)
{
    const auto t = text.toLowerCase();
    if (t == "cc")
        return ModifierCc;
    // "pc" is accepted only on reading; midiModifierTypeToString writes the same type back as
    // "program". Unlike binding types, unknown text here becomes a usable value, ModifierNote.
    if (t == "program" || t == "pc")
        return ModifierProgram;
    return ModifierNote;
}

bool OstinaroProcessor::bindingEquals (const MidiBinding& a, const MidiBinding& b)
{
    // ccMode and the LED colours are left out, so two bindings that differ only in those count as
    // the same control.
    return a.type == b.type && a.channel == b.channel && a.number == b.number && a.deviceId == b.deviceId
           && a.targetDeviceId == b.targetDeviceId;
}

bool OstinaroProcessor::matchesBindings (const juce::MidiMessage& message, const std::vector<MidiBinding>& bindings,
                                         const juce::String& deviceId) const
{
    // One binding with a device id makes the whole list device-specific. With note 60 bound to
    // device "X" and note 61 bound without an id, note 61 arriving from "X" no longer matches,
    // because its empty id differs from "X".
    bool strict = false;
    for (const auto& b : bindings)
        strict = strict || b.deviceId.isNotEmpty();

    for (const auto& b : bindings)
    {
        if ((strict || b.deviceId.isNotEmpty()) && b.deviceId != deviceId)
            continue;
        if (b.type == MidiBindingNote)
        {
            // Passing false leaves out note-ons with velocity 0, which many keyboards send as a
            // key release.
            if (message.isNoteOn (false) && message.getChannel() == b.channel && message.getNoteNumber() == b.number)
                return true;
        }
        else if (b.type == MidiBindingCc)
        {
            // Value 0 is ignored so that letting go of a button does not trigger; any value from 1
            // to 127 matches.
            if (message.isController() && message.getChannel() == b.channel
                && message.getControllerNumber() == b.number && message.getControllerValue() >= 1)
                return true;
        }
    }
    return false;
}

juce::String OstinaroProcessor::getMidiNoteText (int note)
{
    // The last argument sets the octave number of middle C, so note 60 reads "C3".
    return juce::MidiMessage::getMidiNoteName (note, true, true, 3);
}

std::vector<OstinaroProcessor::MidiBinding>* OstinaroProcessor::getBindingListLocked (MidiLearnTarget target, int strip, int slot)
{
    // std::as_const selects the const overload, which holds the lookup; without it this function
    // would call itself forever. The cast only removes the const added here.
    return const_cast<std::vector<MidiBinding>*> (std::as_const (*this).getBindingListLocked (target, strip, slot));
}

const std::vector<OstinaroProcessor::MidiBinding>* OstinaroProcessor::getBindingListLocked (MidiLearnTarget target, int strip, int slot) const
{
    // The caller must hold midiBindingsMutex for as long as it uses the returned pointer. An
    // out-of-range strip or slot is clamped, so strip -1 addresses strip 0 rather than reading
    // outside the array.
    const auto s = (size_t) juce::jlimit (0, maxMixerStrips - 1, strip);
    if (target == StripModDepth)
        return &midiControl->stripModDepthBindings[s];
    if (target == StripMonitorLevel)
        return &midiControl->stripMonitorLevelBindings[s];
    if (target == HostedSlotBypass)
        return &midiControl->hostedSlotBypassBindings[s][(size_t) juce::jlimit (0, 3, slot)];
    // SplitPoint lies outside the lists because it is a single note number, not a set of bindings.
    // It and unknown targets give a null pointer, which callers must expect.
    if (target >= 1 && target <= 30 && target != SplitPoint)
        return &midiControl->targetBindings[(size_t) target];
    return nullptr;
}

namespace
{
juce::String describeBindings (const std::vector<OstinaroProcessor::MidiBinding>* list)
{
    if (list == nullptr || list->empty())
        return "None";
    juce::StringArray parts;
    // Entries come out like "Note ch1 #60, CC ch2 #7". Any type other than a note is labelled CC.
    for (const auto& b : *list)
        parts.add ((b.type == OstinaroProcessor::MidiBindingNote ? "Note" : "CC") + juce::String (" ch")
                   + juce::String (b.channel) + " #" + juce::String (b.number));
    return parts.joinIntoString (", ");
}
} // namespace

juce::String OstinaroProcessor::getMidiMappingDescription (MidiLearnTarget target) const
{
    if (target == SplitPoint)
    {
        const int n = midiSplitPoint.load();
        return getMidiNoteText (n) + " (" + juce::String (n) + ")";
    }
    // Held until the text is built, since describeBindings walks the live list and a concurrent
    // learn could reallocate it.
    const std::lock_guard<std::mutex> lock (midiBindingsMutex);
    if (target < 1 || target > 30)
        return "None";
    return describeBindings (getBindingListLocked (target));
}

juce::String OstinaroProcessor::getMidiMappingDescription (MidiLearnTarget target, int strip) const
{
    if (target != StripModDepth && target != StripMonitorLevel)
        return getMidiMappingDescription (target);
    const std::lock_guard<std::mutex> lock (midiBindingsMutex);
    return describeBindings (getBindingListLocked (target, strip));
}

juce::String OstinaroProcessor::getMidiMappingDescription (MidiLearnTarget target, int strip, int slot) const
{
    if (target != HostedSlotBypass)
        return getMidiMappingDescription (target);
    const std::lock_guard<std::mutex> lock (midiBindingsMutex);
    return describeBindings (getBindingListLocked (target, strip, slot));
}

//==================================================================================================
// Learn and mapping edits

void OstinaroProcessor::beginMidiLearn (MidiLearnTarget target)
{
    // The strip and slot indexes keep their earlier values; use the other overloads for targets
    // that need them.
    midiControl->learnTarget = (int) target;
    ledRefreshRequested = true;
}

void OstinaroProcessor::beginMidiLearn (MidiLearnTarget target, int strip)
{
    // The indexes first: a dispatch that sees the new target must also see them.
    midiControl->learnStripIndex = strip;
    midiControl->learnTarget = (int) target;
    ledRefreshRequested = true;
}

void OstinaroProcessor::beginMidiLearn (MidiLearnTarget target, int strip, int slot)
{
    midiControl->learnStripIndex = strip;
    midiControl->learnSlotIndex = slot;
    midiControl->learnTarget = (int) target;
    ledRefreshRequested = true;
}

void OstinaroProcessor::beginMidiModifierLearn()
{
    // Shares learnTarget with ordinary learning, so starting either one replaces the other.
    midiControl->learnTarget = (int) ModifierSource;
    ledRefreshRequested = true;
}

bool OstinaroProcessor::isMidiModifierLearnActive() const
{
    return midiControl->learnTarget.load() == (int) ModifierSource;
}

void OstinaroProcessor::applyLearnMessage (const juce::MidiMessage& message, MidiLearnTarget target)
{
    MidiBinding b;
    if (message.isNoteOn (false))
    {
        b.type = MidiBindingNote;
        b.channel = message.getChannel();
        b.number = message.getNoteNumber();
    }
    else if (message.isController())
    {
        b.type = MidiBindingCc;
        b.channel = message.getChannel();
        b.number = message.getControllerNumber();
        b.ccMode = 0;
    }
    else
    {
        // Note-offs, pitch bend and other messages change nothing. A controller, by contrast, is
        // accepted at any value, 0 included.
        return;
    }
    applyLearnBinding (b, target);
}

void OstinaroProcessor::applyLearnBinding (const MidiBinding& binding, MidiLearnTarget target)
{
    auto b = binding;
    // A learned monitor-level controller is always read as a position.
    if (target == StripMonitorLevel && b.type == MidiBindingCc)
        b.ccMode = 1;

    // Worked out before the lock is taken, and only when the binding brings no colour of its own
    // (negative ledColor) and names a device.
    const bool rgbDevice = b.ledColor < 0 && b.deviceId.isNotEmpty() && isRgbControllerDeviceId (b.deviceId);
    {
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        if (target == SplitToggle)
            b.targetDeviceId = splitLearnTargetDevice;

        // Stays null for targets without a list. Nothing is then added, though the publish and the
        // save request below still happen.
        std::vector<MidiBinding>* list = nullptr;
        if ((target >= 1 && target <= 30 && target != SplitPoint) || target == StripModDepth
            || target == StripMonitorLevel || target == HostedSlotBypass)
            list = getBindingListLocked (target, midiControl->learnStripIndex.load(), midiControl->learnSlotIndex.load());

        if (b.ledColor < 0)
        {
            if (list != nullptr && ! list->empty())
            {
                // A further binding takes the colours of the first, so all controls of one target
                // light alike.
                b.ledColor = list->front().ledColor;
                b.ledColorOff = juce::jlimit (0, 127, list->front().ledColorOff);
            }
            else if (rgbDevice)
            {
                // Spreads 64 random steps over colours 8 to 127: 0 gives 8, 32 gives 68 (60.4 + 8,
                // rounded) and 63 gives 127.
                const int r = juce::jlimit (0, 63, juce::Random::getSystemRandom().nextInt (64));
                const float colour = (float) r / 63.0f * 119.0f + 8.0f;
                b.ledColor = juce::jlimit (1, 127, (int) std::lround (colour));
            }
        }

        if (list != nullptr)
        {
            // Must come after targetDeviceId is filled in, because bindingEquals compares it. On a
            // duplicate the existing entry stays as it was, colours and ccMode included.
            bool present = false;
            for (const auto& existing : *list)
                present = present || bindingEquals (existing, b);
            if (! present)
                list->push_back (b);
        }
        // Published before the lock is released, so no other edit can slip in between the change
        // and its publication.
        midiControl->publishLocked();
    }
    rebuildLedNoteReserveCache();
    // Saving is left to flushMidiMappingIfNeeded, so several edits before the next flush cost one
    // save.
    midiControl->mappingDirty = true;
    ledRefreshRequested = true;
}

namespace
{
void finishClear (OstinaroProcessor& p, std::vector<OstinaroProcessor::MidiBinding>& removed,
                  std::mutex& hardOffMutex, std::vector<OstinaroProcessor::MidiBinding>& hardOff)
{
    // Callers have already released midiBindingsMutex here, so it is not held together with
    // hardOffMutex.
    p.rebuildLedNoteReserveCache();
    if (! removed.empty())
    {
        const std::lock_guard<std::mutex> lock (hardOffMutex);
        // Appended, not assigned, so bindings from an earlier clear that takeLedHardOffBindings
        // has not yet collected are kept.
        hardOff.insert (hardOff.end(), removed.begin(), removed.end());
    }
    p.midiControl->mappingDirty = true;
    p.ledRefreshRequested = true;
}
} // namespace

void OstinaroProcessor::clearMidiMapping (MidiLearnTarget target)
{
    std::vector<MidiBinding> removed;
    {
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        // Swapping with an empty vector clears the list and keeps its old bindings for the LED
        // hand-over. For other targets, removed stays empty.
        if (target >= 1 && target <= 30 && target != SplitPoint)
            removed.swap (midiControl->targetBindings[(size_t) target]);
        midiControl->publishLocked();
    }
    if (target == SplitPoint)
        setMidiSplitPoint (60); // saves by itself, so no lock may be held here
    finishClear (*this, removed, ledHardOffMutex, ledHardOffBindings);
}

void OstinaroProcessor::clearMidiMapping (MidiLearnTarget target, int strip)
{
    if (target != StripModDepth && target != StripMonitorLevel)
        return clearMidiMapping (target);
    std::vector<MidiBinding> removed;
    {
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        // The dereference relies on the check above: for these two targets getBindingListLocked
        // never returns null.
        removed.swap (*getBindingListLocked (target, strip));
        midiControl->publishLocked();
    }
    finishClear (*this, removed, ledHardOffMutex, ledHardOffBindings);
}

void OstinaroProcessor::clearMidiMapping (MidiLearnTarget target, int strip, int slot)
{
    if (target != HostedSlotBypass)
        return clearMidiMapping (target);
    std::vector<MidiBinding> removed;
    {
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        // HostedSlotBypass always yields a list, as both indexes are clamped.
        removed.swap (*getBindingListLocked (target, strip, slot));
        midiControl->publishLocked();
    }
    finishClear (*this, removed, ledHardOffMutex, ledHardOffBindings);
}

std::vector<OstinaroProcessor::MidiBinding> OstinaroProcessor::takeLedHardOffBindings()
{
    std::vector<MidiBinding> out;
    const std::lock_guard<std::mutex> lock (ledHardOffMutex);
    // Takes and empties the queue in one locked step, so each queued binding is handed out once.
    out.swap (ledHardOffBindings);
    return out;
}

void OstinaroProcessor::setMidiSplitPoint (int note)
{
    const int n = juce::jlimit (0, 127, note);
    // exchange returns the old value, so only a real change is saved: 200 is clamped to 127 and
    // saved, and setting 127 again does nothing.
    if (midiSplitPoint.exchange (n) != n)
        saveIdentity();
}

//==================================================================================================
void OstinaroProcessor::flushMidiMappingIfNeeded()
{
    // The flag is cleared before saving. An edit made during the save sets it again and is picked
    // up by the next flush; clearing it afterwards would lose that request.
    if (midiControl->mappingDirty.exchange (false))
        saveIdentity();
}

//==================================================================================================
