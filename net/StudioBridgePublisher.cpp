/*
 * Sends audio packets from a ring to a local bridge program through a worker thread that also
 * opens and closes the connection. The audio thread feeds the stager, whose packets go into the
 * ring; the worker takes them out, but not before the namespace is open and a hello has been
 * accepted. Connection listeners and the worker share nothing but atomic flags: transportUp and
 * nspUp tell the state, helloPending demands a new hello. prepare has to come first to start the
 * worker, and release joins it before touching the client itself.
 */
#include "net/StudioBridgePublisher.h"

#include "net/socketio/SioClient.h"

#include <juce_core/juce_core.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <stdexcept>

using quillmere::sio::Value;

namespace
{
// The largest signed 32-bit number: at one second between attempts it lasts some 68 years, so the
// count in practice does not run out.
constexpr unsigned reconnectAttempts = 2147483647u;
constexpr unsigned reconnectDelayMs = 250;
constexpr unsigned reconnectDelayMaxMs = 1000;

constexpr int schemaVersion = 1;
constexpr const char* sourceName = "quillmere-program";
constexpr const char* streamType = "PROGRAM_MIX";
constexpr const char* sampleFormat = "f32le";

void logLine (const juce::String& line) { juce::Logger::writeToLog (line); }

void sleepMs (int ms) { std::this_thread::sleep_for (std::chrono::milliseconds (ms)); }

// The bridge reads little-endian floats whatever this machine is.
Value::Bytes packPcm (const StudioBridgePublisher::Packet& packet)
{
    // Converts the whole pcm array, four bytes per sample, lowest byte first. 1.0f has the bits
    // 0x3f800000 and is written as 00 00 80 3f.
    Value::Bytes bytes (packet.pcm.size() * 4);
    for (std::size_t i = 0; i < packet.pcm.size(); ++i)
    {
        // The bits are copied with memcpy because reading a float through an integer pointer
        // breaks the language's aliasing rules.
        uint32_t bits = 0;
        std::memcpy (&bits, &packet.pcm[i], 4);
        bytes[i * 4] = (uint8_t) (bits & 0xffu);
        bytes[i * 4 + 1] = (uint8_t) ((bits >> 8) & 0xffu);
        bytes[i * 4 + 2] = (uint8_t) ((bits >> 16) & 0xffu);
        bytes[i * 4 + 3] = (uint8_t) (bits >> 24);
    }
    return bytes;
}
} // namespace

// `started` is a plain bool: one thread at a time uses it, first the worker and then, once that is
// joined, the message thread. A new use from elsewhere would need an atomic or a lock.
struct StudioBridgePublisher::ClientRecord
{
    quillmere::sio::Client client;
    bool started = false; // configured and asked to connect (worker, or the message thread after the join)
};

//==============================================================================
StudioBridgePublisher::StudioBridgePublisher (std::string url)
    : bridgeUrl (std::move (url)),
      ring (std::make_unique<Ring>()),
      stager (std::make_unique<quillmere::bridge::ProgramMixStager>()),
      client (std::make_unique<ClientRecord>())
{
}

StudioBridgePublisher::~StudioBridgePublisher()
{
    // The listeners capture `this` and the worker uses the client, so both have to be at rest
    // before the client is destroyed.
    release();
    client.reset();
}

void StudioBridgePublisher::prepare (double newSampleRate, int)
{
    // The clamped rate goes both to the hello (through sampleRate) and to the stager, so the two
    // describe the same stream.
    const int rate = quillmere::bridge::ProgramMixStager::clampSampleRate (newSampleRate);
    sampleRate.store (rate);
    stager->requestRestart (rate, (int64_t) juce::Time::currentTimeMillis());
    clearQueue();

    bool expected = false;
    if (running.compare_exchange_strong (expected, true))
    {
        // Assigning to a std::thread that is still joinable ends the program, so even a finished
        // worker has to be joined first.
        if (workerThread.joinable()) // a worker that ended on its own
            workerThread.join();
        workerThread = std::thread ([this] { workerMain(); });
    }
}

void StudioBridgePublisher::release()
{
    // The order matters: the flag lets the worker leave its loop, the join waits until it has, and
    // after that this thread may close the client without a lock. Called without a prepare, this
    // finds no thread and no started client and just clears.
    running.store (false);
    if (workerThread.joinable())
        workerThread.join();
    stopClientIfStarted();
    clearQueue();
    // The partly filled packet goes too; the audio thread drops it on its next call.
    stager->requestAbandon();
}

