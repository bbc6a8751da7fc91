#pragma once

#include <juce_audio_devices/juce_audio_devices.h>

#include <functional>

namespace juce
{
class Component;
}

// What the processor needs of the standalone application around it. Inside a plug-in host there is none.
class StandaloneHost
{
public:
    virtual ~StandaloneHost() = default;
    virtual juce::AudioDeviceManager& getDeviceManager() = 0;
    // The standalone wrapper's own window above a component of the plug-in's editor, if it is in one.
    virtual juce::Component* findWrapperWindowAbove (juce::Component& inside) { return nullptr; }

    // The standalone wrapper (or a test) installs the provider; it returns nullptr when no standalone app runs.
    static void setProvider (std::function<StandaloneHost*()> provider);
    static StandaloneHost* get();
};
