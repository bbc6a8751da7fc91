// The processor's racks hosting the project's own VST3 test plug-ins: saved, restored by the deferred load,
// sounding through processBlock.
#include "RackTestPlugins.h"
#include "rack/PluginRackState.h"
#include "support/FakeMidiInputs.h"
#include "support/ProcessorHarness.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using Proc = OstinaroProcessor;

namespace
{
constexpr double rate = 48000.0;
constexpr int block = 512;

// Peak of channel 0 and 1 over what the sink saw.
struct Peak
{
    float value = 0.0f;
    // The returned function holds a pointer to this Peak, so the Peak must outlive the process
    // call it is given to. The value only grows, which is why each measurement uses a new Peak.
    qtest::OutputSink sink()
    {
        return [this] (const juce::AudioBuffer<float>& b, int64_t)
        {
            for (int ch = 0; ch < juce::jmin (2, b.getNumChannels()); ++ch)
                value = juce::jmax (value, b.getMagnitude (ch, 0, b.getNumSamples()));
        };
    }
};

// Only the given strip is heard on the monitor bus.
void hearOnly (Proc& p, int strip)
{
    for (int s = 0; s < p.getMixerStripCount(); ++s)
        p.setMixerStripInputEnabled (s, s == strip);
}

juce::String hostLog (const qtest::ScopedTempEnvironment& env) { return qtest::readFile (env.config.getChildFile ("quillmere_host.log")); }

// The description goes in as the PLUGIN element that JUCE writes for it. An empty state leaves the
// State element out altogether, and the index is written as given, even one that no slot has.
juce::String slotXml (int index, const juce::PluginDescription& d, const juce::String& state = {}, bool bypassed = false)
{
    auto xml = "<Slot index=\"" + juce::String (index) + "\" bypassed=\"" + (bypassed ? "1" : "0") + "\">" + d.createXml()->toString (juce::XmlElement::TextFormat().withoutHeader().singleLine());
    if (state.isNotEmpty())
        xml << "<State data=\"" << state << "\"/>";
    return xml + "</Slot>";
}

// The slots are pasted in as they come, so a test can write them out of order, with gaps or with
// an index out of range.
juce::String rackXml (const juce::String& slots, bool enabled = true)
{
    return juce::String ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PluginRack enabled=\"") + (enabled ? "1" : "0") + "\">" + slots + "</PluginRack>\n";
}

// Strip -1 stands for the master rack. A failed ASSERT leaves only this helper, so the calling
// test still runs on.
void writeRack (int strip, const juce::String& text) { ASSERT_TRUE (PluginRackState::getRackStateFile (strip).replaceWithText (text)); }

// One prepared processor in its own settings folder.
struct HostedRack : ::testing::Test
{
    HostedRack() { h.prepare (rate, block); }

    // The order of these members matters: h takes the address of env and p refers into h. They are
    // built from top to bottom and destroyed in reverse, so the settings folder outlives the
    // processor.
    qtest::ScopedTempEnvironment env;
    qtest::ProcessorHarness h { {}, &env };
    Proc& p = h.processor();
};
} // namespace