void StudioBridgePublisher::setEnabled (bool shouldBeEnabled)
{
    // The worker notices a change on its next pass. While switched off it sleeps 25 ms at a time,
    // so switching on takes effect after about that long at most.
    enabled.store (shouldBeEnabled);
    if (! shouldBeEnabled)
        stager->requestAbandon();
}

std::string StudioBridgePublisher::getStatusText() const
{
    // The values are loaded one after another, so the text may mix two moments when the state
    // changes in between. It is meant for display, not for decisions.
    if (! enabled.load())
        return "Bridge: disabled";
    std::string text = "Bridge: ";
    text += running.load() ? "on " : "off ";
    text += transportUp.load() ? "transport=up " : "transport=down ";
    text += nspUp.load() ? "nsp=up " : "nsp=down ";
    text += "seq=" + std::to_string (lastSentSeq.load()) + " ";
    text += "drop=" + std::to_string (ring->getDropsTotal());
    return text;
}

//==============================================================================
void StudioBridgePublisher::pushProgramMix (const float* left, const float* right, int numSamples,
                                            uint64_t firstSamplePos) noexcept
{
    // Relaxed order is enough for `enabled`: no other data is published through it, and a block
    // that still sees the old value does no harm.
    stager->push (left, right, numSamples, firstSamplePos, enabled.load (std::memory_order_relaxed),
                  [this] (const Packet& packet) { enqueuePacket (packet); });
}

void StudioBridgePublisher::enqueuePacket (const Packet& packet) noexcept { ring->push (packet); }

bool StudioBridgePublisher::tryDequeuePacket (Packet& packet) noexcept { return ring->tryPop (packet, 3); }

void StudioBridgePublisher::clearQueue() noexcept { ring->clear(); }

//==============================================================================
void StudioBridgePublisher::workerMain()
{
    // One packet held on the worker's stack would be 7.7 kB; keep it beside the thread instead.
    auto packet = std::make_unique<Packet>();

    while (running.load())
    {
        if (! enabled.load())
        {
            // Emptied on each idle pass, so switching on again does not begin with audio from
            // before.
            clearQueue();
            stopClientIfStarted();
            sleepMs (25);
        }
        else if (! client->started)
        {
            startClientIfNeeded();
            sleepMs (10);
        }
        else if (! nspUp.load())
        {
            // A client that ended for good (the bridge closed the connection normally, or gave up) would never
            // come back by itself: start it again.
            if (client->client.getState() == quillmere::sio::Client::State::Closed)
                stopClientIfStarted();
            sleepMs (10);
        }
        else
        {
            // Checked before every packet: a reopened namespace gets its hello before anything else.
            if (helloPending.exchange (false) && ! emitHello())
            {
                // The exchange cleared the flag before the emit, so a namespace that reopens
                // meanwhile sets it again and is not missed. After a failed hello it is put back,
                // and `continue` keeps packets in the ring until a hello goes through.
                helloPending.store (true);
                sleepMs (10);
                continue;
            }
            // There is no sleep after a packet, so a backlog drains as fast as the client takes
            // it. The 2 ms wait on an empty ring is short against a packet's 20 ms (960 frames at
            // 48000 Hz).
            if (tryDequeuePacket (*packet))
                emitPacket (*packet);
            else
                sleepMs (2);
        }
    }
}

