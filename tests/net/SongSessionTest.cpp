// A chart chosen by one player reaches the other through the session: one settings control, the chart's
// song length on both sides, nothing sent back, the choice saved by the player who made it.
#include "SessionBackends.h"
#include "support/ProcessorHarness.h"

#include <gtest/gtest.h>

namespace
{
struct SongPlayer
{
    SongPlayer (qtest::ScopedTempEnvironment& env, qtest::SessionBackend& backend) : h ({}, &env)
    {
        p().getNetEngine().setTransport (backend.makeTransport());
        p().setClickEnabled (false);
        h.prepare (48000.0, 480);
    }
    OstinaroProcessor& p() { return h.processor(); }

    qtest::ProcessorHarness h;
};

class SongSession : public ::testing::TestWithParam<qtest::BackendParam>
{
};
} // namespace

TEST_P (SongSession, ChartChoiceTravelsOnceAndIsSavedOnlyByItsChooser)
{
    auto backend = GetParam().make();
    ASSERT_TRUE (backend->ready());
    // Each player has its own settings folder (the sender id follows the client id kept there).
    qtest::ScopedTempEnvironment envA;
    SongPlayer a (envA, *backend);
    qtest::ScopedTempEnvironment envB;
    SongPlayer b (envB, *backend);
    ASSERT_TRUE (qtest::joinOneRoom (*backend, a.p(), b.p(), "song-room"));
    const uint32_t idA = a.p().getSenderId(), idB = b.p().getSenderId();
    // Received controls are applied by the audio thread.
    a.h.startDriver (qtest::silence());
    b.h.startDriver (qtest::silence());

    // A chart other than the one in force, with a song length other than the record bars.
    OstinaroCyclic::Preset chart;
    for (const auto& preset : a.p().getCyclic().getPresets())
        if (preset.id != a.p().getCyclicPresetId() && (preset.totalBars >= 1 ? preset.totalBars : preset.bars) != a.p().getRecordBars())
            chart = preset;
    ASSERT_TRUE (chart.id.isNotEmpty());
    const int songBars = chart.totalBars >= 1 ? chart.totalBars : chart.bars;

    const int sentByA = backend->settingsSeenFrom (idA);
    const auto counterB = b.p().getSettingsUpdateCounter();
    ASSERT_TRUE (a.p().setCyclicPresetById (chart.id, true));
    EXPECT_EQ (a.p().getRecordBars(), songBars);
    EXPECT_EQ (a.p().getBeatsPerBar(), chart.beatsPerBar);
    EXPECT_EQ (a.p().getPlayLoops(), 0);

    ASSERT_TRUE (qtest::pumpUntil ([&] { return b.p().getCyclicPresetId() == chart.id; }, 10000));
    qtest::pumpMessages (300);
    EXPECT_EQ (b.p().getSettingsUpdateCounter(), counterB + 1);
    EXPECT_EQ (b.p().getRecordBars(), songBars);
    EXPECT_EQ (b.p().getCyclic().getSongBars(), songBars);
    EXPECT_EQ (b.p().getBeatsPerBar(), chart.beatsPerBar);
    EXPECT_EQ (b.p().getBpm(), a.p().getBpm());
    if (sentByA >= 0)
    {
        // A server's record of what it relayed may trail a little behind.
        qtest::pumpUntil ([&] { return backend->settingsSeenFrom (idA) >= sentByA + 1; }, 5000);
        EXPECT_EQ (backend->settingsSeenFrom (idA), sentByA + 1);
        EXPECT_EQ (backend->settingsSeenFrom (idB), 0);
    }

    // The chooser saved the chart; the receiver's save is done for it on its message thread.
    const auto fileA = a.p().getIdentityFile();
    EXPECT_EQ (juce::JSON::parse (fileA.loadFileAsString())["cyclicPresetId"].toString(), chart.id);
    ASSERT_TRUE (qtest::pumpUntil ([&] { return ! b.p().isSettingsSavePending(); }, 5000));

    // The same chart again changes nothing: no control, no save.
    const auto before = fileA.loadFileAsString();
    fileA.replaceWithText ("{}");
    EXPECT_FALSE (a.p().setCyclicPresetById (chart.id, true));
    qtest::pumpMessages (300);
    EXPECT_EQ (fileA.loadFileAsString(), "{}");
    EXPECT_EQ (b.p().getSettingsUpdateCounter(), counterB + 1);
    if (sentByA >= 0)
        EXPECT_EQ (backend->settingsSeenFrom (idA), sentByA + 1);
    fileA.replaceWithText (before);

    a.h.stopDriver();
    b.h.stopDriver();
    a.p().getNetEngine().stop();
    b.p().getNetEngine().stop();
}

#if QUILLMERE_SESSION_OVER_SOCKETIO
INSTANTIATE_TEST_SUITE_P (Transports, SongSession, ::testing::Values (qtest::socketIOBackendParam()), qtest::backendName);
#else
INSTANTIATE_TEST_SUITE_P (Transports, SongSession, ::testing::Values (qtest::loopbackBackendParam()), qtest::backendName);
#endif
