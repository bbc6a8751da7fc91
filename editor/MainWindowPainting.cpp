/*
 * Works out and draws the seven-segment digits, the row of beat lights and a waveform. For digits
 * and lights, layout is kept apart from drawing: the layout functions return plain rectangles and
 * need no Graphics, and the draw functions paint them. geometryFor is shared by sevenSegmentCells
 * and sevenSegmentLayout, so cells and segments of the same text and area line up. The functions
 * keep no state between calls.
 */
#include "editor/MainWindowPainting.h"

#include <cmath>

namespace mainwindow
{
namespace
{
// Relative width of a character. The 0.45 for a dot also stands in sevenSegmentCells and
// sevenSegmentLayout; all of them must agree, or the text no longer fills its area.
float unitsOf (juce::juce_wchar c) noexcept
{
    return c == '.' ? 0.45f : 1.0f;
}

// Sizes in pixels: gap lies between neighbouring characters, unit is the width of a full
// character.
struct Geometry
{
    float gap = 2.0f;
    float unit = 8.0f;
};

Geometry geometryFor (const juce::String& s, juce::Rectangle<float> area, bool& ok)
{
    ok = false;
    Geometry geo;
    const int k = s.length();
    if (k == 0)
        return geo;
    float units = 0.0f;
    for (auto p = s.getCharPointer(); ! p.isEmpty(); ++p)
        units += unitsOf (*p);
    if (units <= 0.0f)
        return geo;
    geo.gap = juce::jmax (0.02f * area.getWidth(), 2.0f);
    // Below 8 pixels a character does not shrink any further, and the text runs past the right
    // edge: four digits in 20 pixels take 4 * 8 + 3 * 2 = 38.
    geo.unit = juce::jmax ((area.getWidth() - (float) (juce::jmax (k, 1) - 1) * geo.gap) / units, 8.0f);
    ok = true;
    return geo;
}
} // namespace

// The letters name the bars as sevenSegmentLayout places them: a, g and d are top, middle and
// bottom, b and c the right side, f and e the left side, upper one first. An unknown character
// gives an empty string, not null, and so becomes a blank of full width.
const char* segmentsForCharacter (juce::juce_wchar c) noexcept
{
    switch (c)
    {
        case '0': return "abcdef";
        case '1': return "bc";
        case '2': return "abdeg";
        case '3': return "abcdg";
        case '4': return "bcfg";
        case '5': return "acdfg";
        case '6': return "acdefg";
        case '7': return "abc";
        case '8': return "abcdefg";
        case '9': return "abcdfg";
        case '-': return "g";
        default: return "";
    }
}

// Gives one full-height cell per character of the trimmed text, blanks and dots included, so the
// index of a Segment also finds its cell.
std::vector<juce::Rectangle<float>> sevenSegmentCells (const juce::String& text, juce::Rectangle<float> area)
{
    std::vector<juce::Rectangle<float>> cells;
    const auto s = text.trim();
    bool ok = false;
    const auto geo = geometryFor (s, area, ok);
    if (! ok)
        return cells;
    float cx = area.getX();
    for (auto p = s.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const float w = *p == '.' ? 0.45f * geo.unit : geo.unit;
        cells.emplace_back (cx, area.getY(), w, area.getHeight());
        cx += w + geo.gap;
    }
    return cells;
}

std::vector<Segment> sevenSegmentLayout (const juce::String& text, juce::Rectangle<float> area)
{
    std::vector<Segment> out;
    const auto s = text.trim();
    bool ok = false;
    const auto geo = geometryFor (s, area, ok);
    if (! ok)
        return out;

    const float x = area.getX(), y = area.getY(), H = area.getHeight(), u = geo.unit;
    // Bar thickness follows the smaller of height and character width, so narrow digits do not
    // clog. The minimums here and below keep every bar visible in tiny areas.
    const float t = juce::jmax (0.13f * juce::jmin (H, u), 2.0f);
    const float sg = juce::jmax (0.55f * t, 1.0f);
    const float hi = juce::jmax (0.62f * t, 1.0f);
    const float hl = juce::jmax (juce::jmax (u - 2.0f * (0.35f * t + sg), 1.0f) - hi, 1.0f);
    // Three horizontal bars and four spaces of half sg are taken from the height, and the two
    // vertical bars share the rest. For H = 100 and u = 50, t is 6.5, sg 3.575 and vl about 36.7.
    const float vl = juce::jmax ((H - 3.0f * t - 2.0f * sg) * 0.5f, 1.0f);

    // Each vertical bar starts half sg below the horizontal bar above it. With H = 100 and u = 50
    // the middle bar starts at 46.75 and is 6.5 thick, so its centre is at exactly 50.
    const float upperY = y + t + 0.5f * sg;
    const float middleY = y + t + vl + sg;
    const float lowerY = y + 2.0f * t + vl + 1.5f * sg;
    const float bottomY = y + H - t;

    float cx = x;
    int index = 0;
    // index advances for dots and blanks too, although a blank adds no segment.
    for (auto p = s.getCharPointer(); ! p.isEmpty(); ++p, ++index)
    {
        const auto c = *p;
        if (c == '.')
        {
            // The dot is as wide as its narrow cell allows, up to 0.23 of the height, and ends
            // 0.15 of its size above the bottom edge. For H = 100 and u = 50, d is 22.5.
            const float d = juce::jmax (juce::jmin (0.23f * H, 0.45f * u), 2.0f);
            out.push_back ({ index, '.', { cx + (0.45f * u - d) / 2.0f, y + H - 1.15f * d, d, d } });
            cx += 0.45f * u + geo.gap;
            continue;
        }

        const float hx = cx + sg + hi;
        const float left = cx + sg, right = cx + u - sg - t;
        for (const char* seg = segmentsForCharacter (c); *seg != 0; ++seg)
        {
            juce::Rectangle<float> r;
            switch (*seg)
            {
                case 'a': r = { hx, y, hl, t }; break;
                case 'b': r = { right, upperY, t, vl }; break;
                case 'c': r = { right, lowerY, t, vl }; break;
                case 'd': r = { hx, bottomY, hl, t }; break;
                case 'e': r = { left, lowerY, t, vl }; break;
                case 'f': r = { left, upperY, t, vl }; break;
                case 'g': r = { hx, middleY, hl, t }; break;
                default: break;
            }
            out.push_back ({ index, *seg, r });
        }
        cx += u + geo.gap;
    }
    return out;
}

// Paints two translucent halos below the solid bar, the widest and faintest first. They reach 3
// pixels beyond the bar at the sides and 2.4 above and below, so a repaint area has to include
// that much more.
void drawNeonSeg (juce::Graphics& g, juce::Rectangle<float> segment, juce::Colour colour)
{
    const float x = segment.getX(), y = segment.getY(), w = segment.getWidth(), h = segment.getHeight();
    if (w <= 0.0f || h <= 0.0f)
        return;
    const float r = juce::jmax (0.28f * juce::jmin (w, h), 1.0f);

    // withAlpha replaces the alpha of the colour passed in, so the halos keep their strength even
    // for a translucent colour.
    g.setColour (colour.withAlpha (0.12f));
    g.fillRoundedRectangle (x - 3.0f, y - 2.4f, juce::jmax (w + 6.0f, 0.0f), juce::jmax (h + 4.8f, 0.0f), r + 1.8f);
    g.setColour (colour.withAlpha (0.28f));
    g.fillRoundedRectangle (x - 1.6f, y - 1.2f, juce::jmax (w + 3.2f, 0.0f), juce::jmax (h + 2.4f, 0.0f), r + 0.9f);
    g.setColour (colour);
    g.fillRoundedRectangle (segment, r);
}

void drawSevenSegmentText (juce::Graphics& g, const juce::String& text, juce::Rectangle<float> area, juce::Colour colour)
{
    for (const auto& seg : sevenSegmentLayout (text, area))
        drawNeonSeg (g, seg.bounds, colour);
}

//==================================================================================================
std::vector<BeatLight> beatLightLayout (juce::Rectangle<int> localBounds, juce::Rectangle<int> beatDigitsBounds,
                                        int beatsPerBar, int activeBeatIndex, bool transportActive)
{
    // The row takes its horizontal place from localBounds and its height on screen from the bottom
    // of the digits. It is inset by 20 pixels and grows no wider than 320.
    const int columnX = localBounds.getX() + 20;
    const int columnWidth = juce::jmin (juce::jmax (localBounds.getWidth() - 40, 0), 320);
    const float x0 = (float) columnX + 10.0f;
    const float y0 = (float) beatDigitsBounds.getBottom() + 8.0f;
    // The floor of 21 leaves at least one pixel, so cells keep a positive width in a very narrow
    // window.
    const float available = (float) (juce::jmax (columnWidth, 21) - 20);

    // Zero or negative beats give one light, which also keeps the modulo below from dividing by
    // zero.
    const int n = juce::jlimit (1, 16, beatsPerBar);
    const float cell = available / (float) n;
    const float w = cell / 1.15f;
    const float h = 0.5f * w;
    const float r = juce::jmax (0.28f * h, 1.5f);
    const float top = y0 + (14.0f - h) * 0.5f;
    const float lw = juce::jmax (w - 2.4f, 0.0f);
    const float lh = juce::jmax (h - 1.8f, 0.0f);
    // % keeps the sign in C++, so n is added and the remainder taken again: with 4 beats, -1
    // becomes 3 and 5 becomes 1.
    const int lit = ((activeBeatIndex % n) + n) % n;

    std::vector<BeatLight> lights;
    lights.reserve ((size_t) n);
    for (int i = 0; i < n; ++i)
    {
        const float xs = x0 + (float) i * cell + (cell - w) / 2.0f;
        BeatLight light;
        light.bezel = { xs, top, w, h };
        // The lens is inset by 1.2 pixels at the sides and 0.9 above and below, leaving the bezel
        // as a rim; lw and lh are reduced by twice that.
        light.lens = { xs + 1.2f, top + 0.9f, lw, lh };
        light.radius = r;
        // With the transport stopped no light is lit, whatever the beat index says.
        light.lit = transportActive && i == lit;
        lights.push_back (light);
    }
    return lights;
}

// Builds each light in layers, so the order matters: bezel, lens, then for a lit one glow and
// outline, and last the highlight over all of them.
void drawBeatLights (juce::Graphics& g, const std::vector<BeatLight>& lights)
{
    const auto c = litBeatColour;
    const auto litTop = c.interpolatedWith (juce::Colours::white, 0.28f);
    const auto litBottom = c.interpolatedWith (juce::Colour (255, 168, 0), 0.22f);

    for (const auto& light : lights)
    {
        const auto& L = light.lens;
        const float r = light.radius;
        const float lw = L.getWidth(), lh = L.getHeight();

        g.setColour (juce::Colour (34, 38, 46));
        g.fillRoundedRectangle (light.bezel, r + 0.6f);

        const float lensRadius = juce::jmax (r - 0.6f, 1.0f);
        // Alpha from 0 to 255; a lit lens gets the stronger highlight of 105.
        int highlightAlpha = 72;
        if (! light.lit)
        {
            g.setGradientFill (juce::ColourGradient (juce::Colour (152, 160, 174), L.getCentreX(), L.getY(),
                                                     juce::Colour (86, 94, 108), L.getCentreX(), L.getBottom(), false));
            g.fillRoundedRectangle (L, lensRadius);
        }
        else
        {
            g.setGradientFill (juce::ColourGradient (litTop, L.getCentreX(), L.getY(), litBottom, L.getCentreX(), L.getBottom(), false));
            g.fillRoundedRectangle (L, lensRadius);

            const juce::Rectangle<float> glow (L.getX() + 0.12f * lw, L.getY() + 0.12f * lh,
                                               juce::jmax (0.76f * lw, 0.0f), juce::jmax (0.76f * lh, 0.0f));
            // A radial gradient from the centre of the glow, fading to nothing at its bottom right
            // corner.
            g.setGradientFill (juce::ColourGradient (c.withAlpha (0.82f), glow.getCentreX(), glow.getCentreY(),
                                                     c.withAlpha (0.0f), glow.getRight(), glow.getBottom(), true));
            g.fillRoundedRectangle (glow, juce::jmax (r - 1.0f, 1.0f));

            g.setColour (c.withAlpha (0.44f));
            g.drawRoundedRectangle (light.bezel.getX(), light.bezel.getY(), juce::jmax (light.bezel.getWidth() + 2.4f, 0.0f),
                                    juce::jmax (light.bezel.getHeight() + 1.8f, 0.0f), juce::jmax (r, 1.0f), 1.2f);
            highlightAlpha = 105;
        }

        const juce::Rectangle<float> hl (L.getX() + 0.08f * lw, L.getY(), juce::jmax (0.84f * lw, 0.0f), juce::jmax (0.45f * lh, 0.0f));
        // The cast to juce::uint8 selects the withAlpha that counts from 0 to 255 instead of the
        // float one from 0 to 1. The fade ends at the lower edge of the highlight, 45% down the
        // lens.
        g.setGradientFill (juce::ColourGradient (juce::Colours::white.withAlpha ((juce::uint8) highlightAlpha), L.getCentreX(), L.getY(),
                                                 juce::Colours::white.withAlpha ((juce::uint8) 0), L.getCentreX(), L.getY() + 0.45f * lh, false));
        g.fillRoundedRectangle (hl, juce::jmax (r - 1.2f, 0.8f));
    }
}

void drawRemoteWaveform (juce::Graphics& g, juce::Rectangle<int> bounds, const std::vector<float>& waveform,
                         juce::Colour textColour)
{
    if (bounds.getWidth() <= 0 || bounds.getHeight() <= 0)
        return;
    // The frame is drawn before the waveform is looked at, so an empty waveform still shows an
    // empty box.
    g.setColour (textColour.withAlpha (0.6f));
    g.drawRect (bounds, 1);
    const auto m = waveform.size();
    if (m == 0)
        return;

    // A level of 1 reaches 45% of the height from the middle line, leaving 5% free: 45 of 100
    // pixels.
    const float a = (float) bounds.getHeight() * 0.45f;
    const int cy = bounds.getY() + bounds.getHeight() / 2;
    const auto pointX = [&] (size_t i) {
        // Dividing by m - 1 puts the first level on the left edge and the last on the right: five
        // levels over 200 pixels lie at 0, 50, 100, 150 and 200. A single level would divide by
        // zero, so it goes to the left edge.
        return m > 1 ? (float) bounds.getX() + (float) bounds.getWidth() * (float) i / (float) (m - 1) : (float) bounds.getX();
    };
    // The levels are computed from received audio: a non-finite one would corrupt the whole path.
    const auto level = [] (float v) { return std::isfinite (v) ? v : 0.0f; };

    juce::Path path;
    // Subtracted because y grows downwards on screen, so positive levels point up.
    path.startNewSubPath (pointX (0), (float) cy - level (waveform[0]) * a);
    for (size_t i = 1; i < m; ++i)
        path.lineTo (pointX (i), (float) cy - level (waveform[i]) * a);
    g.setColour (textColour);
    g.strokePath (path, juce::PathStrokeType (1.2f));
}
} // namespace mainwindow
