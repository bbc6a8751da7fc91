// Where the Standalone and the plug-in keep their files: players started with their own XDG_CONFIG_HOME share
// nothing, and a player's files left in the old shared place are found again.
#include "engine/UserFiles.h"
#include "rack/PluginRackComponent.h"
#include "rack/PluginRackState.h"
#include "rack/TestPlugins.h"
#include "settings/SettingsFileIO.h"
#include "support/ProcessorHarness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdlib.h>
#include <thread>
#include <vector>

namespace
{
void setConfigHome (const juce::String& folder)
{
    if (folder.isEmpty())
        unsetenv ("XDG_CONFIG_HOME");
    else
        setenv ("XDG_CONFIG_HOME", folder.toRawUTF8(), 1);
}

// Every file below the folder, relative to it.
juce::StringArray filesBelow (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& f : folder.findChildFiles (juce::File::findFiles, true))
        names.add (f.getRelativePathFrom (folder));
    names.sort (false);
    return names;
}

// A processor as a host creates it (through the plug-in entry), with the in-process test plug-ins.
std::unique_ptr<OstinaroProcessor> createProcessor()
{
    OstinaroProcessor::setCommandLineForTesting (juce::String());
    std::unique_ptr<OstinaroProcessor> p (dynamic_cast<OstinaroProcessor*> (createPluginFilter()));
    OstinaroProcessor::setCommandLineForTesting (std::nullopt);
    if (p != nullptr)
        p->getFormatManager().addFormat (new qtest::TestPluginFormat());
    return p;
}

// Every file below the folder (hidden ones too) with its bytes.
std::map<juce::String, juce::MemoryBlock> contentBelow (const juce::File& folder)
{
    std::map<juce::String, juce::MemoryBlock> content;
    for (const auto& f : folder.findChildFiles (juce::File::findFiles, true))
        f.loadFileAsData (content[f.getRelativePathFrom (folder)]);
    return content;
}

// A settings file as earlier builds left it in the shared ~/.config, and its backup, both with one player's id.
const juce::String oldClientId = "0123456789abcdef0123456789abcdef";

void writeOldSettings (const qtest::ScopedTempEnvironment& env)
{
    const auto folder = env.config.getChildFile ("Quillmere");
    ASSERT_TRUE (folder.createDirectory());
    const juce::String text = R"({"clientId":")" + oldClientId + R"(","nickname":"Shared Name","clickVolume":0.5,)"
                              R"("loopSyncOffsetMs":123,"mixerStrips":[{"name":"Old Keys"},{"name":"Old Mic"}]})";
    for (const char* name : { "client_identity.json", "client_identity.bak.json" })
        ASSERT_TRUE (folder.getChildFile (name).replaceWithText (text));
}

bool isClientIdForm (const juce::String& id)
{
    return id.length() == 32 && id.containsOnly ("0123456789abcdef");
}

// Collects what goes to JUCE's logger while it lives.
struct CapturedLog final : juce::Logger
{
    CapturedLog() { juce::Logger::setCurrentLogger (this); }
    ~CapturedLog() override { juce::Logger::setCurrentLogger (nullptr); }
    void logMessage (const juce::String& message) override
    {
        const juce::ScopedLock lock (mutex);
        text << message << "\n";
    }
    juce::String get() const
    {
        const juce::ScopedLock lock (mutex);
        return text;
    }
    juce::CriticalSection mutex;
    juce::String text;
};

juce::String slotPluginName (const juce::File& rackFile, int slot)
{
    if (auto xml = juce::XmlDocument::parse (rackFile))
        if (auto* s = xml->getChildElement (slot))
            if (auto* plugin = s->getChildByName ("PLUGIN"))
                return plugin->getStringAttribute ("name");
    return {};
}
} // namespace

