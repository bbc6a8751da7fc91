#pragma once

#include <juce_core/juce_core.h>

#include <functional>

// Where the Standalone and the plug-in keep their files: rack states, the known plug-in list and the scanner's
// settings, the logs, the settings and identity folder, the Standalone's own settings.
//
// On Linux that is the configuration folder: XDG_CONFIG_HOME when it names an absolute folder, else ~/.config,
// so that players started with their own folder share nothing. (JUCE's application-data folder does not read
// the variable: earlier builds wrote every player's files to ~/.config, and the scanner's settings to
// ~/Quillmere Studio.)
//
// A file found only in its old place is copied into the own folder the first time it is asked for, and read
// there from then on. The old place belongs to whoever still runs without an own folder: nothing is ever
// written there. The copy is made once per file: a hidden marker beside it (".<name>.brought-over") records
// that the own folder has had the file, so a file the player deletes later is not brought back. It is made
// under a unique temporary name and takes the file's name only while no file has it, so two players starting
// at once leave one whole file, and a file one of them has saved meanwhile is never replaced by the old copy.
// When the own folder cannot be made or cannot take the copy, the old file (if there is one) is read where it
// is, the problem is logged and kept for the status line, and the player's changes are not saved.
namespace UserFiles
{
// The configuration folder (not created here).
juce::File configFolder();

// Where earlier builds kept their files: JUCE's user application-data folder.
juce::File previousConfigFolder();

// Gives the bytes that the old file becomes in the own folder; false leaves the file behind (logged).
using Adapt = std::function<bool (const juce::File& previous, juce::MemoryBlock& bytes)>;

// One of the player's files.
struct Kept
{
    juce::File file;     // in the configuration folder: the only place the player's changes are written to
    juce::File readFrom; // file, or the old file when it could not be brought over (read, never written)
    juce::File previous; // the old file it stands for; the same as file when the old place is the own folder

    bool isReadFromOldPlace() const { return readFrom != file; }
};

// The file at relativePath inside the configuration folder, its folder created. When the file does not exist,
// was never there before and `previous` (by default the same path inside the previous folder) does exist,
// `previous` is copied over first, through adapt when one is given.
Kept kept (const juce::String& relativePath);
Kept kept (const juce::String& relativePath, const juce::File& previous, const Adapt& adapt = {});

// The folder the player's changes could last not be written to, for the status line; the empty file while
// there is none.
juce::File getUnwritableFolder();

// A save of file failed: its folder is missing and cannot be made, or cannot be written. Kept for the status line
// until a save lands there; logged once.
void saveFailed (const juce::File& file);

// A save of file landed: its folder is no problem any more, nor is any other kept folder that can be written now.
void saved (const juce::File& file);
} // namespace UserFiles
