// Compiled on its own (no unity batch): it includes Xlib's headers, through JUCE's.
#include "support/XEventQueue.h"

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include <juce_events/native/juce_linux_EventLoopInternal.h>

#include <cstddef>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>

namespace qtest
{
namespace
{
// Only an X connection's handler is called unasked: it reads without blocking. Other handlers (the message
// queue's own socket) would wait for data.
bool isXConnection (int fd)
{
    sockaddr_un address {};
    socklen_t size = sizeof (address);
    if (getpeername (fd, reinterpret_cast<sockaddr*> (&address), &size) != 0 || address.sun_family != AF_UNIX
        || size <= offsetof (sockaddr_un, sun_path))
        return false;
    const std::string_view path (address.sun_path, size - offsetof (sockaddr_un, sun_path));
    return path.find ("/.X11-unix/X") != std::string_view::npos;
}
} // namespace

_XDisplay* juceDisplay()
{
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    return windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
}

void dispatchQueuedWindowEvents()
{
    for (const int fd : juce::LinuxEventLoopInternal::getRegisteredFds())
        if (isXConnection (fd))
            juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd (fd);
}

void dispatchWindowEventsSentSoFar()
{
    if (auto* d = juceDisplay())
        XSync (d, False);
    dispatchQueuedWindowEvents();
}
} // namespace qtest
