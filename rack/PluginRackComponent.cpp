// The rack component and its windows: the plug-in manager and the hosted plug-ins' editors.
#include "rack/PluginRackComponent.h"

#include "editor/FittedText.h"
#include "editor/LedColorPicker.h"
#include "engine/OstinaroProcessor.h"
#include "engine/UserFiles.h"
#include "rack/PluginRackState.h"

namespace
{
// The plug-in manager: a scan and the list of known plug-ins. Closing only hides it.
class PluginManagerWindow final : public juce::DialogWindow
{
public:
    // Takes ownership of `list` through setContentOwned, so the caller passes a fresh component
    // and does not delete it. The window goes always-on-top after it is shown, unlike
    // HostPluginWindow, because its content is drawn by JUCE and does not depend on one native
    // window.
    PluginManagerWindow (juce::Colour background, juce::Component* list)
        : juce::DialogWindow ("Plugin Manager", background, true, true, 1.0f)
    {
        setUsingNativeTitleBar (true);
        setResizable (true, true);
        setContentOwned (list, true);
        centreWithSize (600, 400);
        setVisible (true);
        setAlwaysOnTop (true);
    }

    // The hidden window stays in the component's managerWindow, so openPluginManager shows the
    // same list again instead of building a new one.
    void closeButtonPressed() override { setVisible (false); }
};

// A hosted plug-in's own editor. Closing only hides it; it remembers the instance it was opened for.
class HostPluginWindow final : public juce::DocumentWindow
{
public:
    // Takes ownership of `editor`: deleting the window deletes the editor, which must happen while
    // its plug-in still exists. The plug-in is kept as an address for comparison.
    HostPluginWindow (juce::AudioPluginInstance& plugin, juce::AudioProcessorEditor* editor, juce::Colour background)
        : juce::DocumentWindow (plugin.getName(), background, juce::DocumentWindow::closeButton, true), openedFor (&plugin)
    {
        // On Linux a hosted editor is the plug-in's own X window inside ours, attached once the window shows.
        // Going always-on-top (like a change of title bar) makes a new native window here and destroys the old
        // one with everything inside it: both come before the editor is attached, or the window stays empty.
        setAlwaysOnTop (true);
        setUsingNativeTitleBar (true);
        setResizable (true, false);
        // The second argument sizes the window to the editor, so this has to come before the
        // centring below, which reads that size back through getWidth and getHeight.
        setContentOwned (editor, true);
        centreWithSize (getWidth(), getHeight());
        setVisible (true);
    }

    void closeButtonPressed() override { setVisible (false); }

    // The editor is gone when the processor destroyed its plug-in (it closes the editor first).
    bool shows (const juce::AudioPluginInstance* plugin) const { return plugin == openedFor && getContentComponent() != nullptr; }

private:
    // Compared but never dereferenced, so it may point to a destroyed plug-in. The content check
    // in shows covers a new instance at the same address: the window's content pointer turns null
    // once the editor is deleted.
    const juce::AudioPluginInstance* openedFor;
};

// Ctrl counts on every platform, not just where the system treats a Ctrl-click as a popup click.
// mouseDown and mouseUp must both use this test, or a click could open the menu and flip the
// bypass as well.
bool isMenuClick (const juce::ModifierKeys& mods)
{
    return mods.isPopupMenu() || mods.isRightButtonDown() || mods.isCtrlDown();
}

// Why a saved slot's plug-in is not in the rack: this plug-in itself is never hosted, others were not found.
juce::String keptSlotMarker (const juce::XmlElement* slotXml)
{
    // A null element, one without a PLUGIN child or one whose description does not load is
    // reported as missing; "not allowed" needs a readable description that isThisPlugin
    // recognises.
    juce::PluginDescription d;
    const auto* plugin = slotXml != nullptr ? slotXml->getChildByName ("PLUGIN") : nullptr;
    return plugin != nullptr && d.loadFromXml (*plugin) && HostRacks::isThisPlugin (d) ? " (not allowed)" : " (missing)";
}
} // namespace

