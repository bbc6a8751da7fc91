// The MIDI input dispatch (audio thread): learn capture, then every message matched against the published
// bindings in the fixed order of targets and turned into actions for the message thread.
#include "midi/MidiControlState.h"
#include "midi/MidiModifierPass.h"
#include "midi/MidiRawMessage.h"

#include <cmath>

using P = OstinaroProcessor;
using Action = P::MidiAction;

namespace
{
// Controller value modes of a binding.
enum CcMode : int
{
    CcAuto = 0,
    CcAbsolute = 1,
    CcRelativeOffset = 2,
    CcRelativeSigned = 3
};

// Ranges of the range targets.
constexpr float clickMinDb = -60.0f;
constexpr float clickMaxDb = 6.0206f;       // a gain of 2.0
constexpr float clickStepDb = 0.5198472f;   // the range over 127 steps
constexpr float maxClickGain = 2.0f;
constexpr float bpmMin = 30.0f, bpmMax = 300.0f, bpmStep = 1.0f;
constexpr float modDepthTop = 1.0f, monitorLevelTop = 2.0f;

// How a matching binding reads one message: a note press, an absolute position or a relative step.
struct Reading
{
    bool note = false;
    bool relative = false;
    int value = 0; // the controller value (absolute reading)
    int step = 0;  // relative reading
};

class Dispatcher
{
public:
    Dispatcher (P& p, MidiControlState& state, const juce::String& device)
        : proc (p), mc (state), deviceId (device), stripCount (p.getMixerStripCount())
    {
    }

    // Tries the candidates of the message's key in dispatch order until one handles it.
    void dispatch (const MidiControlState::Snapshot& snap, const MidiRawMessage& m)
    {
        int key = -1;
        if (m.isNoteOn())
            key = MidiControlState::Snapshot::noteKey (m.channel, m.data1);
        else if (m.isController())
            key = MidiControlState::Snapshot::ccKey (m.channel, m.data1);
        if (key < 0)
            return; // note-offs, program changes and the rest never trigger a binding

        const auto end = snap.keyStart[(size_t) key + 1];
        for (auto i = snap.keyStart[(size_t) key]; i < end; ++i)
        {
            const auto& c = snap.candidates[i];
            if (c.deviceBound && c.binding->deviceId != deviceId)
                continue;
            if (handle (c, m))
                return;
        }
    }

private:
    void queue (Action::Type type, int intValue = 0, float floatValue = 0.0f)
    {
        Action a;
        a.type = type;
        a.intValue = intValue;
        a.floatValue = floatValue;
        proc.enqueueMidiAction (a);
    }

    void queueDevice (Action::Type type, const juce::String& device, bool on)
    {
        Action a;
        a.type = type;
        a.intValue = on ? 1 : 0;
        a.deviceId = device;
        proc.enqueueMidiAction (a);
    }

    // The controller's mode: the binding's own, or detected from the values seen on its channel and number.
    Reading read (const P::MidiBinding& b, const MidiRawMessage& m)
    {
        Reading r;
        if (m.isNoteOn())
        {
            r.note = true;
            return r;
        }
        const int v = m.data2;
        r.value = v;
        int mode = b.ccMode;
        if (mode == CcAuto)
            mode = detect (m.channel, m.data1, v);
        if (mode == CcRelativeOffset)
        {
            r.relative = true;
            r.step = v - 64;
        }
        else if (mode == CcRelativeSigned)
        {
            r.relative = true;
            r.step = v < 64 ? v : v - 128;
        }
        return r;
    }

    int detect (int channel, int controller, int v)
    {
        const auto i = (size_t) ((channel - 1) * 128 + controller);
        const int last = mc.ccLastValue[i];
        mc.ccLastValue[i] = v;
        if (mc.ccDetectedMode[i] != CcAuto)
            return mc.ccDetectedMode[i];
        if (v == 1 || v == 63 || v == 65 || v == 127)
        {
            // Encoders send these; the first one alone is read as a position.
            if (mc.ccRelativeHits[i]++ == 0)
                return CcAbsolute;
            mc.ccDetectedMode[i] = (v == 1 || v == 127) ? CcRelativeSigned : CcRelativeOffset;
            return mc.ccDetectedMode[i];
        }
        mc.ccRelativeHits[i] = 0;
        if (v == 0 || last == -1 || std::abs (v - last) >= 3)
            mc.ccDetectedMode[i] = CcAbsolute;
        return CcAbsolute;
    }

