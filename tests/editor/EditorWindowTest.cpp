// The main window without a display: layout, conversions, learn menus and their lifetime, the refresh cycle.
#include "EditorTestSupport.h"
#include "midi/MidiControlState.h"

#include <QuillmereEditorImages.h>

#include <atomic>
#include <cmath>
#include <thread>

using qtest::EditorFixture;

namespace
{
struct Placement
{
    const char* name;
    juce::Rectangle<int> bounds;
};

// One learn menu as data. items and ids run in parallel, without separators, and onResult stands
// in for the user's choice: a test calls it with an item id, or with 0 for a dismissed menu.
struct CapturedMenu
{
    std::vector<std::pair<juce::String, bool>> items; // text, enabled
    std::vector<int> ids;
    std::function<void (int)> onResult;
};

// Replaces the editor's hook for showing learn menus, so no popup opens and the test decides when
// a result arrives. The hook keeps a reference to into, which must stay alive for as long as the
// editor may open a menu.
void captureMenus (OstinaroEditor& editor, std::vector<CapturedMenu>& into)
{
    editor.presentLearnMenu = [&into] (const juce::PopupMenu& menu, std::function<void (int)> onResult) {
        CapturedMenu captured;
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
        {
            const auto& item = it.getItem();
            // Separators are left out so that an index into items counts entries only.
            if (item.isSeparator)
                continue;
            captured.items.emplace_back (item.text, item.isEnabled);
            captured.ids.push_back (item.itemID);
        }
        // The callback is kept rather than called, so a test can answer late, several times, or
        // after the window has gone.
        captured.onResult = std::move (onResult);
        into.push_back (std::move (captured));
    };
}
} // namespace


using EditorLayout = EditorFixture;

TEST_F (EditorLayout, FixedColumnAt360x780)
{
    auto& editor = openEditor();
    ASSERT_EQ (editor.getWidth(), 360);
    ASSERT_EQ (editor.getHeight(), 780);
    ASSERT_TRUE (editor.hasTransportImages());

    // The four buttons of a row are 75 wide with gaps of 6, hence x = 20, 101, 182 and 263. Rows
    // of controls follow every 30 pixels from 286 on. The column ends at 760, which leaves
    // playbackLabel, starting at 758, 2 pixels and chunkTableLabel none. Controls with empty
    // bounds exist but get no place in this layout.
    const Placement expected[] = {
        { "barDigitsLabel", { 90, 60, 74, 88 } },
        { "digitDotLabel", { 166, 60, 28, 88 } },
        { "beatDigitsLabel", { 196, 60, 74, 88 } },
        { "stopButton", { 118, 182, 56, 64 } },
        { "playButton", { 186, 182, 56, 64 } },
        { "modeLabel", { 20, 252, 320, 20 } },
        { "optionsButton", { 20, 286, 75, 24 } },
        { "mixerButton", { 101, 286, 75, 24 } },
        { "masterButton", { 182, 286, 75, 24 } },
        { "demoButton", { 263, 286, 75, 24 } },
        { "sessionButton", { 20, 316, 75, 24 } },
        { "debugButton", { 101, 316, 75, 24 } },
        { "cyclicButton", { 182, 316, 75, 24 } },
        { "drumsButton", { 263, 316, 75, 24 } },
        { "clickToggle", { 20, 346, 24, 24 } },
        { "clickVolumeLabel", { 50, 346, 76, 24 } },
        { "clickVolumeSlider", { 126, 346, 214, 24 } },
        { "remoteDuringRecordToggle", { 20, 376, 320, 24 } },
        { "liveMonitorToggle", { 20, 406, 120, 24 } },
        { "latencyLabel", { 148, 406, 60, 24 } },
        { "latencyBox", { 208, 406, 132, 24 } },
        { "beatsPerBarLabel", { 20, 436, 100, 24 } },
        { "beatsPerBarSlider", { 120, 436, 220, 24 } },
        { "recordBarsSlider", { 120, 466, 220, 24 } },
        { "playLoopsSlider", { 120, 496, 220, 24 } },
        { "bpmSlider", { 120, 526, 220, 24 } },
        { "countInLabel", { 20, 556, 100, 24 } },
        { "countInSlider", { 120, 556, 220, 24 } },
        { "nicknameLabel", { 20, 586, 100, 24 } },
        { "nicknameEditor", { 120, 586, 220, 24 } },
        { "remoteVolumesLabel", { 20, 614, 320, 18 } },
        { "syncedSettingsLabel", { 20, 642, 320, 18 } },
        { "statusLabel", { 20, 670, 320, 24 } },
        { "buildLabel", { 20, 696, 320, 16 } },
        { "audioHealthLabel", { 20, 714, 320, 20 } },
        { "stuckNotesLabel", { 20, 736, 320, 20 } },
        { "playbackLabel", { 20, 758, 320, 2 } },
        { "chunkTableLabel", { 20, 760, 320, 0 } },
        { "backButton", {} },
        { "latencyCycleButton", {} },
    };
    for (const auto& p : expected)
    {
        auto* c = editor.findControl (p.name);
        // A fatal check, because a misspelt name would otherwise be dereferenced on the next line.
        ASSERT_NE (c, nullptr) << p.name;
        EXPECT_EQ (c->getBounds(), p.bounds) << p.name << " is at " << c->getBounds().toString();
    }
    EXPECT_TRUE (editor.getRemoteWaveformBounds().isEmpty());

    // The digit labels only carry areas; the drum controls belong to the Drums window.
    EXPECT_FALSE (editor.findControl ("barDigitsLabel")->isVisible());
    // findControl also reaches controls that have no parent, so tests can use the drum controls
    // without opening their window.
    EXPECT_EQ (editor.findControl ("drumEnableToggle")->getParentComponent(), nullptr);
}

