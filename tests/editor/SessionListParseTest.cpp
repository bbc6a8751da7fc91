// The room list read from a session listing answer, which is untrusted input.
#include "song/JsonLimits.h"
#include "editor/HttpsClient.h"
#include "editor/SessionList.h"

#include <gtest/gtest.h>

using namespace quillmere::sessions;

namespace
{
// Reduces rooms to id and label in list order, so one EXPECT_EQ checks both texts and the order,
// and a failure prints readable values.
std::vector<std::pair<std::string, std::string>> pairs (const std::vector<RoomInfo>& rooms)
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : rooms)
        out.emplace_back (r.id.toStdString(), r.label.toStdString());
    return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;
} // namespace

// Feeds complete answers to parseRooms and compares ids and labels. An entry that gives no usable
// id is left out, while its neighbours stay.
TEST (SessionListParse, AnswersAndTheirRooms)
{
    struct Case
    {
        const char* name;
        std::string answer;
        Pairs rooms;
    };
    // The label gets its bracketed part only when "settings" is an object: an empty one prints
    // zeros, an array is ignored. The tempo is rounded to one decimal, so 97.26 reads 97.3. 1e400
    // is beyond a double and reads 0.0, and 1e300 stops at the largest int, 2147483647. The BEL
    // character stays in the id, which must still match the server's room, and is dropped only
    // from the label.
    const Case cases[] = {
        { "strings and numbers", R"({"rooms":["jam","",5]})", { { "jam", "jam" }, { "5", "5" } } },
        { "settings", R"({"rooms":[{"room":"r1","settings":{"bpm":97.26,"beatsPerBar":3,"recordBars":2,"playLoops":4}}]})",
          { { "r1", "r1 (BPM 97.3, 3/4, Rec 2, Loops 4)" } } },
        { "whole bpm", R"({"rooms":[{"room":"r","settings":{"bpm":120,"beatsPerBar":7,"recordBars":1,"playLoops":0}}]})",
          { { "r", "r (BPM 120.0, 7/4, Rec 1, Loops 0)" } } },
        { "no settings", R"({"rooms":[{"room":"bare","members":2}]})", { { "bare", "bare" } } },
        { "empty settings", R"({"rooms":[{"room":"e","settings":{}}]})", { { "e", "e (BPM 0.0, 0/4, Rec 0, Loops 0)" } } },
        { "settings not an object", R"({"rooms":[{"room":"s","settings":[1]}]})", { { "s", "s" } } },
        { "object without room skipped", R"({"rooms":[{"name":"x"},"y"]})", { { "y", "y" } } },
        { "absurd numbers stay defined", R"({"rooms":[{"room":"n","settings":{"bpm":1e400,"beatsPerBar":1e300,"recordBars":-1e300,"playLoops":"x"}}]})",
          { { "n", "n (BPM 0.0, 2147483647/4, Rec -2147483648, Loops 0)" } } },
        { "control characters leave the label", "{\"rooms\":[\"a\\u0007b\"]}", { { "a\ab", "ab" } } },
    };
    for (const auto& c : cases)
        EXPECT_EQ (pairs (parseRooms (c.answer)), c.rooms) << c.name;
}

// Checks that roomsOrBuiltIn gives the same two rooms, in the same order, for each kind of answer
// that yields no room.
TEST (SessionListParse, UnusableAnswersGiveTheBuiltInRooms)
{
    const Pairs builtIn { { "test-session-a", "test-session-a (BPM 120.0, 4/4, Rec 1, Loops 0)" },
                          { "test-session-b", "test-session-b (BPM 100.0, 4/4, Rec 1, Loops 0)" } };
    // The nesting cases come closed and unclosed, because the first is well-formed JSON and the
    // second never ends. The large answer is a single id of 4 MiB. An empty array counts as
    // unusable too, so the user is still offered something to join.
    const std::pair<const char*, std::string> cases[] = {
        { "empty", "" },
        { "html", "<html><body>502 Bad Gateway</body></html>" },
        { "not an object", "[1,2,3]" },
        { "rooms missing", R"({"sessions":["a"]})" },
        { "rooms not an array", R"({"rooms":"a"})" },
        { "rooms empty", R"({"rooms":[]})" },
        { "only objects without room", R"({"rooms":[{"x":1},{"y":2}]})" },
        { "deep nesting", "{\"rooms\":" + std::string (5000, '[') + std::string (5000, ']') + "}" },
        { "deep nesting unclosed", std::string (100000, '[') },
        { "too large", "{\"rooms\":[\"" + std::string (4 * 1024 * 1024, 'a') + "\"]}" },
        { "invalid UTF-8", "{\"rooms\":[\"\xff\xfe\"]}" },
        { "truncated", R"({"rooms":["a")" },
    };
    for (const auto& [name, answer] : cases)
        EXPECT_EQ (pairs (roomsOrBuiltIn (answer)), builtIn) << name;
}

