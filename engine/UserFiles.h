#pragma once

#include <juce_core/juce_core.h>

// Where the Standalone and the plug-in keep their files: rack states, the known plug-in list and the scanner's
// settings, the logs, the settings and identity folder, the Standalone's own settings.
//
// On Linux that is the configuration folder: XDG_CONFIG_HOME when it names an absolute folder, else ~/.config,
// so that players started with their own folder share nothing. (JUCE's application-data folder does not read
// the variable: earlier builds wrote every player's files to ~/.config, and the scanner's settings to
// ~/Quillmere Studio.) A file found only in its old place is copied over the first time it is asked for and
// read from the new place from then on; the old file is left as it was.
namespace UserFiles
{
// The configuration folder (not created here).
juce::File configFolder();

// Where earlier builds kept their files: JUCE's user application-data folder.
juce::File previousConfigFolder();

// The file at relativePath inside the configuration folder. When it does not exist yet and `previous` (by
// default the same path inside the previous folder) does, `previous` is copied there first; should the copy
// fail, `previous` itself is returned so that it is still read. The folder is created.
juce::File kept (const juce::String& relativePath);
juce::File kept (const juce::String& relativePath, const juce::File& previous);
} // namespace UserFiles
