#pragma once

// The Session window: the rooms of the session server in an editable combo, "Join" and "Create".

#include "editor/SessionList.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

class OstinaroEditor;

class SessionContent final : public juce::Component
{
public:
    using RoomInfo = quillmere::sessions::RoomInfo;

    SessionContent (OstinaroEditor& editor, juce::Colour background, juce::Colour text);

    void setSessions (const std::vector<RoomInfo>& list);
    void syncFromEditor();

    void paint (juce::Graphics& g) override;
    void resized() override;

    // Controls, for the tests.
    juce::ComboBox& getRoomBox() noexcept { return roomBox; }
    juce::TextButton& getJoinButton() noexcept { return joinButton; }
    juce::TextEditor& getNameEditor() noexcept { return nameEditor; }
    juce::TextButton& getCreateButton() noexcept { return createButton; }
    const std::vector<RoomInfo>& getRooms() const noexcept { return rooms; }

private:
    void join();
    void create();

    OstinaroEditor& editor;
    juce::Colour backgroundColour, textColour;
    juce::Label titleLabel;
    juce::ComboBox roomBox;
    juce::TextButton joinButton { "Join" };
    juce::Label createLabel;
    juce::TextEditor nameEditor;
    juce::TextButton createButton { "Create" };
    std::vector<RoomInfo> rooms;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SessionContent)
};

class SessionWindow final : public juce::DialogWindow
{
public:
    // onHidden runs whenever the window goes from shown to hidden (close button, Escape or the editor's "Back").
    SessionWindow (OstinaroEditor& editor, juce::Colour background, juce::Colour text, std::function<void()> onHidden);
    ~SessionWindow() override;

    SessionContent& getContent() noexcept { return content; }

    void closeButtonPressed() override;
    bool escapeKeyPressed() override;
    void visibilityChanged() override;

private:
    SessionContent content;
    std::function<void()> hidden;
};