//==================================================================================================
struct PluginRackComponent::SharedPluginList
{
    // Reads the saved list from `readFrom`, which can differ from the `file` that
    // saveKnownPluginList writes to. A file that is absent or does not parse leaves the list
    // empty, and openPluginMenu then goes straight to the manager.
    SharedPluginList()
    {
        const auto known = UserFiles::kept ("Quillmere Studio/known_plugins.xml");
        if (known.readFrom.existsAsFile())
            if (auto xml = juce::XmlDocument::parse (known.readFrom))
                list.recreateFromXml (*xml);
    }

    juce::KnownPluginList list;
};

// Wires up the controls, then loads the strip's saved rack and refreshes the rows from it. The
// strip is normalised first: a negative index means the master rack, and the other code here
// relies on that.
PluginRackComponent::PluginRackComponent (OstinaroProcessor& p, int strip, juce::Colour text, juce::Colour background)
    : processor (p), stripIndex (HostRacks::normaliseStrip (strip)), textColour (text), backgroundColour (background)
{
    formatManager.addDefaultFormats();

    const auto folder = PluginRackState::getRackStateFolder();
    knownPluginsFile = UserFiles::kept ("Quillmere Studio/known_plugins.xml").file;
    deadMansPedalFile = folder.getChildFile ("dead_mans_pedal.txt");
    // A scan or an edit in the manager reaches changeListenerCallback, which writes the list to
    // disk. The destructor must undo this registration, since the list is shared and can outlive
    // this component.
    getKnownPlugins().addChangeListener (this);

    juce::PropertiesFile::Options options;
    options.applicationName = "Quillmere Studio";
    options.filenameSuffix = "settings";
    options.folderName = "Quillmere Studio";
    options.osxLibrarySubFolder = "Application Support";
    // Earlier builds kept these in ~/Quillmere Studio, beside the player's own files.
    const auto scan = UserFiles::kept ("Quillmere Studio/Quillmere Studio.settings", options.getDefaultFile());
    scanSettings = std::make_unique<juce::PropertiesFile> (scan.file, options);
    if (scan.isReadFromOldPlace())
    {
        // Read only: a properties file that nobody changes never saves itself.
        juce::PropertiesFile previous (scan.readFrom, options);
        // Copying the old values marks scanSettings as changed, so it is scanSettings that writes
        // them out at its own location, while `previous` stays unchanged.
        scanSettings->addAllPropertiesFrom (previous);
    }

    // Strip numbers are shown counting from one: index 1 reads "Strip 2 Rack (pre-loop)". Index 0
    // matches neither branch and keeps the text the button was created with.
    if (stripIndex < 0)
        rackToggle.setButtonText ("Master Rack");
    else if (stripIndex >= 1)
        rackToggle.setButtonText ("Strip " + juce::String (stripIndex + 1) + " Rack (pre-loop)");
    rackToggle.setToggleState (processor.isHostRackEnabled (stripIndex), juce::dontSendNotification);
    addAndMakeVisible (rackToggle);
    addAndMakeVisible (manageButton);
    // The button has already flipped when onClick runs, so its state is the wanted one. Code that
    // merely mirrors the processor sets the toggle with dontSendNotification, which keeps a
    // refresh from coming back here and saving.
    rackToggle.onClick = [this]
    {
        processor.setHostRackEnabled (stripIndex, rackToggle.getToggleState());
        saveRack();
    };
    manageButton.onClick = [this] { openPluginManager(); };

    for (int i = 0; i < 4; ++i)
    {
        auto& row = slotRows[(size_t) i];
        row.label.setColour (juce::Label::textColourId, textColour);
        for (juce::Component* c : { (juce::Component*) &row.label, (juce::Component*) &row.loadButton, (juce::Component*) &row.clearButton,
                                    (juce::Component*) &row.openButton, (juce::Component*) &row.bypassToggle })
            addAndMakeVisible (c);
        // Brings the toggle's mouse events to this component's mouseDown and mouseUp as well,
        // where eventComponent tells which row was hit. The button still handles its own clicks.
        row.bypassToggle.addMouseListener (this, false);

        row.loadButton.onClick = [this, i] { openPluginMenu (i); };
        // The editor goes before its plug-in, and the save comes last so that it records the
        // emptied slot. A slot that merely keeps an unloaded plug-in takes the same path.
        row.clearButton.onClick = [this, i]
        {
            closeEditorWindow (i);
            processor.clearHostedPlugin (stripIndex, i);
            updateSlotUi();
            saveRack();
        };
        row.openButton.onClick = [this, i] { openHostEditorWindow (i); };
        row.bypassToggle.onClick = [this, i]
        {
            auto& r = slotRows[(size_t) i];
            if (r.suppressNextBypassClick)
            {
                // The click that opened the MIDI menu changes nothing.
                r.suppressNextBypassClick = false;
                // By now the button has flipped itself, so its look is put back from the
                // processor's state, silently.
                r.bypassToggle.setToggleState (processor.isHostedSlotBypassed (stripIndex, i), juce::dontSendNotification);
                return;
            }
            processor.setHostedSlotBypassed (stripIndex, i, r.bypassToggle.getToggleState());
            saveRack();
        };
    }

    saveMessage.setColour (juce::Label::textColourId, textColour);
    saveMessage.setFont (juce::Font (13.0f));
    addAndMakeVisible (saveMessage);

    // Loading can change the enabled flag and the slots, so the toggle is set again and the rows
    // are filled after it.
    processor.ensureHostRackStateLoaded (stripIndex);
    rackToggle.setToggleState (processor.isHostRackEnabled (stripIndex), juce::dontSendNotification);
    updateSlotUi();
}

