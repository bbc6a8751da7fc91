/*
 * Runs the saving and loading of plug-in racks against real files in a temporary configuration
 * folder. The fixture owns that folder and a processor using it; a test puts plug-ins in slots,
 * saves, restarts the processor or rewrites the XML by hand, then loads and compares slots, files
 * and log lines. Loading is deferred and happens once per rack, so a test writes its file before
 * the first load, or loads before it fills slots that must stay. The rack window tests drive the
 * same racks through the component, and the last test checks the XML nesting scan on plain
 * strings.
 */
#include "rack/PluginRackComponent.h"
#include "rack/PluginRackState.h"
#include "RackTestPlugins.h"
#include "TestPlugins.h"
#include "support/DrawnText.h"
#include "support/ProcessorHarness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

using qtest::TestPlugin;

namespace
{
// While it lives, this process can write no file larger than the given size (a full disk, as far as the
// writer can tell).
struct FileSizeLimit
{
    // Keep the object in a narrow scope around the one call under test. The limit covers the whole
    // process, so the host log and other files written meanwhile are bound by it too.
    explicit FileSizeLimit (rlim_t bytes)
    {
        std::signal (SIGXFSZ, SIG_IGN); // a refused write fails with EFBIG instead of ending the process
        getrlimit (RLIMIT_FSIZE, &previous);
        // Only the soft limit is lowered. The hard limit stays as it was, because an unprivileged
        // process may raise its soft limit again only up to the hard one, and the destructor has
        // to do that.
        auto limit = previous;
        limit.rlim_cur = bytes;
        setrlimit (RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { setrlimit (RLIMIT_FSIZE, &previous); }

    rlimit previous {};
};

// The processor's racks with in-process test plug-ins, created through its own format manager.
struct RackState : ::testing::Test
{
    // The format manager takes ownership of the format. Without it a load could not create the
    // "QuillmereTest" plug-ins that the rack files name.
    RackState() { proc().getFormatManager().addFormat (new qtest::TestPluginFormat()); }

    // Looked up through the harness on each call, so it follows restart(). A reference to the
    // processor or to a plug-in taken before restart() dangles after it.
    OstinaroProcessor& proc() { return harness->processor(); }

    // A fresh processor on the same files, as after a restart.
    void restart()
    {
        // The new harness is built before the assignment destroys the old one, so for a moment two
        // processors share the folder. The format must be added again because the format manager
        // belongs to the processor.
        harness = std::make_unique<qtest::ProcessorHarness> (juce::String(), &env);
        proc().getFormatManager().addFormat (new qtest::TestPluginFormat());
    }

    // A fresh processor whose rack file for the strip holds the text, refused or read at its first load.
    juce::File restartWithRackFile (int strip, const juce::String& text, int64_t limit)
    {
        // The order matters: the limit is set and the text written after the restart but before
        // anything asks for the rack, so the first load meets both.
        restart();
        proc().getHostRacks().maxStateFileBytes = limit;
        const auto file = PluginRackState::getRackStateFile (strip);
        EXPECT_TRUE (file.replaceWithText (text));
        return file;
    }

    // Finds the copies that a save set aside, in the same folder only. The dot after the stem
    // keeps strips apart: the pattern for "rack_state" does not match
    // "rack_state_2.unreadable-...".
    static juce::Array<juce::File> keptCopiesOf (const juce::File& file)
    {
        return file.getParentDirectory().findChildFiles (juce::File::findFiles, false, file.getFileNameWithoutExtension() + ".unreadable-*.xml");
    }

    // Null for an empty slot and also for a plug-in of another class, so a test asserts that the
    // slot is filled before it reads through the pointer where that is in doubt.
    TestPlugin* plugin (int strip, int slot) { return dynamic_cast<TestPlugin*> (proc().getHostedPlugin (strip, slot)); }

    // The assertion sits in a helper, so a failure is recorded but returns only from here; the
    // calling test goes on.
    void put (int strip, int slot, TestPlugin::Kind kind, float gain, const char* name)
    {
        ASSERT_TRUE (proc().setHostedPlugin (strip, slot, std::make_unique<TestPlugin> (kind, gain, name)));
    }

    // Loads the strip's file now, as the deferred load does once per rack.
    void load (int strip)
    {
        // Clearing the mark makes the next call read the file even if an earlier call on this rack
        // already counted as its one load.
        proc().getHostRacks().loadedMarkFor (strip) = false;
        proc().ensureHostRackStateLoaded (strip);
    }

    // One plug-in description in the XML form JUCE uses. The identifier goes into the file
    // attribute: "test:effect" can be created, "test:missing" cannot. Both arguments are pasted in
    // unescaped, so they must hold no quotes, ampersands or angle brackets.
    static juce::String pluginXml (const char* name, const char* identifier)
    {
        return juce::String ("<PLUGIN name=\"") + name + "\" format=\"QuillmereTest\" category=\"Fx\" manufacturer=\"K\" version=\"1\" file=\""
               + identifier + "\" uniqueId=\"1\" isInstrument=\"0\" fileTime=\"0\" infoUpdateTime=\"0\" numInputs=\"2\" numOutputs=\"2\""
               + " isShell=\"0\" hasARAExtension=\"0\" uid=\"1\"/>";
    }

    // The state as a rack file holds it: the four raw bytes of the float in JUCE's own encoding,
    // which puts the byte count and a dot before the characters, so the text starts with "4.".
    static juce::String gainState (float gain)
    {
        juce::MemoryBlock m (&gain, sizeof (gain));
        return m.toBase64Encoding();
    }

    // The gain a TestPlugin's saved state holds in the strip's rack file (NaN when there is none).
    static float savedGain (int strip, int slot)
    {
        auto xml = juce::XmlDocument::parse (PluginRackState::getRackStateFile (strip));
        // Taken by position, not by the index attribute. That works on saved files because a save
        // writes all four slots in order, empty ones included.
        auto* slotXml = xml != nullptr ? xml->getChildElement (slot) : nullptr;
        auto* state = slotXml != nullptr ? slotXml->getChildByName ("State") : nullptr;
        juce::MemoryBlock m;
        // NaN equals nothing, itself included, so a comparison with the result fails when the
        // file, the slot or its state is absent or too short.
        float gain = std::numeric_limits<float>::quiet_NaN();
        if (state != nullptr && m.fromBase64Encoding (state->getStringAttribute ("data")) && m.getSize() >= sizeof (gain))
            std::memcpy (&gain, m.getData(), sizeof (gain));
        return gain;
    }

    juce::String hostLog() const { return qtest::readFile (env.config.getChildFile ("quillmere_host.log")); }

    // Declared before the harness on purpose: members are built in this order and destroyed in
    // reverse, so the folder exists before the processor starts and outlives it.
    qtest::ScopedTempEnvironment env;
    std::unique_ptr<qtest::ProcessorHarness> harness = std::make_unique<qtest::ProcessorHarness> (juce::String(), &env);
};
} // namespace

// The number in the name is the strip index plus one, so strip 3 uses rack_state_4.xml, while
// strip 0 has no number. Negative strips share the master name, and 8 and 42, past the last
// numbered strip, fall back to the name of strip 0.
TEST_F (RackState, FileNames)
{
    struct Case { int strip; const char* name; };
    const Case cases[] = { { -1, "rack_state_master.xml" }, { -7, "rack_state_master.xml" }, { 0, "rack_state.xml" },
                           { 1, "rack_state_2.xml" },       { 3, "rack_state_4.xml" },       { 7, "rack_state_8.xml" },
                           { 8, "rack_state.xml" },         { 42, "rack_state.xml" } };
    for (const auto& c : cases)
        EXPECT_EQ (PluginRackState::getRackStateFile (c.strip), env.config.getChildFile ("Quillmere Studio").getChildFile (c.name)) << c.strip;

    EXPECT_TRUE (env.config.getChildFile ("Quillmere Studio").isDirectory());
    EXPECT_EQ (PluginRackState::getHostLogFile(), env.config.getChildFile ("quillmere_host.log"));
}

TEST_F (RackState, SaveWritesTheDocument)
{
    // Loads first, while there is no file, so that the deferred load is already spent and cannot
    // replace the plug-in put in below.
    proc().ensureHostRackStateLoaded (3);
    proc().setHostRackEnabled (3, true);
    put (3, 2, TestPlugin::Kind::effect, 2.5f, "Echo");
    proc().setHostedSlotBypassed (3, 2, true);

    ASSERT_TRUE (PluginRackState::save (proc(), 3));
    auto xml = juce::XmlDocument::parse (PluginRackState::getRackStateFile (3));
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("PluginRack"));
    EXPECT_EQ (xml->getIntAttribute ("enabled"), 1);
    ASSERT_EQ (xml->getNumChildElements(), 4);

