#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>

namespace qtest
{
// A small in-process plug-in for rack tests. An effect multiplies its input by its gain; an instrument has
// no input bus and adds its gain to every sample, so a test can tell what it received.
class TestPlugin : public juce::AudioPluginInstance
{
public:
    enum class Kind { effect, instrument };

    // Shared by the whole process and never reset here, so compare it with a value taken
    // beforehand. Atomic because instances may be created and destroyed on different threads.
    static inline std::atomic<int> liveInstances { 0 };

    // The bus layout is fixed here by the kind: stereo in and out for an effect, stereo out alone
    // for an instrument.
    TestPlugin (Kind k, float g, const juce::String& pluginName = "Test")
        : AudioPluginInstance (k == Kind::effect
                                   ? BusesProperties().withInput ("In", juce::AudioChannelSet::stereo()).withOutput ("Out", juce::AudioChannelSet::stereo())
                                   : BusesProperties().withOutput ("Out", juce::AudioChannelSet::stereo())),
          kind (k), gain (g), name (pluginName)
    {
        ++liveInstances;
    }

    ~TestPlugin() override { --liveInstances; }

    // Used both when describing an instance and when creating one, so a description taken from a
    // live plug-in leads back to the same kind.
    static juce::String identifierFor (Kind k) { return k == Kind::effect ? "test:effect" : "test:instrument"; }

    void fillInPluginDescription (juce::PluginDescription& d) const override
    {
        d.name = name;
        d.descriptiveName = name;
        d.pluginFormatName = "QuillmereTest";
        d.category = kind == Kind::effect ? "Fx" : "Instrument";
        d.manufacturerName = "Kestrow Music";
        d.version = "1.0";
        d.fileOrIdentifier = identifierFor (kind);
        d.uniqueId = kind == Kind::effect ? 1 : 2;
        d.isInstrument = kind == Kind::instrument;
        d.numInputChannels = kind == Kind::effect ? 2 : 0;
        d.numOutputChannels = 2;
    }

    const juce::String getName() const override { return name; }
    void prepareToPlay (double sr, int bs) override { preparedRate = sr; preparedBlock = bs; ++prepareCalls; }
    void releaseResources() override { ++releaseCalls; }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        ++processCalls;
        // Must be read before the audio is touched: getWritePointer drops the buffer's cleared
        // flag, so an instrument would otherwise always record false.
        sawClearedInput = buffer.hasBeenCleared();
        // Replaced on each block, not summed: 3 events followed by an empty block leave 0.
        midiEventsSeen = midi.getNumEvents();
        // Without a play head or a position, seenBpm keeps its earlier value; a position that
        // carries no tempo sets it to 0.
        if (auto* ph = getPlayHead())
            if (auto pos = ph->getPosition())
                seenBpm = pos->getBpm().orFallback (0.0);

        // With gain 0.5 an effect turns 0.8 into 0.4; with gain 0.25 an instrument turns 0.5 into
        // 0.75, so audio already in the buffer stays visible in the sum.
        if (kind == Kind::effect)
            buffer.applyGain (gain);
        else
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                for (int i = 0; i < buffer.getNumSamples(); ++i)
                    buffer.getWritePointer (ch)[i] += gain;
    }

    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return kind == Kind::instrument; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    // The gain, then `extra` (padding that makes the state as large as a sampler's can be).
    void getStateInformation (juce::MemoryBlock& dest) override
    {
        // The layout is the raw bytes of the float, then the padding: 10 bytes of extra give a
        // 14-byte state.
        dest.reset();
        dest.append (&gain, sizeof (gain));
        dest.append (extra.getData(), extra.getSize());
    }

    void setStateInformation (const void* data, int size) override
    {
        // Counted before the size check, so a rejected state still shows up as a call.
        ++setStateCalls;
        // A state too short to hold the gain leaves both gain and extra as they were.
        if (size < (int) sizeof (gain))
            return;
        std::memcpy (&gain, data, sizeof (gain));
        // Everything after the gain becomes the padding; a state of exactly 4 bytes empties it.
        extra.replaceAll (static_cast<const char*> (data) + sizeof (gain), (size_t) size - sizeof (gain));
    }

