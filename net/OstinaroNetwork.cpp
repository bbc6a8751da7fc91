// The processor's network glue: session control, sent and received chunks and peers.
#include "engine/OstinaroProcessor.h"

//==================================================================================================
void OstinaroProcessor::ensureSenderId()
{
    if (senderId.load() != 0)
        return;
    juce::Random random;
    uint32_t id = 0;
    while (id == 0)
        id = (uint32_t) random.nextInt64();
    uint32_t expected = 0;
    if (senderId.compare_exchange_strong (expected, id))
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
                stopAll();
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

void OstinaroProcessor::stopAll()
{
    takeRequested.store (false);
    stopRequested.store (true);
}
