// The MIDI control state and the immutable, message-indexed copy of the bindings the audio thread reads.
#include "midi/MidiControlState.h"

#include <algorithm>

using P = OstinaroProcessor;

// Built here because the processor's header is itself included by the state's header and so cannot
// see the complete type. The constructor already publishes a snapshot of the empty lists, so one
// is there before the first edit.
std::unique_ptr<MidiControlState, OstinaroProcessor::MidiControlDeleter> OstinaroProcessor::makeMidiControlState()
{
    return std::unique_ptr<MidiControlState, MidiControlDeleter> (new MidiControlState());
}

void OstinaroProcessor::MidiControlDeleter::operator() (MidiControlState* state) const noexcept
{
    delete state;
}

std::mutex& OstinaroProcessor::bindingsMutexOf (MidiControlState& state) noexcept
{
    return state.bindingsMutex;
}

namespace
{
struct Keyed
{
    int key;
    uint32_t sequence; // dispatch order, kept by the stable sort
    MidiControlState::Candidate candidate;
};

// Adds the bindings of one list, in list order, under the keys of the messages they answer.
void addList (std::vector<Keyed>& out, const MidiControlState::BindingList& list, int target, int strip, int slot)
{
    // One binding that names a device makes the whole list strict, even for its entries without a
    // device. This pass runs before the range check, so an entry skipped below still counts.
    bool strict = false;
    for (const auto& b : list)
        strict = strict || b.deviceId.isNotEmpty();

    for (const auto& b : list)
    {
        if (b.channel < 1 || b.channel > 16 || b.number < 0 || b.number > 127)
            continue; // a channel or number no message carries
        // Notes fill keys 0 to 2047 and controllers the 2048 after them: channel 10 note 36 gives
        // 9 * 128 + 36 = 1188, channel 1 controller 7 gives 2055. Other binding types keep -1 and
        // are left out.
        int key = -1;
        if (b.type == P::MidiBindingNote)
            key = MidiControlState::Snapshot::noteKey (b.channel, b.number);
        else if (b.type == P::MidiBindingCc)
            key = MidiControlState::Snapshot::ccKey (b.channel, b.number);
        if (key < 0)
            continue;
        MidiControlState::Candidate c;
        c.binding = &b;
        c.target = (int8_t) target;
        c.strip = (int8_t) strip;
        c.slot = (int8_t) slot;
        c.deviceBound = strict || b.deviceId.isNotEmpty();
        out.push_back ({ key, (uint32_t) out.size(), c });
    }
}

// Targets with one list each, in dispatch order; the strip targets come between CountInBeats and ClickToggle.
constexpr P::MidiLearnTarget leadingTargets[] = { P::Start, P::Stop, P::ClickVolume, P::BeatsPerBar, P::RecordBars,
                                                  P::PlayLoops, P::Bpm, P::CountInBeats };
constexpr P::MidiLearnTarget trailingTargets[] = {
    P::ClickToggle, P::RemoteDuringRecord, P::Demo, P::TapTempo, P::DrumEnable, P::DrumStylePrev, P::DrumStyleNext,
    P::DrumGroovePrev, P::DrumGrooveNext, P::DrumPatternPrev, P::DrumPatternNext, P::ArrangementIntro,
    P::ArrangementVerse, P::ArrangementPreChorus, P::ArrangementChorus, P::ArrangementBridge, P::ArrangementFill,
    P::ArrangementMain, P::ArrangementOutro, P::ArrangementEnding, P::SplitToggle
};
} // namespace

// Caller holds bindingsMutex. The lists are copied first and indexed from the copy, so later edits
// cannot move the bindings the candidates point at.
void MidiControlState::publishLocked()
{
    auto snap = std::make_unique<Snapshot>();
    snap->targetBindings = targetBindings;
    snap->stripModDepthBindings = stripModDepthBindings;
    snap->stripMonitorLevelBindings = stripMonitorLevelBindings;
    snap->hostedSlotBypassBindings = hostedSlotBypassBindings;
    snap->modifiers = modifiers;
    // The ranges keep the bit index below 3 * 2048, beyond which set() throws. Type 1, channel 2,
    // number 5 sets bit 2048 + 128 + 5 = 2181.
    for (const auto& m : modifiers)
        if (m.sourceType >= 0 && m.sourceType <= 2 && m.sourceChannel >= 1 && m.sourceChannel <= 16
            && m.sourceNumber >= 0 && m.sourceNumber <= 127)
            snap->modifierSources.set ((size_t) (m.sourceType * 2048 + (m.sourceChannel - 1) * 128 + m.sourceNumber));

    std::vector<Keyed> keyed;
    for (auto t : leadingTargets)
        addList (keyed, snap->targetBindings[(size_t) t], t, 0, 0);
    for (int s = 0; s < numStrips; ++s)
        addList (keyed, snap->stripModDepthBindings[(size_t) s], P::StripModDepth, s, 0);
    for (int s = 0; s < numStrips; ++s)
        addList (keyed, snap->stripMonitorLevelBindings[(size_t) s], P::StripMonitorLevel, s, 0);
    for (int s = 0; s < numStrips; ++s)
        for (int slot = 0; slot < numSlots; ++slot)
            addList (keyed, snap->hostedSlotBypassBindings[(size_t) s][(size_t) slot], P::HostedSlotBypass, s, slot);
    for (auto t : trailingTargets)
        addList (keyed, snap->targetBindings[(size_t) t], t, 0, 0);

    // Only the key is compared, so bindings sharing a message stay in the order they were added:
    // Start comes before ClickToggle on the same note.
    std::stable_sort (keyed.begin(), keyed.end(), [] (const Keyed& a, const Keyed& b) { return a.key < b.key; });
    snap->candidates.reserve (keyed.size());
    size_t next = 0;
    // Every key gets a start, bound or not, so an unbound one yields an empty range. With sorted
    // keys 5, 5, 9: keyStart[5] = 0, keyStart[6] to keyStart[9] = 2, keyStart[10] = 3.
    for (int k = 0; k < Snapshot::numKeys; ++k)
    {
        snap->keyStart[(size_t) k] = (uint32_t) snap->candidates.size();
        while (next < keyed.size() && keyed[next].key == k)
            snap->candidates.push_back (keyed[next++].candidate);
    }
    // Closes the range of the last key, whose end is read from k + 1.
    snap->keyStart[(size_t) Snapshot::numKeys] = (uint32_t) snap->candidates.size();

    published.publish (std::move (snap));
}
