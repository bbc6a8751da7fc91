// The two-player scenario's own JACK client: feeds player A a tone and records what both players put out,
// on the JACK server's frame clock, then measures where and how loud B played A's tone.
//
//   quillmere_jack_probe --a CLIENT --b CLIENT [--bpm 120] [--beats 8] [--wav FILE]
//
// Two JACK clients, so that the graph has no cycle (a cycle would shift one side by a period):
//   "qs-tone": one output into A's inputs; "qs-rec": A's and B's first outputs.
// With a new player's monitor off, A's output holds only its clicks: the first one marks the take start.
// One bar and one second later the tone starts and keeps going, so that it begins on a beat of A's
// recording and fills the bars after it. Where a player was is read from its own clicks (each player counts
// its own samples), so the onset is measured against each player's grid.
//
// Commands on stdin, one per line: "status" prints what happened so far, "stop" marks the moment the stop
// button was pressed, "finish" ends the recording and runs the checks. Events and results go to stdout; the
// exit status is 0 only when every check passed.
#include <jack/jack.h>
#include <opus.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace
{
constexpr double pi = 3.14159265358979323846;
constexpr double toneHz = 440.0;
constexpr float toneAmplitude = 0.25f; // -12 dBFS
constexpr int maxSeconds = 150;        // the recording's fixed capacity (the scenario takes well under this)
constexpr float clickThreshold = 0.05f; // clicks are a quarter of full scale
constexpr double onsetToleranceMs = 1.0; // around the codec's delay
constexpr double levelToleranceDb = 1.5;

struct Shared
{
    jack_client_t* tone = nullptr;
    jack_client_t* rec = nullptr;
    jack_port_t* toneOut = nullptr;
    jack_port_t* recA = nullptr;
    jack_port_t* recB = nullptr;
    std::vector<float> a, b, t; // A's output, B's output, the tone sent, all indexed from firstFrame
    std::atomic<int64_t> firstFrame { -1 };
    std::atomic<int64_t> written { 0 };   // samples recorded, published by the recorder
    std::atomic<int64_t> takeStart { -1 }; // frame of A's first click
    std::atomic<int64_t> toneOn { -1 };
    std::atomic<bool> recording { true };
    std::atomic<int> xruns { 0 };
    int64_t toneOnAfter = 0; // samples after the take start
    double phaseStep = 0;
};

Shared S;

int64_t index (jack_nframes_t frame)
{
    return (int64_t) (uint32_t) (frame - (jack_nframes_t) S.firstFrame.load());
}

int recProcess (jack_nframes_t n, void*)
{
    const jack_nframes_t frame = jack_last_frame_time (S.rec);
    if (S.firstFrame.load() < 0)
        S.firstFrame.store (frame);
    if (! S.recording.load())
        return 0;
    const auto* a = (const float*) jack_port_get_buffer (S.recA, n);
    const auto* b = (const float*) jack_port_get_buffer (S.recB, n);
    const int64_t at = index (frame);
    for (jack_nframes_t i = 0; i < n; ++i)
    {
        const int64_t k = at + i;
        if (k < 0 || k >= (int64_t) S.a.size())
            break;
        S.a[(size_t) k] = a[i];
        S.b[(size_t) k] = b[i];
        if (S.takeStart.load (std::memory_order_relaxed) < 0 && std::abs (a[i]) > clickThreshold)
            S.takeStart.store (k);
    }
    S.written.store (std::min<int64_t> (at + n, (int64_t) S.a.size()));
    return 0;
}

int toneProcess (jack_nframes_t n, void*)
{
    auto* out = (float*) jack_port_get_buffer (S.toneOut, n);
    std::fill (out, out + n, 0.0f);
    if (S.firstFrame.load() < 0)
        return 0;
    const int64_t at = index (jack_last_frame_time (S.tone));
    const int64_t start = S.takeStart.load();
    if (start < 0)
        return 0;
    const int64_t on = start + S.toneOnAfter;
    for (jack_nframes_t i = 0; i < n; ++i)
    {
        const int64_t k = at + i;
        if (k < on)
            continue;
        if (S.toneOn.load (std::memory_order_relaxed) < 0)
            S.toneOn.store (k);
        out[i] = toneAmplitude * (float) std::sin (S.phaseStep * (double) (k - on));
        if (k >= 0 && k < (int64_t) S.t.size())
            S.t[(size_t) k] = out[i];
    }
    return 0;
}

// Two cascaded biquads (RBJ cookbook). The band-pass at the tone's frequency drops the clicks (2000 and
// 2600 Hz) by about 50 dB; the high-pass drops the tone below the click threshold. The reference and B's
// output go through the same filters, so their delay cancels.
std::vector<float> filter (const std::vector<float>& x, int64_t n, double rate, double hz, bool highPass)
{
    const double w0 = 2.0 * pi * hz / rate, c = std::cos (w0);
    const double q = highPass ? 0.7071 : 4.0, alpha = std::sin (w0) / (2.0 * q);
    const double b0 = highPass ? (1.0 + c) / 2.0 : alpha, b1 = highPass ? -(1.0 + c) : 0.0,
                 b2 = highPass ? (1.0 + c) / 2.0 : -alpha;
    const double a0 = 1.0 + alpha, a1 = -2.0 * c, a2 = 1.0 - alpha;
    std::vector<double> stage (x.begin(), x.begin() + n);
    for (int s = 0; s < 2; ++s)
    {
        double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
        for (auto& v : stage)
        {
            const double out = (b0 * v + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2) / a0;
            x2 = x1; x1 = v; y2 = y1; y1 = out;
            v = out;
        }
    }
    return std::vector<float> (stage.begin(), stage.end());
}

double rms (const std::vector<float>& x, int64_t from, int64_t to)
{
    from = std::max<int64_t> (0, from);
    to = std::min<int64_t> ((int64_t) x.size(), to);
    double s = 0;
    for (int64_t i = from; i < to; ++i)
        s += (double) x[(size_t) i] * x[(size_t) i];
    return to > from ? std::sqrt (s / (double) (to - from)) : 0.0;
}

float peak (const std::vector<float>& x, int64_t from, int64_t to)
{
    from = std::max<int64_t> (0, from);
    to = std::min<int64_t> ((int64_t) x.size(), to);
    float p = 0;
    for (int64_t i = from; i < to; ++i)
        p = std::max (p, std::abs (x[(size_t) i]));
    return p;
}

std::optional<int64_t> firstAbove (const std::vector<float>& x, int64_t from, int64_t to, float level)
{
    from = std::max<int64_t> (0, from);
    to = std::min<int64_t> ((int64_t) x.size(), to);
    for (int64_t i = from; i < to; ++i)
        if (std::abs (x[(size_t) i]) > level)
            return i;
    return std::nullopt;
}

// Click onsets: the first sample above the threshold after at least 50 ms of quiet.
std::vector<int64_t> clickOnsets (const std::vector<float>& x, int64_t from, int64_t to, double rate)
{
    std::vector<int64_t> onsets;
    const int64_t quiet = (int64_t) (0.05 * rate);
    int64_t last = -quiet - 1;
    for (int64_t i = std::max<int64_t> (0, from); i < std::min<int64_t> ((int64_t) x.size(), to); ++i)
        if (std::abs (x[(size_t) i]) > clickThreshold)
        {
            if (i - last > quiet)
                onsets.push_back (i);
            last = i;
        }
    return onsets;
}

// A player's beat grid, from its clicks: with no count-in, the take-start click, then the record phase's
// beats from its second beat on, so click k (k >= 1) is beat k of the recording. Each player counts its own
// samples, so the grid shows where that player was, even when a late cycle shifted it against JACK's clock.
std::vector<int64_t> beatGrid (const std::vector<float>& out, int64_t n, int64_t from, int64_t to, int64_t spb,
                               double rate, const char* who)
{
    // B's output also carries A's tone, whose onset and the switch from one received chunk to the next
    // leave short broadband edges: only onsets on the beat grid count, each a beat (give or take a tenth
    // of a second, for a late cycle) after the one before.
    const auto onsets = clickOnsets (filter (out, n, rate, 1200.0, true), from, to, rate);
    std::vector<int64_t> grid (onsets.begin(), onsets.begin() + (std::ptrdiff_t) std::min<size_t> (2, onsets.size()));
    const int64_t slack = (int64_t) (0.1 * rate);
    int64_t worst = 0;
    while (grid.size() >= 2)
    {
        const int64_t expect = grid.back() + spb;
        std::optional<int64_t> best;
        for (const auto o : onsets)
            if (std::llabs (o - expect) <= slack && (! best || std::llabs (o - expect) < std::llabs (*best - expect)))
                best = o;
        if (! best)
            break;
        worst = std::max<int64_t> (worst, std::llabs (*best - expect));
        grid.push_back (*best);
    }
    std::printf ("%s's grid: %zu beats, off the beat by at most %lld samples\n", who, grid.size(), (long long) worst);
    return grid;
}

// Chunks travel Opus-coded and are decoded as they come, so a receiver hears a sender's loop later by the
// encoder's look-ahead (the coder's settings for loop chunks: 48 kHz stereo, audio, 96 kbit/s, complexity 3).
int opusLookahead()
{
    int error = 0;
    OpusEncoder* enc = opus_encoder_create (48000, 2, OPUS_APPLICATION_AUDIO, &error);
    if (enc == nullptr || error != OPUS_OK)
        return 0;
    opus_int32 lookahead = 0;
    opus_encoder_ctl (enc, OPUS_SET_BITRATE (96000));
    opus_encoder_ctl (enc, OPUS_SET_COMPLEXITY (3));
    opus_encoder_ctl (enc, OPUS_GET_LOOKAHEAD (&lookahead));
    opus_encoder_destroy (enc);
    return (int) lookahead;
}

void writeWav (const std::string& path, int64_t n, double rate)
{
    FILE* f = std::fopen (path.c_str(), "wb");
    if (f == nullptr)
        return;
    const uint16_t channels = 3, bits = 16;
    const uint32_t dataBytes = (uint32_t) (n * channels * 2), rateI = (uint32_t) rate;
    const uint32_t byteRate = rateI * channels * 2, riffSize = 36 + dataBytes, fmtSize = 16;
    const uint16_t pcm = 1, align = channels * 2;
    std::fwrite ("RIFF", 1, 4, f); std::fwrite (&riffSize, 4, 1, f); std::fwrite ("WAVEfmt ", 1, 8, f);
    std::fwrite (&fmtSize, 4, 1, f); std::fwrite (&pcm, 2, 1, f); std::fwrite (&channels, 2, 1, f);
    std::fwrite (&rateI, 4, 1, f); std::fwrite (&byteRate, 4, 1, f); std::fwrite (&align, 2, 1, f);
    std::fwrite (&bits, 2, 1, f); std::fwrite ("data", 1, 4, f); std::fwrite (&dataBytes, 4, 1, f);
    for (int64_t i = 0; i < n; ++i)
        for (const auto* ch : { &S.a, &S.b, &S.t })
        {
            const auto v = (int16_t) std::lrint (std::clamp ((*ch)[(size_t) i], -1.0f, 1.0f) * 32767.0f);
            std::fwrite (&v, 2, 1, f);
        }
    std::fclose (f);
}

jack_client_t* open (const char* name)
{
    jack_status_t status {};
    auto* c = jack_client_open (name, JackNoStartServer, &status);
    if (c == nullptr)
        std::printf ("FAIL: cannot open the JACK client %s (status 0x%x)\n", name, (unsigned) status);
    return c;
}

bool connect (jack_client_t* c, const std::string& from, const std::string& to)
{
    if (jack_connect (c, from.c_str(), to.c_str()) == 0)
        return true;
    std::printf ("FAIL: cannot connect %s to %s\n", from.c_str(), to.c_str());
    return false;
}
} // namespace

