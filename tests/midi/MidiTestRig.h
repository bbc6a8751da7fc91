#pragma once

// A processor driven block by block with MIDI from named devices, and direct access to the actions its
// dispatch queued (taken from the ring as the message thread would, without running them).
#include "midi/MidiControlState.h"
#include "support/MidiBindingBuilder.h"
#include "support/ProcessorHarness.h"

#include <vector>

namespace qtest
{
using P = OstinaroProcessor;
using Action = OstinaroProcessor::MidiAction;

struct MidiRig
{
    static constexpr int blockSize = 512;

    explicit MidiRig (ScopedTempEnvironment* env = nullptr) : h ({}, env) { h.prepare (48000.0, blockSize); }

    P& p() { return h.processor(); }
    MidiControlState& state() { return *h.processor().midiControl; }

    static P::MidiBinding binding (P::MidiBindingType type, int channel, int number, int ccMode = 0,
                                   const juce::String& device = {})
    {
        return makeBinding (type, channel, number, ccMode, device);
    }

    // Adds a binding as an edit on the message thread would, publishing it to the audio thread.
    void bind (P::MidiLearnTarget target, const P::MidiBinding& b, int strip = 0, int slot = 0)
    {
        const std::lock_guard<std::mutex> lock (p().midiBindingsMutex);
        p().getBindingListLocked (target, strip, slot)->push_back (b);
        state().publishLocked();
    }

    // Queues the messages as one device's input and runs one audio block.
    void send (std::initializer_list<juce::MidiMessage> messages, const juce::String& device = "devA")
    {
        juce::MidiBuffer buffer;
        for (const auto& m : messages)
            buffer.addEvent (m, 0);
        p().addExternalMidi (device, buffer);
        h.process (blockSize, silence());
    }

    // The actions waiting in the ring, taken out in order.
    std::vector<P::MidiAction> takeActions()
    {
        std::vector<P::MidiAction> out;
        auto& fifo = state().actionFifo;
        for (;;)
        {
            const auto scope = fifo.read (1);
            if (scope.blockSize1 + scope.blockSize2 == 0)
                break;
            out.push_back (state().actions[(size_t) (scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2)]);
        }
        return out;
    }

    ProcessorHarness h;
};

inline juce::MidiMessage cc (int channel, int number, int value)
{
    return juce::MidiMessage::controllerEvent (channel, number, value);
}

inline juce::MidiMessage noteOn (int channel, int note, int velocity = 100)
{
    return juce::MidiMessage::noteOn (channel, note, (juce::uint8) velocity);
}
} // namespace qtest