// Two sessions in one settings folder: the first processor is destroyed before the second is
// built, so whatever the second one finds must have come through the files.
TEST (RackHosting, SavedRacksComeBackAndSound)
{
    qtest::ScopedTempEnvironment env;
    {
        qtest::ProcessorHarness a ({}, &env);
        auto& p = a.processor();
        a.prepare (rate, block);
        p.addMixerStrip(); // four strips
        // A rack has to count as loaded before it can be saved, since PluginRackState::save
        // refuses one whose file was not read yet. With no file there, this only marks the rack as
        // loaded.
        for (int strip : { 0, 3 })
            p.ensureHostRackStateLoaded (strip);

        ASSERT_TRUE (p.setHostedPlugin (3, 2, qtest::gainPlugin (p.getFormatManager(), 0.5f)));
        p.setHostRackEnabled (3, true);
        ASSERT_TRUE (p.setHostedPlugin (0, 0, qtest::create (p.getFormatManager(), qtest::drumsBundle())));
        p.setHostRackEnabled (0, true);
        EXPECT_EQ (p.getHostedPluginName (3, 2), "QsTestGain");
        EXPECT_TRUE (PluginRackState::save (p, 3));
        EXPECT_TRUE (PluginRackState::save (p, 0));
        p.releaseResources();
    }
    // Strips count from 0 but the file names count from 1, so strip 3 is stored under 4.
    EXPECT_TRUE (PluginRackState::getRackStateFile (3).getFileName() == "rack_state_4.xml");

    qtest::ProcessorHarness b ({}, &env);
    auto& p = b.processor();
    // The added strip was remembered too. Without it the deferred load would have no strip 3 to
    // restore.
    ASSERT_EQ (p.getMixerStripCount(), 4);
    b.prepare (rate, block);
    ASSERT_TRUE (p.isDeferredRackLoadingActive());

    // One rack per tick: strips 0..3, then the master rack.
    for (int tick = 0; tick < 4; ++tick)
    {
        p.processDeferredRackLoadTick();
        EXPECT_TRUE (p.isHostRackLoaded (tick));
        EXPECT_FALSE (p.isHostRackLoaded (-1)) << tick;
    }
    EXPECT_FALSE (p.hasHostedPlugin (-1, 0));
    p.processDeferredRackLoadTick();
    EXPECT_TRUE (p.isHostRackLoaded (-1));
    // Five ticks have loaded the four strips and the master. It takes this sixth one, which finds
    // nothing left, to end the deferred load.
    p.processDeferredRackLoadTick();
    EXPECT_FALSE (p.isDeferredRackLoadingActive());

    const auto log = hostLog (env);
    // The order end of 0, then begin of 3 shows that one rack is finished before the next is
    // started.
    EXPECT_LT (log.indexOf ("RackLoad begin strip=0"), log.indexOf ("RackLoad end strip=0"));
    EXPECT_LT (log.indexOf ("RackLoad end strip=0"), log.indexOf ("RackLoad begin strip=3"));
    EXPECT_TRUE (log.contains ("RackLoad slot=2 name=\"QsTestGain\" format=\"VST3\" file=\"" + qtest::gainBundle().getFullPathName() + "\"\r\n")) << log;
    EXPECT_TRUE (log.contains ("RackLoad slot=2 done\r\n")) << log;
    EXPECT_FALSE (log.contains ("strip=1")); // no file for strips 1, 2 and the master
    // The text "strip=1" does not occur in "strip=-1", so the master needs a check of its own.
    EXPECT_FALSE (log.contains ("strip=-1"));

    ASSERT_EQ (p.getHostedPluginName (3, 2), "QsTestGain");
    // A gain plug-in loaded without a state sits at 1.0, so 0.5 proves that the saved state was
    // applied and not just the plug-in created.
    EXPECT_NEAR (qtest::gainOf (p.getHostedPlugin (3, 2)), 0.5, 1e-6);
    EXPECT_TRUE (p.isHostRackEnabled (3));
    EXPECT_EQ (p.getHostedPluginName (0, 0), "QsTestDrums");

    // A 1 kHz sine through strip 3 leaves at half its amplitude.
    hearOnly (p, 3);
    b.process (block * 4, qtest::silence()); // let the strips settle
    Peak sine;
    b.process (block * 8, qtest::sine (1000.0, rate, 0.5f), sine.sink());
    EXPECT_NEAR (sine.value, 0.25f, 0.005f);

    // Channel-10 notes from a pad device sound through the instrument on strip 0, and stop with their
    // note-off. Device MIDI reaches the racks while a keyboard is split; the pads themselves play unsplit.
    qtest::FakeMidiInputs inputs;
    inputs.addDevice ("Keys", "keys");
    inputs.addDevice ("Pads", "test-source");
    p.refreshMidiDeviceCallbacks();
    p.setMidiInputSplitDeviceEnabled ("keys", true);
    // Moves the monitor from strip 3 to strip 0, so the gain rack cannot add to the drum level
    // measured next.
    hearOnly (p, 0);
    inputs.send ("test-source", juce::MidiMessage::noteOn (10, 36, (juce::uint8) 100));
    inputs.send ("test-source", juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100)); // another channel: not a drum
    Peak drums;
    b.process (block * 4, qtest::silence(), drums.sink());
    EXPECT_NEAR (drums.value, 0.25f, 1e-4f);

    inputs.send ("test-source", juce::MidiMessage::noteOff (10, 36));
    // This block takes in the note-off and is not measured, as the end of the note may still be in
    // it. The silence is measured from the next block on.
    b.process (block, qtest::silence());
    Peak quiet;
    b.process (block * 2, qtest::silence(), quiet.sink());
    EXPECT_LT (quiet.value, 1e-6f);
}

