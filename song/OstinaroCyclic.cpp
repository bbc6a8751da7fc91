/*
 * Turns song chart JSON into presets and keeps the chart in force, the player order, the slot
 * offsets and the player colours in step. Chart text is parsed into a local list without the
 * mutex; under the mutex the list is then swapped in and one chart applied, which refits the slot
 * offsets to the new song length. Methods ending in Locked expect the caller to hold the mutex,
 * and since std::mutex is not recursive they must not call the public methods that take it.
 */
#include "song/OstinaroCyclic.h"

#include "song/JsonLimits.h"

#include <QuillmereResources.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
int clampSongBars (int bars) { return juce::jlimit (OstinaroCyclic::minSongBars, OstinaroCyclic::maxSongBars, bars); }

// Brings a bar position into 0..bars-1. Without a song length (bars below 1) there is nothing to
// wrap to, so the value is only limited to what an int holds.
int wrapBars (int64_t value, int bars)
{
    if (bars <= 0)
        return (int) juce::jlimit<int64_t> (std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), value);

    // The remainder takes the sign of value, hence the correction: -3 in a song of 16 bars gives
    // -3, then 13.
    auto r = value % bars;
    if (r < 0)
        r += bars;
    return (int) r;
}

// Booleans and numbers written as JSON strings do not count, so such fields keep their defaults.
bool isNumber (const juce::var& v) { return v.isInt() || v.isInt64() || v.isDouble(); }

// Numbers are whole: a fraction is cut toward zero. Clamping happens in double first, so that huge values
// cannot overflow the conversion.
bool readClampedInt (const juce::var& v, int lo, int hi, int& out)
{
    // On failure out is left alone; readPart and readPreset rely on this to keep a field's default
    // when the chart lacks it.
    if (! isNumber (v))
        return false;

    const double d = (double) v;
    // NaN passes through the limits unchanged, and converting it to int is undefined.
    if (std::isnan (d))
        return false;

    out = (int) std::trunc (juce::jlimit ((double) lo, (double) hi, d));
    return true;
}

// Reads a number without a range of its own, kept inside int.
bool readInt (const juce::var& v, int& out)
{
    return readClampedInt (v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), out);
}

// Appends to out rather than replacing it. The limit counts the entries kept, so blank ones that
// are dropped do not use it up.
void readTextList (const juce::var& v, std::vector<juce::String>& out, bool trimAndDropEmpty, int maxCount)
{
    const auto* arr = v.getArray();
    if (arr == nullptr)
        return;

    for (const auto& element : *arr)
    {
        if ((int) out.size() >= maxCount)
            break;

        auto text = element.toString();
        if (trimAndDropEmpty)
        {
            text = text.trim();
            if (text.isEmpty())
                continue;
        }
        out.push_back (text);
    }
}

// A bar line "| C | F G | C |": one entry per non-empty cell.
std::vector<juce::String> parseBarLine (const juce::var& lineVar)
{
    std::vector<juce::String> cells;

    auto line = lineVar.toString().trim();
    if (line.isEmpty())
        return cells;

    // The outer bars go first, then the rest is split: "| C | F G | C |" gives the three cells
    // "C", "F G" and "C". A cell with two chords stays one entry.
    if (line.startsWithChar ('|'))
        line = line.substring (1);
    if (line.endsWithChar ('|'))
        line = line.dropLastCharacters (1);

    juce::StringArray pieces;
    pieces.addTokens (line, "|", "");

    for (auto& piece : pieces)
    {
        if ((int) cells.size() >= OstinaroCyclic::maxChordsPerList)
            break;

        auto cell = piece.trim();
        if (cell.isNotEmpty())
            cells.push_back (cell);
    }

    return cells;
}

