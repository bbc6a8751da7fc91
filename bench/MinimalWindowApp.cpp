// The smallest JUCE window application, built from the same JUCE as the plug-in: the yardstick for the
// Standalone's idle CPU (bench/idle_cpu.sh runs both under the virtual display).
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
class Window final : public juce::DocumentWindow
{
public:
    Window() : juce::DocumentWindow ("Minimal", juce::Colours::black, juce::DocumentWindow::allButtons)
    {
        setUsingNativeTitleBar (true);
        setContentOwned (new juce::Component(), false);
        setSize (900, 700);
        setVisible (true);
    }

    void closeButtonPressed() override { juce::JUCEApplication::getInstance()->systemRequestedQuit(); }
};

class App final : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "Minimal"; }
    const juce::String getApplicationVersion() override { return "1"; }
    void initialise (const juce::String&) override { window = std::make_unique<Window>(); }
    void shutdown() override { window.reset(); }

private:
    std::unique_ptr<Window> window;
};
} // namespace

START_JUCE_APPLICATION (App)
