/*
 * Checks what a processor makes of its settings file: where it looks for it, the defaults and
 * limits it applies, the form it writes back and what it does with a file it cannot use. Loading
 * happens in the processor's constructor, so a test first prepares the temporary environment and
 * the file, then builds the processor, then compares its members, the JSON on disk and the
 * identity log. The largest test is a table that pairs a file's text with a check of the loaded
 * processor. The later tests cover the size limit, copies kept of unusable files, and a second
 * instance.
 */
#include "settings/SettingsTestSupport.h"
#include "midi/MidiControlState.h"

#include <functional>

using Proc = OstinaroProcessor;

namespace
{
// The form of a generated client id: 32 hex digits with no dashes. Upper-case digits fail too.
bool isLowerHex32 (const juce::String& s)
{
    return s.length() == 32 && s.containsOnly ("0123456789abcdef");
}

// Names come in the order the object holds them, so a comparison with writerKeyOrder() checks the
// order of the keys as well as their presence. Anything but an object gives an empty list.
juce::StringArray propertyNames (const juce::var& v)
{
    juce::StringArray names;
    if (auto* o = v.getDynamicObject())
        for (const auto& p : o->getProperties())
            names.add (p.name.toString());
    return names;
}

// The whole log of a start without a settings file, compared as one list: a phase that is missing,
// added or moved fails the test. There is no "identity file=" or "identity loaded" line because
// nothing was there to read.
const juce::StringArray firstStartTrace {
    " loadIdentity begin",
    " identity apply begin",
    " identity basic set",
    " identity monitor eq begin",
    " identity monitor eq done",
    " identity mixer names",
    " identity mixer ids done",
    " identity mixer values",
    " identity split curve",
    " identity bindings",
    " identity apply end",
};
} // namespace

TEST (SettingsLoad, FirstStartCreatesTheFileWithDefaultsAndLogsEveryPhase)
{
    qtest::ScopedTempEnvironment env;
    auto h = stest::makeProcessor (env);
    auto& p = h->processor();

    EXPECT_EQ (p.getIdentityFile(), stest::settingsFile (env));
    // Read before anything else touches the processor, so that the log holds the constructor's
    // lines alone.
    EXPECT_EQ (stest::logMessages (stest::identityLog (env)), firstStartTrace);

    const auto json = stest::readJson (stest::settingsFile (env));
    ASSERT_TRUE (json.isObject());
    // Even the first file holds the full set of keys, so later tests can compare any rewritten
    // file with the same list.
    EXPECT_EQ (propertyNames (json), stest::writerKeyOrder());

    const auto id = json["clientId"].toString();
    EXPECT_TRUE (isLowerHex32 (id)) << id;
    EXPECT_EQ (id.substring (12, 13), "4"); // version-4 UUID
    // The default nickname is built from the new client id: an id that starts with 3fa9 gives
    // "Player-3fa9". The same text must be in the file and in the running processor.
    EXPECT_EQ (json["nickname"].toString(), "Player-" + id.substring (0, 4));
    EXPECT_EQ (p.getClientId(), id);
    EXPECT_EQ (p.getNickname(), "Player-" + id.substring (0, 4));

    // ASSERT rather than EXPECT, as the lines below index into the array. Of the three default
    // strips, the first has input and loop sending on; the checks on the others expect them off.
    ASSERT_EQ (json["mixerStrips"].size(), 3);
    EXPECT_TRUE ((bool) json["mixerStrips"][0]["inputEnabled"]);
    EXPECT_TRUE ((bool) json["mixerStrips"][0]["sendLoop"]);
    EXPECT_FALSE ((bool) json["mixerStrips"][1]["inputEnabled"]);
    EXPECT_FALSE ((bool) json["mixerStrips"][2]["sendLoop"]);
    EXPECT_EQ (json["arrangementSections"].size(), 9);
    EXPECT_EQ (json["monitorEqBands"].size(), 4);
    EXPECT_EQ (json["midiStripModDepthBindings"].size(), 8);
    EXPECT_EQ (json["midiHostedSlotBypassBindings"].size(), 8);
    // This setting is nested: eight outer lists, each with four inner ones. The last outer entry
    // is checked to show that the inner lists are written there too.
    EXPECT_EQ (json["midiHostedSlotBypassBindings"][7].size(), 4);
    EXPECT_EQ ((int) json["liveMonitorChunkMs"], 160);
    EXPECT_EQ (json["midiOutputDevices"].size(), 1);
    EXPECT_EQ (json["midiOutputDevices"][0].toString(), "host");

    // The constructor saves twice (after loading and after the drum selection): the backup is the first file.
    EXPECT_TRUE (stest::readBytes (stest::backupFile (env)) == stest::readBytes (stest::settingsFile (env)));

    // A second start keeps the identity.
    h.reset();
    auto again = stest::makeProcessor (env);
    // An equal id means that the second processor read the file and did not generate a new id.
    EXPECT_EQ (again->processor().getClientId(), id);
}

// With --skip-identity the processor has no settings file at all, shown by the empty juce::File.
// The setters are still called, because each would otherwise save; neither the file nor the log
// may appear in either folder.
TEST (SettingsLoad, SkippedIdentityWritesNothingAnywhere)
{
    qtest::ScopedTempEnvironment env;
    auto h = stest::makeProcessor (env, "--skip-identity");
    auto& p = h->processor();
    EXPECT_EQ (p.getIdentityFile(), juce::File());
    p.setNickname ("Ann");
    p.setLoopSyncOffsetMs (12);
    p.setPreferredServerUrl ("http://127.0.0.1:1");
    EXPECT_EQ (stest::fileNames (env.plugin), juce::StringArray());
    EXPECT_FALSE (stest::settingsFile (env).exists());
    EXPECT_FALSE (stest::identityLog (env).exists());
}

