#pragma once

// The Options window of the standalone application: one tabbed panel with the audio and MIDI devices
// ("Devices"), the loop-sync and delay settings ("Sync"), the MIDI modifiers ("Modifiers") and the MIDI
// bindings with the arrangement triggers ("Bindings"). The tabs exist only inside the standalone app, which
// owns the audio devices; in a plug-in host the window opens with an empty tab bar. The selected tab is
// brought up to date six times a second, also while the window is hidden.

#include "editor/OstinaroEditor.h"
#include "editor/SecondaryWindow.h"

#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

class StandaloneSyncTab;
class StandaloneModifiersTab;
class StandaloneBindingsTab;
class MidiRoutingComponent;

// The audio device settings of the standalone app above its MIDI device rows.
class StandaloneDevicesTab final : public juce::Component
{
public:
    static constexpr int margin = 8, gap = 8;

    StandaloneDevicesTab (OstinaroEditor& editor, juce::Colour background);
    ~StandaloneDevicesTab() override;

    void setAudioSelector (std::unique_ptr<juce::AudioDeviceSelectorComponent> selector);
    void setRouting (std::unique_ptr<MidiRoutingComponent> routing);

    juce::AudioDeviceSelectorComponent* getAudioSelector() const noexcept { return audioSelector.get(); }
    MidiRoutingComponent* getRouting() const noexcept { return routing.get(); }

    // Lays the tab out again only when the selector's rows moved since the last layout (a device type or a
    // device with other channels was chosen); a refresh with nothing changed moves and repaints nothing.
    void layOutIfChanged();

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    // How far down the selector's lowest row reaches, as it lays out its rows itself.
    int selectorRowsBottom() const;

    OstinaroEditor& editor;
    juce::Colour background;
    std::unique_ptr<juce::AudioDeviceSelectorComponent> audioSelector;
    std::unique_ptr<MidiRoutingComponent> routing;
    int laidOutRowsBottom = -1;
};

class StandaloneOptionsContent final : public juce::Component,
                                       private juce::Timer
{
public:
    static constexpr int width = 520, height = 640, refreshHz = 6, margin = 8;
    enum TabIndex : int
    {
        devicesTabIndex = 0,
        syncTabIndex = 1,
        modifiersTabIndex = 2,
        bindingsTabIndex = 3
    };

    StandaloneOptionsContent (OstinaroEditor& editor, OstinaroProcessor& processor, juce::Colour background);
    ~StandaloneOptionsContent() override;

    // Brings the selected tab up to date from the processor.
    void refreshCurrentTab();

    juce::TabbedComponent& getTabs() noexcept { return tabs; }
    StandaloneDevicesTab* getDevicesTab() const noexcept { return devicesTab.get(); }
    StandaloneSyncTab* getSyncTab() const noexcept { return syncTab.get(); }
    StandaloneModifiersTab* getModifiersTab() const noexcept { return modifiersTab.get(); }
    StandaloneBindingsTab* getBindingsTab() const noexcept { return bindingsTab.get(); }
    bool isRefreshing() const { return isTimerRunning(); }

    void paint (juce::Graphics& g) override;
    void resized() override;

private:
    void timerCallback() override { refreshCurrentTab(); }

    OstinaroEditor& editor;
    OstinaroProcessor& processor;
    juce::Colour background;
    juce::TabbedComponent tabs { juce::TabbedButtonBar::TabsAtTop };
    std::unique_ptr<StandaloneDevicesTab> devicesTab;
    std::unique_ptr<StandaloneSyncTab> syncTab;
    std::unique_ptr<StandaloneModifiersTab> modifiersTab;
    std::unique_ptr<StandaloneBindingsTab> bindingsTab;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (StandaloneOptionsContent)
};

// Made at the first opening and only hidden when closed (its button, Escape or the main window's "Back").
class StandaloneOptionsWindow final : public SecondaryWindow<StandaloneOptionsContent>
{
public:
    StandaloneOptionsWindow (OstinaroEditor& editor, OstinaroProcessor& processor);
};
