/*
 * Drives the processor's mixer strips and checks what reaches the monitor, loop and live buffers,
 * the strips' MIDI, the block output and the settings file. Routing tests call processMixerStrips
 * directly with constant input and then look at the three buffers of a Buses value. Tests that
 * depend on time run whole blocks through ProcessorHarness and judge the output in a callback. A
 * take starts when a Start control chunk is delivered to a fake session, which is installed before
 * the processor is prepared.
 */
#include "engine/MixerTestSupport.h"
#include "midi/MidiControlState.h"

#include <gtest/gtest.h>

#include <cmath>

using qtest::ProcessorHarness;
using Mode = OstinaroProcessor::Mode;

namespace
{
// At this rate a block lasts 10 ms, and the 24000-sample beat that the timing tests count on lasts
// half a second.
constexpr double rate = 48000.0;
constexpr int block = 480;

// Receives the three outputs of processMixerStrips. juce::AudioBuffer does not clear a new buffer,
// so a silence check on these holds only if the call writes every sample, silent ones included.
struct Buses
{
    explicit Buses (int channels) : monitor (channels, block), loop (channels, block), live (channels, block) {}
    juce::AudioBuffer<float> monitor, loop, live;
};

float peak (const juce::AudioBuffer<float>& b)
{
    float m = 0.0f;
    for (int ch = 0; ch < b.getNumChannels(); ++ch)
        m = std::max (m, b.getMagnitude (ch, 0, b.getNumSamples()));
    return m;
}

// Constant input lets a test look at any sample and find the same value. At least one channel is
// needed, since channel 0 is written without a check; with one channel r is dropped.
juce::AudioBuffer<float> dcInput (int channels, float l, float r)
{
    juce::AudioBuffer<float> in (channels, block);
    for (int i = 0; i < block; ++i)
    {
        in.setSample (0, i, l);
        if (channels > 1)
            in.setSample (1, i, r);
    }
    return in;
}

// Silences strips 1 and 2 and gives strip 0 the wanted flags, so that whatever a bus holds came
// from strip 0. The loop bound matches the default count of three strips.
void onlyStripZero (OstinaroProcessor& p, bool monitor, bool sendLive, bool sendLoop, bool liveWhilePlaying, float level)
{
    for (int i = 1; i < 3; ++i)
    {
        p.setMixerStripInputEnabled (i, false);
        p.setMixerStripSendLive (i, false);
        p.setMixerStripSendLoop (i, false);
        p.setMixerStripLiveWhilePlaying (i, false);
    }
    p.setMixerStripInputEnabled (0, monitor);
    p.setMixerStripSendLive (0, sendLive);
    // Switching liveWhilePlaying on clears sendLoop, so with both arguments true only
    // liveWhilePlaying survives this order of calls.
    p.setMixerStripSendLoop (0, sendLoop);
    p.setMixerStripLiveWhilePlaying (0, liveWhilePlaying);
    p.setMixerStripMonitorLevel (0, level);
}
} // namespace

TEST (MixerStrips, DefaultsAndClamps)
{
    ProcessorHarness h;
    auto& p = h.processor();
    EXPECT_EQ (p.getMixerStripCount(), 3);
    EXPECT_TRUE (p.isMixerStripInputEnabled (0));
    EXPECT_TRUE (p.isMixerStripSendLoop (0));
    EXPECT_FALSE (p.isMixerStripInputEnabled (1));
    EXPECT_FALSE (p.isMixerStripSendLoop (2));
    EXPECT_EQ (p.getMixerStripInputSelect (1), 2);
    EXPECT_EQ (p.getMixerStripMidiChannelMask (0), 0xFFFF);

    // Out-of-range values are moved to the nearest limit, not refused: 7 becomes 3, 5 ms becomes
    // 10, -900 ms becomes -250.
    p.setMixerStripInputSelect (1, 7);
    EXPECT_EQ (p.getMixerStripInputSelect (1), 3);
    p.setMixerStripModReleaseMs (1, 5);
    EXPECT_EQ (p.getMixerStripModReleaseMs (1), 10);
    p.setMixerStripModPhaseMs (1, -900);
    EXPECT_EQ (p.getMixerStripModPhaseMs (1), -250);
    p.setMixerStripMonitorLevel (1, -3.0f);
    EXPECT_EQ (p.getMixerStripMonitorLevel (1), 0.0f);
    p.setMixerStripModDepth (1, 4.0f);
    EXPECT_EQ (p.getMixerStripModDepth (1), 1.0f);
    // An index outside 0..7 addresses strip 0.
    p.setMixerStripModFilterHz (42, 500);
    // Reading 100 from strip 0 shows two things at once: the index went to strip 0, and 500 was
    // cut to the upper limit.
    EXPECT_EQ (p.getMixerStripModFilterHz (0), 100);

    // The two loop modes exclude each other; clearing one leaves the other.
    p.setMixerStripLiveWhilePlaying (0, true);
    EXPECT_FALSE (p.isMixerStripSendLoop (0));
    p.setMixerStripSendLoop (0, true);
    EXPECT_FALSE (p.isMixerStripLiveWhilePlaying (0));
    p.setMixerStripLiveWhilePlaying (0, false);
    EXPECT_TRUE (p.isMixerStripSendLoop (0));
}

