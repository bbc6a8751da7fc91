// The LED demo: glyphs, text columns, the colour cycle and the scrolling text.
#include "midi/OstinaroDemo.h"

#include "engine/OstinaroProcessor.h"

#include <cmath>
#include <cstring>

namespace
{
// Draws a scrolling text and a colour cycle on LED pads, as note-ons whose velocity is the pad's
// value. Glyph rows go through appendCharColumns into two column lists of equal length, one per
// colour, which renderFrameText reads through a window that moves one column per frame. After
// trigger, update counts samples, renders the cycle and moves the frame on; renderFrameText draws
// the current frame without advancing it. Two caches hold the values last sent, so a render sends
// changes.
struct Glyph
{
    char key;
    const char* rows[7]; // top to bottom, left column first; '1' lights the pad
};

// The characters of the configured text, and the full stop.
constexpr Glyph glyphs[] = {
    { 'Q', { "01110", "10001", "10001", "10001", "10101", "10010", "01101" } },
    { 'U', { "10001", "10001", "10001", "10001", "10001", "10001", "01110" } },
    { 'I', { "01110", "00100", "00100", "00100", "00100", "00100", "01110" } },
    { 'L', { "10000", "10000", "10000", "10000", "10000", "10000", "11111" } },
    { 'M', { "10001", "11011", "10101", "10101", "10001", "10001", "10001" } },
    { 'E', { "11111", "10000", "10000", "11110", "10000", "10000", "11111" } },
    { 'R', { "11110", "10001", "10001", "11110", "10100", "10010", "10001" } },
    { 'S', { "01111", "10000", "10000", "01110", "00001", "00001", "11110" } },
    { 'T', { "11111", "00100", "00100", "00100", "00100", "00100", "00100" } },
    { 'D', { "11100", "10010", "10001", "10001", "10001", "10010", "11100" } },
    { 'O', { "01110", "10001", "10001", "10001", "10001", "10001", "01110" } },
    { '.', { "00000", "00000", "00000", "00000", "00000", "01100", "01100" } },
};

// The SysEx that the colour cycle sends once (without F0 and F7).
constexpr uint8_t colourCycleSysEx[] = { 0x47, 0x7F, 0x4E, 0x60, 0x00, 0x04, 0x00, 0x00, 0x01, 0x00 };

void noteOn (juce::MidiBuffer& buffer, int channel, int note, int velocity)
{
    buffer.addEvent (juce::MidiMessage::noteOn (channel, note, (juce::uint8) juce::jlimit (0, 127, velocity)), 0);
}
} // namespace

std::array<uint8_t, 7> OstinaroDemo::getCharRows (char c)
{
    // Both cases of a letter draw the same glyph.
    const char key = (c >= 'a' && c <= 'z') ? (char) (c - 'a' + 'A') : c;
    std::array<uint8_t, 7> rows {};
    for (const auto& g : glyphs)
    {
        if (g.key != key)
            continue;
        // Column 0 becomes bit 4: the row "01110" gives 8 + 4 + 2 = 14. An unknown character never
        // gets here and keeps seven zero rows.
        for (size_t r = 0; r < rows.size(); ++r)
            for (int col = 0; col < 5; ++col)
                if (g.rows[r][col] == '1')
                    rows[r] = (uint8_t) (rows[r] | (1u << (4 - col)));
        break;
    }
    return rows;
}

void OstinaroDemo::appendCharColumns (char c, std::vector<uint8_t>& main, std::vector<uint8_t>& accent)
{
    const auto rows = getCharRows (c);
    uint8_t columns[6] = {};
    // Turns the rows on their side: row 0, the top, becomes bit 6 and row 6 bit 0, while index 0
    // stays empty. The full stop gives the columns 0, 0, 3, 3, 0, 0.
    for (int col = 0; col < 5; ++col)
        for (int g = 0; g < 7; ++g)
            if ((rows[(size_t) g] >> (4 - col)) & 1u)
                columns[col + 1] = (uint8_t) (columns[col + 1] | (1u << (6 - g)));

    auto& lit = c == accentCharacter ? accent : main;
    auto& dark = c == accentCharacter ? main : accent;
    lit.insert (lit.end(), std::begin (columns), std::end (columns));
    // Both lists must grow by the same amount, because renderFrameText checks an index against
    // mainColumns and uses it on accentColumns too.
    dark.insert (dark.end(), 6, 0);
    if (c != '.')
    {
        main.push_back (0);
        accent.push_back (0);
    }
}

void OstinaroDemo::buildTextColumns (const juce::String& text, std::vector<uint8_t>& main, std::vector<uint8_t>& accent)
{
    // The empty columns let the text enter a dark grid. Sixteen characters without a full stop
    // give 8 + 16 * 7 + 8 = 128 columns.
    main.assign (8, 0);
    accent.assign (8, 0);
    const auto utf8 = text.toRawUTF8();
    for (size_t i = 0, n = std::strlen (utf8); i < n; ++i)
        appendCharColumns (utf8[i], main, accent);
    main.insert (main.end(), 8, 0);
    accent.insert (accent.end(), 8, 0);
}