    // Integer range: false when a relative step of 0 leaves the message to later bindings.
    bool intRange (const Reading& r, int lo, int hi, int current, Action::Type type)
    {
        int x = hi;
        if (r.relative)
        {
            if (r.step == 0)
                return false;
            x = juce::jlimit (lo, hi, current + r.step);
        }
        else if (! r.note)
        {
            x = juce::jmin (hi, lo + (int) std::round ((float) (hi - lo) * ((float) r.value / 127.0f)));
        }
        queue (type, x);
        return true;
    }

    // Float range; x receives the result. False for a relative step of 0.
    static bool floatRange (const Reading& r, float lo, float hi, float step, float current, float& x)
    {
        x = hi;
        if (r.relative)
        {
            if (r.step == 0)
                return false;
            x = juce::jlimit (lo, hi, current + (float) r.step * step);
        }
        else if (! r.note)
        {
            x = juce::jlimit (lo, hi, lo + (hi - lo) * (float) r.value / 127.0f);
        }
        return true;
    }

    static float gainToDb (float gain) { return gain <= 0.0f ? clickMinDb : juce::jmax (20.0f * std::log10 (gain), clickMinDb); }
    static float dbToGain (float db) { return db <= clickMinDb ? 0.0f : juce::jmin (std::pow (10.0f, db * 0.05f), maxClickGain); }

    // Strip level: a relative step of 0 ends the message's handling with no change.
    static float stripLevel (const Reading& r, float top, float current)
    {
        if (r.relative)
            return juce::jlimit (0.0f, top, current + (float) r.step * top / 127.0f);
        if (r.note)
            return top;
        return juce::jlimit (0.0f, top, top * (float) r.value / 127.0f);
    }