void StudioBridgePublisher::startClientIfNeeded()
{
    if (client->started)
        return;

    // Reset before the listeners are installed and connect is called: done later, this could wipe
    // out an open already reported on the client's thread.
    transportUp.store (false);
    nspUp.store (false);
    helloPending.store (true);
    failureLogged.store (false);

    auto& c = client->client;
    c.setReconnectAttempts (reconnectAttempts);
    c.setReconnectDelay (reconnectDelayMs);
    c.setReconnectDelayMax (reconnectDelayMaxMs);

    c.setOpenListener (
        [this]
        {
            transportUp.store (true);
            failureLogged.store (false);
            logLine ("Bridge: connected");
        });
    c.setFailListener (
        [this]
        {
            transportUp.store (false);
            nspUp.store (false);
            logLine ("Bridge: connect failed");
        });
    c.setCloseListener (
        [this] (quillmere::sio::Client::CloseReason)
        {
            transportUp.store (false);
            nspUp.store (false);
            logLine ("Bridge: disconnected");
        });
    // The client retries by itself after a failed attempt or a lost link; the flags must go down then too, or
    // the status would claim a connection that is gone. One line per outage, not one per retry.
    c.setReconnectListener (
        [this] (unsigned, unsigned)
        {
            // The exchange returns the old value: true means a working link has just gone, false
            // means a further failed attempt, which is logged once until the open listener clears
            // failureLogged.
            nspUp.store (false);
            if (transportUp.exchange (false))
                logLine ("Bridge: disconnected");
            else if (! failureLogged.exchange (true))
                logLine ("Bridge: connect failed");
        });
    c.setSocketOpenListener (
        [this] (const std::string& nsp)
        {
            if (nsp != bridgeNamespace)
                return;
            helloPending.store (true); // before nspUp: the worker must never see the namespace without it
            nspUp.store (true);
            logLine ("Bridge: namespace open " + juce::String (nsp));
        });
    c.setSocketCloseListener (
        [this] (const std::string& nsp)
        {
            if (nsp != bridgeNamespace)
                return;
            nspUp.store (false);
            logLine ("Bridge: namespace closed " + juce::String (nsp));
        });

    try
    {
        // A refused URL is turned into an exception so that both kinds of failure end in the same
        // handler. `started` stays false there, and the worker tries again about 10 ms later.
        c.socket (bridgeNamespace);
        if (! c.connect (bridgeUrl))
            throw std::runtime_error ("bridge URL not usable");
        client->started = true;
    }
    catch (...)
    {
        transportUp.store (false);
        nspUp.store (false);
        client->started = false;
    }
}

void StudioBridgePublisher::stopClientIfStarted()
{
    if (! client->started)
        return;
    try
    {
        client->client.syncClose();
    }
    catch (...)
    {
    }
    // A separate try block, so an exception from the close does not keep the listeners, which hold
    // `this`, from being removed.
    try
    {
        client->client.clearConnectionListeners();
        client->client.clearSocketListeners();
    }
    catch (...)
    {
    }
    // Set here as well, since the close listener may not have run. With `started` false the
    // worker's next pass may configure and connect afresh.
    transportUp.store (false);
    nspUp.store (false);
    client->started = false;
}

bool StudioBridgePublisher::emitHello()
{
    // A missing socket, a refusal and an exception all give false, on which workerMain keeps the
    // hello pending.
    try
    {
        auto socket = client->client.socket (bridgeNamespace);
        if (socket == nullptr)
            return false;
        Value hello = Value::object();
        hello.set ("schemaVersion", schemaVersion);
        hello.set ("source", sourceName);
        hello.set ("streamType", streamType);
        hello.set ("format", sampleFormat);
        hello.set ("sampleRate", sampleRate.load());
        hello.set ("channels", quillmere::bridge::channelsPerPacket);
        hello.set ("framesPerPacket", quillmere::bridge::framesPerPacket);
        return socket->emit ("bridge:hello", { hello });
    }
    catch (...)
    {
        return false;
    }
}

bool StudioBridgePublisher::emitPacket (const Packet& packet)
{
    try
    {
        auto socket = client->client.socket (bridgeNamespace);
        if (socket == nullptr)
            return false;
        Value meta = Value::object();
        meta.set ("schemaVersion", schemaVersion);
        meta.set ("source", sourceName);
        meta.set ("streamType", streamType);
        // A double holds whole numbers exactly up to 2^53. At 48000 samples a second a sample
        // position needs more than 5000 years to get there.
        meta.set ("seq", (double) packet.seq);
        meta.set ("captureTsMs", (double) packet.captureTsMs);
        meta.set ("captureSamplePos", (double) packet.captureSamplePos);
        meta.set ("frames", (int) packet.frames);
        meta.set ("sampleRate", (int64_t) packet.sampleRate);
        meta.set ("channels", (int) packet.channels);
        meta.set ("format", sampleFormat);
        const uint64_t dropped = ring->takeDropsSinceLast();
        // A count above 2147483647 is sent as that number instead of wrapping to a negative one.
        meta.set ("dropped", (int32_t) (dropped > (uint64_t) INT32_MAX ? INT32_MAX : dropped));

        if (! socket->emit ("bridge:pcm", { meta, Value::binary (packPcm (packet)) }))
        {
            // Not handed over (the link just went): the packet counts as dropped, and the drops it was to
            // report go to the next one.
            ring->countLost (dropped, 1);
            return false;
        }
        // Stored after the client has accepted the packet, so the status shows the last one handed
        // over, which is not proof that the bridge received it.
        lastSentSeq.store (packet.seq);
        return true;
    }
    catch (...)
    {
        return false;
    }
}