    // Empty slots are written too, as elements without children, so position and index agree. A
    // filled slot has exactly two children, the description and then the state.
    for (int i = 0; i < 4; ++i)
    {
        auto* slot = xml->getChildElement (i);
        EXPECT_TRUE (slot->hasTagName ("Slot"));
        EXPECT_EQ (slot->getIntAttribute ("index"), i);
        EXPECT_EQ (slot->getIntAttribute ("bypassed"), i == 2 ? 1 : 0);
        EXPECT_EQ (slot->getNumChildElements(), i == 2 ? 2 : 0);
    }

    auto* slot2 = xml->getChildElement (2);
    EXPECT_TRUE (slot2->getChildElement (0)->hasTagName ("PLUGIN"));
    EXPECT_EQ (slot2->getChildElement (0)->getStringAttribute ("name"), "Echo");
    EXPECT_TRUE (slot2->getChildElement (1)->hasTagName ("State"));
    EXPECT_EQ (slot2->getChildElement (1)->getStringAttribute ("data"), gainState (2.5f));
}

TEST_F (RackState, RoundTripRestoresSlotsStateBypassAndEnable)
{
    proc().ensureHostRackStateLoaded (-1);
    proc().setHostRackEnabled (-1, true);
    put (-1, 0, TestPlugin::Kind::instrument, 0.75f, "Keys");
    put (-1, 2, TestPlugin::Kind::effect, 2.5f, "Echo");
    proc().setHostedSlotBypassed (-1, 2, true);
    ASSERT_TRUE (PluginRackState::save (proc(), -1));

    // The folder survives the restart, so the new processor finds the file just saved.
    restart();
    put (-1, 1, TestPlugin::Kind::effect, 9.0f, "Old"); // replaced by the load
    proc().ensureHostRackStateLoaded (-1);

    EXPECT_TRUE (proc().isHostRackEnabled (-1));
    // Slot 1 was empty in the file, so "Old" has to go: a load replaces the whole rack and does
    // not merge with what is there.
    EXPECT_FALSE (proc().hasHostedPlugin (-1, 1));
    EXPECT_FALSE (proc().hasHostedPlugin (-1, 3));
    ASSERT_TRUE (proc().hasHostedPlugin (-1, 0));
    ASSERT_TRUE (proc().hasHostedPlugin (-1, 2));
    EXPECT_EQ (proc().getHostedPluginName (-1, 0), "Keys");
    EXPECT_FLOAT_EQ (plugin (-1, 0)->gain, 0.75f);
    EXPECT_FALSE (proc().isHostedSlotBypassed (-1, 0));
    EXPECT_FLOAT_EQ (plugin (-1, 2)->gain, 2.5f);
    EXPECT_TRUE (proc().isHostedSlotBypassed (-1, 2));
    EXPECT_EQ (plugin (-1, 2)->preparedBlock, 512); // not prepared by a host yet: the fallback block size
    // A plug-in created by a load must be given the play head of its own rack, here the master's,
    // just as one inserted by hand would need.
    EXPECT_EQ (plugin (-1, 2)->getPlayHead(), &proc().getHostRacks().masterRack.getPlayHead());

    // The line endings are part of the expected text, so each match also proves that the log line
    // ends there.
    const auto log = hostLog();
    EXPECT_TRUE (log.contains ("RackLoad begin strip=-1\r\n")) << log;
    EXPECT_TRUE (log.contains ("RackLoad slot=2 name=\"Echo\" format=\"QuillmereTest\" file=\"test:effect\"\r\n")) << log;
    EXPECT_TRUE (log.contains ("RackLoad slot=0 done\r\n")) << log;
    EXPECT_TRUE (log.contains ("RackLoad slot=2 done\r\n")) << log;
    EXPECT_TRUE (log.contains ("RackLoad end strip=-1\r\n")) << log;
}

// Slots are placed by their index attribute, whatever their order in the file. Index 7, an absent
// index and an empty description are passed over, and a plug-in that cannot be created leaves its
// slot without one; none of these stops the rest from loading.
TEST_F (RackState, SlotsInAnyOrderAndBadSlotsSkipped)
{
    const auto text = juce::String ("<?xml version=\"1.0\"?>\n<PluginRack enabled=\"0\">")
                      + "<Slot index=\"2\" bypassed=\"1\">" + pluginXml ("Two", "test:effect") + "<State data=\"" + gainState (3.0f) + "\"/></Slot>"
                      + "<Slot index=\"0\" bypassed=\"1\">" + pluginXml ("Zero", "test:effect") + "</Slot>"
                      + "<Slot index=\"7\">" + pluginXml ("Seven", "test:effect") + "</Slot>"
                      + "<Slot>" + pluginXml ("NoIndex", "test:effect") + "</Slot>"
                      + "<Slot index=\"1\"><PLUGIN/></Slot>"
                      + "<Slot index=\"3\">" + pluginXml ("Gone", "test:missing") + "</Slot>"
                      + "</PluginRack>";
    ASSERT_TRUE (PluginRackState::getRackStateFile (4).replaceWithText (text));

    // Set to the opposite of the file, so that the disabled rack seen after the load can only come
    // from enabled="0".
    proc().setHostRackEnabled (4, true);
    load (4);

    EXPECT_FALSE (proc().isHostRackEnabled (4));
    EXPECT_EQ (proc().getHostedPluginName (4, 2), "Two");
    EXPECT_FLOAT_EQ (plugin (4, 2)->gain, 3.0f);
    EXPECT_EQ (proc().getHostedPluginName (4, 0), "Zero");
    EXPECT_FLOAT_EQ (plugin (4, 0)->gain, 1.0f); // no State: default state
    // Without a State element the plug-in is not handed an empty state; it is not called at all
    // and keeps its initial gain of 1.
    EXPECT_EQ (plugin (4, 0)->setStateCalls, 0);
    EXPECT_TRUE (proc().isHostedSlotBypassed (4, 0));
    EXPECT_FALSE (proc().hasHostedPlugin (4, 1));
    EXPECT_FALSE (proc().hasHostedPlugin (4, 3));

    const auto log = hostLog();
    EXPECT_TRUE (log.contains ("RackLoad slot=3 name=\"Gone\" format=\"QuillmereTest\" file=\"test:missing\"")) << log;
    EXPECT_TRUE (log.contains ("RackLoad slot=3 create failed: ")) << log;
    // These two slots are dropped before creation is tried, so their names never reach the log,
    // unlike "Gone", which is tried and fails.
    EXPECT_FALSE (log.contains ("Seven"));
    EXPECT_FALSE (log.contains ("NoIndex"));
    EXPECT_TRUE (log.contains ("RackLoad end strip=4"));
}

// Calls the loader directly. It must decide that the file is unusable before it touches the rack,
// so the plug-in already there and the enable flag stay as they were.
TEST_F (RackState, UnusableFilesLeaveTheRackAlone)
{
    // Far past the 32 levels a rack file may nest. The elements are left open as well, so this
    // text could not be parsed in any case.
    juce::String deep;
    for (int i = 0; i < 5000; ++i)
        deep << "<a>";

    struct Case { const char* what; juce::String text; bool write; };
    const Case cases[] = {
        { "missing", {}, false },
        { "not xml", "this is not xml", true },
        { "wrong root", "<Rack enabled=\"1\"><Slot index=\"0\"/></Rack>", true },
        { "cut off", "<PluginRack enabled=\"1\"><Slot index=\"0\">", true },
        { "deep", "<PluginRack enabled=\"1\">" + deep, true },
    };

    for (const auto& c : cases)
    {
        const auto file = PluginRackState::getRackStateFile (0);
        // Removes what the previous case wrote, so a case that writes nothing really runs without
        // a file.
        file.deleteFile();
        if (c.write)
            ASSERT_TRUE (file.replaceWithText (c.text));

        put (0, 1, TestPlugin::Kind::effect, 2.0f, "Kept");
        EXPECT_FALSE (PluginRackState::load (proc(), proc().getFormatManager(), 0)) << c.what;
        EXPECT_EQ (proc().getHostedPluginName (0, 1), "Kept") << c.what;
        EXPECT_FALSE (proc().isHostRackEnabled (0)) << c.what;
    }
    // These refusals come before the first "RackLoad begin" line, so the log stays empty.
    EXPECT_TRUE (hostLog().isEmpty());
}

// A rack whose file was refused counts as unchanged until a slot is really altered. Until then a
// save returns false and the file keeps its bytes; after a change the save first makes a copy of
// the old file and then writes the rack over it.
TEST_F (RackState, UnreadableFilesAreKeptUntilTheRackChanges)
{
    // A rack file as the product writes it, to cut short.
    proc().ensureHostRackStateLoaded (0);
    put (0, 0, TestPlugin::Kind::effect, 2.0f, "Whole");
    ASSERT_TRUE (PluginRackState::save (proc(), 0));
    const auto whole = PluginRackState::getRackStateFile (0).loadFileAsString();

    // Each text breaks one limit and stays inside the other: 40 levels take only 120 characters,
    // while the padded comment passes 4096 bytes without nesting. The deep text is also unclosed,
    // yet the reason expected is its depth, so depth is judged before the XML is parsed.
    juce::String deep, padding;
    for (int i = 0; i < 40; ++i)
        deep << "<a>";
    padding << "<!--" << juce::String::repeatedString ("x", 5000) << "-->";
    constexpr int64_t limit = 4096;

    struct Case { const char* what; juce::String text; const char* reason; };
    const Case cases[] = {
        { "too large", "<PluginRack enabled=\"1\">" + padding + "</PluginRack>", "larger than 4096 bytes" },
        { "too deep", "<PluginRack enabled=\"1\">" + deep, "nested deeper than 32 levels" },
        { "not xml", "this is not xml", "not well-formed XML" },
        { "truncated", whole.substring (0, whole.length() / 2), "not well-formed XML" },
        { "not a rack", "<Rack enabled=\"1\"><Slot index=\"0\"/></Rack>", "not a rack" },
    };

    // Each case gets its own strip, so its file, copies and log lines cannot be mistaken for those
    // of an earlier case. Strip 0 holds the whole file used for cutting.
    int strip = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = restartWithRackFile (strip, c.text, limit);
        juce::MemoryBlock before;
        ASSERT_TRUE (file.loadFileAsData (before));
        const auto keptCopies = [&] { return keptCopiesOf (file); };

        // The deferred load refuses it; a save, a MIDI bypass action and a closed rack window leave it alone.
        proc().ensureHostRackStateLoaded (strip);
        EXPECT_FALSE (PluginRackState::save (proc(), strip));
        OstinaroProcessor::MidiAction toggle;
        toggle.type = OstinaroProcessor::MidiAction::ToggleHostedSlotBypass;
        // Strip and slot travel in one number, strip times 256 plus slot: strip 3, slot 0 is 768.
        toggle.intValue = strip * 256 + 0;
        proc().dispatchMidiAction (toggle);
        {
            // The inner scope closes the window before the file is compared, so anything its
            // destructor might save is covered too.
            PluginRackComponent rack (proc(), strip, juce::Colours::white, juce::Colours::black);
            rack.syncWithProcessor();
        }
        juce::MemoryBlock after;
        ASSERT_TRUE (file.loadFileAsData (after));
        EXPECT_EQ (after, before);
        EXPECT_TRUE (keptCopies().isEmpty());

        // A real change: the file is kept aside first, then the rack written whole.
        put (strip, 1, TestPlugin::Kind::effect, 0.5f, "New");
        EXPECT_TRUE (PluginRackState::save (proc(), strip));
        const auto kept = keptCopies();
        ASSERT_EQ (kept.size(), 1);
        juce::MemoryBlock keptBytes;
        ASSERT_TRUE (kept[0].loadFileAsData (keptBytes));
        // Compared as bytes, so the copy must be exact and not a rewritten version of the text.
        EXPECT_EQ (keptBytes, before);
        auto xml = juce::XmlDocument::parse (file);
        ASSERT_NE (xml, nullptr);
        EXPECT_TRUE (xml->hasTagName ("PluginRack"));
        ASSERT_NE (xml->getChildElement (1)->getChildByName ("PLUGIN"), nullptr);
        EXPECT_EQ (xml->getChildElement (1)->getChildByName ("PLUGIN")->getStringAttribute ("name"), "New");
        const auto log = hostLog();
        EXPECT_TRUE (log.contains ("RackSave strip=" + juce::String (strip) + " unreadable file (" + c.reason)) << log;
        EXPECT_TRUE (log.contains ("kept as " + kept[0].getFullPathName())) << log;

        // Later saves replace the new file; the copy is made once.
        EXPECT_TRUE (PluginRackState::save (proc(), strip));
        EXPECT_EQ (keptCopies().size(), 1);
        ++strip;
    }
}

