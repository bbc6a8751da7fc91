// The Cyclic Mode window and the Player Order window on a real desktop (Xvfb with a window manager), opened
// and driven by mouse events through the windows' peers; settings controls counted at the transport.
#include "EditorTestSupport.h"
#include "song/CyclicModeUI.h"
#include "support/RecordingTransport.h"

namespace
{
template <typename T>
T* findOnDesktop()
{
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* c = dynamic_cast<T*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            return c;
    return nullptr;
}

template <typename T>
T* findChild (juce::Component& root, const juce::String& id)
{
    if (root.getComponentID() == id)
        if (auto* t = dynamic_cast<T*> (&root))
            return t;
    for (auto* child : root.getChildren())
        if (auto* found = findChild<T> (*child, id))
            return found;
    return nullptr;
}

template <typename T>
T* namedChild (juce::Component& parent, const juce::String& name)
{
    for (auto* child : parent.getChildren())
        if (auto* t = dynamic_cast<T*> (child); t != nullptr && t->getName() == name)
            return t;
    return nullptr;
}

class CyclicWindowOnDesktop : public qtest::EditorFixture
{
protected:
    void SetUp() override
    {
        qtest::EditorFixture::SetUp();
        processor->senderId.store (1);
        processor->setNickname ("Ann");
        auto recording = std::make_unique<qtest::RecordingTransport>();
        transport = recording.get();
        processor->getNetEngine().setTransport (std::move (recording));
        processor->getNetEngine().startAsClient ("http://127.0.0.1:9", "room", 1, "client", "Ann");
        processor->getCyclic().setSongBars (16);
        openEditor();
        editor->addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar);
        editor->setVisible (true);
        ASSERT_TRUE (qtest::pumpUntil ([this] { return editor->getPeer() != nullptr && editor->isShowing(); }, 2000));
        qtest::pumpMessages (50);
    }

    void TearDown() override
    {
        editor.reset();
        qtest::pumpMessages (20);
        processor->getNetEngine().stop();
        qtest::EditorFixture::TearDown();
    }

    void click (juce::Component& c, juce::Point<int> offset = {}) { qtest::leftClick (c, clickTime, offset); }

    // The window manager may still move a new window: clicks land where it finally is.
    static void waitUntilPlaced (juce::Component& window)
    {
        auto last = window.getScreenBounds();
        for (int stable = 0, i = 0; stable < 5 && i < 100; ++i)
        {
            qtest::pumpMessages (20);
            const auto now = window.getScreenBounds();
            stable = now == last && window.isShowing() ? stable + 1 : 0;
            last = now;
        }
    }

    CyclicWindow& openCyclicWindow()
    {
        editor->setVisible (true);
        editor->toFront (false);
        qtest::pumpMessages (50);
        click (control<juce::Component> ("cyclicButton"));
        auto* window = findOnDesktop<CyclicWindow>();
        EXPECT_NE (window, nullptr);
        EXPECT_TRUE (qtest::pumpUntil ([window] { return window->isShowing() && window->getPeer() != nullptr; }, 2000));
        // Clicks go to the window on top at their screen position: the main window goes out of the way.
        editor->setVisible (false);
        waitUntilPlaced (*window);
        return *window;
    }

    // The settings controls sent, once at least `count` have left (the engine's thread hands them on) and a
    // while has passed for any that should not follow.
    std::vector<ControlChunk> settingsSent (size_t count)
    {
        EXPECT_TRUE (qtest::pumpUntil ([&] { return settingsSentNow().size() >= count; }, 5000)) << settingsSentNow().size();
        qtest::pumpMessages (300);
        return settingsSentNow();
    }

    std::vector<ControlChunk> settingsSentNow()
    {
        std::vector<ControlChunk> out;
        for (const auto& c : transport->sentControls())
            if (c.type == (uint8_t) ControlChunkType::Settings)
                out.push_back (c);
        return out;
    }

    static std::vector<uint32_t> orderOf (const ControlChunk& c) { return { c.cyclicOrder.begin(), c.cyclicOrder.end() }; }

    qtest::RecordingTransport* transport = nullptr;
    juce::int64 clickTime = 0;
};

uint32_t palette (int i) { return quillmere::ui::kNeonPalette[(size_t) i]; }
} // namespace