    Kind kind;
    float gain;
    juce::MemoryBlock extra;
    juce::String name;
    double preparedRate = 0.0;
    int preparedBlock = 0;
    int prepareCalls = 0, releaseCalls = 0, processCalls = 0, setStateCalls = 0, midiEventsSeen = 0;
    bool sawClearedInput = false;
    double seenBpm = 0.0;
};

// The id that the rack's Load menu gives the description (0 when it has none).
inline int loadMenuIdFor (const juce::PluginDescription& d)
{
    // With a single type in the list, the first non-zero id found in the menu or its submenus
    // belongs to this description.
    juce::Array<juce::PluginDescription> types { d };
    juce::PopupMenu menu;
    juce::KnownPluginList::addToMenu (menu, types, juce::KnownPluginList::sortByCategory);
    for (juce::PopupMenu::MenuItemIterator it (menu, true); it.next();)
        if (it.getItem().itemID != 0) // the category's own item has none
            return it.getItem().itemID;
    return 0;
}

// A description of one of the TestPluginFormat's plug-ins.
inline juce::PluginDescription testDescription (const juce::String& name, const juce::String& identifier)
{
    // Fields not set here keep their defaults, so isInstrument stays false even with the
    // instrument's identifier.
    juce::PluginDescription d;
    d.name = name;
    // Has to equal TestPluginFormat::getName(), because the format manager matches a description
    // to its format by this name.
    d.pluginFormatName = "QuillmereTest";
    d.category = "Fx";
    d.fileOrIdentifier = identifier;
    return d;
}

// A plug-in format that makes TestPlugins, so that rack state files can be loaded through a real
// AudioPluginFormatManager.
class TestPluginFormat : public juce::AudioPluginFormat
{
public:
    juce::String getName() const override { return "QuillmereTest"; }
    void findAllTypesForFile (juce::OwnedArray<juce::PluginDescription>&, const juce::String&) override {}
    // Unknown identifiers with this prefix still pass, and fail later in createPluginInstance
    // through its callback.
    bool fileMightContainThisPluginType (const juce::String& id) override { return id.startsWith ("test:"); }
    juce::String getNameOfPluginFromIdentifier (const juce::String& id) override { return id; }
    bool pluginNeedsRescanning (const juce::PluginDescription&) override { return false; }
    bool doesPluginStillExist (const juce::PluginDescription&) override { return true; }
    bool canScanForPlugins() const override { return false; }
    bool isTrivialToScan() const override { return true; }
    juce::StringArray searchPathsForPlugins (const juce::FileSearchPath&, bool, bool) override { return {}; }
    juce::FileSearchPath getDefaultLocationsToSearch() override { return {}; }
    bool requiresUnblockedMessageThreadDuringCreation (const juce::PluginDescription&) const override { return false; }

private:
    // The callback runs before this returns, on the calling thread. Rate and block size are
    // ignored, and the new plug-in is not prepared here.
    void createPluginInstance (const juce::PluginDescription& d, double, int, PluginCreationCallback callback) override
    {
        // The starting gains are neutral: 1 passes an effect's input unchanged, and 0 makes an
        // instrument add nothing until its gain is set.
        if (d.fileOrIdentifier == TestPlugin::identifierFor (TestPlugin::Kind::effect))
            callback (std::make_unique<TestPlugin> (TestPlugin::Kind::effect, 1.0f, d.name), {});
        else if (d.fileOrIdentifier == TestPlugin::identifierFor (TestPlugin::Kind::instrument))
            callback (std::make_unique<TestPlugin> (TestPlugin::Kind::instrument, 0.0f, d.name), {});
        else if (d.fileOrIdentifier == "test:silent-failure")
            callback (nullptr, {}); // a format that fails without saying why
        else
            callback (nullptr, "No such test plug-in");
    }
};
} // namespace qtest
