// The Session window on a real desktop against the session server on 127.0.0.1 and against hostile servers.
#include "EditorTestSupport.h"
#include "SessionTestSupport.h"
#include "editor/SessionWindow.h"
#include "../net/SioTestServer.h"
#include "support/ProcessorHarness.h"

#include <cstdlib>

using quillmere::sessions::RoomInfo;

namespace
{
// The comma expression runs the call during static initialisation, before any test opens a
// connection, and yields true whatever the call does.
const bool trusted = (qtest::trustTestAuthority(), true);

std::vector<std::string> labels (const SessionContent& c)
{
    std::vector<std::string> out;
    for (const auto& r : c.getRooms())
        out.push_back (r.label.toStdString());
    return out;
}

// Compares whole labels, so "jam" does not match a room that also shows settings.
bool hasLabel (const SessionContent& c, const std::string& label)
{
    const auto l = labels (c);
    return std::find (l.begin(), l.end(), label) != l.end();
}

bool showsBuiltInRooms (const SessionContent& c)
{
    return c.getRooms() == quillmere::sessions::builtInRooms();
}

// One player with its editor, pointed at a server given for the run.
struct Player
{
    // The variable is set only while the editor is constructed, so it does not carry over to
    // whatever the process builds later. The processor comes from the harness and exists before
    // the editor.
    explicit Player (const std::string& serverUrl)
    {
        qtest::setLoopbackEndpoints ("wss://127.0.0.2:9", serverUrl);
        ::setenv ("QUILLMERE_SERVER", serverUrl.c_str(), 1);
        editor = std::make_unique<OstinaroEditor> (h.processor());
        ::unsetenv ("QUILLMERE_SERVER");
    }

    ~Player() { editor.reset(); }

    // Needs a live editor. The window is opened first because the content is dereferenced without
    // a check.
    SessionContent& openWindow()
    {
        editor->openSessionWindow();
        return *editor->getSessionContent();
    }

    // Declared before the editor, so the processor is destroyed after the editor that refers to
    // it.
    qtest::ProcessorHarness h;
    std::unique_ptr<OstinaroEditor> editor;
};

// Counts on the server's side, which shows what really arrived and not what the client believes it
// sent.
int listRequests (const qtest::SioTestServer& server)
{
    return qtest::countLogLines (server.logFile, { "\"event\":\"list_rooms\"" });
}
} // namespace

