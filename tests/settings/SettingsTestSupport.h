/*
 * Builds the paths, file contents and expected key list that settings tests work with, all rooted
 * in a temporary environment passed in by the test. The path helpers only compute names. The write
 * helpers create the parent folder first, while the read helpers turn a file into bytes, JSON, log
 * messages or a sorted name list. A test prepares files under the environment before it creates
 * the processor from that same environment, then reads back what was left on disk.
 */
#pragma once

#include "net/StudioBridgePublisher.h"
#include "support/ProcessorHarness.h"

#include <gtest/gtest.h>

#include <memory>

namespace stest
{
// Where a new settings file goes: the per-user folder (never inside the plug-in's own folder).
inline juce::File settingsFolder (const qtest::ScopedTempEnvironment& env)
{
    return env.config.getChildFile ("Quillmere");
}

// Computing the path does not touch the disk, so the result may name a file that does not exist
// yet.
inline juce::File settingsFile (const qtest::ScopedTempEnvironment& env)
{
    return settingsFolder (env).getChildFile ("client_identity.json");
}

// The backup lies in the same folder as the settings file, so creating that folder once serves
// both.
inline juce::File backupFile (const qtest::ScopedTempEnvironment& env)
{
    return settingsFolder (env).getChildFile ("client_identity.bak.json");
}

inline juce::File identityLog (const qtest::ScopedTempEnvironment& env)
{
    // The log path comes from the environment's application data helper, not from the settings
    // folder above.
    return env.appDataFile ("quillmere_identity.log");
}

inline void writeBytes (const juce::File& f, const juce::MemoryBlock& bytes)
{
    // A failed ASSERT leaves this helper only; the calling test carries on, so later checks there
    // may fail as a consequence.
    ASSERT_TRUE (f.getParentDirectory().createDirectory());
    ASSERT_TRUE (f.replaceWithData (bytes.getData(), bytes.getSize()));
}

inline void writeText (const juce::File& f, const juce::String& text)
{
    ASSERT_TRUE (f.getParentDirectory().createDirectory());
    // The flags ask for UTF-8 without a byte order mark, and the null line ending keeps the line
    // breaks of the text as they are.
    ASSERT_TRUE (f.replaceWithText (text, false, false, nullptr));
}

inline juce::MemoryBlock readBytes (const juce::File& f)
{
    juce::MemoryBlock m;
    // The load result is ignored: a missing file gives an empty block, the same as an empty file.
    f.loadFileAsData (m);
    return m;
}

inline juce::var readJson (const juce::File& f)
{
    // Text that is not valid JSON gives a void var instead of a failure, so callers have to check
    // the value's type.
    return juce::JSON::parse (f.loadFileAsString());
}

// The messages of a trace log, without their time stamps ("17 Dec 2026 1:07:03am" then the message).
inline juce::StringArray logMessages (const juce::File& file)
{
    juce::StringArray out;
    auto lines = juce::StringArray::fromTokens (qtest::readFile (file), "\n", "");
    for (auto line : lines)
    {
        if (line.isEmpty())
            continue;
        // Splitting at the line feed leaves the carriage return on the line, which proves that the
        // log uses CR LF endings.
        EXPECT_TRUE (line.endsWith ("\r")) << line;
        line = line.trimCharactersAtEnd ("\r");
        const auto words = juce::StringArray::fromTokens (line, " ", "");
        EXPECT_GE (words.size(), 5) << line;
        EXPECT_TRUE (words[3].endsWith ("am") || words[3].endsWith ("pm")) << line;
        // Words 0 to 2 are the date and word 3 is the time. Cutting after the time keeps the space
        // before the message, so expected texts must start with it.
        out.add (line.fromFirstOccurrenceOf (words[3], false, false));
    }
    return out;
}

// Names of the files in a folder (hidden ones included), sorted.
inline juce::StringArray fileNames (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles, false))
        names.add (f.getFileName());
    // The first pass skips hidden entries; this one adds names starting with a dot, without
    // listing a name twice.
    for (const auto& f : folder.findChildFiles (juce::File::findFilesAndDirectories, false, ".*"))
        names.addIfNotAlreadyThere (f.getFileName());
    names.sort (false);
    return names;
}

// A processor in the given environment, as the plug-in creates it.
inline std::unique_ptr<qtest::ProcessorHarness> makeProcessor (qtest::ScopedTempEnvironment& env, const juce::String& commandLine = {})
{
    // The processor receives the address of the environment, so declare the environment first in a
    // test and let it outlive the processor.
    return std::make_unique<qtest::ProcessorHarness> (commandLine, &env);
}

// Every key of the settings file in the order the writer writes them.
inline const juce::StringArray& writerKeyOrder()
{
    // The order is part of the data: a new key belongs at the position where the writer emits it,
    // not at the end.
    static const juce::StringArray keys {
        "clientId", "nickname", "preferredSessionId", "preferredServerUrl", "clickEnabled", "clickVolume",
        "cyclicPresetId", "arrangementFillQuantized", "arrangementFillTriggerAtBeatFive", "midiLastDevice",
        "midiStartBindings", "midiStopBindings", "midiClickVolumeBindings", "midiClickToggleBindings",
        "midiRemoteDuringRecordBindings", "midiDemoBindings", "midiTapTempoBindings", "midiDrumEnableBindings",
        "midiDrumStylePrevBindings", "midiDrumStyleNextBindings", "midiDrumGroovePrevBindings",
        "midiDrumGrooveNextBindings", "midiDrumPatternPrevBindings", "midiDrumPatternNextBindings",
        "midiArrangementIntroBindings", "midiArrangementVerseBindings", "midiArrangementPreChorusBindings",
        "midiArrangementChorusBindings", "midiArrangementBridgeBindings", "midiArrangementFillBindings",
        "midiArrangementMainBindings", "midiArrangementOutroBindings", "midiArrangementEndingBindings",
        "midiSplitToggleBindings", "midiBeatsPerBarBindings", "midiRecordBarsBindings", "midiPlayLoopsBindings",
        "midiBpmBindings", "midiCountInBeatsBindings", "midiModifiers", "midiStripModDepthBindings",
        "midiStripMonitorLevelBindings", "midiHostedSlotBypassBindings", "midiOutputDevices",
        "midiOutputPairOverrides", "midiInputChannelOverrides", "midiSplitDevices", "midiSplitCurves",
        "midiSplitCurveEnabled", "midiSplitOutputChannels", "drumEnabled", "drumStyle", "drumGroove",
        "drumPattern", "midiSplitPoint", "midiSplitPianoTranspose", "midiSplitBassTranspose",
        "midiSplitInputChannel", "midiSplitPianoChannel", "midiSplitBassChannel", "liveMonitorEnabled",
        "studioBridgeEnabled", "liveMonitorChunkMs", "loopSyncOffsetMs", "displaySyncDelayMs",
        "outputSyncDelayMs", "inputGain", "rawInputMonitorEnabled", "monitorEqEnabled", "monitorEqInputChannel",
        "monitorEqRangeLowHz", "monitorEqRangeHighHz", "monitorEqMaxBoostDb", "monitorEqMaxCutDb",
        "monitorEqStrength", "monitorEqBands", "mixerStrips", "arrangementSections"
    };
    return keys;
}
} // namespace stest
