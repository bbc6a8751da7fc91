// The MIDI input dispatch through the real audio block: controller mode detection, the range rules, the
// order of targets, learn capture and the split toggle's double tap.
#include "MidiTestRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace qtest; // the rig, its message builders and its type names

namespace
{
size_t ccIndex (int channel, int controller)
{
    return (size_t) ((channel - 1) * 128 + controller);
}

float absoluteBpm (int v)
{
    return 30.0f + 270.0f * (float) v / 127.0f;
}
} // namespace

TEST (MidiDispatch, AutoControllersDetectFadersAndEncoders)
{
    MidiRig rig;
    rig.bind (P::Bpm, MidiRig::binding (P::MidiBindingCc, 1, 7));
    rig.bind (P::Bpm, MidiRig::binding (P::MidiBindingCc, 1, 9));
    rig.bind (P::Bpm, MidiRig::binding (P::MidiBindingCc, 1, 10));
    auto& modes = rig.state().ccDetectedMode;

    // A fader resting near the middle moves by one or two: read as positions, nothing stored yet.
    for (int v : { 63, 61, 60, 61, 62 })
    {
        rig.send ({ cc (1, 7, v) });
        const auto actions = rig.takeActions();
        ASSERT_EQ (actions.size(), 1u) << v;
        EXPECT_EQ (actions[0].type, Action::SetBpm);
        EXPECT_FLOAT_EQ (actions[0].floatValue, absoluteBpm (v)) << v;
        EXPECT_EQ (modes[ccIndex (1, 7)], 0) << v;
    }
    // A jump of 3 or more stores absolute.
    rig.send ({ cc (1, 7, 70) });
    EXPECT_FLOAT_EQ (rig.takeActions().at (0).floatValue, absoluteBpm (70));
    EXPECT_EQ (modes[ccIndex (1, 7)], 1);

    // An encoder in two's complement: the first 1 is a position, then 127 makes it relative (one step down).
    rig.send ({ cc (1, 9, 1) });
    EXPECT_FLOAT_EQ (rig.takeActions().at (0).floatValue, absoluteBpm (1));
    EXPECT_EQ (modes[ccIndex (1, 9)], 0);
    rig.send ({ cc (1, 9, 127) });
    EXPECT_EQ (modes[ccIndex (1, 9)], 3);
    EXPECT_FLOAT_EQ (rig.takeActions().at (0).floatValue, (float) rig.p().getBpm() - 1.0f);

    // A value of 0 stores absolute at once.
    rig.send ({ cc (1, 10, 0) });
    EXPECT_EQ (modes[ccIndex (1, 10)], 1);
    EXPECT_FLOAT_EQ (rig.takeActions().at (0).floatValue, 30.0f);
}

