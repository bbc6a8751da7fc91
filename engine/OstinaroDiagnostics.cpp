// Diagnostics: the chunk lifecycle trace and its report, the reception and playback snapshots, the
// performance meter, the timing text and the debug switches.
#include "engine/OstinaroProcessor.h"
#include "engine/MemoryOrder.h"

#include "net/NetLog.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace
{
// Sender ids, loop ids and counters are shown as signed 32-bit numbers.
juce::String signed32 (uint32_t v)
{
    // For example, 4294967295 is shown as -1.
    return juce::String ((int32_t) v);
}

// Returns exactly width characters, cutting long text and padding short text, so that table
// columns stay aligned whatever a sender is called.
juce::String cell (const juce::String& text, int width)
{
    if (text.length() >= width)
        return text.substring (0, width);
    return text + juce::String::repeatedString (" ", width - text.length());
}

// The finalizer of MurmurHash3. Keys that differ in a few bits, such as neighbouring parts of one
// sender, land far apart in the table. Each step can be undone, so two different keys never share
// a hash; they can meet only after the reduction to a table index.
uint64_t hashKey (uint64_t key) noexcept
{
    key ^= key >> 33;
    key *= 0xff51afd7ed558ccdULL;
    key ^= key >> 33;
    key *= 0xc4ceb9fe1a85ec53ULL;
    key ^= key >> 33;
    return key;
}
} // namespace

//==================================================================================================
// Preparation (message thread, audio stopped)

void OstinaroProcessor::prepareDiagnostics (double newSampleRate)
{
    // The tap check's ring is always max(8000, rate) + one 120 BPM bar long at a rate, so its memory is
    // made here once instead of on the audio thread when the check is switched on.
    const double rate = newSampleRate > 0.0 ? newSampleRate : 48000.0;
    // Rounded exactly as in prepareLoopSyncTapCheckForBlock. The two must stay in step: a ring
    // even one sample shorter than that method wants keeps the check silent. At 44100 Hz this
    // gives 44100 + 2 * 22050 = 88200.
    const auto half = juce::jmax ((long long) 1, std::llround (rate * 0.5));
    const auto length = juce::jmax ((long long) 8000, std::llround (rate)) + 2 * half;
    diag.tapCheckRing.assign ((size_t) length, 0.0f);
    // A length of 0 makes the next active block set the check up afresh for the new rate.
    diag.tapCheckRingLength = 0;
    diag.tapCheckWriteIndex = 0;
    diag.tapCheckSampleCounter = 0;
    diag.tapCheckClickSamplesLeft = 0;

    // The table is made once; a later preparation keeps the play states it holds. Lookups on the
    // audio thread then never allocate.
    if (diag.playPartStates.size() != (size_t) playPartStateCapacity)
    {
        diag.playPartStates.assign ((size_t) playPartStateCapacity, PlayPartEntry {});
        diag.playPartGeneration = 1;
        diag.playPartUsed = 0;
    }
}

//==================================================================================================
// Chunk lifecycle ring

void OstinaroProcessor::appendChunkLifecycleEvent (ChunkLifecycleEventType type, uint32_t sender, uint32_t loop,
                                                   uint32_t cycle, uint16_t part, uint16_t partCount, uint16_t slot,
                                                   int repeat, int64_t samplePos, int modeValue) noexcept
{
    quillmere::ChunkLifecycleRecord r;
    r.senderId = sender;
    r.loopId = loop;
    r.cycle = cycle;
    // The record's fields are unsigned, so negative values are stored as 0 rather than wrapping to
    // huge numbers.
    r.repeatIteration = repeat > 0 ? (uint32_t) repeat : 0u;
    r.samplePos = samplePos > 0 ? (uint64_t) samplePos : 0u;
    r.part = part;
    r.partCount = partCount;
    r.slot = slot;
    r.type = (uint8_t) type;
    r.mode = (uint8_t) modeValue;
    quillmere::appendChunkLifecycleRecord (diag.chunkLifecycleEvents, diag.chunkLifecycleWriteCount, r);
}

void OstinaroProcessor::pushChunkLifecycleEvent (ChunkLifecycleEventType type, uint32_t sender, uint32_t loop,
                                                 uint32_t cycle, uint16_t part, uint16_t partCount, uint16_t slot) noexcept
{
    // The transport's own fields belong to the audio thread; other threads take its block-end copies.
    if (isAudioThread())
        appendChunkLifecycleEvent (type, sender, loop, cycle, part, partCount, slot, repeatIteration, globalSamplePos, (int) mode);
    else
        appendChunkLifecycleEvent (type, sender, loop, cycle, part, partCount, slot, diag.timingSnapshot.repeatIteration.load (relaxed),
                                   samplePosition.load (relaxed), displayMode.load (relaxed));
}

