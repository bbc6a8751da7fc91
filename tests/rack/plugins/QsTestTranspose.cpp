// Test MIDI effect: audio passes unchanged; every note on and note off comes out 12 semitones higher (notes
// that would pass 127 are dropped), everything else as it came in. Only its own output leaves it.
#include "QsTestPlugin.h"

namespace
{
class QsTestTranspose final : public QsTestPlugin
{
public:
    static constexpr int semitones = 12;

    QsTestTranspose()
        : QsTestPlugin (BusesProperties().withInput ("Input", juce::AudioChannelSet::stereo())
                                           .withOutput ("Output", juce::AudioChannelSet::stereo()))
    {
    }

    const juce::String getName() const override { return "QsTestTranspose"; }
    void prepareToPlay (double, int) override { out.ensureSize (4096); }

    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer& midi) override
    {
        out.clear();
        for (const auto event : midi)
        {
            auto m = event.getMessage();
            if (m.isNoteOnOrOff())
            {
                if (m.getNoteNumber() + semitones > 127)
                    continue;
                m.setNoteNumber (m.getNoteNumber() + semitones);
            }
            out.addEvent (m, event.samplePosition);
        }
        midi.swapWith (out);
    }

    void getStateInformation (juce::MemoryBlock& dest) override { dest.reset(); }
    void setStateInformation (const void*, int) override {}
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return true; }

private:
    juce::MidiBuffer out;
};
} // namespace

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter() { return new QsTestTranspose(); }