TEST (MidiDispatch, RangeTargetsMapValuesIntoTheirRanges)
{
    struct Case
    {
        const char* name;
        P::MidiLearnTarget target;
        P::MidiBindingType type;
        int ccMode;
        juce::MidiMessage (*message) (int number);
        Action::Type expected;
        float value;
    };
    const Case cases[] = {
        { "bpb 0", P::BeatsPerBar, P::MidiBindingCc, 1, [] (int n) { return cc (1, n, 0); }, Action::SetBeatsPerBar, 1 },
        { "bpb 127", P::BeatsPerBar, P::MidiBindingCc, 1, [] (int n) { return cc (1, n, 127); }, Action::SetBeatsPerBar, 16 },
        { "bpb 64", P::BeatsPerBar, P::MidiBindingCc, 1, [] (int n) { return cc (1, n, 64); }, Action::SetBeatsPerBar, 9 },
        { "bpb offset +6", P::BeatsPerBar, P::MidiBindingCc, 2, [] (int n) { return cc (1, n, 70); }, Action::SetBeatsPerBar, -6 },
        { "record bars 127", P::RecordBars, P::MidiBindingCc, 1, [] (int n) { return cc (1, n, 127); }, Action::SetRecordBars, 8 },
        { "record bars note", P::RecordBars, P::MidiBindingNote, 0, [] (int n) { return noteOn (1, n, 1); }, Action::SetRecordBars, 8 },
        { "record bars +64", P::RecordBars, P::MidiBindingCc, 3, [] (int n) { return cc (1, n, 63); }, Action::SetRecordBars, 8 },
        { "play loops 0", P::PlayLoops, P::MidiBindingCc, 1, [] (int n) { return cc (1, n, 0); }, Action::SetPlayLoops, 0 },
        { "count-in 127", P::CountInBeats, P::MidiBindingCc, 1, [] (int n) { return cc (1, n, 127); }, Action::SetCountInBeats, 32 },
        { "bpm 127", P::Bpm, P::MidiBindingCc, 1, [] (int n) { return cc (1, n, 127); }, Action::SetBpm, 300.0f },
        { "bpm 0", P::Bpm, P::MidiBindingCc, 1, [] (int n) { return cc (1, n, 0); }, Action::SetBpm, 30.0f },
        { "bpm note velocity 1", P::Bpm, P::MidiBindingNote, 0, [] (int n) { return noteOn (1, n, 1); }, Action::SetBpm, 300.0f },
        { "click 0 silences", P::ClickVolume, P::MidiBindingCc, 1, [] (int n) { return cc (1, n, 0); }, Action::SetClickVolume, 0.0f },
        { "click 127", P::ClickVolume, P::MidiBindingCc, 1, [] (int n) { return cc (1, n, 127); }, Action::SetClickVolume, 2.0f },
    };

    MidiRig rig;
    int number = 20;
    for (const auto& c : cases)
    {
        ++number; // every case on its own controller or note
        rig.bind (c.target, MidiRig::binding (c.type, 1, number, c.ccMode));
        rig.send ({ c.message (number) });
        const auto actions = rig.takeActions();
        ASSERT_EQ (actions.size(), 1u) << c.name;
        EXPECT_EQ (actions[0].type, c.expected) << c.name;
        if (c.expected == Action::SetBpm || c.expected == Action::SetClickVolume)
            EXPECT_NEAR (actions[0].floatValue, c.value, 1.0e-4f) << c.name;
        else if (c.value < 0) // relative: steps from the current value
            EXPECT_EQ (actions[0].intValue, juce::jlimit (1, 16, rig.p().getBeatsPerBar() - (int) c.value)) << c.name;
        else
            EXPECT_EQ (actions[0].intValue, (int) c.value) << c.name;
    }
    // The click volume the dispatch keeps follows its own last value at once.
    EXPECT_FLOAT_EQ (rig.state().clickVolume.load(), 2.0f);
}

