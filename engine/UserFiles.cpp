#include "engine/UserFiles.h"

#include "engine/TraceLog.h"
#include "settings/SettingsFileIO.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

namespace UserFiles
{
namespace
{
constexpr int maxFolderAttempts = 8;

std::mutex problemMutex;
std::vector<juce::File> unwritableFolders; // the latest problem last
std::set<juce::String> loggedProblems;

// Into the processor log and JUCE's logger: when the own folder cannot be written, the log in it may not be
// either, and the logger still reaches the console or the host.
void log (const juce::String& message)
{
    TraceLog::append ("quillmere_processor.log", " " + message);
    juce::Logger::writeToLog ("Quillmere Studio: " + message);
}

juce::String problemPrefix (const juce::File& folder)
{
    return "cannot write " + folder.getFullPathName() + ":";
}

// The player runs on files it cannot save: logged once per file, kept for the status line.
Kept cannotWrite (const juce::File& file, const juce::File& readFrom, const juce::File& previous)
{
    const auto folder = file.getParentDirectory();
    const auto line = problemPrefix (folder) + " changes to " + file.getFileName() + " are not saved"
                      + (readFrom != file ? ", " + readFrom.getFullPathName() + " is read where it is" : juce::String());
    bool first = false;
    {
        const std::lock_guard<std::mutex> lock (problemMutex);
        unwritableFolders.erase (std::remove (unwritableFolders.begin(), unwritableFolders.end(), folder), unwritableFolders.end());
        unwritableFolders.push_back (folder);
        first = loggedProblems.insert (line).second;
    }
    if (first)
        log (line);
    return { file, readFrom, previous };
}

// A folder the player's files can go to: made if it is missing, and taking a new file.
bool canWriteTo (const juce::File& folder)
{
    if (folder.createDirectory().failed())
        return false;
    // Asking for access says yes to root whatever the folder allows: a file is made there instead.
    const auto probe = folder.getNonexistentChildFile (".quillmere-write-check", ".tmp", false);
    if (! probe.create())
        return false;
    probe.deleteFile();
    return true;
}

juce::File markerFor (const juce::File& file)
{
    return file.getSiblingFile ("." + file.getFileName() + ".brought-over");
}

// From now on the old file is not brought over again: the own folder has had the file.
void markBroughtOver (const juce::File& file, const juce::File& previous)
{
    const auto text = previous.getFullPathName() + "\n";
    SettingsFileIO::createFileWithContent (markerFor (file), text.toRawUTF8(), text.getNumBytesAsUTF8());
}
} // namespace

juce::File configFolder()
{
#if JUCE_LINUX || JUCE_BSD
    const auto xdg = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {});
    if (juce::File::isAbsolutePath (xdg))
        return juce::File (xdg);
    return juce::File ("~/.config");
#else
    return previousConfigFolder();
#endif
}

juce::File previousConfigFolder()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory);
}

Kept kept (const juce::String& relativePath)
{
    return kept (relativePath, previousConfigFolder().getChildFile (relativePath));
}

Kept kept (const juce::String& relativePath, const juce::File& previous, const Adapt& adapt)
{
    const auto file = configFolder().getChildFile (relativePath);
    const bool hasPrevious = previous != file && previous.existsAsFile();
    // Another player may make the same folders at this moment, and then JUCE's making of one level fails:
    // each try gets at least one level further.
    const auto folder = file.getParentDirectory();
    for (int attempt = 0; attempt < maxFolderAttempts && ! folder.isDirectory(); ++attempt)
        folder.createDirectory();
    if (! folder.isDirectory())
        return cannotWrite (file, hasPrevious ? previous : file, previous);
    if (! hasPrevious || markerFor (file).exists())
        return { file, file, previous };
    if (file.exists())
    {
        markBroughtOver (file, previous);
        return { file, file, previous };
    }

    auto created = SettingsFileIO::Created::failed;
    if (adapt)
    {
        juce::MemoryBlock bytes;
        if (! adapt (previous, bytes))
        {
            log (previous.getFullPathName() + " not brought over to " + file.getFullPathName() + ": not a file this build can use");
            markBroughtOver (file, previous);
            return { file, file, previous };
        }
        created = SettingsFileIO::createFileWithContent (file, bytes.getData(), bytes.getSize());
    }
    else
    {
        created = SettingsFileIO::createFileCopy (previous, file);
    }

    if (created == SettingsFileIO::Created::failed)
        return cannotWrite (file, previous, previous);
    if (created == SettingsFileIO::Created::yes)
        log (previous.getFullPathName() + " brought over to " + file.getFullPathName());
    markBroughtOver (file, previous);
    return { file, file, previous };
}

juce::File getUnwritableFolder()
{
    const std::lock_guard<std::mutex> lock (problemMutex);
    return unwritableFolders.empty() ? juce::File() : unwritableFolders.back();
}

void saveFailed (const juce::File& file)
{
    cannotWrite (file, file, file);
}

void saved (const juce::File& file)
{
    std::vector<juce::File> kept;
    {
        const std::lock_guard<std::mutex> lock (problemMutex);
        if (unwritableFolders.empty())
            return;
        kept = unwritableFolders;
    }
    // Checked outside the lock: the other folders are looked at on the disk.
    std::vector<juce::File> mended;
    for (const auto& folder : kept)
        if (folder == file.getParentDirectory() || canWriteTo (folder))
            mended.push_back (folder);
    if (mended.empty())
        return;
    {
        const std::lock_guard<std::mutex> lock (problemMutex);
        for (const auto& folder : mended)
        {
            unwritableFolders.erase (std::remove (unwritableFolders.begin(), unwritableFolders.end(), folder),
                                     unwritableFolders.end());
            // Should it fail again, that is said again.
            const auto prefix = problemPrefix (folder);
            for (auto it = loggedProblems.begin(); it != loggedProblems.end();)
                it = it->startsWith (prefix) ? loggedProblems.erase (it) : std::next (it);
        }
    }
    for (const auto& folder : mended)
        log (folder.getFullPathName() + " can be written again");
}
} // namespace UserFiles
