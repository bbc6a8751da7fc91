#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <cstring>
#include <limits>

// A channel message read straight from a MidiBuffer's bytes: the audio thread never builds a
// juce::MidiMessage (a long system-exclusive message would allocate).
struct MidiRawMessage
{
    uint8_t status = 0; // 0 for anything that is not a channel message
    int channel = 0;    // 1..16
    int data1 = 0;
    int data2 = 0;

    static MidiRawMessage from (const uint8_t* data, int numBytes) noexcept
    {
        MidiRawMessage m;
        if (numBytes < 1 || data[0] < 0x80 || data[0] >= 0xF0)
            return m;
        const int kind = data[0] & 0xF0;
        const int needed = (kind == 0xC0 || kind == 0xD0) ? 2 : 3;
        if (numBytes < needed)
            return m;
        m.status = (uint8_t) kind;
        m.channel = (data[0] & 0x0F) + 1;
        m.data1 = data[1] & 0x7F;
        m.data2 = needed == 3 ? (data[2] & 0x7F) : 0;
        return m;
    }

    bool isNoteOn() const noexcept { return status == 0x90 && data2 > 0; }
    bool isNoteOnOrOff() const noexcept { return status == 0x90 || status == 0x80; }
    bool isController() const noexcept { return status == 0xB0; }
    bool isProgramChange() const noexcept { return status == 0xC0; }
    // Polyphonic aftertouch or channel pressure.
    bool isPressure() const noexcept { return status == 0xA0 || status == 0xD0; }

    // Appends an event at a position no earlier than the buffer's last one. MidiBuffer::addEvent looks for
    // its place from the front on every call, which makes rebuilding a buffer of n events cost n * n; this
    // writes MidiBuffer's own event layout (position, size, bytes) at the end instead. The midi tests
    // compare it with addEvent, so a change of that layout in JUCE shows there.
    static void append (juce::MidiBuffer& out, const uint8_t* bytes, int numBytes, int position)
    {
        if (numBytes <= 0 || numBytes > 0xFFFF)
            return;
        const int at = out.data.size();
        out.data.insertMultiple (at, 0, (int) (sizeof (int32_t) + sizeof (uint16_t)) + numBytes);
        auto* d = out.data.begin() + at;
        juce::writeUnaligned<int32_t> (d, position);
        juce::writeUnaligned<uint16_t> (d + sizeof (int32_t), (uint16_t) numBytes);
        std::memcpy (d + sizeof (int32_t) + sizeof (uint16_t), bytes, (size_t) numBytes);
    }

    // Appends the events of `in` whose positions lie in [start, start + num) (num < 0: to the end), moved by
    // delta, after out's events: cost linear in the events. Queued MIDI sits at one position, where addEvent
    // would scan the whole buffer for every event. An event earlier than out's last one (never the case for
    // the block's queues) still goes to its sorted place through addEvent.
    static void appendEvents (juce::MidiBuffer& out, const juce::MidiBuffer& in, int start = 0, int num = -1, int delta = 0)
    {
        if (in.isEmpty())
            return;
        if (out.isEmpty() && start <= 0 && num < 0 && delta == 0 && in.getFirstEventTime() >= 0)
        {
            out.data.addArray (in.data.begin(), in.data.size()); // one copy, same layout
            return;
        }
        int last = out.isEmpty() ? std::numeric_limits<int>::min() : out.getLastEventTime();
        for (const auto meta : in)
        {
            if (meta.samplePosition < start)
                continue;
            if (num >= 0 && meta.samplePosition >= start + num)
                break;
            const int position = meta.samplePosition + delta;
            if (position >= last)
            {
                append (out, meta.data, meta.numBytes, position);
                last = position;
            }
            else
            {
                out.addEvent (meta.data, meta.numBytes, position);
            }
        }
    }

    // Appends a channel message (channel 1..16, data 0..127) without building a juce::MidiMessage.
    static void add (juce::MidiBuffer& out, int position, int kind, int channel, int data1, int data2 = 0)
    {
        const uint8_t bytes[3] = { (uint8_t) (kind | ((channel - 1) & 0x0F)), (uint8_t) (data1 & 0x7F), (uint8_t) (data2 & 0x7F) };
        append (out, bytes, kind == 0xC0 || kind == 0xD0 ? 2 : 3, position);
    }

    static void add (juce::MidiBuffer& out, int position, const MidiRawMessage& m)
    {
        add (out, position, m.status, m.channel, m.data1, m.data2);
    }
};
