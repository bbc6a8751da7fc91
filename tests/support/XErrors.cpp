// Compiled on its own (no unity batch): Xlib's headers define names (None, Bool, Status...) that clash with
// other code, and JUCE shows its X11 classes only to a file that asks for them before its first include.
#include "support/XErrors.h"
#include "support/XEventQueue.h"

#include <gtest/gtest.h> // before Xlib's names

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include <X11/Xlibint.h>
#include <X11/Xproto.h>

#include <cstdio>
#include <iostream>
#include <mutex>

namespace qtest
{
namespace
{
std::mutex recordedLock;
std::vector<XError> recorded;

// Runs on whichever thread read the error from its connection; it makes no request (Xlib forbids that here).
int record (Display* display, XErrorEvent* event)
{
    XError e;
    e.errorCode = event->error_code;
    e.requestCode = event->request_code;
    e.minorCode = event->minor_code;
    e.resource = event->resourceid;
    e.resourceOfThisConnection = (event->resourceid & ~display->resource_mask) == display->resource_base;

    char error[128] = {}, request[128] = {};
    XGetErrorText (display, event->error_code, error, sizeof (error));
    XGetErrorDatabaseText (display, "XRequest", std::to_string (event->request_code).c_str(), "", request, sizeof (request));
    char text[400] = {};
    std::snprintf (text, sizeof (text), "%s on %s (request %d, minor %d), resource %#lx of %s", error, request[0] != 0 ? request : "?",
                   event->request_code, event->minor_code, event->resourceid,
                   e.resourceOfThisConnection ? "the requesting connection" : "another client");
    e.text = text;

    const std::lock_guard<std::mutex> lock (recordedLock);
    recorded.push_back (std::move (e));
    return 0; // the process goes on
}
} // namespace

bool watchXErrors()
{
    // One handler for the whole process: the library linked here is the one JUCE loads for its windows.
    static bool installed = false;
    const auto previous = XSetErrorHandler (record);
    const bool wasInPlace = ! installed || previous == record;
    installed = true;
    return wasInPlace;
}

std::vector<XError> takeXErrors()
{
    if (auto* display = juceDisplay())
        XSync (display, False);
    const std::lock_guard<std::mutex> lock (recordedLock);
    return std::exchange (recorded, {});
}

bool isExpectedXError (const XError& e)
{
    // JUCE walks up from the focused window and from its own windows through their parents (XQueryTree): those
    // are windows of other clients, the window manager's frames or a hosted plug-in's own connection's windows,
    // and their owner destroys them whenever it likes, between JUCE's finding one and its query.
    return e.errorCode == BadWindow && e.requestCode == X_QueryTree && ! e.resourceOfThisConnection;
}

void failOnUnexpectedXErrors()
{
    for (const auto& e : takeXErrors())
    {
        if (! isExpectedXError (e))
            ADD_FAILURE() << "unexpected X error: " << e.text;
        else
            std::cerr << "X error tolerated: " << e.text << "\n";
    }
}

void xMapWindowThroughJuce (unsigned long window)
{
    if (auto* display = juceDisplay())
        XMapWindow (display, window);
}

void xQueryTreeThroughJuce (unsigned long window)
{
    auto* display = juceDisplay();
    if (display == nullptr)
        return;
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree (display, window, &root, &parent, &children, &count) != 0 && children != nullptr)
        XFree (children);
}

unsigned long xGoneWindowOfAnotherClient()
{
    auto* other = XOpenDisplay (nullptr);
    if (other == nullptr)
        return 0;
    const auto window = XCreateSimpleWindow (other, DefaultRootWindow (other), 0, 0, 10, 10, 0, 0, 0);
    XDestroyWindow (other, window);
    XCloseDisplay (other); // a round trip: the window is gone on the server before this returns
    return window;
}
} // namespace qtest
