// Writes a seed corpus for net_packet_fuzz: valid packets of every readable version and both codecs.
#include "net/ChunkPacket.h"
#include "net/OpusCodec.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace
{
// Fills one interleaved buffer from a single running index, so the channels share one wave: in
// stereo, left and right of a frame are 0.13 radians apart. sine (2, 96) yields 192 floats, none
// beyond 0.4 in magnitude.
LoopChunk sine (uint32_t channels, uint32_t frames)
{
    LoopChunk c;
    c.senderId = 1234;
    c.loopId = 3;
    c.part = 2;
    c.partCount = 4;
    c.slot = 6;
    c.sampleRate = 48000;
    c.channels = channels;
    c.numFrames = frames;
    c.startSample = 96000;
    for (uint32_t i = 0; i < frames * channels; ++i)
        c.samples.push_back (0.4f * (float) std::sin (0.13 * i));
    return c;
}

// Overwrites bytes 4 to 7, lowest byte first, so version 3 becomes 03 00 00 00. Nothing else is
// converted, and the packet must already hold at least 8 bytes.
void setVersion (std::vector<uint8_t>& p, uint32_t version)
{
    for (int i = 0; i < 4; ++i)
        p[4 + (size_t) i] = (uint8_t) (version >> (8 * i));
}

bool write (const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes)
{
    const std::string path = dir + "/" + name;
    FILE* f = std::fopen (path.c_str(), "wb");
    if (f == nullptr)
        return false;
    const bool ok = std::fwrite (bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Buffered data may only reach the disk on close, so its result counts too. Calling fclose
    // first closes the file even after a short write.
    return std::fclose (f) == 0 && ok;
}
} // namespace

int main (int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf (stderr, "usage: %s <corpus folder>\n", argv[0]);
        return 2;
    }
    const std::string dir = argv[1];
    OpusCodec codec;
    // A failed write clears this but the remaining seeds are still attempted; the exit code
    // reports it at the end.
    bool ok = true;

    const LoopChunk pcm = sine (2, 96);
    ok &= write (dir, "pcm_v5", ChunkPacket::pack (pcm));
    for (uint32_t version : { 3u, 4u })
    {
        auto p = ChunkPacket::pack (pcm);
        setVersion (p, version);
        ok &= write (dir, "pcm_v" + std::to_string (version), p);
    }

    // Version 2: the 40-byte header, then floats.
    auto v5 = ChunkPacket::pack (pcm);
    // Keeps bytes 0-31 and 40-47, giving 32 + 8 = 40, and drops 32-39 and 48-63; samples start at
    // 64.
    std::vector<uint8_t> v2 (v5.begin(), v5.begin() + 32);
    v2.insert (v2.end(), v5.begin() + 40, v5.begin() + 48); // start sample
    v2.insert (v2.end(), v5.begin() + 64, v5.end());
    setVersion (v2, 2);
    ok &= write (dir, "pcm_v2", v2);

    struct OpusSeed
    {
        const char* name;
        uint32_t channels, frames;
        bool live;
    };
    // At 48 kHz these last about 41.7, 20 and 10 ms; 2000 is not a whole number of 960-frame
    // blocks.
    for (const auto& s : { OpusSeed { "opus_stereo", 2, 2000, false }, OpusSeed { "opus_mono", 1, 960, false },
                           OpusSeed { "opus_live", 2, 480, true } })
    {
        LoopChunk encoded;
        if (! codec.encodeOpusChunk (sine (s.channels, s.frames), encoded, s.live))
            return 1;
        // Must precede both pack calls so that the v3 copy carries the odd part as well.
        if (s.live)
            encoded.part = 1; // the fuzz target picks the live kind by an odd part
        ok &= write (dir, s.name, ChunkPacket::pack (encoded));
        auto v3 = ChunkPacket::pack (encoded);
        setVersion (v3, 3);
        ok &= write (dir, std::string (s.name) + "_v3", v3);
    }
    return ok ? 0 : 1;
}
