// The cyclic mode window, its panel and the player order window.
#include "song/CyclicModeUI.h"

#include "engine/OstinaroProcessor.h"

#include <algorithm>
#include <cmath>
#include <functional>

namespace
{
// C++ % keeps the sign of the dividend, so the modulus is added and the result reduced again: -1
// with modulus 16 gives -1, then 15; 17 gives 1, then 17, then 1. The modulus must be positive, so
// callers pass at least 1. The 64-bit parameter lets them add two ints without overflow.
int wrapNonNegative (int64_t value, int modulus) { return (int) (((value % modulus) + modulus) % modulus); }

juce::Colour colourFromMap (const std::unordered_map<uint32_t, uint32_t>& map, uint32_t senderId, int position)
{
    // A stored 0 counts as no colour, just like a missing entry. The fallback depends on the
    // position, so such a player changes colour when moved in the order.
    if (auto it = map.find (senderId); it != map.end() && it->second != 0)
        return juce::Colour (it->second);
    return quillmere::ui::neonColour (position);
}

// Compares a chart's id, name, tempo and bar layout only. Chords, bar labels and displayed length
// are left out, so a change in those alone does not rebuild the combo box.
bool sameSummary (const CyclicPresetSummary& a, const CyclicPresetSummary& b)
{
    return a.id == b.id && a.name == b.name && a.bpm == b.bpm && a.beatsPerBar == b.beatsPerBar && a.bars == b.bars
           && a.sectionBars == b.sectionBars;
}

//==================================================================================================
// The list of the player order window: one row per order position with the player's colour and bar, and
// buttons that move a position or its slot offset. Order and offsets live in the panel, which outlives it.
class OrderPopupContent final : public juce::Component, public juce::ListBoxModel, private juce::Timer
{
public:
    // The lists and the song position are held by reference, not copied, so whoever creates this
    // component must keep them alive longer. The changed callback runs after each edit that was
    // carried out.
    OrderPopupContent (OstinaroProcessor& p, juce::Colour background, juce::Colour text, const std::vector<CyclicParticipant>& participantsRef,
                       std::vector<uint32_t>& orderRef, std::vector<int>& offsetsRef, const double& positionRef, std::function<void()> changed)
        : processor (p), backgroundColour (background), textColour (text), participants (participantsRef), order (orderRef),
          slotOffsets (offsetsRef), songPosition (positionRef), onChange (std::move (changed))
    {
        setOpaque (true);
        titleLabel.setColour (juce::Label::textColourId, textColour);
        for (auto* c : std::initializer_list<juce::Component*> { &titleLabel, &upButton, &downButton, &barDownButton, &barUpButton, &listBox })
            addAndMakeVisible (c);
        upButton.setComponentID ("upButton");
        downButton.setComponentID ("downButton");
        barDownButton.setComponentID ("barDownButton");
        barUpButton.setComponentID ("barUpButton");
        listBox.setComponentID ("orderList");
        listBox.setModel (this);
        listBox.setRowHeight (24);
        listBox.setMultipleSelectionEnabled (false);
        upButton.onClick = [this] { move (-1); };
        downButton.onClick = [this] { move (1); };
        barDownButton.onClick = [this] { shiftOffset (-1); };
        barUpButton.onClick = [this] { shiftOffset (1); };
        listBox.updateContent();
        startTimerHz (4);
        setSize (420, 320);
    }

    int getNumRows() override { return (int) order.size(); }

    // "Ann (you)  [bar 3]": the player, and the bar the player is at (the offset + 1 while stopped).
    juce::String getNameForRow (int row) override
    {
        // A ListBox may ask about rows past the end of the list, and the order may have shrunk
        // since the last updateContent, so the row is checked on each call.
        if (row < 0 || row >= (int) order.size())
            return {};
        const auto id = order[(size_t) row];
        // An id with no matching participant is shown by its number, for example "#7".
        juce::String text = "#" + juce::String (id);
        for (const auto& who : participants)
            if (who.id == id)
            {
                text = who.name + (who.isLocal ? " (you)" : "");
                break;
            }
        // The offsets may be fewer than the order's positions; a position without one counts as 0.
        const int offset = row < (int) slotOffsets.size() ? slotOffsets[(size_t) row] : 0;
        const int sb = std::max (processor.getCyclic().getSongBars(), 1);
        // With offset 3, song position 14.5 and 16 bars, 17.5 wraps to 1.5, which is shown as bar
        // 2. fmod keeps the sign, so a negative offset needs the correction that follows.
        auto m = std::fmod ((double) offset + songPosition, (double) sb);
        if (m < 0)
            m += sb;
        text << "  [bar " << ((int) std::floor (m) + 1) << "]";
        return text;
    }

