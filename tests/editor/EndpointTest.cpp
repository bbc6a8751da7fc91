// Endpoint rules and the failover clock, with the processor and the clock replaced by recorders.
#include "editor/ServerEndpoints.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace quillmere::endpoints;

namespace
{
// The first URL is the default endpoint, whose host earns the label "remote". The second is the
// home endpoint, which is also the alternate that a failover from the default switches to.
const EndpointSettings settings { "https://sessions.remote.test", "wss://127.0.0.1:3000" };

// Stands in for everything the failover calls. A test sets the clock and the two connection flags
// by hand and reads back what was requested. Nothing here reacts: a recorded connect does not set
// connected or connecting.
struct Recorder
{
    juce::uint32 now = 1000;
    bool connected = false, connecting = false;
    std::vector<std::string> connects, switches, saves, logs;

    // The lambdas hold this, so the recorder must stay at its address and outlive the
    // EndpointFailover that receives them.
    FailoverServices services()
    {
        FailoverServices s;
        s.now = [this] { return now; };
        s.isConnected = [this] { return connected; };
        s.isConnecting = [this] { return connecting; };
        // URL and room are joined by a blank into one string, so a single comparison checks both,
        // and the length of the list counts the calls.
        s.connect = [this] (const juce::String& url, const juce::String& room) { connects.push_back ((url + " " + room).toStdString()); };
        s.switchSession = [this] (const juce::String& url, const juce::String& room) { switches.push_back ((url + " " + room).toStdString()); };
        s.saveServerUrl = [this] (const juce::String& url) { saves.push_back (url.toStdString()); };
        s.log = [this] (const juce::String& line) { logs.push_back (line.toStdString()); };
        return s;
    }
};

class Failover : public ::testing::Test
{
protected:
    // Declared before f because f is built from r.services(); members are constructed in order of
    // declaration and destroyed in reverse.
    Recorder r;
    EndpointFailover f { settings, r.services() };

    // The clock is set before update() so that the tick sees the new time. Time passes in these
    // tests only through such calls.
    void tickAt (juce::uint32 t)
    {
        r.now = t;
        f.update();
    }
};
} // namespace