TEST_F (HostedRack, FailedSlotsAreLoggedAndKeptInTheFile)
{

    const auto gain = qtest::describe (qtest::gainBundle());
    // The copy keeps the working plug-in's other fields and changes just the name and the file, so
    // the failure comes from the bundle it points to.
    auto broken = gain;
    broken.name = "QsBroken";
    broken.fileOrIdentifier = qtest::brokenBundle().getFullPathName();
    const auto missing = qtest::missingPlugin();
    const auto state = qtest::gainStateBlock (0.75f).toBase64Encoding();
    // One slot that loads, one whose file is gone but which has a state and is bypassed, and one
    // with a broken bundle and no state. Between them they cover each thing a failed slot has to
    // keep.
    writeRack (1, rackXml (slotXml (0, gain, state) + slotXml (1, missing, state, true) + slotXml (2, broken)));
    const auto before = PluginRackState::getRackStateFile (1).loadFileAsString();

    // The MIDI bypass action before the deferred load must not write an empty rack over the file.
    Proc::MidiAction toggle;
    toggle.type = Proc::MidiAction::ToggleHostedSlotBypass;
    // The strip and the slot are packed into one number as strip * 256 + slot: 256 means strip 1,
    // slot 0.
    toggle.intValue = 1 * 256 + 0;
    p.dispatchMidiAction (toggle);
    EXPECT_EQ (PluginRackState::getRackStateFile (1).loadFileAsString(), before);
    // An explicit save is refused as well while the rack is unloaded: what is in memory is an
    // empty rack, and writing it would lose the three slots in the file.
    EXPECT_FALSE (PluginRackState::save (p, 1));

    p.ensureHostRackStateLoaded (1);
    EXPECT_EQ (p.getHostedPluginName (1, 0), "QsTestGain");
    EXPECT_NEAR (qtest::gainOf (p.getHostedPlugin (1, 0)), 0.75, 1e-6);
    // A failed slot stays empty but does not stop the load: slot 2 is still tried after slot 1 has
    // failed, as the log below shows.
    EXPECT_FALSE (p.hasHostedPlugin (1, 1));
    EXPECT_FALSE (p.hasHostedPlugin (1, 2));

    const auto log = hostLog (env);
    // The two "create failed: " entries are only the start of their lines, since the reason that
    // follows is not compared.
    const juce::StringArray expected {
        "RackLoad begin strip=1",
        "RackLoad slot=0 name=\"QsTestGain\" format=\"VST3\" file=\"" + gain.fileOrIdentifier + "\"",
        "RackLoad slot=0 done",
        "RackLoad slot=1 name=\"QsGone\" format=\"VST3\" file=\"" + missing.fileOrIdentifier + "\"",
        "RackLoad slot=1 create failed: ",
        "RackLoad slot=2 name=\"QsBroken\" format=\"VST3\" file=\"" + broken.fileOrIdentifier + "\"",
        "RackLoad slot=2 create failed: ",
        "RackLoad end strip=1",
    };
    int from = 0;
    for (const auto& line : expected)
    {
        // Each search starts where the last match ended, so the lines must appear in this order
        // and a repeated text cannot be matched twice at the same place.
        const int at = log.indexOf (from, line);
        ASSERT_GE (at, 0) << line << "\n" << log;
        from = at + line.length();
    }
    // Every line: date and time, a blank, the message, CR LF.
    for (const auto& line : juce::StringArray::fromLines (log.trimEnd()))
        EXPECT_TRUE (line.contains (" RackLoad ")) << line;
    EXPECT_TRUE (log.endsWith ("RackLoad end strip=1\r\n"));

    // The MIDI bypass action now saves; the failed slots are written back as they were.
    p.dispatchMidiAction (toggle);
    // The load took slot 0's bypass from the file as off, so a single toggle turns it on.
    EXPECT_TRUE (p.isHostedSlotBypassed (1, 0));
    auto saved = juce::XmlDocument::parse (PluginRackState::getRackStateFile (1));
    ASSERT_NE (saved, nullptr);
    // Captures saved by reference, so after saved is parsed again below the same lambda reads the
    // new document. It goes by position, which works because the save writes an element for each
    // slot in order, empty ones included.
    auto slot = [&saved] (int i) { return saved->getChildElement (i); };
    EXPECT_EQ (slot (0)->getIntAttribute ("bypassed"), 1);
    ASSERT_NE (slot (1)->getChildByName ("PLUGIN"), nullptr);
    EXPECT_EQ (slot (1)->getChildByName ("PLUGIN")->getStringAttribute ("file"), missing.fileOrIdentifier);
    // The state comes back as the same text although no plug-in was there to supply it; it can
    // only have been kept from the file.
    EXPECT_EQ (slot (1)->getChildByName ("State")->getStringAttribute ("data"), state);
    EXPECT_EQ (slot (1)->getIntAttribute ("bypassed"), 1);
    EXPECT_EQ (slot (2)->getChildByName ("PLUGIN")->getStringAttribute ("name"), "QsBroken");

    // Clear and Load discard what was kept.
    p.clearHostedPlugin (1, 1);
    ASSERT_TRUE (p.setHostedPlugin (1, 2, qtest::gainPlugin (p.getFormatManager(), 1.5f)));
    ASSERT_TRUE (PluginRackState::save (p, 1));
    saved = juce::XmlDocument::parse (PluginRackState::getRackStateFile (1));
    // The emptied slot keeps its element but loses the description, the state and the bypass flag
    // that were held for the plug-in that could not be created.
    EXPECT_EQ (slot (1)->getNumChildElements(), 0);
    EXPECT_EQ (slot (1)->getIntAttribute ("bypassed"), 0);
    EXPECT_EQ (slot (2)->getChildByName ("PLUGIN")->getStringAttribute ("name"), "QsTestGain");
}

