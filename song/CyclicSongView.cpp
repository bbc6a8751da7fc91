// The song view: geometry in CyclicSongLayout::compute (numbers only), drawing in paint.
#include "song/CyclicSongView.h"

#include <algorithm>
#include <cmath>

namespace
{
constexpr float chordFontMax = 30.0f, chordFontMin = 16.0f;

// The remainder of a negative value is negative in C++, hence the second step: bar -1 of 16 gives
// 15. songBars must be at least 1.
int wrapBar (int64_t value, int songBars) { return (int) (((value % songBars) + songBars) % songBars); }

// fmod keeps the sign of value, so a negative result is lifted by one song length: -0.5 in 16 bars
// becomes 15.5.
double wrapPosition (double value, int songBars)
{
    auto m = std::fmod (value, (double) songBars);
    return m < 0 ? m + songBars : m;
}

// Whole bar and fraction of the song position, the bar wrapped into the song.
std::pair<int, double> splitPosition (double songPosition, int songBars)
{
    // Floor and not a cast, so that the fraction stays in 0..1 before the song start: -0.25 gives
    // whole bar -1, wrapped to 15 of 16, and fraction 0.75.
    const double whole = std::floor (songPosition);
    return { wrapBar ((int64_t) whole, songBars), songPosition - whole };
}

// The pointer points into the given vector and holds only while that vector is unchanged. It is
// null for an id nobody has; with duplicates the first one wins.
const CyclicParticipant* findParticipant (const std::vector<CyclicParticipant>& participants, uint32_t id)
{
    for (const auto& p : participants)
        if (p.id == id)
            return &p;
    return nullptr;
}

// Number of directly following empty cells of cell index (in 0..end), so that a held chord gets their room.
int spanOf (const std::vector<juce::String>& chords, int index, int end)
{
    // For C, empty, empty, G the span at index 0 is 3. end stops a held chord at the end of its
    // row.
    int span = 1;
    while (index + span < end && chords[(size_t) (index + span)].trim().isEmpty())
        ++span;
    return span;
}
} // namespace

//==================================================================================================
int CyclicSongLayout::preferredHeight (int orderCount, int viewBars)
{
    // Must agree with the row height in compute. 12 bars round up to 2 rows, so 3 players need (3
    // * 18 + 78) * 2 + 4 = 268 pixels.
    return (std::max (orderCount, 1) * trackHeight + rowExtra) * std::max ((viewBars + 7) / 8, 1) + 4;
}