// The rack is saved while the controls still exist, because saveRack also updates the message
// label. The windows are then closed explicitly, while the format manager and scan settings used
// by the manager's list are still alive.
PluginRackComponent::~PluginRackComponent()
{
    getKnownPlugins().removeChangeListener (this);
    saveRack();
    for (auto& w : editorWindows)
        w.reset();
    managerWindow.reset();
}

juce::KnownPluginList& PluginRackComponent::getKnownPlugins() noexcept { return sharedList->list; }

// Null for an invalid slot or when no window exists; a window returned here may be hidden, since
// closing does not destroy it.
juce::DocumentWindow* PluginRackComponent::getEditorWindow (int slot) const noexcept
{
    return PluginRack::isSlotValid (slot) ? editorWindows[(size_t) slot].get() : nullptr;
}

juce::DialogWindow* PluginRackComponent::getManagerWindow() const noexcept { return managerWindow.get(); }

void PluginRackComponent::saveRack()
{
    PluginRackState::save (processor, stripIndex);
    showSaveMessage();
}

// The label mirrors the strip's last failure text, so an empty text after a successful save clears
// an earlier message.
void PluginRackComponent::showSaveMessage()
{
    if (const auto& failure = processor.getHostRacks().fileFor (stripIndex).saveFailure; saveMessage.getText() != failure)
        saveMessage.setText (failure, juce::dontSendNotification);
}

void PluginRackComponent::closeEditorWindow (int slot)
{
    if (PluginRack::isSlotValid (slot))
        editorWindows[(size_t) slot].reset();
}

// Pulls in changes made outside this component. The toggles change without notification, so
// following the processor neither writes back to it nor triggers a save.
void PluginRackComponent::syncWithProcessor()
{
    const bool enabled = processor.isHostRackEnabled (stripIndex);
    if (rackToggle.getToggleState() != enabled)
        rackToggle.setToggleState (enabled, juce::dontSendNotification);
    updateSlotUi();
}

