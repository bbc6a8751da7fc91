// The beat, bar and playback-progress meters on the pad grid.
#include "midi/LedState.h"

namespace
{
void noteOn (juce::MidiBuffer& buffer, int note, int value)
{
    buffer.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) value), 0);
}
} // namespace

void LedMeters::updateBeatMeter (juce::MidiBuffer& buffer, int beat, int beatsPerBar, bool active, bool demoRunning)
{
    if (demoRunning)
    {
        beatForce = true;
        return;
    }
    int lit = -1;
    if (active)
        lit = beat > 0 ? juce::jmin (juce::jlimit (1, maxBeats, beatsPerBar), beat) - 1 : 0;
    for (int k = 0; k < maxBeats; ++k)
    {
        const int note = beatFirstNote + k;
        const int value = k == lit ? beatValue : 0;
        if (! isReserved (note) && (beatForce || beatCache[(size_t) k] != value))
        {
            beatCache[(size_t) k] = value;
            noteOn (buffer, note, value);
        }
    }
    beatForce = false;
}

void LedMeters::updateBarMeter (juce::MidiBuffer& buffer, int bar, int bars, bool active, bool demoRunning)
{
    if (demoRunning)
    {
        barForce = true;
        return;
    }
    const int lit = active ? juce::jmin (juce::jlimit (1, barCells, bars), juce::jmax (bar, 0)) : 0;
    for (int i = 0; i < barCells; ++i)
    {
        const int note = cellNote (i);
        const int value = i < lit ? barValue : 0;
        // A dark bar cell that the progress has lit is the progress's to switch off.
        if (value == 0 && progressOwns (note))
        {
            barCache[(size_t) note] = 0;
            continue;
        }
        if (! isReserved (note) && (barForce || barCache[(size_t) note] != value))
        {
            barCache[(size_t) note] = value;
            noteOn (buffer, note, value);
        }
    }
    barForce = false;
}

bool LedMeters::progressOwns (int note) const noexcept
{
    return note >= 0 && note < (int) progressCache.size() && progressCache[(size_t) note] == progressValue;
}

void LedMeters::switchOffProgress (juce::MidiBuffer& buffer)
{
    // Cells the progress lit go dark wherever they are; unknown cells (after a reset) only in its own range.
    for (int i = 0; i < gridCells; ++i)
    {
        const int note = cellNote (i);
        auto& cached = progressCache[(size_t) note];
        if (isReserved (note) || cached == 0 || (cached != progressValue && i < progressStart))
            continue;
        cached = 0;
        noteOn (buffer, note, 0);
    }
    progressLit = 0;
    progressForce = false;
}

void LedMeters::updatePlaybackBarProgress (juce::MidiBuffer& buffer, int loopBars, int progressIndex, int playLoops,
                                           bool active, bool demoRunning)
{
    if (demoRunning)
    {
        progressForce = true;
        return;
    }
    const int start = juce::jlimit (0, gridCells, loopBars);
    if (! active)
    {
        if (! progressForce && progressLit == 0 && progressStart == start)
            return;
        progressStart = start;
        switchOffProgress (buffer);
        return;
    }

    const int target = progressIndex < -1 ? 0
                                          : juce::jmin (juce::jlimit (0, gridCells - start, playLoops * loopBars),
                                                        progressIndex + 1);
    if (progressForce || progressStart != start)
    {
        progressStart = start;
        switchOffProgress (buffer);
        if (target < 1)
            return;
    }
    else if (target <= progressLit)
    {
        return;
    }
    // The progress only grows; it is cleared when it restarts.
    for (int k = progressLit; k < target; ++k)
    {
        const int note = cellNote (start + k);
        if (isReserved (note))
            continue;
        progressCache[(size_t) note] = progressValue;
        noteOn (buffer, note, progressValue);
    }
    progressLit = target;
}

void LedMeters::reset()
{
    progressLit = 0;
    progressForce = true;
    progressStart = 0;
    progressCache.fill (-1);
    // Cells lit by the previous take's progress below the new loop's progress range are the bar meter's again.
    barForce = true;
}
