// Compiled into the Standalone app only: the application around JUCE's plug-in window.
//
// Two things differ from JUCE's stock standalone application:
// - The window's own settings (audio device, window position) live in the user's configuration folder,
//   which honours XDG_CONFIG_HOME, so that two players started on one machine with their own folders
//   (./run.sh and ./run.sh --second) keep their own audio setup.
// - The audio input is live from the first start. JUCE mutes it until the user finds the setting, which
//   makes a new user's first take silent. Feedback through built-in speakers is avoided where the plug-in
//   already decides what is heard: the strips' "Monitor". A new player starts with it off, so the input
//   is recorded and sent but not passed to the output until the player turns it on in the mixer (with
//   headphones). A player whose input JUCE kept muted until now heard no monitor either: unmuting turns the
//   monitors off once, so nothing starts to sound that did not before. From then on JUCE's "Mute audio
//   input" switch is the user's own, and remembered.
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include "engine/OstinaroProcessor.h"

namespace
{
// Written once the input policy has been applied to a settings file; from then on the stored mute switch
// is the user's own choice.
constexpr const char* inputPolicyKey = "inputLiveByDefault";

// The user's configuration folder: XDG_CONFIG_HOME when it names an absolute folder, else ~/.config.
// (JUCE's own application-data folder does not read the variable.)
juce::String standaloneSettingsFolder()
{
#if JUCE_LINUX || JUCE_BSD
    const auto xdg = juce::SystemStats::getEnvironmentVariable ("XDG_CONFIG_HOME", {});
    if (juce::File::isAbsolutePath (xdg))
        return xdg;
    return "~/.config";
#else
    return {};
#endif
}

class QuillmereStandaloneApp final : public juce::JUCEApplication
{
public:
    QuillmereStandaloneApp()
    {
        juce::PropertiesFile::Options options;
        options.applicationName = getApplicationName();
        options.filenameSuffix = ".settings";
        options.osxLibrarySubFolder = "Application Support";
        options.folderName = standaloneSettingsFolder();
        appProperties.setStorageParameters (options);
    }

    const juce::String getApplicationName() override { return JucePlugin_Name; }
    const juce::String getApplicationVersion() override { return JucePlugin_VersionString; }
    bool moreThanOneInstanceAllowed() override { return true; }
    void anotherInstanceStarted (const juce::String&) override {}

    void initialise (const juce::String&) override
    {
        auto* settings = appProperties.getUserSettings();
        bool inputWasMuted = false;
        if (! settings->containsKey (inputPolicyKey))
        {
            inputWasMuted = settings->getBoolValue ("shouldMuteInput", true);
            settings->setValue ("shouldMuteInput", false);
            settings->setValue (inputPolicyKey, 1);
            settings->saveIfNeeded();
        }

        // Whether this player has a settings file yet, asked before the processor creates one.
        const bool newPlayer = ! OstinaroProcessor::chooseIdentityFile().existsAsFile();

        mainWindow = std::make_unique<juce::StandaloneFilterWindow> (
            getApplicationName(),
            juce::LookAndFeel::getDefaultLookAndFeel().findColour (juce::ResizableWindow::backgroundColourId),
            settings, false);

        if (newPlayer || inputWasMuted)
            if (auto* processor = dynamic_cast<OstinaroProcessor*> (mainWindow->getAudioProcessor()))
                for (int strip = 0; strip < processor->getMixerStripCount(); ++strip)
                    processor->setMixerStripInputEnabled (strip, false);

        mainWindow->setVisible (true);
    }

    void shutdown() override
    {
        mainWindow = nullptr;
        appProperties.saveIfNeeded();
    }

    void systemRequestedQuit() override
    {
        if (mainWindow != nullptr)
            mainWindow->pluginHolder->savePluginState();

        if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
        {
            juce::Timer::callAfterDelay (100, [] {
                if (auto* app = juce::JUCEApplicationBase::getInstance())
                    app->systemRequestedQuit();
            });
            return;
        }
        quit();
    }

private:
    juce::ApplicationProperties appProperties;
    std::unique_ptr<juce::StandaloneFilterWindow> mainWindow;
};
} // namespace

JUCE_CREATE_APPLICATION_DEFINE (QuillmereStandaloneApp)
