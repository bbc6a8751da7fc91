#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <memory>

// Four hosted plug-ins in series. The message thread changes the slots under a spin lock that the audio
// thread only tries: when the rack is busy, the block passes it unprocessed rather than waiting.
class PluginRack
{
public:
    static constexpr int numSlots = 4;
    // MIDI bytes reserved for the per-slot MIDI copies, so that ordinary blocks never grow them.
    static constexpr int midiReserveBytes = 8192;

    // The play head handed to every hosted plug-in: the host's position, copied in once per block.
    class RackPlayHead : public juce::AudioPlayHead
    {
    public:
        ~RackPlayHead() override = default;
        juce::Optional<PositionInfo> getPosition() const override { return position; }

        PositionInfo position;
    };

    PluginRack();
    ~PluginRack();

    bool isEnabled() const noexcept { return enabled.load(); }
    void setEnabled (bool on) noexcept { enabled.store (on); }

    static bool isSlotValid (int slot) noexcept { return slot >= 0 && slot < numSlots; }

    bool hasPlugin (int slot) const;
    juce::String getPluginName (int slot) const;
    bool isSlotBypassed (int slot) const;
    void setSlotBypassed (int slot, bool on);

    // The raw instance; do not keep it beyond the current message-thread operation.
    juce::AudioPluginInstance* getPlugin (int slot) const;

    // Prepares the plug-in outside the lock, swaps it in (a null plug-in empties the slot) and clears the
    // slot's bypass; the replaced instance is released and destroyed after the lock. False only for a slot
    // outside 0..3, in which case the plug-in is left with the caller.
    bool setPlugin (int slot, std::unique_ptr<juce::AudioPluginInstance>& plugin,
                    double sampleRate, int blockSize, int numInputs, int numOutputs);
    bool setPlugin (int slot, std::unique_ptr<juce::AudioPluginInstance>&& plugin,
                    double sampleRate, int blockSize, int numInputs, int numOutputs);
    void clearPlugin (int slot);

    // The two halves of setPlugin, for callers that hold their own lock only around the swap:
    // preparePlugin takes no lock (it can take long); exchangePlugin swaps under the spin lock, clears the
    // slot's bypass and any kept slot text, and returns the old instance unreleased; disposePlugin deletes
    // the instance's open editor, then releases and destroys it (message thread).
    void preparePlugin (juce::AudioPluginInstance& plugin, double sampleRate, int blockSize, int numInputs, int numOutputs);
    std::unique_ptr<juce::AudioPluginInstance> exchangePlugin (int slot, std::unique_ptr<juce::AudioPluginInstance> plugin);
    static void disposePlugin (std::unique_ptr<juce::AudioPluginInstance> plugin);

    // A saved slot whose plug-in could not be created: its "Slot" element is kept so that the next save writes
    // it back, until the slot is loaded or cleared. Message thread only.
    void keepUnloadedSlot (int slot, const juce::XmlElement& slotXml);
    const juce::XmlElement* getUnloadedSlot (int slot) const;
    // The kept slot's plug-in name; empty when the slot keeps nothing.
    juce::String getUnloadedPluginName (int slot) const;

    // Audio thread, no lock: the position the hosted plug-ins see.
    void setTransportPosition (const juce::AudioPlayHead::PositionInfo& position) noexcept;
    const RackPlayHead& getPlayHead() const noexcept { return playHead; }

    void prepareToPlay (double sampleRate, int blockSize, int numInputs, int numOutputs);
    void releaseResources();

    // Audio thread: runs the enabled, unbypassed slots in order on the buffer; never waits. The slots share
    // one MIDI stream in order: each gets what the last MIDI-producing slot before it put out (the rack's
    // input MIDI when there is none); `midi` itself is left as given.
    // A plug-in wanting more channels than the buffer has runs on a scratch buffer sized on the message
    // thread (it sits the block out when the block is longer than that buffer).
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);

    double getPreparedSampleRate() const noexcept { return preparedSampleRate; }
    int getPreparedBlockSize() const noexcept { return preparedBlockSize; }
    int getPreparedInputs() const noexcept { return preparedInputs; }
    int getPreparedOutputs() const noexcept { return preparedOutputs; }

    // The rack's lock, for callers that must hold the rack still (tests use it to stand in for a busy rack).
    juce::SpinLock& getLock() noexcept { return lock; }

private:
    // What processBlock needs of a slot's plug-in, read on the message thread when it is set or prepared.
    struct SlotShape
    {
        bool noInputs = false;
        bool producesMidi = false;
        int channels = 0; // the larger of its input and output channel counts
    };
    static SlotShape shapeOf (const juce::AudioPluginInstance* plugin);
    // Grows the scratch buffer (outside the lock) to fit the slots' channels and the block size.
    void fitScratch (int channels, int samples);

    mutable juce::SpinLock lock;
    std::array<std::unique_ptr<juce::AudioPluginInstance>, numSlots> slots;
    std::array<bool, numSlots> bypassed {};
    std::array<SlotShape, numSlots> shapes {};
    std::atomic<bool> enabled { false };
    RackPlayHead playHead;
    double preparedSampleRate = 0.0;
    int preparedBlockSize = 0;
    int preparedInputs = 0;
    int preparedOutputs = 0;

    // Audio-thread scratch, swapped or resized only under the lock.
    std::unique_ptr<juce::AudioBuffer<float>> scratch;
    juce::MidiBuffer carriedMidi, slotMidi;

    std::array<std::unique_ptr<juce::XmlElement>, numSlots> unloadedSlots;

    JUCE_DECLARE_NON_COPYABLE (PluginRack)
};
