/*
 * Loads the drum library from its two text files into memory and builds the event list of a single
 * pattern on request. loadFromFolder first collects names and divisions by row index, then fills
 * the four number tables, and last groups the rows into styles, grooves and patterns. Each pattern
 * keeps its row index, which buildPatternEvents uses to find its slots in the tables. A load
 * either completes or leaves the library empty and unloaded. The folder search is separate and
 * needs no loaded library.
 */
#include "song/DrumPatternLibrary.h"

#include <charconv>
#include <limits>

namespace
{
// Integer text with leading white space and an optional sign; anything after the digits is ignored,
// text without digits gives 0 (as the metadata index reader wants).
int parseLooseInt (const juce::String& text)
{
    // Works on a 64-bit value and clamps at the end, so text too long for an int gives the nearest
    // limit instead of overflowing.
    auto t = text.trimStart();
    const bool negative = t.startsWithChar ('-');
    if (t.startsWithChar ('-') || t.startsWithChar ('+'))
        t = t.substring (1);

    int64_t value = 0;
    for (auto p = t.getCharPointer(); ! p.isEmpty() && juce::CharacterFunctions::isDigit (*p); ++p)
    {
        value = value * 10 + (*p - '0');
        // One above the int maximum is still let through, because -2147483648 needs that magnitude
        // before the sign is applied.
        if (value > (int64_t) std::numeric_limits<int>::max() + 1)
            break;
    }

    if (negative)
        value = -value;
    return (int) juce::jlimit<int64_t> (std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), value);
}

// Strict integer of one data line (white space around it allowed); false for anything else or overflow.
bool parseDataLine (const char* begin, const char* end, int& out)
{
    while (begin < end && (*begin == ' ' || *begin == '\t' || *begin == '\r'))
        ++begin;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r'))
        --end;

    // std::from_chars accepts a minus sign but no plus sign, so a plus is stepped over here.
    if (begin < end && *begin == '+')
        ++begin;

    const auto result = std::from_chars (begin, end, out);
    // Requiring the parse to reach the end rejects lines such as "12a", which from_chars alone
    // would read as 12.
    return result.ec == std::errc() && result.ptr == end;
}

template <typename T>
void storeAt (std::vector<T>& list, int index, T value)
{
    if ((size_t) index >= list.size())
        list.resize ((size_t) index + 1);
    list[(size_t) index] = std::move (value);
}
} // namespace

// For example, style_name[3] = "Rock"; gives index 3 and the value Rock. The first bracket and
// equals sign of each kind count, so the value may contain more of them. On false, index and value
// are left unchanged.
bool DrumPatternLibrary::parseIndexedLine (const juce::String& line, const juce::String& key, int& index, juce::String& value)
{
    if (! line.startsWith (key))
        return false;

    const int open = line.indexOfChar ('[');
    const int close = line.indexOfChar (']');
    const int equals = line.indexOfChar ('=');
    if (open < 0 || close < 0 || equals < 0 || ! (open < close && close < equals))
        return false;

    index = parseLooseInt (line.substring (open + 1, close));

    // The semicolon goes first, since the closing quote is recognised only as the last character.
    auto v = line.substring (equals + 1).trim();
    if (v.endsWithChar (';'))
        v = v.dropLastCharacters (1).trim();
    if (v.length() >= 2 && v.startsWithChar ('"') && v.endsWithChar ('"'))
        v = v.substring (1, v.length() - 1);

    value = v;
    return true;
}

void DrumPatternLibrary::clear()
{
    loaded = false;
    styles.clear();
    ticks.clear();
    statuses.clear();
    notes.clear();
    velocities.clear();
}

