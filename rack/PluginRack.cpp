#include "rack/PluginRack.h"
#include "midi/MidiDeviceRouting.h"
#include "midi/MidiRawMessage.h"

#include <bitset>
#include <cmath>
#include <utility>

namespace
{
using Lock = juce::SpinLock::ScopedLockType;
using ViewLock = std::lock_guard<std::mutex>;

// Each of the rack's MIDI buffers takes a block's whole playable MIDI without growing.
constexpr int midiBytes = MidiDeviceRouting::playableBytes;
// What MidiBuffer stores before an event's bytes: its position and its size.
constexpr int eventHeaderBytes = (int) (sizeof (int32_t) + sizeof (uint16_t));

int bytesOf (const juce::MidiMessageMetadata& e) noexcept { return eventHeaderBytes + e.numBytes; }

bool fitsIn (const juce::MidiBuffer& out, int bytes) noexcept { return out.data.size() + bytes <= midiBytes; }

// The messages whose loss leaves a note sounding, each with its own index (for keeping it once): a note-off
// (or a note-on at velocity 0) per channel and note, then the sustain, sostenuto and hold 2 pedals up, all
// sound off and all notes off per channel. -1 for anything else.
constexpr int releasesPerChannel = 5;
constexpr int numReleases = 16 * 128 + 16 * releasesPerChannel;

int releaseIndex (const juce::MidiMessageMetadata& e) noexcept
{
    const auto m = MidiRawMessage::from (e.data, e.numBytes);
    if (m.status == 0x80 || (m.status == 0x90 && m.data2 == 0))
        return (m.channel - 1) * 128 + m.data1;
    if (! m.isController())
        return -1;
    const bool pedalUp = m.data2 < 64;
    const int kind = (m.data1 == 64 && pedalUp) ? 0 : (m.data1 == 66 && pedalUp) ? 1 : (m.data1 == 69 && pedalUp) ? 2
                   : m.data1 == 120 ? 3 : m.data1 == 123 ? 4 : -1;
    return kind < 0 ? -1 : 16 * 128 + (m.channel - 1) * releasesPerChannel + kind;
}
} // namespace

PluginRack::PluginRack()
{
    carriedMidi.ensureSize (midiBytes);
    slotMidi.ensureSize (midiBytes);
    heldMidi.ensureSize (midiBytes);
}

PluginRack::~PluginRack()
{
    std::array<std::unique_ptr<juce::AudioPluginInstance>, numSlots> old;
    {
        const ViewLock vl (viewLock);
        const Lock sl (lock);
        old.swap (slots);
    }
    // Hosted plug-ins go in slot order, outside the lock.
    for (auto& p : old)
        disposePlugin (std::move (p));
}

PluginRack::SlotShape PluginRack::shapeOf (const juce::AudioPluginInstance* plugin)
{
    SlotShape shape;
    if (plugin == nullptr)
        return shape;
    shape.noInputs = plugin->getTotalNumInputChannels() == 0;
    shape.producesMidi = plugin->producesMidi();
    shape.channels = juce::jmax (plugin->getTotalNumInputChannels(), plugin->getTotalNumOutputChannels());
    return shape;
}

void PluginRack::fitScratch (int channels, int samples)
{
    channels = juce::jmax (1, channels);
    samples = juce::jmax (1, samples);
    {
        const Lock sl (lock);
        if (scratch != nullptr && scratch->getNumChannels() >= channels && scratch->getNumSamples() >= samples)
            return;
        if (scratch != nullptr)
        {
            channels = juce::jmax (channels, scratch->getNumChannels());
            samples = juce::jmax (samples, scratch->getNumSamples());
        }
    }
    auto bigger = std::make_unique<juce::AudioBuffer<float>> (channels, samples);
    {
        const Lock sl (lock);
        scratch.swap (bigger);
    }
}

bool PluginRack::hasPlugin (int slot) const
{
    if (! isSlotValid (slot))
        return false;
    const ViewLock vl (viewLock);
    return slots[(size_t) slot] != nullptr;
}

juce::String PluginRack::getPluginName (int slot) const
{
    if (! isSlotValid (slot))
        return {};
    const ViewLock vl (viewLock);
    const auto& p = slots[(size_t) slot];
    return p != nullptr ? p->getName() : juce::String();
}