void OstinaroProcessor::resetChunkLifecyclePlayStates() noexcept
{
    // Takes the request back as it is carried out, so one clear from another thread empties the
    // table once.
    diag.playPartClearRequested.store (false, relaxed);
    // Raising the generation empties the table in one step: entries that carry an older number
    // count as free in emitChunkLifecyclePlayEvent, so the audio thread need not walk through
    // them.
    if (++diag.playPartGeneration == 0)
    {
        // After four billion clears the generations start over from a table that names none.
        for (auto& entry : diag.playPartStates)
            entry.generation = 0;
        // Generation 0 is skipped so that it can stand for a free entry.
        diag.playPartGeneration = 1;
    }
    diag.playPartUsed = 0;
}

// Follows each part of each sender through its plays. If a part of loop 5 starts three times and
// loop 6 then takes its place, the trace gets Play1, Play2, nothing, then Done for loop 5 and
// Play1 for loop 6.
void OstinaroProcessor::emitChunkLifecyclePlayEvent (uint32_t sender, uint32_t loop, uint32_t cycle, uint16_t part,
                                                     uint16_t partCount, uint16_t slot) noexcept
{
    // Clears asked for by other threads are carried out here, before the lookup, so this event
    // already starts from an empty table.
    if (diag.playPartClearRequested.load (relaxed))
        resetChunkLifecyclePlayStates();
    // Before the table is made there is nothing to look up, and a capacity of 0 would divide by
    // zero below.
    if (diag.playPartStates.empty())
        return;

    // Sender and part sit in separate bits, so the key is unique for the pair. The loop is left
    // out on purpose of the state machine: a new loop has to find the entry of the one it
    // replaces.
    const uint64_t key = ((uint64_t) sender << 32) | (uint64_t) part;
    const size_t capacity = diag.playPartStates.size();
    // Open addressing with linear steps: the search begins at the hashed place and moves on,
    // wrapping at the end, until it meets the key or a free entry.
    size_t index = (size_t) (hashKey (key) % capacity);
    PlayPartEntry* entry = nullptr;
    for (size_t probe = 0; probe < capacity; ++probe)
    {
        auto& candidate = diag.playPartStates[index];
        // A free entry proves the key is absent, because entries are never removed one by one and
        // so leave no gaps in a chain. Removing single entries would break that.
        if (candidate.generation != diag.playPartGeneration)
        {
            // Kept below three quarters full, so a lookup always ends; a part beyond that is not traced.
            if (diag.playPartUsed >= (int) (capacity * 3 / 4))
                return;
            candidate.key = key;
            candidate.generation = diag.playPartGeneration;
            // A reused entry still holds the state of an earlier generation; without this it would
            // carry on a play that was cleared.
            candidate.state = {};
            ++diag.playPartUsed;
            entry = &candidate;
            break;
        }
        if (candidate.key == key)
        {
            entry = &candidate;
            break;
        }
        index = (index + 1) % capacity;
    }
    if (entry == nullptr)
        return;

    auto& state = entry->state;
    // Stage 0 is a fresh entry, 1 means played once and 2 played at least twice.
    if (state.stage == 0)
    {
        pushChunkLifecycleEvent (ChunkLifecycleEventType::Play1, sender, loop, cycle, part, partCount, slot);
        state = { loop, cycle, partCount, slot, 1 };
        return;
    }
    if (state.loopId == loop)
    {
        // Refreshed on repeats as well, so that the Done event sent later names the last cycle and
        // slot this loop was played in.
        state.cycle = cycle;
        state.partCount = partCount;
        state.slot = slot;
        // Only the first repeat is traced; further ones would flood the ring with equal events.
        if (state.stage == 1)
        {
            pushChunkLifecycleEvent (ChunkLifecycleEventType::Play2, sender, loop, cycle, part, partCount, slot);
            state.stage = 2;
        }
        return;
    }
    // Uses the stored values of the outgoing loop, so it must come before the state is
    // overwritten.
    pushChunkLifecycleEvent (ChunkLifecycleEventType::Done, sender, state.loopId, state.cycle, part, state.partCount, state.slot);
    pushChunkLifecycleEvent (ChunkLifecycleEventType::Play1, sender, loop, cycle, part, partCount, slot);
    state = { loop, cycle, partCount, slot, 1 };
}

void OstinaroProcessor::clearChunkLifecycleDebugState() noexcept
{
    quillmere::clearChunkLifecycleRecords (diag.chunkLifecycleEvents, diag.chunkLifecycleWriteCount);
    // The play states are the audio thread's: elsewhere they are emptied at its next play event.
    if (isAudioThread())
        resetChunkLifecyclePlayStates();
    else
        diag.playPartClearRequested.store (true);
}

