#pragma once

#include <juce_core/juce_core.h>

// Crash-safe file replacement for the settings file and its copies. A write goes to a fresh temporary file
// beside the target, is flushed to the disk and then renamed over the target, so a crash or a full disk
// leaves the old file whole; a failed write removes its temporary file.
namespace SettingsFileIO
{
// Replaces the target's content with the given bytes. False when anything failed (the target is unchanged).
bool replaceFileContent (const juce::File& target, const void* data, size_t size);

// Copies source over target the same way (the previous target stays whole when the copy fails).
bool copyFileReplacing (const juce::File& source, const juce::File& target);

// Copies source to wantedName, or, when that exists, to wantedName with "-2", "-3" ... before the extension;
// never replaces an existing file. The name used is returned through written.
bool copyFileToNewName (const juce::File& source, const juce::File& wantedName, juce::File& written);

// Writes the bytes to target only while no file has that name, the same crash-safe way: a file that another
// process makes meanwhile is never replaced (alreadyThere, and target is left to it). On a file system that has
// neither hard links nor renames that refuse to replace, the name is made by an exclusive create and then
// filled, so a crash can leave it short there.
enum class Created { yes, alreadyThere, failed };
Created createFileWithContent (const juce::File& target, const void* data, size_t size);
Created createFileCopy (const juce::File& source, const juce::File& target);

// Reads the file through one open descriptor, at most maxBytes + 1 bytes (so that a larger file shows as one).
// A file that another process replaces meanwhile is read whole, old or new: JUCE's readers also ask the name for
// its size and, when a replacement came in between, cut the read short or call it failed. False when the file
// could not be read.
bool readAtMost (const juce::File& file, int64_t maxBytes, juce::MemoryBlock& out);

// Removes the temporary files of writes to target (".<name>.tmp-XXXXXX" beside it) that were last changed
// longer ago than minAge: leftovers of a process killed mid-write. Younger ones may belong to a save running
// in another instance right now. Returns how many were removed.
int removeStaleTemporaries (const juce::File& target, juce::RelativeTime minAge);

// Whether both names lead to one existing file (the same device and inode), also through links.
bool isSameFile (const juce::File& a, const juce::File& b);

// Tests: link() and renameat2 (RENAME_NOREPLACE) fail from now on as a file system without them makes them fail.
void simulateFileSystemWithoutLinksForTesting (bool on);

// Every line end becomes CR LF.
juce::String toCrLf (const juce::String& text);
} // namespace SettingsFileIO