TEST_F (RackState, WhatIsWrittenIsWhatCanBeReadBack)
{
    // The size limit holds for writing as for reading: a rack that fits is saved and comes back; one that
    // would not fit is not written over the file it could never replace.
    constexpr int64_t limit = 8192;
    proc().getHostRacks().maxStateFileBytes = limit;
    proc().ensureHostRackStateLoaded (0);
    put (0, 0, TestPlugin::Kind::effect, 0.5f, "Sampler");
    // The extra bytes are saved with the state, and the encoding needs four characters for three
    // bytes: 4000 bytes become about 5,340 characters and fit in 8192, while the 8000 set further
    // down become about 10,670 and do not.
    plugin (0, 0)->extra.setSize (4000, true);
    ASSERT_TRUE (PluginRackState::save (proc(), 0));
    const auto saved = PluginRackState::getRackStateFile (0).loadFileAsString();
    EXPECT_LE (PluginRackState::getRackStateFile (0).getSize(), limit);

    restart();
    // The limit belongs to the processor, so the restart has put it back to its default.
    proc().getHostRacks().maxStateFileBytes = limit;
    proc().ensureHostRackStateLoaded (0);
    ASSERT_NE (plugin (0, 0), nullptr);
    EXPECT_EQ (plugin (0, 0)->extra.getSize(), 4000u);

    plugin (0, 0)->extra.setSize (8000, true);
    EXPECT_FALSE (PluginRackState::save (proc(), 0));
    EXPECT_EQ (PluginRackState::getRackStateFile (0).loadFileAsString(), saved);
    EXPECT_TRUE (hostLog().contains ("RackSave strip=0 not written: ")) << hostLog();
}

