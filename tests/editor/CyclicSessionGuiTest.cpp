// Three players in one room of the session server on 127.0.0.1, each with its Cyclic Mode window open: the
// windows agree on the order and the colours after a few refreshes, the settings controls stay bounded (no
// order bouncing between them), and a take fills the song view.
#include "EditorTestSupport.h"
#include "net/SessionBackends.h"
#include "song/CyclicModeUI.h"
#include "support/ProcessorHarness.h"

namespace
{
struct SongPlayer
{
    SongPlayer (qtest::ScopedTempEnvironment& env, qtest::SessionBackend& backend, const juce::String& nickname) : h ({}, &env)
    {
        p().setNickname (nickname);
        p().getNetEngine().setTransport (backend.makeTransport());
        p().setClickEnabled (false);
        h.prepare (48000.0, 480);
    }
    OstinaroProcessor& p() { return h.processor(); }

    qtest::ProcessorHarness h;
    std::unique_ptr<CyclicWindow> window;
};

std::vector<uint32_t> sorted (std::vector<uint32_t> ids)
{
    std::sort (ids.begin(), ids.end());
    return ids;
}
} // namespace

TEST (CyclicSession, ThreeWindowsAgreeOnOrderAndColoursWithoutPingPong)
{
    qtest::SocketIOBackend backend;
    ASSERT_TRUE (backend.ready());
    // Each player has its own settings folder (the sender id follows the client id kept there).
    qtest::ScopedTempEnvironment envA;
    SongPlayer a (envA, backend, "Ann");
    qtest::ScopedTempEnvironment envB;
    SongPlayer b (envB, backend, "Bo");
    qtest::ScopedTempEnvironment envC;
    SongPlayer c (envC, backend, "Cy");
    std::array<SongPlayer*, 3> players { &a, &b, &c };
    for (auto* pl : players)
        pl->p().connectToServer (backend.url(), "cyclic-room");
    ASSERT_TRUE (qtest::pumpUntil ([&] {
        for (auto* pl : players)
            if (! pl->p().isConnectedToServer() || pl->p().getPeerNames().size() < 2)
                return false;
        return true;
    }, 15000));
    std::vector<uint32_t> ids;
    for (auto* pl : players)
        ids.push_back (pl->p().getSenderId());
    // Received settings are applied by the audio thread; each plays a tone into its input.
    double frequency = 330.0;
    for (auto* pl : players)
        pl->h.startDriver (qtest::sine (frequency += 110.0, 48000.0, 0.5f));

    // All three windows open at once, each refreshing on its own timer (and as the editor would, at 30 Hz).
    const auto background = juce::Colour (0xff1b1b1f), text = juce::Colours::white;
    for (auto* pl : players)
    {
        pl->window = std::make_unique<CyclicWindow> (pl->p(), background, text);
        pl->window->setVisible (true);
    }
    auto refreshFor = [&] (int ms) {
        const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) ms;
        while (juce::Time::getMillisecondCounter() < end)
        {
            for (auto* pl : players)
                pl->window->refresh();
            qtest::pumpMessages (33);
        }
    };
    auto agree = [&] {
        const auto order = a.window->getContent().getOrder();
        if (sorted (order) != sorted (ids))
            return false;
        for (auto* pl : players)
        {
            if (pl->window->getContent().getOrder() != order || pl->p().getCyclicOrder() != order)
                return false;
            for (size_t i = 0; i < order.size(); ++i)
                if (pl->p().getCyclicColour (order[i]) == 0 || pl->p().getCyclicColour (order[i]) != a.p().getCyclicColour (order[i]))
                    return false;
        }
        return true;
    };
    const auto start = juce::Time::getMillisecondCounter();
    while (! agree() && juce::Time::getMillisecondCounter() - start < 10000)
        refreshFor (100);
    ASSERT_TRUE (agree());

    // Settle, then count: nothing more is sent while nothing changes.
    refreshFor (1000);
    std::vector<int> counts;
    for (auto id : ids)
        counts.push_back (backend.settingsSeenFrom (id));
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_LE (counts[i], 3) << "player " << i << " sent " << counts[i] << " settings controls";
    refreshFor (1500);
    for (size_t i = 0; i < ids.size(); ++i)
        EXPECT_EQ (backend.settingsSeenFrom (ids[i]), counts[i]) << "player " << i;
    EXPECT_TRUE (agree());

    // Every view shows the same colours in the same order.
    const auto& reference = a.window->getContent().getSongView().getState().colours;
    ASSERT_EQ (reference.size(), 3u);
    for (auto* pl : players)
        EXPECT_EQ (pl->window->getContent().getSongView().getState().colours, reference);

    // A take: all three record; the chunks of the others arrive in each view.
    // A 16-bar song in chunks of one bar; the players' slots 8 bars apart.
    a.p().setRecordBars (16);
    a.p().setCyclicChunkBars (1);
    a.p().setCyclicSlotOffset (1, 8);
    a.p().setCyclicSlotOffset (2, 16);
    ASSERT_TRUE (qtest::pumpUntil ([&] { return b.p().getCyclicSlotOffsets() == a.p().getCyclicSlotOffsets()
                                               && c.p().getCyclicSlotOffsets() == a.p().getCyclicSlotOffsets(); }, 5000));
    refreshFor (300);
    a.p().sendStartControl();
    ASSERT_TRUE (qtest::pumpUntil ([&] { return a.p().getTransportDisplay().active; }, 10000));
    bool arrived = false;
    const auto takeStart = juce::Time::getMillisecondCounter();
    while (! arrived && juce::Time::getMillisecondCounter() - takeStart < 20000)
    {
        refreshFor (100);
        int remotesWithChunks = 0;
        for (const auto& [id, cs] : a.window->getContent().getSongView().getState().chunkStates)
            if (id != a.p().getSenderId() && ! cs.knownChunks.empty())
                ++remotesWithChunks;
        arrived = remotesWithChunks == 2 && a.window->getContent().getSongView().getState().songPosition > 2.2;
    }
    EXPECT_TRUE (arrived) << "song position " << a.window->getContent().getSongView().getState().songPosition << " bar " << a.p().getTransportDisplay().bar << " record bars " << a.p().getRecordBars();
    auto& content = a.window->getContent();
    qtest::writeScreenshot (content.createComponentSnapshot (content.getLocalBounds()), "cyclic-window-three-players.png");

    for (auto* pl : players)
    {
        pl->h.stopDriver();
        pl->window.reset();
        pl->p().getNetEngine().stop();
    }
    qtest::pumpMessages (50);
}
