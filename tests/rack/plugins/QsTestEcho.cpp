// Test effect: a stereo echo. Each sample comes back every 100 ms at half the level of its previous repeat,
// added to the input. prepareToPlay and reset clear its delay line, as an effect's reset ends its tail. Its
// state reports the block sizes it was prepared for and handed (BlockSizes).
#include "QsTestPlugin.h"

#include <cmath>

namespace
{
class QsTestEcho final : public QsTestPlugin
{
public:
    QsTestEcho()
        : QsTestPlugin (BusesProperties().withInput ("Input", juce::AudioChannelSet::stereo())
                                           .withOutput ("Output", juce::AudioChannelSet::stereo()))
    {
    }

    const juce::String getName() const override { return "QsTestEcho"; }

    void prepareToPlay (double sampleRate, int blockSize) override
    {
        sizes.prepared (blockSize);
        line.setSize (2, juce::jmax (1, (int) std::lround (0.1 * sampleRate)));
        reset();
    }

    void reset() override
    {
        line.clear();
        position = 0;
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        sizes.handed (buffer.getNumSamples());
        const int channels = juce::jmin (buffer.getNumChannels(), line.getNumChannels());
        const int length = line.getNumSamples();
        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            for (int ch = 0; ch < channels; ++ch)
            {
                auto* repeats = line.getWritePointer (ch);
                const float in = buffer.getSample (ch, i);
                const float back = repeats[position];
                repeats[position] = 0.5f * (in + back);
                buffer.setSample (ch, i, in + back);
            }
            position = (position + 1) % length;
        }
    }

    void getStateInformation (juce::MemoryBlock& dest) override
    {
        juce::XmlElement xml ("QsTestEcho");
        sizes.write (xml);
        copyXmlToBinary (xml, dest);
    }

    void setStateInformation (const void*, int) override {}
    bool acceptsMidi() const override { return false; }

private:
    juce::AudioBuffer<float> line;
    int position = 0;
    BlockSizes sizes;
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new QsTestEcho(); }
