#pragma once

// A processor, its editor and one of the editor's secondary windows shown on the desktop.

#include "DesktopInput.h"
#include "EditorTestSupport.h"

namespace qtest
{
template <typename Window>
class SecondaryWindowFixture : public EditorFixture
{
protected:
    // Opens the window through the editor's opener and waits until it shows.
    void showWindow (void (OstinaroEditor::*opener)())
    {
        // The real pointer waits in the screen's corner, away from the centred windows: a menu picked by keys
        // must not find it over one of its items.
        juce::Desktop::setMousePosition ({ 0, 0 });
        pumpMessages (20);
        if (editor == nullptr)
            openEditor();
        (editor.get()->*opener)();
        window = findWindow();
        ASSERT_NE (window, nullptr);
        ASSERT_TRUE (pumpUntil ([this] { return window->getPeer() != nullptr && window->isShowing(); }, 3000));
        pumpMessages (50);
    }

    void TearDown() override
    {
        juce::PopupMenu::dismissAllActiveMenus();
        editor.reset();
        pumpMessages (20);
        EditorFixture::TearDown();
    }

    static Window* findWindow()
    {
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            if (auto* w = dynamic_cast<Window*> (juce::TopLevelWindow::getTopLevelWindow (i)))
                return w;
        return nullptr;
    }

    // Hides the window with the Escape key, as a user would.
    void pressEscape()
    {
        ASSERT_TRUE (DesktopInput::focusKeysOn (*window));
        DesktopInput::key (*window, juce::KeyPress (juce::KeyPress::escapeKey));
    }

    Window* window = nullptr;
    DesktopInput input;
};
} // namespace qtest
