#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstdint>
#include <vector>

// The LED demo: a short show on the pads of the open LED outputs. 128 frames of 70 ms; outputs named like an
// "apc mini" (8 x 8 three-colour grid, channel 1) show the configured text scrolling from right to left, every
// other output a colour cycle over an 8 x 5 RGB grid on channel 7, preceded by one system-exclusive message.
// Message thread only: the LED timer advances it, the flush renders the text frame.
class OstinaroDemo
{
public:
    static constexpr int numFrames = 128;
    static constexpr double frameSeconds = 0.07;
    static constexpr int rgbPads = 40;                 // channel 7 notes 0..39
    static constexpr int buttonsFirst = 64, buttonsLast = 111; // channel 1, lit during the colour cycle
    static constexpr int textPads = 64;                // channel 1 notes 0..63

    // The configured text and the character drawn in the accent colour.
    static constexpr const char* text = "QUILLMERE STUDIO";
    static constexpr char accentCharacter = 'Q';

    // One glyph: seven rows from the top, bit 4 the leftmost of five columns. Blank for unknown characters.
    static std::array<uint8_t, 7> getCharRows (char c);
    // Appends one character's columns (bit r = row r from the bottom): an empty column, the five glyph
    // columns, and one more empty column unless c is '.'. The accent character goes to `accent`.
    static void appendCharColumns (char c, std::vector<uint8_t>& main, std::vector<uint8_t>& accent);
    // 8 empty columns, every UTF-8 byte of the text, 8 empty columns.
    static void buildTextColumns (const juce::String& text, std::vector<uint8_t>& main, std::vector<uint8_t>& accent);

    // Turns the text into the columns the 8 x 8 outputs scroll (done once, by the processor's constructor).
    void setText (const juce::String& newText) { buildTextColumns (newText, mainColumns, accentColumns); }

    // Starts (or restarts) the show from frame 0; the SysEx goes out again.
    void trigger();
    bool isRunning() const noexcept { return running; }
    int getFrame() const noexcept { return frame; }
    // A new sample rate takes effect at the next frame.
    void resetFrameLength() noexcept { samplesPerFrame = 0; }

    // Advances by n samples at the given rate, rendering every frame that falls due into the buffer; after the
    // last frame switches off every pad it used and stops.
    void update (juce::MidiBuffer& buffer, int n, double sampleRate);
    // The colour cycle of the current frame (only the pads that changed).
    void renderFrame (juce::MidiBuffer& buffer);
    // The text frame for the 8 x 8 outputs (only the pads that changed; all off once the text ran out).
    void renderFrameText (juce::MidiBuffer& buffer);

private:
    bool running = false;
    int frame = 0;
    int frameCount = 0;
    int samplesPerFrame = 0;
    int countdown = 0;
    bool sysexSent = false;
    bool textCleared = false;
    std::array<int, 128> colourCache {};
    std::array<int, 128> textCache {};
    std::vector<uint8_t> mainColumns, accentColumns;
};
