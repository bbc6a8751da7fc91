// The MidiAction ring from the audio thread to the message thread, and what each action does there.
#include "midi/MidiControlState.h"
#include "rack/PluginRackState.h"

void OstinaroProcessor::enqueueMidiAction (const MidiAction& action)
{
    auto& mc = *midiControl;
    {
        const auto scope = mc.actionFifo.write (1);
        if (scope.blockSize1 + scope.blockSize2 == 0)
            return; // full: dropped, as a burst beyond the ring's size would be anyway
        // The slot's strings were emptied by the reader, so this assignment frees nothing here.
        mc.actions[(size_t) (scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2)] = action;
    }
    // Only once the write is finished: a drain woken earlier could find the ring empty and leave the
    // action waiting for some later, unrelated update.
    triggerAsyncUpdate();
}

void OstinaroProcessor::handleAsyncUpdate()
{
    auto& mc = *midiControl;
    for (;;)
    {
        int start1 = 0, size1 = 0, start2 = 0, size2 = 0;
        mc.actionFifo.prepareToRead (MidiControlState::actionSlots, start1, size1, start2, size2);
        if (size1 + size2 == 0)
            break;
        const auto run = [&] (int start, int size) {
            for (int i = 0; i < size; ++i)
            {
                auto& slot = mc.actions[(size_t) (start + i)];
                dispatchMidiAction (slot);
                // Release the strings here, so the audio thread never drops the last reference.
                slot.binding = {};
                slot.deviceId = {};
            }
        };
        run (start1, size1);
        run (start2, size2);
        mc.actionFifo.finishedRead (size1 + size2);
    }

    for (;;)
    {
        const auto scope = mc.learnedModifierFifo.read (1);
        if (scope.blockSize1 + scope.blockSize2 == 0)
            break;
        addMidiModifier (mc.learnedModifiers[(size_t) (scope.blockSize1 > 0 ? scope.startIndex1 : scope.startIndex2)]);
    }

    // Saves that the audio thread deferred: one write for the whole drain.
    const bool clickDirty = clickVolumeDirty.exchange (false);
    const bool settingsDirty = identityDirty.exchange (false);
    if (clickDirty || settingsDirty)
        saveIdentity();
}


void OstinaroProcessor::dispatchMidiAction (const MidiAction& action)
{
    const int v = action.intValue;
    const auto bypassSlot = [&] (std::optional<bool> bypass) {
        const int strip = juce::jlimit (0, maxMixerStrips - 1, (v >> 8) & 255);
        const int slot = v & 255;
        if (! PluginRack::isSlotValid (slot))
            return;
        setHostedSlotBypassed (strip, slot, bypass.value_or (! isHostedSlotBypassed (strip, slot)));
        PluginRackState::save (*this, strip);
        ledRefreshRequested = true;
    };

    switch (action.type)
    {
        case MidiAction::Start: sendStartControl(); break;
        case MidiAction::Stop: sendStopControl(); break;
        case MidiAction::SetClickVolume: setClickVolume (action.floatValue); break;
        case MidiAction::SetClickEnabled: setClickEnabled (v != 0); break;
        case MidiAction::ToggleClick: setClickEnabled (! clickEnabled.load()); break;
        case MidiAction::SetRemoteDuringRecord: setRepeatRemoteDuringRecord (v != 0); break;
        case MidiAction::ToggleRemoteDuringRecord: setRepeatRemoteDuringRecord (! getRepeatRemoteDuringRecord()); break;
        case MidiAction::TriggerDemo: triggerDemoAnimation(); break;
        case MidiAction::TapTempo: handleTapTempo(); break;
        case MidiAction::SetDrumEnabled: setDrumEnabled (v != 0); break;
        case MidiAction::ToggleDrumEnabled: setDrumEnabled (! isDrumEnabled()); break;
        case MidiAction::StepDrumStyle: stepDrumStyle (v); break;
        case MidiAction::StepDrumGroove: stepDrumGroove (v); break;
        case MidiAction::StepDrumPattern: stepDrumPattern (v); break;
        case MidiAction::SetBeatsPerBar: setBeatsPerBar (v); break;
        case MidiAction::SetRecordBars: setRecordBars (v); break;
        case MidiAction::SetPlayLoops: setPlayLoops (v); break;
        case MidiAction::SetBpm: setBpm ((double) action.floatValue); break;
        case MidiAction::SetCountInBeats: setCountInBeats (v); break;
        case MidiAction::TriggerArrangementSection: triggerArrangementSection ((ArrangementSectionType) v, true); break;
        // Messages queued without a device (the empty id) have no split to switch.
        case MidiAction::SetSplitDeviceEnabled:
            if (action.deviceId.isNotEmpty())
                setMidiInputSplitDeviceEnabled (action.deviceId, v != 0);
            break;
        case MidiAction::ToggleSplitDevice:
            if (action.deviceId.isNotEmpty())
                setMidiInputSplitDeviceEnabled (action.deviceId, ! isMidiInputSplitDeviceEnabled (action.deviceId));
            break;
        case MidiAction::SetSplitPoint: setMidiSplitPoint (v); break;
        case MidiAction::LearnSplitPoint:
            midiControl->learnTarget = SplitPoint;
            ledRefreshRequested = true;
            break;
        case MidiAction::ApplyLearnedBinding: applyLearnBinding (action.binding, action.learnTarget); break;
        case MidiAction::SetStripModDepth: setMixerStripModDepth (v, action.floatValue); break;
        case MidiAction::SetStripMonitorLevel: setMixerStripMonitorLevel (v, action.floatValue); break;
        case MidiAction::SetHostedSlotBypass: bypassSlot (action.floatValue > 0.5f); break;
        case MidiAction::ToggleHostedSlotBypass: bypassSlot (std::nullopt); break;
        default: break; // types from a newer build
    }
}
