/*
 * Builds the list of learnable MIDI targets and the tab around it. Each target row keeps a target
 * with a strip and slot, and those three values address the processor in every query, learn, clear
 * and colour request. Mapping texts are pulled from the processor by refresh(), not pushed, so a
 * change made elsewhere shows only after the next call. The tab puts the arrangement controls on
 * top and gives the list its full height inside a viewport, which does the scrolling.
 */
#include "editor/StandaloneBindingsTab.h"
#include "editor/LedColorPicker.h"
#include "editor/OstinaroEditor.h"

namespace
{
using P = OstinaroProcessor;

struct NamedTarget
{
    const char* name;
    P::MidiLearnTarget target;
};

struct TargetGroup
{
    const char* title;
    std::vector<NamedTarget> targets;
};

// The groups of targets without a strip, in list order. The per-strip groups follow them.
const std::vector<TargetGroup>& fixedGroups()
{
    // Built once, on the first call. The order here is the order of the rows, so moving an entry
    // moves its row.
    static const std::vector<TargetGroup> groups {
        { "Global",
          { { "Start", P::Start }, { "Stop", P::Stop }, { "Click Volume", P::ClickVolume }, { "Click Toggle", P::ClickToggle },
            { "Remote During Record", P::RemoteDuringRecord }, { "Demo", P::Demo }, { "Tap Tempo", P::TapTempo },
            { "Drum Enable", P::DrumEnable }, { "Drum Style -", P::DrumStylePrev }, { "Drum Style +", P::DrumStyleNext },
            { "Drum Groove -", P::DrumGroovePrev }, { "Drum Groove +", P::DrumGrooveNext }, { "Drum Pattern -", P::DrumPatternPrev },
            { "Drum Pattern +", P::DrumPatternNext } } },
        { "Arrangement",
          { { "Arrangement Intro", P::ArrangementIntro }, { "Arrangement Verse", P::ArrangementVerse },
            { "Arrangement Pre-Chorus", P::ArrangementPreChorus }, { "Arrangement Chorus", P::ArrangementChorus },
            { "Arrangement Bridge", P::ArrangementBridge }, { "Arrangement Fill", P::ArrangementFill },
            { "Arrangement Main", P::ArrangementMain }, { "Arrangement Outro", P::ArrangementOutro },
            { "Arrangement Ending", P::ArrangementEnding } } },
        { "Transport",
          { { "Beats/Bar", P::BeatsPerBar }, { "Record Bars", P::RecordBars }, { "Play Loops", P::PlayLoops }, { "BPM", P::Bpm },
            { "Count-In Beats", P::CountInBeats }, { "Split Toggle", P::SplitToggle } } },
    };
    return groups;
}

// Menu items of a row's "Cfg" button.
enum CfgItem : int
{
    // Ids start at 1 because a JUCE popup menu returns 0 when it is dismissed.
    cfgLearn = 1,
    cfgOnColour = 2,
    cfgOffColour = 3,
    cfgClear = 4
};

struct TriggerButton
{
    const char* text;
    ArrangementSectionType type;
};

// Buttons are created in this order and laid out three to a line, so "Main", at index 6, opens the
// third line.
constexpr TriggerButton triggerButtonTable[] {
    { "Intro", ArrangementSectionType::intro },   { "Verse", ArrangementSectionType::verse }, { "Pre", ArrangementSectionType::preChorus },
    { "Chorus", ArrangementSectionType::chorus }, { "Bridge", ArrangementSectionType::bridge }, { "Fill", ArrangementSectionType::fill },
    { "Main", ArrangementSectionType::main },     { "Outro", ArrangementSectionType::outro },  { "Ending", ArrangementSectionType::ending },
};
constexpr int triggerButtonsPerRow = 3;
} // namespace

//==================================================================================================
MidiBindingsComponent::MidiBindingsComponent (OstinaroProcessor& p, juce::Colour text, juce::Colour bg)
    : processor (p), textColour (text), background (bg)
{
}

// Only the name label becomes a child. The description and the "Cfg" button of a header row stay
// unattached, and strip and slot keep -1.
void MidiBindingsComponent::addHeader (const juce::String& title)
{
    auto& row = *rows.emplace_back (std::make_unique<Row>());
    row.header = true;
    row.name.setText (title, juce::dontSendNotification);
    row.name.setColour (juce::Label::textColourId, textColour);
    row.name.setJustificationType (juce::Justification::centredLeft);
    addAndMakeVisible (row.name);
}

