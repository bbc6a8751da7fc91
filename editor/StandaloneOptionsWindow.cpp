/*
 * Builds the Options tabs, keeps the selected one current and opens the window. The content panel
 * makes its tabs only when a StandaloneHost exists, owns them and lends them to the tab bar. Its
 * timer calls refreshCurrentTab(), which finds the tab on show by comparing pointers and refreshes
 * just that one. The devices tab measures the audio selector's children to find where the MIDI
 * rows can start, and remembers the result to tell later whether they moved.
 */
#include "editor/StandaloneOptionsWindow.h"
#include "editor/MidiRoutingComponent.h"
#include "editor/StandaloneBindingsTab.h"
#include "editor/StandaloneModifiersTab.h"
#include "editor/StandaloneSyncTab.h"
#include "engine/StandaloneHost.h"

//==================================================================================================
StandaloneDevicesTab::StandaloneDevicesTab (OstinaroEditor& e, juce::Colour bg) : editor (e), background (bg) {}

StandaloneDevicesTab::~StandaloneDevicesTab() = default;

// Replacing the selector destroys the old one, and null leaves the tab without one. Nothing is
// placed here; bounds come with the next resized().
void StandaloneDevicesTab::setAudioSelector (std::unique_ptr<juce::AudioDeviceSelectorComponent> selector)
{
    audioSelector = std::move (selector);
    if (audioSelector != nullptr)
        addAndMakeVisible (*audioSelector);
}

void StandaloneDevicesTab::setRouting (std::unique_ptr<MidiRoutingComponent> newRouting)
{
    routing = std::move (newRouting);
    if (routing != nullptr)
        addAndMakeVisible (*routing);
}

void StandaloneDevicesTab::paint (juce::Graphics& g) { g.fillAll (background); }

// Measured in the selector's own coordinates, so the result is also the height it needs. It is 0
// without a selector or without children.
int StandaloneDevicesTab::selectorRowsBottom() const
{
    int bottom = 0;
    if (audioSelector != nullptr)
        for (auto* child : audioSelector->getChildren())
            bottom = juce::jmax (bottom, child->getBottom());
    return bottom;
}

void StandaloneDevicesTab::layOutIfChanged()
{
    // laidOutRowsBottom starts at -1, which no measured bottom equals, so a selector that was
    // never laid out gets its layout here.
    if (audioSelector != nullptr && selectorRowsBottom() != laidOutRowsBottom)
        resized();
}

void StandaloneDevicesTab::resized()
{
    auto area = getLocalBounds().reduced (margin);
    if (audioSelector != nullptr)
    {
        // The selector lays out its own rows; it needs as much height as its lowest child reaches.
        audioSelector->setBounds (0, 0, area.getWidth(), 10);
        // setBounds() calls resized() only when the size changes, so the explicit call makes sure
        // the rows are placed before they are measured.
        audioSelector->resized();
        const int needed = selectorRowsBottom();
        // Rows ending at 300 ask for 308; if only 250 is left, the selector gets 250 and the MIDI
        // rows get nothing.
        audioSelector->setBounds (area.removeFromTop (juce::jmin (needed + 8, area.getHeight())));
        area.removeFromTop (gap);
        // Measured again under the final bounds, since that is the state layOutIfChanged()
        // compares with on later ticks.
        laidOutRowsBottom = selectorRowsBottom();
    }
    // No scrolling here: with more MIDI devices than fit, the last rows get no height.
    if (routing != nullptr)
        routing->setBounds (area);
}

//==================================================================================================
StandaloneOptionsContent::StandaloneOptionsContent (OstinaroEditor& e, OstinaroProcessor& p, juce::Colour bg)
    : editor (e), processor (p), background (bg)
{
    setOpaque (true);
    addAndMakeVisible (tabs);

    // The devices belong to the standalone app; a plug-in host keeps its own settings.
    auto* host = StandaloneHost::get();
    if (host != nullptr)
    {
        devicesTab = std::make_unique<StandaloneDevicesTab> (editor, background);
        devicesTab->setOpaque (true);
        // The first two false flags leave out JUCE's own MIDI input list and output selector, as
        // the routing component below shows the MIDI devices.
        devicesTab->setAudioSelector (std::make_unique<juce::AudioDeviceSelectorComponent> (host->getDeviceManager(), 0, 256, 0, 256,
                                                                                            false, false, false, false));
        devicesTab->setRouting (std::make_unique<MidiRoutingComponent> (processor, editor.getTextColour(), editor.getBackgroundColour(), true, false));
        // The last argument leaves ownership with the unique_ptr. The order of the addTab() calls
        // must match TabIndex.
        tabs.addTab ("Devices", background, devicesTab.get(), false);

        syncTab = std::make_unique<StandaloneSyncTab> (editor, processor, background);
        tabs.addTab ("Sync", background, syncTab.get(), false);

        modifiersTab = std::make_unique<StandaloneModifiersTab> (editor, processor, background);
        bindingsTab = std::make_unique<StandaloneBindingsTab> (editor, processor, editor.getBackgroundColour(), editor.getTextColour());
        tabs.addTab ("Modifiers", background, modifiersTab.get(), false);
        tabs.addTab ("Bindings", background, bindingsTab.get(), false);
    }
    startTimerHz (refreshHz);
}

StandaloneOptionsContent::~StandaloneOptionsContent()
{
    stopTimer();
    // The tab bar only shows the tabs; they go with this panel.
    tabs.clearTabs();
}

void StandaloneOptionsContent::refreshCurrentTab()
{
    // Only the selected tab: the others catch up when they are picked.
    auto* current = tabs.getCurrentContentComponent();
    // Has to come first: without tabs, current is null and would equal the null devicesTab in the
    // next branch.
    if (current == nullptr)
    {
    }
    else if (current == devicesTab.get())
    {
        if (auto* routing = devicesTab->getRouting())
            routing->refresh();
        devicesTab->layOutIfChanged();
    }
    else if (current == modifiersTab.get())
    {
        modifiersTab->refresh();
    }
    else if (current == syncTab.get())
    {
        syncTab->refresh();
    }
    else if (current == bindingsTab.get())
    {
        bindingsTab->refresh();
    }
    resized();
}

void StandaloneOptionsContent::paint (juce::Graphics& g) { g.fillAll (background); }

void StandaloneOptionsContent::resized() { tabs.setBounds (getLocalBounds().reduced (margin)); }

//==================================================================================================
StandaloneOptionsWindow::StandaloneOptionsWindow (OstinaroEditor& editor, OstinaroProcessor& processor)
    : SecondaryWindow<StandaloneOptionsContent> ("Options",
                                                 juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
                                                 StandaloneOptionsContent::width, StandaloneOptionsContent::height, editor, processor,
                                                 editor.getBackgroundColour())
{
    // Resizable through the window frame only.
    setResizable (true, false);
}

//==================================================================================================
void OstinaroEditor::showStandaloneOptions()
{
    if (optionsWindow == nullptr)
        optionsWindow = std::make_unique<StandaloneOptionsWindow> (*this, processorRef);
    // The cast relies on optionsWindow holding nothing but a StandaloneOptionsWindow. Refreshing
    // before setVisible() lets the window appear with current values instead of waiting for the
    // timer.
    static_cast<StandaloneOptionsWindow&> (*optionsWindow).getContent().refreshCurrentTab();
    optionsWindow->setVisible (true);
    optionsWindow->toFront (true);
}