TEST (SessionListParse, CountsAndLengthsAreBounded)
{
    // Builds the ids r0 to r999, with a comma before each but the first. The surplus is cut off at
    // maxRooms; the answer as a whole is not rejected.
    std::string many = "{\"rooms\":[";
    for (int i = 0; i < 1000; ++i)
        many += (i ? ",\"r" : "\"r") + std::to_string (i) + "\"";
    many += "]}";
    EXPECT_EQ (parseRooms (many).size(), maxRooms);

    // An id one character over the limit is skipped, not shortened, since a cut id would name a
    // different room. The entry after it must survive.
    const std::string longId (maxRoomIdLength + 1, 'x');
    const auto rooms = parseRooms ("{\"rooms\":[\"" + longId + "\",\"ok\"]}");
    EXPECT_EQ (pairs (rooms), (Pairs { { "ok", "ok" } }));

    // Written out, 1e300 has 301 digits before the point. The room has to stay in the list with a
    // label that keeps to the limit.
    const auto big = parseRooms (R"({"rooms":[{"room":"b","settings":{"bpm":1e300}}]})");
    ASSERT_EQ (big.size(), 1u);
    EXPECT_LE (big[0].label.length(), maxLabelLength);
}

TEST (SessionListParse, DepthScanSkipsStrings)
{
    // The object, the array and the inner array make depth 3, so a limit of 3 passes and 2 fails.
    // The eight brackets inside the string do not count.
    EXPECT_TRUE (quillmere::isJsonNestingWithin (R"({"a":"[[[[{{{{","b":[1,[2]]})", 3));
    EXPECT_FALSE (quillmere::isJsonNestingWithin (R"({"a":"[[[[{{{{","b":[1,[2]]})", 2));
    // The escaped quote does not end the string, so the three brackets after it are still text and
    // the depth is 1.
    EXPECT_TRUE (quillmere::isJsonNestingWithin (R"(["\"[[["])", 1));
    EXPECT_FALSE (quillmere::isJsonNestingWithin (juce::String::repeatedString ("[", 50), 32));
}

TEST (SessionListParse, RequestTexts)
{
    // JUCE's multi-line layout; the server reads it as JSON, so only the parsed value matters beyond that.
    EXPECT_EQ (createRoomBody ("jam").removeCharacters ("\r"), juce::String ("{\n  \"room\": \"jam\"\n}"));
    // A quote in the name must be escaped in the body, or the parsed room would differ from the
    // one typed.
    EXPECT_EQ (juce::JSON::parse (createRoomBody ("a\"/b"))["room"].toString(), juce::String ("a\"/b"));
    EXPECT_EQ (sessionsUrl ("https://127.0.0.1:3000/"), juce::String ("https://127.0.0.1:3000/sessions"));
    EXPECT_EQ (sessionsUrl ("https://h/x"), juce::String ("https://h/x/sessions"));
}

TEST (HttpsUrl, OnlyUsableUrlsAreRequested)
{
    struct Case
    {
        const char* url;
        bool ok;
        const char* host;
        int port;
        const char* path;
        bool ip;
    };
    // The scheme is matched in any case and sets the default port, 80 for http and 443 for https.
    // User info, query and fragment are dropped, and an IPv6 host loses its brackets. The rejected
    // rows cover an unsupported scheme, a port above 65535, a line break in the host, a space in
    // the path and an empty host.
    const Case cases[] = {
        { "https://127.0.0.1:3000/sessions", true, "127.0.0.1", 3000, "/sessions", true },
        { "HTTP://Host.test/sessions?x#y", true, "Host.test", 80, "/sessions", false },
        { "wss://[::1]:8443", true, "::1", 8443, "/", true },
        { "https://user:pw@h.test/p", true, "h.test", 443, "/p", false },
        { "ftp://h/x", false, "", 0, "", false },
        { "https://h:99999/", false, "", 0, "", false },
        { "https://h\r\nX: y/", false, "", 0, "", false },
        { "https://h/a b", false, "", 0, "", false },
        { "https:///x", false, "", 0, "", false },
    };
    for (const auto& c : cases)
    {
        quillmere::http::Url u;
        ASSERT_EQ (quillmere::http::parseUrl (c.url, u), c.ok) << c.url;
        // Rejected rows hold only fillers after the flag, so their fields are not compared.
        if (! c.ok)
            continue;
        EXPECT_EQ (u.host, c.host) << c.url;
        EXPECT_EQ (u.port, c.port) << c.url;
        EXPECT_EQ (u.path, c.path) << c.url;
        EXPECT_EQ (u.hostIsIp, c.ip) << c.url;
    }
}