    void paintListBoxItem (int row, juce::Graphics& g, int width, int height, bool selected) override
    {
        g.fillAll (selected ? backgroundColour.brighter (0.08f) : backgroundColour);
        if (row < 0 || row >= (int) order.size())
            return;
        const auto id = order[(size_t) row];
        const auto text = getNameForRow (row);
        // The row doubles as the order position, so an uncoloured player gets the same fallback
        // colour here as in the song view.
        g.setColour (colourFromMap (processor.getCyclicColourMap(), id, row));
        g.fillEllipse (6.0f, (float) (height - 10) / 2.0f, 10.0f, 10.0f);
        g.setColour (textColour);
        g.drawText (text, 22, 0, width - 24, height, juce::Justification::centredLeft, true);
    }

    void paint (juce::Graphics& g) override { g.fillAll (backgroundColour); }

    void resized() override
    {
        auto area = getLocalBounds().reduced (10);
        titleLabel.setBounds (area.removeFromTop (22));
        area.removeFromTop (6);
        auto buttons = area.removeFromTop (24);
        upButton.setBounds (buttons.removeFromLeft (60));
        buttons.removeFromLeft (6);
        downButton.setBounds (buttons.removeFromLeft (60));
        buttons.removeFromLeft (10);
        barDownButton.setBounds (buttons.removeFromLeft (70));
        buttons.removeFromLeft (6);
        barUpButton.setBounds (buttons.removeFromLeft (70));
        area.removeFromTop (8);
        listBox.setBounds (area);
    }

private:
    void timerCallback() override
    {
        // Follows order changes made elsewhere and shows the moving bar numbers (when it can be seen).
        if (! isShowing())
            return;
        // The selection is put back by row number, not by player: when the order changes
        // elsewhere, the same position stays selected, whoever now holds it. A row that no longer
        // exists is not selected again.
        const int selected = listBox.getSelectedRow();
        listBox.updateContent();
        if (selected >= 0 && selected < (int) order.size())
            listBox.selectRow (selected, false, false);
        listBox.repaint();
    }

    // Swaps the selected player with the neighbour above or below: with order 7, 9 and row 1
    // selected, a step of -1 gives 9, 7. Only the ids trade places. Offsets belong to positions,
    // so a moved player takes on the offset of the new position.
    void move (int step)
    {
        const int r = listBox.getSelectedRow(), to = r + step;
        // Covers no selection (row -1) as well as a step beyond the first or last row; nothing is
        // sent in those cases.
        if (r < 0 || to < 0 || r >= (int) order.size() || to >= (int) order.size())
            return;
        std::swap (order[(size_t) r], order[(size_t) to]);
        processor.setCyclicOrder (order);
        listBox.updateContent();
        // The selection travels with the player, so repeated clicks keep moving the same one.
        listBox.selectRow (to);
        onChange();
    }

    void shiftOffset (int step)
    {
        const int r = listBox.getSelectedRow();
        // Checked against the offsets rather than the order, because a position may have no offset
        // entry yet.
        if (r < 0 || r >= (int) slotOffsets.size())
            return;
        // Offsets from a peer may be out of range; the result always lies in 0..sb-1.
        const int sb = std::max (processor.getCyclic().getSongBars(), 1);
        // In a 16-bar song a step of -1 from 0 gives 15, and a step of 1 from 15 gives 0. Widening
        // before the addition keeps an extreme offset from overflowing.
        const int offset = wrapNonNegative ((int64_t) slotOffsets[(size_t) r] + step, sb);
        // The panel's own list is changed at once, so the next click and the redraw start from the
        // new value without waiting for a refresh.
        slotOffsets[(size_t) r] = offset;
        processor.setCyclicSlotOffset (r, offset);
        listBox.repaint();
        onChange();
    }

