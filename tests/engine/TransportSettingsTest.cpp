/*
 * Checks the tempo, bar and click settings of a processor, and the ways they can change: direct
 * setters, controls from a remote sender, timed taps and MIDI actions. Each test builds its own
 * harness, so it starts from the default values and leaves nothing to the next one. Tests about
 * announcements install a fake session, then count the controls sent through it or deliver one as
 * if from another player. Tempo depends on the beats per bar at the moment it is set, so the order
 * of those two calls matters throughout.
 */
#include "engine/EngineTestSupport.h"
#include "midi/MidiControlState.h"

#include <gtest/gtest.h>

#include <cmath>

using qtest::ProcessorHarness;

// Other tests lean on these values: tempo cases that never set the beats count on 8 per bar. At 8
// beats, 120 BPM gives a 4 s bar, exactly 200 frames of 20 ms, so the default needs no snapping.
TEST (TransportSettings, DefaultsMatchAFreshSession)
{
    ProcessorHarness h;
    auto& p = h.processor();
    EXPECT_DOUBLE_EQ (p.getBpm(), 120.0);
    EXPECT_EQ (p.getBeatsPerBar(), 8);
    EXPECT_EQ (p.getRecordBars(), 1);
    EXPECT_EQ (p.getPlayLoops(), 0);
    EXPECT_EQ (p.getCountInBeats(), 0);
    EXPECT_TRUE (p.getRepeatRemoteDuringRecord());
    EXPECT_FALSE (p.isBpmOpusSnapped());
    EXPECT_TRUE (p.clickEnabled.load());
    EXPECT_FLOAT_EQ (p.getClickVolume(), 1.0f);
    EXPECT_FALSE (p.isTransportActive());
    EXPECT_TRUE (p.isLocalStopFallbackEnabled());
}

TEST (TransportSettings, IntegerSettersClampIntoRange)
{
    struct Case
    {
        const char* name;
        std::function<void (OstinaroProcessor&, int)> set;
        std::function<int (const OstinaroProcessor&)> get;
        int request, expected;
    };
    const auto beats = [] (OstinaroProcessor& p, int v) { p.setBeatsPerBar (v); };
    const auto bars = [] (OstinaroProcessor& p, int v) { p.setRecordBars (v); };
    const auto loops = [] (OstinaroProcessor& p, int v) { p.setPlayLoops (v); };
    const auto countIn = [] (OstinaroProcessor& p, int v) { p.setCountInBeats (v); };
    const std::vector<Case> cases {
        { "beats 0", beats, [] (const OstinaroProcessor& p) { return p.getBeatsPerBar(); }, 0, 1 },
        { "beats 17", beats, [] (const OstinaroProcessor& p) { return p.getBeatsPerBar(); }, 17, 16 },
        { "beats 5", beats, [] (const OstinaroProcessor& p) { return p.getBeatsPerBar(); }, 5, 5 },
        { "bars 600", bars, [] (const OstinaroProcessor& p) { return p.getRecordBars(); }, 600, 512 },
        { "bars -2", bars, [] (const OstinaroProcessor& p) { return p.getRecordBars(); }, -2, 1 },
        { "loops -3", loops, [] (const OstinaroProcessor& p) { return p.getPlayLoops(); }, -3, 0 },
        { "loops 9", loops, [] (const OstinaroProcessor& p) { return p.getPlayLoops(); }, 9, 8 },
        { "count-in 40", countIn, [] (const OstinaroProcessor& p) { return p.getCountInBeats(); }, 40, 32 },
        { "count-in -1", countIn, [] (const OstinaroProcessor& p) { return p.getCountInBeats(); }, -1, 0 },
    };
    ProcessorHarness h;
    auto& p = h.processor();
    // One processor serves all cases, as each reads back only the value it has just set. The order
    // still helps: bars -2 follows a stored 512 and count-in -1 a stored 32, so a setter that
    // ignored bad requests instead of clamping them would fail.
    for (const auto& c : cases)
    {
        c.set (p, c.request);
        EXPECT_EQ (c.get (p), c.expected) << c.name;
    }
    p.setRecordBars (600);
    // The cyclic state holds its own copy of the bar count, which must receive the clamped 512 and
    // not the requested 600.
    EXPECT_EQ (p.getCyclic().songBars.load(), 512);
}

