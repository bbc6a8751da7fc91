// The action ring and its drain on the message thread, what every action does there, and learn from the
// first note to the settings file and back.
#include "MidiTestRig.h"
#include "engine/EngineTestSupport.h"
#include "rack/PluginRackState.h"

#include "song/DrumLibraryWriter.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

using namespace qtest; // the rig, its message builders and its type names

namespace
{
Action action (Action::Type type, int intValue = 0, float floatValue = 0.0f)
{
    Action a;
    a.type = type;
    a.intValue = intValue;
    a.floatValue = floatValue;
    return a;
}

// A drum library with two styles, two grooves and two patterns to step through: rows A/G0/P0, A/G0/P1,
// A/G1/P0, B/G0/P0, each a kick on beat 1.
juce::File writeSteppableDrumLibrary (const juce::File& root)
{
    const auto folder = root.getChildFile (DrumPatternLibrary::folderName);
    folder.createDirectory();
    const char* rows[][3] = { { "A", "G0", "P0" }, { "A", "G0", "P1" }, { "A", "G1", "P0" }, { "B", "G0", "P0" } };
    juce::String info;
    DrumEventMap events;
    for (int r = 0; r < 4; ++r)
    {
        info << "style_name[" << r << "] = \"" << rows[r][0] << "\";\ngroove_name[" << r << "] = \"" << rows[r][1]
             << "\";\npattern_name[" << r << "] = \"" << rows[r][2] << "\";\ndivision[" << r << "] = 96;\n";
        events[r * DrumPatternLibrary::slotsPerRow] = { 0, 0x90, 36, 100 };
    }
    folder.getChildFile (DrumPatternLibrary::infoFileName).replaceWithText (info);
    writeDrumDataFile (folder.getChildFile (DrumPatternLibrary::dataFileName), 4 * (int64_t) DrumPatternLibrary::tableSize, events);
    return root;
}
} // namespace

