// Loop-sync calibration and tap check.
//
// Calibration plays eight short tone sweeps through the output, captures one second of input around each
// and finds each sweep's return delay by cross-correlation. Capturing and playing run on the audio thread;
// the correlation of a full capture (tens of millions of multiply-adds) runs on a worker thread, which also
// prepares the next probe and hands the state back. The audio thread neither captures nor plays while the
// worker has the state, so every capture window starts with its probe at the same place as it would
// without the hand-over and the measured delay is the same.
#include "engine/OstinaroProcessor.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace
{
constexpr auto relaxed = std::memory_order_relaxed;

double calibrationRate (double sampleRate) noexcept
{
    return sampleRate > 0.0 ? (double) juce::jmax ((long long) 8000, std::llround (sampleRate)) : 48000.0;
}
} // namespace

//==================================================================================================
// Pure parts

void OstinaroProcessor::makeLoopSyncCalibrationProbe (int index, double sampleRate, int captureLen,
                                                      std::vector<float>& waveform, int& start)
{
    const double f = calibrationRate (sampleRate);
    const auto tenMs = (int64_t) std::llround (f * 0.01);
    const int length = tenMs < 64 ? 64 : (int) juce::jmin ((int64_t) (f / 5.0), tenMs);
    waveform.assign ((size_t) length, 0.0f);

    const int k = ((index % 8) + 8) % 8;
    start = (int) juce::jlimit ((int64_t) 0, (int64_t) juce::jmax (0, captureLen - length - 1),
                                (int64_t) std::llround (kProbeStartsSec[(size_t) k] * f));

    const double twoPi = 2.0 * juce::MathConstants<double>::pi;
    const double f0 = 900.0 + 120.0 * (k < 5 ? k : k - 5);
    const double width = 900.0 + 110.0 * ((3 * k) % 7);
    const double sign = (k % 2) != 0 ? -1.0 : 1.0;
    const double denominator = (double) (juce::jmax (2, length) - 1);
    double phase = k * 0.47123889803846897;
    for (int n = 0; n < length; ++n)
    {
        const double t = (double) n / denominator;
        const double window = 0.5 - 0.5 * std::cos (twoPi * t);
        phase += (f0 + t * width) * twoPi / f;
        waveform[(size_t) n] = (float) (std::sin (phase) * window * 0.68 * sign);
    }
}

int OstinaroProcessor::estimateLoopSyncProbeDelayMs (const std::vector<float>& capture, const std::vector<float>& probe,
                                                     int start, double sampleRate)
{
    const auto captureLen = (int64_t) capture.size();
    const auto length = (int64_t) probe.size();
    if (captureLen == 0 || length == 0 || ! (sampleRate > 0.0) || length >= captureLen)
        return -1;

    const int64_t maxLag = captureLen - length - 1;
    const int64_t lo = juce::jlimit ((int64_t) 0, juce::jmax ((int64_t) 0, maxLag), (int64_t) start + juce::jmax ((int64_t) 1, length / 2));
    int64_t hi = juce::jmin (maxLag, (int64_t) start + (int64_t) std::llround (sampleRate * 1.2));
    if (hi < lo)
        hi = lo;

    double energy = 0.0;
    for (const float v : probe)
        energy += (double) v * (double) v;
    if (! (energy > 1e-9))
        return -1;

    int64_t bestLag = -1;
    double best = -1.0;
    for (int64_t lag = lo; lag <= hi; ++lag)
    {
        double sum = 0.0;
        const float* c = capture.data() + lag;
        for (int64_t n = 0; n < length; ++n)
            sum += (double) probe[(size_t) n] * (double) c[n];
        const double a = std::abs (sum);
        if (a > best)
        {
            best = a;
            bestLag = lag;
        }
    }
    if (bestLag < 0 || best / energy < 0.03)
        return -1;
    const auto ms = std::llround ((double) juce::jmax ((int64_t) 0, bestLag - start) * 1000.0 / sampleRate);
    return (int) juce::jlimit ((long long) 0, (long long) 1000, ms);
}

int OstinaroProcessor::aggregateLoopSyncCalibrationEstimates (const std::vector<int>& estimates)
{
    std::vector<int> valid;
    for (const int e : estimates)
        if (e >= 0)
            valid.push_back (e);
    // The first probe often meets a device still settling: with enough others it does not count.
    if (valid.size() > 2 && ! estimates.empty() && estimates.front() >= 0)
        valid.erase (valid.begin());
    if (valid.empty())
        return -1;

    std::sort (valid.begin(), valid.end());
    const int median = valid[valid.size() / 2];
    const int tolerance = median / 10 + 18;
    std::vector<int> kept;
    for (const int v : valid)
        if (std::abs (v - median) <= tolerance)
            kept.push_back (v);
    if (kept.empty())
        kept = valid;
    return kept[kept.size() / 2];
}

