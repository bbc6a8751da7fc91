#include "net/StudioBridgePublisher.h"

void StudioBridgePublisher::prepare (double sampleRate, int numChannels)
{
    rate = sampleRate;
    channels = numChannels;
    prepared.store (true);
}

void StudioBridgePublisher::release()
{
    prepared.store (false);
}
