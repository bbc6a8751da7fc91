#pragma once

// How the audio block hands a composed LED buffer to the host's MIDI output, and the size every LED buffer is
// given before it is composed into. Free of JUCE on purpose: the ThreadSanitizer stress test runs the same
// hand-over with a plain buffer type.
//
// The hand-over exchanges storage instead of copying event by event: the host's (empty) buffer takes the ready
// buffer's storage and leaves its own in the triple buffer. The producer sizes every buffer to
// ledComposeBytes before composing into it (on the message thread), so whatever storage reaches the host was
// sized, and the host's buffer never grows on the audio thread because of it.

#include "midi/LedTripleBuffer.h"

// Room of one composed LED buffer: an all-off (1,536 events of 9 bytes) with hard-offs, meters and the demo.
constexpr int ledComposeBytes = 32 * 1024;

// Consumer: out must be empty. Exchanges out with the ready buffer (exchange (a, b) swaps their storage);
// false when nothing was ready.
template <typename Buffer, typename Exchange>
bool handOverReadyLedBuffer (LedTripleBuffer<Buffer>& buffers, Buffer& out, Exchange&& exchange)
{
    const int index = buffers.take();
    if (index == LedTripleBuffer<Buffer>::none)
        return false;
    exchange (out, buffers.buffer (index));
    buffers.release();
    return true;
}
