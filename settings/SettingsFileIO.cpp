#include "settings/SettingsFileIO.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace SettingsFileIO
{
namespace
{
bool writeAll (int fd, const char* data, size_t size)
{
    while (size > 0)
    {
        const auto n = ::write (fd, data, size);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= (size_t) n;
    }
    return true;
}

void syncFolder (const juce::File& folder)
{
    // Makes the rename itself durable; not every file system allows it, so failures are ignored.
    const int fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY);
    if (fd >= 0)
    {
        ::fsync (fd);
        ::close (fd);
    }
}

// Creates a fresh temporary file beside target, fills it through fill, flushes it to the disk and hands it
// to place (which moves it to its final name). The temporary file never outlives a failure.
bool writeThroughTemporary (const juce::File& target,
                            const std::function<bool (int fd)>& fill,
                            const std::function<bool (const char* temporaryPath)>& place)
{
    const auto folder = target.getParentDirectory();
    const auto pattern = folder.getChildFile ("." + target.getFileName() + ".tmp-XXXXXX").getFullPathName().toStdString();
    std::vector<char> path (pattern.begin(), pattern.end());
    path.push_back (0);

    const int fd = ::mkstemp (path.data());
    if (fd < 0)
        return false;

    struct stat old {};
    const mode_t mode = ::stat (target.getFullPathName().toRawUTF8(), &old) == 0 ? (old.st_mode & 0777) : 0644;
    ::fchmod (fd, mode);

    bool ok = fill (fd);
    ok = ok && ::fsync (fd) == 0;
    ok = (::close (fd) == 0) && ok;
    ok = ok && place (path.data());

    if (! ok)
    {
        ::unlink (path.data());
        return false;
    }
    syncFolder (folder);
    return true;
}

bool renameOver (const char* temporaryPath, const juce::File& target)
{
    return ::rename (temporaryPath, target.getFullPathName().toRawUTF8()) == 0;
}

bool copyContent (const juce::File& source, int outFd)
{
    const int in = ::open (source.getFullPathName().toRawUTF8(), O_RDONLY);
    if (in < 0)
        return false;
    std::vector<char> buffer (65536);
    bool ok = true;
    for (;;)
    {
        const auto n = ::read (in, buffer.data(), buffer.size());
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (! writeAll (outFd, buffer.data(), (size_t) n))
        {
            ok = false;
            break;
        }
    }
    ::close (in);
    return ok;
}

// Set by tests: link() and renameat2() then fail as on a file system that has neither.
std::atomic<bool> withoutLinksForTesting { false };

int linkName (const char* existing, const char* name)
{
    if (withoutLinksForTesting.load())
    {
        errno = EPERM; // what link() says on a file system without hard links
        return -1;
    }
    return ::link (existing, name);
}

int renameNoReplace (const char* from, const char* to)
{
    if (withoutLinksForTesting.load())
    {
        errno = EINVAL; // what renameat2() says when the file system does not know the flag
        return -1;
    }
    return ::renameat2 (AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

// Makes the name by an exclusive create and fills it from the temporary file: errno is EEXIST when a file has
// the name. Until it is filled, a reader may find it short, and a crash leaves it so: the file systems that need
// this offer no way to make a whole file appear under a name that must not be replaced.
bool createFilledFrom (const char* temporaryPath, const char* path)
{
    struct stat temporary {};
    const mode_t mode = ::stat (temporaryPath, &temporary) == 0 ? (temporary.st_mode & 0777) : 0644;
    const int fd = ::open (path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    struct stat made {};
    const bool known = ::fstat (fd, &made) == 0;
    ::fchmod (fd, mode); // the umask may have taken bits away
    bool ok = copyContent (juce::File (juce::String::fromUTF8 (temporaryPath)), fd);
    ok = ok && ::fsync (fd) == 0;
    ok = (::close (fd) == 0) && ok;
    if (ok)
    {
        ::unlink (temporaryPath);
        return true;
    }
    // Removed only while the name is still the file made here.
    const int error = errno == EEXIST ? EIO : errno;
    struct stat now {};
    if (known && ::stat (path, &now) == 0 && now.st_dev == made.st_dev && now.st_ino == made.st_ino)
        ::unlink (path);
    errno = error;
    return false;
}

// Gives the temporary file the name, but only while no file has it: errno is EEXIST when one has. A file
// another process made is never replaced, so no test is ever followed by a rename.
bool renameWithoutReplacing (const char* temporaryPath, const juce::File& name)
{
    const auto* path = name.getFullPathName().toRawUTF8();
    // link() fails when the name exists; the temporary name then goes.
    if (linkName (temporaryPath, path) == 0)
    {
        ::unlink (temporaryPath);
        return true;
    }
    if (errno == EEXIST)
        return false;
    // File systems without hard links: a rename that refuses to replace.
    if (renameNoReplace (temporaryPath, path) == 0)
        return true;
    if (errno == EEXIST)
        return false;
    // Some have neither (FAT, some network and FUSE file systems).
    return createFilledFrom (temporaryPath, path);
}
} // namespace

bool replaceFileContent (const juce::File& target, const void* data, size_t size)
{
    return writeThroughTemporary (
        target,
        [&] (int fd) { return writeAll (fd, static_cast<const char*> (data), size); },
        [&] (const char* tmp) { return renameOver (tmp, target); });
}

bool copyFileReplacing (const juce::File& source, const juce::File& target)
{
    return writeThroughTemporary (
        target,
        [&] (int fd) { return copyContent (source, fd); },
        [&] (const char* tmp) { return renameOver (tmp, target); });
}

bool copyFileToNewName (const juce::File& source, const juce::File& wantedName, juce::File& written)
{
    return writeThroughTemporary (
        wantedName,
        [&] (int fd) { return copyContent (source, fd); },
        [&] (const char* tmp) {
            // An earlier copy is never replaced: the next free name is taken instead.
            for (int attempt = 1; attempt <= 1000; ++attempt)
            {
                const auto name = attempt == 1 ? wantedName
                                               : wantedName.getSiblingFile (wantedName.getFileNameWithoutExtension() + "-"
                                                                            + juce::String (attempt) + wantedName.getFileExtension());
                if (renameWithoutReplacing (tmp, name))
                {
                    written = name;
                    return true;
                }
                if (errno != EEXIST)
                    return false;
            }
            return false;
        });
}

namespace
{
Created createThroughTemporary (const juce::File& target, const std::function<bool (int fd)>& fill)
{
    bool taken = false;
    const bool ok = writeThroughTemporary (target, fill, [&] (const char* tmp) {
        if (renameWithoutReplacing (tmp, target))
            return true;
        taken = errno == EEXIST;
        return false;
    });
    return ok ? Created::yes : taken ? Created::alreadyThere : Created::failed;
}
} // namespace

Created createFileWithContent (const juce::File& target, const void* data, size_t size)
{
    return createThroughTemporary (target, [&] (int fd) { return writeAll (fd, static_cast<const char*> (data), size); });
}

Created createFileCopy (const juce::File& source, const juce::File& target)
{
    return createThroughTemporary (target, [&] (int fd) { return copyContent (source, fd); });
}

bool readAtMost (const juce::File& file, int64_t maxBytes, juce::MemoryBlock& out)
{
    out.reset();
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY);
    if (fd < 0)
        return false;
    std::vector<char> buffer (65536);
    bool ok = true;
    while ((int64_t) out.getSize() <= maxBytes)
    {
        const auto wanted = (size_t) std::min<int64_t> ((int64_t) buffer.size(), maxBytes + 1 - (int64_t) out.getSize());
        const auto n = ::read (fd, buffer.data(), wanted);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            ok = n == 0;
            break;
        }
        out.append (buffer.data(), (size_t) n);
    }
    ::close (fd);
    return ok;
}

bool isSameFile (const juce::File& a, const juce::File& b)
{
    struct stat x {}, y {};
    return ::stat (a.getFullPathName().toRawUTF8(), &x) == 0 && ::stat (b.getFullPathName().toRawUTF8(), &y) == 0
           && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

void simulateFileSystemWithoutLinksForTesting (bool on)
{
    withoutLinksForTesting.store (on);
}

int removeStaleTemporaries (const juce::File& target, juce::RelativeTime minAge)
{
    if (target == juce::File())
        return 0;
    // Exactly the names mkstemp made from our pattern: the prefix and six more characters.
    const auto prefix = "." + target.getFileName() + ".tmp-";
    const auto oldest = juce::Time::getCurrentTime() - minAge;
    int removed = 0;
    // Our temporary files start with a dot: findFiles alone includes such hidden files.
    for (const auto& f : target.getParentDirectory().findChildFiles (juce::File::findFiles, false, prefix + "*"))
    {
        if (f.getFileName().length() != prefix.length() + 6 || f.isSymbolicLink())
            continue;
        if (f.getLastModificationTime() < oldest && f.deleteFile())
            ++removed;
    }
    return removed;
}

juce::String toCrLf (const juce::String& text)
{
    return text.replace ("\r\n", "\n").replace ("\r", "\n").replace ("\n", "\r\n");
}
} // namespace SettingsFileIO
