/*
 * Plays a drum fill while the arrangement is in a fill section, then puts the earlier pattern back
 * and leaves the section. A fill is set up either by requestArm, whose request waits in one atomic
 * word until takeArm fetches it at the start of a block, or by the bar hook on entering a fill
 * section. processBlock renders up to each beat boundary before it calls the hooks, so a change of
 * pattern falls on the exact sample. publish copies the state to the flags requestArm checks.
 */
#include "song/DrumFills.h"

namespace
{
using Type = ArrangementSectionType;

// Layout of the arm word: bit 63 pending, bit 62 start now, bits 40 to 61 the section, bits 0 to
// 39 the low bits of the anchor sample. Held in one word, a request can never be read half
// written.
constexpr uint64_t armPendingBit = (uint64_t) 1 << 63;
constexpr uint64_t armStartNowBit = (uint64_t) 1 << 62;
constexpr int armSectionShift = 40;
constexpr uint64_t armSectionMask = ((uint64_t) 1 << 22) - 1;
constexpr uint64_t armAnchorMask = ((uint64_t) 1 << armSectionShift) - 1;

// The sample nearest to near whose low bits are those of the arm word.
int64_t restoreAnchor (uint64_t word, int64_t near) noexcept
{
    // The difference is taken modulo 2^40 and its upper half read as negative: for near 1000 and
    // anchor 900 it wraps to 2^40 - 100, becomes -100 and gives 900. This holds while the two are
    // less than 2^39 samples apart.
    constexpr int64_t span = (int64_t) armAnchorMask + 1;
    auto distance = (int64_t) ((word - (uint64_t) near) & armAnchorMask);
    if (distance >= span / 2)
        distance -= span;
    return near + distance;
}
} // namespace

const std::vector<DrumPatternLibrary::Style>& DrumFills::getStyles() const noexcept
{
    // Static, so that the returned reference stays valid when there is no library.
    static const std::vector<DrumPatternLibrary::Style> none;
    return hasLibrary() ? library->getStyles() : none;
}

// Goes from style to groove to pattern, since each range depends on the index before it. On false,
// s may already be partly changed.
bool DrumFills::clampSelection (DrumSelection& s) const noexcept
{
    const auto& styles = getStyles();
    if (styles.empty())
        return false;
    s.style = juce::jlimit (0, (int) styles.size() - 1, s.style);
    const auto& grooves = styles[(size_t) s.style].grooves;
    if (grooves.empty())
        return false;
    s.groove = juce::jlimit (0, (int) grooves.size() - 1, s.groove);
    const auto& patterns = grooves[(size_t) s.groove].patterns;
    if (patterns.empty())
        return false;
    s.pattern = juce::jlimit (0, (int) patterns.size() - 1, s.pattern);
    return true;
}

DrumFills::FillLookup DrumFills::findFill (DrumSelection& saved, DrumSelection& fill) const noexcept
{
    saved = getSelection();
    if (! clampSelection (saved))
        return FillLookup::noSelection;
    const auto& grooves = getStyles()[(size_t) saved.style].grooves;
    // The fill lies a fixed distance after the selected groove in the same style and keeps the
    // pattern number as far as it can: pattern 5 becomes 3 when the fill groove has 4.
    const int fillGroove = saved.groove + fillGrooveDistance;
    if (fillGroove >= (int) grooves.size() || grooves[(size_t) fillGroove].patterns.empty())
        return FillLookup::noFillGroove;
    const int patterns = (int) grooves[(size_t) fillGroove].patterns.size();
    fill = { saved.style, fillGroove, juce::jlimit (0, patterns - 1, saved.pattern) };
    return FillLookup::found;
}

//==================================================================================================
bool DrumFills::requestArm (int section, bool startNow, int64_t samplesLate, int64_t triggerSample, int samplesPerBeat) noexcept
{
    // True only means that the request is stored: takeArm checks again and may still drop it. A
    // second request before the next block replaces the first.
    if (! hasLibrary() || activeShown.load() || waitingShown.load())
        return false;
    if (arrangement.getCurrentSection().type != Type::fill)
        return false;
    DrumSelection saved, fill;
    if (findFill (saved, fill) != FillLookup::found)
        return false;

    // Sounds as if it had started that many samples earlier, never more than four beats.
    const int64_t limit = std::max<int64_t> (4 * (int64_t) samplesPerBeat, 1);
    // With 24000 samples per beat the limit is 96000, so a trigger 100000 samples late counts as
    // 95999 late.
    const int64_t anchor = triggerSample - juce::jlimit<int64_t> (0, limit - 1, samplesLate);
    armRequest.store (armPendingBit | (startNow ? armStartNowBit : 0)
                      | ((uint64_t) juce::jlimit (0, (int) armSectionMask, section) << armSectionShift)
                      | ((uint64_t) anchor & armAnchorMask));
    return true;
}