    OstinaroProcessor& processor;
    juce::Colour backgroundColour, textColour;
    // These four refer to members of the panel that are reassigned in place on refresh, so the
    // popup sees new values without being told.
    const std::vector<CyclicParticipant>& participants;
    std::vector<uint32_t>& order;
    std::vector<int>& slotOffsets;
    const double& songPosition;
    std::function<void()> onChange;

    juce::Label titleLabel { "titleLabel", "Player Order" };
    juce::ListBox listBox;
    juce::TextButton upButton { "Up" }, downButton { "Down" }, barDownButton { "- Bar" }, barUpButton { "+ Bar" };
};

class OrderFloatingWindow final : public juce::DialogWindow
{
public:
    OrderFloatingWindow (OrderPopupContent* content, juce::Colour background, juce::Component& anchor)
        : juce::DialogWindow ("Player Order", background, true, true, 1.0f)
    {
        setUsingNativeTitleBar (true);
        setResizable (true, true);
        // The window takes ownership of the content and deletes it. Passing true fits the window
        // to the content, which is why the content sets its own size in its constructor;
        // centreAroundComponent below then gives the window its final 460 by 380.
        setContentOwned (content, true);
        setAlwaysOnTop (true);
        centreAroundComponent (&anchor, 460, 380);
        setVisible (true);
    }

    // Closing only hides the window. The panel still owns it and shows the same one again, and the
    // list's timer does no work while it is hidden.
    void closeButtonPressed() override { setVisible (false); }
    bool escapeKeyPressed() override
    {
        setVisible (false);
        return true;
    }
};
} // namespace

//==================================================================================================
CyclicContent::CyclicContent (OstinaroProcessor& p, juce::Colour background, juce::Colour text)
    : processor (p), backgroundColour (background), textColour (text)
{
    setOpaque (true);
    for (auto* label : { &titleLabel, &presetLabel, &infoLabel, &chunkLabel })
        label->setColour (juce::Label::textColourId, textColour);
    // The item ids are the bar counts themselves: the change handler passes the id on as the chunk
    // size, and updateSongView selects the item by the model's chunk size.
    chunkCombo.addItem ("1 bar", 1);
    chunkCombo.addItem ("2 bars", 2);
    chunkCombo.addItem ("4 bars", 4);
    waveToggle.setToggleState (true, juce::dontSendNotification);
    normToggle.setToggleState (false, juce::dontSendNotification);
    orderButton.setComponentID ("orderButton");
    waveToggle.setComponentID ("waveToggle");
    normToggle.setComponentID ("normToggle");

    presetCombo.onChange = [this] {
        const int id = presetCombo.getSelectedId();
        // Combo ids start at 1 because JUCE reserves 0 for no selection, so id 1 stands for
        // presetIds[0].
        if (id >= 1 && id <= (int) presetIds.size())
            processor.setCyclicPresetById (presetIds[(size_t) id - 1], true);
    };
    chunkCombo.onChange = [this] {
        if (const int id = chunkCombo.getSelectedId(); id >= 1)
            processor.setCyclicChunkBars (id);
    };
    orderButton.onClick = [this] { showOrderWindow(); };
    waveToggle.onClick = [this] { updateSongView(); };
    normToggle.onClick = [this] { updateSongView(); };

    for (auto* c : std::initializer_list<juce::Component*> { &titleLabel, &presetLabel, &presetCombo, &infoLabel, &chunkLabel, &chunkCombo,
                                                             &orderButton, &waveToggle, &normToggle, &viewport })
        addAndMakeVisible (c);

    songView.setColours (backgroundColour, textColour);
    songView.setWaveformOptions (waveToggle.getToggleState(), normToggle.getToggleState());
    // The false means the viewport does not delete the view, which is a member of this panel.
    viewport.setViewedComponent (&songView, false);
    viewport.setScrollBarsShown (true, false);

    // Filled once before the timer starts, so the panel has its content before the first tick.
    refresh();
    startTimerHz (refreshHz);
}

// Members are destroyed in reverse order of declaration, so the player lists would go before
// orderWindow while its content still referred to them. The song view would likewise go before the
// viewport showing it. Both links are therefore cut here by hand.
CyclicContent::~CyclicContent()
{
    stopTimer();
    // The order window refers to this panel's lists.
    orderWindow.reset();
    viewport.setViewedComponent (nullptr, false);
}

