/*
 * Checks how a processor's settings travel to and from its JSON settings file: what is stored,
 * what is clamped, when a write happens and what survives a failure. Most tests create a temporary
 * environment, optionally seed the settings file, build a processor that loads it, then change
 * state and read the file back through the stest helpers. Order matters throughout, because
 * starting a processor already writes the file and can replace what a test wants to compare. Later
 * tests move saves to another thread, to a size-limited child process, or read a file while a
 * thread keeps replacing it.
 */
#include "settings/SettingsTestSupport.h"
#include "midi/MidiControlState.h"
#include "support/MidiBindingBuilder.h"

#include "settings/SettingsFileIO.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <functional>
#include <thread>
#include <unistd.h>

using Proc = OstinaroProcessor;

namespace
{
// The file as one line with the elements of the hash-container keys sorted: their order is unspecified.
juce::String canonical (const juce::File& file)
{
    auto json = stest::readJson (file);
    auto* root = json.getDynamicObject();
    // Anything but a JSON object at the top level gives an empty string.
    if (root == nullptr)
        return {};
    for (const char* key : { "midiOutputDevices", "midiOutputPairOverrides", "midiInputChannelOverrides", "midiSplitDevices",
                             "midiSplitCurves", "midiSplitCurveEnabled", "midiSplitOutputChannels" })
    {
        // Elements are turned into one-line texts because texts have an order to sort by, while
        // objects and pairs do not. They are parsed back afterwards, so the result is again JSON
        // and not a list of strings.
        juce::StringArray texts;
        if (auto* array = root->getProperty (key).getArray())
            for (const auto& element : *array)
                texts.add (juce::JSON::toString (element, true));
        texts.sort (false);
        juce::Array<juce::var> sorted;
        for (const auto& t : texts)
            sorted.add (juce::JSON::parse (t));
        // A key that is missing or holds no array is set to an empty array here, so the canonical
        // text does not tell "absent" from "empty". Arrays outside the key list keep their order,
        // which therefore still counts in a comparison.
        root->setProperty (key, sorted);
    }
    return juce::JSON::toString (json, true);
}

// Checks CR LF pairing from both sides: an LF needs a CR before it, and a CR needs an LF after it.
// The size check comes first because the byte access relies on it; when it fails, it leaves this
// function but not the calling test.
void expectCrLfWithoutByteOrderMark (const juce::MemoryBlock& bytes)
{
    ASSERT_GT (bytes.getSize(), 2u);
    const auto* b = static_cast<const unsigned char*> (bytes.getData());
    // A UTF-8 byte order mark would put 0xEF here, so an opening brace as the very first byte
    // rules it out.
    EXPECT_EQ (b[0], '{');
    int lineEnds = 0;
    for (size_t i = 0; i < bytes.getSize(); ++i)
    {
        if (b[i] == '\n')
        {
            ++lineEnds;
            EXPECT_TRUE (i > 0 && b[i - 1] == '\r') << "bare LF at " << i;
        }
        if (b[i] == '\r')
            EXPECT_TRUE (i + 1 < bytes.getSize() && b[i + 1] == '\n') << "bare CR at " << i;
    }
    // Without a minimum, a file written on a single line would pass the loop above with nothing
    // checked.
    EXPECT_GT (lineEnds, 50);
}

using qtest::makeBinding;

// The ids are deliberately out of order, and the later strips leave out most keys, so loading has
// to keep array order and fill in the rest. The last name contains escaped quotes, which must come
// back unescaped.
const char* const roundTripSeed = R"({
  "drumEnabled": true, "drumStyle": 3, "drumGroove": 1, "drumPattern": 7,
  "mixerStrips": [
    {"id": 11, "name": "Vox", "inputEnabled": true, "inputMono": true, "inputSelect": 1, "sendLive": true,
     "sendLoop": false, "monitorLevel": 0.3, "liveWhilePlaying": true, "modEnabled": true, "modDepth": 0.45,
     "modReleaseMs": 120, "modFilterHz": 55, "modPhaseMs": -30, "midiChannelMask": 4660},
    {"id": 4, "name": "Bass"}, {"id": 12}, {"id": 2, "sendLoop": true}, {"id": 42, "name": "Keys \"88\""}
  ]
})";
} // namespace

