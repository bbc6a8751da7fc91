// The Options window on a real desktop (Xvfb with a window manager), inside JUCE's standalone wrapper window
// as the standalone app runs it, and without one, as in a plug-in host.
#include "DesktopInput.h"
#include "PaintCounter.h"
#include "EditorTestSupport.h"
#include "SetterValues.h"
#include "editor/LedColorPicker.h"
#include "editor/MidiRoutingComponent.h"
#include "editor/StandaloneBindingsTab.h"
#include "editor/StandaloneModifiersTab.h"
#include "editor/StandaloneOptionsWindow.h"
#include "editor/StandaloneSyncTab.h"
#include "support/MidiBindingBuilder.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include <cmath>

namespace
{
using P = OstinaroProcessor;
using qtest::DesktopInput;
using qtest::pumpMessages;
using qtest::pumpUntil;

// Searches JUCE's list of top-level windows, which holds hidden ones as well, so a count of 1 does
// not mean that the window can be seen; callers test isShowing() themselves. It counts the windows
// of both editors a test may have open: the wrapper's own and the fixture's.
std::vector<StandaloneOptionsWindow*> optionsWindowsOnDesktop()
{
    std::vector<StandaloneOptionsWindow*> found;
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* w = dynamic_cast<StandaloneOptionsWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)))
            found.push_back (w);
    return found;
}

// Searches depth first and returns the first match, or nullptr when there is none. The root itself
// is not tested, only what lies below it. The pointer is borrowed and dies with the component
// tree.
template <typename T>
T* findChildOfType (juce::Component& root)
{
    for (auto* child : root.getChildren())
    {
        if (auto* t = dynamic_cast<T*> (child))
            return t;
        if (auto* t = findChildOfType<T> (*child))
            return t;
    }
    return nullptr;
}

class OptionsWindowTest : public qtest::EditorFixture
{
protected:
    void SetUp() override
    {
        qtest::EditorFixture::SetUp();
        // Puts the pointer in the corner before each test, since the clicks of the test before may
        // have left it anywhere on the desktop.
        juce::Desktop::setMousePosition ({ 0, 0 });
    }

    void TearDown() override
    {
        // The order matters: an open menu is closed while the components behind it still exist,
        // then the editor goes before the processor that the base fixture holds, then the wrapper.
        // The short pump delivers messages still queued by that destruction before the base
        // TearDown() runs.
        juce::PopupMenu::dismissAllActiveMenus();
        editor.reset();
        wrapper.reset();
        pumpMessages (20);
        qtest::EditorFixture::TearDown();
    }

    // JUCE's standalone wrapper window with its own processor and editor: the standalone holder exists
    // from here on.
    void openWrapper()
    {
        // The nullptr is the settings object and false says that the window does not own it:
        // without settings JUCE restores no saved device or window state, so a run does not depend
        // on the one before.
        wrapper = std::make_unique<juce::StandaloneFilterWindow> (
            "Quillmere Studio", juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
            nullptr, false);
        wrapper->setVisible (true);
        ASSERT_TRUE (pumpUntil ([this] { return wrapper->isShowing(); }, 3000));
        // The Options window takes its tabs from the existence of this holder, so a test that
        // wants tabs in the fixture's own editor calls openWrapper() before showOptions().
        ASSERT_NE (juce::StandalonePluginHolder::getInstance(), nullptr);
        ASSERT_EQ (wrapper->getAudioProcessor()->wrapperType, juce::AudioProcessor::wrapperType_Standalone);
    }

    juce::TextButton* wrapperOptionsButton() const
    {
        // Looks at the wrapper's direct children only and tells the button by its text. The
        // editor's own button lies deeper and is found with findControl() instead.
        for (auto* child : wrapper->getChildren())
            if (auto* b = dynamic_cast<juce::TextButton*> (child); b != nullptr && b->getButtonText() == "Options")
                return b;
        return nullptr;
    }

    // The test's own editor's Options window, shown on the desktop.
    StandaloneOptionsContent& showOptions()
    {
        // An editor that is already open is reused. A test that needs the window built afresh
        // resets `editor` first, as the Bindings rows test does for each strip count.
        if (editor == nullptr)
            openEditor();
        editor->showStandaloneOptions();
        auto* w = dynamic_cast<StandaloneOptionsWindow*> (editor->getOptionsWindow());
        // ASSERT macros return without a value, so they do not compile in a function that returns
        // a reference; the checks here are EXPECTs.
        EXPECT_NE (w, nullptr);
        // Both the peer and isShowing() are awaited because the clicks that follow go through the
        // desktop and need a window that is really mapped there.
        EXPECT_TRUE (pumpUntil ([w] { return w->getPeer() != nullptr && w->isShowing(); }, 3000));
        pumpMessages (50);
        return w->getContent();
    }

    // Picks a tab with the mouse, as a user would.
    void selectTab (StandaloneOptionsContent& content, const juce::String& name)
    {
        const int index = content.getTabs().getTabNames().indexOf (name);
        // indexOf() gives -1 for a name that is not there. The assert returns before that index
        // reaches getTabButton(), but it leaves just this helper: the calling test runs on.
        ASSERT_GE (index, 0) << name;
        input.click (*content.getTabs().getTabbedButtonBar().getTabButton (index), input.leftButton);
        EXPECT_EQ (content.getTabs().getCurrentTabIndex(), index);
        pumpMessages (20);
    }

    // Adds a CC binding with no on colour (-1) and the given off colour. Strip and slot count from
    // 0, so (2, 1) is "Strip 3 Slot 2"; targets without a strip pass -1 for both. The push and the
    // publish happen under one hold of midiBindingsMutex.
    void addBindingAt (P::MidiLearnTarget target, int strip, int slot, int cc, int offColour = 0)
    {
        const std::lock_guard<std::mutex> lock (processor->midiBindingsMutex);
        processor->getBindingListLocked (target, strip, slot)->push_back (qtest::makeBinding (P::MidiBindingCc, 1, cc, 0, {}, {}, -1, offColour));
        processor->midiControl->publishLocked();
    }

