#include "SioTestServer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <atomic>
#include <mutex>
#include <sstream>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace qtest
{
namespace
{
std::string envOr (const char* name, const char* fallback)
{
    const char* v = std::getenv (name);
    return (v != nullptr && *v != 0) ? std::string (v) : std::string (fallback);
}

bool fileExists (const std::string& path)
{
    struct stat st {};
    return ::stat (path.c_str(), &st) == 0;
}

std::string readAll (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> environmentWith (const std::vector<std::string>& extra)
{
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
    {
        const std::string entry (*e);
        const auto name = entry.substr (0, entry.find ('=') + 1);
        bool replaced = false;
        for (const auto& x : extra)
            if (x.compare (0, name.size(), name) == 0)
                replaced = true;
        if (! replaced)
            env.push_back (entry);
    }
    env.insert (env.end(), extra.begin(), extra.end());
    return env;
}

pid_t spawn (const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, const std::string& outFile)
{
    std::vector<char*> args, envp;
    for (const auto& a : argv)
        args.push_back (const_cast<char*> (a.c_str()));
    args.push_back (nullptr);
    const auto env = environmentWith (extraEnv);
    for (const auto& e : env)
        envp.push_back (const_cast<char*> (e.c_str()));
    envp.push_back (nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2 (&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawnp (&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy (&actions);
    return rc == 0 ? pid : -1;
}

std::string nodeEnvPath() { return "NODE_PATH=" + binaryDir() + "/sio-server/node_modules"; }
} // namespace

std::string sourceDir() { return envOr ("QUILLMERE_SOURCE_DIR", QUILLMERE_SOURCE_DIR); }
std::string binaryDir() { return envOr ("QUILLMERE_BINARY_DIR", QUILLMERE_BINARY_DIR); }

int runProgram (const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv, std::string& out)
{
    static std::atomic<int> counter { 0 };
    const std::string outFile = binaryDir() + "/sio-test-run-" + std::to_string (::getpid()) + "-"
                                + std::to_string (counter++) + ".out";
    const pid_t pid = spawn (argv, extraEnv, outFile);
    if (pid <= 0)
        return -1;
    int status = 0;
    while (::waitpid (pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    out = readAll (outFile);
    ::unlink (outFile.c_str());
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

const SioTestCertificates& SioTestCertificates::get()
{
    static SioTestCertificates certs;
    static std::once_flag once;
    std::call_once (once,
                    []
                    {
                        // The build makes them; when missing, one test program makes them in a folder of its
                        // own and moves it into place, so programs running side by side never see half a set.
                        const std::string dir = binaryDir() + "/sio-test-ca";
                        if (! fileExists (dir + "/rogue.pem"))
                        {
                            const std::string tmp = dir + ".tmp" + std::to_string (::getpid());
                            std::string out;
                            if (runProgram ({ "sh", sourceDir() + "/server/make-test-ca.sh", tmp }, {}, out) != 0)
                                return;
                            if (::rename (tmp.c_str(), dir.c_str()) != 0)
                                runProgram ({ "rm", "-rf", tmp }, {}, out);
                            if (! fileExists (dir + "/rogue.pem"))
                                return;
                        }
                        certs.dir = dir;
                    });
    return certs;
}

void trustTestAuthority()
{
    const auto& certs = SioTestCertificates::get();
    if (! certs.dir.empty())
        ::setenv ("SSL_CERT_FILE", certs.caFile().c_str(), 1);
}

SioTestServer::SioTestServer() : SioTestServer (Options()) {}

SioTestServer::SioTestServer (Options o) : options (std::move (o))
{
    static std::atomic<int> counter { 0 };
    workDir = binaryDir() + "/sio-test-servers/" + std::to_string (::getpid()) + "-" + std::to_string (counter++);
    std::string ignored;
    runProgram ({ "mkdir", "-p", workDir }, {}, ignored);
    logFile = workDir + "/events.log";
}

SioTestServer::~SioTestServer()
{
    resume();
    kill();
    // The server's output and event log stay for a failed test only.
    if (! ::testing::Test::HasFailure() && std::getenv ("QUILLMERE_KEEP_SIO_LOGS") == nullptr)
    {
        std::string ignored;
        runProgram ({ "rm", "-rf", workDir }, {}, ignored);
    }
}

bool SioTestServer::start()
{
    if (pid > 0)
        return true;
    const std::string readyFile = workDir + "/ready.json";
    ::unlink (readyFile.c_str());

    std::vector<std::string> argv { "node", sourceDir() + "/server/index.js", "--port", std::to_string (options.port),
                                    "--log", logFile, "--ready-file", readyFile,
                                    "--ping-interval", std::to_string (options.pingIntervalMs),
                                    "--ping-timeout", std::to_string (options.pingTimeoutMs) };
    if (! options.certName.empty())
    {
        const auto& certs = SioTestCertificates::get();
        if (certs.dir.empty())
        {
            lastError = "test certificates could not be made";
            return false;
        }
        argv.insert (argv.end(), { "--cert", certs.path (options.certName + ".pem"), "--key",
                                   certs.path (options.certName + ".key") });
    }
    if (options.maxPayload > 0)
        argv.insert (argv.end(), { "--max-payload", std::to_string (options.maxPayload) });
    if (options.testHooks)
        argv.push_back ("--test-hooks");

    pid = spawn (argv, { nodeEnvPath() }, workDir + "/server.out");
    if (pid <= 0)
    {
        lastError = "node could not be started";
        pid = -1;
        return false;
    }

    // Waiting for a child process to come up is not a timing assertion: the bound only keeps a broken setup from
    // hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (std::chrono::steady_clock::now() < deadline)
    {
        int status = 0;
        if (::waitpid (pid, &status, WNOHANG) == pid)
        {
            pid = -1;
            lastError = "server exited: " + readAll (workDir + "/server.out");
            return false;
        }
        if (fileExists (readyFile))
        {
            const auto text = readAll (readyFile);
            const auto at = text.find ("\"port\":");
            if (at != std::string::npos)
            {
                port = std::atoi (text.c_str() + at + 7);
                options.port = port; // a restart comes back on the same port
                return port > 0;
            }
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    lastError = "server did not come up: " + readAll (workDir + "/server.out");
    kill();
    return false;
}

void SioTestServer::kill()
{
    if (pid <= 0)
        return;
    ::kill (pid, SIGKILL);
    int status = 0;
    while (::waitpid (pid, &status, 0) < 0 && errno == EINTR)
    {
    }
    pid = -1;
}

void SioTestServer::pause()
{
    if (pid > 0)
        ::kill (pid, SIGSTOP);
}

void SioTestServer::resume()
{
    if (pid > 0)
        ::kill (pid, SIGCONT);
}

std::string SioTestServer::url (const std::string& host) const
{
    return std::string (options.certName.empty() ? "ws://" : "wss://") + host + ":" + std::to_string (port) + "/";
}

std::string SioTestServer::httpBase (const std::string& host) const
{
    return std::string (options.certName.empty() ? "http://" : "https://") + host + ":" + std::to_string (port);
}

int SioTestServer::request (const std::string& method, const std::string& path, const std::string& jsonBody,
                            std::string& body) const
{
    std::vector<std::string> argv { "node", sourceDir() + "/server/test-request.js", method, httpBase() + path };
    if (! jsonBody.empty())
        argv.push_back (jsonBody);
    std::vector<std::string> env { nodeEnvPath() };
    const auto& certs = SioTestCertificates::get();
    if (! certs.dir.empty())
        env.push_back ("NODE_EXTRA_CA_CERTS=" + certs.caFile());
    std::string out;
    if (runProgram (argv, env, out) != 0)
    {
        body = out;
        return -1;
    }
    const auto nl = out.find ('\n');
    body = nl == std::string::npos ? std::string() : out.substr (nl + 1);
    return std::atoi (out.c_str());
}
} // namespace qtest