void MidiBindingsComponent::addTarget (const juce::String& name, OstinaroProcessor::MidiLearnTarget target, int strip, int slot)
{
    // Each row is allocated on its own so that its address survives growth of the vector; the
    // "Cfg" handler below keeps a pointer to it.
    auto& row = *rows.emplace_back (std::make_unique<Row>());
    row.target = target;
    row.strip = strip;
    row.slot = slot;
    row.name.setText (name, juce::dontSendNotification);
    row.name.setColour (juce::Label::textColourId, textColour);
    row.description.setColour (juce::Label::textColourId, textColour.withAlpha (0.85f));
    row.description.setJustificationType (juce::Justification::centredLeft);
    row.cfg.onClick = [this, r = &row] { showRowMenu (*r); };
    addAndMakeVisible (row.name);
    addAndMakeVisible (row.description);
    addAndMakeVisible (row.cfg);
}

// Clearing the rows destroys their controls, which also removes them from this component, so
// pointers from findRow() or getRow() do not outlast this call. The fixed groups give 32 rows with
// their titles, and the strips add two titles and six rows each: two strips make 46 rows.
void MidiBindingsComponent::rebuildRows()
{
    rows.clear();
    for (const auto& group : fixedGroups())
    {
        addHeader (group.title);
        for (const auto& t : group.targets)
            addTarget (t.name, t.target);
    }
    const int strips = processor.getMixerStripCount();
    addHeader ("Per Strip");
    for (int s = 0; s < strips; ++s)
    {
        const auto strip = "Strip " + juce::String (s + 1);
        addTarget (strip + " Mod Depth", P::StripModDepth, s);
        addTarget (strip + " Monitor", P::StripMonitorLevel, s);
    }
    addHeader ("Hosted Slot Bypass");
    // Labels count from 1 while the stored indices count from 0: strip 0 with slot 1 reads "Strip
    // 1 Slot 2".
    for (int s = 0; s < strips; ++s)
        for (int k = 0; k < 4; ++k)
            addTarget ("Strip " + juce::String (s + 1) + " Slot " + juce::String (k + 1), P::HostedSlotBypass, s, k);
    // New rows have no text or bounds yet. The layout is called by hand because the component's
    // size may not have changed, and JUCE calls resized() only when it does.
    refresh();
    resized();
}

void MidiBindingsComponent::refresh()
{
    for (auto& row : rows)
    {
        if (row->header)
            continue;
        // The -1 markers choose the overload: "BPM" (-1, -1) asks by target alone, "Strip 2
        // Monitor" (1, -1) adds the strip, and "Strip 2 Slot 3" (1, 2) adds both.
        const auto text = row->strip < 0  ? processor.getMidiMappingDescription (row->target)
                          : row->slot < 0 ? processor.getMidiMappingDescription (row->target, row->strip)
                                          : processor.getMidiMappingDescription (row->target, row->strip, row->slot);
        row->description.setText (text, juce::dontSendNotification);
    }
}

MidiBindingsComponent::Row* MidiBindingsComponent::findRow (const juce::String& name)
{
    // Names are compared exactly, and headers are skipped so that a group title is never returned
    // as a target.
    for (auto& row : rows)
        if (! row->header && row->name.getText() == name)
            return row.get();
    return nullptr;
}

juce::PopupMenu MidiBindingsComponent::makeRowMenu (const Row& row) const
{
    const auto [onColour, offColour] = processor.getMidiBindingLedColors (row.target, row.strip, row.slot);
    juce::PopupMenu menu;
    menu.addItem (cfgLearn, "Learn");
    menu.addSeparator();
    menu.addItem (cfgOnColour, "On Color... [" + juce::String (onColour) + "]");
    menu.addItem (cfgOffColour, "Off Color... [" + juce::String (offColour) + "]");
    menu.addSeparator();
    menu.addItem (cfgClear, "Clear Mapping");
    return menu;
}