// Reads one part of a chart's structure. A part without a name is reported as false and left out
// by readPreset.
bool readPart (const juce::var& partVar, OstinaroCyclic::PresetPart& part)
{
    auto* obj = partVar.getDynamicObject();
    if (obj == nullptr)
        return false;

    const auto& props = obj->getProperties();

    part.part = props["part"].toString().trim();
    if (props.contains ("bars"))
        readClampedInt (props["bars"], 0, 256, part.bars);
    if (props.contains ("repeats"))
        readClampedInt (props["repeats"], 1, 32, part.repeats);
    part.hook = props["hook"].toString().trim();

    if (props.contains ("line"))
    {
        // A usable bar line wins over the "chords" list, which is read only when no cell came out
        // of it. Without a bar count of its own the part gets one bar per cell, so three cells
        // make 3 bars.
        part.chords = parseBarLine (props["line"]);
        if (! part.chords.empty() && part.bars < 1)
            part.bars = (int) part.chords.size();
    }

    if (part.chords.empty())
        readTextList (props["chords"], part.chords, true, OstinaroCyclic::maxChordsPerList);

    return part.part.isNotEmpty();
}

// Fills preset from one chart object. Only a missing id or name rejects it; other fields that are
// absent or of the wrong type keep the defaults of Preset, and numbers out of range are clamped.
bool readPreset (const juce::var& presetVar, OstinaroCyclic::Preset& preset)
{
    auto* obj = presetVar.getDynamicObject();
    if (obj == nullptr)
        return false;

    const auto& props = obj->getProperties();

    preset.id = props["id"].toString().trim();
    preset.name = props["name"].toString().trim();
    if (preset.id.isEmpty() || preset.name.isEmpty())
        return false;

    preset.artist = props["artist"].toString().trim();
    preset.key = props["key"].toString().trim();

    readClampedInt (props["bpm"], 30, 300, preset.bpm);
    readClampedInt (props["beatsPerBar"], 1, 16, preset.beatsPerBar);
    readClampedInt (props["bars"], 1, 512, preset.bars);

    int section = 0;
    // Must follow the reading of bars, which is the upper limit: with 16 bars, 20 becomes 16 and 0
    // becomes 1.
    if (readInt (props["sectionBars"], section))
        preset.sectionBars = section < 1 ? 1 : std::min (section, preset.bars);

    readClampedInt (props["totalBars"], 0, OstinaroCyclic::maxTotalBars, preset.totalBars);

    // Blank chords are kept here, unlike in hooks and parts, so the entries after them keep their
    // index.
    readTextList (props["chords"], preset.chords, false, OstinaroCyclic::maxChordsPerList);
    readTextList (props["hooks"], preset.hooks, true, OstinaroCyclic::maxHooksPerPreset);

    if (const auto* structure = props["structure"].getArray())
    {
        for (const auto& partVar : *structure)
        {
            if ((int) preset.structure.size() >= OstinaroCyclic::maxPartsPerPreset)
                break;

            OstinaroCyclic::PresetPart part;
            if (readPart (partVar, part))
                preset.structure.push_back (std::move (part));
        }
    }

    // No explicit total: it is summed from the structure, so a part of 8 bars played twice and one
    // of 4 bars played once give 20. Without a structure it stays 0, and applyPresetLocked falls
    // back to bars.
    if (preset.totalBars == 0)
    {
        // At most 256 parts of 256 bars times 32 repeats: fits an int comfortably.
        int64_t total = 0;
        for (const auto& part : preset.structure)
            total += (int64_t) std::max (part.bars, 0) * std::max (part.repeats, 1);
        preset.totalBars = (int) std::min<int64_t> (total, std::numeric_limits<int>::max());
    }

    return true;
}
} // namespace

// Builds a chart in code, so the model can have one without any file. The total of 0 makes
// applyPresetLocked take the 16 bars as the song length.
OstinaroCyclic::Preset OstinaroCyclic::createFallbackPreset()
{
    Preset p;
    p.id = "quillmere-fallback-cycle";
    p.name = "Open Cycle";
    p.bpm = 120;
    p.beatsPerBar = 4;
    p.bars = 16;
    p.sectionBars = 4;
    p.totalBars = 0;

    static const char* const names[] = { "C",  "Am", "F",  "G",  "C",  "Em", "F",  "G",
                                         "Am", "F",  "C",  "G",  "Am", "F",  "G",  "G",
                                         "F",  "G",  "Em", "Am", "Dm", "G",  "C",  "C",
                                         "F",  "G",  "Am", "Em", "F",  "Dm", "G",  "C" };
    for (auto* n : names)
        p.chords.emplace_back (n);

    return p;
}