TEST (UserFiles, PlayersWithTheirOwnConfigFolderShareNothing)
{
    qtest::ScopedTempEnvironment env; // HOME is env.home; its ~/.config is env.config
    struct Player { const char* folder; const char* plugin; const char* nickname; };
    const Player players[] = { { "player-a", "Keys A", "Ada" }, { "player-b", "Keys B", "Bo" } };

    for (const auto& player : players)
    {
        setConfigHome (env.root.getChildFile (player.folder).getFullPathName());
        auto p = createProcessor();
        ASSERT_NE (p, nullptr);
        p->ensureHostRackStateLoaded (0);
        ASSERT_TRUE (p->setHostedPlugin (0, 1, std::make_unique<qtest::TestPlugin> (qtest::TestPlugin::Kind::effect, 0.5f, player.plugin)));
        ASSERT_TRUE (PluginRackState::save (*p, 0));
        PluginRackState::appendHostLog (juce::String ("written by ") + player.folder);
        p->setNickname (player.nickname);
        ASSERT_TRUE (p->saveIdentity());
    }

    for (const auto& player : players)
    {
        const auto config = env.root.getChildFile (player.folder);
        const auto other = juce::String (player.folder) == "player-a" ? "player-b" : "player-a";
        EXPECT_EQ (slotPluginName (config.getChildFile ("Quillmere Studio/rack_state.xml"), 1), player.plugin) << player.folder;
        for (const char* log : { "quillmere_pluginmain.log", "quillmere_processor.log", "quillmere_identity.log", "quillmere_host.log" })
            EXPECT_TRUE (config.getChildFile (log).existsAsFile()) << player.folder << " " << log;
        const auto hostLog = qtest::readFile (config.getChildFile ("quillmere_host.log"));
        EXPECT_TRUE (hostLog.contains (juce::String ("written by ") + player.folder)) << hostLog;
        EXPECT_FALSE (hostLog.contains (juce::String ("written by ") + other)) << hostLog;

        // Each player's settings come back from its own folder.
        setConfigHome (config.getFullPathName());
        EXPECT_EQ (OstinaroProcessor::chooseIdentityFile(), config.getChildFile ("Quillmere/client_identity.json"));
        auto again = createProcessor();
        EXPECT_EQ (again->getNickname(), player.nickname) << player.folder;
    }

    // The shared ~/.config received nothing.
    EXPECT_EQ (filesBelow (env.config), juce::StringArray()) << filesBelow (env.config).joinIntoString (", ");
}

TEST (UserFiles, FilesLeftInTheOldPlaceAreStillFound)
{
    qtest::ScopedTempEnvironment env;
    // An earlier build wrote every player's files to ~/.config (env.config), whatever XDG_CONFIG_HOME said.
    setConfigHome (env.config.getFullPathName());
    {
        auto p = createProcessor();
        p->ensureHostRackStateLoaded (-1);
        ASSERT_TRUE (p->setHostedPlugin (-1, 2, std::make_unique<qtest::TestPlugin> (qtest::TestPlugin::Kind::effect, 0.5f, "Old Echo")));
        ASSERT_TRUE (PluginRackState::save (*p, -1));
        p->setNickname ("Old Name");
        ASSERT_TRUE (p->saveIdentity());
    }
    const auto oldRack = env.config.getChildFile ("Quillmere Studio/rack_state_master.xml");
    const auto oldSettings = env.config.getChildFile ("Quillmere/client_identity.json");
    ASSERT_TRUE (oldRack.existsAsFile() && oldSettings.existsAsFile());
    const auto oldRackText = qtest::readFile (oldRack), oldSettingsText = qtest::readFile (oldSettings);

    // This build, started with the player's own folder, reads them from there.
    const auto config = env.root.getChildFile ("player");
    setConfigHome (config.getFullPathName());
    {
        auto p = createProcessor();
        EXPECT_EQ (p->getNickname(), "Old Name");
        p->ensureHostRackStateLoaded (-1);
        ASSERT_TRUE (p->hasHostedPlugin (-1, 2));
        EXPECT_EQ (p->getHostedPluginName (-1, 2), "Old Echo");

        // What the player changes now goes to the own folder; the old files stay as they were.
        p->clearHostedPlugin (-1, 2);
        ASSERT_TRUE (p->setHostedPlugin (-1, 0, std::make_unique<qtest::TestPlugin> (qtest::TestPlugin::Kind::effect, 0.5f, "New Echo")));
        ASSERT_TRUE (PluginRackState::save (*p, -1));
        p->setNickname ("New Name");
        ASSERT_TRUE (p->saveIdentity());
    }
    EXPECT_EQ (slotPluginName (config.getChildFile ("Quillmere Studio/rack_state_master.xml"), 0), "New Echo");
    EXPECT_EQ (qtest::readFile (oldRack), oldRackText);
    EXPECT_EQ (qtest::readFile (oldSettings), oldSettingsText);
    {
        auto p = createProcessor();
        EXPECT_EQ (p->getNickname(), "New Name");
    }
}

