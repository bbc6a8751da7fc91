// The Mixer window on a real desktop (Xvfb with a window manager): clicks, menus and keys go through the peers.
#include "midi/MidiControlState.h"
#include "SecondaryWindowFixture.h"
#include "editor/MixerWindow.h"
#include "SetterValues.h"

namespace
{
class MixerOnDesktop : public qtest::SecondaryWindowFixture<MixerWindow>
{
protected:
    void SetUp() override
    {
        qtest::SecondaryWindowFixture<MixerWindow>::SetUp();
        showWindow (&OstinaroEditor::openMixerWindow);
    }

    MixerContent& content() { return window->getContent(); }
    MixerContent::StripUi& strip (int i) { return content().getStrip (i); }
};
} // namespace

TEST_F (MixerOnDesktop, TrackButtonsFollowTheCountAndColumnsShareTheWidth)
{
    EXPECT_EQ (window->getName(), "Mixer");
    EXPECT_EQ (content().getWidth(), 680);
    EXPECT_EQ (content().getHeight(), 640);

    auto checkColumns = [this] (int n) {
        SCOPED_TRACE (n);
        ASSERT_EQ (processor->getMixerStripCount(), n);
        EXPECT_EQ (content().getAddButton().isEnabled(), n < 8);
        EXPECT_EQ (content().getRemoveButton().isEnabled(), n >= 2);
        const int width = (656 - 10 * (n - 1)) / n;
        for (int i = 0; i < MixerContent::maxStrips; ++i)
        {
            auto& s = strip (i);
            EXPECT_EQ (s.name.isVisible(), i < n) << i;
            EXPECT_EQ (s.phase.isVisible(), i < n) << i;
            if (i >= n)
                continue;
            EXPECT_EQ (s.name.getX(), 12 + i * (width + 10)) << i;
            EXPECT_EQ (s.name.getWidth(), width) << i;
            EXPECT_EQ (s.volume.getWidth(), width) << i;
            EXPECT_EQ (s.name.getText(), "Strip " + juce::String (i + 1));
        }
    };

    // From the three strips of a new processor down to one: "Remove Track" is then disabled.
    checkColumns (3);
    input.click (content().getRemoveButton(), input.leftButton);
    checkColumns (2);
    input.click (content().getRemoveButton(), input.leftButton);
    checkColumns (1);
    input.click (content().getRemoveButton(), input.leftButton);
    checkColumns (1);

    for (int n = 2; n <= 8; ++n)
    {
        input.click (content().getAddButton(), input.leftButton);
        checkColumns (n);
    }
    input.click (content().getAddButton(), input.leftButton);
    checkColumns (8);

    qtest::writeScreenshot (content().createComponentSnapshot (content().getLocalBounds()), "mixer_window.png");

    // A strip count changed elsewhere is laid out by the next refresh.
    processor->removeMixerStrip();
    editor->runRefreshTickForTesting();
    checkColumns (7);
}

TEST_F (MixerOnDesktop, LoopModeComboPickedByKeysSetsTheSendingFlags)
{
    auto& combo = strip (1).loopMode;
    struct Row { int downs; bool live, loop; const char* shown; };
    // The combo's menu opens with the current item highlighted: the rows move from there.
    processor->setMixerStripLiveWhilePlaying (1, true);
    editor->runRefreshTickForTesting();
    EXPECT_EQ (combo.getText(), "Live (low latency)");
    for (const Row& r : { Row { 1, false, true, "Synced (loop)" }, Row { 1, false, false, "Off" } })
    {
        SCOPED_TRACE (r.shown);
        ASSERT_TRUE (qtest::DesktopInput::pickMenuItem ([&] { input.click (combo, input.leftButton); }, r.downs));
        EXPECT_EQ (processor->isMixerStripLiveWhilePlaying (1), r.live);
        EXPECT_EQ (processor->isMixerStripSendLoop (1), r.loop);
        EXPECT_EQ (combo.getText(), juce::String (r.shown));
    }

    // From live, "Synced (loop)" ends with live off and send-loop on. Only the end is checked: sending the loop
    // clears live-while-playing by itself, so either order of the two setters reaches it.
    content().applyLoopMode (1, MixerContent::LoopModeLive);
    EXPECT_TRUE (processor->isMixerStripLiveWhilePlaying (1));
    EXPECT_FALSE (processor->isMixerStripSendLoop (1));
    content().applyLoopMode (1, MixerContent::LoopModeSynced);
    EXPECT_FALSE (processor->isMixerStripLiveWhilePlaying (1));
    EXPECT_TRUE (processor->isMixerStripSendLoop (1));

    // Live while playing wins the combo whatever send-loop says.
    processor->mixerStrips[1].sendLoop.store (true);
    processor->mixerStrips[1].liveWhilePlaying.store (true);
    editor->runRefreshTickForTesting();
    EXPECT_EQ (combo.getSelectedId(), (int) MixerContent::LoopModeLive);
}