// Lays out the rows first, then for each order position its chunk blocks, progress bar and
// playhead. Rows are counted from viewBars while positions wrap at songBars, so anything that
// falls on a row that is not shown is left out. With an empty order the rows alone remain, enough
// for grid, labels and chords.
CyclicSongLayout CyclicSongLayout::compute (const CyclicSongState& s, int viewWidth, int viewHeight)
{
    CyclicSongLayout L;
    L.width = (float) (viewWidth - 2 * margin);
    if (L.width <= 0 || viewHeight - 2 * margin <= 0)
        return L;
    L.drawable = true;

    // These are divisors further down, so none of them may be 0.
    const int sb = std::max (s.songBars, 1), vb = std::max (s.viewBars, 1), cb = std::max (s.chunkBars, 1);
    const int n = std::max ((int) s.order.size(), 1);
    // 32 chords over 8 bars give 4 cells per bar. 12 chords over 8 bars do not divide and fall
    // back to 2 cells, 5 chords over 8 bars to 1.
    const int chordCount = (int) s.chords.size();
    if (chordCount == 0)
        L.chordCellsPerBar = 1;
    else if (chordCount % vb == 0)
        L.chordCellsPerBar = std::max (chordCount / vb, 1);
    else
        L.chordCellsPerBar = chordCount > vb ? 2 : 1;

    L.rowHeight = n * trackHeight + rowExtra;
    L.frameHeight = n * trackHeight + frameExtra;
    const int rowCount = (vb + 7) / 8;
    for (int r = 0; r < rowCount; ++r)
    {
        Row row;
        row.y = (float) (margin + r * L.rowHeight);
        // 12 bars make a row of 8 and a row of 4. The short row still fills the width, so its bars
        // are twice as wide and x positions must use the bar width of their own row.
        row.bars = std::min (vb - barsPerRow * r, barsPerRow);
        row.barWidth = L.width / (float) row.bars;
        L.rows.push_back (row);
    }
    if (s.order.empty())
        return L;

    const auto [bar, frac] = splitPosition (s.songPosition, sb);
    // Counted from the song position without any slot offset, so it is the same chunk number for
    // all players. The chunk count rounds up: 10 bars in chunks of 4 give 3.
    const int currentChunk = (int) std::floor (wrapPosition (frac + bar, sb) / cb);
    const int chunkCount = (sb + cb - 1) / cb;
    auto barX = [&] (int row, double barInRow) { return (float) (margin + barInRow * L.rows[(size_t) row].barWidth); };

    for (int p = 0; p < (int) s.order.size(); ++p)
    {
        const auto id = s.order[(size_t) p];
        const auto* who = findParticipant (s.participants, id);
        if (who == nullptr)
            continue;
        // Without an offset of its own, position 2 with sections of 4 bars starts at bar 8.
        const int64_t offset = p < (int) s.slotOffsets.size() ? s.slotOffsets[(size_t) p] : (int64_t) s.sectionBars * p;
        // The bar of the song grid this player is at: offset 8 at song position 10.5 of 16 gives
        // 2.5. With chunks of 2 bars, playBar and chunkStart are then both 2.
        const double mp = wrapPosition ((double) offset + bar + frac, sb);
        const int playBar = (int) std::floor (mp);
        const int chunkStart = (int) std::floor (mp / cb) * cb;
        auto trackY = [&] (int row) { return L.rows[(size_t) row].y + (float) (trackTop + trackHeight * p); };
        auto addBlock = [&] (uint32_t q, int row, double fromBar, double bars, float from, float to) {
            if (row < 0 || row >= rowCount)
                return;
            L.blocks.push_back ({ p, q, row, { barX (row, fromBar), trackY (row), (float) (bars * L.rows[(size_t) row].barWidth), (float) blockHeight }, from, to });
        };

        if (auto it = s.chunkStates.find (id); it != s.chunkStates.end())
        {
            const auto& known = it->second.knownChunks;
            for (int q = 0; q < chunkCount; ++q)
            {
                // The chunk in play gets no block, since the progress bar stands for it.
                if (q == currentChunk || std::find (known.begin(), known.end(), (uint32_t) q) == known.end())
                    continue;
                // Chunks are numbered from the song start but drawn shifted by the player's
                // offset: chunk 3 of 4 bars at offset 8 starts at bar 20, which is bar 4 of 16.
                const int start = wrapBar (offset + (int64_t) q * cb, sb);
                const int col = start % barsPerRow;
                // A 4-bar chunk at bar 8 of a 10-bar song has a = 2: two bars in row 1 show the
                // first half of its waveform, two bars in row 0 the second half.
                if (start > sb - cb)
                {
                    // Runs past the song's end: the rest continues at the start of row 0.
                    const int a = sb - start;
                    addBlock ((uint32_t) q, start / barsPerRow, col, std::min (barsPerRow - col, a), 0.0f, (float) a / cb);
                    addBlock ((uint32_t) q, 0, 0, std::min (cb - a, barsPerRow), (float) a / cb, 1.0f);
                }
                else
                {
                    // The block stops at the end of its row and the fraction shrinks with it, so
                    // the waveform keeps its scale: 4 bars from column 6 give 2 bars and the first
                    // half of the peaks.
                    const int g = std::min (barsPerRow - col, cb);
                    addBlock ((uint32_t) q, start / barsPerRow, col, g, 0.0f, (float) g / cb);
                }
            }
        }

        // Grows from the start of the chunk to the playhead, and both come from mp, so they meet
        // at the same x.
        if (const int row = chunkStart / barsPerRow; row < rowCount)
            L.progress.push_back ({ p, row, { barX (row, chunkStart % barsPerRow), trackY (row),
                                              (float) (juce::jlimit (0.0, (double) cb, mp - chunkStart) * L.rows[(size_t) row].barWidth), (float) blockHeight } });

        if (const int row = playBar / barsPerRow; row < rowCount)
        {
            Playhead ph;
            ph.position = p;
            ph.row = row;
            // At mp = 10.25 the playhead is in row 1, 2.25 bar widths from the left margin.
            const float x = barX (row, (mp - playBar) + playBar % barsPerRow);
            const float t = trackY (row);
            ph.centre = { x, t + blockHeight / 2.0f };
            // Starts 14 pixels right of the centre, clear of the playhead's radius of 10.
            ph.nameBox = { (int) (x + 14), (int) t - 5, 2 * (int) L.rows[(size_t) row].barWidth, 24 };
            ph.name = who->name.isNotEmpty() ? who->name : "#" + juce::String (id);
            L.playheads.push_back (ph);
        }
    }
    return L;
}