// Edits made inside a plug-in do not trigger a save, so removing the strip has to write them. The
// plug-ins themselves stay alive while the strip is gone, and the open window can go on changing
// them.
TEST_F (RackState, RemovedStripsRackWindowLosesNoEdit)
{
    // With three strips, index 2 is the last one, the strip that the removal takes and the later
    // addition brings back.
    ASSERT_EQ (proc().getMixerStripCount(), 3);
    PluginRackComponent rack (proc(), 2, juce::Colours::white, juce::Colours::black);
    // The window has a format manager of its own, so the test format is added here as well as to
    // the processor.
    rack.getFormatManager().addFormat (new qtest::TestPluginFormat());
    const auto load = [&rack] (int slot, const char* name)
    {
        // Stands for the user's choice in the slot menu: the result id is handed over with the
        // list it refers to, and no menu is opened.
        const auto d = qtest::testDescription (name, "test:effect");
        rack.handlePluginMenuResult (slot, qtest::loadMenuIdFor (d), { d });
    };

    load (0, "Before");
    ASSERT_NE (plugin (2, 0), nullptr);
    plugin (2, 0)->gain = 3.0f; // turned in the plug-in's own editor: nothing saves it by itself

    proc().removeMixerStrip();
    // The removal itself writes the turn: no later save may come (the player may quit now).
    EXPECT_FLOAT_EQ (savedGain (2, 0), 3.0f);

    load (1, "After"); // the window outlives its strip and still works
    plugin (2, 1)->gain = 0.25f; // and a turn after the removal

    proc().addMixerStrip(); // the strip comes back with the plug-ins it kept
    rack.syncWithProcessor();
    EXPECT_EQ (rack.getRow (0).label.getText(), "Slot 1: Before");
    EXPECT_EQ (rack.getRow (1).label.getText(), "Slot 2: After");
    ASSERT_NE (plugin (2, 0), nullptr);
    EXPECT_FLOAT_EQ (plugin (2, 0)->gain, 3.0f);
    ASSERT_NE (plugin (2, 1), nullptr);
    EXPECT_FLOAT_EQ (plugin (2, 1)->gain, 0.25f);
}