void MidiBindingsComponent::showRowMenu (Row& row)
{
    // The colours the menu shows are the ones the picker starts from.
    const auto [onColour, offColour] = processor.getMidiBindingLedColors (row.target, row.strip, row.slot);
    // The call returns at once and the handler runs after the user has chosen. The colours are
    // copied into the handler, so the picker starts from what the menu displayed even if the
    // binding changes meanwhile. They are named anew in the capture because C++17 cannot capture
    // structured bindings directly.
    makeRowMenu (row).showMenuAsync (juce::PopupMenu::Options(),
                        [safe = juce::Component::SafePointer<MidiBindingsComponent> (this), r = &row, on = onColour, off = offColour] (int result) {
                            // The rows live as long as the list; a menu that outlived it does nothing.
                            if (safe != nullptr)
                                safe->handleRowMenuResult (*r, result, on, off);
                        });
}

void MidiBindingsComponent::handleRowMenuResult (Row& row, int result, int onColour, int offColour)
{
    switch (result)
    {
        case cfgLearn:
            processor.beginMidiLearn (row.target, row.strip, row.slot);
            refresh();
            break;
        case cfgClear:
            // Picks the overload by the same -1 markers as refresh(), so the mapping cleared is
            // the one whose text the row shows.
            if (row.strip < 0)
                processor.clearMidiMapping (row.target);
            else if (row.slot < 0)
                processor.clearMidiMapping (row.target, row.strip);
            else
                processor.clearMidiMapping (row.target, row.strip, row.slot);
            refresh();
            break;
        case cfgOnColour:
        case cfgOffColour:
        {
            // Both colour items share this branch, and the flag tells them apart: result 3 sets
            // off and passes offColour as the starting colour. The mapping text is not refreshed
            // here.
            const int p = processor.getMidiBindingLedPaletteProfile (row.target, row.strip, row.slot);
            const bool off = result == cfgOffColour;
            showLedColorPicker (processor, &row.cfg, row.target, off, LedColorPicker::profileFromInt (p),
                                off ? offColour : onColour, row.strip, row.slot, this);
            break;
        }
        default:
            break; // dismissed
    }
}

void MidiBindingsComponent::paint (juce::Graphics& g) { g.fillAll (background); }

// Every row takes one rowHeight, so row i starts at 8 + 24 * i; a component shorter than
// getNeededHeight() leaves the last rows without space.
void MidiBindingsComponent::resized()
{
    auto area = getLocalBounds().reduced (margin);
    for (auto& row : rows)
    {
        auto strip = area.removeFromTop (rowHeight);
        if (row->header)
        {
            row->name.setBounds (strip);
            continue;
        }
        // The button is cut off first so that it keeps its width in a narrow list. At width 400
        // the inside is 384, and after 42 + 6 + 220 the description gets 116. At 240 the name
        // shrinks to 176 and the description gets nothing.
        row->cfg.setBounds (strip.removeFromRight (cfgWidth));
        strip.removeFromRight (cfgGap);
        row->name.setBounds (strip.removeFromLeft (nameWidth));
        row->description.setBounds (strip);
    }
}

//==================================================================================================
StandaloneBindingsTab::StandaloneBindingsTab (OstinaroEditor&, OstinaroProcessor& p, juce::Colour bg, juce::Colour text)
    : processor (p), background (bg), textColour (text)
{
    setOpaque (true);
    header.setText ("Arrangement Trigger", juce::dontSendNotification);
    header.setColour (juce::Label::textColourId, textColour);
    header.setJustificationType (juce::Justification::centredLeft);
    arrangementStatus.setColour (juce::Label::textColourId, textColour.withAlpha (0.85f));
    arrangementStatus.setJustificationType (juce::Justification::centredLeft);
    addAndMakeVisible (header);
    addAndMakeVisible (arrangementStatus);

    // The toggles are set without notification, here and in refresh(), so that showing the
    // processor's state does not write it back. Only a click reaches the setters.
    fillQuantizeToggle.setToggleState (processor.isArrangementFillQuantized(), juce::dontSendNotification);
    fillQuantizeToggle.onClick = [this] { processor.setArrangementFillQuantized (fillQuantizeToggle.getToggleState()); };
    fillAtFiveToggle.setToggleState (processor.isArrangementFillTriggerAtBeatFive(), juce::dontSendNotification);
    fillAtFiveToggle.onClick = [this] { processor.setArrangementFillTriggerAtBeatFive (fillAtFiveToggle.getToggleState()); };
    addAndMakeVisible (fillQuantizeToggle);
    addAndMakeVisible (fillAtFiveToggle);

    for (const auto& b : triggerButtonTable)
        addArrangementTriggerButton (b.text, b.type);

    bindings = std::make_unique<MidiBindingsComponent> (processor, text, bg);
    bindings->rebuildRows();
    // Passing false leaves ownership with the unique_ptr; otherwise the viewport would delete the
    // list as well.
    viewport.setViewedComponent (bindings.get(), false);
    addAndMakeVisible (viewport);
}