// Fills one processor with values, saves, and lets a second one load the result. The two files are
// compared as a whole in canonical form, then selected values are compared in memory, which also
// catches a value that is written but not read back.
TEST (SettingsSave, RoundTripKeepsEverySetting)
{
    // Declared before the processors, so it is destroyed after them; their folder has to outlive
    // them.
    qtest::ScopedTempEnvironment env;
    // Must come before makeProcessor, since the file is loaded while the processor is being set
    // up: the strip count is checked right after it.
    stest::writeText (stest::settingsFile (env), roundTripSeed);

    auto a = stest::makeProcessor (env);
    auto& p = a->processor();
    EXPECT_EQ (p.getMixerStripCount(), 5);
    // The next id follows the highest one in use, not the count or the last position: the ids are
    // 11, 4, 12, 2 and 42, so the result is 43.
    EXPECT_EQ (p.getNextMixerStripId(), 43);

    // Holds a two-byte and a three-byte UTF-8 character, so the name survives only if it is
    // written and read as UTF-8.
    p.setNickname (juce::String::fromUTF8 ("Zo\xc3\xab \xe2\x99\xab"));
    p.setPreferredSessionId ("room-7");
    p.setPreferredServerUrl ("https://127.0.0.1:4443");
    p.setClickEnabled (false);
    p.clickVolume.store (0.6f);
    p.getArrangement().fillQuantized.store (false);
    p.getArrangement().fillTriggerAtBeatFive.store (true);
    p.getArrangement().setSections ({ { "Opening", ArrangementSectionType::intro, 3, 2, true },
                                      { "Solo", ArrangementSectionType::custom, 16, 0, false } });
    {
        // The binding, device and split containers are plain, non-atomic data, so they are changed
        // under this mutex. The inner block releases it before the setters and the save run.
        const std::lock_guard<std::mutex> lock (p.midiBindingsMutex);
        p.midiControl->targetBindings[Proc::Start] = { makeBinding (Proc::MidiBindingNote, 2, 36, 0, "pads", "leds", 5, 3),
                                          makeBinding (Proc::MidiBindingCc, 16, 127, 2) };
        p.midiControl->targetBindings[Proc::ArrangementEnding] = { makeBinding (Proc::MidiBindingCc, 1, 0, 3, "", "out", 127, 127) };
        p.midiControl->targetBindings[Proc::CountInBeats] = { makeBinding (Proc::MidiBindingNote, 9, 60) };
        p.midiControl->stripModDepthBindings[7] = { makeBinding (Proc::MidiBindingCc, 3, 21, 1) };
        p.midiControl->stripMonitorLevelBindings[0] = { makeBinding (Proc::MidiBindingCc, 4, 22) };
        p.midiControl->hostedSlotBypassBindings[3][2] = { makeBinding (Proc::MidiBindingNote, 5, 23, 0, "x", "", 0, 1) };
        // The second modifier is default-constructed. It has to keep its place in the list, which
        // is why a size of 2 is expected after loading.
        p.midiControl->modifiers = { { Proc::ModifierProgram, 3, 10, Proc::ModifierCc, 4, 20 }, {} };
        p.lastMidiDeviceId = "pads";
        p.enabledMidiOutputIds = { "pads", "host", "leds" };
        p.midiOutputPairOverrides = { { "in1", "__none__" }, { "in2", "out2" } };
        p.midiInputChannelOverrides = { { "in1", 5 }, { "in3", 16 } };
        p.midiSplitDeviceIds = { "kbd", "kbd2" };
        Proc::MidiSplitCurve curve;
        curve.curveX = { 0.0f, 0.25f, 0.5f, 1.0f };
        curve.curveY = { 0.0f, 0.1f, 0.9f, 1.0f };
        p.midiSplitCurves["kbd"] = curve;
        // The on/off state lives in a map of its own, so a curve can be switched off without
        // losing its points.
        p.midiSplitCurveEnabled["kbd"].enabled = false;
        p.midiSplitOutputChannels["kbd"] = { 4, 5 };
    }
    // These values go straight into the atomics, past any setter, so nothing is clamped or saved
    // at this point.
    p.midiSplitPoint.store (48);
    p.midiSplitPianoTranspose.store (7);
    p.midiSplitBassTranspose.store (-24);
    p.midiSplitInputChannel.store (9);
    p.midiSplitPianoChannel.store (10);
    p.midiSplitBassChannel.store (11);
    p.setLiveMonitorEnabled (true);
    p.setStudioBridgeEnabled (true);
    // 280 is a multiple of 40, the step this setter snaps to, so it is stored as given.
    p.setLiveMonitorChunkMs (280);
    p.setLoopSyncOffsetMs (33);
    p.setDisplaySyncDelayMs (-150);
    p.setOutputSyncDelayMs (20);
    p.setInputGain (1.7f);
    p.setRawInputMonitorEnabled (true);
    p.monitorEqEnabled.store (true);
    p.monitorEqInputChannel.store (1);
    p.monitorEqRangeLowHz.store (60);
    p.monitorEqRangeHighHz.store (12000);
    p.monitorEqMaxBoostDb.store (6);
    p.monitorEqMaxCutDb.store (9);
    p.monitorEqStrength.store (0.35f);
    p.monitorEqBands[2].freq.store (1234.5f);
    p.monitorEqBands[2].gainDb.store (-7.25f);
    p.monitorEqBands[2].q.store (0.7f);
    p.monitorEqBands[2].enabled.store (true);
    const auto presets = p.getCyclic().getPresets();
    // Calling back() on an empty list is undefined, so the test has to stop here instead of
    // carrying on.
    ASSERT_FALSE (presets.empty());
    p.getCyclic().setPresetById (presets.back().id);

    // Brings everything into the file, including the values stored directly into atomics and
    // containers, which trigger no save themselves.
    ASSERT_TRUE (p.saveIdentity());
    const auto first = stest::readBytes (stest::settingsFile (env));
    expectCrLfWithoutByteOrderMark (first);
    // Has to be taken before the second processor exists, because that one rewrites the same file.
    const auto firstCanonical = canonical (stest::settingsFile (env));

    // A new instance loads the file and, at the end of loading, writes it again: the same settings.
    auto b = stest::makeProcessor (env);
    auto& q = b->processor();
    EXPECT_EQ (canonical (stest::settingsFile (env)), firstCanonical);
    // The rewrite at the end of loading turns the file it replaces into the backup, so the backup
    // carries the first save's settings too.
    EXPECT_EQ (canonical (stest::backupFile (env)), firstCanonical);

    EXPECT_EQ (q.getNickname(), p.getNickname());
    EXPECT_EQ (q.getClientId(), p.getClientId());
    EXPECT_EQ (q.getPreferredServerUrl(), "https://127.0.0.1:4443");
    // Exact comparison is intended: a float written as decimal text must come back as the same
    // float, not merely a close one.
    EXPECT_EQ (q.clickVolume.load(), 0.6f);
    EXPECT_EQ (q.getInputGain(), 1.7f);
    EXPECT_EQ (q.monitorEqStrength.load(), 0.35f);
    EXPECT_EQ (q.monitorEqBands[2].q.load(), 0.7f);
    EXPECT_EQ (q.mixerStrips[0].monitorLevel.load(), 0.3f);
    EXPECT_EQ (q.mixerStrips[0].modDepth.load(), 0.45f);
    EXPECT_EQ (q.mixerStrips[0].midiChannelMask.load(), 4660);
    // Index 4 is the fifth strip of the seed, whose id is 42: names and ids are looked up by
    // position here.
    EXPECT_EQ (q.getMixerStripName (4), "Keys \"88\"");
    EXPECT_EQ (q.getMixerStripId (4), 42);
    EXPECT_EQ (q.getCyclic().getSelectedPresetId(), presets.back().id);
    {
        const std::lock_guard<std::mutex> lock (q.midiBindingsMutex);
        // Guards the element access below; if it fails, the early return still releases the lock.
        ASSERT_EQ (q.midiControl->targetBindings[Proc::Start].size(), 2u);
        EXPECT_TRUE (Proc::bindingEquals (q.midiControl->targetBindings[Proc::Start][0], makeBinding (Proc::MidiBindingNote, 2, 36, 0, "pads", "leds", 5, 3)));
        EXPECT_EQ (q.midiControl->targetBindings[Proc::Start][0].ledColorOff, 3);
        EXPECT_EQ (q.midiSplitCurves.at ("kbd").curveY[1], 0.1f);
        EXPECT_EQ (q.midiControl->modifiers.size(), 2u);
    }
}