TEST (TransportSettings, TempoSnapsToWholeTwentyMillisecondFramesPerBar)
{
    struct Case
    {
        int beats;
        double request, expected;
        bool snapped;
    };
    // A bar holds beats * 3000 / BPM frames. For 4 beats at 97 that is 123.7, rounded to 124,
    // which gives back 12000 / 124 = 96.77 BPM. Rounding can also raise the tempo: 3 beats at 128
    // make 70.3 frames, and 70 frames mean 128.57 BPM. Requests of 20 and 400 are limited to 30
    // and 300, which already fit whole frames at 8 beats, so the snapped flag stays false.
    const std::vector<Case> cases {
        { 8, 120.0, 120.0, false },
        { 4, 120.0, 120.0, false },
        { 4, 97.0, 12000.0 / 124.0, true },
        { 8, 97.0, 24000.0 / 247.0, true },
        { 3, 128.0, 9000.0 / 70.0, true },
        { 8, 20.0, 30.0, false },
        { 8, 400.0, 300.0, false },
        { 1, 61.0, 3000.0 / 49.0, true },
    };
    for (const auto& c : cases)
    {
        ProcessorHarness h;
        auto& p = h.processor();
        // Beats go first because the tempo is snapped against the beats per bar already stored.
        p.setBeatsPerBar (c.beats);
        p.setBpm (c.request);
        EXPECT_NEAR (p.getBpm(), c.expected, 1e-9) << c.beats << " beats, " << c.request;
        EXPECT_EQ (p.isBpmOpusSnapped(), c.snapped) << c.beats << " beats, " << c.request;
    }
}

TEST (TransportSettings, EveryStoredTempoGivesABarOfWholeFrames)
{
    // Sweeps every permitted beat count over the tempo range in steps that mostly miss whole
    // frames. The range checks matter near the ends, where rounding the frame count could push the
    // tempo past a limit.
    for (int beats = 1; beats <= 16; ++beats)
        for (double request = 30.0; request <= 300.0; request += 0.7)
        {
            const double bpm = OstinaroProcessor::snapBpmToOpusFrames (request, beats);
            ASSERT_GE (bpm, 30.0);
            ASSERT_LE (bpm, 300.0);
            const double frames = (double) beats * 60.0 / bpm / 0.02;
            ASSERT_NEAR (frames, std::round (frames), 1e-6) << beats << " beats, " << request;
        }
}

TEST (TransportSettings, SnapKeepsAfterRepeatAndBeatsChangeLeavesTempo)
{
    ProcessorHarness h;
    auto& p = h.processor();
    p.setBeatsPerBar (4);
    p.setBpm (97.0);
    // The stored tempo is now 96.77, yet asking for 97 again must neither move it nor clear the
    // snapped flag.
    p.setBpm (97.0);
    EXPECT_TRUE (p.isBpmOpusSnapped());
    EXPECT_NEAR (p.getBpm(), 12000.0 / 124.0, 1e-9);
    p.setBeatsPerBar (3);
    EXPECT_NEAR (p.getBpm(), 12000.0 / 124.0, 1e-9);
}

// NaN fails every ordered comparison, so a plain range clamp cannot be relied on to catch it, and
// an infinity would clamp to a limit. All three must leave the previous tempo in place instead.
TEST (TransportSettings, TempoThatIsNotFiniteIsIgnored)
{
    ProcessorHarness h;
    auto& p = h.processor();
    p.setBpm (std::nan (""));
    p.setBpm (std::numeric_limits<double>::infinity());
    p.setBpm (-std::numeric_limits<double>::infinity());
    EXPECT_DOUBLE_EQ (p.getBpm(), 120.0);
}

TEST (TransportSettings, ChangesAnnounceOnceAndEqualValuesAnnounceNothing)
{
    ProcessorHarness h;
    auto& p = h.processor();
    auto& fake = qtest::installFakeSession (p, false);

    // Each of these equals the default already stored, so none may cause a settings control.
    p.setBpm (120.0);
    p.setBeatsPerBar (8);
    p.setRecordBars (1);
    p.setPlayLoops (0);
    p.setCountInBeats (0);
    p.setRepeatRemoteDuringRecord (true);
    p.setClickVolume (1.0f);
    EXPECT_EQ (qtest::settingsSentAfterFence (p, fake), 0);

    // Six settings change, and the repeated record bars add nothing, hence six controls. 100 BPM
    // is set while 8 beats still apply; that is 240 whole frames, so it is stored unchanged.
    p.setBpm (100.0);
    p.setBeatsPerBar (4);
    p.setRecordBars (3);
    p.setPlayLoops (2);
    p.setCountInBeats (4);
    p.setRepeatRemoteDuringRecord (false);
    p.setRecordBars (3);
    EXPECT_EQ (qtest::settingsSentAfterFence (p, fake), 6);

    // A settings control carries the whole set of values, so the last one sent must show all six
    // changes together. The pointer refers into this local list, which has to outlive the checks.
    const auto sent = fake.sentControls();
    const ControlChunk* last = nullptr;
    for (const auto& c : sent)
        if (c.type == (uint8_t) ControlChunkType::Settings)
            last = &c;
    ASSERT_NE (last, nullptr);
    EXPECT_NE (last->senderId, 0u);
    EXPECT_NEAR (last->bpm, 100.0, 1e-9);
    EXPECT_EQ (last->beatsPerBar, 4);
    EXPECT_EQ (last->recordBars, 3);
    EXPECT_EQ (last->playLoops, 2);
    EXPECT_EQ (last->countInBeats, 4);
    EXPECT_FALSE (last->remoteDuringRecord);
    EXPECT_TRUE (last->cyclicEnabled);
}

