#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <vector>

// Drawing of the main window's read-outs: glowing seven-segment digits, the beat lights and the remote
// waveform. The geometry functions are separate from the drawing so that it can be checked on its own.
namespace mainwindow
{
// One lit segment (or the dot) of a seven-segment text, in drawing order.
struct Segment
{
    int characterIndex = 0;
    char name = 'a'; // a top, b upper right, c lower right, d bottom, e lower left, f upper left, g middle, '.' dot
    juce::Rectangle<float> bounds;
};

// The cell each character of the text takes (digits, "-" and unknown characters a full unit, "." 0.45).
std::vector<juce::Rectangle<float>> sevenSegmentCells (const juce::String& text, juce::Rectangle<float> area);

// The lit segments of the text laid into area, filling its width from the left edge.
std::vector<Segment> sevenSegmentLayout (const juce::String& text, juce::Rectangle<float> area);

// The segments of one character, as letters a..g ("" for characters without segments).
const char* segmentsForCharacter (juce::juce_wchar c) noexcept;

void drawNeonSeg (juce::Graphics& g, juce::Rectangle<float> segment, juce::Colour colour);
void drawSevenSegmentText (juce::Graphics& g, const juce::String& text, juce::Rectangle<float> area, juce::Colour colour);

// The row of beat lights under the digits.
struct BeatLight
{
    juce::Rectangle<float> bezel;
    juce::Rectangle<float> lens;
    float radius = 1.5f;
    bool lit = false;
};

inline const juce::Colour litBeatColour { 216, 255, 0 };

std::vector<BeatLight> beatLightLayout (juce::Rectangle<int> localBounds, juce::Rectangle<int> beatDigitsBounds,
                                        int beatsPerBar, int activeBeatIndex, bool transportActive);
void drawBeatLights (juce::Graphics& g, const std::vector<BeatLight>& lights);

void drawRemoteWaveform (juce::Graphics& g, juce::Rectangle<int> bounds, const std::vector<float>& waveform,
                         juce::Colour textColour);
} // namespace mainwindow
