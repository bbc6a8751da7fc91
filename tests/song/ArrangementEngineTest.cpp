/*
 * Drives the arrangement engine through section lists, triggers and bar and beat boundaries, and
 * checks the runtime state after the steps. A section is either current or pending: an immediate
 * trigger replaces the current one, a queued trigger waits for the next bar boundary. Replacing
 * the list re-checks both indexes against the new sections. The last tests cover the
 * transport-aware trigger, which also decides whether a drum fill is armed through a callback and
 * with what delay.
 */
#include "song/ArrangementEngine.h"

#include <gtest/gtest.h>

namespace
{
using T = ArrangementSectionType;

ArrangementSection section (const char* name, T type, int bars, int beats = 0, bool enabled = true)
{
    return { name, type, bars, beats, enabled };
}

// Returns the first section of that type, or -1 if there is none, so tests need not repeat
// positions of the default list.
int indexOfType (const ArrangementEngine& e, T type)
{
    const auto s = e.getSections();
    for (size_t i = 0; i < s.size(); ++i)
        if (s[i].type == type)
            return (int) i;
    return -1;
}
} // namespace

TEST (ArrangementTypes, ToStringTable)
{
    struct Case { int value; const char* text; };
    // The numbers fix the order of the enum values. 12 and -1 lie outside the named types and
    // still have to give "custom" instead of reading past a table.
    const Case cases[] = { { 0, "intro" }, { 1, "main" },   { 2, "fill" },  { 3, "ending" }, { 4, "verse" },
                           { 5, "pre_chorus" }, { 6, "chorus" }, { 7, "bridge" }, { 8, "outro" }, { 9, "custom" },
                           { 12, "custom" }, { -1, "custom" } };
    for (const auto& c : cases)
        EXPECT_EQ (ArrangementEngine::typeToString ((T) c.value), c.text) << c.value;
}

TEST (ArrangementTypes, FromStringTable)
{
    struct Case { const char* text; int value; };
    // Parsing ignores case and outer white space and takes a hyphen for the underscore.
    // "prechorus" has neither separator, so it falls to custom like any unknown or empty text.
    const Case cases[] = { { "intro", 0 },      { "MAIN", 1 },       { " fill ", 2 },   { "Ending", 3 },
                           { "verse", 4 },      { "pre_chorus", 5 }, { "pre-chorus", 5 }, { "  Pre-Chorus \t", 5 },
                           { "chorus", 6 },     { "bridge", 7 },     { "outro", 8 },    { "custom", 9 },
                           { "Solo", 9 },       { "", 9 },           { "prechorus", 9 } };
    for (const auto& c : cases)
        EXPECT_EQ ((int) ArrangementEngine::typeFromString (c.text), c.value) << c.text;
}

TEST (ArrangementSections, DefaultList)
{
    ArrangementEngine e;
    const auto s = e.getSections();

    struct Expect { const char* name; T type; int bars; };
    const Expect expected[] = { { "Intro", T::intro, 4 },   { "Verse", T::verse, 8 },   { "Pre-Chorus", T::preChorus, 4 },
                                { "Chorus", T::chorus, 8 }, { "Bridge", T::bridge, 8 }, { "Fill", T::fill, 1 },
                                { "Main", T::main, 8 },     { "Outro", T::outro, 4 },   { "Ending", T::ending, 2 } };
    ASSERT_EQ (s.size(), 9u);
    for (size_t i = 0; i < s.size(); ++i)
    {
        EXPECT_EQ (s[i].name, expected[i].name);
        EXPECT_EQ (s[i].type, expected[i].type);
        EXPECT_EQ (s[i].lengthBars, expected[i].bars);
        EXPECT_EQ (s[i].lengthBeats, 0);
        EXPECT_TRUE (s[i].enabled);
    }

    const auto state = e.getRuntimeState();
    EXPECT_EQ (state.currentIndex, 0);
    EXPECT_EQ (state.pendingIndex, -1);
    EXPECT_EQ (state.barInSection, 1);
    EXPECT_EQ (state.beatInBar, 1);
    EXPECT_EQ (state.currentName, "Intro");
    EXPECT_TRUE (state.pendingName.isEmpty());
}

