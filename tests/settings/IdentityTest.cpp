/*
 * Checks how a processor derives its numeric sender id from the stored client id, and how
 * nickname, server and session settings are cleaned, saved and sent. The tests write a settings
 * file in a temporary environment, build a processor on it and compare its getters with the JSON
 * on disk. The last one also records what the network engine sends, which needs a sender id first.
 */
#include "settings/SettingsTestSupport.h"
#include "support/RecordingTransport.h"

#include <vector>

using Proc = OstinaroProcessor;

TEST (Identity, SenderIdVectors)
{
    // A 31-based string hash: "abc" gives 97 * 961 + 98 * 31 + 99 = 96354.
    const std::vector<std::pair<juce::String, uint32_t>> vectors {
        { "abc", 96354u },
        { "0123456789abcdef0123456789abcdef", 2511650128u },
        { "", 1u }, // a hash of 0 becomes 1
    };
    for (const auto& [text, id] : vectors)
        EXPECT_EQ (Proc::computeSenderId (text), id) << text;
}

TEST (Identity, TheSenderIdComesFromTheStoredClientIdAndIsSaved)
{
    qtest::ScopedTempEnvironment env;
    stest::writeText (stest::settingsFile (env), R"({"clientId":"0123456789abcdef0123456789abcdef"})");
    auto h = stest::makeProcessor (env);
    auto& p = h->processor();
    EXPECT_EQ (p.getSenderId(), 0u);
    // With the file gone, its return below proves that ensureSenderId itself saves.
    ASSERT_TRUE (stest::settingsFile (env).deleteFile());
    p.ensureSenderId();
    EXPECT_EQ (p.getSenderId(), 2511650128u);
    EXPECT_TRUE (stest::settingsFile (env).existsAsFile());
    // Once made, the id never changes.
    ASSERT_TRUE (stest::settingsFile (env).deleteFile());
    // This call has nothing new to store, so the deleted file must stay away.
    p.ensureSenderId();
    EXPECT_EQ (p.getSenderId(), 2511650128u);
    EXPECT_FALSE (stest::settingsFile (env).exists());
}

TEST (Identity, NicknameRules)
{
    qtest::ScopedTempEnvironment env;
    stest::writeText (stest::settingsFile (env), R"({"clientId":"3fa9e0c2b6a44f0e9d1c2b3a4f5e6d7c","nickname":"Old"})");
    auto h = stest::makeProcessor (env);
    auto& p = h->processor();

    // A blank name falls back to "Player-" and the client id's first four characters, here 3fa9.
    p.setNickname ("   ");
    EXPECT_EQ (p.getNickname(), "Player-3fa9");
    EXPECT_EQ (stest::readJson (stest::settingsFile (env))["nickname"].toString(), "Player-3fa9");

    p.setNickname ("  Ann \t");
    EXPECT_EQ (p.getNickname(), "Ann");
    EXPECT_EQ (stest::readJson (stest::settingsFile (env))["nickname"].toString(), "Ann");

    // These setters trim outer blanks but keep the trailing slash.
    p.setPreferredServerUrl ("  https://127.0.0.1:8443/ ");
    p.setPreferredSessionId (" jam ");
    EXPECT_EQ (p.getPreferredServerUrl(), "https://127.0.0.1:8443/");
    EXPECT_EQ (p.getPreferredSessionId(), "jam");
    const auto json = stest::readJson (stest::settingsFile (env));
    EXPECT_EQ (json["preferredServerUrl"].toString(), "https://127.0.0.1:8443/");
    EXPECT_EQ (json["preferredSessionId"].toString(), "jam");
}

TEST (Identity, ANicknameChangeReachesTheSessionOnceASenderIdExists)
{
    qtest::ScopedTempEnvironment env;
    auto h = stest::makeProcessor (env);
    auto& p = h->processor();
    auto transport = std::make_unique<qtest::RecordingTransport>();
    // Taken before the move; the test relies on the engine keeping the transport alive, also after
    // stop().
    auto& sent = *transport;
    p.getNetEngine().setTransport (std::move (transport));

    // Before any connection there is no sender id: the file is saved, nothing is queued.
    p.setNickname ("Early");
    EXPECT_EQ (stest::readJson (stest::settingsFile (env))["nickname"].toString(), "Early");

    p.ensureSenderId();
    const auto id = p.getSenderId();
    ASSERT_NE (id, 0u);
    p.setNickname ("Ann");
    p.setNickname (" Ann "); // unchanged: no second update

    // "Ann" was set before this start, so its update has to wait in the queue until the client
    // runs.
    ASSERT_TRUE (p.getNetEngine().startAsClient ("http://127.0.0.1:9", "room", id, p.getClientId().toStdString(), "Ann"));
    p.setNickname (juce::String::fromUTF8 ("B\xc3\xb8"));

    // The queue is first in, first out: once the last update is out, every earlier one is too.
    ASSERT_TRUE (qtest::pumpUntil ([&] { return sent.peerUpdateCount() >= 2; }, 10000));
    p.getNetEngine().stop();

    const std::vector<qtest::RecordingTransport::PeerUpdate> expected {
        { id, "Ann", p.getClientId().toStdString() },
        { id, "B\xc3\xb8", p.getClientId().toStdString() },
    };
    // Comparing the whole list also shows that neither "Early" nor the repeated " Ann " was sent.
    EXPECT_EQ (sent.sentPeerUpdates(), expected);
}
