// The studio bridge publisher: packets cut from the program mix, the ring, the status, and the stream as the
// bridge stand-in (server/bridge.js under node, on a free port of 127.0.0.1) receives it.
//
// BridgeUnit.* run without a bridge (the publisher's client keeps knocking on a closed local port);
// BridgeNet.* run the stand-in.

#include "SioTestServer.h"
#include "net/StudioBridgePublisher.h"
#include "support/ProcessorHarness.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <algorithm>
#include <arpa/inet.h>
#include <map>
#include <set>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Feeds StudioBridgePublisher a computed signal whose samples depend on their stream position, so
// a lost, shifted or swapped frame shows up as a wrong value. The ring tests take the packets out
// themselves and check sequence, positions, time stamps and drop counts. The network tests start a
// node process through BridgeStandIn, which writes what it receives to a log, and compare the
// parsed log with the same signal computed again. Connections and log lines come from other
// threads or another process, so those tests poll with waitFor before they compare.
extern char** environ;

namespace
{
using Packet = StudioBridgePublisher::Packet;

// Waiting for threads and child processes is not a timing assertion: the bound only keeps a broken run from hanging.
bool waitFor (const std::function<bool()>& condition, int timeoutMs = 30000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    // The condition is tried before the clock is looked at, so it runs at least once, and once
    // more after the last sleep before the wait is given up.
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return true;
}

// A port of 127.0.0.1 that nothing listens on (as far as the system can tell).
int freeLocalPort()
{
    // Binding to port 0 makes the kernel choose a free port, which getsockname then reads back.
    // The socket never listens and is closed again, so the number can be bound later by the bridge
    // or left closed. A failed call gives -1.
    const int fd = ::socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof (addr);
    int port = -1;
    if (fd >= 0 && ::bind (fd, (sockaddr*) &addr, sizeof (addr)) == 0 && ::getsockname (fd, (sockaddr*) &addr, &len) == 0)
        port = ntohs (addr.sin_port);
    if (fd >= 0)
        ::close (fd);
    return port;
}

std::string localUrl (int port) { return "http://127.0.0.1:" + std::to_string (port); }

// Linux keeps one directory per live thread under /proc/self/task, so the entries are counted
// without "." and "..". The result is 0 if the directory can't be opened.
int threadCount()
{
    int n = 0;
    if (DIR* d = ::opendir ("/proc/self/task"))
    {
        while (const dirent* e = ::readdir (d))
            if (e->d_name[0] != '.')
                ++n;
        ::closedir (d);
    }
    return n;
}

// A recognisable sample for frame f of channel c.
float sampleAt (uint64_t f, int c) { return (float) std::sin ((double) f * 0.013 + c * 1.7) * 0.8f + (c == 0 ? 0.0f : 1.0e-30f); }

struct Signal
{
    std::vector<float> left, right;
    // Index i holds the sample of stream position first + i, so two Signals that overlap agree on
    // the shared frames and a test can compute any stretch again.
    explicit Signal (uint64_t first, int n)
    {
        for (int i = 0; i < n; ++i)
        {
            left.push_back (sampleAt (first + (uint64_t) i, 0));
            right.push_back (sampleAt (first + (uint64_t) i, 1));
        }
    }
};

// Pushes `packets` whole packets of the test signal from sample position `first`, in blocks of 512.
void pushPackets (StudioBridgePublisher& pub, uint64_t first, int packets, bool mono = false)
{
    const int total = packets * 960;
    const Signal s (first, total);
    for (int at = 0; at < total; at += 512)
    {
        // A packet has 960 frames, which 512 doesn't divide, so packet borders fall inside blocks
        // and the last block may be shorter: one packet is pushed as 512 and then 448 frames.
        const int n = std::min (512, total - at);
        pub.pushProgramMix (s.left.data() + at, mono ? nullptr : s.right.data() + at, n, first + (uint64_t) at);
    }
}

// Collects JUCE's log lines.
class LogCapture : public juce::Logger
{
public:
    // JUCE keeps a plain pointer to the one current logger and doesn't own it, so the destructor
    // has to clear it before this object goes away.
    LogCapture() { juce::Logger::setCurrentLogger (this); }
    ~LogCapture() override { juce::Logger::setCurrentLogger (nullptr); }

    void logMessage (const juce::String& message) override
    {
        // Lines can arrive from the publisher's threads while the test thread is counting, so both
        // sides take the lock.
        const std::lock_guard<std::mutex> lock (mutex);
        lines.push_back (message.toStdString());
    }