// One image that cannot be decoded is enough to give up the whole set: the buttons must not mix
// drawn and plain looks. The data source is static, so it is set before the editor is made, and
// TearDown puts it back for the tests that follow.
TEST_F (EditorLayout, BrokenImageGivesSquareButtonsAndNoImages)
{
    OstinaroEditor::setTransportImageDataForTesting ([] (const juce::String& name) {
        if (name == "stop_off.png")
            return juce::MemoryBlock ("not a png", 9);
        int size = 0;
        // Embedded resources are looked up by identifier, which cannot hold a dot: "a.png" is
        // asked for as "a_png".
        const auto* data = QuillmereEditorImages::getNamedResource (name.replaceCharacter ('.', '_').toRawUTF8(), size);
        return juce::MemoryBlock (data, (size_t) size);
    });
    auto& editor = openEditor();
    EXPECT_FALSE (editor.hasTransportImages());
    // Without images the buttons are 64 wide instead of 56. Stop grows to the left and Play to the
    // right, so the gap stays at 174 to 186 and the pair stays centred on 180.
    EXPECT_EQ (editor.findControl ("stopButton")->getBounds(), juce::Rectangle<int> (110, 182, 64, 64));
    EXPECT_EQ (editor.findControl ("playButton")->getBounds(), juce::Rectangle<int> (186, 182, 64, 64));
    EXPECT_EQ (editor.findControl ("optionsButton")->getBounds(), juce::Rectangle<int> (20, 286, 75, 24));
}

TEST_F (EditorLayout, EachRemotePlayerTakesARowFromTheStatusLines)
{
    auto& editor = openEditor();
    // Added with the higher id first, so that the order of the rows cannot come from the order of
    // arrival.
    processor->addPeer (7, "Al");
    processor->addPeer (3, "Bea");
    // Peers become rows during a refresh. The tests run the tick themselves instead of waiting for
    // the timer.
    editor.runRefreshTickForTesting();

    ASSERT_EQ (editor.getSenderRowCount(), 2u);
    EXPECT_EQ (editor.getSenderRowLabel (0).getText(), "Bea"); // ascending sender ids
    // The heading ends at 632 and the rows start 4 pixels below it, 26 apart: 636, then 662. Two
    // rows push what follows down by 52, so the synced line moves from 642 to 694 and the status
    // from 670 to 722.
    EXPECT_EQ (editor.getSenderRowLabel (0).getBounds(), juce::Rectangle<int> (20, 636, 100, 24));
    EXPECT_EQ (editor.getSenderRowSlider (1).getBounds(), juce::Rectangle<int> (120, 662, 220, 24));
    EXPECT_EQ (editor.findControl ("syncedSettingsLabel")->getBounds().getY(), 694);
    EXPECT_EQ (editor.findControl ("statusLabel")->getBounds(), juce::Rectangle<int> (20, 722, 320, 24));
    // The lines below the status are squeezed out of the fixed window.
    EXPECT_EQ (editor.findControl ("audioHealthLabel")->getHeight(), 0);
    EXPECT_EQ (editor.findControl ("playbackLabel")->getHeight(), 0);
    // A player whose volume was never set starts at unity gain.
    EXPECT_DOUBLE_EQ (editor.getSenderRowSlider (0).getValue(), 1.0);
}

