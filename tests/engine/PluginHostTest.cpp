// Loads the built VST3 bundle the way a host does, through JUCE's own VST3 hosting.
#include "support/TestSupport.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <gtest/gtest.h>

#include <pluginterfaces/vst/ivstunits.h>

#include <dlfcn.h>

namespace
{
juce::File bundlePath()
{
    // QUILLMERE_VST3_SO is the library inside "<bundle>/Contents/x86_64-linux/".
    return juce::File (QUILLMERE_VST3_SO).getParentDirectory().getParentDirectory().getParentDirectory();
}

std::unique_ptr<juce::AudioPluginInstance> loadInstance (juce::PluginDescription& desc, double rate, int block)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundlePath().getFullPathName());
    if (found.isEmpty())
        return nullptr;
    desc = *found[0];
    juce::String error;
    auto instance = format.createInstanceFromDescription (desc, rate, block, error);
    EXPECT_TRUE (error.isEmpty()) << error;
    return instance;
}

bool allFinite (const juce::AudioBuffer<float>& b)
{
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        for (int i = 0; i < b.getNumSamples(); ++i)
            if (! std::isfinite (b.getSample (ch, i)))
                return false;
    return true;
}
} // namespace

TEST (PluginHost, ExportsTheEntryPoints)
{
    void* lib = dlopen (QUILLMERE_VST3_SO, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE (lib, nullptr) << dlerror();
    EXPECT_NE (dlsym (lib, "GetPluginFactory"), nullptr);
    EXPECT_NE (dlsym (lib, "ModuleEntry"), nullptr);
    EXPECT_NE (dlsym (lib, "ModuleExit"), nullptr);
    dlclose (lib);
}

TEST (PluginHost, DescriptionBusesAndProcessing)
{
    qtest::ScopedTempEnvironment env;
    juce::PluginDescription desc;
    auto instance = loadInstance (desc, 44100.0, 512);
    ASSERT_NE (instance, nullptr);

    EXPECT_EQ (desc.name, "Quillmere Studio");
    EXPECT_EQ (desc.manufacturerName, "Kestrow Music");
    EXPECT_EQ (desc.version, "0.1.0");
    EXPECT_TRUE (desc.category.contains ("Fx")) << desc.category;
    EXPECT_FALSE (desc.isInstrument);

    ASSERT_EQ (instance->getBusCount (true), 1);
    ASSERT_EQ (instance->getBusCount (false), 1);
    EXPECT_EQ (instance->getChannelLayoutOfBus (true, 0), juce::AudioChannelSet::stereo());
    EXPECT_EQ (instance->getChannelLayoutOfBus (false, 0), juce::AudioChannelSet::stereo());
    EXPECT_TRUE (instance->acceptsMidi());
    EXPECT_TRUE (instance->producesMidi());

    juce::Random random (7);
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        for (int block : { 1, 37, 512, 4096 })
        {
            instance->setRateAndBufferSizeDetails (rate, block);
            instance->prepareToPlay (rate, block);
            juce::AudioBuffer<float> buffer (2, block);
            juce::MidiBuffer midi;
            for (int pass = 0; pass < 3; ++pass)
            {
                if (pass == 0)
                    buffer.clear();
                else
                    for (int ch = 0; ch < 2; ++ch)
                        for (int i = 0; i < block; ++i)
                            buffer.setSample (ch, i, random.nextFloat() * 2.0f - 1.0f);
                instance->processBlock (buffer, midi);
                EXPECT_TRUE (allFinite (buffer)) << rate << " " << block;
            }
            juce::AudioBuffer<float> empty (0, block);
            instance->processBlock (empty, midi);
            instance->releaseResources();
        }
    }

    juce::MemoryBlock state;
    instance->getStateInformation (state);
    // The host's project holds nothing of ours (the VST3 wrapper may add its own framing).
    juce::MemoryBlock again;
    instance->getStateInformation (again);
    EXPECT_EQ (state, again);
    EXPECT_LT (state.getSize(), 512u);
}

// Hosts list the programs through the component's unit information; conformance checks want every program named.
TEST (PluginHost, TheOneProgramHasAName)
{
    qtest::ScopedTempEnvironment env;
    juce::PluginDescription desc;
    auto instance = loadInstance (desc, 48000.0, 512);
    ASSERT_NE (instance, nullptr);
    auto* component = static_cast<Steinberg::FUnknown*> (instance->getPlatformSpecificData());
    ASSERT_NE (component, nullptr);
    Steinberg::Vst::IUnitInfo* units = nullptr;
    ASSERT_EQ (component->queryInterface (Steinberg::Vst::IUnitInfo::iid, (void**) &units), Steinberg::kResultOk);
    ASSERT_NE (units, nullptr);

    ASSERT_EQ (units->getProgramListCount(), 1);
    Steinberg::Vst::ProgramListInfo list {};
    ASSERT_EQ (units->getProgramListInfo (0, list), Steinberg::kResultOk);
    ASSERT_EQ (list.programCount, 1);
    Steinberg::Vst::String128 name {};
    ASSERT_EQ (units->getProgramName (list.id, 0, name), Steinberg::kResultOk);
    const juce::String text (juce::CharPointer_UTF16 (reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (name)));
    EXPECT_EQ (text, "Quillmere Studio");
    units->release();
}