// A combo box hands a pick from its menu to its handler through a message: the window's refresh may run in
// between (the editor refreshes 30 times a second), and must not undo the pick.
TEST_F (MixerOnDesktop, ARefreshBeforeAPickReachesTheProcessorKeepsThePick)
{
    processor->setMixerStripSendLoop (1, true);
    processor->setMixerStripInputSelect (1, 0);
    editor->runRefreshTickForTesting();
    ASSERT_EQ (strip (1).loopMode.getText(), "Synced (loop)");
    ASSERT_EQ (strip (1).input.getSelectedId(), 1);

    const struct
    {
        juce::ComboBox& box;
        int pick;
        std::function<bool()> applied;
    } rows[] = {
        { strip (1).loopMode, MixerContent::LoopModeOff,
          [this] { return ! processor->isMixerStripSendLoop (1) && ! processor->isMixerStripLiveWhilePlaying (1); } },
        { strip (1).input, 4, [this] { return processor->getMixerStripInputSelect (1) == 3; } },
    };
    for (const auto& r : rows)
    {
        SCOPED_TRACE (r.pick);
        r.box.setSelectedId (r.pick, juce::sendNotificationAsync); // as the combo's menu does
        editor->runRefreshTickForTesting();
        EXPECT_TRUE (qtest::pumpUntil (r.applied, 2000));
        EXPECT_EQ (r.box.getSelectedId(), r.pick);
    }
}

TEST_F (MixerOnDesktop, MidiChannelMenuPickedByKeys)
{
    auto& button = strip (0).midiChannels;
    EXPECT_EQ (button.getButtonText(), "All");

    // Down presses from the top: "All" 1, "None" 2, then channel n at n + 2 (the separator is skipped).
    struct Step { int downs; juce::uint16 mask; const char* text; };
    for (const Step& s : { Step { 2, 0x0000, "None" }, Step { 3, 0x0001, "1" }, Step { 4, 0x0003, "1,2" },
                           Step { 12, 0x0203, "1,2,10" }, Step { 4, 0x0201, "1,10" }, Step { 1, 0xFFFF, "All" } })
    {
        SCOPED_TRACE (s.text);
        ASSERT_TRUE (qtest::DesktopInput::pickMenuItem ([&] { input.click (button, input.leftButton); }, s.downs));
        EXPECT_EQ (processor->getMixerStripMidiChannelMask (0), s.mask);
        EXPECT_EQ (button.getButtonText(), juce::String (s.text));
    }
}

TEST_F (MixerOnDesktop, ChannelMenuResultForARemovedStripIsIgnored)
{
    auto& button = strip (2).midiChannels;
    for (bool addBack : { false, true })
    {
        SCOPED_TRACE (addBack);
        // The strip goes while the menu is open (and a new strip may take its place); then "None" is picked.
        ASSERT_TRUE (qtest::DesktopInput::pickMenuItem ([&] { input.click (button, input.leftButton); }, 2, [&] {
            processor->removeMixerStrip();
            if (addBack)
                processor->addMixerStrip();
        }));
        EXPECT_EQ (processor->getMixerStripMidiChannelMask (2), 0xFFFF);
        if (! addBack)
            processor->addMixerStrip();
        editor->runRefreshTickForTesting();
    }
}

