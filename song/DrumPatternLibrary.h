#pragma once

#include <juce_core/juce_core.h>

#include <vector>

struct DrumEvent
{
    int tick = 0;     // ticks from the start of the pattern
    int status = 0;   // MIDI status byte; only the high nibble is used
    int note = 0;
    int velocity = 0;
};

// The drum pattern library on disk: "drum_info2.txt" names styles, grooves and patterns by row index,
// "drum_file2.txt" holds the events of every row in four tables (ticks, statuses, notes, velocities) of
// 1,000,000 values, 200 event slots per row.
class DrumPatternLibrary
{
public:
    struct Pattern
    {
        juce::String name;
        int index = 0;
        int division = 96;
    };

    struct Groove
    {
        juce::String name;
        std::vector<Pattern> patterns;
    };

    struct Style
    {
        juce::String name;
        std::vector<Groove> grooves;
    };

    static constexpr const char* folderName = "Vidizud Edizuvo";
    static constexpr const char* infoFileName = "drum_info2.txt";
    static constexpr const char* dataFileName = "drum_file2.txt";

    static constexpr int slotsPerRow = 200;
    static constexpr int tableSize = 1000000;
    static constexpr int rowCount = tableSize / slotsPerRow;

    // Metadata indexes above this are ignored, so a corrupt line cannot blow up the per-index lists.
    static constexpr int maxMetadataIndex = 65535;
    // The metadata file is small; anything far larger is not a drum library.
    static constexpr int64_t maxInfoFileBytes = 32 * 1024 * 1024;

    DrumPatternLibrary() = default;

    bool loadFromFolder (const juce::File& folder, juce::String* error);

    bool buildPatternEvents (int style, int groove, int pattern, int& division, std::vector<DrumEvent>& events) const;

    bool isLoaded() const noexcept { return loaded; }
    const std::vector<Style>& getStyles() const noexcept { return styles; }

    // Parses one metadata line of the form key[index] = value (optionally ";"-terminated, optionally quoted).
    static bool parseIndexedLine (const juce::String& line, const juce::String& key, int& index, juce::String& value);

    // Looks for a "Vidizud Edizuvo" folder holding both files in each start folder and up to six parents.
    static juce::File findLibraryFolder (const std::vector<juce::File>& startFolders);
    // The same search from the default start folders.
    juce::File findLibraryFolder() const { return findLibraryFolder (getDefaultSearchStartFolders()); }
    // The start folders used by the plug-in: its executable's folder, its bundle, the working directory.
    static std::vector<juce::File> getDefaultSearchStartFolders();

private:
    void clear();

    bool loaded = false;
    std::vector<Style> styles;
    std::vector<int> ticks, statuses, notes, velocities;

    JUCE_DECLARE_NON_COPYABLE (DrumPatternLibrary)
};
