#include "engine/OstinaroProcessor.h"

#include "editor/OstinaroEditor.h"
#include "engine/StandaloneHost.h"
#include "midi/MidiDeviceRouting.h"
#include "engine/TraceLog.h"
#include "midi/MidiControlState.h"
#include "net/StudioBridgePublisher.h"
#include "net/Transport_SocketIO.h"


namespace
{
std::mutex& commandLineOverrideMutex()
{
    static std::mutex m;
    return m;
}

std::optional<juce::String>& commandLineOverride()
{
    static std::optional<juce::String> value;
    return value;
}

juce::String readCommandLine()
{
    {
        const std::lock_guard<std::mutex> lock (commandLineOverrideMutex());
        if (commandLineOverride().has_value())
            return *commandLineOverride();
    }
    // Inside a plug-in host there is no application object and the command line is empty.
    if (juce::JUCEApplicationBase::isStandaloneApp())
        return juce::JUCEApplicationBase::getCommandLineParameters();
    return {};
}
} // namespace

//==================================================================================================
OstinaroProcessor::StartupSwitches OstinaroProcessor::parseStartupSwitches (const juce::StringArray& tokens)
{
    StartupSwitches s;
    for (const auto& t : tokens)
    {
        if (t == "--safe" || t == "--no-plugins" || t == "--safe-start")
            s.safeStart = true;
        if (t == "--no-leds" || t == "--skip-leds")
            s.skipLeds = true;
        if (t == "--no-identity" || t == "--skip-identity")
            s.skipIdentity = true;
    }
    return s;
}

void OstinaroProcessor::setCommandLineForTesting (std::optional<juce::String> commandLine)
{
    const std::lock_guard<std::mutex> lock (commandLineOverrideMutex());
    commandLineOverride() = std::move (commandLine);
}

//==================================================================================================
OstinaroProcessor::OstinaroProcessor()
    : juce::AudioProcessor (BusesProperties()
                                .withInput ("Input", juce::AudioChannelSet::stereo(), true)
                                .withOutput ("Output", juce::AudioChannelSet::stereo(), true))
{
    processorLogFile = TraceLog::getLogFile ("quillmere_processor.log");
    logStep (" processor ctor begin");

    switches = parseStartupSwitches (juce::StringArray::fromTokens (readCommandLine(), true));
    hostRacks.rackLoadingDisabled = switches.safeStart;

    logStep (" ctor step: netEngine transport");
    netEngine.setIncomingControlObserver ([this] (const ControlChunk& c) { prepareLoopForControl (c); });
    netEngine.setTransport (std::make_unique<Transport_SocketIO>());
    bridgePublisher = std::make_unique<StudioBridgePublisher>();

    logStep (" ctor step: opus");
    netEngine.setUseOpus (true);

    logStep (" ctor step: formats");
    hostRacks.formatManager.addDefaultFormats();

    // The LED demo's pad caches are filled when a show starts.
    logStep (" ctor step: demo grids");

    logStep (" ctor step: split curve");

    logStep (" ctor step: demo text");
    leds.demo.setText (OstinaroDemo::text);

    // Song charts: the built-in chart first, then a chart file next to the working directory or the
    // plug-in, else the embedded copy.
    cyclic.enabled = true;
    cyclic.initFallbackPreset();
    const bool chartsLoaded = cyclic.loadStartupCharts();
    logStep (" ctor step: cyclic presets loaded=" + juce::String (chartsLoaded ? 1 : 0)
             + " count=" + juce::String ((int) cyclic.getPresets().size()));

    cyclic.setSongBars (getRecordBars());

    // The pads have no navigation flash to clear; the step keeps its place in the start-up log.
    logStep (" ctor step: nav flash");

    logStep (" ctor step: mixer init");
    for (int i = 0; i < maxMixerStrips; ++i)
    {
        mixerStripIds[(size_t) i] = i + 1;
        mixerStripNames[(size_t) i] = "Strip " + juce::String (i + 1);
    }

    logStep (" ctor step: mixer ids");
    nextMixerStripId = 4;

    // The controller detection tables start empty with the MIDI control state; the step stays in the log.
    logStep (" ctor step: midi cc");

    logStep (" ctor step: identity");
    if (! switches.skipIdentity)
    {
        loadIdentity();
        logStep (" ctor step: identity done");
    }
    else
    {
        logStep (" ctor step: identity skipped");
    }

    logStep (" ctor step: led cache");
    if (! switches.skipLeds)
    {
        rebuildLedNoteReserveCache();
        ledRefreshRequested = true;
        logStep (" ctor step: led cache done");
    }
    else
    {
        logStep (" ctor step: led cache skipped");
    }

    logStep (" ctor step: drum lib");
    loadDrumLibrary();

    logStep (" ctor step: drum selection");
    applyDrumSelection();

    LocalChunkSender::Encoder loopEncoder;
    loopEncoder.snapshot = [this] (LoopEncoderSnapshot& s) { return netEngine.snapshotLoopEncoder (s); };
    loopEncoder.mayAdoptFrom = [this] (uint64_t token) { return netEngine.mayAdoptLoopEncoderState (token); };
    localChunkSender.start ([this] (const LocalChunkSender::HandOff& part, LocalChunkSender::Prepared& prepared) {
        sendHandedOverChunk (part, prepared);
    }, std::move (loopEncoder));
    logStep (" processor ctor end");
}

