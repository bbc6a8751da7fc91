/*
 * Fills an editable combo with rooms, turns the user's pick or typed text into a session change on
 * the editor, and passes new room names to it. Each combo item's id is its place in the stored
 * room list plus one, which is how a pick finds its room again. The window hides instead of
 * closing and tells its owner through a callback.
 */
#include "editor/SessionWindow.h"

#include "editor/OstinaroEditor.h"

SessionContent::SessionContent (OstinaroEditor& e, juce::Colour background, juce::Colour text)
    : editor (e), backgroundColour (background), textColour (text)
{
    setOpaque (true);

    titleLabel.setText ("Session", juce::dontSendNotification);
    titleLabel.setColour (juce::Label::textColourId, textColour);
    addAndMakeVisible (titleLabel);

    roomBox.setEditableText (true);
    roomBox.setSelectedId (0, juce::dontSendNotification);
    addAndMakeVisible (roomBox);

    joinButton.onClick = [this] { join(); };
    addAndMakeVisible (joinButton);

    createLabel.setText ("Create", juce::dontSendNotification);
    createLabel.setColour (juce::Label::textColourId, textColour);
    addAndMakeVisible (createLabel);

    nameEditor.setInputRestrictions (32);
    addAndMakeVisible (nameEditor);

    createButton.onClick = [this] { create(); };
    addAndMakeVisible (createButton);

    setSize (320, 190);
}

// JUCE keeps item id 0 for "nothing selected", so ids start at 1: rooms[0] gets id 1. The list and
// the combo must be replaced together, or join() would look up the wrong room.
void SessionContent::setSessions (const std::vector<RoomInfo>& list)
{
    roomBox.clear (juce::dontSendNotification);
    rooms = list;
    for (size_t i = 0; i < rooms.size(); ++i)
        roomBox.addItem (rooms[i].label, (int) i + 1);
    // The editor's current session wins over the first room, even when it is not in the list; the
    // box then shows it as free text.
    const auto current = editor.getCurrentSessionId();
    if (current.isNotEmpty())
        roomBox.setText (current, juce::dontSendNotification);
    else if (! rooms.empty())
        roomBox.setSelectedItemIndex (0, juce::dontSendNotification);
}

void SessionContent::syncFromEditor()
{
    const auto current = editor.getCurrentSessionId();
    if (current.isNotEmpty() && current != roomBox.getText())
        roomBox.setText (current, juce::dontSendNotification);
}

void SessionContent::join()
{
    juce::String name;
    const int selected = roomBox.getSelectedId();
    // The combo reports id 0 when its text matches no selected item, so typed names skip this
    // branch. Id 3 gives rooms[2].id, not its label.
    if (selected >= 1 && (size_t) selected <= rooms.size())
        name = rooms[(size_t) selected - 1].id;
    if (name.isEmpty())
        name = roomBox.getText().trim();
    if (name.isEmpty())
        return;
    editor.changeSession (name.toStdString());
}

void SessionContent::create()
{
    const auto name = nameEditor.getText().trim();
    if (name.isNotEmpty())
        editor.createSessionOnServer (name.toStdString());
}

void SessionContent::paint (juce::Graphics& g)
{
    g.fillAll (backgroundColour);
}

void SessionContent::resized()
{
    auto area = getLocalBounds().reduced (12);
    titleLabel.setBounds (area.removeFromTop (24));
    area.removeFromTop (8);
    roomBox.setBounds (area.removeFromTop (28));
    area.removeFromTop (6);
    joinButton.setBounds (area.removeFromTop (28));
    area.removeFromTop (12);
    auto row = area.removeFromTop (24);
    createLabel.setBounds (row.removeFromLeft (60));
    nameEditor.setBounds (row.removeFromLeft (140));
    row.removeFromLeft (6);
    createButton.setBounds (row);
}

//==================================================================================================
SessionWindow::SessionWindow (OstinaroEditor& editor, juce::Colour background, juce::Colour text, std::function<void()> onHidden)
    : juce::DialogWindow ("Session", background, true, true), content (editor, background, text), hidden (std::move (onHidden))
{
    setUsingNativeTitleBar (true);
    setResizable (false, false);
    content.setSize (320, 190);
    // The window takes its size from the content, so the content is sized first and the centring
    // below uses the result.
    setContentNonOwned (&content, true);
    centreWithSize (getWidth(), getHeight());
}

SessionWindow::~SessionWindow()
{
    // The callback goes first so that teardown cannot call back into the owner. The content is a
    // member, destroyed before the base class, so it is detached here.
    hidden = nullptr;
    clearContentComponent();
}

void SessionWindow::closeButtonPressed()
{
    setVisible (false);
}

bool SessionWindow::escapeKeyPressed()
{
    setVisible (false);
    return true;
}

void SessionWindow::visibilityChanged()
{
    juce::DialogWindow::visibilityChanged();
    if (! isVisible() && hidden)
        hidden();
}
