#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <memory>

class OstinaroProcessor;

// The panel that edits one rack: the rack's on/off toggle, "Manage Plugins" (the plug-in manager with its
// scan) and four slot rows with "Load", "Clear", "Open" (the plug-in's own editor in a window) and "Bypass".
// Every change is saved to the rack's state file. Message thread only.
class PluginRackComponent : public juce::Component, private juce::ChangeListener
{
public:
    struct HostSlotRow
    {
        juce::Label label;
        juce::TextButton loadButton { "Load" }, clearButton { "Clear" }, openButton { "Open" };
        juce::ToggleButton bypassToggle { "Bypass" };
        bool suppressNextBypassClick = false;
    };

    // Id of the "Manage plugins..." item of the Load menu.
    static constexpr int manageMenuId = 100000;
    // The line below the slot rows that says why the rack's latest change was not saved; owners leave room
    // for it below the preferred height.
    static constexpr int messageLineHeight = 16;

    // stripIndex: negative for the master rack, 0..7 a mixer strip.
    PluginRackComponent (OstinaroProcessor& processor, int stripIndex, juce::Colour textColour, juce::Colour backgroundColour);
    ~PluginRackComponent() override;

    void syncWithProcessor();
    static int getPreferredHeight() noexcept { return 140; }
    void updateSlotUi();

    void openPluginMenu (int slot);
    void openPluginManager();
    void openHostEditorWindow (int slot);
    void saveKnownPluginList();

    // What the Load menu's choice does: manageMenuId opens the manager, another id loads the chosen type.
    // Failures show "Plugin Load Failed"; the message is also kept for getLastLoadError.
    void handlePluginMenuResult (int slot, int result, const juce::Array<juce::PluginDescription>& types);

    // For the windows that hold the component and for tests.
    juce::ToggleButton& getRackToggle() noexcept { return rackToggle; }
    juce::TextButton& getManageButton() noexcept { return manageButton; }
    HostSlotRow& getRow (int slot) noexcept { return slotRows[(size_t) juce::jlimit (0, 3, slot)]; }
    juce::Label& getSaveMessage() noexcept { return saveMessage; }
    juce::KnownPluginList& getKnownPlugins() noexcept;
    juce::AudioPluginFormatManager& getFormatManager() noexcept { return formatManager; }
    juce::DocumentWindow* getEditorWindow (int slot) const noexcept;
    juce::DialogWindow* getManagerWindow() const noexcept;
    juce::String getLastLoadError() const { return lastLoadError; }

    void resized() override;
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;

private:
    struct SharedPluginList;
    void changeListenerCallback (juce::ChangeBroadcaster* source) override;
    void saveRack();
    void showSaveMessage();
    int bypassSlotOf (const juce::Component* c) const;
    void closeEditorWindow (int slot);
    // A slot label's text: the name is shortened so that the label draws the marker ("(missing)") whole.
    struct SlotText
    {
        juce::String head, name, marker;
        bool operator== (const SlotText&) const = default;
    };
    void showSlotText (int slot, const SlotText& text);

    OstinaroProcessor& processor;
    const int stripIndex;
    const juce::Colour textColour, backgroundColour;
    juce::ToggleButton rackToggle { "Plugin Rack (pre-loop)" };
    juce::TextButton manageButton { "Manage Plugins" };
    std::array<HostSlotRow, 4> slotRows;
    std::array<SlotText, 4> slotTexts;
    std::array<int, 4> fittedWidths {}; // the label width each slot's text was last fitted to
    juce::Label saveMessage;
    juce::AudioPluginFormatManager formatManager;
    // One known-plug-in list per process, read from and written to the one file, so that two open
    // components never overwrite each other's scan results.
    juce::SharedResourcePointer<SharedPluginList> sharedList;
    std::unique_ptr<juce::PropertiesFile> scanSettings;
    juce::File knownPluginsFile, deadMansPedalFile;
    std::unique_ptr<juce::DialogWindow> managerWindow;
    std::array<std::unique_ptr<juce::DocumentWindow>, 4> editorWindows;
    juce::String lastLoadError;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PluginRackComponent)
    JUCE_DECLARE_NON_COPYABLE (PluginRackComponent)
};
