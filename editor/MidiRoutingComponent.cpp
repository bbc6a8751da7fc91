/*
 * Builds and keeps current a panel of device and modifier rows whose controls write straight to
 * the processor. Each refresh() reads the processor's lists and condenses them into signature
 * strings. A changed signature rebuilds the rows, an unchanged one only updates texts and ticks in
 * place, and a layout pass follows in both cases. The pop-up menus answer later, so their
 * callbacks hold safe pointers and copies of what was shown, and the modifier edits compare the
 * list again before they write. Rows live on the heap behind unique_ptr, which keeps the addresses
 * captured by their click handlers valid while the vectors grow.
 */
#include "editor/MidiRoutingComponent.h"
#include "editor/AreaStrips.h"

#include "editor/MidiInputSettingsWindow.h"
#include "midi/MidiDevicePairing.h"

namespace
{
using Modifier = OstinaroProcessor::MidiModifier;

// Ids of the output-pair menu.
constexpr int pairAutoId = 1;
// "None" is stored as noOutputOverride, while "Auto" is stored as an empty override, so the two
// must stay distinct.
constexpr int pairNoneId = 2;
// Output i gets the id 3 + i, so id 5 stands for outputs[2]; this must stay the highest id, as
// everything from here up is read as an output index.
constexpr int pairFirstOutputId = 3;

// Ids of a modifier's target menu: type 1..3, channel 101..116, number 1000..1127.
constexpr int typeFirstId = 1;
// The channel itself is added to the base: id 110 is channel 10. Id 100 is unused because channels
// start at 1.
constexpr int channelBaseId = 100;
// Numbers start at 0, so 1000 itself is a valid id and 1064 is number 64. The three id ranges must
// not overlap, because one callback tells the submenus apart by id alone.
constexpr int numberBaseId = 1000;

// Compares all six fields, source and target. A modifier whose target was changed in the meantime
// therefore counts as a different one, and a stale menu or "X" leaves it alone.
bool sameModifier (const Modifier& a, const Modifier& b)
{
    // A field added to the modifier has to be added here and to modifierSignatureOf, or changes to
    // it would go unnoticed.
    return a.sourceType == b.sourceType && a.sourceChannel == b.sourceChannel && a.sourceNumber == b.sourceNumber
           && a.targetType == b.targetType && a.targetChannel == b.targetChannel && a.targetNumber == b.targetNumber;
}

// Joins identifiers and names in list order, so a renamed or reordered device also changes the
// result. Enabled states and pair overrides are left out; refresh() updates those in place.
juce::String deviceSignatureOf (const std::vector<juce::MidiDeviceInfo>& inputs, const std::vector<juce::MidiDeviceInfo>& outputs)
{
    juce::String s;
    for (const auto& d : inputs)
        s << "I:" << d.identifier << "|" << d.name << ";";
    // The separator is written even with no devices, so the result is never empty and differs from
    // the initial deviceSignature: the first refresh() takes the rebuild path.
    s << "#";
    for (const auto& d : outputs)
        s << "O:" << d.identifier << "|" << d.name << ";";
    return s;
}

// Covers every field a modifier row shows, in list order. An empty list gives an empty string,
// which equals the initial modifierSignature, so a panel without modifiers starts with no rebuild.
juce::String modifierSignatureOf (const std::vector<Modifier>& modifiers)
{
    juce::String s;
    for (const auto& m : modifiers)
        s << (int) m.sourceType << ":" << m.sourceChannel << ":" << m.sourceNumber << "->" << (int) m.targetType << ":"
          << m.targetChannel << ":" << m.targetNumber << ";";
    return s;
}

// What input and output rows share: the identifier, the name in the text colour, the enable toggle's state.
template <typename Row>
void fillDeviceRow (Row& row, const juce::MidiDeviceInfo& device, bool enabled, juce::Colour text)
{
    row.identifier = device.identifier;
    row.name.setText (device.name, juce::dontSendNotification);
    row.name.setColour (juce::Label::textColourId, text);
    // Without a notification the toggle's onClick does not run, so showing the processor's state
    // does not write it back.
    row.enable.setToggleState (enabled, juce::dontSendNotification);
}

} // namespace

