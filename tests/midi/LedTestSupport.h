#pragma once

// Fake pad controllers for the LED tests, and a processor rig that ticks the LED timer by hand.

#include "engine/EngineTestSupport.h"
#include "midi/MidiDeviceEnvironment.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace qtest
{
// The MIDI devices of the machine, as a test declares them; every block sent to an output is kept.
class FakeMidiDevices final : public MidiDeviceEnvironment
{
public:
    using Log = std::vector<juce::MidiBuffer>;

    void addInput (const juce::String& name, const juce::String& id) { inputs.add ({ name, id }); }
    void addOutput (const juce::String& name, const juce::String& id) { outputs.add ({ name, id }); }

    juce::Array<juce::MidiDeviceInfo> getAvailableInputs() const override { return inputs; }
    juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() const override { return outputs; }
    std::unique_ptr<LedOutput> openOutput (const juce::String& identifier) override
    {
        for (const auto& o : outputs)
        {
            if (o.identifier != identifier)
                continue;
            auto& log = logs[identifier];
            if (log == nullptr)
                log = std::make_shared<Log>();
            return std::make_unique<Output> (log);
        }
        return nullptr;
    }

    // Every block sent to the output so far (empty when it was never opened).
    const Log& sent (const juce::String& identifier)
    {
        static const Log none;
        const auto it = logs.find (identifier);
        return it == logs.end() ? none : *it->second;
    }

private:
    struct Output final : LedOutput
    {
        explicit Output (std::shared_ptr<Log> l) : log (std::move (l)) {}
        void sendBlockOfMessagesNow (const juce::MidiBuffer& messages) override { log->push_back (messages); }
        std::shared_ptr<Log> log;
    };

    juce::Array<juce::MidiDeviceInfo> inputs, outputs;
    std::map<juce::String, std::shared_ptr<Log>> logs;
};

// The messages of a buffer, in order.
inline std::vector<juce::MidiMessage> messagesOf (const juce::MidiBuffer& buffer)
{
    std::vector<juce::MidiMessage> out;
    for (const auto meta : buffer)
        out.push_back (meta.getMessage());
    return out;
}

inline bool sameBytes (const juce::MidiMessage& a, const juce::MidiMessage& b)
{
    return a.getRawDataSize() == b.getRawDataSize() && std::memcmp (a.getRawData(), b.getRawData(), (size_t) a.getRawDataSize()) == 0;
}

inline juce::String describe (const juce::MidiMessage& m)
{
    return m.getDescription();
}

// What a controller's pads show after a run of blocks: the last note-on velocity per channel and note, -1 for
// a pad never written.
struct PadPicture
{
    std::array<std::array<int, 128>, 17> velocity {};
    PadPicture()
    {
        for (auto& ch : velocity)
            ch.fill (-1);
    }
    void apply (const juce::MidiBuffer& buffer)
    {
        for (const auto meta : buffer)
        {
            const auto m = meta.getMessage();
            if (m.isNoteOnOrOff() && m.getChannel() >= 1)
                velocity[(size_t) m.getChannel()][(size_t) m.getNoteNumber()] = m.isNoteOn (true) ? m.getVelocity() : 0;
        }
    }
    int at (int channel, int note) const { return velocity[(size_t) channel][(size_t) note]; }
};

// One processor with fake pad controllers: "APC Key 25 mk2" and "APC MINI", each an input and an output with
// opaque identifiers, both outputs chosen for LED feedback unless the rig is built without outputs.
class LedRig
{
public:
    static constexpr double rate = 48000.0;
    static constexpr int blockSize = 480;
    static inline const juce::String mk2In = "in:7f01", mk2Out = "out:7f01", miniIn = "in:2c11", miniOut = "out:2c11";

    explicit LedRig (bool withOutputs = true, std::function<void (FakeMidiDevices&)> moreDevices = {})
    {
        devices->addInput ("APC Key 25 mk2", mk2In);
        devices->addInput ("APC MINI", miniIn);
        devices->addOutput ("APC Key 25 mk2", mk2Out);
        devices->addOutput ("APC MINI", miniOut);
        if (moreDevices)
            moreDevices (*devices);
        p().setMidiDeviceEnvironment (devices);
        {
            const std::lock_guard<std::mutex> lock (p().midiBindingsMutex);
            p().enabledMidiOutputIds.clear();
            if (withOutputs)
                for (const auto& o : devices->getAvailableOutputs())
                    p().enabledMidiOutputIds.insert (o.identifier);
        }
        fake = &installFakeSession (p(), false);
        h.prepare (rate, blockSize);
        p().ensureSenderId();
        audio.setSize (2, blockSize);
    }

    OstinaroProcessor& p() { return h.processor(); }

    // One tick of the processor's LED timer.
    void tick()
    {
        p().rebuildLedBuffer();
        p().flushLedOutput();
    }

    // One audio block; returns the MIDI the block sent to the host.
    juce::MidiBuffer block()
    {
        audio.clear();
        juce::MidiBuffer midi;
        p().processBlock (audio, midi);
        return midi;
    }

    // Blocks (each followed by an LED tick) until the condition holds; false when it never did.
    bool runUntil (const std::function<bool()>& condition, int maxBlocks = 200000)
    {
        for (int i = 0; i < maxBlocks; ++i)
        {
            block();
            tick();
            if (condition())
                return true;
        }
        return false;
    }

    // Learns a note binding as the dispatch would hand it over.
    void learnNote (OstinaroProcessor::MidiLearnTarget target, int channel, int note, const juce::String& device)
    {
        OstinaroProcessor::MidiBinding b;
        b.type = OstinaroProcessor::MidiBindingNote;
        b.channel = channel;
        b.number = note;
        b.deviceId = device;
        p().applyLearnBinding (b, target);
    }

    const FakeMidiDevices::Log& sent (const juce::String& output) { return devices->sent (output); }
    const juce::MidiBuffer& lastSent (const juce::String& output)
    {
        static const juce::MidiBuffer none;
        const auto& log = sent (output);
        return log.empty() ? none : log.back();
    }

    ProcessorHarness h;
    std::shared_ptr<FakeMidiDevices> devices = std::make_shared<FakeMidiDevices>();
    RecordingTransport* fake = nullptr;
    juce::AudioBuffer<float> audio;
};
} // namespace qtest
