#pragma once

#include <juce_events/juce_events.h>

#include <functional>
#include <string>

namespace qtest
{
// A private HOME, XDG_CONFIG_HOME and working folder for one test; everything is restored and removed afterwards.
class ScopedTempEnvironment
{
public:
    ScopedTempEnvironment();
    ~ScopedTempEnvironment();

    juce::File root;
    juce::File home;
    juce::File config;
    juce::File work;
    juce::File plugin; // stands in for the folder of the plug-in's binary (where the settings file goes)

    juce::File appDataFile (const juce::String& name) const { return config.getChildFile (name); }

private:
    juce::String oldHome, oldXdg;
    juce::File oldCwd;
};

// Runs the JUCE message loop for the given time.
void pumpMessages (int milliseconds);

// Pumps the message loop until the condition holds or the time runs out; returns the condition.
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs);

// Reads a whole text file (empty when missing).
juce::String readFile (const juce::File& f);

// Keeps an existing folder from taking new files while it lives, for everyone, root included (root passes over
// permissions: the folder is made immutable then). writable() gives it back early; the destructor does too.
class ScopedUnwritableFolder
{
public:
    explicit ScopedUnwritableFolder (const juce::File& folder);
    ~ScopedUnwritableFolder() { writable(); }

    ScopedUnwritableFolder (const ScopedUnwritableFolder&) = delete;
    ScopedUnwritableFolder& operator= (const ScopedUnwritableFolder&) = delete;

    // True when a file really cannot be made in the folder now (checked by trying).
    bool holds() const;
    void writable();

private:
    juce::File folder;
    bool immutable = false, readOnly = false;
};
} // namespace qtest
