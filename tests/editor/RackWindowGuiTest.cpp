// The rack window and its component on a real desktop (Xvfb with a window manager), hosting the project's
// VST3 test plug-ins: slot rows, Load, Open, Clear, the Bypass MIDI menu and plug-in editor windows; and the
// Drums window, which shows the editor's drum controls.
#include "EditorTestSupport.h"
#include "editor/LedColorPicker.h"
#include "midi/MidiControlState.h"
#include "support/MidiBindingBuilder.h"
#include "rack/PluginRackComponent.h"
#include "rack/PluginRackState.h"
#include "rack/RackTestPlugins.h"
#include "rack/TestPlugins.h"
#include "support/DrawnText.h"
#include "DesktopInput.h"
#include "XScreen.h"

#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <poll.h>

#if defined(__SANITIZE_ADDRESS__)
// JUCE and the hosted plug-ins are not instrumented: their use of freed memory shows only once that memory reads
// differently, so the sanitizer fills what it frees (the environment does as much for glibc's allocator).
extern "C" const char* __asan_default_options()
{
    return "max_free_fill_size=4096";
}
#endif

namespace
{
const juce::ModifierKeys rightButton { juce::ModifierKeys::rightButtonModifier };
const juce::ModifierKeys leftButton { juce::ModifierKeys::leftButtonModifier };

int visibleWindowsNamed (const juce::String& name)
{
    int n = 0;
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* c = desktop.getComponent (i); c != nullptr && c->getName() == name && c->isVisible())
            ++n;
    return n;
}

class RackWindow : public qtest::EditorFixture
{
protected:
    void SetUp() override
    {
        qtest::EditorFixture::SetUp();
        processor->setRateAndBufferSizeDetails (48000.0, 512);
        processor->prepareToPlay (48000.0, 512);
        openEditor();
    }

    void TearDown() override
    {
        juce::PopupMenu::dismissAllActiveMenus();
        editor.reset();
        qtest::pumpMessages (20);
        processor->releaseResources();
        qtest::EditorFixture::TearDown();
    }

    // The strip's rack window, opened through the editor, and its component.
    PluginRackComponent& openRack (int strip)
    {
        editor->openPluginRackWindow (strip);
        qtest::pumpMessages (50);
        auto* rack = editor->getRackComponentForTesting (strip);
        EXPECT_NE (rack, nullptr);
        return *rack;
    }

    // Loads the description through the Load menu's result handler, as a pick from the menu does.
    void loadThroughMenu (PluginRackComponent& rack, int slot, const juce::PluginDescription& d)
    {
        juce::Array<juce::PluginDescription> types { d };
        juce::PopupMenu menu;
        juce::KnownPluginList::addToMenu (menu, types, juce::KnownPluginList::sortByCategory);
        int id = 0;
        for (juce::PopupMenu::MenuItemIterator it (menu, true); id == 0 && it.next();)
            id = it.getItem().itemID; // the category's own item has none
        ASSERT_NE (id, 0);
        rack.handlePluginMenuResult (slot, id, types);
    }

    void click (juce::Component& c, juce::ModifierKeys buttons)
    {
        sendClick (c, buttons);
        qtest::pumpMessages (40);
    }

    // The click's events through the peer of c's window, and nothing else: no message runs.
    void sendClick (juce::Component& c, juce::ModifierKeys buttons)
    {
        auto* top = c.getTopLevelComponent();
        auto* peer = top->getPeer();
        ASSERT_NE (peer, nullptr);
        juce::ModifierKeys::currentModifiers = buttons.withoutMouseButtons();
        const auto pos = top->getLocalPoint (&c, c.getLocalBounds().getCentre()).toFloat();
        const auto t = juce::Time::currentTimeMillis() + (clickTime += 1000);
        for (auto [mods, dt] : { std::pair { juce::ModifierKeys(), 0 }, std::pair { buttons, 10 }, std::pair { buttons.withoutMouseButtons(), 20 } })
            peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, pos, mods, juce::MouseInputSource::defaultPressure,
                                    juce::MouseInputSource::defaultOrientation, t + dt);
        juce::ModifierKeys::currentModifiers = {};
    }

    juce::int64 clickTime = 0;
};

// The rack window hosting the gain plug-in's real editor, driven through the X server where the plug-in's own
// window takes the input.
class HostedEditor : public RackWindow
{
protected:
    void SetUp() override
    {
        RackWindow::SetUp();
        // Out of the way of the windows and menus this test opens.
        ASSERT_TRUE (qtest::xMovePointerTo ({ 1270, 1010 }));
    }

    static juce::Component* menuItem (juce::Component* menu, const juce::String& title)
    {
        for (auto* item : menu != nullptr ? menu->getChildren() : juce::Array<juce::Component*>())
            if (auto* h = item->getAccessibilityHandler(); h != nullptr && h->getTitle() == title)
                return item;
        return nullptr;
    }

