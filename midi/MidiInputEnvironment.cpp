/*
 * Forwards MIDI input queries and callback registration to JUCE, behind a process-wide pointer
 * through which another implementation can be swapped in. Listing inputs needs no host; open state
 * and callbacks go through the standalone host's device manager, looked up anew on each call.
 */
#include "midi/MidiInputEnvironment.h"
#include "engine/StandaloneHost.h"

#include <atomic>

namespace
{
class JuceMidiInputs final : public MidiInputEnvironment
{
public:
    juce::Array<juce::MidiDeviceInfo> getAvailableInputs() override { return juce::MidiInput::getAvailableDevices(); }
    bool hasDeviceManager() override { return StandaloneHost::get() != nullptr; }

    bool isInputEnabled (const juce::String& identifier) override
    {
        auto* host = StandaloneHost::get();
        return host != nullptr && host->getDeviceManager().isMidiInputDeviceEnabled (identifier);
    }

    void setInputEnabled (const juce::String& identifier, bool enabled) override
    {
        // Without a host the request is dropped silently, so a caller learns of it only through
        // hasDeviceManager().
        if (auto* host = StandaloneHost::get())
            host->getDeviceManager().setMidiInputDeviceEnabled (identifier, enabled);
    }

    void addInputCallback (const juce::String& identifier, juce::MidiInputCallback* callback) override
    {
        if (auto* host = StandaloneHost::get())
            host->getDeviceManager().addMidiInputDeviceCallback (identifier, callback);
    }

    void removeInputCallback (const juce::String& identifier, juce::MidiInputCallback* callback) override
    {
        if (auto* host = StandaloneHost::get())
            host->getDeviceManager().removeMidiInputDeviceCallback (identifier, callback);
    }
};

// Not owned: replacing the pointer deletes nothing.
std::atomic<MidiInputEnvironment*> installed { nullptr };
} // namespace

MidiInputEnvironment& MidiInputEnvironment::get()
{
    static JuceMidiInputs juceInputs;
    auto* e = installed.load();
    return e != nullptr ? *e : juceInputs;
}

void MidiInputEnvironment::install (MidiInputEnvironment* environment)
{
    // Does not wait for users of the previous environment: references already returned by get()
    // still point to it.
    installed.store (environment);
}