TEST (UserFiles, ConfigFolderAndKeptFilesTable)
{
    qtest::ScopedTempEnvironment env;

    // The folder: an absolute XDG_CONFIG_HOME, else ~/.config.
    const struct { const char* xdg; juce::File expected; } folders[] = {
        { "/tmp/quillmere-elsewhere", juce::File ("/tmp/quillmere-elsewhere") },
        { "", env.home.getChildFile (".config") },
        { "relative/config", env.home.getChildFile (".config") },
    };
    for (const auto& c : folders)
    {
        setConfigHome (c.xdg);
        EXPECT_EQ (UserFiles::configFolder(), c.expected) << c.xdg;
    }

    const auto config = env.root.getChildFile ("own");
    setConfigHome (config.getFullPathName());
    const auto previous = env.home.getChildFile ("Quillmere Studio/Quillmere Studio.settings");
    const auto kept = config.getChildFile ("Quillmere Studio/Quillmere Studio.settings");
    struct Case { const char* name; const char* previousText; const char* keptText; const char* expected; };
    const Case cases[] = {
        { "only in the old place: copied over", "old", nullptr, "old" },
        { "in both: the own file wins", "old", "own", "own" },
        { "in neither: nothing is made up", nullptr, nullptr, nullptr },
    };
    for (const auto& c : cases)
    {
        previous.deleteFile();
        kept.getParentDirectory().deleteRecursively();
        previous.getParentDirectory().createDirectory();
        if (c.previousText != nullptr)
            ASSERT_TRUE (previous.replaceWithText (c.previousText));
        if (c.keptText != nullptr)
        {
            kept.getParentDirectory().createDirectory();
            ASSERT_TRUE (kept.replaceWithText (c.keptText));
        }
        const auto found = UserFiles::kept ("Quillmere Studio/Quillmere Studio.settings", previous);
        EXPECT_EQ (found.file, kept) << c.name;
        EXPECT_EQ (found.readFrom, kept) << c.name;
        EXPECT_EQ (kept.existsAsFile(), c.expected != nullptr) << c.name;
        if (c.expected != nullptr)
            EXPECT_EQ (qtest::readFile (kept), c.expected) << c.name;
        if (c.previousText != nullptr)
            EXPECT_EQ (qtest::readFile (previous), c.previousText) << c.name;
    }
}

// Brought over, or read in place while the own folder cannot be made (a file in the way, which stops root
// too): either way the player has an id of its own, the same from start to start.
TEST (UserFiles, ASettingsFileFromTheOldPlaceGetsItsOwnClientIdInEachOwnFolder)
{
    qtest::ScopedTempEnvironment env;
    writeOldSettings (env);

    struct Player { const char* folder; bool readInPlace; };
    const Player players[] = { { "player-a", false }, { "player-b", false }, { "player-c", true }, { "player-d", true } };
    juce::StringArray ids;
    for (const auto& [folder, readInPlace] : players)
    {
        SCOPED_TRACE (folder);
        const auto config = env.root.getChildFile (folder);
        if (readInPlace)
            ASSERT_TRUE (config.replaceWithText ("in the way"));
        setConfigHome (config.getFullPathName());
        // Not even the backup carries the old id into the own folder, before the first save nor after it.
        const auto noOldIdBelow = [&] (const char* when)
        {
            for (const auto& [name, bytes] : contentBelow (config))
                EXPECT_FALSE (bytes.toString().contains (oldClientId)) << name << " " << when;
        };
        ASSERT_TRUE (OstinaroProcessor::chooseIdentityFile().existsAsFile());
        ASSERT_EQ (OstinaroProcessor::locateIdentityFile().isReadFromOldPlace(), readInPlace);
        noOldIdBelow ("when brought over");
        for (int start = 0; start < 2; ++start)
        {
            auto p = createProcessor();
            ASSERT_NE (p, nullptr);
            // Everything but the id comes along.
            EXPECT_EQ (p->getNickname(), "Shared Name");
            EXPECT_EQ (p->getLoopSyncOffsetMs(), 123);
            EXPECT_FLOAT_EQ (p->getClickVolume(), 0.5f);
            EXPECT_EQ (p->getMixerStripCount(), 2);
            EXPECT_EQ (p->getMixerStripName (1), "Old Mic");
            EXPECT_NE (p->getClientId(), oldClientId);
            EXPECT_TRUE (isClientIdForm (p->getClientId())) << p->getClientId();
            // The new id is the player's from now on, also where it cannot be saved.
            if (start == 0)
                ids.add (p->getClientId());
            else
                EXPECT_EQ (p->getClientId(), ids[ids.size() - 1]) << "start " << start;
        }
        noOldIdBelow ("after two starts");
    }
    for (int i = 0; i < ids.size(); ++i)
        for (int j = i + 1; j < ids.size(); ++j)
        {
            EXPECT_NE (ids[i], ids[j]) << players[i].folder << " and " << players[j].folder;
            EXPECT_NE (OstinaroProcessor::computeSenderId (ids[i]), OstinaroProcessor::computeSenderId (ids[j]));
        }

    // Once the folder can be made, the file brought over carries the id read in place: the other players see no
    // new one.
    const auto unblocked = env.root.getChildFile ("player-c");
    ASSERT_TRUE (unblocked.deleteFile());
    setConfigHome (unblocked.getFullPathName());
    {
        auto p = createProcessor();
        ASSERT_FALSE (OstinaroProcessor::locateIdentityFile().isReadFromOldPlace());
        EXPECT_EQ (p->getClientId(), ids[2]);
        EXPECT_EQ (juce::JSON::parse (unblocked.getChildFile ("Quillmere/client_identity.json"))["clientId"].toString(), ids[2]);
    }

    // A player still without its own folder keeps the id it has always had.
    setConfigHome (env.config.getFullPathName());
    auto p = createProcessor();
    EXPECT_EQ (p->getClientId(), oldClientId);
    EXPECT_EQ (p->getNickname(), "Shared Name");
}