OstinaroProcessor::~OstinaroProcessor()
{
    // Pending watchdog messages check this flag, so they never touch a destroyed processor.
    aliveFlag->store (false);
    stopTimer();
    // Before any member goes: no MIDI input thread may reach a router or a queue being destroyed.
    releaseMidiInputRouters();
    stopLiveWorker();
    localChunkSender.stop();
    cancelPendingUpdate();
    // A mapping change not yet flushed by the editor is written by the pending-save flusher.
    if (midiControl->mappingDirty.exchange (false))
        identityDirty = true;
    if (bridgePublisher != nullptr)
        bridgePublisher->release();
    stopDeferredRackLoad();
}

void OstinaroProcessor::logStep (const juce::String& message)
{
    TraceLog::append (processorLogFile, message);
}

juce::AudioProcessorEditor* OstinaroProcessor::createEditor()
{
    return new OstinaroEditor (*this);
}

//==================================================================================================
void OstinaroProcessor::prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock)
{
    sampleRate.store (newSampleRate);
    midiControl->scratch.ensureSize (MidiControlState::scratchReserveBytes);

    watchdogTick.store (watchdogNow());
    watchdogArmed = true;
    watchdogRestartPending.store (false);
    lastWatchdogRestartTick = 0;

    prepareTransport (newSampleRate, maximumExpectedSamplesPerBlock);
    prepareLiveMonitor (newSampleRate);

    if (bridgePublisher != nullptr)
    {
        bridgePublisher->prepare (newSampleRate, getTotalNumOutputChannels());
        bridgePublisher->setEnabled (studioBridgeEnabled.load());
    }

    // One hold for all racks: the audio thread never sees prepared strips beside an unprepared master.
    {
        const std::lock_guard<std::mutex> lock (hostRacks.rackMutex);
        prepareMixerStrips (newSampleRate, maximumExpectedSamplesPerBlock);
        hostRacks.masterRack.prepareToPlay (newSampleRate, maximumExpectedSamplesPerBlock,
                                            getTotalNumOutputChannels(), getTotalNumOutputChannels());
    }

    prepareMonitorEq (newSampleRate);
    prepareDiagnostics (newSampleRate);

    stopTimer();
    leds.samplesPerTick = juce::jmax (1, (int) std::lround (newSampleRate / 30.0));
    leds.demo.resetFrameLength();
    leds.allOffRequested = true;
    audioPrepared.store (true);
    startTimerHz (timerHz);

    beginDeferredRackLoad();

    refreshLedOutputDevice();
    refreshMidiDeviceCallbacks();
}