    bool handle (const MidiControlState::Candidate& c, const MidiRawMessage& m)
    {
        const auto& b = *c.binding;
        const bool press = m.isNoteOn() || m.data2 >= 1; // trigger rule: note-on, or a controller value of 1..127
        const bool on = m.data2 >= 1;                    // toggle rule's set value for a controller

        switch (c.target)
        {
            case P::Start: return trigger (press, Action::Start);
            case P::Stop: return trigger (press, Action::Stop);
            case P::ClickVolume:
            {
                float db = 0.0f;
                if (! floatRange (read (b, m), clickMinDb, clickMaxDb, clickStepDb, gainToDb (mc.clickVolume.load()), db))
                    return false;
                const float gain = dbToGain (db);
                mc.clickVolume.store (gain);
                queue (Action::SetClickVolume, 0, gain);
                return true;
            }
            case P::BeatsPerBar: return intRange (read (b, m), 1, 16, proc.getBeatsPerBar(), Action::SetBeatsPerBar);
            case P::RecordBars: return intRange (read (b, m), 1, 8, proc.getRecordBars(), Action::SetRecordBars);
            case P::PlayLoops: return intRange (read (b, m), 0, 8, proc.getPlayLoops(), Action::SetPlayLoops);
            case P::Bpm:
            {
                float bpm = 0.0f;
                if (! floatRange (read (b, m), bpmMin, bpmMax, bpmStep, (float) proc.getBpm(), bpm))
                    return false;
                queue (Action::SetBpm, 0, bpm);
                return true;
            }
            case P::CountInBeats: return intRange (read (b, m), 0, 32, proc.getCountInBeats(), Action::SetCountInBeats);
            case P::StripModDepth:
            {
                if (c.strip >= stripCount)
                    return false;
                const auto r = read (b, m);
                if (! (r.relative && r.step == 0))
                    queue (Action::SetStripModDepth, c.strip, stripLevel (r, modDepthTop, proc.getMixerStripModDepth (c.strip)));
                return true;
            }
            case P::StripMonitorLevel:
            {
                if (c.strip >= stripCount)
                    return false;
                const auto r = read (b, m);
                if (! (r.relative && r.step == 0))
                    proc.setMixerStripMonitorLevelFromMidi (c.strip, stripLevel (r, monitorLevelTop, proc.getMixerStripMonitorLevel (c.strip)));
                return true;
            }
            case P::HostedSlotBypass:
            {
                if (c.strip >= stripCount)
                    return false;
                const int packed = c.strip * 256 + c.slot;
                if (m.isNoteOn())
                    queue (Action::ToggleHostedSlotBypass, packed);
                else
                    queue (Action::SetHostedSlotBypass, packed, on ? 1.0f : 0.0f);
                return true;
            }
            case P::ClickToggle: return toggle (m, Action::ToggleClick, Action::SetClickEnabled);
            case P::RemoteDuringRecord: return toggle (m, Action::ToggleRemoteDuringRecord, Action::SetRemoteDuringRecord);
            case P::Demo: return trigger (press, Action::TriggerDemo);
            case P::TapTempo: return trigger (press, Action::TapTempo);
            case P::DrumEnable: return toggle (m, Action::ToggleDrumEnabled, Action::SetDrumEnabled);
            case P::DrumStylePrev: return trigger (press, Action::StepDrumStyle, -1);
            case P::DrumStyleNext: return trigger (press, Action::StepDrumStyle, 1);
            case P::DrumGroovePrev: return trigger (press, Action::StepDrumGroove, -1);
            case P::DrumGrooveNext: return trigger (press, Action::StepDrumGroove, 1);
            case P::DrumPatternPrev: return trigger (press, Action::StepDrumPattern, -1);
            case P::DrumPatternNext: return trigger (press, Action::StepDrumPattern, 1);
            case P::SplitToggle: return splitToggle (b, m);
            default:
                if (c.target >= P::ArrangementIntro && c.target <= P::ArrangementEnding)
                    return trigger (press, Action::TriggerArrangementSection, arrangementSectionForTarget (c.target));
                return false;
        }
    }

    bool trigger (bool press, Action::Type type, int intValue = 0)
    {
        if (! press)
            return false;
        queue (type, intValue);
        return true;
    }

    bool toggle (const MidiRawMessage& m, Action::Type toggleType, Action::Type setType)
    {
        if (m.isNoteOn())
            queue (toggleType);
        else
            queue (setType, m.data2 >= 1 ? 1 : 0);
        return true;
    }

    bool splitToggle (const P::MidiBinding& b, const MidiRawMessage& m)
    {
        const auto& device = b.targetDeviceId.isNotEmpty() ? b.targetDeviceId : deviceId;
        if (m.isController() && m.data2 == 0)
        {
            queueDevice (Action::SetSplitDeviceEnabled, device, false);
            return true;
        }
        const uint32_t now = mc.clock();
        const uint32_t last = mc.splitToggleLastPressMs.exchange (now);
        if (last != 0 && (uint32_t) (now - last) <= MidiControlState::splitDoubleTapMs)
        {
            queueDevice (Action::SetSplitDeviceEnabled, device, true);
            queue (Action::LearnSplitPoint);
            mc.splitToggleLastPressMs.store (0);
        }
        else if (m.isController())
        {
            queueDevice (Action::SetSplitDeviceEnabled, device, true);
        }
        else
        {
            queueDevice (Action::ToggleSplitDevice, device, false);
        }
        return true;
    }

    static int arrangementSectionForTarget (int target)
    {
        // Targets follow the order of the user interface, not the order of the section types.
        static constexpr int sections[] = { 0, 4, 5, 6, 7, 2, 1, 8, 3 };
        return sections[target - P::ArrangementIntro];
    }

