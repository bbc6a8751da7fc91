#include "net/LocalChunkSender.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <pthread.h>

namespace
{
constexpr uint64_t brokenBit = 1ull << 31;

// The envelope's points for a part of `frames` frames: at most 48, point p covering the frames
// [p x frames / points, (p + 1) x frames / points).
int64_t envelopePoints (int64_t frames) noexcept
{
    return std::max<int64_t> (1, std::min<int64_t> (frames, 48));
}

// Raises the envelope's points by the frames [from, to) of an interleaved stereo part.
void addPeaks (std::vector<float>& peaks, const float* pcm, int64_t frames, int64_t from, int64_t to)
{
    if (from >= to)
        return;
    const int64_t points = envelopePoints (frames);
    // The first point whose range holds `from`.
    int64_t p = ((from + 1) * points + frames - 1) / frames - 1;
    while (from < to)
    {
        const int64_t end = std::min (to, (p + 1) * frames / points);
        float peak = peaks[(size_t) p];
        for (int64_t i = from * 2; i < end * 2; ++i)
            peak = std::max (peak, std::abs (pcm[i]));
        peaks[(size_t) p] = peak;
        from = end;
        ++p;
    }
}

std::vector<float> finalPeaks (std::vector<float>& peaks)
{
    for (auto& v : peaks)
        v = std::min (v, 1.0f);
    return std::move (peaks);
}

bool sameSide (const LoopStore::View& a, const LoopStore::View& b) noexcept
{
    return a.left == b.left && a.right == b.right && a.generation == b.generation && a.length == b.length;
}
} // namespace

void LocalChunkSender::start (Handler h, Encoder e)
{
    stop();
    handler = std::move (h);
    encoder = std::move (e);
    following = {};
    coder.reset();
    chainKnown = false;
    running.store (true);
    thread = std::thread ([this] { run(); });
}

void LocalChunkSender::stop()
{
    if (! thread.joinable())
        return;
    running.store (false);
    wake.release();
    thread.join();
    handleWaiting();
}

bool LocalChunkSender::push (const Record& r) noexcept
{
    const uint64_t n = handedOver.load (std::memory_order_relaxed);
    if (n - handled.load (std::memory_order_acquire) >= capacity)
        return false;
    ring[n % capacity] = r;
    handedOver.store (n + 1, std::memory_order_release);
    wake.release();
    return true;
}

void LocalChunkSender::beginPhase (const Phase& phase) noexcept
{
    ++phaseToken;
    phaseSyncOffset = phase.syncOffset;
    phaseBroken = false;
    wokenAt = 0;
    // Wake the sender once per 20 ms frame recorded.
    wakeStep = (int) std::max<uint32_t> (1, phase.sampleRate / 50);
    Record r;
    r.kind = Record::Kind::Phase;
    r.token = phaseToken;
    r.phase = phase;
    push (r);
    progress.store ((uint64_t) phaseToken << 32, std::memory_order_release);
}

void LocalChunkSender::publishProgress (int written, int syncOffset) noexcept
{
    // Another offset moves where the samples land: the parts are then copied whole at their hand-over.
    if (syncOffset != phaseSyncOffset)
        phaseBroken = true;
    progress.store ((uint64_t) phaseToken << 32 | (phaseBroken ? brokenBit : 0) | (uint64_t) (uint32_t) std::max (0, written),
                    std::memory_order_release);
    if (written - wokenAt >= wakeStep || written < wokenAt)
    {
        wokenAt = written;
        wake.release();
    }
}

bool LocalChunkSender::handOver (const HandOff& part) noexcept
{
    Record r;
    r.kind = Record::Kind::Part;
    r.token = phaseToken;
    r.part = part;
    r.part.phase = phaseToken;
    if (! push (r))
    {
        drops.fetch_add (1, std::memory_order_relaxed);
        return false;
    }
    partsHandedOver.fetch_add (1, std::memory_order_release);
    return true;
}