TEST (TransportSettings, RemoteSettingsApplySilentlyAndCountOnce)
{
    ProcessorHarness h;
    auto& p = h.processor();
    auto& fake = qtest::installFakeSession (p, false);
    h.prepare (48000.0, 512);

    ControlChunk remote;
    remote.senderId = 77;
    remote.type = (uint8_t) ControlChunkType::Settings;
    remote.bpm = 97.0;
    remote.beatsPerBar = 4;
    remote.recordBars = 600;
    remote.playLoops = 3;
    remote.countInBeats = 2;
    remote.remoteDuringRecord = false;
    fake.deliverControl (remote);
    h.process (512, qtest::silence());

    // The tempo is applied first, so it snaps against the beats per bar in effect before the control.
    EXPECT_NEAR (p.getBpm(), 24000.0 / 247.0, 1e-9);
    EXPECT_EQ (p.getBeatsPerBar(), 4);
    EXPECT_EQ (p.getRecordBars(), 512);
    EXPECT_EQ (p.getPlayLoops(), 3);
    EXPECT_EQ (p.getCountInBeats(), 2);
    EXPECT_FALSE (p.getRepeatRemoteDuringRecord());
    EXPECT_EQ (p.getSettingsUpdateCounter(), 1u);
    EXPECT_FALSE (p.applyingRemoteSettings.load());

    // The same settings again: nothing changes, still counted.
    fake.deliverControl (remote);
    h.process (512, qtest::silence());
    EXPECT_EQ (p.getSettingsUpdateCounter(), 2u);
    // Applying remote settings must not send them out again, or two players could keep answering
    // each other.
    EXPECT_EQ (qtest::settingsSentAfterFence (p, fake), 0);
}

TEST (TransportSettings, ClickVolumeClampsAndCoalescesSaves)
{
    ProcessorHarness h;
    auto& p = h.processor();
    p.setClickVolume (2.5f);
    EXPECT_FLOAT_EQ (p.getClickVolume(), 2.0f);
    EXPECT_FLOAT_EQ (p.midiControl->clickVolume.load(), 2.0f);
    p.setClickVolume (-1.0f);
    EXPECT_FLOAT_EQ (p.getClickVolume(), 0.0f);
    // From a stored 0, a step this small counts as no change, so the volume stays exactly 0.
    p.setClickVolume (5.0e-7f);
    EXPECT_FLOAT_EQ (p.getClickVolume(), 0.0f);
    // Ten quick changes leave the dirty flag set; it clears only while messages are pumped, and
    // the last value, 1.0, must survive.
    for (int i = 1; i <= 10; ++i)
        p.setClickVolume (0.1f * (float) i);
    EXPECT_TRUE (p.clickVolumeDirty.load());
    qtest::pumpUntil ([&] { return ! p.clickVolumeDirty.load(); }, 5000);
    EXPECT_FALSE (p.clickVolumeDirty.load());
    EXPECT_FLOAT_EQ (p.getClickVolume(), 1.0f);

    p.setClickEnabled (false);
    EXPECT_FALSE (p.clickEnabled.load());
}

//==================================================================================================
namespace
{
// A clock moved by hand, so tap spacing does not depend on real time. The returned function reads
// the member through this, so the object must stay in place while taps are made.
struct TapClock
{
    double now = 100.0;
    std::function<double()> fn() { return [this] { return now; }; }
};
} // namespace