// Checks which buses carry signal, and what processMixerStrips returns, for combinations of
// transport state and flags. sendLive counts while stopped, liveWhilePlaying and sendLoop while
// recording, and the monitor switch in both states.
TEST (MixerStrips, RoutingTableOfModeAndFlags)
{
    struct Case
    {
        const char* name;
        bool running;
        bool monitor, sendLive, sendLoop, liveWhilePlaying;
        float level;
        // wantResult can differ from wantLive: in the last row strip 0 sends live at level 0, so
        // the call returns true although the live bus stays silent. The monitor level thus scales
        // the live signal too.
        bool wantMonitor, wantLoop, wantLive, wantResult;
        bool forceBoth = false; // both loop flags set, as a settings file may leave them
    };
    const Case cases[] = {
        { "default slot stopped", false, true, false, true, false, 1.0f, true, false, false, false },
        { "default slot recording", true, true, false, true, false, 1.0f, true, true, false, false },
        { "live on stop, stopped", false, false, true, false, false, 1.0f, false, false, true, true },
        { "live on stop, recording", true, false, true, false, false, 1.0f, false, false, false, false },
        { "live while playing, stopped", false, false, false, false, true, 1.0f, false, false, false, false },
        { "live while playing, recording", true, false, false, false, true, 1.0f, false, false, true, true },
        { "both loop flags: live wins", true, false, false, true, true, 1.0f, false, false, true, true, true },
        { "level 0 is silent but live", false, true, true, true, false, 0.0f, false, false, false, true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ProcessorHarness h;
        auto& p = h.processor();
        auto& session = qtest::installFakeSession (p);
        h.prepare (rate, block);
        p.setClickEnabled (false);
        if (c.running)
        {
            session.deliverControl (ControlChunkType::Start);
            // Record is not expected at once. Up to 20 silent blocks, 200 ms, are processed until
            // the mode is reached; the assertion below catches a transport that never gets there.
            for (int i = 0; i < 20 && p.getDisplayMode() != Mode::Record; ++i)
                h.process (block, qtest::silence());
            ASSERT_EQ (p.getDisplayMode(), Mode::Record);
        }
        onlyStripZero (p, c.monitor, c.sendLive, c.sendLoop, c.liveWhilePlaying, c.level);
        if (c.forceBoth)
        {
            // The setters would clear one flag while setting the other, so the fields are written
            // directly to reach this state.
            p.mixerStrips[0].sendLoop.store (true);
            p.mixerStrips[0].liveWhilePlaying.store (true);
        }

        const auto in = dcInput (2, 0.5f, 0.25f);
        Buses b (2);
        const bool result = p.processMixerStrips (in, {}, b.monitor, b.loop, b.live);
        EXPECT_EQ (result, c.wantResult);
        EXPECT_EQ (peak (b.monitor) > 0.0f, c.wantMonitor);
        EXPECT_EQ (peak (b.loop) > 0.0f, c.wantLoop);
        EXPECT_EQ (peak (b.live) > 0.0f, c.wantLive);
        if (c.wantMonitor)
        {
            EXPECT_FLOAT_EQ (b.monitor.getSample (0, 7), 0.5f);
            EXPECT_FLOAT_EQ (b.monitor.getSample (1, 7), 0.25f);
        }
    }
}

// Select 0 puts the left input on both outputs, 1 the right input, 2 keeps the pair and 3 gives
// silence. Mono averages the pair: (0.6 + 0.2) / 2 = 0.4. With one input channel, select 1 has
// nothing to read, and mono leaves 0.6 as it is instead of halving it.
TEST (MixerStrips, InputTableOfChannelsSelectAndMono)
{
    struct Case
    {
        int channels, select;
        bool mono;
        float wantL, wantR;
    };
    // Input: channel 0 at 0.6, channel 1 at 0.2.
    const Case cases[] = {
        { 2, 0, false, 0.6f, 0.6f }, { 2, 1, false, 0.2f, 0.2f }, { 2, 2, false, 0.6f, 0.2f }, { 2, 3, false, 0.0f, 0.0f },
        { 2, 0, true, 0.6f, 0.6f },  { 2, 1, true, 0.2f, 0.2f },  { 2, 2, true, 0.4f, 0.4f },  { 2, 3, true, 0.0f, 0.0f },
        { 1, 0, false, 0.6f, 0.0f }, { 1, 1, false, 0.0f, 0.0f }, { 1, 2, false, 0.6f, 0.0f }, { 1, 3, false, 0.0f, 0.0f },
        { 1, 0, true, 0.6f, 0.0f },  { 1, 1, true, 0.0f, 0.0f },  { 1, 2, true, 0.6f, 0.0f },  { 1, 3, true, 0.0f, 0.0f },
    };
    ProcessorHarness h;
    auto& p = h.processor();
    h.prepare (rate, block);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.channels) + " channels, select " + juce::String (c.select) + (c.mono ? " mono" : ""));
        p.setMixerStripInputSelect (0, c.select);
        p.setMixerStripInputMono (0, c.mono);
        const auto in = dcInput (c.channels, 0.6f, 0.2f);
        Buses b (c.channels);
        p.processMixerStrips (in, {}, b.monitor, b.loop, b.live);
        EXPECT_NEAR (b.monitor.getSample (0, 100), c.wantL, 1e-6);
        if (c.channels > 1)
            EXPECT_NEAR (b.monitor.getSample (1, 100), c.wantR, 1e-6);
    }
}

