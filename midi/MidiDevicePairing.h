#pragma once

#include <juce_core/juce_core.h>

// How an input and an output are recognised as the two halves of one controller: their names compare equal
// once lower-cased and stripped of spaces, underscores, hyphens and the words "midi in" / "midi out"
// ("Pad-Station MIDI In" and "Pad Station MIDI Out" both become "padstation").
namespace MidiDevicePairing
{
inline juce::String normalizeDeviceName (const juce::String& name)
{
    return name.toLowerCase().removeCharacters (" _-").replace ("midiin", "").replace ("midiout", "");
}

// Either normalised name contains the other; an empty name is contained in every name.
inline bool namesPair (const juce::String& normalizedInput, const juce::String& normalizedOutput)
{
    return normalizedOutput.contains (normalizedInput) || normalizedInput.contains (normalizedOutput);
}
} // namespace MidiDevicePairing
