#pragma once

#include "song/ArrangementEngine.h"
#include "song/DrumFills.h"
#include "song/DrumMachine.h"
#include "song/DrumPatternLibrary.h"
#include "song/OstinaroCyclic.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

// A chart as the cyclic window shows it: its bars laid out in chord cells, with a label on the first bar of
// every section repeat. Cells per bar = chordSlots.size() / displayBars (1..32).
struct CyclicPresetSummary
{
    juce::String id, name, artist, key;
    int bpm = 120, beatsPerBar = 4, bars = 16, sectionBars = 4;
    int sectionCount = 0;
    int totalBars = 0;
    int displayBars = 1;
    std::vector<juce::String> chordSlots;
    std::vector<juce::String> barLabels;

    static constexpr int maxSlotsPerBar = 32;
    // Bars laid out at most: the most a chart may give as its total. A structure can multiply to far more
    // (256 parts of 256 bars repeated 32 times), which would cost seconds and gigabytes to lay out and draw.
    static constexpr int maxDisplayBars = OstinaroCyclic::maxTotalBars;
    // Lays one chart out; never fails (a chart without chords or structure gives empty cells and labels).
    static CyclicPresetSummary build (const OstinaroCyclic::Preset& preset);
};

// The chunks known so far of one player's current loop, as the song view draws them.
struct CyclicChunkState
{
    uint32_t senderId = 0;
    uint32_t loopId = 0;
    uint32_t chunkCount = 0;
    std::vector<uint32_t> currentChunks; // present for the current loop
    std::vector<uint32_t> knownChunks;   // ever received from this player (not cleared by a new loop)
    std::vector<std::vector<float>> chunkPeaks;
};

// Everything of song mode the processor holds: the cyclic song model, the arrangement, the drum library,
// the drum machine with its selection and fills, and the chart summaries. The processor's song and drum
// accessors work on it (song/OstinaroSongMode.cpp, song/OstinaroDrums.cpp).
struct SongModeState
{
    OstinaroCyclic cyclic;
    ArrangementEngine arrangement;

    //==============================================================================================
    // Drums. The library is read once in the processor's constructor and never changed afterwards.
    std::shared_ptr<const DrumPatternLibrary> drumLibrary = std::make_shared<DrumPatternLibrary>();
    std::atomic<bool> drumLibraryLoaded { false };
    mutable std::mutex drumStatusMutex;
    juce::String drumStatusText { "Drum library not loaded" };
    std::atomic<bool> drumEnabled { false };
    DrumMachine drumMachine;
    DrumFills drums { arrangement, drumMachine };

    //==============================================================================================
    // Summaries of the chart list, built again only when the list changes.
    std::mutex summaryMutex;
    uint64_t summaryRevision = ~(uint64_t) 0;
    std::vector<CyclicPresetSummary> summaries;
};
