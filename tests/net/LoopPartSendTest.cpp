// A recorded take's loop parts are Opus-coded while they are recorded and leave, through the socket.io transport
// and the session server stand-in on 127.0.0.1 over verified TLS, as exactly the text the whole part coded at its
// hand-over would have been: the same packet bytes, in Base64, from the same loop encoder state.

#include "SioTestServer.h"

#include "engine/OstinaroProcessor.h"
#include "net/ChunkPacket.h"
#include "net/NetLog.h"
#include "net/OpusCodec.h"
#include "net/Transport_SocketIO.h"
#include "net/socketio/SioClient.h"
#include "support/ProcessorHarness.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using quillmere::sio::Value;

namespace
{
using Clock = std::chrono::steady_clock;

bool waitFor (const std::function<bool()>& condition, std::chrono::seconds patience = std::chrono::seconds (20))
{
    const auto deadline = Clock::now() + patience;
    while (Clock::now() < deadline)
    {
        if (condition())
            return true;
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    }
    return condition();
}

int countLogLines (const std::string& prefix)
{
    int n = 0;
    std::istringstream in (NetLog::getText().toStdString());
    for (std::string line; std::getline (in, line);)
        n += line.rfind (prefix, 0) == 0 ? 1 : 0;
    return n;
}

// A bare socket.io client in the room that keeps the text of every "loop_chunk_b64" the server relays.
class Listener
{
public:
    bool join (const qtest::SioTestServer& server, const std::string& room)
    {
        socket = client.socket ("/");
        socket->on ("loop_chunk_b64", [this] (const std::string&, const std::vector<Value>& args) {
            // The server relays the packet text alone.
            if (! args.empty() && args.back().isString())
            {
                const std::lock_guard<std::mutex> lock (mutex);
                texts.push_back (args.back().asString());
            }
        });
        socket->on ("peer_list", [this] (const std::string&, const std::vector<Value>&) { listed.store (true); });
        if (! client.connect (server.url()) || ! waitFor ([&] { return socket->isConnected(); }))
            return false;
        Value join = Value::object();
        join.set ("room", room);
        join.set ("senderId", 7);
        join.set ("clientId", "listener");
        join.set ("nickname", "Listener");
        return socket->emit ("join", { join }) && waitFor ([&] { return listed.load(); });
    }

    std::vector<std::string> received()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return texts;
    }

    size_t count()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return texts.size();
    }

private:
    quillmere::sio::Client client;
    std::shared_ptr<quillmere::sio::Socket> socket;
    std::mutex mutex;
    std::vector<std::string> texts;
    std::atomic<bool> listed { false };
};

// The PCM parts as the processor handed them to the network engine, by loop id and part; the observer can be
// told to hold the sender's thread at the next part.
struct Parts
{
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::pair<uint32_t, uint32_t>, LoopChunk> byId;
    bool holdNext = false, holding = false;

    void observe (const LoopChunk& c)
    {
        std::unique_lock<std::mutex> lock (mutex);
        byId[{ c.loopId, c.part }] = c;
        if (! holdNext)
            return;
        holdNext = false;
        holding = true;
        changed.notify_all();
        changed.wait (lock, [this] { return ! holding; });
    }

    bool isHolding()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        return holding;
    }

    void release()
    {
        const std::lock_guard<std::mutex> lock (mutex);
        holdNext = holding = false;
        changed.notify_all();
    }
};
} // namespace

