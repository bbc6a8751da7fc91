/*
 * Converts PCM chunks to 48 kHz, codes them into Opus packets and decodes received ones in place.
 * A chunk passes through prepareChunkForOpus48k first, because encodeOpusChunk refuses any other
 * rate. Coder state is kept from chunk to chunk in a loop and a live kind, each behind its own
 * mutex, so coding one does not wait for the other. A token names the state the loop encoder is
 * in: a coding made ahead starts from snapshotLoopEncoder, and adoptLoopState takes it over only
 * while the encoder is still in that state.
 */
#include "net/OpusCodec.h"

#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace
{
// Every encoder, fresh or coding a loop part ahead, gets the same settings.
void configureEncoder (OpusEncoder* encoder, uint32_t bitrate) noexcept
{
    opus_encoder_ctl (encoder, OPUS_SET_BITRATE ((opus_int32) bitrate));
    opus_encoder_ctl (encoder, OPUS_SET_COMPLEXITY (OpusCodec::complexity));
}

// Both factors are widened before multiplying, so a huge claim cannot wrap: 4294967295 x 2 would
// come out as 4294967294 in 32 bits. Surplus samples are accepted.
bool holdsFrames (const LoopChunk& c) noexcept
{
    // The interpolation and the encoder index samples by numFrames x channels; a chunk that claims
    // more frames than it holds would make them read past its samples.
    return (uint64_t) c.samples.size() >= (uint64_t) c.numFrames * (uint64_t) c.channels;
}
} // namespace

namespace Resample48k
{
uint32_t framesAt48k (uint32_t frames, uint32_t sampleRate) noexcept
{
    if (sampleRate == 0)
        return 0;
    if (sampleRate == OpusCodec::sampleRate)
        return frames;
    // For example, 100 frames at 44100 Hz give 108.84, so 109.
    const double scaled = std::round ((double) frames * (48000.0 / (double) sampleRate));
    // Casting a double beyond the 32-bit range is undefined, so this test has to come before the
    // cast.
    if (scaled > (double) std::numeric_limits<uint32_t>::max())
        return 0;
    const auto n = (uint32_t) scaled;
    // One frame at 192000 Hz scales to 0.25 and rounds to 0; it is kept as one frame. An input of
    // 0 frames gives 1 as well, which is why prepareChunkForOpus48k rules out empty chunks
    // beforehand.
    return n == 0 ? 1 : n;
}

namespace
{
// The input frame at or before output frame i, held to the input, and the weight of the next one.
uint32_t lowerFrame (uint32_t i, uint32_t inFrames, uint32_t sampleRate, double& position) noexcept
{
    // Computed from i rather than accumulated, so a frame can be made on its own and rounding
    // errors do not add up. At 44100 Hz, output frame 100 lies at 91.875: input frame 91 and a
    // weight of 0.875 for frame 92.
    position = (double) i * (double) sampleRate / 48000.0;
    const double f = std::floor (position);
    // inFrames must be at least 1, or this wraps to the largest value.
    const uint32_t lastFrame = inFrames - 1;
    return f <= 0.0 ? 0u : (f >= (double) lastFrame ? lastFrame : (uint32_t) f);
}
} // namespace

uint32_t inputFramesFor (uint32_t i, uint32_t inFrames, uint32_t sampleRate) noexcept
{
    if (inFrames == 0)
        return 0;
    if (sampleRate == OpusCodec::sampleRate)
        return std::min (i + 1, inFrames);
    double position = 0.0;
    const uint32_t i0 = lowerFrame (i, inFrames, sampleRate, position);
    // The following frame is read even when its weight is 0. Output frame 100 at 44100 Hz reads
    // frames 91 and 92, so 93 frames must be final; at the end of the input the result is
    // inFrames.
    return std::min (i0 + 1, inFrames - 1) + 1;
}

void frame (const float* in, uint32_t inFrames, uint32_t channels, uint32_t sampleRate, uint32_t i, float* out) noexcept
{
    if (sampleRate == OpusCodec::sampleRate)
    {
        // Nothing holds i to the input on this path, so i must be below inFrames.
        std::copy (in + (size_t) i * channels, in + (size_t) (i + 1) * channels, out);
        return;
    }
    double position = 0.0;
    const uint32_t i0 = lowerFrame (i, inFrames, sampleRate, position);
    const uint32_t i1 = std::min (i0 + 1, inFrames - 1);
    // On the last input frame i0 and i1 coincide, so b - a is 0 and its value is held whatever the
    // weight.
    const float t = (float) (position - (double) i0);
    for (size_t c = 0; c < channels; ++c)
    {
        const float a = in[(size_t) i0 * channels + c];
        const float b = in[(size_t) i1 * channels + c];
        out[c] = (b - a) * t + a;
    }
}

uint64_t startSampleAt48k (uint64_t startSample, uint32_t sampleRate) noexcept
{
    if (sampleRate == OpusCodec::sampleRate || sampleRate == 0)
        return startSample;
    // 441000 at 44100 Hz becomes 480000. The limit below is tested with >= because it may itself
    // round up to 2^64 as a long double, and casting that value would be undefined.
    const long double start = std::round ((long double) startSample * 48000.0L / (long double) sampleRate);
    return start >= (long double) std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                                         : (uint64_t) start;
}
} // namespace Resample48k

