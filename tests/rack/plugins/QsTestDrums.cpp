// Test instrument: no audio input; while notes on MIDI channel 10 are held it outputs a constant level of
// 0.25 per held note on both channels, otherwise silence. Its pedals on channel 10 hold notes as MIDI 1.0 has
// it: sustain (controller 64) and hold 2 (69) keep a released key sounding until they go up, sostenuto (66)
// keeps sounding the keys that were down when it went down. All notes off (123) lets go of every key, but a
// pedal still holds what it held; all sound off (120) silences everything at once. Its "release" parameter
// (seconds, 0 by default) lets an ended note fade out linearly from 0.25 over that time.
// prepareToPlay and reset end every note and fade at once; the pedals keep their positions, as a VST3
// plug-in's controller values (parameters) outlive its deactivation.
// Its state names the notes held at the end of the last block ("held", blank-separated; a fading note is not
// held), the pedals that were down ("pedal" for sustain, "sostenuto", "hold2": 1 or 0), the release time
// ("release") and the block sizes it was prepared for and handed (BlockSizes), so a test can tell which notes
// and pedal moves reached it.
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
    void prepareToPlay (double sampleRate, int blockSize) override
    {
        rate = sampleRate;
        sizes.prepared (blockSize);
        silence();
    }

    void reset() override { silence(); }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override
    {
        sizes.handed (buffer.getNumSamples());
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
                endLoose();
            }
            else if (m.isController())
            {
                const bool down = m.getControllerValue() >= 64;
                switch (m.getControllerNumber())
                {
                    case 64: sustain = down; break;
                    case 69: hold2 = down; break;
                    case 66:
                        if (down && ! sostenuto)
                            caught = keys;
                        if (! down)
                            caught.reset();
                        sostenuto = down;
                        break;
                    case 123: keys.reset(); break;
                    case 120: silence(); break;
                    default: break;
                }
                endLoose();
            }
        }
        render (buffer, position, buffer.getNumSamples());
        midi.clear();
        publish();
    }

    void getStateInformation (juce::MemoryBlock& dest) override
    {
        juce::StringArray notes;
        for (int note = 0; note < 128; ++note)
            if ((heldWords[(size_t) note / 64].load() >> (note % 64)) & 1u)
                notes.add (juce::String (note));
        juce::XmlElement xml ("QsTestDrums");
        xml.setAttribute ("held", notes.joinIntoString (" "));
        xml.setAttribute ("pedal", pedals.load() & 1);
        xml.setAttribute ("sostenuto", (pedals.load() >> 1) & 1);
        xml.setAttribute ("hold2", (pedals.load() >> 2) & 1);
        xml.setAttribute ("release", (double) release->get());
        sizes.write (xml);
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

    // The notes that no key and no pedal holds any more end; each fades out over the release time.
    void endLoose()
    {
        if (sustain || hold2)
            return;
        const auto notes = held & ~keys & ~caught;
        const int samples = (int) (release->get() * rate);
        for (int note = 0; note < 128 && samples > 0; ++note)
            if (notes[(size_t) note])
            {
                fading += tailLeft[(size_t) note] == 0 ? 1 : 0;
                tailLeft[(size_t) note] = tailLength[(size_t) note] = samples;
            }
        held &= ~notes;
    }

    // Every note and fade ends at once; the pedals stay where they are.
    void silence()
    {
        held.reset();
        keys.reset();
        caught.reset();
        tailLeft.fill (0);
        fading = 0;
        publish();
    }

    void publish()
    {
        for (size_t word = 0; word < heldWords.size(); ++word)
            heldWords[word].store (((held >> (word * 64)) & std::bitset<128> (~0ull)).to_ullong());
        pedals.store ((sustain ? 1 : 0) | (sostenuto ? 2 : 0) | (hold2 ? 4 : 0));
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
    std::bitset<128> held;   // sounding: a key down, or released while a pedal holds it
    std::bitset<128> keys;   // down
    std::bitset<128> caught; // down when the sostenuto pedal went down
    bool sustain = false, sostenuto = false, hold2 = false;
    std::array<int, 128> tailLeft {}, tailLength {}; // samples of each fading note's release, left and all
    int fading = 0; // notes with samples left
    std::atomic<int> pedals { 0 }; // bit 0 sustain, 1 sostenuto, 2 hold 2
    std::array<std::atomic<juce::uint64>, 2> heldWords {};
    BlockSizes sizes;
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new QsTestDrums(); }
