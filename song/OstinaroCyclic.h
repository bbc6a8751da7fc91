#pragma once
// Placeholder until the song model lands.
#include <juce_core/juce_core.h>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class OstinaroCyclic
{
public:
    struct Preset
    {
        juce::String id;
    };

    std::atomic<bool> enabled { false };
    std::atomic<int> songBars { 1 };
    std::atomic<int> chunkBars { 1 };
    std::atomic<int> desiredChunkBars { 1 };

    void initFallbackPreset() { presets = { Preset { "fallback" } }; }
    bool loadPresetsFromJson (const juce::String&) { return false; }
    std::vector<Preset> getPresets() const { const std::lock_guard<std::mutex> l (mutex); return presets; }
    void setSongBars (int bars) { songBars = juce::jlimit (1, 512, bars); }
    void applyDesiredChunkBars() { chunkBars = desiredChunkBars.load(); }
    int getSlotOffsetForSender (uint32_t) const { return 0; }

private:
    mutable std::mutex mutex;
    std::vector<Preset> presets;
};
