// The Timing Debug window on a real desktop (Xvfb with a window manager).
#include "SecondaryWindowFixture.h"
#include "editor/TimingDebugWindow.h"
#include "net/NetLog.h"

namespace
{
// Each test starts from an emptied network log, with the window already opened through the
// editor's own openTimingWindow.
class TimingDebugOnDesktop : public qtest::SecondaryWindowFixture<TimingDebugWindow>
{
protected:
    void SetUp() override
    {
        // The base set-up comes first because showWindow relies on it. Clearing the log afterwards
        // drops lines written during that set-up.
        qtest::SecondaryWindowFixture<TimingDebugWindow>::SetUp();
        NetLog::clear();
        showWindow (&OstinaroEditor::openTimingWindow);
    }

    void TearDown() override
    {
        // The log is not part of the fixture and outlives the test, so it is cleared last, after
        // anything the base tear-down may write.
        qtest::SecondaryWindowFixture<TimingDebugWindow>::TearDown();
        NetLog::clear();
    }

    TimingDebugPanel& panel() { return window->getContent(); }

    // A click on a tab's button brings it to the front.
    void showTab (int index)
    {
        // JUCE returns a null button for an index outside the bar. A failed ASSERT here leaves
        // only showTab; the calling test is marked as failed but its body carries on.
        auto* button = panel().getTabs().getTabbedButtonBar().getTabButton (index);
        ASSERT_NE (button, nullptr);
        input.click (*button, input.leftButton);
        ASSERT_EQ (panel().getTabs().getCurrentTabIndex(), index);
    }
};
} // namespace

TEST_F (TimingDebugOnDesktop, TabsSwitchesAndTheInvertedInjectSwitch)
{
    EXPECT_EQ (window->getName(), "Timing Debug");
    EXPECT_EQ (panel().getWidth(), 640);
    EXPECT_EQ (panel().getHeight(), 700);
    EXPECT_EQ (panel().getTabs().getTabNames(), juce::StringArray ("Timing", "Net", "Chunks", "Perf"));

    auto& tab = panel().getTimingTab();
    EXPECT_TRUE (tab.getText().getText().startsWith ("Mode: Idle"));
    EXPECT_EQ (tab.getSwitch (7).getButtonText(), "Disable MIDI modifier inject (debug)");
    ASSERT_TRUE (processor->isMidiModifierInjectEnabled());
    // Switch 7 reads the other way round from the engine flag: injection enabled means the switch
    // is off, and clicking it on disables injection.
    EXPECT_FALSE (tab.getSwitch (7).getToggleState());

    input.click (tab.getSwitch (7), input.leftButton);
    EXPECT_FALSE (processor->isMidiModifierInjectEnabled());
    EXPECT_TRUE (tab.getSwitch (7).getToggleState());

    // With injection off a modifier leaves the MIDI as it came.
    processor->addMidiModifier ({ OstinaroProcessor::ModifierNote, 1, 60, OstinaroProcessor::ModifierCc, 1, 20 });
    juce::MidiBuffer midi;
    // Channel 1, note 60 is exactly what the modifier above listens for, so only the disabled
    // injection can keep the controller from being added.
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 5);
    // Captures the buffer by reference, so each call counts the controllers it holds at that
    // moment.
    const auto controllers = [&midi] {
        int n = 0;
        for (const auto meta : midi)
            n += meta.getMessage().isController() ? 1 : 0;
        return n;
    };
    processor->applyMidiModifiersToBuffer (midi);
    EXPECT_EQ (midi.getNumEvents(), 1);
    EXPECT_TRUE ((*midi.begin()).getMessage().isNoteOn());

    // The switch follows the engine whoever turned it.
    processor->setMidiModifierInjectEnabled (true);
    // The processor was changed behind the switch's back; the switch takes on the new state in the
    // editor's refresh tick, so the tick must run before the check.
    editor->runRefreshTickForTesting();
    EXPECT_FALSE (tab.getSwitch (7).getToggleState());
    processor->applyMidiModifiersToBuffer (midi); // the note stays and its controller copy follows
    EXPECT_EQ (controllers(), 1);

    // The plain switches, clicked on and off.
    using P = OstinaroProcessor;
    // Pairs each switch index with the getter it must drive, so a switch wired to the wrong flag
    // fails. Index 7 is left out because it is inverted and was tested above.
    const std::pair<int, bool (P::*)() const> plain[] = {
        { 0, &P::isCyclicDebugNoReplace }, { 1, &P::isCyclicDebugMutePlayback }, { 2, &P::isCyclicDebugSkipRecordWrite },
        { 3, &P::isCyclicDebugSkipChunkSend }, { 4, &P::isCyclicDebugSkipChunkProgress }, { 5, &P::isCyclicDebugSkipChunkLog },
        { 6, &P::isCyclicDebugSkipChunkIngest }, { 8, &P::isIgnoreAftertouchEnabled } };
    for (const auto& [index, get] : plain)
    {
        SCOPED_TRACE (tab.getSwitch (index).getButtonText());
        // The first click must give true, so the flag has to start off; the second puts it back
        // before the next switch is tried.
        input.click (tab.getSwitch (index), input.leftButton);
        EXPECT_TRUE ((processor.get()->*get)());
        input.click (tab.getSwitch (index), input.leftButton);
        EXPECT_FALSE ((processor.get()->*get)());
    }

    qtest::writeScreenshot (panel().createComponentSnapshot (panel().getLocalBounds()), "timing_debug_window.png");
}