TEST_F (EditorLayout, PlayersBeyondTheFifthHaveNoRoomInTheFixedWindow)
{
    auto& editor = openEditor();
    for (uint32_t id = 1; id <= 7; ++id)
        processor->addPeer (id, "P" + juce::String (id));
    editor.runRefreshTickForTesting();
    ASSERT_EQ (editor.getSenderRowCount(), 7u);
    // Row i starts at 636 + 26 * i. The fifth starts at 740 and is cut to the 20 pixels left above
    // 760; the sixth would start at 766 and gets no height. Such rows still exist and still count.
    const int expectedHeights[] = { 24, 24, 24, 24, 20, 0, 0 };
    for (size_t i = 0; i < 7; ++i)
        EXPECT_EQ (editor.getSenderRowSlider (i).getHeight(), expectedHeights[i]) << i;
    EXPECT_EQ (editor.findControl ("statusLabel")->getHeight(), 0);

    // When players leave, the rows go and the status lines come back.
    processor->clearPeers();
    // The layout has to be redone when the last row goes too, or the status lines would stay
    // squeezed out.
    editor.runRefreshTickForTesting();
    EXPECT_EQ (editor.getSenderRowCount(), 0u);
    EXPECT_EQ (editor.findControl ("statusLabel")->getBounds(), juce::Rectangle<int> (20, 670, 320, 24));
}

//==================================================================================================
using EditorConversions = EditorFixture;

// The slider works in decibels and the processor in linear gain. The bottom of the range means
// silence and the top means a gain of exactly 2, so neither end may be left to rounding.
TEST_F (EditorConversions, ClickVolumeSliderInDecibels)
{
    auto& editor = openEditor();
    auto& slider = control<juce::Slider> ("clickVolumeSlider");
    EXPECT_DOUBLE_EQ (slider.getMinimum(), -60.0);
    // A gain of 2 is about 6.02 dB, which is not a multiple of the slider's step.
    EXPECT_NEAR (slider.getMaximum(), 20.0 * std::log10 (2.0), 1e-6);

    // A synchronous notification runs the slider's callback before setValue returns, so the
    // processor can be read on the next line.
    slider.setValue (-60.0, juce::sendNotificationSync);
    // Exactly zero, where the plain formula would give 0.001 for -60 dB.
    EXPECT_EQ (processor->getClickVolume(), 0.0f);
    EXPECT_EQ (slider.getTextFromValue (slider.getValue()), "-inf dB");

    slider.setValue (20.0 * std::log10 (2.0), juce::sendNotificationSync);
    EXPECT_EQ (processor->getClickVolume(), 2.0f);
    // Moves the slider away from the top first; otherwise the next call might change nothing and
    // the check would pass on the old gain.
    slider.setValue (0.0, juce::sendNotificationSync);
    slider.setValue (6.0, juce::sendNotificationSync); // the last step reaches the top
    // By the formula 6.0 dB is a gain of about 1.995, but as the last step it has to give the full
    // 2.
    EXPECT_EQ (processor->getClickVolume(), 2.0f);
    slider.setValue (-12.34, juce::sendNotificationSync);
    // Values snap to tenths of a decibel.
    EXPECT_NEAR (slider.getValue(), -12.3, 1e-9);

    slider.setValue (-6.0, juce::sendNotificationSync);
    EXPECT_NEAR (processor->getClickVolume(), std::pow (10.0, -6.0 / 20.0), 1e-6);
    EXPECT_EQ (slider.getTextFromValue (-6.0), "-6.0 dB");
    (void) editor;

    EXPECT_EQ (OstinaroEditor::clickGainFromDb (-60.0), 0.0f);
    // Values below the range are silent as well, not merely very quiet.
    EXPECT_EQ (OstinaroEditor::clickGainFromDb (-75.0), 0.0f);
    EXPECT_EQ (OstinaroEditor::clickGainFromDb (OstinaroEditor::clickVolumeMaxDb), 2.0f);
    // The logarithm of zero is minus infinity, and 1e-9 would be -180 dB. Both are held at the
    // slider's minimum.
    EXPECT_DOUBLE_EQ (OstinaroEditor::clickDbFromGain (0.0f), -60.0);
    EXPECT_DOUBLE_EQ (OstinaroEditor::clickDbFromGain (1e-9f), -60.0);
    // The text changes where rounding to one decimal would reach -60.0, so "-60.0 dB" is not shown
    // for a value that is as good as silent.
    EXPECT_EQ (OstinaroEditor::clickVolumeText (-59.95), "-inf dB");
    EXPECT_EQ (OstinaroEditor::clickVolumeText (-59.9), "-59.9 dB");
}

