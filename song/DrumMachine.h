#pragma once

#include "song/DrumPatternLibrary.h"
#include "song/DrumSelection.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <memory>
#include <limits>
#include <vector>

// Plays one pattern of the drum library as MIDI notes on channel 10, looping with the audio engine's bars.
// Every pattern of the library is built once when the library is set (on the message thread, before audio
// runs), each as one immutable object holding its events and its ticks per beat. A selection then only
// publishes a pointer to one of them, so it may run on any thread without allocating, and render() on the
// audio thread never sees a division that does not belong to its events.
class DrumMachine
{
public:
    struct PatternData
    {
        int ticksPerBeat = 96;
        std::vector<DrumEvent> events;
    };

    DrumMachine() = default;

    // Once, before the audio thread runs.
    void setLibrary (std::shared_ptr<const DrumPatternLibrary> newLibrary);
    bool isLibraryLoaded() const;
    const std::vector<DrumPatternLibrary::Style>& getStyles() const;

    static int getBeatsPerBar() noexcept { return 8; }

    void setEnabled (bool on) noexcept { enabled.store (on); }
    bool isEnabled() const noexcept { return enabled.load(); }

    // Publishes the pattern; false (the previous pattern keeps playing) when the library is missing or the
    // pattern could not be built. Any thread; no allocation.
    bool setSelection (int style, int groove, int pattern) noexcept;
    // The last selection asked for, whole (it may differ from the pattern playing when that one failed).
    DrumSelection getSelection() const noexcept { return requested.load(); }
    int getStyle() const noexcept { return getSelection().style; }
    int getGroove() const noexcept { return getSelection().groove; }
    int getPattern() const noexcept { return getSelection().pattern; }
    int getTicksPerBeat() const noexcept;
    // The pattern playing now (null before the first selection); it lives as long as the machine.
    const PatternData* getCurrentPattern() const noexcept { return current.load (std::memory_order_acquire); }

    void setPhaseAnchorSample (int64_t sample) noexcept { phaseAnchor.store (sample); }
    void clearPhaseAnchor() noexcept { phaseAnchor.store (noAnchor); }
    bool hasPhaseAnchor() const noexcept { return phaseAnchor.load() != noAnchor; }

    // Audio thread: adds the pattern's events inside this block to midi (channel 10), at bufferOffset + their
    // offset in the block. Nothing unless playing,
    // enabled, samplesPerBeat >= 1 and a pattern is selected. The loop is beatsPerLoop beats (8 when not
    // above 0), counted from originSample unless a phase anchor is set. Only channel messages (0x80..0xE0)
    // with data bytes 0..127 are played; program change and channel pressure stay two bytes long.
    void render (juce::MidiBuffer& midi, int numSamples, int64_t blockStartSample, int64_t originSample,
                 int samplesPerBeat, int beatsPerLoop, bool playing, int bufferOffset = 0) const noexcept;

private:
    static constexpr int64_t noAnchor = std::numeric_limits<int64_t>::min();

    std::shared_ptr<const DrumPatternLibrary> library;
    // style -> groove -> pattern; null where the pattern cannot be built.
    std::vector<std::vector<std::vector<std::unique_ptr<const PatternData>>>> patterns;

    std::atomic<const PatternData*> current { nullptr };
    std::atomic<bool> enabled { false };
    AtomicDrumSelection requested;
    // The sample that counts as the pattern's start, or noAnchor: one word, so render reads it whole.
    std::atomic<int64_t> phaseAnchor { noAnchor };

    JUCE_DECLARE_NON_COPYABLE (DrumMachine)
};
