#include "rack/PluginRack.h"

namespace
{
using Lock = juce::SpinLock::ScopedLockType;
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
        p.reset();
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

bool PluginRack::setPlugin (int slot, std::unique_ptr<juce::AudioPluginInstance>& plugin,
                            double sampleRate, int blockSize, int numInputs, int numOutputs)
{
    if (! isSlotValid (slot))
        return false;

    if (plugin != nullptr)
    {
        plugin->setPlayHead (&playHead);
        plugin->setPlayConfigDetails (numInputs, numOutputs, sampleRate, blockSize);
        plugin->prepareToPlay (sampleRate, blockSize);
    }

    std::unique_ptr<juce::AudioPluginInstance> old;
    {
        const Lock sl (lock);
        old = std::move (slots[(size_t) slot]);
        slots[(size_t) slot] = std::move (plugin);
        bypassed[(size_t) slot] = false;
    }

    if (old != nullptr)
    {
        old->releaseResources();
        old.reset();
    }
    return true;
}

bool PluginRack::setPlugin (int slot, std::unique_ptr<juce::AudioPluginInstance>&& plugin,
                            double sampleRate, int blockSize, int numInputs, int numOutputs)
{
    return setPlugin (slot, plugin, sampleRate, blockSize, numInputs, numOutputs);
}

void PluginRack::clearPlugin (int slot)
{
    if (! isSlotValid (slot))
        return;

    std::unique_ptr<juce::AudioPluginInstance> old;
    {
        const Lock sl (lock);
        old = std::move (slots[(size_t) slot]);
        bypassed[(size_t) slot] = false;
    }

    if (old != nullptr)
    {
        old->releaseResources();
        old.reset();
    }
}

void PluginRack::setTransportPosition (const juce::AudioPlayHead::PositionInfo& position) noexcept
{
    playHead.position = position;
}

void PluginRack::prepareToPlay (double sampleRate, int blockSize, int numInputs, int numOutputs)
{
    const Lock sl (lock);
    preparedSampleRate = sampleRate;
    preparedBlockSize = blockSize;
    preparedInputs = numInputs;
    preparedOutputs = numOutputs;

    for (auto& p : slots)
    {
        if (p == nullptr)
            continue;
        p->setPlayHead (&playHead);
        p->setPlayConfigDetails (numInputs, numOutputs, sampleRate, blockSize);
        p->prepareToPlay (sampleRate, blockSize);
    }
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

    for (size_t i = 0; i < slots.size(); ++i)
    {
        auto* p = slots[i].get();
        if (p == nullptr || bypassed[i])
            continue;

        if (p->getTotalNumInputChannels() == 0 && ! buffer.hasBeenCleared())
            buffer.clear();

        p->processBlock (buffer, midi);
    }
}