void OstinaroDemo::trigger()
{
    frame = 0;
    frameCount = numFrames;
    running = true;
    samplesPerFrame = 0;
    countdown = 0;
    // No pad value is -1, so the first render sends every pad it covers.
    colourCache.fill (-1);
    textCache.fill (-1);
    sysexSent = false;
    textCleared = false;
}

void OstinaroDemo::update (juce::MidiBuffer& buffer, int n, double sampleRate)
{
    if (! running)
        return;
    // At 44100 Hz a frame is 44100 * 0.07 = 3087 samples. The minimum of 1 keeps 0 free as the
    // mark for a length not yet worked out.
    if (samplesPerFrame == 0)
        samplesPerFrame = juce::jmax (1, (int) std::lround (sampleRate * frameSeconds));
    const int before = countdown;
    countdown -= n;
    if (before > n)
        return;

    // A long tick renders every frame that fell due, so the show keeps its length.
    for (;;)
    {
        renderFrame (buffer);
        if (++frame >= frameCount)
            break;
        // Adding to the countdown carries the overshoot on: with 1000 left and n = 1500 it stands
        // at -500, then at 3087 - 500 = 2587.
        countdown += samplesPerFrame;
        if (countdown > 0)
            return;
    }

    // The offs ignore the caches and cover the text pads too: once running is false,
    // flushLedOutput sends this buffer to the text outputs as well.
    running = false;
    for (int note = 0; note < rgbPads; ++note)
    {
        noteOn (buffer, 7, note, 0);
        colourCache[(size_t) note] = -1;
    }
    for (int note = buttonsFirst; note <= buttonsLast; ++note)
    {
        noteOn (buffer, 1, note, 0);
        colourCache[(size_t) note] = -1;
    }
    for (int note = 0; note < textPads; ++note)
    {
        noteOn (buffer, 1, note, 0);
        textCache[(size_t) note] = -1;
    }
    frame = 0;
}

void OstinaroDemo::renderFrame (juce::MidiBuffer& buffer)
{
    if (! sysexSent)
    {
        buffer.addEvent (juce::MidiMessage::createSysExMessage (colourCycleSysEx, (int) sizeof (colourCycleSysEx)), 0);
        sysexSent = true;
    }
    const int f = juce::jlimit (0, juce::jmax (0, frameCount - 1), frame);
    for (int p = 0; p < rgbPads; ++p)
    {
        // Pads on one diagonal share a value that wraps at 128: pad 10 is row 1, column 2, so
        // frame 126 gives 129 % 128 = 1.
        const int value = (p / 8 + p % 8 + f) % 128;
        if (colourCache[(size_t) p] != value)
        {
            colourCache[(size_t) p] = value;
            noteOn (buffer, 7, p, value);
        }
    }
    for (int note = buttonsFirst; note <= buttonsLast; ++note)
    {
        if (colourCache[(size_t) note] != 127)
        {
            colourCache[(size_t) note] = 127;
            noteOn (buffer, 1, note, 127);
        }
    }
}

void OstinaroDemo::renderFrameText (juce::MidiBuffer& buffer)
{
    if (mainColumns.empty() || accentColumns.empty())
        return;
    const int length = (int) mainColumns.size();
    // The first frame whose eight-column window would pass the end: 128 columns give 121, as frame
    // 120 shows columns 120..127. A list shorter than eight gives 0, so no text is drawn.
    const int end = length >= 8 ? length - 7 : 0;
    if (frame >= end)
    {
        if (! textCleared)
        {
            for (int note = 0; note < textPads; ++note)
            {
                if (textCache[(size_t) note] != 0)
                {
                    textCache[(size_t) note] = 0;
                    noteOn (buffer, 1, note, 0);
                }
            }
            textCleared = true;
        }
        return;
    }

    const int f = juce::jlimit (0, juce::jmax (0, frameCount - 1), frame);
    for (int r = 0; r < 8; ++r)
    {
        for (int c = 0; c < 8; ++c)
        {
            const auto column = (size_t) (f + c);
            const bool inText = column < mainColumns.size();
            int value = 0;
            if (inText && ((accentColumns[column] >> r) & 1u))
                value = 3;
            else if (inText && ((mainColumns[column] >> r) & 1u))
                value = 1;
            const int note = 8 * r + c;
            if (textCache[(size_t) note] != value)
            {
                textCache[(size_t) note] = value;
                noteOn (buffer, 1, note, value);
            }
        }
    }
}

//==================================================================================================
void OstinaroProcessor::triggerDemoAnimation()
{
    // updateMidiLeds returns early during the show, so the count stays at 8 until it ends; the
    // next eight flushes that reach the bindings then redraw them in full.
    leds.demoHold = 8;
    ledRefreshRequested = true;
    leds.demo.trigger();
}
