/*
 * Builds controls for the largest number of strips once, then shows, fills and lays out as many
 * columns as the processor reports. Handlers write to the processor and refresh() carries values
 * back, so strip values and visibility are right only once refresh() has run. When the strip count
 * differs from the one last laid out, refresh() calls resized(). A popup click on a volume or
 * depth slider goes another way: mouseDown() raises the slider's guard, its handler then holds
 * back the write, and mouseUp() opens the learn menu. Menu results arrive later, so their
 * callbacks check the strip again first.
 */
#include "editor/MixerWindow.h"
#include "editor/NumberBox.h"

namespace
{
using Target = OstinaroProcessor::MidiLearnTarget;

constexpr int sliderBoxWidth = 50, sliderBoxHeight = 20;
// Bit 0 stands for channel 1 and bit 15 for channel 16, so this mask has all sixteen set.
constexpr juce::uint16 allChannels = 0xFFFF;

// A right-click or a ctrl-click is the learn click on every platform, as in the main window.
bool isPopupClick (const juce::ModifierKeys& mods)
{
    return mods.isPopupMenu() || mods.isRightButtonDown() || mods.isCtrlDown();
}

void setUpSlider (juce::Slider& s, double min, double max, double step)
{
    s.setSliderStyle (juce::Slider::LinearHorizontal);
    s.setTextBoxStyle (juce::Slider::TextBoxRight, false, sliderBoxWidth, sliderBoxHeight);
    // JUCE also clamps and snaps values set by code to this range: a level of 2.5 would show as 2
    // on the 0 to 2 volume slider.
    s.setRange (min, max, step);
    numberbox::acceptOnlyFiniteNumbers (s);
}

// A combo box announces a pick from its menu later, through a message: until its handler has applied the
// pick, the processor still holds the old value, and showing that would undo the pick for good.
void showUnlessPicked (juce::ComboBox& box, int id, int& shown)
{
    // A mismatch means a pick still waits for its onChange. With shown at 1 and a pick of 3, the
    // box keeps 3 until the handler has set shown to 3. At the start both are 0, as a box without
    // a selection reports id 0, so the first refresh gets through.
    if (box.getSelectedId() != shown)
        return;
    box.setSelectedId (id, juce::dontSendNotification);
    shown = id;
}
} // namespace

// The order matters: resized() hands out its row heights by position, so a control added here
// needs a height at the same place there. setUpStrip() and refresh() walk the same list to add the
// controls and to show or hide them.
std::vector<juce::Component*> MixerContent::StripUi::controls()
{
    return { &name, &plugins, &inputLabel, &input, &monitor, &mono, &liveOnStop, &loopModeLabel, &loopMode,
             &midiLabel, &midiChannels, &volumeLabel, &volume, &ducker, &depthLabel, &depth, &releaseLabel,
             &release, &smoothLabel, &smooth, &phaseLabel, &phase };
}

MixerContent::MixerContent (OstinaroProcessor& p, juce::Colour background, juce::Colour text,
                            std::function<void (int)> openRack)
    : processor (p), backgroundColour (background), textColour (text), onOpenPluginRack (std::move (openRack))
{
    // Opaque promises JUCE that paint() covers the whole area, so nothing behind is drawn first;
    // paint() has to keep filling it.
    setOpaque (true);

    addButton.onClick = [this] {
        processor.addMixerStrip();
        refresh();
        resized();
    };
    removeButton.onClick = [this] {
        processor.removeMixerStrip();
        refresh();
        resized();
    };
    addAndMakeVisible (addButton);
    addAndMakeVisible (removeButton);

    // Strips are set up to the maximum, whatever the current count, so adding one later needs no
    // new controls, only refresh() to show them.
    for (int i = 0; i < maxStrips; ++i)
        setUpStrip (i);

    // Comes last because setSize() calls resized() at once, which places the strips' controls.
    setSize (MixerWindow::contentWidth, MixerWindow::contentHeight);
}

MixerContent::~MixerContent()
{
    // The sliders are members and outlive this body, so they let go of the listener while it is
    // still whole.
    for (auto& s : strips)
    {
        s.volume.removeMouseListener (this);
        s.depth.removeMouseListener (this);
    }
}