// Looks at the written JSON itself instead of reloading it, because reloading could hide a missing
// key or an out-of-range number behind defaults and clamping.
TEST (SettingsSave, WriterForms)
{
    qtest::ScopedTempEnvironment env;
    stest::writeText (stest::settingsFile (env), R"({"mixerStrips":[{}]})");
    auto h = stest::makeProcessor (env);
    auto& p = h->processor();
    {
        const std::lock_guard<std::mutex> lock (p.midiBindingsMutex);
        // Covers the edges of the two LED colours. A colour of -1 means the key is left out, 200
        // is stored as 127 and -5 as 0. A binding of type none is still written, so the list keeps
        // its three entries.
        p.midiControl->targetBindings[Proc::Demo] = { makeBinding (Proc::MidiBindingNote, 1, 1, 0, "", "", -1, 200),
                                         makeBinding (Proc::MidiBindingCc, 1, 2, 0, "", "", 4, -5),
                                         makeBinding (Proc::MidiBindingNone, 1, 3) };
    }
    ASSERT_TRUE (p.saveIdentity());
    const auto json = stest::readJson (stest::settingsFile (env));
    const auto demo = json["midiDemoBindings"];
    ASSERT_EQ (demo.size(), 3);
    auto* first = demo[0].getDynamicObject();
    // Asks the object whether the key exists, since reading an absent key through the var would
    // give an empty value that converts to 0 and looks like a real colour.
    EXPECT_FALSE (first->hasProperty ("ledColor"));
    EXPECT_FALSE (first->hasProperty ("deviceId"));
    EXPECT_FALSE (first->hasProperty ("targetDeviceId"));
    EXPECT_EQ ((int) demo[0]["ledColorOff"], 127);
    EXPECT_EQ ((int) demo[1]["ledColor"], 4);
    EXPECT_EQ ((int) demo[1]["ledColorOff"], 0);
    EXPECT_EQ (demo[2]["type"].toString(), "none");
    EXPECT_EQ (json["midiClickToggleBindings"].size(), 0);
    // The size alone proves little, as a missing value also reports size 0. Targets without
    // bindings must be written as real empty arrays.
    EXPECT_TRUE (json["midiClickToggleBindings"].isArray());
    EXPECT_EQ (json["mixerStrips"].size(), 1);
    // The strip binding lists have a fixed length of 8, independent of the single strip in this
    // file.
    EXPECT_EQ (json["midiStripModDepthBindings"].size(), 8);
    EXPECT_EQ (json["midiStripMonitorLevelBindings"].size(), 8);
}