bool PluginRack::isSlotBypassed (int slot) const
{
    if (! isSlotValid (slot))
        return false;
    const ViewLock vl (viewLock);
    return bypassed[(size_t) slot];
}

void PluginRack::setSlotBypassed (int slot, bool on)
{
    if (! isSlotValid (slot))
        return;
    const ViewLock vl (viewLock);
    const Lock sl (lock);
    bypassed[(size_t) slot] = on;
}

juce::AudioPluginInstance* PluginRack::getPlugin (int slot) const
{
    if (! isSlotValid (slot))
        return nullptr;
    const ViewLock vl (viewLock);
    return slots[(size_t) slot].get();
}

void PluginRack::preparePlugin (juce::AudioPluginInstance& plugin, double sampleRate, int blockSize, int numInputs, int numOutputs)
{
    plugin.setPlayHead (&playHead);
    plugin.setPlayConfigDetails (numInputs, numOutputs, sampleRate, blockSize);
    plugin.prepareToPlay (sampleRate, blockSize);
    warmUp (plugin, blockSize);
    // A plug-in that keeps more channels than it was offered must not read past the rack's buffer.
    fitScratch (shapeOf (&plugin).channels, juce::jmax (blockSize, preparedBlockSize));
}

void PluginRack::warmUp (juce::AudioPluginInstance& plugin, int blockSize)
{
    // JUCE's VST3 host and a JUCE-built plug-in grow their event lists and MIDI buffers to the largest block
    // they have been handed. One block with as many events as the slots are ever handed, here on the loading
    // thread, grows them so the audio thread never does: a note-off for every key on every channel (it ends
    // nothing in a plug-in just prepared). The block's sound is thrown away. A plug-in with no MIDI is left be.
    static_assert (maxEventsPerBlock <= 16 * 128);
    if (! plugin.acceptsMidi() && ! plugin.producesMidi())
        return;
    juce::AudioBuffer<float> audio (juce::jmax (1, shapeOf (&plugin).channels), juce::jmax (1, blockSize));
    audio.clear();
    juce::MidiBuffer midi;
    midi.ensureSize (midiBytes);
    for (int i = 0; i < maxEventsPerBlock; ++i)
    {
        const auto off = juce::MidiMessage::noteOff (i / 128 + 1, i % 128);
        MidiRawMessage::append (midi, off.getRawData(), off.getRawDataSize(), 0);
    }
    plugin.processBlock (audio, midi);
}

std::unique_ptr<juce::AudioPluginInstance> PluginRack::exchangePlugin (int slot, std::unique_ptr<juce::AudioPluginInstance> plugin)
{
    if (! isSlotValid (slot))
        return plugin;

    const auto shape = shapeOf (plugin.get());
    unloadedSlots[(size_t) slot].reset();
    const ViewLock vl (viewLock);
    const Lock sl (lock);
    std::swap (slots[(size_t) slot], plugin);
    shapes[(size_t) slot] = shape;
    bypassed[(size_t) slot] = false;
    return plugin;
}

void PluginRack::disposePlugin (std::unique_ptr<juce::AudioPluginInstance> plugin)
{
    if (plugin == nullptr)
        return;
    // An editor window may still show this plug-in: its editor goes first, the window finds itself empty.
    if (auto* editor = plugin->getActiveEditor())
        delete editor;
    plugin->releaseResources();
    plugin.reset();
}

bool PluginRack::setPlugin (int slot, std::unique_ptr<juce::AudioPluginInstance>& plugin,
                            double sampleRate, int blockSize, int numInputs, int numOutputs)
{
    if (! isSlotValid (slot))
        return false;

    if (plugin != nullptr)
        preparePlugin (*plugin, sampleRate, blockSize, numInputs, numOutputs);
    disposePlugin (exchangePlugin (slot, std::move (plugin)));
    return true;
}

bool PluginRack::setPlugin (int slot, std::unique_ptr<juce::AudioPluginInstance>&& plugin,
                            double sampleRate, int blockSize, int numInputs, int numOutputs)
{
    return setPlugin (slot, plugin, sampleRate, blockSize, numInputs, numOutputs);
}

void PluginRack::clearPlugin (int slot)
{
    if (isSlotValid (slot))
        disposePlugin (exchangePlugin (slot, nullptr));
}