// Where the settings file is: one that exists beside the executable is used; a new one always goes to the
// per-user folder, also when the executable's folder is writable (a plug-in bundle, replaced whole on update).
TEST (SettingsLoad, LocationTable)
{
    // How the executable's folder is set up: writable is the environment's plugin folder as it
    // comes, readOnly is the same folder with write access removed, and missing is a path that is
    // never created.
    enum class Folder { writable, readOnly, missing };
    struct Case
    {
        const char* name;
        Folder folder;
        bool fileBesideExecutable;
        // The expected result: true when the file beside the executable is used, false when the
        // per-user one is. In the table it is true just where a file already exists, whatever the
        // folder allows.
        bool usesPluginFolder;
    };
    const Case cases[] = {
        { "existing file beside the executable", Folder::writable, true, true },
        { "no file, writable executable folder", Folder::writable, false, false },
        { "no file, read-only executable folder", Folder::readOnly, false, false },
        { "executable folder missing", Folder::missing, false, false },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        qtest::ScopedTempEnvironment env;
        const auto besideExecutable = env.plugin.getChildFile ("client_identity.json");
        if (c.fileBesideExecutable)
            stest::writeText (besideExecutable, R"({"nickname":"Beside"})");
        // Has to come before makeProcessor, since the constructor picks the location. The test
        // relies on makeProcessor leaving this folder as set.
        if (c.folder == Folder::missing)
            Proc::setPluginFolderForTesting (env.root.getChildFile ("missing-bundle"));
        // Done after any file has been written beside the executable, because a read-only folder
        // would refuse a new one.
        if (c.folder == Folder::readOnly)
            ASSERT_TRUE (env.plugin.setReadOnly (true));

        {
            // The inner scope destroys the processor before the files are checked, so anything
            // written on destruction counts as well.
            auto h = stest::makeProcessor (env);
            auto& p = h->processor();
            // Forces a save, so the checks below see where a write goes and not just which path is
            // reported.
            p.setNickname ("Changed");
            const auto expected = c.usesPluginFolder ? besideExecutable : stest::settingsFile (env);
            EXPECT_EQ (p.getIdentityFile(), expected);
            EXPECT_TRUE (stest::logMessages (stest::identityLog (env)).contains (" loadIdentity begin"));
        }
        // Write access is given back in every case, because on POSIX systems the entries of a
        // read-only folder cannot be removed when the environment is cleaned up.
        env.plugin.setReadOnly (false);

        if (c.usesPluginFolder)
        {
            EXPECT_EQ (stest::readJson (besideExecutable)["nickname"].toString(), "Changed");
            // A file beside the executable must be the only one: a second copy in the per-user
            // folder would leave two sets of settings.
            EXPECT_FALSE (stest::settingsFile (env).exists());
        }
        else
        {
            EXPECT_EQ (stest::readJson (stest::settingsFile (env))["nickname"].toString(), "Changed");
            EXPECT_EQ (stest::fileNames (env.plugin), juce::StringArray()) << "nothing is written beside the executable";
        }
    }
}

// ./run.sh installs each new build by replacing the bundle in ~/.vst3; a settings file an older build wrote
// inside the bundle survives that, and the new build finds it where it was.
TEST (SettingsLoad, InstallingANewBundleKeepsTheSettingsFileInsideTheOldOne)
{
    qtest::ScopedTempEnvironment env;
    // The path of the binary inside a VST3 bundle on Linux. The settings file lies next to the
    // binary, deep inside the folder that an install replaces.
    const juce::String binaryFolder = "Quillmere Studio.vst3/Contents/x86_64-linux";
    const auto built = env.root.getChildFile ("build").getChildFile (binaryFolder);
    const auto vst3 = env.home.getChildFile (".vst3");
    const auto installed = vst3.getChildFile (binaryFolder);
    // Two bundles are laid out: the build holds just a new binary, the installed one an old
    // binary, a stray file, the settings and their backup. After the install the binary must be
    // new, the stray file gone and both settings files unchanged.
    stest::writeText (built.getChildFile ("Quillmere Studio.so"), "new build");
    stest::writeText (installed.getChildFile ("Quillmere Studio.so"), "old build");
    stest::writeText (installed.getChildFile ("leftover.txt"), "old");
    stest::writeText (installed.getChildFile ("client_identity.json"), R"({"nickname":"Kept"})");
    stest::writeText (installed.getChildFile ("client_identity.bak.json"), R"({"nickname":"Older"})");

    juce::ChildProcess install;
    // The script gets the built bundle and the folder to install into, so the test works on
    // temporary folders and not on the user's own ~/.vst3.
    ASSERT_TRUE (install.start (juce::StringArray { "/bin/bash", juce::String (QUILLMERE_SOURCE_DIR) + "/scripts/install-vst3.sh",
                                                    env.root.getChildFile ("build/Quillmere Studio.vst3").getFullPathName(),
                                                    vst3.getFullPathName() }));
    // Reading comes before waiting: the call returns when the script has ended its output, and a
    // script with much to print cannot block on a full pipe. The text is shown if the exit code is
    // not 0.
    const auto output = install.readAllProcessOutput();
    ASSERT_TRUE (install.waitForProcessToFinish (30000));
    ASSERT_EQ (install.getExitCode(), 0u) << output;

    EXPECT_EQ (installed.getChildFile ("Quillmere Studio.so").loadFileAsString(), "new build");
    EXPECT_FALSE (installed.getChildFile ("leftover.txt").exists()) << "the old bundle is replaced whole";
    EXPECT_EQ (installed.getChildFile ("client_identity.json").loadFileAsString(), R"({"nickname":"Kept"})");
    EXPECT_EQ (installed.getChildFile ("client_identity.bak.json").loadFileAsString(), R"({"nickname":"Older"})");

    // Points the processor at the installed binary's folder, as if the new build had been loaded
    // from there. The file is found beside the executable, so it wins over the per-user location.
    Proc::setPluginFolderForTesting (installed);
    auto h = stest::makeProcessor (env);
    EXPECT_EQ (h->processor().getNickname(), "Kept");
    EXPECT_EQ (h->processor().getIdentityFile(), installed.getChildFile ("client_identity.json"));
}