// Walks the cells of one row and lets each chord take the empty cells after it. Empty cells at the
// start of a row are skipped, so a chord held over from the row above is not repeated. The index
// of the first cell counts full rows of 8 bars: row 1 with 2 cells per bar starts at cell 16.
std::vector<CyclicSongLayout::ChordCell> CyclicSongLayout::chordCellsOfRow (const CyclicSongState& s, int r) const
{
    std::vector<ChordCell> cells;
    if (r < 0 || r >= (int) rows.size())
        return cells;
    const auto& row = rows[(size_t) r];
    const int c = chordCellsPerBar, count = (int) s.chords.size();
    const int first = barsPerRow * r * c, k = row.bars * c;
    const int end = std::min (first + k, count);
    const float slot = row.barWidth / (float) c;
    for (int j = 0; j < k && first + j < count;)
    {
        auto text = s.chords[(size_t) (first + j)].trim();
        if (text.isEmpty())
        {
            ++j;
            continue;
        }
        ChordCell cell;
        cell.span = spanOf (s.chords, first + j, end);
        // 4 pixels are kept free on each side. The floor of 1 keeps room and box positive when the
        // cells are narrower than that.
        cell.room = std::max ((float) cell.span * slot - 8.0f, 1.0f);
        const int x = margin + juce::roundToInt ((float) (j / c) * row.barWidth + (float) (j % c) * slot + 4.0f);
        cell.box = { x, (int) row.y + 22, std::max (juce::roundToInt ((float) cell.span * slot - 8.0f), 1), 36 };
        cell.text = std::move (text);
        // Jumps over the empty cells the chord has taken. This comes after the box, which still
        // needs the chord's own j.
        j += cell.span;
        cells.push_back (std::move (cell));
    }
    return cells;
}

