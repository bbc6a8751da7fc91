#pragma once

#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include "engine/ChunkLifecycleRing.h"
#include "engine/DiagnosticsState.h"
#include "engine/MixerTypes.h"
#include "midi/LedState.h"
#include "engine/ChunkSentFlags.h"
#include "engine/LoopStore.h"
#include "engine/UserFiles.h"
#include "net/LocalChunkSender.h"
#include "net/NetEngine.h"
#include "net/RemoteLoops.h"
#include "rack/OstinaroHost.h"
#include "song/SongModeState.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <unordered_map>
#include <unordered_set>
#include <thread>
#include <vector>

class StudioBridgePublisher;
struct MidiControlState;
struct MidiDeviceRouting;

// The plug-in's single engine object: transport, loops, network glue, settings, MIDI state, song model and racks.
class OstinaroProcessor : public juce::AudioProcessor,
                          private juce::AsyncUpdater,
                          private juce::Timer
{
public:
    //==============================================================================================
    // Shared vocabulary

    enum class Mode : int
    {
        Idle = 0,
        CountIn = 1,
        Record = 2,
        Playback = 3,
        Done = 4
    };
    // Count-in, record and playback: the transport is moving.
    static constexpr bool isRunningMode (Mode m) noexcept { return m == Mode::CountIn || m == Mode::Record || m == Mode::Playback; }

    // Transparent hashing for device-keyed sets and maps.
    struct StringHash
    {
        size_t operator() (const juce::String& s) const noexcept { return (size_t) s.hash(); }
    };
    using MidiDeviceIdSet = std::unordered_set<juce::String, StringHash>;

    enum MidiBindingType : int32_t
    {
        MidiBindingNone = 0,
        MidiBindingNote = 1,
        MidiBindingCc = 2
    };

    struct MidiBinding
    {
        MidiBindingType type = MidiBindingNone;
        int32_t channel = 1;
        int32_t number = 0;
        int32_t ccMode = 0;
        juce::String deviceId;
        juce::String targetDeviceId;
        int32_t ledColor = -1;
        int32_t ledColorOff = 0;
    };

    enum MidiLearnTarget : int32_t
    {
        None = 0,
        Start = 1,
        Stop = 2,
        ClickVolume = 3,
        ClickToggle = 4,
        RemoteDuringRecord = 5,
        Demo = 6,
        TapTempo = 7,
        DrumEnable = 8,
        DrumStylePrev = 9,
        DrumStyleNext = 10,
        DrumGroovePrev = 11,
        DrumGrooveNext = 12,
        DrumPatternPrev = 13,
        DrumPatternNext = 14,
        SplitToggle = 15,
        SplitPoint = 16,
        BeatsPerBar = 17,
        RecordBars = 18,
        PlayLoops = 19,
        Bpm = 20,
        CountInBeats = 21,
        ArrangementIntro = 22,
        ArrangementVerse = 23,
        ArrangementPreChorus = 24,
        ArrangementChorus = 25,
        ArrangementBridge = 26,
        ArrangementFill = 27,
        ArrangementMain = 28,
        ArrangementOutro = 29,
        ArrangementEnding = 30,
        StripModDepth = 31,
        StripMonitorLevel = 32,
        HostedSlotBypass = 33,
        ModifierSource = 34
    };

    enum MidiModifierType : int32_t
    {
        ModifierNote = 0,
        ModifierCc = 1,
        ModifierProgram = 2
    };

    struct MidiModifier
    {
        MidiModifierType sourceType = ModifierNote;
        int32_t sourceChannel = 1;
        int32_t sourceNumber = 0;
        MidiModifierType targetType = ModifierNote;
        int32_t targetChannel = 1;
        int32_t targetNumber = 0;
    };

    struct MidiSplitCurve
    {
        std::array<float, 4> curveX { 0.0f, 1.0f / 3.0f, 2.0f / 3.0f, 1.0f };
        std::array<float, 4> curveY { 0.0f, 1.0f / 3.0f, 2.0f / 3.0f, 1.0f };
    };

    struct MidiSplitCurveEnabled
    {
        bool enabled = true;
    };

    struct MidiSplitOutputChannels
    {
        int32_t pianoChannel = 2;
        int32_t bassChannel = 3;
    };

    struct MidiAction
    {
        enum Type : uint32_t
        {
            Start = 0,
            Stop = 1,
            SetClickVolume = 2,
            SetClickEnabled = 3,
            ToggleClick = 4,
            SetRemoteDuringRecord = 5,
            ToggleRemoteDuringRecord = 6,
            TriggerDemo = 7,
            TapTempo = 8,
            SetDrumEnabled = 9,
            ToggleDrumEnabled = 10,
            StepDrumStyle = 11,
            StepDrumGroove = 12,
            StepDrumPattern = 13,
            SetBeatsPerBar = 14,
            SetRecordBars = 15,
            SetPlayLoops = 16,
            SetBpm = 17,
            SetCountInBeats = 18,
            TriggerArrangementSection = 19,
            SetSplitDeviceEnabled = 20,
            ToggleSplitDevice = 21,
            SetSplitPoint = 22,
            LearnSplitPoint = 23,
            ApplyLearnedBinding = 24,
            SetStripModDepth = 25,
            SetStripMonitorLevel = 26,
            SetHostedSlotBypass = 27,
            ToggleHostedSlotBypass = 28
        };

        Type type = Start;
        int32_t intValue = 0;
        float floatValue = 0.0f;
        MidiLearnTarget learnTarget = None;
        MidiBinding binding;
        juce::String deviceId;
    };

    struct ExternalMidiBuffer
    {
        juce::String deviceId;
        juce::MidiBuffer buffer;
    };

    class MidiInputRouter;

    struct MidiInputCallbackEntry
    {
        juce::String name;
        juce::String identifier;
        std::unique_ptr<MidiInputRouter> router;
        ~MidiInputCallbackEntry();
    };

    struct TransportDisplay
    {
        int beat = 1;
        int bar = 0;
        bool active = false;
        float beatFraction = 0.0f;
        int beatsPerBar = 1;
    };

    // The command-line switches of the standalone build.
    struct StartupSwitches
    {
        bool safeStart = false;
        bool skipLeds = false;
        bool skipIdentity = false;
    };

    static StartupSwitches parseStartupSwitches (const juce::StringArray& tokens);

    // Tests stand in for the standalone app's command line; the real one is read otherwise.
    static void setCommandLineForTesting (std::optional<juce::String> commandLine);

    //==============================================================================================
    OstinaroProcessor();
    ~OstinaroProcessor() override;

    const juce::String getName() const override { return "Ostinaro"; }
    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    using AudioProcessor::processBlock;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    // Hosts and their conformance checks expect the one program to have a name.
    const juce::String getProgramName (int) override { return "Quillmere Studio"; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock& destData) override { destData.setSize (0); }
    void setStateInformation (const void*, int) override {}

    //==============================================================================================
    // Lifecycle state visible to tests and diagnostics

    const StartupSwitches& getStartupSwitches() const noexcept { return switches; }
    bool isSafeStart() const noexcept { return switches.safeStart; }
    juce::File getProcessorLogFile() const { return processorLogFile; }
    bool isTimerRunningForTesting() const { return isTimerRunning(); }
    int getTimerIntervalForTesting() const { return getTimerInterval(); }

    //==============================================================================================
    // Transport settings (shared: announced to the other players, never saved)

    double getBpm() const noexcept { return bpm.load (std::memory_order_relaxed); }
    int getBeatsPerBar() const noexcept { return beatsPerBar.load (std::memory_order_relaxed); }
    int getRecordBars() const noexcept { return recordBars.load (std::memory_order_relaxed); }
    int getPlayLoops() const noexcept { return playLoops.load (std::memory_order_relaxed); }
    int getCountInBeats() const noexcept { return countInBeats.load (std::memory_order_relaxed); }
    bool getRepeatRemoteDuringRecord() const noexcept { return repeatRemoteDuringRecord.load (std::memory_order_relaxed); }
    bool isBpmOpusSnapped() const noexcept { return bpmOpusSnapped.load (std::memory_order_relaxed); }
    uint32_t getSettingsUpdateCounter() const noexcept { return settingsUpdateCounter.load(); }

    void setBpm (double newBpm);
    void setBeatsPerBar (int newBeatsPerBar);
    void setRecordBars (int newRecordBars);
    void setPlayLoops (int newPlayLoops);
    void setCountInBeats (int newCountInBeats);
    void setRepeatRemoteDuringRecord (bool shouldRepeat);

    // The tempo nearest to `requested` (clamped to 30..300) whose bar is a whole number of 20 ms frames.
    static double snapBpmToOpusFrames (double requested, int beatsPerBar) noexcept;

    // Personal click settings (saved, never announced).
    float getClickVolume() const noexcept { return clickVolume.load (std::memory_order_relaxed); }
    void setClickEnabled (bool shouldBeEnabled);
    void setClickVolume (float newVolume);

    // Tap tempo (message thread).
    void tapTempo();
    void handleTapTempo();
    // Tests replace the tap clock (seconds); an empty function restores the real one.
    void setTapClockForTesting (std::function<double()> clock) { tapClock = std::move (clock); }
    int getPendingStartSamples() const noexcept { return pendingStartSamples.load(); }

    bool isTransportActive() const noexcept;
    int getCurrentLoopIdDisplay() const noexcept { return loopIdDisplay.load (std::memory_order_relaxed); }
    void setLocalStopFallbackEnabled (bool enabled) noexcept { localStopFallbackEnabled.store (enabled); }
    bool isLocalStopFallbackEnabled() const noexcept { return localStopFallbackEnabled.load(); }

    // Transport settings state. The audio thread reads every value lock-free.
    std::atomic<double> bpm { 120.0 };
    std::atomic<int> beatsPerBar { 8 };
    std::atomic<int> recordBars { 1 };
    std::atomic<int> playLoops { 0 };
    std::atomic<int> countInBeats { 0 };
    std::atomic<bool> repeatRemoteDuringRecord { true };
    std::atomic<bool> clickEnabled { true };
    std::atomic<float> clickVolume { 1.0f };
    std::atomic<bool> bpmOpusSnapped { false };
    std::atomic<bool> bpmChanged { false };
    std::atomic<uint32_t> settingsUpdateCounter { 0 };
    std::atomic<double> sampleRate { 48000.0 };
    int activeBeatsPerBar = 8;
    int activeCountInBeats = 0;
    std::atomic<int> tapClickRequests { 0 };

    //==============================================================================================
    // Loop transport (audio thread; other threads read only the block-end snapshot)

    void beginTakeIfRequested();
    void startRecordPhase();
    void startNewPhase (Mode newMode);
    void startNextIteration();
    void onChunkSampleWritten (int position);
    void flushPendingLocalChunks();
    // Hands one recorded chunk of the loop to the network engine (net/OstinaroNetwork.cpp).
    void sendChunkFromLoop (int offset, int length, uint32_t index, uint32_t count, int readOffset);
    // The chunk sender's thread: queues a part it copied (and coded) out of the loop.
    void sendHandedOverChunk (const LocalChunkSender::HandOff& part, LocalChunkSender::Prepared& prepared);
    // Tests: waits until every part handed over so far has reached the network engine.
    bool waitForLocalChunksForTesting() { return localChunkSender.waitUntilIdle(); }
    uint64_t getLocalPartsHandedOver() const noexcept { return localChunkSender.getHandedOverCount(); }

    // The longest loop a take may record: ten minutes at the current rate.
    static constexpr double maxLoopSeconds = 600.0;
    int64_t getMaxLoopSamples() const noexcept;

    // Why the last take request did not start (empty when it did).
    juce::String getTransportStatusText() const;

    // Click, output sync delay and transport display.
    void applyOutputSyncDelay (juce::AudioBuffer<float>& buffer);
    TransportDisplay getTransportDisplay() const;
    juce::String getPlayModeLabel() const;
    Mode getDisplayMode() const noexcept { return (Mode) displayMode.load (std::memory_order_relaxed); }

    // Sync delays in milliseconds (persisted by the settings file).
    int getLoopSyncOffsetMs() const noexcept { return juce::jlimit (0, 1000, loopSyncOffsetMs.load()); }
    int getDisplaySyncDelayMs() const noexcept { return juce::jlimit (-2000, 2000, displaySyncDelayMs.load()); }
    int getOutputSyncDelayMs() const noexcept { return juce::jlimit (0, 2000, outputSyncDelayMs.load()); }
    std::atomic<int> loopSyncOffsetMs { 0 };
    std::atomic<int> displaySyncDelayMs { 0 };
    std::atomic<int> outputSyncDelayMs { 0 };

    // Transport clock and beat grid as other subsystems see them: (samplePosition - beatOriginSample)
    // mod (samplesPerBeat x beats per bar) is the position inside the current bar.
    std::atomic<int64_t> samplePosition { 0 };
    std::atomic<int64_t> beatOriginSample { 0 };
    std::atomic<int> samplesPerBeat { 24000 };

    // The local take as the song view shows it; all 0 / empty after a stop.
    std::atomic<uint32_t> localLoopId { 0 };
    std::atomic<uint32_t> localChunkCount { 0 };
    ChunkSentFlags localChunkSent;
    mutable std::mutex localChunkPeaksMutex;
    std::vector<std::vector<float>> localChunkPeaks;
    // A stop on the audio thread empties the peaks by this flag; the next holder of the mutex off that
    // thread frees them (takeLocalChunkPeaksClear).
    std::atomic<bool> localChunkPeaksClearPending { false };
    void takeLocalChunkPeaksClear();

    // Tests observe each chunk as it is handed to the network engine (the chunk sender's thread).
    void setLocalChunkObserverForTesting (std::function<void (const LoopChunk&)> observer) { localChunkObserver = std::move (observer); }

    //==============================================================================================
    // Timer and audio watchdog

    void checkAudioWatchdog();
    // Reopens the standalone audio device; false (nothing attempted) inside a plug-in host.
    bool restartStandaloneAudioDevice();
    // Tests replace the high-resolution tick source of the watchdog (block ticks and checks alike).
    void setWatchdogClockForTesting (std::function<int64_t()> clock) { watchdogClock = std::move (clock); }
    int getAudioRestartCount() const noexcept { return watchdogRestartCount.load(); }
    juce::String getAudioHealthText() const;

    //==============================================================================================
    // MIDI control (midi/OstinaroMidi.cpp)

    static juce::String midiBindingTypeToString (MidiBindingType type);
    static MidiBindingType midiBindingTypeFromString (const juce::String& text);
    static juce::String midiModifierTypeToString (MidiModifierType type);
    static MidiModifierType midiModifierTypeFromString (const juce::String& text);
    static bool bindingEquals (const MidiBinding& a, const MidiBinding& b);
    bool matchesBindings (const juce::MidiMessage& message, const std::vector<MidiBinding>& bindings,
                          const juce::String& deviceId) const;
    juce::String getMidiMappingDescription (MidiLearnTarget target) const;
    juce::String getMidiMappingDescription (MidiLearnTarget target, int strip) const;
    juce::String getMidiMappingDescription (MidiLearnTarget target, int strip, int slot) const;
    static juce::String getMidiNoteText (int note);

    // Learn and mapping edits (message thread).
    void beginMidiLearn (MidiLearnTarget target);
    void beginMidiLearn (MidiLearnTarget target, int strip);
    void beginMidiLearn (MidiLearnTarget target, int strip, int slot);
    void beginMidiModifierLearn();
    bool isMidiModifierLearnActive() const;
    void applyLearnMessage (const juce::MidiMessage& message, MidiLearnTarget target);
    void applyLearnBinding (const MidiBinding& binding, MidiLearnTarget target);
    void clearMidiMapping (MidiLearnTarget target);
    void clearMidiMapping (MidiLearnTarget target, int strip);
    void clearMidiMapping (MidiLearnTarget target, int strip, int slot);
    void setMidiSplitPoint (int note);

    // LED colours of the bindings.
    bool isRgbControllerDeviceId (const juce::String& deviceId) const;
    // The same against an input list taken once by the caller.
    static bool isRgbControllerDeviceId (const juce::String& deviceId, const juce::Array<juce::MidiDeviceInfo>& inputs);
    void setMidiBindingLedColor (MidiLearnTarget target, int strip, int slot, int colour);
    void setMidiBindingLedColorOff (MidiLearnTarget target, int strip, int slot, int colour);
    std::pair<int, int> getMidiBindingLedColors (MidiLearnTarget target, int strip, int slot) const;
    int getMidiBindingLedPaletteProfile (MidiLearnTarget target, int strip, int slot) const;
    // Bindings removed by a clear whose LEDs still have to be switched off; taken by the LED feedback.
    std::vector<MidiBinding> takeLedHardOffBindings();

    // The binding list of a target (1..15, 17..30) or of a strip/slot target; nullptr for targets without a list.
    // The caller holds midiBindingsMutex.
    std::vector<MidiBinding>* getBindingListLocked (MidiLearnTarget target, int strip = 0, int slot = 0);
    const std::vector<MidiBinding>* getBindingListLocked (MidiLearnTarget target, int strip = 0, int slot = 0) const;

    void enqueueMidiAction (const MidiAction& action);
    void triggerMidiControlUpdate() { triggerAsyncUpdate(); }
    void dispatchMidiAction (const MidiAction& action);
    void flushMidiMappingIfNeeded();

    void rebuildMidiModifiersSnapshotLocked();
    void refreshMidiDeviceCallbacks();
    void updateStuckNotesStatus();
    void updateStuckNoteTracking (const juce::MidiBuffer& buffer);
    juce::String getStuckNotesText() const;

    // MIDI devices, input routing and the keyboard split (midi/MidiRouting.cpp).
    std::vector<juce::MidiDeviceInfo> getAvailableMidiInputs() const;
    std::vector<juce::MidiDeviceInfo> getAvailableMidiOutputs() const;
    bool isMidiInputEnabled (const juce::String& identifier) const;
    void setMidiInputEnabled (const juce::String& identifier, bool enabled);
    int getMidiInputChannelOverride (const juce::String& identifier) const;
    void setMidiInputChannelOverride (const juce::String& identifier, int channel);
    bool isMidiOutputDeviceEnabled (const juce::String& identifier) const;
    void setMidiOutputDeviceEnabled (const juce::String& identifier, bool enabled);
    juce::String getMidiOutputPairOverride (const juce::String& inputIdentifier) const;
    void setMidiOutputPairOverride (const juce::String& inputIdentifier, const juce::String& outputIdentifier);
    juce::String getLastMidiDevice() const;
    void enqueueExternalMidiMessage (const juce::MidiMessage& message, const juce::String& deviceId);
    void enqueueExternalMidiMessage (const juce::MidiMessage& message);
    void enqueueExternalMidiForRack (const juce::MidiMessage& message);
    void enqueueExternalMidiForRack (const juce::MidiBuffer& events);
    int getMidiSplitPoint() const;
    int getMidiSplitPianoTranspose() const;
    int getMidiSplitBassTranspose() const;
    void setMidiSplitPianoTranspose (int semitones);
    void setMidiSplitBassTranspose (int semitones);
    int getMidiSplitInputChannel() const;
    void setMidiSplitInputChannel (int channel);
    bool isMidiInputSplitDeviceEnabled (const juce::String& identifier) const;
    void setMidiInputSplitDeviceEnabled (const juce::String& identifier, bool enabled);
    bool isMidiInputSplitCurveEnabled (const juce::String& identifier) const;
    void setMidiInputSplitCurveEnabled (const juce::String& identifier, bool enabled);
    void getMidiInputSplitCurve (const juce::String& identifier, std::array<float, 4>& curveX, std::array<float, 4>& curveY) const;
    void setMidiInputSplitCurve (const juce::String& identifier, const std::array<float, 4>& curveX, const std::array<float, 4>& curveY);
    void getMidiInputSplitOutputChannels (const juce::String& identifier, int& pianoChannel, int& bassChannel) const;
    void setMidiInputSplitOutputChannels (const juce::String& identifier, int pianoChannel, int bassChannel);
    void setSplitLearnTargetDevice (const juce::String& identifier);
    void sendSplitAllNotesOff();
    juce::String getMidiMappingDescriptionForSplitDevice (const juce::String& identifier) const;
    // Audio thread (midi/MidiDispatch.cpp).
    void handleMidiInput (juce::MidiBuffer& buffer, const juce::String& deviceId);
    void filterAftertouchFromBuffer (juce::MidiBuffer& buffer) const;
    void applyMidiModifiersToBuffer (juce::MidiBuffer& buffer) const;

    // Modifiers (midi/MidiModifiers.cpp; message thread).
    std::vector<MidiModifier> getMidiModifiers() const;
    void addMidiModifier (const MidiModifier& modifier);
    void updateMidiModifier (int index, const MidiModifier& modifier);
    void removeMidiModifier (int index);
    // The published list the audio thread reads; valid until the list next changes.
    const std::vector<MidiModifier>* getMidiModifiersSnapshot() const;
    void setMidiModifierInjectEnabled (bool enabled);
    bool isMidiModifierInjectEnabled() const;
    void setIgnoreAftertouchEnabled (bool enabled);
    bool isIgnoreAftertouchEnabled() const;
    bool isMidiSplitDeviceRoutingEnabled() const noexcept { return anySplitDevice.load(); }

    // Queues every event of the buffer as that device's input (as its router's thread would).
    void addExternalMidi (const juce::String& deviceId, const juce::MidiBuffer& events);
    // The block takes the whole external list at once; returns it through the argument.
    void takeExternalMidi (std::vector<ExternalMidiBuffer>& out);
    // The rack MIDI and the pending all-notes-off burst, both swapped out.
    void takeRackMidi (juce::MidiBuffer& out, juce::MidiBuffer& burstOut);

    //==============================================================================================
    // LED feedback, meters and the LED demo (midi/OstinaroLeds.cpp, midi/OstinaroDemo.cpp; state in midi/LedState.h)

    // Binding LEDs: value 0..127 for the bound control's state; with a device set only the bindings learned
    // from those inputs. The hard-off also clears channel 7 of RGB controllers.
    static void emitLedMessages (juce::MidiBuffer& buffer, const std::vector<MidiBinding>& bindings, int value,
                                 const MidiDeviceIdSet* devices, const juce::Array<juce::MidiDeviceInfo>& inputs);
    static void emitLedMessagesHardOff (juce::MidiBuffer& buffer, const std::vector<MidiBinding>& bindings,
                                        const MidiDeviceIdSet* devices, const juce::Array<juce::MidiDeviceInfo>& inputs);
    // Channels 1, 2, 3 and 7: every note off and every controller 0 (1,536 messages).
    static void appendAllLedOffMessages (juce::MidiBuffer& buffer);
    // The binding LEDs of one output, when its state changed, on force or while the demo hold counts down.
    // False when nothing may be shown (no direct output, or the demo runs).
    bool updateMidiLeds (juce::MidiBuffer& buffer, const MidiDeviceIdSet* devices, bool force, LedBindingState& shown,
                         int hold, const juce::Array<juce::MidiDeviceInfo>& inputs);
    void rebuildLedNoteReserveCache();
    bool isLedNoteReserved (int note) const noexcept;
    // The LED timer (message thread, 30 Hz): compose and publish the shared LED buffer, then send it to every
    // output opened directly together with that output's binding LEDs.
    void rebuildLedBuffer();
    void flushLedOutput();
    // Opens the chosen LED outputs again (message thread).
    void refreshLedOutputDevice();
    // Audio thread: the published LED buffer to the host's MIDI output, while no LED output is open directly.
    void appendLedMessages (juce::MidiBuffer& output, int numSamples);
    bool isLedOutputOpen() const noexcept { return leds.directLed.load(); }
    void triggerDemoAnimation();
    bool isDemoAnimationRunning() const noexcept { return leds.demo.isRunning(); }
    // The MIDI devices the LED feedback lists and opens (the system's unless replaced; null restores them).
    void setMidiDeviceEnvironment (std::shared_ptr<MidiDeviceEnvironment> devices);

    //==============================================================================================
    // Song mode (song/OstinaroSongMode.cpp, song/OstinaroDrums.cpp)

    using CyclicPresetSummary = ::CyclicPresetSummary;
    using CyclicChunkState = ::CyclicChunkState;
    OstinaroCyclic& getCyclic() noexcept { return song.cyclic; }
    const OstinaroCyclic& getCyclic() const noexcept { return song.cyclic; }
    ArrangementEngine& getArrangement() noexcept { return song.arrangement; }
    const DrumMachine& getDrumMachine() const noexcept { return song.drumMachine; }

    std::vector<CyclicParticipant> getCyclicParticipants() const;
    // One summary per chart in list order; laid out again only when the chart list changed.
    std::vector<CyclicPresetSummary> getCyclicPresetSummaries();
    uint32_t getCyclicColour (uint32_t senderId) const { return song.cyclic.getColour (senderId); }

    // Arrangement: sections, triggers (queued while running, at once while stopped), two saved fill options.
    std::vector<ArrangementSection> getArrangementSections() const { return song.arrangement.getSections(); }
    void setArrangementSections (const std::vector<ArrangementSection>& list) { song.arrangement.setSections (list); }
    ArrangementRuntimeState getArrangementRuntimeState() const { return song.arrangement.getRuntimeState(); }
    bool triggerArrangementSection (ArrangementSectionType type, bool queue);
    bool isArrangementFillTriggerAtBeatFive() const noexcept { return song.arrangement.fillTriggerAtBeatFive.load(); }
    void setArrangementFillTriggerAtBeatFive (bool on);
    bool isArrangementFillQuantized() const noexcept { return song.arrangement.fillQuantized.load(); }
    void setArrangementFillQuantized (bool on);

    // Drums: the library found and read once at construction, the selection (saved), and the fills.
    static juce::File findDrumLibraryFolder();
    void loadDrumLibrary();
    // The same from given start folders (tests: a library generated in a temporary folder).
    void loadDrumLibrary (const std::vector<juce::File>& searchStartFolders);
    bool isDrumLibraryLoaded() const noexcept { return song.drumLibraryLoaded.load(); }
    juce::String getDrumLibraryStatus() const;
    bool isDrumEnabled() const noexcept { return song.drumEnabled.load(); }
    void setDrumEnabled (bool on);
    int getDrumStyleIndex() const noexcept { return song.drums.getSelection().style; }
    int getDrumGrooveIndex() const noexcept { return song.drums.getSelection().groove; }
    int getDrumPatternIndex() const noexcept { return song.drums.getSelection().pattern; }
    juce::StringArray getDrumStyleNames() const;
    juce::StringArray getDrumGrooveNames (int style) const;
    juce::StringArray getDrumPatternNames (int style, int groove) const;
    void setDrumStyleIndex (int index);
    void setDrumGrooveIndex (int index);
    void setDrumPatternIndex (int index);
    void stepDrumStyle (int delta);
    void stepDrumGroove (int delta);
    void stepDrumPattern (int delta);
    void applyDrumSelection();
    // Audio thread, from the beat clock.
    void updateArrangementDrumFillOnBarBoundary();
    void updateArrangementDrumFillOnBeatBoundary (int beat, int beatsPerBar);
    // Called right after a trigger switched to a fill section; the fill itself starts on the audio thread,
    // counted from triggerSample, the sample position the trigger read.
    bool armArrangementFillFromTrigger (int returnSection, bool startNow, int64_t samplesLate, int64_t triggerSample);
    bool isDrumFillActive() const noexcept { return song.drums.isFillActive(); }

    //==============================================================================================
    // Plug-in racks

    // Hosted plug-ins (rack/OstinaroHost.cpp), message thread: a negative strip is the master rack, 8 or more
    // strip 0, none strip 0. While rack loading is disabled the setters only mark the rack loaded.
    bool isHostRackEnabled();                                  bool isHostRackEnabled (int strip);
    void setHostRackEnabled (bool on);                         void setHostRackEnabled (int strip, bool on);
    bool hasHostedPlugin (int slot);                           bool hasHostedPlugin (int strip, int slot);
    juce::String getHostedPluginName (int slot);               juce::String getHostedPluginName (int strip, int slot);
    bool isHostedSlotBypassed (int slot);                      bool isHostedSlotBypassed (int strip, int slot);
    void setHostedSlotBypassed (int slot, bool on);            void setHostedSlotBypassed (int strip, int slot, bool on);
    bool setHostedPlugin (int slot, std::unique_ptr<juce::AudioPluginInstance> plugin); // false: destroyed
    bool setHostedPlugin (int strip, int slot, std::unique_ptr<juce::AudioPluginInstance> plugin);
    void clearHostedPlugin (int slot);                         void clearHostedPlugin (int strip, int slot);
    juce::AudioPluginInstance* getHostedPlugin (int slot);     juce::AudioPluginInstance* getHostedPlugin (int strip, int slot);
    void ensureHostRackStateLoaded();                          void ensureHostRackStateLoaded (int strip);
    bool isHostRackLoaded (int strip) const;
    bool isRackLoadingDisabled() const noexcept { return hostRacks.rackLoadingDisabled; }
    // Deferred loading: one rack per timer tick after prepareToPlay, strips first, then the master rack.
    void beginDeferredRackLoad();                              void processDeferredRackLoadTick();
    void stopDeferredRackLoad();
    bool isDeferredRackLoadingActive() const noexcept { return hostRacks.rackLoadActive; }
    juce::AudioPluginFormatManager& getFormatManager() noexcept { return hostRacks.formatManager; }
    HostRacks& getHostRacks() noexcept { return hostRacks; }

    //==============================================================================================
    // Network

    NetEngine& getNetEngine() noexcept { return netEngine; }
    // Session control: a start only announces (every player begins when it comes back); a stop also stops
    // this player at once while the local stop fallback is on; settings go out as one complete snapshot.
    void sendStartControl();
    void sendStartControlFromBlock(); // the same from the audio thread, without memory or lock
    void sendStopControl();
    void sendSettingsControl();
    // Audio thread, once per block: applies the controls received from the session. While audio is off the
    // timer calls it with `audioRunning` false: settings are applied, starts and stops (a take needs audio)
    // are dropped. Whoever holds controlDrainBusy drains; the audio thread only tries it.
    void processIncomingControls (bool audioRunning = true);
    ControlChunk incomingControlScratch; // held with controlDrainBusy
    std::atomic_flag controlDrainBusy = ATOMIC_FLAG_INIT;
    // Stops the local transport and clears the take state. From the message thread this is a request
    // that the audio thread carries out at the start of its next block.
    void stopAll();
    // Creates the local sender id when it is still 0 (message thread; saves the settings file then).
    void ensureSenderId();
    uint32_t getSenderId() const noexcept { return senderId.load(); }

    std::atomic<uint32_t> senderId { 0 };
    StudioBridgePublisher* getBridgePublisher() noexcept { return bridgePublisher.get(); }

    //==============================================================================================
    // Remote loops / session (net/OstinaroNetwork.cpp, engine/OstinaroRemote.cpp)

    // Remote-loop vocabulary (net/RemoteLoops.h).
    using RemotePart = quillmere::RemotePart;
    using RemotePartPtr = quillmere::RemotePartPtr;
    using ConcatenatedAudio = quillmere::ConcatenatedAudio;
    using RemoteLoop = quillmere::RemoteLoop;
    using RemoteLoopMap = quillmere::RemoteLoopMap;
    using PartTracker = quillmere::PartTracker;
    using SenderTracker = quillmere::SenderTracker;

    // Limits for received chunks; anything outside is dropped before memory is sized for it.
    static constexpr uint32_t maxRemotePartCount = 512;
    static constexpr uint32_t maxRemoteChannels = 2;
    static constexpr uint32_t minRemoteSampleRate = 8000;
    static constexpr uint32_t maxRemoteSampleRate = 192000;
    static constexpr uint64_t maxRemoteChunkSeconds = 128; // four bars of sixteen beats at 30 BPM

    // Session connection (message thread).
    void connectToServer (const std::string& url, const std::string& room);
    bool switchSession (const std::string& url, const std::string& room);
    juce::String getConnectionStatusText() const;
    static juce::String formatConnectionStatus (int state, bool autoReconnect, int attempt, int delayMs);
    juce::String getNetLogText() const;
    bool isConnectedToServer() const noexcept;
    bool isConnectingToServer() const noexcept;

    // Song-mode accessors that travel in settings controls.
    void setCyclicModeEnabled (bool shouldBeEnabled);
    std::vector<uint32_t> getCyclicOrder() const;
    void setCyclicOrder (const std::vector<uint32_t>& ids);
    std::vector<int> getCyclicSlotOffsets();
    void setCyclicSlotOffset (int position, int bars);
    void setCyclicColour (uint32_t senderId, uint32_t argb);
    std::unordered_map<uint32_t, uint32_t> getCyclicColourMap() const;
    juce::String getCyclicPresetId() const;
    bool setCyclicPresetById (const juce::String& id, bool applyTempo);
    void setCyclicChunkBars (int bars);

    // Remote loops: the message thread edits a private map and publishes it; the audio thread plays the
    // published one.
    RemoteLoopMap* getRemoteLoopsForWrite();
    void publishRemoteLoopsSnapshot();
    // Message thread: the map the audio thread plays from the next sample on.
    std::shared_ptr<const RemoteLoopMap> getPublishedRemoteLoops() const;
    std::vector<float> getRemoteWaveform() const;

    // Received chunks and peers (message thread, the processor timer).
    void processIncomingChunks();
    bool ingestRemoteChunk (const LoopChunk& chunk);
    void processIncomingPeers();
    void applyPeerList (const PeerList& list);
    void recordSenderChunk (uint32_t senderId, uint32_t loopId, uint32_t part);
    void resetSenderChunkTracking();
    std::unordered_map<uint32_t, SenderTracker> getSenderTrackers() const;
    std::unordered_map<uint32_t, CyclicChunkState> getRemoteCyclicChunkStates() const;
    // The song view's chunk states: every remote sender's, then this player's own take last.
    std::vector<CyclicChunkState> getCyclicChunkStates() const;
    std::unordered_map<uint32_t, juce::String> getPeerNames() const;

    // Debug switches of the remote path.
    std::atomic<bool> debugMuteRemotePlayback { false };
    std::atomic<bool> cyclicDebugNoReplace { false };
    bool isCyclicDebugNoReplace() const noexcept { return cyclicDebugNoReplace.load(); }

    // A settings-file save asked for on the audio thread, waiting for the timer.
    bool isSettingsSavePending() const noexcept { return identitySavePending.load(); }

    // Senders whose live streams the audio thread has dropped after they left the room.
    uint64_t getDepartedSendersHandled() const noexcept { return departedSendersHandled.load(); }

    //==============================================================================================
    // Settings file, identity and persisted options (settings/OstinaroState.cpp)
    //
    // Values whose own units come later (monitor equaliser, strip settings) are held here with their
    // defaults so that the settings file round-trips them; their accessors join them where they are used.

    static constexpr int64_t maxIdentityFileBytes = 2097152;

    // Reads the settings file once, at construction. Returns whether the file was read (or did not exist).
    bool loadIdentity();
    // Writes the whole settings file. Off the message thread the write is handed to the message thread
    // (the asynchronous update) and false is returned; true when the file was written.
    bool saveIdentity();
    // The settings file chosen by loading; the empty file when loading was skipped.
    juce::File getIdentityFile() const;

    // Where the settings file is saved, and where loading reads it (UserFiles::Kept).
    static UserFiles::Kept locateIdentityFile();
    // The file loading reads.
    static juce::File chooseIdentityFile();
    static juce::File getIdentityBackupFile (const juce::File& settingsFile);
    static juce::File getIdentityLogFile();
    // Tests stand in for the folder of the plug-in's binary; the real one is used otherwise.
    static void setPluginFolderForTesting (std::optional<juce::File> folder);

    static juce::String createClientId();
    static uint32_t computeSenderId (const juce::String& clientIdText);
    static int snapLiveMonitorChunkMs (int ms) noexcept;

    juce::String getNickname() const;
    void setNickname (const juce::String& newName);
    juce::String getClientId() const;
    juce::String getPreferredSessionId() const;
    void setPreferredSessionId (const juce::String& sessionId);
    juce::String getPreferredServerUrl() const;
    void setPreferredServerUrl (const juce::String& url);

    bool isLiveMonitorEnabled() const noexcept { return liveMonitorEnabled.load(); }
    void setLiveMonitorEnabled (bool shouldBeEnabled);
    bool isStudioBridgeEnabled() const noexcept { return studioBridgeEnabled.load(); }
    void setStudioBridgeEnabled (bool shouldBeEnabled);
    juce::String getStudioBridgeStatusText() const;
    int getLiveMonitorChunkMs() const noexcept { return snapLiveMonitorChunkMs (liveMonitorChunkMs.load()); }
    void setLiveMonitorChunkMs (int ms);
    // The sync delays' getters and atomics sit with the transport display above.
    void setLoopSyncOffsetMs (int ms);
    void setDisplaySyncDelayMs (int ms);
    void setOutputSyncDelayMs (int ms);
    float getInputGain() const noexcept { return juce::jlimit (0.0f, 4.0f, inputGain.load()); }
    void setInputGain (float gain);
    float getInputLevelLinear() const noexcept { return juce::jlimit (0.0f, 1.0f, inputLevel.load()); }
    bool isRawInputMonitorEnabled() const noexcept { return rawInputMonitorEnabled.load(); }
    void setRawInputMonitorEnabled (bool shouldBeEnabled);

    // Persisted options (atomics: the audio thread reads them without a lock).
    std::atomic<bool> liveMonitorEnabled { false };
    std::atomic<bool> studioBridgeEnabled { false };
    std::atomic<int> liveMonitorChunkMs { 160 };
    std::atomic<float> inputGain { 1.0f };
    std::atomic<float> inputLevel { 0.0f }; // linear input peak, written by the audio callback
    std::atomic<bool> rawInputMonitorEnabled { false };

    // Monitor equaliser settings and its four bands.
    // (the band types are in engine/MixerTypes.h)
    using MonitorEqBandSettings = quillmere::MonitorEqBandSettings;
    using MonitorEqBandSnapshot = quillmere::MonitorEqBandSnapshot;

    static constexpr int monitorEqNumBands = quillmere::monitorEqNumBands;
    std::atomic<bool> monitorEqEnabled { false };
    std::atomic<int> monitorEqInputChannel { 0 };
    std::atomic<int> monitorEqRangeLowHz { 40 };
    std::atomic<int> monitorEqRangeHighHz { 18000 };
    std::atomic<int> monitorEqMaxBoostDb { 12 };
    std::atomic<int> monitorEqMaxCutDb { 12 };
    std::atomic<float> monitorEqStrength { 1.0f };
    std::array<MonitorEqBandSettings, monitorEqNumBands> monitorEqBands;
    std::array<MonitorEqBandSnapshot, 2> monitorEqBandSnapshots;
    std::atomic<int> monitorEqPublishedSnapshot { 0 };
    std::atomic<bool> monitorEqBandsFromFile { false };

    using MixerStripSettings = quillmere::MixerStripSettings; // engine/MixerTypes.h

    //==============================================================================================
    // Strips (the frame holds their identity; the mixer adds the rest)

    static constexpr int maxMixerStrips = 8;
    int getMixerStripCount() const noexcept { return juce::jlimit (1, maxMixerStrips, mixerStripCount.load()); }
    juce::String getMixerStripName (int strip) const;
    int getMixerStripId (int strip) const;
    int getNextMixerStripId() const noexcept { return nextMixerStripId; }

    std::array<MixerStripSettings, maxMixerStrips> mixerStrips { { MixerStripSettings (0), MixerStripSettings (1),
                                                                   MixerStripSettings (2), MixerStripSettings (3),
                                                                   MixerStripSettings (4), MixerStripSettings (5),
                                                                   MixerStripSettings (6), MixerStripSettings (7) } };

    //==============================================================================================
    // mixer: strips, live monitor stream and monitor equaliser
    // (engine/OstinaroMixer.cpp, engine/OstinaroLive.cpp)

    bool isMixerStripInputEnabled (int strip) const noexcept;
    void setMixerStripInputEnabled (int strip, bool enabled);
    bool isMixerStripInputMono (int strip) const noexcept;
    void setMixerStripInputMono (int strip, bool mono);
    int getMixerStripInputSelect (int strip) const noexcept;
    void setMixerStripInputSelect (int strip, int select);
    bool isMixerStripSendLive (int strip) const noexcept;
    void setMixerStripSendLive (int strip, bool send);
    bool isMixerStripSendLoop (int strip) const noexcept;
    void setMixerStripSendLoop (int strip, bool send);
    bool isMixerStripLiveWhilePlaying (int strip) const noexcept;
    void setMixerStripLiveWhilePlaying (int strip, bool live);
    float getMixerStripMonitorLevel (int strip) const noexcept;
    void setMixerStripMonitorLevel (int strip, float level);
    bool isMixerStripModEnabled (int strip) const noexcept;
    void setMixerStripModEnabled (int strip, bool enabled);
    float getMixerStripModDepth (int strip) const noexcept;
    void setMixerStripModDepth (int strip, float depth);
    int getMixerStripModReleaseMs (int strip) const noexcept;
    void setMixerStripModReleaseMs (int strip, int ms);
    int getMixerStripModFilterHz (int strip) const noexcept;
    void setMixerStripModFilterHz (int strip, int hz);
    int getMixerStripModPhaseMs (int strip) const noexcept;
    void setMixerStripModPhaseMs (int strip, int ms);
    unsigned short getMixerStripMidiChannelMask (int strip) const noexcept;
    void setMixerStripMidiChannelMask (int strip, unsigned short mask);
    // Audio-thread form used by MIDI bindings: stores at once, saves later on the message thread.
    void setMixerStripMonitorLevelFromMidi (int strip, float level);

    void addMixerStrip();
    void removeMixerStrip();
    // Both run with rackMutex held by the caller (the lifecycle holds it once for strips and master).
    void prepareMixerStrips (double newSampleRate, int blockSize);
    void releaseMixerStrips();
    // Renders the active strips into the three buses; true when some strip's live flag was set.
    // With racksAvailable false (rack mutex busy) the strips run without their racks for the block.
    bool processMixerStrips (const juce::AudioBuffer<float>& input, const juce::MidiBuffer& midi,
                             juce::AudioBuffer<float>& monitor, juce::AudioBuffer<float>& loopRecord,
                             juce::AudioBuffer<float>& liveSend, bool racksAvailable = true);

    // The strip's MIDI: channel messages pass when their channel's bit is set; all else always passes.
    static void copyStripMidi (const juce::MidiBuffer& in, juce::MidiBuffer& out, unsigned short mask);
    // The MIDI the strip's rack received in the last block.
    const juce::MidiBuffer& getStripMidi (int strip) const noexcept { return stripMidi[(size_t) juce::jlimit (0, maxMixerStrips - 1, strip)]; }

    // Strip edits are saved in one write after the edits settle (a slider drag is one save), on the
    // message thread. The timer calls flushPendingMixerSave; tests may call it to force the write.
    void requestMixerSave();
    bool isMixerSavePending() const noexcept { return mixerSaveDueMs.load() != 0; }
    void flushPendingMixerSave (bool force = false);
    static constexpr int mixerSaveDelayMs = 400;

    // Monitor equaliser.
    bool isMonitorEqEnabled() const noexcept { return monitorEqEnabled.load(); }
    void setMonitorEqEnabled (bool enabled);
    int getMonitorEqInputChannel() const noexcept { return monitorEqInputChannel.load() > 0 ? 1 : 0; }
    void setMonitorEqInputChannel (int channel);
    int getMonitorEqRangeLowHz() const noexcept { return juce::jlimit (10, 20000, monitorEqRangeLowHz.load()); }
    void setMonitorEqRangeLowHz (int hz);
    int getMonitorEqRangeHighHz() const noexcept { return juce::jlimit (10, 20000, monitorEqRangeHighHz.load()); }
    void setMonitorEqRangeHighHz (int hz);
    void setMonitorEqRangeEdge (std::atomic<int>& edge, int hz);
    int getMonitorEqMaxBoostDb() const noexcept { return juce::jlimit (0, 24, monitorEqMaxBoostDb.load()); }
    void setMonitorEqMaxBoostDb (int db);
    int getMonitorEqMaxCutDb() const noexcept { return juce::jlimit (0, 24, monitorEqMaxCutDb.load()); }
    void setMonitorEqMaxCutDb (int db);
    float getMonitorEqStrength() const noexcept { return juce::jlimit (0.0f, 1.0f, monitorEqStrength.load()); }
    void setMonitorEqStrength (float strength);
    bool isMonitorEqBandEnabled (int band) const noexcept;
    void setMonitorEqBandEnabled (int band, bool enabled);
    float getMonitorEqBandFreq (int band) const noexcept;
    void setMonitorEqBandFreq (int band, float hz);
    float getMonitorEqBandGainDb (int band) const noexcept;
    void setMonitorEqBandGainDb (int band, float db);
    float getMonitorEqBandQ (int band) const noexcept;
    void setMonitorEqBandQ (int band, float q);
    static constexpr int monitorEqAnalysisBands = quillmere::monitorEqAnalysisBands;
    int getMonitorEqBandCount() const noexcept { return monitorEqAnalysisBands; }
    int getMonitorEqEqBandCount() const noexcept { return monitorEqNumBands; }
    float getMonitorEqBandFreqHz (int index) const noexcept;
    float getMonitorEqMeasuredDb (int index) const noexcept;
    float getMonitorEqTargetDb (int index) const noexcept;
    bool isMonitorEqMeasuring() const noexcept { return monitorEq.monitorEqMeasuring.load(); }
    bool hasMonitorEqMeasurement() const noexcept { return monitorEq.monitorEqHasMeasurement.load(); }
    void beginMonitorEqMeasurement() { monitorEq.monitorEqMeasureRequested.store (true); }
    void applyMonitorEqMeasurement();

    void updateMonitorEqBandFrequencies();
    void publishMonitorEqBands();
    void prepareMonitorEq (double newSampleRate);
    void updateMonitorEqFiltersIfNeeded();
    void applyMonitorEq (juce::AudioBuffer<float>& monitor);
    void processMonitorEqMeasurement (const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& monitor);
    // The analysis band frequencies of a range, as the measurement uses them.
    static std::array<float, monitorEqAnalysisBands> computeMonitorEqBandFrequencies (int lowHz, int highHz);

    // Live monitor stream.
    using SenderVolumeCopy = quillmere::SenderVolumeCopy; // engine/MixerTypes.h
    using LiveStream = quillmere::LiveStream;

    static constexpr int maxLiveStreams = quillmere::maxLiveStreams;
    static constexpr int maxLiveChunksPerBlock = 8;
    static constexpr uint32_t maxLiveChunkFrames = 200000;
    static constexpr double liveSlotSeconds = 0.35; // the longest frame a sender makes is 320 ms

    void processIncomingLiveChunks (bool enabled);
    void mixLiveMonitorOutput (float* left, float* right, int numSamples, int numChannels,
                               const SenderVolumeCopy& volumes, bool enabled);
    void processLiveMonitorSend (const float* left, const float* right, int numSamples, int numChannels, bool active);
    float getRemoteSenderVolume (uint32_t sender) const;
    void setRemoteSenderVolume (uint32_t sender, float volume);
    // Copies the volume map for the block without waiting; a busy map keeps the previous block's copy.
    void copySenderVolumesForBlock();
    const SenderVolumeCopy& getBlockSenderVolumes() const noexcept { return live.blockSenderVolumes; }
    void prepareLiveMonitor (double newSampleRate);
    void releaseLiveMonitor();
    // Asks the audio thread to drop every stream and the partly filled frame at its next block.
    void requestLiveMonitorReset() { live.liveResetRequested.store (true); }
    // A stop keeps a running live stream when the live monitor is on and some strip sends while stopped.
    bool isLiveSendOnStopActive() const noexcept;
    // The audio thread's per-block live-send decision.
    bool computeLiveSendActive (bool stripsFedLive) noexcept;
    int getLiveStreamCount() const noexcept { return live.liveStreamCount.load(); }
    uint64_t getDroppedLiveChunkCount() const noexcept { return live.liveChunksDropped.load(); }
    uint64_t getDroppedLiveFrameCount() const noexcept { return live.liveFramesDropped.load(); }
    // Whether the audio thread may take a received chunk: it hands each one back to the live worker to be
    // freed, and while that ring is full it leaves the peers' frames in the network engine's queue.
    bool canHandBackLiveChunk() const noexcept { return live.liveSpentFifo.getFreeSpace() > 0; }
    bool isLiveSendActive() const noexcept { return live.liveSendActiveFlag.load(); }

protected:
    // Strip run-time buffers (sized at prepare; the audio thread only slices them).
    juce::AudioBuffer<float> stripInputCopy;
    std::array<juce::AudioBuffer<float>, maxMixerStrips> stripBuffers;
    std::array<juce::MidiBuffer, maxMixerStrips> stripMidi;
    std::array<std::atomic<bool>, maxMixerStrips> stripDuckResetPending {};
    std::atomic<int64_t> mixerSaveDueMs { 0 };

    // Monitor equaliser run-time state (engine/MixerTypes.h); the measured levels stay here for the editor.
    std::array<std::atomic<float>, monitorEqAnalysisBands> monitorEqMeasured {};
    quillmere::MonitorEqRuntime monitorEq;

    // Live monitor send and receive state and the sender volumes (engine/MixerTypes.h).
    quillmere::LiveMonitorState live;
    using LiveOutFrame = quillmere::LiveOutFrame; // engine/MixerTypes.h
    static constexpr int liveOutSlots = quillmere::liveOutSlots;
    static constexpr int liveSpentSlots = quillmere::liveSpentSlots;
    void liveWorkerLoop();
    void drainLiveWorkerRings();
    void stopLiveWorker();
    bool acceptLiveChunk (const LoopChunk& chunk, int localRate);
    LiveStream* findOrCreateLiveStream (uint32_t sender);
    void resetLiveStream (LiveStream& stream);

public:
    // end of the mixer section
    //==============================================================================================

    //==============================================================================================
    // MIDI state (public: the MIDI, settings and editor code share it)

    // The binding lists, modifiers, learn state and the action ring (midi/MidiControlState.h).
    struct MidiControlDeleter
    {
        void operator() (MidiControlState*) const noexcept;
    };
    static std::unique_ptr<MidiControlState, MidiControlDeleter> makeMidiControlState();
    static std::mutex& bindingsMutexOf (MidiControlState& state) noexcept;
    std::unique_ptr<MidiControlState, MidiControlDeleter> midiControl = makeMidiControlState();
    // Guards the binding lists, the modifiers and the per-device MIDI settings.
    std::mutex& midiBindingsMutex = bindingsMutexOf (*midiControl);
    juce::String lastMidiDeviceId { "host" };
    std::unordered_set<juce::String, StringHash> enabledMidiOutputIds;
    std::unordered_map<juce::String, juce::String, StringHash> midiOutputPairOverrides;
    std::unordered_map<juce::String, int, StringHash> midiInputChannelOverrides;
    std::unordered_set<juce::String, StringHash> midiSplitDeviceIds;
    std::unordered_map<juce::String, MidiSplitCurve, StringHash> midiSplitCurves;
    std::unordered_map<juce::String, MidiSplitCurveEnabled, StringHash> midiSplitCurveEnabled;
    std::unordered_map<juce::String, MidiSplitOutputChannels, StringHash> midiSplitOutputChannels;
    juce::String splitLearnTargetDevice;

    std::atomic<bool> anySplitDevice { false };
    std::atomic<int> midiSplitPoint { 60 };
    std::atomic<int> midiSplitPianoTranspose { -12 };
    std::atomic<int> midiSplitBassTranspose { 12 };
    std::atomic<int> midiSplitInputChannel { 2 };
    std::atomic<int> midiSplitPianoChannel { 2 };
    std::atomic<int> midiSplitBassChannel { 3 };

    // MIDI inputs -> audio thread, the input routers and the stuck-note watch (midi/MidiDeviceRouting.h).
    struct MidiRoutingDeleter
    {
        void operator() (MidiDeviceRouting*) const noexcept;
    };
    static std::unique_ptr<MidiDeviceRouting, MidiRoutingDeleter> makeMidiDeviceRouting();
    std::unique_ptr<MidiDeviceRouting, MidiRoutingDeleter> midiRouting = makeMidiDeviceRouting();

    std::atomic<bool> ledRefreshRequested { true };

    std::atomic<bool> clickVolumeDirty { false };
    std::atomic<bool> identityDirty { false };
    std::atomic<bool> applyingRemoteSettings { false };


    //==============================================================================================
    // Editor services (editor/EditorServices.cpp): the least of each operation the main window needs
    // until its owning unit provides the full one.


protected:
    //==============================================================================================
    // Members the other units share. Declared roughly in the processor's construction order.

    juce::File processorLogFile;
    void logStep (const juce::String& message);

    // Take identity and remote-loop slots are completed by the engine and network units.
    NetEngine netEngine;
    std::unique_ptr<StudioBridgePublisher> bridgePublisher;
    // Song mode: the song model, arrangement, drums and fills (song/SongModeState.h).
    SongModeState song;
    OstinaroCyclic& cyclic { song.cyclic };
    ArrangementEngine& arrangement { song.arrangement };

    // Unregisters every router (with the pointer it was registered with), then destroys the entries.
    void releaseMidiInputRouters();
    // Sizes the block's MIDI buffers to the queue limits and empties the queues.
    void prepareMidiQueues();

    // Pad-controller LEDs: the hand-over to the audio block, the outputs, the meters and the demo.
    LedState leds;

    // Bindings cleared since the last LED rebuild (their LEDs go dark).
    std::mutex ledHardOffMutex;
    std::vector<MidiBinding> ledHardOffBindings;

    // Tap tempo (message thread; pendingStartSamples is counted down by the audio thread)
    std::array<double, 4> tapTimes {};
    int tapCount = 0;
    double lastTapTime = 0.0;
    std::atomic<int> pendingStartSamples { 0 };
    std::function<double()> tapClock;

    // One-shot requests to the audio thread: a start came back from the session; a stop was asked
    // for on the message thread.
    std::atomic<bool> takeRequested { false };
    std::atomic<bool> stopRequested { false };

    // The mode the audio thread copied at the end of its last block, and the displayed take id.
    std::atomic<int> displayMode { (int) Mode::Idle };
    std::atomic<int> loopIdDisplay { 0 };

    // Loop transport state (audio thread)
    Mode mode = Mode::Idle;
    int64_t phaseSamplePos = 0;
    int64_t globalSamplePos = 0;
    int64_t cyclicBaseSample = 0;
    uint64_t recordStartSample = 0;
    int64_t nextBeatSample = 0;
    int samplesPerBar = 192000;
    int beatSamplesPerBeat = 24000;
    int activePlayLoops = 0;
    double beatPhase = 0.0;
    int64_t beatIndex = 0;
    int64_t barIndex = 0;
    int beatInBar = 1;
    int beatIndexInPhase = 0;
    LoopStore loopStore; // the own loop (left and right); its capacity may exceed loopLenSamples
    int loopLenSamples = 0;
    int loopPlayLenSamples = 0;
    int loopWritePos = 0;
    int loopReadPos = 0;
    int loopsPlayed = 0;
    int repeatIteration = 0;
    bool startRecordPending = false;
    bool restartBeatClockOnRecord = false;
    bool countInClickPending = false;
    bool latencyTailActive = false;
    int latencyTailLength = 0;
    int latencyTailPos = 0;
    bool flushAfterTail = false;
    int chunkSizeSamples = 0;
    int chunkCount = 2;
    int nextChunkToSend = 0;
    std::vector<int> chunkSamplesWritten;
    uint32_t loopId = 0;
    bool resetLoopIdPending = true; // every session numbers its takes from 0
    int loopSyncOffsetSamples = 0; // per block
    std::atomic<bool> senderIdRequested { false };
    std::function<void (const LoopChunk&)> localChunkObserver;
    LocalChunkSender localChunkSender;

    // Why a take did not start: 0 none, 1 loop too long, 2 no memory for the loop.
    std::atomic<int> takeRefusal { 0 };
    std::atomic<int64_t> refusedLoopSamples { 0 };

    // Block-end snapshot for other threads
    std::atomic<int> displayBeat { 0 };
    std::atomic<int> displayBar { 0 };
    std::atomic<bool> displayActive { false };
    std::atomic<int> displayBeatsPerBar { 8 };
    std::atomic<int> displayRecordBars { 1 };
    std::atomic<int> displayTotalBars { 0 };
    std::atomic<int> displayPlayLoops { 0 };
    std::atomic<bool> displayPlaybackCounting { false };
    std::atomic<double> displayBeatPhase { 0.0 };
    std::atomic<int> displaySamplesPerBeat { 24000 };
    std::atomic<int> displayBlockBeatsPerBar { 8 }; // unclamped copy of the latched beats per bar

    // Click
    double clickPhase = 0.0;
    double clickFreqHz = 2000.0;
    int clickSamplesLeft = 0;
    bool clickWasEnabled = true;
    int tapClickSamplesLeft = 0;
    double tapClickPhase = 0.0;

    // Output sync delay: one ring per channel, sized at prepareToPlay for the longest delay plus the
    // largest block, so neither a delay change nor a block-size change needs memory on the audio thread.
    // `outputDelayActive` is the delay in samples the ring runs at (0 while off); a new delay starts the
    // ring again from silence.
    std::vector<std::vector<float>> outputDelayRings;
    int outputDelayRingLength = 0;
    int outputDelayWritePos = 0;
    int outputDelayChannels = 0;
    int outputDelayActive = 0;

    // The block's MIDI, reused so a block with no MIDI needs no memory.
    std::vector<ExternalMidiBuffer> blockExternalMidi;
    juce::MidiBuffer blockMergedMidi, blockRackMidi, blockBurstMidi, blockProcessingMidi, emptyMidi, sliceMidi;

    // Mixing buses, sized at prepareToPlay.
    juce::AudioBuffer<float> monitorBus, loopRecordBus, liveSendBus;
    int preparedBlockSize = 0;

    // Audio watchdog
    std::function<int64_t()> watchdogClock;
    int64_t lastWatchdogRestartTick = 0;
    std::atomic<int64_t> watchdogTick { 0 };
    bool watchdogArmed = false;
    // From prepareToPlay to releaseResources: blocks may come ("Audio: off" otherwise).
    std::atomic<bool> audioPrepared { false };
    static constexpr int timerHz = 30;
    std::atomic<bool> watchdogRestartPending { false };
    std::atomic<int> watchdogRestartCount { 0 };
    std::shared_ptr<std::atomic<bool>> aliveFlag = std::make_shared<std::atomic<bool>> (true);

    // Stuck-note tracking

    // Strip identity
    std::atomic<int> mixerStripCount { 3 };
    std::array<int, maxMixerStrips> mixerStripIds {};
    std::array<juce::String, maxMixerStrips> mixerStripNames;
    int nextMixerStripId = 4;
    std::atomic<bool> localStopFallbackEnabled { true };

    StartupSwitches switches;

    HostRacks hostRacks;

    // Identity: the four strings are read and written only under identityMutex (never held with
    // midiBindingsMutex, never by a caller of saveIdentity).
    mutable std::mutex identityMutex;
    juce::String clientId;
    juce::String nickname;
    juce::String preferredSessionId;
    juce::String preferredServerUrl;
    juce::File identityFile; // set once by loadIdentity; saving is off while it is empty

    //==============================================================================================
    // Remote loops / session state

    // Message thread: the map being edited, whether it is already published (then the next edit copies
    // it; the parts' audio is shared, never copied), the published map's owner and maps the audio thread
    // may still read.
    std::shared_ptr<RemoteLoopMap> remoteLoopsWritable;
    bool remoteLoopsWritableShared = false;
    std::shared_ptr<const RemoteLoopMap> remoteLoopsPublishedOwner;
    std::vector<std::shared_ptr<const RemoteLoopMap>> retiredRemoteLoops;
    const std::shared_ptr<const RemoteLoopMap> emptyRemoteLoops = std::make_shared<const RemoteLoopMap>();

    // Hand-over to the audio thread without locks: the published map as a plain pointer, and the maps the
    // audio thread holds (current and latched), which the message thread never frees.
    std::atomic<const RemoteLoopMap*> remoteLoopsPublished { nullptr };
    std::atomic<const RemoteLoopMap*> remoteLoopsInUse { nullptr };
    std::atomic<const RemoteLoopMap*> heldRemoteLoopsInUse { nullptr };
    const RemoteLoopMap* audioRemoteLoops = nullptr; // audio thread
    const RemoteLoopMap* heldRemoteLoops = nullptr;  // audio thread
    std::atomic<bool> remoteLoopsResetPending { false };
    // A stop on the audio thread leaves the clearing of the waveform and chunk states to the message thread.
    std::atomic<bool> remoteViewsClearPending { false };
    std::atomic<bool> senderTrackersResetPending { false };
    std::atomic<bool> identitySavePending { false };

    // Per-block values of the remote mix (audio thread).
    int remoteOwnSlotOffset = 0;
    bool remoteRepeatDuringRecord = true;

    // The part each sender plays in the current song bar, found once per bar (or per new snapshot or
    // block) rather than per sample. Audio thread only; senders beyond the capacity are searched per sample.
    struct RemoteMixVoice
    {
        uint32_t sender = 0;
        const RemoteLoop* loop = nullptr; // null: nothing playable
        size_t activePart = 0;            // the loop's part count when no part covers the bar
        uint64_t availableFrames = 0;
        const float* data = nullptr;
        uint64_t size = 0;
        uint32_t channels = 0;
        float gain = 1.0f;
        int64_t relBars = -1; // -1: silent this bar
    };
    static constexpr size_t remoteMixVoiceCapacity = 64;
    std::array<RemoteMixVoice, remoteMixVoiceCapacity> remoteMixVoices {};
    size_t remoteMixVoiceCount = 0;
    const RemoteLoopMap* remoteMixMap = nullptr;
    int64_t remoteMixBar = -1, remoteMixSongBars = 0, remoteMixChunkBars = 0;

    mutable std::mutex senderTrackersMutex;
    std::unordered_map<uint32_t, SenderTracker> senderTrackers;
    mutable std::mutex cyclicChunkStatesMutex;
    std::unordered_map<uint32_t, CyclicChunkState> cyclicChunkStates;
    mutable std::mutex peerNamesMutex;
    std::unordered_map<uint32_t, juce::String> peerNames;
    mutable std::mutex remoteWaveformMutex;
    std::vector<float> remoteWaveform;
    LoopChunk incomingChunkScratch;
    // Senders a peer list no longer named (message thread): their chunks still in flight are refused until
    // a later list names them again, so a departed player's loop does not come back.
    std::unordered_set<uint32_t> departedSenderIds;

    // Senders that left the room, for the audio thread (single producer: message thread).
    juce::AbstractFifo departedSenderFifo { 256 };
    std::array<uint32_t, 256> departedSenderSlots {};
    std::atomic<bool> departedSenderOverflow { false };
    std::atomic<uint64_t> departedSendersHandled { 0 };

    bool createSenderIdIfMissing();
    bool ingestRemoteChunkImpl (const LoopChunk& chunk, std::vector<float>* takeSamples);
    bool isRemoteChunkAcceptable (const LoopChunk& chunk, juce::String& reason) const;
    void reclaimRetiredRemoteLoops();
    bool applyCyclicPreset (const juce::String& id, bool applyTempo, bool deferSave);
    void runRemoteHousekeeping();
    // Audio thread
    const RemoteLoopMap* acquirePublishedRemoteLoops() noexcept;
    void prepareRemoteMixForBlock() noexcept;
    void mixRemoteLoopsSample (float* out0, float* out1, int i) noexcept;
    static RemoteMixVoice findRemoteVoice (uint32_t sender, const RemoteLoop& loop, int64_t globalBar, int64_t songBars,
                                           int64_t chunkBars, float gain) noexcept;
    void holdRemoteLoopsSnapshot() noexcept;
    void releaseHeldRemoteLoops() noexcept;
    void stopRemotePlayback() noexcept;
    void handleDepartedSenders() noexcept;

public:
    //==============================================================================================
    // diagnostics: loop-sync calibration and tap check (engine/OstinaroCalibration.cpp); chunk lifecycle,
    // timing text, performance meter and debug switches (engine/OstinaroDiagnostics.cpp)

    using CalibrationState = quillmere::CalibrationState; // engine/DiagnosticsState.h

    static constexpr int calibrationProbeTotal = quillmere::calibrationProbeTotal;
    // Where each probe starts inside its one-second capture window, in seconds.
    static constexpr std::array<double, 8> kProbeStartsSec { 0.06, 0.09, 0.12, 0.15, 0.08, 0.14, 0.11, 0.17 };

    // Message thread: starts a calibration unless one runs.
    void startLoopSyncOffsetCalibration();
    bool isLoopSyncOffsetCalibrationRunning() const noexcept { return diag.calibrationRunning.load(); }
    int getLoopSyncOffsetCalibrationProgressPermille() const noexcept;
    juce::String getLoopSyncOffsetCalibrationStatusText() const;
    // Takes a finished estimate once; true when it is a valid number of milliseconds.
    bool consumeLoopSyncOffsetCalibrationEstimateMs (int& ms);

    bool isLoopSyncTapCheckEnabled() const noexcept { return diag.tapCheckEnabled.load(); }
    void setLoopSyncTapCheckEnabled (bool shouldBeEnabled) { diag.tapCheckEnabled.store (shouldBeEnabled); }
    juce::String getLoopSyncTapCheckStatusText() const;

    // The probe tone sweep for a probe index at a sample rate, and where it starts in a capture of
    // `captureLength` samples. Empty when no probe can be made.
    static void makeLoopSyncCalibrationProbe (int probeIndex, double sampleRate, int captureLength,
                                              std::vector<float>& waveform, int& probeStart);
    // The return delay of one probe in ms found by cross-correlation, or -1 when none is credible.
    static int estimateLoopSyncProbeDelayMs (const std::vector<float>& capture, const std::vector<float>& probe,
                                             int probeStart, double sampleRate);
    // The robust result of all probes' estimates (-1 marks an invalid probe); -1 when none is valid.
    static int aggregateLoopSyncCalibrationEstimates (const std::vector<int>& estimates);

    // Chunk lifecycle trace.
    using ChunkLifecycleEventType = quillmere::ChunkLifecycleEventType;

    // One ring slot (engine/ChunkLifecycleRing.h): relaxed atomic fields, `seq` published last.
    using ChunkLifecycleEvent = quillmere::ChunkLifecycleEvent;

    using Pass2LastPartState = quillmere::Pass2LastPartState;
    using SenderChunkStatus = quillmere::SenderChunkStatus;
    using PlaybackDebug = quillmere::PlaybackDebug;

    static constexpr int chunkLifecycleCapacity = (int) quillmere::chunkLifecycleRingCapacity;
    // (sender, part) play states the audio thread tracks; the table is sized at prepareToPlay.
    static constexpr int playPartStateCapacity = 4096;

    // Lock-free, no allocation; audio and message threads.
    void pushChunkLifecycleEvent (ChunkLifecycleEventType type, uint32_t senderId, uint32_t loopId, uint32_t cycle,
                                  uint16_t part, uint16_t partCount, uint16_t slot) noexcept;
    // Audio thread: the first sample of a part's bars was played.
    void emitChunkLifecyclePlayEvent (uint32_t senderId, uint32_t loopId, uint32_t cycle, uint16_t part,
                                      uint16_t partCount, uint16_t slot) noexcept;
    void clearChunkLifecycleDebugState() noexcept;
    uint32_t getChunkLifecycleWriteCount() const noexcept { return diag.chunkLifecycleWriteCount.load(); }
    const ChunkLifecycleEvent& getChunkLifecycleSlot (int index) const noexcept
    {
        return diag.chunkLifecycleEvents[(size_t) ((unsigned) index % (unsigned) chunkLifecycleCapacity)];
    }
    juce::String getChunkDebugText() const;
    std::vector<SenderChunkStatus> getSenderChunkStatus() const;
    PlaybackDebug getPlaybackDebug() const;

    // Performance meter.
    using PerfSection = quillmere::PerfSection; // engine/DiagnosticsState.h
    static constexpr int perfSectionCount = quillmere::perfSectionCount;
    static const char* getPerfSectionName (PerfSection section) noexcept;

    using PerfSectionStats = quillmere::PerfSectionStats;

    // Times one step from construction to destruction; a negative section measures nothing.
    struct PerfScope
    {
        PerfScope (OstinaroProcessor& p, int section) noexcept
            : owner (p), index (section), start (section >= 0 ? juce::Time::getHighResolutionTicks() : 0) {}
        PerfScope (OstinaroProcessor& p, PerfSection section) noexcept : PerfScope (p, (int) section) {}
        ~PerfScope() { if (index >= 0) owner.recordPerfTicks ((PerfSection) index, start, juce::Time::getHighResolutionTicks()); }
        OstinaroProcessor& owner;
        int index;
        int64_t start;
        JUCE_DECLARE_NON_COPYABLE (PerfScope)
    };

    bool isPerfMeterEnabled() const noexcept { return diag.perfEnabled.load(); }
    void setPerfMeterEnabled (bool shouldBeEnabled);
    void recordPerf (PerfSection section, int microseconds) noexcept;
    void recordPerfTicks (PerfSection section, int64_t startTicks, int64_t endTicks) noexcept;
    void flushPerfLogs();
    juce::String getPerfDebugText() const;
    const PerfSectionStats& getPerfSectionStats (PerfSection section) const noexcept { return diag.perfStats[(size_t) section]; }
    // Tests replace the clock that spaces the log lines (high-resolution ticks); empty restores the real one.
    void setPerfClockForTesting (std::function<int64_t()> clock) { diag.perfClock = std::move (clock); }

    juce::String getTimingDebugText() const;

    // Debug switches: each turns off one step of the loop-chunk pipeline; never saved.
    void setCyclicDebugNoReplace (bool on) { cyclicDebugNoReplace.store (on); }
    void setCyclicDebugMutePlayback (bool on) { debugMuteRemotePlayback.store (on); }
    bool isCyclicDebugMutePlayback() const noexcept { return debugMuteRemotePlayback.load(); }
    void setCyclicDebugSkipRecordWrite (bool on) { diag.cyclicDebugSkipRecordWrite.store (on); }
    bool isCyclicDebugSkipRecordWrite() const noexcept { return diag.cyclicDebugSkipRecordWrite.load (std::memory_order_relaxed); }
    void setCyclicDebugSkipChunkSend (bool on) { diag.cyclicDebugSkipChunkSend.store (on); }
    bool isCyclicDebugSkipChunkSend() const noexcept { return diag.cyclicDebugSkipChunkSend.load (std::memory_order_relaxed); }
    void setCyclicDebugSkipChunkProgress (bool on) { diag.cyclicDebugSkipChunkProgress.store (on); }
    bool isCyclicDebugSkipChunkProgress() const noexcept { return diag.cyclicDebugSkipChunkProgress.load (std::memory_order_relaxed); }
    void setCyclicDebugSkipChunkLog (bool on) { diag.cyclicDebugSkipChunkLog.store (on); }
    bool isCyclicDebugSkipChunkLog() const noexcept { return diag.cyclicDebugSkipChunkLog.load(); }
    void setCyclicDebugSkipChunkIngest (bool on) { diag.cyclicDebugSkipChunkIngest.store (on); }
    bool isCyclicDebugSkipChunkIngest() const noexcept { return diag.cyclicDebugSkipChunkIngest.load(); }

    // Audio-thread steps of the block (calls placed in processSlice).
    void captureLoopSyncCalibrationInput (const juce::AudioBuffer<float>& input) noexcept;
    void prepareLoopSyncTapCheckForBlock (int numSamples) noexcept;
    void processLoopSyncSample (float* out0, float* out1, int i) noexcept
    {
        if (diag.tapCheckBlockActive)
            processTapCheckSample (out0, out1, i);
        if (diag.calibrationBlockActive)
            processCalibrationProbeSample (out0, out1, i);
    }
    void finishLoopSyncCalibrationBlock (int numSamples) noexcept;
    void writeTimingDebugSnapshot() noexcept;
    // Remote playback records its grid search and the part it plays for the timing text, the playback
    // line and the lifecycle trace.
    // activePart is the loop's part count when no part covers the bar.
    void noteRemotePlaybackPosition (uint32_t sender, const RemoteLoop& loop, size_t activePart, int64_t globalBar,
                                     int64_t songBars, int64_t chunkBars, int64_t elapsed, int64_t offsetInPart,
                                     int64_t barLength, int ownOffset, uint64_t availableFrames) noexcept;
    // Block start: remembers the audio thread and captures the calibration input.
    void beginDiagnosticsBlock (const juce::AudioBuffer<float>& input) noexcept
    {
        audioThreadId.store (std::this_thread::get_id(), std::memory_order_relaxed);
        captureLoopSyncCalibrationInput (input);
    }
    // Take start: the play states start over (the trace itself is kept).
    void resetChunkLifecyclePlayStates() noexcept;

protected:
    // Prepared at prepareToPlay: the tap-check ring and the play-state table.
    void prepareDiagnostics (double newSampleRate);
    void processTapCheckSample (float* out0, float* out1, int i) noexcept;
    void processCalibrationProbeSample (float* out0, float* out1, int i) noexcept;
    void buildLoopSyncCalibrationProbe (int probeIndex);
    void runCalibrationWorker();
    void analyseCalibrationCapture();
    void appendChunkLifecycleEvent (ChunkLifecycleEventType type, uint32_t senderId, uint32_t loopId, uint32_t cycle,
                                    uint16_t part, uint16_t partCount, uint16_t slot, int repeat, int64_t samplePos,
                                    int modeValue) noexcept;
    bool isAudioThread() const noexcept { return audioThreadId.load (std::memory_order_relaxed) == std::this_thread::get_id(); }

    std::atomic<std::thread::id> audioThreadId {};

    // Calibration, tap check, chunk lifecycle, playback line, performance meter, local debug switches and
    // the timing snapshot (engine/DiagnosticsState.h). Its calibration worker is declared after everything
    // it touches, so it is joined first.
    using PlayPartEntry = quillmere::PlayPartEntry;
    using TimingSnapshot = quillmere::TimingSnapshot;
    using CalibrationWorker = quillmere::CalibrationWorker;
    quillmere::DiagnosticsState diag;

    // end of the diagnostics section
    //==============================================================================================

private:
    void processSlice (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);
    void prepareTransport (double newSampleRate, int maximumBlockSize);
    void applyStopNow();
    // Drops a record start, a count-in click and a latency tail still pending from the last take.
    void clearPendingTakeState() noexcept;
    void clearLatencyTail() noexcept;
    void recomputeTempo();
    void advanceBeatClock (double increment, int sampleRateInt);
    // Drums and fills (song/OstinaroDrums.cpp), audio thread.
    void renderDrumsForBlock (juce::MidiBuffer& midi, int numSamples) noexcept;
    void armBeatClick();
    void writeBlockEndSnapshot();
    bool prepareLoopBuffers (int64_t length);
    // Loop storage for a take made off the audio thread, so the take start only swaps it in; and the
    // timer's share of freeing what the audio thread left behind.
    void prepareLoopFor (double tempo, int beats, int bars);
    void prepareLoopForSettings();
    void prepareLoopForControl (const ControlChunk& control);
    void reclaimAudioThreadLeftovers();
    static thread_local bool insideAudioBlock;
    int64_t watchdogNow() const;

    void handleAsyncUpdate() override;
    void timerCallback() override;
    void markHostRackLoaded (int strip);

    bool writeIdentityNow();
    // Raised while loadIdentity runs: saves asked for on the way are skipped (its own final save covers
    // them), so the file is never written half-restored.
    bool loadingIdentity = false;

    // A save handed to the message thread but not yet run is written when the processor goes away. Declared
    // last, so it runs first in member destruction, while every value it writes still exists.
    struct PendingSaveFlusher
    {
        OstinaroProcessor& owner;
        ~PendingSaveFlusher();
    };
    PendingSaveFlusher pendingSaveFlusher { *this };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OstinaroProcessor)
};