TEST (ArrangementSections, SetSectionsBringsValuesIntoRange)
{
    ArrangementEngine e;
    // An empty list does not leave the engine without sections: nine are still there afterwards.
    e.setSections ({});
    EXPECT_EQ (e.getSections().size(), 9u);

    struct Case { int bars; int beats; int expectedBars; int expectedBeats; };
    // Bars are held to 1 to 64 and beats to 0 to 512. So 100 bars and 600 beats become 64 and 512,
    // while -5 bars and 17 beats become 1 and 17.
    const Case cases[] = { { 0, -1, 1, 0 }, { 100, 600, 64, 512 }, { 1, 0, 1, 0 }, { 64, 512, 64, 512 }, { -5, 17, 1, 17 } };

    std::vector<ArrangementSection> list;
    // An empty name is replaced by the text of the type, here "chorus".
    for (const auto& c : cases)
        list.push_back (section ("", T::chorus, c.bars, c.beats));
    // An unknown type value takes the same path and ends up named "custom"; a given name such as
    // "Named" is kept.
    list.push_back (section ("", (T) 12, 4));
    list.push_back (section ("Named", T::verse, 4));
    e.setSections (list);

    const auto s = e.getSections();
    ASSERT_EQ (s.size(), list.size());
    for (size_t i = 0; i < std::size (cases); ++i)
    {
        EXPECT_EQ (s[i].name, "chorus");
        EXPECT_EQ (s[i].lengthBars, cases[i].expectedBars) << i;
        EXPECT_EQ (s[i].lengthBeats, cases[i].expectedBeats) << i;
    }
    // The five cases fill indexes 0 to 4, so the two extra sections are at 5 and 6. Adding a case
    // moves them.
    EXPECT_EQ (s[5].name, "custom");
    EXPECT_EQ (s[6].name, "Named");
}

TEST (ArrangementSections, CurrentAndPendingFollowEnabledSections)
{
    ArrangementEngine e;
    // The second argument chooses between switching now (false) and queuing (true).
    e.triggerSectionByIndex (8, false); // Ending current
    e.triggerSectionByIndex (3, true);  // Chorus pending
    ASSERT_EQ (e.getRuntimeState().currentIndex, 8);
    ASSERT_EQ (e.getRuntimeState().pendingIndex, 3);

    // A shorter list: current clamped to the last; pending beyond the list dropped.
    e.setSections ({ section ("A", T::intro, 2, 0, false), section ("B", T::verse, 2), section ("C", T::chorus, 2) });
    EXPECT_EQ (e.getRuntimeState().currentIndex, 2);
    EXPECT_EQ (e.getRuntimeState().pendingIndex, -1);

    // Current section disabled: the first enabled one becomes current; a pending disabled one is dropped.
    e.triggerSectionByIndex (1, true);
    // At this point C (index 2) is current and B (index 1) is pending. Both are disabled in the
    // new list, so D at index 3 takes over and nothing stays queued.
    e.setSections ({ section ("A", T::intro, 2, 0, false), section ("B", T::verse, 2, 0, false), section ("C", T::chorus, 2, 0, false),
                     section ("D", T::outro, 2) });
    EXPECT_EQ (e.getRuntimeState().currentIndex, 3);
    EXPECT_EQ (e.getRuntimeState().pendingIndex, -1);
}

TEST (ArrangementSections, AllDisabledMeansIndexZeroAndNoTrigger)
{
    ArrangementEngine e;
    // Starting from index 4 makes the later 0 meaningful; a fresh engine would be at 0 anyway.
    e.triggerSectionByIndex (4, false);
    auto list = ArrangementEngine::createDefaultSections();
    for (auto& s : list)
        s.enabled = false;
    e.setSections (list);

    EXPECT_EQ (e.getRuntimeState().currentIndex, 0);
    // The values 0 to 9 cover the types of the name table, and each has to report false because no
    // enabled section can be found.
    for (int t = 0; t <= 9; ++t)
        EXPECT_FALSE (e.triggerSectionByType ((T) t, false));
    // Triggering by index returns nothing that is checked here, so the unchanged indexes show that
    // a disabled section was ignored in both modes.
    e.triggerSectionByIndex (3, false);
    e.triggerSectionByIndex (3, true);
    EXPECT_EQ (e.getRuntimeState().currentIndex, 0);
    EXPECT_EQ (e.getRuntimeState().pendingIndex, -1);
}

TEST (ArrangementClock, QueuedChorusDuringVerse)
{
    ArrangementEngine e;
    // The trigger starts Verse at bar 1, and the two boundaries below bring it to bar 3.
    ASSERT_TRUE (e.triggerSectionByType (T::verse, false));
    e.onBarBoundary();
    e.onBarBoundary();
    ASSERT_EQ (e.getRuntimeState().barInSection, 3);

    ASSERT_TRUE (e.triggerSectionByType (T::chorus, true));
    EXPECT_EQ (e.getRuntimeState().pendingName, "Chorus");
    EXPECT_EQ (e.getRuntimeState().currentName, "Verse");

    // This one boundary both switches to Chorus and counts the bar, so the new section already
    // reads bar 2 after it, not 1.
    e.onBarBoundary();
    auto state = e.getRuntimeState();
    EXPECT_EQ (state.currentIndex, indexOfType (e, T::chorus));
    EXPECT_EQ (state.pendingIndex, -1);
    EXPECT_EQ (state.barInSection, 2);

    std::vector<int> bars;
    for (int i = 0; i < 8; ++i)
    {
        e.onBarBoundary();
        bars.push_back (e.getRuntimeState().barInSection);
    }
    // Chorus has 8 bars: from 2 the count goes up to 8, then wraps to 1 and the section repeats.
    EXPECT_EQ (bars, (std::vector<int> { 3, 4, 5, 6, 7, 8, 1, 2 }));
}