// Each row shows one of three states, for example "Slot 1: (empty)", "Slot 2: Reverb" or, for a
// kept slot, "Slot 3: Reverb (missing)". Open and Bypass need a live plug-in, while Clear also
// works on a kept slot.
void PluginRackComponent::updateSlotUi()
{
    for (int i = 0; i < 4; ++i)
    {
        auto& row = slotRows[(size_t) i];
        auto* plugin = processor.getHostedPlugin (stripIndex, i);
        const bool has = plugin != nullptr;
        // A saved plug-in that could not be created is kept for the file: it shows, and Clear discards it.
        auto& rack = processor.getHostRacks().rackFor (stripIndex);
        const auto missing = has ? juce::String() : rack.getUnloadedPluginName (i);
        showSlotText (i, { "Slot " + juce::String (i + 1) + ": ",
                           has ? processor.getHostedPluginName (stripIndex, i) : missing.isNotEmpty() ? missing : juce::String ("(empty)"),
                           missing.isNotEmpty() ? keptSlotMarker (rack.getUnloadedSlot (i)) : juce::String() });
        row.clearButton.setEnabled (has || missing.isNotEmpty());
        row.openButton.setEnabled (has);
        row.bypassToggle.setEnabled (has);
        const bool bypassed = processor.isHostedSlotBypassed (stripIndex, i);
        if (row.bypassToggle.getToggleState() != bypassed)
            row.bypassToggle.setToggleState (bypassed, juce::dontSendNotification);

        // An editor window never outlives the plug-in it was opened for.
        if (auto* w = dynamic_cast<HostPluginWindow*> (editorWindows[(size_t) i].get()); w != nullptr && ! w->shows (plugin))
            editorWindows[(size_t) i].reset();
    }

    showSaveMessage(); // a save made elsewhere (a MIDI bypass action) may have failed
}

// Shortens the name alone, so the slot number and the marker stay readable. resized passes in the
// stored text itself; assigning it to itself below is harmless, and the changed label width is
// what forces a new fit.
void PluginRackComponent::showSlotText (int slot, const SlotText& text)
{
    auto& label = slotRows[(size_t) slot].label;
    // Fitting lays the text out several times: only when the text or the label's width changed, not every tick.
    if (slotTexts[(size_t) slot] == text && fittedWidths[(size_t) slot] == label.getWidth())
        return;
    slotTexts[(size_t) slot] = text;
    fittedWidths[(size_t) slot] = label.getWidth();
    auto fitted = text.head + text.name + text.marker;
    if (! fittedtext::drawsWhole (label, fitted))
    {
        // The longest start of the name that leaves the rest whole.
        fitted = fittedtext::longestDrawnWhole (label, text.name.length() - 1, [&text] (int length) {
            return text.head + text.name.substring (0, length).trimEnd() + "..." + text.marker;
        });
    }
    if (label.getText() != fitted)
        label.setText (fitted, juce::dontSendNotification);
}

void PluginRackComponent::openPluginMenu (int slot)
{
    // A copy of the list, used both to build the menu and to decode its result. A scan that
    // changes the shared list while the menu is open therefore cannot shift the chosen index onto
    // another plug-in.
    const auto types = getKnownPlugins().getTypes();
    if (types.isEmpty())
    {
        openPluginManager();
        return;
    }

    juce::PopupMenu menu;
    juce::KnownPluginList::addToMenu (menu, types, juce::KnownPluginList::sortByCategory);
    menu.addSeparator();
    menu.addItem (manageMenuId, "Manage plugins...");
    // The menu returns at once and answers later, when this component may be gone, hence the weak
    // reference tested in the callback.
    menu.showMenuAsync (juce::PopupMenu::Options().withTargetComponent (&getRow (slot).loadButton),
                        [safe = juce::WeakReference<PluginRackComponent> (this), slot, types] (int result)
                        {
                            if (safe != nullptr)
                                safe->handlePluginMenuResult (slot, result, types);
                        });
}

