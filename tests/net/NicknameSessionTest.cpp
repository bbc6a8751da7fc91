// A nickname change while connected reaches the session server as "peer_update".
#include "support/ProcessorHarness.h"
#include "SioTestServer.h"

#include <gtest/gtest.h>

namespace
{
// JUCE returns an empty string for a file that does not exist, so polling before the server has
// written its log simply finds no match.
juce::String readLog (const std::string& path)
{
    return juce::File (juce::String (path)).loadFileAsString();
}
} // namespace

TEST (NicknameSession, NicknameChangeReachesTheServerAsPeerUpdate)
{
    // Comes before the client connects, because the connection is verified against the test
    // authority.
    qtest::trustTestAuthority();
    qtest::SioTestServer server;
    ASSERT_TRUE (server.start()) << server.lastError;

    qtest::ProcessorHarness h;
    auto& p = h.processor();
    p.ensureSenderId();
    ASSERT_NE (p.getSenderId(), 0u);

    auto& engine = p.getNetEngine();
    ASSERT_TRUE (engine.startAsClient (server.url(), "t", p.getSenderId(), p.getClientId().toStdString(),
                                       p.getNickname().toStdString()));
    ASSERT_TRUE (qtest::pumpUntil ([&] { return engine.state.load() == NetEngine::Connected; }, 10000));
    // A connected state does not show that the server has handled the join, so the rename waits
    // until the join is in its log.
    ASSERT_TRUE (qtest::pumpUntil ([&] { return readLog (server.logFile).contains ("\"join\""); }, 5000));

    p.setNickname ("NickTest");
    EXPECT_TRUE (qtest::pumpUntil ([&] {
        const auto log = readLog (server.logFile);
        return log.contains ("\"peer_update\"") && log.contains ("NickTest");
    }, 5000)) << readLog (server.logFile);

    // Ends the connection while the server and the processor both still exist.
    engine.stop();
}