bool prepareChunkForOpus48k (const LoopChunk& in, LoopChunk& out)
{
    if ((in.channels != 1 && in.channels != 2) || in.numFrames == 0 || in.samples.empty() || ! holdsFrames (in))
        return false;

    // The full copy carries the identity fields over; the conversion then replaces only what
    // depends on the rate.
    out = in;
    if (in.sampleRate == OpusCodec::sampleRate)
        return true;
    if (in.sampleRate == 0)
        return false;

    const uint32_t n = Resample48k::framesAt48k (in.numFrames, in.sampleRate);
    if (n == 0)
        return false;

    const size_t channels = in.channels;
    // Built in a vector of its own because in and out may be the same chunk, and each output frame
    // still reads the input.
    std::vector<float> converted ((size_t) n * channels);
    for (uint32_t i = 0; i < n; ++i)
        Resample48k::frame (in.samples.data(), in.numFrames, in.channels, in.sampleRate, i, converted.data() + (size_t) i * channels);

    // Has to precede the new rate: when in is out, the next line overwrites the rate this
    // conversion needs.
    out.startSample = Resample48k::startSampleAt48k (in.startSample, in.sampleRate);
    out.sampleRate = OpusCodec::sampleRate;
    out.numFrames = n;
    out.samples = std::move (converted);
    return true;
}

OpusCodec::~OpusCodec()
{
    // The slots and states hold plain pointers, so destroying the maps alone would leak the
    // coders.
    resetOpusState();
}

uint32_t OpusCodec::frameSizeForMs (uint32_t ms) noexcept
{
    switch (ms)
    {
        case 5: case 10: case 20: case 40: case 60: case 80: case 100: case 120:
            // 48 samples per millisecond: 20 ms gives 960 and 120 ms gives 5760.
            return ms * (sampleRate / 1000);
        default:
            return 0;
    }
}

void OpusCodec::destroyEncoder (OpusEncodeSlot& slot) noexcept
{
    if (slot.encoder != nullptr)
        opus_encoder_destroy (slot.encoder);
    slot.encoder = nullptr;
    // The bitrate stays in the slot for the next encoder made there.
    slot.sampleRate = slot.channels = slot.frameSize = 0;
}

void OpusCodec::destroyDecoder (OpusDecodeState& state) noexcept
{
    if (state.decoder != nullptr)
        opus_decoder_destroy (state.decoder);
    state.decoder = nullptr;
    // lastUse stays: on a format change decodeOpusChunk has already stamped the entry before
    // calling this.
    state.sampleRate = state.channels = state.frameSize = 0;
}