// Turns a menu choice into a hosted plug-in: create the instance, put it in the slot, refresh the
// rows, save. Until creation has succeeded nothing in the slot is touched, so a failed load leaves
// the previous plug-in and its editor in place.
void PluginRackComponent::handlePluginMenuResult (int slot, int result, const juce::Array<juce::PluginDescription>& types)
{
    if (result == manageMenuId)
    {
        openPluginManager();
        return;
    }
    // Negative when the menu was dismissed or the result is not one of `types`.
    const int index = juce::KnownPluginList::getIndexChosenByMenu (types, result);
    if (index < 0 || ! PluginRack::isSlotValid (slot))
        return;

    // Creation needs a usable rate and block size even when the processor has none yet, so 44100
    // Hz and 512 samples stand in for values that are not positive.
    const double rate = processor.sampleRate.load() > 0.0 ? processor.sampleRate.load() : 44100.0;
    const int block = processor.getBlockSize() >= 1 ? processor.getBlockSize() : 512;
    juce::String error;
    std::unique_ptr<juce::AudioPluginInstance> instance;
    if (HostRacks::isThisPlugin (types.getReference (index)))
        error = HostRacks::thisPluginRefusal;
    else
        instance = formatManager.createPluginInstance (types.getReference (index), rate, block, error);
    // Checked again on the created instance, because its own description can differ from the list
    // entry that passed the first check.
    if (instance != nullptr && HostRacks::isThisPlugin (instance->getPluginDescription()))
    {
        instance.reset();
        error = HostRacks::thisPluginRefusal;
    }
    if (instance == nullptr)
    {
        lastLoadError = error.isEmpty() ? juce::String ("Unknown error.") : error;
        juce::AlertWindow::showMessageBoxAsync (juce::MessageBoxIconType::WarningIcon, "Plugin Load Failed", lastLoadError);
        return;
    }

    lastLoadError = {};
    closeEditorWindow (slot); // before the plug-in it shows goes away
    processor.setHostedPlugin (stripIndex, slot, std::move (instance));
    updateSlotUi();
    saveRack();
}

void PluginRackComponent::openPluginManager()
{
    if (managerWindow != nullptr)
    {
        managerWindow->setVisible (true);
        managerWindow->toFront (true);
        return;
    }
    // The window made below owns this list component, which in turn refers to formatManager, the
    // shared list and scanSettings, so the window must be destroyed before them. The pedal file
    // lets a later scan recognise a plug-in that crashed an earlier one.
    auto* list = new juce::PluginListComponent (formatManager, getKnownPlugins(), deadMansPedalFile, scanSettings.get(), false);
    list->setScanDialogText ("Plugin Scan", "Scanning for plugins...");
    managerWindow = std::make_unique<PluginManagerWindow> (backgroundColour, list);
}

// An existing window is reused, hidden or not, which relies on closeEditorWindow and updateSlotUi
// having removed windows of replaced plug-ins. A plug-in that supplies no editor simply opens
// nothing.
void PluginRackComponent::openHostEditorWindow (int slot)
{
    if (! PluginRack::isSlotValid (slot))
        return;
    if (auto& w = editorWindows[(size_t) slot]; w != nullptr)
    {
        w->setVisible (true);
        w->toFront (true);
        return;
    }
    auto* plugin = processor.getHostedPlugin (stripIndex, slot);
    if (plugin == nullptr)
        return;
    if (auto* editor = plugin->createEditorIfNeeded())
        editorWindows[(size_t) slot] = std::make_unique<HostPluginWindow> (*plugin, editor, backgroundColour);
}

void PluginRackComponent::saveKnownPluginList()
{
    if (auto xml = getKnownPlugins().createXml())
        xml->writeTo (knownPluginsFile);
}

void PluginRackComponent::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source == &getKnownPlugins())
        saveKnownPluginList();
}

