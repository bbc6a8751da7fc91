#pragma once

#include <juce_core/juce_core.h>

namespace qtest
{
// A chart file of about 26 KB that passes every limit of the chart reader and whose structure multiplies to
// 2,097,152 bars: 256 parts of 256 bars, each repeated 32 times, without a total of its own.
inline juce::String longStructureChartJson()
{
    juce::String parts;
    for (int i = 0; i < 256; ++i)
        parts << (i > 0 ? ",\n" : "") << "{\"part\":\"Section " << juce::String (i + 1).paddedLeft ('0', 3)
              << "\",\"bars\":256,\"repeats\":32,\"hook\":\"Hook\",\"line\":\"| C | F G | Am | G7 |\"}";
    return "{\"version\":1,\"presets\":[{\"id\":\"long-structure\",\"name\":\"Long Structure\",\"bpm\":120,\"beatsPerBar\":4,"
           "\"structure\":[\n"
           + parts + "]}]}";
}

inline constexpr int longStructureChartBars = 256 * 256 * 32;
} // namespace qtest
