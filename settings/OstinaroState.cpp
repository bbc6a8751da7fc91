// The per-user settings file "client_identity.json".
#include "engine/OstinaroProcessor.h"

juce::File OstinaroProcessor::getIdentityFile() const
{
    return {};
}

bool OstinaroProcessor::loadIdentity()
{
    return false;
}

bool OstinaroProcessor::saveIdentity()
{
    return false;
}