void MixerContent::setUpStrip (int i)
{
    // The handlers below keep this reference. That holds because strips is a fixed array inside
    // the component, whose elements do not move.
    auto& s = strips[(size_t) i];

    for (auto* label : { &s.name, &s.inputLabel, &s.loopModeLabel, &s.midiLabel, &s.volumeLabel, &s.depthLabel,
                         &s.releaseLabel, &s.smoothLabel, &s.phaseLabel })
        label->setColour (juce::Label::textColourId, textColour);
    s.name.setJustificationType (juce::Justification::centred);

    for (auto* toggle : { &s.monitor, &s.mono, &s.liveOnStop, &s.ducker })
        toggle->setColour (juce::ToggleButton::textColourId, textColour);
    s.monitor.onClick = [this, i, &s] { processor.setMixerStripInputEnabled (i, s.monitor.getToggleState()); };
    s.mono.onClick = [this, i, &s] { processor.setMixerStripInputMono (i, s.mono.getToggleState()); };
    s.liveOnStop.onClick = [this, i, &s] { processor.setMixerStripSendLive (i, s.liveOnStop.getToggleState()); };
    s.ducker.onClick = [this, i, &s] { processor.setMixerStripModEnabled (i, s.ducker.getToggleState()); };

    // Item ids are the processor's input selector plus one, since JUCE reserves id 0 for no
    // selection: "Ch 0" is id 1 and selector 0, "None" is id 4 and selector 3.
    s.input.addItem ("Ch 0", 1);
    s.input.addItem ("Ch 1", 2);
    s.input.addItem ("Ch 0+1", 3);
    s.input.addItem ("None", 4);
    s.input.onChange = [this, i, &s] {
        // Recording the pick lets later refreshes update the box again; while the two ids differ,
        // showUnlessPicked() leaves it alone.
        s.inputShown = s.input.getSelectedId();
        if (s.input.getSelectedId() > 0)
            processor.setMixerStripInputSelect (i, s.input.getSelectedId() - 1);
    };

    s.loopMode.addItem ("Live (low latency)", LoopModeLive);
    s.loopMode.addItem ("Synced (loop)", LoopModeSynced);
    s.loopMode.addItem ("Off", LoopModeOff);
    s.loopMode.onChange = [this, i, &s] {
        // Must be set before the refresh() below, which would otherwise take this pick as still
        // pending and skip the box.
        s.loopModeShown = s.loopMode.getSelectedId();
        if (s.loopMode.getSelectedId() == 0)
            return;
        applyLoopMode (i, s.loopMode.getSelectedId());
        refresh();
    };

    s.midiChannels.onClick = [this, i] { openChannelMenu (i); };

    s.plugins.onClick = [this, i] {
        if (onOpenPluginRack)
            onOpenPluginRack (i);
    };
    // Without a rack to open the button would promise something it cannot do.
    s.plugins.setEnabled (onOpenPluginRack != nullptr);

    setUpSlider (s.volume, 0.0, 2.0, 0.01);
    setUpSlider (s.depth, 0.0, 1.0, 0.01);
    setUpSlider (s.release, 50.0, 2000.0, 1.0);
    setUpSlider (s.smooth, 1.0, 100.0, 1.0);
    setUpSlider (s.phase, -250.0, 250.0, 1.0);

    // A popup click raises the guard: whatever the slider reports before the release writes nothing.
    s.volume.onValueChange = [this, i, &s] {
        // The guard is checked before the write, so a popup press that moves the slider leaves the
        // processor's level as it was.
        const LearnHit hit { i, OstinaroProcessor::StripMonitorLevel, &s.volume, &s.volumeGuard };
        if (! holdForLearnClick (hit))
            processor.setMixerStripMonitorLevel (i, (float) s.volume.getValue());
    };
    s.depth.onValueChange = [this, i, &s] {
        const LearnHit hit { i, OstinaroProcessor::StripModDepth, &s.depth, &s.depthGuard };
        if (! holdForLearnClick (hit))
            processor.setMixerStripModDepth (i, (float) s.depth.getValue());
    };
    // The step of 1 keeps these three sliders on whole numbers, so the cast to int drops no
    // fraction.
    s.release.onValueChange = [this, i, &s] { processor.setMixerStripModReleaseMs (i, (int) s.release.getValue()); };
    s.smooth.onValueChange = [this, i, &s] { processor.setMixerStripModFilterHz (i, (int) s.smooth.getValue()); };
    s.phase.onValueChange = [this, i, &s] { processor.setMixerStripModPhaseMs (i, (int) s.phase.getValue()); };

    // False leaves out the slider's child components: a click in its text box does not reach
    // mouseDown() here.
    s.volume.addMouseListener (this, false);
    s.depth.addMouseListener (this, false);

    for (auto* c : s.controls())
        addAndMakeVisible (c);
}