TEST (SettingsSave, SecondSaveBacksUpTheFirstFileByteForByte)
{
    qtest::ScopedTempEnvironment env;
    auto h = stest::makeProcessor (env);
    // Setting up the processor has already saved once, so this is the first file. It must be read
    // before the setter below, which saves again and turns it into the backup.
    const auto first = stest::readBytes (stest::settingsFile (env));
    h->processor().setLoopSyncOffsetMs (250);
    // Compares raw bytes, not canonical text: the backup must be the old file itself, not the old
    // settings written anew.
    EXPECT_TRUE (stest::readBytes (stest::backupFile (env)) == first);
    EXPECT_EQ ((int) stest::readJson (stest::settingsFile (env))["loopSyncOffsetMs"], 250);
    expectCrLfWithoutByteOrderMark (stest::readBytes (stest::settingsFile (env)));
    // The list must match exactly, so a temporary file left behind by either save would fail here.
    EXPECT_EQ (stest::fileNames (stest::settingsFolder (env)), juce::StringArray ({ "client_identity.bak.json", "client_identity.json" }));
}

//==================================================================================================
// Setters: one table of value -> stored value, one of "the same value again writes nothing".

struct SetterCase
{
    const char* name;
    std::function<void (Proc&)> set;
    const char* key;
    // One double column serves whole numbers, floats and switches alike; a stored true reads back
    // as 1.
    double expected;
};