    std::unique_ptr<juce::StandaloneFilterWindow> wrapper;
    DesktopInput input;
};

// What a slider's text box shows.
juce::String textBoxOf (juce::Slider& s)
{
    // The text box of a JUCE slider is a child Label. Reading its text checks what the user sees,
    // which getValue() would not show; a slider without a label gives an empty string.
    for (auto* child : s.getChildren())
        if (auto* l = dynamic_cast<juce::Label*> (child))
            return l->getText();
    return {};
}

juce::StringArray tabNames (StandaloneOptionsContent& content) { return content.getTabs().getTabNames(); }
} // namespace

//==================================================================================================
TEST_F (OptionsWindowTest, InTheStandaloneWrapperOneWindowWithFourTabsThatKeepsItsTab)
{
    openWrapper();
    // The wrapper's own "Options" button gives way to the editor's.
    auto* theirs = wrapperOptionsButton();
    ASSERT_NE (theirs, nullptr);
    EXPECT_FALSE (theirs->isVisible());
    EXPECT_FALSE (theirs->isEnabled());

    // This is the editor of the wrapper's own processor, not the fixture's `editor`, so the test
    // opens the window through that editor's button and never calls showOptions().
    auto* wrapped = dynamic_cast<OstinaroEditor*> (wrapper->getAudioProcessor()->getActiveEditor());
    ASSERT_NE (wrapped, nullptr);
    auto* ours = wrapped->findControl ("optionsButton");
    ASSERT_NE (ours, nullptr);

    // Pressed twice: one window, in front each time.
    input.click (*ours, input.leftButton);
    // The size is tested first, so [0] is not read while the list is still empty.
    ASSERT_TRUE (pumpUntil ([] { return optionsWindowsOnDesktop().size() == 1 && optionsWindowsOnDesktop()[0]->isShowing(); }, 3000));
    auto* window = optionsWindowsOnDesktop()[0];
    input.click (*ours, input.leftButton);
    pumpMessages (50);
    ASSERT_EQ (optionsWindowsOnDesktop().size(), 1u);
    // The same pointer as after the first press: the second press raised the existing window and
    // did not replace it.
    EXPECT_EQ (optionsWindowsOnDesktop()[0], window);
    EXPECT_EQ (window, wrapped->getOptionsWindow());
    EXPECT_EQ (window->getName(), "Options");

    auto& content = window->getContent();
    EXPECT_EQ (content.getWidth(), 520);
    EXPECT_EQ (content.getHeight(), 640);
    EXPECT_EQ (tabNames (content).joinIntoString (","), "Devices,Sync,Modifiers,Bindings");
    EXPECT_EQ (content.getTabs().getCurrentTabIndex(), 0);

    // The Devices tab: the audio device settings at the top, then the MIDI device rows, 8 pixels below the
    // selector's lowest row plus 8.
    auto& devices = *content.getDevicesTab();
    auto* selector = devices.getAudioSelector();
    ASSERT_NE (selector, nullptr);
    EXPECT_EQ (selector->getPosition(), juce::Point<int> (8, 8));
    EXPECT_EQ (selector->getWidth(), devices.getWidth() - 16);
    int lowest = 0;
    // getBottom() is relative to the selector, which itself starts at y = 8. With a lowest row
    // ending at 300 the routing rows begin at 8 + 300 + 8 + 8 = 324, and their height leaves 8
    // pixels free at the bottom of the tab.
    for (auto* child : selector->getChildren())
        lowest = std::max (lowest, child->getBottom());
    EXPECT_GT (lowest, 0);
    ASSERT_NE (devices.getRouting(), nullptr);
    EXPECT_EQ (devices.getRouting()->getBounds(), juce::Rectangle<int> (8, 8 + lowest + 8 + 8, devices.getWidth() - 16,
                                                                        devices.getHeight() - 8 - (8 + lowest + 8 + 8)));

    // Every tab by mouse, each into a screenshot.
    for (int i = 0; i < content.getTabs().getNumTabs(); ++i)
    {
        selectTab (content, tabNames (content)[i]);
        content.refreshCurrentTab();
        pumpMessages (30);
        EXPECT_TRUE (qtest::writeScreenshot (content.createComponentSnapshot (content.getLocalBounds()),
                                             "options_" + tabNames (content)[i].toLowerCase() + ".png")
                         .existsAsFile());
    }

    // Hidden with Escape and opened again: the same window on the tab it had.
    selectTab (content, "Sync");
    // A key press goes to the window that holds the keyboard focus, so Escape would miss the
    // Options window without this step.
    ASSERT_TRUE (DesktopInput::focusKeysOn (*window));
    DesktopInput::key (*window, juce::KeyPress (juce::KeyPress::escapeKey));
    ASSERT_TRUE (pumpUntil ([window] { return ! window->isVisible(); }, 3000));
    input.click (*ours, input.leftButton);
    ASSERT_TRUE (pumpUntil ([window] { return window->isShowing(); }, 3000));
    EXPECT_EQ (optionsWindowsOnDesktop().size(), 1u);
    EXPECT_EQ (content.getTabs().getCurrentTabIndex(), StandaloneOptionsContent::syncTabIndex);
    // Opening the hidden window again must leave its refresh running, or the tab would go on
    // showing old values.
    EXPECT_TRUE (content.isRefreshing());

    // The close button hides it too, and "Back" on the main window as well.
    window->closeButtonPressed();
    EXPECT_FALSE (window->isVisible());
    wrapped->showStandaloneOptions();
    EXPECT_TRUE (window->isVisible());
    EXPECT_TRUE (wrapped->closeTopDialogWindow());
    EXPECT_FALSE (window->isVisible());
}