    // Compares whole lines, not parts of them, so a line with extra text doesn't count.
    int count (const std::string& line) const
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return (int) std::count (lines.begin(), lines.end(), line);
    }

private:
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

//==============================================================================
// The bridge stand-in as a child process.
class BridgeStandIn
{
public:
    explicit BridgeStandIn (int fixedPort) : port (fixedPort)
    {
        // Process id and counter together keep the directories of test programs running side by
        // side, and of several bridges in one program, apart.
        static std::atomic<int> counter { 0 };
        dir = qtest::binaryDir() + "/bridge-test-runs/" + std::to_string (::getpid()) + "-" + std::to_string (counter++);
        std::string ignored;
        qtest::runProgram ({ "mkdir", "-p", dir }, {}, ignored);
        logFile = dir + "/bridge.log";
    }

    ~BridgeStandIn()
    {
        // The process has to be gone before its directory is removed, as it still writes its log
        // there. After a failed test the directory stays, so that the logs can be read.
        kill();
        if (! ::testing::Test::HasFailure())
        {
            std::string ignored;
            qtest::runProgram ({ "rm", "-rf", dir }, {}, ignored);
        }
    }

    // Spawns node and returns once the bridge has written its ready file, or false if it exits
    // early or takes too long. It can be called again after kill or terminate: port and log path
    // stay the same, so events() covers the runs before and after a restart.
    bool start()
    {
        // A ready file left by an earlier start has to go first, or the wait below would succeed
        // at once, before the new process listens.
        const std::string ready = dir + "/ready.json";
        ::unlink (ready.c_str());
        const std::vector<std::string> argv { "node", qtest::sourceDir() + "/server/bridge.js", "--port",
                                              std::to_string (port), "--log", logFile, "--ready-file", ready };
        const std::string nodePath = "NODE_PATH=" + qtest::binaryDir() + "/sio-server/node_modules";
        // These arrays hold bare pointers into argv, nodePath and environ, so those strings must
        // stay alive and unchanged until the spawn call returns. Both arrays need a null pointer
        // at the end.
        std::vector<char*> args, envp;
        for (const auto& a : argv)
            args.push_back (const_cast<char*> (a.c_str()));
        args.push_back (nullptr);
        // An inherited NODE_PATH is left out, because with two entries of the same name it would
        // be unclear which one node sees.
        for (char** e = environ; *e != nullptr; ++e)
            if (std::strncmp (*e, "NODE_PATH=", 10) != 0)
                envp.push_back (*e);
        envp.push_back (const_cast<char*> (nodePath.c_str()));
        envp.push_back (nullptr);

        const std::string out = dir + "/bridge.out";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_addopen (&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen (&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Comes after the open of descriptor 1, since the actions run in order: standard error
        // then goes to the same file, which is read for lastError when the start fails.
        posix_spawn_file_actions_adddup2 (&actions, 1, 2);
        // Returns the error number instead of setting errno, and leaves pid unspecified on
        // failure, which is why pid is reset below.
        const int rc = posix_spawnp (&pid, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy (&actions);
        if (rc != 0)
        {
            pid = -1;
            return false;
        }
        const bool up = waitFor (
            [&]
            {
                int status = 0;
                // A child that has already exited ends the wait early instead of using up the
                // whole timeout. This call also reaps it, so pid becomes -1, which is how the
                // check after the wait tells an early exit from a ready bridge.
                if (::waitpid (pid, &status, WNOHANG) == pid)
                {
                    pid = -1;
                    return true;
                }
                struct stat st {};
                return ::stat (ready.c_str(), &st) == 0;
            });
        if (! up || pid <= 0)
        {
            lastError = juce::File (out).loadFileAsString().toStdString();
            // Ends a child that is running but never became ready. For one that has already been
            // reaped, this does nothing.
            kill();
            return false;
        }
        const auto text = juce::File (ready).loadFileAsString();
        // The port is taken from what the bridge reports. A ready file without one gives -1, and
        // start fails.
        port = (int) juce::JSON::parse (text).getProperty ("port", -1);
        return port > 0;
    }

    // SIGKILL can't be caught, so the bridge has no chance to say goodbye to its clients, while
    // SIGTERM below lets it run its own shutdown. Both return after the process has ended.
    void kill() { signalAndReap (SIGKILL); }
    void terminate() { signalAndReap (SIGTERM); }
    // Ends the connections with a normal close and stays up.
    void closeConnections()
    {
        if (pid > 0)
            ::kill (pid, SIGUSR2);
    }

    // The recorded events (not "listening").
    std::vector<juce::var> events() const
    {
        // Reads and parses the whole log again at each call, so polling sees new lines without any
        // state kept here. The "listening" entries are dropped so that the first event is a
        // client's connect.
        std::vector<juce::var> result;
        juce::StringArray lines;
        lines.addLines (juce::File (logFile).loadFileAsString());
        for (const auto& line : lines)
        {
            if (line.trim().isEmpty())
                continue;
            auto v = juce::JSON::parse (line);
            if (v["event"].toString() != "listening")
                result.push_back (v);
        }
        return result;
    }

    std::vector<juce::var> events (const juce::String& kind) const
    {
        std::vector<juce::var> result;
        for (auto& e : events())
            if (e["event"].toString() == kind)
                result.push_back (e);
        return result;
    }

    int port;
    std::string lastError;

private:
    void signalAndReap (int sig)
    {
        // This guard matters beyond saving a call: kill with pid -1 would signal every process the
        // user may signal.
        if (pid <= 0)
            return;
        ::kill (pid, sig);
        int status = 0;
        // Blocks until the child is gone, so a restart on the same port doesn't meet the old
        // process. A wait interrupted by a signal is repeated, as the child would otherwise stay a
        // zombie.
        while (::waitpid (pid, &status, 0) < 0 && errno == EINTR)
        {
        }
        pid = -1;
    }

    pid_t pid = -1;
    std::string dir, logFile;
};

// Builds the payload of one packet as it should arrive: 960 frames of 2 channels with 4 bytes
// each, 7680 bytes. In mono both channels carry the left signal.
std::vector<uint8_t> expectedBytes (uint64_t firstFrame, bool mono)
{
    std::vector<uint8_t> bytes;
    for (int f = 0; f < 960; ++f)
        for (int c = 0; c < 2; ++c)
        {
            const float v = sampleAt (firstFrame + (uint64_t) f, mono ? 0 : c);
            uint32_t bits;
            std::memcpy (&bits, &v, 4);
            // Shifting puts the lowest byte first whatever the byte order of the machine: 1.0f has
            // the bits 0x3f800000 and gives 00 00 80 3f.
            for (int b = 0; b < 4; ++b)
                bytes.push_back ((uint8_t) (bits >> (8 * b)));
        }
    return bytes;
}

// Returns the raw bytes rather than floats, so the comparison with expectedBytes is exact to the
// bit.
std::vector<uint8_t> decodePcm (const juce::var& event)
{
    juce::MemoryOutputStream out;
    juce::Base64::convertFromBase64 (out, event["pcm"].toString());
    const auto* data = static_cast<const uint8_t*> (out.getData());
    return std::vector<uint8_t> (data, data + out.getDataSize());
}

// Goes through double, which is exact for integers up to 2^53, well above millisecond time stamps
// and sample positions. A missing key gives 0.
int64_t num (const juce::var& object, const char* key) { return (int64_t) (double) object[key]; }

//==============================================================================
// A publisher whose client knocks on a closed local port: packets stay in the ring for the test to take.
class BridgeUnit : public ::testing::Test
{
protected:
    StudioBridgePublisher pub { localUrl (freeLocalPort()) };
};

TEST_F (BridgeUnit, ProductDefaultIsThePortOnTheLoopback)
{
    StudioBridgePublisher product;
    EXPECT_EQ (product.getBridgeUrl(), "http://127.0.0.1:3101");
    EXPECT_STREQ (StudioBridgePublisher::bridgeNamespace, "/bridge-audio-local");
    EXPECT_FALSE (product.isEnabled());
    EXPECT_FALSE (product.isRunning());
    EXPECT_EQ (product.getStatusText(), "Bridge: disabled");

    const Packet p;
    EXPECT_EQ (p.seq, 0u);
    EXPECT_EQ (p.sampleRate, 48000u);
    EXPECT_EQ (p.channels, 2);
    EXPECT_EQ (p.frames, 960);
    EXPECT_EQ (p.pcm.size(), 1920u);
}

TEST_F (BridgeUnit, ThousandSamplesMakeOnePacketAndLeaveFortyStaged)
{
    pub.setEnabled (true);
    // These two readings enclose prepare, not the push, because the first packet carries the time
    // taken in prepare. Later stamps are that time plus the length of the audio pushed since.
    const auto before = (uint64_t) juce::Time::currentTimeMillis();
    pub.prepare (48000.0, 2);
    const auto after = (uint64_t) juce::Time::currentTimeMillis();

    const Signal s (5000, 1000 + 960);
    pub.pushProgramMix (s.left.data(), s.right.data(), 1000, 5000);
    EXPECT_EQ (pub.getStagedFrameCount(), 40);
    EXPECT_EQ (pub.getQueuedPacketCount(), 1);

    Packet p;
    ASSERT_TRUE (pub.tryDequeuePacket (p));
    EXPECT_EQ (p.seq, 0u);
    EXPECT_EQ (p.captureSamplePos, 5000u);
    EXPECT_GE (p.captureTsMs, before);
    EXPECT_LE (p.captureTsMs, after);
    EXPECT_EQ (p.sampleRate, 48000u);
    EXPECT_EQ (p.channels, 2);
    EXPECT_EQ (p.frames, 960);
    for (int f = 0; f < 960; ++f)
    {
        ASSERT_EQ (p.pcm[(size_t) f * 2], s.left[(size_t) f]) << f;
        ASSERT_EQ (p.pcm[(size_t) f * 2 + 1], s.right[(size_t) f]) << f;
    }
    EXPECT_FALSE (pub.tryDequeuePacket (p));

    // The next packet starts at the 961st sample and spans two blocks.
    pub.pushProgramMix (s.left.data() + 1000, s.right.data() + 1000, 960, 6000);
    Packet q;
    ASSERT_TRUE (pub.tryDequeuePacket (q));
    EXPECT_EQ (q.seq, 1u);
    EXPECT_EQ (q.captureSamplePos, 5960u);
    EXPECT_EQ (q.captureTsMs, p.captureTsMs + 20);
    EXPECT_EQ (q.pcm[0], s.left[960]);
    EXPECT_EQ (q.pcm[79], s.right[999]);
    EXPECT_EQ (q.pcm[80], s.left[1000]);
    EXPECT_EQ (pub.getStagedFrameCount(), 40);
}

TEST_F (BridgeUnit, ChannelsAreInterleavedAndAMissingRightRepeatsTheLeft)
{
    struct Case
    {
        bool mono;
        int blockSize;
    };
    // Blocks of 960 fill a packet in one go. Blocks of 7 don't divide it, so after 137 of them the
    // last block has a single frame, and blocks of 1 stage each frame on its own.
    for (const Case c : { Case { false, 960 }, Case { true, 960 }, Case { true, 7 }, Case { false, 1 } })
    {
        SCOPED_TRACE (std::string (c.mono ? "mono" : "stereo") + " blocks of " + std::to_string (c.blockSize));
        // A new publisher for each case, so no staged frames or sequence numbers carry over.
        StudioBridgePublisher p (localUrl (freeLocalPort()));
        p.setEnabled (true);
        p.prepare (48000.0, 2);
        const Signal s (0, 960);
        for (int at = 0; at < 960; at += c.blockSize)
            p.pushProgramMix (s.left.data() + at, c.mono ? nullptr : s.right.data() + at, std::min (c.blockSize, 960 - at),
                              (uint64_t) at);
        Packet out;
        ASSERT_TRUE (p.tryDequeuePacket (out));
        for (int f = 0; f < 960; ++f)
        {
            ASSERT_EQ (out.pcm[(size_t) f * 2], s.left[(size_t) f]);
            ASSERT_EQ (out.pcm[(size_t) f * 2 + 1], c.mono ? s.left[(size_t) f] : s.right[(size_t) f]);
        }
    }
}

TEST_F (BridgeUnit, SampleRateIsRoundedAndClamped)
{
    // Rates are rounded to the nearest integer and held between 8000 and 192000, so a negative
    // rate becomes 8000.
    const std::pair<double, int> cases[] = { { 44100.4, 44100 }, { 4000.0, 8000 },   { 384000.0, 192000 },
                                             { 96000.0, 96000 }, { 47999.5, 48000 }, { -1.0, 8000 } };
    pub.setEnabled (true);
    for (const auto& [rate, expected] : cases)
    {
        SCOPED_TRACE (rate);
        pub.prepare (rate, 2);
        EXPECT_EQ (pub.getSampleRate(), expected);
        pushPackets (pub, 0, 2);
        Packet first, second;
        ASSERT_TRUE (pub.tryDequeuePacket (first));
        ASSERT_TRUE (pub.tryDequeuePacket (second));
        EXPECT_EQ (first.seq, 0u);
        EXPECT_EQ (first.sampleRate, (uint32_t) expected);
        // Packet length in milliseconds follows the clamped rate and is rounded: 120 at 8000, 5 at
        // 192000, and 22 at 44100, where the exact value is about 21.77.
        EXPECT_EQ (second.captureTsMs - first.captureTsMs, (uint64_t) std::llround (960.0 * 1000.0 / expected));
    }
}

TEST_F (BridgeUnit, SwitchingOffMidPacketAbandonsItsFrames)
{
    pub.setEnabled (true);
    pub.prepare (48000.0, 2);
    const Signal s (0, 2000);
    pub.pushProgramMix (s.left.data(), s.right.data(), 500, 0);
    EXPECT_EQ (pub.getStagedFrameCount(), 500);

    // Off and on again between two blocks: the audio thread never sees it off, yet the frames go.
    pub.setEnabled (false);
    EXPECT_EQ (pub.getStatusText(), "Bridge: disabled");
    pub.setEnabled (true);
    // Had the 500 earlier frames survived, the packet would be complete after 460 of these and
    // would start at position 0. Instead it starts at 500 and ends with frame 1459, and it still
    // has sequence number 0, as the abandoned frames never used one.
    pub.pushProgramMix (s.left.data() + 500, s.right.data() + 500, 960, 500);

    Packet p;
    ASSERT_TRUE (pub.tryDequeuePacket (p));
    EXPECT_EQ (p.seq, 0u);
    EXPECT_EQ (p.captureSamplePos, 500u);
    EXPECT_EQ (p.pcm[0], s.left[500]);
    EXPECT_EQ (p.pcm[1919], s.right[1459]);

    // While off, nothing is staged.
    pub.setEnabled (false);
    pub.pushProgramMix (s.left.data(), s.right.data(), 100, 0);
    EXPECT_EQ (pub.getStagedFrameCount(), 0);
}

TEST_F (BridgeUnit, ThreeHundredPacketsWithoutBridgeKeepTheLast255AndCount45Drops)
{
    pub.setEnabled (true);
    pub.prepare (48000.0, 2);
    // The ring holds 255 packets and gives up the oldest when it is full, so 0 to 44 are lost and
    // 45 to 299 remain. The status shows seq=0 because nothing has been sent yet.
    pushPackets (pub, 0, 300);
    EXPECT_EQ (pub.getQueuedPacketCount(), 255);
    EXPECT_EQ (pub.getDropsTotal(), 45u);
    EXPECT_EQ (pub.getStatusText(), "Bridge: on transport=down nsp=down seq=0 drop=45");

    Packet p;
    for (uint64_t seq = 45; seq < 300; ++seq)
    {
        ASSERT_TRUE (pub.tryDequeuePacket (p));
        ASSERT_EQ (p.seq, seq);
        ASSERT_EQ (p.captureSamplePos, seq * 960);
    }
    EXPECT_FALSE (pub.tryDequeuePacket (p));

    // A new prepare empties the ring and restarts the sequence; the drop total stays.
    pushPackets (pub, 300 * 960, 3);
    pub.prepare (48000.0, 2);
    EXPECT_EQ (pub.getQueuedPacketCount(), 0);
    pushPackets (pub, 0, 1);
    ASSERT_TRUE (pub.tryDequeuePacket (p));
    EXPECT_EQ (p.seq, 0u);
    EXPECT_EQ (pub.getDropsTotal(), 45u);
}

TEST_F (BridgeUnit, TimeStampKeepsGrowingWhenTheTransportClockRestarts)
{
    pub.setEnabled (true);
    pub.prepare (48000.0, 2);
    pushPackets (pub, 100000, 3);
    pushPackets (pub, 0, 2); // a take starts: the transport clock is back at 0
    std::vector<Packet> got (5);
    for (auto& p : got)
        ASSERT_TRUE (pub.tryDequeuePacket (p));
    const uint64_t positions[] = { 100000, 100960, 101920, 0, 960 };
    for (size_t i = 0; i < got.size(); ++i)
    {
        EXPECT_EQ (got[i].seq, i);
        EXPECT_EQ (got[i].captureSamplePos, positions[i]);
        // The stamp follows the number of frames pushed, 20 ms for each packet, while
        // captureSamplePos repeats the caller's clock, jump included. Stamps derived from the
        // position would run backwards at the fourth packet.
        EXPECT_EQ (got[i].captureTsMs, got[0].captureTsMs + 20 * i);
    }
}

TEST_F (BridgeUnit, ASecondPrepareKeepsOneWorker)
{
    // Taken after the fixture has built its publisher, so whatever the constructor started is
    // already part of the baseline.
    const int before = threadCount();
    pub.prepare (48000.0, 2);
    EXPECT_TRUE (pub.isRunning());
    EXPECT_EQ (threadCount(), before + 1);
    pub.prepare (44100.0, 2);
    EXPECT_EQ (threadCount(), before + 1);
    pub.release();
    EXPECT_FALSE (pub.isRunning());
    // Read right after release without waiting, so release must not return before the worker has
    // ended.
    EXPECT_EQ (threadCount(), before);
    pub.prepare (48000.0, 2); // after a release the worker comes back
    EXPECT_EQ (threadCount(), before + 1);
    pub.release();
}

TEST_F (BridgeUnit, DisabledStatusWhateverTheConnectionAndReleaseKeepsTheSwitch)
{
    EXPECT_EQ (pub.getStatusText(), "Bridge: disabled");
    pub.setEnabled (true);
    // "off" here means switched on but without a running worker. After prepare the same field
    // reads "on".
    EXPECT_EQ (pub.getStatusText(), "Bridge: off transport=down nsp=down seq=0 drop=0");
    pub.prepare (48000.0, 2);
    pushPackets (pub, 0, 2);
    pub.release();
    EXPECT_TRUE (pub.isEnabled());
    EXPECT_EQ (pub.getQueuedPacketCount(), 0);
    pub.setEnabled (false);
    EXPECT_EQ (pub.getStatusText(), "Bridge: disabled");
}

// The worker empties the ring while the bridge is switched off.
TEST_F (BridgeUnit, WorkerEmptiesTheRingWhileSwitchedOff)
{
    pub.setEnabled (true);
    pub.prepare (48000.0, 2);
    pushPackets (pub, 0, 10);
    // While the publisher is on and has no connection, the worker leaves the packets in the ring.
    // Switching off makes it discard them on its own thread, which is why the next check has to
    // wait.
    EXPECT_EQ (pub.getQueuedPacketCount(), 10);
    pub.setEnabled (false);
    EXPECT_TRUE (waitFor ([&] { return pub.getQueuedPacketCount() == 0; }));
}

//==============================================================================
class BridgeNet : public ::testing::Test
{
protected:
    void SetUp() override { port = freeLocalPort(); }

    bool startBridge()
    {
        // The object is created once and reused, so a second call restarts the bridge on the same
        // port with the same log.
        if (bridge == nullptr)
            bridge = std::make_unique<BridgeStandIn> (port);
        const bool ok = bridge->start();
        // ADD_FAILURE records the reason but doesn't leave the function, as the fatal macros can't
        // be used where a value is returned. The callers stop the test with ASSERT_TRUE.
        if (! ok)
            ADD_FAILURE() << "bridge stand-in did not start: " << bridge->lastError;
        return ok;
    }

    bool waitForPcm (size_t n)
    {
        return waitFor ([&] { return bridge->events ("pcm").size() >= n; });
    }

    // A member of the fixture, so it outlives the publishers that are local to the test bodies and
    // still catches what they log while shutting down.
    LogCapture log;
    int port = 0;
    std::unique_ptr<BridgeStandIn> bridge;
};

TEST_F (BridgeNet, HelloComesFirstAndTheFloatsArriveExactly)
{
    ASSERT_TRUE (startBridge());
    StudioBridgePublisher pub (localUrl (port));
    pub.setEnabled (true);
    pub.prepare (48000.0, 2);
    ASSERT_TRUE (waitFor ([&] { return pub.isNamespaceUp(); }));
    EXPECT_TRUE (pub.isTransportUp());

    // Starts at 7680, which is 8 packets in, so a position counted from 0 would be noticed. The
    // two mono packets that follow continue the same clock.
    pushPackets (pub, 7680, 4);
    pushPackets (pub, 7680 + 4 * 960, 2, true);
    ASSERT_TRUE (waitForPcm (6));
    // Waited for separately, because the bridge may have logged the last packet before the
    // publisher updates its own count.
    EXPECT_TRUE (waitFor ([&] { return pub.getLastSentSeq() == 5; }));
    EXPECT_EQ (pub.getStatusText(), "Bridge: on transport=up nsp=up seq=5 drop=0");

    const auto events = bridge->events();
    // One connect, one hello and six packets make the 8 events.
    ASSERT_GE (events.size(), 8u);
    EXPECT_EQ (events[0]["event"].toString(), "connect");
    ASSERT_EQ (events[1]["event"].toString(), "hello");
    const auto hello = events[1]["hello"];
    // Compared as one line of text, so the order of the keys and the integer form of the numbers
    // count too.
    EXPECT_EQ (juce::JSON::toString (hello, true),
               R"({"schemaVersion": 1, "source": "quillmere-program", "streamType": "PROGRAM_MIX", "format": "f32le", "sampleRate": 48000, "channels": 2, "framesPerPacket": 960})");

    const auto pcm = bridge->events ("pcm");
    for (int i = 0; i < 6; ++i)
    {
        SCOPED_TRACE (i);
        const auto& e = pcm[(size_t) i];
        const auto meta = e["meta"];
        EXPECT_TRUE ((bool) e["afterHello"]);
        EXPECT_EQ ((int) e["bytes"], 7680);
        EXPECT_EQ (meta["schemaVersion"].toString(), "1");
        EXPECT_EQ (meta["source"].toString(), "quillmere-program");
        EXPECT_EQ (meta["streamType"].toString(), "PROGRAM_MIX");
        EXPECT_EQ (meta["format"].toString(), "f32le");
        EXPECT_EQ (num (meta, "seq"), i);
        EXPECT_EQ (num (meta, "captureSamplePos"), 7680 + 960 * i);
        EXPECT_EQ (num (meta, "captureTsMs"), num (pcm[0]["meta"], "captureTsMs") + 20 * i);
        EXPECT_EQ (num (meta, "frames"), 960);
        EXPECT_EQ (num (meta, "sampleRate"), 48000);
        EXPECT_EQ (num (meta, "channels"), 2);
        EXPECT_EQ (num (meta, "dropped"), 0);
        EXPECT_EQ (decodePcm (e), expectedBytes (7680 + 960 * (uint64_t) i, i >= 4));
    }
    EXPECT_EQ (log.count ("Bridge: connected"), 1);
    EXPECT_EQ (log.count ("Bridge: namespace open /bridge-audio-local"), 1);

    // Switching off closes the connection.
    pub.setEnabled (false);
    EXPECT_TRUE (waitFor ([&] { return bridge->events ("disconnect").size() == 1; }));
    EXPECT_TRUE (waitFor ([&] { return ! pub.isTransportUp(); }));
}

TEST_F (BridgeNet, PacketsWaitingForTheBridgeReportTheirDropsInTheFirstPacket)
{
    StudioBridgePublisher pub (localUrl (port));
    pub.setEnabled (true);
    pub.prepare (48000.0, 2);
    // The bridge isn't running yet, so the ring overflows as it would during an outage: 45 packets
    // are lost and 255 wait.
    pushPackets (pub, 0, 300);
    EXPECT_EQ (pub.getQueuedPacketCount(), 255);
    EXPECT_TRUE (waitFor ([&] { return log.count ("Bridge: connect failed") == 1; }));

    ASSERT_TRUE (startBridge());
    ASSERT_TRUE (waitForPcm (255));
    const auto pcm = bridge->events ("pcm");
    ASSERT_EQ (pcm.size(), 255u);
    for (size_t i = 0; i < pcm.size(); ++i)
    {
        ASSERT_EQ (num (pcm[i]["meta"], "seq"), 45 + (int64_t) i);
        // Each packet reports the drops since the one sent before it, not the running total, so
        // the 45 appear once and the rest say 0.
        ASSERT_EQ (num (pcm[i]["meta"], "dropped"), i == 0 ? 45 : 0);
        ASSERT_TRUE ((bool) pcm[i]["afterHello"]);
    }
    // The last of the 255 is sequence number 299, whose audio starts at frame 299 * 960.
    EXPECT_EQ (decodePcm (pcm[254]), expectedBytes (299 * 960, false));
    EXPECT_EQ (pub.getStatusText(), "Bridge: on transport=up nsp=up seq=299 drop=45");
    // One line for the whole outage, however many attempts it took.
    EXPECT_EQ (log.count ("Bridge: connect failed"), 1);
}

// The bridge goes away (killed, or shut down cleanly) and comes back on the same port: the publisher notices, keeps
// collecting, reconnects and says hello again before any packet.
TEST_F (BridgeNet, HelloAgainAfterTheBridgeComesBack)
{
    enum class Away
    {
        killed,
        shutDown,
        closedNormally // the connection ends with code 1000 and the bridge stays: a client would not retry
    };
    for (const Away away : { Away::killed, Away::shutDown, Away::closedNormally })
    {
        SCOPED_TRACE ((int) away);
        // Ends the previous round's bridge and removes its log, so the events and connections
        // counted below belong to this round.
        bridge.reset();
        port = freeLocalPort();
        ASSERT_TRUE (startBridge());
        StudioBridgePublisher pub (localUrl (port));
        pub.setEnabled (true);
        pub.prepare (48000.0, 2);
        ASSERT_TRUE (waitFor ([&] { return pub.isNamespaceUp(); }));
        pushPackets (pub, 0, 5);
        ASSERT_TRUE (waitForPcm (5));

        if (away == Away::shutDown)
            bridge->terminate();
        else if (away == Away::killed)
            bridge->kill();
        else
            bridge->closeConnections();
        // Waits until the loss has been noticed. Otherwise the next packets could still be handed
        // to the dying connection, and the later wait for the namespace could be satisfied by the
        // old one.
        ASSERT_TRUE (waitFor ([&] { return ! pub.isNamespaceUp() && ! pub.isTransportUp(); }));
        EXPECT_NE (pub.getStatusText().find ("transport=down nsp=down"), std::string::npos);
        pushPackets (pub, 5 * 960, 5); // collected while the bridge is away

        // After a normal close the process is still running and holds the port, so starting a
        // second one would fail.
        if (away != Away::closedNormally)
            ASSERT_TRUE (startBridge());
        ASSERT_TRUE (waitFor ([&] { return pub.isNamespaceUp(); }));
        pushPackets (pub, 10 * 960, 5);
        // Three pushes of 5 packets give the sequence numbers 0 to 14. The 15 packet events come
        // from both connections together, because the log goes on after a restart.
        ASSERT_TRUE (waitFor ([&] { return ! bridge->events ("pcm").empty() && pub.getLastSentSeq() == 14; }));
        ASSERT_TRUE (waitForPcm (15));

        // Per connection: hello first, then packets; over all connections the sequence never goes back.
        std::map<juce::String, bool> helloSeen;
        int64_t lastSeq = -1;
        std::set<juce::String> connections;
        for (const auto& e : bridge->events())
        {
            const auto id = e["id"].toString();
            const auto kind = e["event"].toString();
            if (kind == "hello")
                helloSeen[id] = true;
            if (kind == "pcm")
            {
                connections.insert (id);
                EXPECT_TRUE (helloSeen[id]) << "pcm before hello on " << id;
                const auto seq = num (e["meta"], "seq");
                // Strictly greater, so a packet sent again after the reconnect would fail here as
                // well as one out of order. Starting from -1 lets number 0 pass.
                EXPECT_GT (seq, lastSeq);
                lastSeq = seq;
            }
        }
        // Both connections must have carried packets, which shows that the reconnect really
        // happened.
        EXPECT_EQ (connections.size(), 2u);
        EXPECT_EQ (lastSeq, 14);
        EXPECT_GE (log.count ("Bridge: disconnected"), 1);
        pub.release();
    }
}

// The processor hands its program mix to the publisher at the end of each block, on the transport clock.
TEST_F (BridgeNet, ProcessorFeedsTheProgramMixOnTheTransportClock)
{
    qtest::ProcessorHarness h;
    h.prepare (48000.0, 512);
    auto* pub = h.processor().getBridgePublisher();
    ASSERT_NE (pub, nullptr);
    h.processor().setStudioBridgeEnabled (true);
    EXPECT_TRUE (pub->isEnabled());
    // Four blocks of 512 make 2048 frames: two packets of 960 and 128 frames still staged.
    h.process (512 * 4, qtest::silence());
    // The processor's publisher uses the default port, so a bridge running on this machine could
    // take the packets before the test does. The ring can't be checked then.
    if (pub->isNamespaceUp())
        GTEST_SKIP() << "a bridge program listens on port 3101 of this machine";

    EXPECT_EQ (pub->getStagedFrameCount(), 2048 - 1920);
    Packet p;
    ASSERT_TRUE (pub->tryDequeuePacket (p));
    EXPECT_EQ (p.seq, 0u);
    EXPECT_EQ (p.captureSamplePos, 0u);
    ASSERT_TRUE (pub->tryDequeuePacket (p));
    EXPECT_EQ (p.seq, 1u);
    EXPECT_EQ (p.captureSamplePos, 960u);
    EXPECT_EQ (p.sampleRate, 48000u);
}
} // namespace