TEST_F (TimingDebugOnDesktop, PerfOffThenOnStartsFromZero)
{
    showTab (3);
    auto& perf = panel().getPerfTab();
    input.click (perf.getSwitch(), input.leftButton);
    ASSERT_TRUE (processor->isPerfMeterEnabled());
    // One sample of 1234 makes the row predictable: 1234 in both leading figures and a count of 1.
    processor->recordPerf (OstinaroProcessor::PerfSection::ProcessMixer, 1234);
    editor->runRefreshTickForTesting();
    EXPECT_TRUE (perf.getText().getText().contains ("ProcessMixer | 1234 | 1234 | 1 |")) << perf.getText().getText();

    input.click (perf.getSwitch(), input.leftButton);
    EXPECT_FALSE (processor->isPerfMeterEnabled());
    input.click (perf.getSwitch(), input.leftButton);
    EXPECT_TRUE (processor->isPerfMeterEnabled());
    // The counters are read directly before the next tick, so a failed reset can be told apart
    // from a text that was not rebuilt. Whether switching off or switching on clears them is left
    // open.
    const auto& stats = processor->getPerfSectionStats (OstinaroProcessor::PerfSection::ProcessMixer);
    EXPECT_EQ (stats.count.load(), 0);
    EXPECT_EQ (stats.maxUs.load(), 0);
    editor->runRefreshTickForTesting();
    EXPECT_TRUE (perf.getText().getText().contains ("ProcessMixer | 0 | 0 | 0 |")) << perf.getText().getText();
    qtest::writeScreenshot (panel().createComponentSnapshot (panel().getLocalBounds()), "timing_debug_perf.png");
}

TEST_F (TimingDebugOnDesktop, NetLinesAppearOnlyWhileTheWindowShows)
{
    showTab (1);
    // A reference to the live text area, so the later checks see its current text, also after the
    // window has been hidden and reopened.
    auto& net = panel().getNetTab().getText();
    for (const char* line : { "first line", "second line", "third line" })
        NetLog::write (line);
    editor->runRefreshTickForTesting();
    // In their order, among the editor's own network lines (its first tick connects).
    const auto lines = juce::StringArray::fromLines (net.getText());
    // indexOf compares whole lines and gives -1 when there is none. The ASSERT stops there, since
    // otherwise "second line" would be expected at -1 + 1 = 0. Positions are relative because the
    // editor's own lines may come first.
    const int first = lines.indexOf ("first line");
    ASSERT_GE (first, 0) << net.getText();
    EXPECT_EQ (lines.indexOf ("second line"), first + 1);
    EXPECT_EQ (lines.indexOf ("third line"), first + 2);

    // Hidden (Escape): no text is replaced, whatever changes.
    pressEscape();
    ASSERT_FALSE (window->isVisible());
    NetLog::write ("fourth line");
    // Gives the hidden Perf tab something to show: had the tick updated it, its switch would now
    // be on.
    processor->setPerfMeterEnabled (true);
    const auto perfBefore = panel().getPerfTab().getText().getText();
    editor->runRefreshTickForTesting();
    EXPECT_FALSE (net.getText().contains ("fourth line"));
    EXPECT_EQ (panel().getPerfTab().getText().getText(), perfBefore);
    EXPECT_FALSE (panel().getPerfTab().getSwitch().getToggleState());

    // Opening again shows the same window, its tab still in front, with the texts brought up to date.
    editor->openTimingWindow();
    // The same pointer means the window was only hidden, not rebuilt, which also keeps the net
    // reference valid.
    EXPECT_EQ (findWindow(), window);
    EXPECT_EQ (panel().getTabs().getCurrentTabIndex(), 1);
    // The test runs no refresh tick after opening, so the opening itself has to bring the texts
    // and the switch up to date.
    EXPECT_TRUE (net.getText().contains ("fourth line"));
    EXPECT_TRUE (panel().getPerfTab().getSwitch().getToggleState());
}