    // Opens "Load" with a real click, then clicks the plug-in's category and the plug-in in its sub-menu. What the
    // window manager still has to say of the windows is heard first: news of a window closes a menu (see
    // DesktopInput::pickMenuPath).
    bool loadWithLoadMenu (PluginRackComponent& rack, int slot)
    {
        if (! qtest::DesktopInput::settleWindows())
            return false;
        input.click (rack.getRow (slot).loadButton, input.leftButton);
        if (! qtest::DesktopInput::pumpDesktopUntil ([] { return qtest::DesktopInput::openMenu() != nullptr; }, 3000))
            return false;
        auto* category = menuItem (qtest::DesktopInput::openMenu(), "Fx");
        if (category == nullptr)
            return false;
        // Through the X server: the menu follows the real pointer, wherever an earlier test left it.
        qtest::xClickAt (category->getScreenBounds().getCentre());
        juce::Component* plugin = nullptr;
        qtest::DesktopInput::pumpDesktopUntil ([&] { return (plugin = menuItem (qtest::DesktopInput::openMenu(), "QsTestGain")) != nullptr; }, 3000);
        if (plugin == nullptr)
            return false;
        // The sub-menu's one item, highlighted and picked with keys.
        auto* subPeer = plugin->getPeer();
        subPeer->handleKeyPress (juce::KeyPress (juce::KeyPress::downKey));
        subPeer->handleKeyPress (juce::KeyPress (juce::KeyPress::returnKey));
        qtest::DesktopInput::pumpDesktopUntil ([&] { return processor->hasHostedPlugin (0, slot) && qtest::DesktopInput::openMenu() == nullptr; }, 3000);
        return processor->hasHostedPlugin (0, slot);
    }

    static unsigned long xWindowOf (juce::Component& c)
    {
        auto* peer = c.getPeer();
        return peer != nullptr ? (unsigned long) (juce::pointer_sized_uint) peer->getNativeHandle() : 0;
    }

    // The plug-in's own window: mapped inside the embedding's host window (two levels below ours), as large
    // as the editor; 0 while there is none.
    static unsigned long pluginWindowOf (juce::DocumentWindow& window)
    {
        auto* content = window.getContentComponent();
        if (content == nullptr)
            return 0;
        for (const auto& x : qtest::xDescendantsOf (xWindowOf (window)))
            if (x.level >= 2 && x.viewable && x.screenBounds == content->getScreenBounds())
                return x.id;
        return 0;
    }

    static bool showsPluginWindow (juce::DocumentWindow& window) { return pluginWindowOf (window) != 0; }

    static juce::String describeXTree (juce::DocumentWindow& window)
    {
        juce::String text;
        if (auto* content = window.getContentComponent())
            text << "content " << content->getScreenBounds().toString() << ";";
        for (const auto& x : qtest::xDescendantsOf (xWindowOf (window)))
            text << " [level " << x.level << (x.viewable ? " viewable " : " unmapped ") << x.screenBounds.toString() << "]";
        return text;
    }

    juce::DocumentWindow* openEditorWindow (PluginRackComponent& rack, int slot, juce::Point<int> at)
    {
        input.click (rack.getRow (slot).openButton, input.leftButton);
        auto* window = rack.getEditorWindow (slot);
        if (window == nullptr)
            return nullptr;
        window->setTopLeftPosition (at); // beside the rack window
        // JUCE learns where the window manager put the window from events that a round trip (the focus and
        // pointer queries of JUCE and of the plug-in) can leave unread: they are handed on while waiting.
        EXPECT_TRUE (qtest::DesktopInput::pumpDesktopUntil ([&] { return showsPluginWindow (*window); }, 5000))
            << "no plug-in window inside " << describeXTree (*window).toStdString();
        qtest::pumpMessages (300); // its first paint
        return window;
    }

    // A click on the "Gain" slider of the plug-in's generic editor moves the hosted parameter off its default.
    static bool clickGainSlider (juce::DocumentWindow& window, juce::AudioPluginInstance& plugin)
    {
        auto* gain = plugin.getParameters()[0];
        const float before = gain->getValue();
        const auto area = window.getContentComponent()->getScreenBounds();
        if (! qtest::xClickAt ({ area.getX() + area.getWidth() * 6 / 10, area.getY() + 20 }))
            return false;
        return qtest::DesktopInput::pumpDesktopUntil ([&] { return std::abs (gain->getValue() - before) > 0.05f; }, 3000);
    }

    qtest::DesktopInput input;
};
} // namespace