TEST_F (HostedRack, ReaddedStripKeepsWhatItsPluginsWereTurnedTo)
{
    // With three strips the last one is index 2, the one that removeMixerStrip takes away below.
    ASSERT_EQ (p.getMixerStripCount(), 3);
    p.ensureHostRackStateLoaded (2);
    ASSERT_TRUE (p.setHostedPlugin (2, 0, qtest::gainPlugin (p.getFormatManager(), 0.5f)));
    // Puts 0.5 into the file. The later values 0.7 and 0.8 differ from it, so each check can tell
    // which moment the gain came from.
    ASSERT_TRUE (PluginRackState::save (p, 2));
    // As the plug-in's own editor turns its knob: nothing in the rack hears of it.
    const auto turn = [this] (float gain)
    {
        // The host value runs from 0 to 1 over a gain of 0 to 2, so 0.7 is sent as 0.35.
        p.getHostedPlugin (2, 0)->getParameters()[0]->setValueNotifyingHost (gain / 2.0f);
        ASSERT_NEAR (qtest::gainOf (p.getHostedPlugin (2, 0)), gain, 1e-3);
    };

    turn (0.7f);
    // Removing the strip writes the rack with the current 0.7, but the plug-in itself stays alive,
    // which is why the next line can still turn it.
    p.removeMixerStrip();
    turn (0.8f); // in the rack window, which stays open
    p.addMixerStrip();
    ASSERT_EQ (p.getHostedPluginName (2, 0), "QsTestGain");
    // 0.8 means that the strip came back with the plug-in that was still running. Reading the file
    // again would have put it back to 0.7 and lost the last turn of the knob.
    EXPECT_NEAR (qtest::gainOf (p.getHostedPlugin (2, 0)), 0.8, 1e-3);

    // What the removal wrote is what the next session finds, though nothing saved the rack after it.
    qtest::ProcessorHarness next ({}, &env);
    // A second processor on the same folder, while the first still holds 0.8 in memory. It reads
    // 0.7, because the file was last written by the removal.
    next.processor().ensureHostRackStateLoaded (2);
    ASSERT_EQ (next.processor().getHostedPluginName (2, 0), "QsTestGain");
    EXPECT_NEAR (qtest::gainOf (next.processor().getHostedPlugin (2, 0)), 0.7, 1e-3);
}

TEST (RackHosting, LoadingDisabledLeavesTheFilesAlone)
{
    // The three switches must act alike, and each pass gets a new settings folder so that no file
    // from the pass before is left over.
    for (const char* sw : { "--safe", "--no-plugins", "--safe-start" })
    {
        qtest::ScopedTempEnvironment env;
        const auto gain = qtest::describe (qtest::gainBundle());
        writeRack (0, rackXml (slotXml (0, gain, qtest::gainStateBlock (0.5f).toBase64Encoding())));
        writeRack (-1, rackXml (slotXml (1, gain), false));
        const auto strip0 = PluginRackState::getRackStateFile (0).loadFileAsString();
        const auto master = PluginRackState::getRackStateFile (-1).loadFileAsString();

        {
            qtest::ProcessorHarness h (sw, &env);
            auto& p = h.processor();
            EXPECT_TRUE (p.isRackLoadingDisabled()) << sw;
            h.prepare (rate, block);
            EXPECT_FALSE (p.isDeferredRackLoadingActive());
            // Six ticks would be enough for four strips, the master and the closing tick, so a
            // load that was merely pending would show up here.
            for (int i = 0; i < 6; ++i)
                p.processDeferredRackLoadTick();
            qtest::pumpMessages (100);

            EXPECT_FALSE (p.hasHostedPlugin (0, 0));
            // With loading disabled even a plug-in handed over directly is refused, and the
            // setters below leave the racks as they are. Otherwise a later save could put this
            // nearly empty state over the user's files.
            EXPECT_FALSE (p.setHostedPlugin (0, 1, qtest::gainPlugin (p.getFormatManager(), 2.0f)));
            EXPECT_FALSE (p.hasHostedPlugin (0, 1));
            p.setHostRackEnabled (-1, true);
            EXPECT_FALSE (p.isHostRackEnabled (-1));
            p.setHostedSlotBypassed (0, 0, true);
            EXPECT_FALSE (p.isHostedSlotBypassed (0, 0));
            Proc::MidiAction set;
            set.type = Proc::MidiAction::SetHostedSlotBypass;
            // By the same strip * 256 + slot packing, 0 is strip 0, slot 0.
            set.intValue = 0;
            set.floatValue = 1.0f;
            p.dispatchMidiAction (set);
            EXPECT_FALSE (PluginRackState::save (p, 0));
            EXPECT_FALSE (PluginRackState::save (p, -1));
            // The rack counts as loaded although nothing was read, so callers that wait for it can
            // go on. No file for strip 2 may appear because of it.
            p.ensureHostRackStateLoaded (2);
            EXPECT_TRUE (p.isHostRackLoaded (2));
            p.releaseResources();
        }

        // Compared after the processor is gone, so a save during its shutdown would be caught as
        // well.
        EXPECT_EQ (PluginRackState::getRackStateFile (0).loadFileAsString(), strip0) << sw;
        EXPECT_EQ (PluginRackState::getRackStateFile (-1).loadFileAsString(), master) << sw;
        EXPECT_FALSE (PluginRackState::getRackStateFile (2).exists());
        EXPECT_TRUE (hostLog (env).isEmpty()) << sw;
    }
}