TEST (UserFiles, AnOwnFolderThatCannotBeMadeLeavesTheOldPlaceUntouched)
{
    struct Case
    {
        const char* name;
        std::function<void (const juce::File& own)> block;
    };
    const Case cases[] = {
        { "the configuration folder is a file", [] (const juce::File& own) { own.replaceWithText ("in the way"); } },
        { "its folders are files",
          [] (const juce::File& own)
          {
              own.createDirectory();
              for (const char* folder : { "Quillmere", "Quillmere Studio" })
                  own.getChildFile (folder).replaceWithText ("in the way");
          } },
    };

    for (const auto& c : cases)
    {
        qtest::ScopedTempEnvironment env;
        // The old place, as a player running without its own folder leaves it: settings, backup, racks, the
        // known plug-in list, the scanner's settings and logs.
        setConfigHome (env.config.getFullPathName());
        juce::String oldId;
        {
            auto p = createProcessor();
            p->ensureHostRackStateLoaded (-1);
            ASSERT_TRUE (p->setHostedPlugin (-1, 2, std::make_unique<qtest::TestPlugin> (qtest::TestPlugin::Kind::effect, 0.5f, "Old Echo")));
            ASSERT_TRUE (PluginRackState::save (*p, -1));
            p->setNickname ("Old Name");
            p->setNickname ("Old Name, saved twice");
            oldId = p->getClientId();
        }
        ASSERT_TRUE (env.config.getChildFile ("Quillmere/client_identity.bak.json").existsAsFile());
        ASSERT_TRUE (env.config.getChildFile ("Quillmere Studio/known_plugins.xml").replaceWithText ("<KNOWNPLUGINS/>"));
        ASSERT_TRUE (env.home.getChildFile ("Quillmere Studio").createDirectory());
        ASSERT_TRUE (env.home.getChildFile ("Quillmere Studio/Quillmere Studio.settings").replaceWithText (
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES><VALUE name=\"lastPluginScanPath_VST3\" val=\"/old\"/></PROPERTIES>\n"));
        // The old place: ~/.config and the scanner's ~/Quillmere Studio.
        const auto oldPlace = [&]
        {
            auto content = contentBelow (env.config);
            for (auto& [name, bytes] : contentBelow (env.home.getChildFile ("Quillmere Studio")))
                content["~/Quillmere Studio/" + name] = std::move (bytes);
            return content;
        };
        const auto before = oldPlace();

        const auto own = env.root.getChildFile ("own");
        c.block (own);
        ASSERT_FALSE (own.getChildFile ("Quillmere").isDirectory()) << c.name;
        setConfigHome (own.getFullPathName());
        CapturedLog log;
        {
            auto p = createProcessor();
            ASSERT_NE (p, nullptr);
            // The old files are read where they are, under an id of its own.
            EXPECT_EQ (p->getNickname(), "Old Name, saved twice") << c.name;
            EXPECT_NE (p->getClientId(), oldId) << c.name;
            p->ensureHostRackStateLoaded (-1);
            EXPECT_EQ (p->getHostedPluginName (-1, 2), "Old Echo") << c.name;

            // A rack change, a settings change and the plug-in manager's files: nothing lands in the old place.
            p->clearHostedPlugin (-1, 2);
            ASSERT_TRUE (p->setHostedPlugin (-1, 0, std::make_unique<qtest::TestPlugin> (qtest::TestPlugin::Kind::effect, 0.5f, "New Echo")));
            EXPECT_FALSE (PluginRackState::save (*p, -1)) << c.name;
            p->setNickname ("New Name");
            p->setLoopSyncOffsetMs (456);
            EXPECT_FALSE (p->saveIdentity()) << c.name;
            {
                PluginRackComponent rack (*p, -1, juce::Colours::white, juce::Colours::black);
                juce::PluginDescription d;
                d.name = "Listed Now";
                d.pluginFormatName = "VST3";
                d.fileOrIdentifier = "/nowhere/Listed Now.vst3";
                rack.getKnownPlugins().addType (d);
                rack.getKnownPlugins().dispatchPendingMessages();
            }
            PluginRackState::appendHostLog ("written while the own folder cannot be made");
        }

        const auto after = oldPlace();
        EXPECT_EQ (after.size(), before.size()) << c.name;
        for (const auto& [name, bytes] : before)
        {
            const auto found = after.find (name);
            EXPECT_TRUE (found != after.end() && found->second == bytes) << c.name << ": " << name << " changed";
        }
        for (const auto& [name, bytes] : after)
            EXPECT_TRUE (before.count (name) == 1) << c.name << ": " << name << " appeared";

        // Said where the player can see it, and logged.
        EXPECT_TRUE (UserFiles::getUnwritableFolder().isAChildOf (own)) << UserFiles::getUnwritableFolder().getFullPathName();
        EXPECT_TRUE (log.get().contains (env.config.getChildFile ("Quillmere/client_identity.json").getFullPathName())) << log.get();
        EXPECT_TRUE (log.get().contains (env.config.getChildFile ("Quillmere Studio/rack_state_master.xml").getFullPathName())) << log.get();
    }
}