// No wrapper is opened here, so no standalone holder exists and the window has nothing to build
// its tabs from. The window and its size stay the same as in the standalone app.
TEST_F (OptionsWindowTest, InAPluginHostAnEmptyTabBar)
{
    auto& content = showOptions();
    EXPECT_EQ (content.getTabs().getNumTabs(), 0);
    EXPECT_EQ (content.getWidth(), 520);
    EXPECT_EQ (content.getHeight(), 640);
    // The content is 520 by 640 with a margin of 8 on each side: 520 - 16 = 504 and 640 - 16 =
    // 624.
    EXPECT_EQ (content.getTabs().getBounds(), juce::Rectangle<int> (8, 8, 504, 624));
    // The refresh keeps running and keeps the bar empty.
    EXPECT_TRUE (content.isRefreshing());
    // Long enough for two refreshes at the window's rate of about nine in 1500 ms, so a refresh
    // that added tabs later would show.
    pumpMessages (400);
    EXPECT_EQ (content.getTabs().getNumTabs(), 0);
    EXPECT_EQ (content.getTabs().getCurrentTabIndex(), -1);
    // The tab getters give nullptr when the tab was not built, so callers outside the standalone
    // app must test them.
    EXPECT_EQ (content.getSyncTab(), nullptr);
}

//==================================================================================================
// The Sync tab of the test's own processor, while the standalone holder exists.
class SyncTabTest : public OptionsWindowTest
{
protected:
    void SetUp() override
    {
        OptionsWindowTest::SetUp();
        // The wrapper comes first because showOptions() finds tabs only while the standalone
        // holder exists. The tab under test still belongs to the fixture's editor and works on
        // `processor`, not on the wrapper's processor.
        openWrapper();
        auto& content = showOptions();
        selectTab (content, "Sync");
        options = &content;
        sync = content.getSyncTab();
        ASSERT_NE (sync, nullptr);
    }

    void TearDown() override
    {
        // Resources are released only after a prepare(), and before the base TearDown(), while the
        // processor is still there.
        if (prepared)
            processor->releaseResources();
        OptionsWindowTest::TearDown();
    }

    // Must run before the first processBlock(), as JUCE asks for prepareToPlay() before any block.
    // Tests that only move sliders skip it.
    void prepare()
    {
        processor->setClickEnabled (false);
        processor->prepareToPlay (rate, block);
        prepared = true;
    }

    // One block through processBlock, as the audio thread gives it: a tone at the input, or with `echoDelay`
    // set, the output coming back that many samples later (a room between speaker and microphone).
    void processBlock (float amplitude, double hz = 440.0)
    {
        juce::AudioBuffer<float> buffer (2, block);
        for (int i = 0; i < block; ++i)
        {
            // The position counts from the first block of the test and not from the start of this
            // one, so the sine runs on without a jump at block edges.
            const int64_t t = sample + i;
            float s = amplitude * (float) std::sin (2.0 * juce::MathConstants<double>::pi * hz * (double) t / rate);
            // `played` holds the output up to the start of this block, so a delay must be 0 or at
            // least one block (480). With 1104, the third block (samples 960 to 1439) is the first
            // to hear an echo: its sample 1104 reads played[0].
            if (echoDelay > 0 && t >= echoDelay)
                s += played[(size_t) (t - echoDelay)];
            buffer.setSample (0, i, s);
            buffer.setSample (1, i, s);
        }
        juce::MidiBuffer midi;
        processor->processBlock (buffer, midi);
        // processBlock() works in place, so the buffer now holds the output. It is stored after
        // the call and before `sample` moves on, which keeps played.size() equal to `sample`.
        played.insert (played.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + block);
        sample += block;
    }

    // Feeds blocks until the calibration ends, refreshing the tab now and then; returns the texts it showed.
    juce::StringArray runCalibration()
    {
        juce::StringArray seen;
        // A block is 10 ms of audio, so the guard allows 200 seconds of it. A calibration that
        // never ends then fails the check below the loop and does not hang the test.
        for (int guard = 0; guard < 20000 && processor->isLoopSyncOffsetCalibrationRunning(); ++guard)
        {
            processBlock (0.0f);
            // Every 50 blocks is half a second of audio. The blocks run faster than real time, so
            // the window's own timer would miss most of the status texts; the tab is refreshed by
            // hand instead.
            if (guard % 50 == 0)
            {
                options->refreshCurrentTab();
                seen.addIfNotAlreadyThere (sync->getCalibrationStatus().getText());
                pumpMessages (1);
            }
        }
        EXPECT_FALSE (processor->isLoopSyncOffsetCalibrationRunning());
        return seen;
    }

    static constexpr double rate = 48000.0;
    static constexpr int block = 480;
    // Samples processed so far, which is also the position of the next block's first sample.
    int64_t sample = 0;
    int echoDelay = 0;
    std::vector<float> played;
    bool prepared = false;
    // Borrowed from the editor's Options window: valid from SetUp() until TearDown() resets the
    // editor.
    StandaloneOptionsContent* options = nullptr;
    StandaloneSyncTab* sync = nullptr;
};

TEST_F (SyncTabTest, GainSliderInDecibelsAndItsRefresh)
{
    struct Case
    {
        const char* typed;
        float gain;      // stored
        double shownDb;  // after the next refresh
    };
    // The stored gain is 10^(dB / 20): 6 dB gives 1.9953 and -24 dB gives 0.0631. Typing 20 would
    // give 10, which the processor caps at 4; 40 is first cut to the slider's 24 dB (about 15.8)
    // and then capped at 4 too.
    const Case cases[] {
        { "20", 4.0f, 12.0 },         // capped at 4 (+12.04 dB), shown on the slider's half-dB grid
        { "-24", 0.0631f, -24.0 },
        { "6", 1.9953f, 6.0 },
        { "0 dB", 1.0f, 0.0 },
        { "40", 4.0f, 12.0 },         // typed beyond the range: the slider's top, +24 dB
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.typed);
        input.typeIntoSlider (sync->getInputGainSlider(), c.typed);
        EXPECT_NEAR (processor->getInputGain(), c.gain, 1e-4);
        options->refreshCurrentTab();
        // The refresh shows the stored gain and not the typed number, so "20" turns into 12.0
        // here.
        EXPECT_DOUBLE_EQ (sync->getInputGainSlider().getValue(), c.shownDb);
    }
    EXPECT_EQ (sync->getInputGainSlider().getTextFromValue (12.0), "12.0 dB");
    EXPECT_EQ (textBoxOf (sync->getInputGainSlider()), "12.0 dB");
    EXPECT_EQ (textBoxOf (sync->getDisplayDelaySlider()), "0 ms");

    // A stored gain of 0 shows at the bottom of the range.
    processor->setInputGain (0.0f);
    options->refreshCurrentTab();
    EXPECT_DOUBLE_EQ (sync->getInputGainSlider().getValue(), -24.0);
    EXPECT_EQ (processor->getInputGain(), 0.0f) << "a refresh calls no setter back";
}

