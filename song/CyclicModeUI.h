#pragma once

#include "song/CyclicSongView.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <set>
#include <vector>

class OstinaroProcessor;

// The panel of the "Cyclic Mode" window: chart, chunk size and player order of song mode above a scrolling
// song view. It changes the song model only through the processor's song accessors, which tell the other
// players. Message thread only.
class CyclicContent final : public juce::Component, private juce::Timer
{
public:
    static constexpr int refreshHz = 12;
    static constexpr double scrollSmoothing = 0.2;

    CyclicContent (OstinaroProcessor& processor, juce::Colour backgroundColour, juce::Colour textColour);
    ~CyclicContent() override;

    void refresh();
    void updateSongView();
    void showOrderWindow();
    juce::Colour getPlayerColour (uint32_t senderId, int position) const;

    // The order after a change of the players: the known order's ids that still play, then the newcomers in
    // ascending id order (every player computes the same order from the same players).
    static std::vector<uint32_t> mergeOrder (const std::vector<uint32_t>& order, const std::vector<CyclicParticipant>& participants);
    // The info line, e.g. "Custom (16 bars, 4 sections, 120 BPM, 4/4)": from the chart in force when the list
    // has it, else "Custom" with the model's and the transport's live values. "/4)" is fixed text.
    static juce::String describeChart (const CyclicPresetSummary* chart, int songBars, int sectionBars, double bpm, int beatsPerBar);
    // Where the playhead-following scroll heads: the local player's track (order position, -1 for none) at its
    // bar, half a viewport above; clamped to 0..songHeight - viewHeight. Any offset a peer sends is taken.
    static double playheadScrollTarget (double songPosition, int songBars, int offset, int position, int orderCount, int viewHeight,
                                        int songHeight);

    void paint (juce::Graphics& g) override { g.fillAll (backgroundColour); }
    void resized() override;

    // For the window's owner and tests.
    CyclicSongView& getSongView() noexcept { return songView; }
    juce::Viewport& getViewport() noexcept { return viewport; }
    juce::DialogWindow* getOrderWindow() const noexcept { return orderWindow.get(); }
    const std::vector<uint32_t>& getOrder() const noexcept { return order; }

private:
    void timerCallback() override;
    void refreshPlayers();
    void mergeAndSendOrder();
    void assignMissingColours();
    void followPlayhead();

    OstinaroProcessor& processor;
    juce::Colour backgroundColour, textColour;
    double songPosition = 0.0;

    juce::Label titleLabel { "titleLabel", "Cyclic Mode" };
    juce::Label presetLabel { "presetLabel", "Preset" };
    juce::ComboBox presetCombo { "presetCombo" };
    juce::Label infoLabel { "infoLabel" };
    juce::Label chunkLabel { "chunkLabel", "Chunk size" };
    juce::ComboBox chunkCombo { "chunkCombo" };
    juce::TextButton orderButton { "Player Order..." };
    juce::ToggleButton waveToggle { "Wave" };
    juce::ToggleButton normToggle { "Norm" };
    std::unique_ptr<juce::DialogWindow> orderWindow;
    juce::Viewport viewport;
    CyclicSongView songView;

    std::vector<CyclicPresetSummary> presetSummaries;
    uint64_t presetsRevision = ~(uint64_t) 0; // of the chart list presetSummaries was read from
    // What chords and barLabels were last taken from: copying a long chart's cells on every refresh is costly.
    const CyclicPresetSummary* chordsChart = nullptr;
    int chordsSongBars = 0;
    std::vector<juce::String> presetIds;
    std::vector<CyclicParticipant> participants;
    std::vector<uint32_t> order;
    std::vector<int> slotOffsets;
    int songBars = 16;
    std::vector<juce::String> chords;
    std::vector<juce::String> barLabels;
    double smoothScrollY = 0.0;
    bool smoothScrollPrimed = false;

    // What this player last sent of the order: while players' lists of each other disagree, sending again
    // for the same players and the same order would bounce the order between them.
    std::set<uint32_t> lastSentPlayers;
    std::vector<uint32_t> lastSentOrder;
    bool orderSent = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (CyclicContent)
};

// The "Cyclic Mode" window; closing hides it, the editor keeps it.
class CyclicWindow final : public juce::DialogWindow
{
public:
    CyclicWindow (OstinaroProcessor& processor, juce::Colour backgroundColour, juce::Colour textColour);
    ~CyclicWindow() override;

    void closeButtonPressed() override { setVisible (false); }
    bool escapeKeyPressed() override
    {
        setVisible (false);
        return true;
    }
    void refresh() { content.refresh(); }
    CyclicContent& getContent() noexcept { return content; }

    // Content size from the main display's user area: (W - 80) x (H - 120), W in 800..1280, H in 640..840.
    static juce::Point<int> contentSizeFor (juce::Rectangle<int> userArea);

private:
    CyclicContent content;
};