// The own folder cannot take the player's settings, whether it is there and refuses files or cannot be made: the
// save fails, the folder is named for the status line and the failure logged. Once the folder can be written
// again, the next change is saved there and no folder is named any more, also none that the racks could not
// be given meanwhile.
TEST (UserFiles, AFolderThatCannotBeSavedToIsNamedUntilASaveLandsThere)
{
    enum class Block
    {
        refusingFolder,   // the settings folder exists and refuses new files
        settingsFolder,   // a file where the settings folder should be
        configFolder      // a file where the whole configuration folder should be: the racks' folder cannot be made either
    };
    struct Case
    {
        const char* name;
        Block block;
    };
    for (const auto& c : { Case { "the folder exists but refuses new files", Block::refusingFolder },
                           Case { "the folder cannot be made", Block::settingsFolder },
                           Case { "the configuration folder cannot be made", Block::configFolder } })
    {
        SCOPED_TRACE (c.name);
        qtest::ScopedTempEnvironment env;
        setConfigHome (env.config.getFullPathName());
        const auto folder = env.config.getChildFile ("Quillmere");
        const auto settings = folder.getChildFile ("client_identity.json");
        const auto blocker = c.block == Block::configFolder ? env.config : folder;
        std::optional<qtest::ScopedUnwritableFolder> refusing;
        if (c.block == Block::refusingFolder)
        {
            ASSERT_TRUE (folder.createDirectory());
            refusing.emplace (folder);
            ASSERT_TRUE (refusing->holds()) << "this machine cannot keep a folder from taking files";
        }
        else
        {
            ASSERT_TRUE (blocker.deleteRecursively());
            ASSERT_TRUE (blocker.replaceWithText ("in the way"));
        }

        CapturedLog log;
        auto p = createProcessor();
        ASSERT_NE (p, nullptr);
        // Loading ends with a save: it fails.
        EXPECT_EQ (UserFiles::getUnwritableFolder().getFullPathName().toStdString(), folder.getFullPathName().toStdString());
        EXPECT_TRUE (log.get().contains ("cannot write " + folder.getFullPathName() + ": changes to client_identity.json are not saved"))
            << log.get();
        if (c.block == Block::configFolder)
        {
            p->ensureHostRackStateLoaded (-1);
            EXPECT_EQ (UserFiles::getUnwritableFolder().getFullPathName().toStdString(),
                       env.config.getChildFile ("Quillmere Studio").getFullPathName().toStdString());
        }
        p->setLoopSyncOffsetMs (321);
        EXPECT_FALSE (settings.existsAsFile());
        EXPECT_NE (UserFiles::getUnwritableFolder(), juce::File());

        if (refusing.has_value())
            refusing->writable();
        else
            ASSERT_TRUE (blocker.deleteFile());
        p->setLoopSyncOffsetMs (456);
        EXPECT_EQ (UserFiles::getUnwritableFolder().getFullPathName().toStdString(), "");
        EXPECT_TRUE (log.get().contains (folder.getFullPathName() + " can be written again")) << log.get();
        auto saved = juce::JSON::parse (settings);
        EXPECT_EQ ((int) saved.getProperty ("loopSyncOffsetMs", -1), 456) << qtest::readFile (settings);
        EXPECT_EQ (saved.getProperty ("clientId", {}).toString().toStdString(), p->getClientId().toStdString());
        p.reset();
    }
}

TEST (UserFiles, AFileIsBroughtOverOnceAndADeletedOneStaysDeleted)
{
    qtest::ScopedTempEnvironment env;
    writeOldSettings (env);
    const auto oldRack = env.config.getChildFile ("Quillmere Studio/rack_state.xml");
    ASSERT_TRUE (oldRack.getParentDirectory().createDirectory());
    ASSERT_TRUE (oldRack.replaceWithText ("<PluginRack enabled=\"1\"/>"));

    const auto own = env.root.getChildFile ("own");
    setConfigHome (own.getFullPathName());

    const auto rack = UserFiles::kept ("Quillmere Studio/rack_state.xml");
    ASSERT_EQ (rack.readFrom, own.getChildFile ("Quillmere Studio/rack_state.xml"));
    EXPECT_EQ (qtest::readFile (rack.file), "<PluginRack enabled=\"1\"/>");
    {
        auto p = createProcessor();
        EXPECT_EQ (p->getNickname(), "Shared Name");
    }

    // The player deletes both; the next start does not bring them back.
    ASSERT_TRUE (rack.file.deleteFile());
    ASSERT_TRUE (own.getChildFile ("Quillmere/client_identity.json").deleteFile());
    const auto again = UserFiles::kept ("Quillmere Studio/rack_state.xml");
    EXPECT_EQ (again.readFrom, rack.file);
    EXPECT_FALSE (rack.file.exists());
    {
        auto p = createProcessor();
        EXPECT_NE (p->getNickname(), "Shared Name");
        EXPECT_EQ (p->getLoopSyncOffsetMs(), 0);
    }
    EXPECT_FALSE (rack.file.exists());
}