// Gives each event its own sample position, so the positions left in a strip's buffer tell which
// events passed.
TEST (MixerStrips, MidiChannelMask)
{
    juce::MidiBuffer in;
    in.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    in.addEvent (juce::MidiMessage::noteOn (2, 62, (juce::uint8) 100), 1);
    in.addEvent (juce::MidiMessage::controllerEvent (2, 7, 10), 2);
    in.addEvent (juce::MidiMessage::midiClock(), 3);
    const juce::uint8 sysex[] = { 0x7D, 0x01, 0x02 };
    in.addEvent (juce::MidiMessage::createSysExMessage (sysex, 3), 4);
    in.addEvent (juce::MidiMessage::noteOff (1, 60), 5);

    ProcessorHarness h;
    auto& p = h.processor();
    h.prepare (rate, block);
    // Bit 0 stands for channel 1. The note and the controller on channel 2, at positions 1 and 2,
    // are dropped, while clock and SysEx carry no channel and pass.
    p.setMixerStripMidiChannelMask (0, 0x0001);
    const auto input = dcInput (2, 0.0f, 0.0f);
    Buses b (2);
    p.processMixerStrips (input, in, b.monitor, b.loop, b.live);

    std::vector<int> positions;
    for (const auto meta : p.getStripMidi (0))
    {
        positions.push_back (meta.samplePosition);
        if (meta.getMessage().isNoteOnOrOff())
            EXPECT_EQ (meta.getMessage().getChannel(), 1);
    }
    EXPECT_EQ (positions, (std::vector<int> { 0, 3, 4, 5 }));

    // The full mask passes everything; strip 1 keeps it.
    int all = 0;
    // Strip 1's input is off by default, yet its MIDI buffer is still filled.
    for (const auto meta : p.getStripMidi (1))
    {
        juce::ignoreUnused (meta);
        ++all;
    }
    EXPECT_EQ (all, 6);
}

