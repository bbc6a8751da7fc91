// MIDI modifiers: rules that add a note, controller or program change for each matching message, and the
// aftertouch filter. Edited on the message thread; applied on the audio thread from the published copy.
#include "midi/MidiControlState.h"
#include "midi/MidiModifierPass.h"
#include "midi/MidiRawMessage.h"

namespace
{
OstinaroProcessor::MidiModifier clampModifier (OstinaroProcessor::MidiModifier m)
{
    // JUCE masks out-of-range channels and numbers (note 200 would play 72): keep them in range instead.
    m.sourceChannel = juce::jlimit (1, 16, (int) m.sourceChannel);
    m.sourceNumber = juce::jlimit (0, 127, (int) m.sourceNumber);
    m.targetChannel = juce::jlimit (1, 16, (int) m.targetChannel);
    m.targetNumber = juce::jlimit (0, 127, (int) m.targetNumber);
    return m;
}

// Appends what one modifier adds for the message m (already known to match its source).
void addModified (juce::MidiBuffer& out, const MidiRawMessage& m, const OstinaroProcessor::MidiModifier& mod, int position)
{
    const int ch = juce::jlimit (1, 16, (int) mod.targetChannel);
    const int num = juce::jlimit (0, 127, (int) mod.targetNumber);
    const bool pressed = m.isNoteOn();
    switch (mod.targetType)
    {
        case OstinaroProcessor::ModifierProgram:
            MidiRawMessage::add (out, position, 0xC0, ch, num);
            break;
        case OstinaroProcessor::ModifierCc:
        {
            const int value = m.isController() ? m.data2 : (pressed ? m.data2 : 0);
            MidiRawMessage::add (out, position, 0xB0, ch, num, value);
            break;
        }
        case OstinaroProcessor::ModifierNote:
            if (pressed || (m.isController() && m.data2 > 0))
                MidiRawMessage::add (out, position, 0x90, ch, num, m.data2);
            else
                MidiRawMessage::add (out, position, 0x80, ch, num, 0);
            break;
        default:
            MidiRawMessage::add (out, position, m);
            break;
    }
}

bool sourceMatches (const MidiRawMessage& m, const OstinaroProcessor::MidiModifier& mod)
{
    if (m.channel != mod.sourceChannel || m.data1 != mod.sourceNumber)
        return false;
    switch (mod.sourceType)
    {
        case OstinaroProcessor::ModifierNote: return m.isNoteOnOrOff();
        case OstinaroProcessor::ModifierCc: return m.isController();
        case OstinaroProcessor::ModifierProgram: return m.isProgramChange();
        default: return false;
    }
}
} // namespace

const juce::MidiBuffer& withMidiModifiers (const juce::MidiBuffer& buffer, const MidiControlState::Snapshot& snapshot,
                                           juce::MidiBuffer& scratch)
{
    if (snapshot.modifiers.empty() || buffer.isEmpty())
        return buffer;
    // Runs of events that no modifier reacts to are copied whole; a buffer without a source is not copied.
    const uint8_t* base = buffer.data.begin();
    int copied = 0;
    bool rebuilt = false;
    for (const auto meta : buffer)
    {
        const auto m = MidiRawMessage::from (meta.data, meta.numBytes);
        int key = -1;
        if (m.isNoteOnOrOff())
            key = 0;
        else if (m.isController())
            key = 1;
        else if (m.isProgramChange())
            key = 2;
        if (key < 0 || ! snapshot.modifierSources[(size_t) (key * 2048 + (m.channel - 1) * 128 + m.data1)])
            continue;
        if (! rebuilt)
        {
            scratch.clear();
            rebuilt = true;
        }
        const int end = (int) (meta.data - base) + meta.numBytes;
        scratch.data.addArray (base + copied, end - copied);
        copied = end;
        for (const auto& mod : snapshot.modifiers)
            if (sourceMatches (m, mod))
                addModified (scratch, m, mod, meta.samplePosition);
    }
    if (! rebuilt)
        return buffer;
    scratch.data.addArray (base + copied, buffer.data.size() - copied);
    return scratch;
}

void applyMidiModifiers (juce::MidiBuffer& buffer, const MidiControlState::Snapshot& snapshot, juce::MidiBuffer& scratch)
{
    // Copied back rather than swapped: the buffer and the scratch each keep the storage reserved for them.
    if (const auto& result = withMidiModifiers (buffer, snapshot, scratch); &result != &buffer)
        copyEventsInto (buffer, result);
}

void OstinaroProcessor::applyMidiModifiersToBuffer (juce::MidiBuffer& buffer) const
{
    auto& mc = *midiControl;
    if (! mc.injectModifiers.load())
        return;
    const SnapshotPublisher<MidiControlState::Snapshot>::Scoped snapshot (mc.published);
    applyMidiModifiers (buffer, *snapshot.get(), mc.scratch);
}

void OstinaroProcessor::filterAftertouchFromBuffer (juce::MidiBuffer& buffer) const
{
    bool any = false;
    for (const auto meta : buffer)
        any = any || MidiRawMessage::from (meta.data, meta.numBytes).isPressure();
    if (! any)
        return;
    // Kept events are gathered in the scratch and copied back: the result is never larger, so the buffer
    // keeps its storage and nothing grows.
    auto& scratch = midiControl->scratch;
    scratch.clear();
    for (const auto meta : buffer)
        if (! MidiRawMessage::from (meta.data, meta.numBytes).isPressure())
            MidiRawMessage::append (scratch, meta.data, meta.numBytes, meta.samplePosition);
    copyEventsInto (buffer, scratch);
}

//==================================================================================================
// The list (message thread)

std::vector<OstinaroProcessor::MidiModifier> OstinaroProcessor::getMidiModifiers() const
{
    const std::lock_guard<std::mutex> lock (midiBindingsMutex);
    return midiControl->modifiers;
}

void OstinaroProcessor::addMidiModifier (const MidiModifier& modifier)
{
    {
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        midiControl->modifiers.push_back (clampModifier (modifier));
        rebuildMidiModifiersSnapshotLocked();
    }
    midiControl->mappingDirty = true;
}

void OstinaroProcessor::updateMidiModifier (int index, const MidiModifier& modifier)
{
    {
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        auto& list = midiControl->modifiers;
        if (index < 0 || index >= (int) list.size())
            return;
        list[(size_t) index] = clampModifier (modifier);
        rebuildMidiModifiersSnapshotLocked();
    }
    midiControl->mappingDirty = true;
}

void OstinaroProcessor::removeMidiModifier (int index)
{
    {
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        auto& list = midiControl->modifiers;
        if (index < 0 || index >= (int) list.size())
            return;
        list.erase (list.begin() + index);
        rebuildMidiModifiersSnapshotLocked();
    }
    midiControl->mappingDirty = true;
}

void OstinaroProcessor::rebuildMidiModifiersSnapshotLocked()
{
    // The modifiers travel in the one published copy with the bindings.
    midiControl->publishLocked();
}

const std::vector<OstinaroProcessor::MidiModifier>* OstinaroProcessor::getMidiModifiersSnapshot() const
{
    return &midiControl->published.peek()->modifiers;
}

void OstinaroProcessor::setMidiModifierInjectEnabled (bool enabled) { midiControl->injectModifiers = enabled; }
bool OstinaroProcessor::isMidiModifierInjectEnabled() const { return midiControl->injectModifiers.load(); }
void OstinaroProcessor::setIgnoreAftertouchEnabled (bool enabled) { midiControl->ignoreAftertouch = enabled; }
bool OstinaroProcessor::isIgnoreAftertouchEnabled() const { return midiControl->ignoreAftertouch.load(); }