TEST_F (SyncTabTest, MicLevelFollowsTheInputThroughTheBlocks)
{
    prepare();
    options->refreshCurrentTab();
    // With no block processed yet the meter stands at its floor. It is a disabled control: it
    // displays a level and takes no input.
    EXPECT_DOUBLE_EQ (sync->getMicLevelMeter().getValue(), -60.0);
    EXPECT_FALSE (sync->getMicLevelMeter().isEnabled());

    for (int i = 0; i < 10; ++i)
        processBlock (0.5f);
    pumpMessages (400); // the window's own refresh
    // The meter shows the peak: 20 * log10(0.5) is about -6.02 dB. The RMS level of the same sine
    // would be about -9.03 dB, well outside the tolerance.
    EXPECT_NEAR (sync->getMicLevelMeter().getValue(), 20.0 * std::log10 (0.5), 0.1);

    // Silence lets it fall back to the floor.
    for (int i = 0; i < 200; ++i)
        processBlock (0.0f);
    options->refreshCurrentTab();
    EXPECT_DOUBLE_EQ (sync->getMicLevelMeter().getValue(), -60.0);
}

TEST_F (SyncTabTest, AutoCalibrateOnSilenceFailsAndLeavesTheOffset)
{
    // An offset that is not a likely default, so the checks after the failed calibration prove
    // that it was left alone.
    processor->setLoopSyncOffsetMs (123);
    prepare();
    options->refreshCurrentTab();
    EXPECT_DOUBLE_EQ (sync->getSyncOffsetSlider().getValue(), 123.0);
    EXPECT_EQ (sync->getCalibrationStatus().getText(), "Idle");

    input.click (sync->getCalibrateButton(), input.leftButton);
    EXPECT_TRUE (processor->isLoopSyncOffsetCalibrationRunning());
    // The click itself updates the status text, with no refresh in between. The button's disabled
    // state is checked after a refresh.
    EXPECT_TRUE (sync->getCalibrationStatus().getText().startsWith ("Calibrating 1/8")) << sync->getCalibrationStatus().getText();
    options->refreshCurrentTab();
    EXPECT_FALSE (sync->getCalibrateButton().isEnabled());

    // Silence at the input: no probe comes back.
    const auto seen = runCalibration();
    // runCalibration() collects each different text once, so more than three entries means that
    // the text really changed along the way.
    EXPECT_GT (seen.size(), 3) << "the status moves while it runs";
    options->refreshCurrentTab();
    EXPECT_EQ (sync->getCalibrationStatus().getText(), "Calibration failed (0/8 valid)");
    EXPECT_TRUE (sync->getCalibrateButton().isEnabled());
    EXPECT_EQ (processor->getLoopSyncOffsetMs(), 123);
    EXPECT_DOUBLE_EQ (sync->getSyncOffsetSlider().getValue(), 123.0);
}

TEST_F (SyncTabTest, AMeasuredDelayBecomesTheOffsetOnce)
{
    // The test feeds the output back to the input. With the strips' inputs off, that echo is not
    // sent round again through the mixer, and the calibration hears its probes alone.
    for (int s = 0; s < processor->getMixerStripCount(); ++s)
        processor->setMixerStripInputEnabled (s, false);
    processor->setLoopSyncOffsetMs (400);
    prepare();
    // 1104 / 48000 = 0.023 s, a whole number of milliseconds, so the expected offset needs no
    // rounding. It is also longer than one block, as processBlock() needs.
    echoDelay = 1104; // 23 ms at 48 kHz
    input.click (sync->getCalibrateButton(), input.leftButton);
    runCalibration();

    options->refreshCurrentTab();
    EXPECT_EQ (sync->getCalibrationStatus().getText(), "Calibrated: 23 ms (8/8)");
    EXPECT_EQ (processor->getLoopSyncOffsetMs(), 23);
    EXPECT_DOUBLE_EQ (sync->getSyncOffsetSlider().getValue(), 23.0);

    // Taken once: a later change of the offset stays.
    processor->setLoopSyncOffsetMs (300);
    options->refreshCurrentTab();
    options->refreshCurrentTab();
    EXPECT_EQ (processor->getLoopSyncOffsetMs(), 300);
    EXPECT_DOUBLE_EQ (sync->getSyncOffsetSlider().getValue(), 300.0);
}

TEST_F (SyncTabTest, DelaysOffsetAndTogglesReachTheProcessor)
{
    input.typeIntoSlider (sync->getDisplayDelaySlider(), "-2000");
    EXPECT_EQ (processor->getDisplaySyncDelayMs(), -2000);
    // 2500 lies beyond the range, so the setting stops at 2000 and the text is not refused.
    input.typeIntoSlider (sync->getOutputDelaySlider(), "2500");
    EXPECT_EQ (processor->getOutputSyncDelayMs(), 2000);
    input.typeIntoSlider (sync->getSyncOffsetSlider(), "250 ms");
    EXPECT_EQ (processor->getLoopSyncOffsetMs(), 250);

    input.click (sync->getRawMonitorToggle(), input.leftButton);
    EXPECT_TRUE (processor->isRawInputMonitorEnabled());
    input.click (sync->getTapCheckToggle(), input.leftButton);
    EXPECT_TRUE (processor->isLoopSyncTapCheckEnabled());
    options->refreshCurrentTab();
    EXPECT_EQ (sync->getTapCheckStatus().getText(), processor->getLoopSyncTapCheckStatusText());
    // The 250 comes from the offset typed above: the tap check status reports the setting in use,
    // so this line depends on that order.
    EXPECT_TRUE (sync->getTapCheckStatus().getText().contains ("offset 250 ms"));

    // Changes made elsewhere show at the next refresh.
    processor->setOutputSyncDelayMs (40);
    processor->setRawInputMonitorEnabled (false);
    processor->setLoopSyncTapCheckEnabled (false);
    options->refreshCurrentTab();
    EXPECT_DOUBLE_EQ (sync->getOutputDelaySlider().getValue(), 40.0);
    EXPECT_FALSE (sync->getRawMonitorToggle().getToggleState());
    EXPECT_FALSE (sync->getTapCheckToggle().getToggleState());
    EXPECT_EQ (sync->getTapCheckStatus().getText(), "Tap Check: off");
    EXPECT_EQ (sync->getHint().getText(),
               "Display Delay: negative=earlier, positive=later (UI/sheet only).  Output Delay: add local monitoring delay.");
}