// With known order 5, 3, 5, 8 and players 8, 3, 2, 1, the absent 5 is dropped, 3 and 8 keep their
// order, and the newcomers 2 and 1 are sorted, giving 3, 8, 1, 2. Duplicate ids in either list are
// taken once.
std::vector<uint32_t> CyclicContent::mergeOrder (const std::vector<uint32_t>& known, const std::vector<CyclicParticipant>& players)
{
    auto plays = [&players] (uint32_t id) {
        return std::any_of (players.begin(), players.end(), [id] (const auto& p) { return p.id == id; });
    };
    std::vector<uint32_t> merged;
    for (auto id : known)
        if (plays (id) && std::find (merged.begin(), merged.end(), id) == merged.end())
            merged.push_back (id);
    std::vector<uint32_t> newcomers;
    for (const auto& p : players)
        if (std::find (merged.begin(), merged.end(), p.id) == merged.end() && std::find (newcomers.begin(), newcomers.end(), p.id) == newcomers.end())
            newcomers.push_back (p.id);
    std::sort (newcomers.begin(), newcomers.end());
    merged.insert (merged.end(), newcomers.begin(), newcomers.end());
    return merged;
}

juce::String CyclicContent::describeChart (const CyclicPresetSummary* chart, int songBarsValue, int sectionBars, double bpm, int beatsPerBar)
{
    juce::String name = "Custom";
    // The values are raised to at least 1, so an empty model reads as 1 bar and 1 section.
    int bars = std::max (songBarsValue, 1), sections = std::max (sectionBars, 1);
    int tempo = (int) std::lround (bpm), beats = std::max (beatsPerBar, 1);
    if (chart != nullptr)
    {
        name = chart->name;
        // The total length wins when it is set; otherwise the plain bar count is used. A total of
        // 0 with 8 bars shows 8.
        bars = std::max (chart->totalBars > 0 ? chart->totalBars : chart->bars, 1);
        sections = std::max (chart->sectionCount > 0 ? chart->sectionCount : chart->sectionBars, 1);
        tempo = std::max (chart->bpm, 1);
        beats = std::max (chart->beatsPerBar, 1);
    }
    return name + " (" + juce::String (bars) + " bars, " + juce::String (sections) + " sections, " + juce::String (tempo) + " BPM, "
           + juce::String (beats) + "/4)";
}

juce::Colour CyclicContent::getPlayerColour (uint32_t senderId, int position) const
{
    return colourFromMap (processor.getCyclicColourMap(), senderId, position);
}

void CyclicContent::timerCallback()
{
    // Hidden, only the players are kept in step (a newcomer joins the order and gets a colour); charts and
    // the song view wait until the window shows again.
    if (isShowing())
        refresh();
    else
        refreshPlayers();
}

