// Compiled into the Standalone app only: hands the app's audio device manager to the processor.
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include "engine/StandaloneHost.h"

namespace
{
// Adapts the running plug-in holder to StandaloneHost. It keeps a reference only, so it must not
// be used after that holder is gone.
class HolderHost final : public StandaloneHost
{
public:
    explicit HolderHost (juce::StandalonePluginHolder& h) : holder (h) {}
    juce::AudioDeviceManager& getDeviceManager() override { return holder.deviceManager; }
    juce::Component* findWrapperWindowAbove (juce::Component& inside) override
    {
        return inside.findParentComponentOfClass<juce::StandaloneFilterWindow>();
    }

private:
    juce::StandalonePluginHolder& holder;
};

// Initialising this constant installs the provider, so no other code has to call anything here.
const bool registered = [] {
    StandaloneHost::setProvider ([]() -> StandaloneHost* {
        static std::unique_ptr<HolderHost> current;
        static juce::StandalonePluginHolder* currentHolder = nullptr;
        auto* holder = juce::StandalonePluginHolder::getInstance();
        if (holder == nullptr)
            return nullptr;
        // A different holder address gets a new adapter, which destroys the old one: callers
        // should ask again through StandaloneHost::get() rather than keep the pointer.
        if (holder != currentHolder)
        {
            current = std::make_unique<HolderHost> (*holder);
            currentHolder = holder;
        }
        return current.get();
    });
    return true;
}();
} // namespace
