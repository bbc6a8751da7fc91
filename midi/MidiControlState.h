#pragma once

#include "engine/OstinaroProcessor.h"
#include "midi/SnapshotPublisher.h"

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

// Everything MIDI control keeps: the binding lists and modifiers (edited on the message thread under
// the bindings mutex), the immutable copy of them the audio thread dispatches from, the learn state,
// the controller-mode detection tables, the split-toggle tap time, and the two hand-overs from the
// audio thread to the message thread (the action ring and learned modifiers).
struct MidiControlState
{
    using Binding = OstinaroProcessor::MidiBinding;
    using Modifier = OstinaroProcessor::MidiModifier;
    using Action = OstinaroProcessor::MidiAction;
    using BindingList = std::vector<Binding>;

    static constexpr int numStrips = OstinaroProcessor::maxMixerStrips;
    static constexpr int numSlots = 4;
    static constexpr int numTargetLists = 31; // indexed by target 1..30 (16 has no list)

    // The action ring: JUCE's fifo keeps one slot free, so at most actionSlots - 1 actions wait.
    static constexpr int actionSlots = 128;
    // Learned modifiers waiting for the message thread (a learn completes at most once per armed learn).
    static constexpr int learnedModifierSlots = 8;
    // Two presses of a split-toggle binding at most this far apart are a double tap.
    static constexpr uint32_t splitDoubleTapMs = 350;
    // Room the modifier scratch buffer reserves at prepare (bytes of MIDI events).
    static constexpr int scratchReserveBytes = 64 * 1024;

    //==============================================================================================
    // Guarded by bindingsMutex (message thread and MIDI input threads; never the audio thread).
    mutable std::mutex bindingsMutex;
    std::array<BindingList, numTargetLists> targetBindings;
    std::array<BindingList, numStrips> stripModDepthBindings;
    std::array<BindingList, numStrips> stripMonitorLevelBindings;
    std::array<std::array<BindingList, numSlots>, numStrips> hostedSlotBypassBindings;
    std::vector<Modifier> modifiers;

    //==============================================================================================
    // What the audio thread dispatches from: a copy of the lists above, indexed by message.
    struct Candidate
    {
        const Binding* binding = nullptr;
        int8_t target = 0;
        int8_t strip = 0;
        int8_t slot = 0;
        bool deviceBound = false; // the device rule applies: the list is strict or the binding names a device
    };

    struct Snapshot
    {
        // Message keys: note-on or controller, channel 1..16, number 0..127.
        static constexpr int numKeys = 2 * 16 * 128;
        static int noteKey (int channel, int note) noexcept { return (channel - 1) * 128 + note; }
        static int ccKey (int channel, int controller) noexcept { return 16 * 128 + (channel - 1) * 128 + controller; }

        std::array<BindingList, numTargetLists> targetBindings;
        std::array<BindingList, numStrips> stripModDepthBindings;
        std::array<BindingList, numStrips> stripMonitorLevelBindings;
        std::array<std::array<BindingList, numSlots>, numStrips> hostedSlotBypassBindings;
        std::vector<Modifier> modifiers;

        // Every binding that can handle a key, in dispatch order: candidates[keyStart[k] .. keyStart[k + 1]).
        std::array<uint32_t, numKeys + 1> keyStart {};
        std::vector<Candidate> candidates;

        // The sources of the modifiers (note on/off, controller, program change; channel; number), so that a
        // buffer none of whose messages is a source stays as it is.
        static constexpr int numModifierKeys = 3 * 16 * 128;
        std::bitset<numModifierKeys> modifierSources;
    };

    // Copies the lists and modifiers (caller holds bindingsMutex) and publishes the copy. Every edit of the
    // lists ends with it: the audio thread sees only what was published.
    void publishLocked();
    SnapshotPublisher<Snapshot> published;

    //==============================================================================================
    // Learn state (atomics: armed on the message thread, read and completed on the audio thread).
    std::atomic<int> learnTarget { OstinaroProcessor::None };
    std::atomic<int> learnStripIndex { 0 };
    std::atomic<int> learnSlotIndex { 0 };
    // A binding, modifier or per-device setting changed and the settings file must be written.
    std::atomic<bool> mappingDirty { false };

    // The dispatch's own copy of the click volume (linear gain 0..2), written by the audio thread's
    // click-volume mapping and by setClickVolume on the message thread.
    std::atomic<float> clickVolume { 1.0f };

    // Switches of the diagnostics window; not persisted.
    std::atomic<bool> injectModifiers { true };
    std::atomic<bool> ignoreAftertouch { false };

    //==============================================================================================
    // Audio thread only: controller mode detection, indexed by (channel - 1) * 128 + controller.
    std::array<int, 16 * 128> ccLastValue {};
    std::array<int, 16 * 128> ccDetectedMode {};
    std::array<int, 16 * 128> ccRelativeHits {};
    // Rebuilt events of the modifier and aftertouch passes; reserved at prepare for a whole block's playable MIDI.
    juce::MidiBuffer scratch;

    // Split-toggle double tap: the last press time (0 for none) and the millisecond clock (tests inject one).
    std::atomic<uint32_t> splitToggleLastPressMs { 0 };
    std::function<uint32_t()> clock = [] { return juce::Time::getMillisecondCounter(); };

    //==============================================================================================
    // Audio thread -> message thread.
    juce::AbstractFifo actionFifo { actionSlots };
    std::array<Action, actionSlots> actions;
    juce::AbstractFifo learnedModifierFifo { learnedModifierSlots };
    std::array<Modifier, learnedModifierSlots> learnedModifiers;

    MidiControlState()
    {
        ccLastValue.fill (-1);
        const std::lock_guard<std::mutex> lock (bindingsMutex);
        publishLocked();
    }
};

// Applies the published modifiers to the buffer, building into scratch and copying the result back, so that
// neither trades its reserved storage (audio thread; midi/MidiModifierPass.h has the form that leaves the
// buffer as it is).
void applyMidiModifiers (juce::MidiBuffer& buffer, const MidiControlState::Snapshot& snapshot, juce::MidiBuffer& scratch);