TEST (SettingsLoad, AnExistingFileIsTracedAsItLoads)
{
    qtest::ScopedTempEnvironment env;
    stest::writeText (stest::settingsFile (env), R"({"nickname":"Here"})");
    auto h = stest::makeProcessor (env);
    EXPECT_EQ (h->processor().getIdentityFile(), stest::settingsFile (env));
    EXPECT_EQ (h->processor().getNickname(), "Here");

    const auto trace = stest::logMessages (stest::identityLog (env));
    // Guards the fixed indexes below. An existing file adds two lines, its path with the size and
    // the length read, between "loadIdentity begin" and "identity apply begin".
    ASSERT_GE (trace.size(), 4);
    // The text {"nickname":"Here"} is 19 bytes: 10 for the quoted key, 6 for the quoted value and
    // 3 for the braces and the colon.
    EXPECT_EQ (trace[1], " identity file=" + stest::settingsFile (env).getFullPathName() + " size=19");
    EXPECT_EQ (trace[2], " identity loaded len=19");
    EXPECT_EQ (trace[3], " identity apply begin");
    EXPECT_EQ (trace[trace.size() - 1], " identity apply end");
}

//==================================================================================================
// One table: file content -> what the processor holds after loading.

struct ReadCase
{
    const char* name;
    const char* json;
    // Runs on the freshly built processor while its temporary environment still exists, so a check
    // may also read the saved file.
    std::function<void (Proc&)> check;
};

