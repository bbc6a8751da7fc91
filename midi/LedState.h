#pragma once

// The state of the pad-controller LEDs: the hand-over of composed LED MIDI to the audio block, the LED
// outputs opened directly, the binding LEDs each output last showed, the transport meters and the demo.
// Held by the processor as one member; composed in midi/OstinaroLeds.cpp, midi/LedMeters.cpp and
// midi/OstinaroDemo.cpp.

#include "midi/LedTripleBuffer.h"
#include "midi/MidiDeviceEnvironment.h"
#include "midi/OstinaroDemo.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

// What the binding LEDs of one output last showed; a change of any of these resends them.
struct LedBindingState
{
    bool transportActive = false;
    bool clickEnabled = false;
    bool remoteDuringRecord = false;
    bool demoHoldOn = false;
    bool drumEnabled = false;
    bool anySplit = false;
    bool learningSplitPoint = false;

    bool operator== (const LedBindingState&) const = default;
};

// An LED output opened directly, with its own record of what its binding LEDs show.
struct LedOutputDevice
{
    juce::String name;
    juce::String identifier;
    std::unique_ptr<LedOutput> output;
    LedBindingState shown;
};

// The three transport meters on an 8-wide grid (channel 1, note 0 bottom left, note 56 top left): the beat on
// the top row, the bar in the loop on the four rows below, the playback progress on the cells after the
// loop's bars. Only changed pads are sent; notes bound on channel 1 are never written.
class LedMeters
{
public:
    static constexpr int beatFirstNote = 56;
    static constexpr int maxBeats = 8;
    static constexpr int barCells = 32;
    static constexpr int gridCells = 56;
    static constexpr int beatValue = 5, barValue = 3, progressValue = 1;

    // Cell i is note 48 + (i mod 8) - 8 (i div 8): cells 0..7 are the second row from the top, and so on down.
    static constexpr int cellNote (int cell) noexcept { return 48 + cell % 8 - 8 * (cell / 8); }

    LedMeters() { progressCache.fill (0); }

    // Notes used by some note binding on channel 1 (rebuilt on the message thread).
    std::array<bool, 128> reserved {};
    bool isReserved (int note) const noexcept { return note >= 0 && note < 128 && reserved[(size_t) note]; }

    // While the demo runs each meter only remembers to resend everything afterwards.
    void updateBeatMeter (juce::MidiBuffer& buffer, int beat, int beatsPerBar, bool active, bool demoRunning);
    void updateBarMeter (juce::MidiBuffer& buffer, int bar, int bars, bool active, bool demoRunning);
    void updatePlaybackBarProgress (juce::MidiBuffer& buffer, int loopBars, int progressIndex, int playLoops,
                                    bool active, bool demoRunning);
    // A new take: the progress starts again from its first cell.
    void reset();

    int getProgressLitCount() const noexcept { return progressLit; }

private:
    void switchOffProgress (juce::MidiBuffer& buffer);
    bool progressOwns (int note) const noexcept;

    std::array<int, maxBeats> beatCache {};
    bool beatForce = false;
    std::array<int, 128> barCache {};
    bool barForce = false;
    std::array<int, 64> progressCache {};
    int progressLit = 0;
    bool progressForce = true;
    int progressStart = 0;
};

struct LedState
{
    // Composed by the LED timer; copied by the audio block (host path) or the flush (direct outputs).
    LedTripleBuffer<juce::MidiBuffer> buffers;
    // max(1, round(rate / 30)) from prepareToPlay; 0 before it, when nothing is composed.
    int samplesPerTick = 0;
    std::atomic<bool> allOffRequested { true };

    // Outputs opened directly, guarded by outputMutex. Lock order: outputMutex before the bindings mutex.
    std::mutex outputMutex;
    std::vector<LedOutputDevice> outputs;
    // Read by the audio block: while set, the LED MIDI goes to the outputs and not to the host.
    std::atomic<bool> directLed { false };

    // Set to 8 by the demo trigger; after the demo, the binding LEDs are resent while it counts down.
    std::atomic<int> demoHold { 0 };
    // Raised by the audio engine at the start of every take.
    std::atomic<bool> meterResetRequested { false };

    OstinaroDemo demo;
    LedMeters meters;
    // The demo's text frame of the current flush (message thread).
    juce::MidiBuffer demoText;

    std::shared_ptr<MidiDeviceEnvironment> getDevices() const { return std::atomic_load (&devices); }
    void setDevices (std::shared_ptr<MidiDeviceEnvironment> d) { std::atomic_store (&devices, std::move (d)); }

private:
    std::shared_ptr<MidiDeviceEnvironment> devices = MidiDeviceEnvironment::system();
};