juce::String OstinaroProcessor::getChunkDebugText() const
{
    // The write count is also the sequence number of the newest record; numbers begin at 1.
    const uint32_t n = diag.chunkLifecycleWriteCount.load();
    if (n == 0)
        return "No chunk lifecycle events yet.";

    // One row stands for one part of one loop from one sender. The cycle is not part of the key,
    // so all passes of a loop collect in the same row.
    struct ChunkRowKey
    {
        uint32_t senderId = 0;
        uint32_t loopId = 0;
        uint16_t part = 0;
        bool operator== (const ChunkRowKey& o) const noexcept { return senderId == o.senderId && loopId == o.loopId && part == o.part; }
    };
    struct ChunkRowKeyHash
    {
        size_t operator() (const ChunkRowKey& k) const noexcept
        {
            // The loop id overlaps the sender's lower bits here, so different keys can hash alike;
            // the equality operator still keeps their rows apart.
            return (size_t) hashKey (((uint64_t) k.senderId << 32) ^ ((uint64_t) k.loopId << 16) ^ (uint64_t) k.part ^ ((uint64_t) k.loopId >> 16));
        }
    };
    struct ChunkRow
    {
        uint32_t senderId = 0;
        juce::String name;
        uint32_t loopId = 0;
        uint32_t cycle = 0;
        uint32_t part = 0;
        uint32_t partCount = 0;
        bool send = false, recv = false, ready = false, play1 = false, play2 = false, done = false;
        uint32_t repeatIteration = 0;
        // 0 means not seen, which is free for that use because sequence numbers begin at 1.
        uint32_t firstSeq = 0, firstRecvSeq = 0, firstSendSeq = 0;
    };

    std::unordered_map<ChunkRowKey, ChunkRow, ChunkRowKeyHash> rows;
    // Starts at the oldest record the ring can still hold. With a capacity of C, a count of C
    // starts at 1 and a count of C + 5 at 6.
    const uint32_t first = n > (uint32_t) chunkLifecycleCapacity - 1 ? n - ((uint32_t) chunkLifecycleCapacity - 1) : 1u;
    // The test for 0 ends the loop when n is the largest 32-bit number and q wraps around; without
    // it the loop would not stop.
    for (uint32_t q = first; q <= n && q != 0; ++q)
    {
        quillmere::ChunkLifecycleRecord e;
        // A record that cannot be read under its number is passed over, so the report may have
        // gaps while events are being written.
        if (! quillmere::readChunkLifecycleRecord (diag.chunkLifecycleEvents, q, e))
            continue;
        const ChunkRowKey key { e.senderId, e.loopId, e.part };
        auto& row = rows[key];
        if (row.firstSeq == 0)
            row.firstSeq = q;
        row.senderId = key.senderId;
        row.loopId = key.loopId;
        // Overwritten by each later record, so cycle, part count and repeat show the row's newest
        // event, while the state flags below add up over all of them.
        row.cycle = e.cycle;
        row.part = key.part;
        row.partCount = e.partCount;
        row.repeatIteration = e.repeatIteration;
        switch ((ChunkLifecycleEventType) e.type)
        {
            case ChunkLifecycleEventType::Send:
                row.send = true;
                // Only the first send is kept; it fixes the row's place in the list, so later
                // events do not move it about.
                if (row.firstSendSeq == 0)
                    row.firstSendSeq = q;
                break;
            case ChunkLifecycleEventType::Receive:
                row.recv = true;
                if (row.firstRecvSeq == 0)
                    row.firstRecvSeq = q;
                break;
            case ChunkLifecycleEventType::Ready: row.ready = true; break;
            case ChunkLifecycleEventType::Play1: row.play1 = true; break;
            case ChunkLifecycleEventType::Play2: row.play2 = true; break;
            case ChunkLifecycleEventType::Done: row.done = true; break;
            default: break;
        }
    }

    std::unordered_map<uint32_t, juce::String> names;
    {
        // Copied so that the lock is held only for the copy and not while rows are sorted and
        // formatted.
        const std::lock_guard<std::mutex> lock (peerNamesMutex);
        names = peerNames;
    }
    const uint32_t self = senderId.load();
    juce::String selfName;
    bool selfNameKnown = false;

    std::vector<ChunkRow> receiveRows, sendRows;
    for (auto& [key, row] : rows)
    {
        const auto it = names.find (row.senderId);
        if (it != names.end())
        {
            row.name = it->second;
        }
        else if (row.senderId == self)
        {
            // The nickname is fetched when the first own row needs it and then reused for the
            // rest.
            if (! selfNameKnown)
            {
                selfName = getNickname();
                if (selfName.isEmpty())
                    selfName = "You";
                selfNameKnown = true;
            }
            row.name = selfName;
        }
        // A loop can appear in both lists. A row whose send and receive records have both dropped
        // out of the ring appears in neither, even if its plays are still there.
        if (row.recv)
            receiveRows.push_back (row);
        if (row.send)
            sendRows.push_back (row);
    }

    const auto sortRows = [] (std::vector<ChunkRow>& list, bool byReceive) {
        // Newest first, so the limit of 24 rows per section cuts off the oldest.
        std::sort (list.begin(), list.end(), [byReceive] (const ChunkRow& a, const ChunkRow& b) {
            const auto order = [byReceive] (const ChunkRow& r) {
                const uint32_t s = byReceive ? r.firstRecvSeq : r.firstSendSeq;
                return s != 0 ? s : r.firstSeq;
            };
            if (order (a) != order (b))
                return order (a) > order (b);
            if (a.loopId != b.loopId)
                return a.loopId > b.loopId;
            if (a.senderId != b.senderId)
                return a.senderId < b.senderId;
            return a.part < b.part;
        });
    };
    sortRows (receiveRows, true);
    sortRows (sendRows, false);

    // The column widths have to match those in rowLine: 14, 5, 7, 6 and 4 with single spaces put
    // the states at column 42 in both.
    const juce::String header = cell ("sender", 14) + " " + cell ("loop", 5) + " " + cell ("part", 7) + " " + cell ("cycle", 6) + " "
                                + cell ("rpt", 4) + " " + "states";
    const juce::String rule = juce::String::repeatedString ("-", 74);
    const auto rowLine = [] (const ChunkRow& r) {
        // A sender without a known name is shown by its id, such as #-1 for the highest one.
        const juce::String who = r.name.isNotEmpty() ? r.name : "#" + signed32 (r.senderId);
        juce::String states;
        if (r.send) states << "send ";
        if (r.recv) states << "recv ";
        if (r.ready) states << "ready ";
        if (r.play1) states << "play1 ";
        if (r.play2) states << "play2 ";
        if (r.done) states << "done ";
        return cell (who, 14) + " " + cell (signed32 (r.loopId), 5) + " "
               + cell (juce::String (r.part) + "/" + juce::String (r.partCount), 7) + " " + cell (signed32 (r.cycle), 6) + " "
               + cell (signed32 (r.repeatIteration), 4) + " " + states.trimEnd();
    };

    juce::StringArray lines;
    const auto section = [&] (const char* title, const std::vector<ChunkRow>& list) {
        lines.add (title);
        lines.add (header);
        lines.add (rule);
        if (list.empty())
            lines.add ("(none)");
        // At most 24 rows are shown in each section.
        for (size_t i = 0; i < list.size() && i < 24; ++i)
            lines.add (rowLine (list[i]));
    };
    section ("[Receive]", receiveRows);
    lines.add ({});
    section ("[Send]", sendRows);
    return lines.joinIntoString ("\n");
}