// Gives one vertical line per peak, spread evenly over the block with 2 pixels free at each side.
// A block of 4 pixels or less, no peaks or an empty part give no lines.
std::vector<juce::Line<float>> CyclicSongLayout::waveformLines (const std::vector<float>& peaks, float fromFraction, float toFraction,
                                                                juce::Rectangle<float> block, bool normalise)
{
    std::vector<juce::Line<float>> lines;
    const float w = block.getWidth(), x = block.getX();
    if (w <= 4.0f || peaks.empty())
        return lines;
    const float from = juce::jlimit (0.0f, 1.0f, fromFraction), to = juce::jlimit (0.0f, 1.0f, toFraction);
    if (to <= from + 0.00001f)
        return lines;

    const int last = (int) peaks.size() - 1;
    // Rounding outwards keeps the peaks at both edges: with 9 peaks, 0..0.5 gives 0 to 4 and
    // 0.5..1 gives 4 to 8. The two parts of a split chunk thus share the peak where they meet.
    const int i0 = juce::jlimit (0, last, (int) std::floor (from * (float) last));
    const int i1 = juce::jlimit (0, last, (int) std::ceil (to * (float) last));
    const int end = i1 > i0 ? i1 : std::min (i0 + 1, last);
    auto peakAt = [&] (int i) { return juce::jlimit (0.0f, 1.0f, peaks[(size_t) i]); };
    // Normalised, the loudest peak shown reaches the block's full waveform height.
    float norm = 1.0f;
    if (normalise)
    {
        float loudest = 0.0f;
        for (int i = i0; i <= end; ++i)
            loudest = std::max (loudest, peakAt (i));
        // Near silence norm stays 1, which avoids a division by zero and leaves the line flat. The
        // loudest peak is sought only in the part shown, so two parts of one chunk can be scaled
        // differently.
        if (loudest > 0.000001f)
            norm = loudest;
    }

    const float usable = std::max (w - 4.0f, 1.0f), centre = block.getY() + blockHeight / 2.0f;
    // A single peak makes k 0. It is drawn as one line at the left edge, without dividing by k.
    const int k = end - i0;
    for (int j = 0; j <= k; ++j)
    {
        const float px = k == 0 ? x + 2.0f : x + 2.0f + ((float) j / (float) k) * usable;
        // A peak of 0.5 reaches 2.25 pixels up and down, or the full 4.5 when normalised and the
        // loudest shown.
        const float h = peakAt (i0 + j) / norm * waveformHalfHeight;
        lines.emplace_back (px, centre - h, px, centre + h);
    }
    return lines;
}

//==================================================================================================
CyclicSongView::CyclicSongView() { setOpaque (true); }

namespace
{
bool sameChunkState (const CyclicChunkState& a, const CyclicChunkState& b)
{
    return a.senderId == b.senderId && a.loopId == b.loopId && a.chunkCount == b.chunkCount && a.currentChunks == b.currentChunks
           && a.knownChunks == b.knownChunks && a.chunkPeaks == b.chunkPeaks;
}

bool sameParticipants (const std::vector<CyclicParticipant>& a, const std::vector<CyclicParticipant>& b)
{
    // The form with both end iterators also finds lists of different length unequal. The order of
    // the participants counts.
    return std::equal (a.begin(), a.end(), b.begin(), b.end(),
                       [] (const auto& x, const auto& y) { return x.id == y.id && x.name == y.name && x.isLocal == y.isLocal; });
}

// Compares every field of CyclicSongState. A field added there must be added here too, or setState
// takes its changes for no change and drops them.
bool sameState (const CyclicSongState& a, const CyclicSongState& b)
{
    if (a.songBars != b.songBars || a.viewBars != b.viewBars || a.sectionBars != b.sectionBars || a.chunkBars != b.chunkBars
        || a.songPosition != b.songPosition || a.order != b.order || a.slotOffsets != b.slotOffsets || a.colours != b.colours
        || ! sameParticipants (a.participants, b.participants) || a.chunkStates.size() != b.chunkStates.size())
        return false;
    // The sizes are already known to be equal, so finding each id of a in b is enough.
    for (const auto& [id, cs] : a.chunkStates)
        if (auto it = b.chunkStates.find (id); it == b.chunkStates.end() || ! sameChunkState (cs, it->second))
            return false;
    return a.barLabels == b.barLabels && a.chords == b.chords;
}
} // namespace