// Before a save sets a refused file aside, it checks whether the file is still the one refused. If
// it has changed and can now be read, it is loaded instead and the save returns false; if it is
// still unusable, its present content is what gets kept.
TEST_F (RackState, ARefusedFileRewrittenSinceIsReadAgainNotKeptAside)
{
    constexpr int64_t limit = 4096;
    const auto mended = juce::String ("<PluginRack enabled=\"1\"><Slot index=\"0\">") + pluginXml ("Mended", "test:effect")
                        + "<State data=\"" + gainState (0.25f) + "\"/></Slot></PluginRack>";
    const auto tooLarge = "<PluginRack enabled=\"1\"><!--" + juce::String::repeatedString ("x", 5000) + "--></PluginRack>";

    // The flag loads tells whether the rewritten text is a usable rack. With keepTime the old
    // modification time is put back; both texts of that case are 21 characters long, so only their
    // content differs.
    struct Case { const char* what; juce::String refused, rewritten; bool keepTime; bool loads; };
    const Case cases[] = {
        { "mended by hand", "this is not xml", mended, false, true },
        { "too large, then saved smaller", tooLarge, mended, false, true },
        // Same size, same time, other bytes: still told apart, and what is kept aside is what is there now.
        { "broken another way", "<PluginRack>broken!!!", "<NotARack></NotARack>", true, false },
    };

    int strip = 1;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto file = restartWithRackFile (strip, c.refused, limit);
        const auto keptCopies = [&] { return keptCopiesOf (file); };
        proc().ensureHostRackStateLoaded (strip);
        ASSERT_FALSE (proc().hasHostedPlugin (strip, 0));

        const auto refusedTime = file.getLastModificationTime();
        ASSERT_TRUE (file.replaceWithText (c.rewritten));
        if (c.keepTime)
            ASSERT_TRUE (file.setLastModificationTime (refusedTime));

        // The player's first change to the rack.
        put (strip, 1, TestPlugin::Kind::effect, 0.5f, "New");
        // False where the file was loaded, since the rack was not written; true where the file was
        // set aside and the rack saved over it.
        EXPECT_EQ (PluginRackState::save (proc(), strip), ! c.loads);
        EXPECT_TRUE (hostLog().contains ("RackSave strip=" + juce::String (strip) + " the file refused as ")) << hostLog();
        if (c.loads)
        {
            // The file is the rack's saved state, as the player mended it: loaded, and left as it is.
            EXPECT_TRUE (keptCopies().isEmpty());
            EXPECT_EQ (file.loadFileAsString(), c.rewritten);
            ASSERT_NE (plugin (strip, 0), nullptr);
            EXPECT_EQ (plugin (strip, 0)->getName(), "Mended");
            EXPECT_FLOAT_EQ (plugin (strip, 0)->gain, 0.25f);
            // The slot just filled is empty again, because the load replaced the whole rack. The
            // failure text checked next is how the rack window can tell the player.
            EXPECT_FALSE (proc().hasHostedPlugin (strip, 1));
            EXPECT_EQ (proc().getHostRacks().fileFor (strip).saveFailure, "Not saved: the rack file changed on disk and was loaded");

            // From then on it is saved as any rack.
            put (strip, 2, TestPlugin::Kind::effect, 0.5f, "Later");
            EXPECT_TRUE (PluginRackState::save (proc(), strip));
            EXPECT_TRUE (keptCopies().isEmpty());
            EXPECT_TRUE (proc().getHostRacks().fileFor (strip).saveFailure.isEmpty());
        }
        else
        {
            const auto kept = keptCopies();
            ASSERT_EQ (kept.size(), 1);
            EXPECT_EQ (kept[0].loadFileAsString(), c.rewritten);
            EXPECT_TRUE (hostLog().contains ("unreadable file (not a rack")) << hostLog();
            EXPECT_TRUE (proc().hasHostedPlugin (strip, 1));
        }
        ++strip;
    }
}

