#pragma once

// The X server as a user sees it, for windows whose content another client draws (a hosted plug-in's editor is
// an X window of the plug-in's own, embedded in ours): the window tree, the screen's pixels and real input
// through the server (run under Xvfb with a window manager; needs ImageMagick's import and xdotool).

#include <juce_graphics/juce_graphics.h>

#include <vector>

namespace qtest
{
struct XWindowInfo
{
    unsigned long id = 0;
    int level = 0;          // 1 for a child of the window asked about, 2 for a grandchild...
    bool viewable = false;  // mapped, and every ancestor mapped
    juce::Rectangle<int> screenBounds;
};

// Every window below `window`, depth first.
std::vector<XWindowInfo> xDescendantsOf (unsigned long window);

// The whole screen (`import -window root`), also written under the build folder's screenshots folder.
juce::Image grabScreen (const juce::String& name);

// A left click at a point of the screen through the X server (xdotool), as a user's mouse gives it.
bool xClickAt (juce::Point<int> screenPosition);

// Moves the real pointer (it stays where an earlier test left it, and a menu opening under it takes its hover).
bool xMovePointerTo (juce::Point<int> screenPosition);

// Asks the window to close as the window manager does when its close button is pressed (WM_DELETE_WINDOW).
bool xRequestClose (unsigned long window);

// Resizes a window from a connection of our own, as another client (the window's owner, a window manager) may
// at any time; returns once the X server has done it.
bool xResizeWindow (unsigned long window, int width, int height);
} // namespace qtest