void OpusCodec::clearKind (Kind& k) noexcept
{
    destroyEncoder (k.encoder);
    // This resets only the locked token; resetOpusState also has to reset its atomic copy. The
    // caller holds the kind's mutex.
    k.encoderToken = 0;
    for (auto& entry : k.decoders)
        destroyDecoder (entry.second);
    k.decoders.clear();
}

// Each packet continues from the state the previous one left, so chunks of a kind must be encoded
// in stream order. A chunk of 0 frames succeeds with no packets; a failure in the packet loop
// leaves out partly filled.
bool OpusCodec::encodeOpusChunk (const LoopChunk& in, LoopChunk& out, bool live)
{
    if ((in.channels != 1 && in.channels != 2) || in.sampleRate != sampleRate || ! holdsFrames (in))
        return false;

    Kind& k = kind (live);
    const std::lock_guard<std::mutex> lock (k.mutex);
    // Whatever happens below, the loop encoder leaves the state a part coded ahead may have started from.
    if (! live)
        setLoopToken (newToken());

    OpusEncodeSlot& slot = k.encoder;
    // An encoder is bound to its channel count, so going from mono to stereo starts a new one
    // without the old history.
    if (slot.encoder == nullptr || slot.sampleRate != in.sampleRate || slot.channels != in.channels
        || slot.frameSize != frameSize)
    {
        destroyEncoder (slot);
        int error = 0;
        OpusEncoder* created = opus_encoder_create ((opus_int32) sampleRate, (int) in.channels, OPUS_APPLICATION_AUDIO, &error);
        if (created == nullptr || error != OPUS_OK)
        {
            if (created != nullptr)
                opus_encoder_destroy (created);
            return false;
        }
        configureEncoder (created, slot.bitrate);
        slot.encoder = created;
        slot.sampleRate = sampleRate;
        slot.channels = in.channels;
        slot.frameSize = frameSize;
    }

    const size_t channels = in.channels;
    const uint32_t numFrames = in.numFrames;
    // Rounded up: 2000 frames need (2000 + 959) / 960 = 3 packets, the last with 80 real frames.
    const size_t packets = ((size_t) numFrames + frameSize - 1) / frameSize;

    if (&out != &in)
    {
        out.room = in.room;
        out.senderId = in.senderId;
        out.loopId = in.loopId;
        out.part = in.part;
        out.partCount = in.partCount;
        out.slot = in.slot;
        out.sampleRate = in.sampleRate;
        out.channels = in.channels;
        out.numFrames = in.numFrames;
        out.startSample = in.startSample;
    }
    out.codec = (uint32_t) LoopChunkCodec::Opus;
    out.opusFrameMs = frameMs;
    out.opusPacketSizes.clear();
    out.opusBytes.clear();
    out.opusPacketSizes.reserve (packets);
    // At 96000 bit/s a 20 ms packet averages about 96000 x 0.02 / 8 = 240 bytes, so this usually
    // avoids regrowth; longer packets just make the vector grow.
    out.opusBytes.reserve (packets * 256);

    unsigned char packet[maxPacketBytes];
    std::vector<float> padded;
    for (uint32_t start = 0; start < numFrames; start += frameSize)
    {
        const float* source = in.samples.data() + (size_t) start * channels;
        const uint32_t remaining = numFrames - start;
        if (remaining < frameSize)
        {
            padded.assign ((size_t) frameSize * channels, 0.0f);
            std::copy (source, source + (size_t) remaining * channels, padded.begin());
            source = padded.data();
        }
        const opus_int32 written = opus_encode_float (slot.encoder, source, (int) frameSize, packet, maxPacketBytes);
        if (written < 1)
            return false;
        // Fits 16 bits, since a packet has at most maxPacketBytes, 4000.
        out.opusPacketSizes.push_back ((uint16_t) written);
        out.opusBytes.insert (out.opusBytes.end(), packet, packet + written);
    }

    // Only after the last packet, because source points into these samples when out is in.
    out.samples.clear();
    return true;
}

