// Speed of the chunk path: Opus coding of a bar (as multiples of real time), packet writing and
// reading, and the Base64 wrapping of a large packet.
#include "net/ChunkPacket.h"
#include "net/OpusCodec.h"

#include <juce_core/juce_core.h>

#include <benchmark/benchmark.h>

#include <cmath>

namespace
{
// Measures each stage a loop chunk passes through on its way to and from the network, one stage
// per benchmark. The inputs are synthetic chunks from fixed seeds, prepared before the timed loop,
// so a decode or unpack benchmark does not pay for the encoding or packing that made its input.
// Codec and conversion results are given as multiples of real time, packet and Base64 results as
// bytes per second. Each loop hands its result to DoNotOptimize so the compiler cannot drop the
// work.
constexpr double barSeconds = 4.0; // one 4/4 bar at 60 BPM
constexpr uint32_t barFrames = (uint32_t) (barSeconds * 48000);

// Samples are interleaved, left then right: at 48 kHz a bar is 192,000 frames and 384,000 floats,
// at 44.1 kHz 176,400 frames and 352,800 floats.
LoopChunk stereoBar (uint32_t sampleRate = 48000)
{
    const auto frames = (uint32_t) (barSeconds * sampleRate);
    LoopChunk c;
    c.senderId = 7;
    c.sampleRate = sampleRate;
    c.channels = 2;
    c.numFrames = frames;
    c.samples.resize ((size_t) frames * 2);
    juce::Random random (42);
    for (uint32_t i = 0; i < frames; ++i)
    {
        // A chord with a little noise, closer to real music than a pure tone.
        const double t = (double) i / sampleRate;
        // The three amplitudes add up to 0.45 and the noise adds at most 0.005, so the signal
        // cannot reach full scale.
        const float v = (float) (0.2 * std::sin (2 * M_PI * 220 * t) + 0.15 * std::sin (2 * M_PI * 277.2 * t)
                                 + 0.1 * std::sin (2 * M_PI * 329.6 * t));
        // Each channel draws its own noise, so left and right differ slightly and the bar is not
        // plain mono in two channels.
        c.samples[(size_t) i * 2] = v + 0.01f * (random.nextFloat() - 0.5f);
        c.samples[(size_t) i * 2 + 1] = v - 0.01f * (random.nextFloat() - 0.5f);
    }
    return c;
}

void setRealTimeCounter (benchmark::State& state)
{
    // kIsRate divides the value by the measured time: 100 bars of 4 s coded in 2 s give 200. Call
    // it after the loop, when iterations() holds the full count.
    state.counters["x_realtime"] = benchmark::Counter (barSeconds * (double) state.iterations(), benchmark::Counter::kIsRate);
}

void BM_OpusEncodeBar (benchmark::State& state)
{
    OpusCodec codec;
    const LoopChunk bar = stereoBar();
    LoopChunk out;
    for (auto _ : state)
    {
        if (! codec.encodeOpusChunk (bar, out, false))
            state.SkipWithError ("encode failed");
        benchmark::DoNotOptimize (out.opusBytes.data());
    }
    setRealTimeCounter (state);
    // Packs the chunk left by the last iteration, outside the timing, to report the size of one
    // coded bar.
    state.counters["packet_bytes"] = (double) ChunkPacket::pack (out).size();
}
BENCHMARK (BM_OpusEncodeBar)->Unit (benchmark::kMillisecond);

void BM_OpusDecodeBar (benchmark::State& state)
{
    OpusCodec codec;
    LoopChunk encoded;
    codec.encodeOpusChunk (stereoBar(), encoded, false);
    LoopChunk work;
    for (auto _ : state)
    {
        // Decoding changes the chunk in place, so each pass starts from a new copy of the encoded
        // one; that copy is part of the measured time.
        work = encoded;
        if (! codec.decodeOpusChunk (work, false))
            state.SkipWithError ("decode failed");
        benchmark::DoNotOptimize (work.samples.data());
    }
    setRealTimeCounter (state);
}
BENCHMARK (BM_OpusDecodeBar)->Unit (benchmark::kMillisecond);

void BM_ConvertBarTo48k (benchmark::State& state)
{
    // The bar is made at 44.1 kHz so that the conversion has a real change of rate to do.
    const LoopChunk bar = stereoBar (44100);
    LoopChunk out;
    for (auto _ : state)
    {
        prepareChunkForOpus48k (bar, out);
        benchmark::DoNotOptimize (out.samples.data());
    }
    setRealTimeCounter (state);
}
BENCHMARK (BM_ConvertBarTo48k)->Unit (benchmark::kMillisecond);

// Gives the same bar either as raw samples, 1,536,000 bytes of floats, or coded with Opus, so the
// packet benchmarks can compare a large payload with a small one.
LoopChunk chunkOfCodec (bool opus)
{
    if (! opus)
        return stereoBar();
    OpusCodec codec;
    LoopChunk encoded;
    codec.encodeOpusChunk (stereoBar(), encoded, false);
    return encoded;
}

void BM_Pack (benchmark::State& state)
{
    const LoopChunk chunk = chunkOfCodec (state.range (0) != 0);
    size_t bytes = 0;
    for (auto _ : state)
    {
        auto packet = ChunkPacket::pack (chunk);
        bytes = packet.size();
        benchmark::DoNotOptimize (packet.data());
    }
    // The chunk never changes, so the last packet's size stands for every iteration.
    state.SetBytesProcessed ((int64_t) (bytes * (size_t) state.iterations()));
    state.SetLabel (state.range (0) != 0 ? "opus bar" : "pcm bar");
}
BENCHMARK (BM_Pack)->Arg (0)->Arg (1)->Unit (benchmark::kMicrosecond);

void BM_Unpack (benchmark::State& state)
{
    const auto packet = ChunkPacket::pack (chunkOfCodec (state.range (0) != 0));
    LoopChunk out;
    for (auto _ : state)
    {
        if (! ChunkPacket::unpack (packet, out))
            state.SkipWithError ("unpack failed");
        benchmark::DoNotOptimize (out.samples.data());
    }
    state.SetBytesProcessed ((int64_t) (packet.size() * (size_t) state.iterations()));
    state.SetLabel (state.range (0) != 0 ? "opus bar" : "pcm bar");
}
BENCHMARK (BM_Unpack)->Arg (0)->Arg (1)->Unit (benchmark::kMicrosecond);

std::vector<uint8_t> twoMegabytePacket()
{
    LoopChunk c;
    c.sampleRate = 48000;
    c.channels = 2;
    // A stereo frame of floats takes 8 bytes, so this gives 262,136 frames, or 2,097,088 bytes of
    // samples, leaving 64 bytes below 2 MiB for the rest of the packet.
    c.numFrames = (2 * 1024 * 1024 - 64) / 8;
    c.samples.resize ((size_t) c.numFrames * 2);
    juce::Random random (7);
    for (auto& s : c.samples)
        s = random.nextFloat() - 0.5f;
    return ChunkPacket::pack (c);
}

void BM_Base64Encode2MB (benchmark::State& state)
{
    const auto packet = twoMegabytePacket();
    for (auto _ : state)
    {
        auto text = juce::Base64::toBase64 (packet.data(), packet.size());
        benchmark::DoNotOptimize (text.getCharPointer().getAddress());
    }
    // Counts the binary bytes, not the text, which is a third longer; decoding counts the same
    // way, so the two speeds compare directly.
    state.SetBytesProcessed ((int64_t) (packet.size() * (size_t) state.iterations()));
}
BENCHMARK (BM_Base64Encode2MB)->Unit (benchmark::kMillisecond);

void BM_Base64Decode2MB (benchmark::State& state)
{
    const auto packet = twoMegabytePacket();
    const auto text = juce::Base64::toBase64 (packet.data(), packet.size());
    for (auto _ : state)
    {
        // A new stream each pass starts empty, and sizing it to the packet up front avoids
        // repeated growth while decoding.
        juce::MemoryOutputStream decoded (packet.size());
        if (! juce::Base64::convertFromBase64 (decoded, text))
            state.SkipWithError ("decode failed");
        benchmark::DoNotOptimize (decoded.getData());
    }
    state.SetBytesProcessed ((int64_t) (packet.size() * (size_t) state.iterations()));
}
BENCHMARK (BM_Base64Decode2MB)->Unit (benchmark::kMillisecond);
} // namespace

BENCHMARK_MAIN();