// Text that is no finite number, typed into each box: the box keeps its value (and the processor its
// setting), shows it again, and the window goes on answering; a number typed afterwards is taken.
TEST_F (SyncTabTest, TypedTextThatIsNoFiniteNumberKeepsEachBoxAsItWas)
{
    struct Box
    {
        const char* name;
        juce::Slider& slider;
        const char* good;          // typed first, and what the box keeps
        double value;              // the slider's value after it
        const char* shown;         // the box's text after it
        // Reads the processor's own unit, which for the input gain is a factor and not decibels:
        // after "6" it gives about 1.9953 while the slider says 6.0. So it is compared with its
        // own earlier reading and never with `value`.
        std::function<double()> stored;
    };
    Box boxes[] {
        { "input gain", sync->getInputGainSlider(), "6", 6.0, "6.0 dB", [this] { return (double) processor->getInputGain(); } },
        { "sync offset", sync->getSyncOffsetSlider(), "250", 250.0, "250 ms", [this] { return (double) processor->getLoopSyncOffsetMs(); } },
        { "display delay", sync->getDisplayDelaySlider(), "-300", -300.0, "-300 ms", [this] { return (double) processor->getDisplaySyncDelayMs(); } },
        { "output delay", sync->getOutputDelaySlider(), "40 ms", 40.0, "40 ms", [this] { return (double) processor->getOutputSyncDelayMs(); } },
    };
    for (auto& box : boxes)
    {
        SCOPED_TRACE (box.name);
        input.typeIntoSlider (box.slider, box.good);
        ASSERT_DOUBLE_EQ (box.slider.getValue(), box.value);
        const double stored = box.stored();
        // "1e999" is well formed but too large for a double and becomes infinity when parsed. The
        // entries with a unit check that the number is judged after its suffix has been dealt
        // with.
        for (const char* typed : { "nan", "inf", "-inf", "1e999", "NaN dB", "-1e999 ms" })
        {
            SCOPED_TRACE (typed);
            input.typeIntoSlider (box.slider, typed);
            EXPECT_DOUBLE_EQ (box.slider.getValue(), box.value);
            EXPECT_EQ (box.stored(), stored);
            EXPECT_EQ (textBoxOf (box.slider), box.shown);

            // The window's refresh and the message loop go on.
            options->refreshCurrentTab();
            // Checked a second time because the refresh copies the processor's setting into the
            // slider: a bad value that had reached the processor would come back here.
            EXPECT_DOUBLE_EQ (box.slider.getValue(), box.value);
            bool answered = false;
            // A message posted now must arrive within two seconds, which shows that the typed text
            // did not leave the message thread stuck.
            juce::MessageManager::callAsync ([&answered] { answered = true; });
            EXPECT_TRUE (qtest::pumpUntil ([&answered] { return answered; }, 2000));
        }
        pumpMessages (200); // the tab's own refreshes
        EXPECT_DOUBLE_EQ (box.slider.getValue(), box.value);
    }
    // The offset was 250 from the loop above. Exponents as such are accepted, so "1e999" was
    // refused for its size and not for its form.
    input.typeIntoSlider (sync->getSyncOffsetSlider(), "1e2");
    EXPECT_EQ (processor->getLoopSyncOffsetMs(), 100);
}

// The Devices tab with nothing changing: no layout and no paint at its refreshes; a change of the window's
// size lays it out again.
TEST_F (OptionsWindowTest, DevicesTabLaysOutAndPaintsOnlyWhenSomethingChanged)
{
    openWrapper();
    auto& content = showOptions();
    selectTab (content, "Devices");
    auto& devices = *content.getDevicesTab();
    auto* selector = devices.getAudioSelector();
    ASSERT_NE (selector, nullptr);
    ASSERT_NE (devices.getRouting(), nullptr);

    qtest::PaintCounter painted (devices);
    qtest::LayoutCounter selectorLayouts (*selector), routingLayouts (*devices.getRouting());
    // Opening and selecting the tab cause layouts and paints of their own. They are allowed to
    // finish first, and the counters are set to zero after them.
    pumpMessages (300);
    painted.paints = 0;
    selectorLayouts.layouts = routingLayouts.layouts = 0;
    pumpMessages (1500); // nine refreshes
    EXPECT_TRUE (content.isRefreshing());
    EXPECT_EQ (selectorLayouts.layouts, 0);
    EXPECT_EQ (routingLayouts.layouts, 0);
    EXPECT_EQ (painted.paints, 0);

    // A wider window: laid out again to the new width, then quiet again.
    auto* window = content.getTopLevelComponent();
    window->setSize (window->getWidth() + 60, window->getHeight());
    // The selector is 16 narrower than the tab before the resize as well, so that condition alone
    // could pass at once. The tab fits in a 520-wide window at first, and a width above 520 proves
    // that the resize has arrived.
    ASSERT_TRUE (qtest::pumpUntil ([&] { return selector->getWidth() == devices.getWidth() - 16 && devices.getWidth() > 520; }, 3000));
    EXPECT_GT (selectorLayouts.layouts, 0);
    EXPECT_EQ (devices.getRouting()->getWidth(), devices.getWidth() - 16);
    pumpMessages (300);
    selectorLayouts.layouts = 0;
    painted.paints = 0;
    pumpMessages (1000);
    EXPECT_EQ (selectorLayouts.layouts, 0);
    EXPECT_EQ (painted.paints, 0);
}