void DrumFills::takeArm (int64_t blockStart) noexcept
{
    // Fetches and clears in one step, so a request is used at most once, even if the checks below
    // turn it down.
    const auto word = armRequest.exchange (0);
    if ((word & armPendingBit) == 0)
        return;

    // Checked again: a fill may have begun since the request was made.
    const auto current = arrangement.getCurrentSection();
    DrumSelection saved, fill;
    if (! hasLibrary() || active || waitingForBeatFive || current.count == 0 || current.type != Type::fill
        || findFill (saved, fill) != FillLookup::found)
        return;

    // Keeps onBarBoundary from setting up a second fill in the same section.
    setUpInSection = true;
    savedSelection = saved;
    lastNonFillSection = returnSection = (int) ((word >> armSectionShift) & armSectionMask);
    barsRemaining = std::max (current.lengthBars, 1);
    fillSelection = fill;
    if ((word & armStartNowBit) != 0)
        start (fill, restoreAnchor (word, blockStart)); // from where the trigger saw the transport
    else
    {
        waitingForBeatFive = true;
    }
    publish();
}

void DrumFills::onBeatClockRestart (int64_t sample) noexcept
{
    // A running fill follows the new beat grid. A request that waits for beat five needs no
    // correction, as it takes its anchor from that beat.
    if (active)
        machine.setPhaseAnchorSample (sample);
    // Compared and exchanged: a newer arm stored meanwhile is left as it is and looked at again.
    auto word = armRequest.load();
    while ((word & armPendingBit) != 0 && (word & armStartNowBit) != 0)
    {
        // Replaces the anchor and keeps the flags and the section. A failed exchange loads the
        // current word, which the loop then tests anew.
        const auto rebased = (word & ~armAnchorMask) | ((uint64_t) sample & armAnchorMask);
        if (rebased == word || armRequest.compare_exchange_weak (word, rebased))
            return;
    }
}

// savedSelection must be set before this call, because storeSelection overwrites the selection
// that end has to bring back.
void DrumFills::start (DrumSelection selection, int64_t anchorSample) noexcept
{
    active = true;
    waitingForBeatFive = false;
    storeSelection (selection);
    machine.setSelection (selection.style, selection.groove, selection.pattern);
    machine.setPhaseAnchorSample (anchorSample);
}

void DrumFills::end (const ArrangementEngine::CurrentSection& current) noexcept
{
    storeSelection (savedSelection);
    machine.setSelection (savedSelection.style, savedSelection.groove, savedSelection.pattern);
    machine.clearPhaseAnchor();

    // -1 means there is nowhere to return to. The index is also checked against the current number
    // of sections.
    if (returnSection >= 0 && returnSection < current.count && returnSection != current.index)
        arrangement.triggerSectionByIndex (returnSection, false);
    // Read again, since the trigger above may have changed the section. If it is still a fill, the
    // last other section is tried, then the first enabled one; with neither, the arrangement stays
    // where it is.
    if (arrangement.getCurrentSection().type == Type::fill)
    {
        const int target = arrangement.isEnabledNonFill (lastNonFillSection) ? lastNonFillSection
                                                                              : arrangement.firstEnabledNonFillIndex();
        if (target >= 0)
            arrangement.triggerSectionByIndex (target, false);
    }
    returnSection = -1;
    active = waitingForBeatFive = setUpInSection = false;
}

void DrumFills::publish() noexcept
{
    activeShown.store (active);
    waitingShown.store (waitingForBeatFive);
}