// Each width is capped by what is left, so a narrow component squeezes the right-hand controls to
// nothing instead of overlapping them. At width 400 a row gives 130 to the label, 48 to each of
// three buttons with its gap, 4 to a last gap and 122 to the bypass toggle.
void PluginRackComponent::resized()
{
    auto area = getLocalBounds();
    auto top = area.removeFromTop (24);
    rackToggle.setBounds (top.removeFromLeft (juce::jmin (190, top.getWidth())));
    manageButton.setBounds (top);
    area.removeFromTop (6);

    for (auto& row : slotRows)
    {
        auto r = area.removeFromTop (24);
        area.removeFromTop (2);
        row.label.setBounds (r.removeFromLeft (juce::jmin (130, r.getWidth())));
        for (auto* b : { &row.loadButton, &row.clearButton, &row.openButton })
        {
            r.removeFromLeft (juce::jmin (4, r.getWidth()));
            b->setBounds (r.removeFromLeft (juce::jmin (44, r.getWidth())));
        }
        r.removeFromLeft (juce::jmin (4, r.getWidth()));
        row.bypassToggle.setBounds (r);
    }
    saveMessage.setBounds (area.removeFromTop (juce::jmin (messageLineHeight, area.getHeight())));

    // The names are shortened for the labels' new width.
    for (int i = 0; i < 4; ++i)
        showSlotText (i, slotTexts[(size_t) i]);
}

// Returns -1 for anything but a bypass toggle, including this component itself, whose own mouse
// events arrive in the same handlers.
int PluginRackComponent::bypassSlotOf (const juce::Component* c) const
{
    for (int i = 0; i < 4; ++i)
        if (c == &slotRows[(size_t) i].bypassToggle)
            return i;
    return -1;
}

// The flag has to be set on the press: on release the button runs its onClick before this
// component's mouseUp is called, which would be too late to stop the bypass from changing.
void PluginRackComponent::mouseDown (const juce::MouseEvent& e)
{
    const int slot = bypassSlotOf (e.eventComponent);
    if (slot >= 0 && isMenuClick (e.mods))
        slotRows[(size_t) slot].suppressNextBypassClick = true;
}

// Opens the MIDI menu for a strip's bypass toggle; the master rack, with its negative index, has
// none.
void PluginRackComponent::mouseUp (const juce::MouseEvent& e)
{
    const int slot = bypassSlotOf (e.eventComponent);
    if (slot < 0 || stripIndex < 0 || ! isMenuClick (e.mods))
        return;

    using Proc = OstinaroProcessor;
    juce::PopupMenu menu;
    menu.addItem (1, "MIDI Learn");
    menu.addItem (2, "Clear MIDI Mapping");
    menu.addItem (3, "Set LED Color...");
    menu.addSeparator();
    // Disabled, so it shows the current mapping without being selectable.
    menu.addItem (4, "Mapped: " + processor.getMidiMappingDescription (Proc::HostedSlotBypass, stripIndex, slot), false);
    menu.showMenuAsync (juce::PopupMenu::Options(), [safe = juce::WeakReference<PluginRackComponent> (this), slot] (int result)
    {
        if (safe == nullptr)
            return;
        auto& p = safe->processor;
        const int strip = safe->stripIndex;
        if (result == 1)
            p.beginMidiLearn (Proc::HostedSlotBypass, strip, slot);
        else if (result == 2)
            p.clearMidiMapping (Proc::HostedSlotBypass, strip, slot);
        else if (result == 3)
        {
            const int current = p.getMidiBindingLedColors (Proc::HostedSlotBypass, strip, slot).first;
            // The picker answers later still, so its callback tests the weak reference again, and
            // it carries its own copies of strip and slot.
            LedColorPicker::show (&safe->getRow (slot).bypassToggle,
                                  [safe, strip, slot] (int chosen)
                                  {
                                      if (safe != nullptr)
                                          safe->processor.setMidiBindingLedColor (Proc::HostedSlotBypass, strip, slot, chosen);
                                  },
                                  LedColorPicker::Profile::Generic, current);
        }
    });
}