TEST_F (RackWindow, TogglesRowsAndLoadThroughTheMenu)
{
    processor->addMixerStrip(); // four strips
    struct Case { int strip; const char* toggle; };
    // A strip of 8 or more is strip 1, as in every rack accessor.
    for (const auto& c : { Case { 0, "Plugin Rack (pre-loop)" }, Case { 1, "Strip 2 Rack (pre-loop)" }, Case { -1, "Master Rack" },
                           Case { 9, "Plugin Rack (pre-loop)" } })
    {
        PluginRackComponent rack (*processor, c.strip, juce::Colours::white, juce::Colours::black);
        EXPECT_EQ (rack.getRackToggle().getButtonText(), c.toggle);
        EXPECT_EQ (PluginRackComponent::getPreferredHeight(), 140);
    }

    auto& rack = openRack (3);
    auto& row = rack.getRow (2);
    EXPECT_EQ (row.label.getText(), "Slot 3: (empty)");
    EXPECT_FALSE (row.clearButton.isEnabled());
    EXPECT_FALSE (row.openButton.isEnabled());
    EXPECT_FALSE (row.bypassToggle.isEnabled());
    EXPECT_TRUE (row.loadButton.isEnabled());

    loadThroughMenu (rack, 2, qtest::describe (qtest::gainBundle()));
    EXPECT_EQ (row.label.getText(), "Slot 3: QsTestGain");
    EXPECT_TRUE (row.clearButton.isEnabled());
    auto saved = juce::XmlDocument::parse (PluginRackState::getRackStateFile (3));
    ASSERT_NE (saved, nullptr);
    EXPECT_EQ (saved->getChildElement (2)->getChildByName ("PLUGIN")->getStringAttribute ("name"), "QsTestGain");

    // The rack toggle and Bypass (a real click) act on the processor and save.
    click (rack.getRackToggle(), leftButton);
    EXPECT_TRUE (processor->isHostRackEnabled (3));
    click (row.bypassToggle, leftButton);
    EXPECT_TRUE (processor->isHostedSlotBypassed (3, 2));
    saved = juce::XmlDocument::parse (PluginRackState::getRackStateFile (3));
    EXPECT_EQ (saved->getIntAttribute ("enabled"), 1);
    EXPECT_EQ (saved->getChildElement (2)->getIntAttribute ("bypassed"), 1);

    // Changes made elsewhere show at the editor's next refresh.
    processor->setHostedSlotBypassed (3, 2, false);
    processor->clearHostedPlugin (3, 2);
    rack.syncWithProcessor();
    EXPECT_EQ (row.label.getText(), "Slot 3: (empty)");
    EXPECT_FALSE (row.bypassToggle.getToggleState());

    // A failed load keeps the slot and says why; a format that gives no reason reads "Unknown error.".
    loadThroughMenu (rack, 2, qtest::describe (qtest::gainBundle()));
    auto broken = qtest::describe (qtest::gainBundle());
    broken.fileOrIdentifier = qtest::brokenBundle().getFullPathName();
    loadThroughMenu (rack, 2, broken);
    EXPECT_TRUE (rack.getLastLoadError().isNotEmpty());
    EXPECT_NE (rack.getLastLoadError(), "Unknown error.");
    EXPECT_EQ (row.label.getText(), "Slot 3: QsTestGain");

    rack.getFormatManager().addFormat (new qtest::TestPluginFormat());
    juce::PluginDescription silent;
    silent.name = "Silent";
    silent.pluginFormatName = "QuillmereTest";
    silent.fileOrIdentifier = "test:silent-failure";
    loadThroughMenu (rack, 2, silent);
    EXPECT_EQ (rack.getLastLoadError(), "Unknown error.");
    EXPECT_EQ (row.label.getText(), "Slot 3: QsTestGain");
#ifdef QS_OWN_PLUGIN_SO
    // This plug-in itself, as a scan lists it, is refused with the reason.
    loadThroughMenu (rack, 2, qtest::describe (qtest::bundleOf (QS_OWN_PLUGIN_SO)));
    EXPECT_EQ (rack.getLastLoadError(), HostRacks::thisPluginRefusal);
    EXPECT_EQ (row.label.getText(), "Slot 3: QsTestGain");
#endif
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
    qtest::pumpMessages (50);
}

TEST_F (RackWindow, ARackTooLargeToSaveSaysSoInItsWindow)
{
    auto& rack = openRack (1);
    auto& message = rack.getSaveMessage();
    auto* window = rack.getTopLevelComponent();
    const auto file = PluginRackState::getRackStateFile (1);
    loadThroughMenu (rack, 0, qtest::describe (qtest::gainBundle()));
    const auto savedSize = file.getSize();
    ASSERT_GT (savedSize, 0);
    EXPECT_TRUE (message.getText().isEmpty());

    // A second plug-in takes the rack past what a rack file may hold: the file stays, the window says why.
    processor->getHostRacks().maxStateFileBytes = savedSize + 64;
    loadThroughMenu (rack, 1, qtest::describe (qtest::gainBundle()));
    const auto shown = message.getText();
    EXPECT_TRUE (shown.startsWith ("Not saved: ")) << shown;
    EXPECT_TRUE (shown.contains ("a rack file may hold")) << shown;
    EXPECT_EQ (file.getSize(), savedSize);

    // On screen: inside the window below the slots, and drawn whole when the window paints.
    const auto font = message.getLookAndFeel().getLabelFont (message);
    EXPECT_TRUE (message.isShowing());
    EXPECT_GE (message.getHeight(), (int) font.getHeight());
    const auto inWindow = window->getLocalArea (&message, message.getLocalBounds());
    EXPECT_TRUE (window->getLocalBounds().contains (inWindow)) << inWindow.toString() << " in " << window->getLocalBounds().toString();
    EXPECT_GE (inWindow.getY(), window->getLocalArea (&rack.getRow (3).label, rack.getRow (3).label.getLocalBounds()).getBottom());
    EXPECT_TRUE (qtest::drawsTextWhole (*window, font, shown)) << shown;
    qtest::writeScreenshot (window->createComponentSnapshot (window->getLocalBounds()), "rack-window-not-saved");

    // Clear (a real click) brings it back under the limit: saved, and the line is gone.
    click (rack.getRow (1).clearButton, leftButton);
    EXPECT_FALSE (processor->hasHostedPlugin (1, 1));
    EXPECT_TRUE (message.getText().isEmpty());
    EXPECT_FALSE (qtest::drawsTextWhole (*window, font, shown));
    EXPECT_GT (file.getSize(), 0);

    // A save the window did not make (a MIDI bypass action saves too) shows at the editor's next refresh.
    processor->getHostRacks().maxStateFileBytes = 100;
    processor->setHostedSlotBypassed (1, 0, true);
    EXPECT_FALSE (PluginRackState::save (*processor, 1));
    EXPECT_TRUE (qtest::pumpUntil ([&message] { return message.getText().startsWith ("Not saved: "); }, 2000));
}

