/*
 * Keeps a list of song sections together with a play position: current section, bar, beat and at
 * most one queued section. A trigger either moves the position at once or leaves an index in
 * pendingIndex, which the next onBarBoundary consumes; onBeatBoundary then sets the beat within
 * the bar. The list and the position share one spin lock, which is not reentrant, so the methods
 * ending in Locked expect the caller to hold it and must not take it again. Indexes are clamped
 * before use, because the list can be replaced while a position is held.
 */
#include "song/ArrangementEngine.h"

namespace
{
using Type = ArrangementSectionType;
using Lock = juce::SpinLock::ScopedLockType;
} // namespace

ArrangementEngine::ArrangementEngine()
{
    const Lock sl (lock);
    sections = createDefaultSections();
    sanitizeSectionsLocked();
}

// Must not return an empty list: setSections falls back on it when given no sections.
std::vector<ArrangementSection> ArrangementEngine::createDefaultSections()
{
    return {
        { "Intro", Type::intro, 4, 0, true },
        { "Verse", Type::verse, 8, 0, true },
        { "Pre-Chorus", Type::preChorus, 4, 0, true },
        { "Chorus", Type::chorus, 8, 0, true },
        { "Bridge", Type::bridge, 8, 0, true },
        { "Fill", Type::fill, 1, 0, true },
        { "Main", Type::main, 8, 0, true },
        { "Outro", Type::outro, 4, 0, true },
        { "Ending", Type::ending, 2, 0, true },
    };
}

void ArrangementEngine::setSections (const std::vector<ArrangementSection>& list)
{
    // Copy outside the lock so that the spin lock is held only for the swap and the range checks.
    auto copy = list.empty() ? createDefaultSections() : list;
    // Naming the sections here leaves the same step in sanitizeSectionsLocked nothing to do, so no
    // name is built under the lock.
    for (auto& s : copy)
        if (s.name.isEmpty())
            s.name = typeToString (s.type);

    // Declared after copy, so it is released first: the old list, swapped into copy, is freed only
    // after the lock is gone. The position stays by index, not by name, and is then fitted to the
    // new list.
    const Lock sl (lock);
    sections.swap (copy);
    sanitizeSectionsLocked();
}

std::vector<ArrangementSection> ArrangementEngine::getSections() const
{
    // The audio thread spins on this lock: allocate outside it and copy inside (string copies only share).
    std::vector<ArrangementSection> copy;
    // With nine sections the first pass finds no capacity, lets go of the lock and reserves nine;
    // the second copies. If the list grew in between, the loop goes round again.
    for (;;)
    {
        size_t size = 0;
        {
            const Lock sl (lock);
            size = sections.size();
            if (copy.capacity() >= size)
            {
                copy.assign (sections.begin(), sections.end());
                return copy;
            }
        }
        copy.reserve (size);
    }
}

ArrangementEngine::CurrentSection ArrangementEngine::getCurrentSection() const noexcept
{
    CurrentSection c;
    const Lock sl (lock);
    c.count = (int) sections.size();
    if (c.count == 0)
        return c;
    // Clamped for the answer only; the stored currentIndex is left as it is.
    c.index = juce::jlimit (0, c.count - 1, currentIndex);
    c.type = sections[(size_t) c.index].type;
    c.lengthBars = clampLengthBars (sections[(size_t) c.index].lengthBars);
    return c;
}

bool ArrangementEngine::isEnabledNonFill (int index) const noexcept
{
    const Lock sl (lock);
    return index >= 0 && index < (int) sections.size() && sections[(size_t) index].enabled
           && sections[(size_t) index].type != Type::fill;
}

int ArrangementEngine::firstEnabledNonFillIndex() const noexcept
{
    const Lock sl (lock);
    for (size_t i = 0; i < sections.size(); ++i)
        if (sections[i].enabled && sections[i].type != Type::fill)
            return (int) i;
    return -1;
}

// Goes back to bar 1, beat 1 of the section that is current; a queued section survives unless
// clearPending is set.
void ArrangementEngine::reset (bool clearPending)
{
    const Lock sl (lock);
    barInSection = 1;
    beatInBar = 1;
    if (clearPending)
        pendingIndex = -1;
}

