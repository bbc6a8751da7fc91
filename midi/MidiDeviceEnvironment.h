#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <memory>

// An opened MIDI output as the LED feedback uses it: one block of messages sent at once.
class LedOutput
{
public:
    virtual ~LedOutput() = default;
    virtual void sendBlockOfMessagesNow (const juce::MidiBuffer& messages) = 0;
};

// The computer's MIDI devices as the LED feedback sees them: the lists of inputs and outputs and the opening
// of an output. The system's devices by default; tests put fake controllers in their place.
class MidiDeviceEnvironment
{
public:
    virtual ~MidiDeviceEnvironment() = default;
    virtual juce::Array<juce::MidiDeviceInfo> getAvailableInputs() const = 0;
    virtual juce::Array<juce::MidiDeviceInfo> getAvailableOutputs() const = 0;
    // nullptr when the output cannot be opened.
    virtual std::unique_ptr<LedOutput> openOutput (const juce::String& identifier) = 0;

    // juce::MidiInput / juce::MidiOutput.
    static std::shared_ptr<MidiDeviceEnvironment> system();
};