TEST_F (RackWindow, EditorWindowsNeverOutliveTheirPlugins)
{
    auto& rack = openRack (1);
    loadThroughMenu (rack, 0, qtest::describe (qtest::gainBundle()));
    ASSERT_TRUE (processor->hasHostedPlugin (1, 0));

    click (rack.getRow (0).openButton, leftButton);
    auto* window = rack.getEditorWindow (0);
    ASSERT_NE (window, nullptr);
    EXPECT_TRUE (window->isVisible());
    EXPECT_EQ (window->getName(), "QsTestGain");
    qtest::writeScreenshot (window->createComponentSnapshot (window->getLocalBounds()), "rack_plugin_editor");
    window->closeButtonPressed();
    EXPECT_FALSE (window->isVisible());
    click (rack.getRow (0).openButton, leftButton);
    EXPECT_EQ (rack.getEditorWindow (0), window); // the same window again
    EXPECT_TRUE (window->isVisible());

    // Loading into the slot closes its editor window first.
    loadThroughMenu (rack, 0, qtest::describe (qtest::gainBundle()));
    EXPECT_EQ (rack.getEditorWindow (0), nullptr);

    click (rack.getRow (0).openButton, leftButton);
    ASSERT_NE (rack.getEditorWindow (0), nullptr);
    rack.getEditorWindow (0)->setTopLeftPosition (900, 700); // off the rack window, so that Clear can be clicked
    qtest::pumpMessages (50);
    click (rack.getRow (0).clearButton, leftButton);
    EXPECT_EQ (rack.getEditorWindow (0), nullptr);
    EXPECT_EQ (rack.getRow (0).label.getText(), "Slot 1: (empty)");

    // The strip removed and added again keeps its plug-in, and so the window that shows it.
    loadThroughMenu (rack, 0, qtest::describe (qtest::gainBundle()));
    click (rack.getRow (0).openButton, leftButton);
    auto* shown = rack.getEditorWindow (0);
    ASSERT_NE (shown, nullptr);
    processor->removeMixerStrip();
    processor->removeMixerStrip();
    processor->addMixerStrip();
    editor->runRefreshTickForTesting();
    EXPECT_EQ (rack.getEditorWindow (0), shown);

    // The rack reloaded behind the window (its saved state read anew: a new instance): the processor closes
    // the editor before it destroys the plug-in, and the window goes at the next refresh.
    processor->getHostRacks().loadedMarkFor (1) = false;
    processor->ensureHostRackStateLoaded (1);
    EXPECT_TRUE (processor->hasHostedPlugin (1, 0));
    editor->runRefreshTickForTesting();
    EXPECT_EQ (rack.getEditorWindow (0), nullptr);
    click (rack.getRow (0).openButton, leftButton);
    EXPECT_NE (rack.getEditorWindow (0), nullptr);
}

TEST_F (RackWindow, BypassRightClickOpensTheMidiMenuOnStripRacksOnly)
{
    auto& rack = openRack (0);
    loadThroughMenu (rack, 1, qtest::describe (qtest::gainBundle()));
    auto& bypass = rack.getRow (1).bypassToggle;
    ASSERT_TRUE (bypass.isEnabled());

    // A right-click opens the menu and leaves the bypass. (What the window manager still has to say of the
    // windows is heard first: news of a window closes a menu.)
    ASSERT_TRUE (qtest::DesktopInput::settleWindows());
    click (bypass, rightButton);
    EXPECT_TRUE (qtest::DesktopInput::pumpDesktopUntil ([] { return visibleWindowsNamed ("menu") == 1; }, 3000));
    EXPECT_EQ (visibleWindowsNamed ("menu"), 1);
    EXPECT_FALSE (processor->isHostedSlotBypassed (0, 1));
    EXPECT_FALSE (bypass.getToggleState());
    juce::PopupMenu::dismissAllActiveMenus();
    qtest::pumpMessages (100);

    // The next plain click acts again.
    click (bypass, leftButton);
    EXPECT_TRUE (processor->isHostedSlotBypassed (0, 1));

    // The master rack has no MIDI menu; its bypass does not change either.
    auto master = std::make_unique<PluginRackComponent> (*processor, -1, juce::Colours::white, juce::Colours::black);
    ASSERT_TRUE (processor->setHostedPlugin (-1, 0, qtest::gainPlugin (processor->getFormatManager(), 1.0f)));
    master->updateSlotUi();
    master->setSize (360, PluginRackComponent::getPreferredHeight());
    master->addToDesktop (0);
    master->setVisible (true);
    qtest::pumpUntil ([&] { return master->getPeer() != nullptr; }, 2000);
    click (master->getRow (0).bypassToggle, rightButton);
    qtest::pumpMessages (100);
    EXPECT_EQ (visibleWindowsNamed ("menu"), 0);
    EXPECT_FALSE (processor->isHostedSlotBypassed (-1, 0));
}