int main (int argc, char** argv)
{
    std::string clientA, clientB, wav;
    double bpm = 120.0;
    int beats = 8;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string k = argv[i], v = argv[i + 1];
        if (k == "--a") clientA = v;
        else if (k == "--b") clientB = v;
        else if (k == "--bpm") bpm = std::stod (v);
        else if (k == "--beats") beats = std::stoi (v);
        else if (k == "--wav") wav = v;
    }
    if (clientA.empty() || clientB.empty())
    {
        std::fprintf (stderr, "usage: %s --a CLIENT --b CLIENT [--bpm N] [--beats N] [--wav FILE]\n", argv[0]);
        return 2;
    }

    S.rec = open ("qs-rec");
    S.tone = open ("qs-tone");
    if (S.rec == nullptr || S.tone == nullptr)
        return 1;
    const double rate = (double) jack_get_sample_rate (S.rec);
    const int64_t spb = std::llround (60.0 / bpm * rate);
    const int64_t bar = spb * beats;
    S.toneOnAfter = bar + (int64_t) rate;
    S.phaseStep = 2.0 * pi * toneHz / rate;
    const size_t capacity = (size_t) (maxSeconds * rate);
    S.a.assign (capacity, 0.0f);
    S.b.assign (capacity, 0.0f);
    S.t.assign (capacity, 0.0f);

    S.recA = jack_port_register (S.rec, "a", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    S.recB = jack_port_register (S.rec, "b", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    S.toneOut = jack_port_register (S.tone, "out", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    jack_set_process_callback (S.rec, recProcess, nullptr);
    jack_set_process_callback (S.tone, toneProcess, nullptr);
    jack_set_xrun_callback (S.rec, [] (void*) { S.xruns.fetch_add (1); return 0; }, nullptr);
    if (jack_activate (S.rec) != 0 || jack_activate (S.tone) != 0)
    {
        std::printf ("FAIL: cannot activate the JACK clients\n");
        return 1;
    }
    const bool wired = connect (S.rec, clientA + ":out_1", "qs-rec:a") && connect (S.rec, clientB + ":out_1", "qs-rec:b")
                       && connect (S.tone, "qs-tone:out", clientA + ":in_1")
                       && connect (S.tone, "qs-tone:out", clientA + ":in_2");
    if (! wired)
        return 1;
    std::printf ("ready rate=%.0f period=%u\n", rate, (unsigned) jack_get_buffer_size (S.rec));
    std::fflush (stdout);

    std::optional<int64_t> stopAt;
    std::string line;
    while (std::getline (std::cin, line))
    {
        if (line == "stop")
            stopAt = S.written.load();
        else if (line == "finish")
            break;
        else if (line == "status")
            std::printf ("status take=%lld tone=%lld\n", (long long) S.takeStart.load(), (long long) S.toneOn.load());
        std::fflush (stdout);
    }
    S.recording.store (false);
    jack_deactivate (S.tone);
    jack_deactivate (S.rec);
    const int64_t n = S.written.load();
    if (! wav.empty())
        writeWav (wav, n, rate);
    jack_client_close (S.tone);
    jack_client_close (S.rec);

    // The checks.
    const int64_t take = S.takeStart.load(), on = S.toneOn.load();
    if (take < 0)
    {
        std::printf ("FAIL: player A never clicked: no take started\n");
        return 1;
    }
    if (on < 0 || ! stopAt)
    {
        std::printf ("FAIL: the scenario ended before the tone started or before stop\n");
        return 1;
    }
    const auto gridA = beatGrid (S.a, n, take, *stopAt, spb, rate, "A");
    const auto bStart = firstAbove (S.b, 0, n, clickThreshold);
    if (! bStart)
    {
        std::printf ("FAIL: player B never started its take\n");
        return 1;
    }
    const auto gridB = beatGrid (S.b, n, *bStart, *stopAt, spb, rate, "B");
    std::printf ("take: B started %+.1f ms after A; JACK reported %d late cycles\n",
                 (double) (*bStart - take) * 1000.0 / rate, S.xruns.load());

    // The beat of A's recording on which the tone started; A sends each finished bar, and B plays it in its
    // next bar, on the same beat and at the same distance from it.
    size_t beat = 0;
    while (beat + 1 < gridA.size() && gridA[beat + 1] <= on)
        ++beat;
    const size_t beatB = beat + (size_t) beats, fullBar = beat - beat % (size_t) beats + 2 * (size_t) beats;
    if (beat < 1 || fullBar >= gridB.size())
    {
        std::printf ("FAIL: the players' grids do not reach the tone (A beat %zu, B %zu clicks)\n", beat, gridB.size());
        return 1;
    }
    const auto ref = filter (S.t, n, rate, toneHz, false);
    const auto heard = filter (S.b, n, rate, toneHz, false);
    const double refLevel = rms (ref, on + bar, on + 2 * bar) * std::sqrt (2.0);
    const int64_t fullFrom = gridB[fullBar] + bar / 16; // B's next bar holds A's next bar: all tone
    const double heardLevel = rms (heard, fullFrom, fullFrom + 3 * bar / 8) * std::sqrt (2.0);
    const auto refOnset = firstAbove (ref, on - spb, on + spb, (float) (refLevel / 2));
    const int64_t expected = gridB[beatB] + (on - gridA[beat]);
    const auto heardOnset = firstAbove (heard, gridB[beatB] - spb, expected + spb, (float) (heardLevel / 2));
    const double toDb = 20.0 / std::log (10.0);
    const double levelDb = heardLevel > 0 ? std::log (heardLevel) * toDb : -200.0;
    const double refDb = std::log (refLevel) * toDb;

    bool ok = true;
    if (! refOnset || ! heardOnset)
    {
        std::printf ("FAIL: B did not play A's tone where the grid places it (level %.1f dBFS)\n", levelDb);
        ok = false;
    }
    else
    {
        const int64_t offset = (*heardOnset - gridB[beatB]) - (*refOnset - gridA[beat]);
        const double offsetMs = (double) offset * 1000.0 / rate;
        const double codecMs = (double) opusLookahead() * 1000.0 / 48000.0;
        std::printf ("tone: recorded on A's beat %zu (bar %zu), heard on B's beat %zu (bar %zu)\n", beat,
                     beat / (size_t) beats, beatB, beatB / (size_t) beats);
        std::printf ("onset offset: %+.2f ms (%+lld samples; the Opus coder's delay is %.2f ms); level: %.2f dBFS "
                     "(sent %.2f dBFS, %+.2f dB)\n",
                     offsetMs, (long long) offset, codecMs, levelDb, refDb, levelDb - refDb);
        if (std::abs (offsetMs - codecMs) > onsetToleranceMs)
        {
            std::printf ("FAIL: the onset is more than %.1f ms off the grid and the coder's delay\n", onsetToleranceMs);
            ok = false;
        }
        if (std::abs (levelDb - refDb) > levelToleranceDb)
        {
            std::printf ("FAIL: the level differs from the tone sent by more than %.1f dB\n", levelToleranceDb);
            ok = false;
        }
    }
    // Before the tone's place in the grid, B plays A's earlier, silent bars.
    const float early = peak (heard, gridB.front(), expected - (int64_t) (0.02 * rate));
    std::printf ("before the tone's place: peak %.4f\n", early);
    if (early > heardLevel * 0.05)
    {
        std::printf ("FAIL: B played tone before the place where A recorded it\n");
        ok = false;
    }
    // Stop: B's loop is playing up to the press and silent from the round trip on.
    const double before = rms (heard, *stopAt - (int64_t) (0.5 * rate), *stopAt) * std::sqrt (2.0);
    const float after = peak (S.b, *stopAt + (int64_t) (0.5 * rate), n);
    std::printf ("stop: B's tone %.2f dBFS before, peak %.5f from 0.5 s after (%.1f s recorded)\n",
                 before > 0 ? std::log (before) * toDb : -200.0, after, (double) (n - *stopAt) / rate);
    if (before < heardLevel * 0.5 || n - *stopAt < (int64_t) rate)
    {
        std::printf ("FAIL: B's loop was not playing when stop was pressed, or too little was recorded after\n");
        ok = false;
    }
    if (after > 0.001f)
    {
        std::printf ("FAIL: B's loop still sounds after stop\n");
        ok = false;
    }
    std::printf (ok ? "PASS\n" : "FAIL\n");
    return ok ? 0 : 1;
}