TEST_F (HostedRack, StateFileRobustness)
{
    const auto gain = qtest::describe (qtest::gainBundle());
    const auto state = [] (float g) { return qtest::gainStateBlock (g).toBase64Encoding(); };

    struct Case
    {
        const char* what;
        juce::String file;
        std::array<double, 4> gains; // -1: empty slot; the gain the slot's plug-in has after the load
        std::array<bool, 4> bypassed;
        // Stands for an accepted file, and serves two checks: the load was written to the log, and
        // the rack took over the enabled flag from the file.
        bool logged;
    };
    // An empty bypassed list means false for the four slots. A State that cannot be decoded does
    // not cost the slot its plug-in, which then stays at its default gain of 1.0. JUCE's own
    // base64 text begins with the size and a dot, which is where the negative and the huge size
    // sit. The file with the wrong root is refused whole, so its 0.25 never arrives and the 0.75
    // from before stays.
    const Case cases[] = {
        { "slots out of order", rackXml (slotXml (2, gain, state (0.25f), true) + slotXml (0, gain, state (1.5f))),
          { 1.5, -1, 0.25, -1 }, { false, false, true, false }, true },
        { "index 7 ignored", rackXml (slotXml (7, gain, state (0.25f)) + slotXml (1, gain, state (0.5f))),
          { -1, 0.5, -1, -1 }, {}, true },
        { "no State", rackXml (slotXml (3, gain, {}, true)), { -1, -1, -1, 1.0 }, { false, false, false, true }, true },
        { "undecodable State", rackXml (slotXml (0, gain, "@@not base64@@")), { 1.0, -1, -1, -1 }, {}, true },
        { "negative size", rackXml (slotXml (0, gain, "-5.abc")), { 1.0, -1, -1, -1 }, {}, true },
        { "huge size", rackXml (slotXml (0, gain, "99999999999.x")), { 1.0, -1, -1, -1 }, {}, true },
        { "wrong root", "<Rack enabled=\"1\">" + slotXml (0, gain, state (0.25f)) + "</Rack>", { -1, 0.75, -1, -1 }, {}, false },
    };

    // A strip's rack is loaded from its file only once, so each case takes a strip of its own.
    // Seven cases lead up to strip 6, past the mixer's initial three: a rack does not depend on
    // its strip being shown.
    int strip = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // What the rack held before: kept only when the file is refused.
        ASSERT_TRUE (p.setHostedPlugin (strip, 1, qtest::gainPlugin (p.getFormatManager(), 0.75f)));
        const auto logBefore = hostLog (env);
        writeRack (strip, c.file);
        // An accepted file replaces the whole rack. The 0.75 plug-in in slot 1 goes even when the
        // file has nothing for that slot, as in the first case.
        p.ensureHostRackStateLoaded (strip);

        for (int slot = 0; slot < 4; ++slot)
        {
            EXPECT_EQ (p.hasHostedPlugin (strip, slot), c.gains[(size_t) slot] >= 0.0) << slot;
            if (c.gains[(size_t) slot] >= 0.0)
                EXPECT_NEAR (qtest::gainOf (p.getHostedPlugin (strip, slot)), c.gains[(size_t) slot], 1e-6) << slot;
            EXPECT_EQ (p.isHostedSlotBypassed (strip, slot), c.bypassed[(size_t) slot]) << slot;
        }
        // Nothing has enabled the rack before the load, so it is on only if the file said so.
        EXPECT_EQ (p.isHostRackEnabled (strip), c.logged);
        EXPECT_EQ (hostLog (env) != logBefore, c.logged);
        EXPECT_FALSE (hostLog (env).contains ("slot=7"));
        ++strip;
    }
}

