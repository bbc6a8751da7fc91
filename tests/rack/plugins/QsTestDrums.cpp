// Test instrument: no audio input; while notes on MIDI channel 10 are held it outputs a constant level of
// 0.25 per held note on both channels, otherwise silence. The sustain pedal (controller 64 on channel 10)
// holds a released key until the pedal goes up. Its "release" parameter (seconds, 0 by default) lets an ended
// note fade out linearly from 0.25 over that time. Its state names the notes held at the end of the last block
// ("held", blank-separated; a fading note is not held), whether the pedal was down ("pedal", 1 or 0) and the
// release time ("release"), so a test can tell which notes and pedal moves reached it.
#include "QsTestPlugin.h"

#include <array>
#include <atomic>
#include <bitset>

namespace
{
class QsTestDrums final : public QsTestPlugin
{
public:
    QsTestDrums() : QsTestPlugin (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo()))
    {
        addParameter (release = new juce::AudioParameterFloat ("release", "Release", 0.0f, 1.0f, 0.0f));
    }

    const juce::String getName() const override { return "QsTestDrums"; }
    void prepareToPlay (double sampleRate, int) override
    {
        rate = sampleRate;
        held.reset();
        keys.reset();
        pedal = false;
        tailLeft.fill (0);
        fading = 0;
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        int position = 0;
        for (const auto event : midi)
        {
            render (buffer, position, event.samplePosition);
            position = juce::jmax (position, event.samplePosition);
            const auto m = event.getMessage();
            if (m.getChannel() != 10)
                continue;
            if (m.isNoteOn())
            {
                start (m.getNoteNumber());
            }
            else if (m.isNoteOff())
            {
                keys.reset ((size_t) m.getNoteNumber());
                if (! pedal)
                    end (held & ~keys);
            }
            else if (m.isSustainPedalOn())
                pedal = true;
            else if (m.isSustainPedalOff())
            {
                pedal = false;
                end (held & ~keys);
            }
            else if (m.isAllNotesOff())
            {
                keys.reset();
                end (held);
            }
        }
        render (buffer, position, buffer.getNumSamples());
        midi.clear();
        for (size_t word = 0; word < heldWords.size(); ++word)
            heldWords[word].store (((held >> (word * 64)) & std::bitset<128> (~0ull)).to_ullong());
        pedalDown.store (pedal);
    }

    void getStateInformation (juce::MemoryBlock& dest) override
    {
        juce::StringArray notes;
        for (int note = 0; note < 128; ++note)
            if ((heldWords[(size_t) note / 64].load() >> (note % 64)) & 1u)
                notes.add (juce::String (note));
        juce::XmlElement xml ("QsTestDrums");
        xml.setAttribute ("held", notes.joinIntoString (" "));
        xml.setAttribute ("pedal", pedalDown.load() ? 1 : 0);
        xml.setAttribute ("release", (double) release->get());
        copyXmlToBinary (xml, dest);
    }

    void setStateInformation (const void*, int) override {}
    bool acceptsMidi() const override { return true; }

private:
    void start (int note)
    {
        if (tailLeft[(size_t) note] > 0)
        {
            tailLeft[(size_t) note] = 0;
            --fading;
        }
        held.set ((size_t) note);
        keys.set ((size_t) note);
    }

    // The notes stop being held; each fades out over the release time.
    void end (const std::bitset<128>& notes)
    {
        const int samples = (int) (release->get() * rate);
        for (int note = 0; note < 128 && samples > 0; ++note)
            if (notes[(size_t) note])
            {
                fading += tailLeft[(size_t) note] == 0 ? 1 : 0;
                tailLeft[(size_t) note] = tailLength[(size_t) note] = samples;
            }
        held &= ~notes;
    }

    void render (juce::AudioBuffer<float>& buffer, int from, int to)
    {
        const float level = 0.25f * (float) held.count();
        for (int i = from; i < juce::jmin (to, buffer.getNumSamples()); ++i)
        {
            float sample = level;
            for (int note = 0; fading > 0 && note < 128; ++note)
                if (auto& left = tailLeft[(size_t) note]; left > 0)
                {
                    sample += 0.25f * (float) left / (float) tailLength[(size_t) note];
                    if (--left == 0)
                        --fading;
                }
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                buffer.setSample (ch, i, sample);
        }
    }

    juce::AudioParameterFloat* release = nullptr;
    double rate = 44100.0;
    std::bitset<128> held; // sounding: a key down, or released while the pedal is down
    std::bitset<128> keys; // down
    bool pedal = false;
    std::array<int, 128> tailLeft {}, tailLength {}; // samples of each fading note's release, left and all
    int fading = 0; // notes with samples left
    std::atomic<bool> pedalDown { false };
    std::array<std::atomic<juce::uint64>, 2> heldWords {};
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new QsTestDrums(); }