TEST_F (TimingDebugOnDesktop, ScrollPositionHoldsWhileLinesArrive)
{
    showTab (1);
    auto& net = panel().getNetTab().getText();
    for (int i = 0; i < 120; ++i)
        NetLog::write ("line " + juce::String (i));
    editor->runRefreshTickForTesting();
    // Needs enough hidden text for two wheel steps to end strictly between top and bottom.
    ASSERT_GT (net.getMaxScrollY(), 200);

    // The reader scrolls down with the wheel, into the middle.
    input.wheel (net, -1.0f);
    input.wheel (net, -1.0f);
    const int y = net.getScrollY();
    // Both limits matter: at the very end the view is meant to follow new lines, so holding still
    // could not be tested there.
    ASSERT_GT (y, 0);
    ASSERT_LT (y, net.getMaxScrollY());

    for (int tick = 0; tick < 5; ++tick)
    {
        NetLog::write ("more " + juce::String (tick));
        editor->runRefreshTickForTesting();
        // Every tick brings one more line, so the text has changed each time the position is
        // compared.
        EXPECT_EQ (net.getScrollY(), y);
    }
    // Proves that the text really was updated, and that the position did not hold merely because
    // nothing was refreshed.
    EXPECT_TRUE (net.getText().contains ("more 4"));

    // At the end, the view follows the new lines.
    for (int i = 0; i < 40; ++i)
        input.wheel (net, -1.0f);
    ASSERT_EQ (net.getScrollY(), net.getMaxScrollY());
    // The end has to move for the last check to mean anything: a view left at the old end would
    // then no longer be at the maximum.
    const int endBefore = net.getMaxScrollY();
    for (int i = 0; i < 10; ++i)
        NetLog::write ("tail " + juce::String (i));
    editor->runRefreshTickForTesting();
    EXPECT_GT (net.getMaxScrollY(), endBefore);
    EXPECT_EQ (net.getScrollY(), net.getMaxScrollY());
    qtest::writeScreenshot (panel().createComponentSnapshot (panel().getLocalBounds()), "timing_debug_net.png");
}

TEST_F (TimingDebugOnDesktop, EachTabShowsItsOwnReport)
{
    NetLog::write ("a line of the network log");
    struct Tab
    {
        const char* name;
        ReportTextArea& area;
        // A function rather than a stored string, because the reports change while the test runs
        // and must be read at the moment of comparison.
        std::function<juce::String()> report;
    };
    // The order must match the tab bar's, as the same index picks the entry here and the button in
    // showTab.
    const Tab tabs[] = {
        { "Timing", panel().getTimingTab().getText(), [this] { return processor->getTimingDebugText(); } },
        { "Net", panel().getNetTab().getText(), [this] { return processor->getNetLogText(); } },
        { "Chunks", panel().getChunksTab().getText(), [this] { return processor->getChunkDebugText(); } },
        { "Perf", panel().getPerfTab().getText(), [this] { return processor->getPerfDebugText(); } },
    };
    // The four reports differ from one another, so a tab showing another's report shows.
    for (const auto& a : tabs)
        for (const auto& b : tabs)
            if (&a != &b)
                ASSERT_NE (a.report(), b.report()) << a.name << " and " << b.name;

    // Picked by the mouse in an order unlike the bar's; each refreshed while another is in front as well.
    for (int index : { 2, 0, 3, 1 })
    {
        const auto& tab = tabs[index];
        SCOPED_TRACE (tab.name);
        showTab (index);
        editor->runRefreshTickForTesting();
        // isShowing needs every parent visible too, so it holds only for the area on the tab in
        // front.
        EXPECT_TRUE (tab.area.isShowing());
        // The network log may grow between the refresh and this read (the editor's own connection lines).
        if (index == 1)
            EXPECT_TRUE (tab.area.getText().contains ("a line of the network log")) << tab.area.getText();
        else
            EXPECT_EQ (tab.area.getText(), tab.report());
        for (const auto& other : tabs)
            if (&other != &tab)
            {
                EXPECT_FALSE (other.area.isShowing()) << other.name;
                if (index != 1)
                    EXPECT_NE (tab.area.getText(), other.report()) << other.name;
            }
    }
}