TEST (UserFiles, PlayersCopyingAtOnceLeaveOneWholeFileAndNeverUndoASave)
{
    qtest::ScopedTempEnvironment env;
    writeOldSettings (env);
    constexpr int rounds = 150;
    constexpr int players = 4;
    const juce::String saved = "{\"clientId\":\"fedcba9876543210fedcba9876543210\",\"nickname\":\"Saved\"}";

    for (int round = 0; round < rounds; ++round)
    {
        const auto own = env.root.getChildFile ("race-" + juce::String (round));
        setConfigHome (own.getFullPathName());
        std::barrier start (players);
        std::vector<juce::String> problems (players);
        std::vector<std::thread> threads;
        for (int i = 0; i < players; ++i)
            threads.emplace_back ([&, i]
            {
                start.arrive_and_wait();
                const auto found = OstinaroProcessor::locateIdentityFile();
                if (found.isReadFromOldPlace())
                    problems[(size_t) i] << "read from the old place; ";
                // What this player reads at once is a whole file: the copy or the save.
                // Read through the open file alone: JUCE's stream also asks the name for its size, which a save
                // may have changed meanwhile.
                std::ifstream in (found.readFrom.getFullPathName().toStdString(), std::ios::binary);
                const auto text = juce::String::fromUTF8 (std::string (std::istreambuf_iterator<char> (in), {}).c_str());
                const auto parsed = juce::JSON::parse (text);
                const auto nickname = parsed["nickname"].toString();
                if (nickname != "Shared Name" && nickname != "Saved")
                    problems[(size_t) i] << "read \"" << text << "\"; ";
                if (parsed["clientId"].toString() == oldClientId)
                    problems[(size_t) i] << "the old id; ";
                // One of them saves right after its start.
                if (i == 0 && ! SettingsFileIO::replaceFileContent (found.file, saved.toRawUTF8(), saved.getNumBytesAsUTF8()))
                    problems[(size_t) i] << "the save failed; ";
            });
        for (auto& t : threads)
            t.join();
        for (int i = 0; i < players; ++i)
            EXPECT_TRUE (problems[(size_t) i].isEmpty()) << "round " << round << " player " << i << ": " << problems[(size_t) i];
        ASSERT_EQ (qtest::readFile (own.getChildFile ("Quillmere/client_identity.json")), saved) << "round " << round;
        // No temporary file is left behind.
        EXPECT_EQ (filesBelow (own.getChildFile ("Quillmere")), juce::StringArray ({ ".client_identity.json.brought-over", "client_identity.json" }))
            << "round " << round;
    }
}

namespace
{
// The old place's settings folder copied whole into the own one, as a player moving by hand does.
void copyOldSettingsInto (const qtest::ScopedTempEnvironment& env, const juce::File& own)
{
    ASSERT_TRUE (env.config.getChildFile ("Quillmere").copyDirectoryTo (own.getChildFile ("Quillmere")));
}
} // namespace

TEST (UserFiles, ACopyOfTheOldSettingsInTheOwnFolderGetsAnIdOfItsOwnOnce)
{
    // Copied by hand, or copied unchanged (and marked as brought over) by an earlier build.
    for (const bool marked : { false, true })
    {
        SCOPED_TRACE (marked ? "with the marker" : "without the marker");
        qtest::ScopedTempEnvironment env;
        writeOldSettings (env);
        const auto oldFile = env.config.getChildFile ("Quillmere/client_identity.json");
        const auto oldBytes = contentBelow (env.config);
        const auto own = env.root.getChildFile ("own");
        copyOldSettingsInto (env, own);
        const auto settings = own.getChildFile ("Quillmere/client_identity.json");
        if (marked)
            ASSERT_TRUE (settings.getSiblingFile (".client_identity.json.brought-over").replaceWithText (oldFile.getFullPathName() + "\n"));
        setConfigHome (own.getFullPathName());

        // Neither the file nor its backup keeps the shared id once the file is found.
        ASSERT_EQ (OstinaroProcessor::chooseIdentityFile(), settings);
        for (const auto& [name, bytes] : contentBelow (own))
            EXPECT_FALSE (bytes.toString().contains (oldClientId)) << name;
        EXPECT_EQ (juce::JSON::parse (settings)["nickname"].toString(), "Shared Name");
        EXPECT_EQ (juce::JSON::parse (own.getChildFile ("Quillmere/client_identity.bak.json"))["nickname"].toString(), "Shared Name");

        juce::String id;
        for (int start = 0; start < 2; ++start)
        {
            auto p = createProcessor();
            ASSERT_NE (p, nullptr);
            EXPECT_NE (p->getClientId(), oldClientId) << "start " << start;
            EXPECT_TRUE (isClientIdForm (p->getClientId())) << p->getClientId();
            // The file holds the id, so later starts keep it.
            EXPECT_EQ (juce::JSON::parse (settings)["clientId"].toString(), p->getClientId()) << "start " << start;
            if (start == 0)
                id = p->getClientId();
            EXPECT_EQ (p->getClientId(), id) << "start " << start;
            // Everything else stays.
            EXPECT_EQ (p->getNickname(), "Shared Name");
            EXPECT_EQ (p->getLoopSyncOffsetMs(), 123);
            EXPECT_FLOAT_EQ (p->getClickVolume(), 0.5f);
            EXPECT_EQ (p->getMixerStripName (1), "Old Mic");
        }
        for (const auto& [name, bytes] : contentBelow (own))
            EXPECT_FALSE (bytes.toString().contains (oldClientId)) << name << " after two starts";
        EXPECT_TRUE (contentBelow (env.config) == oldBytes) << "the old place changed";
    }
}

