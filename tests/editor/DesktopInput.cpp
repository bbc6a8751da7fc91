// The parts of DesktopInput that talk to the X server: JUCE's own connection, and one of ours to watch it.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "DesktopInput.h"

#include <memory>

namespace qtest
{
bool DesktopInput::settleWindows (int timeoutMs)
{
    auto* d = juceDisplay();
    if (d == nullptr)
        return false;
    const std::unique_ptr<::Display, int (*) (::Display*)> watcher (XOpenDisplay (XDisplayString (d)), XCloseDisplay);
    if (watcher == nullptr)
        return false;
    auto* w = watcher.get();

    // A window of ours, never mapped: the window manager takes its configure requests in turn with everything
    // JUCE asked of it before, and answers only after those.
    const auto probe = XCreateSimpleWindow (w, DefaultRootWindow (w), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput (w, probe, StructureNotifyMask);
    for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
        XSelectInput (w, (::Window) juce::ComponentPeer::getPeer (i)->getNativeHandle(), StructureNotifyMask | FocusChangeMask);
    XSync (w, False);

    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (unsigned int width = 2;; width = 3 - width)
    {
        // A window's first paint sends its bounds again (JUCE makes its image then): it happens now, not once a
        // menu is open, and the window manager's answer comes back in this turn.
        for (int i = 0; i < juce::ComponentPeer::getNumPeers(); ++i)
            if (auto* peer = juce::ComponentPeer::getPeer (i); peer->getComponent().isShowing())
                peer->performAnyPendingRepaintsNow();
        // JUCE's requests reach the window manager before the probe's, and JUCE acts on what it already has.
        dispatchWindowEventsSentSoFar();
        // A new size each turn: an unchanged one brings no event.
        XResizeWindow (w, probe, width, 1);
        XFlush (w);
        bool answered = false, windowsChanged = false;
        const auto left = (int) (end - juce::Time::getMillisecondCounter());
        if (left <= 0 || ! pumpDesktopUntil ([&] {
                while (XPending (w) > 0)
                {
                    XEvent e;
                    XNextEvent (w, &e);
                    if (e.xany.window != probe)
                        windowsChanged = true;
                    else if (e.type == ConfigureNotify)
                        answered = true;
                }
                return answered;
            }, left))
            return false;
        // The answer comes after everything the window manager sent JUCE before it: one sync brings all of it in.
        dispatchWindowEventsSentSoFar();
        // JUCE may have answered news of its windows with requests of its own (new bounds): another turn hears
        // the window manager's reply to those.
        if (! windowsChanged)
            return true;
    }
}
} // namespace qtest