bool OpusCodec::decodeOpusChunk (LoopChunk& chunk, bool live)
{
    if (! chunk.isOpus())
        return true;

    const uint32_t size = frameSizeForMs (chunk.opusFrameMs);
    if (chunk.sampleRate != sampleRate || (chunk.channels != 1 && chunk.channels != 2)
        || chunk.opusPacketSizes.empty() || size == 0)
        return false;

    // Bound the work a peer can ask for by the audio the chunk claims to hold (at most 128 s): no more
    // packets than those frames need, every packet at least one byte, all inside the data.
    if (chunk.numFrames > maxChunkFrames)
        return false;
    // A claim of 0 frames means the length is not stated, so the full 128 s bound applies.
    const uint64_t claimedFrames = chunk.numFrames != 0 ? chunk.numFrames : maxChunkFrames;
    // 48000 claimed frames in 20 ms packets allow (48000 + 959) / 960 = 50 packets.
    const uint64_t packetLimit = (claimedFrames + size - 1) / size;
    if ((uint64_t) chunk.opusPacketSizes.size() > packetLimit)
        return false;
    uint64_t totalBytes = 0;
    for (const uint16_t length : chunk.opusPacketSizes)
    {
        if (length == 0)
            return false;
        totalBytes += length;
    }
    if (totalBytes > (uint64_t) chunk.opusBytes.size())
        return false;

    // The checks above touch no shared state, so a chunk they refuse neither creates a decoder nor
    // evicts another sender's.
    Kind& k = kind (live);
    const std::lock_guard<std::mutex> lock (k.mutex);

    auto found = k.decoders.find (chunk.senderId);
    if (found == k.decoders.end())
    {
        if (k.decoders.size() >= maxDecodersPerKind)
        {
            auto oldest = std::min_element (k.decoders.begin(), k.decoders.end(),
                                            [] (const auto& a, const auto& b) { return a.second.lastUse < b.second.lastUse; });
            destroyDecoder (oldest->second);
            k.decoders.erase (oldest);
        }
        found = k.decoders.emplace (chunk.senderId, OpusDecodeState {}).first;
    }
    OpusDecodeState& state = found->second;
    // Counted under the mutex, so each use gets its own stamp and the smallest one marks the
    // sender unused for longest.
    state.lastUse = ++k.useCounter;

    if (state.decoder == nullptr || state.sampleRate != chunk.sampleRate || state.channels != chunk.channels
        || state.frameSize != size)
    {
        destroyDecoder (state);
        int error = 0;
        OpusDecoder* created = opus_decoder_create ((opus_int32) sampleRate, (int) chunk.channels, &error);
        if (created == nullptr || error != OPUS_OK)
        {
            if (created != nullptr)
                opus_decoder_destroy (created);
            return false;
        }
        state.decoder = created;
        state.sampleRate = chunk.sampleRate;
        state.channels = chunk.channels;
        state.frameSize = size;
    }

    const size_t channels = chunk.channels;
    // Full room for each packet, 96000 values for 50 stereo packets of 20 ms. The vector keeps its
    // size during the loop, which writes through data().
    chunk.samples.assign ((size_t) size * channels * chunk.opusPacketSizes.size(), 0.0f);

    size_t offset = 0;
    size_t decodedFrames = 0;
    for (const uint16_t length : chunk.opusPacketSizes)
    {
        if (offset + length > chunk.opusBytes.size())
            return false;
        // size is the room for this packet: libopus returns an error for a longer one instead of
        // writing past it. A shorter one is accepted, and the next follows right behind it.
        const int frames = opus_decode_float (state.decoder, chunk.opusBytes.data() + offset, (opus_int32) length,
                                              chunk.samples.data() + decodedFrames * channels, (int) size, 0);
        if (frames <= 0)
            return false;
        decodedFrames += (size_t) frames;
        offset += length;
    }

    // Cuts the encoder's padding: 2000 claimed frames arrive as 3 packets, decode to 2880 and
    // shrink back to 2000.
    if (chunk.numFrames != 0 && chunk.numFrames < decodedFrames)
    {
        chunk.samples.resize ((size_t) chunk.numFrames * channels);
    }
    else
    {
        // A claim of 0, or one above what the packets held, gives way to the decoded count so that
        // it matches the samples.
        chunk.numFrames = (uint32_t) decodedFrames;
        chunk.samples.resize (decodedFrames * channels);
    }
    return true;
}