TEST_F (CyclicWindowOnDesktop, MergesThePlayersIntoTheOrderAndSendsOnlyChanges)
{
    for (auto [id, name] : { std::pair { 3u, "Cy" }, std::pair { 7u, "Gus" }, std::pair { 9u, "Ida" } })
        processor->addPeer (id, name);
    processor->getCyclic().setOrder ({ 7, 3 });

    auto& window = openCyclicWindow();
    EXPECT_EQ (window.getName(), "Cyclic Mode");
    const auto expectedSize = CyclicWindow::contentSizeFor (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay()->userArea);
    EXPECT_EQ (window.getContentComponent(), &window.getContent());
    EXPECT_EQ (window.getContent().getWidth(), expectedSize.x);
    EXPECT_EQ (window.getContent().getHeight(), expectedSize.y);

    // Local 1 and peer 9 join the order [7, 3]; each new player gets the colour of its position, all in one control.
    const std::vector<uint32_t> merged { 7, 3, 1, 9 };
    EXPECT_EQ (processor->getCyclicOrder(), merged);
    auto sent = settingsSent (1);
    ASSERT_EQ (sent.size(), 1u);
    EXPECT_EQ (orderOf (sent[0]), merged);
    EXPECT_EQ (sent[0].cyclicColourIds.size(), 4u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ (processor->getCyclicColour (merged[(size_t) i]), palette (i)) << "position " << i;
    EXPECT_EQ (window.getContent().getSongView().getState().order, merged);
    ASSERT_EQ (window.getContent().getSongView().getState().colours.size(), 4u);
    EXPECT_EQ (window.getContent().getSongView().getState().colours[2].getARGB(), palette (2));

    // Refreshes (the panel's timer and the editor's) send nothing more while nothing changes.
    EXPECT_EQ (settingsSent (1).size(), 1u);

    // Peer 3 leaves: [7, 1, 9], sent once.
    processor->clearPeers();
    processor->addPeer (7, "Gus");
    processor->addPeer (9, "Ida");
    ASSERT_TRUE (qtest::pumpUntil ([this] { return processor->getCyclicOrder().size() == 3; }, 2000));
    EXPECT_EQ (processor->getCyclicOrder(), (std::vector<uint32_t> { 7, 1, 9 }));
    sent = settingsSent (2);
    ASSERT_EQ (sent.size(), 2u);
    EXPECT_EQ (orderOf (sent[1]), (std::vector<uint32_t> { 7, 1, 9 }));

    // A newcomer takes its position's palette entry; one control carries it. A player with a colour keeps it.
    processor->addPeer (11, "Kit");
    ASSERT_TRUE (qtest::pumpUntil ([this] { return processor->getCyclicOrder().size() == 4; }, 2000));
    qtest::pumpMessages (300);
    EXPECT_EQ (processor->getCyclicColour (11), palette (3));
    EXPECT_EQ (processor->getCyclicColour (9), palette (3)); // kept from its first position
    EXPECT_EQ (settingsSent (3).size(), 3u);

    // An order that came back from a peer before this player knew of 11 is merged again without ping-pong:
    // the same players and the same merged order as last sent are not sent again.
    processor->getCyclic().setOrder ({ 9, 7, 1 });
    qtest::pumpMessages (300);
    EXPECT_EQ (processor->getCyclicOrder(), (std::vector<uint32_t> { 9, 7, 1, 11 }));
    EXPECT_EQ (settingsSent (4).size(), 4u);
    processor->getCyclic().setOrder ({ 9, 7, 1 });
    qtest::pumpMessages (300);
    EXPECT_EQ (processor->getCyclicOrder(), (std::vector<uint32_t> { 9, 7, 1, 11 }));
    EXPECT_EQ (settingsSent (4).size(), 4u);

    // Closing hides; the button shows the same window again.
    window.closeButtonPressed();
    EXPECT_FALSE (window.isVisible());
    EXPECT_EQ (&openCyclicWindow(), &window);
}

TEST_F (CyclicWindowOnDesktop, InfoLabelAndChunkComboFollowTheModel)
{
    // A waltz of three 4-bar parts: 12 bars in all, 3 sections.
    ASSERT_TRUE (processor->getCyclic().loadPresetsFromJson (
        R"({"presets":[{"id":"waltz","name":"Test Waltz","bpm":96,"beatsPerBar":3,"bars":8,"sectionBars":2,)"
        R"("structure":[{"part":"A","bars":4},{"part":"B","bars":4},{"part":"C","bars":4}]}]})"));
    auto& window = openCyclicWindow();
    auto& content = window.getContent();
    auto* infoLabel = namedChild<juce::Label> (content, "infoLabel");
    ASSERT_NE (infoLabel, nullptr);
    EXPECT_EQ (infoLabel->getText(), "Test Waltz (12 bars, 3 sections, 96 BPM, 3/4)");

    // The chunk size chosen elsewhere shows in the combo without running its action.
    auto* chunkCombo = namedChild<juce::ComboBox> (content, "chunkCombo");
    ASSERT_NE (chunkCombo, nullptr);
    const auto before = settingsSent (0).size();
    processor->getCyclic().setDesiredChunkBars (4);
    EXPECT_TRUE (qtest::pumpUntil ([chunkCombo] { return chunkCombo->getSelectedId() == 4; }, 3000));
    EXPECT_EQ (settingsSent (before).size(), before);

    // Layout of the control row.
    auto* orderButton = findChild<juce::Button> (content, "orderButton");
    ASSERT_NE (orderButton, nullptr);
    EXPECT_EQ (orderButton->getBounds(), juce::Rectangle<int> (12 + 50 + 210 + 8 + 80 + 100 + 8, 12 + 24 + 6, 130, 24));
    EXPECT_EQ (content.getViewport().getBounds(), juce::Rectangle<int> (12, 12 + 24 + 6 + 24 + 8, content.getWidth() - 24,
                                                                          content.getHeight() - 24 - 62));
}

TEST_F (CyclicWindowOnDesktop, PlayerOrderWindowMovesPlayersAndOffsets)
{
    for (auto [id, name] : { std::pair { 3u, "Cy" }, std::pair { 7u, "Gus" }, std::pair { 9u, "Ida" } })
        processor->addPeer (id, name);
    processor->getCyclic().setOrder ({ 7, 3, 9, 1 });
    for (int i = 0; i < 4; ++i)
        processor->getCyclic().setSlotOffset (i, 0);

    auto& window = openCyclicWindow();
    auto* orderButton = findChild<juce::Button> (window.getContent(), "orderButton");
    ASSERT_NE (orderButton, nullptr);
    click (*orderButton);
    auto* orderWindow = window.getContent().getOrderWindow();
    ASSERT_NE (orderWindow, nullptr);
    ASSERT_TRUE (qtest::pumpUntil ([orderWindow] { return orderWindow->isShowing() && orderWindow->getPeer() != nullptr; }, 2000));
    waitUntilPlaced (*orderWindow);
    EXPECT_EQ (orderWindow->getName(), "Player Order");
    EXPECT_TRUE (orderWindow->isAlwaysOnTop());
    auto& popup = *orderWindow->getContentComponent();
    auto* list = findChild<juce::ListBox> (popup, "orderList");
    ASSERT_NE (list, nullptr);
    ASSERT_EQ (list->getModel()->getNumRows(), 4);
    EXPECT_EQ (list->getModel()->getNameForRow (3), "Ann (you)  [bar 1]");
    EXPECT_EQ (list->getModel()->getNameForRow (0), "Gus  [bar 1]");

    auto clickRow = [&] (int row) { click (*list, list->getRowPosition (row, true).getCentre() - list->getLocalBounds().getCentre()); };
    auto& up = *findChild<juce::Button> (popup, "upButton");
    auto& down = *findChild<juce::Button> (popup, "downButton");
    auto& barDown = *findChild<juce::Button> (popup, "barDownButton");
    auto& barUp = *findChild<juce::Button> (popup, "barUpButton");

    // "Up" on row 1: [3, 7, 9, 1], one control, row 0 selected; "Up" on row 0 does nothing.
    auto sent = settingsSent (0).size();
    clickRow (1);
    click (up);
    EXPECT_EQ (processor->getCyclicOrder(), (std::vector<uint32_t> { 3, 7, 9, 1 }));
    EXPECT_EQ (list->getSelectedRow(), 0);
    EXPECT_EQ (settingsSent (sent + 1).size(), sent + 1);
    click (up);
    EXPECT_EQ (processor->getCyclicOrder(), (std::vector<uint32_t> { 3, 7, 9, 1 }));
    EXPECT_EQ (settingsSent (sent + 1).size(), sent + 1);
    // "Down" on the last row does nothing.
    clickRow (3);
    click (down);
    EXPECT_EQ (processor->getCyclicOrder(), (std::vector<uint32_t> { 3, 7, 9, 1 }));

    // "- Bar" on offset 0 of a 16-bar song gives 15, "+ Bar" turns it back to 0.
    click (barDown);
    EXPECT_EQ (processor->getCyclicSlotOffsets()[3], 15);
    EXPECT_EQ (list->getModel()->getNameForRow (3), "Ann (you)  [bar 16]");
    click (barUp);
    EXPECT_EQ (processor->getCyclicSlotOffsets()[3], 0);
    EXPECT_EQ (settingsSent (sent + 3).size(), sent + 3);
    EXPECT_EQ (window.getContent().getSongView().getState().slotOffsets[3], 0);

    qtest::writeScreenshot (popup.createComponentSnapshot (popup.getLocalBounds()), "player-order-window.png");

    // Closing hides; opening again shows the same window with the same selection.
    orderWindow->closeButtonPressed();
    EXPECT_FALSE (orderWindow->isVisible());
    click (*orderButton);
    EXPECT_EQ (window.getContent().getOrderWindow(), orderWindow);
    EXPECT_TRUE (orderWindow->isVisible());
    EXPECT_EQ (list->getSelectedRow(), 3);
}

TEST_F (CyclicWindowOnDesktop, NothingPlayingAndNothingChangingPaintsNothing)
{
    auto& window = openCyclicWindow();
    auto& view = window.getContent().getSongView();
    ASSERT_TRUE (qtest::pumpUntil ([&view] { return view.getPaintCount() > 0; }, 2000));
    qtest::pumpMessages (300);

    // A second of refreshes (the panel's 12 a second and the editor's 30) with the transport stopped.
    const auto idle = view.getPaintCount();
    qtest::pumpMessages (1000);
    EXPECT_EQ (view.getPaintCount(), idle);

    // What changes is drawn.
    processor->getCyclic().setSlotOffset (0, 5);
    EXPECT_TRUE (qtest::pumpUntil ([&view, idle] { return view.getPaintCount() > idle; }, 2000));
    EXPECT_EQ (view.getState().slotOffsets, std::vector<int> { 5 });
}

TEST_F (CyclicWindowOnDesktop, HiddenItKeepsOnlyThePlayersInStepAndReopenedItShowsTheModelAtOnce)
{
    auto& window = openCyclicWindow();
    auto& content = window.getContent();
    auto* presetCombo = namedChild<juce::ComboBox> (content, "presetCombo");
    ASSERT_NE (presetCombo, nullptr);
    const int charts = presetCombo->getNumItems();
    window.closeButtonPressed();
    ASSERT_FALSE (window.isShowing());

    // While hidden: a newcomer still joins the order (the other players rely on it) ...
    processor->addPeer (7, "Gus");
    ASSERT_TRUE (qtest::pumpUntil ([this] { return processor->getCyclicOrder() == std::vector<uint32_t> { 1, 7 }; }, 2000));
    // ... but neither the chart list nor the song view is worked on.
    ASSERT_TRUE (processor->getCyclic().loadPresetsFromJson (
        R"({"presets":[{"id":"a","name":"A","bars":4},{"id":"b","name":"B","bars":4},{"id":"c","name":"C","bars":4}]})"));
    ASSERT_NE (charts, 3);
    processor->getCyclic().setDesiredChunkBars (4);
    qtest::pumpMessages (300);
    EXPECT_EQ (presetCombo->getNumItems(), charts);
    EXPECT_EQ (content.getSongView().getState().chunkBars, 1);
    EXPECT_EQ (content.getSongView().getState().order, std::vector<uint32_t> { 1 });

    // Opening runs the refresh itself: the first frame shown is the model as it is now.
    editor->openCyclicWindow();
    EXPECT_EQ (presetCombo->getNumItems(), 3);
    EXPECT_EQ (presetCombo->getText(), "A");
    EXPECT_EQ (content.getSongView().getState().chunkBars, 4);
    EXPECT_EQ (content.getSongView().getState().songBars, 4);
    EXPECT_EQ (content.getSongView().getState().order, (std::vector<uint32_t> { 1, 7 }));
}

// Minimised through the window manager the window is still visible, but not showing: it is refreshed no more
// than a hidden one, and catches up once restored.
TEST_F (CyclicWindowOnDesktop, MinimisedItIsNotRefreshedAndRestoredItShowsTheModelAgain)
{
    auto& window = openCyclicWindow();
    auto& view = window.getContent().getSongView();
    const auto offsets = view.getState().slotOffsets;
    ASSERT_NE (offsets, std::vector<int> { 5 });
    window.setMinimised (true);
    ASSERT_TRUE (qtest::pumpUntil ([&window] { return window.isMinimised() && ! window.isShowing(); }, 3000));
    ASSERT_TRUE (window.isVisible());

    // A second of the panel's and the editor's ticks.
    processor->getCyclic().setSlotOffset (0, 5);
    qtest::pumpMessages (1000);
    EXPECT_EQ (view.getState().slotOffsets, offsets);

    window.setMinimised (false);
    ASSERT_TRUE (qtest::pumpUntil ([&window] { return window.isShowing(); }, 3000));
    EXPECT_TRUE (qtest::pumpUntil ([&view] { return view.getState().slotOffsets == std::vector<int> { 5 }; }, 2000));
}

TEST_F (CyclicWindowOnDesktop, TheSongViewFollowsThePlayheadWhilePlayingAndNotWhileStopped)
{
    processor->getCyclic().setSongBars (64);
    auto& window = openCyclicWindow();
    auto& content = window.getContent();
    auto& viewport = content.getViewport();
    const int vh = viewport.getViewHeight(), sh = content.getSongView().getHeight();
    ASSERT_GT (sh, vh + 40) << "the song must be taller than its view";
    ASSERT_EQ (viewport.getViewPositionY(), 0);

    // Stopped at bar 25: nothing scrolls.
    processor->displayBar = 25;
    processor->displayBeat = 1;
    qtest::pumpMessages (500);
    EXPECT_EQ (viewport.getViewPositionY(), 0);

    // Playing at bar 25 (song position 24: row 3 of 96-pixel rows): the local track there comes to the middle.
    processor->displayActive = true;
    const int expected = juce::jlimit (0, sh - vh, juce::roundToInt (3 * 96 + 75 - vh / 2.0));
    ASSERT_GT (expected, 0);
    EXPECT_TRUE (qtest::pumpUntil ([&] { return viewport.getViewPositionY() == expected; }, 4000))
        << viewport.getViewPositionY() << " instead of " << expected;

    // Stopped again: the view stays where the player puts it.
    processor->displayActive = false;
    viewport.setViewPosition (0, 10);
    qtest::pumpMessages (500);
    EXPECT_EQ (viewport.getViewPositionY(), 10);
}

//==================================================================================================
// The chord font: as large as 30 pixels where every chord fits its room (its cell and the empty ones after
// it), smaller where one does not, never below 16.
TEST (CyclicSongViewImage, TheChordFontFitsTheWidestChordInItsRoom)
{
    juce::ScopedJuceInitialiser_GUI gui;
    CyclicSongView view;
    view.setSize (816, 200); // 8 bars of 100 pixels: a lone chord has 92 pixels, one held over a bar 192
    auto fontFor = [&view] (std::vector<juce::String> chords) {
        view.setState (8, 8, 4, 1, std::move (chords), {}, {}, {}, {}, {}, {}, 0.0);
        return view.getChordFontHeight();
    };
    const juce::String wide = "Cmaj7#11";
    ASSERT_GT (juce::Font (30.0f).getStringWidthFloat (wide), 92.0f * 30.0f / 24.0f);
    ASSERT_LT (juce::Font (30.0f).getStringWidthFloat (wide), 192.0f);

    EXPECT_EQ (fontFor ({ "C", "F", "G", "C", "Am", "F", "G", "C" }), 30.0f);
    EXPECT_EQ (fontFor ({ "C", "F", "G", wide, "", "F", "G", "C" }), 30.0f); // held: it has two bars of room
    const float alone = fontFor ({ "C", "F", "G", wide, "Am", "F", "G", "C" });
    EXPECT_LT (alone, 24.0f);
    EXPECT_GE (alone, 16.0f);
    EXPECT_LE (juce::Font (alone).getStringWidthFloat (wide), 92.0f + 1.0f);
    EXPECT_EQ (fontFor ({ "C", "F", "G", "Cmaj7#11b13add9/G#", "Am", "F", "G", "C" }), 16.0f);
}

//==================================================================================================
// The song view drawn: probes at block centres of a rendered image.
TEST (CyclicSongViewImage, ArrivedChunksAreDrawnWhereTheLayoutPutsThem)
{
    juce::ScopedJuceInitialiser_GUI gui;
    CyclicSongView view;
    const juce::Colour background { 18, 18, 18 }, player { palette (10) };
    view.setColours (background, juce::Colours::white);
    CyclicChunkState cs;
    cs.senderId = 5;
    cs.knownChunks = { 0, 1, 2 };
    // Offset 14, chunks of 4 bars, position 9.5: chunk 2 is being recorded (bars 6-7), chunk 0 wraps from
    // bars 14-15 into bars 0-1, chunk 1 lies at bars 2-5, chunk 3 (bars 10-13) has not arrived.
    view.setState (16, 16, 4, 4, {}, {}, { { 5, "Ann", true } }, { player }, { 5 }, { 14 }, { cs }, 9.5);
    view.setSize (816, view.getPreferredHeight (816));
    ASSERT_EQ (view.getHeight(), 196);
    const auto image = view.createComponentSnapshot (view.getLocalBounds(), true, 1.0f);
    qtest::writeScreenshot (image, "cyclic-song-view-probe.png");

    const auto block = background.overlaidWith (player.withAlpha (0.35f));
    const auto progress = background.overlaidWith (juce::Colours::red.withAlpha (0.55f));
    auto near = [] (juce::Colour a, juce::Colour b) {
        return std::abs (a.getRed() - b.getRed()) <= 3 && std::abs (a.getGreen() - b.getGreen()) <= 3 && std::abs (a.getBlue() - b.getBlue()) <= 3;
    };
    const int row0 = 8 + 60 + 7, row1 = 8 + 96 + 60 + 7;
    const struct
    {
        const char* what;
        int x, y;
        juce::Colour expected;
    } probes[] = {
        { "chunk 0 in row 0", 8 + 25, row0, block },       { "chunk 0 in row 1", 8 + 625, row1, block },
        { "chunk 1", 8 + 225, row0, block },                { "chunk 3 (not arrived)", 8 + 225, row1, background },
        { "progress of chunk 2", 8 + 625, row0, progress }, { "above the track", 8 + 225, row0 - 12, background },
    };
    for (const auto& p : probes)
    {
        const auto c = image.getPixelAt (p.x, p.y);
        EXPECT_TRUE (near (c, p.expected)) << p.what << ": " << c.toDisplayString (false) << " instead of "
                                           << p.expected.toDisplayString (false);
    }
}

//==================================================================================================
// What paint draws, measured on the rendered image: the chords in the font fitted to their rooms, and the
// waveforms at the height the Norm toggle gives them.
namespace
{
// The smallest rectangle holding every pixel of area that passes isInk (empty when none does).
template <typename IsInk>
juce::Rectangle<int> inkBounds (const juce::Image& image, juce::Rectangle<int> area, IsInk&& isInk)
{
    int x0 = area.getRight(), y0 = area.getBottom(), x1 = area.getX() - 1, y1 = area.getY() - 1;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (isInk (image.getPixelAt (x, y)))
            {
                x0 = std::min (x0, x);
                x1 = std::max (x1, x);
                y0 = std::min (y0, y);
                y1 = std::max (y1, y);
            }
    return x1 < x0 ? juce::Rectangle<int>() : juce::Rectangle<int> (x0, y0, x1 - x0 + 1, y1 - y0 + 1);
}
} // namespace

TEST (CyclicSongViewImage, ChordsArePaintedInTheFittedFont)
{
    juce::ScopedJuceInitialiser_GUI gui;
    CyclicSongView view;
    const juce::Colour background { 18, 18, 18 };
    view.setColours (background, juce::Colours::white);
    view.setSize (816, 200);
    view.setState (8, 8, 4, 1, { "C", "F", "G", "Cmaj7#11", "Am", "F", "G", "C" }, {}, {}, {}, {}, {}, {}, 0.0);
    const float fitted = view.getChordFontHeight();
    ASSERT_LT (fitted, 24.0f) << "the wide chord must make the font smaller than its largest size";
    const auto image = view.createComponentSnapshot (view.getLocalBounds(), true, 1.0f);
    qtest::writeScreenshot (image, "cyclic-song-view-chords.png");

    // Only the chords are drawn near white: the bar lines and beat marks are drawn see-through.
    const auto isInk = [] (juce::Colour c) { return c.getBrightness() > 0.8f; };
    const auto layout = CyclicSongLayout::compute (view.getState(), view.getWidth(), view.getHeight());
    const auto cells = layout.chordCellsOfRow (view.getState(), 0);
    ASSERT_EQ (cells.size(), 8u);
    for (const auto& cell : cells)
    {
        SCOPED_TRACE (cell.text);
        // The same chord drawn alone into its box in the fitted font.
        juce::Image expected (juce::Image::ARGB, view.getWidth(), view.getHeight(), true);
        {
            juce::Graphics g (expected);
            g.fillAll (background);
            g.setColour (juce::Colours::white);
            g.setFont (fitted);
            g.drawText (cell.text, cell.box, juce::Justification::topLeft, true);
        }
        const auto want = inkBounds (expected, cell.box, isInk);
        const auto got = inkBounds (image, cell.box, isInk);
        ASSERT_FALSE (want.isEmpty());
        EXPECT_NEAR (got.getHeight(), want.getHeight(), 1) << got.toString() << " instead of " << want.toString();
        EXPECT_NEAR (got.getWidth(), want.getWidth(), 1) << got.toString() << " instead of " << want.toString();
        EXPECT_NEAR (got.getY(), want.getY(), 1);
    }
}

TEST (CyclicSongViewImage, TheNormToggleScalesTheDrawnWaveformToTheBlock)
{
    juce::ScopedJuceInitialiser_GUI gui;
    CyclicSongView view;
    const juce::Colour background { 18, 18, 18 }, player { 0xff20ff20 };
    view.setColours (background, juce::Colours::white);
    // Chunk 1 (bar 2) has arrived, every peak at a fifth of full scale; chunk 0 is the one being recorded.
    constexpr float peak = 0.2f;
    CyclicChunkState cs;
    cs.senderId = 5;
    cs.knownChunks = { 1 };
    cs.chunkPeaks = { {}, std::vector<float> (40, peak) };
    view.setState (8, 8, 4, 1, {}, {}, { { 5, "Ann", true } }, { player }, { 5 }, { 0 }, { cs }, 0.0);
    view.setSize (816, view.getPreferredHeight (816));
    const auto layout = CyclicSongLayout::compute (view.getState(), view.getWidth(), view.getHeight());
    ASSERT_EQ (layout.blocks.size(), 1u);
    const auto block = layout.blocks[0].bounds.getSmallestIntegerContainer();

    // The waveform's height: the rows of the block where a line stands out from the block's own fill.
    const auto fill = background.overlaidWith (player.withAlpha (0.35f));
    const auto drawnHeight = [&] (bool normalise) {
        view.setWaveformOptions (true, normalise);
        const auto image = view.createComponentSnapshot (view.getLocalBounds(), true, 1.0f);
        qtest::writeScreenshot (image, normalise ? "cyclic-song-view-norm.png" : "cyclic-song-view-raw.png");
        const auto inner = block.reduced (3, 1);
        return inkBounds (image, inner, [&] (juce::Colour c) { return c.getGreen() > fill.getGreen() + 40; }).getHeight();
    };
    const int raw = drawnHeight (false), normalised = drawnHeight (true);
    const float full = 2.0f * CyclicSongLayout::waveformHalfHeight;
    // Raw, the peaks take a fifth of the waveform's height; normalised, the loudest of them takes all of it.
    EXPECT_NEAR ((float) raw, peak * full, 1.5f);
    EXPECT_NEAR ((float) normalised, full, 1.5f);
    EXPECT_GE (normalised, 3 * raw);
}
