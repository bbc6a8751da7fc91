// Compiled into the Standalone app only: the application around JUCE's plug-in window.
//
// What differs from JUCE's stock standalone application:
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
// - No alarming JACK messages on the console when no JACK server runs (they go to the host log), and a window
//   side to open on (below).
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>
#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

#include "engine/OstinaroProcessor.h"
#include "engine/TraceLog.h"
#include "engine/UserFiles.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <utility>

namespace
{
// Written once the input policy has been applied to a settings file; from then on the stored mute switch
// is the user's own choice.
constexpr const char* inputPolicyKey = "inputLiveByDefault";

// The user's configuration folder (UserFiles), where the players' other files live too.
juce::String standaloneSettingsFolder()
{
#if JUCE_LINUX || JUCE_BSD
    return UserFiles::configFolder().getFullPathName();
#else
    return {};
#endif
}

// JUCE looks for a JACK server whenever it lists the audio device types. With none running, libjack prints
// every failed attempt ("Cannot connect to server socket", "jack server is not running or cannot be
// started", ...) on the console, which reads like a fault though nothing is wrong. Its messages go to the
// host log from the start instead, where a real JACK failure still leaves its trace; once JUCE opens a JACK
// device it installs its own handler. Nothing tries to start a server either.
void logJackError (const char* message)
{
    TraceLog::append ("quillmere_host.log", " JACK error: " + juce::String::fromUTF8 (message));
}

void logJackInfo (const char* message)
{
    TraceLog::append ("quillmere_host.log", " JACK: " + juce::String::fromUTF8 (message));
}

void quietenJackLibrary()
{
#if JUCE_LINUX || JUCE_BSD
    ::setenv ("JACK_NO_START_SERVER", "1", 0);
    // Kept loaded: JUCE opens the same library when it lists the devices, and finds the handlers set.
    if (auto* jack = ::dlopen ("libjack.so.0", RTLD_LAZY | RTLD_LOCAL))
    {
        using Handler = void (*) (const char*);
        using SetHandler = void (*) (Handler);
        const std::pair<const char*, Handler> handlers[] = { { "jack_set_error_function", logJackError },
                                                             { "jack_set_info_function", logJackInfo } };
        for (const auto& [name, handler] : handlers)
            if (auto set = reinterpret_cast<SetHandler> (::dlsym (jack, name)))
                set (handler);
    }
#endif
}

// "--window-side=left" or "--window-side=right": the window opens on that side of the main display's centre,
// whatever position was saved, so that two players started together (./run.sh, ./run.sh --second) open side
// by side. Any other value, or none, keeps JUCE's choice (the saved position, else the centre).
void placeWindowBySide (juce::DocumentWindow& window, const juce::StringArray& arguments)
{
    constexpr int gap = 16;
    for (const auto& argument : arguments)
    {
        if (! argument.startsWith ("--window-side="))
            continue;
        const auto side = argument.fromFirstOccurrenceOf ("=", false, false);
        if (side != "left" && side != "right")
            return;
        const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay();
        if (display == nullptr)
            return;
        const auto area = display->userArea;
        auto bounds = window.getBounds();
        bounds.setPosition (side == "left" ? area.getCentreX() - gap / 2 - bounds.getWidth() : area.getCentreX() + gap / 2,
                            area.getCentreY() - bounds.getHeight() / 2);
        window.setBoundsConstrained (bounds);
        return;
    }
}

class QuillmereStandaloneApp final : public juce::JUCEApplication
{
public:
    QuillmereStandaloneApp()
    {
        quietenJackLibrary();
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

        placeWindowBySide (*mainWindow, getCommandLineParameterArray());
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
