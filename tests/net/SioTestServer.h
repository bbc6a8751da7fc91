#pragma once

// Starts the session server stand-in (server/index.js under node) on 127.0.0.1 for a test, with certificates from
// a test authority generated once into the build folder.

#include <string>
#include <vector>
#include <sys/types.h>

namespace qtest
{
struct SioTestCertificates
{
    std::string dir; // <build>/sio-test-ca
    std::string path (const std::string& file) const { return dir + "/" + file; }
    std::string caFile() const { return path ("ca.pem"); }

    // Generates the certificates on first use (server/make-test-ca.sh); empty dir when that failed.
    static const SioTestCertificates& get();
};

// Puts SSL_CERT_FILE at the test authority for the whole test program (call before any thread starts).
void trustTestAuthority();

class SioTestServer
{
public:
    struct Options
    {
        std::string certName = "server"; // server, expired, wronghost or rogue; empty: plain ws/http
        int port = 0;                     // 0: any free port
        int pingIntervalMs = 25000;
        int pingTimeoutMs = 20000;
        long long maxPayload = 0; // 0: the server's default
        bool testHooks = true;
    };

    SioTestServer();
    explicit SioTestServer (Options options);
    ~SioTestServer();

    SioTestServer (const SioTestServer&) = delete;
    SioTestServer& operator= (const SioTestServer&) = delete;

    // Spawns node and waits until it listens; false (with the reason in lastError) when it does not come up.
    bool start();
    void kill();    // SIGKILL and reap
    void pause();   // SIGSTOP: the server stays connected but silent
    void resume();  // SIGCONT
    bool isRunning() const { return pid > 0; }

    int getPort() const { return port; }
    // "wss://127.0.0.1:<port>/" (or ws:// for a plain server); host may be replaced, e.g. by "localhost".
    std::string url (const std::string& host = "127.0.0.1") const;
    std::string httpBase (const std::string& host = "127.0.0.1") const;

    // An HTTP request through server/test-request.js; returns the status code (or -1) and fills body.
    int request (const std::string& method, const std::string& path, const std::string& jsonBody, std::string& body) const;

    std::string logFile; // the server's event log (JSON lines)
    std::string lastError;

private:
    Options options;
    pid_t pid = -1;
    int port = 0;
    std::string workDir;
};

// Runs a program with arguments, optional extra environment ("NAME=value"), capturing stdout into out;
// returns the exit status or -1.
int runProgram (const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, std::string& out);

std::string sourceDir();
std::string binaryDir();
} // namespace qtest
