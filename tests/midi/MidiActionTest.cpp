// The action ring and its drain on the message thread, what every action does there, and learn from the
// first note to the settings file and back.
#include "MidiTestRig.h"
#include "engine/EngineTestSupport.h"
#include "rack/PluginRackState.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>

using namespace qtest; // the rig, its message builders and its type names

namespace
{
// Counts the completed writes of one file (a save writes it once, directly or by renaming a new copy).
class WriteCounter
{
public:
    explicit WriteCounter (const juce::File& file) : name (file.getFileName())
    {
        fd = inotify_init1 (IN_NONBLOCK);
        watch = inotify_add_watch (fd, file.getParentDirectory().getFullPathName().toRawUTF8(), IN_CLOSE_WRITE | IN_MOVED_TO);
    }
    ~WriteCounter() { close (fd); }

    int count()
    {
        alignas (inotify_event) char events[8192];
        for (;;)
        {
            const auto n = read (fd, events, sizeof (events));
            if (n <= 0)
                break;
            for (ssize_t at = 0; at < n;)
            {
                const auto* e = reinterpret_cast<const inotify_event*> (events + at);
                if (e->len > 0 && name == juce::String (e->name))
                    ++writes;
                at += (ssize_t) sizeof (inotify_event) + e->len;
            }
        }
        return writes;
    }

    bool valid() const { return fd >= 0 && watch >= 0; }

private:
    juce::String name;
    int fd = -1, watch = -1, writes = 0;
};

Action action (Action::Type type, int intValue = 0, float floatValue = 0.0f)
{
    Action a;
    a.type = type;
    a.intValue = intValue;
    a.floatValue = floatValue;
    return a;
}
} // namespace

TEST (MidiActions, TheRingHolds127AndDropsTheRest)
{
    MidiRig rig;
    for (int i = 0; i < 200; ++i)
    {
        auto a = action (Action::ApplyLearnedBinding);
        a.learnTarget = P::Start;
        a.binding = MidiRig::binding (P::MidiBindingNote, 1 + i / 128, i % 128);
        rig.p().enqueueMidiAction (a);
    }
    qtest::pumpMessages (50);

    const std::lock_guard<std::mutex> lock (rig.p().midiBindingsMutex);
    const auto& list = *rig.p().getBindingListLocked (P::Start);
    ASSERT_EQ (list.size(), 127u);
    for (int i = 0; i < 127; ++i)
        EXPECT_EQ (list[(size_t) i].number, i);
}

TEST (MidiActions, OneSaveAfterADrainOfDeferredSaves)
{
    MidiRig rig;
    ASSERT_TRUE (rig.p().saveIdentity());
    const auto file = rig.p().getIdentityFile();
    WriteCounter writes (file);
    ASSERT_TRUE (writes.valid());

    rig.bind (P::ClickVolume, MidiRig::binding (P::MidiBindingCc, 1, 1, 1));
    rig.bind (P::StripMonitorLevel, MidiRig::binding (P::MidiBindingCc, 1, 2, 1), 0);
    rig.send ({ cc (1, 1, 0), cc (1, 2, 127) });
    qtest::pumpUntil ([&] { return writes.count() > 0; }, 3000);
    qtest::pumpMessages (300);

    EXPECT_EQ (writes.count(), 1);
    EXPECT_FLOAT_EQ (rig.p().getClickVolume(), 0.0f);
    const auto saved = juce::JSON::parse (qtest::readFile (file));
    EXPECT_FLOAT_EQ ((float) saved["clickVolume"], 0.0f);
    EXPECT_FLOAT_EQ (rig.p().getMixerStripMonitorLevel (0), 2.0f);
    EXPECT_FLOAT_EQ ((float) saved["mixerStrips"][0]["monitorLevel"], 2.0f);
}