TEST (TapTempo, FourTapsHalfASecondApartSetTempoAndArmAStartOneBeatLater)
{
    ProcessorHarness h;
    auto& p = h.processor();
    auto& fake = qtest::installFakeSession (p, false);
    h.prepare (48000.0, 512);
    p.setBpm (90.0);
    TapClock clock;
    p.setTapClockForTesting (clock.fn());

    // Three taps each request a click but change neither tempo nor start. The stored tempo is
    // still the snapped 90: 266.7 frames become 267, about 89.89 BPM.
    for (int i = 0; i < 3; ++i)
    {
        p.tapTempo();
        clock.now += 0.5;
    }
    EXPECT_NEAR (p.getBpm(), OstinaroProcessor::snapBpmToOpusFrames (90.0, 8), 1e-9);
    EXPECT_EQ (p.getPendingStartSamples(), 0);
    EXPECT_EQ (p.tapClickRequests.load(), 3);

    // The fourth tap completes three gaps of 0.5 s: 60 / 0.5 = 120 BPM, and one beat at 48000 Hz
    // is 24000 samples.
    p.tapTempo();
    EXPECT_NEAR (p.getBpm(), 120.0, 1e-9);
    EXPECT_EQ (p.getPendingStartSamples(), 24000);

    // The countdown runs with the blocks; the start leaves once 24000 samples have passed.
    h.process (23552, qtest::silence());
    EXPECT_EQ (qtest::countSent (fake, ControlChunkType::Start), 0);
    // 448 samples remain before this block, so the start falls inside it.
    h.process (512, qtest::silence());
    EXPECT_TRUE (qtest::waitFor ([&] { return qtest::countSent (fake, ControlChunkType::Start) == 1; }));
}

TEST (TapTempo, GapOverTwoSecondsStartsANewSeries)
{
    ProcessorHarness h;
    auto& p = h.processor();
    h.prepare (48000.0, 512);
    TapClock clock;
    p.setTapClockForTesting (clock.fn());

    for (int i = 0; i < 3; ++i)
    {
        p.tapTempo();
        clock.now += 0.5;
    }
    // The clock already stood 0.5 s past the third tap. Had the old taps counted, the next one
    // would have been the fourth and set a tempo.
    clock.now += 2.0; // 2.5 s since the third tap
    for (int i = 0; i < 3; ++i)
    {
        p.tapTempo();
        clock.now += 0.4;
    }
    EXPECT_NEAR (p.getBpm(), 120.0, 1e-9) << "only three taps in the new series";
    p.tapTempo();
    EXPECT_NEAR (p.getBpm(), OstinaroProcessor::snapBpmToOpusFrames (150.0, 8), 1e-9);
}

TEST (TapTempo, WithoutSampleRateTheStartIsAnnouncedAtOnce)
{
    ProcessorHarness h;
    auto& p = h.processor();
    auto& fake = qtest::installFakeSession (p, false);
    // With no sample rate a beat cannot be turned into samples, so nothing is left pending and the
    // fourth tap sends the start itself.
    p.sampleRate.store (0.0);
    TapClock clock;
    p.setTapClockForTesting (clock.fn());
    for (int i = 0; i < 4; ++i)
    {
        p.tapTempo();
        clock.now += 0.5;
    }
    EXPECT_TRUE (qtest::waitFor ([&] { return qtest::countSent (fake, ControlChunkType::Start) == 1; }));
    EXPECT_EQ (p.getPendingStartSamples(), 0);
}

TEST (TransportSettings, MidiActionsReachTheSetters)
{
    using A = OstinaroProcessor::MidiAction;
    ProcessorHarness h;
    auto& p = h.processor();
    const auto act = [&p] (A::Type type, int i, float f) {
        A a;
        a.type = type;
        a.intValue = i;
        a.floatValue = f;
        p.dispatchMidiAction (a);
    };
    // Integer settings travel in intValue, tempo and volume in floatValue. Beats are sent before
    // the tempo, so 97 snaps against 4 beats to 12000 / 124; the other way round it would give
    // 24000 / 247. The two toggles flip defaults that are on.
    act (A::SetBeatsPerBar, 4, 0.0f);
    act (A::SetRecordBars, 3, 0.0f);
    act (A::SetPlayLoops, 2, 0.0f);
    act (A::SetCountInBeats, 5, 0.0f);
    act (A::SetBpm, 0, 97.0f);
    act (A::SetClickVolume, 0, 0.5f);
    act (A::ToggleClick, 0, 0.0f);
    act (A::ToggleRemoteDuringRecord, 0, 0.0f);
    EXPECT_EQ (p.getBeatsPerBar(), 4);
    EXPECT_EQ (p.getRecordBars(), 3);
    EXPECT_EQ (p.getPlayLoops(), 2);
    EXPECT_EQ (p.getCountInBeats(), 5);
    EXPECT_NEAR (p.getBpm(), 12000.0 / 124.0, 1e-9);
    EXPECT_FLOAT_EQ (p.getClickVolume(), 0.5f);
    EXPECT_FALSE (p.clickEnabled.load());
    EXPECT_FALSE (p.getRepeatRemoteDuringRecord());
    act (A::SetClickEnabled, 1, 0.0f);
    act (A::SetRemoteDuringRecord, 1, 0.0f);
    EXPECT_TRUE (p.clickEnabled.load());
    EXPECT_TRUE (p.getRepeatRemoteDuringRecord());
    act (A::TapTempo, 0, 0.0f);
    EXPECT_EQ (p.tapClickRequests.load(), 1);
}
