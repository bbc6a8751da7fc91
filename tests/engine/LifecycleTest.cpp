/*
 * Builds a processor inside a temporary environment and checks what can be seen of it through
 * construction, prepare, release and destruction. The evidence comes from log files, the process's
 * thread count, the timer state and plugins that count their prepare and release calls. Work that
 * other threads or the message loop finish later is waited for by pumping messages or polling a
 * condition with a limit. A helper thread that holds the rack mutex shows which steps come before
 * the racks and whether all racks are handled under one hold.
 */
#include "rack/TestPlugins.h"
#include "rack/PluginRackState.h"
#include "support/ProcessorHarness.h"
#include "support/RecordingTransport.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace
{
// On Linux this directory has one entry for each thread of the process, so counting entries counts
// threads. The result is 0 if the directory cannot be opened.
int countThreads()
{
    int n = 0;
    if (auto* dir = opendir ("/proc/self/task"))
    {
        // Skips the "." and ".." entries, which are not threads; the others are named by numeric
        // thread ids.
        while (auto* e = readdir (dir))
            if (e->d_name[0] != '.')
                ++n;
        closedir (dir);
    }
    return n;
}

// Log lines without their time stamp; checks each line's shape on the way.
juce::StringArray logMessages (const juce::File& file)
{
    juce::StringArray out;
    const auto text = qtest::readFile (file);
    EXPECT_FALSE (text.startsWith ("\xEF\xBB\xBF"));
    auto lines = juce::StringArray::fromTokens (text, "\n", "");
    for (auto line : lines)
    {
        // Text that ends in a newline yields an empty last token, which is not a log line.
        if (line.isEmpty())
            continue;
        // Splitting at "\n" leaves the "\r" on the line, so this demands a CR LF ending on each
        // one.
        EXPECT_TRUE (line.endsWith ("\r")) << line;
        line = line.trimCharactersAtEnd ("\r");
        // "17 Dec 2026 1:07:03am message": date, time with seconds on the 12-hour clock, then a blank.
        const auto re = juce::StringArray::fromTokens (line, " ", "");
        // Day, month, year and time make four tokens, and the first word of the message is the
        // fifth. Index 3 is therefore the time, which the next steps rely on.
        EXPECT_GE (re.size(), 5) << line;
        EXPECT_TRUE (re[3].endsWith ("am") || re[3].endsWith ("pm")) << line;
        // Cuts just behind the time and keeps the blank that follows it: "17 Dec 2026 1:07:03am
        // loaded" becomes " loaded". This is why the expected messages in the tests begin with a
        // space.
        out.add (line.fromFirstOccurrenceOf (re[3], false, false));
    }
    return out;
}
} // namespace

TEST (Lifecycle, StartUpStepsAreLoggedInOrder)
{
    qtest::ProcessorHarness h;
    const auto lines = logMessages (h.processor().getProcessorLogFile());
    const juce::StringArray expected {
        " processor ctor begin",
        " ctor step: netEngine transport",
        " ctor step: opus",
        " ctor step: formats",
        " ctor step: demo grids",
        " ctor step: split curve",
        " ctor step: demo text",
        "CYCLIC",
        " ctor step: nav flash",
        " ctor step: mixer init",
        " ctor step: mixer ids",
        " ctor step: midi cc",
        " ctor step: identity",
        " ctor step: identity done",
        " ctor step: led cache",
        " ctor step: led cache done",
        " ctor step: drum lib",
        " ctor step: drum selection",
        " processor ctor end",
    };
    // The loop below pairs the lines by index, so a missing or extra line ends the test here, with
    // the whole log printed.
    ASSERT_EQ (lines.size(), expected.size()) << lines.joinIntoString ("|");
    for (int i = 0; i < expected.size(); ++i)
    {
        // "CYCLIC" is a marker, not a log text. The real line ends in what was loaded, so only its
        // fixed beginning is compared.
        if (expected[i] == "CYCLIC")
            EXPECT_TRUE (lines[i].startsWith (" ctor step: cyclic presets loaded=")) << lines[i];
        else
            EXPECT_EQ (lines[i], expected[i]);
    }

    // The processor's frame answers.
    auto& p = h.processor();
    EXPECT_EQ (p.getName(), "Ostinaro");
    EXPECT_TRUE (p.acceptsMidi() && p.producesMidi() && p.hasEditor());
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getProgramName (0), "Quillmere Studio"); // hosts' conformance checks want the one program named
    EXPECT_EQ (p.getMixerStripCount(), 3);
    EXPECT_EQ (p.getNextMixerStripId(), 9); // loading sets it past the largest of the eight slot ids
    EXPECT_EQ (p.getStuckNotesText(), "Stuck notes: none");
    // The block starts with four bytes in it, so a size of 0 afterwards proves that the call
    // emptied it and did not merely leave it alone.
    juce::MemoryBlock state ("junk", 4);
    p.getStateInformation (state);
    EXPECT_EQ (state.getSize(), 0u);
    // Three arbitrary bytes must be accepted without a crash; no result is checked.
    p.setStateInformation ("abc", 3);
}

