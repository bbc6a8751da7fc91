/*
 * Gives editor tests the means to act on a window and to inspect what it drew. Images go to PNG
 * files for people or are reduced to a count that a test can compare, clicks enter through the
 * window's peer so that JUCE does its normal hit-testing, and endpoints go into the process
 * environment. The endpoints must therefore be set before the editor that reads them is made.
 */
#include "EditorTestSupport.h"

#include <cstdlib>

namespace qtest
{
juce::File writeScreenshot (const juce::Image& image, const juce::String& name)
{
    const char* binary = std::getenv ("QUILLMERE_BINARY_DIR");
    const juce::File root (binary != nullptr ? juce::String (binary) : juce::String (QUILLMERE_BINARY_DIR));
    const auto folder = root.getChildFile ("screenshots");
    folder.createDirectory();
    const auto file = folder.getChildFile (name);
    // FileOutputStream appends to an existing file, so an earlier screenshot has to go first.
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    if (! out.openedOk() || ! png.writeImageToStream (image, out))
        return {};
    return file;
}

int lightsInRow (const juce::Image& image, int y)
{
    int runs = 0;
    bool inside = false;
    for (int x = 0; x < image.getWidth(); ++x)
    {
        const bool on = image.getPixelAt (x, y).getBrightness() > 0.25f;
        // Counts only dark-to-lit steps: dark, lit, lit, dark, lit gives 2.
        runs += (on && ! inside) ? 1 : 0;
        inside = on;
    }
    return runs;
}

void leftClick (juce::Component& c, juce::int64& clickTime, juce::Point<int> offset)
{
    auto* peer = c.getPeer();
    ASSERT_NE (peer, nullptr);
    const auto pos = peer->getComponent().getLocalPoint (&c, c.getLocalBounds().getCentre() + offset).toFloat();
    const auto t = juce::Time::currentTimeMillis() + (clickTime += 1000);
    const juce::ModifierKeys left { juce::ModifierKeys::leftButtonModifier };
    // Move without a button, press 10 ms later, release 10 ms after that.
    for (auto [mods, dt] : { std::pair { juce::ModifierKeys(), 0 }, std::pair { left, 10 }, std::pair { juce::ModifierKeys(), 20 } })
        peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, pos, mods, juce::MouseInputSource::defaultPressure,
                                juce::MouseInputSource::defaultOrientation, t + dt);
    pumpMessages (30);
}
} // namespace qtest

void qtest::setLoopbackEndpoints (const std::string& remote, const std::string& home)
{
    ::setenv ("QUILLMERE_REMOTE_ENDPOINT", remote.c_str(), 1);
    ::setenv ("QUILLMERE_HOME_ENDPOINT", home.c_str(), 1);
    ::unsetenv ("QUILLMERE_SERVER");
}
