#pragma once

// The VST3 test plug-ins built in tests/rack/plugins, found and created the way the rack does.
#include "engine/OstinaroProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <gtest/gtest.h>

#include <map>

namespace qtest
{
// The bundle folder of a plug-in library ("<bundle>/Contents/x86_64-linux/<name>.so").
inline juce::File bundleOf (const char* library)
{
    return juce::File (library).getParentDirectory().getParentDirectory().getParentDirectory();
}

inline juce::File gainBundle() { return bundleOf (QS_TEST_GAIN_SO); }
inline juce::File drumsBundle() { return bundleOf (QS_TEST_DRUMS_SO); }
inline juce::File brokenBundle() { return juce::File (QS_BROKEN_BUNDLE); }
#ifdef QS_TEST_TRANSPOSE_SO
inline juce::File transposeBundle() { return bundleOf (QS_TEST_TRANSPOSE_SO); }
#endif
#ifdef QS_TEST_ECHO_SO
inline juce::File echoBundle() { return bundleOf (QS_TEST_ECHO_SO); }
#endif

// The description a scan of the bundle gives (scanned once per bundle).
inline juce::PluginDescription describe (const juce::File& bundle)
{
    static std::map<juce::String, juce::PluginDescription> scanned;
    const auto key = bundle.getFullPathName();
    if (auto it = scanned.find (key); it != scanned.end())
        return it->second;
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, key);
    EXPECT_EQ (found.size(), 1) << key;
    return scanned[key] = found.isEmpty() ? juce::PluginDescription() : *found[0];
}

// A description of a plug-in that is not on this machine.
inline juce::PluginDescription missingPlugin()
{
    auto d = describe (gainBundle());
    d.name = "QsGone";
    d.fileOrIdentifier = gainBundle().getSiblingFile ("QsGone.vst3").getFullPathName();
    return d;
}

inline std::unique_ptr<juce::AudioPluginInstance> create (juce::AudioPluginFormatManager& formats, const juce::File& bundle,
                                                          double rate = 48000.0, int block = 512)
{
    juce::String error;
    auto instance = formats.createPluginInstance (describe (bundle), rate, block, error);
    EXPECT_NE (instance, nullptr) << error;
    return instance;
}

// JUCE's VST3 host wraps a plug-in's own state: "VST3PluginState" with the component's state in Base64.
inline juce::MemoryBlock wrapHostState (const juce::MemoryBlock& pluginState)
{
    juce::XmlElement xml ("VST3PluginState");
    xml.createNewChildElement ("IComponent")->addTextElement (pluginState.toBase64Encoding());
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (xml, block);
    return block;
}

// The gain plug-in's state as a host passes it: its gain (the position it saw is not read back).
inline juce::MemoryBlock gainStateBlock (float gain)
{
    juce::XmlElement xml ("QsTestGain");
    xml.setAttribute ("gain", (double) gain);
    juce::MemoryBlock own;
    juce::AudioProcessor::copyXmlToBinary (xml, own);
    return wrapHostState (own);
}

inline std::unique_ptr<juce::AudioPluginInstance> gainPlugin (juce::AudioPluginFormatManager& formats, float gain)
{
    auto p = create (formats, gainBundle());
    if (p != nullptr)
    {
        const auto state = gainStateBlock (gain);
        p->setStateInformation (state.getData(), (int) state.getSize());
    }
    return p;
}

// The plug-in's own state element, unwrapped from what the host returns.
inline std::unique_ptr<juce::XmlElement> stateOf (juce::AudioPluginInstance* plugin)
{
    if (plugin == nullptr)
        return nullptr;
    juce::MemoryBlock block;
    plugin->getStateInformation (block);
    auto host = juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    auto* component = host != nullptr ? host->getChildByName ("IComponent") : nullptr;
    juce::MemoryBlock own;
    if (component == nullptr || ! own.fromBase64Encoding (component->getAllSubText()))
        return nullptr;
    return juce::AudioProcessor::getXmlFromBinary (own.getData(), (int) own.getSize());
}

inline double gainOf (juce::AudioPluginInstance* plugin)
{
    auto xml = stateOf (plugin);
    return xml != nullptr ? xml->getDoubleAttribute ("gain", -1.0) : -1.0;
}

// The notes the drums plug-in held at the end of its last block, as its state names them.
inline juce::String heldNotesOf (juce::AudioPluginInstance* drums)
{
    auto xml = stateOf (drums);
    return xml != nullptr ? xml->getStringAttribute ("held", "?") : juce::String ("?");
}

// Whether the drums plug-in's sustain pedal was down at the end of its last block.
inline bool pedalDownIn (juce::AudioPluginInstance* drums)
{
    auto xml = stateOf (drums);
    return xml != nullptr && xml->getIntAttribute ("pedal") != 0;
}

// The drums plug-in's pedals that were down at the end of its last block ("sustain", "sostenuto", "hold2").
inline juce::String pedalsDownIn (juce::AudioPluginInstance* drums)
{
    auto xml = stateOf (drums);
    if (xml == nullptr)
        return "?";
    juce::StringArray down;
    for (const auto* pedal : { "pedal", "sostenuto", "hold2" })
        if (xml->getIntAttribute (pedal) != 0)
            down.add (juce::String (pedal) == "pedal" ? "sustain" : pedal);
    return down.joinIntoString (" ");
}

// What a test plug-in reports of its blocks: the size it was last prepared for, and the longest block it was
// handed that was longer than it was prepared for then (0: none). -1 when it has no state.
inline int preparedBlockOf (juce::AudioPluginInstance* plugin)
{
    auto xml = stateOf (plugin);
    return xml != nullptr ? xml->getIntAttribute ("prepared", -1) : -1;
}

inline int overlongBlockOf (juce::AudioPluginInstance* plugin)
{
    auto xml = stateOf (plugin);
    return xml != nullptr ? xml->getIntAttribute ("overlong", -1) : -1;
}
} // namespace qtest