TEST (Lifecycle, PluginEntryWritesItsOwnLog)
{
    qtest::ScopedTempEnvironment env;
    // The command line is overridden only while the processor is being created. Passing nullopt
    // afterwards removes the override, so that it does not leak into later tests.
    OstinaroProcessor::setCommandLineForTesting (juce::String());
    // createPluginFilter hands over a raw pointer that the caller owns, hence the unique_ptr.
    std::unique_ptr<juce::AudioProcessor> p (createPluginFilter());
    OstinaroProcessor::setCommandLineForTesting (std::nullopt);
    ASSERT_NE (dynamic_cast<OstinaroProcessor*> (p.get()), nullptr);
    const auto lines = logMessages (env.appDataFile ("quillmere_pluginmain.log"));
    // Compares the complete list, so a constructor step that strayed into this log would fail the
    // test too.
    EXPECT_EQ (lines, juce::StringArray ({ " pluginmain loaded", " createPluginFilter enter", " createPluginFilter created" }));
}

// A fresh account has no application-data folder yet: the logs create it instead of being lost.
TEST (Lifecycle, LogsAreWrittenInAFreshHomeWithoutItsConfigFolder)
{
    qtest::ScopedTempEnvironment env;
    // Removes the folder before anything is constructed, because the first log lines are written
    // during creation.
    ASSERT_TRUE (env.config.deleteRecursively());
    OstinaroProcessor::setCommandLineForTesting (juce::String());
    std::unique_ptr<juce::AudioProcessor> p (createPluginFilter());
    OstinaroProcessor::setCommandLineForTesting (std::nullopt);
    EXPECT_EQ (logMessages (env.appDataFile ("quillmere_pluginmain.log")),
               juce::StringArray ({ " pluginmain loaded", " createPluginFilter enter", " createPluginFilter created" }));
    const auto processorLog = logMessages (env.appDataFile ("quillmere_processor.log"));
    // The first and last entries are read below, so the log must hold at least one line.
    ASSERT_FALSE (processorLog.isEmpty());
    EXPECT_EQ (processorLog[0], " processor ctor begin");
    EXPECT_EQ (processorLog[processorLog.size() - 1], " processor ctor end");
    EXPECT_EQ (logMessages (env.appDataFile ("quillmere_identity.log"))[0], " loadIdentity begin");
}

TEST (Lifecycle, SwitchesTable)
{
    // The three flags are the expected safeStart, skipLeds and skipIdentity. The last three rows
    // fix the matching rules: a token still in its quotes does not count, case matters, and
    // neither a single dash nor an appended "=1" is accepted.
    struct Case { const char* commandLine; bool safe, leds, identity; };
    const Case cases[] = {
        { "", false, false, false },
        { "--safe", true, false, false },
        { "--no-plugins", true, false, false },
        { "--safe-start --no-leds", true, true, false },
        { "--skip-leds", false, true, false },
        { "--no-identity", false, false, true },
        { "--skip-identity \"--safe\"", false, false, true },
        { "--SAFE --Safe-Start", false, false, false },
        { "-safe --safe=1", false, false, false },
    };
    for (const auto& c : cases)
    {
        // With true, a quoted part stays one token and keeps its quote marks, so "--safe" in
        // quotes differs from the bare switch.
        const auto s = OstinaroProcessor::parseStartupSwitches (juce::StringArray::fromTokens (c.commandLine, true));
        EXPECT_EQ (s.safeStart, c.safe) << c.commandLine;
        EXPECT_EQ (s.skipLeds, c.leds) << c.commandLine;
        EXPECT_EQ (s.skipIdentity, c.identity) << c.commandLine;
    }
}