TEST_F (RackState, SaveFailuresAreKeptForTheRackWindow)
{
    proc().ensureHostRackStateLoaded (0);
    const auto failure = [this] { return proc().getHostRacks().fileFor (0).saveFailure; };
    put (0, 0, TestPlugin::Kind::effect, 0.5f, "Sampler");
    ASSERT_TRUE (PluginRackState::save (proc(), 0));
    EXPECT_TRUE (failure().isEmpty());

    // Over the size limit: nothing written, and the reason kept until a save writes again.
    proc().getHostRacks().maxStateFileBytes = 8192;
    // 10000 bytes encode to more than 13,000 characters, over the 8192 allowed. Cut to 100 bytes,
    // the same rack fits again and the save clears the message.
    plugin (0, 0)->extra.setSize (10000, true);
    EXPECT_FALSE (PluginRackState::save (proc(), 0));
    EXPECT_TRUE (failure().startsWith ("Not saved: ")) << failure();
    EXPECT_TRUE (failure().contains ("over the 8.0 KB a rack file may hold")) << failure();
    plugin (0, 0)->extra.setSize (100);
    EXPECT_TRUE (PluginRackState::save (proc(), 0));
    EXPECT_TRUE (failure().isEmpty());

    // A file that cannot be written (the process may write no file that large; the log still fits).
    const auto fileLimit = [this] { return (rlim_t) env.config.getChildFile ("quillmere_host.log").getSize() + 4096; };
    // Raises the rack's own limit to 1 GiB, so the save gets past that check and fails in the
    // write itself.
    proc().getHostRacks().maxStateFileBytes = int64_t (1) << 30;
    put (0, 1, TestPlugin::Kind::effect, 0.5f, "Other");
    plugin (0, 1)->extra.setSize ((size_t) fileLimit() * 2, true);
    // Starts as true, so the expectation can only be met by what save returns. It is checked after
    // the scope ends, when files can grow freely again.
    bool saved = true;
    {
        const FileSizeLimit limit (fileLimit());
        saved = PluginRackState::save (proc(), 0);
    }
    EXPECT_FALSE (saved);
    EXPECT_EQ (failure(), "Not saved: rack_state.xml could not be written");
    EXPECT_TRUE (hostLog().contains ("RackSave strip=0 not written: " + PluginRackState::getRackStateFile (0).getFullPathName())) << hostLog();

    // The copy aside of an unreadable file that cannot be made: the file stays, nothing is written.
    restart();
    // Twice the present limit, so the file stays too big for a copy even though the log, and the
    // limit derived from it, may grow a little before the save.
    const auto unreadable = "not xml " + juce::String::repeatedString ("x", (int) fileLimit() * 2);
    ASSERT_TRUE (PluginRackState::getRackStateFile (1).replaceWithText (unreadable));
    proc().ensureHostRackStateLoaded (1);
    put (1, 0, TestPlugin::Kind::effect, 0.5f, "New");
    bool keptAside = true;
    {
        const FileSizeLimit limit (fileLimit());
        keptAside = PluginRackState::save (proc(), 1);
    }
    EXPECT_FALSE (keptAside);
    EXPECT_EQ (proc().getHostRacks().fileFor (1).saveFailure, "Not saved: the unreadable rack file could not be kept aside");
    // The unreadable file is still the only record of that rack, so with no copy made it must not
    // be overwritten.
    EXPECT_EQ (PluginRackState::getRackStateFile (1).loadFileAsString(), unreadable);
    EXPECT_TRUE (hostLog().contains ("RackSave strip=1 not written: the unreadable file (not well-formed XML")) << hostLog();
}