void CyclicSongView::setState (int songBars, int viewBars, int sectionBars, int chunkBars, std::vector<juce::String> chords,
                               std::vector<juce::String> barLabels, std::vector<CyclicParticipant> participants,
                               std::vector<juce::Colour> colours, std::vector<uint32_t> order, std::vector<int> slotOffsets,
                               std::vector<CyclicChunkState> chunkStates, double songPosition)
{
    // The values are brought into range before the comparison, because state holds them in that
    // form. Comparing the raw arguments would find a difference each time one of them had been
    // corrected.
    CyclicSongState next;
    next.songBars = std::max (songBars, 1);
    next.viewBars = viewBars > 0 ? viewBars : next.songBars;
    next.sectionBars = std::max (sectionBars, 1);
    next.chunkBars = std::max (chunkBars, 1);
    next.chords = std::move (chords);
    next.barLabels = std::move (barLabels);
    // Missing labels are filled up with empty ones; surplus labels are kept.
    if ((int) next.barLabels.size() < next.viewBars)
        next.barLabels.resize ((size_t) next.viewBars);
    next.participants = std::move (participants);
    next.colours = std::move (colours);
    next.order = std::move (order);
    next.slotOffsets = std::move (slotOffsets);
    // Keyed by sender, so a later entry of the same sender replaces the earlier one.
    for (auto& cs : chunkStates)
        next.chunkStates[cs.senderId] = std::move (cs);
    next.songPosition = songPosition;

    // The panel hands its state over many times a second: while nothing changes nothing is drawn again.
    if (sameState (next, state))
        return;
    // The chord font is measured again only when what it depends on changes.
    if (next.viewBars != state.viewBars || next.chords != state.chords)
        chordFontHeight = -1.0f;
    state = std::move (next);
    repaint();
}

void CyclicSongView::setColours (juce::Colour background, juce::Colour text)
{
    backgroundColour = background;
    textColour = text;
    repaint();
}

void CyclicSongView::setWaveformOptions (bool show, bool normalise)
{
    if (show == showWaveforms && normalise == normaliseWaveforms)
        return;
    showWaveforms = show;
    normaliseWaveforms = normalise;
    repaint();
}

// The height depends on players and bars alone, so the width is ignored.
int CyclicSongView::getPreferredHeight (int) const { return CyclicSongLayout::preferredHeight ((int) state.order.size(), state.viewBars); }

// Measures each chord at the largest size and keeps the smallest ratio of room to width, so that
// one size fits the whole song. A negative chordFontHeight means not measured yet.
float CyclicSongView::getChordFontHeight()
{
    if (chordFontHeight > 0)
        return chordFontHeight;

    const auto L = CyclicSongLayout::compute (state, getWidth(), getHeight());
    const juce::Font font (chordFontMax);
    float scale = 1.0f;
    for (int r = 0; r < (int) L.rows.size(); ++r)
        for (const auto& cell : L.chordCellsOfRow (state, r))
        {
            const float width = font.getStringWidthFloat (cell.text);
            if (width > cell.room && cell.room / width < scale)
                scale = cell.room / width;
        }
    // A text 120 pixels wide with room for 80 gives 30 * 2 / 3 = 20. A ratio of 0.4 would give 12
    // and is raised to 16; such a chord is cut short with dots when drawn.
    chordFontHeight = scale >= 1.0f ? chordFontMax : juce::jlimit (chordFontMin, chordFontMax, chordFontMax * scale);
    return chordFontHeight;
}