// Makes the room that later changes use. spareColourNodesUsed starts as true, so the refill call
// does its work here instead of returning early.
OstinaroCyclic::OstinaroCyclic()
{
    order.reserve (maxWireListEntries);
    slotOffsets.reserve (maxWireListEntries);
    refillSpareColourNodes();
}

// A chart applied from a received control copies its chords into room made here.
void OstinaroCyclic::reserveChordsLocked()
{
    size_t most = 0;
    for (const auto& p : presets)
        most = std::max (most, p.chords.size());
    chords.reserve (most);
}

// Replaces the whole chart list with the fallback. Room for the chords is reserved before the
// chart is applied, as applying copies them.
void OstinaroCyclic::initFallbackPreset()
{
    const auto fallback = createFallbackPreset();

    std::lock_guard<std::mutex> lock (mutex);
    presets.clear();
    presets.push_back (fallback);
    presetsRevision.fetch_add (1);
    reserveChordsLocked();
    applyPresetLocked (presets.front());
}

bool OstinaroCyclic::loadPresetsFromJson (const juce::String& jsonText)
{
    auto text = jsonText;
    // A byte order mark is not whitespace to the trim below and would make the parse fail, so it
    // is cut off first.
    if (text.startsWithChar ((juce::juce_wchar) 0xfeff))
        text = text.substring (1);
    text = text.trimStart();

    const auto root = quillmere::parseUntrustedJson (text, maxChartTextBytes, maxChartJsonDepth);
    auto* rootObj = root.getDynamicObject();
    if (rootObj == nullptr)
        return false;

    const auto* list = rootObj->getProperties()["presets"].getArray();
    if (list == nullptr)
        return false;

    // Built aside so that a failure leaves the model as it was and the mutex is not held during
    // the parsing. Entries that readPreset rejects are skipped and do not count towards
    // maxPresetCount.
    std::vector<Preset> loaded;
    for (const auto& element : *list)
    {
        if ((int) loaded.size() >= maxPresetCount)
            break;

        Preset preset;
        if (readPreset (element, preset))
            loaded.push_back (std::move (preset));
    }

    if (loaded.empty())
        return false;

    std::lock_guard<std::mutex> lock (mutex);
    presets = std::move (loaded);
    presetsRevision.fetch_add (1);
    reserveChordsLocked();

    // A reload keeps the selection when its id is still in the list; with duplicate ids the first
    // wins. Applying also puts the chart's own song length back, replacing one set with
    // setSongBars.
    auto it = std::find_if (presets.begin(), presets.end(), [this] (const Preset& p) { return p.id == selectedPresetId; });
    applyPresetLocked (it != presets.end() ? *it : presets.front());
    return true;
}

bool OstinaroCyclic::loadPresetsFromFile (const juce::File& file)
{
    // The size is checked before reading, so an oversized file never gets into memory.
    if (! file.existsAsFile() || file.getSize() > maxChartTextBytes)
        return false;

    return loadPresetsFromJson (file.loadFileAsString());
}

juce::String OstinaroCyclic::getEmbeddedBarlineCharts()
{
    int size = 0;
    const auto* data = QuillmereResources::getNamedResource ("cyclic_presets_barlines_json", size);
    if (data == nullptr || size <= 0)
        return {};
    return juce::String::fromUTF8 (data, size);
}

bool OstinaroCyclic::loadStartupCharts()
{
    return loadStartupCharts (juce::File::getCurrentWorkingDirectory(),
                              juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory(),
                              getEmbeddedBarlineCharts());
}