TEST_F (RackState, KeptSlotShowsItsPluginMissingAndClears)
{
    const auto text = juce::String ("<PluginRack enabled=\"1\"><Slot index=\"1\" bypassed=\"1\">") + pluginXml ("Gone", "test:missing")
                      + "</Slot></PluginRack>";
    ASSERT_TRUE (PluginRackState::getRackStateFile (0).replaceWithText (text));

    // Opening the window is enough to load the rack; nothing else in this test asks for it first.
    PluginRackComponent rack (proc(), 0, juce::Colours::white, juce::Colours::black);
    auto& row = rack.getRow (1);
    // A plug-in that could not be created still shows by its name from the file, and the slot can
    // be cleared but not opened. Labels count from 1, so slot index 1 reads "Slot 2".
    EXPECT_EQ (row.label.getText(), "Slot 2: Gone (missing)");
    EXPECT_TRUE (row.clearButton.isEnabled());
    EXPECT_FALSE (row.openButton.isEnabled());
    EXPECT_EQ (rack.getRow (0).label.getText(), "Slot 1: (empty)");
    EXPECT_FALSE (rack.getRow (0).clearButton.isEnabled());

    row.clearButton.triggerClick();
    // A triggered click is delivered through the message queue, so the loop has to run until the
    // button's own state shows that the slot was cleared.
    ASSERT_TRUE (qtest::pumpUntil ([&row] { return ! row.clearButton.isEnabled(); }, 2000));
    EXPECT_EQ (row.label.getText(), "Slot 2: (empty)");
    auto saved = juce::XmlDocument::parse (PluginRackState::getRackStateFile (0));
    ASSERT_NE (saved, nullptr);
    // Clearing saves by itself, and it also resets the bypass flag that the file had set to 1.
    EXPECT_EQ (saved->getChildElement (1)->getNumChildElements(), 0);
    EXPECT_EQ (saved->getChildElement (1)->getIntAttribute ("bypassed"), 0);
}

TEST_F (RackState, SlotLabelsDrawTheirMarkerWhole)
{
    enum class Shows { plugin, missing, notAllowed };
    // The flag shortened says whether the name has to be cut at the label width asserted below;
    // another width would need other expectations.
    struct Case { juce::String name; Shows shows; bool shortened; };
    const Case cases[] = {
        { "Keys", Shows::plugin, false },
        { "Vintage Keys 2 Stage Edition", Shows::plugin, true },
        { "Keys", Shows::missing, false },
        { "Vintage Keys 2", Shows::missing, true },
        { "Vintage Keys 2 Stage Edition", Shows::missing, true },
#ifdef QS_OWN_PLUGIN_SO
        { "Qs", Shows::notAllowed, false },
        { "Quillmere Studio", Shows::notAllowed, true },
#endif
    };

    int strip = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name + " " + juce::String ((int) c.shows));
        juce::String plugin, marker;
        if (c.shows == Shows::plugin)
            plugin = pluginXml (c.name.toRawUTF8(), "test:effect");
        else if (c.shows == Shows::missing)
        {
            plugin = pluginXml (c.name.toRawUTF8(), "test:missing");
            marker = " (missing)";
        }
