// The live monitor stream: the live-send bus cut into short frames for the other players, and the
// players' live frames played back through small ordered jitter queues.
#include "engine/OstinaroProcessor.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace
{
using Proc = OstinaroProcessor;
} // namespace

//==================================================================================================
// Per-sender volumes

float Proc::getRemoteSenderVolume (uint32_t sender) const
{
    // The lookup and the copy of the value both happen under the mutex, because an insertion from
    // setRemoteSenderVolume can rearrange the map. A sender without an entry plays at 1.0, and
    // asking for it does not create one.
    const std::lock_guard<std::mutex> lock (live.remoteSenderVolumeMutex);
    const auto it = live.remoteSenderVolumes.find (sender);
    return it != live.remoteSenderVolumes.end() ? it->second : 1.0f;
}

// Stores the volume held between 0 and 2, so a request for 3.5 is kept as 2. The mix does not read
// this map: the value reaches it through the copy that copySenderVolumesForBlock makes.
void Proc::setRemoteSenderVolume (uint32_t sender, float volume)
{
    const std::lock_guard<std::mutex> lock (live.remoteSenderVolumeMutex);
    live.remoteSenderVolumes[sender] = juce::jlimit (0.0f, 2.0f, volume);
}

// Gives the audio thread a flat copy of the volume map that it can read through a whole block
// without a lock.
void Proc::copySenderVolumesForBlock()
{
    // The editor holds the mutex only for a map update; if it is busy right now the block plays with the
    // previous block's volumes rather than waiting.
    std::unique_lock<std::mutex> lock (live.remoteSenderVolumeMutex, std::try_to_lock);
    if (! lock.owns_lock())
        return;
    int n = 0;
    for (const auto& [id, volume] : live.remoteSenderVolumes)
    {
        // Senders beyond the fixed capacity are left out of the copy, which keeps the two arrays
        // in bounds.
        if (n >= SenderVolumeCopy::capacity)
            break;
        live.blockSenderVolumes.ids[(size_t) n] = id;
        live.blockSenderVolumes.volumes[(size_t) n] = volume;
        ++n;
    }
    // The count alone decides which entries are valid. An empty map sets it to 0, so leftover ids
    // from an earlier block no longer count.
    live.blockSenderVolumes.count = n;
}

//==================================================================================================
// Life cycle

void Proc::prepareLiveMonitor (double newSampleRate)
{
    // The worker reads the rings and frame buffers that are rebuilt below, so it must be stopped
    // first. For the same reason the send and mix methods must not run while this method does.
    stopLiveWorker();

    const double rate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    // Longest frame that can be sent, 0.32 seconds: at 48000 Hz that is 15360 frames, unless
    // maxLiveChunkFrames is lower.
    live.liveFrameCapacity = (int) juce::jlimit<int64_t> (1, (int64_t) maxLiveChunkFrames, std::llround (0.32 * rate));
    live.liveFrameBuffer.assign ((size_t) live.liveFrameCapacity * 2, 0.0f);
    // Clearing empties the buffer but keeps its stereo capacity, so that processLiveMonitorSend
    // can later size it on the audio thread without allocating.
    live.liveFrameBuffer.clear();
    live.liveFillCount = 0;
    // Zero matches no real frame length, so the first active send block takes the format-change
    // branch and sizes the buffer, which is empty until then.
    live.liveFrameLength = 0;
    live.liveFrameChannels = 0;
    live.liveStreamPosition = 0;
    live.liveSendActive = false;
    live.liveSendActiveFlag.store (false);

    for (auto& f : live.liveOutFrames)
    {
        // Room for the longest stereo frame, so the send side can copy into a ring slot without
        // allocating.
        f.samples.assign ((size_t) live.liveFrameCapacity * 2, 0.0f);
        f.frames = 0;
        f.channels = 0;
    }
    live.liveOutFifo.reset();
    for (auto& c : live.liveSpentChunks)
        c = LoopChunk {};
    live.liveSpentFifo.reset();
    live.liveIncoming = LoopChunk {};
    live.liveIncoming.samples.shrink_to_fit();

    // Receive slots are sized once for the local rate. acceptLiveChunk compares the converted
    // length with this limit before it writes to a slot.
    live.liveSlotCapacityFrames = (int) juce::jlimit<int64_t> (1, (int64_t) maxLiveChunkFrames, (int64_t) std::ceil (liveSlotSeconds * rate));
    for (auto& stream : live.liveStreams)
    {
        resetLiveStream (stream);
        stream.active = false;
        stream.senderId = 0;
        stream.sampleRate = 0;
        stream.channels = 0;
        stream.frames = 0;
        for (auto& slot : stream.slots)
        {
            slot.samples.assign ((size_t) live.liveSlotCapacityFrames * 2, 0.0f);
            slot.frames = 0;
            slot.channels = 0;
        }
    }
    live.liveStreamCount.store (0);
    live.liveResetRequested.store (false);
    live.blockSenderVolumes.count = 0;

    // The flag must be set before the thread starts, or the loop could find it false and end at
    // once.
    live.liveWorkerRunning.store (true);
    live.liveWorker = std::thread ([this] { liveWorkerLoop(); });
}