// The two flags are fixed for the panel's life and decide which sections refresh() polls and
// resized() lays out.
MidiRoutingComponent::MidiRoutingComponent (OstinaroProcessor& p, juce::Colour text, juce::Colour background,
                                            bool devices, bool modifiers)
    : processor (p), textColour (text), backgroundColour (background), showDevices (devices), showModifiers (modifiers)
{
    inputsHeader.setText ("MIDI Inputs", juce::dontSendNotification);
    outputsHeader.setText ("MIDI Outputs", juce::dontSendNotification);
    modifiersHeader.setText ("MIDI Modifiers", juce::dontSendNotification);
    modifierLearnButton.setButtonText ("Learn");
    for (auto* header : { &inputsHeader, &outputsHeader, &modifiersHeader })
    {
        header->setColour (juce::Label::textColourId, textColour);
        // Added hidden; the setVisible calls below then show the headers of the chosen sections.
        addChildComponent (*header);
    }
    addChildComponent (modifierLearnButton);

    inputsHeader.setVisible (showDevices);
    outputsHeader.setVisible (showDevices);
    modifiersHeader.setVisible (showModifiers);
    modifierLearnButton.setVisible (showModifiers);
    modifierLearnButton.onClick = [this] {
        processor.beginMidiModifierLearn();
        // The text stays until a refresh() finds that learning is no longer active, so the owner
        // has to keep polling for it to change back.
        modifierLearnButton.setButtonText ("Learning...");
    };

    // Comes last because it fills the rows and lays out the controls set up above.
    refresh();
}

// Defined here, where the settings window's full type is known: the header only forward-declares
// it, and unique_ptr needs the complete type to delete it.
MidiRoutingComponent::~MidiRoutingComponent()
{
    settingsWindow.reset();
}

//==================================================================================================
void MidiRoutingComponent::refresh()
{
    if (showDevices)
    {
        const auto inputs = processor.getAvailableMidiInputs();
        const auto outputs = processor.getAvailableMidiOutputs();
        const auto signature = deviceSignatureOf (inputs, outputs);
        // Rebuilding only on a change keeps the row buttons alive between polls, so a click or an
        // open menu is not cut off by every refresh.
        if (signature != deviceSignature)
        {
            rebuildDeviceRows (inputs, outputs);
            deviceSignature = signature;
        }
        else if (inputRows.size() == inputs.size() && outputRows.size() == outputs.size())
        {
            // Rows and devices match by index here, because an equal signature means the same
            // devices in the same order as at the last rebuild made by refresh().
            for (size_t i = 0; i < inputs.size(); ++i)
            {
                auto& row = *inputRows[i];
                row.name.setText (inputs[i].name, juce::dontSendNotification);
                row.enable.setToggleState (processor.isMidiInputEnabled (inputs[i].identifier), juce::dontSendNotification);
                // The label is worked out again each time since an override can change without
                // changing the device list.
                row.outputPair.setButtonText (makeOutputLabel (inputs[i], outputs));
            }
            for (size_t i = 0; i < outputs.size(); ++i)
            {
                auto& row = *outputRows[i];
                row.name.setText (outputs[i].name, juce::dontSendNotification);
                row.enable.setToggleState (processor.isMidiOutputDeviceEnabled (outputs[i].identifier), juce::dontSendNotification);
            }
        }
        else
        {
            // Reached when the signature is unchanged but the row counts differ, for example after
            // a direct call of the public rebuildDeviceRows() with other lists. Indexing the rows
            // by device would then run out of range.
            rebuildDeviceRows (inputs, outputs);
        }
    }

    if (showModifiers)
    {
        const auto modifiers = processor.getMidiModifiers();
        const auto signature = modifierSignatureOf (modifiers);
        if (signature != modifierSignature)
        {
            rebuildModifierRows (modifiers);
            modifierSignature = signature;
        }
        else if (modifierRows.size() == modifiers.size())
        {
            for (size_t i = 0; i < modifiers.size(); ++i)
            {
                const auto& m = modifiers[i];
                auto& row = *modifierRows[i];
                // The row's copy is renewed with its texts, so that "X" compares against what the
                // row currently displays.
                row.shown = m;
                row.source.setText (formatModifierEndpoint (m.sourceType, m.sourceChannel, m.sourceNumber), juce::dontSendNotification);
                row.target.setButtonText (formatModifierEndpoint (m.targetType, m.targetChannel, m.targetNumber));
            }
        }
        else
        {
            rebuildModifierRows (modifiers);
        }
        // Learning can end without a click on this panel, so the button follows the processor's
        // state.
        if (! processor.isMidiModifierLearnActive())
            modifierLearnButton.setButtonText ("Learn");
    }

    // New rows have no bounds yet, and the panel's size has not changed, so JUCE would not call
    // this by itself.
    resized();
}

