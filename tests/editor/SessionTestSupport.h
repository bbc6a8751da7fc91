#pragma once

// Servers and log readers for the editor's session tests.

#include <string>
#include <sys/types.h>

namespace qtest
{
// server/test-fixtures/hostile-https.js on 127.0.0.1 with the test authority's certificate.
class HostileServer
{
public:
    explicit HostileServer (std::string mode);
    ~HostileServer();

    bool start();
    int getPort() const { return port; }
    std::string url() const { return "wss://127.0.0.1:" + std::to_string (port) + "/"; }
    int requestCount() const;

    std::string lastError;

private:
    std::string mode, workDir, logFile;
    pid_t pid = -1;
    int port = 0;
};

// Lines of a JSON-lines event log that contain every one of the given fragments.
int countLogLines (const std::string& file, std::initializer_list<std::string> fragments);
} // namespace qtest