//==================================================================================================
// Message thread

void OstinaroProcessor::buildLoopSyncCalibrationProbe (int index)
{
    makeLoopSyncCalibrationProbe (index, sampleRate.load(), captureLength, probeWaveform, probeStart);
    probeLength = (int) probeWaveform.size();
}

void OstinaroProcessor::startLoopSyncOffsetCalibration()
{
    if (calibrationRunning.load())
        return;
    // A worker left over from the previous run has finished its work; collect it before the state is reused.
    calibrationWorker.join();

    const double f = calibrationRate (sampleRate.load());
    captureLength = (int) f;
    capturePos = 0;
    probeIndex = 0;
    calibrationProbeCount.store (calibrationProbeTotal, relaxed);
    calibrationProbeNumber.store (1, relaxed);
    calibrationValidCount.store (0, relaxed);
    probeEstimates.assign ((size_t) calibrationProbeTotal, -1);
    calibrationEstimateMs.store (-1, relaxed);
    calibrationProgressPermille.store (0, relaxed);
    calibrationEstimatePending.store (false);
    calibrationAnalysisPending.store (false);
    calibrationState.store ((int) CalibrationState::Calibrating, relaxed);

    captureBuffer.assign ((size_t) captureLength, 0.0f);
    buildLoopSyncCalibrationProbe (0);
    if (probeWaveform.empty())
    {
        calibrationState.store ((int) CalibrationState::Failed, relaxed);
        return;
    }

    calibrationRunning.store (true, std::memory_order_release);
    // Started after the flag: the worker ends as soon as it sees no calibration running.
    calibrationWorker.thread = std::thread ([this] { runCalibrationWorker(); });
}

int OstinaroProcessor::getLoopSyncOffsetCalibrationProgressPermille() const noexcept
{
    return juce::jlimit (0, 1000, calibrationProgressPermille.load (relaxed));
}

juce::String OstinaroProcessor::getLoopSyncOffsetCalibrationStatusText() const
{
    const int probes = juce::jmax (1, calibrationProbeCount.load (relaxed));
    switch ((CalibrationState) calibrationState.load (relaxed))
    {
        case CalibrationState::Calibrating:
        {
            const int n = juce::jlimit (1, probes, calibrationProbeNumber.load (relaxed));
            const auto percent = std::llround ((double) calibrationProgressPermille.load (relaxed) * 0.1);
            return "Calibrating " + juce::String (n) + "/" + juce::String (probes) + "... " + juce::String ((int64_t) percent) + "%";
        }
        case CalibrationState::Calibrated:
        {
            const int estimate = calibrationEstimateMs.load (relaxed);
            if (estimate < 0)
                return "Calibrated";
            return "Calibrated: " + juce::String (estimate) + " ms (" + juce::String (calibrationValidCount.load (relaxed)) + "/"
                   + juce::String (probes) + ")";
        }
        case CalibrationState::Failed:
            return "Calibration failed (" + juce::String (calibrationValidCount.load (relaxed)) + "/" + juce::String (probes) + " valid)";
        case CalibrationState::Idle:
        default:
            return "Idle";
    }
}

bool OstinaroProcessor::consumeLoopSyncOffsetCalibrationEstimateMs (int& ms)
{
    if (! calibrationEstimatePending.exchange (false))
        return false;
    const int estimate = calibrationEstimateMs.load();
    ms = estimate;
    return estimate >= 0;
}

juce::String OstinaroProcessor::getLoopSyncTapCheckStatusText() const
{
    if (! isLoopSyncTapCheckEnabled())
        return "Tap Check: off";
    const int offset = juce::jlimit (0, 1000, loopSyncOffsetMs.load());
    return "Tap Check: " + juce::String (juce::jmax (0, 1000 - offset)) + " ms delay (2 beats @120, offset " + juce::String (offset)
           + " ms)";
}

//==================================================================================================
// Worker thread

