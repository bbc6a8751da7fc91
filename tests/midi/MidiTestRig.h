#pragma once

// A processor driven block by block with MIDI from named devices, and direct access to the actions its
// dispatch queued (taken from the ring as the message thread would, without running them).
#include "midi/MidiControlState.h"
#include "support/MidiBindingBuilder.h"
#include "support/ProcessorHarness.h"

#include <sys/inotify.h>
#include <unistd.h>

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

// One silent host block whose MIDI buffer has room for a whole block's output, so the host's side never
// allocates in a counted block.
struct HostBlock
{
    explicit HostBlock (P& processor) : p (processor) { midi.ensureSize (64 * 1024); }

    void operator()()
    {
        buffer.clear();
        midi.clear();
        p.processBlock (buffer, midi);
    }

    P& p;
    juce::AudioBuffer<float> buffer { 2, MidiRig::blockSize };
    juce::MidiBuffer midi;
};

// Counts the completed writes of one file (a save writes it once, directly or by renaming a new copy).
class WriteCounter
{
public:
    explicit WriteCounter (const juce::File& file) : name (file.getFileName())
    {
        fd = inotify_init1 (IN_NONBLOCK);
        watch = inotify_add_watch (fd, file.getParentDirectory().getFullPathName().toRawUTF8(), IN_CLOSE_WRITE | IN_MOVED_TO);
    }
    ~WriteCounter() { close (fd); }

    int count()
    {
        alignas (inotify_event) char events[8192];
        for (;;)
        {
            const auto n = read (fd, events, sizeof (events));
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;)
            {
                const auto* e = reinterpret_cast<const inotify_event*> (events + at);
                if (e->len > 0 && name == juce::String (e->name))
                    ++writes;
                at += (ssize_t) sizeof (inotify_event) + e->len;
            }
        }
        return writes;
    }

    bool valid() const { return fd >= 0 && watch >= 0; }

private:
    juce::String name;
    int fd = -1, watch = -1, writes = 0;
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