TEST_F (EditorConversions, LatencyOptionNearestToTheStoredValue)
{
    struct Case
    {
        int stored;
        const char* shown;
        int after;
    };
    // 150 is 10 away from 160, and 100 is nearer to 80 than to 160. Values outside the range, 5000
    // and -7, go to the last and the first option.
    const Case cases[] = { { 150, "160 ms", 160 }, { 100, "80 ms", 80 }, { 40, "40 ms", 40 }, { 5000, "320 ms", 320 }, { -7, "40 ms", 40 } };
    for (const auto& c : cases)
    {
        // Written straight into the field, so that the value reaches the editor as it stands,
        // whatever the setter might do to it.
        processor->liveMonitorChunkMs = c.stored;
        openEditor();
        auto& box = control<juce::ComboBox> ("latencyBox");
        EXPECT_EQ (box.getText(), c.shown) << c.stored;
        EXPECT_EQ (control<juce::TextButton> ("latencyCycleButton").getButtonText(), c.shown) << c.stored;
        // Opening the window also writes the chosen option back; otherwise the box would show one
        // latency while the processor used another.
        EXPECT_EQ (processor->getLiveMonitorChunkMs(), c.after) << c.stored;
        // openEditor builds the new editor before it lets go of the old one. Closing here keeps
        // two from living on the same processor.
        editor.reset();
    }
    EXPECT_EQ (OstinaroEditor::nextLatencyOption (320), 40);
    // A value between options is first taken to its nearest one, 160, and the step starts from
    // there.
    EXPECT_EQ (OstinaroEditor::nextLatencyOption (150), 200);
}

TEST_F (EditorConversions, LatencyCycleButtonWraps)
{
    processor->setLiveMonitorChunkMs (320);
    openEditor();
    auto& button = control<juce::TextButton> ("latencyCycleButton");
    button.triggerClick();
    // triggerClick only posts the click, so nothing has happened until messages are pumped.
    qtest::pumpMessages (20);
    EXPECT_EQ (processor->getLiveMonitorChunkMs(), 40);
    EXPECT_EQ (button.getButtonText(), "40 ms");
    // The item ids of the box are the latencies in milliseconds, and the box has to follow a
    // change made by the button.
    EXPECT_EQ (control<juce::ComboBox> ("latencyBox").getSelectedId(), 40);
}