// Stops the worker and flushes the rings but keeps the buffers. prepareLiveMonitor has to run
// again before frames are passed on.
void Proc::releaseLiveMonitor()
{
    stopLiveWorker();
}

void Proc::stopLiveWorker()
{
    // The flag is cleared before the wake-up. The other way round, the worker could wake, still
    // see the flag set and go back to sleep, and the join would not return.
    live.liveWorkerRunning.store (false);
    live.liveWorkerWake.release();
    // No thread exists before the first prepare or after an earlier stop, so this method can be
    // called repeatedly.
    if (live.liveWorker.joinable())
        live.liveWorker.join();
    // With the worker gone, this thread empties the rings itself, so frames finished just before
    // the stop are still handed to the network engine.
    drainLiveWorkerRings();
}

void Proc::liveWorkerLoop()
{
    juce::Thread::setCurrentThreadName ("Quillmere live send");
    while (live.liveWorkerRunning.load())
    {
        // Draining comes before waiting, and one pass empties both rings. A wake-up whose work was
        // already done by an earlier pass merely finds them empty.
        drainLiveWorkerRings();
        live.liveWorkerWake.acquire();
    }
}

void Proc::drainLiveWorkerRings()
{
    // Finished frames become chunks here, off the audio thread, where making their memory is allowed.
    for (;;)
    {
        int s1 = 0, n1 = 0, s2 = 0, n2 = 0;
        // One item is requested, so at most one of the two blocks is non-empty, and its start is
        // the index to read. The same pattern is used for the other ring accesses below.
        live.liveOutFifo.prepareToRead (1, s1, n1, s2, n2);
        if (n1 + n2 == 0)
            break;
        const auto& f = live.liveOutFrames[(size_t) (n1 > 0 ? s1 : s2)];
        LoopChunk chunk;
        chunk.senderId = 0;
        chunk.loopId = 0;
        chunk.part = 0;
        chunk.partCount = 2;
        chunk.slot = 0;
        chunk.sampleRate = f.sampleRate;
        chunk.channels = (uint32_t) f.channels;
        chunk.numFrames = (uint32_t) f.frames;
        chunk.startSample = f.start;
        chunk.codec = (uint32_t) LoopChunkCodec::Pcm;
        chunk.opusFrameMs = 0;
        // The samples are copied out before finishedRead, which returns the slot to the audio
        // thread. After that call f may be overwritten and must not be read.
        chunk.samples.assign (f.samples.begin(), f.samples.begin() + (ptrdiff_t) f.frames * f.channels);
        live.liveOutFifo.finishedRead (1);
        ensureSenderId();
        chunk.senderId = senderId.load();
        netEngine.submitLocalLiveChunk (std::move (chunk));
    }

    // Received chunks the audio thread has finished with are freed here.
    for (;;)
    {
        int s1 = 0, n1 = 0, s2 = 0, n2 = 0;
        live.liveSpentFifo.prepareToRead (1, s1, n1, s2, n2);
        if (n1 + n2 == 0)
            break;
        // Assigning an empty chunk releases the old sample memory on this thread. It has to happen
        // before finishedRead lets the audio thread reuse the entry.
        live.liveSpentChunks[(size_t) (n1 > 0 ? s1 : s2)] = LoopChunk {};
        live.liveSpentFifo.finishedRead (1);
    }
}