namespace juce
{
// JUCE's own message loop step: dispatches what is pending, sleeping until an event arrives when nothing is.
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce

namespace
{
// Runs the calling thread on one processor only, and restores its set when done.
class PinnedToOneCpu
{
public:
    explicit PinnedToOneCpu (int cpu)
    {
        pthread_getaffinity_np (pthread_self(), sizeof (before), &before);
        cpu_set_t one;
        CPU_ZERO (&one);
        CPU_SET (cpu, &one);
        pthread_setaffinity_np (pthread_self(), sizeof (one), &one);
    }
    ~PinnedToOneCpu() { pthread_setaffinity_np (pthread_self(), sizeof (before), &before); }

private:
    cpu_set_t before;
};

// Lets the calling (message) thread preempt ordinary threads on its processor the moment it wakes, and
// restores its scheduling when done. Where real-time scheduling is refused, the other thread can yield
// its turn instead (lowest priority).
class PreemptingThread
{
public:
    PreemptingThread()
    {
        pthread_getschedparam (pthread_self(), &policy, &param);
        sched_param fifo {};
        fifo.sched_priority = 1;
        raised = pthread_setschedparam (pthread_self(), SCHED_FIFO, &fifo) == 0;
    }
    ~PreemptingThread()
    {
        if (raised)
            pthread_setschedparam (pthread_self(), policy, &param);
    }
    bool isRaised() const noexcept { return raised; }

private:
    int policy = SCHED_OTHER;
    sched_param param {};
    bool raised = false;
};
} // namespace

// One action at a time from another thread while the message loop runs: each is drained, none waits for a
// later, unrelated update. Both threads share one processor and the message thread preempts the producer as
// soon as the trigger wakes it, so the drain runs before the producer goes on: a trigger made before the
// write is finished would strand the action.
TEST (MidiActions, SingleActionsFromAnotherThreadAreNeverStranded)
{
    MidiRig rig;
    auto& fifo = rig.state().actionFifo;
    const PinnedToOneCpu pinned (sched_getcpu());
    const int cpu = sched_getcpu();
    const PreemptingThread preempting;
    RecordProperty ("message_thread_real_time", preempting.isRaised() ? "yes" : "no");
    constexpr int roundTrips = 3000;
    std::atomic<int> done { 0 }, stranded { 0 };
    std::atomic<bool> finished { false };
    std::thread producer ([&] {
        const PinnedToOneCpu alsoPinned (cpu);
        // A new thread inherits the real-time scheduling; this one must be ordinary to be preempted.
        sched_param ordinary {};
        pthread_setschedparam (pthread_self(), SCHED_OTHER, &ordinary);
        if (! preempting.isRaised())
            setpriority (PRIO_PROCESS, (id_t) gettid(), 19);
        for (int i = 0; i < roundTrips && stranded.load() == 0; ++i)
        {
            rig.p().enqueueMidiAction (action ((Action::Type) 99, i)); // a type from a newer build: ignored
            const auto deadline = juce::Time::getMillisecondCounter() + 500;
            while (fifo.getNumReady() > 0 && juce::Time::getMillisecondCounter() < deadline)
                std::this_thread::yield();
            if (fifo.getNumReady() > 0)
                ++stranded;
            else
                ++done;
        }
        finished = true;
        juce::MessageManager::callAsync ([] {}); // wakes the loop
    });
    // The message loop as an application runs it: asleep until an event arrives (runDispatchLoopUntil looks
    // only every millisecond, which would hide the order of trigger and write).
    while (! finished.load())
        juce::dispatchNextMessageOnSystemQueue (false);
    producer.join();
    EXPECT_EQ (stranded.load(), 0);
    EXPECT_EQ (done.load(), roundTrips);
}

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
    ScopedTempEnvironment env;
    const auto library = writeSteppableDrumLibrary (env.root.getChildFile ("drums"));
    MidiRig rig (&env);
    auto& p = rig.p();
    auto& fake = qtest::installFakeSession (p);
    p.loadDrumLibrary ({ library });
    ASSERT_TRUE (p.isDrumLibraryLoaded());
    p.setClickEnabled (true);
    p.setRepeatRemoteDuringRecord (false);
    ASSERT_TRUE (p.saveIdentity());
    WriteCounter settingsWrites (p.getIdentityFile());
    const auto rackFile = PluginRackState::getRackStateFile (1);
    rackFile.getParentDirectory().createDirectory();
    WriteCounter rackWrites (rackFile);
    ASSERT_TRUE (settingsWrites.valid() && rackWrites.valid());
    // Everything the table's actions change, to see that an unknown type changes none of it.
    const auto observable = [&] {
        juce::String s;
        s << (int) p.clickEnabled.load() << p.getClickVolume() << (int) p.getRepeatRemoteDuringRecord() << (int) p.isDrumEnabled()
          << p.getBeatsPerBar() << p.getRecordBars() << p.getPlayLoops() << p.getBpm() << p.getCountInBeats()
          << (int) p.isMidiSplitDeviceRoutingEnabled() << p.getMidiSplitPoint() << rig.state().learnTarget.load()
          << p.getMixerStripModDepth (1) << p.getMixerStripMonitorLevel (2) << (int) p.isHostedSlotBypassed (1, 2)
          << p.getDrumStyleIndex() << p.getDrumGrooveIndex() << p.getDrumPatternIndex() << p.tapClickRequests.load()
          << p.getArrangementRuntimeState().currentIndex << (int) p.isDemoAnimationRunning();
        return s;
    };
    const auto sectionIndex = [&] (ArrangementSectionType type) {
        const auto sections = p.getArrangementSections();
        for (size_t i = 0; i < sections.size(); ++i)
            if (sections[i].type == type)
                return (int) i;
        return -1;
    };
    juce::String before;
    int settingsBefore = 0;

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
        // First, while no save is pending: nothing changes and nothing is written.
        { "unknown type", action ((Action::Type) 29, 1), [&] {
             qtest::pumpMessages (50);
             return observable() == before && settingsWrites.count() == settingsBefore && rig.state().actionFifo.getNumReady() == 0;
         } },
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
        // Strip 1 x 256 + slot 2; bypassed above 0.5, each change written to strip 1's rack file.
        { "slot bypass", action (Action::SetHostedSlotBypass, 258, 0.6f), [&] {
             return p.isHostedSlotBypassed (1, 2) && ! p.isHostedSlotBypassed (1, 1) && ! p.isHostedSlotBypassed (0, 2)
                    && qtest::waitFor ([&] { return rackWrites.count() == 1; });
         } },
        { "slot bypass at 0.5 is off", action (Action::SetHostedSlotBypass, 258, 0.5f), [&] {
             return ! p.isHostedSlotBypassed (1, 2) && qtest::waitFor ([&] { return rackWrites.count() == 2; });
         } },
        { "slot bypass toggle", action (Action::ToggleHostedSlotBypass, 258), [&] {
             return p.isHostedSlotBypassed (1, 2) && qtest::waitFor ([&] { return rackWrites.count() == 3; });
         } },
        { "slot bypass toggle back", action (Action::ToggleHostedSlotBypass, 258), [&] {
             return ! p.isHostedSlotBypassed (1, 2) && qtest::waitFor ([&] { return rackWrites.count() == 4; });
         } },
        { "demo", action (Action::TriggerDemo), [&] { return p.isDemoAnimationRunning(); } },
        { "tap tempo", action (Action::TapTempo), [&] { return p.tapClickRequests.load() == 1; } },
        { "drum style next", action (Action::StepDrumStyle, 1), [&] { return p.getDrumStyleIndex() == 1; } },
        { "drum style back", action (Action::StepDrumStyle, -1), [&] { return p.getDrumStyleIndex() == 0; } },
        { "drum pattern next", action (Action::StepDrumPattern, 1), [&] { return p.getDrumPatternIndex() == 1; } },
        { "drum groove next", action (Action::StepDrumGroove, 1), [&] { return p.getDrumGrooveIndex() == 1; } },
        // Stopped: the section changes at once.
        { "arrangement fill", action (Action::TriggerArrangementSection, 2), [&] {
             return p.getArrangementRuntimeState().currentIndex == sectionIndex (ArrangementSectionType::fill);
         } },
        { "arrangement main", action (Action::TriggerArrangementSection, 1), [&] {
             return p.getArrangementRuntimeState().currentIndex == sectionIndex (ArrangementSectionType::main);
         } },
    };
    for (const auto& c : cases)
    {
        qtest::pumpMessages (5);
        before = observable();
        settingsBefore = settingsWrites.count();
        p.enqueueMidiAction (c.a);
        qtest::pumpMessages (5);
        EXPECT_TRUE (c.check()) << c.name;
    }
    // The unknown type left the ring working: the next action still runs.
    p.enqueueMidiAction (action (Action::SetBeatsPerBar, 9));
    EXPECT_TRUE (qtest::pumpUntil ([&] { return p.getBeatsPerBar() == 9; }, 2000));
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