TEST (SettingsLoad, ReadRulesDefaultsAndClamps)
{
    // Returns a copy of the target's binding list, made while the lock is held, so the checks can
    // go through it after the lock is released.
    auto binding = [] (Proc& p, Proc::MidiLearnTarget t) {
        const std::lock_guard<std::mutex> lock (p.midiBindingsMutex);
        return p.midiControl->targetBindings[(size_t) t];
    };

    // Most cases give one key, so the rest of the processor keeps its defaults. The chunk cases
    // show that a missing key and null differ: missing keeps the default of 160, null ends at 40
    // like the negative value. Other chunk lengths move to a step: 60 becomes 40, 340 becomes 320,
    // and the text "199ms" is read as 199 and becomes 200.
    const std::vector<ReadCase> cases {
        { "chunk 60", R"({"liveMonitorChunkMs":60})", [] (Proc& p) { EXPECT_EQ (p.getLiveMonitorChunkMs(), 40); } },
        { "chunk 100", R"({"liveMonitorChunkMs":100})", [] (Proc& p) { EXPECT_EQ (p.getLiveMonitorChunkMs(), 80); } },
        { "chunk 340", R"({"liveMonitorChunkMs":340})", [] (Proc& p) { EXPECT_EQ (p.getLiveMonitorChunkMs(), 320); } },
        { "chunk missing", R"({})", [] (Proc& p) { EXPECT_EQ (p.getLiveMonitorChunkMs(), 160); } },
        { "chunk null", R"({"liveMonitorChunkMs":null})", [] (Proc& p) { EXPECT_EQ (p.getLiveMonitorChunkMs(), 40); } },
        { "chunk negative", R"({"liveMonitorChunkMs":-7})", [] (Proc& p) { EXPECT_EQ (p.getLiveMonitorChunkMs(), 40); } },
        { "chunk text", R"({"liveMonitorChunkMs":"199ms"})", [] (Proc& p) { EXPECT_EQ (p.getLiveMonitorChunkMs(), 200); } },
        { "display delay -5000", R"({"displaySyncDelayMs":-5000})", [] (Proc& p) { EXPECT_EQ (p.displaySyncDelayMs.load(), -2000); } },
        { "loop sync -3", R"({"loopSyncOffsetMs":-3})", [] (Proc& p) { EXPECT_EQ (p.loopSyncOffsetMs.load(), 0); } },
        { "output delay 9000.7", R"({"outputSyncDelayMs":9000.7})", [] (Proc& p) { EXPECT_EQ (p.outputSyncDelayMs.load(), 2000); } },
        { "loop sync huge", R"({"loopSyncOffsetMs":1e300})", [] (Proc& p) { EXPECT_EQ (p.loopSyncOffsetMs.load(), 1000); } },
        { "split point text", R"({"midiSplitPoint":"72"})", [] (Proc& p) { EXPECT_EQ (p.midiSplitPoint.load(), 72); } },
        { "split point 200", R"({"midiSplitPoint":200})", [] (Proc& p) { EXPECT_EQ (p.midiSplitPoint.load(), 127); } },
        { "split point long digits", R"({"midiSplitPoint":"99999999999999999999999"})", [] (Proc& p) { EXPECT_EQ (p.midiSplitPoint.load(), 127); } },
        { "split defaults", R"({})", [] (Proc& p) {
              EXPECT_EQ (p.midiSplitPoint.load(), 60);
              EXPECT_EQ (p.midiSplitPianoTranspose.load(), -12);
              EXPECT_EQ (p.midiSplitBassTranspose.load(), 12);
              EXPECT_EQ (p.midiSplitInputChannel.load(), 2);
              EXPECT_EQ (p.midiSplitPianoChannel.load(), 2);
              EXPECT_EQ (p.midiSplitBassChannel.load(), 3);
          } },
        { "piano transpose -60", R"({"midiSplitPianoTranspose":-60,"midiSplitBassChannel":0})", [] (Proc& p) {
              // Out-of-range numbers are held at the nearest limit and not replaced by the
              // default: -60 becomes -48, although a missing key would give -12. Likewise channel
              // 0 becomes 1, where a missing key gives 3.
              EXPECT_EQ (p.midiSplitPianoTranspose.load(), -48);
              EXPECT_EQ (p.midiSplitBassChannel.load(), 1);
          } },
        { "click null", R"({"clickEnabled":null})", [] (Proc& p) { EXPECT_FALSE (p.clickEnabled.load()); } },
        { "click missing", R"({})", [] (Proc& p) { EXPECT_TRUE (p.clickEnabled.load()); } },
        { "click yes", R"({"clickEnabled":" Yes "})", [] (Proc& p) { EXPECT_TRUE (p.clickEnabled.load()); } },
        { "click true text", R"({"clickEnabled":"true"})", [] (Proc& p) { EXPECT_TRUE (p.clickEnabled.load()); } },
        { "click zero text", R"({"clickEnabled":"0"})", [] (Proc& p) { EXPECT_FALSE (p.clickEnabled.load()); } },
        { "click number", R"({"clickEnabled":2})", [] (Proc& p) { EXPECT_TRUE (p.clickEnabled.load()); } },
        { "click volume 0.5", R"({"clickVolume":0.5})", [] (Proc& p) {
              EXPECT_FLOAT_EQ (p.clickVolume.load(), 0.5f);
              // The click volume is held in two places, the processor and its MIDI control state,
              // and a load has to set both.
              EXPECT_FLOAT_EQ (p.midiControl->clickVolume.load(), 0.5f);
          } },
        { "click volume 7", R"({"clickVolume":7})", [] (Proc& p) { EXPECT_FLOAT_EQ (p.clickVolume.load(), 2.0f); } },
        { "click volume beyond float", R"({"clickVolume":1e300})", [] (Proc& p) { EXPECT_FLOAT_EQ (p.clickVolume.load(), 1.0f); } },
        { "numbers beyond double", R"({"inputGain":1e999,"loopSyncOffsetMs":-1e999,"clickVolume":"1e999"})", [] (Proc& p) {
              // Not finite: no value, so the defaults stay.
              EXPECT_FLOAT_EQ (p.getInputGain(), 1.0f);
              // 1e999 overflows a double to infinity and is ignored, while 1e300 in the case "loop
              // sync huge" is still finite and is held at the limit of 1000.
              EXPECT_EQ (p.loopSyncOffsetMs.load(), 0);
              EXPECT_FLOAT_EQ (p.clickVolume.load(), 1.0f);
          } },
        { "client id as a number", R"({"clientId":12345,"nickname":true})", [] (Proc& p) {
              // Text settings accept other JSON types through their text form: the number 12345
              // becomes "12345", and true becomes "1".
              EXPECT_EQ (p.getClientId(), "12345");
              EXPECT_EQ (p.getNickname(), "1");
          } },
        { "input gain -1", R"({"inputGain":-1})", [] (Proc& p) { EXPECT_FLOAT_EQ (p.getInputGain(), 0.0f); } },
        { "input gain 5", R"({"inputGain":"5"})", [] (Proc& p) { EXPECT_FLOAT_EQ (p.getInputGain(), 4.0f); } },
        { "eq channel 5", R"({"monitorEqInputChannel":5,"monitorEqRangeLowHz":1,"monitorEqMaxBoostDb":99})", [] (Proc& p) {
              EXPECT_EQ (p.monitorEqInputChannel.load(), 1);
              EXPECT_EQ (p.monitorEqRangeLowHz.load(), 10);
              EXPECT_EQ (p.monitorEqMaxBoostDb.load(), 24);
          } },
        { "drum indexes", R"({"drumEnabled":true,"drumStyle":-4,"drumGroove":3,"drumPattern":"2"})", [] (Proc& p) {
              EXPECT_TRUE (p.isDrumEnabled());
              // The indexes are checked in the saved file, which the constructor has already
              // written again after loading. There -4 has become 0 and the text "2" the number 2.
              const auto saved = stest::readJson (p.getIdentityFile());
              EXPECT_EQ ((int) saved["drumStyle"], 0);
              EXPECT_EQ ((int) saved["drumGroove"], 3);
              EXPECT_EQ ((int) saved["drumPattern"], 2);
          } },
        { "identity strings", R"({"clientId":"ab","nickname":"","preferredServerUrl":" http://127.0.0.1:5 ","preferredSessionId":""})", [] (Proc& p) {
              EXPECT_EQ (p.getClientId(), "ab");
              // An empty nickname counts as none, and a client id shorter than four characters is
              // used whole.
              EXPECT_EQ (p.getNickname(), "Player-ab");
              // Loading keeps the blanks around the address; setPreferredServerUrl is what trims
              // them.
              EXPECT_EQ (p.getPreferredServerUrl(), " http://127.0.0.1:5 ");
              EXPECT_EQ (p.getPreferredSessionId(), "");
          } },
        { "strip ids 5 0 2", R"({"mixerStrips":[{"id":5},{"id":0},{"id":2}]})", [] (Proc& p) {
              EXPECT_EQ (p.getMixerStripCount(), 3);
              EXPECT_EQ (p.getMixerStripId (0), 5);
              // The stored id 0 is not usable, so the strip at index 1 gets its index plus one, 2.
              // The third strip's stored 2 is kept although the two are now equal.
              EXPECT_EQ (p.getMixerStripId (1), 2);
              EXPECT_EQ (p.getMixerStripId (2), 2);
              for (int i = 3; i < 8; ++i)
                  EXPECT_EQ (p.getMixerStripId (i), i + 1);
              // All eight strips count here and not just the three in use: the highest id is 8,
              // held by the last strip, so the next one is 9.
              EXPECT_EQ (p.getNextMixerStripId(), 9);
          } },
        { "strips empty array", R"({"mixerStrips":[]})", [] (Proc& p) { EXPECT_EQ (p.getMixerStripCount(), 1); } },
        { "strips not an array", R"({"mixerStrips":"x"})", [] (Proc& p) {
              // A value of the wrong type counts as missing and gives the three default strips,
              // whereas an empty array is taken as a list and ends at one strip.
              EXPECT_EQ (p.getMixerStripCount(), 3);
              EXPECT_TRUE (p.mixerStrips[0].inputEnabled.load() && p.mixerStrips[0].sendLoop.load());
              EXPECT_FALSE (p.mixerStrips[1].inputEnabled.load() || p.mixerStrips[1].sendLoop.load());
              EXPECT_FALSE (p.mixerStrips[2].inputEnabled.load() || p.mixerStrips[2].sendLoop.load());
          } },
        { "strip values", R"({"mixerStrips":[7,{"sendLoop":true,"liveWhilePlaying":true,"name":"","monitorLevel":9,
                               "inputSelect":-2,"modReleaseMs":1,"modPhaseMs":-900,"midiChannelMask":65541},{}]})", [] (Proc& p) {
              EXPECT_TRUE (p.mixerStrips[0].inputEnabled.load()); // not an object: defaults
              // The file says true, yet the strip loads with loop sending off; it also has
              // liveWhilePlaying on and gives no inputEnabled.
              EXPECT_FALSE (p.mixerStrips[1].sendLoop.load());
              EXPECT_TRUE (p.mixerStrips[1].liveWhilePlaying.load());
              // An empty name is replaced by "Strip " and the position counted from one, so index
              // 1 gives "Strip 2".
              EXPECT_EQ (p.getMixerStripName (1), "Strip 2");
              EXPECT_FLOAT_EQ (p.mixerStrips[1].monitorLevel.load(), 2.0f);
              EXPECT_EQ (p.mixerStrips[1].inputSelect.load(), 0);
              EXPECT_EQ (p.mixerStrips[1].modReleaseMs.load(), 10);
              EXPECT_EQ (p.mixerStrips[1].modPhaseMs.load(), -250);
              // Only the low 16 bits are kept, one for each MIDI channel: 65541 is 65536 + 5,
              // which leaves 5.
              EXPECT_EQ (p.mixerStrips[1].midiChannelMask.load(), 5);
              EXPECT_FLOAT_EQ (p.mixerStrips[1].smoothedDepth, 0.6f);
          } },
        { "cc binding clamps", R"({"midiStopBindings":[{"type":"cc","number":300,"ledColor":-5}]})", [binding] (Proc& p) {
              const auto list = binding (p, Proc::Stop);
              // ASSERT stops the check here if the list is empty, since list[0] would then be out
              // of bounds.
              ASSERT_EQ (list.size(), 1u);
              EXPECT_EQ (list[0].type, Proc::MidiBindingCc);
              EXPECT_EQ (list[0].channel, 1);
              EXPECT_EQ (list[0].number, 127);
              EXPECT_EQ (list[0].ccMode, 0);
              // A stored negative colour is raised to 0. A missing one loads as -1, as the next
              // case shows, so the two stay distinct.
              EXPECT_EQ (list[0].ledColor, 0);
              EXPECT_EQ (list[0].ledColorOff, 0);
              EXPECT_TRUE (list[0].deviceId.isEmpty());
          } },
        { "binding types", R"({"midiTapTempoBindings":[{"type":"none"},{"type":"pad"},{},3,{"type":"NOTE","channel":17,"ccMode":9,"deviceId":"kbd"}]})", [binding] (Proc& p) {
              const auto list = binding (p, Proc::TapTempo);
              // Four of the five entries are dropped: "none", the unknown "pad", the object
              // without a type and the bare number. The last one stays because the type is
              // compared without regard to case; its channel 17 is held at 16 and its ccMode 9 at
              // 3.
              ASSERT_EQ (list.size(), 1u);
              EXPECT_EQ (list[0].type, Proc::MidiBindingNote);
              EXPECT_EQ (list[0].channel, 16);
              EXPECT_EQ (list[0].ccMode, 3);
              EXPECT_EQ (list[0].deviceId, "kbd");
              EXPECT_EQ (list[0].ledColor, -1);
          } },
        { "legacy start migrates", R"({"midiStartType":"note","midiStartChannel":0,"midiStartNumber":36})", [binding] (Proc& p) {
              const auto list = binding (p, Proc::Start);
              // Three flat keys of the older form become one binding in the list, under the same
              // limits as a stored one: channel 0 is raised to 1. Only the Start target gets it;
              // Stop stays empty.
              ASSERT_EQ (list.size(), 1u);
              EXPECT_EQ (list[0].type, Proc::MidiBindingNote);
              EXPECT_EQ (list[0].channel, 1);
              EXPECT_EQ (list[0].number, 36);
              EXPECT_EQ (list[0].ledColor, -1);
              EXPECT_TRUE (binding (p, Proc::Stop).empty());
          } },
        { "legacy stop beside a stored list", R"({"midiStopBindings":[{"type":"note","number":5}],"midiStopType":"cc","midiStopNumber":9})", [binding] (Proc& p) {
              const auto list = binding (p, Proc::Stop);
              ASSERT_EQ (list.size(), 1u);
              // A stored list that has an entry wins, and the old keys (number 9) are not added to
              // it.
              EXPECT_EQ (list[0].number, 5);
          } },
        { "legacy stop with an empty list", R"({"midiStopBindings":[],"midiStopType":"cc","midiStopChannel":3,"midiStopNumber":9})", [binding] (Proc& p) {
              // An empty list does not count as a choice, so the old keys are still taken over.
              const auto list = binding (p, Proc::Stop);
              ASSERT_EQ (list.size(), 1u);
              EXPECT_EQ (list[0].type, Proc::MidiBindingCc);
              EXPECT_EQ (list[0].channel, 3);
              EXPECT_EQ (list[0].number, 9);
          } },
        { "per-strip and slot lists", R"({"midiStripModDepthBindings":[[],[{"type":"cc","number":1}],"x"],
                                          "midiHostedSlotBypassBindings":[5,[[],[],[],[{"type":"note","number":2}],[{"type":"note"}]]]})", [] (Proc& p) {
              const std::lock_guard<std::mutex> lock (p.midiBindingsMutex);
              // The position in the outer array is the strip index, so unusable entries must keep
              // their place: the binding after the empty list belongs to strip 1, and the text "x"
              // leaves strip 2 empty without shifting anything.
              EXPECT_EQ (p.midiControl->stripModDepthBindings[1].size(), 1u);
              EXPECT_TRUE (p.midiControl->stripModDepthBindings[2].empty());
              // The number 5 stands in strip 0's place and gives it nothing. Strip 1 lists five
              // slots, one more than the four that are stored, and the binding checked is the one
              // in its last real slot, index 3.
              EXPECT_EQ (p.midiControl->hostedSlotBypassBindings[1][3].size(), 1u);
              EXPECT_EQ (p.midiControl->hostedSlotBypassBindings[1][3][0].number, 2);
          } },
        { "modifiers", R"({"midiModifiers":[{"sourceType":"PC","sourceChannel":0,"sourceNumber":500,"targetType":"cc","targetChannel":99},"x",{}]})", [] (Proc& p) {
              const std::lock_guard<std::mutex> lock (p.midiBindingsMutex);
              // The text "x" is dropped but the empty object is kept, with note as its source
              // type. This differs from bindings, where an object without a type is dropped.
              ASSERT_EQ (p.midiControl->modifiers.size(), 2u);
              EXPECT_EQ (p.midiControl->modifiers[0].sourceType, Proc::ModifierProgram);
              EXPECT_EQ (p.midiControl->modifiers[0].sourceChannel, 1);
              EXPECT_EQ (p.midiControl->modifiers[0].sourceNumber, 127);
              EXPECT_EQ (p.midiControl->modifiers[0].targetType, Proc::ModifierCc);
              EXPECT_EQ (p.midiControl->modifiers[0].targetChannel, 16);
              EXPECT_EQ (p.midiControl->modifiers[1].sourceType, Proc::ModifierNote);
              // Called with midiBindingsMutex held. std::mutex is not recursive, so this function
              // must not lock it itself. The snapshot has to hold the loaded modifiers already,
              // not only after a later edit.
              EXPECT_EQ (p.getMidiModifiersSnapshot()->size(), 2u);
          } },
        { "channel overrides", R"({"midiInputChannelOverrides":[{"deviceId":"a","channel":0},{"deviceId":"b","channel":20},{"deviceId":"","channel":3},{"deviceId":"b","channel":4}]})", [] (Proc& p) {
              const std::lock_guard<std::mutex> lock (p.midiBindingsMutex);
              // One of four entries remains: channel 0 for "a" and the empty device id give no
              // override, and of the two entries for "b" the later one, channel 4, wins.
              EXPECT_EQ (p.midiInputChannelOverrides.size(), 1u);
              EXPECT_EQ (p.midiInputChannelOverrides.at ("b"), 4);
          } },
        { "output devices default", R"({})", [] (Proc& p) {
              const std::lock_guard<std::mutex> lock (p.midiBindingsMutex);
              // With no stored devices the last device is "host", and the list of enabled outputs
              // is filled from it, so the list does not start out empty.
              EXPECT_EQ (p.lastMidiDeviceId, "host");
              ASSERT_EQ (p.enabledMidiOutputIds.size(), 1u);
              EXPECT_EQ (p.enabledMidiOutputIds.count ("host"), 1u);
          } },
        { "output devices fall back to the last device", R"({"midiLastDevice":"pads","midiOutputDevices":["",""],
                                                              "midiOutputPairOverrides":[{"inputId":"i","outputId":"o1"},{"inputId":"i","outputId":"o2"},{"inputId":"j"}]})", [] (Proc& p) {
              const std::lock_guard<std::mutex> lock (p.midiBindingsMutex);
              // Both stored ids are empty and dropped. That leaves no output, so the last device
              // "pads" is enabled instead.
              ASSERT_EQ (p.enabledMidiOutputIds.size(), 1u);
              EXPECT_EQ (p.enabledMidiOutputIds.count ("pads"), 1u);
              ASSERT_EQ (p.midiOutputPairOverrides.size(), 1u);
              // Overrides are keyed by input id, so the second entry for "i" replaces the first.
              // The entry for "j" names no output and is dropped.
              EXPECT_EQ (p.midiOutputPairOverrides.at ("i"), "o2");
          } },
        { "split tables", R"({"midiSplitDevices":["k1",""],"midiSplitCurves":[{"deviceId":"k1","curveX":[0.2,0.4]}],
                              "midiSplitCurveEnabled":[{"deviceId":"k1"}],"midiSplitOutputChannels":[{"deviceId":"k1","pianoChannel":40}]})", [] (Proc& p) {
              const std::lock_guard<std::mutex> lock (p.midiBindingsMutex);
              // Also called with the lock held, so it must not lock midiBindingsMutex itself.
              EXPECT_TRUE (p.isMidiSplitDeviceRoutingEnabled());
              EXPECT_EQ (p.midiSplitDeviceIds.size(), 1u);
              const auto& c = p.midiSplitCurves.at ("k1");
              EXPECT_FLOAT_EQ (c.curveX[0], 0.2f);
              EXPECT_FLOAT_EQ (c.curveX[1], 0.4f);
              // Points the file leaves out fall on a straight line, index / 3: the two stored
              // values are kept, the third becomes 2/3 and the fourth 1. With no curveY at all,
              // its second point is 1/3.
              EXPECT_FLOAT_EQ (c.curveX[2], 2.0f / 3.0f);
              EXPECT_FLOAT_EQ (c.curveX[3], 1.0f);
              EXPECT_FLOAT_EQ (c.curveY[1], 1.0f / 3.0f);
              // An entry that names a device but gives no "enabled" counts as on.
              EXPECT_TRUE (p.midiSplitCurveEnabled.at ("k1").enabled);
              EXPECT_EQ (p.midiSplitOutputChannels.at ("k1").pianoChannel, 16);
              EXPECT_EQ (p.midiSplitOutputChannels.at ("k1").bassChannel, 1);
          } },
        { "eq bands", R"({"monitorEqBands":[{"freq":0,"q":-1,"gain":30},{"freq":250.5,"gain":-3,"q":2,"enabled":true},{},{},{"freq":999},{}]})", [] (Proc& p) {
              EXPECT_TRUE (p.monitorEqBandsFromFile.load());
              // A frequency of 0 is not held at a lower limit but replaced by 100, the value an
              // empty band object also gets. The gain of 30 is held at 24.
              EXPECT_FLOAT_EQ (p.monitorEqBands[0].freq.load(), 100.0f);
              EXPECT_FLOAT_EQ (p.monitorEqBands[0].q.load(), 4.0f);
              EXPECT_FLOAT_EQ (p.monitorEqBands[0].gainDb.load(), 24.0f); // held to the band's range
              EXPECT_FALSE (p.monitorEqBands[0].enabled.load());
              EXPECT_FLOAT_EQ (p.monitorEqBands[1].freq.load(), 250.5f);
              EXPECT_TRUE (p.monitorEqBands[1].enabled.load());
              // The loaded gain must also reach the snapshots, not just the band's own value. The
              // file lists six bands, and the two beyond the four in use are ignored.
              EXPECT_FLOAT_EQ (p.monitorEqBandSnapshots[1].gainDb[1], -3.0f);
              EXPECT_FLOAT_EQ (p.monitorEqBands[3].freq.load(), 100.0f);
          } },
        { "eq bands missing", R"({})", [] (Proc& p) { EXPECT_FALSE (p.monitorEqBandsFromFile.load()); } },
        { "sections only non-objects", R"({"arrangementSections":[1,"x",null]})", [] (Proc& p) {
              // A list with no usable entry counts as missing and gives the nine default sections.
              EXPECT_EQ (p.getArrangement().getSections().size(), 9u);
          } },
        { "sections read", R"({"arrangementSections":[{"name":"A","type":"pre-chorus","lengthBars":2},{"type":"odd","enabled":false}]})", [] (Proc& p) {
              const auto s = p.getArrangement().getSections();
              ASSERT_EQ (s.size(), 2u);
              EXPECT_EQ (s[0].name, "A");
              EXPECT_EQ (s[0].type, ArrangementSectionType::preChorus);
              EXPECT_EQ (s[0].lengthBars, 2);
              // An unknown type name does not drop the section; it becomes a custom one.
              EXPECT_EQ (s[1].type, ArrangementSectionType::custom);
              EXPECT_FALSE (s[1].enabled);
          } },
        { "live switches", R"({"liveMonitorEnabled":1,"studioBridgeEnabled":"yes","rawInputMonitorEnabled":true,"arrangementFillQuantized":false})", [] (Proc& p) {
              // The number 1, the text "yes" and true all switch a setting on.
              EXPECT_TRUE (p.isLiveMonitorEnabled());
              EXPECT_TRUE (p.isStudioBridgeEnabled());
              EXPECT_TRUE (p.isRawInputMonitorEnabled());
              EXPECT_FALSE (p.getArrangement().fillQuantized.load());
              // The bridge is only switched on when the processor is prepared.
              EXPECT_FALSE (p.getBridgePublisher()->isEnabled());
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        qtest::ScopedTempEnvironment env;
        // The file has to exist before makeProcessor, because the constructor does the loading. A
        // new environment for each case keeps one case's saved file from reaching the next.
        stest::writeText (stest::settingsFile (env), c.json);
        auto h = stest::makeProcessor (env);
        c.check (h->processor());
        // A good read is written back in the current form.
        EXPECT_EQ (propertyNames (stest::readJson (stest::settingsFile (env))), stest::writerKeyOrder());
    }
}