void OstinaroProcessor::runCalibrationWorker()
{
    while (! calibrationWorker.stop.load())
    {
        if (calibrationAnalysisPending.load (std::memory_order_acquire))
        {
            analyseCalibrationCapture();
            if (! calibrationRunning.load())
                return;
            continue;
        }
        if (! calibrationRunning.load())
            return;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
}

void OstinaroProcessor::analyseCalibrationCapture()
{
    const int probes = juce::jmax (1, calibrationProbeCount.load (relaxed));
    const int p = juce::jlimit (0, probes - 1, probeIndex);
    const double rate = sampleRate.load();

    const int estimate = estimateLoopSyncProbeDelayMs (captureBuffer, probeWaveform, probeStart, rate);
    if ((size_t) p < probeEstimates.size())
        probeEstimates[(size_t) p] = estimate;
    calibrationValidCount.store ((int) std::count_if (probeEstimates.begin(), probeEstimates.end(), [] (int e) { return e >= 0; }), relaxed);

    if (p + 1 < probes)
    {
        probeIndex = p + 1;
        calibrationProbeNumber.store (p + 2, relaxed);
        capturePos = 0;
        std::fill (captureBuffer.begin(), captureBuffer.end(), 0.0f);
        buildLoopSyncCalibrationProbe (p + 1);
        // Back to the audio thread, which captures the next window from its next block on.
        calibrationAnalysisPending.store (false, std::memory_order_release);
        return;
    }

    const int result = aggregateLoopSyncCalibrationEstimates (probeEstimates);
    calibrationEstimateMs.store (result);
    calibrationEstimatePending.store (result >= 0);
    calibrationState.store ((int) (result >= 0 ? CalibrationState::Calibrated : CalibrationState::Failed), relaxed);
    calibrationProgressPermille.store (1000, relaxed);
    // Running goes down before the hand-back flag, so the audio thread never takes a finished run for a
    // capture in progress.
    calibrationRunning.store (false);
    calibrationAnalysisPending.store (false, std::memory_order_release);
}

//==================================================================================================
// Audio thread

void OstinaroProcessor::captureLoopSyncCalibrationInput (const juce::AudioBuffer<float>& input) noexcept
{
    calibrationBlockActive = calibrationRunning.load (std::memory_order_acquire)
                             && ! calibrationAnalysisPending.load (std::memory_order_acquire);
    if (! calibrationBlockActive)
        return;
    calibrationBlockStart = capturePos;
    if (captureBuffer.empty())
        return;

    const int numSamples = input.getNumSamples();
    const int inputs = juce::jmin (input.getNumChannels(), getTotalNumInputChannels());
    const int n = juce::jmin (numSamples, captureLength - capturePos);
    if (n < 1)
        return;
    const float* in0 = inputs >= 1 ? input.getReadPointer (0) : nullptr;
    const float* in1 = inputs >= 2 ? input.getReadPointer (1) : nullptr;
    float* dest = captureBuffer.data() + capturePos;
    for (int i = 0; i < n; ++i)
    {
        if (in1 != nullptr)
            dest[i] = 0.5f * (in0[i] + in1[i]);
        else
            dest[i] = in0 != nullptr ? in0[i] : 0.0f;
    }
}

void OstinaroProcessor::processCalibrationProbeSample (float* out0, float* out1, int i) noexcept
{
    const int q = calibrationBlockStart + i;
    if (q < probeStart || q >= probeStart + probeLength)
        return;
    const float s = probeWaveform[(size_t) (q - probeStart)];
    if (out0 != nullptr)
        out0[i] = std::tanh (out0[i] + s);
    if (out1 != nullptr)
        out1[i] = std::tanh (out1[i] + s);
}

void OstinaroProcessor::finishLoopSyncCalibrationBlock (int numSamples) noexcept
{
    if (! calibrationBlockActive)
        return;
    calibrationBlockActive = false;

    capturePos = (int) juce::jlimit ((int64_t) 0, (int64_t) captureLength, (int64_t) calibrationBlockStart + numSamples);
    const int probes = juce::jmax (1, calibrationProbeCount.load (relaxed));
    const int p = juce::jlimit (0, probes - 1, probeIndex);
    const double done = (double) juce::jmax ((int64_t) 0, (int64_t) p * captureLength + capturePos);
    const auto permille = std::llround (done * 1000.0 / (double) juce::jmax ((int64_t) 1, (int64_t) probes * captureLength));
    calibrationProgressPermille.store ((int) juce::jlimit ((long long) 0, (long long) 1000, permille), relaxed);

    if (capturePos < captureLength)
        return;
    // The capture is full: the worker thread takes it from here.
    calibrationAnalysisPending.store (true, std::memory_order_release);
}

//==================================================================================================
// Tap check

void OstinaroProcessor::prepareLoopSyncTapCheckForBlock (int numSamples) noexcept
{
    const double rate = sampleRate.load (relaxed);
    tapCheckBlockActive = false;
    const auto reset = [this] {
        if (tapCheckRingLength != 0 || tapCheckClickSamplesLeft != 0 || tapCheckSampleCounter != 0)
        {
            tapCheckRingLength = 0;
            tapCheckWriteIndex = 0;
            tapCheckSampleCounter = 0;
            tapCheckHalfPeriod = 0;
            tapCheckBeatIndex = 0;
            tapCheckClickSamplesLeft = 0;
            tapCheckClickFreq = 1800.0;
            tapCheckClickPhase = 0.0;
        }
    };
    if (! tapCheckEnabled.load (relaxed) || ! (rate > 0.0))
    {
        reset();
        return;
    }

    const int half = (int) juce::jmax ((long long) 1, std::llround (rate * 0.5));
    const int period = 2 * half;
    const auto offset = (int64_t) std::llround ((double) getLoopSyncOffsetMs() * rate / 1000.0);
    const int delay = (int) juce::jlimit ((int64_t) 0, (int64_t) period, (int64_t) period - offset);
    const int64_t wanted = juce::jmax ((int64_t) delay + 1, (int64_t) juce::jmax ((long long) 8000, std::llround (rate)) + period);
    // The ring's memory was reserved at prepareToPlay for this rate; a longer ring is never made here.
    if (wanted > (int64_t) tapCheckRing.size())
    {
        reset();
        return;
    }
    tapCheckHalfPeriod = half;
    tapCheckDelay = delay;
    if ((int) wanted != tapCheckRingLength)
    {
        tapCheckRingLength = (int) wanted;
        tapCheckWriteIndex = 0;
        tapCheckSampleCounter = 0;
        tapCheckBeatIndex = 0;
        tapCheckClickSamplesLeft = 0;
        tapCheckClickPhase = 0.0;
        std::fill_n (tapCheckRing.begin(), tapCheckRingLength, 0.0f);
    }

    const bool haveInput = stripInputCopy.getNumChannels() >= 1 && stripInputCopy.getNumSamples() >= numSamples;
    tapCheckIn0 = haveInput ? stripInputCopy.getReadPointer (0) : nullptr;
    tapCheckIn1 = haveInput && stripInputCopy.getNumChannels() >= 2 ? stripInputCopy.getReadPointer (1) : nullptr;
    tapCheckBlockActive = tapCheckRingLength > 0;
}

void OstinaroProcessor::processTapCheckSample (float* out0, float* out1, int i) noexcept
{
    const double rate = sampleRate.load (relaxed);
    float x = 0.0f;
    if (tapCheckIn0 != nullptr)
        x = tapCheckIn1 != nullptr ? 0.5f * (tapCheckIn0[i] + tapCheckIn1[i]) : tapCheckIn0[i];

    // Read before write: a delay of 0 returns the input one whole ring later.
    int r = (tapCheckWriteIndex - tapCheckDelay) % tapCheckRingLength;
    if (r < 0)
        r += tapCheckRingLength;
    const float y = tapCheckRing[(size_t) r];
    tapCheckRing[(size_t) tapCheckWriteIndex] = x;
    if (++tapCheckWriteIndex >= tapCheckRingLength)
        tapCheckWriteIndex = 0;

    if (std::abs (y) > 1e-9f)
    {
        if (out0 != nullptr)
            out0[i] = std::tanh (y * 1.2f + out0[i]);
        if (out1 != nullptr)
            out1[i] = std::tanh (y * 1.2f + out1[i]);
    }

    const int clickLength = (int) juce::jmax ((long long) 1, std::llround (rate * 0.013));
    if (tapCheckHalfPeriod > 0 && tapCheckSampleCounter % tapCheckHalfPeriod == 0)
    {
        tapCheckClickSamplesLeft = (int) std::llround (rate * 0.013);
        tapCheckClickFreq = tapCheckBeatIndex == 0 ? 2400.0 : 1700.0;
        tapCheckBeatIndex = (tapCheckBeatIndex + 1) % 4;
        tapCheckClickPhase = 0.0;
    }
    if (tapCheckClickSamplesLeft > 0)
    {
        const float level = (float) tapCheckClickSamplesLeft / (float) clickLength * 0.2f;
        const float s = std::sin ((float) tapCheckClickPhase) * level;
        if (out0 != nullptr)
            out0[i] = std::tanh (out0[i] + s);
        if (out1 != nullptr)
            out1[i] = std::tanh (out1[i] + s);
        tapCheckClickPhase += tapCheckClickFreq * 2.0 * juce::MathConstants<double>::pi / rate;
        --tapCheckClickSamplesLeft;
    }
    ++tapCheckSampleCounter;
}