// displayNickname is static, so this needs neither an editor nor the fixture.
TEST (EditorNicknames, ControlCharactersAreRemovedForDisplay)
{
    struct Case
    {
        juce::String in, out;
    };
    // Characters are dropped, not replaced by spaces. Besides the ASCII control characters this
    // covers delete (0x7f), next line (0x85) and the Unicode line separator (0x2028), while
    // letters outside ASCII stay. A name may come out empty, so callers need a fallback.
    const Case cases[] = {
        { "Al", "Al" },
        { "Al\nEvil\r\tX", "AlEvilX" },
        { juce::String ("A") + juce::String::charToString (0x7f) + "b", "Ab" },
        { juce::String ("Zo") + juce::String::charToString (0x85) + juce::String::charToString (0x2028) + "e", "Zoe" },
        { juce::String::fromUTF8 ("J\xc3\xb6rg"), juce::String::fromUTF8 ("J\xc3\xb6rg") },
        { "\n\n", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (OstinaroEditor::displayNickname (c.in), c.out);
}

//==================================================================================================
using EditorRefresh = EditorFixture;

// Names come from other players and end up in a table of text lines, where a line break inside a
// name would look like another player's row.
TEST_F (EditorRefresh, PeerNamesNeverBreakTheRowsOrTheTable)
{
    auto& editor = openEditor();
    processor->addPeer (9, "Al\nfake row\r\n");
    processor->addPeer (4, "");
    editor.runRefreshTickForTesting();

    ASSERT_EQ (editor.getSenderRowCount(), 2u);
    EXPECT_EQ (editor.getSenderRowLabel (0).getText(), "Unknown");
    EXPECT_EQ (editor.getSenderRowLabel (1).getText(), "Alfake row");

    const auto table = control<juce::Label> ("chunkTableLabel").getText();
    const auto lines = juce::StringArray::fromLines (table);
    // A heading, a rule and one line per player. A surviving line break would raise the count, and
    // the check is fatal because the lines are indexed below.
    ASSERT_EQ (lines.size(), 4);
    EXPECT_EQ (lines[0], "Name          Hi0  Hi1  Miss0 Miss1");
    EXPECT_EQ (lines[1], juce::String::repeatedString ("-", 37));
    // The name is padded to a fixed width, so the counts stay under their headings for 7 letters
    // here and for 10 in the next line.
    EXPECT_EQ (lines[2], "Unknown         0    0     0     0");
    EXPECT_EQ (lines[3], "Alfake row      0    0     0     0");
}

TEST_F (EditorRefresh, RowsAreRebuiltOnlyWhenThePlayersChange)
{
    auto& editor = openEditor();
    processor->addPeer (5, "Cy");
    editor.runRefreshTickForTesting();
    ASSERT_EQ (editor.getSenderRowCount(), 1u);
    // The address serves as the row's identity: if it is the same after a tick, the row was not
    // rebuilt. A rebuild on every tick would destroy a slider while the user is dragging it.
    auto* firstSlider = &editor.getSenderRowSlider (0);

    processor->setRemoteSenderVolume (5, 0.5f);
    editor.runRefreshTickForTesting();
    EXPECT_EQ (&editor.getSenderRowSlider (0), firstSlider);
    // A volume changed elsewhere moves the existing slider.
    EXPECT_DOUBLE_EQ (firstSlider->getValue(), 0.5);

    firstSlider->setValue (1.5, juce::sendNotificationSync);
    EXPECT_FLOAT_EQ (processor->getRemoteSenderVolume (5), 1.5f);

    // A new player does force a rebuild, so firstSlider must not be used from here on.
    processor->addPeer (6, "Di");
    editor.runRefreshTickForTesting();
    EXPECT_EQ (editor.getSenderRowCount(), 2u);
}

TEST_F (EditorRefresh, TransportDisplayAndBeatLight)
{
    auto& editor = openEditor();
    processor->setBeatsPerBar (4);
    processor->displayMode = (int) OstinaroProcessor::Mode::Record;
    processor->displayActive = true;
    processor->displayBar = 12;
    // The light's index is the beat counted from zero, modulo the bar: (5 - 1) % 4 = 0. The digits
    // keep showing the beat as given, 5.
    processor->displayBeat = 5; // after a change of beats per bar
    editor.runRefreshTickForTesting();
    EXPECT_TRUE (editor.isTransportActiveForDisplay());
    EXPECT_EQ (editor.getActiveBeatIndex(), 0);
    EXPECT_EQ (control<juce::Label> ("barDigitsLabel").getText(), "12");
    EXPECT_EQ (control<juce::Label> ("beatDigitsLabel").getText(), "5");
    EXPECT_EQ (control<juce::Label> ("modeLabel").getText(), "Mode: Record");
    EXPECT_TRUE (control<juce::Button> ("playButton").getToggleState());
    EXPECT_FALSE (control<juce::Button> ("stopButton").getToggleState());

    // Beat 0 still lights the first lamp while the transport is active; it must not turn into
    // index -1, which means that no light is lit.
    processor->displayBeat = 0;
    editor.runRefreshTickForTesting();
    EXPECT_EQ (editor.getActiveBeatIndex(), 0);

    // When idle, no lamp is lit and the digits give way to a dash, although displayBar still holds
    // 12.
    processor->displayMode = (int) OstinaroProcessor::Mode::Idle;
    processor->displayActive = false;
    editor.runRefreshTickForTesting();
    EXPECT_EQ (editor.getActiveBeatIndex(), -1);
    EXPECT_EQ (control<juce::Label> ("barDigitsLabel").getText(), "-");
    EXPECT_FALSE (control<juce::Button> ("playButton").getToggleState());
    EXPECT_TRUE (control<juce::Button> ("stopButton").getToggleState());
}

// Beats per bar changed by another thread (a peer's settings, a MIDI binding) while the window refreshes: the
// lit light is worked out from the same count as the row it is drawn in, so it always lies inside that row.
TEST_F (EditorRefresh, TheLitBeatLightStaysInsideTheRowWhileBeatsPerBarChange)
{
    auto& editor = openEditor();
    processor->displayActive = true;
    processor->displayBar = 3;
    // With 3 beats the light is (12 - 1) % 3 = 2, with 16 it is 11. If a refresh read the count
    // twice and got 16 for the light and 3 for the row, 11 would lie outside and be caught.
    processor->displayBeat = 12; // beyond a short bar: its light is the beat counted round that bar
    std::atomic<bool> stop { false };
    std::thread changer ([&] {
        // Relaxed order is enough: the number itself is all that is passed between the threads.
        for (int i = 0; ! stop.load (std::memory_order_relaxed); ++i)
            processor->beatsPerBar.store (i % 2 == 0 ? 3 : 16, std::memory_order_relaxed);
    });
    int outside = 0, ticks = 0;
    // Ends at the first light outside the row, so that ticks tells how many refreshes it took.
    for (; ticks < 20000 && outside == 0; ++ticks)
    {
        editor.runRefreshTickForTesting();
        const int lit = editor.getActiveBeatIndex(), shown = editor.getShownBeatsPerBar();
        outside += lit < 0 || lit >= shown ? 1 : 0;
    }
    // Has to be reached on every path, since destroying a thread that was not joined ends the
    // whole program. No fatal assertion may stand between the start of the thread and the join.
    stop = true;
    changer.join();
    EXPECT_EQ (outside, 0) << "after " << ticks << " refreshes";
}

// Records what a repaint of the editor would redraw (a component with a cached image hands every repaint
// to it instead of its peer, so this works without a display).
struct RepaintRecorder final : juce::CachedComponentImage
{
    std::vector<juce::Rectangle<int>> areas;
    bool all = false;
    void paint (juce::Graphics&) override {}
    // A repaint of the whole component comes without an area, so it is kept as a flag next to the
    // list. A test has to look at both.
    bool invalidateAll() override { return all = true; }
    bool invalidate (const juce::Rectangle<int>& area) override
    {
        areas.push_back (area);
        return true;
    }
    void releaseResources() override {}
    void clear()
    {
        areas.clear();
        all = false;
    }
};

TEST_F (EditorRefresh, RepaintsOnlyWhatChangedAndNothingWhileNothingChanges)
{
    auto& editor = openEditor();
    processor->setBeatsPerBar (4);
    processor->displayMode = (int) OstinaroProcessor::Mode::Record;
    processor->displayActive = true;
    processor->displayBar = 2;
    processor->displayBeat = 1;
    // The editor takes ownership of the recorder, so the test does not delete it and may use the
    // pointer only until the image is replaced.
    auto* recorder = new RepaintRecorder();
    editor.setVisible (true); // an invisible component repaints nothing
    editor.setCachedComponentImage (recorder);
    // The first ticks bring the controls in line with the values set above. Their repaints are
    // expected and are cleared before counting starts.
    editor.runRefreshTickForTesting();
    editor.runRefreshTickForTesting();

    recorder->clear();
    for (int i = 0; i < 5; ++i)
        editor.runRefreshTickForTesting();
    EXPECT_FALSE (recorder->all);
    // The message is built only when the check fails, and then the list has a first element.
    EXPECT_TRUE (recorder->areas.empty()) << recorder->areas.size() << " areas, the first " << recorder->areas[0].toString();

    // The next beat: the digits and the beat lights, not the whole window.
    processor->displayBeat = 2;
    editor.runRefreshTickForTesting();
    EXPECT_FALSE (recorder->all);
    ASSERT_FALSE (recorder->areas.empty());
    // The bounding box of all areas, so two small repaints far apart count as one large one. It
    // has to stay below a quarter of the window, 360 * 780 / 4 = 70200 square pixels.
    juce::Rectangle<int> redrawn;
    for (const auto& a : recorder->areas)
        redrawn = redrawn.getUnion (a);
    EXPECT_TRUE (redrawn.contains (control<juce::Label> ("beatDigitsLabel").getBounds()));
    EXPECT_LT (redrawn.getWidth() * redrawn.getHeight(), editor.getWidth() * editor.getHeight() / 4) << redrawn.toString();
    // Deletes the recorder and returns the editor to normal painting.
    editor.setCachedComponentImage (nullptr);
}

TEST_F (EditorRefresh, TickMovesControlsWithoutCallingSetters)
{
    auto& editor = openEditor();
    processor->setBpm (100.0);
    processor->setRecordBars (4);
    // Raised only around the tick: the controls have to follow the processor even then. It is
    // lowered again before the user's move below, which must get through.
    processor->applyingRemoteSettings = true;
    editor.runRefreshTickForTesting();
    processor->applyingRemoteSettings = false;
    // Compared with getBpm rather than 100, so the check holds whatever the setter makes of its
    // argument.
    EXPECT_DOUBLE_EQ (control<juce::Slider> ("bpmSlider").getValue(), processor->getBpm());
    EXPECT_EQ ((int) control<juce::Slider> ("recordBarsSlider").getValue(), 4);

    // A user's move goes to the processor.
    control<juce::Slider> ("recordBarsSlider").setValue (8, juce::sendNotificationSync);
    EXPECT_EQ (processor->getRecordBars(), 8);
}

TEST_F (EditorRefresh, SyncedSettingsShowsForNinetyTicks)
{
    // The editor takes the counter it finds on opening as its starting point and reacts only to
    // later changes.
    processor->settingsUpdateCounter = 5; // counted before the window opened: not shown
    auto& editor = openEditor();
    editor.runRefreshTickForTesting();
    auto& label = control<juce::Label> ("syncedSettingsLabel");
    EXPECT_EQ (label.getText(), "");

    processor->settingsUpdateCounter = 6;
    editor.runRefreshTickForTesting();
    EXPECT_EQ (label.getText(), "Synced settings");
    // The tick that noticed the change is the first, so 88 more make 89 with the text still shown.
    // The ninetieth clears it.
    for (int i = 0; i < 88; ++i)
        editor.runRefreshTickForTesting();
    EXPECT_EQ (label.getText(), "Synced settings");
    editor.runRefreshTickForTesting();
    EXPECT_EQ (label.getText(), "");
}

TEST_F (EditorRefresh, TimerRunsFromConstruction)
{
    auto& editor = openEditor();
    // Other tests call the tick by hand and would pass with a stopped timer; this shows that an
    // open window refreshes by itself.
    EXPECT_TRUE (editor.isRefreshTimerRunning());
}

//==================================================================================================
using EditorLearnMenu = EditorFixture;

TEST_F (EditorLearnMenu, FourEntriesAndLearnArmsTheTarget)
{
    auto& editor = openEditor();
    std::vector<CapturedMenu> menus;
    captureMenus (editor, menus);

    // Bound before the menu opens, because the last entry describes the mapping as it is at that
    // moment: controller 7 on channel 2.
    addBinding (OstinaroProcessor::Bpm, OstinaroProcessor::MidiBindingCc, 7, 2);

    editor.openLearnMenu (control<juce::Slider> ("bpmSlider"));
    ASSERT_EQ (menus.size(), 1u);
    // A reference into the vector, valid only while no further menu is captured.
    const auto& m = menus[0];
    ASSERT_EQ (m.items.size(), 4u);
    EXPECT_EQ (m.items[0], std::make_pair (juce::String ("MIDI Learn"), true));
    EXPECT_EQ (m.items[1], std::make_pair (juce::String ("Clear MIDI Mapping"), true));
    EXPECT_EQ (m.items[2], std::make_pair (juce::String ("Set LED Color..."), true));
    EXPECT_EQ (m.items[3], std::make_pair (juce::String ("Mapped: CC ch2 #7"), false));
    // These ids are what onResult receives: 1 learns, 2 clears, 3 opens the colour picker and 4 is
    // the line that only informs.
    EXPECT_EQ (m.ids, (std::vector<int> { 1, 2, 3, 4 }));

    EXPECT_EQ (processor->midiControl->learnTarget.load(), 0);
    m.onResult (1);
    EXPECT_EQ (processor->midiControl->learnTarget.load(), (int) OstinaroProcessor::Bpm);

    // Dismissed menu and the disabled line do nothing.
    processor->beginMidiLearn (OstinaroProcessor::None);
    m.onResult (0);
    m.onResult (4);
    EXPECT_EQ (processor->midiControl->learnTarget.load(), 0);

    // Clearing removes the binding itself, after which the description reads "None".
    m.onResult (2);
    EXPECT_EQ (processor->getMidiMappingDescription (OstinaroProcessor::Bpm), "None");
}

TEST_F (EditorLearnMenu, EveryLearnableControlHasItsTarget)
{
    auto& editor = openEditor();
    std::vector<CapturedMenu> menus;
    captureMenus (editor, menus);
    // Several drum buttons in this list are disabled while there is no library, yet their menus
    // open and they can be learned. No target occurs twice, so a control that armed nothing would
    // leave its predecessor's target behind and fail.
    const std::pair<const char*, OstinaroProcessor::MidiLearnTarget> controls[] = {
        { "playButton", OstinaroProcessor::Start }, { "stopButton", OstinaroProcessor::Stop },
        { "clickToggle", OstinaroProcessor::ClickToggle }, { "demoButton", OstinaroProcessor::Demo },
        { "clickVolumeSlider", OstinaroProcessor::ClickVolume }, { "remoteDuringRecordToggle", OstinaroProcessor::RemoteDuringRecord },
        { "drumEnableToggle", OstinaroProcessor::DrumEnable }, { "tapButton", OstinaroProcessor::TapTempo },
        { "drumStylePrevButton", OstinaroProcessor::DrumStylePrev }, { "drumStyleNextButton", OstinaroProcessor::DrumStyleNext },
        { "drumGroovePrevButton", OstinaroProcessor::DrumGroovePrev }, { "drumGrooveNextButton", OstinaroProcessor::DrumGrooveNext },
        { "drumPatternPrevButton", OstinaroProcessor::DrumPatternPrev }, { "drumPatternNextButton", OstinaroProcessor::DrumPatternNext },
        { "beatsPerBarSlider", OstinaroProcessor::BeatsPerBar }, { "recordBarsSlider", OstinaroProcessor::RecordBars },
        { "playLoopsSlider", OstinaroProcessor::PlayLoops }, { "bpmSlider", OstinaroProcessor::Bpm },
        { "countInSlider", OstinaroProcessor::CountInBeats },
    };
    for (const auto& [name, target] : controls)
    {
        // Emptied each time, so that menus[0] belongs to the control at hand.
        menus.clear();
        editor.openLearnMenu (*editor.findControl (name));
        ASSERT_EQ (menus.size(), 1u) << name;
        menus[0].onResult (1);
        EXPECT_EQ (processor->midiControl->learnTarget.load(), (int) target) << name;
    }
    // Controls without a target open nothing.
    menus.clear();
    editor.openLearnMenu (*editor.findControl ("mixerButton"));
    editor.openLearnMenu (*editor.findControl ("latencyBox"));
    EXPECT_TRUE (menus.empty());
}

// A menu's result can arrive after its window was closed. The callbacks held in menus outlive the
// editor in the same way, so they must notice that it is gone before they touch it.
TEST_F (EditorLearnMenu, MenuThatOutlivesTheWindowDoesNothing)
{
    auto& editor = openEditor();
    std::vector<CapturedMenu> menus;
    captureMenus (editor, menus);
    editor.openLearnMenu (control<juce::Component> ("playButton"));
    editor.openLearnMenu (control<juce::Component> ("bpmSlider"));
    ASSERT_EQ (menus.size(), 2u);

    // Gives a late "clear" something to destroy; without a mapping that result could not be told
    // from doing nothing.
    addBinding (OstinaroProcessor::Start, OstinaroProcessor::MidiBindingNote, 36);

    // The local name is a reference that hides the fixture's pointer, hence this->. The reference
    // dangles from here on.
    this->editor.reset();
    for (int result : { 1, 2, 3, 4 })
    {
        menus[0].onResult (result);
        menus[1].onResult (result);
    }
    // Lets anything the callbacks may have posted run before the state is checked.
    qtest::pumpMessages (30);
    EXPECT_EQ (processor->midiControl->learnTarget.load(), 0);
    EXPECT_EQ (processor->getMidiMappingDescription (OstinaroProcessor::Start), "Note ch1 #36");
}

TEST_F (EditorLearnMenu, LedColourCallOutWritesPicksAndGoesWithTheWindow)
{
    auto& editor = openEditor();
    std::vector<CapturedMenu> menus;
    captureMenus (editor, menus);
    addBinding (OstinaroProcessor::Start, OstinaroProcessor::MidiBindingNote, 36);
    editor.openLearnMenu (control<juce::Component> ("playButton"));
    ASSERT_EQ (menus.size(), 1u);
    menus[0].onResult (3);

    // A SafePointer turns null when the box is deleted, which is how the test can later tell that
    // it has gone.
    juce::Component::SafePointer<juce::CallOutBox> box;
    for (auto* child : editor.getChildren())
        if (auto* b = dynamic_cast<juce::CallOutBox*> (child))
            box = b;
    ASSERT_NE (box.getComponent(), nullptr);
    LedColorPicker::PickerComponent* picker = nullptr;
    for (auto* child : box->getChildren())
        if (auto* p = dynamic_cast<LedColorPicker::PickerComponent*> (child))
            picker = p;
    ASSERT_NE (picker, nullptr);
    // The window is 360 wide: 336 pixels for the grid give 8 columns.
    EXPECT_EQ (picker->getColumns(), 8);

    // One step to the right selects colour 1. Down then adds a row of 8 columns and gives 9. Each
    // move is written to the binding at once, without a confirmation.
    EXPECT_TRUE (picker->keyPressed (juce::KeyPress (juce::KeyPress::rightKey)));
    EXPECT_EQ (processor->getMidiBindingLedColors (OstinaroProcessor::Start, -1, -1).first, 1);
    EXPECT_TRUE (picker->keyPressed (juce::KeyPress (juce::KeyPress::downKey)));
    EXPECT_EQ (processor->getMidiBindingLedColors (OstinaroProcessor::Start, -1, -1).first, 9);

    this->editor.reset();
    // Until the modal manager deletes it, the box is hidden and its picks act on nothing.
    if (box != nullptr)
    {
        EXPECT_FALSE (box->isVisible());
        // If picks still had an effect, this one would turn 9 into 10. The picker belongs to the
        // box, so it may be touched only while the box exists.
        picker->keyPressed (juce::KeyPress (juce::KeyPress::rightKey));
    }
    // The box is deleted through the message loop, so it needs pumping before the pointer can be
    // null.
    qtest::pumpMessages (50);
    EXPECT_EQ (box.getComponent(), nullptr);
    EXPECT_EQ (processor->getMidiBindingLedColors (OstinaroProcessor::Start, -1, -1).first, 9);
}

TEST_F (EditorLearnMenu, DrumControlsDisabledWithoutLibrary)
{
    openEditor();
    for (const char* name : { "drumStyleBox", "drumStylePrevButton", "drumStyleNextButton", "drumGrooveBox", "drumGroovePrevButton",
                              "drumGrooveNextButton", "drumPatternBox", "drumPatternPrevButton", "drumPatternNextButton" })
        EXPECT_FALSE (editor->findControl (name)->isEnabled()) << name;
    // Unlike the boxes and step buttons above, the switch itself stays usable.
    EXPECT_TRUE (editor->findControl ("drumEnableToggle")->isEnabled());
}

TEST_F (EditorLearnMenu, NicknameEditsReachTheProcessor)
{
    openEditor();
    auto& field = control<juce::TextEditor> ("nicknameEditor");
    // The editor field reports its change through a posted message, so the processor has the new
    // name only after pumping. Spaces around the name are trimmed.
    field.setText ("  Mira ", true);
    qtest::pumpMessages (20);
    EXPECT_EQ (processor->getNickname(), "Mira");
    field.setText ("", true);
    qtest::pumpMessages (20);
    // An empty name is replaced by a generated one. Only its beginning is checked, as the rest is
    // not fixed here.
    EXPECT_TRUE (processor->getNickname().startsWith ("Player-"));
}
