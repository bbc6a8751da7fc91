#pragma once
// Writes drum pattern libraries for tests and benchmarks: always into a temporary folder, never into the
// source tree (the plug-in's search climbs from its binary and the working folder).
#include "song/DrumPatternLibrary.h"

#include <fstream>
#include <map>
#include <string>

namespace qtest
{
// Table entry (row x 200 + slot) -> event of the data file.
using DrumEventMap = std::map<int, DrumEvent>;

// valueCount values, one per line (four tables of 1,000,000 when complete): the events where the map has
// them, else 0. Two blank lines after value 5; extraLine (when given) before value 17.
inline void writeDrumDataFile (const juce::File& file, int64_t valueCount, const DrumEventMap& events,
                               const char* extraLine = nullptr, const char* lineEnd = "\n")
{
    constexpr int table = DrumPatternLibrary::tableSize;
    std::string text;
    text.reserve ((size_t) valueCount * 3);
    for (int64_t n = 0; n < valueCount; ++n)
    {
        const int t = (int) (n / table);
        int value = 0;
        if (auto it = events.find ((int) (n % table)); it != events.end() && t < 4)
        {
            const auto& e = it->second;
            value = t == 0 ? e.tick : t == 1 ? e.status : t == 2 ? e.note : e.velocity;
        }
        if (n == 17 && extraLine != nullptr)
            text.append (extraLine).append (lineEnd);
        text.append (std::to_string (value)).append (lineEnd);
        if (n == 5)
            text.append (lineEnd).append ("  ").append (lineEnd);
    }
    std::ofstream out (file.getFullPathName().toStdString(), std::ios::binary);
    out.write (text.data(), (std::streamsize) text.size());
}

// A generated library in root/<library folder>: style "Rock" with grooves "G0".."G<grooves-1>" of one
// pattern each; groove g plays note 36 + g on every beat of an 8-beat bar (96 ticks per beat) with
// velocity 100, written on MIDI channel 1 (the machine plays it on channel 10).
inline juce::File writeDrumLibrary (const juce::File& root, int grooves = 21, const char* lineEnd = "\n")
{
    const auto folder = root.getChildFile (DrumPatternLibrary::folderName);
    folder.createDirectory();
    juce::String info;
    DrumEventMap events;
    for (int g = 0; g < grooves; ++g)
    {
        info << "style_name[" << g << "] = \"Rock\";" << lineEnd << "groove_name[" << g << "] = \"G" << g << "\";" << lineEnd
             << "pattern_name[" << g << "] = \"Main\";" << lineEnd << "division[" << g << "] = 96;" << lineEnd;
        for (int beat = 0; beat < 8; ++beat)
            events[g * DrumPatternLibrary::slotsPerRow + beat] = { beat * 96, 0x90, 36 + g, 100 };
    }
    folder.getChildFile (DrumPatternLibrary::infoFileName).replaceWithText (info);
    writeDrumDataFile (folder.getChildFile (DrumPatternLibrary::dataFileName), 4 * (int64_t) DrumPatternLibrary::tableSize, events,
                       nullptr, lineEnd);
    return folder;
}
} // namespace qtest
