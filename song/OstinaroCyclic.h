#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

// One player as the cyclic window lists it.
struct CyclicParticipant
{
    uint32_t id = 0;
    juce::String name;
    bool isLocal = false;
};

// The song model of cyclic mode: the loaded song charts, the chart in force, the participant order with a
// slot offset per order position, a colour per player and the chunk length. It sends and saves nothing.
class OstinaroCyclic
{
public:
    struct PresetPart
    {
        juce::String part;
        int bars = 0;
        int repeats = 1;
        juce::String hook;
        std::vector<juce::String> chords;
    };

    struct Preset
    {
        juce::String id;
        juce::String name;
        juce::String artist;
        juce::String key;
        int bpm = 120;
        int beatsPerBar = 4;
        int bars = 16;
        int sectionBars = 4;
        int totalBars = 0;
        std::vector<juce::String> chords;
        std::vector<PresetPart> structure;
        std::vector<juce::String> hooks;
    };

    static constexpr int minSongBars = 1;
    static constexpr int maxSongBars = 512;

    // Limits for chart text read from files: anything beyond them is refused or cut.
    static constexpr int64_t maxChartTextBytes = 8 * 1024 * 1024;
    static constexpr int maxChartJsonDepth = 64;
    static constexpr int maxPresetCount = 1024;
    static constexpr int maxPartsPerPreset = 256;
    static constexpr int maxChordsPerList = 4096;
    static constexpr int maxHooksPerPreset = 256;
    static constexpr int maxTotalBars = 4096; // a chart's explicit total; chart summaries lay out no more

    // The audio thread and the user interface read these without the mutex, hence atomics.
    std::atomic<bool> enabled { false };
    std::atomic<int> songBars { 16 };
    int sectionBars = 4; // guarded by mutex
    std::atomic<int> desiredChunkBars { 1 };
    std::atomic<int> chunkBars { 1 };
    std::vector<juce::String> chords; // guarded by mutex

    mutable std::mutex mutex;

    OstinaroCyclic();

    // A received settings control is applied on the audio thread: the order, the slot offsets and the
    // chart's chords keep room for this many entries, and new colours take nodes made in advance.
    static constexpr size_t maxWireListEntries = 1024;

    void initFallbackPreset();
    static Preset createFallbackPreset();

    // Reads a song chart file's text; true when at least one valid chart was read (the list is then replaced
    // and the selected chart, or the first, applied). False leaves the model as it was.
    bool loadPresetsFromJson (const juce::String& jsonText);

    // The start-up search for "cyclic_presets_barlines.json": "Resources" under the working directory, then
    // "Resources" under the executable's folder and up to seven of its parents (stopping at a missing
    // folder), then the embedded copy. Returns whether a file or the embedded copy loaded; the caller logs.
    bool loadStartupCharts();
    // The same search with explicit places (tests, other hosts); an empty embedded text skips that step.
    bool loadStartupCharts (const juce::File& workingDirectory, const juce::File& executableFolder,
                            const juce::String& embeddedText);
    // Reads a chart file when it exists and is of a sane size; false otherwise.
    bool loadPresetsFromFile (const juce::File& file);
    static juce::String getEmbeddedBarlineCharts();

    // Applies one chart; the caller holds the mutex. Returns whether any field changed.
    bool applyPresetLocked (const Preset& preset);

    std::vector<Preset> getPresets() const;
    // Changes whenever the chart list is replaced, so that views built from it know when to build again.
    uint64_t getPresetsRevision() const noexcept { return presetsRevision.load(); }
    juce::String getSelectedPresetId() const;
    juce::String getSelectedPresetName() const;
    int getSelectedPresetBpm() const;
    int getSelectedPresetBeatsPerBar() const;
    int getSectionBars() const;
    std::vector<juce::String> getChords() const;
    bool setPresetById (const juce::String& id);
    // The id of the chart whose id is these UTF-8 bytes, without taking memory; false when no chart has it.
    bool findPresetId (const char* utf8, size_t bytes, juce::String& out) const;

    void setSongBars (int bars);
    int getSongBars() const noexcept { return songBars.load(); }
    void setDesiredChunkBars (int bars);
    void applyDesiredChunkBars();
    int getChunkBars() const noexcept { return chunkBars.load(); }
    int getDesiredChunkBars() const noexcept { return desiredChunkBars.load(); }

    std::vector<uint32_t> getOrder() const;
    void setOrder (const std::vector<uint32_t>& ids);
    // The order as a settings control carries it (signed ids); takes no memory within maxWireListEntries.
    void setOrderFromWire (const std::vector<int>& ids);
    std::vector<int> getSlotOffsets();
    void setSlotOffset (int position, int bars);
    int getSlotOffsetForSender (uint32_t senderId) const;
    // The same without waiting: false (out unchanged) while another thread holds the model's mutex.
    // For the audio thread, which keeps its previous value then.
    bool tryGetSlotOffsetForSender (uint32_t senderId, int& out) const;

    uint32_t getColour (uint32_t senderId) const;
    void setColour (uint32_t senderId, uint32_t argb);
    std::unordered_map<uint32_t, uint32_t> getColourMap() const;
    void setColourMap (const std::unordered_map<uint32_t, uint32_t>& map);
    // Makes the spare colour nodes up again (message thread; cheap when none was used).
    void refillSpareColourNodes();

    static std::vector<CyclicParticipant> buildParticipants (uint32_t localId,
                                                             const juce::String& localName,
                                                             const std::unordered_map<uint32_t, juce::String>& peerNames);

    // Song position of a chunk (the slot it is sent with): (max(chunkBars, 1) * chunkIndex + offset) mod
    // songBars, in 0..songBars-1; without a song length (songBars < 1) the sum itself, limited to an int.
    static int computeChunkStartBar (int chunkBarsValue, int64_t chunkIndex, int slotOffset, int songBarsValue);

private:
    void ensureSlotOffsetsSizeLocked (size_t count);
    void reserveChordsLocked();
    void wrapSlotOffsetsLocked();

    std::vector<Preset> presets;
    std::atomic<uint64_t> presetsRevision { 0 };
    juce::String selectedPresetId;
    int bpm = 120;
    int beatsPerBar = 4;
    std::vector<uint32_t> order;
    std::vector<int> slotOffsets;
    std::unordered_map<uint32_t, uint32_t> colours;
    // Nodes (placeholder keys) that setColour moves into `colours` for a new sender, so the audio thread
    // takes no memory; `colours` keeps buckets for all of them.
    std::unordered_map<uint32_t, uint32_t> spareColourNodes;
    std::atomic<bool> spareColourNodesUsed { true };

    template <typename Id>
    void setOrderLocked (const Id* ids, size_t count);

    JUCE_DECLARE_NON_COPYABLE (OstinaroCyclic)
};