TEST (MidiDispatch, OrderOfTargetsAndWhatEndsAMessage)
{
    MidiRig rig;
    // A relative value of 64 moves nothing: the same controller's later target handles it.
    rig.bind (P::BeatsPerBar, MidiRig::binding (P::MidiBindingCc, 1, 7, 2));
    rig.bind (P::RecordBars, MidiRig::binding (P::MidiBindingCc, 1, 7, 1));
    rig.send ({ cc (1, 7, 64) });
    auto actions = rig.takeActions();
    ASSERT_EQ (actions.size(), 1u);
    EXPECT_EQ (actions[0].type, Action::SetRecordBars);
    EXPECT_EQ (actions[0].intValue, 5); // 1 + round (7 * 64 / 127)

    // Start comes before the click toggle on the same note.
    rig.bind (P::ClickToggle, MidiRig::binding (P::MidiBindingNote, 1, 36));
    rig.bind (P::Start, MidiRig::binding (P::MidiBindingNote, 1, 36));
    rig.send ({ noteOn (1, 36) });
    actions = rig.takeActions();
    ASSERT_EQ (actions.size(), 1u);
    EXPECT_EQ (actions[0].type, Action::Start);

    // Note-offs and controller value 0 on a trigger do nothing; a controller toggle sets off with 0.
    rig.bind (P::Stop, MidiRig::binding (P::MidiBindingCc, 2, 1));
    rig.bind (P::DrumEnable, MidiRig::binding (P::MidiBindingCc, 2, 2));
    rig.send ({ juce::MidiMessage::noteOff (1, 36), cc (2, 1, 0), cc (2, 2, 0), cc (2, 2, 5) });
    actions = rig.takeActions();
    ASSERT_EQ (actions.size(), 2u);
    EXPECT_EQ (actions[0].type, Action::SetDrumEnabled);
    EXPECT_EQ (actions[0].intValue, 0);
    EXPECT_EQ (actions[1].intValue, 1);

    // A list that names a device answers only that device.
    rig.bind (P::TapTempo, MidiRig::binding (P::MidiBindingNote, 3, 40, 0, "devA"));
    rig.bind (P::TapTempo, MidiRig::binding (P::MidiBindingNote, 3, 41));
    rig.send ({ noteOn (3, 40), noteOn (3, 41) }, "devB");
    EXPECT_TRUE (rig.takeActions().empty());
    rig.send ({ noteOn (3, 40) }, "devA");
    EXPECT_EQ (rig.takeActions().size(), 1u);

    // Arrangement targets carry their section; strips beyond the strip count are not looked at.
    rig.bind (P::ArrangementFill, MidiRig::binding (P::MidiBindingNote, 4, 1));
    rig.bind (P::ArrangementMain, MidiRig::binding (P::MidiBindingNote, 4, 2));
    rig.bind (P::StripMonitorLevel, MidiRig::binding (P::MidiBindingCc, 4, 3, 1), 7);
    rig.bind (P::StripMonitorLevel, MidiRig::binding (P::MidiBindingCc, 4, 3, 1), 1);
    rig.bind (P::HostedSlotBypass, MidiRig::binding (P::MidiBindingCc, 4, 4), 1, 2);
    rig.send ({ noteOn (4, 1), noteOn (4, 2), cc (4, 3, 127), cc (4, 4, 9) });
    actions = rig.takeActions();
    ASSERT_EQ (actions.size(), 3u);
    EXPECT_EQ (actions[0].intValue, 2);
    EXPECT_EQ (actions[1].intValue, 1);
    EXPECT_EQ (actions[2].type, Action::SetHostedSlotBypass);
    EXPECT_EQ (actions[2].intValue, 258);
    EXPECT_FLOAT_EQ (actions[2].floatValue, 1.0f);
    EXPECT_FLOAT_EQ (rig.p().getMixerStripMonitorLevel (1), 2.0f); // set at once, on the audio thread
    EXPECT_NE (rig.p().getMixerStripMonitorLevel (7), 2.0f);
}

TEST (MidiDispatch, WhileALearnIsArmedBindingsDoNothing)
{
    MidiRig rig;
    rig.bind (P::Start, MidiRig::binding (P::MidiBindingNote, 1, 36));
    rig.p().beginMidiLearn (P::Stop);
    rig.send ({ juce::MidiMessage::noteOff (1, 36), noteOn (1, 36), cc (1, 5, 9) });
    auto actions = rig.takeActions();
    ASSERT_EQ (actions.size(), 1u);
    EXPECT_EQ (actions[0].type, Action::ApplyLearnedBinding);
    EXPECT_EQ (actions[0].learnTarget, P::Stop);
    EXPECT_TRUE (P::bindingEquals (actions[0].binding, MidiRig::binding (P::MidiBindingNote, 1, 36, 0, "devA")));
    EXPECT_EQ (rig.state().learnTarget.load(), 0);

    // Learn of the monitor level: a controller is bound and moves the level at once; the split point takes notes only.
    rig.p().beginMidiLearn (P::StripMonitorLevel, 2);
    rig.send ({ cc (1, 8, 127) });
    EXPECT_FLOAT_EQ (rig.p().getMixerStripMonitorLevel (2), 2.0f);
    EXPECT_EQ (rig.takeActions().at (0).binding.number, 8);
    rig.p().beginMidiLearn (P::SplitPoint);
    rig.send ({ cc (1, 8, 10), noteOn (2, 48) });
    actions = rig.takeActions();
    ASSERT_EQ (actions.size(), 1u);
    EXPECT_EQ (actions[0].type, Action::SetSplitPoint);
    EXPECT_EQ (actions[0].intValue, 48);

    // Learning disarmed: the binding answers again.
    rig.send ({ noteOn (1, 36) });
    EXPECT_EQ (rig.takeActions().at (0).type, Action::Start);
}