void ArrangementEngine::triggerSectionByIndex (int index, bool queue)
{
    const Lock sl (lock);
    if (sections.empty())
        return;

    // An index out of range picks the nearest end: 99 in a list of nine means index 8. A disabled
    // section is then ignored, and whatever was queued stays queued.
    index = juce::jlimit (0, (int) sections.size() - 1, index);
    if (! sections[(size_t) index].enabled)
        return;

    if (queue)
    {
        pendingIndex = index;
        return;
    }

    currentIndex = index;
    // An immediate switch drops the queued section, which would otherwise take over at the next
    // bar.
    pendingIndex = -1;
    barInSection = 1;
    beatInBar = 1;
}

// Takes the first enabled section of the type. When there is none it returns false and changes
// nothing. The switch is written out here because triggerSectionByIndex takes the lock itself and
// would spin forever if called under it.
bool ArrangementEngine::triggerSectionByType (ArrangementSectionType type, bool queue)
{
    int found = -1;
    {
        const Lock sl (lock);
        for (size_t i = 0; i < sections.size(); ++i)
        {
            if (sections[i].type == type && sections[i].enabled)
            {
                found = (int) i;
                break;
            }
        }

        if (found < 0)
            return false;

        if (queue)
        {
            pendingIndex = found;
        }
        else
        {
            currentIndex = found;
            pendingIndex = -1;
            barInSection = 1;
            beatInBar = 1;
        }
    }
    return true;
}

bool ArrangementEngine::onBarBoundary()
{
    const Lock sl (lock);
    if (sections.empty())
        return false;

    const bool switched = applyPendingLocked();

    currentIndex = juce::jlimit (0, (int) sections.size() - 1, currentIndex);
    const int length = clampLengthBars (sections[(size_t) currentIndex].lengthBars);
    const int bar = barInSection;

    // The counter wraps within the section: with a length of 4, bar 3 becomes 4 and bar 4 becomes
    // 1. Reaching the end changes no section; it repeats until a trigger moves on.
    barInSection = bar >= length ? 1 : bar + 1;
    beatInBar = 1;
    return switched;
}

void ArrangementEngine::onBeatBoundary (int beat, int beatsPerBar)
{
    const Lock sl (lock);
    if (sections.empty())
        return;

    const int n = std::max (beatsPerBar, 1);
    beatInBar = juce::jlimit (1, n, beat);

    currentIndex = juce::jlimit (0, (int) sections.size() - 1, currentIndex);
    const int lengthBeats = sections[(size_t) currentIndex].lengthBeats;
    if (lengthBeats > 0)
    {
        // Beats are counted from the section's start, in 64 bits so the product cannot overflow.
        // With lengthBeats 6 and four beats to the bar, bar 2 beat 3 is beat 7, past the end, so
        // beatInBar is held at 6 % 4 = 2.
        const int64_t e = std::min (lengthBeats, 512);
        if ((int64_t) (barInSection - 1) * n + beatInBar > e)
        {
            const int held = (int) (e % n);
            beatInBar = held == 0 ? 1 : held;
        }
    }
}

ArrangementRuntimeState ArrangementEngine::getRuntimeState() const
{
    ArrangementRuntimeState state;

    const Lock sl (lock);
    if (sections.empty())
        return state;

    state.currentIndex = juce::jlimit (0, (int) sections.size() - 1, currentIndex);
    state.pendingIndex = pendingIndex;
    state.barInSection = std::max (barInSection, 1);
    state.beatInBar = std::max (beatInBar, 1);
    state.currentName = sections[(size_t) state.currentIndex].name;
    if (pendingIndex >= 0 && pendingIndex < (int) sections.size())
        state.pendingName = sections[(size_t) pendingIndex].name;

    return state;
}