TEST (Endpoints, HttpFormOfServerUrls)
{
    const std::pair<const char*, const char*> cases[] = {
        { "WSS://h/x", "https://h/x" },
        { "ws://h:3000", "http://h:3000" },
        { "wss://h:3000/", "https://h:3000/" },
        { "Ws://127.0.0.1:3000", "http://127.0.0.1:3000" },
        { "https://h", "https://h" },
        { "http://h:80/p", "http://h:80/p" },
        { "  wss://h  ", "https://h" },
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ (restBaseUrl (in), juce::String (out)) << in;
}

TEST (Endpoints, LabelsByRemoteHost)
{
    const std::pair<const char*, const char*> cases[] = {
        { "https://sessions.remote.test", "remote" },
        { "  WSS://SESSIONS.REMOTE.TEST:443/x ", "remote" },
        { "wss://127.0.0.1:3000", "home" },
        { "wss://custom.example:3000", "home" },
        { "", "home" },
    };
    // Case, surrounding blanks, port and path do not affect the label. An unknown host and an
    // empty URL both count as "home".
    for (const auto& [url, label] : cases)
        EXPECT_EQ (endpointLabel (settings, url), juce::String (label)) << url;
}

TEST (Endpoints, StoredUrlsAreCheckedAndRewritten)
{
    const std::pair<const char*, const char*> cases[] = {
        // The home endpoint's HTTP form, in any case, with blanks and a path, is the home endpoint.
        { "  HTTPS://127.0.0.1:3000/some/path  ", "wss://127.0.0.1:3000" },
        { "wss://other.host:4000", "wss://other.host:4000" },
        { "ws://other.host:4000", "ws://other.host:4000" },
        { "http://other.host", "http://other.host" },
        // Anything but ws, wss, http and https falls back to the default endpoint.
        { "file:///etc/passwd", "https://sessions.remote.test" },
        { "javascript:alert(1)", "https://sessions.remote.test" },
        { "ftp://h", "https://sessions.remote.test" },
        { "wss://", "https://sessions.remote.test" },
        { "127.0.0.1:3000", "https://sessions.remote.test" },
        { "", "https://sessions.remote.test" },
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ (normaliseServerUrl (settings, in), juce::String (out)) << in;
}

TEST_F (Failover, ChoiceAtConstruction)
{
    struct Case
    {
        const char* stored;
        const char* session;
        const char* overrideUrl;
        const char* url;
        const char* room;
        bool saved;
    };
    const Case cases[] = {
        { "", "", "", "https://sessions.remote.test", "test-session-a", true },
        { " HTTPS://127.0.0.1:3000/x ", "jam", "", "wss://127.0.0.1:3000", "jam", true },
        { "file:///x", "", "", "https://sessions.remote.test", "test-session-a", true },
        // A server given for this run is not saved before it has worked.
        { "wss://stored.host", "", "wss://127.0.0.1:3000", "wss://127.0.0.1:3000", "test-session-a", false },
    };
    // One object serves all the cases, so each choose() must fully replace the URL and session
    // left by the one before.
    for (const auto& c : cases)
    {
        // Without this, the last case would still find the URL saved by the third and could not
        // show that an override is not saved.
        r.saves.clear();
        f.choose (c.stored, c.session, c.overrideUrl);
        EXPECT_EQ (f.currentServerUrl, juce::String (c.url)) << c.stored;
        EXPECT_EQ (f.currentSessionId, juce::String (c.room)) << c.stored;
        EXPECT_TRUE (f.initialConnectPending);
        if (c.saved)
            EXPECT_EQ (r.saves, std::vector<std::string> { c.url }) << c.stored;
        else
            EXPECT_TRUE (r.saves.empty()) << c.stored;
    }
}

TEST_F (Failover, SwitchesExactlyAtFiveSecondsWithOneLogLine)
{
    f.choose ("", "", "");
    // choose() has just saved the default URL. Clearing it lets the check for no saves further
    // down speak for the failover alone.
    r.saves.clear();
    // This starts the failover clock at the recorder's initial 1000 ms, which is why the ticks
    // below are written as 1000 plus the elapsed time.
    f.connectWithCurrentEndpoint (true);
    ASSERT_EQ (r.connects, std::vector<std::string> { "https://sessions.remote.test test-session-a" });
    ASSERT_EQ (r.logs, std::vector<std::string> { "[Quillmere][Net] connect endpoint=https://sessions.remote.test session=test-session-a" });

    // An attempt still under way does not hold off the switch: only being connected counts, as the
    // expected log line with connecting=1 shows.
    r.connecting = true;
    tickAt (1000 + 4999);
    EXPECT_TRUE (r.switches.empty());
    EXPECT_EQ (r.logs.size(), 1u);

    tickAt (1000 + 5000);
    ASSERT_EQ (r.switches, std::vector<std::string> { "wss://127.0.0.1:3000 test-session-a" });
    ASSERT_EQ (r.logs.size(), 2u);
    EXPECT_EQ (r.logs[1], "[Quillmere][Net] auto-failover (connected=0, connecting=1) -> wss://127.0.0.1:3000 session=test-session-a");
    EXPECT_EQ (f.currentServerUrl, "wss://127.0.0.1:3000");
    // Trying an endpoint does not make it the user's stored server.
    EXPECT_TRUE (r.saves.empty());

    // The switch restarts the clock at 6000, so this tick is 1 ms into the new wait. A clock still
    // counting from 1000 would switch back here.
    tickAt (1000 + 5001);
    EXPECT_EQ (r.switches.size(), 1u);
}

TEST_F (Failover, AlternatesWhileNothingConnects)
{
    f.choose ("", "", "");
    r.saves.clear();
    f.connectWithCurrentEndpoint (true);
    std::vector<std::string> expected;
    // The ticks fall at 6000, 11000, 16000 and 21000, each exactly 5 s after the previous switch.
    // Odd rounds go to the home endpoint and even ones back to the default.
    for (int i = 1; i <= 4; ++i)
    {
        r.connecting = (i % 2) == 0;
        tickAt (1000 + (juce::uint32) i * 5000);
        expected.push_back (i % 2 == 1 ? "wss://127.0.0.1:3000 test-session-a" : "https://sessions.remote.test test-session-a");
        ASSERT_EQ (r.switches, expected);
        EXPECT_NE (r.logs.back().find (r.connecting ? "connecting=1)" : "connecting=0)"), std::string::npos) << r.logs.back();
    }
    EXPECT_TRUE (r.saves.empty());
}

TEST_F (Failover, ConnectionSavesTheUrlAndADropRestartsTheClock)
{
    // The override makes the home endpoint the current one, so the switch expected at the end goes
    // the other way, to the default, and keeps the room "jam".
    f.choose ("", "jam", "wss://127.0.0.1:3000");
    f.connectWithCurrentEndpoint (true);
    EXPECT_TRUE (r.saves.empty());

    r.connected = true;
    tickAt (2000);
    EXPECT_EQ (r.saves, std::vector<std::string> { "wss://127.0.0.1:3000" });
    tickAt (3000);
    EXPECT_EQ (r.saves.size(), 1u); // once per connection, not per tick

    // Dropped at 20 s: the switch comes 5 s after the tick that saw the drop, not 5 s after the connect.
    r.connected = false;
    // This tick is the first to see the drop and starts the wait at 20000. It is already 19 s
    // after the connect, so a clock left running from there would switch at once.
    tickAt (20000);
    tickAt (24999);
    EXPECT_TRUE (r.switches.empty());
    tickAt (25000);
    EXPECT_EQ (r.switches, std::vector<std::string> { "https://sessions.remote.test jam" });
}

TEST_F (Failover, WrapOfTheMillisecondCounterIsHarmless)
{
    // The counter reaches 0 after 1001 ms. The tick at 3998 is therefore 1001 + 3998 = 4999 ms
    // after the start, and the one at 3999 is exactly 5000. Elapsed time has to be an unsigned
    // difference; comparing against start + 5000 would go wrong across the wrap.
    r.now = 0xffffffffu - 1000;
    f.choose ("", "", "");
    f.connectWithCurrentEndpoint (true);
    tickAt (3998);
    EXPECT_TRUE (r.switches.empty());
    tickAt (3999);
    EXPECT_EQ (r.switches.size(), 1u);
}

TEST_F (Failover, EmptyAlternateMakesNoSwitch)
{
    // The fixture's object has both endpoints set, so this test builds its own with its own
    // recorder, declared first because the services point into it.
    Recorder rec;
    EndpointFailover g ({ "https://sessions.remote.test", "" }, rec.services());
    g.choose ("", "", "");
    g.connectWithCurrentEndpoint (true);
    rec.now = 1000 + 5000;
    g.update();
    EXPECT_TRUE (rec.switches.empty());
    EXPECT_TRUE (g.failoverArmed);
    // The clock start moves from 1000 to the time of this tick even though there was nowhere to
    // switch to, so the failover stays armed and waits another full period.
    EXPECT_EQ (g.failoverSinceMs, 6000u);
}
