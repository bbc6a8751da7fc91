#pragma once

#include "engine/OstinaroProcessor.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// What the MIDI inputs hand to the audio thread, the routers attached to them, and the stuck-note watch
// over the MIDI that reaches the racks.
struct MidiDeviceRouting
{
    using ExternalMidiBuffer = OstinaroProcessor::ExternalMidiBuffer;

    // Queue limits while no audio block empties the queues: past them new messages are dropped. The buffers
    // are sized to them up front, so adding under a spin lock never reallocates.
    static constexpr int externalBytesPerDevice = 16 * 1024; // about 1,400 three-byte messages
    static constexpr size_t maxExternalDevices = 64;
    static constexpr int rackBytes = 64 * 1024;
    // The all-notes-off burst: 16 channels of 3 controllers and 128 note-offs.
    static constexpr int burstBytes = 16 * 131 * 16;

    //==============================================================================================
    // MIDI input threads -> audio thread.
    juce::SpinLock externalLock;
    std::vector<ExternalMidiBuffer> external;
    juce::SpinLock rackLock; // also guards the burst
    juce::MidiBuffer rack;
    // The all-notes-off burst of a split change: played in the next block whatever the routing, never
    // dispatched to the bindings.
    juce::MidiBuffer burst;

    // One entry per available input (message thread).
    std::vector<std::unique_ptr<OstinaroProcessor::MidiInputCallbackEntry>> entries;

    //==============================================================================================
    // Stuck notes: written by the audio thread, read by the timer. Index (channel - 1) * 128 + note.
    static constexpr int numNotes = 16 * 128;
    static constexpr int64_t stuckAfterMs = 5000;
    static constexpr int64_t idleRescanMs = 200;
    bool trackingEnabled = true;
    std::array<std::atomic<bool>, numNotes> held {};
    std::array<std::atomic<int64_t>, numNotes> heldSince {};
    std::atomic<bool> statusDirty { false };
    int64_t lastStatusUpdate = 0; // message thread
    juce::String statusText { "Stuck notes: none" };
    mutable std::mutex statusMutex;
    // High-resolution ticks; tests install a fake clock.
    std::function<int64_t()> clock = [] { return juce::Time::getHighResolutionTicks(); };

    MidiDeviceRouting()
    {
        external.reserve (maxExternalDevices);
        rack.ensureSize (rackBytes);
        burst.ensureSize (burstBytes);
    }

    // Empties both queues and the burst, keeping their memory (prepare and release).
    void clearQueues()
    {
        {
            const juce::SpinLock::ScopedLockType lock (externalLock);
            for (auto& e : external)
                e.buffer.clear();
        }
        const juce::SpinLock::ScopedLockType lock (rackLock);
        rack.clear();
        burst.clear();
    }

    static bool fits (const juce::MidiBuffer& b, const juce::MidiMessage& m, int capBytes) noexcept
    {
        // Each event costs its bytes plus a sample position and a size.
        return b.data.size() + m.getRawDataSize() + (int) (sizeof (int32_t) + sizeof (uint16_t)) <= capBytes;
    }
};