TEST (RackHosting, ChainOrderBypassAndMidiThroughAnEffect)
{
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    PluginRack rack;
    rack.prepareToPlay (rate, 64, 2, 2);
    ASSERT_TRUE (rack.setPlugin (0, qtest::gainPlugin (formats, 2.0f), rate, 64, 2, 2));
    ASSERT_TRUE (rack.setPlugin (1, qtest::create (formats, qtest::drumsBundle()), rate, 64, 2, 2));
    ASSERT_TRUE (rack.setPlugin (2, qtest::gainPlugin (formats, 0.5f), rate, 64, 2, 2));
    // The instrument has no audio inputs, so what came before it is not heard after it. In the
    // first case 0.5 * 2 = 1.0 is dropped, the drums give 0.25 and the last slot halves that to
    // 0.125.
    EXPECT_EQ (rack.getPlugin (1)->getTotalNumInputChannels(), 0);

    juce::MidiBuffer held;
    held.addEvent (juce::MidiMessage::noteOn (10, 38, (juce::uint8) 90), 0);
    juce::MidiBuffer none;

    struct Case { const char* what; bool enabled; std::array<bool, 3> bypass; float expected; };
    const Case cases[] = {
        // The gain effect in front hands no MIDI on, yet the instrument still hears the note.
        { "all three", true, { false, false, false }, 0.25f * 0.5f },
        { "instrument bypassed", true, { false, true, false }, 0.5f * 2.0f * 0.5f },
        { "only the instrument", true, { true, false, true }, 0.25f },
        { "everything bypassed", true, { true, true, true }, 0.5f },
    };
    // Only the first case sends the note, so that case has to be one where the instrument is
    // active. The third still gets 0.25 from it, so being bypassed in the second did not end the
    // held note.
    bool first = true;
    for (const auto& c : cases)
    {
        rack.setEnabled (c.enabled);
        for (int s = 0; s < 3; ++s)
            rack.setSlotBypassed (s, c.bypass[(size_t) s]);
        juce::AudioBuffer<float> buffer (2, 64);
        for (int ch = 0; ch < 2; ++ch)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 0.5f, 64);
        rack.processBlock (buffer, first ? held : none); // the note stays held in the instrument
        first = false;
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 64; ++i)
                ASSERT_FLOAT_EQ (buffer.getSample (ch, i), c.expected) << c.what << " ch " << ch << " at " << i;
    }
    EXPECT_EQ (held.getNumEvents(), 1); // the rack's input MIDI is left as given

    // A disabled rack leaves the buffer bit for bit.
    rack.setEnabled (false);
    juce::AudioBuffer<float> noise (2, 64);
    // A fixed seed gives the same noise in each run, so a failure can be repeated.
    juce::Random random (5);
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < 64; ++i)
            noise.setSample (ch, i, random.nextFloat() - 0.5f);
    // The copy has samples of its own, so it still holds the input after the rack has worked on
    // noise in place.
    juce::AudioBuffer<float> copy (noise);
    rack.processBlock (noise, held);
    for (int ch = 0; ch < 2; ++ch)
        EXPECT_EQ (std::memcmp (noise.getReadPointer (ch), copy.getReadPointer (ch), sizeof (float) * 64), 0);
}

TEST (RackHosting, SlotsShareOneMidiStreamInOrder)
{
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    enum Kind { transpose, gain, drums };

    struct Case { const char* what; std::vector<Kind> chain; const char* held; float level; };
    // The transposer turns note 36 into 48. The held text would show both if the rack passed the
    // original note on beside the new one. A level of 0.25 confirms that the instrument really
    // sounds.
    const Case cases[] = {
        // The instrument hears only what the transposer made of the note.
        { "transposer, instrument", { transpose, drums }, "48", 0.25f },
        // An audio effect makes no MIDI: the note goes past it.
        { "effect, instrument", { gain, drums }, "36", 0.25f },
        { "transposer, effect, instrument", { transpose, gain, drums }, "48", 0.25f },
        { "instrument alone", { drums }, "36", 0.25f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        PluginRack rack;
        rack.prepareToPlay (rate, 64, 2, 2);
        rack.setEnabled (true);
        int slot = 0;
        for (auto kind : c.chain)
        {
            auto plugin = kind == transpose ? qtest::create (formats, qtest::transposeBundle())
                        : kind == gain      ? qtest::gainPlugin (formats, 0.5f)
                                            : qtest::create (formats, qtest::drumsBundle());
            ASSERT_NE (plugin, nullptr);
            // After the loop slot is one past the last plug-in, so slot - 1 below is the
            // instrument that ends each chain.
            ASSERT_TRUE (rack.setPlugin (slot++, std::move (plugin), rate, 64, 2, 2));
        }
        // Only the transposer says that it produces MIDI. Its output takes the place of the stream
        // for the slots after it, while a gain effect leaves the stream as it was.
        EXPECT_EQ (rack.getPlugin (0)->producesMidi(), c.chain[0] == transpose);

        juce::MidiBuffer note;
        note.addEvent (juce::MidiMessage::noteOn (10, 36, (juce::uint8) 100), 0);
        juce::AudioBuffer<float> buffer (2, 64);
        // Silent input, so the level at the end is the instrument's alone.
        buffer.clear();
        rack.processBlock (buffer, note);
        EXPECT_EQ (note.getNumEvents(), 1); // the rack's input MIDI is left as given
        EXPECT_EQ (qtest::heldNotesOf (rack.getPlugin (slot - 1)), c.held);
        EXPECT_FLOAT_EQ (buffer.getSample (0, 63), c.level);
    }
}

TEST_F (HostedRack, MasterRackShapesTheOutput)
{
    hearOnly (p, 0);
    p.ensureHostRackStateLoaded (-1);
    ASSERT_TRUE (p.setHostedPlugin (-1, 0, qtest::gainPlugin (p.getFormatManager(), 0.5f)));
    // Two different gains, so the result tells which slot was left out: 0.5 * 0.25 = 0.125 with
    // both, 0.25 without the first and 0.5 without the second.
    ASSERT_TRUE (p.setHostedPlugin (-1, 1, qtest::gainPlugin (p.getFormatManager(), 0.25f)));
    h.process (block * 4, qtest::silence());

    struct Case { const char* what; bool enabled; bool bypassFirst; bool bypassSecond; float gain; };
    // The case with the rack off has to come first, as it supplies the reference for the others.
    // Measuring against it cancels whatever gain the strip and the mixer add.
    const Case cases[] = {
        { "rack off", false, false, false, 1.0f },
        { "both gains", true, false, false, 0.125f },
        { "first bypassed", true, true, false, 0.25f },
        { "second bypassed", true, false, true, 0.5f },
        { "both bypassed", true, true, true, 1.0f },
    };
    float reference = 0.0f;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        p.setHostRackEnabled (-1, c.enabled);
        p.setHostedSlotBypassed (-1, 0, c.bypassFirst);
        p.setHostedSlotBypassed (-1, 1, c.bypassSecond);
        // One pass that is not measured after the switches change, so that the peak is not taken
        // from the changeover.
        h.process (block * 2, qtest::sine (1000.0, rate, 0.5f));
        Peak out;
        h.process (block * 8, qtest::sine (1000.0, rate, 0.5f), out.sink());
        if (reference == 0.0f)
            reference = out.value;
        // Guards against a silent output: with a reference of 0 each comparison below would hold
        // without proving anything.
        ASSERT_GT (reference, 0.1f);
        EXPECT_NEAR (out.value, reference * c.gain, 0.004f);
    }
}