std::vector<OstinaroProcessor::SenderChunkStatus> OstinaroProcessor::getSenderChunkStatus() const
{
    std::vector<SenderChunkStatus> out;
    const uint32_t self = senderId.load();
    // Both mutexes are taken together with std::scoped_lock, whose deadlock avoidance does not
    // depend on the order they are named in. Trackers and names therefore describe the same
    // moment.
    const std::scoped_lock lock (senderTrackersMutex, peerNamesMutex);

    std::vector<uint32_t> ids;
    ids.reserve (senderTrackers.size() + peerNames.size());
    for (const auto& entry : senderTrackers)
        ids.push_back (entry.first);
    for (const auto& entry : peerNames)
        ids.push_back (entry.first);
    // A sender may be known by its tracker, its name or both. Sorting first is what lets
    // std::unique drop the doubles, as it removes only neighbours; it also gives the result a
    // steady order by id.
    std::sort (ids.begin(), ids.end());
    ids.erase (std::unique (ids.begin(), ids.end()), ids.end());

    for (const uint32_t id : ids)
    {
        if (id == self)
            continue;
        // Whatever is not found below, be it name, tracker or part, keeps its default, so each
        // known sender still gets an entry.
        SenderChunkStatus status;
        status.senderId = id;
        if (const auto name = peerNames.find (id); name != peerNames.end())
            status.name = name->second;
        if (const auto tracker = senderTrackers.find (id); tracker != senderTrackers.end())
        {
            // Only parts 0 and 1 are reported, each with its highest loop and the next one
            // expected; lookups by find leave the tracker unchanged.
            const auto& parts = tracker->second.parts;
            if (const auto p0 = parts.find (0); p0 != parts.end())
            {
                status.hi0 = p0->second.highestLoopId;
                status.miss0 = p0->second.nextLoopId;
            }
            if (const auto p1 = parts.find (1); p1 != parts.end())
            {
                status.hi1 = p1->second.highestLoopId;
                status.miss1 = p1->second.nextLoopId;
            }
        }
        out.push_back (std::move (status));
    }
    return out;
}