void OpusCodec::resetOpusState()
{
    // Taken together, which std::scoped_lock does without deadlock, so both kinds are emptied in
    // one step.
    std::scoped_lock lock (loopKind.mutex, liveKind.mutex);
    clearKind (loopKind);
    clearKind (liveKind);
    // loopTokenOffered is kept, so codings started from already offered tokens stay refused after
    // a reset.
    loopTokenNow.store (0);
}

//==================================================================================================
size_t OpusCodec::encoderStateBytes() noexcept
{
    return (size_t) opus_encoder_get_size (2);
}

bool OpusCodec::initFreshEncoder (unsigned char* state) noexcept
{
    auto* encoder = reinterpret_cast<OpusEncoder*> (state);
    // The encoder lives in the caller's bytes, which must be aligned for it; nothing is allocated,
    // so nothing needs destroying.
    if (opus_encoder_init (encoder, (opus_int32) sampleRate, 2, OPUS_APPLICATION_AUDIO) != OPUS_OK)
        return false;
    configureEncoder (encoder, OpusEncodeSlot {}.bitrate);
    return true;
}

int OpusCodec::encodeFrame (unsigned char* state, const float* frame, unsigned char* packet) noexcept
{
    // Advances the encoder in `state`, so frames must come in order. `frame` holds 960 x 2
    // interleaved values and `packet` has room for maxPacketBytes.
    return opus_encode_float (reinterpret_cast<OpusEncoder*> (state), frame, (int) frameSize, packet, maxPacketBytes);
}

uint64_t OpusCodec::newToken() noexcept
{
    // Shared by the codecs of the whole process; it starts at 1 because 0 stands for a fresh
    // encoder.
    static std::atomic<uint64_t> next { 1 };
    return next.fetch_add (1);
}

void OpusCodec::setLoopToken (uint64_t token) noexcept
{
    loopKind.encoderToken = token;
    loopTokenNow.store (token);
}

void OpusCodec::snapshotLoopEncoder (LoopEncoderSnapshot& out) const
{
    const std::lock_guard<std::mutex> lock (loopKind.mutex);
    const auto& slot = loopKind.encoder;
    out.token = loopKind.encoderToken;
    // An encoder for anything but stereo parts is replaced by a fresh one at the next part.
    if (slot.encoder == nullptr || slot.channels != 2 || slot.sampleRate != sampleRate || slot.frameSize != frameSize)
    {
        out.bytes.clear();
        return;
    }
    // Copied under the lock, since coding a loop chunk changes these bytes and the token together.
    const auto* bytes = reinterpret_cast<const unsigned char*> (slot.encoder);
    out.bytes.assign (bytes, bytes + encoderStateBytes());
}

bool OpusCodec::mayAdoptFrom (uint64_t token) const noexcept
{
    // The offer first: adoptLoopState stores the state before the offer, so a part seen offered is seen
    // adopted too when it was.
    const uint64_t offered = loopTokenOffered.load();
    // Tokens grow. With 7 as the newest offered, a coding from 9 may still be adopted once the
    // part ending in 9 is; one from 6 only if the encoder is in state 6 now.
    return token == loopTokenNow.load() || token > offered;
}