// Each place is tried only while nothing has loaded, and a file that exists but holds no valid
// chart counts as not loaded, so the search goes on past it.
bool OstinaroCyclic::loadStartupCharts (const juce::File& workingDirectory, const juce::File& executableFolder,
                                        const juce::String& embeddedText)
{
    static constexpr const char* fileName = "cyclic_presets_barlines.json";

    bool loaded = loadPresetsFromFile (workingDirectory.getChildFile ("Resources").getChildFile (fileName));

    auto folder = executableFolder;
    for (int level = 0; level < 8 && ! loaded; ++level)
    {
        if (folder == juce::File() || ! folder.isDirectory())
            break;

        loaded = loadPresetsFromFile (folder.getChildFile ("Resources").getChildFile (fileName));

        const auto parent = folder.getParentDirectory();
        // At the root of the file system the parent is the folder itself; without this stop the
        // same file would be tried again.
        if (parent == folder)
            break;
        folder = parent;
    }

    if (! loaded && embeddedText.isNotEmpty())
        loaded = loadPresetsFromJson (embeddedText);

    return loaded;
}

// Puts a chart in force. The result covers only the id, tempo, beats per bar, song length, section
// length and chords, so a chart that differs just in its name or hooks reports no change.
bool OstinaroCyclic::applyPresetLocked (const Preset& preset)
{
    // The total may be up to 4096 bars or more, but the song length ends at maxSongBars: a total
    // of 600 plays as 512.
    const int newSongBars = clampSongBars (preset.totalBars >= 1 ? preset.totalBars : preset.bars);

    const bool changed = selectedPresetId != preset.id || bpm != preset.bpm || beatsPerBar != preset.beatsPerBar
                         || songBars.load() != newSongBars || sectionBars != preset.sectionBars || chords != preset.chords;

    selectedPresetId = preset.id;
    bpm = preset.bpm;
    beatsPerBar = preset.beatsPerBar;
    songBars.store (newSongBars);
    sectionBars = preset.sectionBars;
    chords = preset.chords;

    // Both calls read songBars, and the second also sectionBars, so they come after the stores
    // above. Existing offsets are wrapped, not dealt out anew.
    wrapSlotOffsetsLocked();
    ensureSlotOffsetsSizeLocked (order.size());
    return changed;
}

std::vector<OstinaroCyclic::Preset> OstinaroCyclic::getPresets() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return presets;
}

juce::String OstinaroCyclic::getSelectedPresetId() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return selectedPresetId;
}

juce::String OstinaroCyclic::getSelectedPresetName() const
{
    std::lock_guard<std::mutex> lock (mutex);
    for (const auto& p : presets)
        if (p.id == selectedPresetId)
            return p.name;
    return {};
}

int OstinaroCyclic::getSelectedPresetBpm() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return bpm;
}

int OstinaroCyclic::getSelectedPresetBeatsPerBar() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return beatsPerBar;
}

int OstinaroCyclic::getSectionBars() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return sectionBars;
}

std::vector<juce::String> OstinaroCyclic::getChords() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return chords;
}

bool OstinaroCyclic::findPresetId (const char* utf8, size_t bytes, juce::String& out) const
{
    std::lock_guard<std::mutex> lock (mutex);
    // Lengths are compared first, which keeps memcmp inside both buffers. The assignment to out
    // shares the reference-counted text of the JUCE string instead of copying it.
    for (const auto& p : presets)
        if ((size_t) p.id.getNumBytesAsUTF8() == bytes && std::memcmp (p.id.toRawUTF8(), utf8, bytes) == 0)
        {
            out = p.id;
            return true;
        }
    return false;
}

// False means either an unknown id or a chart that changed nothing; the two cannot be told apart
// from the result.
bool OstinaroCyclic::setPresetById (const juce::String& id)
{
    std::lock_guard<std::mutex> lock (mutex);
    for (const auto& p : presets)
        if (p.id == id)
            return applyPresetLocked (p);
    return false;
}

void OstinaroCyclic::setSongBars (int bars)
{
    const int newValue = clampSongBars (bars);

    std::lock_guard<std::mutex> lock (mutex);
    if (newValue == songBars.load())
        return;

    songBars.store (newValue);
    // A section must not be longer than the song. The offsets are then wrapped for good: going
    // from 16 bars to 8 turns 12 into 4, and going back to 16 leaves it at 4.
    sectionBars = std::max (1, std::min (sectionBars, newValue));
    wrapSlotOffsetsLocked();
}

