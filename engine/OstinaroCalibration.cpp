// Loop-sync calibration and tap check.
//
// Calibration plays eight short tone sweeps through the output, captures one second of input around each
// and finds each sweep's return delay by cross-correlation. Capturing and playing run on the audio thread;
// the correlation of a full capture (tens of millions of multiply-adds) runs on a worker thread, which also
// prepares the next probe and hands the state back. The audio thread neither captures nor plays while the
// worker has the state, so every capture window starts with its probe at the same place as it would
// without the hand-over and the measured delay is the same.
#include "engine/OstinaroProcessor.h"
#include "engine/MemoryOrder.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace
{
// The probe builder and the capture length both take the rate from here, so window and sweep agree
// in whole samples per second: 44100.4 becomes 44100 and 4000 is raised to 8000. A rate that is
// zero, negative or NaN falls back to 48000.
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
    // A sweep lasts 10 ms: 480 samples at 48 kHz, 80 at the lowest rate of 8 kHz.
    const int length = tenMs < 64 ? 64 : (int) juce::jmin ((int64_t) (f / 5.0), tenMs);
    waveform.assign ((size_t) length, 0.0f);

    // The second remainder brings a negative index into 0..7 as well: -1 gives 7.
    const int k = ((index % 8) + 8) % 8;
    // The start is held back far enough for the whole sweep to lie inside the window with a sample
    // to spare: with 48000 captured samples and a sweep of 480 it is 47519 at most. A window
    // shorter than the sweep gives 0.
    start = (int) juce::jlimit ((int64_t) 0, (int64_t) juce::jmax (0, captureLen - length - 1),
                                (int64_t) std::llround (kProbeStartsSec[(size_t) k] * f));

    const double twoPi = 2.0 * juce::MathConstants<double>::pi;
    // Starting frequencies run from 900 to 1380 Hz for probes 0 to 4 and begin again at 900 for
    // probe 5.
    const double f0 = 900.0 + 120.0 * (k < 5 ? k : k - 5);
    // Probes that share a starting frequency differ in width, so no two of the eight sweeps are
    // alike: probe 0 rises by 900 Hz, probe 5 by 1010 Hz.
    const double width = 900.0 + 110.0 * ((3 * k) % 7);
    const double sign = (k % 2) != 0 ? -1.0 : 1.0;
    // Dividing by length - 1 makes t reach exactly 1 on the last sample, so the window closes at
    // zero at both ends.
    const double denominator = (double) (juce::jmax (2, length) - 1);
    double phase = k * 0.47123889803846897;
    for (int n = 0; n < length; ++n)
    {
        const double t = (double) n / denominator;
        // A raised cosine fades the sweep in and out, so it begins and ends without a step that
        // would be heard as a click.
        const double window = 0.5 - 0.5 * std::cos (twoPi * t);
        // The phase is summed up from the momentary frequency instead of being computed from t,
        // which keeps the sine continuous while the frequency climbs. Probe 0 goes from 900 to
        // 1800 Hz.
        phase += (f0 + t * width) * twoPi / f;
        waveform[(size_t) n] = (float) (std::sin (phase) * window * 0.68 * sign);
    }
}