// Each item of a strip slot's Bypass menu, picked from the menu a real right-click opens, acts on that slot's
// bypass target only; the colour picker shows whole on screen although the rack window is short.
TEST_F (RackWindow, BypassMidiMenuItemsActOnTheirSlot)
{
    using P = OstinaroProcessor;
    auto& rack = openRack (0);
    loadThroughMenu (rack, 1, qtest::describe (qtest::gainBundle()));
    auto& bypass = rack.getRow (1).bypassToggle;
    ASSERT_TRUE (bypass.isEnabled());
    const auto bind = [this] (int slot, int cc)
    {
        const std::lock_guard<std::mutex> lock (processor->midiBindingsMutex);
        processor->getBindingListLocked (P::HostedSlotBypass, 0, slot)->push_back (qtest::makeBinding (P::MidiBindingCc, 1, cc));
        processor->midiControl->publishLocked();
    };
    bind (0, 22); // the neighbour slot: no item touches it
    bind (1, 21);
    const auto unmapped = processor->getMidiMappingDescription (P::HostedSlotBypass, 0, 2);
    const auto neighbour = processor->getMidiMappingDescription (P::HostedSlotBypass, 0, 0);
    ASSERT_NE (processor->getMidiMappingDescription (P::HostedSlotBypass, 0, 1), unmapped);

    qtest::DesktopInput input;
    const auto openMenu = [&] { input.click (bypass, input.rightButton); };

    // "MIDI Learn" arms learn for this strip's slot.
    ASSERT_TRUE (qtest::DesktopInput::pickMenuItem (openMenu, 1));
    EXPECT_EQ (processor->midiControl->learnTarget.load(), (int) P::HostedSlotBypass);
    EXPECT_EQ (processor->midiControl->learnStripIndex.load(), 0);
    EXPECT_EQ (processor->midiControl->learnSlotIndex.load(), 1);
    processor->midiControl->learnTarget = P::None;

    // "Clear MIDI Mapping" clears this slot's bindings.
    ASSERT_TRUE (qtest::DesktopInput::pickMenuItem (openMenu, 2));
    EXPECT_EQ (processor->getMidiMappingDescription (P::HostedSlotBypass, 0, 1), unmapped);
    EXPECT_EQ (processor->getMidiMappingDescription (P::HostedSlotBypass, 0, 0), neighbour);
    EXPECT_EQ (processor->midiControl->learnTarget.load(), (int) P::None);

    // "Set LED Color..." opens the picker, whole on the screen; a clicked cell is this slot's on colour.
    bind (1, 21);
    const int neighbourColour = processor->getMidiBindingLedColors (P::HostedSlotBypass, 0, 0).first;
    // The picker's box is modal while it shows, so the pick does not report a settled desktop: the box is looked for.
    qtest::DesktopInput::pickMenuItem (openMenu, 3);
    LedColorPicker::PickerComponent* picker = nullptr;
    const auto findPicker = [&picker]
    {
        // The picker sits in a call-out box: a window of its own, or a child of the window it opened from.
        auto& desktop = juce::Desktop::getInstance();
        for (int i = 0; i < desktop.getNumComponents(); ++i)
        {
            auto candidates = desktop.getComponent (i)->getChildren();
            candidates.add (desktop.getComponent (i));
            for (auto* box : candidates)
                if (dynamic_cast<juce::CallOutBox*> (box) != nullptr)
                    for (auto* c : box->getChildren())
                        if (auto* p = dynamic_cast<LedColorPicker::PickerComponent*> (c); p != nullptr && p->isShowing())
                            picker = p;
        }
        return picker != nullptr;
    };
    ASSERT_TRUE (qtest::pumpUntil (findPicker, 2000)) << "no colour picker showing";
    const auto onScreen = picker->getScreenBounds();
    EXPECT_TRUE (picker->getTopLevelComponent()->getScreenBounds().contains (onScreen)) << "cut off by its window";
    const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
    ASSERT_NE (display, nullptr);
    EXPECT_TRUE (display->userArea.contains (onScreen)) << "off the screen";
    qtest::pumpMessages (100);
    qtest::writeScreenshot (picker->getTopLevelComponent()->createComponentSnapshot (picker->getTopLevelComponent()->getLocalBounds()),
                            "rack_bypass_led_picker");

    // The third cell of the first row holds value 2.
    const int half = LedColorPicker::cellPitch / 2;
    const juce::Point<int> cell { LedColorPicker::margin + 2 * LedColorPicker::cellPitch + half, LedColorPicker::margin + half };
    input.click (*picker, input.leftButton, cell - picker->getLocalBounds().getCentre());
    EXPECT_EQ (processor->getMidiBindingLedColors (P::HostedSlotBypass, 0, 1).first, 2);
    EXPECT_EQ (processor->getMidiBindingLedColors (P::HostedSlotBypass, 0, 0).first, neighbourColour);
    EXPECT_FALSE (processor->isHostedSlotBypassed (0, 1));
    juce::ModalComponentManager::getInstance()->cancelAllModalComponents();
    qtest::pumpMessages (50);
}