TEST (Lifecycle, SwitchesTakeEffect)
{
    // All three switches are given at once. The log must then name the skipped steps, and the
    // identity file must be the empty File.
    qtest::ProcessorHarness h ("--safe --no-leds --no-identity");
    auto& p = h.processor();
    EXPECT_TRUE (p.isSafeStart());
    const auto lines = logMessages (p.getProcessorLogFile());
    EXPECT_TRUE (lines.contains (" ctor step: identity skipped"));
    EXPECT_TRUE (lines.contains (" ctor step: led cache skipped"));
    EXPECT_EQ (p.getIdentityFile(), juce::File());

    // Puts a rack file in place that asks for an enabled rack, so the checks after prepare show
    // that safe start ignores it, not that there was nothing to load.
    ASSERT_TRUE (PluginRackState::getRackStateFile (0).replaceWithText ("<PluginRack enabled=\"1\"/>"));
    h.prepare (48000.0, 512);
    // Gives deferred loading time to run if it had been started wrongly; the checks below expect
    // that nothing happened.
    qtest::pumpMessages (300);
    EXPECT_FALSE (p.isDeferredRackLoadingActive());
    EXPECT_FALSE (p.isHostRackEnabled (0));
    EXPECT_FALSE (PluginRackState::getHostLogFile().exists());
}

TEST (Lifecycle, PluginHostHasNoSwitches)
{
    qtest::ScopedTempEnvironment env;
    // No override is set and the processor is constructed directly, without the harness; all three
    // switches must come up off.
    OstinaroProcessor::setCommandLineForTesting (std::nullopt);
    OstinaroProcessor p;
    EXPECT_FALSE (p.getStartupSwitches().safeStart || p.getStartupSwitches().skipLeds || p.getStartupSwitches().skipIdentity);
}

TEST (Lifecycle, PrepareReleasePrepareAndNoThreadLeftBehind)
{
    // The JUCE timer thread is shared and lives on; start it before counting.
    struct Nop : juce::Timer { void timerCallback() override {} } nop;
    nop.startTimer (1000);
    // Lets the timer get going, so that its shared thread is already part of the first count.
    qtest::pumpMessages (20);
    const int threadsBefore = countThreads();
    {
        // The inner scope destroys the harness and its processor before the second count, so a
        // worker that outlives them shows up as an extra thread.
        qtest::ProcessorHarness h;
        auto& p = h.processor();
        EXPECT_FALSE (p.isTimerRunningForTesting());
        h.prepare (48000.0, 512);
        EXPECT_TRUE (p.isTimerRunningForTesting());
        // 33 ms is about 30 ticks a second.
        EXPECT_EQ (p.getTimerIntervalForTesting(), 33);
        // 4800 samples at 48 kHz are 100 ms of audio, as are the 4410 at 44.1 kHz further down.
        h.process (4800, qtest::noise());
        p.releaseResources();
        EXPECT_FALSE (p.isTimerRunningForTesting());
        // Prepares again after a release, with another rate and block size, to show that released
        // resources can be set up anew.
        h.prepare (96000.0, 128);
        h.prepare (44100.0, 256); // twice in a row: still one timer
        EXPECT_TRUE (p.isTimerRunningForTesting());
        h.process (4410, qtest::noise());
        p.releaseResources();
    }
    qtest::pumpMessages (20);
    EXPECT_EQ (countThreads(), threadsBefore);
    // The timer runs until after the second count, so the shared timer thread is in both totals.
    nop.stopTimer();
}

