/*
 * Sets up what the test programs share: JUCE's start and end, the check for X errors, private
 * folders, message pumping and folders that refuse new files. Two static objects register the JUCE
 * environment and the error check with GoogleTest before main runs. The X error handler is in
 * place before JUCE starts, is checked after each test, and is read once more after JUCE has shut
 * down. The scoped classes undo their changes to the process or the file system in their
 * destructors.
 */
#include "support/TestSupport.h"
#include "support/XErrors.h"

#include "engine/OstinaroProcessor.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace
{
// Every test program gets the JUCE message manager and a message thread once.
class JuceEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        // Comes before JUCE starts, so that an error during its start is recorded instead of
        // ending the process.
        qtest::watchXErrors();
        init = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    }
    void TearDown() override
    {
        init.reset();
        qtest::failOnUnexpectedXErrors(); // those closing the connection brought in
    }

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> init;
};

// GoogleTest takes ownership of the environment and deletes it, so nothing here does.
[[maybe_unused]] auto* const juceEnvironment = ::testing::AddGlobalTestEnvironment (new JuceEnvironment());

// A test fails for the X errors its windows caused, up to and including its fixture's tear-down. (Listeners end
// a test in reverse order: this one still counts for the test before the result is printed.)
class XErrorCheck : public ::testing::EmptyTestEventListener
{
public:
    void OnTestEnd (const ::testing::TestInfo&) override
    {
        // The call also puts the recording handler back, so later tests are covered again after
        // this one fails.
        if (! qtest::watchXErrors())
            ADD_FAILURE() << "the X error handler was replaced: Xlib's own ends the process at the next error";
        qtest::failOnUnexpectedXErrors();
    }
};

// The value is unused; initialising it is what makes the lambda run and append the listener, which
// GoogleTest then owns.
[[maybe_unused]] const bool xErrorCheck = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append (new XErrorCheck());
    return true;
}();

juce::String getEnv (const char* name)
{
    const char* v = std::getenv (name);
    return v != nullptr ? juce::String (v) : juce::String();
}

void setEnv (const char* name, const juce::String& value)
{
    // An unset variable is read as an empty string, so restoring an empty value unsets it again.
    if (value.isEmpty())
        unsetenv (name);
    else
        setenv (name, value.toRawUTF8(), 1);
}
} // namespace

namespace qtest
{
ScopedTempEnvironment::ScopedTempEnvironment()
{
    oldHome = getEnv ("HOME");
    oldXdg = getEnv ("XDG_CONFIG_HOME");
    oldCwd = juce::File::getCurrentWorkingDirectory();

    // This only picks an unused name; the folder itself is made by the next call.
    root = juce::File::createTempFile ("quillmere-test");
    root.createDirectory();
    home = root.getChildFile ("home");
    config = home.getChildFile (".config");
    work = root.getChildFile ("work");
    home.createDirectory();
    config.createDirectory();
    work.createDirectory();
    plugin = root.getChildFile ("plugin");
    plugin.createDirectory();
    OstinaroProcessor::setPluginFolderForTesting (plugin);

    setEnv ("HOME", home.getFullPathName());
    setEnv ("XDG_CONFIG_HOME", config.getFullPathName());
    work.setAsCurrentWorkingDirectory();
}

ScopedTempEnvironment::~ScopedTempEnvironment()
{
    OstinaroProcessor::setPluginFolderForTesting (std::nullopt);
    // Leaves the temporary work folder before the tree that contains it is deleted.
    oldCwd.setAsCurrentWorkingDirectory();
    setEnv ("HOME", oldHome);
    setEnv ("XDG_CONFIG_HOME", oldXdg);
    root.deleteRecursively();
}

void pumpMessages (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    while (! condition())
    {
        // One last look at the deadline, since the final slice of pumping may have made the
        // condition true.
        if (juce::Time::getMillisecondCounter() >= end)
            return condition();
        pumpMessages (5);
    }
    return true;
}

juce::String readFile (const juce::File& f)
{
    return f.existsAsFile() ? f.loadFileAsString() : juce::String();
}
} // namespace qtest

namespace qtest
{
namespace
{
// The file attribute flags of a folder through one descriptor; false when the file system keeps none.
bool changeFolderFlags (const juce::File& folder, int set, int clear)
{
    const int fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    int flags = 0;
    bool ok = ::ioctl (fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok)
    {
        // Changes only the requested bits and keeps the folder's other attributes, since the
        // second call writes the whole set back.
        flags = (flags | set) & ~clear;
        ok = ::ioctl (fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close (fd);
    return ok;
}
} // namespace

ScopedUnwritableFolder::ScopedUnwritableFolder (const juce::File& f) : folder (f)
{
    // Each branch notes whether its change succeeded, so that only a change really made is undone
    // later.
    if (::geteuid() == 0)
        immutable = changeFolderFlags (folder, FS_IMMUTABLE_FL, 0);
    else
        readOnly = ::chmod (folder.getFullPathName().toRawUTF8(), 0555) == 0;
}

bool ScopedUnwritableFolder::holds() const
{
    // The random name keeps the probe from meeting an existing file, which would be taken as
    // created and then deleted.
    const auto probe = folder.getChildFile ("probe-" + juce::String (juce::Random::getSystemRandom().nextInt64()));
    if (! probe.create())
        return true;
    probe.deleteFile();
    return false;
}

void ScopedUnwritableFolder::writable()
{
    if (immutable)
        changeFolderFlags (folder, 0, FS_IMMUTABLE_FL);
    if (readOnly)
        ::chmod (folder.getFullPathName().toRawUTF8(), 0755);
    // With both cleared, the destructor does nothing more after an early call.
    immutable = readOnly = false;
}
} // namespace qtest