//==================================================================================================
// Send

bool Proc::isLiveSendOnStopActive() const noexcept
{
    // Looks at the switches alone: monitoring enabled and at least one strip set to send live.
    // Unlike computeLiveSendActive, it ignores whether sending has already begun.
    if (! liveMonitorEnabled.load())
        return false;
    const int count = getMixerStripCount();
    for (int i = 0; i < count; ++i)
        if (mixerStrips[(size_t) i].sendLive.load())
            return true;
    return false;
}

// Decides for the block whether sending is active, carrying the answer over from the previous
// call.
bool Proc::computeLiveSendActive (bool stripsFedLive) noexcept
{
    bool active = false;
    if (liveMonitorEnabled.load (std::memory_order_relaxed))
    {
        bool anyLive = false;
        const int count = getMixerStripCount();
        for (int i = 0; i < count; ++i)
            anyLive = anyLive || mixerStrips[(size_t) i].sendLive.load (std::memory_order_relaxed);
        // Sending begins when strips are fed live and then holds while some strip still has its
        // switch on. With stripsFedLive false and one switch on, the result is true if the
        // previous call gave true, and false otherwise.
        active = stripsFedLive || (anyLive && live.liveSendActive);
    }
    live.liveSendActive = active;
    live.liveSendActiveFlag.store (active, std::memory_order_relaxed);
    return active;
}

// Gathers host blocks of any size into frames of fixed length and queues each full one for the
// worker. The audio thread neither allocates nor waits for the worker here.
void Proc::processLiveMonitorSend (const float* left, const float* right, int numSamples, int numChannels, bool active)
{
    const double rate = sampleRate.load (std::memory_order_relaxed);
    // An inactive or unusable block discards the partly filled frame and returns the position to
    // 0, so the next active block begins a new count.
    if (numChannels < 1 || numSamples < 1 || ! active || left == nullptr || rate <= 0.0 || live.liveFrameCapacity < 1)
    {
        live.liveFillCount = 0;
        live.liveStreamPosition = 0;
        return;
    }

    const int ms = snapLiveMonitorChunkMs (liveMonitorChunkMs.load (std::memory_order_relaxed));
    // A setting of 20 ms at 48000 Hz gives 960 frames. The upper limit keeps a frame within the
    // prepared buffers.
    const int frameLength = (int) juce::jlimit<int64_t> (1, live.liveFrameCapacity, std::llround ((double) ms / 1000.0 * rate));
    // Receivers take one or two channels: further host channels are not sent.
    const int channels = juce::jmin (2, numChannels);
    // Samples gathered under the old length or channel count cannot be part of a frame in the new
    // layout, so they are discarded and positions restart at 0.
    if (frameLength != live.liveFrameLength || channels != live.liveFrameChannels)
    {
        live.liveFrameLength = frameLength;
        live.liveFrameChannels = channels;
        live.liveFillCount = 0;
        live.liveStreamPosition = 0;
        live.liveFrameBuffer.assign ((size_t) channels * (size_t) frameLength, 0.0f); // within the prepared capacity
    }

    int i = 0;
    while (i < numSamples)
    {
        // Takes what the block still offers or what the frame still needs, whichever is less. With
        // 960-frame frames and 512-sample blocks, the second block gives 448 to finish the first
        // frame and 64 to begin the next.
        const int n = juce::jmin (numSamples - i, live.liveFrameLength - live.liveFillCount);
        float* dst = live.liveFrameBuffer.data() + (size_t) live.liveFillCount * (size_t) channels;
        for (int k = 0; k < n; ++k)
        {
            const float l = left[i + k];
            dst[(size_t) k * (size_t) channels] = l;
            // Samples are interleaved. If the host reports two channels but passes no right
            // pointer, the left signal fills both.
            if (channels >= 2)
                dst[(size_t) k * (size_t) channels + 1] = right != nullptr ? right[i + k] : l;
        }
        i += n;
        live.liveFillCount += n;

        if (live.liveFillCount >= live.liveFrameLength)
        {
            int s1 = 0, n1 = 0, s2 = 0, n2 = 0;
            live.liveOutFifo.prepareToWrite (1, s1, n1, s2, n2);
            if (n1 + n2 > 0)
            {
                auto& f = live.liveOutFrames[(size_t) (n1 > 0 ? s1 : s2)];
                std::copy (live.liveFrameBuffer.begin(), live.liveFrameBuffer.begin() + (ptrdiff_t) live.liveFrameLength * channels, f.samples.begin());
                f.frames = live.liveFrameLength;
                f.channels = channels;
                f.start = live.liveStreamPosition;
                f.sampleRate = (uint32_t) rate;
                // Publishes the slot to the worker, so all of its fields must be written before
                // this call.
                live.liveOutFifo.finishedWrite (1);
                live.liveWorkerWake.release();
            }
            else
            {
                // The worker has fallen behind: the frame is lost, as a full send queue would lose it.
                live.liveFramesDropped.fetch_add (1, std::memory_order_relaxed);
            }
            // The position advances for a lost frame too. The receiver then sees a gap in the
            // start positions instead of mistaking the next frame for the lost one.
            live.liveStreamPosition += (uint64_t) live.liveFrameLength;
            live.liveFillCount = 0;
        }
    }
}