OstinaroProcessor::PlaybackDebug OstinaroProcessor::getPlaybackDebug() const
{
    PlaybackDebug d;
    d.senderId = diag.playbackDebugSenderId.load (relaxed);
    // Sender 0 is taken as nothing played yet, which saves the lock and the lookup.
    if (d.senderId != 0)
    {
        const std::lock_guard<std::mutex> lock (peerNamesMutex);
        if (const auto it = peerNames.find (d.senderId); it != peerNames.end())
            d.name = it->second;
    }
    d.loop = (int) diag.playbackDebugLoopId.load (relaxed);
    d.part = (int) diag.playbackDebugPart.load (relaxed);
    d.cyc = (int64_t) diag.playbackDebugCycle.load (relaxed);
    return d;
}

//==================================================================================================
// Remote playback's debug values (audio thread, per sample and sender)

void OstinaroProcessor::noteRemotePlaybackPosition (uint32_t sender, const RemoteLoop& loop, size_t activePart, int64_t globalBar,
                                                    int64_t songBars, int64_t chunkBars, int64_t elapsed, int64_t offsetInPart,
                                                    int64_t barLength, int ownOffset, uint64_t availableFrames) noexcept
{
    auto& t = diag.timingSnapshot;
    // An index past the end of the list means that no part covers this position. The bar values
    // below are still written, but the sender's own values and the play event are skipped.
    const bool found = activePart < loop.partPresent.size();
    // A loop with fewer slots than parts falls back to slot 0 instead of reading beyond the list.
    const int64_t slot = found && activePart < loop.partSlots.size() ? (int64_t) loop.partSlots[activePart] : 0;
    t.cyclicGlobalBar.store ((uint32_t) globalBar, relaxed);
    t.cyclicActivePart.store (found ? (uint32_t) activePart : 0u, relaxed);
    t.cyclicActivePartBar.store ((uint32_t) slot, relaxed);
    // The slot is folded into the song: slot 10 in a song of 8 bars starts at bar 2. The check for
    // 0 protects the remainder.
    t.cyclicChunkStartBar.store (songBars > 0 ? (uint32_t) (slot % songBars) : 0u, relaxed);
    t.cyclicChunkBars.store ((uint32_t) chunkBars, relaxed);
    if (! found)
        return;

    t.cyclicSender.store (sender, relaxed);
    t.cyclicLocalOffset.store ((uint32_t) ownOffset, relaxed);
    // The song model is only tried here: a busy model leaves the previous value.
    int remoteOffset = 0;
    if (cyclic.tryGetSlotOffsetForSender (sender, remoteOffset))
        t.cyclicRemoteOffset.store ((uint32_t) remoteOffset, relaxed);
    t.cyclicBars.store ((uint32_t) songBars, relaxed);
    t.cyclicBaseSample.store (cyclicBaseSample, relaxed);
    t.cyclicRelSamples.store (elapsed, relaxed);
    t.cyclicLoopLenFrames.store ((uint32_t) availableFrames, relaxed);
    t.cyclicOffsetSamples.store (offsetInPart, relaxed);
    t.cyclicHasBuffer.store (! loop.loopAudio.empty(), relaxed);
    t.cyclicHasParts.store (! loop.partFrames.empty(), relaxed);
    t.cyclicPartCount.store ((uint32_t) loop.partFrames.size(), relaxed);
    t.cyclicRemoteDuring.store (remoteRepeatDuringRecord, relaxed);
    t.cyclicMode.store ((uint32_t) mode, relaxed);

    // Everything above is refreshed for each sample, but what follows belongs to the first sample
    // of a part only. Without this return each sample would count as a new play, and the second
    // would already be traced as Play2.
    if (offsetInPart != 0)
        return;
    // Without a valid song or bar length the divisor becomes 1, which avoids a division by zero.
    const int64_t songLength = songBars >= 1 && barLength >= 1 ? songBars * barLength : 1;
    // Full passes since the base: with 8 bars of 96000 samples the song is 768000 long, so 1600000
    // elapsed samples are in cycle 2, counting from 0.
    const auto cycle = (uint64_t) (elapsed / songLength);
    diag.playbackDebugSenderId.store (sender, relaxed);
    diag.playbackDebugLoopId.store (loop.loopId, relaxed);
    diag.playbackDebugPart.store ((uint32_t) activePart, relaxed);
    diag.playbackDebugCycle.store (cycle, relaxed);
    emitChunkLifecyclePlayEvent (sender, loop.loopId, (uint32_t) cycle, (uint16_t) activePart, (uint16_t) loop.partCount, (uint16_t) slot);
}

//==================================================================================================
// Performance meter

