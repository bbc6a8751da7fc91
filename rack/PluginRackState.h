#pragma once

#include "rack/PluginRack.h"

class OstinaroProcessor;

// The rack state files: one XML file per rack in the "Quillmere Studio" folder of the user's application
// data directory ("rack_state.xml" for strip 0, "rack_state_<n+1>.xml" for strip n, "rack_state_master.xml"
// for the master rack, a negative strip). Loads are traced in "quillmere_host.log". Message thread only;
// every rack change goes through the processor's hosted-plug-in accessors.
class PluginRackState
{
public:
    // Deeper XML is refused before parsing. The size limit is the processor's (HostRacks::maxStateFileBytes):
    // a larger file is neither read nor written.
    static constexpr int maxXmlDepth = 32;

    static juce::File getRackStateFolder();
    // The file a rack is saved to. Strip: negative = master, 0..7 a strip, 8 or more strip 0. Creates the
    // folder. While the folder cannot take a file left in the old place, load reads that one (UserFiles).
    static juce::File getRackStateFile (int strip);
    static juce::File getHostLogFile();

    // Writes the rack to its file, replacing it. Nothing is written (false) while rack loading is disabled,
    // while the rack's saved state has not been read yet (an empty rack would replace the user's file), when
    // the document would be larger than the size limit (it could not be read back; logged), or when the file
    // cannot be written. A file that could not be read is kept as it is until the rack differs from what it
    // held when the read was refused; then it is first kept aside under a new name and the reason logged.
    // A slot whose plug-in could not be created is written back as it was read.
    static bool save (OstinaroProcessor& processor, int strip);

    // Restores the rack from its file, creating the plug-ins through formatManager. False, with the rack
    // untouched, when the file is missing, empty, too large, too deep, not well-formed or not a "PluginRack"
    // document; all but the first two mark the file as one that saves must keep (see save).
    static bool load (OstinaroProcessor& processor, juce::AudioPluginFormatManager& formatManager, int strip);

    // The name under which an unreadable rack file is kept: "<name>.unreadable-<date>-<time>.xml" beside it.
    static juce::File makeKeptCopyName (const juce::File& rackFile);

    // Appends one line to the host log; failures are ignored.
    static void appendHostLog (const juce::String& message);

    // Decodes JUCE's MemoryBlock base-64 form after checking that the byte count it announces fits the text.
    static bool decodeStateData (const juce::String& text, juce::MemoryBlock& out);

    // True when no element of the XML text nests deeper than maxDepth.
    static bool isXmlNestingWithin (const juce::String& text, int maxDepth);
};
