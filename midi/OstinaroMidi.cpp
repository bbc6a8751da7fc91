// MIDI control: binding vocabulary, learn and mapping edits, MIDI hand-overs, LED buffers and stuck-note tracking.
#include "engine/OstinaroProcessor.h"
#include "midi/MidiControlState.h"
#include "rack/PluginRackState.h"

#include <cmath>


//==================================================================================================
juce::String OstinaroProcessor::midiBindingTypeToString (MidiBindingType type)
{
    switch (type)
    {
        case MidiBindingNote: return "note";
        case MidiBindingCc: return "cc";
        default: return "none";
    }
}

OstinaroProcessor::MidiBindingType OstinaroProcessor::midiBindingTypeFromString (const juce::String& text)
{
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
    if (t == "program" || t == "pc")
        return ModifierProgram;
    return ModifierNote;
}

bool OstinaroProcessor::bindingEquals (const MidiBinding& a, const MidiBinding& b)
{
    return a.type == b.type && a.channel == b.channel && a.number == b.number && a.deviceId == b.deviceId
           && a.targetDeviceId == b.targetDeviceId;
}

bool OstinaroProcessor::matchesBindings (const juce::MidiMessage& message, const std::vector<MidiBinding>& bindings,
                                         const juce::String& deviceId) const
{
    bool strict = false;
    for (const auto& b : bindings)
        strict = strict || b.deviceId.isNotEmpty();

    for (const auto& b : bindings)
    {
        if ((strict || b.deviceId.isNotEmpty()) && b.deviceId != deviceId)
            continue;
        if (b.type == MidiBindingNote)
        {
            if (message.isNoteOn (false) && message.getChannel() == b.channel && message.getNoteNumber() == b.number)
                return true;
        }
        else if (b.type == MidiBindingCc)
        {
            if (message.isController() && message.getChannel() == b.channel
                && message.getControllerNumber() == b.number && message.getControllerValue() >= 1)
                return true;
        }
    }
    return false;
}

juce::String OstinaroProcessor::getMidiNoteText (int note)
{
    return juce::MidiMessage::getMidiNoteName (note, true, true, 3);
}

std::vector<OstinaroProcessor::MidiBinding>* OstinaroProcessor::getBindingListLocked (MidiLearnTarget target, int strip, int slot)
{
    return const_cast<std::vector<MidiBinding>*> (std::as_const (*this).getBindingListLocked (target, strip, slot));
}

const std::vector<OstinaroProcessor::MidiBinding>* OstinaroProcessor::getBindingListLocked (MidiLearnTarget target, int strip, int slot) const
{
    const auto s = (size_t) juce::jlimit (0, maxMixerStrips - 1, strip);
    if (target == StripModDepth)
        return &midiControl->stripModDepthBindings[s];
    if (target == StripMonitorLevel)
        return &midiControl->stripMonitorLevelBindings[s];
    if (target == HostedSlotBypass)
        return &midiControl->hostedSlotBypassBindings[s][(size_t) juce::jlimit (0, 3, slot)];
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

    const bool rgbDevice = b.ledColor < 0 && b.deviceId.isNotEmpty() && isRgbControllerDeviceId (b.deviceId);
    {
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        if (target == SplitToggle)
            b.targetDeviceId = splitLearnTargetDevice;

        std::vector<MidiBinding>* list = nullptr;
        if ((target >= 1 && target <= 30 && target != SplitPoint) || target == StripModDepth
            || target == StripMonitorLevel || target == HostedSlotBypass)
            list = getBindingListLocked (target, midiControl->learnStripIndex.load(), midiControl->learnSlotIndex.load());

        if (b.ledColor < 0)
        {
            if (list != nullptr && ! list->empty())
            {
                b.ledColor = list->front().ledColor;
                b.ledColorOff = juce::jlimit (0, 127, list->front().ledColorOff);
            }
            else if (rgbDevice)
            {
                const int r = juce::jlimit (0, 63, juce::Random::getSystemRandom().nextInt (64));
                const float colour = (float) r / 63.0f * 119.0f + 8.0f;
                b.ledColor = juce::jlimit (1, 127, (int) std::lround (colour));
            }
        }

        if (list != nullptr)
        {
            bool present = false;
            for (const auto& existing : *list)
                present = present || bindingEquals (existing, b);
            if (! present)
                list->push_back (b);
        }
        midiControl->publishLocked();
    }
    rebuildLedNoteReserveCache();
    midiControl->mappingDirty = true;
    ledRefreshRequested = true;
}