// No audio device: the status line says so, and the session still works as far as it can without audio:
// the other players are seen and their settings applied; a start has no take to begin, later or now.
TEST (Lifecycle, WithoutAudioTheStatusSaysOffAndTheSessionIsStillTakenIn)
{
    qtest::ProcessorHarness h;
    auto& p = h.processor();
    EXPECT_EQ (p.getAudioHealthText(), "Audio: off");
    auto transport = std::make_unique<qtest::RecordingTransport>();
    // The engine takes ownership of the transport, so a reference is kept for delivering messages.
    // It may be used only while the engine still holds this transport.
    auto& session = *transport;
    p.getNetEngine().setTransport (std::move (transport));
    ASSERT_TRUE (p.switchSession ("wss://127.0.0.1:9", "room"));
    // Nothing has called prepare yet, so it is joining the session that started the timer.
    EXPECT_TRUE (p.isTimerRunningForTesting());

    ControlChunk settings;
    settings.senderId = 41;
    settings.type = (uint8_t) ControlChunkType::Settings;
    settings.bpm = 100.0;
    settings.beatsPerBar = 7;
    settings.recordBars = 2;
    settings.playLoops = 1;
    settings.countInBeats = 4;
    session.deliverPeer (41, "Ann");
    session.deliverControl (settings);
    session.deliverControl (ControlChunkType::Start, 41);
    // Delivered messages take effect while the message loop runs, so the test pumps until both the
    // settings and the peer have arrived.
    ASSERT_TRUE (qtest::pumpUntil ([&p] { return p.getBeatsPerBar() == 7 && p.getPeerNames().count (41) == 1; }, 3000));
    EXPECT_EQ (p.getRecordBars(), 2);
    // One settings message was delivered, so the counter must stand at exactly 1.
    EXPECT_EQ (p.getSettingsUpdateCounter(), 1u);

    h.prepare (48000.0, 512);
    EXPECT_EQ (p.getAudioHealthText(), "Audio: no restart");
    // One second of audio, enough for a start that had been kept back to show itself.
    h.process (48000, qtest::silence());
    EXPECT_FALSE (p.isTransportActive()) << "the start that came without audio began nothing";

    // Audio stops while the session runs: the session is still taken in.
    p.releaseResources();
    EXPECT_EQ (p.getAudioHealthText(), "Audio: off");
    // In the prepare and release test the timer stops on release. Here a session is running, so it
    // must go on, or later settings would not be taken in.
    EXPECT_TRUE (p.isTimerRunningForTesting());
    // A value other than the 7 already applied, so that the wait below can succeed only through
    // the new message.
    settings.beatsPerBar = 5;
    session.deliverControl (settings);
    EXPECT_TRUE (qtest::pumpUntil ([&p] { return p.getBeatsPerBar() == 5; }, 3000));
    p.getNetEngine().stop();
}

// Holds the rack mutex while a lifecycle call runs on this thread: `whileHeld` sees what was done before the
// racks, then every later hold checks that a strip rack and the master rack never differ in how often they were
// prepared (or released), so both happen under one hold.
struct RackHoldProbe
{
    OstinaroProcessor& p;
    // Plain pointers to the plugins placed in the racks, used to read their counters. They are
    // valid only as long as the racks keep those plugins.
    qtest::TestPlugin* strip = nullptr;
    qtest::TestPlugin* master = nullptr;

    explicit RackHoldProbe (OstinaroProcessor& proc) : p (proc)
    {
        using qtest::TestPlugin;
        // Held as the base type because setPlugin is given that pointer type. The concrete
        // pointers are taken before the plugins are handed over.
        std::unique_ptr<juce::AudioPluginInstance> s = std::make_unique<TestPlugin> (TestPlugin::Kind::effect, 1.0f);
        std::unique_ptr<juce::AudioPluginInstance> m = std::make_unique<TestPlugin> (TestPlugin::Kind::effect, 1.0f);
        strip = static_cast<TestPlugin*> (s.get());
        master = static_cast<TestPlugin*> (m.get());
        EXPECT_TRUE (p.getHostRacks().stripRacks[0].setPlugin (0, s, 48000.0, 256, 2, 2));
        EXPECT_TRUE (p.getHostRacks().masterRack.setPlugin (0, m, 48000.0, 256, 2, 2));
    }

    // Returns the number of holds at which the two racks differed.
    int run (const std::function<void()>& call, const std::function<void()>& whileHeld,
             const std::function<int (const qtest::TestPlugin&)>& countOf)
    {
        // held tells the caller that the helper owns the mutex, and done tells the helper that the
        // call has returned.
        std::atomic<bool> held { false }, done { false };
        int split = 0;
        std::thread helper ([&]
        {
            {
                // The lock is taken before held is set, so the call cannot reach the racks first.
                // Whatever it does ahead of them can go on while whileHeld looks; whileHeld must
                // finish for the racks to be let through.
                const std::lock_guard<std::mutex> lock (p.getHostRacks().rackMutex);
                held = true;
                whileHeld();
            }
            while (! done.load())
            {
                {
                    // Both counters are read under the mutex. If the call let go between strip and
                    // master, a hold falling in that gap would see, say, 1 against 0 and be
                    // counted. The inner scope unlocks before yielding, so that the call gets its
                    // turn.
                    const std::lock_guard<std::mutex> lock (p.getHostRacks().rackMutex);
                    split += countOf (*strip) != countOf (*master) ? 1 : 0;
                }
                std::this_thread::yield();
            }
        });
        while (! held.load())
            std::this_thread::yield();
        call();
        done = true;
        // split is a plain int written by the helper, so it may be read only after the join.
        helper.join();
        return split;
    }
};