TEST_F (RackWindow, OneWindowPerStripAndOnlyForStripsInUse)
{
    for (int strip : { 8, -1, 3 })
    {
        editor->openPluginRackWindow (strip);
        EXPECT_EQ (editor->getRackComponentForTesting (juce::jlimit (0, 7, strip)), nullptr) << strip;
    }
    openRack (0);
    auto* first = editor->getRackComponentForTesting (0);
    openRack (0);
    EXPECT_EQ (editor->getRackComponentForTesting (0), first);
    openRack (2);
    EXPECT_EQ (visibleWindowsNamed ("Plugins"), 1);
    EXPECT_EQ (visibleWindowsNamed ("Plugins - Strip 3"), 1);

    auto* window = first->getTopLevelComponent();
    EXPECT_EQ (window->getWidth(), 360);
    EXPECT_EQ (window->getHeight(), PluginRackComponent::getPreferredHeight() + 12);
    qtest::pumpMessages (100);
    qtest::writeScreenshot (window->createComponentSnapshot (window->getLocalBounds()), "rack_window");
}

TEST_F (RackWindow, DrumsWindowShowsTheEditorsDrumControlsOnce)
{
    auto& styleBox = control<juce::ComboBox> ("drumStyleBox");
    auto& enable = control<juce::Button> ("drumEnableToggle");
    EXPECT_EQ (styleBox.getParentComponent(), nullptr); // nowhere on screen before the first open
    EXPECT_FALSE (enable.isShowing());

    editor->openDrumsWindow();
    editor->openDrumsWindow();
    qtest::pumpMessages (100);
    EXPECT_EQ (visibleWindowsNamed ("Drums"), 1);
    auto* window = styleBox.getTopLevelComponent();
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getName(), "Drums");
    EXPECT_TRUE (styleBox.isShowing());
    EXPECT_EQ (enable.getTopLevelComponent(), window);

    auto* content = styleBox.getParentComponent();
    EXPECT_EQ (content->getWidth(), 320);
    EXPECT_EQ (content->getHeight(), 280);
    // Style row: caption 70 wide, "-" 24, gap 4, the combo, gap 4, "+" 24 at the right end.
    const auto row = styleBox.getBounds();
    EXPECT_EQ (row.getX(), 12 + 70 + 24 + 4);
    EXPECT_EQ (row.getRight(), 320 - 12 - 24 - 4);
    EXPECT_EQ (row.getY(), 12 + 24 + 6 + 24 + 4 + 24 + 10);
    qtest::writeScreenshot (window->createComponentSnapshot (window->getLocalBounds()), "drums_window");

    static_cast<juce::DocumentWindow*> (window)->closeButtonPressed();
    EXPECT_EQ (visibleWindowsNamed ("Drums"), 0);
    editor->openDrumsWindow();
    EXPECT_EQ (styleBox.getTopLevelComponent(), window); // the same window again
}

TEST_F (RackWindow, LoadWithNoKnownPluginsOpensTheManagerAndTheListIsSaved)
{
    auto& rack = openRack (0);
    ASSERT_EQ (rack.getKnownPlugins().getNumTypes(), 0);
    click (rack.getRow (0).loadButton, leftButton);
    auto* manager = rack.getManagerWindow();
    ASSERT_NE (manager, nullptr);
    EXPECT_TRUE (manager->isVisible());
    EXPECT_EQ (manager->getName(), "Plugin Manager");
    EXPECT_EQ (manager->getWidth(), 600);
    EXPECT_EQ (manager->getHeight(), 400);
    manager->setTopLeftPosition (900, 600); // off the rack window
    manager->closeButtonPressed();
    click (rack.getManageButton(), leftButton);
    EXPECT_EQ (rack.getManagerWindow(), manager);
    EXPECT_TRUE (manager->isVisible());

    // A scan's result (here added by hand) reaches the file, and a second component sees the same list.
    rack.getKnownPlugins().addType (qtest::describe (qtest::gainBundle()));
    qtest::pumpMessages (50);
    auto xml = juce::XmlDocument::parse (PluginRackState::getRackStateFolder().getChildFile ("known_plugins.xml"));
    ASSERT_NE (xml, nullptr);
    juce::KnownPluginList fromFile;
    fromFile.recreateFromXml (*xml);
    EXPECT_EQ (fromFile.getNumTypes(), 1);
    PluginRackComponent second (*processor, 1, juce::Colours::white, juce::Colours::black);
    EXPECT_EQ (second.getKnownPlugins().getNumTypes(), 1);
}