const char* OstinaroProcessor::getPerfSectionName (PerfSection section) noexcept
{
    // Indexed by the value of the enumerator, so a section added or moved in PerfSection needs the
    // same change here.
    static const char* const names[perfSectionCount] = {
        "BeginTake",   "StartRecord", "LoopResize",   "LoopClear",   "ProcessControls",   "ProcessPeers", "ProcessChunks",
        "ProcessLiveChunks", "ProcessMixer", "DrumRender", "ProcessMixerSetup", "Strip0Input", "Strip0Rack", "Strip0Output",
        "Strip1Input", "Strip1Rack",  "Strip1Output", "Strip2Input", "Strip2Rack",        "Strip2Output"
    };
    const int i = (int) section;
    // A value outside the table gives an empty text, never a null pointer, so callers can print
    // the result directly.
    return i >= 0 && i < perfSectionCount ? names[i] : "";
}

void OstinaroProcessor::setPerfMeterEnabled (bool shouldBeEnabled)
{
    diag.perfEnabled.store (shouldBeEnabled);
    // Switching on keeps the figures as they are; it is switching off that clears them, so the
    // next session starts from zero.
    if (shouldBeEnabled)
        return;
    for (auto& s : diag.perfStats)
    {
        s.lastUs.store (0);
        s.maxUs.store (0);
        s.count.store (0);
        s.pending.store (false);
        s.lastLogTicks.store (0);
    }
}

void OstinaroProcessor::recordPerf (PerfSection section, int microseconds) noexcept
{
    if (! diag.perfEnabled.load (relaxed))
        return;
    const int i = (int) section;
    if (i < 0 || i >= perfSectionCount)
        return;
    auto& s = diag.perfStats[(size_t) i];
    s.lastUs.store (microseconds, relaxed);
    // Raises the maximum without a lock. If another thread changes it in between, the failed
    // exchange reloads current and the test is made again: with 300 stored and 500 measured, a 700
    // that slips in ends the loop and stays.
    int32_t current = s.maxUs.load (relaxed);
    while (current < microseconds && ! s.maxUs.compare_exchange_weak (current, microseconds, relaxed))
    {
    }
    s.count.fetch_add (1, relaxed);
    // Only slow runs ask for a log line; fast ones still update the last value, the maximum and
    // the count. The maximum is raised first so that the flag normally finds it in place.
    if (microseconds >= diag.thresholdUs)
        s.pending.store (true, relaxed);
}

void OstinaroProcessor::recordPerfTicks (PerfSection section, int64_t startTicks, int64_t endTicks) noexcept
{
    const int64_t perSecond = juce::Time::getHighResolutionTicksPerSecond();
    // Multiplied before dividing, because whole seconds would round short times to 0: 2500 ticks
    // at ten million per second give 250 us. A tick rate of 0 gives 0.
    const int64_t us = perSecond > 0 ? (endTicks - startTicks) * 1000000 / perSecond : 0;
    recordPerf (section, (int) (int32_t) us);
}

void OstinaroProcessor::flushPerfLogs()
{
    if (! diag.perfEnabled.load())
        return;
    // A clock set in its place has to count in the same high-resolution ticks, since its values
    // are compared with an interval built from their rate.
    const int64_t now = diag.perfClock ? diag.perfClock() : juce::Time::getHighResolutionTicks();
    const int64_t minInterval = juce::Time::getHighResolutionTicksPerSecond() * (int64_t) diag.minIntervalMs / 1000;
    for (int i = 0; i < perfSectionCount; ++i)
    {
        auto& s = diag.perfStats[(size_t) i];
        // The flag is taken before the figures are read, so a slow run that comes in meanwhile
        // sets it again and is reported by a later flush.
        if (! s.pending.exchange (false))
            continue;
        const int64_t last = s.lastLogTicks.load();
        // Too soon after the last line for this section: the flag is put back so the report is
        // delayed, not lost, and the maximum goes on growing until then. A last time of 0 means
        // never logged, so the first report is not held back.
        if (last != 0 && now - last < minInterval)
        {
            s.pending.store (true);
            continue;
        }
        const int32_t lastUs = s.lastUs.load();
        // Reset with each line, so the maximum covers the time since the line before, whereas the
        // count keeps running until the meter is switched off.
        const int32_t maxUs = s.maxUs.exchange (0);
        const int32_t count = s.count.load();
        // Possible when an earlier flush took the maximum just before the recording thread set the
        // flag; that run has then been reported already.
        if (maxUs < diag.thresholdUs)
            continue;
        s.lastLogTicks.store (now);
        NetLog::write ("Perf " + juce::String (getPerfSectionName ((PerfSection) i)) + " last=" + juce::String (lastUs) + "us"
                       + " max=" + juce::String (maxUs) + "us" + " count=" + juce::String (count));
    }
}