TEST (ArrangementClock, ImmediateTriggerAndOneBarSection)
{
    ArrangementEngine e;
    // Moves the bar and beat away from 1 first, so the checks below prove that an immediate
    // trigger resets both.
    e.onBarBoundary();
    e.onBeatBoundary (3, 4);
    ASSERT_TRUE (e.triggerSectionByType (T::bridge, false));
    EXPECT_EQ (e.getRuntimeState().barInSection, 1);
    EXPECT_EQ (e.getRuntimeState().beatInBar, 1);
    e.onBarBoundary();
    EXPECT_EQ (e.getRuntimeState().barInSection, 2);

    // Fill is one bar long, so each boundary wraps straight back to bar 1.
    ASSERT_TRUE (e.triggerSectionByType (T::fill, false));
    for (int i = 0; i < 5; ++i)
    {
        e.onBarBoundary();
        EXPECT_EQ (e.getRuntimeState().barInSection, 1);
    }
}

TEST (ArrangementClock, BeatsStopAtSectionLengthInBeats)
{
    ArrangementEngine e;
    // Two bars of 4/4 would hold 8 beats, but the section's own length of 6 beats ends it earlier.
    e.setSections ({ section ("Short", T::main, 2, 6) });

    std::vector<int> beats;
    for (int bar = 0; bar < 2; ++bar)
    {
        // The section starts in bar 1 already; a boundary before the first pass would put the
        // count one bar ahead.
        if (bar > 0)
            e.onBarBoundary();
        for (int beat = 1; beat <= 4; ++beat)
        {
            e.onBeatBoundary (beat, 4);
            beats.push_back (e.getRuntimeState().beatInBar);
        }
    }
    // Bar 1 uses 4 of the 6 beats, which leaves 2 for bar 2. Beats 3 and 4 of that bar therefore
    // stay at 2.
    EXPECT_EQ (beats, (std::vector<int> { 1, 2, 3, 4, 1, 2, 2, 2 }));

    // Beat numbers outside the bar are tolerated: 9 in a 4-beat bar may not show more than 4, and
    // beat 0 with a bar of 0 beats gives 1.
    e.onBeatBoundary (9, 4);
    EXPECT_LE (e.getRuntimeState().beatInBar, 4);
    e.onBeatBoundary (0, 0);
    EXPECT_EQ (e.getRuntimeState().beatInBar, 1);
}

TEST (ArrangementClock, DisabledPendingIsDroppedAtTheBar)
{
    ArrangementEngine e;
    e.triggerSectionByIndex (3, true);
    auto list = e.getSections();
    list[3].enabled = false;
    // The queued Chorus is gone as soon as the new list is set; no bar boundary is needed for
    // that.
    e.setSections (list);
    EXPECT_EQ (e.getRuntimeState().pendingIndex, -1);

    e.triggerSectionByIndex (4, true);
    // The flag of reset decides about the queue: false keeps the pending section, true clears it.
    e.reset (false);
    EXPECT_EQ (e.getRuntimeState().pendingIndex, 4);
    e.reset (true);
    EXPECT_EQ (e.getRuntimeState().pendingIndex, -1);
}

TEST (ArrangementOptions, Defaults)
{
    ArrangementEngine e;
    EXPECT_TRUE (e.fillQuantized.load());
    EXPECT_FALSE (e.fillTriggerAtBeatFive.load());
}

TEST (ArrangementTriggers, StoppedSwitchesAtOnceRunningQueues)
{
    ArrangementEngine e;
    // Stands in for the fill callback and fails the test if it is called, since these triggers
    // must not arm a fill.
    const auto noArm = [] (int, bool, int64_t, int64_t) { FAIL() << "no fill may be armed"; };
    // The braces hold, in order: running, samples per beat, beats per bar and position in samples.
    // With the transport stopped, the request to queue is overruled, as no bar boundary would come
    // to carry it out.
    ASSERT_TRUE (e.trigger (T::verse, true, { false, 24000, 4, 0 }, noArm));
    EXPECT_EQ (e.getRuntimeState().currentName, "Verse");
    EXPECT_EQ (e.getRuntimeState().pendingIndex, -1);

    ASSERT_TRUE (e.trigger (T::chorus, true, { true, 24000, 4, 0 }, noArm));
    EXPECT_EQ (e.getRuntimeState().currentName, "Verse");
    EXPECT_EQ (e.getRuntimeState().pendingName, "Chorus");

    // With no fill section in the list, the trigger returns false and must not reach the callback
    // either.
    e.setSections ({ section ("Verse", T::verse, 4) });
    EXPECT_FALSE (e.trigger (T::fill, true, { true, 24000, 8, 0 }, noArm));
}