namespace
{
void finishClear (OstinaroProcessor& p, std::vector<OstinaroProcessor::MidiBinding>& removed,
                  std::mutex& hardOffMutex, std::vector<OstinaroProcessor::MidiBinding>& hardOff)
{
    p.rebuildLedNoteReserveCache();
    if (! removed.empty())
    {
        const std::lock_guard<std::mutex> lock (hardOffMutex);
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
        removed.swap (*getBindingListLocked (target, strip, slot));
        midiControl->publishLocked();
    }
    finishClear (*this, removed, ledHardOffMutex, ledHardOffBindings);
}

std::vector<OstinaroProcessor::MidiBinding> OstinaroProcessor::takeLedHardOffBindings()
{
    std::vector<MidiBinding> out;
    const std::lock_guard<std::mutex> lock (ledHardOffMutex);
    out.swap (ledHardOffBindings);
    return out;
}

void OstinaroProcessor::setMidiSplitPoint (int note)
{
    const int n = juce::jlimit (0, 127, note);
    if (midiSplitPoint.exchange (n) != n)
        saveIdentity();
}

//==================================================================================================
// LED colours of the bindings

namespace
{
bool nameIsRgbPad (const juce::String& lowered)
{
    return lowered.contains ("apc key 25") && lowered.contains ("mk2");
}

bool nameIsPadFamily (const juce::String& lowered)
{
    return lowered.contains ("apc") && ! nameIsRgbPad (lowered);
}

// The lists that carry colours of their own: targets 1, 2, 4..15, 22..30 and the hosted-slot bypass.
bool targetTakesLedColour (OstinaroProcessor::MidiLearnTarget t)
{
    return t == OstinaroProcessor::Start || t == OstinaroProcessor::Stop
           || (t >= OstinaroProcessor::ClickToggle && t <= OstinaroProcessor::SplitToggle)
           || (t >= OstinaroProcessor::ArrangementIntro && t <= OstinaroProcessor::ArrangementEnding);
}
} // namespace

bool OstinaroProcessor::isRgbControllerDeviceId (const juce::String& deviceId) const
{
    if (deviceId.isEmpty())
        return false;
    if (nameIsRgbPad (deviceId.toLowerCase()))
        return true;
    for (const auto& info : juce::MidiInput::getAvailableDevices())
        if (info.identifier == deviceId && nameIsRgbPad (info.name.toLowerCase()))
            return true;
    return false;
}

namespace
{
// Sets one LED colour of every binding of the target (when the target lights an LED), then saves the
// bindings and has the LEDs redrawn.
void setBindingsLedColour (OstinaroProcessor& p, OstinaroProcessor::MidiLearnTarget target, int strip, int slot,
                           int32_t OstinaroProcessor::MidiBinding::*field, int colour)
{
    const int v = juce::jlimit (0, 127, colour);
    {
        const std::lock_guard<std::mutex> lock (p.midiBindingsMutex);
        std::vector<OstinaroProcessor::MidiBinding>* list = nullptr;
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
    p.ledRefreshRequested = true;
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
    const std::vector<MidiBinding>* list = nullptr;
    if (targetTakesLedColour (target) || target == StripModDepth || target == StripMonitorLevel || target == HostedSlotBypass)
        list = getBindingListLocked (target, strip, slot);
    if (list == nullptr || list->empty())
        return { -1, 0 };
    return { list->front().ledColor, juce::jlimit (0, 127, list->front().ledColorOff) };
}

int OstinaroProcessor::getMidiBindingLedPaletteProfile (MidiLearnTarget target, int strip, int slot) const
{
    juce::String deviceId;
    {
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        const std::vector<MidiBinding>* list = nullptr;
        if (targetTakesLedColour (target) || target == StripModDepth || target == StripMonitorLevel || target == HostedSlotBypass)
            list = getBindingListLocked (target, strip, slot);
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
    const auto lowered = deviceId.toLowerCase();
    if (nameIsRgbPad (lowered))
        return 1;
    if (nameIsPadFamily (lowered))
        return 2;
    for (const auto& info : juce::MidiInput::getAvailableDevices())
    {
        if (info.identifier != deviceId)
            continue;
        const auto name = info.name.toLowerCase();
        if (nameIsRgbPad (name))
            return 1;
        if (nameIsPadFamily (name))
            return 2;
    }
    return 0;
}

//==================================================================================================
void OstinaroProcessor::flushMidiMappingIfNeeded()
{
    if (midiControl->mappingDirty.exchange (false))
        saveIdentity();
}

//==================================================================================================
namespace
{
// 5 x 7 glyphs, one byte per column, bit 0 at the top.
const uint8_t* glyphFor (juce::juce_wchar c)
{
    static const uint8_t blank[5] = { 0, 0, 0, 0, 0 };
    static const uint8_t letters[26][5] = {
        { 0x7E, 0x09, 0x09, 0x09, 0x7E }, { 0x7F, 0x49, 0x49, 0x49, 0x36 }, { 0x3E, 0x41, 0x41, 0x41, 0x22 },
        { 0x7F, 0x41, 0x41, 0x22, 0x1C }, { 0x7F, 0x49, 0x49, 0x49, 0x41 }, { 0x7F, 0x09, 0x09, 0x09, 0x01 },
        { 0x3E, 0x41, 0x49, 0x49, 0x7A }, { 0x7F, 0x08, 0x08, 0x08, 0x7F }, { 0x00, 0x41, 0x7F, 0x41, 0x00 },
        { 0x20, 0x40, 0x41, 0x3F, 0x01 }, { 0x7F, 0x08, 0x14, 0x22, 0x41 }, { 0x7F, 0x40, 0x40, 0x40, 0x40 },
        { 0x7F, 0x02, 0x0C, 0x02, 0x7F }, { 0x7F, 0x04, 0x08, 0x10, 0x7F }, { 0x3E, 0x41, 0x41, 0x41, 0x3E },
        { 0x7F, 0x09, 0x09, 0x09, 0x06 }, { 0x3E, 0x41, 0x51, 0x21, 0x5E }, { 0x7F, 0x09, 0x19, 0x29, 0x46 },
        { 0x46, 0x49, 0x49, 0x49, 0x31 }, { 0x01, 0x01, 0x7F, 0x01, 0x01 }, { 0x3F, 0x40, 0x40, 0x40, 0x3F },
        { 0x1F, 0x20, 0x40, 0x20, 0x1F }, { 0x3F, 0x40, 0x38, 0x40, 0x3F }, { 0x63, 0x14, 0x08, 0x14, 0x63 },
        { 0x07, 0x08, 0x70, 0x08, 0x07 }, { 0x61, 0x51, 0x49, 0x45, 0x43 },
    };
    static const uint8_t digits[10][5] = {
        { 0x3E, 0x51, 0x49, 0x45, 0x3E }, { 0x00, 0x42, 0x7F, 0x40, 0x00 }, { 0x42, 0x61, 0x51, 0x49, 0x46 },
        { 0x21, 0x41, 0x45, 0x4B, 0x31 }, { 0x18, 0x14, 0x12, 0x7F, 0x10 }, { 0x27, 0x45, 0x45, 0x45, 0x39 },
        { 0x3C, 0x4A, 0x49, 0x49, 0x30 }, { 0x01, 0x71, 0x09, 0x05, 0x03 }, { 0x36, 0x49, 0x49, 0x49, 0x36 },
        { 0x06, 0x49, 0x49, 0x29, 0x1E },
    };
    c = juce::CharacterFunctions::toUpperCase (c);
    if (c >= 'A' && c <= 'Z')
        return letters[c - 'A'];
    if (c >= '0' && c <= '9')
        return digits[c - '0'];
    return blank;
}
} // namespace

void OstinaroProcessor::buildTextColumns (const juce::String& text, std::vector<uint8_t>& first, std::vector<uint8_t>& second)
{
    first.clear();
    second.clear();
    const auto addBlank = [&] (int n) {
        for (int i = 0; i < n; ++i)
        {
            first.push_back (0);
            second.push_back (0);
        }
    };
    addBlank (8);
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto* g = glyphFor (*p);
        for (int col = 0; col < 5; ++col)
        {
            first.push_back (g[col]);
            second.push_back (g[col]);
        }
        addBlank (1);
    }
    addBlank (8);
}

void OstinaroProcessor::rebuildLedNoteReserveCache()
{
    ledReservedNotes.fill (false);
    const std::lock_guard<std::mutex> lock (midiBindingsMutex);
    const auto mark = [this] (const std::vector<MidiBinding>& list) {
        for (const auto& b : list)
            if (b.type == MidiBindingNote && b.channel == 1 && b.number >= 0 && b.number < 128)
                ledReservedNotes[(size_t) b.number] = true;
    };
    for (const auto& list : midiControl->targetBindings)
        mark (list);
    for (int s = 0; s < maxMixerStrips; ++s)
    {
        mark (midiControl->stripModDepthBindings[(size_t) s]);
        mark (midiControl->stripMonitorLevelBindings[(size_t) s]);
        for (const auto& list : midiControl->hostedSlotBypassBindings[(size_t) s])
            mark (list);
    }
}

void OstinaroProcessor::refreshLedOutputDevice()
{
    std::unordered_set<juce::String, StringHash> wanted;
    {
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        wanted = enabledMidiOutputIds;
        if (wanted.empty() && ledOutputDeviceId.isNotEmpty() && ledOutputDeviceId != "host")
            wanted.insert (ledOutputDeviceId);
    }
    const std::lock_guard<std::mutex> lock (midiOutputMutex);
    for (const auto& info : juce::MidiOutput::getAvailableDevices())
    {
        if (wanted.count (info.identifier) == 0)
            continue;
        bool open = false;
        for (const auto& d : ledOutputs)
            open = open || d.identifier == info.identifier;
        if (open)
            continue;
        if (auto out = juce::MidiOutput::openDevice (info.identifier))
            ledOutputs.push_back ({ info.identifier, std::move (out) });
    }
    ledOutputOpen = ! ledOutputs.empty();
    ledRefreshRequested = true;
}

void OstinaroProcessor::rebuildLedBuffer()
{
    const int ready = ledReadyIndex.load();
    const int reading = ledReadingIndex.load();
    int pick = 0;
    while (pick == ready || pick == reading)
        ++pick;
    auto& buffer = ledMidiBuffers[(size_t) pick];
    buffer.clear();
    ledTakeStartRequested.exchange (false);
    if (ledAllOffRequested.exchange (false))
        for (int ch = 1; ch <= 16; ++ch)
            buffer.addEvent (juce::MidiMessage::allNotesOff (ch), 0);
    if (! buffer.isEmpty())
        ledReadyIndex.store (pick);
}

void OstinaroProcessor::flushLedOutput()
{
    if (! ledOutputOpen.load())
        return;
    const int ready = ledReadyIndex.exchange (-1);
    if (ready < 0)
        return;
    ledRefreshRequested.exchange (false);
    const std::lock_guard<std::mutex> lock (midiOutputMutex);
    for (auto& d : ledOutputs)
        if (d.output != nullptr)
            d.output->sendBlockOfMessagesNow (ledMidiBuffers[(size_t) ready]);
}

void OstinaroProcessor::appendLedMessages (juce::MidiBuffer& output, int numSamples)
{
    if (ledOutputOpen.load())
        return;
    const int ready = ledReadyIndex.exchange (-1);
    if (ready < 0)
        return;
    ledReadingIndex.store (ready);
    for (const auto meta : ledMidiBuffers[(size_t) ready])
        output.addEvent (meta.getMessage(), juce::jlimit (0, juce::jmax (0, numSamples - 1), meta.samplePosition));
    ledReadingIndex.store (-1);
}

