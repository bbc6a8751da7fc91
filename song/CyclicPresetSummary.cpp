/*
 * Turns a cyclic preset into a grid the song view can draw: a limited number of bars, one label
 * per bar and the same number of chord slots in each bar. The structure writes bar texts and
 * labels first, and bars it leaves without text take the top-level chords. Only then can the
 * busiest bar be found, which sets the slot count, and the texts are split into their slots. The
 * hooks are added to the first label last.
 */
#include "song/SongModeState.h"

namespace
{
juce::StringArray chordTokens (const juce::String& text)
{
    juce::StringArray tokens;
    tokens.addTokens (text, " \t", {});
    tokens.trim();
    tokens.removeEmptyStrings();
    return tokens;
}

// A "_" token marks a bar written cell by cell, where the place of a chord counts and not just its
// order.
bool hasPlaceholder (const juce::StringArray& tokens) { return tokens.contains ("_"); }
} // namespace

CyclicPresetSummary CyclicPresetSummary::build (const OstinaroCyclic::Preset& p)
{
    CyclicPresetSummary s;
    s.id = p.id;
    s.name = p.name;
    s.artist = p.artist;
    s.key = p.key;
    s.bpm = p.bpm;
    s.beatsPerBar = p.beatsPerBar;
    s.bars = p.bars;
    s.sectionBars = p.sectionBars;
    s.totalBars = p.totalBars;
    s.sectionCount = (int) p.structure.size();

    const int n = (int) p.chords.size();
    // The first of totalBars, bars and the chord count that applies is used. At least one bar
    // remains even for an empty preset, so the divisions by display and front() below hold.
    const int display = juce::jlimit (1, maxDisplayBars, p.totalBars >= 1 ? p.totalBars : p.bars >= 1 ? p.bars : n);
    s.displayBars = display;

    std::vector<juce::String> barText ((size_t) display);
    s.barLabels.assign ((size_t) display, {});

    // Several top-level chords per bar when they divide evenly over the bars shown.
    const bool grouped = display < n && n % display == 0;
    // 16 chords over 4 bars give 4 per bar. 10 chords over 4 bars leave a remainder, so c stays 1.
    int c = grouped ? n / display : 1;

    // The structure gives labels and, where a part has chords of its own, the bar texts.
    int b = 0;
    for (const auto& part : p.structure)
    {
        if (b >= display)
            break;
        // A length of 0 counts as one bar, so every repeat moves b on.
        const int length = std::max (part.bars, 1);
        for (int r = 0; r < std::max (part.repeats, 1) && b < display; ++r)
        {
            auto label = part.part;
            if (part.repeats >= 2)
                label << " x" << (r + 1);
            if (part.hook.isNotEmpty())
                label << " {" << part.hook << "}";
            s.barLabels[(size_t) b] = label;

            for (int k = 0; k < length && b + k < display; ++k)
            {
                // A part's own chords start over with each repeat and cycle within it: 3 chords
                // over 4 bars give 0, 1, 2, 0.
                if (! part.chords.empty())
                    barText[(size_t) (b + k)] = part.chords[(size_t) (k % (int) part.chords.size())];
                else if (n > 0)
                    barText[(size_t) (b + k)] = p.chords[(size_t) ((b + k) % n)];
            }
            b += length;
        }
    }

    // Bars the structure left empty take the top-level chords.
    if (n > 0)
    {
        for (int i = 0; i < display; ++i)
        {
            auto& text = barText[(size_t) i];
            if (text.isNotEmpty())
                continue;
            if (grouped)
            {
                juce::StringArray cells;
                for (int j = i * c; j < i * c + c; ++j)
                {
                    const auto chord = p.chords[(size_t) j].trim();
                    // The "_" keeps the place of an empty chord, which would otherwise vanish when
                    // the text is split and shift its followers left.
                    cells.add (chord.isEmpty() ? "_" : chord);
                }
                text = cells.joinIntoString (" ");
            }
            else
            {
                text = p.chords[(size_t) (i % n)];
            }
        }
    }

    // As many cells per bar as the busiest bar needs (several chords never spread wider than the beats).
    for (const auto& text : barText)
    {
        if (text.isEmpty())
            continue;
        const auto tokens = chordTokens (text);
        if (hasPlaceholder (tokens))
            c = std::max (c, tokens.size());
        else if (tokens.size() >= 2)
            c = std::max (c, std::min (tokens.size(), p.beatsPerBar));
    }
    const int slots = juce::jlimit (1, maxSlotsPerBar, c);

    s.chordSlots.assign ((size_t) display * (size_t) slots, {});
    for (int i = 0; i < display; ++i)
    {
        if (barText[(size_t) i].isEmpty())
            continue;
        const auto tokens = chordTokens (barText[(size_t) i]);
        const int m = tokens.size();
        auto* row = s.chordSlots.data() + (size_t) i * (size_t) slots;

        if (hasPlaceholder (tokens))
        {
            for (int j = 0; j < m; ++j)
            {
                if (tokens[j].isEmpty() || tokens[j] == "_")
                    continue;
                // "C _ G _" in 8 slots puts G (j = 2) in cell 2 * 8 / 4 = 4.
                const int cell = m == slots ? j : (int) ((int64_t) j * slots / m);
                row[juce::jlimit (0, slots - 1, cell)] = tokens[j];
            }
        }
        else if (m == 1)
        {
            row[0] = tokens[0];
        }
        else
        {
            for (int j = 0; j < m; ++j)
            {
                // Two chords in 4 slots land in cells 0 and 2. With more chords than slots, a
                // taken cell pushes the chord right, and those past the end overwrite the last
                // cell.
                int cell = juce::jlimit (0, slots - 1, (int) ((int64_t) j * slots / m));
                while (cell < slots && row[cell].isNotEmpty())
                    ++cell;
                row[cell < slots ? cell : slots - 1] = tokens[j];
            }
        }
    }

    for (const auto& hook : p.hooks)
    {
        if (hook.isEmpty())
            continue;
        auto& first = s.barLabels.front();
        if (first.isNotEmpty())
            first << " | ";
        first << hook;
    }

    return s;
}