void CyclicContent::refresh()
{
    // The chart list: read again only when the model's list was replaced; the combo box is rebuilt only when
    // what it shows changed.
    if (const auto revision = processor.getCyclic().getPresetsRevision(); revision != presetsRevision)
    {
        presetsRevision = revision;
        auto summaries = processor.getCyclicPresetSummaries();
        // The sizes are compared first because this form of std::equal reads as many old entries
        // as there are new ones. It must run before the old list is replaced below.
        const bool listChanged = summaries.size() != presetSummaries.size()
                                 || ! std::equal (summaries.begin(), summaries.end(), presetSummaries.begin(), sameSummary);
        presetSummaries = std::move (summaries);
        // The pointer led into the list just replaced. Clearing it also forces the chords and
        // labels to be read again, even if a new chart happens to lie at the old address.
        chordsChart = nullptr;
        if (listChanged)
        {
            presetIds.clear();
            // Cleared silently, since a change notification would run the handler that selects a
            // preset.
            presetCombo.clear (juce::dontSendNotification);
            for (size_t i = 0; i < presetSummaries.size(); ++i)
            {
                // presetIds stays parallel to presetSummaries. That holds when the rebuild is
                // skipped too, because equal summaries have equal ids.
                presetIds.push_back (presetSummaries[i].id);
                presetCombo.addItem (presetSummaries[i].name, (int) i + 1);
            }
        }
    }

    const auto selectedId = processor.getCyclicPresetId();
    const auto found = std::find (presetIds.begin(), presetIds.end(), selectedId);
    const int index = found != presetIds.end() ? (int) (found - presetIds.begin()) : -1;
    // Follows a selection made elsewhere without notifying, so it is not handed back to the
    // processor as a new choice.
    if (index >= 0 && presetCombo.getSelectedId() != index + 1)
        presetCombo.setSelectedId (index + 1, juce::dontSendNotification);

    auto& model = processor.getCyclic();
    const CyclicPresetSummary* chart = index >= 0 && index < (int) presetSummaries.size() ? &presetSummaries[(size_t) index] : nullptr;
    const int modelSongBars = std::max (model.getSongBars(), 1);
    // Without a listed chart the chords come from the model on every refresh, as nothing here
    // would reveal a change to them. A listed chart is copied only when another one is in force or
    // the song length changed.
    if (chart == nullptr || chart != chordsChart || modelSongBars != chordsSongBars)
    {
        songBars = modelSongBars;
        chords = model.getChords();
        barLabels.assign ((size_t) songBars, {});
        if (chart != nullptr)
        {
            // A chart may show more or fewer bars than the model plays, and may bring its own
            // chords and labels; whatever it leaves empty keeps the model's chords or the blank
            // labels set above.
            if (chart->displayBars > 0)
                songBars = chart->displayBars;
            if (! chart->chordSlots.empty())
                chords = chart->chordSlots;
            if (! chart->barLabels.empty())
                barLabels = chart->barLabels;
        }
        chordsChart = chart;
        chordsSongBars = modelSongBars;
    }
    infoLabel.setText (describeChart (chart, model.getSongBars(), model.getSectionBars(), processor.getBpm(), processor.getBeatsPerBar()),
                       juce::dontSendNotification);

    // The players are read first because the merge filters the order by them. The lists are
    // assigned in place, which keeps the order window's references valid.
    participants = processor.getCyclicParticipants();
    mergeAndSendOrder();
    slotOffsets = processor.getCyclicSlotOffsets();
    updateSongView();
}

// The part of refresh that also runs while hidden. It assigns colours itself, because
// updateSongView, which otherwise does so, is not called.
void CyclicContent::refreshPlayers()
{
    participants = processor.getCyclicParticipants();
    mergeAndSendOrder();
    slotOffsets = processor.getCyclicSlotOffsets();
    assignMissingColours();
}

// Brings the order in line with the players and sends it only if that changed something or no
// order existed. Known order 3, 8 with players 3, 8 and 1 becomes 3, 8, 1 and is sent; on the next
// refresh the order matches and the method returns early.
void CyclicContent::mergeAndSendOrder()
{
    const auto known = processor.getCyclicOrder();
    order = mergeOrder (known, participants);
    if (! known.empty() && order == known)
        return;

    // Kept as a set so that the same players listed in another sequence do not count as a change.
    std::set<uint32_t> players;
    for (const auto& p : participants)
        players.insert (p.id);
    if (orderSent && players == lastSentPlayers && order == lastSentOrder)
    {
        // Already told the others this order for these players: keep it here without sending it again.
        processor.getCyclic().setOrder (order);
        return;
    }
    // A newcomer's colour rides along with the order: one control for a join.
    for (size_t i = 0; i < order.size(); ++i)
        if (processor.getCyclicColour (order[i]) == 0)
            processor.getCyclic().setColour (order[i], quillmere::ui::neonColour ((int) i).getARGB());
    processor.setCyclicOrder (order);
    // The flag tells "nothing sent yet" from "an empty order was sent for no players"; the two
    // remembered lists look the same in both cases.
    orderSent = true;
    lastSentPlayers = std::move (players);
    lastSentOrder = order;
}

void CyclicContent::assignMissingColours()
{
    const auto map = processor.getCyclicColourMap();
    std::vector<std::pair<uint32_t, uint32_t>> missing;
    for (size_t i = 0; i < order.size(); ++i)
        if (auto it = map.find (order[i]); it == map.end() || it->second == 0)
            missing.emplace_back (order[i], quillmere::ui::neonColour ((int) i).getARGB());
    // A settings control carries the whole colour map: one is enough for all newcomers.
    for (size_t i = 0; i + 1 < missing.size(); ++i)
        processor.getCyclic().setColour (missing[i].first, missing[i].second);
    // The last newcomer goes through the processor, after the others have been written to the
    // model, so the one control it sends covers them all.
    if (! missing.empty())
        processor.setCyclicColour (missing.back().first, missing.back().second);
}

