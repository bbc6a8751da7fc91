#include "rack/PluginRack.h"

namespace
{
using Lock = juce::SpinLock::ScopedLockType;
}

PluginRack::PluginRack()
{
    carriedMidi.ensureSize (midiReserveBytes);
    slotMidi.ensureSize (midiReserveBytes);
}

PluginRack::~PluginRack()
{
    std::array<std::unique_ptr<juce::AudioPluginInstance>, numSlots> old;
    {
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
    const Lock sl (lock);
    return slots[(size_t) slot] != nullptr;
}

juce::String PluginRack::getPluginName (int slot) const
{
    if (! isSlotValid (slot))
        return {};
    const Lock sl (lock);
    const auto& p = slots[(size_t) slot];
    return p != nullptr ? p->getName() : juce::String();
}

bool PluginRack::isSlotBypassed (int slot) const
{
    if (! isSlotValid (slot))
        return false;
    const Lock sl (lock);
    return bypassed[(size_t) slot];
}

void PluginRack::setSlotBypassed (int slot, bool on)
{
    if (! isSlotValid (slot))
        return;
    const Lock sl (lock);
    bypassed[(size_t) slot] = on;
}

juce::AudioPluginInstance* PluginRack::getPlugin (int slot) const
{
    if (! isSlotValid (slot))
        return nullptr;
    const Lock sl (lock);
    return slots[(size_t) slot].get();
}

void PluginRack::preparePlugin (juce::AudioPluginInstance& plugin, double sampleRate, int blockSize, int numInputs, int numOutputs)
{
    plugin.setPlayHead (&playHead);
    plugin.setPlayConfigDetails (numInputs, numOutputs, sampleRate, blockSize);
    plugin.prepareToPlay (sampleRate, blockSize);
    // A plug-in that keeps more channels than it was offered must not read past the rack's buffer.
    fitScratch (shapeOf (&plugin).channels, juce::jmax (blockSize, preparedBlockSize));
}

std::unique_ptr<juce::AudioPluginInstance> PluginRack::exchangePlugin (int slot, std::unique_ptr<juce::AudioPluginInstance> plugin)
{
    if (! isSlotValid (slot))
        return plugin;

    const auto shape = shapeOf (plugin.get());
    unloadedSlots[(size_t) slot].reset();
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

        for (size_t i = 0; i < slots.size(); ++i)
        {
            auto& p = slots[i];
            if (p == nullptr)
                continue;
            p->setPlayHead (&playHead);
            p->setPlayConfigDetails (numInputs, numOutputs, sampleRate, blockSize);
            p->prepareToPlay (sampleRate, blockSize);
            shapes[i] = shapeOf (p.get());
            channels = juce::jmax (channels, shapes[i].channels);
        }
    }
    fitScratch (channels, blockSize);
}

void PluginRack::releaseResources()
{
    const Lock sl (lock);
    for (auto& p : slots)
        if (p != nullptr)
            p->releaseResources();
}

void PluginRack::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    if (! enabled.load())
        return;

    const juce::SpinLock::ScopedTryLockType tl (lock);
    if (! tl.isLocked())
        return;

    // A hosted VST3 replaces the MIDI it is given with its own output: every slot works on a copy.
    carriedMidi.clear();
    carriedMidi.addEvents (midi, 0, -1, 0);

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

        slotMidi.clear();
        slotMidi.addEvents (carriedMidi, 0, -1, 0);

        if (shape.channels <= numChannels)
        {
            p->processBlock (buffer, slotMidi);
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
            p->processBlock (wide, slotMidi);
            for (int ch = 0; ch < numChannels; ++ch)
                buffer.copyFrom (ch, 0, wide, ch, 0, numSamples);
        }

        // One MIDI stream through the chain: a slot that makes MIDI hands on only what it made (a
        // transposer's notes replace the ones it read); any other slot passes on what it was given, so an
        // instrument behind an audio effect still hears its notes.
        if (shape.producesMidi)
            carriedMidi.swapWith (slotMidi);
    }
}
