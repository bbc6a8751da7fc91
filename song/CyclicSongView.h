#pragma once

#include "song/OstinaroCyclic.h"
#include "song/SongModeState.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <unordered_map>
#include <vector>

namespace quillmere::ui
{
// Colours of the players who have none of their own, by order position (mod 15).
inline constexpr std::array<uint32_t, 15> kNeonPalette {
    0xFFFF1900, 0xFFFF8800, 0xFFFFCC00, 0xFFFFFA00, 0xFFD8FF00, 0xFFB6FF00, 0xFF00FF2E, 0xFF00FFA5,
    0xFF00FFE1, 0xFF00DDFF, 0xFF057DFF, 0xFF9800FF, 0xFFD400FF, 0xFFFF00E4, 0xFFFF008C,
};

inline juce::Colour neonColour (int position)
{
    const int n = (int) kNeonPalette.size();
    return juce::Colour (kNeonPalette[(size_t) (((position % n) + n) % n)]);
}
} // namespace quillmere::ui

// What the song view draws, handed over whole by the cyclic mode panel.
struct CyclicSongState
{
    int songBars = 16;   // chunk and playhead positions wrap here
    int viewBars = 16;   // bars drawn; may exceed songBars
    int sectionBars = 4; // slot step of order positions without an offset
    int chunkBars = 1;
    double songPosition = 0.0; // bars from the song start, fractional
    std::vector<juce::String> chords;
    std::vector<juce::String> barLabels;
    std::vector<CyclicParticipant> participants;
    std::vector<juce::Colour> colours;
    std::vector<uint32_t> order;
    std::vector<int> slotOffsets;
    std::unordered_map<uint32_t, CyclicChunkState> chunkStates;
};

// Where everything of the song view goes, worked out from the state and the view size alone, so the
// drawing can be checked by numbers. A row holds up to 8 bars; every order position has an 18-pixel track.
struct CyclicSongLayout
{
    static constexpr int margin = 8, barsPerRow = 8, trackHeight = 18, rowExtra = 78, frameExtra = 66;
    static constexpr int trackTop = 60, blockHeight = 14, playheadDiameter = 20;
    static constexpr float waveformHalfHeight = 4.5f; // of the loudest possible peak (1), above and below the centre

    struct Row
    {
        float y = 0;
        int bars = 0;
        float barWidth = 0;
    };
    struct Block // one arrived chunk (or the part of it that fits a row)
    {
        int position = 0; // order position
        uint32_t chunk = 0;
        int row = 0;
        juce::Rectangle<float> bounds;
        float fromFraction = 0, toFraction = 1; // the part of the chunk's waveform shown
    };
    struct Progress
    {
        int position = 0, row = 0;
        juce::Rectangle<float> bounds;
    };
    struct Playhead
    {
        int position = 0, row = 0;
        juce::Point<float> centre;
        juce::Rectangle<int> nameBox;
        juce::String name;
    };

    struct ChordCell // one chord and the room it is drawn in: its own cell and the empty ones after it
    {
        juce::String text;
        int span = 1; // cells
        juce::Rectangle<int> box;
        float room = 1; // width the chord font must fit
    };

    bool drawable = false; // false when the view is too small for its margins
    float width = 0;       // drawing width (view width - 16)
    int rowHeight = 0, frameHeight = 0, chordCellsPerBar = 1;
    std::vector<Row> rows;
    std::vector<Block> blocks;
    std::vector<Progress> progress;
    std::vector<Playhead> playheads;

    static int preferredHeight (int orderCount, int viewBars);
    static CyclicSongLayout compute (const CyclicSongState& state, int viewWidth, int viewHeight);
    // The chords of one row (worked out per row: a long chart has thousands of cells and a paint needs few).
    std::vector<ChordCell> chordCellsOfRow (const CyclicSongState& state, int row) const;
    // The vertical lines of a chunk's waveform in its block, the part from..to (fractions) of its peaks.
    static std::vector<juce::Line<float>> waveformLines (const std::vector<float>& peaks, float from, float to,
                                                         juce::Rectangle<float> block, bool normalise);
};

// The song of song mode as rows of bars: grid, section labels and chords of the chart, and per player a
// track with the chunks that arrived, the progress through the chunk being recorded and the playhead.
// Passive: it draws what setState gives it.
class CyclicSongView final : public juce::Component
{
public:
    CyclicSongView();

    void setState (int songBars, int viewBars, int sectionBars, int chunkBars, std::vector<juce::String> chords,
                   std::vector<juce::String> barLabels, std::vector<CyclicParticipant> participants,
                   std::vector<juce::Colour> colours, std::vector<uint32_t> order, std::vector<int> slotOffsets,
                   std::vector<CyclicChunkState> chunkStates, double songPosition);
    void setColours (juce::Colour background, juce::Colour text);
    void setWaveformOptions (bool show, bool normalise);

    int getPreferredHeight (int width) const;
    const CyclicSongState& getState() const noexcept { return state; }
    float getChordFontHeight(); // cached until the chords, the bar count or the width change

    void paint (juce::Graphics& g) override;
    void resized() override { chordFontHeight = -1.0f; }
    // How often the view has painted; idle means no paints (the panel hands over its state many times a second).
    uint64_t getPaintCount() const noexcept { return paintCount; }

private:
    void paintWaveform (juce::Graphics& g, const CyclicSongLayout::Block& block, juce::Colour colour) const;

    CyclicSongState state;
    juce::Colour backgroundColour { 18, 18, 18 };
    juce::Colour textColour { juce::Colours::white };
    bool showWaveforms = true, normaliseWaveforms = false;
    float chordFontHeight = -1.0f;
    uint64_t paintCount = 0;
};
