// Test effect: stereo gain. Its state is the gain and the last transport position it was given, so a test
// can read both back through the host.
#include "QsTestPlugin.h"

namespace
{
// The audio thread stores the transport values and the host may ask for the state on another
// thread, so they are atomics. Each is stored on its own, so a state read during a block can mix
// two positions.
class QsTestGain final : public QsTestPlugin
{
public:
    QsTestGain()
        : QsTestPlugin (BusesProperties().withInput ("Input", juce::AudioChannelSet::stereo())
                                           .withOutput ("Output", juce::AudioChannelSet::stereo()))
    {
        // AudioProcessor owns the added parameter, so the raw pointer needs no delete. The default
        // of 1.0 passes audio unchanged.
        addParameter (gain = new juce::AudioParameterFloat ("gain", "Gain", 0.0f, 2.0f, 1.0f));
    }

    const juce::String getName() const override { return "QsTestGain"; }
    void prepareToPlay (double, int) override {}

    // Mono or stereo, but the same on both sides: mono in with stereo out is refused.
    bool isBusesLayoutSupported (const BusesLayout& layouts) const override
    {
        const auto& out = layouts.getMainOutputChannelSet();
        return out == layouts.getMainInputChannelSet() && (out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo());
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        if (auto* head = getPlayHead())
        {
            // Without a position from the host, the values last seen stay.
            if (const auto position = head->getPosition())
            {
                // A field the host leaves out is stored as the value the member starts with, -1
                // here.
                seenSamples.store (position->getTimeInSamples().orFallback (-1));
                seenBpm.store (position->getBpm().orFallback (0.0));
                seenPpq.store (position->getPpqPosition().orFallback (-1.0));
                seenPlaying.store (position->getIsPlaying());
            }
        }
        buffer.applyGain (gain->get());
    }

    void getStateInformation (juce::MemoryBlock& dest) override
    {
        juce::XmlElement xml ("QsTestGain");
        xml.setAttribute ("gain", (double) gain->get());
        // Written as text because XmlElement has no 64-bit integer attribute, and a double is
        // exact only up to 2^53.
        xml.setAttribute ("timeInSamples", juce::String (seenSamples.load()));
        xml.setAttribute ("bpm", seenBpm.load());
        xml.setAttribute ("ppq", seenPpq.load());
        xml.setAttribute ("playing", seenPlaying.load() ? 1 : 0);
        copyXmlToBinary (xml, dest);
    }

    void setStateInformation (const void* data, int size) override
    {
        // Data that is not this plug-in's XML leaves the gain alone. The transport values are
        // readings and are not restored.
        if (auto xml = getXmlFromBinary (data, size); xml != nullptr && xml->hasTagName ("QsTestGain"))
            *gain = (float) xml->getDoubleAttribute ("gain", 1.0);
    }

    bool acceptsMidi() const override { return false; }

private:
    juce::AudioParameterFloat* gain = nullptr;
    std::atomic<juce::int64> seenSamples { -1 };
    std::atomic<double> seenBpm { 0.0 }, seenPpq { -1.0 };
    std::atomic<bool> seenPlaying { false };
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new QsTestGain(); }