void PluginRack::keepUnloadedSlot (int slot, const juce::XmlElement& slotXml)
{
    if (isSlotValid (slot))
        unloadedSlots[(size_t) slot] = std::make_unique<juce::XmlElement> (slotXml);
}

const juce::XmlElement* PluginRack::getUnloadedSlot (int slot) const
{
    return isSlotValid (slot) ? unloadedSlots[(size_t) slot].get() : nullptr;
}

juce::String PluginRack::getUnloadedPluginName (int slot) const
{
    const auto* kept = getUnloadedSlot (slot);
    const auto* plugin = kept != nullptr ? kept->getChildByName ("PLUGIN") : nullptr;
    if (plugin == nullptr)
        return {};
    const auto name = plugin->getStringAttribute ("name");
    return name.isNotEmpty() ? name : juce::String ("Unknown plug-in");
}

void PluginRack::setTransportPosition (const juce::AudioPlayHead::PositionInfo& position) noexcept
{
    playHead.position = position;
}

void PluginRack::prepareToPlay (double sampleRate, int blockSize, int numInputs, int numOutputs)
{
    int channels = juce::jmax (numInputs, numOutputs);
    {
        const Lock sl (lock);
        preparedSampleRate = sampleRate;
        preparedBlockSize = blockSize;
        preparedInputs = numInputs;
        preparedOutputs = numOutputs;
        released = false;

        for (size_t i = 0; i < slots.size(); ++i)
        {
            auto& p = slots[i];
            if (p == nullptr)
                continue;
            p->setPlayHead (&playHead);
            p->setPlayConfigDetails (numInputs, numOutputs, sampleRate, blockSize);
            p->prepareToPlay (sampleRate, blockSize);
            warmUp (*p, blockSize);
            shapes[i] = shapeOf (p.get());
            channels = juce::jmax (channels, shapes[i].channels);
        }
    }
    fitScratch (channels, blockSize);
}

void PluginRack::releaseResources()
{
    const Lock sl (lock);
    released = true;
    for (auto& p : slots)
        if (p != nullptr)
            p->releaseResources();
}

void PluginRack::holdMidi (const juce::MidiBuffer& midi)
{
    dropStaleHeldMidi();
    if (! enabled.load())
        heldMidi.clear(); // a switched-off rack takes no MIDI, nor what it held
    else
        appendToHeld (midi.begin(), midi.end());
}

void PluginRack::appendToHeld (juce::MidiBufferIterator from, juce::MidiBufferIterator to)
{
    // Once the reserve is full, the held MIDI is cut down to its releases, each kept once (at most
    // numReleases events, far below the reserve), and from then on only releases not yet held are added.
    // slotMidi is free here: the slots have not run yet, or do not run this block.
    std::bitset<numReleases> kept;
    bool releasesOnly = false;
    for (auto it = from; it != to; ++it)
    {
        const auto e = *it;
        if (! releasesOnly && ! fitsIn (heldMidi, bytesOf (e)))
        {
            releasesOnly = true;
            slotMidi.clear();
            for (const auto h : heldMidi)
                if (const int r = releaseIndex (h); r >= 0 && ! kept[(size_t) r])
                {
                    kept.set ((size_t) r);
                    MidiRawMessage::append (slotMidi, h.data, h.numBytes, 0);
                }
            heldMidi.swapWith (slotMidi);
        }
        if (releasesOnly)
        {
            const int r = releaseIndex (e);
            if (r < 0 || kept[(size_t) r] || ! fitsIn (heldMidi, bytesOf (e)))
                continue;
            kept.set ((size_t) r);
        }
        MidiRawMessage::append (heldMidi, e.data, e.numBytes, 0);
    }
}

int PluginRack::controlIndex (const juce::MidiMessageMetadata& e) noexcept
{
    const auto m = MidiRawMessage::from (e.data, e.numBytes);
    const int control = m.isController() ? m.data1 : m.status == 0xD0 ? 128 : m.status == 0xE0 ? 129 : -1;
    return control < 0 ? -1 : (m.channel - 1) * controlsPerChannel + control;
}

void PluginRack::markLastControls (const juce::MidiBuffer& midi, int& index) noexcept
{
    for (const auto e : midi)
    {
        if (const int c = controlIndex (e); c >= 0)
            lastControl[(size_t) c] = index;
        ++index;
    }
}