void OstinaroCyclic::setDesiredChunkBars (int bars)
{
    // Only the wish is stored; getChunkBars keeps returning the old length until
    // applyDesiredChunkBars copies it over.
    desiredChunkBars.store (juce::jlimit (1, 16, bars));
}

void OstinaroCyclic::applyDesiredChunkBars()
{
    chunkBars.store (desiredChunkBars.load());
}

std::vector<uint32_t> OstinaroCyclic::getOrder() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return order;
}

void OstinaroCyclic::setOrder (const std::vector<uint32_t>& ids)
{
    std::lock_guard<std::mutex> lock (mutex);
    setOrderLocked (ids.data(), ids.size());
}

void OstinaroCyclic::setOrderFromWire (const std::vector<int>& ids)
{
    std::lock_guard<std::mutex> lock (mutex);
    // The cast in setOrderLocked maps negative wire values back to the upper half of the unsigned
    // ids, so -1 becomes 4294967295.
    setOrderLocked (ids.data(), ids.size());
}

// Rebuilt in place (first occurrence of each id kept, 0 left out): within the reserved room this takes no
// memory. The search is linear; a control carries at most maxWireListEntries ids.
template <typename Id>
void OstinaroCyclic::setOrderLocked (const Id* ids, size_t count)
{
    // The ids 5, 0, 7, 5 leave the order 5, 7. Offsets belong to positions, not to players, so a
    // player who moves takes the offset of the new position.
    order.clear();
    for (size_t i = 0; i < count; ++i)
    {
        const auto id = (uint32_t) ids[i];
        if (id != 0 && std::find (order.begin(), order.end(), id) == order.end())
            order.push_back (id);
    }
    ensureSlotOffsetsSizeLocked (order.size());
}

std::vector<int> OstinaroCyclic::getSlotOffsets()
{
    std::lock_guard<std::mutex> lock (mutex);
    ensureSlotOffsetsSizeLocked (order.size());
    return slotOffsets;
}

void OstinaroCyclic::setSlotOffset (int position, int bars)
{
    std::lock_guard<std::mutex> lock (mutex);
    // A position outside the order is ignored. The value is stored unwrapped; computeChunkStartBar
    // wraps the sum it enters, and the next chart or song length change wraps it in place.
    if (position >= 0 && (size_t) position < slotOffsets.size())
        slotOffsets[(size_t) position] = bars;
}

int OstinaroCyclic::getSlotOffsetForSender (uint32_t senderId) const
{
    if (senderId == 0)
        return 0;

    std::lock_guard<std::mutex> lock (mutex);
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i] == senderId)
            return i < slotOffsets.size() ? slotOffsets[i] : 0;

    return 0;
}

// Id 0 is answered without the mutex. A sender that is not in the order gets 0 and true, so only a
// busy mutex leads to false.
bool OstinaroCyclic::tryGetSlotOffsetForSender (uint32_t senderId, int& out) const
{
    if (senderId == 0)
    {
        out = 0;
        return true;
    }

    std::unique_lock<std::mutex> lock (mutex, std::try_to_lock);
    if (! lock.owns_lock())
        return false;
    out = 0;
    for (size_t i = 0; i < order.size(); ++i)
        if (order[i] == senderId)
        {
            out = i < slotOffsets.size() ? slotOffsets[i] : 0;
            break;
        }
    return true;
}

uint32_t OstinaroCyclic::getColour (uint32_t senderId) const
{
    std::lock_guard<std::mutex> lock (mutex);
    auto it = colours.find (senderId);
    return it != colours.end() ? it->second : 0u;
}