void StandaloneBindingsTab::addArrangementTriggerButton (const juce::String& text, ArrangementSectionType type)
{
    auto& button = *triggerButtons.emplace_back (std::make_unique<juce::TextButton> (text));
    button.onClick = [this, type] { processor.triggerArrangementSection (type, true); };
    addAndMakeVisible (button);
}

void StandaloneBindingsTab::refresh()
{
    arrangementStatus.setText (arrangementStatusText (processor.getArrangementRuntimeState()), juce::dontSendNotification);
    fillQuantizeToggle.setToggleState (processor.isArrangementFillQuantized(), juce::dontSendNotification);
    fillAtFiveToggle.setToggleState (processor.isArrangementFillTriggerAtBeatFive(), juce::dontSendNotification);
    bindings->refresh();
    // Works out the list's height again from its row count, which rebuildRows() does not do
    // itself.
    resized();
}

// Bar and beat are printed as they are stored. A state with "Verse", bar 2, beat 3 and "Chorus"
// pending gives "Current: Verse  [bar 2, beat 3]   Pending: Chorus".
juce::String StandaloneBindingsTab::arrangementStatusText (const ArrangementRuntimeState& s)
{
    auto status = "Current: " + (s.currentName.isEmpty() ? juce::String ("-") : s.currentName) + "  [bar " + juce::String (s.barInSection)
                  + ", beat " + juce::String (s.beatInBar) + "]";
    if (s.pendingName.isNotEmpty())
        status << "   Pending: " << s.pendingName;
    return status;
}

void StandaloneBindingsTab::paint (juce::Graphics& g) { g.fillAll (background); }

void StandaloneBindingsTab::resized()
{
    auto area = getLocalBounds().reduced (margin);
    const int w = area.getWidth();
    header.setBounds (area.removeFromTop (22));
    arrangementStatus.setBounds (area.removeFromTop (24));
    area.removeFromTop (4);

    auto toggles = area.removeFromTop (24);
    // The first toggle gets half the width but never asks for less than 140. At w = 400 both get
    // 198 with a gap of 4; at w = 240 the first gets 140 and the second the remaining 96.
    fillQuantizeToggle.setBounds (toggles.removeFromLeft (juce::jmax (w / 2, 142) - 2));
    toggles.removeFromLeft (4);
    fillAtFiveToggle.setBounds (toggles);
    area.removeFromTop (6);

    // Two gaps separate three buttons. At w = 400 this is 388 / 3 = 129, and the pixel lost to the
    // integer division stays free at the right.
    const int buttonWidth = (w - 2 * buttonGap) / triggerButtonsPerRow;
    for (size_t i = 0; i < triggerButtons.size(); i += triggerButtonsPerRow)
    {
        if (i > 0)
            area.removeFromTop (buttonGap);
        auto line = area.removeFromTop (24);
        // The upper bound is capped at the button count, so a last line with fewer than three
        // buttons stays within the vector.
        for (size_t k = i; k < juce::jmin (triggerButtons.size(), i + triggerButtonsPerRow); ++k)
        {
            triggerButtons[k]->setBounds (line.removeFromLeft (buttonWidth));
            line.removeFromLeft (buttonGap);
        }
    }
    area.removeFromTop (12);
    viewport.setBounds (area);

    // The list is 16 narrower than the viewport but at least 240 wide: a viewport of 500 gives
    // 484, and one of 200 gives 240, which is wider than the view. Nothing is sized until the list
    // exists.
    if (bindings != nullptr)
        bindings->setSize (juce::jmax (viewport.getWidth(), 256) - 16, bindings->getNeededHeight());
}
