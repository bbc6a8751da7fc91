// Test instrument: no audio input; while notes on MIDI channel 10 are held it outputs a constant level of
// 0.25 per held note on both channels, otherwise silence. Its state names the notes held at the end of the
// last block ("held", blank-separated), so a test can tell which notes reached it.
#include "QsTestPlugin.h"

#include <array>
#include <atomic>
#include <bitset>

namespace
{
class QsTestDrums final : public QsTestPlugin
{
public:
    QsTestDrums() : QsTestPlugin (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo())) {}

    const juce::String getName() const override { return "QsTestDrums"; }
    void prepareToPlay (double, int) override { held.reset(); }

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
                held.set ((size_t) m.getNoteNumber());
            else if (m.isNoteOff())
                held.reset ((size_t) m.getNoteNumber());
            else if (m.isAllNotesOff())
                held.reset();
        }
        render (buffer, position, buffer.getNumSamples());
        midi.clear();
        for (size_t word = 0; word < heldWords.size(); ++word)
            heldWords[word].store (((held >> (word * 64)) & std::bitset<128> (~0ull)).to_ullong());
    }

    void getStateInformation (juce::MemoryBlock& dest) override
    {
        juce::StringArray notes;
        for (int note = 0; note < 128; ++note)
            if ((heldWords[(size_t) note / 64].load() >> (note % 64)) & 1u)
                notes.add (juce::String (note));
        juce::XmlElement xml ("QsTestDrums");
        xml.setAttribute ("held", notes.joinIntoString (" "));
        copyXmlToBinary (xml, dest);
    }

    void setStateInformation (const void*, int) override {}
    bool acceptsMidi() const override { return true; }

private:
    void render (juce::AudioBuffer<float>& buffer, int from, int to) const
    {
        const float level = 0.25f * (float) held.count();
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            for (int i = from; i < juce::jmin (to, buffer.getNumSamples()); ++i)
                buffer.setSample (ch, i, level);
    }

    std::bitset<128> held;
    std::array<std::atomic<juce::uint64>, 2> heldWords {};
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new QsTestDrums(); }