bool DrumPatternLibrary::loadFromFolder (const juce::File& folder, juce::String* error)
{
    // Every failure goes through here, so tables filled before the error do not survive it.
    auto fail = [this, error] (const juce::String& message)
    {
        clear();
        if (error != nullptr)
            *error = message;
        return false;
    };

    clear();

    if (! folder.isDirectory())
        return fail ("Drum library folder missing");

    const auto infoFile = folder.getChildFile (infoFileName);
    const auto dataFile = folder.getChildFile (dataFileName);
    if (! infoFile.existsAsFile() || ! dataFile.existsAsFile())
        return fail ("Drum library files missing");

    std::vector<juce::String> styleNames, grooveNames, patternNames;
    std::vector<int> divisions;
    // Highest row index named by the metadata; -1 means no usable line was found, also when the
    // file was too large to be read.
    int highest = -1;

    if (infoFile.getSize() <= maxInfoFileBytes)
    {
        juce::StringArray lines;
        infoFile.readLines (lines);

        static const char* const keys[] = { "style_name", "groove_name", "pattern_name", "division" };

        for (auto& raw : lines)
        {
            const auto line = raw.trim();
            if (line.isEmpty())
                continue;

            for (int k = 0; k < 4; ++k)
            {
                int index = 0;
                juce::String value;
                if (! parseIndexedLine (line, keys[k], index, value))
                    continue;

                if (index >= 0 && index <= maxMetadataIndex)
                {
                    switch (k)
                    {
                        case 0: storeAt (styleNames, index, value); break;
                        case 1: storeAt (grooveNames, index, value); break;
                        case 2: storeAt (patternNames, index, value); break;
                        default: storeAt (divisions, index, parseLooseInt (value)); break;
                    }
                    highest = std::max (highest, index);
                }
                // A line belongs to one key at most, even if its index was out of range and
                // nothing was stored.
                break;
            }
        }
    }

    if (highest < 0)
        return fail ("Drum library metadata is empty");

    juce::FileInputStream in (dataFile);
    if (! in.openedOk())
        return fail ("Unable to open drum pattern data");

    ticks.reserve (tableSize);
    statuses.reserve (tableSize);
    notes.reserve (tableSize);
    velocities.reserve (tableSize);

    std::vector<int>* tables[] = { &ticks, &statuses, &notes, &velocities };
    int64_t count = 0;
    constexpr int64_t wanted = 4 * (int64_t) tableSize;

    // Read in blocks and split lines by hand: a line longer than any integer is invalid, so a corrupt file
    // with no line breaks cannot make one giant line in memory.
    constexpr size_t maxLineLength = 64;
    std::vector<char> buffer (1 << 16);
    std::string line;
    bool invalid = false;

    // Takes the collected line as the next table value and empties it for the next one. Blank
    // lines are skipped without using up a slot; false means the line is not an integer.
    auto takeLine = [&]() -> bool
    {
        bool blank = true;
        for (char c : line)
            if (! (c == ' ' || c == '\t' || c == '\r'))
                blank = false;

        if (! blank)
        {
            int value = 0;
            if (! parseDataLine (line.data(), line.data() + line.size(), value))
                return false;
            // The tables follow one another in the file: value number 999999 is the last tick and
            // number 1000000 the first status.
            if (count < wanted)
                tables[count / tableSize]->push_back (value);
            ++count;
        }
        line.clear();
        return true;
    };

    // Stops once all four tables are full, so anything after the last wanted value is not checked.
    while (! invalid && count < wanted)
    {
        const auto got = in.read (buffer.data(), (int) buffer.size());
        if (got <= 0)
            break;

        for (int i = 0; i < got && ! invalid && count < wanted; ++i)
        {
            const char c = buffer[(size_t) i];
            if (c == '\n')
                invalid = ! takeLine();
            else if (line.size() >= maxLineLength)
                invalid = true;
            else
                line.push_back (c);
        }
    }

    // The last line may end without a line break, so what is left over still has to be taken.
    if (! invalid && count < wanted && ! line.empty())
        invalid = ! takeLine();

    if (invalid)
        return fail ("Drum pattern data is invalid");

    // A file that ends early leaves at least the last table short; 3,500,000 values would give
    // only 500,000 velocities.
    for (auto* t : tables)
        if ((int) t->size() != tableSize)
            return fail ("Drum pattern data is incomplete");

    // Groups rows by name in index order, so styles and grooves appear in the order of their first
    // row. A row needs all three names. Patterns with equal names stay separate entries.
    for (int i = 0; i <= highest; ++i)
    {
        const auto idx = (size_t) i;
        if (idx >= patternNames.size() || idx >= styleNames.size() || idx >= grooveNames.size())
            continue;
        if (patternNames[idx].isEmpty() || styleNames[idx].isEmpty() || grooveNames[idx].isEmpty())
            continue;

        auto styleIt = std::find_if (styles.begin(), styles.end(), [&] (const Style& s) { return s.name == styleNames[idx]; });
        if (styleIt == styles.end())
        {
            styles.push_back ({ styleNames[idx], {} });
            // push_back may have moved the elements, so the iterator is taken again before it is
            // used.
            styleIt = std::prev (styles.end());
        }

        auto& grooves = styleIt->grooves;
        auto grooveIt = std::find_if (grooves.begin(), grooves.end(), [&] (const Groove& g) { return g.name == grooveNames[idx]; });
        if (grooveIt == grooves.end())
        {
            grooves.push_back ({ grooveNames[idx], {} });
            grooveIt = std::prev (grooves.end());
        }

        const int division = idx < divisions.size() && divisions[idx] >= 1 ? divisions[idx] : 96;
        grooveIt->patterns.push_back ({ patternNames[idx], i, division });
    }

    if (styles.empty())
        return fail ("Drum library contains no patterns");

    loaded = true;
    return true;
}

