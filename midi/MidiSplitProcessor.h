#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>

// How a keyboard is split into a bass and a piano part, and the velocity curve its note-ons go through.
struct MidiSplitSettings
{
    static constexpr std::array<float, 4> identityCurve { 0.0f, 1.0f / 3.0f, 2.0f / 3.0f, 1.0f };

    bool enabled = false;     // off: only the velocity curve applies
    int splitPoint = 60;      // first note of the piano part, 0..127
    int inputChannel = 2;     // only this channel is transformed; 0 = every channel; above 16 counts as 16
    int bassTranspose = 12;   // semitones, -48..48
    int pianoTranspose = -12; // semitones, -48..48
    int bassChannel = 3;      // 1..16
    int pianoChannel = 2;     // 1..16
    std::array<float, 4> curveX = identityCurve;
    std::array<float, 4> curveY = identityCurve;
};

// Stateless: runs on the MIDI input threads (one message at a time) and on the audio thread.
struct MidiSplitProcessor
{
    static constexpr int maxTranspose = 48;

    // The velocity (0..1) through a cubic Hermite curve of four points; the inner x points are ordered and kept
    // apart, every division is guarded, and the result stays in 0..1.
    static float mapVelocity (float velocity, const std::array<float, 4>& curveX, const std::array<float, 4>& curveY) noexcept;

    // Replaces the buffer's content with the split and curved events, each at its own sample position.
    static void process (juce::MidiBuffer& buffer, const MidiSplitSettings& settings);

    // The one message a note-on or note-off becomes (curve, part, transpose), or the message itself.
    static juce::MidiMessage transformNote (const juce::MidiMessage& m, const MidiSplitSettings& settings);
};