// Works the layout out afresh from state and then paints in layers: rows with labels and chords,
// blocks with waveforms, progress, and the playheads on top. The view is opaque, so the background
// must be filled even when it is too small for anything else.
void CyclicSongView::paint (juce::Graphics& g)
{
    ++paintCount;
    g.fillAll (backgroundColour);
    const auto L = CyclicSongLayout::compute (state, getWidth(), getHeight());
    if (! L.drawable)
        return;

    // Only what the repaint asked for: a long song has many rows and every one of them measures text.
    const auto clip = g.getClipBounds().toFloat();
    // Measured over all rows, also those outside the clip, so the size does not depend on which
    // part is repainted.
    const float chordFont = getChordFontHeight();
    constexpr float m = (float) CyclicSongLayout::margin;

    for (int r = 0; r < (int) L.rows.size(); ++r)
    {
        const auto& row = L.rows[(size_t) r];
        const float top = row.y, bottom = row.y + (float) L.frameHeight;
        if (! clip.intersects (juce::Rectangle<float> (0.0f, top, (float) getWidth(), (float) L.rowHeight)))
            continue;

        g.setColour (textColour.withAlpha (0.55f));
        for (int i = 0; i <= row.bars; ++i)
        {
            const float x = m + (float) juce::roundToInt (i * row.barWidth);
            g.drawLine (x, top, x, bottom, 2.0f);
        }
        g.setColour (textColour.withAlpha (0.2f));
        for (int i = 0; i < row.bars; ++i)
        {
            const float x = m + ((float) i + 0.5f) * row.barWidth;
            // Dashes of 6 pixels with gaps of 4 mark the middle of the bar, the last one cut at
            // the frame.
            for (float y = top; y < bottom; y += 10.0f)
                g.drawLine (x, y, x, std::min (y + 6.0f, bottom), 1.0f);
        }
        g.setColour (textColour.withAlpha (0.4f));
        g.drawRect (juce::Rectangle<float> (m, top, L.width, (float) L.frameHeight), 1.0f);

        g.setFont (20.0f);
        g.setColour (textColour.withAlpha (0.9f));
        for (int i = 0; i < row.bars; ++i)
        {
            // Labels are numbered through the whole view: the third bar of row 1 is index 10.
            const size_t index = (size_t) (CyclicSongLayout::barsPerRow * r + i);
            if (index < state.barLabels.size() && state.barLabels[index].isNotEmpty())
                g.drawText (state.barLabels[index], 10 + juce::roundToInt (i * row.barWidth), (int) top, (int) row.barWidth - 4, 22,
                            juce::Justification::topLeft, true);
        }

        g.setColour (textColour);
        g.setFont (chordFont);
        for (const auto& cell : L.chordCellsOfRow (state, r))
            g.drawText (cell.text, cell.box, juce::Justification::topLeft, true);
    }

    auto colourOf = [this] (int p) {
        // A colour given for the order position comes first, then green for the local player, then
        // the palette. p comes from a layout of this same state, so it is a valid index into
        // order.
        if (p < (int) state.colours.size())
            return state.colours[(size_t) p];
        const auto* who = findParticipant (state.participants, state.order[(size_t) p]);
        return who != nullptr && who->isLocal ? juce::Colour (juce::Colours::lightgreen) : quillmere::ui::neonColour (p);
    };

    for (const auto& b : L.blocks)
    {
        if (! clip.intersects (b.bounds))
            continue;
        const auto colour = colourOf (b.position);
        g.setColour (colour.withAlpha (0.35f));
        g.fillRoundedRectangle (b.bounds, 3.0f);
        paintWaveform (g, b, colour);
    }
    g.setColour (juce::Colours::red.withAlpha (0.55f));
    for (const auto& pr : L.progress)
        if (clip.intersects (pr.bounds))
            g.fillRoundedRectangle (pr.bounds, 3.0f);
    for (const auto& ph : L.playheads)
    {
        const float d = (float) CyclicSongLayout::playheadDiameter;
        g.setColour (colourOf (ph.position));
        g.fillEllipse (ph.centre.x - d / 2, ph.centre.y - d / 2, d, d);
        g.setColour (textColour);
        g.setFont (20.0f);
        g.drawText (ph.name, ph.nameBox, juce::Justification::topLeft, true);
    }
}

void CyclicSongView::paintWaveform (juce::Graphics& g, const CyclicSongLayout::Block& b, juce::Colour colour) const
{
    if (! showWaveforms)
        return;
    const auto it = state.chunkStates.find (state.order[(size_t) b.position]);
    // A chunk can be known before its peaks are there; its block then stays plain.
    if (it == state.chunkStates.end() || b.chunk >= it->second.chunkPeaks.size())
        return;
    g.setColour (colour.withAlpha (0.95f));
    for (const auto& line : CyclicSongLayout::waveformLines (it->second.chunkPeaks[b.chunk], b.fromFraction, b.toFraction, b.bounds,
                                                             normaliseWaveforms))
        g.drawLine (line, 1.0f);
}