TEST (MidiDispatch, SplitToggleDoubleTapIsAtMost350Ms)
{
    MidiRig rig;
    uint32_t now = 1000;
    rig.state().clock = [&] { return now; };
    rig.bind (P::SplitToggle, MidiRig::binding (P::MidiBindingNote, 1, 40));

    for (const uint32_t gap : { 350u, 351u })
    {
        rig.state().splitToggleLastPressMs = 0;
        now += 5000;
        rig.send ({ noteOn (1, 40) }, "kbd");
        now += gap;
        rig.send ({ juce::MidiMessage::noteOff (1, 40), noteOn (1, 40) }, "kbd");
        const auto actions = rig.takeActions();
        std::vector<Action::Type> types;
        for (const auto& a : actions)
        {
            types.push_back (a.type);
            if (a.type != Action::LearnSplitPoint)
                EXPECT_EQ (a.deviceId, "kbd");
        }
        if (gap == 350u)
            EXPECT_EQ (types, (std::vector<Action::Type> { Action::ToggleSplitDevice, Action::SetSplitDeviceEnabled,
                                                           Action::LearnSplitPoint }));
        else
            EXPECT_EQ (types, (std::vector<Action::Type> { Action::ToggleSplitDevice, Action::ToggleSplitDevice }));
    }

    // A controller binding with a target device: 0 switches that device off.
    rig.bind (P::SplitToggle, [] {
        auto b = MidiRig::binding (P::MidiBindingCc, 1, 41);
        b.targetDeviceId = "piano";
        return b;
    }());
    rig.send ({ cc (1, 41, 0) }, "pads");
    const auto off = rig.takeActions();
    ASSERT_EQ (off.size(), 1u);
    EXPECT_EQ (off[0].type, Action::SetSplitDeviceEnabled);
    EXPECT_EQ (off[0].intValue, 0);
    EXPECT_EQ (off[0].deviceId, "piano");
}

TEST (MidiDispatch, TheBlockNeverWaitsForTheBindingsMutex)
{
    MidiRig rig;
    rig.bind (P::Start, MidiRig::binding (P::MidiBindingNote, 1, 36));
    rig.p().addMidiModifier ({ P::ModifierCc, 1, 1, P::ModifierNote, 1, 36 });

    // Another thread holds the mutex until the block is done (or gives up after a long while).
    std::atomic<bool> held { false }, blockDone { false }, gaveUp { false };
    std::thread holder ([&] {
        const std::lock_guard<std::mutex> lock (rig.p().midiBindingsMutex);
        held = true;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (20);
        while (! blockDone.load() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for (std::chrono::milliseconds (1));
        gaveUp = ! blockDone.load();
    });
    while (! held.load())
        std::this_thread::yield();

    rig.send ({ cc (1, 1, 100) });
    blockDone = true;
    holder.join();
    EXPECT_FALSE (gaveUp.load());
    const auto actions = rig.takeActions();
    ASSERT_EQ (actions.size(), 1u); // the modifier's note reached the start binding
    EXPECT_EQ (actions[0].type, Action::Start);
}
