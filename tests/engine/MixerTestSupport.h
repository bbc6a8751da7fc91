#pragma once

#include "engine/EngineTestSupport.h"

namespace qtest
{
// A constant-valued live chunk from a peer.
inline LoopChunk liveChunk (uint32_t sender, uint64_t start, uint32_t frames, float value, uint32_t rate = 48000, uint32_t channels = 2)
{
    LoopChunk c;
    c.senderId = sender;
    c.sampleRate = rate;
    c.channels = channels;
    c.numFrames = frames;
    c.startSample = start;
    c.samples.assign ((size_t) frames * channels, value);
    return c;
}
} // namespace qtest