TEST_F (MixerOnDesktop, PopupClickOnTrackVolChangesNothingAndOffersLearn)
{
    std::vector<juce::StringArray> menus;
    std::vector<juce::Array<bool>> enabled;
    std::vector<std::function<void (int)>> results;
    content().presentMenu = [&] (const juce::PopupMenu& menu, std::function<void (int)> onResult) {
        juce::StringArray items;
        juce::Array<bool> on;
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
            if (! it.getItem().isSeparator)
            {
                items.add (it.getItem().text);
                on.add (it.getItem().isEnabled);
            }
        menus.push_back (items);
        enabled.push_back (on);
        results.push_back (std::move (onResult));
    };

    processor->setMixerStripMonitorLevel (1, 1.3f);
    editor->runRefreshTickForTesting();
    auto& volume = strip (1).volume;

    // A right-click far left on the track, and a value change reported between press and release.
    input.press (volume, input.rightButton, { -volume.getWidth() / 3, 0 });
    volume.setValue (0.2, juce::sendNotificationSync);
    input.release (volume);
    EXPECT_FLOAT_EQ (processor->getMixerStripMonitorLevel (1), 1.3f);
    EXPECT_NEAR (volume.getValue(), 1.3, 1e-9);
    ASSERT_EQ (menus.size(), 1u);
    EXPECT_EQ (menus[0], juce::StringArray ("MIDI Learn", "Clear MIDI Mapping", "Mapped: None"));
    EXPECT_EQ (enabled[0], juce::Array<bool> (true, true, false));

    // The depth slider offers its own target; "MIDI Learn" arms it for the strip.
    input.click (strip (1).depth, input.ctrlLeft, { -strip (1).depth.getWidth() / 3, 0 });
    ASSERT_EQ (menus.size(), 2u);
    results[1] (1);
    EXPECT_EQ (processor->midiControl->learnTarget.load(), (int) OstinaroProcessor::StripModDepth);
    EXPECT_EQ (processor->midiControl->learnStripIndex.load(), 1);
    results[0] (1);
    EXPECT_EQ (processor->midiControl->learnTarget.load(), (int) OstinaroProcessor::StripMonitorLevel);

    // A learned mapping shows on the third line, and "Clear MIDI Mapping" removes it.
    processor->midiControl->learnTarget.store (OstinaroProcessor::None);
    {
        const std::lock_guard<std::mutex> lock (processor->midiBindingsMutex);
        OstinaroProcessor::MidiBinding b;
        b.type = OstinaroProcessor::MidiBindingCc;
        b.channel = 2;
        b.number = 7;
        processor->getBindingListLocked (OstinaroProcessor::StripMonitorLevel, 1)->push_back (b);
    }
    input.click (volume, input.rightButton);
    ASSERT_EQ (menus.size(), 3u);
    EXPECT_EQ (menus[2][2], "Mapped: " + processor->getMidiMappingDescription (OstinaroProcessor::StripMonitorLevel, 1));
    EXPECT_NE (menus[2][2], "Mapped: None");
    results[2] (2);
    EXPECT_EQ (processor->getMidiMappingDescription (OstinaroProcessor::StripMonitorLevel, 1), "None");

    // Release, smooth and phase have no menu, and a popup click does not move them.
    const int releaseBefore = processor->getMixerStripModReleaseMs (1);
    input.click (strip (1).release, input.rightButton, { -strip (1).release.getWidth() / 3, 0 });
    input.click (strip (1).phase, input.ctrlLeft, { -strip (1).phase.getWidth() / 3, 0 });
    EXPECT_EQ (menus.size(), 3u);
    EXPECT_EQ (processor->getMixerStripModReleaseMs (1), releaseBefore);
    EXPECT_EQ (processor->getMixerStripModPhaseMs (1), 0);

    // A plain click on the track writes again.
    input.click (volume, input.leftButton, { -volume.getWidth() / 3, 0 });
    EXPECT_LT (processor->getMixerStripMonitorLevel (1), 1.0f);
}

TEST_F (MixerOnDesktop, RefreshedOnlyWhileVisible)
{
    processor->setMixerStripMonitorLevel (0, 0.5f);
    processor->setMixerStripInputMono (0, true);
    editor->runRefreshTickForTesting();
    EXPECT_NEAR (strip (0).volume.getValue(), 0.5, 1e-9);
    EXPECT_TRUE (strip (0).mono.getToggleState());

    // A click on a toggle writes through.
    input.click (strip (0).mono, input.leftButton);
    EXPECT_FALSE (processor->isMixerStripInputMono (0));

    pressEscape();
    ASSERT_FALSE (window->isVisible());
    processor->setMixerStripMonitorLevel (0, 1.5f);
    editor->runRefreshTickForTesting();
    EXPECT_NEAR (strip (0).volume.getValue(), 0.5, 1e-9);

    // Opening again refreshes the same window.
    editor->openMixerWindow();
    EXPECT_EQ (findWindow(), window);
    EXPECT_TRUE (window->isVisible());
    EXPECT_NEAR (strip (0).volume.getValue(), 1.5, 1e-9);
}

