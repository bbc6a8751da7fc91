#pragma once

// What the test plug-ins share: one program, no tail, a generic editor.
#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>

class QsTestPlugin : public juce::AudioProcessor
{
public:
    using AudioProcessor::AudioProcessor;

    void releaseResources() override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return new juce::GenericAudioProcessorEditor (*this); }
    bool hasEditor() const override { return true; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
};

// The block size a plug-in was last prepared for, and the longest block it was ever handed that was longer
// than the block it was prepared for then (0: none), as its state reports them. A host must never hand one:
// a plug-in sizes its buffers by the prepared block. Written on the audio thread, read with the state.
class BlockSizes
{
public:
    void prepared (int blockSize) noexcept { preparedFor.store (blockSize); }

    void handed (int numSamples) noexcept
    {
        if (numSamples > preparedFor.load() && numSamples > overlong.load())
            overlong.store (numSamples);
    }

    void write (juce::XmlElement& xml) const
    {
        xml.setAttribute ("prepared", preparedFor.load());
        xml.setAttribute ("overlong", overlong.load());
    }

private:
    std::atomic<int> preparedFor { 0 }, overlong { 0 };
};
