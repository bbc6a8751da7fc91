#pragma once

#include <juce_core/juce_core.h>

// The client id of a settings file in a player's own configuration folder (UserFiles). The file in the old
// shared place belongs to whoever still runs without an own folder; a player who has moved to its own folder
// (the file brought over by this build, copied by hand, or copied unchanged by an earlier build) must not join
// with that file's id, or each of the two players drops the other's loops and live audio.
namespace OwnFolderIdentity
{
// The deepest the settings file's JSON may nest: the parser recurses once per level, so deeper text is refused
// before it is parsed. The deepest legitimate structure is four levels (hosted-slot bindings).
inline constexpr int maxJsonDepth = 32;

// The id a player with its own folder uses in place of the old file's oldId: a name-based (version 5) UUID of
// oldId and the own settings file's path, written as 32 lower-case hexadecimal digits like a random id. The
// same at every start without being saved, it differs from oldId and from the id of every other own folder.
// Empty when oldId is.
juce::String derivedClientId (const juce::String& oldId, const juce::File& ownFile);

// The settings file's root object (a void var when the file is missing, too large or not a JSON object).
juce::var readSettingsObject (const juce::File& file);

// Gives the bytes the old file becomes in the own folder (UserFiles::Adapt): everything kept but the client id,
// which becomes the own folder's. False for a file that is not a settings object (it could not be used anyway).
bool bringOver (const juce::File& ownFile, const juce::File& previous, juce::MemoryBlock& bytes);

// The client id a player reading readId from its own file joins with: readId, unless that is the old file's id
// (read in place while the own folder cannot take the file, or from an own file that could not be mended),
// then the own folder's.
juce::String ownClientId (const juce::String& readId, const juce::File& ownFile, const juce::File& previous);

// Where the own file or its backup holds the old file's client id, it gets the own folder's id; the nickname and
// every setting stay. Once done the ids differ, so later starts find nothing to do. Nothing when both names lead
// to one file: then there is no own folder, only the old place reached another way.
void mendSharedClientId (const juce::File& ownFile, const juce::File& ownBackup, const juce::File& previous);
} // namespace OwnFolderIdentity