bool PluginRack::delivers (const juce::MidiMessageMetadata& e, int index) noexcept
{
    const auto m = MidiRawMessage::from (e.data, e.numBytes);
    bool handed = true;
    if (const int c = controlIndex (e); c >= 0)
    {
        handed = lastControl[(size_t) c] == index;
    }
    else if (m.isNoteOnOrOff())
    {
        auto& count = soundingNotes[(size_t) ((m.channel - 1) * 128 + m.data1)];
        if (m.isNoteOn())
            count = (uint8_t) juce::jmin (255, count + 1);
        else if (count == 0)
            handed = false;
        else
            --count;
    }
    if (handed && m.status != 0)
        playedChannels |= (uint16_t) (1u << (m.channel - 1));
    return handed;
}

void PluginRack::takeBlockMidi (const juce::MidiBuffer& midi)
{
    // Appended, not added event by event (addEvent scans the buffer for every event): the cost stays linear
    // in the events whatever the load. What a plug-in cannot notice is left out, since every event handed to
    // a JUCE-built plug-in is added to its own buffer with addEvent, which costs it n * n at one position.
    carriedMidi.clear();
    lastControl.fill (-1);
    int index = 0;
    markLastControls (heldMidi, index);
    markLastControls (midi, index);

    // The held MIDI first, at the block's start, as much as a block takes; what is left stays held.
    int events = 0;
    index = 0;
    slotMidi.clear();
    for (const auto e : heldMidi)
    {
        if (events >= maxEventsPerBlock)
            MidiRawMessage::append (slotMidi, e.data, e.numBytes, 0);
        else if (delivers (e, index))
        {
            MidiRawMessage::append (carriedMidi, e.data, e.numBytes, 0);
            ++events;
        }
        ++index;
    }
    heldMidi.swapWith (slotMidi);

    // Then this block's MIDI at its own positions, unless earlier MIDI still waits or the block is full.
    auto it = midi.begin();
    if (heldMidi.isEmpty())
        for (; it != midi.end() && events < maxEventsPerBlock && fitsIn (carriedMidi, bytesOf (*it)); ++it, ++index)
            if (const auto e = *it; delivers (e, index))
            {
                MidiRawMessage::append (carriedMidi, e.data, e.numBytes, juce::jmax (0, e.samplePosition));
                ++events;
            }
    appendToHeld (it, midi.end());
}

void PluginRack::dropStaleHeldMidi() noexcept
{
    if (heldMidiStale.load() && heldMidiStale.exchange (false))
        heldMidi.clear();
}

void PluginRack::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    dropStaleHeldMidi();
    if (! enabled.load())
    {
        heldMidi.clear();
        return;
    }

    const juce::SpinLock::ScopedTryLockType tl (lock);
    if (! tl.isLocked())
    {
        appendToHeld (midi.begin(), midi.end());
        return;
    }

    // A hosted VST3 replaces the MIDI it is given with its own output: every slot works on a copy.
    takeBlockMidi (midi);
    ranSinceReset = true;
    runSlots (buffer, carriedMidi, slotMidi);
}

void PluginRack::runSlots (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& carried, juce::MidiBuffer& handed)
{
    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();

    for (size_t i = 0; i < slots.size(); ++i)
    {
        auto* p = slots[i].get();
        if (p == nullptr || bypassed[i])
            continue;
        const auto& shape = shapes[i];

        if (shape.noInputs && ! buffer.hasBeenCleared())
            buffer.clear();

        handed.clear();
        MidiRawMessage::appendEvents (handed, carried);

        if (shape.channels <= numChannels)
        {
            p->processBlock (buffer, handed);
        }
        else
        {
            if (scratch == nullptr || scratch->getNumChannels() < shape.channels || scratch->getNumSamples() < numSamples)
                continue;
            juce::AudioBuffer<float> wide (scratch->getArrayOfWritePointers(), shape.channels, numSamples);
            for (int ch = 0; ch < shape.channels; ++ch)
            {
                if (ch < numChannels && ! buffer.hasBeenCleared())
                    wide.copyFrom (ch, 0, buffer, ch, 0, numSamples);
                else
                    wide.clear (ch, 0, numSamples);
            }
            p->processBlock (wide, handed);
            for (int ch = 0; ch < numChannels; ++ch)
                buffer.copyFrom (ch, 0, wide, ch, 0, numSamples);
        }

        // One MIDI stream through the chain: a slot that makes MIDI hands on only what it made (a
        // transposer's notes replace the ones it read); any other slot passes on what it was given, so an
        // instrument behind an audio effect still hears its notes.
        if (shape.producesMidi)
            carried.swapWith (handed);
    }
}