//==================================================================================================
void MidiRoutingComponent::rebuildDeviceRows (const std::vector<juce::MidiDeviceInfo>& inputs,
                                              const std::vector<juce::MidiDeviceInfo>& outputs)
{
    // The row structs are not components; their controls are children of the panel and are
    // detached one by one before the structs go.
    for (auto& row : inputRows)
        for (juce::Component* c : std::initializer_list<juce::Component*> { &row->enable, &row->name, &row->cfg, &row->outputPair })
            removeChildComponent (c);
    for (auto& row : outputRows)
        for (juce::Component* c : std::initializer_list<juce::Component*> { &row->enable, &row->name })
            removeChildComponent (c);
    // Device rows are destroyed at once, unlike modifier rows, so a rebuild must not run from
    // inside a click handler of one of these buttons.
    inputRows.clear();
    outputRows.clear();

    for (const auto& input : inputs)
    {
        auto& row = *inputRows.emplace_back (std::make_unique<InputRow>());
        fillDeviceRow (row, input, processor.isMidiInputEnabled (input.identifier), textColour);
        row.cfg.setButtonText ("Cfg");
        row.outputPair.setButtonText (makeOutputLabel (input, outputs));

        auto* toggle = &row.enable;
        // A JUCE toggle flips before onClick runs, so getToggleState() already gives the state the
        // user wants. The raw pointer is valid because the handler belongs to that same button.
        row.enable.onClick = [this, toggle, id = input.identifier] { processor.setMidiInputEnabled (id, toggle->getToggleState()); };
        // The handler owns a copy of the device info, since the list passed in does not outlive
        // the rebuild.
        row.cfg.onClick = [this, input] { openSettingsWindow (input.identifier, input.name); };
        row.outputPair.onClick = [this, rowPtr = &row, input] { showOutputPairMenu (*rowPtr, input); };

        for (juce::Component* c : std::initializer_list<juce::Component*> { &row.enable, &row.name, &row.cfg, &row.outputPair })
            addAndMakeVisible (c);
    }

    for (const auto& output : outputs)
    {
        auto& row = *outputRows.emplace_back (std::make_unique<OutputRow>());
        fillDeviceRow (row, output, processor.isMidiOutputDeviceEnabled (output.identifier), textColour);
        auto* toggle = &row.enable;
        row.enable.onClick = [this, toggle, id = output.identifier] { processor.setMidiOutputDeviceEnabled (id, toggle->getToggleState()); };
        addAndMakeVisible (row.enable);
        addAndMakeVisible (row.name);
    }
}

void MidiRoutingComponent::openSettingsWindow (const juce::String& identifier, const juce::String& name)
{
    // One settings window per panel: the previous one goes (its open menus and call-outs with it).
    settingsWindow.reset();
    // The device's name and the panel's colours are handed over at creation; a click on "Cfg"
    // creates a fresh window each time.
    settingsWindow = std::make_unique<MidiInputSettingsWindow> (processor, identifier, name, backgroundColour, textColour);
    settingsWindow->setVisible (true);
    settingsWindow->toFront (true);
}

void MidiRoutingComponent::showOutputPairMenu (InputRow& row, const juce::MidiDeviceInfo& input)
{
    // Taken afresh rather than from the last refresh, then moved into the callback: the chosen id
    // is looked up in exactly the list the menu showed, even if devices come or go meanwhile.
    auto outputs = processor.getAvailableMidiOutputs();
    juce::PopupMenu menu;
    menu.addItem (pairAutoId, "Auto");
    menu.addItem (pairNoneId, "None");
    for (size_t i = 0; i < outputs.size(); ++i)
        menu.addItem (pairFirstOutputId + (int) i, outputs[i].name);

    // The row may be rebuilt, and the panel destroyed, while the menu is open.
    juce::Component::SafePointer<MidiRoutingComponent> self (this);
    // Guarded apart from the panel: if the row was rebuilt while the menu was open, the override
    // is still stored and only the text update is skipped.
    juce::Component::SafePointer<juce::TextButton> button (&row.outputPair);
    menu.showMenuAsync (juce::PopupMenu::Options(), [self, button, input, outputs = std::move (outputs)] (int id) {
        // JUCE reports 0 when the menu is dismissed without a choice.
        if (self == nullptr || id <= 0)
            return;
        auto& p = self->processor;
        // An empty override returns the input to automatic pairing.
        if (id == pairAutoId)
            p.setMidiOutputPairOverride (input.identifier, {});
        else if (id == pairNoneId)
            p.setMidiOutputPairOverride (input.identifier, noOutputOverride);
        else if (const auto index = (size_t) (id - pairFirstOutputId); index < outputs.size())
            p.setMidiOutputPairOverride (input.identifier, outputs[index].identifier);
        // The new label shows at once instead of at the next poll.
        if (button != nullptr)
            button->setButtonText (self->makeOutputLabel (input, outputs));
    });
}