//==================================================================================================
class BindingsTabTest : public OptionsWindowTest
{
protected:
    // `n` must be a count the processor can reach, from 1 to maxMixerStrips: each loop ends only
    // when the count gets there. For the Bindings tab call it before showBindings(), as the rows
    // are made when the window is built.
    void setStripCount (int n)
    {
        while (processor->getMixerStripCount() < n)
            processor->addMixerStrip();
        while (processor->getMixerStripCount() > n)
            processor->removeMixerStrip();
        ASSERT_EQ (processor->getMixerStripCount(), n);
    }

    StandaloneBindingsTab& showBindings()
    {
        // The wrapper is opened once and kept when a test calls this again with a new editor.
        if (wrapper == nullptr)
            openWrapper();
        auto& content = showOptions();
        selectTab (content, "Bindings");
        options = &content;
        return *content.getBindingsTab();
    }

    // Scrolls a row into view and clicks its "Cfg" button, as the user would.
    void clickCfg (StandaloneBindingsTab& tab, MidiBindingsComponent::Row& row)
    {
        // Puts the button 40 pixels below the top of the view; rows near the start give a negative
        // value, which is held at 0. The click lands at a real screen position, so a row outside
        // the viewport could not be hit.
        tab.getViewport().setViewPosition (0, juce::jmax (0, row.cfg.getY() - 40));
        pumpMessages (20);
        input.click (row.cfg, input.leftButton);
    }

    StandaloneOptionsContent* options = nullptr;
};

TEST_F (BindingsTabTest, RowsForTheStripsAtOpeningAndNoMoreLater)
{
    struct Case
    {
        int strips, rows, height;
    };
    // Rows are 5 headers, 29 fixed targets and 6 for each strip (depth, monitor and four slots):
    // 34 + 6 * 2 = 46 and 34 + 6 * 8 = 82. The height is 24 for each row plus 24: 46 * 24 + 24 =
    // 1128.
    for (const auto& c : { Case { 2, 46, 1128 }, Case { 8, 82, 1992 } })
    {
        SCOPED_TRACE (c.strips);
        // Drops the editor with its Options window, so showBindings() builds a new list for the
        // new count. Without it the second case would find the rows of the first.
        editor.reset();
        setStripCount (c.strips);
        auto& list = showBindings().getBindings();
        ASSERT_EQ (list.getNumRows(), (size_t) c.rows);
        EXPECT_EQ (list.getHeight(), c.height);

        juce::StringArray headers, names;
        for (size_t i = 0; i < list.getNumRows(); ++i)
            (list.getRow (i).header ? headers : names).add (list.getRow (i).name.getText());
        EXPECT_EQ (headers, juce::StringArray ({ "Global", "Arrangement", "Transport", "Per Strip", "Hosted Slot Bypass" }));
        EXPECT_EQ (names.size(), 29 + 6 * c.strips);
        EXPECT_EQ (names[0], "Start");
        EXPECT_EQ (names[28], "Split Toggle");
        EXPECT_EQ (names[29], "Strip 1 Mod Depth");
        EXPECT_EQ (names[30], "Strip 1 Monitor");
        EXPECT_EQ (names[31], "Strip 2 Mod Depth");
        // The per-strip targets come in pairs, strip by strip, and the slots follow after the last
        // pair: with two strips the first slot is at 29 + 4 = 33.
        EXPECT_EQ (names[29 + 2 * c.strips], "Strip 1 Slot 1");
        EXPECT_EQ (names[names.size() - 1], "Strip " + juce::String (c.strips) + " Slot 4");

        auto* slot = list.findRow ("Strip 2 Slot 3");
        ASSERT_NE (slot, nullptr);
        EXPECT_EQ (slot->target, P::HostedSlotBypass);
        EXPECT_EQ (slot->strip, 1);
        EXPECT_EQ (slot->slot, 2);
        // A target row: name 220 wide on the left, "Cfg" 42 wide on the right after a 6-pixel gap.
        EXPECT_EQ (slot->name.getWidth(), 220);
        EXPECT_EQ (slot->cfg.getWidth(), 42);
        EXPECT_EQ (slot->cfg.getX() - slot->description.getRight(), 6);

        // A strip added while the window exists gets no rows, and one removed keeps its rows.
        const auto next = "Strip " + juce::String (c.strips + 1) + " Slot 1";
        // With all eight strips in use none can be added, so that case removes one and checks that
        // the row of the removed strip stays.
        if (c.strips < OstinaroProcessor::maxMixerStrips)
        {
            processor->addMixerStrip();
            ASSERT_EQ (processor->getMixerStripCount(), c.strips + 1);
        }
        else
        {
            processor->removeMixerStrip();
        }
        options->refreshCurrentTab();
        pumpMessages (50);
        EXPECT_EQ (list.getNumRows(), (size_t) c.rows);
        EXPECT_EQ (list.findRow (next), nullptr);
        EXPECT_NE (list.findRow ("Strip " + juce::String (c.strips) + " Slot 4"), nullptr);
    }
}