//==================================================================================================
void MixerContent::refresh()
{
    const int n = processor.getMixerStripCount();
    addButton.setEnabled (n < maxStrips);
    // The button stops at one strip, so the last one cannot be removed from here.
    removeButton.setEnabled (n >= 2);

    for (int i = 0; i < maxStrips; ++i)
    {
        auto& s = strips[(size_t) i];
        const bool shown = i < n;
        for (auto* c : s.controls())
            c->setVisible (shown);
        if (! shown)
            continue;

        // Values go in without notification because a notified change would run the handlers and
        // write back what was just read.
        s.name.setText (processor.getMixerStripName (i), juce::dontSendNotification);
        s.monitor.setToggleState (processor.isMixerStripInputEnabled (i), juce::dontSendNotification);
        s.mono.setToggleState (processor.isMixerStripInputMono (i), juce::dontSendNotification);
        showUnlessPicked (s.input, processor.getMixerStripInputSelect (i) + 1, s.inputShown);
        s.liveOnStop.setToggleState (processor.isMixerStripSendLive (i), juce::dontSendNotification);
        // Two processor flags become one choice. Live is tested first, so it wins if both flags
        // are set; with neither set the box shows Off.
        const int mode = processor.isMixerStripLiveWhilePlaying (i) ? LoopModeLive
                         : processor.isMixerStripSendLoop (i)       ? LoopModeSynced
                                                                    : LoopModeOff;
        showUnlessPicked (s.loopMode, mode, s.loopModeShown);
        s.midiChannels.setButtonText (formatMidiMask (processor.getMixerStripMidiChannelMask (i)));
        s.volume.setValue (processor.getMixerStripMonitorLevel (i), juce::dontSendNotification);
        s.ducker.setToggleState (processor.isMixerStripModEnabled (i), juce::dontSendNotification);
        s.depth.setValue (processor.getMixerStripModDepth (i), juce::dontSendNotification);
        s.release.setValue (processor.getMixerStripModReleaseMs (i), juce::dontSendNotification);
        s.smooth.setValue (processor.getMixerStripModFilterHz (i), juce::dontSendNotification);
        s.phase.setValue (processor.getMixerStripModPhaseMs (i), juce::dontSendNotification);
    }

    // Strips added or removed elsewhere (a loaded settings file) get their columns too.
    if (n != laidOutStripCount)
        resized();
}

void MixerContent::applyLoopMode (int strip, int mode)
{
    // Each setter may clear the other flag: the one turned off goes first.
    switch (mode)
    {
        case LoopModeLive:
            processor.setMixerStripSendLoop (strip, false);
            processor.setMixerStripLiveWhilePlaying (strip, true);
            break;
        case LoopModeSynced:
            processor.setMixerStripLiveWhilePlaying (strip, false);
            processor.setMixerStripSendLoop (strip, true);
            break;
        // Off, and a mode outside the enum, clears both flags, which refresh() reads back as Off.
        default:
            processor.setMixerStripLiveWhilePlaying (strip, false);
            processor.setMixerStripSendLoop (strip, false);
            break;
    }
}

