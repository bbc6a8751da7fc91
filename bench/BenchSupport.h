#pragma once

// What the processBlock benchmarks share: allocation, free and mutex counting on the driving thread, a
// session stand-in, timing of one armed call and a main that keeps the processor's files in a scratch folder.
#include "engine/OstinaroProcessor.h"
#include "tests/support/AllocationWatch.h"
#include "tests/support/RecordingTransport.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

namespace bench
{
// The counting hooks (global operator new/delete and pthread_mutex_lock) count only while armed, and only on
// the thread that armed them.
extern thread_local bool hooksArmed;
inline int64_t allocations() noexcept { return qtest::AllocationWatch::counts().allocations; }
inline int64_t frees() noexcept { return qtest::AllocationWatch::counts().frees; }
extern std::atomic<int64_t> mutexLocks;
extern std::atomic<int64_t> mutexWaits; // locks that could not be taken at once

void resetCounts() noexcept;

// Runs f with the hooks armed; returns the seconds it took.
template <typename F>
double timeArmed (F&& f)
{
    const auto t0 = std::chrono::steady_clock::now();
    hooksArmed = true;
    {
        const qtest::AllocationWatch watching;
        f();
    }
    hooksArmed = false;
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - t0).count();
}

// Mean time per block as a share (in percent) of the block's real-time period.
inline double realTimePercent (double seconds, int64_t blocks, int blockSize, double rate)
{
    const double period = (double) blockSize / rate;
    return blocks > 0 ? seconds / (double) blocks / period * 100.0 : 0.0;
}

// Copies the input into the block buffer and runs one processBlock with no MIDI.
inline void processInput (OstinaroProcessor& p, const juce::AudioBuffer<float>& input, juce::AudioBuffer<float>& buffer,
                          juce::MidiBuffer& midi)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        buffer.copyFrom (ch, 0, input, ch, 0, buffer.getNumSamples());
    midi.clear();
    p.processBlock (buffer, midi);
}

// Installs the session stand-in (nothing leaves the machine; chunks and controls are delivered by hand).
qtest::RecordingTransport& installTransport (OstinaroProcessor& p);

// The processBlock rigs' start: the session stand-in, prepared at the rate and block size, the click off,
// eight mixer strips.
inline void prepareWithEightStrips (OstinaroProcessor& p, double rate, int blockSize)
{
    installTransport (p);
    p.setRateAndBufferSizeDetails (rate, blockSize);
    p.prepareToPlay (rate, blockSize);
    p.setClickEnabled (false);
    while (p.getMixerStripCount() < 8)
        p.addMixerStrip();
}

// Runs the registered benchmarks with HOME and XDG_CONFIG_HOME in a scratch folder (the processor writes
// its logs and settings into the user folders), removed afterwards.
// atEnd runs after the last benchmark, while JUCE is still up.
// p50, p99 and max of block times (seconds) as a share of the block's period, in percent.
inline void setBlockShareCounters (benchmark::State& state, std::vector<double> times, double period)
{
    if (times.empty())
        return;
    std::sort (times.begin(), times.end());
    const auto pct = [&] (double q) { return times[(size_t) std::min ((double) times.size() - 1, q * (double) times.size())] / period * 100.0; };
    state.counters["p50_pct"] = pct (0.5);
    state.counters["p99_pct"] = pct (0.99);
    state.counters["max_pct"] = times.back() / period * 100.0;
}

int runBenchmarks (int argc, char** argv, const char* scratchName, const std::function<void()>& atEnd = {});
} // namespace bench
