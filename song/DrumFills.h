#pragma once

#include "song/ArrangementEngine.h"
#include "song/DrumMachine.h"
#include "song/DrumPatternLibrary.h"
#include "song/DrumSelection.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

// The drum selection and the fills that follow the arrangement: when a fill section becomes current, the
// drums switch for its length to the groove 20 places further in the same style (optionally from beat 5 of
// a long bar), then back to the saved selection and the section before the fill.
//
// Threads: the library is set once before audio runs. The selection indexes are written by the message
// thread (the user) and by the audio thread (fills), always whole, as one word. The fill state belongs to the
// audio thread alone; the message thread hands it a fill arm through a one-word request slot and reads the
// published flags. No operation of the audio thread allocates.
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

    DrumSelection getSelection() const noexcept { return selection.load(); }
    void storeSelection (DrumSelection s) noexcept { selection.store (s); }
    // Changes the selection in force as one step (see AtomicDrumSelection::update): a part set by the user
    // never lands on another thread's selection half-way.
    template <typename Change>
    DrumSelection updateSelection (Change&& change) noexcept { return selection.update (std::forward<Change> (change)); }
    // Brings a selection into the library's range; false when a level it needs is empty.
    bool clampSelection (DrumSelection& s) const noexcept;

    // Message thread, right after a trigger switched to a fill section: checks that a fill can start and
    // hands the arm to the audio thread, which takes it at its next block. A fill started now counts from
    // triggerSample (the position the trigger read) set back by samplesLate, at most four beats.
    bool requestArm (int returnSection, bool startNow, int64_t samplesLate, int64_t triggerSample, int samplesPerBeat) noexcept;

    // Audio thread. samplePosition is the sample of the boundary (or of the block start for the arm).
    void takeArm (int64_t blockStart) noexcept;
    // Audio thread, when the beat clock starts again at sample (a take begins, or its record phase after the
    // count-in): a fill armed to start now, or one running, counts from there, not from a position on the
    // old grid (a start-now arm keeps the position its trigger read).
    void onBeatClockRestart (int64_t sample) noexcept;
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
    AtomicDrumSelection selection;

    // Audio thread.
    bool active = false;
    bool waitingForBeatFive = false;
    bool setUpInSection = false;
    int barsRemaining = 0;
    int lastNonFillSection = 0;
    int returnSection = -1;
    DrumSelection savedSelection, fillSelection;

    std::atomic<bool> activeShown { false }, waitingShown { false };
    // Bit 63 pending, bit 62 start now, bits 40..61 the return section, bits 0..39 the low bits of the
    // anchor sample; the block that takes it restores the rest from its own position (the nearest sample
    // with those bits: right for an arm taken within 2^39 samples, over 100 days at 48 kHz).
    std::atomic<uint64_t> armRequest { 0 };

    JUCE_DECLARE_NON_COPYABLE (DrumFills)
};