TEST_F (MixerOnDesktop, EachControlWritesItsOwnSetterOnly)
{
    // The middle one of three strips: a control that wrote a neighbour strip shows as well.
    constexpr int i = 1;
    ASSERT_EQ (processor->getMixerStripCount(), 3);
    processor->setMixerStripInputSelect (i, 0);
    processor->setMixerStripSendLoop (i, false);
    processor->setMixerStripLiveWhilePlaying (i, true);
    editor->runRefreshTickForTesting();

    const auto rackWindowShown = [] (int k) {
        const auto title = k == 0 ? juce::String ("Plugins") : "Plugins - Strip " + juce::String (k + 1);
        for (int w = 0; w < juce::TopLevelWindow::getNumTopLevelWindows(); ++w)
            if (auto* t = juce::TopLevelWindow::getTopLevelWindow (w); t->getName() == title && t->isShowing())
                return true;
        return false;
    };
    const auto values = [&] {
        qtest::SetterValues v { { "strips", processor->getMixerStripCount() } };
        for (int k = 0; k < processor->getMixerStripCount(); ++k)
        {
            const auto n = std::to_string (k) + " ";
            v[n + "monitor"] = processor->isMixerStripInputEnabled (k);
            v[n + "mono"] = processor->isMixerStripInputMono (k);
            v[n + "input"] = processor->getMixerStripInputSelect (k);
            v[n + "send live"] = processor->isMixerStripSendLive (k);
            v[n + "live while playing"] = processor->isMixerStripLiveWhilePlaying (k);
            v[n + "send loop"] = processor->isMixerStripSendLoop (k);
            v[n + "midi mask"] = processor->getMixerStripMidiChannelMask (k);
            v[n + "volume"] = processor->getMixerStripMonitorLevel (k);
            v[n + "ducker"] = processor->isMixerStripModEnabled (k);
            v[n + "depth"] = processor->getMixerStripModDepth (k);
            v[n + "release"] = processor->getMixerStripModReleaseMs (k);
            v[n + "smooth"] = processor->getMixerStripModFilterHz (k);
            v[n + "phase"] = processor->getMixerStripModPhaseMs (k);
            v[n + "rack window"] = rackWindowShown (k);
        }
        return v;
    };

    auto& s = strip (i);
    const auto clickOn = [this] (juce::Component& c) { return [this, &c] { input.click (c, input.leftButton); }; };
    const auto pick = [this] (juce::Component& c, int downs) {
        return [this, &c, downs] { ASSERT_TRUE (qtest::DesktopInput::pickMenuItem ([&] { input.click (c, input.leftButton); }, downs)); };
    };
    const auto type = [this] (juce::Slider& slider, const char* text) { return [this, &slider, text] { input.typeIntoSlider (slider, text); }; };
    const auto at = [] (const char* name) { return std::to_string (i) + " " + name; };
    struct Row
    {
        const char* control;
        std::function<void()> act;
        qtest::SetterValues changed;
    };
    const Row rows[] = {
        { "Monitor", clickOn (s.monitor), { { at ("monitor"), 1 } } },
        { "Mono", clickOn (s.mono), { { at ("mono"), 1 } } },
        // The combos' menus open on the current item: "Ch 0" then two down is "Ch 0+1", item 3, input 2.
        { "input", pick (s.input, 2), { { at ("input"), 2 } } },
        { "Live on Stop", clickOn (s.liveOnStop), { { at ("send live"), 1 } } },
        { "loop mode", pick (s.loopMode, 1), { { at ("live while playing"), 0 }, { at ("send loop"), 1 } } },
        { "MIDI Ch", pick (s.midiChannels, 2), { { at ("midi mask"), 0 } } },
        { "Track Vol", type (s.volume, "1.37"), { { at ("volume"), 1.37 } } },
        { "Ducker", clickOn (s.ducker), { { at ("ducker"), 1 } } },
        { "Depth", type (s.depth, "0.63"), { { at ("depth"), 0.63 } } },
        { "Release", type (s.release, "777"), { { at ("release"), 777 } } },
        { "Smooth Hz", type (s.smooth, "42"), { { at ("smooth"), 42 } } },
        { "Phase ms", type (s.phase, "-120"), { { at ("phase"), -120 } } },
        { "Plugins", clickOn (s.plugins), { { at ("rack window"), 1 } } },
    };
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.control);
        const auto before = values();
        row.act();
        qtest::expectOnlyChanged (before, values(), row.changed);
    }
}