TEST_F (HostedEditor, ShowsThePluginsOwnPaintedViewAndTakesItsInput)
{
    auto& rack = openRack (0);
    rack.getKnownPlugins().addType (qtest::describe (qtest::gainBundle()));
    ASSERT_TRUE (loadWithLoadMenu (rack, 0));
    EXPECT_EQ (rack.getRow (0).label.getText(), "Slot 1: QsTestGain");

    auto* window = openEditorWindow (rack, 0, { 700, 100 });
    ASSERT_NE (window, nullptr);
    EXPECT_EQ (window->getName(), "QsTestGain");

    // On screen the editor's area is the plug-in's painting (its background and its slider), not the grey of
    // an empty embedding.
    const auto screen = qtest::grabScreen ("rack_hosted_editor");
    ASSERT_TRUE (screen.isValid()) << "import -window root failed";
    const auto area = window->getContentComponent()->getScreenBounds();
    const auto pluginBackground = juce::LookAndFeel_V4().findColour (juce::ResizableWindow::backgroundColourId);
    int background = 0, grey = 0, other = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto c = screen.getPixelAt (x, y);
            if (c.getARGB() == pluginBackground.getARGB())
                ++background;
            else if (c.getARGB() == juce::Colours::lightgrey.getARGB() || c.getARGB() == juce::Colours::black.getARGB())
                ++grey;
            else
                ++other;
        }
    const int total = area.getWidth() * area.getHeight();
    EXPECT_GT (background, total / 2);
    EXPECT_LT (grey, total / 50);
    EXPECT_GT (other, 500); // the slider, its label and its value box

    EXPECT_TRUE (clickGainSlider (*window, *processor->getHostedPlugin (0, 0)));
}

// Load, Open, a click in the plug-in's view, close and "Clear", with the window closed first or still open:
// run under AddressSanitizer as well, where a use of anything freed ends the run.
TEST_F (HostedEditor, OpenClickCloseClearLeavesNothingBehind)
{
    auto& rack = openRack (0);
    rack.getKnownPlugins().addType (qtest::describe (qtest::gainBundle()));
    int round = 0;
    for (const bool closeFirst : { true, false })
    {
        SCOPED_TRACE (closeFirst ? "closed first" : "cleared while open");
        ASSERT_EQ (rack.getKnownPlugins().getNumTypes(), 1);

        // The known type goes to the Load menu's handler (the menu itself is driven in the test above).
        loadThroughMenu (rack, 0, rack.getKnownPlugins().getTypes()[0]);
        ASSERT_TRUE (processor->hasHostedPlugin (0, 0));
        auto* window = openEditorWindow (rack, 0, { 700 + 30 * round++, 500 }); // off the rack window: Clear stays clickable
        ASSERT_NE (window, nullptr);
        EXPECT_TRUE (clickGainSlider (*window, *processor->getHostedPlugin (0, 0)));

        if (closeFirst)
        {
            ASSERT_TRUE (qtest::xRequestClose (xWindowOf (*window))); // the title bar's close button
            EXPECT_TRUE (qtest::pumpUntil ([&] { return ! window->isVisible(); }, 3000));
        }
        input.click (rack.getRow (0).clearButton, input.leftButton);
        qtest::pumpMessages (300);
        EXPECT_EQ (rack.getEditorWindow (0), nullptr);
        EXPECT_FALSE (processor->hasHostedPlugin (0, 0));
        EXPECT_EQ (rack.getRow (0).label.getText(), "Slot 1: (empty)");
    }

    // Afterwards a new instance shows its view again.
    loadThroughMenu (rack, 0, rack.getKnownPlugins().getTypes()[0]);
    auto* window = openEditorWindow (rack, 0, { 700, 500 });
    ASSERT_NE (window, nullptr);
    EXPECT_TRUE (clickGainSlider (*window, *processor->getHostedPlugin (0, 0)));
}

namespace
{
class HostedEditorDeleted;

// A hosted editor deleted by one of the ways the product deletes it.
struct EditorDeletion
{
    const char* name;
    std::function<void (HostedEditorDeleted&)> deleteEditor;
    bool pluginStays;    // still hosted afterwards
};

void PrintTo (const EditorDeletion& d, std::ostream* os)
{
    *os << d.name;
}

class HostedEditorDeleted : public HostedEditor, public ::testing::WithParamInterface<EditorDeletion>
{
public:
    using HostedEditor::editor;
    using HostedEditor::input;
    using HostedEditor::loadThroughMenu;
    using HostedEditor::processor;
    using HostedEditor::sendClick;
    PluginRackComponent* rack = nullptr;
};

const EditorDeletion editorDeletions[] = {
    // The rack's saved state read anew: the processor closes the old instance's editor before destroying it.
    { "RackReloaded", [] (HostedEditorDeleted& t) {
          t.processor->getHostRacks().loadedMarkFor (0) = false;
          t.processor->ensureHostRackStateLoaded (0);
      }, true },
    { "Cleared", [] (HostedEditorDeleted& t) { t.sendClick (t.rack->getRow (0).clearButton, t.input.leftButton); }, false },
    { "LoadedOver", [] (HostedEditorDeleted& t) { t.loadThroughMenu (*t.rack, 0, qtest::describe (qtest::gainBundle())); }, true },
    // The host closing the product's own editor takes its rack windows, and their plug-in windows, with it.
    { "ProductEditorClosed", [] (HostedEditorDeleted& t) { t.editor.reset(); }, true },
};
} // namespace