TEST_F (BindingsTabTest, ClearMappingClearsOnlyThatSlot)
{
    setStripCount (3);
    // The neighbours each differ from the cleared slot in one respect: another slot of the same
    // strip, the same slot of another strip, and another target of the same strip. A clear that
    // ignored one of the three would remove one of them.
    addBindingAt (P::HostedSlotBypass, 2, 1, 21);
    addBindingAt (P::HostedSlotBypass, 2, 0, 22);
    addBindingAt (P::HostedSlotBypass, 1, 1, 23);
    addBindingAt (P::StripModDepth, 2, 0, 24);
    auto& tab = showBindings();
    auto& list = tab.getBindings();
    auto* row = list.findRow ("Strip 3 Slot 2");
    ASSERT_NE (row, nullptr);
    const auto none = processor->getMidiMappingDescription (P::Start);
    const auto mapped = row->description.getText();
    EXPECT_NE (mapped, none);
    EXPECT_EQ (mapped, processor->getMidiMappingDescription (P::HostedSlotBypass, 2, 1));

    ASSERT_TRUE (DesktopInput::pickMenuItem ([&] { clickCfg (tab, *row); }, 4)); // "Clear Mapping"
    EXPECT_EQ (processor->getMidiMappingDescription (P::HostedSlotBypass, 2, 1), none);
    // Read without a refresh by hand: the row follows its own menu action.
    EXPECT_EQ (row->description.getText(), none);
    EXPECT_NE (processor->getMidiMappingDescription (P::HostedSlotBypass, 2, 0), none);
    EXPECT_NE (processor->getMidiMappingDescription (P::HostedSlotBypass, 1, 1), none);
    EXPECT_NE (processor->getMidiMappingDescription (P::StripModDepth, 2), none);
    EXPECT_EQ (list.findRow ("Strip 3 Slot 1")->description.getText(), processor->getMidiMappingDescription (P::HostedSlotBypass, 2, 0));

    // "Learn" arms the row's own target, strip and slot.
    ASSERT_TRUE (DesktopInput::pickMenuItem ([&] { clickCfg (tab, *list.findRow ("Strip 2 Slot 2")); }, 1));
    // Labels count from 1 and the processor from 0, so "Strip 2 Slot 2" arms strip 1 and slot 1.
    EXPECT_EQ (processor->midiControl->learnTarget.load(), (int) P::HostedSlotBypass);
    EXPECT_EQ (processor->midiControl->learnStripIndex.load(), 1);
    EXPECT_EQ (processor->midiControl->learnSlotIndex.load(), 1);
}

TEST_F (BindingsTabTest, OffColourMenuOpensThePickerOnTheCurrentValue)
{
    auto& tab = showBindings();
    auto* row = tab.getBindings().findRow ("Start");
    ASSERT_NE (row, nullptr);
    const auto menuTexts = [&] {
        juce::StringArray texts;
        // The menu is built again on each call, so the numbers in brackets are the binding's
        // colours at that moment.
        const auto menu = tab.getBindings().makeRowMenu (*row);
        for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
            if (! it.getItem().isSeparator)
                texts.add (juce::String (it.getItem().itemID) + " " + it.getItem().text);
        return texts.joinIntoString ("|");
    };
    // Without a binding: the processor's "no colour" values.
    EXPECT_EQ (menuTexts(), "1 Learn|2 On Color... [-1]|3 Off Color... [0]|4 Clear Mapping");
    addBindingAt (P::Start, -1, -1, 30, 5);
    EXPECT_EQ (menuTexts(), "1 Learn|2 On Color... [-1]|3 Off Color... [5]|4 Clear Mapping");

    // "Off Color... [5]"; the picker's call-out box stays modal, so the menu's end is not awaited.
    DesktopInput::pickMenuItem ([&] { clickCfg (tab, *row); }, 3);
    auto* window = options->getTopLevelComponent();
    ASSERT_TRUE (pumpUntil ([window] { return findChildOfType<LedColorPicker::PickerComponent> (*window) != nullptr; }, 3000));
    auto* picker = findChildOfType<LedColorPicker::PickerComponent> (*window);
    EXPECT_EQ (picker->getValues()[(size_t) picker->getSelectedIndex()], 5);
    // A pick there becomes the binding's off colour.
    const auto cell = picker->getValues()[2];
    // A point 4 pixels inside the third cell of the top row, which is the cell read as
    // getValues()[2] above.
    ASSERT_TRUE (picker->pickAt ({ LedColorPicker::margin + 2 * LedColorPicker::cellPitch + 4, LedColorPicker::margin + 4 }));
    EXPECT_EQ (processor->getMidiBindingLedColors (P::Start, -1, -1).second, cell);
}

TEST_F (BindingsTabTest, ColourItemsOpenThePickerForTheirOwnColour)
{
    auto& tab = showBindings();
    // On and off colours that differ, on the row and on a neighbour the picks must leave alone.
    for (auto [target, cc, on, off] : { std::tuple { P::Stop, 31, 9, 5 }, std::tuple { P::Start, 30, 11, 3 } })
    {
        const std::lock_guard<std::mutex> lock (processor->midiBindingsMutex);
        processor->getBindingListLocked (target)->push_back (qtest::makeBinding (P::MidiBindingCc, 1, cc, 0, {}, {}, on, off));
        processor->midiControl->publishLocked();
    }
    auto* row = tab.getBindings().findRow ("Stop");
    ASSERT_NE (row, nullptr);
    const auto values = [this] {
        qtest::SetterValues v;
        for (auto [name, target] : { std::pair { "Stop", P::Stop }, std::pair { "Start", P::Start } })
        {
            const auto [on, off] = processor->getMidiBindingLedColors (target, -1, -1);
            v[std::string (name) + " on"] = on;
            v[std::string (name) + " off"] = off;
        }
        return v;
    };

    struct Case
    {
        const char* item;
        int downs;     // from the top of the "Cfg" menu
        int current;   // the colour the picker opens on
        int cell;      // the cell then clicked
        const char* changed;
    };
    for (const auto& c : { Case { "On Color...", 2, 9, 20, "Stop on" }, Case { "Off Color...", 3, 5, 37, "Stop off" } })
    {
        SCOPED_TRACE (c.item);
        // Taken anew for each case, so the colour picked in the first one is not counted as a
        // change in the second.
        const auto before = values();
        // The picker's call-out box stays modal, so the menu's end is not awaited.
        DesktopInput::pickMenuItem ([&] { clickCfg (tab, *row); }, c.downs);
        auto* window = options->getTopLevelComponent();
        ASSERT_TRUE (pumpUntil ([window] { return findChildOfType<LedColorPicker::PickerComponent> (*window) != nullptr; }, 3000));
        auto* picker = findChildOfType<LedColorPicker::PickerComponent> (*window);
        ASSERT_TRUE (pumpUntil ([picker] { return picker->isShowing(); }, 3000));
        EXPECT_EQ (picker->getValues()[(size_t) picker->getSelectedIndex()], c.current);

        // A click on a cell with the mouse.
        ASSERT_GT ((int) picker->getValues().size(), c.cell);
        const int columns = picker->getColumns();
        // The centre of a cell, counted row by row: with 8 columns, for example, cell 20 would be
        // in column 4 of row 2, both from 0.
        const juce::Point<int> cell (LedColorPicker::margin + (c.cell % columns) * LedColorPicker::cellPitch + LedColorPicker::cellPitch / 2,
                                     LedColorPicker::margin + (c.cell / columns) * LedColorPicker::cellPitch + LedColorPicker::cellPitch / 2);
        // click() takes its offset from the centre of the component, while `cell` is measured from
        // the top left corner, hence the subtraction.
        input.click (*picker, input.leftButton, cell - picker->getLocalBounds().getCentre());
        qtest::expectOnlyChanged (before, values(), { { c.changed, picker->getValues()[(size_t) c.cell] } });

        auto* box = picker->findParentComponentOfClass<juce::CallOutBox>();
        ASSERT_NE (box, nullptr);
        // The call-out box stays open after a pick. Left there, it would block the next click on
        // "Cfg" as a modal component, and the search for a picker would find the old one. So both
        // its removal and the end of the modal state are awaited.
        box->dismiss();
        ASSERT_TRUE (pumpUntil ([window] {
            return findChildOfType<LedColorPicker::PickerComponent> (*window) == nullptr
                   && juce::ModalComponentManager::getInstance()->getNumModalComponents() == 0;
        }, 3000));
    }
}

