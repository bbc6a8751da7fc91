/*
 * Runs a Node server as a child process and counts the events it logs. The constructor prepares an
 * empty work directory, start() spawns the child and polls its ready file for the port, and the
 * destructor kills and reaps it. The port, and so url(), is usable only after start() has returned
 * true. Child and test share nothing but files in that directory, so request counts are read
 * afresh from the log on each call.
 */
#include "SessionTestSupport.h"

#include "../net/SioTestServer.h"

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace qtest
{
namespace
{
// A file that does not exist yet gives an empty string, which the polling in start() takes as "not
// ready".
std::string readAll (const std::string& path)
{
    std::ifstream in (path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
} // namespace

HostileServer::HostileServer (std::string m) : mode (std::move (m))
{
    // Process id and mode keep parallel test runs apart. Two servers of one mode in the same
    // process would share the directory, so they must not overlap.
    workDir = binaryDir() + "/hostile-servers/" + std::to_string (::getpid()) + "-" + mode;
    std::string ignored;
    // Process ids are reused: a ready file left by an earlier run would hand start() an old port.
    runProgram ({ "rm", "-rf", workDir }, {}, ignored);
    runProgram ({ "mkdir", "-p", workDir }, {}, ignored);
    logFile = workDir + "/requests.log";
}

HostileServer::~HostileServer()
{
    // The check matters because kill() with -1 signals every process the user may signal.
    if (pid > 0)
    {
        ::kill (pid, SIGKILL);
        int status = 0;
        ::waitpid (pid, &status, 0);
    }
}

bool HostileServer::start()
{
    const auto& certs = SioTestCertificates::get();
    if (certs.dir.empty())
    {
        lastError = "test certificates could not be made";
        return false;
    }
    const std::string ready = workDir + "/ready.json";
    std::vector<std::string> argv { "node", sourceDir() + "/server/test-fixtures/hostile-https.js", "--mode", mode,
                                    "--cert", certs.path ("server.pem"), "--key", certs.path ("server.key"),
                                    "--ready-file", ready, "--log", logFile };
    std::vector<char*> args;
    // These pointers refer to the strings in argv, which must stay unchanged until the spawn.
    for (auto& a : argv)
        args.push_back (a.data());
    args.push_back (nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    const std::string out = workDir + "/server.out";
    posix_spawn_file_actions_addopen (&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Comes after the redirection of stdout, so that stderr follows it into the same file.
    posix_spawn_file_actions_adddup2 (&actions, 1, 2);
    const int rc = posix_spawnp (&pid, "node", &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy (&actions);
    if (rc != 0)
    {
        // A failed spawn leaves pid unspecified, and the destructor must not kill a stranger.
        pid = -1;
        lastError = "node could not be started";
        return false;
    }
    // The bound only keeps a broken set-up from hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (std::chrono::steady_clock::now() < deadline)
    {
        const auto text = readAll (ready);
        const auto at = text.find ("\"port\":");
        if (at != std::string::npos)
        {
            // Skips the 7 characters of the key: {"port":4100} gives 4100.
            port = std::atoi (text.c_str() + at + 7);
            return port > 0;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    }
    lastError = "fixture did not come up: " + readAll (out);
    return false;
}

int HostileServer::requestCount() const
{
    // The closing quote in the fragment keeps longer paths out of the count.
    return countLogLines (logFile, { "\"url\":\"/sessions\"" });
}

int countLogLines (const std::string& file, std::initializer_list<std::string> fragments)
{
    std::ifstream in (file);
    std::string line;
    int n = 0;
    while (std::getline (in, line))
    {
        // A line counts once however often a fragment occurs in it; a missing file gives 0.
        bool all = true;
        for (const auto& f : fragments)
            all = all && line.find (f) != std::string::npos;
        n += all ? 1 : 0;
    }
    return n;
}
} // namespace qtest