bool waitFor (const std::function<bool()>& condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (5);
    while (! condition() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    // Tests once more after the deadline, so a condition that came true during the last sleep
    // still counts. It must be one that can be evaluated repeatedly.
    return condition();
}

TEST (Lifecycle, RacksArePreparedAndReleasedUnderOneHoldInTheirPlaceOfTheSteps)
{
    qtest::ProcessorHarness h;
    auto& p = h.processor();
    RackHoldProbe probe (p);
    // Placing a plugin in a rack may already prepare it, so later checks compare with this count
    // and not with zero.
    const int preparedBefore = probe.strip->prepareCalls;

    // Each flag starts at the failing value, so the test cannot pass if the observer never sets
    // them.
    bool liveSendReadyBeforeRacks = false, racksUntouched = false, timerStartedEarly = true;
    // With 6 threads now, this is 7 including the helper, and the observer waits for 9: two
    // workers more.
    const int threadsBefore = countThreads() + 1; // with the probe's own
    const int splitPrepare = probe.run ([&] { p.prepareToPlay (48000.0, 256); },
                                        [&]
                                        {
                                            // The live send (its worker restarted) and the bridge publisher (its
                                            // worker started) are prepared before the racks.
                                            liveSendReadyBeforeRacks = waitFor ([&] { return countThreads() >= threadsBefore + 2; });
                                            // Read after the wait for the workers, when
                                            // prepareToPlay has got past the earlier steps but
                                            // cannot enter the racks.
                                            racksUntouched = probe.strip->prepareCalls == preparedBefore
                                                             && probe.master->prepareCalls == preparedBefore;
                                            timerStartedEarly = p.isTimerRunningForTesting();
                                        },
                                        [] (const qtest::TestPlugin& t) { return t.prepareCalls; });
    EXPECT_TRUE (liveSendReadyBeforeRacks);
    EXPECT_TRUE (racksUntouched);
    EXPECT_FALSE (timerStartedEarly) << "the timer starts after the racks and the equaliser";
    EXPECT_EQ (splitPrepare, 0) << "strips and master were prepared under separate holds";
    EXPECT_EQ (probe.strip->prepareCalls, preparedBefore + 1);
    EXPECT_EQ (probe.master->prepareCalls, preparedBefore + 1);
    EXPECT_TRUE (p.isTimerRunningForTesting());

    // Release is checked the same way: the timer must stop while the racks are still locked, and
    // both racks must then be released in one hold.
    bool timerStoppedBeforeRacks = false;
    const int splitRelease = probe.run ([&] { p.releaseResources(); },
                                        [&] { timerStoppedBeforeRacks = waitFor ([&] { return ! p.isTimerRunningForTesting(); }); },
                                        [] (const qtest::TestPlugin& t) { return t.releaseCalls; });
    EXPECT_TRUE (timerStoppedBeforeRacks);
    EXPECT_EQ (splitRelease, 0) << "strips and master were released under separate holds";
    EXPECT_EQ (probe.strip->releaseCalls, 1);
    EXPECT_EQ (probe.master->releaseCalls, 1);
}

TEST (Lifecycle, DeferredRackLoadingOneRackPerTick)
{
    qtest::ProcessorHarness h;
    auto& p = h.processor();
    // Every rack has a file; with three strips, strip 3's is not loaded.
    for (int strip : { 0, 1, 2, 3, -1 })
        ASSERT_TRUE (PluginRackState::getRackStateFile (strip).replaceWithText ("<PluginRack enabled=\"1\"/>"));
    // Loading is deferred: it goes on while messages are pumped after prepare, so the test waits
    // for it to end.
    h.prepare (48000.0, 512);
    ASSERT_TRUE (qtest::pumpUntil ([&] { return ! p.isDeferredRackLoadingActive(); }, 3000));

    // Collects the number behind the last "=" of each begin line. The joined text proves the order
    // and also that no rack was begun twice.
    juce::StringArray begun;
    for (const auto& line : juce::StringArray::fromLines (qtest::readFile (PluginRackState::getHostLogFile())))
        if (line.contains ("RackLoad begin strip="))
            begun.add (line.fromLastOccurrenceOf ("=", false, false));
    EXPECT_EQ (begun.joinIntoString (","), "0,1,2,-1");
    for (int strip : { 0, 1, 2, -1 })
        EXPECT_TRUE (p.isHostRackEnabled (strip)) << strip;
    EXPECT_FALSE (p.isHostRackEnabled (3));
    // Strip 3 must not be loaded at all, which is more than being disabled.
    EXPECT_FALSE (p.isHostRackLoaded (3));
}