#ifdef QS_OWN_PLUGIN_SO
namespace
{
// The second field of statm is the number of resident memory pages, which times the page size
// gives bytes. The result is 0 if the file cannot be read.
int64_t residentBytes()
{
    juce::StringArray fields;
    fields.addTokens (juce::File ("/proc/self/statm").loadFileAsString(), " ", "");
    return fields.size() > 1 ? fields[1].getLargeIntValue() * (int64_t) sysconf (_SC_PAGESIZE) : 0;
}
} // namespace

TEST_F (HostedRack, ThisPluginIsNeverHosted)
{
    // The plug-in manager's scan lists this plug-in (its own built bundle); the Load menu's refusal is in the
    // rack window's tests.
    const auto own = qtest::describe (qtest::bundleOf (QS_OWN_PLUGIN_SO));
    ASSERT_EQ (own.name, "Quillmere Studio");
    EXPECT_TRUE (HostRacks::isThisPlugin (own));
    EXPECT_FALSE (HostRacks::isThisPlugin (qtest::describe (qtest::gainBundle())));

    // A rack file that names it loads the rest, keeps its slot in the file and says so in the log; loaded
    // again and again, memory stays where it was.
    const auto gain = qtest::describe (qtest::gainBundle());
    const auto drums = qtest::describe (qtest::drumsBundle());
    writeRack (1, rackXml (slotXml (0, gain, qtest::gainStateBlock (0.5f).toBase64Encoding()) + slotXml (1, own, {}, true) + slotXml (2, drums)));
    const auto loadStrip1 = [this]
    {
        // ensureHostRackStateLoaded does nothing for a rack already marked as loaded, so the mark
        // is taken back to force a real load each time.
        p.getHostRacks().loadedMarkFor (1) = false;
        p.ensureHostRackStateLoaded (1);
    };
    loadStrip1();
    // Taken after the first load, so that what the plug-in libraries cost once is not counted as
    // growth.
    const auto before = residentBytes();
    for (int i = 0; i < 10; ++i)
        loadStrip1();
    qtest::pumpMessages (100);
    // 32 << 20 is 32 MiB for ten loads, a little over 3 MiB each. That leaves room for ordinary
    // variation but not for a whole plug-in instance staying behind each time.
    EXPECT_LT (residentBytes() - before, int64_t (32) << 20);

    EXPECT_EQ (p.getHostedPluginName (1, 0), "QsTestGain");
    EXPECT_FALSE (p.hasHostedPlugin (1, 1));
    EXPECT_EQ (p.getHostedPluginName (1, 2), "QsTestDrums");
    EXPECT_TRUE (hostLog (env).contains ("RackLoad slot=1 skipped: " + juce::String (HostRacks::thisPluginRefusal))) << hostLog (env);

    p.setHostRackEnabled (1, false);
    // The file was untouched up to here; this save rewrites it. The refused slot must survive that
    // like a slot that failed to load, with its description and its bypass.
    ASSERT_TRUE (PluginRackState::save (p, 1));
    auto saved = juce::XmlDocument::parse (PluginRackState::getRackStateFile (1));
    ASSERT_NE (saved, nullptr);
    auto* kept = saved->getChildElement (1)->getChildByName ("PLUGIN");
    ASSERT_NE (kept, nullptr);
    EXPECT_EQ (kept->getStringAttribute ("file"), own.fileOrIdentifier);
    EXPECT_EQ (saved->getChildElement (1)->getIntAttribute ("bypassed"), 1);
}
#endif