// Lays the probe over the capture at each lag of a search range, takes the lag with the strongest
// match and returns its distance from start in milliseconds, 0 to 1000. A result of -1 means no
// usable return was found; the aggregation and the valid count rely on that sign.
int OstinaroProcessor::estimateLoopSyncProbeDelayMs (const std::vector<float>& capture, const std::vector<float>& probe,
                                                     int start, double sampleRate)
{
    const auto captureLen = (int64_t) capture.size();
    const auto length = (int64_t) probe.size();
    // Written as a negated comparison so that a NaN rate is refused too. The length test also
    // guarantees that maxLag below is not negative.
    if (captureLen == 0 || length == 0 || ! (sampleRate > 0.0) || length >= captureLen)
        return -1;

    // The last lag at which the whole probe still lies inside the capture, so the inner loop
    // cannot read past its end.
    const int64_t maxLag = captureLen - length - 1;
    // The search begins half a probe after the playing position, so at 48 kHz nothing closer than
    // 240 samples, or 5 ms, is considered. The clamp keeps a late start within the capture.
    const int64_t lo = juce::jlimit ((int64_t) 0, juce::jmax ((int64_t) 0, maxLag), (int64_t) start + juce::jmax ((int64_t) 1, length / 2));
    // With a capture of one second the end of the capture is reached before these 1.2 seconds are,
    // so maxLag is then the limit.
    int64_t hi = juce::jmin (maxLag, (int64_t) start + (int64_t) std::llround (sampleRate * 1.2));
    // Leaves at least one lag to try when the range would be empty.
    if (hi < lo)
        hi = lo;

    // The probe's correlation with itself. Divided by it, a peak reads as the gain of the return:
    // an exact copy at full level gives 1, one at half level 0.5.
    double energy = 0.0;
    for (const float v : probe)
        energy += (double) v * (double) v;
    // A silent probe would make the division below meaningless.
    if (! (energy > 1e-9))
        return -1;

    int64_t bestLag = -1;
    // Starting below zero lets the first lag win even on a silent capture, and the strict
    // comparison keeps the earliest of equal peaks.
    double best = -1.0;
    for (int64_t lag = lo; lag <= hi; ++lag)
    {
        double sum = 0.0;
        const float* c = capture.data() + lag;
        for (int64_t n = 0; n < length; ++n)
            sum += (double) probe[(size_t) n] * (double) c[n];
        // The magnitude counts, so a return path that inverts the signal is still found.
        const double a = std::abs (sum);
        if (a > best)
        {
            best = a;
            bestLag = lag;
        }
    }
    // A return weaker than about 3 percent of the probe's level is treated as noise or as no
    // connection at all.
    if (bestLag < 0 || best / energy < 0.03)
        return -1;
    // For example, a start of 4800 and a best lag of 9600 at 48 kHz are 4800 samples apart, which
    // gives 100 ms.
    const auto ms = std::llround ((double) juce::jmax ((int64_t) 0, bestLag - start) * 1000.0 / sampleRate);
    return (int) juce::jlimit ((long long) 0, (long long) 1000, ms);
}

// Takes the median of the valid estimates, drops those far from it and returns the median of the
// rest, or -1 if none is valid. With 300, 120, 118, -1, 122, 400, 121, 119 the leading 300 goes
// first; the median of the others is 121, its tolerance 30, so 400 goes too and the result is 120.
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
    // With an even count this is the upper of the two middle values.
    const int median = valid[valid.size() / 2];
    // The tolerance grows with the delay but never falls below 18 ms, so small delays are not
    // thinned out by ordinary jitter. The division is in whole milliseconds.
    const int tolerance = median / 10 + 18;
    std::vector<int> kept;
    for (const int v : valid)
        if (std::abs (v - median) <= tolerance)
            kept.push_back (v);
    if (kept.empty())
        kept = valid;
    // Filtering kept the sorted order, so the middle element is again a median.
    return kept[kept.size() / 2];
}

//==================================================================================================
// Message thread

void OstinaroProcessor::buildLoopSyncCalibrationProbe (int index)
{
    // Writes plain fields that the audio thread reads, so it may run only while that thread keeps
    // away: before the running flag goes up, or on the worker while the analysis flag is set. The
    // capture length must already be set.
    makeLoopSyncCalibrationProbe (index, sampleRate.load(), diag.captureLength, diag.probeWaveform, diag.probeStart);
    diag.probeLength = (int) diag.probeWaveform.size();
}

void OstinaroProcessor::startLoopSyncOffsetCalibration()
{
    // A second start during a run is ignored, because the worker and the audio thread are using
    // the fields reset below.
    if (diag.calibrationRunning.load())
        return;
    // A worker left over from the previous run has finished its work; collect it before the state is reused.
    diag.calibrationWorker.join();

    const double f = calibrationRate (sampleRate.load());
    // One second of samples; each probe gets a window of this length.
    diag.captureLength = (int) f;
    diag.capturePos = 0;
    diag.probeIndex = 0;
    diag.calibrationProbeCount.store (calibrationProbeTotal, relaxed);
    diag.calibrationProbeNumber.store (1, relaxed);
    diag.calibrationValidCount.store (0, relaxed);
    // -1 marks a probe without a result, so probes still to come are not counted as valid.
    diag.probeEstimates.assign ((size_t) calibrationProbeTotal, -1);
    diag.calibrationEstimateMs.store (-1, relaxed);
    diag.calibrationProgressPermille.store (0, relaxed);
    // An estimate of the last run that nobody fetched is dropped here, so it cannot pass for a
    // result of this one.
    diag.calibrationEstimatePending.store (false);
    diag.calibrationAnalysisPending.store (false);
    diag.calibrationState.store ((int) CalibrationState::Calibrating, relaxed);

    // The memory is made before the run is announced; the audio thread only writes into it.
    diag.captureBuffer.assign ((size_t) diag.captureLength, 0.0f);
    buildLoopSyncCalibrationProbe (0);
    if (diag.probeWaveform.empty())
    {
        diag.calibrationState.store ((int) CalibrationState::Failed, relaxed);
        return;
    }

    // The release store publishes all the plain fields set above to the audio thread, which loads
    // the flag with acquire. It therefore has to come after them.
    diag.calibrationRunning.store (true, std::memory_order_release);
    // Started after the flag: the worker ends as soon as it sees no calibration running.
    diag.calibrationWorker.thread = std::thread ([this] { runCalibrationWorker(); });
}