void PluginRack::releaseAndReset()
{
    // Done here, on the message thread while the strip is gone, rather than by the audio thread in the
    // strip's first block back: handed the releases then, an instrument's release fade (and an effect's tail
    // behind it) would be heard in the returning strip. The releases alone do not silence a rack (a pedal
    // may hold a note through all notes off, an echo repeats after a silent block, a pad never falls
    // silent), and playing out what they leave would hold the message thread for seconds: the reset that
    // follows ends what still sounds. The releases still go first, for the pedals: a plug-in keeps its
    // controllers through a reset (to a VST3 they are parameters), and a pedal left down would hold the
    // notes played after the strip's return.
    const Lock sl (lock);
    const uint16_t channels = std::exchange (playedChannels, uint16_t (0));
    const auto notes = std::exchange (soundingNotes, {});
    const bool ran = std::exchange (ranSinceReset, false);
    if (released || ! ran)
        return;

    // No longer than any plug-in was prepared for: the rack's last block may have been longer (a device
    // restarted with smaller blocks while the rack was switched off).
    int blockSize = preparedBlockSize;
    int numChannels = juce::jmax (1, preparedInputs, preparedOutputs);
    for (size_t i = 0; i < slots.size(); ++i)
        if (const auto* p = slots[i].get())
        {
            if (p->getBlockSize() > 0)
                blockSize = blockSize > 0 ? juce::jmin (blockSize, p->getBlockSize()) : p->getBlockSize();
            numChannels = juce::jmax (numChannels, shapes[i].channels);
        }

    // The releases, most needed first, as many as maxReleaseBlocks blocks take: the pedals up, one note-off
    // per note sounding, all sound off and all notes off, then the further note-offs of keys struck again
    // (a plug-in may count those as notes of their own). What does not fit is ended by the reset.
    juce::MidiBuffer releases;
    int numHanded = 0;
    const auto add = [&] (const juce::MidiMessage& m)
    {
        if (numHanded == maxReleaseBlocks * maxEventsPerBlock)
            return;
        ++numHanded;
        MidiRawMessage::append (releases, m.getRawData(), m.getRawDataSize(), 0);
    };
    const auto forEachPlayedChannel = [channels] (const auto& action) {
        for (int ch = 1; ch <= 16; ++ch)
            if ((channels & (1u << (ch - 1))) != 0)
                action (ch);
    };
    // The first note-off of each sounding note, or the further ones of keys struck again.
    const auto addNoteOffs = [&] (bool further) {
        forEachPlayedChannel ([&] (int ch) {
            for (int note = 0; note < 128; ++note)
            {
                const int strikes = notes[(size_t) ((ch - 1) * 128 + note)];
                for (int n = further ? strikes - 1 : juce::jmin (strikes, 1); n > 0; --n)
                    add (juce::MidiMessage::noteOff (ch, note));
            }
        });
    };
    forEachPlayedChannel ([&] (int ch) {
        for (const int pedal : { 64, 66, 69 })
            add (juce::MidiMessage::controllerEvent (ch, pedal, 0));
    });
    addNoteOffs (false);
    forEachPlayedChannel ([&] (int ch) {
        add (juce::MidiMessage::allSoundOff (ch));
        add (juce::MidiMessage::allNotesOff (ch));
    });
    addNoteOffs (true);

    if (blockSize > 0 && ! releases.isEmpty())
    {
        // Wide enough for every slot, so none runs on the audio thread's scratch buffer.
        juce::AudioBuffer<float> audio (numChannels, blockSize);
        juce::MidiBuffer carried, handed;
        auto next = releases.begin();
        while (next != releases.end())
        {
            // No more events a block than a VST3 plug-in is handed at once.
            carried.clear();
            for (int n = 0; next != releases.end() && n < maxEventsPerBlock; ++next, ++n)
                MidiRawMessage::append (carried, (*next).data, (*next).numBytes, 0);
            audio.clear();
            runSlots (audio, carried, handed);
        }
    }

    // Bypassed slots too: a tail they held when they were bypassed would sound when they are switched back.
    for (auto& p : slots)
        if (p != nullptr)
            p->reset();
}
