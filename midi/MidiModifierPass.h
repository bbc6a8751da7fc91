#pragma once

#include "midi/MidiControlState.h"

// The modifier pass, leaving its input as it is (audio thread): the buffer's events with what the modifiers
// add, built in scratch, or the buffer itself when none of its events is a modifier source. The dispatch
// reads the result and then clears the device buffer, so a device buffer never trades storage with the
// scratch (a small buffer's storage in the scratch would make the next big pass grow it on the audio thread).
const juce::MidiBuffer& withMidiModifiers (const juce::MidiBuffer& buffer, const MidiControlState::Snapshot& snapshot,
                                           juce::MidiBuffer& scratch);

// Replaces the buffer's events with the given ones by copying bytes: the buffer keeps its own storage (no
// allocation while the events fit in what it reserved).
inline void copyEventsInto (juce::MidiBuffer& buffer, const juce::MidiBuffer& events)
{
    buffer.data.clearQuick();
    buffer.data.addArray (events.data.begin(), events.data.size());
}