bool LocalChunkSender::dropPhase() noexcept
{
    Record r;
    r.kind = Record::Kind::Forget;
    r.token = phaseToken + 1;
    if (! push (r))
        return false;
    ++phaseToken;
    progress.store ((uint64_t) phaseToken << 32 | brokenBit, std::memory_order_release);
    return true;
}

bool LocalChunkSender::forgetPhase (int timeoutMs)
{
    return dropPhase() && waitUntilIdle (timeoutMs);
}

void LocalChunkSender::run()
{
    pthread_setname_np (pthread_self(), "Chunk send");
    while (running.load())
    {
        wake.acquire();
        handleWaiting();
    }
}

void LocalChunkSender::handleWaiting()
{
    for (;;)
    {
        const uint64_t n = handled.load (std::memory_order_relaxed);
        if (n == handedOver.load (std::memory_order_acquire))
            break;
        const Record& r = ring[n % capacity];
        switch (r.kind)
        {
            case Record::Kind::Phase:
                follow (r.token, r.phase);
                break;
            case Record::Kind::Forget:
                following = {};
                coder.reset();
                break;
            case Record::Kind::Part:
                // What was recorded before the part's end may not have been copied yet.
                followProgress();
                finish (r.part);
                break;
        }
        {
            const std::lock_guard<std::mutex> lock (idleMutex);
            handled.store (n + 1, std::memory_order_release);
        }
        idleChanged.notify_all();
    }
    followProgress();
}

bool LocalChunkSender::waitUntilIdle (int timeoutMs)
{
    std::unique_lock<std::mutex> lock (idleMutex);
    return idleChanged.wait_for (lock, std::chrono::milliseconds (timeoutMs), [this] { return isIdle() || ! thread.joinable(); })
           && isIdle();
}

//==================================================================================================
int LocalChunkSender::partLength (int index) const noexcept
{
    const auto& ph = following.phase;
    const int64_t start = (int64_t) index * ph.chunkSize;
    return (int) (std::min<int64_t> (ph.length, start + ph.chunkSize) - start);
}

void LocalChunkSender::follow (uint32_t token, const Phase& phase)
{
    following = {};
    coder.reset();
    if (phase.loop.left == nullptr || phase.length <= 0 || phase.chunkSize <= 0 || phase.chunkCount <= 0
        || phase.loop.length != (size_t) phase.length || (int64_t) phase.chunkSize * phase.chunkCount < phase.length)
        return; // not followed: its parts are copied whole at their hand-over
    following.active = true;
    following.token = token;
    following.phase = phase;
    following.parts.resize ((size_t) phase.chunkCount);
}

void LocalChunkSender::followProgress()
{
    if (! following.active)
        return;
    const uint64_t p = progress.load (std::memory_order_acquire);
    if ((uint32_t) (p >> 32) != following.token)
        return; // a newer phase waits in the ring
    if ((p & brokenBit) != 0)
    {
        following.active = false;
        return;
    }

    // The w-th sample lands at loop position w - syncOffset: positions [0, length - syncOffset) are written
    // once, in order, and copied as they come; the loop's end waits for the part's hand-over.
    const auto& ph = following.phase;
    const int written = (int) (uint32_t) (p & 0x7fffffffu);
    const int once = ph.syncOffset < ph.length ? ph.length - std::max (0, ph.syncOffset) : 0;
    const int swept = std::clamp (written - std::max (0, ph.syncOffset), 0, once);
    while (following.active && following.swept < swept)
    {
        const int k = std::min (ph.chunkCount - 1, following.swept / ph.chunkSize);
        const int start = k * ph.chunkSize;
        if (following.parts[(size_t) k].done)
        {
            following.swept = start + partLength (k); // copied whole at its hand-over
            continue;
        }
        const int to = std::min (swept, start + partLength (k));
        if (! copyInto (k, following.swept - start, to - start))
            return;
        following.swept = to;
    }

    // The first part not yet handed over is the next the loop encoder codes.
    for (size_t k = 0; k < following.parts.size(); ++k)
    {
        if (following.parts[k].done)
            continue;
        if (following.parts[k].copied > 0)
            codeAhead ((int) k);
        break;
    }
}