// The fill trigger of a running transport at 24000 samples per beat: whether it queues or switches at once,
// and which drum fill it arms (start now or on beat 5, and how far it is set back).
TEST (ArrangementTriggers, FillMatrix)
{
    constexpr int64_t s = 24000;
    struct Arm
    {
        // The index of the section that was current when the fill was triggered.
        int returnSection;
        bool startNow;
        // How many samples the start of the fill lies in the past; 0 means no set-back.
        int64_t late;
        bool operator== (const Arm& o) const { return returnSection == o.returnSection && startNow == o.startNow && late == o.late; }
    };
    struct Case
    {
        bool quantized, atBeatFive;
        int beats;
        int64_t position;
        bool queued;
        std::vector<Arm> arms;
    };
    // The position of Verse in the default list, which is the section each case starts from.
    const int verse = 1;
    // In bars longer than 4 beats, "Fill @5" measures from beat 5, which begins at 4 * s. At 2 * s
    // it is still ahead, so the fill waits with no delay. At 6 * s + 7 it has passed by 2 * s + 7.
    // At 12 * s the difference would be 8 * s, but the delay is capped at 4 * s - 1. With 4 beats
    // the delay is the bar position itself, with 3 beats it is 0. Position 13 * s in an 8-beat bar
    // counts as 5 * s, hence a delay of s.
    const Case cases[] = {
        // Quantized: the next bar starts the fill, unless "Fill @5" may use beat 5 of a long bar.
        { true, false, 8, 5 * s, true, {} },
        { true, true, 4, 3 * s, true, {} },
        { true, true, 8, 2 * s, false, { { verse, false, 0 } } },
        { true, true, 8, 4 * s, false, { { verse, true, 0 } } },
        { true, true, 8, 6 * s + 7, false, { { verse, true, 2 * s + 7 } } },
        { true, true, 16, 12 * s, false, { { verse, true, 4 * s - 1 } } },
        // Not quantized: at once; "Fill @5" sets the fill back by the bar position (4/4) or uses beat 5.
        { false, false, 8, 6 * s, false, { { verse, true, 0 } } },
        { false, true, 4, 3 * s + 5, false, { { verse, true, 3 * s + 5 } } },
        { false, true, 8, 3 * s, false, { { verse, false, 0 } } },
        { false, true, 8, 5 * s, false, { { verse, true, s } } },
        { false, true, 3, 2 * s, false, { { verse, true, 0 } } },
        // A position past the bar (the snapshot's origin behind by bars) counts inside the bar.
        { false, true, 8, 8 * s + 5 * s, false, { { verse, true, s } } },
    };
    for (const auto& c : cases)
    {
        // A new engine for each case, because a trigger changes the current or pending section.
        ArrangementEngine e;
        ASSERT_TRUE (e.triggerSectionByType (T::verse, false));
        // Both options have to be set before the trigger, which reads them when it decides.
        e.fillQuantized = c.quantized;
        e.fillTriggerAtBeatFive = c.atBeatFive;
        std::vector<Arm> arms;
        const auto record = [&arms, &c] (int r, bool now, int64_t late, int64_t at) {
            arms.push_back ({ r, now, late });
            EXPECT_EQ (at, c.position); // the position the trigger read, for the fill's start
        };
        const auto what = ::testing::Message() << "quantized " << c.quantized << " @5 " << c.atBeatFive << " beats " << c.beats
                                               << " at " << c.position;

        // The call asks for queuing in all cases; those that switch at once show that for a fill
        // the options decide, not this argument.
        ASSERT_TRUE (e.trigger (T::fill, true, { true, s, c.beats, c.position }, record)) << what;
        const auto state = e.getRuntimeState();
        EXPECT_EQ (state.currentName, c.queued ? "Verse" : "Fill") << what;
        EXPECT_EQ (state.pendingName, c.queued ? "Fill" : "") << what;
        // The callback has run by the time trigger returns, so the list can be compared here. A
        // queued fill must leave it empty, and a second call for the same trigger would show as an
        // extra entry.
        EXPECT_TRUE (arms == c.arms) << what << " armed " << arms.size();
    }
}
