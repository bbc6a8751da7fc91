#pragma once

#include "song/ArrangementEngine.h"
#include "song/DrumMachine.h"
#include "song/DrumPatternLibrary.h"

#include <atomic>
#include <cstdint>
#include <memory>

struct DrumSelection
{
    int style = 0, groove = 0, pattern = 0;
    bool operator== (const DrumSelection& o) const noexcept { return style == o.style && groove == o.groove && pattern == o.pattern; }
};

// The drum selection and the fills that follow the arrangement: when a fill section becomes current, the
// drums switch for its length to the groove 20 places further in the same style (optionally from beat 5 of
// a long bar), then back to the saved selection and the section before the fill.
//
// Threads: the library is set once before audio runs. The selection indexes are atomics, written by the
// message thread (the user) and by the audio thread (fills). The fill state belongs to the audio thread
// alone; the message thread hands it a fill arm through a one-word request slot and reads the published
// flags. No operation of the audio thread allocates.
class DrumFills
{
public:
    static constexpr int fillGrooveDistance = 20;
    static constexpr int beatFive = 5;
    static constexpr int minBeatsForBeatFive = 8;

    DrumFills (ArrangementEngine& arrangementToFollow, DrumMachine& machineToDrive) noexcept
        : arrangement (arrangementToFollow), machine (machineToDrive) {}

    // Once, before audio runs; null or an unloaded library turns every operation into a no-op.
    void setLibrary (std::shared_ptr<const DrumPatternLibrary> loadedLibrary) noexcept { library = std::move (loadedLibrary); }
    bool hasLibrary() const noexcept { return library != nullptr && library->isLoaded(); }
    const std::vector<DrumPatternLibrary::Style>& getStyles() const noexcept;

    DrumSelection getSelection() const noexcept { return { style.load(), groove.load(), pattern.load() }; }
    void storeSelection (DrumSelection s) noexcept
    {
        style.store (s.style);
        groove.store (s.groove);
        pattern.store (s.pattern);
    }
    // Brings a selection into the library's range; false when a level it needs is empty.
    bool clampSelection (DrumSelection& s) const noexcept;

    // Message thread, right after a trigger switched to a fill section: checks that a fill can start and
    // hands the arm to the audio thread, which takes it at its next block.
    bool requestArm (int returnSection, bool startNow, int64_t samplesLate) noexcept;

    // Audio thread. samplePosition is the sample of the boundary (or of the block start for the arm).
    void takeArm (int64_t samplePosition, int samplesPerBeat) noexcept;
    void onBarBoundary (int64_t samplePosition, int beatsPerBar) noexcept;
    void onBeatBoundary (int beat, int beatsPerBar, int64_t samplePosition) noexcept;

    // Audio thread, once per block: runs the arrangement and fill hooks at the beat boundaries that the beat
    // clock (phase += 1 / samplesPerBeat per sample, a boundary where it reaches 1) will meet in this block,
    // and renders the drum notes of each stretch between them with the pattern in force there.
    struct BlockClock
    {
        int64_t blockStart = 0;
        int numSamples = 0;
        int samplesPerBeat = 0;
        int beatsPerBar = 4;
        double beatPhase = 0.0;
        int64_t beatIndex = 0, barIndex = 0;
        bool running = false; // Count-In, Record, Playback: the beat clock runs
        bool playing = false; // Record, Playback: the drums sound
    };
    void processBlock (juce::MidiBuffer& midi, const BlockClock& clock) noexcept;

    bool isFillActive() const noexcept { return activeShown.load(); }
    bool isFillWaitingForBeatFive() const noexcept { return waitingShown.load(); }

private:
    enum class FillLookup { noSelection, noFillGroove, found };
    FillLookup findFill (DrumSelection& saved, DrumSelection& fill) const noexcept;
    void start (DrumSelection selection, int64_t anchorSample) noexcept;
    void end (const ArrangementEngine::CurrentSection& current) noexcept;
    void publish() noexcept;

    ArrangementEngine& arrangement;
    DrumMachine& machine;
    std::shared_ptr<const DrumPatternLibrary> library;
    std::atomic<int> style { 0 }, groove { 0 }, pattern { 0 };

    // Audio thread.
    bool active = false;
    bool waitingForBeatFive = false;
    bool setUpInSection = false;
    int barsRemaining = 0;
    int lastNonFillSection = 0;
    int returnSection = -1;
    DrumSelection savedSelection, fillSelection;

    std::atomic<bool> activeShown { false }, waitingShown { false };
    // Bit 63 pending, bit 62 start now, bits 40..61 the return section, bits 0..39 the samples late.
    std::atomic<uint64_t> armRequest { 0 };

    JUCE_DECLARE_NON_COPYABLE (DrumFills)
};
