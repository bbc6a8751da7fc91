// The processor's network glue: session control, sent and received chunks and peers.
#include "engine/OstinaroProcessor.h"

namespace
{
// Up to 48 peak levels (0..1) over the frames of an interleaved block.
std::vector<float> buildInterleavedPeakEnvelope (const std::vector<float>& samples, uint32_t channels, uint32_t frames)
{
    if (frames == 0 || channels == 0 || samples.empty())
        return {};
    const uint64_t points = std::max<uint64_t> (1, std::min<uint64_t> (frames, 48));
    std::vector<float> env ((size_t) points, 0.0f);
    for (uint64_t p = 0; p < points; ++p)
    {
        const uint64_t start = p * frames / points;
        uint64_t end = (p + 1) * frames / points;
        end = std::min<uint64_t> (std::max (end, start + 1), frames);
        float peak = 0.0f;
        for (uint64_t f = start; f < end; ++f)
            for (uint64_t c = 0; c < channels; ++c)
            {
                const uint64_t i = f * channels + c;
                if (i < samples.size())
                    peak = std::max (peak, std::abs (samples[(size_t) i]));
            }
        env[(size_t) p] = std::min (peak, 1.0f);
    }
    return env;
}
} // namespace

//==================================================================================================
void OstinaroProcessor::ensureSenderId()
{
    if (senderId.load() != 0)
        return;
    // The sender id is derived from the client id, so a player keeps it across runs.
    juce::String id;
    {
        const std::lock_guard<std::mutex> lock (identityMutex);
        if (clientId.isEmpty())
            clientId = createClientId();
        id = clientId;
    }
    uint32_t expected = 0;
    if (senderId.compare_exchange_strong (expected, computeSenderId (id)))
        saveIdentity();
}

void OstinaroProcessor::sendStartControl()
{
    ensureSenderId();
    ControlChunk control;
    control.senderId = senderId.load();
    control.type = (uint8_t) ControlChunkType::Start;
    netEngine.submitLocalControl (std::move (control));
}

void OstinaroProcessor::sendStopControl()
{
    if (localStopFallbackEnabled.load())
        stopAll();
    ensureSenderId();
    ControlChunk control;
    control.senderId = senderId.load();
    control.type = (uint8_t) ControlChunkType::Stop;
    netEngine.submitLocalControl (std::move (control));
}

void OstinaroProcessor::sendSettingsControl()
{
    ensureSenderId();
    ControlChunk control;
    control.senderId = senderId.load();
    control.type = (uint8_t) ControlChunkType::Settings;
    control.bpm = bpm.load();
    control.beatsPerBar = beatsPerBar.load();
    control.recordBars = recordBars.load();
    control.playLoops = playLoops.load();
    control.countInBeats = countInBeats.load();
    control.remoteDuringRecord = repeatRemoteDuringRecord.load();
    control.cyclicChunkBars = cyclic.desiredChunkBars.load();
    control.cyclicEnabled = true;
    control.hasCyclicEnabled = false;
    netEngine.submitLocalControl (std::move (control));
}

void OstinaroProcessor::processIncomingControls()
{
    ControlChunk control;
    while (netEngine.tryPopRemoteControl (control))
    {
        switch ((ControlChunkType) control.type)
        {
            case ControlChunkType::Start:
                takeRequested.store (true);
                break;
            case ControlChunkType::Stop:
                // On the audio thread already: the stop takes effect at once, so a start popped
                // earlier in this block begins nothing.
                applyStopNow();
                break;
            case ControlChunkType::Settings:
                applyingRemoteSettings.store (true);
                setBpm (control.bpm);
                setBeatsPerBar (control.beatsPerBar);
                setRecordBars (control.recordBars);
                setPlayLoops (control.playLoops);
                setCountInBeats (control.countInBeats);
                setRepeatRemoteDuringRecord (control.remoteDuringRecord);
                applyingRemoteSettings.store (false);
                settingsUpdateCounter.fetch_add (1);
                break;
            default:
                break;
        }
    }
}

//==================================================================================================
void OstinaroProcessor::sendChunkFromLoop (int offset, int length, uint32_t index, uint32_t count, int readOffset)
{
    if (length <= 0 || offset < 0 || loopLenSamples <= 0 || (int64_t) offset + length > loopLenSamples)
        return;

    const uint32_t id = senderId.load();
    if (id == 0)
    {
        // A chunk without an identity cannot be filed by the receivers; the id is made on the
        // message thread and the next chunks carry it.
        senderIdRequested.store (true);
        return;
    }

    LoopChunk chunk;
    chunk.senderId = id;
    chunk.loopId = loopId;
    chunk.part = index;
    chunk.partCount = count;
    {
        const int chunkBars = cyclic.chunkBars.load();
        const int64_t b = chunkBars >= 2 ? chunkBars : 1;
        int64_t slot = b * (int64_t) index + cyclic.getSlotOffsetForSender (id);
        const int songBars = cyclic.songBars.load();
        if (songBars > 0)
        {
            slot %= songBars;
            if (slot < 0)
                slot += songBars;
        }
        chunk.slot = (uint16_t) slot;
    }
    chunk.sampleRate = (uint32_t) sampleRate.load();
    chunk.channels = 2;
    chunk.numFrames = (uint32_t) length;
    chunk.startSample = recordStartSample;
    chunk.codec = (uint32_t) LoopChunkCodec::Pcm;
    chunk.opusFrameMs = 0;
    chunk.samples.resize ((size_t) length * 2);
    for (int i = 0; i < length; ++i)
    {
        int64_t q = ((int64_t) readOffset + offset + i) % loopLenSamples;
        if (q < 0)
            q += loopLenSamples;
        chunk.samples[(size_t) i * 2] = loopBufferL[(size_t) q];
        chunk.samples[(size_t) i * 2 + 1] = loopBufferR[(size_t) q];
    }

    auto env = buildInterleavedPeakEnvelope (chunk.samples, 2, (uint32_t) length);
    {
        const std::lock_guard<std::mutex> lock (localChunkPeaksMutex);
        if (localChunkPeaks.size() != count)
            localChunkPeaks.resize (count);
        if (index < count)
            localChunkPeaks[index] = std::move (env);
    }

    if (localChunkObserver)
        localChunkObserver (chunk);
    netEngine.submitLocalChunk (std::move (chunk));
}
