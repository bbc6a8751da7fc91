#pragma once

#include "engine/OstinaroProcessor.h"

namespace qtest
{
// One binding with every field given (the defaults are those of a learned binding).
inline OstinaroProcessor::MidiBinding makeBinding (OstinaroProcessor::MidiBindingType type, int channel, int number,
                                                   int ccMode = 0, const juce::String& device = {},
                                                   const juce::String& target = {}, int on = -1, int off = 0)
{
    OstinaroProcessor::MidiBinding b;
    b.type = type;
    b.channel = channel;
    b.number = number;
    b.ccMode = ccMode;
    b.deviceId = device;
    b.targetDeviceId = target;
    b.ledColor = on;
    b.ledColorOff = off;
    return b;
}
} // namespace qtest
