// The song charts the reader accepts at their largest: the chart summary, and the Cyclic Mode panel's
// opening (construction, first refresh and first frame) and a refresh while nothing changes.
//   0: a 26 KB chart whose structure multiplies to 2,097,152 bars
//   1: a chart with the largest total the reader takes (4,096 bars) and 32 chord cells in every bar
#include "BenchSupport.h"
#include "song/CyclicModeUI.h"
#include "tests/song/LongChart.h"

#include <benchmark/benchmark.h>

#include <memory>

namespace
{
juce::String chartJson (int64_t which)
{
    if (which == 0)
        return qtest::longStructureChartJson();
    juce::String line = "C";
    for (int i = 1; i < CyclicPresetSummary::maxSlotsPerBar; ++i)
        line << (i % 8 == 0 ? " G7" : " _");
    return R"({"presets":[{"id":"wide","name":"Wide","totalBars":4096,"structure":[{"part":"A","bars":1,"line":"| )" + line
           + R"( |"}]}]})";
}

// A processor whose only chart is the one benchmarked, applied.
std::unique_ptr<OstinaroProcessor> processorWith (benchmark::State& state)
{
    auto p = std::make_unique<OstinaroProcessor>();
    if (! p->getCyclic().loadPresetsFromJson (chartJson (state.range (0))))
        state.SkipWithError ("chart not read");
    return p;
}

void BM_ChartSummary (benchmark::State& state)
{
    OstinaroCyclic model;
    model.loadPresetsFromJson (chartJson (state.range (0)));
    const auto preset = model.getPresets().front();
    for (auto _ : state)
    {
        auto summary = CyclicPresetSummary::build (preset);
        benchmark::DoNotOptimize (summary.chordSlots.data());
    }
    state.counters["bars"] = (double) CyclicPresetSummary::build (preset).displayBars;
}

// What opening the window costs the first time: the panel made with its first refresh, laid out at the
// window's usual size and painted once.
void BM_CyclicWindowOpen (benchmark::State& state)
{
    auto p = processorWith (state);
    for (auto _ : state)
    {
        CyclicContent content (*p, juce::Colour (18, 18, 18), juce::Colours::white);
        content.setSize (1200, 720);
        auto frame = content.createComponentSnapshot (content.getLocalBounds(), true, 1.0f);
        benchmark::DoNotOptimize (frame.getWidth());
    }
}

// One refresh of an open panel while nothing plays and nothing changes (up to 42 a second).
void BM_CyclicWindowRefresh (benchmark::State& state)
{
    auto p = processorWith (state);
    CyclicContent content (*p, juce::Colour (18, 18, 18), juce::Colours::white);
    content.setSize (1200, 720);
    content.createComponentSnapshot (content.getLocalBounds(), true, 1.0f);
    for (auto _ : state)
        content.refresh();
}
} // namespace

BENCHMARK (BM_ChartSummary)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_CyclicWindowOpen)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond);
BENCHMARK (BM_CyclicWindowRefresh)->Arg (0)->Arg (1)->Unit (benchmark::kMicrosecond);

int main (int argc, char** argv)
{
    return bench::runBenchmarks (argc, argv, "song_bench");
}
