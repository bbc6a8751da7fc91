#pragma once

#include "rack/PluginRack.h"

#include <functional>

// The rack state files: one XML file per rack in the "Quillmere Studio" folder of the user's application
// data directory ("rack_state.xml" for strip 0, "rack_state_<n+1>.xml" for strip n, "rack_state_master.xml"
// for the master rack, a negative strip). Loads are traced in "quillmere_host.log". Message thread only.
// Callers that must not change racks (safe start) simply do not call save or load.
class PluginRackState
{
public:
    struct LoadSettings
    {
        double sampleRate = 44100.0; // values <= 0 mean 44100
        int blockSize = 512;         // values < 1 mean 512
        int numInputs = 2;           // channel counts the new instances are prepared with
        int numOutputs = 2;
        // Runs one rack change (enable flag, slot clear, slot insert, bypass); the processor passes a function
        // that holds its rack mutex around it. Empty: the change runs directly.
        std::function<void (const std::function<void()>&)> runRackChange;
    };

    // Limits for what is read back: a larger file is refused, deeper XML is refused before parsing.
    static constexpr int64_t maxStateFileBytes = 256 * 1024 * 1024;
    static constexpr int maxXmlDepth = 32;

    static juce::File getRackStateFolder();
    // Strip: negative = master, 0..7 a strip, 8 or more strip 0. Creates the folder.
    static juce::File getRackStateFile (int strip);
    static juce::File getHostLogFile();

    // Writes the rack to its file, replacing it; false when the file could not be written.
    static bool save (PluginRack& rack, int strip);

    // Restores the rack from its file, creating the plug-ins through formatManager. False, with the rack
    // untouched, when the file is missing, too large, not well-formed or not a "PluginRack" document.
    static bool load (juce::AudioPluginFormatManager& formatManager, PluginRack& rack, int strip,
                      const LoadSettings& settings);

    // Appends one line to the host log; failures are ignored.
    static void appendHostLog (const juce::String& message);

    // Decodes JUCE's MemoryBlock base-64 form after checking that the byte count it announces fits the text.
    static bool decodeStateData (const juce::String& text, juce::MemoryBlock& out);

    // True when no element of the XML text nests deeper than maxDepth.
    static bool isXmlNestingWithin (const juce::String& text, int maxDepth);
};