void CyclicContent::updateSongView()
{
    auto& model = processor.getCyclic();
    const int modelSongBars = model.getSongBars();
    const auto display = processor.getTransportDisplay();
    songPosition = 0.0;
    // Turns the 1-based bar and beat into bars since the start: bar 3, beat 2, halfway through the
    // beat in 4 beats per bar gives (0.5 + 2 - 1) / 4 + 2 = 2.375. Stopped, the position is 0.
    if (display.active)
        songPosition = (display.beatFraction + std::max (display.beat, 1) - 1) / (double) (display.beatsPerBar < 1 ? 4 : display.beatsPerBar)
                       + (display.bar - 1);

    // Must come before the colours are collected, so that newcomers are drawn in their assigned
    // colour. The collected colours run parallel to the order.
    assignMissingColours();
    std::vector<juce::Colour> colours;
    for (size_t i = 0; i < order.size(); ++i)
        colours.push_back (getPlayerColour (order[i], (int) i));

    // The longer of the two lengths is drawn: a 16-bar model with a chart displaying 24 bars gives
    // 24. Labels are only ever added here, so every drawn bar has one.
    const int viewBars = std::max (modelSongBars, songBars);
    if ((int) barLabels.size() < viewBars)
        barLabels.resize ((size_t) viewBars);

    songView.setWaveformOptions (waveToggle.getToggleState(), normToggle.getToggleState());
    songView.setState (modelSongBars, viewBars, model.getSectionBars(), model.getDesiredChunkBars(), chords, barLabels, participants,
                       std::move (colours), order, slotOffsets, processor.getCyclicChunkStates(), songPosition);
    // Before the first layout the viewport has no width, so 200 is the floor: 0 becomes 200, then
    // 184, then 200 again. A viewport 900 wide gives 884. The height follows from the width.
    const int width = std::max (std::max (viewport.getWidth(), 200) - 16, 200);
    songView.setSize (width, songView.getPreferredHeight (width));

    // Comes after the resize because following reads the view's height. While the transport is
    // stopped the user's own scroll position is left alone.
    if (modelSongBars > 0 && display.active)
        followPlayhead();

    if (chunkCombo.getSelectedId() != model.getDesiredChunkBars())
        chunkCombo.setSelectedId (model.getDesiredChunkBars(), juce::dontSendNotification);
}

// Finds the bar the player is at, takes its row by integer division, adds the player's track and
// subtracts half the viewport. With position 18.25, 16 bars and offset -3, the bar is 2 and the
// offset 13, so m is 15.25 and the row is 15 / barsPerRow. A position of -1 is treated as the
// first track. A song that fits the viewport yields 0.
double CyclicContent::playheadScrollTarget (double position, int sb, int offset, int p, int orderCount, int vh, int sh)
{
    sb = std::max (sb, 1);
    const int rowHeight = std::max (orderCount, 1) * CyclicSongLayout::trackHeight + CyclicSongLayout::rowExtra;
    const double whole = std::floor (position), frac = position - whole;
    // Bar and offset are each brought into the song first: their sum never leaves the int range.
    const int bar = wrapNonNegative ((int64_t) whole, sb);
    double m = std::fmod ((double) bar + wrapNonNegative (offset, sb) + frac, (double) sb);
    if (m < 0)
        m += sb;

    // 75: the view's top margin, a row's top to its first track and half a chunk block.
    return juce::jlimit (0.0, (double) std::max (sh - vh, 0),
                         rowHeight * (double) ((int) std::floor (m) / CyclicSongLayout::barsPerRow) + 75.0
                             + CyclicSongLayout::trackHeight * std::max (p, 0) - vh / 2.0);
}