// Turns the stored override into the button's text. The three cases are the "None" marker, a
// chosen identifier and, when the override is empty, a pairing by name.
juce::String MidiRoutingComponent::makeOutputLabel (const juce::MidiDeviceInfo& input, const std::vector<juce::MidiDeviceInfo>& outputs) const
{
    const auto chosen = processor.getMidiOutputPairOverride (input.identifier);
    // Tested before the general non-empty case, which would otherwise search for the marker as an
    // identifier and show "Custom".
    if (chosen == noOutputOverride)
        return "None";
    if (chosen.isNotEmpty())
    {
        for (const auto& o : outputs)
            if (o.identifier == chosen)
                return o.name.isNotEmpty() ? o.name : juce::String ("Custom");
        // The chosen output is not in the list, for instance because it is unplugged. The override
        // is left as it is, so the name shows again once the device is back.
        return "Custom";
    }
    // The first output in list order whose normalised name pairs with the input's wins; with no
    // match the label is a plain "Auto".
    const auto a = normalizeDeviceName (input.name);
    for (const auto& o : outputs)
        if (MidiDevicePairing::namesPair (a, normalizeDeviceName (o.name)))
            return o.name.isNotEmpty() ? "Auto: " + o.name : juce::String ("Auto");
    return "Auto";
}

juce::String MidiRoutingComponent::normalizeDeviceName (const juce::String& name)
{
    return MidiDevicePairing::normalizeDeviceName (name);
}

//==================================================================================================
void MidiRoutingComponent::rebuildModifierRows (const std::vector<OstinaroProcessor::MidiModifier>& modifiers)
{
    for (auto& row : modifierRows)
        for (juce::Component* c : std::initializer_list<juce::Component*> { &row->source, &row->target, &row->remove })
            removeChildComponent (c);
    // Moving the rows out keeps the button whose click led here alive, along with the row
    // reference held by removeModifier(). The rows retired by the previous rebuild are destroyed
    // by this assignment.
    retiredModifierRows = std::move (modifierRows);
    // Puts the moved-from vector into a known empty state before it is filled again.
    modifierRows.clear();

    for (size_t i = 0; i < modifiers.size(); ++i)
    {
        const auto& m = modifiers[i];
        auto& row = *modifierRows.emplace_back (std::make_unique<ModifierRow>());
        row.index = (int) i;
        row.shown = m;
        row.source.setText (formatModifierEndpoint (m.sourceType, m.sourceChannel, m.sourceNumber), juce::dontSendNotification);
        row.source.setColour (juce::Label::textColourId, textColour);
        row.target.setButtonText (formatModifierEndpoint (m.targetType, m.targetChannel, m.targetNumber));
        row.remove.setButtonText ("X");
        // The menu gets the index and reads the modifier when it opens, whereas "X" gets the row,
        // because it needs the copy in shown for its comparison.
        row.target.onClick = [this, index = (int) i] { showModifierTargetMenu (index); };
        row.remove.onClick = [this, rowPtr = &row] { removeModifier (*rowPtr); };
        addAndMakeVisible (row.source);
        addAndMakeVisible (row.target);
        addAndMakeVisible (row.remove);
    }
}

juce::String MidiRoutingComponent::formatModifierEndpoint (OstinaroProcessor::MidiModifierType type, int channel, int number) const
{
    // Any type other than note or CC reads as "PC": a CC source on channel 1 with number 74 gives
    // "CC ch1 #74".
    const juce::String kind = type == OstinaroProcessor::ModifierNote ? "Note" : type == OstinaroProcessor::ModifierCc ? "CC" : "PC";
    return kind + " ch" + juce::String (channel) + " #" + juce::String (number);
}

void MidiRoutingComponent::removeModifier (const ModifierRow& row)
{
    // The list may have changed since the rows were built (a learned modifier, another panel): remove only
    // the modifier this row shows.
    const auto modifiers = processor.getMidiModifiers();
    if (row.index >= 0 && (size_t) row.index < modifiers.size() && sameModifier (modifiers[(size_t) row.index], row.shown))
        processor.removeMidiModifier (row.index);
    // Runs even if nothing was removed, so a row that had gone stale is brought up to date.
    refresh();
}