#ifdef QS_OWN_PLUGIN_SO
        else
        {
            // A rack file naming this plug-in itself, as a scan of its bundle describes it.
            auto own = qtest::describe (qtest::bundleOf (QS_OWN_PLUGIN_SO));
            // Only the name is replaced, to get a short and a long label. The rest of the
            // description still identifies the plug-in, and that is what gets it refused under
            // either name.
            own.name = c.name;
            // Written without the XML header, since the text goes inside another document, where a
            // second declaration would not be well-formed.
            plugin = own.createXml()->toString (juce::XmlElement::TextFormat().withoutHeader().singleLine());
            marker = " (not allowed)";
        }
#endif
        ASSERT_TRUE (PluginRackState::getRackStateFile (strip).replaceWithText ("<PluginRack enabled=\"1\"><Slot index=\"1\">" + plugin
                                                                                 + "</Slot></PluginRack>"));

        PluginRackComponent rack (proc(), strip, juce::Colours::white, juce::Colours::black);
        rack.setSize (360, PluginRackComponent::getPreferredHeight());
        auto& label = rack.getRow (1).label;
        ASSERT_EQ (label.getWidth(), 130);
        const auto text = label.getText();
        EXPECT_TRUE (qtest::labelDrawsItsTextWhole (label)) << text;
        EXPECT_TRUE (text.startsWith ("Slot 2: ")) << text;
        if (c.shortened)
        {
            // The start of the name, an ellipsis, the marker.
            EXPECT_TRUE (text.endsWith ("..." + marker)) << text;
            // Cuts out what is left of the name between the slot prefix and the ellipsis. At least
            // two characters must remain, and they must be the start of the real name.
            const auto shown = text.fromFirstOccurrenceOf ("Slot 2: ", false, false).upToLastOccurrenceOf ("...", false, false);
            EXPECT_GE (shown.length(), 2) << text;
            EXPECT_TRUE (c.name.startsWith (shown)) << text;
        }
        else
        {
            EXPECT_EQ (text, "Slot 2: " + c.name + marker);
        }

        // In a narrower panel the label shortens the name further, never the marker; widened, it shows again.
        rack.setSize (120, PluginRackComponent::getPreferredHeight());
        EXPECT_TRUE (qtest::labelDrawsItsTextWhole (label)) << label.getText();
        EXPECT_TRUE (label.getText().endsWith (marker)) << label.getText();
        rack.setSize (360, PluginRackComponent::getPreferredHeight());
        // The label must shorten from the full name each time it is resized; shortening its own
        // shortened text would not bring the first wording back.
        EXPECT_EQ (label.getText(), text);
        ++strip;
    }
}

// The count before the dot comes from the file and must not be believed: one here is too big for
// 32 bits, one claims 2,000,000,000 bytes for four characters, one is negative, and two texts have
// no count. The state is then ignored, but the load succeeds and the plug-in keeps its default
// gain.
TEST_F (RackState, ForgedStateSizeIsIgnored)
{
    struct Case { juce::String data; bool applied; };
    const Case cases[] = {
        { gainState (4.0f), true },
        { "999999999999.AAAA", false },
        { "2000000000.AAAA", false },
        { "-1.AAAA", false },
        { "AAAA", false },
        { ".AAAA", false },
    };

    for (const auto& c : cases)
    {
        const auto text = juce::String ("<PluginRack enabled=\"1\"><Slot index=\"0\">") + pluginXml ("S", "test:effect")
                          + "<State data=\"" + c.data + "\"/></Slot></PluginRack>";
        ASSERT_TRUE (PluginRackState::getRackStateFile (0).replaceWithText (text));

        ASSERT_TRUE (PluginRackState::load (proc(), proc().getFormatManager(), 0)) << c.data;
        ASSERT_TRUE (proc().hasHostedPlugin (0, 0)) << c.data;
        // Each load creates a new plug-in, so the count starts at zero in every case and does not
        // add up over the loop.
        EXPECT_EQ (plugin (0, 0)->setStateCalls, c.applied ? 1 : 0) << c.data;
        EXPECT_FLOAT_EQ (plugin (0, 0)->gain, c.applied ? 4.0f : 1.0f) << c.data;
    }
}

// Counts elements that are open at once. A self-closing element opens no level, so <c/> inside two
// elements stays within 2, while <c></c> makes a third. Angle brackets in comments, declarations,
// attribute values and CDATA do not count.
TEST (RackStateXml, NestingCheck)
{
    struct Case { const char* text; int depth; bool ok; };
    const Case cases[] = {
        { "<a><b><c/></b></a>", 2, true },
        { "<a><b><c></c></b></a>", 2, false },
        { "<?xml version=\"1.0\"?><!-- <x><y><z> --><a attr=\"<b><c>\"/>", 1, true },
        { "<a><![CDATA[<b><c><d>]]></a>", 1, true },
    };
    for (const auto& c : cases)
        EXPECT_EQ (PluginRackState::isXmlNestingWithin (c.text, c.depth), c.ok) << c.text;
}
