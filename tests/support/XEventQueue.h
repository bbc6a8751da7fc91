#pragma once

// JUCE's own X connection, for test code that talks to the X server beside it.

struct _XDisplay; // Xlib's Display

namespace qtest
{
// The connection JUCE's windows use; nullptr without a desktop.
_XDisplay* juceDisplay();

// JUCE reads an X connection only when its socket has data. A request that waits for its reply (a focus or
// pointer query, a sync) moves the events that arrived before the reply into Xlib's queue, where they wait
// unseen until unrelated traffic comes. Hands every X connection registered with the message loop (JUCE's
// own, and a hosted plug-in's) to its handler, which takes what is queued.
void dispatchQueuedWindowEvents();

// Everything the X server sent JUCE's connection before now (what other clients did so far included) read and
// handed to JUCE's handlers at once, as a dispatch pass would: no message is run.
void dispatchWindowEventsSentSoFar();
} // namespace qtest