namespace
{
// Runs a take with DC input through strip 0's ducker and returns where the gain is lowest in each beat.
std::vector<int64_t> duckMinima (int phaseMs)
{
    ProcessorHarness h;
    auto& p = h.processor();
    auto& session = qtest::installFakeSession (p);
    h.prepare (rate, block);
    p.setClickEnabled (false);
    // Full depth on an input of 1.0 makes each output sample the ducker's gain, so the search
    // below can read the gain straight from the output.
    p.setMixerStripModEnabled (0, true);
    p.setMixerStripModDepth (0, 1.0f);
    p.setMixerStripModPhaseMs (0, phaseMs);
    p.setMixerStripModReleaseMs (0, 100); // each dip has settled before the next beat
    h.process (block, [] (juce::AudioBuffer<float>& b, int64_t) { b.clear(); });
    session.deliverControl (ControlChunkType::Start);

    // The take begins with the next block: its first sample is the transport's sample 0.
    std::vector<float> out;
    // Six beats, 144000 samples, cover the last search window, which ends at 4 * 24000 + 12000 =
    // 108000. Since out starts empty here, its index is the sample position in the take.
    h.process (6 * 24000, [] (juce::AudioBuffer<float>& b, int64_t) {
        for (int ch = 0; ch < b.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill (b.getWritePointer (ch), 1.0f, b.getNumSamples()); }, [&] (const juce::AudioBuffer<float>& b, int64_t) {
        for (int i = 0; i < b.getNumSamples(); ++i)
            out.push_back (b.getSample (0, i)); });

    std::vector<int64_t> minima;
    // Beat 0 is left out because its window would begin at -12000, before the take.
    for (int beat = 1; beat <= 4; ++beat)
    {
        // Half a beat to each side holds one dip for both phases used. For beat 1 the window is
        // 12000 to 36000: an on-time dip falls just after 24000, one moved 250 ms earlier just
        // after 12000, and the early dip of beat 2 just after 36000, outside.
        const int64_t from = beat * 24000 - 12000, to = beat * 24000 + 12000;
        int64_t best = from;
        for (int64_t i = from; i < to; ++i)
            if (out[(size_t) i] < out[(size_t) best])
                best = i;
        EXPECT_LT (out[(size_t) best], 0.2f);
        minima.push_back (best);
    }
    return minima;
}
} // namespace

TEST (MixerStrips, DuckerDipsJustAfterEachBeatAndPhaseMovesItEarlier)
{
    const auto onBeat = duckMinima (0);
    const auto early = duckMinima (250);
    for (size_t k = 0; k < onBeat.size(); ++k)
    {
        const int64_t beat = (int64_t) (k + 1) * 24000;
        EXPECT_GT (onBeat[k], beat);
        EXPECT_LT (onBeat[k], beat + 2400); // within 50 ms after the beat
        // 250 ms at 48000 Hz is 12000 samples, and 48 samples allow 1 ms of error.
        EXPECT_NEAR ((double) (onBeat[k] - early[k]), 12000.0, 48.0);
    }
}

// Moves strip 2 away from its defaults, removes it as the last strip, and expects the strip added
// in its place to carry none of those changes.
TEST (MixerStrips, RemoveThenAddGivesFreshStripAndLimitsHold)
{
    ProcessorHarness h;
    auto& p = h.processor();
    h.prepare (rate, block);
    p.setMixerStripSendLive (2, true);
    p.setMixerStripMonitorLevel (2, 0.3f);
    p.setMixerStripModEnabled (2, true);
    p.setMixerStripMidiChannelMask (2, 0x0003);
    {
        // The lock ends with this scope, before removeMixerStrip is called: one thread cannot lock
        // a std::mutex twice, and removal has these same bindings to empty.
        const std::lock_guard<std::mutex> lock (p.midiBindingsMutex);
        p.midiControl->stripMonitorLevelBindings[2].push_back ({});
    }
    const int oldId = p.getMixerStripId (2);
    // Read before the removal, because the new strip has to take this id. An id is not reused,
    // although the index and the name "Strip 3" are.
    const int nextId = p.getNextMixerStripId();

    p.removeMixerStrip();
    EXPECT_EQ (p.getMixerStripCount(), 2);
    EXPECT_FALSE (p.isHostRackLoaded (2));
    {
        const std::lock_guard<std::mutex> lock (p.midiBindingsMutex);
        EXPECT_TRUE (p.midiControl->stripMonitorLevelBindings[2].empty());
    }
    p.addMixerStrip();
    EXPECT_EQ (p.getMixerStripCount(), 3);
    EXPECT_NE (p.getMixerStripId (2), oldId);
    EXPECT_EQ (p.getMixerStripId (2), nextId);
    EXPECT_EQ (p.getMixerStripName (2), "Strip 3");
    EXPECT_FALSE (p.isMixerStripSendLive (2));
    EXPECT_EQ (p.getMixerStripMonitorLevel (2), 1.0f);
    EXPECT_FALSE (p.isMixerStripModEnabled (2));
    EXPECT_EQ (p.getMixerStripModDepth (2), 0.6f);
    EXPECT_EQ (p.getMixerStripMidiChannelMask (2), 0xFFFF);
    EXPECT_TRUE (p.isHostRackLoaded (2));

    // Three strips plus ten would be 13, but the count stops at 8. Ten removals from there stop at
    // 1.
    for (int i = 0; i < 10; ++i)
        p.addMixerStrip();
    EXPECT_EQ (p.getMixerStripCount(), 8);
    EXPECT_EQ (p.getMixerStripName (7), "Strip 8");
    for (int i = 0; i < 10; ++i)
        p.removeMixerStrip();
    EXPECT_EQ (p.getMixerStripCount(), 1);
}

TEST (MixerStrips, ReAddedStripDuckerStartsAtRest)
{
    // A strip removed in the middle of a dip comes back without the dip.
    ProcessorHarness h;
    auto& p = h.processor();
    auto& session = qtest::installFakeSession (p);
    h.prepare (rate, block);
    p.setClickEnabled (false);
    p.setMixerStripInputEnabled (0, false);
    // Called twice, because the re-added strip starts from default settings.
    const auto setUpStrip2 = [&] {
        p.setMixerStripInputEnabled (2, true);
        p.setMixerStripModEnabled (2, true);
        p.setMixerStripModDepth (2, 1.0f);
        // A release of two seconds keeps the dip far from over after the two blocks, 20 ms,
        // processed below, so a leftover gain would show in the next sample.
        p.setMixerStripModReleaseMs (2, 2000);
    };
    setUpStrip2();
    const auto ones = [] (juce::AudioBuffer<float>& b, int64_t) {
        for (int ch = 0; ch < b.getNumChannels(); ++ch)
            juce::FloatVectorOperations::fill (b.getWritePointer (ch), 1.0f, b.getNumSamples());
    };
    // Both start at values that fail their checks, so a callback that never ran could not pass.
    float last = 1.0f, first = 0.0f;
    session.deliverControl (ControlChunkType::Start);
    h.process (2 * block, ones, [&] (const juce::AudioBuffer<float>& b, int64_t) { last = b.getSample (0, b.getNumSamples() - 1); });
    EXPECT_LT (last, 0.5f);

    p.removeMixerStrip();
    p.addMixerStrip();
    setUpStrip2();
    h.process (block, ones, [&] (const juce::AudioBuffer<float>& b, int64_t) { first = b.getSample (0, 0); });
    EXPECT_NEAR (first, 1.0f, 1e-6);
}

TEST (MixerStrips, EditsAreSavedOnceLaterNotPerChange)
{
    ProcessorHarness h;
    auto& p = h.processor();
    h.prepare (rate, block);
    const auto file = p.getIdentityFile();
    ASSERT_TRUE (file.existsAsFile());
    const auto before = qtest::readFile (file);

    // A slider drag: many changes, no write while it lasts.
    for (int i = 0; i <= 100; ++i)
        p.setMixerStripMonitorLevel (1, (float) i / 100.0f * 0.75f);
    EXPECT_TRUE (p.isMixerSavePending());
    EXPECT_EQ (qtest::readFile (file), before);

    // Not yet due: still nothing written.
    p.flushPendingMixerSave();
    EXPECT_EQ (qtest::readFile (file), before);

    p.flushPendingMixerSave (true);
    EXPECT_FALSE (p.isMixerSavePending());
    // json has to outlive strips, which points into it. The saved value is that of the last
    // change, 100 / 100 * 0.75 = 0.75.
    const auto json = juce::JSON::parse (qtest::readFile (file));
    const auto* strips = json["mixerStrips"].getArray();
    ASSERT_NE (strips, nullptr);
    ASSERT_GE (strips->size(), 2);
    EXPECT_NEAR ((double) (*strips)[1]["monitorLevel"], 0.75, 1e-6);
}

TEST (MixerStrips, StripsFeedTheLoopRecording)
{
    // End to end: with the default strips the input is heard and recorded; with strip 0's loop flag
    // off nothing reaches the loop.
    for (const bool loopOn : { true, false })
    {
        SCOPED_TRACE (loopOn ? "loop on" : "loop off");
        ProcessorHarness h;
        auto& p = h.processor();
        auto& session = qtest::installFakeSession (p);
        h.prepare (rate, block);
        p.setClickEnabled (false);
        // Keeps the live input out of the output, so that the peak measured in playback comes from
        // the loop.
        p.setMixerStripInputEnabled (0, false);
        p.setMixerStripSendLoop (0, loopOn);
        p.setPlayLoops (1);
        session.deliverControl (ControlChunkType::Start);
        // One bar of eight beats is recorded, then played back.
        float playbackPeak = 0.0f;
        // Eight beats are 192000 samples; the extra 20 blocks leave about 200 ms for playback.
        h.process (8 * 24000 + 20 * block, [] (juce::AudioBuffer<float>& b, int64_t) {
            for (int ch = 0; ch < b.getNumChannels(); ++ch)
                juce::FloatVectorOperations::fill (b.getWritePointer (ch), 0.3f, b.getNumSamples()); }, [&] (const juce::AudioBuffer<float>& b, int64_t) {
            if (p.getDisplayMode() == Mode::Playback)
                playbackPeak = std::max (playbackPeak, b.getMagnitude (0, 0, b.getNumSamples())); });
        // Without this check the silent case could pass just because playback never began.
        ASSERT_EQ (p.getDisplayMode(), Mode::Playback);
        // The recorded signal comes back through a tanh curve: 0.3 gives about 0.2913, and the
        // tolerance is narrow enough to tell that from 0.3.
        if (loopOn)
            EXPECT_NEAR (playbackPeak, std::tanh (0.3f), 1e-3);
        else
            EXPECT_EQ (playbackPeak, 0.0f);
    }
}

TEST (InputMeter, HoldsTheBlockPeakOfAnyInputChannelAndFallsByAFactorPerBlock)
{
    ProcessorHarness h;
    auto& p = h.processor();
    h.prepare (rate, block);
    p.setClickEnabled (false);
    p.setInputGain (4.0f); // the meter reads the input as it arrives, before the gain
    EXPECT_EQ (p.getInputLevelLinear(), 0.0f);

    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    // Sends one block that is silent but for a single sample and returns the meter reading after
    // it. processBlock works in place, so the buffer is cleared first.
    const auto run = [&] (int channel, float spike) {
        buffer.clear();
        if (spike != 0.0f)
            buffer.setSample (channel, block / 3, spike);
        p.processBlock (buffer, midi);
        return p.getInputLevelLinear();
    };

    // A negative spike on the right channel alone sets the level.
    EXPECT_FLOAT_EQ (run (1, -0.7f), 0.7f);
    // Silence: the held peak falls by 0.92 per block.
    float expected = 0.7f;
    for (int i = 0; i < 5; ++i)
    {
        expected *= 0.92f;
        EXPECT_FLOAT_EQ (run (0, 0.0f), expected) << "block " << i;
    }
    // A smaller peak than the falling level leaves the fall alone; a larger one takes over.
    EXPECT_FLOAT_EQ (run (0, 0.2f), expected * 0.92f);
    EXPECT_FLOAT_EQ (run (0, 0.9f), 0.9f);
    // Over full scale the meter reads 1.
    EXPECT_EQ (run (0, 1.5f), 1.0f);
    // A block of no samples only lets the level fall.
    juce::AudioBuffer<float> empty (2, 0);
    // The reading stays at 1 only because the stored level is not limited; had 1.0 been stored, it
    // would now read 0.92.
    p.processBlock (empty, midi);
    EXPECT_FLOAT_EQ (p.getInputLevelLinear(), 1.0f); // 1.5 x 0.92 is still above full scale
    h.destroyProcessor();
}