// Returns false with no events for an index out of range or a row outside the tables. A row whose
// slots are all unused still succeeds, with an empty list. Events keep their table order and are
// not sorted by tick.
bool DrumPatternLibrary::buildPatternEvents (int style, int groove, int pattern, int& division, std::vector<DrumEvent>& events) const
{
    events.clear();
    division = 96;

    if (! loaded || style < 0 || (size_t) style >= styles.size())
        return false;

    const auto& s = styles[(size_t) style];
    if (groove < 0 || (size_t) groove >= s.grooves.size())
        return false;

    const auto& g = s.grooves[(size_t) groove];
    if (pattern < 0 || (size_t) pattern >= g.patterns.size())
        return false;

    const auto& p = g.patterns[(size_t) pattern];
    division = p.division >= 1 ? p.division : 96;

    const int64_t row = p.index;
    // Metadata may name rows beyond the tables: row 4999 ends exactly at 1,000,000 and fits, row
    // 5000 does not.
    if (row < 0 || row * slotsPerRow + slotsPerRow > (int64_t) ticks.size())
        return false;

    events.reserve (slotsPerRow);
    for (int64_t k = row * slotsPerRow; k < row * slotsPerRow + slotsPerRow; ++k)
    {
        const auto i = (size_t) k;
        // A status of 0 or below marks an unused slot.
        if (statuses[i] > 0)
            events.push_back ({ ticks[i], statuses[i], notes[i], velocities[i] });
    }
    return true;
}

juce::File DrumPatternLibrary::findLibraryFolder (const std::vector<juce::File>& startFolders)
{
    // Earlier start folders win, and within one the nearest level wins. Level 0 is the start
    // folder itself.
    for (const auto& start : startFolders)
    {
        auto folder = start;
        for (int level = 0; level < 7; ++level)
        {
            if (folder == juce::File() || ! folder.isDirectory())
                break;

            const auto candidate = folder.getChildFile (folderName);
            if (candidate.isDirectory() && candidate.getChildFile (infoFileName).existsAsFile()
                && candidate.getChildFile (dataFileName).existsAsFile())
                return candidate;

            const auto parent = folder.getParentDirectory();
            // At the root of the file system the parent is the folder itself, so climbing further
            // would only repeat it.
            if (parent == folder)
                break;
            folder = parent;
        }
    }
    return {};
}

std::vector<juce::File> DrumPatternLibrary::getDefaultSearchStartFolders()
{
    std::vector<juce::File> starts;
    starts.push_back (juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory());

    const auto app = juce::File::getSpecialLocation (juce::File::currentApplicationFile);
    // An application bundle is a directory and is searched from inside; for a plain file the
    // search begins in its folder.
    if (app.exists())
        starts.push_back (app.isDirectory() ? app : app.getParentDirectory());

    starts.push_back (juce::File::getCurrentWorkingDirectory());
    return starts;
}