// The plug-in's window resized by another client queues a message that fits it back into its embedding; the
// editor holding the embedding deleted before that message runs must leave nothing for it to run on.
TEST_P (HostedEditorDeleted, WhileItsWindowsResizeIsQueued)
{
    rack = &openRack (0);
    loadThroughMenu (*rack, 0, qtest::describe (qtest::gainBundle()));
    auto* window = openEditorWindow (*rack, 0, { 700, 500 });
    ASSERT_NE (window, nullptr);
    const auto pluginWindow = pluginWindowOf (*window);
    ASSERT_NE (pluginWindow, 0u);
    const auto editorArea = window->getContentComponent()->getScreenBounds();

    // First as it goes while the editor stays: the queued message gives the plug-in's window the editor's size.
    ASSERT_TRUE (qtest::xResizeWindow (pluginWindow, editorArea.getWidth() / 2, editorArea.getHeight() / 2));
    ASSERT_TRUE (qtest::DesktopInput::pumpDesktopUntil ([&] { return showsPluginWindow (*window); }, 3000))
        << "the resized plug-in window was not fitted back";
    ASSERT_EQ (window->getContentComponent()->getScreenBounds(), editorArea);

    // Now the news is read, and the editor deleted, before any message runs.
    ASSERT_TRUE (qtest::xResizeWindow (pluginWindow, editorArea.getWidth() / 2, editorArea.getHeight() / 2));
    qtest::dispatchWindowEventsSentSoFar();
    GetParam().deleteEditor (*this);
    qtest::pumpMessages (300);

    EXPECT_EQ (processor->hasHostedPlugin (0, 0), GetParam().pluginStays);
    if (editor != nullptr)
    {
        editor->runRefreshTickForTesting();
        EXPECT_EQ (rack->getEditorWindow (0), nullptr);
    }
}

INSTANTIATE_TEST_SUITE_P (EveryWay, HostedEditorDeleted, ::testing::ValuesIn (editorDeletions),
                          [] (const auto& info) { return std::string (info.param.name); });

namespace
{
std::vector<int> eventLoopDescriptors()
{
    auto fds = juce::LinuxEventLoopInternal::getRegisteredFds();
    std::sort (fds.begin(), fds.end());
    return fds;
}

// Waits, running nothing, until one of the descriptors has data to read.
bool waitUntilAnyReadable (const std::vector<int>& fds, int timeoutMs)
{
    std::vector<pollfd> polled;
    for (const int fd : fds)
        polled.push_back ({ fd, POLLIN, 0 });
    return ! polled.empty() && poll (polled.data(), (nfds_t) polled.size(), timeoutMs) > 0;
}
} // namespace

// The VST3 host's run loop goes with the last hosted plug-in. Cleared by a click on "Clear" handled in a dispatch
// pass in which one of the plug-in's descriptors is ready (its editor's timers write to its message queue's socket),
// the callback that pass already took for that descriptor must find nothing to run on. Then the next plug-in
// gets a run loop of its own, and so on: a use of the freed one fails at the latest in a later round.
TEST_F (HostedEditor, LastPluginClearedWhileItsDescriptorIsReady)
{
    auto& rack = openRack (0);
    const auto hostDescriptors = eventLoopDescriptors();
    for (int round = 0; round < 3; ++round)
    {
        SCOPED_TRACE ("round " + std::to_string (round));
        loadThroughMenu (rack, 0, qtest::describe (qtest::gainBundle()));
        ASSERT_NE (openEditorWindow (rack, 0, { 700 + 30 * round, 500 }), nullptr);
        std::vector<int> pluginDescriptors;
        std::ranges::set_difference (eventLoopDescriptors(), hostDescriptors, std::back_inserter (pluginDescriptors));
        ASSERT_FALSE (pluginDescriptors.empty()) << "the plug-in registered no descriptor with the host";
        // Ours come first in a pass: the message runs before the plug-in's descriptors are served.
        ASSERT_LT (hostDescriptors.back(), pluginDescriptors.front());

        // The button's own click (as a key or an accessibility client gives it) is handled in a message.
        rack.getRow (0).clearButton.triggerClick();
        ASSERT_TRUE (waitUntilAnyReadable (pluginDescriptors, 5000)) << "none of the plug-in's descriptors became ready";
        qtest::pumpMessages (300);

        EXPECT_FALSE (processor->hasHostedPlugin (0, 0));
        EXPECT_EQ (rack.getEditorWindow (0), nullptr);
        EXPECT_EQ (rack.getRow (0).label.getText(), "Slot 1: (empty)");
        EXPECT_EQ (eventLoopDescriptors(), hostDescriptors);
    }
}
