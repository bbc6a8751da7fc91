#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>

// The MIDI inputs the processor can reach: the system's input list and, inside the standalone application,
// its device manager (which inputs are open, and which callbacks they deliver to). Production uses JUCE's
// devices; tests install a fake so that routers can be driven from threads without MIDI hardware.
class MidiInputEnvironment
{
public:
    virtual ~MidiInputEnvironment() = default;

    virtual juce::Array<juce::MidiDeviceInfo> getAvailableInputs() = 0;
    // False when no device manager is reachable (inside a plug-in host).
    virtual bool hasDeviceManager() = 0;
    virtual bool isInputEnabled (const juce::String& identifier) = 0;
    virtual void setInputEnabled (const juce::String& identifier, bool enabled) = 0;
    // The callback is matched by pointer on removal, as JUCE's device manager does.
    virtual void addInputCallback (const juce::String& identifier, juce::MidiInputCallback* callback) = 0;
    virtual void removeInputCallback (const juce::String& identifier, juce::MidiInputCallback* callback) = 0;

    // The environment in use: the installed one, else JUCE's devices and the standalone holder's manager.
    static MidiInputEnvironment& get();
    // Tests install their own; nullptr restores the default. The caller keeps it alive while installed.
    static void install (MidiInputEnvironment* environment);
};
