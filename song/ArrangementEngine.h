#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

enum class ArrangementSectionType : int32_t
{
    intro = 0,
    main = 1,
    fill = 2,
    ending = 3,
    verse = 4,
    preChorus = 5,
    chorus = 6,
    bridge = 7,
    outro = 8,
    custom = 9
};

struct ArrangementSection
{
    juce::String name;
    ArrangementSectionType type = ArrangementSectionType::custom;
    int32_t lengthBars = 4;  // 1..64
    int32_t lengthBeats = 0; // 0..512, 0 = whole bars only
    bool enabled = true;
};

struct ArrangementRuntimeState
{
    int currentIndex = 0;
    int pendingIndex = -1;
    int barInSection = 1;
    int beatInBar = 1;
    juce::String currentName;
    juce::String pendingName;
};

// Follows the song form while the transport runs: the section list, the section playing, a section queued
// for the next bar, and the bar and beat inside the current section. One spin lock guards it all; the
// audio thread's bar and beat hooks hold it only for short, allocation-free work.
class ArrangementEngine
{
public:
    ArrangementEngine();

    static std::vector<ArrangementSection> createDefaultSections();

    void setSections (const std::vector<ArrangementSection>& list);
    std::vector<ArrangementSection> getSections() const;

    void reset (bool clearPending);

    void triggerSectionByIndex (int index, bool queue);
    bool triggerSectionByType (ArrangementSectionType type, bool queue);

    // Audio thread: at the first beat of every bar, then at every beat.
    bool onBarBoundary();
    void onBeatBoundary (int beat, int beatsPerBar);

    ArrangementRuntimeState getRuntimeState() const;

    // The current section without copying the list (the audio thread's fill hooks): no allocation.
    struct CurrentSection
    {
        int count = 0;    // sections in the list
        int index = 0;    // current index, clamped
        ArrangementSectionType type = ArrangementSectionType::custom;
        int lengthBars = 1;
    };
    CurrentSection getCurrentSection() const noexcept;
    // Whether index names an enabled section that is not a fill; the first such section; -1 when none.
    bool isEnabledNonFill (int index) const noexcept;
    int firstEnabledNonFillIndex() const noexcept;

    // A trigger as the user gives it (queue asked for), with where the running transport stands. The fill
    // of a running transport may switch at once and arm a drum fill, to start now (set back by samplesLate)
    // or on beat 5; `arm` is called with (return section, start now, samples late, the sample position the
    // trigger read), so that a fill started now counts from where the trigger saw the transport.
    struct TriggerContext
    {
        bool active = false;             // Count-In, Record or Playback
        int64_t samplesPerBeat = 1;
        int beatsPerBar = 4;
        int64_t samplePosition = 0;      // the transport's sample position
        int64_t beatOriginSample = 0;    // where its grid of bars began: the bar position is the difference
    };
    using ArmFill = std::function<void (int returnSection, bool startNow, int64_t samplesLate, int64_t triggerSample)>;
    bool trigger (ArrangementSectionType type, bool queue, const TriggerContext& context, const ArmFill& arm);

    static juce::String typeToString (ArrangementSectionType type);
    static ArrangementSectionType typeFromString (const juce::String& text);
    static int clampLengthBars (int bars) noexcept { return juce::jlimit (1, 64, bars); }
    static int clampLengthBeats (int beats) noexcept { return juce::jlimit (0, 512, beats); }

    // Fill options of the processor, read by the settings writer without a lock.
    std::atomic<bool> fillQuantized { true };
    std::atomic<bool> fillTriggerAtBeatFive { false };

private:
    int firstEnabledIndexLocked() const;
    // The queued section becomes current when it is enabled (true); a disabled one is only dropped.
    bool applyPendingLocked();
    void sanitizeSectionsLocked();

    mutable juce::SpinLock lock;
    std::vector<ArrangementSection> sections;
    int currentIndex = 0;
    int pendingIndex = -1;
    int barInSection = 1;
    int beatInBar = 1;

    JUCE_DECLARE_NON_COPYABLE (ArrangementEngine)
};