//==================================================================================================
// Receive

void Proc::resetLiveStream (LiveStream& stream)
{
    // Forgets the queue and the playback state but leaves the active flag, the sender and the slot
    // memory alone. Callers that end a stream clear the flag themselves.
    stream.playing = false;
    stream.hasCurrent = false;
    stream.nextStart = 0;
    stream.readPos = 0;
    stream.current = -1;
    stream.queued = 0;
}

// The whole table is searched for the sender before a free entry is taken. Stopping at the first
// free entry could give a sender a second stream when its own lies further on.
Proc::LiveStream* Proc::findOrCreateLiveStream (uint32_t sender)
{
    LiveStream* freeStream = nullptr;
    for (auto& s : live.liveStreams)
    {
        if (s.active && s.senderId == sender)
            return &s;
        if (! s.active && freeStream == nullptr)
            freeStream = &s;
    }
    if (freeStream == nullptr)
        return nullptr; // the table is full: a further sender is not heard until a stream ends
    resetLiveStream (*freeStream);
    freeStream->active = true;
    freeStream->senderId = sender;
    freeStream->sampleRate = 0;
    freeStream->channels = 0;
    freeStream->frames = 0;
    return freeStream;
}

// Checks a received chunk, converts it to the local rate and places it in its sender's queue,
// ordered by start. False means refused, and the caller counts it as dropped. Samples go into
// slots allocated in advance.
bool Proc::acceptLiveChunk (const LoopChunk& chunk, int localRate)
{
    // Everything in the chunk comes from a peer: sizes are checked in 64 bits before anything is used.
    const uint32_t self = senderId.load (std::memory_order_relaxed);
    // Sender 0 and our own id are refused, so our own stream is not played back to us.
    if (chunk.senderId == 0 || chunk.senderId == self || localRate <= 0)
        return false;
    if (chunk.channels < 1 || chunk.channels > 2)
        return false;
    if (chunk.numFrames < 1 || chunk.numFrames > maxLiveChunkFrames)
        return false;
    if (chunk.sampleRate < 8000 || chunk.sampleRate > 192000)
        return false;
    const uint64_t needed = (uint64_t) chunk.channels * (uint64_t) chunk.numFrames;
    if ((uint64_t) chunk.samples.size() < needed)
        return false;

    const bool convert = (int) chunk.sampleRate != localRate;
    // Length after conversion: 882 frames at 44100 Hz become 960 at 48000 Hz. At least one frame
    // remains, however short the chunk.
    const uint64_t outFrames = convert
                                   ? (uint64_t) juce::jmax<int64_t> (1, std::llround ((double) chunk.numFrames * (double) localRate / (double) chunk.sampleRate))
                                   : (uint64_t) chunk.numFrames;
    if (outFrames > (uint64_t) live.liveSlotCapacityFrames)
        return false;

    uint64_t start = chunk.startSample;
    if (convert)
    {
        const long double scaled = (long double) chunk.startSample * (long double) localRate / (long double) chunk.sampleRate;
        // Written as a negated comparison so that a NaN would be refused too. The limit lies below
        // the largest signed 64-bit value, which keeps the llround result in range.
        if (! (scaled < 9.0e18L))
            return false; // no stream runs that long: a position beyond the clock is not played
        start = (uint64_t) std::llround (scaled);
    }
    // A stream is looked up after the checks above, so a malformed chunk cannot occupy a place in
    // the table.
    auto* stream = findOrCreateLiveStream (chunk.senderId);
    if (stream == nullptr)
        return false;

    // Queued chunks have starts and samples in the previous rate or layout and cannot be ordered
    // with the new one, so they are dropped. A sample rate of 0 marks a stream that has had no
    // chunk yet.
    if ((stream->sampleRate != 0 && stream->sampleRate != localRate) || stream->channels != chunk.channels)
        resetLiveStream (*stream);


    stream->sampleRate = localRate;
    stream->channels = chunk.channels;
    stream->frames = (uint32_t) outFrames;

    // Choose the slot: the queued chunk with the same start is replaced; a full queue drops its oldest,
    // unless the new chunk would itself be the oldest.
    int slot = -1;
    int queuePos = -1;
    for (int q = 0; q < stream->queued; ++q)
        if (stream->slots[(size_t) stream->queue[(size_t) q]].start == start)
        {
            slot = stream->queue[(size_t) q];
            queuePos = q;
        }
    if (slot < 0)
    {
        if (stream->queued >= LiveStream::maxQueued)
        {
            if (start < stream->slots[(size_t) stream->queue[0]].start)
                return true; // taken and at once dropped as the oldest
            // The oldest chunk's slot is reused: its entry leaves the front of the queue, the
            // others move down one place, and the new chunk is inserted by start further below.
            slot = stream->queue[0];
            for (int q = 1; q < stream->queued; ++q)
                stream->queue[(size_t) q - 1] = stream->queue[(size_t) q];
            --stream->queued;
        }
        else
        {
            for (int k = 0; k < (int) stream->slots.size() && slot < 0; ++k)
            {
                // The chunk being played has left the queue but its slot is still being read, so
                // it counts as used. Otherwise new samples could overwrite it in the middle of
                // playback.
                bool used = stream->hasCurrent && stream->current == k;
                for (int q = 0; q < stream->queued && ! used; ++q)
                    used = stream->queue[(size_t) q] == k;
                if (! used)
                    slot = k;
            }
        }
    }
    if (slot < 0)
        return false;

    auto& c = stream->slots[(size_t) slot];
    c.start = start;
    c.channels = chunk.channels;
    c.frames = (uint32_t) outFrames;
    const uint32_t ch = chunk.channels;
    const float* src = chunk.samples.data();
    float* dst = c.samples.data();
    if (! convert)
    {
        std::copy (src, src + needed, dst);
    }
    else
    {
        // Source frames per output frame, used for linear interpolation. From 44100 to 48000 Hz it
        // is 0.91875, so output frame 1 lies 0.91875 of the way from source frame 0 to 1.
        const double step = (double) chunk.sampleRate / (double) localRate;
        const int64_t last = (int64_t) chunk.numFrames - 1;
        for (uint64_t i = 0; i < outFrames; ++i)
        {
            const double p = (double) i * step;
            const int64_t i0 = juce::jlimit<int64_t> (0, last, (int64_t) std::floor (p));
            // At the end of the chunk both indices stop at the last frame, so its value is held
            // and nothing is read past the source. In the 882-frame example, output frame 959
            // falls at 881.08 and uses frame 881 twice.
            const int64_t i1 = juce::jmin (i0 + 1, last);
            const float t = (float) (p - (double) i0);
            for (uint32_t k = 0; k < ch; ++k)
            {
                const float a = src[(size_t) i0 * ch + k];
                const float b = src[(size_t) i1 * ch + k];
                dst[(size_t) i * ch + k] = a + (b - a) * t;
            }
        }
    }

    // A replaced chunk keeps its place, since its start is unchanged. A new one is inserted in
    // order: with 960 and 2880 queued, 1920 moves 2880 up and takes the place between them.
    if (queuePos < 0)
    {
        int pos = stream->queued;
        while (pos > 0 && stream->slots[(size_t) stream->queue[(size_t) pos - 1]].start > start)
        {
            stream->queue[(size_t) pos] = stream->queue[(size_t) pos - 1];
            --pos;
        }
        stream->queue[(size_t) pos] = slot;
        ++stream->queued;
    }
    return true;
}