void OstinaroCyclic::setColour (uint32_t senderId, uint32_t argb)
{
    if (senderId == 0)
        return;

    std::lock_guard<std::mutex> lock (mutex);
    // A known sender is updated in place, which takes no node from the spares.
    if (auto it = colours.find (senderId); it != colours.end())
    {
        it->second = argb;
        return;
    }
    // With the spares used up the colour is still stored, but at the price of an allocation.
    if (spareColourNodes.empty())
    {
        colours[senderId] = argb;
        return;
    }
    // Taking a node out of the map lets its placeholder key be changed and the node moved to
    // colours without allocating. The flag tells refillSpareColourNodes that there is something to
    // make up.
    auto node = spareColourNodes.extract (spareColourNodes.begin());
    node.key() = senderId;
    node.mapped() = argb;
    colours.insert (std::move (node));
    spareColourNodesUsed.store (true, std::memory_order_relaxed);
}

void OstinaroCyclic::refillSpareColourNodes()
{
    if (! spareColourNodesUsed.exchange (false))
        return;
    std::lock_guard<std::mutex> lock (mutex);
    // Keys still present are not added twice, so counting up from 1 fills just the gaps until the
    // map is full again.
    for (uint32_t key = 1; spareColourNodes.size() < maxWireListEntries; ++key)
        spareColourNodes.emplace (key, 0u);
    // Buckets for every spare node: moving one in never rehashes.
    colours.reserve (colours.size() + spareColourNodes.size());
}

std::unordered_map<uint32_t, uint32_t> OstinaroCyclic::getColourMap() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return colours;
}

void OstinaroCyclic::setColourMap (const std::unordered_map<uint32_t, uint32_t>& map)
{
    std::lock_guard<std::mutex> lock (mutex);
    if (&map != &colours)
        colours = map;
    // The assignment may leave fewer buckets than the spare nodes need, so the room is secured
    // again.
    colours.reserve (colours.size() + spareColourNodes.size());
}

// Lists the local player first, then the peers by rising id. The sort is needed because an
// unordered_map has no stable order, and the list would otherwise shuffle.
std::vector<CyclicParticipant> OstinaroCyclic::buildParticipants (uint32_t localId,
                                                                  const juce::String& localName,
                                                                  const std::unordered_map<uint32_t, juce::String>& peerNames)
{
    std::vector<CyclicParticipant> result;

    if (localId != 0)
        result.push_back ({ localId, localName, true });

    std::vector<std::pair<uint32_t, juce::String>> peers;
    for (const auto& [id, name] : peerNames)
        if (id != localId)
            peers.emplace_back (id, name);

    std::sort (peers.begin(), peers.end(), [] (const auto& a, const auto& b) { return a.first < b.first; });

    // A peer without a name is shown by its id, so id 7 reads "#7".
    for (auto& [id, name] : peers)
        result.push_back ({ id, name.isEmpty() ? "#" + juce::String (id) : name, false });

    return result;
}

int OstinaroCyclic::computeChunkStartBar (int chunkBarsValue, int64_t chunkIndex, int slotOffset, int songBarsValue)
{
    // Worked out in 64 bits so that a long session does not overflow: chunk 5 of 4 bars with
    // offset 3 gives 23, which is bar 7 of a 16-bar song.
    const int64_t start = (int64_t) std::max (chunkBarsValue, 1) * chunkIndex + slotOffset;
    return wrapBars (start, songBarsValue);
}

void OstinaroCyclic::ensureSlotOffsetsSizeLocked (size_t count)
{
    const size_t oldSize = slotOffsets.size();
    if (oldSize == count)
        return;

    slotOffsets.resize (count);

    const int bars = songBars.load();
    // Only new positions get an offset, one section apart: with sections of 4 bars in a 16-bar
    // song, positions 0 to 4 start at 0, 4, 8, 12 and 0. Offsets cut off by a shorter order are
    // lost and computed afresh when it grows.
    for (size_t i = oldSize; i < count; ++i)
    {
        const int64_t offset = (int64_t) sectionBars * (int64_t) i;
        slotOffsets[i] = bars > 0 ? wrapBars (offset, bars) : (int) std::min<int64_t> (offset, std::numeric_limits<int>::max());
    }
}

void OstinaroCyclic::wrapSlotOffsetsLocked()
{
    const int bars = songBars.load();
    for (auto& offset : slotOffsets)
        offset = wrapBars (offset, bars);
}