void OstinaroProcessor::releaseResources()
{
    if (bridgePublisher != nullptr)
        bridgePublisher->release();

    watchdogArmed = false;
    audioPrepared.store (false);

    stopDeferredRackLoad();

    // The players and settings that arrive keep being taken in while the session runs.
    if (! netEngine.isNetThreadRunning())
        stopTimer();
    // A binding learned just before the host stops is written now, not at the editor's next tick.
    flushMidiMappingIfNeeded();

    {
        const std::lock_guard<std::mutex> lock (hostRacks.rackMutex);
        releaseMixerStrips();
        hostRacks.masterRack.releaseResources();
    }
    releaseLiveMonitor();

    {
        const std::lock_guard<std::mutex> lock (leds.outputMutex);
        leds.outputs.clear();
        leds.directLed = false;
    }

    releaseMidiInputRouters();
    midiRouting->clearQueues();
}

//==================================================================================================
void OstinaroProcessor::timerCallback()
{
    processDeferredRackLoadTick();
    flushPendingMixerSave();
    runRemoteHousekeeping();
    reclaimAudioThreadLeftovers();
    // A take began before this player had a sender id: make it here, off the audio thread.
    if (senderIdRequested.exchange (false))
        ensureSenderId();
    // Without audio no block drains the received controls: settings are applied here instead.
    if (! audioPrepared.load())
        processIncomingControls (false);
    rebuildLedBuffer();
    flushLedOutput();
    flushPerfLogs();
    checkAudioWatchdog();
    updateStuckNotesStatus();
}

void OstinaroProcessor::checkAudioWatchdog()
{
    const auto tick = watchdogTick.load();
    if (! watchdogArmed || tick <= 0)
        return;
    // Inside a plug-in host there is no device to reopen: nothing is attempted and nothing counted.
    if (StandaloneHost::get() == nullptr)
        return;
    // A stall counts from the last block or the last restart attempt, whichever came later, so a
    // device that stays silent gets one restart per two seconds, not one per timer tick.
    const auto now = watchdogNow();
    const auto since = juce::jmax (tick, lastWatchdogRestartTick);
    const double elapsedMs = (double) (now - since) * 1000.0 / (double) juce::Time::getHighResolutionTicksPerSecond();
    if (elapsedMs < 2000.0)
        return;
    if (watchdogRestartPending.exchange (true))
        return;
    lastWatchdogRestartTick = now;

    juce::MessageManager::callAsync ([this, alive = aliveFlag] {
        if (! alive->load())
            return;
        if (restartStandaloneAudioDevice())
            watchdogRestartCount.fetch_add (1);
        watchdogRestartPending.store (false);
    });
}

bool OstinaroProcessor::restartStandaloneAudioDevice()
{
    auto* host = StandaloneHost::get();
    if (host == nullptr)
        return false;
    auto& dm = host->getDeviceManager();
    auto setup = dm.getAudioDeviceSetup();
    dm.closeAudioDevice();
    dm.setAudioDeviceSetup (setup, true);
    return true;
}

juce::String OstinaroProcessor::getAudioHealthText() const
{
    if (! audioPrepared.load())
        return "Audio: off";
    const int restarts = watchdogRestartCount.load();
    return restarts == 0 ? juce::String ("Audio: no restart") : "Audio: restarted " + juce::String (restarts);
}

//==================================================================================================
juce::String OstinaroProcessor::getMixerStripName (int strip) const
{
    return mixerStripNames[(size_t) juce::jlimit (0, maxMixerStrips - 1, strip)];
}

int OstinaroProcessor::getMixerStripId (int strip) const
{
    return mixerStripIds[(size_t) juce::jlimit (0, maxMixerStrips - 1, strip)];
}