TEST (SettingsLoad, LegacyBindingIsWrittenUnderTheNewKey)
{
    qtest::ScopedTempEnvironment env;
    stest::writeText (stest::settingsFile (env), R"({"midiStartType":"cc","midiStartChannel":2,"midiStartNumber":64})");
    auto h = stest::makeProcessor (env);
    const auto json = stest::readJson (stest::settingsFile (env));
    // The constructor's own save has already moved the binding into the list form, so no setter is
    // needed before reading the file.
    ASSERT_EQ (json["midiStartBindings"].size(), 1);
    EXPECT_EQ (json["midiStartBindings"][0]["type"].toString(), "cc");
    EXPECT_EQ ((int) json["midiStartBindings"][0]["channel"], 2);
    EXPECT_EQ ((int) json["midiStartBindings"][0]["number"], 64);
    // The old key must be gone. If it stayed, a user who later emptied the list would get the old
    // binding back at the next start, since an empty list lets the old keys through.
    EXPECT_FALSE (json.getDynamicObject()->hasProperty ("midiStartType"));
}

TEST (SettingsLoad, StudioBridgeIsHandedToThePublisherWhenPrepared)
{
    qtest::ScopedTempEnvironment env;
    stest::writeText (stest::settingsFile (env), R"({"studioBridgeEnabled":true})");
    auto h = stest::makeProcessor (env);
    // The setting is loaded but the publisher is still off; prepare() is what passes it on, so
    // opening a processor alone does not start publishing.
    EXPECT_FALSE (h->processor().getBridgePublisher()->isEnabled());
    h->prepare (48000.0, 256);
    EXPECT_TRUE (h->processor().getBridgePublisher()->isEnabled());
    h->processor().releaseResources();
}