void OpusCodec::noteOffered (uint64_t token) noexcept
{
    uint64_t seen = loopTokenOffered.load();
    // Only ever raises the value: a failed exchange reloads `seen`, and a larger token stored by
    // another thread ends the loop.
    while (seen < token && ! loopTokenOffered.compare_exchange_weak (seen, token)) {}
}

bool OpusCodec::adoptLoopState (uint64_t from, uint64_t token, const std::vector<unsigned char>& state)
{
    // The part is offered and its state adopted (or not) in one step: a coding that starts in between would
    // find neither the state the part leaves adoptable nor the encoder's snapshot lasting.
    const std::lock_guard<std::mutex> lock (loopKind.mutex);
    const bool adopted = adoptLocked (from, state);
    if (adopted)
        setLoopToken (token);
    // Noted after a refusal too: the encoder did not reach that state, so mayAdoptFrom stops
    // approving codings built on it.
    noteOffered (token);
    return adopted;
}

bool OpusCodec::adoptLocked (uint64_t from, const std::vector<unsigned char>& state)
{
    if (state.size() != encoderStateBytes())
        return false;
    // A loop chunk encoded in the meantime has changed the token, and with it the history the
    // coding was based on.
    if (loopKind.encoderToken != from)
        return false;
    OpusEncodeSlot& slot = loopKind.encoder;
    if (slot.encoder != nullptr && (slot.channels != 2 || slot.sampleRate != sampleRate || slot.frameSize != frameSize))
    {
        // The coding started from a fresh encoder, as the next part's coding here would.
        if (from != 0)
            return false;
        destroyEncoder (slot);
    }
    if (slot.encoder == nullptr)
    {
        // A token other than 0 without an encoder is left when encodeOpusChunk could not create
        // one; there is no state to continue.
        if (from != 0)
            return false;
        int error = 0;
        OpusEncoder* created = opus_encoder_create ((opus_int32) sampleRate, 2, OPUS_APPLICATION_AUDIO, &error);
        if (created == nullptr || error != OPUS_OK)
        {
            if (created != nullptr)
                opus_encoder_destroy (created);
            return false;
        }
        slot.encoder = created;
        slot.sampleRate = sampleRate;
        slot.channels = 2;
        slot.frameSize = frameSize;
    }
    // Overwrites the settings along with the history, so the encoder created above needs no
    // configuring.
    std::memcpy (reinterpret_cast<unsigned char*> (slot.encoder), state.data(), state.size());
    return true;
}

void OpusCodec::dropSender (uint32_t senderId)
{
    // The mutexes are taken one after the other, never both. A chunk decoded later for this sender
    // makes a new decoder.
    for (Kind* k : { &loopKind, &liveKind })
    {
        const std::lock_guard<std::mutex> lock (k->mutex);
        const auto found = k->decoders.find (senderId);
        if (found == k->decoders.end())
            continue;
        destroyDecoder (found->second);
        k->decoders.erase (found);
    }
}

size_t OpusCodec::getDecoderCount (bool live) const
{
    const Kind& k = kind (live);
    const std::lock_guard<std::mutex> lock (k.mutex);
    return k.decoders.size();
}

bool OpusCodec::hasDecoder (uint32_t senderId, bool live) const
{
    const Kind& k = kind (live);
    const std::lock_guard<std::mutex> lock (k.mutex);
    const auto found = k.decoders.find (senderId);
    // An entry can be present without a decoder after its creation failed.
    return found != k.decoders.end() && found->second.decoder != nullptr;
}

int OpusCodec::getEncoderLookahead (bool live) const
{
    const Kind& k = kind (live);
    const std::lock_guard<std::mutex> lock (k.mutex);
    if (k.encoder.encoder == nullptr)
        return -1;
    opus_int32 lookahead = -1;
    if (opus_encoder_ctl (k.encoder.encoder, OPUS_GET_LOOKAHEAD (&lookahead)) != OPUS_OK)
        return -1;
    return (int) lookahead;
}