TEST (MidiActions, EveryActionReachesItsSetter)
{
    MidiRig rig;
    auto& p = rig.p();
    auto& fake = qtest::installFakeSession (p);
    p.setClickEnabled (true);
    p.setRepeatRemoteDuringRecord (false);

    struct Case
    {
        const char* name;
        Action a;
        std::function<bool()> check;
    };
    auto withDevice = [] (Action a, const char* device) {
        a.deviceId = device;
        return a;
    };
    const Case cases[] = {
        { "start", action (Action::Start), [&] { return qtest::waitFor ([&] { return qtest::countSent (fake, ControlChunkType::Start) == 1; }); } },
        { "stop", action (Action::Stop), [&] { return qtest::waitFor ([&] { return qtest::countSent (fake, ControlChunkType::Stop) == 1; }); } },
        { "click volume", action (Action::SetClickVolume, 0, 0.25f), [&] { return p.getClickVolume() == 0.25f; } },
        { "toggle click", action (Action::ToggleClick), [&] { return ! p.clickEnabled.load(); } },
        { "set click", action (Action::SetClickEnabled, 1), [&] { return p.clickEnabled.load(); } },
        { "set remote", action (Action::SetRemoteDuringRecord, 1), [&] { return p.getRepeatRemoteDuringRecord(); } },
        { "toggle remote", action (Action::ToggleRemoteDuringRecord), [&] { return ! p.getRepeatRemoteDuringRecord(); } },
        { "drum on", action (Action::SetDrumEnabled, 1), [&] { return p.isDrumEnabled(); } },
        { "drum toggle", action (Action::ToggleDrumEnabled), [&] { return ! p.isDrumEnabled(); } },
        { "beats per bar", action (Action::SetBeatsPerBar, 7), [&] { return p.getBeatsPerBar() == 7; } },
        { "record bars", action (Action::SetRecordBars, 3), [&] { return p.getRecordBars() == 3; } },
        { "play loops", action (Action::SetPlayLoops, 5), [&] { return p.getPlayLoops() == 5; } },
        { "bpm (snapped to whole audio frames)", action (Action::SetBpm, 0, 133.5f), [&] { return std::abs (p.getBpm() - 133.5) < 2.0; } },
        { "count-in", action (Action::SetCountInBeats, 2), [&] { return p.getCountInBeats() == 2; } },
        { "split on", withDevice (action (Action::SetSplitDeviceEnabled, 1), "kbd"), [&] { return p.isMidiSplitDeviceRoutingEnabled(); } },
        { "split toggle", withDevice (action (Action::ToggleSplitDevice), "kbd"), [&] { return ! p.isMidiSplitDeviceRoutingEnabled(); } },
        { "split without device", action (Action::SetSplitDeviceEnabled, 1), [&] { return ! p.isMidiSplitDeviceRoutingEnabled(); } },
        { "split point", action (Action::SetSplitPoint, 61), [&] { return p.getMidiMappingDescription (P::SplitPoint) == "C#3 (61)"; } },
        { "learn split point", action (Action::LearnSplitPoint), [&] { return rig.state().learnTarget.load() == P::SplitPoint; } },
        { "mod depth", action (Action::SetStripModDepth, 1, 0.5f), [&] { return p.getMixerStripModDepth (1) == 0.5f; } },
        { "monitor level", action (Action::SetStripMonitorLevel, 2, 1.5f), [&] { return p.getMixerStripMonitorLevel (2) == 1.5f; } },
        { "slot bypass", action (Action::SetHostedSlotBypass, 258, 0.6f), [&] {
             return PluginRackState::getRackStateFile (1).existsAsFile();
         } },
        { "unknown type", action ((Action::Type) 29, 1), [&] { return true; } },
    };
    for (const auto& c : cases)
    {
        p.enqueueMidiAction (c.a);
        qtest::pumpMessages (5);
        EXPECT_TRUE (c.check()) << c.name;
    }
}

TEST (MidiLearn, LearnedStartCompletesEndToEnd)
{
    qtest::ScopedTempEnvironment env;
    {
        MidiRig rig (&env);
        auto& p = rig.p();
        auto& fake = qtest::installFakeSession (p);

        p.beginMidiLearn (P::Start);
        rig.send ({ noteOn (10, 36) }, "devA");
        ASSERT_TRUE (qtest::pumpUntil ([&] { return p.getMidiMappingDescription (P::Start) != "None"; }, 3000));
        {
            const std::lock_guard<std::mutex> lock (p.midiBindingsMutex);
            const auto& list = *p.getBindingListLocked (P::Start);
            ASSERT_EQ (list.size(), 1u);
            EXPECT_TRUE (P::bindingEquals (list[0], MidiRig::binding (P::MidiBindingNote, 10, 36, 0, "devA")));
        }
        EXPECT_EQ (rig.state().learnTarget.load(), 0);
        EXPECT_TRUE (qtest::countSent (fake, ControlChunkType::Start) == 0);

        p.flushMidiMappingIfNeeded();
        EXPECT_TRUE (qtest::readFile (p.getIdentityFile()).contains ("midiStartBindings"));
        {
            MidiRig fresh (&env);
            EXPECT_EQ (fresh.p().getMidiMappingDescription (P::Start), "Note ch10 #36");
        }

        // The same note now starts a take through the session, and the transport waits for the server.
        rig.send ({ noteOn (10, 36) }, "devA");
        qtest::pumpMessages (20);
        EXPECT_TRUE (qtest::waitFor ([&] { return qtest::countSent (fake, ControlChunkType::Start) == 1; }));
        rig.h.process (MidiRig::blockSize, qtest::silence());
        EXPECT_EQ (p.getDisplayMode(), P::Mode::Idle);
        // Another device does not answer a list learned from devA.
        rig.send ({ noteOn (10, 36) }, "devB");
        qtest::pumpMessages (20);
        EXPECT_EQ (qtest::countSent (fake, ControlChunkType::Start), 1);
    }
}

TEST (MidiLearn, AMappingLearnedJustBeforeTheHostQuitsIsSaved)
{
    qtest::ScopedTempEnvironment env;
    {
        MidiRig rig (&env);
        rig.p().beginMidiLearn (P::Stop);
        rig.send ({ cc (3, 4, 0) }, "devA");
        qtest::pumpUntil ([&] { return rig.p().getMidiMappingDescription (P::Stop) != "None"; }, 3000);
        rig.p().releaseResources(); // no editor tick flushed it
    }
    MidiRig again (&env);
    EXPECT_EQ (again.p().getMidiMappingDescription (P::Stop), "CC ch3 #4");

    again.p().beginMidiLearn (P::Demo);
    again.send ({ noteOn (1, 5) }, "devA");
    qtest::pumpUntil ([&] { return again.p().getMidiMappingDescription (P::Demo) != "None"; }, 3000);
    again.h.destroyProcessor(); // neither flushed nor released
    MidiRig third (&env);
    EXPECT_EQ (third.p().getMidiMappingDescription (P::Demo), "Note ch1 #5");
}
