#pragma once

#include "engine/OstinaroProcessor.h"
#include "midi/MidiRawMessage.h"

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
    static constexpr int externalBytesPerDevice = 16 * 1024; // about 1,800 three-byte messages
    // Devices with a queue at once. Entries of devices that are gone are removed at every device refresh and
    // whenever the queues are cleared, so this bounds only the devices present together.
    static constexpr size_t maxExternalDevices = 64;
    static constexpr int rackBytes = 64 * 1024;
    // The all-notes-off burst: 16 channels of 3 controllers and 128 note-offs (9 bytes an event). Bursts
    // queued before a block takes the first are merged into it by channel, so one never outgrows half of this.
    static constexpr int burstBytes = 2 * 16 * 131 * 9;
    // The block's playable MIDI (burst and rack queue) after the modifiers, which may double it: the size of
    // every buffer it passes through (the processing buffer, the modifier scratch, the strips' buffers).
    static constexpr int playableBytes = 2 * (rackBytes + burstBytes);

    //==============================================================================================
    // MIDI input threads -> audio thread. The per-device list circulates through three vectors: `external`
    // fills on the input threads, the block takes it and leaves the emptied one it got back last time
    // (`returned`) in its place, and hands its own back as `returned` once done. Between blocks the audio
    // thread holds only an empty vector, so the message thread can drop the entries of devices that are gone
    // (every entry it may free lies behind the lock) whenever the block is not inside its MIDI section.
    juce::SpinLock externalLock;
    std::vector<ExternalMidiBuffer> external;
    std::vector<ExternalMidiBuffer> returned;
    bool blockHoldsEntries = false; // guarded by externalLock
    std::atomic<bool> capLogged { false };
    juce::SpinLock rackLock; // also guards the burst
    juce::MidiBuffer rack;
    int rackLastPosition = 0; // of the rack queue's last event, so that adding appends
    // The all-notes-off burst of a split change: played in the next block whatever the routing, never
    // dispatched to the bindings. Assembled outside the lock and exchanged in.
    juce::MidiBuffer burst;
    uint16_t burstChannels = 0; // the channels the waiting burst covers (bit c - 1 for channel c)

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
        returned.reserve (maxExternalDevices);
        rack.ensureSize (rackBytes);
        burst.ensureSize (burstBytes);
    }

    // Empties both queues and the burst, keeping the rack and burst memory, and drops every device entry
    // (prepare and release: presses made while no audio ran are stale).
    void clearQueues()
    {
        dropDeviceEntries ([] (const juce::String&) { return false; });
        const juce::SpinLock::ScopedLockType lock (rackLock);
        rack.clear();
        rackLastPosition = 0;
        burst.clear();
        burstChannels = 0;
    }

    // The block hands its list back once its MIDI section is done (audio thread), emptied, keeping the
    // memory; it gets the empty vector in return that it hands in at the next take.
    void returnBlockEntries (std::vector<ExternalMidiBuffer>& in) noexcept
    {
        for (auto& e : in)
            e.buffer.clear();
        const juce::SpinLock::ScopedLockType lock (externalLock);
        std::swap (in, returned);
        blockHoldsEntries = false;
    }

    // Removes the device entries for which keep() is false (message thread). Waits for the block to leave its
    // MIDI section, for at most a moment; entries it held then are dropped at the next call. The entries are
    // freed outside the lock.
    template <typename Keep>
    void dropDeviceEntries (Keep&& keep)
    {
        std::vector<ExternalMidiBuffer> dropped;
        dropped.reserve (2 * maxExternalDevices); // no allocation under the lock
        for (int attempt = 0; attempt < 200; ++attempt)
        {
            {
                const juce::SpinLock::ScopedLockType lock (externalLock);
                if (! blockHoldsEntries)
                {
                    for (auto* list : { &external, &returned })
                        for (size_t i = 0; i < list->size();)
                        {
                            auto& e = (*list)[i];
                            if (keep (e.deviceId))
                            {
                                ++i;
                                continue;
                            }
                            dropped.push_back (std::move (e));
                            list->erase (list->begin() + (std::ptrdiff_t) i);
                        }
                    capLogged = false;
                    return;
                }
            }
            juce::Thread::sleep (1);
        }
    }

    static bool fits (const juce::MidiBuffer& b, int numBytes, int capBytes) noexcept
    {
        // Each event costs its bytes plus a sample position and a size.
        return b.data.size() + numBytes + (int) (sizeof (int32_t) + sizeof (uint16_t)) <= capBytes;
    }

    // Adds an event to the rack queue (caller holds rackLock): appended when it is not earlier than the last.
    void addToRack (const uint8_t* bytes, int numBytes, int position)
    {
        if (! fits (rack, numBytes, rackBytes))
            return;
        position = juce::jmax (0, position);
        if (position >= rackLastPosition)
        {
            MidiRawMessage::append (rack, bytes, numBytes, position);
            rackLastPosition = position;
        }
        else
        {
            rack.addEvent (bytes, numBytes, position);
        }
    }
};