TEST_F (BindingsTabTest, ArrangementTriggersFillOptionsAndStatusLine)
{
    auto& tab = showBindings();
    juce::StringArray texts;
    for (auto& b : tab.getTriggerButtons())
        texts.add (b->getButtonText());
    EXPECT_EQ (texts, juce::StringArray ({ "Intro", "Verse", "Pre", "Chorus", "Bridge", "Fill", "Main", "Outro", "Ending" }));

    // Stopped, a trigger switches at once.
    struct Case
    {
        int button;
        const char* current;
    };
    // The buttons carry short texts and the state carries the section's full name: button 2 reads
    // "Pre" and selects "Pre-Chorus".
    for (const auto& c : { Case { 2, "Pre-Chorus" }, Case { 5, "Fill" }, Case { 8, "Ending" } })
    {
        input.click (*tab.getTriggerButtons()[(size_t) c.button], input.leftButton);
        EXPECT_EQ (processor->getArrangementRuntimeState().currentName, c.current);
        options->refreshCurrentTab();
        EXPECT_EQ (tab.getStatusLabel().getText(), "Current: " + juce::String (c.current) + "  [bar 1, beat 1]");
    }

    // The fill options, both ways.
    const bool quantized = processor->isArrangementFillQuantized();
    input.click (tab.getFillQuantizeToggle(), input.leftButton);
    EXPECT_EQ (processor->isArrangementFillQuantized(), ! quantized);
    input.click (tab.getFillAtFiveToggle(), input.leftButton);
    EXPECT_TRUE (processor->isArrangementFillTriggerAtBeatFive());
    processor->setArrangementFillQuantized (quantized);
    options->refreshCurrentTab();
    EXPECT_EQ (tab.getFillQuantizeToggle().getToggleState(), quantized);

    // While running, a queued section shows as pending.
    ArrangementRuntimeState queued;
    queued.currentName = "Verse";
    queued.barInSection = 3;
    queued.beatInBar = 2;
    queued.pendingName = "Chorus";
    EXPECT_EQ (StandaloneBindingsTab::arrangementStatusText (queued), "Current: Verse  [bar 3, beat 2]   Pending: Chorus");
    // Nothing known yet: "-" and the first bar and beat.
    EXPECT_EQ (StandaloneBindingsTab::arrangementStatusText ({}), "Current: -  [bar 1, beat 1]");
}

//==================================================================================================
TEST_F (OptionsWindowTest, ModifiersTabScrollsTheModifierEditorAndFollowsItsRows)
{
    openWrapper();
    auto& content = showOptions();
    selectTab (content, "Modifiers");
    auto* tab = content.getModifiersTab();
    ASSERT_NE (tab, nullptr);
    auto& routing = tab->getRouting();
    EXPECT_EQ (tab->getViewport().getViewedComponent(), &routing);
    EXPECT_TRUE (routing.getInputRows().empty()) << "no device rows in this tab";
    EXPECT_EQ (tab->getViewport().getBounds(), tab->getLocalBounds().reduced (8));

    // 30 for the top part, 24 for each modifier and a margin of 8 above and below: no rows give
    // 46, and 30 rows give 766.
    const auto expectedHeight = [] (int rows) { return 8 + 30 + 24 * rows + 8; };
    EXPECT_EQ (routing.getHeight(), expectedHeight ((int) processor->getMidiModifiers().size()));

    // Modifiers added elsewhere show at the next refresh, and the scroll height grows with them.
    for (int n = 0; n < 30; ++n)
    {
        OstinaroProcessor::MidiModifier m;
        m.sourceNumber = 36 + n;
        m.targetNumber = 60 + n;
        processor->addMidiModifier (m);
    }
    pumpMessages (400); // the window's own refresh
    const int rows = (int) processor->getMidiModifiers().size();
    EXPECT_EQ ((int) routing.getModifierRows().size(), rows);
    EXPECT_EQ (routing.getHeight(), expectedHeight (rows));
    EXPECT_GT (routing.getHeight(), tab->getViewport().getHeight()) << "scrolls";
    EXPECT_EQ (routing.getWidth(), tab->getViewport().getWidth() - 16);
    EXPECT_TRUE (qtest::writeScreenshot (content.createComponentSnapshot (content.getLocalBounds()), "options_modifiers_rows.png")
                     .existsAsFile());

    // A narrow window still leaves the editor 200 pixels wide.
    tab->setSize (150, 300);
    EXPECT_LT (tab->getViewport().getWidth(), 216);
    EXPECT_EQ (routing.getWidth(), 200);
}
