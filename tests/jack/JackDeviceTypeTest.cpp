// A user with JACK (or PipeWire's JACK) finds it among the audio device types of the Standalone's settings:
// JUCE's device manager offers every type whose factory answers. (Asking the manager itself would scan the
// devices, and libjack leaves its database in the machine's /dev/shm even without a server.)
#include <gtest/gtest.h>
#include <juce_audio_devices/juce_audio_devices.h>

TEST (JackDeviceType, IsOfferedAmongTheAudioDeviceTypes)
{
    std::unique_ptr<juce::AudioIODeviceType> jack (juce::AudioIODeviceType::createAudioIODeviceType_JACK());
    ASSERT_NE (jack, nullptr);
    EXPECT_EQ (jack->getTypeName(), "JACK");
}
