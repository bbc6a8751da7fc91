#pragma once

// Streams the program mix, as 32-bit float stereo packets of 960 frames, to the companion bridge program on this
// machine over socket.io ("bridge:hello", then "bridge:pcm" per packet, namespace "/bridge-audio-local").
//
// Threads: the audio thread fills packets (pushProgramMix) into a lock-free ring; a worker thread of the publisher
// takes them out and emits them over a socket.io client of its own; the client's thread runs the connection
// listeners; the message thread calls prepare, release, setEnabled and getStatusText.

#include "net/BridgeRing.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

class StudioBridgePublisher
{
public:
    using Packet = quillmere::bridge::BridgePacket;

    static constexpr const char* defaultBridgeUrl = "http://127.0.0.1:3101";
    static constexpr const char* bridgeNamespace = "/bridge-audio-local";
    static constexpr int ringSlots = 256;

    // The bridge is always on port 3101 of the loopback address; tests pass another local URL.
    explicit StudioBridgePublisher (std::string bridgeUrl = defaultBridgeUrl);
    ~StudioBridgePublisher();

    StudioBridgePublisher (const StudioBridgePublisher&) = delete;
    StudioBridgePublisher& operator= (const StudioBridgePublisher&) = delete;

    // Message thread. Restarts the stream clock and sequence, discards waiting packets and starts the worker
    // once (a second prepare leaves the running worker alone). The channel count is not used: the stream is stereo.
    void prepare (double sampleRate, int numChannels);
    // Message thread. Stops and joins the worker, closes the client, empties the ring; `enabled` is kept.
    void release();

    // Message thread. Switching off abandons the partly filled packet (the audio thread applies it).
    void setEnabled (bool shouldBeEnabled);
    bool isEnabled() const noexcept { return enabled.load(); }

    // "Bridge: disabled", or "Bridge: on transport=up nsp=up seq=<last sent> drop=<total>".
    std::string getStatusText() const;

    // Audio thread: no lock, no allocation, no system call. `right` may be null (mono: left goes to both sides).
    void pushProgramMix (const float* left, const float* right, int numSamples, uint64_t firstSamplePos) noexcept;

    // The ring's two sides (producer: the audio thread; consumer: the worker).
    void enqueuePacket (const Packet& packet) noexcept;
    bool tryDequeuePacket (Packet& packet) noexcept;
    void clearQueue() noexcept;

    // Diagnostics.
    int getSampleRate() const noexcept { return sampleRate.load(); }
    uint64_t getDropsTotal() const noexcept { return ring->getDropsTotal(); }
    uint64_t getLastSentSeq() const noexcept { return lastSentSeq.load(); }
    int getQueuedPacketCount() const noexcept { return (int) ring->size(); }
    bool isRunning() const noexcept { return running.load(); }
    bool isTransportUp() const noexcept { return transportUp.load(); }
    bool isNamespaceUp() const noexcept { return nspUp.load(); }
    // The audio thread's partly filled packet (read it on the thread that pushes).
    int getStagedFrameCount() const noexcept { return stager->getStagedFrames(); }
    const std::string& getBridgeUrl() const noexcept { return bridgeUrl; }

private:
    struct ClientRecord;
    using Ring = quillmere::bridge::SeqlockRing<Packet, (std::size_t) ringSlots>;

    void workerMain();
    void startClientIfNeeded();
    void stopClientIfStarted();
    bool emitHello();
    bool emitPacket (const Packet& packet);

    const std::string bridgeUrl;

    // Large and shared between threads: kept off the owner's allocation and aligned on their own.
    std::unique_ptr<Ring> ring;
    std::unique_ptr<quillmere::bridge::ProgramMixStager> stager;

    std::atomic<bool> enabled { false };
    std::atomic<bool> running { false };
    std::atomic<bool> transportUp { false };
    std::atomic<bool> nspUp { false };
    std::atomic<bool> helloPending { false };
    std::atomic<bool> failureLogged { false };
    std::atomic<int> sampleRate { 48000 };
    std::atomic<uint64_t> lastSentSeq { 0 };

    std::thread workerThread;
    std::unique_ptr<ClientRecord> client;
};
