/*
 * Builds a processor inside a temporary environment and pushes generated audio through it block by
 * block. Audio runs on the calling thread or on a driver thread, and both ways end in the same
 * per-block step. They share one audio buffer and one MIDI buffer without a lock, so only one may
 * run at a time, after the processor was prepared.
 */
#include "support/ProcessorHarness.h"

#include <chrono>
#include <cmath>

namespace qtest
{
InputGenerator silence()
{
    return [] (juce::AudioBuffer<float>& b, int64_t) { b.clear(); };
}

InputGenerator sine (double frequency, double sampleRate, float amplitude)
{
    // The phase comes from the absolute sample index, so the wave runs on unbroken across blocks
    // of any size.
    return [=] (juce::AudioBuffer<float>& b, int64_t start) {
        for (int i = 0; i < b.getNumSamples(); ++i)
        {
            const auto v = (float) (amplitude * std::sin (2.0 * juce::MathConstants<double>::pi * frequency
                                                          * (double) (start + i) / sampleRate));
            for (int ch = 0; ch < b.getNumChannels(); ++ch)
                b.setSample (ch, i, v);
        }
    };
}

InputGenerator noise (float amplitude, int seed)
{
    // Shared, so that copies of the returned function draw from one sequence instead of each
    // repeating it.
    auto random = std::make_shared<juce::Random> (seed);
    return [=] (juce::AudioBuffer<float>& b, int64_t) {
        for (int ch = 0; ch < b.getNumChannels(); ++ch)
            for (int i = 0; i < b.getNumSamples(); ++i)
                b.setSample (ch, i, amplitude * (random->nextFloat() * 2.0f - 1.0f));
    };
}

ProcessorHarness::ProcessorHarness (const juce::String& commandLine, ScopedTempEnvironment* sharedEnv)
{
    if (sharedEnv == nullptr)
    {
        ownedEnv = std::make_unique<ScopedTempEnvironment>();
        env = ownedEnv.get();
    }
    else
    {
        env = sharedEnv;
    }
    // The switches are set only while the constructor runs, so a processor made later does not
    // inherit them.
    OstinaroProcessor::setCommandLineForTesting (commandLine);
    proc = std::make_unique<OstinaroProcessor>();
    OstinaroProcessor::setCommandLineForTesting (std::nullopt);
}

ProcessorHarness::~ProcessorHarness()
{
    stopDriver();
    destroyProcessor();
}

void ProcessorHarness::destroyProcessor()
{
    stopDriver();
    proc.reset();
}

void ProcessorHarness::prepare (double sampleRate, int blockSize)
{
    rate = sampleRate;
    block = blockSize;
    proc->setRateAndBufferSizeDetails (sampleRate, blockSize);
    proc->prepareToPlay (sampleRate, blockSize);
    buffer.setSize (2, blockSize);
}

void ProcessorHarness::runBlock (const InputGenerator& input, const OutputSink& sink, int numSamples)
{
    // Shrinks for a short last block without reallocating; old samples stay, so a generator must
    // write every one.
    buffer.setSize (2, numSamples, false, false, true);
    const auto start = samplesProcessed.load();
    if (input)
        input (buffer, start);
    else
        buffer.clear();
    midi.clear();
    proc->processBlock (buffer, midi);
    if (sink)
        sink (buffer, start);
    // Counted after the sink returns: whoever reads the new total knows the sink has had those
    // samples.
    samplesProcessed.fetch_add (numSamples);
}

void ProcessorHarness::process (int64_t numSamples, const InputGenerator& input, const OutputSink& sink)
{
    while (numSamples > 0)
    {
        // With a block size of 512, 1200 samples run as 512, 512 and 176.
        const int n = (int) std::min<int64_t> (block, numSamples);
        runBlock (input, sink, n);
        // Parts handed over in the block reach the network engine on the chunk sender's thread; tests see
        // them before the next block, as a host would within a few milliseconds.
        proc->waitForLocalChunksForTesting();
        numSamples -= n;
    }
}

void ProcessorHarness::startDriver (InputGenerator input, OutputSink sink, bool realTime)
{
    stopDriver();
    driverRunning = true;
    driver = std::thread ([this, input = std::move (input), sink = std::move (sink), realTime] {
        const auto period = std::chrono::duration<double> ((double) block / rate);
        auto next = std::chrono::steady_clock::now();
        while (driverRunning.load())
        {
            runBlock (input, sink, block);
            if (realTime)
            {
                // Advances from the previous deadline, not from now, so one late block does not
                // shift all later ones.
                next += std::chrono::duration_cast<std::chrono::steady_clock::duration> (period);
                std::this_thread::sleep_until (next);
            }
        }
    });
}

void ProcessorHarness::stopDriver()
{
    driverRunning = false;
    if (driver.joinable())
        driver.join();
}
} // namespace qtest