void DrumFills::onBarBoundary (int64_t samplePosition, int beatsPerBar) noexcept
{
    if (! hasLibrary())
        return;
    const auto current = arrangement.getCurrentSection();
    if (current.count == 0)
        return;

    if (current.type != Type::fill)
    {
        // Remembered at each bar, so that a fill section entered later knows where to return.
        lastNonFillSection = current.index;
        waitingForBeatFive = false;
        setUpInSection = false;
        if (active)
            end (current);
    }
    else if (active)
    {
        // A fill of 2 bars started on a bar line counts to 1 at the next boundary and ends at the
        // one after.
        if (barsRemaining <= 0 || --barsRemaining == 0)
            end (current);
    }
    else if (! setUpInSection)
    {
        // A fill section without a running fill: its fill is set up once, at its first bar.
        DrumSelection saved, fill;
        const auto found = findFill (saved, fill);
        // Without a usable selection the next bar tries again. A missing fill groove is settled
        // for the whole section.
        if (found != FillLookup::noSelection)
            setUpInSection = true;
        if (found == FillLookup::found)
        {
            savedSelection = saved;
            returnSection = lastNonFillSection;
            barsRemaining = std::max (current.lengthBars, 1);
            fillSelection = fill;
            // A bar too short to have the beat would leave the fill waiting, so it starts at the
            // bar line instead.
            if (arrangement.fillTriggerAtBeatFive.load() && beatsPerBar >= minBeatsForBeatFive)
                waitingForBeatFive = true;
            else
                start (fill, samplePosition);
        }
        // Without a fill groove the current pattern plays on through the section.
    }
    publish();
}

void DrumFills::onBeatBoundary (int beat, int beatsPerBar, int64_t samplePosition) noexcept
{
    if (! waitingForBeatFive || ! hasLibrary())
        return;
    const auto current = arrangement.getCurrentSection();
    // The wait is given up when the section or the meter has changed since the fill was set up.
    if (current.count == 0 || current.type != Type::fill || beatsPerBar < minBeatsForBeatFive || active)
        waitingForBeatFive = false;
    else if (beat == beatFive)
        start (fillSelection, samplePosition);
    publish();
}

//==================================================================================================
void DrumFills::processBlock (juce::MidiBuffer& midi, const BlockClock& c) noexcept
{
    // Comes before any rendering, so that a fill that starts now is heard in this block.
    takeArm (c.blockStart);

    const int64_t elapsedBeats = (int64_t) c.beatsPerBar * c.barIndex + c.beatIndex;
    // The sample at which bar 0 began: with blockStart 48000, 24000 samples per beat and 1.5 beats
    // elapsed it is 12000.
    const int64_t origin = c.blockStart - std::llround ((double) c.samplesPerBeat * ((double) elapsedBeats + c.beatPhase));
    const auto renderStretch = [&] (int from, int to) {
        if (to > from)
            machine.render (midi, to - from, c.blockStart + from, origin, c.samplesPerBeat, c.beatsPerBar, c.playing, from);
    };

    // The same arithmetic as the beat clock, so that the boundaries fall on the same samples.
    int from = 0;
    if (c.running && c.samplesPerBeat > 0)
    {
        const double increment = 1.0 / (double) c.samplesPerBeat;
        const int b = std::max (1, c.beatsPerBar);
        double phase = c.beatPhase;
        int64_t beat = c.beatIndex;
        for (int i = 0; i < c.numSamples; ++i)
        {
            phase += increment;
            while (phase >= 1.0)
            {
                phase -= 1.0;
                const bool barStart = ++beat >= b;
                if (barStart)
                    beat = 0;

                // The clock meets the boundary at sample i, the last of the old beat: the new beat, and a
                // pattern started by the hooks, begin with the next sample, on the drums' grid.
                const int next = i + 1;
                // Must come before the hooks: they may change the machine's pattern, and the
                // samples up to the boundary still belong to the old one.
                renderStretch (from, next);
                from = next;
                if (barStart)
                {
                    // The arrangement goes first, so that the fill logic reads the section as it
                    // stands for the new bar. Beats are passed on counted from 1.
                    arrangement.onBarBoundary();
                    onBarBoundary (c.blockStart + next, b);
                }
                arrangement.onBeatBoundary ((int) beat + 1, b);
                onBeatBoundary ((int) beat + 1, b, c.blockStart + next);
            }
        }
    }
    // The rest after the last boundary, or the whole block when the clock is not running.
    renderStretch (from, c.numSamples);
}