//==================================================================================================
// Size limit and files that cannot be used.

namespace
{
// Needs totalBytes of at least 18, the length of the object without blanks, as the padding is
// unsigned. For 2097152 bytes it is 17 bytes of head, 2097134 blanks and the closing brace. JSON
// ignores the blanks, so the content is valid at any such size.
juce::MemoryBlock paddedObject (size_t totalBytes)
{
    // {"nickname":"Big"} with blanks before the closing brace, exactly totalBytes long.
    const juce::String head = R"({"nickname":"Big")";
    juce::MemoryBlock m;
    m.append (head.toRawUTF8(), (size_t) head.length());
    const size_t pad = totalBytes - (size_t) head.length() - 1;
    juce::MemoryBlock blanks (pad, false);
    memset (blanks.getData(), ' ', pad);
    m.append (blanks.getData(), pad);
    m.append ("}", 1);
    return m;
}

// Finds the copies by pattern because the part after "unreadable-" is not known to the test.
juce::Array<juce::File> preservedCopies (const qtest::ScopedTempEnvironment& env)
{
    return stest::settingsFolder (env).findChildFiles (juce::File::findFiles, false, "client_identity.unreadable-*.json");
}
} // namespace

TEST (SettingsLoad, TheSizeLimitIsTwoMebibytes)
{
    {
        qtest::ScopedTempEnvironment env;
        // Exactly 2 * 1024 * 1024 bytes is still read. One byte more, in the block below, is
        // refused although the JSON is just as valid.
        stest::writeBytes (stest::settingsFile (env), paddedObject (2097152));
        auto h = stest::makeProcessor (env);
        EXPECT_EQ (h->processor().getNickname(), "Big");
    }
    {
        qtest::ScopedTempEnvironment env;
        const auto content = paddedObject (2097153);
        stest::writeBytes (stest::settingsFile (env), content);
        auto h = stest::makeProcessor (env);
        EXPECT_TRUE (h->processor().getNickname().startsWith ("Player-"));
        const auto trace = stest::logMessages (stest::identityLog (env));
        EXPECT_TRUE (trace.contains (" identity too large, skipping"));
        // The save that normally follows loading is skipped, so defaults do not overwrite the
        // user's file at that point.
        EXPECT_EQ (trace[trace.size() - 1], " identity save skipped due to parse failure");
        const auto copies = preservedCopies (env);
        ASSERT_EQ (copies.size(), 1);
        EXPECT_TRUE (stest::readBytes (copies[0]) == content);
    }
}