    P& proc;
    MidiControlState& mc;
    const juce::String& deviceId;
    const int stripCount;
};

// Learn (targets 1..33): the first learnable message of the buffer; true when one was taken.
bool captureLearn (P& proc, MidiControlState& mc, const juce::MidiBuffer& buffer, const juce::String& deviceId, int target)
{
    for (const auto meta : buffer)
    {
        const auto m = MidiRawMessage::from (meta.data, meta.numBytes);
        if (target == P::SplitPoint)
        {
            if (! m.isNoteOn())
                continue;
            Action a;
            a.type = Action::SetSplitPoint;
            a.intValue = m.data1;
            proc.enqueueMidiAction (a);
            return true;
        }
        if (! m.isNoteOn() && ! m.isController())
            continue;
        Action a;
        a.type = Action::ApplyLearnedBinding;
        a.learnTarget = (P::MidiLearnTarget) target;
        a.binding.type = m.isNoteOn() ? P::MidiBindingNote : P::MidiBindingCc;
        a.binding.channel = m.channel;
        a.binding.number = m.data1;
        a.binding.deviceId = deviceId;
        proc.enqueueMidiAction (a);
        if (target == P::StripMonitorLevel && m.isController())
            proc.setMixerStripMonitorLevelFromMidi (juce::jlimit (0, P::maxMixerStrips - 1, mc.learnStripIndex.load()),
                                                    juce::jlimit (0.0f, 2.0f, 2.0f * (float) m.data2 / 127.0f));
        return true;
    }
    return false;
}

// Modifier learn: the first note, controller or program change becomes a modifier onto itself. The list
// is edited on the message thread (it takes the bindings mutex and allocates).
bool captureModifier (P& proc, MidiControlState& mc, const juce::MidiBuffer& buffer)
{
    for (const auto meta : buffer)
    {
        const auto m = MidiRawMessage::from (meta.data, meta.numBytes);
        P::MidiModifierType type;
        if (m.isNoteOnOrOff())
            type = P::ModifierNote;
        else if (m.isController())
            type = P::ModifierCc;
        else if (m.isProgramChange())
            type = P::ModifierProgram;
        else
            continue;
        {
            const auto scope = mc.learnedModifierFifo.write (1);
            if (scope.blockSize1 + scope.blockSize2 > 0)
                mc.learnedModifiers[(size_t) (scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2)] =
                    { type, m.channel, m.data1, type, m.channel, m.data1 };
        }
        // After the write is finished, as for actions.
        proc.triggerMidiControlUpdate();
        return true;
    }
    return false;
}
} // namespace

void OstinaroProcessor::handleMidiInput (juce::MidiBuffer& buffer, const juce::String& deviceId)
{
    auto& mc = *midiControl;
    if (mc.ignoreAftertouch.load())
        filterAftertouchFromBuffer (buffer);

    // The learn target is read once; a learn armed meanwhile waits for the next buffer.
    const int target = mc.learnTarget.load();
    const auto completeLearn = [&] {
        int expected = target; // a learn armed since the read stays armed
        mc.learnTarget.compare_exchange_strong (expected, None);
        ledRefreshRequested = true;
    };

    if (target == ModifierSource)
    {
        // The buffer stays as it is: while a modifier is learned the caller plays it on.
        if (captureModifier (*this, mc, buffer))
            completeLearn();
        return;
    }

    if (! buffer.isEmpty())
    {
        if (target != None)
        {
            // No binding acts while a learn is armed.
            if (captureLearn (*this, mc, buffer, deviceId, target))
                completeLearn();
        }
        else
        {
            const SnapshotPublisher<MidiControlState::Snapshot>::Scoped snapshot (mc.published);
            // The buffer is cleared below: the bindings read the modified events where they were built.
            const auto& events = mc.injectModifiers.load() ? withMidiModifiers (buffer, *snapshot.get(), mc.scratch) : buffer;
            Dispatcher dispatcher (*this, mc, deviceId);
            for (const auto meta : events)
                dispatcher.dispatch (*snapshot.get(), MidiRawMessage::from (meta.data, meta.numBytes));
        }
    }
    buffer.clear();
}
