#pragma once

// MIDI inputs without hardware: a device list, the enabled set and the registered callbacks of a stand-in
// device manager, installed for the test's lifetime. Callbacks are matched by pointer on removal and are
// called under the same lock that removal takes, as JUCE's device manager does.
#include "midi/MidiInputEnvironment.h"

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace qtest
{
class FakeMidiInputs final : public MidiInputEnvironment
{
public:
    FakeMidiInputs() { MidiInputEnvironment::install (this); }
    ~FakeMidiInputs() override { MidiInputEnvironment::install (nullptr); }

    // Adds a device (enabled unless told otherwise).
    void addDevice (const juce::String& name, const juce::String& identifier, bool enabled = true)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        devices.add ({ name, identifier });
        if (enabled)
            enabledIds.insert (identifier);
    }

    void removeDevice (const juce::String& identifier)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        devices.removeIf ([&] (const juce::MidiDeviceInfo& d) { return d.identifier == identifier; });
        enabledIds.erase (identifier);
    }

    // Delivers the message on a new thread, as the device's MIDI thread would, to every callback of an
    // enabled device; returns once delivered.
    void send (const juce::String& identifier, const juce::MidiMessage& message)
    {
        std::thread t ([&] { deliver (identifier, message); });
        t.join();
    }

    void deliver (const juce::String& identifier, const juce::MidiMessage& message)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (enabledIds.count (identifier) == 0)
            return;
        for (const auto& [id, callback] : callbacks)
            if (id == identifier)
                callback->handleIncomingMidiMessage (nullptr, message);
    }

    int registeredCount (const juce::String& identifier = {}) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        int n = 0;
        for (const auto& c : callbacks)
            n += identifier.isEmpty() || c.first == identifier ? 1 : 0;
        return n;
    }

    juce::Array<juce::MidiDeviceInfo> getAvailableInputs() override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return devices;
    }
    bool hasDeviceManager() override { return true; }
    bool isInputEnabled (const juce::String& identifier) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return enabledIds.count (identifier) > 0;
    }
    void setInputEnabled (const juce::String& identifier, bool enabled) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (enabled)
            enabledIds.insert (identifier);
        else
            enabledIds.erase (identifier);
    }
    void addInputCallback (const juce::String& identifier, juce::MidiInputCallback* callback) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        for (const auto& c : callbacks)
            if (c.first == identifier && c.second == callback)
                return;
        callbacks.emplace_back (identifier, callback);
    }
    void removeInputCallback (const juce::String& identifier, juce::MidiInputCallback* callback) override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        for (auto it = callbacks.begin(); it != callbacks.end(); ++it)
            if (it->first == identifier && it->second == callback)
            {
                callbacks.erase (it);
                return;
            }
    }

private:
    mutable std::mutex mutex;
    juce::Array<juce::MidiDeviceInfo> devices;
    std::set<juce::String> enabledIds;
    std::vector<std::pair<juce::String, juce::MidiInputCallback*>> callbacks;
};
} // namespace qtest
