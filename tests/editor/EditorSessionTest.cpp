// The main window's refresh cycle against the real session server on 127.0.0.1 with other players in the room.
#include "EditorTestSupport.h"
#include "SessionTestSupport.h"
#include "../net/SioTestServer.h"
#include "support/ProcessorHarness.h"

#include <chrono>
#include <cstdlib>
#include <thread>

namespace
{
const bool trusted = (qtest::trustTestAuthority(), true);

juce::String labelText (OstinaroEditor& e, const char* name)
{
    auto* label = dynamic_cast<juce::Label*> (e.findControl (name));
    return label != nullptr ? label->getText() : juce::String ("<missing " + juce::String (name) + ">");
}

double sliderValue (OstinaroEditor& e, const char* name)
{
    auto* slider = dynamic_cast<juce::Slider*> (e.findControl (name));
    return slider != nullptr ? slider->getValue() : -1.0;
}

// Waits without running the message loop, so the window's timer does not tick meanwhile.
bool waitWithoutTicks (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return true;
}
} // namespace

TEST (EditorSession, RefreshCycleWithOtherPlayersInTheRoom)
{
    ASSERT_TRUE (trusted);
    qtest::SioTestServer server;
    ASSERT_TRUE (server.start()) << server.lastError;
    qtest::setLoopbackEndpoints ("wss://127.0.0.2:9", server.url());
    ::setenv ("QUILLMERE_SERVER", server.url().c_str(), 1);

    // Each player has its own settings folder, so each has its own client and sender id.
    qtest::ProcessorHarness a;
    a.prepare (48000.0, 480);
    a.startDriver (qtest::silence());
    auto editor = std::make_unique<OstinaroEditor> (a.processor());

    ASSERT_TRUE (qtest::pumpUntil ([&] { return labelText (*editor, "statusLabel") == "Connected to test-session-a [home]"; }, 20000))
        << labelText (*editor, "statusLabel");
    // A server given for the run becomes the stored one once it has worked.
    EXPECT_EQ (a.processor().getPreferredServerUrl(), juce::String (server.url()).trim());

    qtest::ProcessorHarness b;
    b.processor().setNickname ("Bea");
    b.processor().connectToServer (server.url(), "test-session-a");
    ASSERT_TRUE (qtest::pumpUntil ([&] { return editor->getSenderRowCount() == 1; }, 20000));
    EXPECT_EQ (editor->getSenderRowLabel (0).getText(), "Bea");
    ASSERT_TRUE (qtest::pumpUntil ([&] { return b.processor().isConnectedToServer(); }, 20000));

    // A settings control from the second player: the sliders follow, "Synced settings" shows for 90 ticks.
    const auto counter = a.processor().getSettingsUpdateCounter();
    const int settingsFromA = qtest::countLogLines (server.logFile, { "\"type\":\"settings\"", "\"senderId\":" + std::to_string ((int32_t) a.processor().getSenderId()) });
    b.processor().setBpm (97.0);
    ASSERT_TRUE (waitWithoutTicks ([&] { return a.processor().getSettingsUpdateCounter() != counter; }, 20000));
    // The tempo may be snapped to the Opus frame grid; both players hold the same value.
    ASSERT_DOUBLE_EQ (a.processor().getBpm(), b.processor().getBpm());
    ASSERT_NE (sliderValue (*editor, "bpmSlider"), a.processor().getBpm());

    for (int tick = 1; tick <= 89; ++tick)
    {
        editor->runRefreshTickForTesting();
        ASSERT_EQ (labelText (*editor, "syncedSettingsLabel"), "Synced settings") << "tick " << tick;
    }
    {
        // The slider shows the tempo on its own step.
        auto* bpm = dynamic_cast<juce::Slider*> (editor->findControl ("bpmSlider"));
        ASSERT_NE (bpm, nullptr);
        EXPECT_NEAR (bpm->getValue(), a.processor().getBpm(), bpm->getInterval() / 2 + 1e-9);
    }
    editor->runRefreshTickForTesting();
    EXPECT_EQ (labelText (*editor, "syncedSettingsLabel"), "");

    // The refresh moved the controls without their actions: nothing went back to the room.
    qtest::pumpMessages (500);
    EXPECT_EQ (qtest::countLogLines (server.logFile, { "\"type\":\"settings\"", "\"senderId\":" + std::to_string ((int32_t) a.processor().getSenderId()) }),
               settingsFromA);
    EXPECT_EQ (qtest::countLogLines (server.logFile, { "\"type\":\"settings\"", "\"senderId\":" + std::to_string ((int32_t) b.processor().getSenderId()) }), 1);

    // A third player adds a row.
    qtest::ProcessorHarness c;
    c.processor().setNickname ("Cy");
    c.processor().connectToServer (server.url(), "test-session-a");
    ASSERT_TRUE (qtest::pumpUntil ([&] { return editor->getSenderRowCount() == 2; }, 20000));
    juce::StringArray names;
    for (size_t i = 0; i < editor->getSenderRowCount(); ++i)
        names.add (editor->getSenderRowLabel (i).getText());
    names.sort (false);
    EXPECT_EQ (names.joinIntoString (","), "Bea,Cy");
    EXPECT_TRUE (labelText (*editor, "chunkTableLabel").contains ("Bea"));

    editor.reset();
    a.stopDriver();
    ::unsetenv ("QUILLMERE_SERVER");
}

TEST (EditorSession, StoredServerIsKeptWhileTheServerIsDown)
{
    // The stored server is down at start: the editor tries the other endpoint, which must not replace it.
    qtest::SioTestServer server;
    ASSERT_TRUE (server.start()) << server.lastError;
    const auto stored = juce::String (server.url()).trim();
    server.kill();
    qtest::setLoopbackEndpoints ("wss://127.0.0.2:9", "wss://127.0.0.1:9");

    qtest::ProcessorHarness a;
    a.processor().setPreferredServerUrl (stored);
    auto editor = std::make_unique<OstinaroEditor> (a.processor());
    juce::uint32 now = 1000;
    editor->setMillisecondClockForTesting ([&] { return now; });
    editor->runRefreshTickForTesting();
    EXPECT_EQ (editor->getCurrentServerUrl(), stored);
    now += 5000;
    editor->runRefreshTickForTesting();
    EXPECT_EQ (editor->getCurrentServerUrl(), "wss://127.0.0.2:9");
    EXPECT_EQ (a.processor().getPreferredServerUrl(), stored);
    editor.reset();
}