void MidiRoutingComponent::showModifierTargetMenu (int index)
{
    const auto modifiers = processor.getMidiModifiers();
    // The index comes from when the row was built, and the list may have become shorter since.
    if (index < 0 || (size_t) index >= modifiers.size())
        return;
    // A copy, kept by the callback as the state the user saw when choosing.
    const auto m = modifiers[(size_t) index];

    juce::PopupMenu types, channels, numbers;
    types.addItem (typeFirstId + 0, "Note", true, m.targetType == OstinaroProcessor::ModifierNote);
    types.addItem (typeFirstId + 1, "CC", true, m.targetType == OstinaroProcessor::ModifierCc);
    types.addItem (typeFirstId + 2, "Program", true, m.targetType == OstinaroProcessor::ModifierProgram);
    for (int ch = 1; ch <= 16; ++ch)
        channels.addItem (channelBaseId + ch, "Ch " + juce::String (ch), true, m.targetChannel == ch);
    for (int n = 0; n <= 127; ++n)
        numbers.addItem (numberBaseId + n, "#" + juce::String (n), true, m.targetNumber == n);

    juce::PopupMenu menu;
    menu.addSubMenu ("Type", types);
    menu.addSubMenu ("Channel", channels);
    menu.addSubMenu ("Number", numbers);

    juce::Component::SafePointer<MidiRoutingComponent> self (this);
    // The panel may be gone by the time the user chooses; index and modifier are held by value.
    menu.showMenuAsync (juce::PopupMenu::Options(), [self, index, m] (int id) {
        if (self != nullptr)
            self->applyModifierTargetChoice (index, m, id);
    });
}

// Changes one field of the opened modifier, picked by the id's range: 2 sets the type to CC, 110
// the channel to 10, 1064 the number to 64. Id 0, a dismissed menu, falls through to the return.
void MidiRoutingComponent::applyModifierTargetChoice (int index, const OstinaroProcessor::MidiModifier& opened, int id)
{
    auto m = opened;
    // The cast relies on the enum values 0, 1 and 2 being note, CC and program, in the order of
    // the menu items.
    if (id >= typeFirstId && id <= typeFirstId + 2)
        m.targetType = (OstinaroProcessor::MidiModifierType) (id - typeFirstId);
    else if (id > channelBaseId && id <= channelBaseId + 16)
        m.targetChannel = id - channelBaseId;
    else if (id >= numberBaseId && id <= numberBaseId + 127)
        m.targetNumber = id - numberBaseId;
    else
        return;

    // Written only over the modifier the menu was opened for: if the list changed while the menu was open,
    // the index may now hold another modifier, which must not be overwritten.
    const auto now = processor.getMidiModifiers();
    if (index >= 0 && (size_t) index < now.size() && sameModifier (now[(size_t) index], opened))
        processor.updateMidiModifier (index, m);
    refresh();
}

//==================================================================================================
void MidiRoutingComponent::resized()
{
    // Each control is cut from what is left of its strip, so the order of the calls sets the
    // positions.
    auto area = getLocalBounds().reduced (margin);

    if (showDevices)
    {
        inputsHeader.setBounds (takeTop (area, headerHeight));
        for (auto& row : inputRows)
        {
            auto strip = takeTop (area, rowHeight);
            row->enable.setBounds (strip.removeFromLeft (24));
            row->cfg.setBounds (strip.removeFromRight (50));
            // Cut after "Cfg", so it sits to its left. In a panel 400 wide the strip has 384, and
            // 384 - 24 - 50 - 140 leaves 170 for the name.
            row->outputPair.setBounds (strip.removeFromRight (140));
            row->name.setBounds (strip);
        }
        takeTop (area, sectionGap);
        outputsHeader.setBounds (takeTop (area, headerHeight));
        for (auto& row : outputRows)
        {
            auto strip = takeTop (area, rowHeight);
            row->enable.setBounds (strip.removeFromLeft (24));
            row->name.setBounds (strip);
        }
    }

    if (showModifiers)
    {
        // Requested whether or not the device section is shown.
        takeTop (area, sectionGap);
        auto header = takeTop (area, headerHeight);
        modifiersHeader.setBounds (header.removeFromLeft (180));
        modifierLearnButton.setBounds (header.removeFromLeft (80));
        for (auto& row : modifierRows)
        {
            auto strip = takeTop (area, rowHeight);
            // "X" takes the right edge first, then the target button; the source label gets the
            // remaining width.
            row->remove.setBounds (strip.removeFromRight (28));
            row->target.setBounds (strip.removeFromRight (180));
            row->source.setBounds (strip);
        }
    }
}