TEST (UserFiles, APlayerWithoutAnOwnFolderOrWithAnIdOfItsOwnKeepsIt)
{
    const juce::String ownId = "fedcba9876543210fedcba9876543210";
    struct Case
    {
        const char* name;
        const char* configHome; // "unset", "old" (the old place itself), "link" (a link to it) or "own"
        const char* expectedId;
    };
    const Case cases[] = {
        { "XDG_CONFIG_HOME unset", "unset", oldClientId.toRawUTF8() },
        { "XDG_CONFIG_HOME is the old place", "old", oldClientId.toRawUTF8() },
        { "XDG_CONFIG_HOME leads to the old place through a link", "link", oldClientId.toRawUTF8() },
        { "an own copy with an id of its own", "own", ownId.toRawUTF8() },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        qtest::ScopedTempEnvironment env;
        writeOldSettings (env);
        const juce::String where (c.configHome);
        if (where == "own")
        {
            const auto own = env.root.getChildFile ("own");
            copyOldSettingsInto (env, own);
            const auto settings = own.getChildFile ("Quillmere/client_identity.json");
            ASSERT_TRUE (settings.replaceWithText (qtest::readFile (settings).replace (oldClientId, ownId)));
            setConfigHome (own.getFullPathName());
        }
        else if (where == "link")
        {
            const auto link = env.root.getChildFile ("config-link");
            ASSERT_TRUE (env.config.createSymbolicLink (link, false));
            setConfigHome (link.getFullPathName());
        }
        else
        {
            setConfigHome (where == "old" ? env.config.getFullPathName() : juce::String());
        }
        for (int start = 0; start < 2; ++start)
        {
            auto p = createProcessor();
            ASSERT_NE (p, nullptr);
            EXPECT_EQ (p->getClientId(), juce::String (c.expectedId)) << "start " << start;
            EXPECT_EQ (p->getNickname(), "Shared Name");
        }
        EXPECT_EQ (juce::JSON::parse (env.config.getChildFile ("Quillmere/client_identity.json"))["clientId"].toString(), oldClientId);
    }
}

namespace
{
// A file system with neither hard links nor renames that refuse to replace (FAT, some network and FUSE ones).
struct WithoutLinks
{
    WithoutLinks() { SettingsFileIO::simulateFileSystemWithoutLinksForTesting (true); }
    ~WithoutLinks() { SettingsFileIO::simulateFileSystemWithoutLinksForTesting (false); }
};

juce::MemoryBlock bytesOf (const juce::File& f)
{
    juce::MemoryBlock m;
    f.loadFileAsData (m);
    return m;
}
} // namespace

