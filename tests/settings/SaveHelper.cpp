// Loads a processor with its settings file in the given folder, renames the player and saves: the settings
// tests run it under a file-size limit to see what a failing write leaves behind.
#include "engine/OstinaroProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <csignal>
#include <cstdio>

int main (int argc, char** argv)
{
    if (argc < 3)
        return 2;

    // The file-size limit stands in for a full disk, which makes the write fail rather than raise a signal.
    std::signal (SIGXFSZ, SIG_IGN);

    juce::ScopedJuceInitialiser_GUI juceInit;
    OstinaroProcessor::setPluginFolderForTesting (juce::File (juce::String::fromUTF8 (argv[1])));
    OstinaroProcessor::setCommandLineForTesting (juce::String());

    bool saved = false;
    {
        OstinaroProcessor processor;
        processor.setNickname (juce::String::fromUTF8 (argv[2]));
        saved = processor.saveIdentity();
    }
    std::printf ("saved=%d\n", saved ? 1 : 0);
    return 0;
}