bool LocalChunkSender::copyInto (int index, int from, int to)
{
    auto& w = following.parts[(size_t) index];
    const int length = partLength (index);
    if (w.done || from != w.copied || to > length)
    {
        following.active = false;
        return false;
    }
    if (to <= from)
        return true;
    if (w.pcm.empty())
    {
        w.pcm.assign ((size_t) length * 2, 0.0f);
        w.peaks.assign ((size_t) envelopePoints (length), 0.0f);
    }
    const int64_t start = (int64_t) index * following.phase.chunkSize + from;
    if (! LoopStore::copyInterleaved (following.phase.loop, start, (size_t) (to - from), w.pcm.data() + (size_t) from * 2))
    {
        // The side was cleared for reuse: nothing of this phase can be copied any more.
        following.active = false;
        return false;
    }
    addPeaks (w.peaks, w.pcm.data(), length, from, to);
    w.copied = to;
    return true;
}

void LocalChunkSender::codeAhead (int index)
{
    if (! encoder.snapshot || ! encoder.mayAdoptFrom)
        return;
    auto& w = following.parts[(size_t) index];
    if (following.coding != index)
    {
        coder.reset();
        following.coding = index;
    }
    // The loop encoder went another way (a part not coded here, a failed send, a reset): start again from
    // where it is now.
    if (coder.isActive() && ! encoder.mayAdoptFrom (coder.fromToken()))
        coder.reset();
    if (! coder.isActive())
    {
        if (! chainKnown || ! encoder.mayAdoptFrom (chain.token))
        {
            chainKnown = encoder.snapshot (chain);
            if (! chainKnown)
                return;
        }
        if (! coder.begin ((uint32_t) partLength (index), following.phase.sampleRate, chain))
            return;
    }
    coder.advance (w.pcm.data(), (uint32_t) w.copied);
}

void LocalChunkSender::finish (const HandOff& part)
{
    Prepared out;
    const auto& ph = following.phase;
    const int k = (int) part.index;
    const bool followed = following.active && part.phase == following.token && part.readOffset == 0
                          && (int) part.count == ph.chunkCount && k >= 0 && k < ph.chunkCount && part.offset == k * ph.chunkSize
                          && part.length == partLength (k) && sameSide (part.loop, ph.loop)
                          && ! following.parts[(size_t) k].done;
    if (! followed)
    {
        prepareWhole (part, out);
        if (handler)
            handler (part, out);
        return;
    }

    auto& w = following.parts[(size_t) k];
    if (! copyInto (k, w.copied, part.length))
    {
        out.refused = true;
        if (handler)
            handler (part, out);
        return;
    }
    codeAhead (k);
    if (following.coding == k && coder.isActive())
        out.precoded = coder.finish (w.pcm.data());
    if (out.precoded != nullptr)
    {
        chain.token = out.precoded->token;
        chain.bytes = out.precoded->encoderState;
    }
    else
    {
        // The transport codes this part itself: the next one starts from whatever that leaves.
        chainKnown = false;
    }
    following.coding = -1;
    coder.reset();
    out.samples = std::move (w.pcm);
    out.envelope = finalPeaks (w.peaks);
    w.done = true;
    if (handler)
        handler (part, out);
}

// The part copied whole, as it stands now: for parts of a phase not followed.
void LocalChunkSender::prepareWhole (const HandOff& part, Prepared& out)
{
    chainKnown = false;
    if (part.length <= 0)
    {
        out.refused = true;
        return;
    }
    out.samples.resize ((size_t) part.length * 2);
    if (! LoopStore::copyInterleaved (part.loop, (int64_t) part.readOffset + part.offset, (size_t) part.length, out.samples.data()))
    {
        out.refused = true;
        out.samples.clear();
        return;
    }
    out.envelope.assign ((size_t) envelopePoints (part.length), 0.0f);
    addPeaks (out.envelope, out.samples.data(), part.length, 0, part.length);
    out.envelope = finalPeaks (out.envelope);
}