TEST (RackHosting, PluginWiderThanTheBufferRunsOnScratch)
{
    juce::AudioPluginFormatManager formats;
    formats.addDefaultFormats();
    PluginRack rack;
    // Prepared for 64 samples, so the long buffer further down has 64 times as many as the rack
    // was told to expect.
    rack.prepareToPlay (rate, 64, 2, 2);
    rack.setEnabled (true);
    ASSERT_TRUE (rack.setPlugin (0, qtest::gainPlugin (formats, 0.5f), rate, 64, 2, 2));
    ASSERT_EQ (rack.getPlugin (0)->getTotalNumOutputChannels(), 2);

    // One channel given to a stereo plug-in: it runs on the scratch buffer, channel 0 comes back.
    juce::AudioBuffer<float> mono (1, 64);
    juce::FloatVectorOperations::fill (mono.getWritePointer (0), 0.8f, 64);
    juce::MidiBuffer midi;
    rack.processBlock (mono, midi);
    for (int i = 0; i < 64; ++i)
        ASSERT_FLOAT_EQ (mono.getSample (0, i), 0.4f);

    // Longer than the scratch buffer: the slot sits the block out rather than overrun it.
    juce::AudioBuffer<float> longMono (1, 4096);
    juce::FloatVectorOperations::fill (longMono.getWritePointer (0), 0.8f, 4096);
    rack.processBlock (longMono, midi);
    // The last sample would read 0.4 if the slot had run on the whole block. 0.8 shows that the
    // audio went past it untouched.
    EXPECT_FLOAT_EQ (longMono.getSample (0, 4095), 0.8f);
}

TEST_F (HostedRack, PlayHeadSeesTheTransport)
{
    p.setBpm (133.0);
    p.ensureHostRackStateLoaded (0);
    ASSERT_TRUE (p.setHostedPlugin (0, 0, qtest::gainPlugin (p.getFormatManager(), 1.0f)));
    p.setHostRackEnabled (0, true);

    h.process (block * 7, qtest::noise());
    // The gain test plug-in writes what it last saw of the play head into its state, and the test
    // reads it from there.
    auto seen = qtest::stateOf (p.getHostedPlugin (0, 0));
    ASSERT_NE (seen, nullptr);
    // The last block began one block before the transport's current position.
    const int64_t lastBlockStart = p.samplePosition.load() - block;
    EXPECT_EQ (seen->getStringAttribute ("timeInSamples").getLargeIntValue(), lastBlockStart);
    EXPECT_DOUBLE_EQ (seen->getDoubleAttribute ("bpm"), p.getBpm());
    // The ppq value counts beats from the start. At 48000 Hz and 133 BPM a beat is 48000 * 60 /
    // 133, about 21654 samples.
    EXPECT_NEAR (seen->getDoubleAttribute ("ppq"), (double) lastBlockStart / p.samplesPerBeat.load(), 1e-9);
    EXPECT_EQ (seen->getIntAttribute ("playing"), 0);
}

TEST_F (HostedRack, BusyRackLockSkipsTheRacksWithoutWaiting)
{
    p.ensureHostRackStateLoaded (0);
    ASSERT_TRUE (p.setHostedPlugin (0, 0, qtest::gainPlugin (p.getFormatManager(), 0.5f)));
    p.setHostRackEnabled (0, true);
    hearOnly (p, 0);
    h.process (block * 4, qtest::silence());

    // A constant input makes the peak exact: 0.4 * 0.5 = 0.2 with the rack and 0.4 without it,
    // with no dependence on where a wave has its crest.
    const auto constant = [] (juce::AudioBuffer<float>& b, int64_t)
    {
        for (int ch = 0; ch < b.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill (b.getWritePointer (ch), 0.4f, b.getNumSamples());
    };
    Peak processed;
    h.process (block * 2, constant, processed.sink());
    EXPECT_NEAR (processed.value, 0.2f, 1e-5f);

    std::promise<void> held, release;
    auto releaseFuture = release.get_future();
    std::thread holder ([&]
    {
        // This is the mutex of the processor's racks as a whole, not the spin lock that a single
        // PluginRack has for itself.
        const std::lock_guard<std::mutex> lock (p.getHostRacks().rackMutex);
        held.set_value();
        releaseFuture.wait();
    });
    held.get_future().wait();

    Peak skipped;
    // Runs on a thread of its own, so that a processBlock that waits for the lock shows up as a
    // timeout after ten seconds and does not hang the test.
    auto run = std::async (std::launch::async, [&] { h.process (block * 2, constant, skipped.sink()); });
    const bool returned = run.wait_for (std::chrono::seconds (10)) == std::future_status::ready;
    // Let go before anything is checked, so that even a blocked run can finish and both threads
    // come to an end.
    release.set_value();
    holder.join();
    // The sink writes skipped.value on the other thread, so it may be read only after this wait.
    run.wait();
    EXPECT_TRUE (returned) << "processBlock waited for the rack lock";
    EXPECT_NEAR (skipped.value, 0.4f, 1e-5f); // the strip played without its rack
}