// Walks through one session in order: list, create, join, then lose the server. Each step builds
// on the state left by the one before, so the waits are assertions that end the test early.
TEST (SessionWindow, ListsCreatesAndJoinsRooms)
{
    ASSERT_TRUE (trusted);
    qtest::SioTestServer server;
    ASSERT_TRUE (server.start()) << server.lastError;

    // A room with settings: a player there sends them.
    qtest::ProcessorHarness other;
    other.processor().connectToServer (server.url(), "r1");
    ASSERT_TRUE (qtest::pumpUntil ([&] { return other.processor().isConnectedToServer(); }, 20000));
    other.processor().setBeatsPerBar (3);
    other.processor().setRecordBars (2);
    other.processor().setPlayLoops (4);
    other.processor().setBpm (97.26);
    std::string body;
    // Asks the server directly until it knows the loop count. A failure here points to the other
    // player's settings, not to the window under test.
    ASSERT_TRUE (qtest::pumpUntil ([&] { server.request ("GET", "/sessions", "", body); return body.find ("\"playLoops\":4") != std::string::npos; }, 20000)) << body;
    // The tempo may be snapped to the Opus frame grid: the label shows what the player sent, to one decimal.
    const auto expected = "r1 (BPM " + juce::String (other.processor().getBpm(), 1).toStdString() + ", 3/4, Rec 2, Loops 4)";

    Player p (server.url());
    ASSERT_TRUE (qtest::pumpUntil ([&] { return p.h.processor().isConnectedToServer(); }, 20000));
    auto& content = p.openWindow();
    ASSERT_TRUE (qtest::pumpUntil ([&] { return hasLabel (content, expected); }, 20000))
        << ::testing::PrintToString (labels (content));
    // The current session is shown in the combo.
    EXPECT_EQ (content.getRoomBox().getText(), "test-session-a");

    // Create posts the name and lists it afterwards.
    content.getNameEditor().setText ("  jam ");
    // The name was typed with spaces around it and must be listed as plain "jam". The click is
    // delivered through the message loop, so the result has to be waited for.
    content.getCreateButton().triggerClick();
    ASSERT_TRUE (qtest::pumpUntil ([&] { return hasLabel (content, "jam"); }, 20000)) << ::testing::PrintToString (labels (content));
    // The server writes its log on its own time.
    const auto createdJam = [&] { return qtest::countLogLines (server.logFile, { "\"event\":\"create_room\"", "\"room\":\"jam\"", "\"created\":true" }); };
    EXPECT_TRUE (qtest::pumpUntil ([&] { return createdJam() >= 1; }, 5000));
    // The wait above accepts one or more; this line catches a room that was created twice.
    EXPECT_EQ (createdJam(), 1);

    // Join takes the chosen room's id (not its label), switches the session and saves it.
    const auto& rooms = content.getRooms();
    const auto it = std::find_if (rooms.begin(), rooms.end(), [] (const RoomInfo& r) { return r.id == "r1"; });
    ASSERT_NE (it, rooms.end());
    // Combo item ids start at 1 because 0 means no selection, so the room at index 2 has id 3.
    // Without a notification the choice alone triggers nothing, and the switch can come only from
    // the Join button.
    content.getRoomBox().setSelectedId ((int) (it - rooms.begin()) + 1, juce::dontSendNotification);
    content.getJoinButton().triggerClick();
    ASSERT_TRUE (qtest::pumpUntil ([&] { return p.editor->getCurrentSessionId() == "r1"; }, 20000));
    EXPECT_EQ (p.h.processor().getPreferredSessionId(), "r1");
    EXPECT_EQ (p.h.processor().getPreferredServerUrl(), juce::String (server.url()).trim());
    ASSERT_TRUE (qtest::pumpUntil ([&] {
        auto* status = dynamic_cast<juce::Label*> (p.editor->findControl ("statusLabel"));
        return status->getText() == "Connected to r1 [home]"; }, 20000));
    EXPECT_TRUE (qtest::pumpUntil ([&] {
        // The sender id is looked up in its signed 32-bit form: 4294967295 would appear as -1.
        return qtest::countLogLines (server.logFile, { "\"event\":\"join\"", "\"room\":\"r1\"",
                                                       "\"senderId\":" + std::to_string ((int32_t) p.h.processor().getSenderId()) }) >= 1; }, 5000));

    // With the server gone the two built-in rooms are offered, and the combo still shows the session.
    server.kill();
    p.editor->refreshSessionList();
    ASSERT_TRUE (qtest::pumpUntil ([&] { return showsBuiltInRooms (content); }, 20000)) << ::testing::PrintToString (labels (content));
    EXPECT_EQ (content.getRoomBox().getText(), "r1");
    // r1 is not one of the built-in rooms, so the combo keeps it as text with no item selected.
    EXPECT_EQ (content.getRoomBox().getSelectedId(), 0);
}

// Compares the client's own count of started requests with the server's log, so a request that
// starts but never arrives would be noticed too.
TEST (SessionWindow, RefreshesOnlyWhileShownAndOneRequestAtATime)
{
    qtest::SioTestServer server;
    ASSERT_TRUE (server.start()) << server.lastError;
    Player p (server.url());
    auto& client = p.editor->getSessionListClient();
    // A short interval lets several periodic requests happen within the test.
    client.setAutoRefreshIntervalMs (100);

    p.openWindow();
    // Three requests cannot come from opening the window alone, so the timer must be running.
    ASSERT_TRUE (qtest::pumpUntil ([&] { return listRequests (server) >= 3; }, 20000));

    // Hidden by the window's own close button: the periodic requests stop.
    p.editor->closeTopDialogWindow();
    EXPECT_FALSE (client.isAutoRefreshRunning());
    // A request started before the window closed may still be under way. Without this wait it
    // could reach the log after the baseline is taken and look like a new one.
    ASSERT_TRUE (qtest::pumpUntil ([&] { return ! client.isRequestInFlight(); }, 20000));
    const int before = listRequests (server);
    const auto started = client.getGetRequestsStarted();
    // Six intervals of 100 ms, enough for a timer that is still running to show itself.
    qtest::pumpMessages (600);
    EXPECT_EQ (listRequests (server), before);
    EXPECT_EQ (client.getGetRequestsStarted(), started);

    // Opening again lists at once and resumes.
    p.openWindow();
    // One request comes from opening the window; the second shows that the periodic ones have
    // resumed.
    ASSERT_TRUE (qtest::pumpUntil ([&] { return listRequests (server) >= before + 2; }, 20000));
    p.editor->closeTopDialogWindow();
}