TEST (LoopPartSend, PartsCodedWhileRecordedAreTheBytesOfTheWholePartCodedAtItsHandOver)
{
    qtest::trustTestAuthority();
    qtest::SioTestServer server;
    ASSERT_TRUE (server.start()) << server.lastError;

    struct Case
    {
        int chunkBars;
        double rate;
        int loopSyncMs; // with playback passes and a latency tail when above 0
    };
    // Eight one-beat bars of about 250 ms (240 BPM): parts of one, two and four bars.
    const Case cases[] = { { 1, 48000.0, 0 }, { 2, 48000.0, 0 }, { 4, 48000.0, 0 }, { 2, 44100.0, 0 }, { 4, 48000.0, 30 } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.chunkBars << "-bar parts at " << c.rate << " Hz, sync offset " << c.loopSyncMs << " ms");
        NetLog::clear();
        const std::string room = "parts-" + std::to_string (c.chunkBars) + "-" + std::to_string ((int) c.rate) + "-" + std::to_string (c.loopSyncMs);
        Listener listener;
        ASSERT_TRUE (listener.join (server, room));

        qtest::ProcessorHarness h;
        auto& p = h.processor();
        h.prepare (c.rate, 128);
        p.ensureSenderId();
        auto* transport = dynamic_cast<Transport_SocketIO*> (p.getNetEngine().getTransport());
        ASSERT_NE (transport, nullptr);
        ASSERT_TRUE (p.getNetEngine().startAsClient (server.url(), room, p.getSenderId(), "parts", "Parts"));
        ASSERT_TRUE (waitFor ([&] { return transport->isConnected(); }));

        Parts parts;
        p.setLocalChunkObserverForTesting ([&] (const LoopChunk& chunk) { parts.observe (chunk); });
        p.setBpm (240.0);
        p.setBeatsPerBar (1);
        p.setRecordBars (8);
        p.setCountInBeats (0);
        p.setPlayLoops (c.loopSyncMs > 0 ? 1 : 0);
        p.setLoopSyncOffsetMs (c.loopSyncMs);
        p.setCyclicChunkBars (c.chunkBars);
        const int64_t loop = 8 * (int64_t) std::llround (c.rate * 0.25);
        const int64_t phase = c.loopSyncMs > 0 ? 2 * loop : loop; // a record phase and its playback pass

        // Blocks of noise a few times faster than a device delivers them, straight to processBlock: the sender
        // follows the recording on its own thread, as it does on a device. A device leaves a bar between two
        // parts, time enough for the one handed over to leave; here the next block waits until it has, as long
        // as the sender is not held. Otherwise, on a loaded machine, the send queue drops a part coded ahead and
        // the next one, coded from the state it would have left, is rightly coded again at its send.
        juce::Random random (11);
        juce::AudioBuffer<float> buffer (2, 128);
        juce::MidiBuffer midi;
        int blocks = 0;
        bool paced = true;
        uint64_t handedOver = 0;
        const auto run = [&] (int64_t samples) {
            for (; samples > 0; samples -= 128)
            {
                for (int ch = 0; ch < 2; ++ch)
                    for (int i = 0; i < 128; ++i)
                        buffer.setSample (ch, i, random.nextFloat() * 1.2f - 0.6f);
                midi.clear();
                p.processBlock (buffer, midi);
                if (paced && p.getLocalPartsHandedOver() != handedOver)
                {
                    handedOver = p.getLocalPartsHandedOver();
                    ASSERT_TRUE (waitFor ([&] { return transport->getLoopPartsEmitted() >= handedOver; }))
                        << transport->getLoopPartsEmitted() << " of " << handedOver << " parts left";
                }
                if (++blocks % 8 == 0)
                    std::this_thread::sleep_for (std::chrono::milliseconds (1));
            }
        };
        // The take begins when the server sends the start back: a block then ends in the (empty) count-in.
        const auto startTake = [&] {
            p.sendStartControl();
            ASSERT_TRUE (waitFor ([&] {
                run (128);
                return p.getDisplayMode() == OstinaroProcessor::Mode::CountIn;
            }));
        };
        // A part is counted as coded ahead just before it is emitted: one still on its way is waited for too.
        const auto allArrived = [&] {
            const auto emitted = transport->getLoopPartsEmitted();
            return transport->getLoopPartsSentCodedAhead() <= emitted && listener.count() == (size_t) emitted;
        };

        // Two whole phases.
        startTake();
        run (2 * phase);

        // A new start half-way through a part: the unfinished part is never sent and its coding never counts.
        run (loop / 8 * c.chunkBars * 3 / 2);
        startTake();
        run (phase + loop / 3);
        ASSERT_TRUE (p.waitForLocalChunksForTesting());
        ASSERT_TRUE (waitFor (allArrived)) << listener.count() << " of " << transport->getLoopPartsEmitted() << " arrived";
        const size_t sentBeforeHold = listener.count();
        EXPECT_EQ (transport->getLoopPartsSentCodedAhead(), (uint64_t) sentBeforeHold) << "every part so far was coded while recorded";

        // The sender's thread held at the next part for two loops: the parts of that phase still to come find
        // their side reused and are refused.
        paced = false;
        {
            const std::lock_guard<std::mutex> lock (parts.mutex);
            parts.holdNext = true;
        }
        struct Release
        {
            Parts& parts;
            ~Release() { parts.release(); }
        } releaseOnFailure { parts };
        ASSERT_TRUE (waitFor ([&] {
            run (128);
            return parts.isHolding();
        }));
        run (2 * phase + loop / 2);
        parts.release();
        run (phase);
        ASSERT_TRUE (p.waitForLocalChunksForTesting());
        EXPECT_GE (countLogLines ("Chunk send: part "), 1) << "a part of the reused side was refused";
        ASSERT_TRUE (waitFor (allArrived));
        p.getNetEngine().stop();

        // Every text is the whole PCM part, as handed over, coded from the state the parts sent before it left
        // the loop encoder in.
        OpusCodec reference;
        const auto texts = listener.received();
        ASSERT_GT (texts.size(), sentBeforeHold);
        for (size_t i = 0; i < texts.size(); ++i)
        {
            std::vector<uint8_t> packet;
            ASSERT_TRUE (Transport_SocketIO::decodeBase64Packet (texts[i], packet));
            LoopChunk header;
            ASSERT_TRUE (ChunkPacket::unpack (packet, header));
            const std::lock_guard<std::mutex> lock (parts.mutex);
            const auto found = parts.byId.find ({ header.loopId, header.part });
            ASSERT_NE (found, parts.byId.end()) << "loop " << header.loopId << " part " << header.part;
            const LoopChunk& pcm = found->second;
            LoopChunk coded;
            ASSERT_TRUE (prepareChunkForOpus48k (pcm, coded));
            ASSERT_TRUE (reference.encodeOpusChunk (coded, coded, false));
            const auto whole = ChunkPacket::pack (coded);
            EXPECT_EQ (texts[i], juce::Base64::toBase64 (whole.data(), whole.size()).toStdString())
                << "text " << i << ": loop " << header.loopId << " part " << header.part;
        }
    }
}