TEST (SettingsSave, SettersClampAndSave)
{
    // Chunk lengths go to the nearest multiple of 40 within 40 to 320, with a tie going down: 60
    // lies midway between 40 and 80 and gives 40, while 61 gives 80. Some cases set a valid value
    // first, so that the final one shows what the second call did: -5 after 5 stores 0, whereas
    // NaN or infinity after a gain of 2 leaves 2 in place instead of being clamped.
    const std::vector<SetterCase> cases {
        { "chunk 60", [] (Proc& p) { p.setLiveMonitorChunkMs (60); }, "liveMonitorChunkMs", 40 },
        { "chunk 61", [] (Proc& p) { p.setLiveMonitorChunkMs (61); }, "liveMonitorChunkMs", 80 },
        { "chunk 0", [] (Proc& p) { p.setLiveMonitorChunkMs (0); }, "liveMonitorChunkMs", 40 },
        { "chunk -9", [] (Proc& p) { p.setLiveMonitorChunkMs (-9); }, "liveMonitorChunkMs", 40 },
        { "chunk 1000", [] (Proc& p) { p.setLiveMonitorChunkMs (1000); }, "liveMonitorChunkMs", 320 },
        { "loop sync -5", [] (Proc& p) { p.setLoopSyncOffsetMs (5); p.setLoopSyncOffsetMs (-5); }, "loopSyncOffsetMs", 0 },
        { "loop sync 1500", [] (Proc& p) { p.setLoopSyncOffsetMs (1500); }, "loopSyncOffsetMs", 1000 },
        { "display -2500", [] (Proc& p) { p.setDisplaySyncDelayMs (-2500); }, "displaySyncDelayMs", -2000 },
        { "output -1", [] (Proc& p) { p.setOutputSyncDelayMs (7); p.setOutputSyncDelayMs (-1); }, "outputSyncDelayMs", 0 },
        { "gain -1", [] (Proc& p) { p.setInputGain (-1.0f); }, "inputGain", 0 },
        { "gain 5", [] (Proc& p) { p.setInputGain (5.0f); }, "inputGain", 4 },
        { "gain NaN", [] (Proc& p) { p.setInputGain (2.0f); p.setInputGain (std::nanf ("")); }, "inputGain", 2 },
        { "gain infinity", [] (Proc& p) { p.setInputGain (2.0f); p.setInputGain (INFINITY); }, "inputGain", 2 },
        { "live monitor", [] (Proc& p) { p.setLiveMonitorEnabled (true); }, "liveMonitorEnabled", 1 },
        { "raw monitor", [] (Proc& p) { p.setRawInputMonitorEnabled (true); }, "rawInputMonitorEnabled", 1 },
        { "bridge", [] (Proc& p) { p.setStudioBridgeEnabled (true); }, "studioBridgeEnabled", 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new environment for each case keeps one setter's stored value from reaching the next.
        qtest::ScopedTempEnvironment env;
        auto h = stest::makeProcessor (env);
        c.set (h->processor());
        // Can be read at once because a setter called on this thread saves before it returns.
        const auto v = stest::readJson (stest::settingsFile (env))[c.key];
        EXPECT_DOUBLE_EQ ((double) v, c.expected);
    }
}

TEST (SettingsSave, TheSameValueAgainWritesNothing)
{
    // The texts have outer spaces on purpose. A setter that trims must compare the trimmed form
    // with what it holds; comparing the raw argument would make the second call look like a
    // change.
    const std::vector<std::pair<const char*, std::function<void (Proc&)>>> setters {
        { "chunk", [] (Proc& p) { p.setLiveMonitorChunkMs (150); } }, // snaps to 160, the stored value
        { "loop sync", [] (Proc& p) { p.setLoopSyncOffsetMs (10); } },
        { "display", [] (Proc& p) { p.setDisplaySyncDelayMs (-10); } },
        { "output", [] (Proc& p) { p.setOutputSyncDelayMs (10); } },
        { "gain", [] (Proc& p) { p.setInputGain (0.5f); } },
        { "live", [] (Proc& p) { p.setLiveMonitorEnabled (true); } },
        { "raw", [] (Proc& p) { p.setRawInputMonitorEnabled (true); } },
        { "bridge", [] (Proc& p) { p.setStudioBridgeEnabled (true); } },
        { "nickname", [] (Proc& p) { p.setNickname ("  Ann "); } },
        { "session", [] (Proc& p) { p.setPreferredSessionId (" room "); } },
        { "server", [] (Proc& p) { p.setPreferredServerUrl (" http://127.0.0.1:3000 "); } },
    };

    for (const auto& [name, set] : setters)
    {
        SCOPED_TRACE (name);
        qtest::ScopedTempEnvironment env;
        auto h = stest::makeProcessor (env);
        set (h->processor());
        // With both files gone, any write by the second call shows up as a file that exists again.
        // The backup may not be there, so its result is not checked.
        ASSERT_TRUE (stest::settingsFile (env).deleteFile());
        stest::backupFile (env).deleteFile();
        set (h->processor());
        EXPECT_FALSE (stest::settingsFile (env).exists());
        EXPECT_FALSE (stest::backupFile (env).exists());
    }
}

TEST (SettingsSave, TheBridgeSwitchReachesThePublisher)
{
    qtest::ScopedTempEnvironment env;
    auto h = stest::makeProcessor (env);
    auto& p = h->processor();
    p.setStudioBridgeEnabled (true);
    // The publisher must follow the switch immediately, without waiting for the message loop; the
    // settings table above covers only the stored value.
    EXPECT_TRUE (p.getBridgePublisher()->isEnabled());
    p.setStudioBridgeEnabled (false);
    EXPECT_FALSE (p.getBridgePublisher()->isEnabled());
}

TEST (SettingsSave, WithoutABridgePublisherTheStatusSaysUnavailable)
{
    qtest::ScopedTempEnvironment env;
    struct WithoutBridge : OstinaroProcessor
    {
        // Runs after the base constructor has finished, so the processor is set up normally and
        // loses its publisher afterwards.
        WithoutBridge() { bridgePublisher.reset(); }
    };
    // This test constructs the processor directly instead of through makeProcessor, so it sets the
    // command line itself, before construction.
    OstinaroProcessor::setCommandLineForTesting ({});
    WithoutBridge p;
    EXPECT_EQ (p.getStudioBridgeStatusText(), "Bridge: unavailable");
    p.setStudioBridgeEnabled (true);
    EXPECT_EQ (p.getStudioBridgeStatusText(), "Bridge: unavailable");
    // Nothing is compared here: the calls only have to get through without a publisher to use.
    p.prepareToPlay (48000.0, 256);
    p.releaseResources();
}

// A save killed between writing its temporary file and the rename leaves ".client_identity.json.tmp-XXXXXX";
// the next start removes such leftovers, and only those.
TEST (SettingsSave, StaleTemporaryFilesOfOurOwnAreRemovedAtStartUp)
{
    qtest::ScopedTempEnvironment env;
    stest::writeText (stest::settingsFile (env), R"({"nickname":"Kept"})");
    const auto folder = stest::settingsFolder (env);
    const auto anHourAgo = juce::Time::getCurrentTime() - juce::RelativeTime::hours (1);
    struct Leftover
    {
        // "old" sets the file's time back by an hour, and "removed" is the outcome expected after
        // start-up.
        const char* name;
        bool old;
        bool removed;
    };
    // Removal needs all of these together: the leading dot, one of the two own file names, exactly
    // six characters after "tmp-", and enough age. The entries that stay each break one condition,
    // for instance "toolong1" with its eight characters.
    const Leftover leftovers[] = {
        { ".client_identity.json.tmp-a1B2c3", true, true },
        { ".client_identity.bak.json.tmp-Zz9Yy8", true, true },
        { ".client_identity.json.tmp-q1w2e3", false, false }, // may be another instance's save in progress
        { ".client_identity.json.tmp-toolong1", true, false },
        { ".other.json.tmp-a1B2c3", true, false },
        { "client_identity.json.tmp-a1B2c3", true, false },
    };
    for (const auto& l : leftovers)
    {
        const auto f = folder.getChildFile (l.name);
        stest::writeText (f, "{\"nickname\":\"half");
        // Must follow the write, which would otherwise set the time back to now.
        if (l.old)
            ASSERT_TRUE (f.setLastModificationTime (anHourAgo));
    }

    // The leftovers have to be in place by now, as the clean-up is part of start-up.
    auto h = stest::makeProcessor (env);
    EXPECT_EQ (h->processor().getNickname(), "Kept");
    for (const auto& l : leftovers)
        EXPECT_EQ (folder.getChildFile (l.name).exists(), ! l.removed) << l.name;
}

TEST (SettingsSave, GettersHoldTheirRanges)
{
    qtest::ScopedTempEnvironment env;
    auto h = stest::makeProcessor (env);
    auto& p = h->processor();
    // Stores past the setters, so the ranges seen here are enforced by the getters themselves. For
    // example, 141 lies just above 140, the middle between 120 and 160, and therefore reads as
    // 160.
    p.inputLevel.store (3.0f);
    EXPECT_FLOAT_EQ (p.getInputLevelLinear(), 1.0f);
    p.inputLevel.store (-1.0f);
    EXPECT_FLOAT_EQ (p.getInputLevelLinear(), 0.0f);
    p.liveMonitorChunkMs.store (141);
    EXPECT_EQ (p.getLiveMonitorChunkMs(), 160);
    p.inputGain.store (9.0f);
    EXPECT_FLOAT_EQ (p.getInputGain(), 4.0f);
    p.loopSyncOffsetMs.store (-4);
    EXPECT_EQ (p.getLoopSyncOffsetMs(), 0);
}

//==================================================================================================
// Threads: saves off the message thread are handed to it; a pending save is not lost on destruction.

TEST (SettingsSave, SavesOffTheMessageThreadRunOnTheMessageThread)
{
    qtest::ScopedTempEnvironment env;
    auto h = stest::makeProcessor (env);
    auto& p = h->processor();
    // Removes the file written at start-up, so that its reappearance marks the handed-over save.
    ASSERT_TRUE (stest::settingsFile (env).deleteFile());

    // Starts as true so that the false expected below can only come from saveIdentity. The join
    // makes the plain bool readable here without further synchronisation.
    bool written = true;
    std::thread ([&] { p.setLoopSyncOffsetMs (77); written = p.saveIdentity(); }).join();
    EXPECT_FALSE (written);
    // The message loop has not run since the thread ended, so the request is still waiting.
    EXPECT_FALSE (stest::settingsFile (env).exists());

    // Running the message loop lets the waiting save happen; the file must then hold the value set
    // on the other thread.
    ASSERT_TRUE (qtest::pumpUntil ([&] { return stest::settingsFile (env).existsAsFile(); }, 10000));
    EXPECT_EQ ((int) stest::readJson (stest::settingsFile (env))["loopSyncOffsetMs"], 77);
}

TEST (SettingsSave, APendingSaveIsWrittenWhenTheProcessorGoes)
{
    qtest::ScopedTempEnvironment env;
    auto h = stest::makeProcessor (env);
    auto& p = h->processor();
    ASSERT_TRUE (stest::settingsFile (env).deleteFile());
    std::thread ([&] { p.setDisplaySyncDelayMs (-321); }).join();
    EXPECT_FALSE (stest::settingsFile (env).exists());
    // No messages are pumped before this, so the destruction itself has to write the waiting save.
    h->destroyProcessor();
    EXPECT_EQ ((int) stest::readJson (stest::settingsFile (env))["displaySyncDelayMs"], -321);
}

//==================================================================================================
// A full disk: a child process saves under a file-size limit; the old file must survive whole.

TEST (SettingsSave, AFailedWriteLeavesThePreviousFileAndNoTemporaryFile)
{
    qtest::ScopedTempEnvironment env;
    {
        // Two changes produce two saves, so a backup exists as well. The block ends the processor
        // before the bytes are taken, so it cannot write again later.
        auto h = stest::makeProcessor (env);
        h->processor().setNickname ("Before");
        h->processor().setLoopSyncOffsetMs (5);
    }
    const auto before = stest::readBytes (stest::settingsFile (env));
    const auto backupBefore = stest::readBytes (stest::backupFile (env));
    // The limit below allows 1024 bytes; a file of more than 2048 makes sure that the save really
    // runs into it.
    ASSERT_GT (before.getSize(), 2048u);

    // The limit is set inside the shell and carried over by exec, so it binds the helper but not
    // the test process, which could not lift it again.
    auto runHelper = [&] (const juce::String& limit, const juce::String& name) {
        juce::String command;
        if (limit.isNotEmpty())
            command << "ulimit -f " << limit << "; ";
        command << "exec '" << QUILLMERE_SETTINGS_SAVE_HELPER << "' '" << env.plugin.getFullPathName() << "' '" << name << "'";
        juce::ChildProcess child;
        // EXPECT is used throughout because the lambda returns a value, and ASSERT works only in
        // functions returning void.
        EXPECT_TRUE (child.start (juce::StringArray { "/bin/sh", "-c", command }));
        // Reads to the end of the output before waiting; a child blocked on a full pipe would
        // never finish.
        const auto output = child.readAllProcessOutput();
        EXPECT_TRUE (child.waitForProcessToFinish (60000));
        EXPECT_EQ (child.getExitCode(), 0u) << output;
        return output;
    };

    // 2 blocks of 512 bytes: far less than the file needs.
    const auto limited = runHelper ("2", "After");
    EXPECT_TRUE (limited.contains ("saved=0")) << limited;
    EXPECT_TRUE (stest::readBytes (stest::settingsFile (env)) == before);
    // The backup has to be untouched too, so a save may not replace it before the new contents are
    // completely written.
    EXPECT_TRUE (stest::readBytes (stest::backupFile (env)) == backupBefore);
    EXPECT_EQ (stest::readJson (stest::settingsFile (env))["nickname"].toString(), "Before");
    EXPECT_EQ (stest::fileNames (stest::settingsFolder (env)), juce::StringArray ({ "client_identity.bak.json", "client_identity.json" }));

    // The same helper without the limit does save.
    const auto free = runHelper ({}, "After");
    // Shows that the failure above came from the limit and not from the helper or its arguments.
    EXPECT_TRUE (free.contains ("saved=1")) << free;
    EXPECT_EQ (stest::readJson (stest::settingsFile (env))["nickname"].toString(), "After");
}

TEST (SettingsSave, AFileReplacedWhileItIsReadIsReadWhole)
{
    // Another instance saving the same file (or the player still using the old shared one) replaces it by a
    // rename at any moment: a read gets the old file or the new one, never a piece of one.
    qtest::ScopedTempEnvironment env;
    const auto file = env.root.getChildFile ("client_identity.json");
    // The lengths differ widely, 16 and 5015 characters, so a read that takes its size from one
    // file and its contents from the other matches neither text.
    const juce::String texts[] = { R"({"nickname":"S"})", R"({"nickname":")" + juce::String::repeatedString ("L", 5000) + R"("})" };
    juce::File sources[2];
    for (int i = 0; i < 2; ++i)
    {
        sources[i] = env.root.getChildFile ("source-" + juce::String (i));
        ASSERT_TRUE (sources[i].replaceWithText (texts[i]));
    }
    // Starts with the long text, because the first replacement brings the short one.
    ASSERT_TRUE (sources[1].copyFileTo (file));

    constexpr int replacements = 4000;
    // The writer counts up while the reader uses the value as its stop condition, so it must be
    // atomic.
    std::atomic<int> done { 0 };
    std::thread writer ([&]
    {
        const auto temporary = env.root.getChildFile ("next").getFullPathName();
        for (int i = 0; i < replacements; ++i, ++done)
        {
            ::unlink (temporary.toRawUTF8());
            // A hard link gives the source a second name, and the rename then swaps in a file that
            // is already complete, while the source stays available. Alternating the sources
            // matters as well: a rename between two links to the same file does nothing and leaves
            // both names.
            if (::link (sources[i % 2].getFullPathName().toRawUTF8(), temporary.toRawUTF8()) != 0
                || ::rename (temporary.toRawUTF8(), file.getFullPathName().toRawUTF8()) != 0)
                break;
        }
        // Also reached after an early break, so that the reading loop still ends.
        done = replacements;
    });

    int reads = 0, failed = 0;
    juce::StringArray torn;
    while (done.load() < replacements)
    {
        juce::MemoryBlock data;
        ++reads;
        // Failed reads are counted apart from torn ones, since a replacement must not make a read
        // fail either. At most three torn lengths are kept to keep the message short.
        if (! SettingsFileIO::readAtMost (file, OstinaroProcessor::maxIdentityFileBytes, data))
            ++failed;
        else if (const auto text = data.toString(); text != texts[0] && text != texts[1] && torn.size() < 3)
            torn.add (juce::String (text.length()) + " characters");
    }
    // Must happen before the thread object goes out of scope, because destroying a joinable
    // std::thread ends the program.
    writer.join();
    EXPECT_EQ (failed, 0) << reads << " reads";
    EXPECT_TRUE (torn.isEmpty()) << reads << " reads, torn: " << torn.joinIntoString (", ");
}
