// The drum library's load at construction (a full-size generated library: 5,000 patterns of 200 events),
// and the drum notes of one 128-sample block at 48 kHz with a 200-event pattern, as a share of the block's
// real-time period, with the heap allocations on the rendering thread.
#include "BenchSupport.h"
#include "song/DrumFills.h"
#include "tests/song/DrumLibraryWriter.h"

#include <benchmark/benchmark.h>

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 128;

const juce::File& fullLibrary()
{
    // Built on the first call and shared by later ones; deleting root first clears what an earlier
    // run left.
    static const juce::File folder = [] {
        const auto root = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("quillmere-drum-bench");
        root.deleteRecursively();
        const auto f = root.getChildFile (DrumPatternLibrary::folderName);
        f.createDirectory();
        juce::String info;
        qtest::DrumEventMap events;
        for (int i = 0; i < DrumPatternLibrary::rowCount; ++i)
        {
            // 1,000 rows make a style and 20 a groove: row 4321 gets S4, G16 (216 % 50) and P1.
            info << "style_name[" << i << "] = \"S" << i / 1000 << "\";\ngroove_name[" << i << "] = \"G" << (i / 20) % 50
                 << "\";\npattern_name[" << i << "] = \"P" << i % 20 << "\";\ndivision[" << i << "] = 96;\n";
            // Integer division spreads the events evenly below 768: with 200 slots the first
            // values are 0, 3, 7 and the last is 764.
            for (int k = 0; k < DrumPatternLibrary::slotsPerRow; ++k)
                events[i * DrumPatternLibrary::slotsPerRow + k] = { k * 768 / DrumPatternLibrary::slotsPerRow, 0x99, 36 + k % 12, 100 };
        }
        f.getChildFile (DrumPatternLibrary::infoFileName).replaceWithText (info);
        qtest::writeDrumDataFile (f.getChildFile (DrumPatternLibrary::dataFileName), 4 * (int64_t) DrumPatternLibrary::tableSize, events);
        return f;
    }();
    return folder;
}

// What the processor's constructor does: read both files and build every pattern once.
void BM_DrumLibraryLoad (benchmark::State& state)
{
    // Called before the loop so that generating the files is not timed.
    const auto& folder = fullLibrary();
    for (auto _ : state)
    {
        // A new library and machine each pass, so nothing loaded earlier is reused.
        auto library = std::make_shared<DrumPatternLibrary>();
        juce::String error;
        if (! library->loadFromFolder (folder, &error))
            state.SkipWithError (error.toRawUTF8());
        DrumMachine machine;
        machine.setLibrary (library);
        benchmark::DoNotOptimize (machine.isLibraryLoaded());
    }
}

// withHooks picks the path through DrumFills instead of a direct render; both run with the
// counting hooks armed.
void benchDrumBlock (benchmark::State& state, bool withHooks)
{
    auto library = std::make_shared<DrumPatternLibrary>();
    juce::String error;
    library->loadFromFolder (fullLibrary(), &error);
    ArrangementEngine arrangement;
    DrumMachine machine;
    machine.setLibrary (library);
    machine.setEnabled (true);
    machine.setSelection (0, 0, 0);
    DrumFills fills (arrangement, machine);
    fills.setLibrary (library);

    juce::MidiBuffer midi;
    // Reserved before counting starts, so that the buffer's early growth is not counted as
    // allocations.
    midi.ensureSize (16384);
    DrumFills::BlockClock clock;
    clock.numSamples = blockSize;
    // At 48 kHz this is half a second, or 120 BPM; a bar of 8 beats lasts 192,000 samples, which
    // is 1,500 blocks.
    clock.samplesPerBeat = 24000;
    clock.beatsPerBar = 8;
    clock.running = clock.playing = true;

    // Comes after the setup, so loading the library stays out of the totals.
    bench::resetCounts();
    double seconds = 0.0;
    int64_t blocks = 0, notes = 0;
    for (auto _ : state)
    {
        midi.clear();
        seconds += bench::timeArmed ([&] {
            if (withHooks)
                fills.processBlock (midi, clock);
            else
                machine.render (midi, blockSize, clock.blockStart, 0, clock.samplesPerBeat, clock.beatsPerBar, true);
        });
        notes += midi.getNumEvents();
        // Moves the clock on by one block, outside the timed call. A beat is 187.5 blocks long, so
        // it can end inside a block; subtracting 1.0 keeps the remainder, and the index wraps from
        // 7 to 0.
        for (int i = 0; i < blockSize; ++i)
            if ((clock.beatPhase += 1.0 / clock.samplesPerBeat) >= 1.0)
            {
                clock.beatPhase -= 1.0;
                clock.beatIndex = (clock.beatIndex + 1) % clock.beatsPerBar;
            }
        // Unlike the beat index, the sample position keeps rising across bars.
        clock.blockStart += blockSize;
        ++blocks;
    }
    // The period is 128 / 48000 s, about 2.67 ms, so a mean of 26.7 microseconds per block reads
    // as 1 percent.
    state.counters["rt_pct"] = bench::realTimePercent (seconds, blocks, blockSize, rate);
    // This and the counters below are totals over the whole run, not per block.
    state.counters["allocs"] = (double) bench::allocations();
    state.counters["frees"] = (double) bench::frees();
    state.counters["mutex_locks"] = (double) bench::mutexLocks.load();
    state.counters["notes"] = (double) notes;
}

void BM_DrumRender (benchmark::State& s) { benchDrumBlock (s, false); }
void BM_DrumBlockWithHooks (benchmark::State& s) { benchDrumBlock (s, true); }
} // namespace

BENCHMARK (BM_DrumLibraryLoad)->Unit (benchmark::kMillisecond)->Iterations (5);
// A fixed count keeps those totals comparable between runs; 200,000 blocks are about 533 seconds
// of audio.
BENCHMARK (BM_DrumRender)->Iterations (200000);
BENCHMARK (BM_DrumBlockWithHooks)->Iterations (200000);

int main (int argc, char** argv)
{
    return bench::runBenchmarks (argc, argv, "drum_bench");
}