bool ArrangementEngine::trigger (ArrangementSectionType type, bool queue, const TriggerContext& c, const ArmFill& arm)
{
    // A trigger while stopped always switches at once.
    if (type != Type::fill || ! c.active)
        return triggerSectionByType (type, queue && c.active);

    // Read before the fill is triggered, since the trigger overwrites currentIndex.
    const int returnSection = getRuntimeState().currentIndex;
    const int64_t s = std::max<int64_t> (c.samplesPerBeat, 1);
    const int n = c.beatsPerBar;
    const int64_t barLength = std::max (n, 1) * s;
    // The remainder is negative before the origin: with 100 samples per beat and four beats, 50
    // samples early gives -50, which becomes 350 in the bar.
    int64_t p = (c.samplePosition - c.beatOriginSample) % barLength;
    if (p < 0)
        p += barLength;
    const int64_t beatFive = 4 * s;
    // How far beat 5 has passed, kept below four beats. With 100 samples per beat, p = 650 gives
    // 250 and p = 150 gives 0.
    const int64_t late = juce::jlimit<int64_t> (0, beatFive - 1, p - beatFive);
    const bool atBeatFive = fillTriggerAtBeatFive.load();
    const bool longBar = n >= 8;

    // Quantized in short bars (or without "Fill @5"): the fill waits for the next bar, whose hook starts it.
    if (fillQuantized.load() && (! atBeatFive || ! longBar))
        return triggerSectionByType (type, queue);

    // Without an enabled fill section, arm is not called. When it is called, the lock has already
    // been released.
    if (! triggerSectionByType (type, false))
        return false;
    const int64_t at = c.samplePosition;
    if (atBeatFive && longBar)
        arm (returnSection, p >= beatFive, p >= beatFive ? late : 0, at); // beat 5 of this bar, or now, set back
    else if (atBeatFive && n == 4)
        arm (returnSection, true, juce::jlimit<int64_t> (0, beatFive - 1, p), at);
    else
        arm (returnSection, true, 0, at);
    return true;
}

juce::String ArrangementEngine::typeToString (ArrangementSectionType type)
{
    switch (type)
    {
        case Type::intro: return "intro";
        case Type::main: return "main";
        case Type::fill: return "fill";
        case Type::ending: return "ending";
        case Type::verse: return "verse";
        case Type::preChorus: return "pre_chorus";
        case Type::chorus: return "chorus";
        case Type::bridge: return "bridge";
        case Type::outro: return "outro";
        case Type::custom:
        default: return "custom";
    }
}

// Case and surrounding spaces do not matter, and every name typeToString gives reads back as its
// type. Unknown text becomes custom instead of failing.
ArrangementSectionType ArrangementEngine::typeFromString (const juce::String& text)
{
    const auto t = text.trim().toLowerCase();

    if (t == "intro") return Type::intro;
    if (t == "main") return Type::main;
    if (t == "fill") return Type::fill;
    if (t == "ending") return Type::ending;
    if (t == "verse") return Type::verse;
    if (t == "pre_chorus" || t == "pre-chorus") return Type::preChorus;
    if (t == "chorus") return Type::chorus;
    if (t == "bridge") return Type::bridge;
    if (t == "outro") return Type::outro;
    return Type::custom;
}

// Counts fills too, unlike firstEnabledNonFillIndex.
int ArrangementEngine::firstEnabledIndexLocked() const
{
    for (size_t i = 0; i < sections.size(); ++i)
        if (sections[i].enabled)
            return (int) i;
    return -1;
}

bool ArrangementEngine::applyPendingLocked()
{
    if (pendingIndex < 0 || pendingIndex >= (int) sections.size())
        return false;

    const bool enabled = sections[(size_t) pendingIndex].enabled;
    if (enabled)
    {
        currentIndex = pendingIndex;
        barInSection = 1;
        beatInBar = 1;
    }
    // The request is used up even if its section is disabled; the result tells whether a switch
    // took place.
    pendingIndex = -1;
    return enabled;
}

void ArrangementEngine::sanitizeSectionsLocked()
{
    if (sections.empty())
        return; // setSections and the constructor never leave it empty

    for (auto& s : sections)
    {
        if (s.name.isEmpty())
            s.name = typeToString (s.type);
        s.lengthBars = clampLengthBars (s.lengthBars);
        s.lengthBeats = clampLengthBeats (s.lengthBeats);
    }

    currentIndex = juce::jlimit (0, (int) sections.size() - 1, currentIndex);
    // When no section is enabled the search gives -1, and index 0 is used although it is disabled,
    // so currentIndex stays a valid index.
    if (! sections[(size_t) currentIndex].enabled)
        currentIndex = std::max (firstEnabledIndexLocked(), 0);

    if (pendingIndex >= 0 && ! (pendingIndex < (int) sections.size() && sections[(size_t) pendingIndex].enabled))
        pendingIndex = -1;

    barInSection = std::max (barInSection, 1);
    beatInBar = std::max (beatInBar, 1);
}