void Proc::processIncomingLiveChunks (bool enabled)
{
    // The exchange reads and clears the request in one step, so a request made just afterwards is
    // kept for the next block. This runs even when monitoring is off.
    if (live.liveResetRequested.exchange (false))
    {
        for (auto& s : live.liveStreams)
        {
            resetLiveStream (s);
            s.active = false;
        }
        live.liveFillCount = 0;
    }
    if (! enabled)
        return;

    const double rate = sampleRate.load (std::memory_order_relaxed);
    const int localRate = (int) std::llround (rate);
    // The limit bounds how much copying and converting one audio block can take on when many
    // chunks are waiting.
    for (int popped = 0; popped < maxLiveChunksPerBlock; ++popped)
    {
        // Every popped chunk's memory goes back to the worker to be freed, so a chunk is popped only
        // while the hand-back ring has room; the rest wait in the network engine's bounded queue.
        int s1 = 0, n1 = 0, s2 = 0, n2 = 0;
        live.liveSpentFifo.prepareToWrite (1, s1, n1, s2, n2);
        if (n1 + n2 == 0)
            break;
        if (! netEngine.tryPopRemoteLiveChunk (live.liveIncoming))
            break;
        // Accepted samples have been copied into a slot by the time this returns, so the chunk can
        // be handed back whether it was accepted or refused.
        if (! acceptLiveChunk (live.liveIncoming, localRate))
            live.liveChunksDropped.fetch_add (1, std::memory_order_relaxed);
        live.liveSpentChunks[(size_t) (n1 > 0 ? s1 : s2)] = std::move (live.liveIncoming);
        live.liveSpentFifo.finishedWrite (1);
        live.liveWorkerWake.release();
        live.liveIncoming = LoopChunk {}; // the moved-from chunk holds no memory: nothing is freed here
    }

    int n = 0;
    for (const auto& s : live.liveStreams)
        n += s.active ? 1 : 0;
    live.liveStreamCount.store (n, std::memory_order_relaxed);
}

