#pragma once

#include "engine/OstinaroProcessor.h"
#include "support/TestSupport.h"

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

namespace qtest
{
// Generated input: fills the block's input channels; `start` is the absolute sample index of the block.
using InputGenerator = std::function<void (juce::AudioBuffer<float>& buffer, int64_t start)>;
// Receives every processed block.
using OutputSink = std::function<void (const juce::AudioBuffer<float>& buffer, int64_t start)>;

InputGenerator silence();
InputGenerator sine (double frequency, double sampleRate, float amplitude = 0.5f);
InputGenerator noise (float amplitude = 0.5f, int seed = 1);

// Owns one processor in a private environment and drives its processBlock with generated audio.
class ProcessorHarness
{
public:
    // Creates the environment (unless one is given) and the processor, passing the switches as its command line.
    explicit ProcessorHarness (const juce::String& commandLine = {}, ScopedTempEnvironment* sharedEnv = nullptr);
    ~ProcessorHarness();

    OstinaroProcessor& processor() { return *proc; }
    ScopedTempEnvironment& environment() { return *env; }

    void prepare (double sampleRate, int blockSize);

    // Processes numSamples on the calling thread in blocks of the prepared size.
    void process (int64_t numSamples, const InputGenerator& input, const OutputSink& sink = {});

    // A driver thread that keeps calling processBlock (paced to real time when asked) until stopped.
    void startDriver (InputGenerator input, OutputSink sink = {}, bool realTime = true);
    void stopDriver();
    int64_t getSamplesProcessed() const noexcept { return samplesProcessed.load(); }

    // Destroys the processor now (the environment stays until the harness goes).
    void destroyProcessor();

private:
    void runBlock (const InputGenerator& input, const OutputSink& sink, int numSamples);

    std::unique_ptr<ScopedTempEnvironment> ownedEnv;
    ScopedTempEnvironment* env = nullptr;
    std::unique_ptr<OstinaroProcessor> proc;
    double rate = 48000.0;
    int block = 512;
    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;
    std::atomic<int64_t> samplesProcessed { 0 };
    std::atomic<bool> driverRunning { false };
    std::thread driver;
};
} // namespace qtest
