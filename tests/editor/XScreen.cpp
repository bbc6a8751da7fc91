/*
 * Looks at and drives the X server from outside JUCE: it walks window trees, captures the root
 * window, clicks, moves the pointer, and asks windows to close or resize. Xlib calls go over a
 * connection opened for that one call and closed on return, while screenshots and pointer input
 * are left to import and xdotool, run as child processes. Failure comes back as an empty list, a
 * null image or false. Close and resize requests end with XSync, so the server has processed them
 * before the function returns.
 */
#include "XScreen.h"
#include "EditorTestSupport.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace qtest
{
namespace
{
// Our own connection, so that nothing here mixes with the events JUCE reads from its own.
struct Connection
{
    // Gives null when no server can be reached, so each user checks display before its first call.
    Connection() : display (XOpenDisplay (nullptr)) {}
    ~Connection()
    {
        if (display != nullptr)
            XCloseDisplay (display);
    }
    Display* display;
};

void collect (Display* d, Window w, int level, std::vector<XWindowInfo>& out)
{
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree (d, w, &root, &parent, &children, &count) == 0)
        return;
    for (unsigned int i = 0; i < count; ++i)
    {
        // A window may vanish between the query and this read; it is then still listed, but as not
        // viewable and with empty bounds.
        XWindowInfo info;
        info.id = children[i];
        info.level = level;
        XWindowAttributes a;
        if (XGetWindowAttributes (d, children[i], &a) != 0)
        {
            int x = 0, y = 0;
            Window ignored = 0;
            // The attributes hold a position relative to the parent, so the window's own origin is
            // translated to the root instead.
            XTranslateCoordinates (d, children[i], root, 0, 0, &x, &y, &ignored);
            info.viewable = a.map_state == IsViewable;
            info.screenBounds = { x, y, a.width, a.height };
        }
        out.push_back (info);
        collect (d, children[i], level + 1, out);
    }
    if (children != nullptr)
        XFree (children);
}
} // namespace

std::vector<XWindowInfo> xDescendantsOf (unsigned long window)
{
    std::vector<XWindowInfo> result;
    Connection c;
    if (c.display != nullptr && window != 0)
        collect (c.display, (Window) window, 1, result);
    return result;
}

juce::Image grabScreen (const juce::String& name)
{
    // The one-pixel image only creates the file and yields its path; import then overwrites it
    // with the real screen.
    const auto file = writeScreenshot (juce::Image (juce::Image::RGB, 1, 1, true), name + ".png");
    juce::ChildProcess import;
    if (file == juce::File() || ! import.start (juce::StringArray { "import", "-window", "root", file.getFullPathName() }))
        return {};
    import.waitForProcessToFinish (20000);
    if (import.getExitCode() != 0)
        return {};
    return juce::ImageFileFormat::loadFrom (file);
}

static bool runXdotool (const juce::StringArray& args)
{
    juce::StringArray command { "xdotool" };
    command.addArray (args);
    juce::ChildProcess xdotool;
    if (! xdotool.start (command))
        return false;
    xdotool.waitForProcessToFinish (10000);
    return xdotool.getExitCode() == 0;
}

// xdotool's "mousemove --sync" waits until the pointer has moved: to where it already is, it waits for ever.
static bool pointerIsAt (juce::Point<int> p)
{
    Connection c;
    if (c.display == nullptr)
        return false;
    Window root = 0, child = 0;
    int x = 0, y = 0, inWindowX = 0, inWindowY = 0;
    unsigned int buttons = 0;
    return XQueryPointer (c.display, DefaultRootWindow (c.display), &root, &child, &x, &y, &inWindowX, &inWindowY, &buttons) != 0
           && juce::Point<int> (x, y) == p;
}

bool xClickAt (juce::Point<int> p)
{
    if (pointerIsAt (p))
        return runXdotool ({ "click", "1" });
    return runXdotool ({ "mousemove", "--sync", juce::String (p.x), juce::String (p.y), "click", "1" });
}

bool xMovePointerTo (juce::Point<int> p)
{
    return pointerIsAt (p) || runXdotool ({ "mousemove", "--sync", juce::String (p.x), juce::String (p.y) });
}

bool xRequestClose (unsigned long window)
{
    Connection c;
    if (c.display == nullptr || window == 0)
        return false;
    XEvent e {};
    e.xclient.type = ClientMessage;
    e.xclient.window = (Window) window;
    e.xclient.message_type = XInternAtom (c.display, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = (long) XInternAtom (c.display, "WM_DELETE_WINDOW", False);
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the event goes to the client that created the window. Success means
    // it was sent, not that the window has closed.
    const bool sent = XSendEvent (c.display, (Window) window, False, NoEventMask, &e) != 0;
    XSync (c.display, False);
    return sent;
}

bool xResizeWindow (unsigned long window, int width, int height)
{
    Connection c;
    if (c.display == nullptr || window == 0 || width < 1 || height < 1)
        return false;
    XResizeWindow (c.display, (Window) window, (unsigned int) width, (unsigned int) height);
    XSync (c.display, False);
    XWindowAttributes a;
    // A window manager may refuse or alter the size, so the result is read back.
    return XGetWindowAttributes (c.display, (Window) window, &a) != 0 && a.width == width && a.height == height;
}
} // namespace qtest
