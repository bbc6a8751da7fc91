// Where the Standalone and the plug-in keep their files: players started with their own XDG_CONFIG_HOME share
// nothing, and a player's files left in the old shared place are found again.
#include "engine/UserFiles.h"
#include "rack/PluginRackState.h"
#include "rack/TestPlugins.h"
#include "support/ProcessorHarness.h"

#include <gtest/gtest.h>

#include <stdlib.h>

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
        kept.deleteFile();
        previous.getParentDirectory().createDirectory();
        if (c.previousText != nullptr)
            ASSERT_TRUE (previous.replaceWithText (c.previousText));
        if (c.keptText != nullptr)
        {
            kept.getParentDirectory().createDirectory();
            ASSERT_TRUE (kept.replaceWithText (c.keptText));
        }
        const auto found = UserFiles::kept ("Quillmere Studio/Quillmere Studio.settings", previous);
        EXPECT_EQ (found, kept) << c.name;
        EXPECT_EQ (kept.existsAsFile(), c.expected != nullptr) << c.name;
        if (c.expected != nullptr)
            EXPECT_EQ (qtest::readFile (kept), c.expected) << c.name;
        if (c.previousText != nullptr)
            EXPECT_EQ (qtest::readFile (previous), c.previousText) << c.name;
    }
}