void CyclicContent::followPlayhead()
{
    const int vh = viewport.getViewHeight();
    const int sh = songView.getHeight();
    if (vh <= 0 || sh <= vh)
        return;

    // Stays -1 when the local player is not in the order; the scroll then follows the first track
    // with offset 0.
    int p = -1;
    for (size_t i = 0; i < order.size() && p < 0; ++i)
        for (const auto& who : participants)
            if (who.id == order[i] && who.isLocal)
                p = (int) i;
    const int offset = p >= 0 && p < (int) slotOffsets.size() ? slotOffsets[(size_t) p] : 0;
    const double target = playheadScrollTarget (songPosition, processor.getCyclic().getSongBars(), offset, p, (int) order.size(), vh, sh);

    // Starts from where the viewport really is, so following glides away from there instead of
    // jumping.
    if (! smoothScrollPrimed)
    {
        smoothScrollY = viewport.getViewPositionY();
        smoothScrollPrimed = true;
    }
    // Each call covers a fifth of the remaining distance: from 0 towards 100 it goes to 20, 36,
    // 48.8. The value is kept as a double because steps smaller than half a pixel would be lost if
    // the rounded position were carried on.
    smoothScrollY += (target - smoothScrollY) * scrollSmoothing;
    const int y = juce::jlimit (0, sh - vh, (int) std::lround (smoothScrollY));
    if (y != viewport.getViewPositionY())
        viewport.setViewPosition (viewport.getViewPositionX(), y);
}

void CyclicContent::showOrderWindow()
{
    // Created on first use and kept afterwards. The callback captures this panel, which is sound
    // because the destructor removes the window first.
    if (orderWindow == nullptr)
    {
        auto* popup = new OrderPopupContent (processor, backgroundColour, textColour, participants, order, slotOffsets, songPosition,
                                             [this] { updateSongView(); });
        orderWindow = std::make_unique<OrderFloatingWindow> (popup, backgroundColour, orderButton);
        return;
    }
    orderWindow->setVisible (true);
    orderWindow->toFront (true);
}

void CyclicContent::resized()
{
    auto area = getLocalBounds().reduced (12);
    titleLabel.setBounds (area.removeFromTop (24));
    area.removeFromTop (6);
    auto row = area.removeFromTop (24);
    area.removeFromTop (8);
    viewport.setBounds (area);

    // Each control takes its width or whatever is left. In a row of 300 the label, the combo box
    // and the gap use 268, the chunk label gets the last 32, and everything after it has zero
    // width.
    auto take = [&row] (int width) { return row.removeFromLeft (std::min (width, row.getWidth())); };
    presetLabel.setBounds (take (50));
    presetCombo.setBounds (take (210));
    take (8);
    chunkLabel.setBounds (take (80));
    chunkCombo.setBounds (take (100));
    take (8);
    orderButton.setBounds (take (130));
    take (6);
    waveToggle.setBounds (take (70));
    take (4);
    normToggle.setBounds (take (70));
    // The info line gets only the leftover space, and none when the gap before it would use that
    // up.
    if (row.getWidth() <= 8)
        infoLabel.setBounds ({});
    else
    {
        take (8);
        infoLabel.setBounds (row);
    }

    // The new layout can move the scroll position, so smoothing must start again from the real
    // one. The song view is then fitted to the new viewport width.
    smoothScrollPrimed = false;
    updateSongView();
}

//==================================================================================================
juce::Point<int> CyclicWindow::contentSizeFor (juce::Rectangle<int> userArea)
{
    // A user area of 1920 by 1040 gives 1200 by 720; one of 1024 by 700 gives 944 by 580.
    return { juce::jlimit (800, 1280, userArea.getWidth()) - 80, juce::jlimit (640, 840, userArea.getHeight()) - 120 };
}

CyclicWindow::CyclicWindow (OstinaroProcessor& p, juce::Colour background, juce::Colour text)
    : juce::DialogWindow ("Cyclic Mode", background, true, true, 1.0f), content (p, background, text)
{
    setUsingNativeTitleBar (true);
    setResizable (true, true);
    setContentNonOwned (&content, false);
    // Used when no display is reported; it leads to the largest content, 1200 by 720.
    juce::Rectangle<int> userArea { 1280, 840 };
    if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        userArea = display->userArea;
    const auto size = contentSizeFor (userArea);
    // Sets the content's size, and the window adds its frame around it. That is why the centring
    // below uses the window's own width and height.
    setContentComponentSize (size.x, size.y);
    centreWithSize (getWidth(), getHeight());
}

CyclicWindow::~CyclicWindow()
{
    // The content is a member: let go of it before the window's own teardown.
    clearContentComponent();
}
