#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>

// What the processor needs of the standalone application around it. Inside a plug-in host there is none.
class StandaloneHost
{
public:
    virtual ~StandaloneHost() = default;
    virtual juce::AudioDeviceManager& getDeviceManager() = 0;

    // The standalone wrapper (or a test) installs the provider; it returns nullptr when no standalone app runs.
    static void setProvider (std::function<StandaloneHost*()> provider);
    static StandaloneHost* get();
};