TEST (SettingsLoad, UnusableFilesGiveDefaultsAndArePreserved)
{
    struct BadFile
    {
        const char* name;
        // A function, so each block is built only when its case runs.
        std::function<juce::MemoryBlock()> content;
        const char* traceLine;
    };

    const std::vector<BadFile> cases {
        { "three megabytes", [] { return paddedObject (3 * 1024 * 1024); }, " identity too large, skipping" },
        { "json array", [] { return juce::MemoryBlock ("[1,2,3]", 7); }, " identity parse failed" },
        { "scalar", [] { return juce::MemoryBlock ("42", 2); }, " identity parse failed" },
        { "typo", [] { const char t[] = R"({"nickname" "Ann"})"; return juce::MemoryBlock (t, sizeof (t) - 1); }, " identity parse failed" },
        { "binary garbage", [] {
              juce::MemoryBlock m (4096, false);
              // The fixed seed gives the same bytes on every run, so a failure can be repeated.
              juce::Random r (7);
              for (size_t i = 0; i < m.getSize(); ++i)
                  m[i] = (char) r.nextInt (256);
              m[0] = (char) 0xFF; m[1] = (char) 0xFE; // also claims to be UTF-16
              return m; }, " identity parse failed" },
        { "deep nesting", [] {
              // Filled in one go: a byte at a time is a copy per byte under AddressSanitizer.
              juce::MemoryBlock m (200000);
              // 200000 open brackets must end in an ordinary parse failure and not exhaust the
              // stack of a parser that calls itself for each level.
              m.fillWith ((juce::uint8) '[');
              return m; }, " identity parse failed" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        qtest::ScopedTempEnvironment env;
        const auto original = c.content();
        stest::writeBytes (stest::settingsFile (env), original);

        auto h = stest::makeProcessor (env);
        auto& p = h->processor();
        EXPECT_TRUE (p.getNickname().startsWith ("Player-"));
        EXPECT_EQ (p.getMixerStripCount(), 3);

        // Taken before the renames below, so the last line is still the one about the skipped
        // save.
        const auto trace = stest::logMessages (stest::identityLog (env));
        EXPECT_TRUE (trace.contains (c.traceLine)) << trace.joinIntoString ("|");
        EXPECT_EQ (trace[trace.size() - 1], " identity save skipped due to parse failure");

        // The unusable file was copied aside before anything could replace it, and the log says where.
        const auto copies = preservedCopies (env);
        // Exactly one: the constructor's later save must not make another copy.
        ASSERT_EQ (copies.size(), 1);
        EXPECT_TRUE (stest::readBytes (copies[0]) == original);
        EXPECT_TRUE (trace.contains (" identity unreadable file kept as " + copies[0].getFullPathName()));

        // The constructor's drum selection step saves once: the original went to the backup, the file now
        // holds the defaults in their current form.
        EXPECT_TRUE (stest::readBytes (stest::backupFile (env)) == original);
        EXPECT_TRUE (stest::readJson (stest::settingsFile (env)).isObject());

        // Two saves later the backup holds defaults too, but the copy is still the user's text.
        p.setNickname ("Ann");
        // This save moves the defaults into the backup in place of the original, so from here on
        // the original text survives only in the preserved copy.
        EXPECT_FALSE (stest::readBytes (stest::backupFile (env)) == original);
        p.setNickname ("Bob");
        EXPECT_FALSE (stest::readBytes (stest::backupFile (env)) == original);
        EXPECT_TRUE (stest::readBytes (copies[0]) == original);
        EXPECT_EQ (stest::readJson (stest::settingsFile (env))["nickname"].toString(), "Bob");
    }
}

TEST (SettingsLoad, AFolderInTheFilesPlaceStaysAndNothingIsLeftBehind)
{
    qtest::ScopedTempEnvironment env;
    const auto folder = stest::settingsFile (env);
    // A folder now stands at the settings path, so the file can be neither read nor replaced.
    ASSERT_TRUE (folder.createDirectory());
    ASSERT_TRUE (folder.getChildFile ("keep.txt").replaceWithText ("x"));

    auto h = stest::makeProcessor (env);
    auto& p = h->processor();
    EXPECT_TRUE (p.getNickname().startsWith ("Player-"));
    p.setNickname ("Ann");

    EXPECT_TRUE (folder.isDirectory());
    EXPECT_EQ (qtest::readFile (folder.getChildFile ("keep.txt")), "x");
    // Neither the constructor nor the rename may leave a temporary file, a backup or a preserved
    // copy beside the folder.
    EXPECT_EQ (stest::fileNames (stest::settingsFolder (env)), juce::StringArray ("client_identity.json"));
}

TEST (SettingsLoad, ASecondInstanceReadsWhatTheFirstSaved)
{
    qtest::ScopedTempEnvironment env;
    auto a = stest::makeProcessor (env);
    a->processor().setNickname ("First");
    // The first processor is still alive here, so the name must reach the disk in setNickname
    // itself and not wait for the destructor.
    auto b = stest::makeProcessor (env);
    EXPECT_EQ (b->processor().getNickname(), "First");
    EXPECT_EQ (b->processor().getClientId(), a->processor().getClientId());
}
