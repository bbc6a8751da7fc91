#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>

// Four hosted plug-ins in series. The message thread changes the slots under a spin lock that the audio
// thread only tries: when the rack is busy, the block passes it unprocessed rather than waiting, and the
// block's MIDI waits for the next block the rack runs (no note-off is lost to a busy rack).
//
// The message thread's reads (has, name, bypass, plug-in) take the view lock, which the audio thread never
// touches: a rack window refreshing never makes a block skip the rack. Whatever changes the slots or the
// bypass flags holds the view lock and then the spin lock.
class PluginRack
{
public:
    static constexpr int numSlots = 4;
    // A VST3 host hands a plug-in at most this many events a block (JUCE's hosting drops the rest): the
    // slots get no more than that, and what is left waits for the next block.
    static constexpr int maxEventsPerBlock = 2048;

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
    // input MIDI when there is none); `midi` itself is left as given. MIDI held from earlier blocks comes
    // first, at the block's start.
    // A plug-in wanting more channels than the buffer has runs on a scratch buffer sized on the message
    // thread (it sits the block out when the block is longer than that buffer).
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);

    // Audio thread, no lock: an enabled rack that cannot run this block (the racks are busy) keeps the
    // block's MIDI for the next block it runs. Bounded: when the held MIDI would outgrow its reserve, note
    // releases (note-offs, the pedals up, all notes and all sound off) are kept and the rest is dropped.
    void holdMidi (const juce::MidiBuffer& midi);

    // For a rack that stops running for a while (its strip removed) and keeps its plug-ins for its return.
    // releaseAndReset (message thread, once no block runs the rack any more): the slots are handed, in at most
    // maxReleaseBlocks blocks no longer than any of them was prepared for, the pedals up (sustain, sostenuto,
    // hold 2), a note-off for every strike still sounding (as many as those blocks take), all sound off and
    // all notes off on every channel they were handed MIDI on; then every slot's plug-in is reset, which ends
    // its voices and clears its delay lines (a hosted VST3 is deactivated and activated again). Their sound
    // goes nowhere and is not played out: the call returns at once, and the rack comes back silent. A rack
    // that has not run since its last reset is left as it is, and so is a released one (its next prepare
    // starts its plug-ins afresh).
    // dropHeldMidi (message thread, before the rack runs again): what it held from busy blocks before is
    // dropped before its next block, instead of being played then.
    static constexpr int maxReleaseBlocks = 4;
    void releaseAndReset();
    void dropHeldMidi() noexcept { heldMidiStale.store (true); }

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
    // Message thread, after prepareToPlay: one full block through the plug-in (see the .cpp).
    static void warmUp (juce::AudioPluginInstance& plugin, int blockSize);

    mutable juce::SpinLock lock;
    mutable std::mutex viewLock;
    std::array<std::unique_ptr<juce::AudioPluginInstance>, numSlots> slots;
    std::array<bool, numSlots> bypassed {};
    std::array<SlotShape, numSlots> shapes {};
    std::atomic<bool> enabled { false };
    RackPlayHead playHead;
    double preparedSampleRate = 0.0;
    int preparedBlockSize = 0;
    int preparedInputs = 0;
    int preparedOutputs = 0;

    // Audio-thread scratch, swapped or resized only under the lock. The MIDI buffers are reserved for a
    // block's whole playable MIDI and only ever swapped among themselves, so none of them grows.
    std::unique_ptr<juce::AudioBuffer<float>> scratch;
    juce::MidiBuffer carriedMidi, slotMidi;
    // MIDI the slots have not had yet, in order, every event at position 0. Audio thread only.
    juce::MidiBuffer heldMidi;
    // Set by dropHeldMidi; the audio thread empties heldMidi before it next adds to it or runs the slots.
    std::atomic<bool> heldMidiStale { false };
    void dropStaleHeldMidi() noexcept;
    // Moves what the slots get this block into carriedMidi: the held MIDI first, then `midi`.
    void takeBlockMidi (const juce::MidiBuffer& midi);

    // What the slots are not handed, because no plug-in can tell it was left out:
    // - a controller value (or pitch bend, or channel pressure) followed by another for the same controller
    //   and channel in the same block: JUCE's VST3 host hands a plug-in controllers as parameter changes,
    //   one value per block, the last one;
    // - a note-off (or note-on at velocity 0) for a note the slots were not handed a note-on for: it ends
    //   nothing (an all-notes-off burst is mostly these). Repeated note-ons of a key each keep a note-off.
    // Audio thread only.
    static constexpr int controlsPerChannel = 130;
    std::array<int, 16 * controlsPerChannel> lastControl {};
    std::array<uint8_t, 16 * 128> soundingNotes {};
    // Under the lock (audio thread, and releaseAndReset): the channels the slots were handed MIDI on since
    // their last release (bit c - 1 for channel c), and whether they ran a block since their last reset.
    uint16_t playedChannels = 0;
    bool ranSinceReset = false;
    // Under the lock: releaseResources was called and prepareToPlay not since (the plug-ins are inactive).
    bool released = false;
    static int controlIndex (const juce::MidiMessageMetadata& e) noexcept;
    // Marks, for each controller in `midi`, its position in the block's MIDI counted from `index`.
    void markLastControls (const juce::MidiBuffer& midi, int& index) noexcept;
    // Whether the event at `index` of the block's MIDI goes to the slots; counts the notes it starts and ends.
    bool delivers (const juce::MidiMessageMetadata& e, int index) noexcept;
    void appendToHeld (juce::MidiBufferIterator from, juce::MidiBufferIterator to);
    // Under the lock: the unbypassed slots in order on the buffer, each handed a copy of `carried` in
    // `handed`; a slot that makes MIDI replaces `carried` with what it made.
    void runSlots (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& carried, juce::MidiBuffer& handed);

    std::array<std::unique_ptr<juce::XmlElement>, numSlots> unloadedSlots;

    JUCE_DECLARE_NON_COPYABLE (PluginRack)
};
