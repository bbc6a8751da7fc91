// A user with JACK (or PipeWire's JACK) finds it among the audio device types of the Standalone's settings.
#include <gtest/gtest.h>
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_events/juce_events.h>

TEST (JackDeviceType, IsOfferedAmongTheAudioDeviceTypes)
{
    juce::ScopedJuceInitialiser_GUI juce;
    juce::AudioDeviceManager devices;
    juce::StringArray names;
    for (auto* type : devices.getAvailableDeviceTypes())
        names.add (type->getTypeName());
    EXPECT_TRUE (names.contains ("JACK")) << names.joinIntoString (", ").toStdString();
}