// Lists the set bits as channel numbers counted from 1: mask 0x0005 gives "1,3". The full and the
// empty mask get words instead.
juce::String MixerContent::formatMidiMask (juce::uint16 mask)
{
    if (mask == allChannels)
        return "All";
    if (mask == 0)
        return "None";
    juce::StringArray channels;
    for (int ch = 0; ch < 16; ++ch)
        if ((mask >> ch) & 1)
            channels.add (juce::String (ch + 1));
    return channels.joinIntoString (",");
}

juce::uint16 MixerContent::maskForMenuResult (juce::uint16 mask, int result)
{
    if (result == menuAll)
        return allChannels;
    if (result == menuNone)
        return 0;
    // A channel item flips its own bit and leaves the others: item 3 turns 0xFFFF into 0xFFFB, and
    // choosing it again restores 0xFFFF.
    if (result >= 1 && result <= 16)
        return (juce::uint16) (mask ^ (1u << (result - 1)));
    return mask;
}

//==================================================================================================
void MixerContent::showMenu (juce::PopupMenu& menu, std::function<void (int)> onResult)
{
    // Either way the result comes through the callback, so callers cannot count on it when this
    // returns. The deletion check closes an open menu if this component goes away.
    if (presentMenu)
        presentMenu (menu, std::move (onResult));
    else
        menu.showMenuAsync (juce::PopupMenu::Options().withDeletionCheck (*this).withMousePosition(), std::move (onResult));
}

void MixerContent::openChannelMenu (int strip)
{
    // The callback works from this copy, so a pick toggles the tick the user saw even if the mask
    // changes while the menu is open.
    const auto mask = (juce::uint16) processor.getMixerStripMidiChannelMask (strip);
    juce::PopupMenu menu;
    menu.addItem (menuAll, "All", true, mask == allChannels);
    menu.addItem (menuNone, "None", true, mask == 0);
    menu.addSeparator();
    for (int ch = 1; ch <= 16; ++ch)
        menu.addItem (ch, "Ch " + juce::String (ch), true, ((mask >> (ch - 1)) & 1) != 0);

    // The strip may be removed (or removed and added again) while the menu is open: the result then
    // belongs to no strip and is dropped.
    juce::Component::SafePointer<MixerContent> self (this);
    // The index alone does not identify a strip, as another may take its place; the id is compared
    // when the result arrives.
    const int stripId = processor.getMixerStripId (strip);
    showMenu (menu, [self, strip, stripId, mask] (int result) {
        if (result == 0 || self == nullptr)
            return;
        auto& p = self->processor;
        // The count is tested first, so the id is not asked for an index past the end.
        if (strip >= p.getMixerStripCount() || p.getMixerStripId (strip) != stripId)
            return;
        const auto newMask = maskForMenuResult (mask, result);
        p.setMixerStripMidiChannelMask (strip, newMask);
        // Updates the button directly, as this path does not call refresh().
        self->strips[(size_t) strip].midiChannels.setButtonText (formatMidiMask (newMask));
    });
}

// Opens the menu for one mapping, named by target and strip together. Closing it without a choice
// gives result 0, which matches neither action below.
void MixerContent::openLearnMenu (int strip, Target target)
{
    juce::PopupMenu menu;
    menu.addItem (1, "MIDI Learn");
    menu.addItem (2, "Clear MIDI Mapping");
    menu.addSeparator();
    // Disabled, so it shows the current mapping but cannot be chosen.
    menu.addItem (3, "Mapped: " + processor.getMidiMappingDescription (target, strip), false);

    juce::Component::SafePointer<MixerContent> self (this);
    const int stripId = processor.getMixerStripId (strip);
    showMenu (menu, [self, strip, stripId, target] (int result) {
        if (self == nullptr)
            return;
        auto& p = self->processor;
        if (strip >= p.getMixerStripCount() || p.getMixerStripId (strip) != stripId)
            return;
        if (result == 1)
            p.beginMidiLearn (target, strip);
        else if (result == 2)
            p.clearMidiMapping (target, strip);
    });
}