// Adds the queued audio of each playing stream to the output. It shares the stream table with
// processIncomingLiveChunks without a lock, so the two must not run at the same time.
void Proc::mixLiveMonitorOutput (float* left, float* right, int numSamples, int numChannels,
                                 const SenderVolumeCopy& volumes, bool enabled)
{
    // When there is nothing to play into or monitoring is off, all streams end. Old audio is
    // therefore not heard on return, and senders have to fill their queues again.
    if (numChannels < 1 || numSamples < 1 || ! enabled || left == nullptr)
    {
        for (auto& s : live.liveStreams)
        {
            resetLiveStream (s);
            s.active = false;
        }
        live.liveStreamCount.store (0, std::memory_order_relaxed);
        return;
    }

    for (auto& stream : live.liveStreams)
    {
        if (! stream.active)
            continue;
        if (stream.channels == 0)
        {
            resetLiveStream (stream);
            stream.active = false;
            continue;
        }
        const float volume = volumes.get (stream.senderId);

        if (! stream.playing)
        {
            // Playback waits for two chunks, so one is in reserve while the first plays and a
            // slightly late arrival does not interrupt the sound.
            if (stream.queued < 2)
                continue;
            stream.playing = true;
            stream.nextStart = stream.slots[(size_t) stream.queue[0]].start;
            stream.hasCurrent = false;
            stream.readPos = 0;
        }

        int j = 0;
        while (j < numSamples)
        {
            if (! stream.hasCurrent)
            {
                // The queue ran dry, so this stream adds nothing to the rest of the block. The
                // check after the loop then ends it, and the sender's next chunk opens a new
                // stream that again waits for two.
                if (stream.queued == 0)
                {
                    stream.playing = false;
                    break;
                }
                // Prefers the chunk that continues exactly where the last one ended and otherwise
                // takes the front of the queue. If 1920 is due but lost and 2880 is at the front,
                // 2880 plays at once, with no silence in place of the gap.
                int pick = 0;
                for (int q = 0; q < stream.queued; ++q)
                    if (stream.slots[(size_t) stream.queue[(size_t) q]].start == stream.nextStart)
                        pick = q;
                stream.current = stream.queue[(size_t) pick];
                for (int q = pick + 1; q < stream.queued; ++q)
                    stream.queue[(size_t) q - 1] = stream.queue[(size_t) q];
                --stream.queued;
                stream.hasCurrent = true;
                stream.readPos = 0;
            }

            auto& c = stream.slots[(size_t) stream.current];
            if (c.frames == 0 || c.channels == 0)
            {
                stream.hasCurrent = false;
                stream.current = -1;
                stream.readPos = 0;
                continue;
            }
            // Stops at the end of the block or of the chunk, whichever comes first. With 192
            // frames left in a chunk and a 512-sample block, the loop plays 192 and takes the
            // other 320 from the next chunk.
            const int n = (int) juce::jmin<uint64_t> ((uint64_t) (numSamples - j), (uint64_t) c.frames - stream.readPos);
            const uint32_t ch = c.channels;
            const float* src = c.samples.data() + (size_t) stream.readPos * ch;
            for (int k = 0; k < n; ++k)
            {
                const float l = src[(size_t) k * ch] * volume;
                const float r = (ch >= 2 ? src[(size_t) k * ch + 1] : src[(size_t) k * ch]) * volume;
                // The tanh keeps the sum between -1 and 1 however many streams are added. It acts
                // on what is already in the buffer, so the existing signal is shaped as well, once
                // for each stream.
                left[j + k] = std::tanh (left[j + k] + l);
                if (right != nullptr)
                    right[j + k] = std::tanh (right[j + k] + r);
            }
            stream.readPos += (uint64_t) n;
            j += n;
            if (stream.readPos >= c.frames)
            {
                // Where the following chunk should begin: a chunk starting at 960 with 960 frames
                // makes 1920 the next one sought.
                stream.nextStart = c.start + c.frames;
                stream.hasCurrent = false;
                stream.current = -1;
                stream.readPos = 0;
            }
        }

        // Ends a stream that ran dry and frees its table entry for another sender. One whose last
        // chunk finished exactly at the block end is still marked as playing and stays until the
        // next block.
        if (! stream.hasCurrent && stream.queued == 0 && ! stream.playing)
        {
            resetLiveStream (stream);
            stream.active = false;
        }
    }

    // Counted again because streams may have ended during the mix, after processIncomingLiveChunks
    // stored its number.
    int n = 0;
    for (const auto& s : live.liveStreams)
        n += s.active ? 1 : 0;
    live.liveStreamCount.store (n, std::memory_order_relaxed);
}