int OstinaroProcessor::getLoopSyncOffsetCalibrationProgressPermille() const noexcept
{
    return juce::jlimit (0, 1000, diag.calibrationProgressPermille.load (relaxed));
}

juce::String OstinaroProcessor::getLoopSyncOffsetCalibrationStatusText() const
{
    const int probes = juce::jmax (1, diag.calibrationProbeCount.load (relaxed));
    switch ((CalibrationState) diag.calibrationState.load (relaxed))
    {
        case CalibrationState::Calibrating:
        {
            const int n = juce::jlimit (1, probes, diag.calibrationProbeNumber.load (relaxed));
            // Permille to percent, rounded: 125 gives 12.5 and is shown as 13.
            const auto percent = std::llround ((double) diag.calibrationProgressPermille.load (relaxed) * 0.1);
            return "Calibrating " + juce::String (n) + "/" + juce::String (probes) + "... " + juce::String ((int64_t) percent) + "%";
        }
        case CalibrationState::Calibrated:
        {
            const int estimate = diag.calibrationEstimateMs.load (relaxed);
            if (estimate < 0)
                return "Calibrated";
            // The count covers all probes with a valid estimate, including those the aggregation
            // then left out.
            return "Calibrated: " + juce::String (estimate) + " ms (" + juce::String (diag.calibrationValidCount.load (relaxed)) + "/"
                   + juce::String (probes) + ")";
        }
        case CalibrationState::Failed:
            return "Calibration failed (" + juce::String (diag.calibrationValidCount.load (relaxed)) + "/" + juce::String (probes) + " valid)";
        case CalibrationState::Idle:
        default:
            return "Idle";
    }
}

bool OstinaroProcessor::consumeLoopSyncOffsetCalibrationEstimateMs (int& ms)
{
    // The exchange hands each result out once; later calls return false and leave ms alone until
    // another run succeeds.
    if (! diag.calibrationEstimatePending.exchange (false))
        return false;
    const int estimate = diag.calibrationEstimateMs.load();
    ms = estimate;
    return estimate >= 0;
}

juce::String OstinaroProcessor::getLoopSyncTapCheckStatusText() const
{
    if (! isLoopSyncTapCheckEnabled())
        return "Tap Check: off";
    const int offset = juce::jlimit (0, 1000, loopSyncOffsetMs.load());
    // Two beats at 120 BPM last 1000 ms and the delay is what the offset leaves of them, as in
    // prepareLoopSyncTapCheckForBlock: an offset of 120 gives 880 ms.
    return "Tap Check: " + juce::String (juce::jmax (0, 1000 - offset)) + " ms delay (2 beats @120, offset " + juce::String (offset)
           + " ms)";
}

//==================================================================================================
// Worker thread