// Serves both press and release: JUCE leaves the released button in a mouse-up event's modifiers,
// so a right-click passes the test both times. An empty result has a null slider, which the
// callers check before using the guard.
MixerContent::LearnHit MixerContent::findLearnHit (const juce::MouseEvent& e)
{
    if (! isPopupClick (e.mods))
        return {};
    const int n = processor.getMixerStripCount();
    for (int i = 0; i < n; ++i)
    {
        auto& s = strips[(size_t) i];
        // Clicks on the component's own background also arrive here; they match no slider and give
        // an empty hit.
        if (e.eventComponent == &s.volume)
            return { i, OstinaroProcessor::StripMonitorLevel, &s.volume, &s.volumeGuard };
        if (e.eventComponent == &s.depth)
            return { i, OstinaroProcessor::StripModDepth, &s.depth, &s.depthGuard };
    }
    return {};
}

// Returning true tells the value handler to skip its write. The guard is lowered by the report it
// stops.
bool MixerContent::holdForLearnClick (const LearnHit& hit)
{
    if (! *hit.guard)
        return false;
    *hit.guard = false;
    // Without notification, or putting the value back would call the same handler again.
    hit.slider->setValue (learnValue (hit), juce::dontSendNotification);
    return true;
}

// Any target other than the monitor level is read as depth, so a third learnable slider needs its
// own case here.
double MixerContent::learnValue (const LearnHit& hit) const
{
    return hit.target == OstinaroProcessor::StripMonitorLevel ? processor.getMixerStripMonitorLevel (hit.strip)
                                                              : processor.getMixerStripModDepth (hit.strip);
}

void MixerContent::mouseDown (const juce::MouseEvent& e)
{
    const auto hit = findLearnHit (e);
    if (hit.slider == nullptr)
        return;
    *hit.guard = true;
    // The press may already have moved the slider, so it is put back to the stored value.
    hit.slider->setValue (learnValue (hit), juce::dontSendNotification);
}

// The guard comes down before the menu opens, because the menu is asynchronous and slider changes
// made after it must write again.
void MixerContent::mouseUp (const juce::MouseEvent& e)
{
    const auto hit = findLearnHit (e);
    if (hit.slider == nullptr)
        return;
    *hit.guard = false;
    openLearnMenu (hit.strip, hit.target);
}

//==================================================================================================
void MixerContent::paint (juce::Graphics& g)
{
    g.fillAll (backgroundColour);
}

void MixerContent::resized()
{
    auto area = getLocalBounds().reduced (margin);
    auto top = area.removeFromTop (28);
    addButton.setBounds (top.removeFromLeft (120));
    top.removeFromLeft (6);
    removeButton.setBounds (top.removeFromLeft (120));
    area.removeFromTop (8);

    const int n = processor.getMixerStripCount();
    // Stored before the early return, so a count of zero also counts as laid out and refresh()
    // does not keep calling back.
    laidOutStripCount = n;
    if (n < 1)
        return;
    // The gaps between columns come off before the division, whose remainder stays unused at the
    // right. At the initial width of 680 with three strips: 680 - 24 = 656, then (656 - 20) / 3 =
    // 212.
    const int columnWidth = (area.getWidth() - columnGap * (n - 1)) / n;

    // Heights top down; a negative height is a gap.
    static constexpr int rows[] = { 20, -6, 24, -6, 20, 24, 24, 24, 24, 20, 24, -6, 20, 24, -6, 20, 24, -6, 24, 20, 24, 20, 24, 20, 24, 20, 24 };
    for (int i = 0; i < n; ++i)
    {
        auto column = juce::Rectangle<int> (area.getX() + i * (columnWidth + columnGap), area.getY(), columnWidth, area.getHeight());
        auto& s = strips[(size_t) i];
        // The controls in layout order: name, Plugins, Input, input, Monitor, Mono, Live on Stop, Loop Mode,
        // loop mode, MIDI Ch, channels, Track Vol, volume, Ducker, Depth, depth, Release, release, Smooth Hz,
        // smooth, Phase ms, phase.
        const auto controls = s.controls();
        // Advances on positive heights only, so their number must equal the number of controls,
        // now 22. One height more would index past the end of the list.
        size_t next = 0;
        for (int h : rows)
        {
            if (h < 0)
            {
                column.removeFromTop (-h);
                continue;
            }
            controls[next++]->setBounds (column.removeFromTop (h));
        }
    }
}