juce::String OstinaroProcessor::getPerfDebugText() const
{
    juce::StringArray lines;
    const bool on = diag.perfEnabled.load();
    lines.add ("perfEnabled: " + juce::String (on ? 1 : 0));
    lines.add ("thresholdUs: " + juce::String (diag.thresholdUs));
    lines.add ("minIntervalMs: " + juce::String (diag.minIntervalMs));
    if (! on)
    {
        lines.add ("Perf metering is disabled.");
        return lines.joinIntoString ("\n");
    }
    lines.add ("section | lastUs | maxUs | count | pending");
    for (int i = 0; i < perfSectionCount; ++i)
    {
        // Only reads the figures; unlike flushPerfLogs it resets neither the maximum nor the flag,
        // so showing this text does not disturb the log.
        const auto& s = diag.perfStats[(size_t) i];
        lines.add (juce::String (getPerfSectionName ((PerfSection) i)) + " | " + juce::String (s.lastUs.load (relaxed)) + " | "
                   + juce::String (s.maxUs.load (relaxed)) + " | " + juce::String (s.count.load (relaxed)) + " | "
                   + juce::String (s.pending.load (relaxed) ? 1 : 0));
    }
    return lines.joinIntoString ("\n");
}

//==================================================================================================
// Timing text

void OstinaroProcessor::writeTimingDebugSnapshot() noexcept
{
    // Copies the transport's plain fields into atomics so other threads can read them. It has to
    // run on the thread that owns those fields, and a new field in the timing text needs a line
    // here as well.
    auto& t = diag.timingSnapshot;
    t.phaseSamplePos.store (phaseSamplePos, relaxed);
    t.globalSamplePos.store (globalSamplePos, relaxed);
    t.beatIndex.store (beatIndex, relaxed);
    t.barIndex.store (barIndex, relaxed);
    t.beatIndexInPhase.store (beatIndexInPhase, relaxed);
    t.beatPhase.store (beatPhase, relaxed);
    t.samplesPerBeat.store (samplesPerBeat.load (relaxed), relaxed);
    t.beatSamplesPerBeat.store (beatSamplesPerBeat, relaxed);
    t.nextBeatSample.store (nextBeatSample, relaxed);
    t.activeBeatsPerBar.store (activeBeatsPerBar, relaxed);
    t.activeCountInBeats.store (activeCountInBeats, relaxed);
    t.activePlayLoops.store (activePlayLoops, relaxed);
    t.loopLenSamples.store (loopLenSamples, relaxed);
    t.loopPlayLenSamples.store (loopPlayLenSamples, relaxed);
    t.loopWritePos.store (loopWritePos, relaxed);
    t.loopReadPos.store (loopReadPos, relaxed);
    t.loopsPlayed.store (loopsPlayed, relaxed);
    // Also read by pushChunkLifecycleEvent when an event comes from another thread, so it serves
    // more than the text.
    t.repeatIteration.store (repeatIteration, relaxed);
    // The three checks are worked out here, where all the values belong to the same moment. A
    // reader that compared separately loaded copies could mix two blocks and report a violation
    // that never happened.
    t.beatPhaseInRange.store (beatPhase >= 0.0 && beatPhase < 1.0, relaxed);
    // Without a valid number of beats per bar, beat 0 still passes.
    t.beatIndexInRange.store (beatIndex >= 0 && beatIndex < juce::jmax (1, activeBeatsPerBar), relaxed);
    // With no loop to play there is no range to leave, so the check passes.
    t.readPosInRange.store (loopPlayLenSamples <= 0 || (loopReadPos >= 0 && loopReadPos < loopPlayLenSamples), relaxed);
}