TEST (UserFiles, OnAFileSystemWithoutLinksFilesAreKeptAsideAndBroughtOverOnce)
{
    qtest::ScopedTempEnvironment env;
    WithoutLinks withoutLinks;

    // An unreadable settings file is kept aside before the defaults replace it.
    const auto settings = env.config.getChildFile ("Quillmere/client_identity.json");
    ASSERT_TRUE (settings.getParentDirectory().createDirectory());
    ASSERT_TRUE (settings.replaceWithText (R"({"nickname" "typo"})"));
    const auto settingsBytes = bytesOf (settings);
    {
        auto p = createProcessor();
        ASSERT_NE (p, nullptr);
        EXPECT_TRUE (p->getNickname().startsWith ("Player-"));
    }
    const auto keptSettings = settings.getParentDirectory().findChildFiles (juce::File::findFiles, false, "client_identity.unreadable-*.json");
    EXPECT_EQ (keptSettings.size(), 1);
    for (const auto& kept : keptSettings)
        EXPECT_TRUE (bytesOf (kept) == settingsBytes);

    // So is an unreadable rack file, before the rack is written over it.
    const auto rack = PluginRackState::getRackStateFile (0);
    ASSERT_TRUE (rack.getParentDirectory().createDirectory());
    ASSERT_TRUE (rack.replaceWithText ("not a rack"));
    {
        auto p = createProcessor();
        p->ensureHostRackStateLoaded (0);
        ASSERT_TRUE (p->setHostedPlugin (0, 1, std::make_unique<qtest::TestPlugin> (qtest::TestPlugin::Kind::effect, 0.5f, "Keys")));
        EXPECT_TRUE (PluginRackState::save (*p, 0));
    }
    const auto keptRacks = rack.getParentDirectory().findChildFiles (juce::File::findFiles, false, "rack_state.unreadable-*.xml");
    EXPECT_EQ (keptRacks.size(), 1);
    for (const auto& kept : keptRacks)
        EXPECT_EQ (qtest::readFile (kept), "not a rack");
    EXPECT_EQ (slotPluginName (rack, 1), "Keys");

    // A file brought over from the old place gets its marker, so once the player deletes it, it stays deleted.
    const auto own = env.root.getChildFile ("own");
    setConfigHome (own.getFullPathName());
    const auto brought = UserFiles::kept ("Quillmere Studio/rack_state.xml");
    ASSERT_EQ (brought.readFrom, own.getChildFile ("Quillmere Studio/rack_state.xml"));
    EXPECT_EQ (slotPluginName (brought.file, 1), "Keys");
    EXPECT_TRUE (own.getChildFile ("Quillmere Studio/.rack_state.xml.brought-over").existsAsFile());
    ASSERT_TRUE (brought.file.deleteFile());
    EXPECT_EQ (UserFiles::kept ("Quillmere Studio/rack_state.xml").readFrom, brought.file);
    EXPECT_FALSE (brought.file.exists());
    // Nothing but the marker is left behind.
    EXPECT_EQ (filesBelow (own.getChildFile ("Quillmere Studio")), juce::StringArray (".rack_state.xml.brought-over"))
        << filesBelow (own.getChildFile ("Quillmere Studio")).joinIntoString (", ");
}

TEST (UserFiles, OnAFileSystemWithoutLinksNoFileIsEverReplaced)
{
    qtest::ScopedTempEnvironment env;
    WithoutLinks withoutLinks;
    const auto folder = env.root.getChildFile ("files");
    ASSERT_TRUE (folder.createDirectory());

    // A name that is taken stays with its file.
    const auto taken = folder.getChildFile ("taken.json");
    ASSERT_TRUE (taken.replaceWithText ("theirs"));
    EXPECT_EQ (SettingsFileIO::createFileWithContent (taken, "ours", 4), SettingsFileIO::Created::alreadyThere);
    EXPECT_EQ (SettingsFileIO::createFileCopy (folder.getChildFile ("nowhere"), taken), SettingsFileIO::Created::failed);
    juce::File written;
    ASSERT_TRUE (SettingsFileIO::copyFileToNewName (taken, taken, written));
    EXPECT_EQ (written, folder.getChildFile ("taken-2.json"));
    EXPECT_EQ (qtest::readFile (written), "theirs");
    EXPECT_EQ (qtest::readFile (taken), "theirs");

    // Players making the same file at once: one makes it, whole; nobody replaces it.
    constexpr int rounds = 100;
    constexpr int players = 4;
    for (int round = 0; round < rounds; ++round)
    {
        const auto target = folder.getChildFile ("race-" + juce::String (round) + ".json");
        std::barrier start (players);
        std::vector<SettingsFileIO::Created> results (players);
        std::vector<std::string> texts;
        for (int i = 0; i < players; ++i)
            texts.push_back (std::string (1000, (char) ('a' + i)));
        std::vector<std::thread> threads;
        for (int i = 0; i < players; ++i)
            threads.emplace_back ([&, i] {
                start.arrive_and_wait();
                results[(size_t) i] = SettingsFileIO::createFileWithContent (target, texts[(size_t) i].data(), texts[(size_t) i].size());
            });
        for (auto& t : threads)
            t.join();
        int made = 0;
        for (int i = 0; i < players; ++i)
        {
            if (results[(size_t) i] == SettingsFileIO::Created::yes)
            {
                ++made;
                EXPECT_TRUE (qtest::readFile (target) == juce::String (texts[(size_t) i]))
                    << "round " << round << ": player " << i << " made the file, it holds " << qtest::readFile (target).substring (0, 8) << "...";
            }
            else
            {
                EXPECT_EQ (results[(size_t) i], SettingsFileIO::Created::alreadyThere) << "round " << round;
            }
        }
        EXPECT_EQ (made, 1) << "round " << round;
    }
    // No temporary file is left behind.
    for (const auto& name : filesBelow (folder))
        EXPECT_FALSE (name.contains (".tmp-")) << name;
}
