#pragma once

// The frame shared by the editor's resizable secondary windows: a dialog window with a native title bar and a
// corner resizer that holds its content as a member, is centred on the content's size when made, and only
// hides when closed (by its button or Escape); it lives until the editor goes.

#include <juce_gui_basics/juce_gui_basics.h>

#include <utility>

template <typename Content>
class SecondaryWindow : public juce::DialogWindow
{
public:
    template <typename... ContentArgs>
    SecondaryWindow (const juce::String& title, juce::Colour background, int width, int height, ContentArgs&&... args)
        : juce::DialogWindow (title, background, true, false), content (std::forward<ContentArgs> (args)...)
    {
        setUsingNativeTitleBar (true);
        setResizable (true, true);
        content.setSize (width, height);
        setContentNonOwned (&content, false);
        centreWithSize (width, height);
        // On the desktop only now: a peer made before the title bar and size were set can come back with a
        // window manager's default size.
        addToDesktop();
    }

    ~SecondaryWindow() override { clearContentComponent(); }

    Content& getContent() noexcept { return content; }

    void closeButtonPressed() override { setVisible (false); }
    bool escapeKeyPressed() override
    {
        setVisible (false);
        return true;
    }

private:
    Content content;
};