juce::String OstinaroProcessor::getTimingDebugText() const
{
    const auto& t = diag.timingSnapshot;
    const auto truth = [] (bool b) { return juce::String (b ? 1 : 0); };
    // Widened to show the full unsigned range: a bar stored from -1 reads 4294967295 here, whereas
    // the chunk table would show -1.
    const auto u32 = [] (uint32_t v) { return juce::String ((juce::uint64) v); };
    const auto i64 = [] (int64_t v) { return juce::String ((juce::int64) v); };

    const int modeNumber = displayMode.load (relaxed);
    static const char* const labels[] = { "Idle", "Count-In", "Record", "Playback", "Done" };
    // An unknown mode gives an empty label; the number next to it still tells which one it was.
    const juce::String label = modeNumber >= 0 && modeNumber <= 4 ? labels[modeNumber] : "";

    juce::StringArray lines;
    lines.add ("Mode: " + label + " (" + juce::String (modeNumber) + ")");
    lines.add ("-- Local clock --");
    lines.add ("phaseSamplePos: " + i64 (t.phaseSamplePos.load (relaxed)));
    lines.add ("globalSamplePos: " + i64 (t.globalSamplePos.load (relaxed)));
    lines.add ("beatIndex: " + i64 (t.beatIndex.load (relaxed)));
    lines.add ("barIndex: " + i64 (t.barIndex.load (relaxed)));
    lines.add ("beatIndexInPhase: " + juce::String (t.beatIndexInPhase.load (relaxed)));
    lines.add ("beatPhase: " + juce::String (t.beatPhase.load (relaxed), 6));
    lines.add ("samplesPerBeat: " + juce::String (t.samplesPerBeat.load (relaxed)));
    lines.add ("beatSamplesPerBeat: " + juce::String (t.beatSamplesPerBeat.load (relaxed)));
    lines.add ("nextBeatSample: " + i64 (t.nextBeatSample.load (relaxed)));
    lines.add ("activeBeatsPerBar: " + juce::String (t.activeBeatsPerBar.load (relaxed)));
    lines.add ("activeCountInBeats: " + juce::String (t.activeCountInBeats.load (relaxed)));
    lines.add ("activePlayLoops: " + juce::String (t.activePlayLoops.load (relaxed)));
    lines.add ("-- Loop-latched --");
    lines.add ("loopLenSamples: " + juce::String (t.loopLenSamples.load (relaxed)));
    lines.add ("loopPlayLenSamples: " + juce::String (t.loopPlayLenSamples.load (relaxed)));
    lines.add ("loopWritePos: " + juce::String (t.loopWritePos.load (relaxed)));
    lines.add ("loopReadPos: " + juce::String (t.loopReadPos.load (relaxed)));
    lines.add ("loopsPlayed: " + juce::String (t.loopsPlayed.load (relaxed)));
    lines.add ("repeatIteration: " + juce::String (t.repeatIteration.load (relaxed)));
    lines.add ("-- Invariants --");
    lines.add ("beatPhase [0..1): " + truth (t.beatPhaseInRange.load (relaxed)));
    lines.add ("beatIndex < beatsPerBar: " + truth (t.beatIndexInRange.load (relaxed)));
    lines.add ("loopReadPos < loopPlayLen: " + truth (t.readPosInRange.load (relaxed)));
    // These come from noteRemotePlaybackPosition, which runs per sender, so with several senders
    // playing the last one to write is shown. When no part covers the position, the sender's
    // values stay as they were while the bar and part values move on.
    lines.add ("-- Cyclic (playback debug) --");
    lines.add ("cyclicSender: " + u32 (t.cyclicSender.load (relaxed)));
    lines.add ("cyclicLocalOffset: " + u32 (t.cyclicLocalOffset.load (relaxed)));
    lines.add ("cyclicRemoteOffset: " + u32 (t.cyclicRemoteOffset.load (relaxed)));
    lines.add ("cyclicBars: " + u32 (t.cyclicBars.load (relaxed)));
    lines.add ("cyclicShiftBars: " + u32 (0));
    lines.add ("cyclicBaseSample: " + i64 (t.cyclicBaseSample.load (relaxed)));
    lines.add ("cyclicRelSamples: " + i64 (t.cyclicRelSamples.load (relaxed)));
    lines.add ("cyclicLoopLenFrames: " + u32 (t.cyclicLoopLenFrames.load (relaxed)));
    lines.add ("cyclicPhaseShiftSamples: " + i64 (0));
    lines.add ("cyclicOffsetSamples: " + i64 (t.cyclicOffsetSamples.load (relaxed)));
    lines.add ("cyclicHasBuffer: " + truth (t.cyclicHasBuffer.load (relaxed)));
    lines.add ("cyclicHasParts: " + truth (t.cyclicHasParts.load (relaxed)));
    lines.add ("cyclicPartCount: " + u32 (t.cyclicPartCount.load (relaxed)));
    lines.add ("cyclicRemoteDuring: " + truth (t.cyclicRemoteDuring.load (relaxed)));
    lines.add ("cyclicMode: " + u32 (t.cyclicMode.load (relaxed)));
    lines.add ("cyclicGlobalBar: " + u32 (t.cyclicGlobalBar.load (relaxed)));
    lines.add ("cyclicActivePart: " + u32 (t.cyclicActivePart.load (relaxed)));
    lines.add ("cyclicActivePartBar: " + u32 (t.cyclicActivePartBar.load (relaxed)));
    lines.add ("cyclicChunkStartBar: " + u32 (t.cyclicChunkStartBar.load (relaxed)));
    lines.add ("cyclicChunkBars: " + u32 (t.cyclicChunkBars.load (relaxed)));
    lines.add ("-- Display --");
    // The display values are read from their own atomics and not from the snapshot, so they may be
    // slightly newer than the lines above.
    lines.add ("displayBeat: " + juce::String (displayBeat.load (relaxed)));
    lines.add ("displayBar: " + juce::String (displayBar.load (relaxed)));
    lines.add ("displayActive: " + truth (displayActive.load (relaxed)));
    lines.add ("displayTotalBars: " + juce::String (displayTotalBars.load (relaxed)));
    lines.add ("displayPlayLoops: " + juce::String (displayPlayLoops.load (relaxed)));
    return lines.joinIntoString ("\n");
}
