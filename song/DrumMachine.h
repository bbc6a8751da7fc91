#pragma once

#include "song/DrumPatternLibrary.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

// Plays one pattern of the drum library as MIDI notes on channel 10, looping with the audio engine's bars.
// The pattern (its events and its ticks per beat) is published as one immutable object behind a shared
// pointer, so render() on the audio thread never sees a division that does not belong to its events. The
// pointer is swapped and copied under a small spin lock held only for that pointer copy (the cost of an
// atomic shared pointer, written with std::atomic so that the thread sanitizer sees it).
class DrumMachine
{
public:
    struct PatternData
    {
        int ticksPerBeat = 96;
        std::vector<DrumEvent> events;
    };

    DrumMachine() = default;

    void setLibrary (std::shared_ptr<const DrumPatternLibrary> newLibrary);
    bool isLibraryLoaded() const;
    const std::vector<DrumPatternLibrary::Style>& getStyles() const;

    static int getBeatsPerBar() noexcept { return 8; }

    void setEnabled (bool on) noexcept { enabled.store (on); }
    bool isEnabled() const noexcept { return enabled.load(); }

    // Builds the pattern's events and publishes them; false (the previous pattern keeps playing) when the
    // library is missing or the pattern cannot be built.
    bool setSelection (int style, int groove, int pattern);
    int getStyle() const noexcept { return style.load(); }
    int getGroove() const noexcept { return groove.load(); }
    int getPattern() const noexcept { return pattern.load(); }
    int getTicksPerBeat() const;

    void setPhaseAnchorSample (int64_t sample) noexcept;
    void clearPhaseAnchor() noexcept;

    // Audio thread: adds the pattern's events inside this block to midi (channel 10). Nothing unless playing,
    // enabled, samplesPerBeat >= 1 and a pattern is selected. The loop is beatsPerLoop beats (8 when not
    // above 0), counted from originSample unless a phase anchor is set.
    void render (juce::MidiBuffer& midi, int numSamples, int64_t blockStartSample, int64_t originSample,
                 int samplesPerBeat, int beatsPerLoop, bool playing) const;

private:
    std::shared_ptr<const DrumPatternLibrary> library;
    class PointerLock
    {
    public:
        void lock() const noexcept
        {
            while (busy.test_and_set (std::memory_order_acquire))
                while (busy.test (std::memory_order_relaxed))
                    std::this_thread::yield();
        }
        void unlock() const noexcept { busy.clear (std::memory_order_release); }

    private:
        mutable std::atomic_flag busy = ATOMIC_FLAG_INIT;
    };

    std::shared_ptr<const PatternData> loadCurrent() const;

    // Guards current and previous; held only for pointer copies and swaps.
    mutable PointerLock publishLock;
    std::shared_ptr<const PatternData> current;
    // Keeps the pattern replaced last alive, so that a render still holding it does not free it on the
    // audio thread.
    std::shared_ptr<const PatternData> previous;

    std::atomic<bool> enabled { false };
    std::atomic<int> style { 0 }, groove { 0 }, pattern { 0 };
    std::atomic<bool> hasPhaseAnchor { false };
    std::atomic<int64_t> phaseAnchorSample { 0 };

    JUCE_DECLARE_NON_COPYABLE (DrumMachine)
};