// The server leaves the first request unanswered, so the second refresh falls while that one is in
// flight and must not start another.
TEST (SessionWindow, TwoQuickRefreshesMakeOneRequest)
{
    qtest::HostileServer hang ("hang");
    ASSERT_TRUE (hang.start()) << hang.lastError;
    Player p (hang.url());
    auto& client = p.editor->getSessionListClient();
    p.editor->refreshSessionList();
    p.editor->refreshSessionList();
    ASSERT_TRUE (qtest::pumpUntil ([&] { return hang.requestCount() >= 1; }, 20000));
    // Gives a second request time to reach the log before the counts are compared.
    qtest::pumpMessages (300);
    EXPECT_EQ (client.getGetRequestsStarted(), 1u);
    EXPECT_EQ (hang.requestCount(), 1);
    // Had the first request ended, a count of one would say nothing about overlapping refreshes.
    EXPECT_TRUE (client.isRequestInFlight());
}

// Each mode gets its own server and player, so no list from an earlier mode can satisfy the check.
TEST (SessionWindow, HostileAnswersGiveTheBuiltInRooms)
{
    for (const char* mode : { "deep", "big", "bigchunked", "html" })
    {
        SCOPED_TRACE (mode);
        qtest::HostileServer hostile (mode);
        ASSERT_TRUE (hostile.start()) << hostile.lastError;
        Player p (hostile.url());
        auto& content = p.openWindow();
        // The built-in rooms also appear when a server cannot be reached, so a logged request is
        // required as well.
        ASSERT_TRUE (qtest::pumpUntil ([&] { return hostile.requestCount() >= 1 && showsBuiltInRooms (content); }, 20000))
            << ::testing::PrintToString (labels (content));
        p.editor->closeTopDialogWindow();
    }
}

// Destroys the editor in the middle of a request, once with a server that stays silent and once in
// the "drip" mode. The player is held by pointer so that the test decides when each part goes.
TEST (SessionWindow, EditorGoesWhileARequestWaits)
{
    for (const char* mode : { "hang", "drip" })
    {
        SCOPED_TRACE (mode);
        qtest::HostileServer hostile (mode);
        ASSERT_TRUE (hostile.start()) << hostile.lastError;
        auto p = std::make_unique<Player> (hostile.url());
        p->openWindow();
        // Without this wait the editor could be gone before its request had reached the server.
        ASSERT_TRUE (qtest::pumpUntil ([&] { return hostile.requestCount() >= 1; }, 20000));
        // The destructor stops and joins the worker; nothing may call into the window afterwards.
        p->editor.reset();
        // The processor is still alive here and the message loop runs on, so a late callback into
        // the destroyed window would surface now.
        qtest::pumpMessages (300);
        p.reset();
    }
}

// Runs the ordinary session server with three certificates that the client must refuse.
TEST (SessionWindow, ServersThatFailVerificationAreNotAsked)
{
    for (const char* cert : { "rogue", "wronghost", "expired" })
    {
        SCOPED_TRACE (cert);
        qtest::SioTestServer::Options options;
        options.certName = cert;
        qtest::SioTestServer server (options);
        ASSERT_TRUE (server.start()) << server.lastError;
        Player p (server.url());
        auto& content = p.openWindow();
        // This list alone does not tell a refused connection from a discarded answer, which is why
        // the log is checked at the end.
        ASSERT_TRUE (qtest::pumpUntil ([&] { return showsBuiltInRooms (content); }, 20000));
        p.editor->closeTopDialogWindow();
        // The certificate is checked during the TLS handshake, before any HTTP request is sent, so
        // a refused server has no listing to log.
        EXPECT_EQ (listRequests (server), 0);
    }
}