void OstinaroProcessor::runCalibrationWorker()
{
    // Stop is looked at between analyses only, so joining the thread can take as long as one full
    // correlation.
    while (! diag.calibrationWorker.stop.load())
    {
        // Pairs with the release in finishLoopSyncCalibrationBlock: once the flag is seen, the
        // captured samples are visible here too.
        if (diag.calibrationAnalysisPending.load (std::memory_order_acquire))
        {
            analyseCalibrationCapture();
            if (! diag.calibrationRunning.load())
                return;
            continue;
        }
        if (! diag.calibrationRunning.load())
            return;
        // Polling spares the audio thread a lock or a wake-up call; it only has to set a flag.
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
}

// Runs while the analysis flag is set, which is what makes the worker the owner of the capture,
// the probe and the position. Clearing that flag must stay the last step on both ways out.
void OstinaroProcessor::analyseCalibrationCapture()
{
    const int probes = juce::jmax (1, diag.calibrationProbeCount.load (relaxed));
    const int p = juce::jlimit (0, probes - 1, diag.probeIndex);
    const double rate = sampleRate.load();

    const int estimate = estimateLoopSyncProbeDelayMs (diag.captureBuffer, diag.probeWaveform, diag.probeStart, rate);
    if ((size_t) p < diag.probeEstimates.size())
        diag.probeEstimates[(size_t) p] = estimate;
    // Recounted from the whole list after each probe; entries still at -1 do not count.
    diag.calibrationValidCount.store ((int) std::count_if (diag.probeEstimates.begin(), diag.probeEstimates.end(), [] (int e) { return e >= 0; }), relaxed);

    if (p + 1 < probes)
    {
        diag.probeIndex = p + 1;
        // The number shown is one-based: after probe index 0 the text moves on to 2.
        diag.calibrationProbeNumber.store (p + 2, relaxed);
        // The next window starts at position 0, so its probe is again found relative to the start
        // of the capture.
        diag.capturePos = 0;
        std::fill (diag.captureBuffer.begin(), diag.captureBuffer.end(), 0.0f);
        buildLoopSyncCalibrationProbe (p + 1);
        // Back to the audio thread, which captures the next window from its next block on.
        diag.calibrationAnalysisPending.store (false, std::memory_order_release);
        return;
    }

    const int result = aggregateLoopSyncCalibrationEstimates (diag.probeEstimates);
    // Stored before the pending flag, so a caller that sees the flag reads this run's estimate.
    diag.calibrationEstimateMs.store (result);
    diag.calibrationEstimatePending.store (result >= 0);
    diag.calibrationState.store ((int) (result >= 0 ? CalibrationState::Calibrated : CalibrationState::Failed), relaxed);
    diag.calibrationProgressPermille.store (1000, relaxed);
    // Running goes down before the hand-back flag, so the audio thread never takes a finished run for a
    // capture in progress.
    diag.calibrationRunning.store (false);
    diag.calibrationAnalysisPending.store (false, std::memory_order_release);
}

//==================================================================================================
// Audio thread

void OstinaroProcessor::captureLoopSyncCalibrationInput (const juce::AudioBuffer<float>& input) noexcept
{
    // Decided once per block: the worker may hand the state back at any moment, and a capture that
    // began in the middle of a block would not line up with its probe.
    diag.calibrationBlockActive = diag.calibrationRunning.load (std::memory_order_acquire)
                             && ! diag.calibrationAnalysisPending.load (std::memory_order_acquire);
    if (! diag.calibrationBlockActive)
        return;
    // Kept apart from capturePos as the origin for the probe's samples in this block; the position
    // itself moves on in finishLoopSyncCalibrationBlock.
    diag.calibrationBlockStart = diag.capturePos;
    if (diag.captureBuffer.empty())
        return;

    const int numSamples = input.getNumSamples();
    // Channels beyond the processor's inputs are not taken for input.
    const int inputs = juce::jmin (input.getNumChannels(), getTotalNumInputChannels());
    // The last block is cut at the end of the window: with 48000 samples and blocks of 512, the
    // 94th supplies only 384.
    const int n = juce::jmin (numSamples, diag.captureLength - diag.capturePos);
    if (n < 1)
        return;
    const float* in0 = inputs >= 1 ? input.getReadPointer (0) : nullptr;
    const float* in1 = inputs >= 2 ? input.getReadPointer (1) : nullptr;
    float* dest = diag.captureBuffer.data() + diag.capturePos;
    for (int i = 0; i < n; ++i)
    {
        // Averaging keeps a signal that is equal on both channels at its own level. Without any
        // input, silence is written, so the window still fills and the probe simply counts as not
        // found.
        if (in1 != nullptr)
            dest[i] = 0.5f * (in0[i] + in1[i]);
        else
            dest[i] = in0 != nullptr ? in0[i] : 0.0f;
    }
}

void OstinaroProcessor::processCalibrationProbeSample (float* out0, float* out1, int i) noexcept
{
    // The sample's place in the capture window, so playing and capturing share one time axis. The
    // block flag is not tested here, so this is meant for the samples of an active block only.
    const int q = diag.calibrationBlockStart + i;
    if (q < diag.probeStart || q >= diag.probeStart + diag.probeLength)
        return;
    const float s = diag.probeWaveform[(size_t) (q - diag.probeStart)];
    // Mixed into what is already there; tanh keeps the sum within full scale.
    if (out0 != nullptr)
        out0[i] = std::tanh (out0[i] + s);
    if (out1 != nullptr)
        out1[i] = std::tanh (out1[i] + s);
}

void OstinaroProcessor::finishLoopSyncCalibrationBlock (int numSamples) noexcept
{
    if (! diag.calibrationBlockActive)
        return;
    // Cleared so that a block is counted once.
    diag.calibrationBlockActive = false;

    // Samples beyond the window are dropped, and the next window begins at the start of a later
    // block.
    diag.capturePos = (int) juce::jlimit ((int64_t) 0, (int64_t) diag.captureLength, (int64_t) diag.calibrationBlockStart + numSamples);
    const int probes = juce::jmax (1, diag.calibrationProbeCount.load (relaxed));
    const int p = juce::jlimit (0, probes - 1, diag.probeIndex);
    // Finished windows plus the current one: halfway through the third of eight windows of 48000,
    // 120000 of 384000 samples are done, shown as 313 permille.
    const double done = (double) juce::jmax ((int64_t) 0, (int64_t) p * diag.captureLength + diag.capturePos);
    const auto permille = std::llround (done * 1000.0 / (double) juce::jmax ((int64_t) 1, (int64_t) probes * diag.captureLength));
    diag.calibrationProgressPermille.store ((int) juce::jlimit ((long long) 0, (long long) 1000, permille), relaxed);

    if (diag.capturePos < diag.captureLength)
        return;
    // The capture is full: the worker thread takes it from here.
    diag.calibrationAnalysisPending.store (true, std::memory_order_release);
}

//==================================================================================================
// Tap check

void OstinaroProcessor::prepareLoopSyncTapCheckForBlock (int numSamples) noexcept
{
    const double rate = sampleRate.load (relaxed);
    diag.tapCheckBlockActive = false;
    // Ends the check without touching the ring's memory. A ring length of 0 is enough: when the
    // check comes on again the length differs from the wanted one, and that branch clears the ring
    // and restarts the clicks.
    const auto reset = [this] {
        if (diag.tapCheckRingLength != 0 || diag.tapCheckClickSamplesLeft != 0 || diag.tapCheckSampleCounter != 0)
        {
            diag.tapCheckRingLength = 0;
            diag.tapCheckWriteIndex = 0;
            diag.tapCheckSampleCounter = 0;
            diag.tapCheckHalfPeriod = 0;
            diag.tapCheckBeatIndex = 0;
            diag.tapCheckClickSamplesLeft = 0;
            diag.tapCheckClickFreq = 1800.0;
            diag.tapCheckClickPhase = 0.0;
        }
    };
    if (! diag.tapCheckEnabled.load (relaxed) || ! (rate > 0.0))
    {
        reset();
        return;
    }

    // Half a second is one beat at 120 BPM, the distance between clicks; the period is two of
    // them.
    const int half = (int) juce::jmax ((long long) 1, std::llround (rate * 0.5));
    const int period = 2 * half;
    const auto offset = (int64_t) std::llround ((double) getLoopSyncOffsetMs() * rate / 1000.0);
    // A tap that arrives late by the offset is played back two beats after it was made. At 48 kHz
    // an offset of 120 ms is 5760 samples and leaves a delay of 42240. Offsets beyond the period
    // give 0.
    const int delay = (int) juce::jlimit ((int64_t) 0, (int64_t) period, (int64_t) period - offset);
    // The second term already exceeds the longest possible delay, so the ring's length depends on
    // the rate alone: 96000 at 48 kHz. Changing the offset thus moves the delay without restarting
    // the check.
    const int64_t wanted = juce::jmax ((int64_t) delay + 1, (int64_t) juce::jmax ((long long) 8000, std::llround (rate)) + period);
    // The ring's memory was reserved at prepareToPlay for this rate; a longer ring is never made here.
    if (wanted > (int64_t) diag.tapCheckRing.size())
    {
        reset();
        return;
    }
    diag.tapCheckHalfPeriod = half;
    diag.tapCheckDelay = delay;
    // Taken on the first block after switching on and after a new preparation, not on each block.
    if ((int) wanted != diag.tapCheckRingLength)
    {
        diag.tapCheckRingLength = (int) wanted;
        diag.tapCheckWriteIndex = 0;
        diag.tapCheckSampleCounter = 0;
        diag.tapCheckBeatIndex = 0;
        diag.tapCheckClickSamplesLeft = 0;
        diag.tapCheckClickPhase = 0.0;
        std::fill_n (diag.tapCheckRing.begin(), diag.tapCheckRingLength, 0.0f);
    }

    // A copy shorter than the block counts as no input; silence then enters the ring and the
    // clicks go on.
    const bool haveInput = stripInputCopy.getNumChannels() >= 1 && stripInputCopy.getNumSamples() >= numSamples;
    diag.tapCheckIn0 = haveInput ? stripInputCopy.getReadPointer (0) : nullptr;
    diag.tapCheckIn1 = haveInput && stripInputCopy.getNumChannels() >= 2 ? stripInputCopy.getReadPointer (1) : nullptr;
    diag.tapCheckBlockActive = diag.tapCheckRingLength > 0;
}

// Needs a block that prepareLoopSyncTapCheckForBlock marked active: the ring length is used as a
// divisor and must not be 0.
void OstinaroProcessor::processTapCheckSample (float* out0, float* out1, int i) noexcept
{
    const double rate = sampleRate.load (relaxed);
    float x = 0.0f;
    if (diag.tapCheckIn0 != nullptr)
        x = diag.tapCheckIn1 != nullptr ? 0.5f * (diag.tapCheckIn0[i] + diag.tapCheckIn1[i]) : diag.tapCheckIn0[i];

    // Read before write: a delay of 0 returns the input one whole ring later.
    int r = (diag.tapCheckWriteIndex - diag.tapCheckDelay) % diag.tapCheckRingLength;
    // The remainder of a negative number is negative in C++. Writing at 100 with a delay of 42240
    // gives -42140, which becomes 53860 in a ring of 96000.
    if (r < 0)
        r += diag.tapCheckRingLength;
    const float y = diag.tapCheckRing[(size_t) r];
    diag.tapCheckRing[(size_t) diag.tapCheckWriteIndex] = x;
    if (++diag.tapCheckWriteIndex >= diag.tapCheckRingLength)
        diag.tapCheckWriteIndex = 0;

    // With nothing in the delay line the output is left as it is, not even shaped by tanh.
    if (std::abs (y) > 1e-9f)
    {
        if (out0 != nullptr)
            out0[i] = std::tanh (y * 1.2f + out0[i]);
        if (out1 != nullptr)
            out1[i] = std::tanh (y * 1.2f + out1[i]);
    }

    // 13 ms, or 624 samples at 48 kHz. The minimum of 1 protects the division for the level.
    const int clickLength = (int) juce::jmax ((long long) 1, std::llround (rate * 0.013));
    // The counter starts at 0, so the first click sounds at once and the others follow every half
    // second.
    if (diag.tapCheckHalfPeriod > 0 && diag.tapCheckSampleCounter % diag.tapCheckHalfPeriod == 0)
    {
        diag.tapCheckClickSamplesLeft = (int) std::llround (rate * 0.013);
        // The first of each four clicks is higher, marking the start of a group.
        diag.tapCheckClickFreq = diag.tapCheckBeatIndex == 0 ? 2400.0 : 1700.0;
        diag.tapCheckBeatIndex = (diag.tapCheckBeatIndex + 1) % 4;
        diag.tapCheckClickPhase = 0.0;
    }
    if (diag.tapCheckClickSamplesLeft > 0)
    {
        // Falls in a straight line from 0.2 towards zero over the click, so it fades out instead
        // of being cut off.
        const float level = (float) diag.tapCheckClickSamplesLeft / (float) clickLength * 0.2f;
        const float s = std::sin ((float) diag.tapCheckClickPhase) * level;
        if (out0 != nullptr)
            out0[i] = std::tanh (out0[i] + s);
        if (out1 != nullptr)
            out1[i] = std::tanh (out1[i] + s);
        diag.tapCheckClickPhase += diag.tapCheckClickFreq * 2.0 * juce::MathConstants<double>::pi / rate;
        --diag.tapCheckClickSamplesLeft;
    }
    ++diag.tapCheckSampleCounter;
}
