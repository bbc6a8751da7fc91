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
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    if (! out.openedOk() || ! png.writeImageToStream (image, out))
        return {};
    return file;
}
} // namespace qtest

void qtest::setLoopbackEndpoints (const std::string& remote, const std::string& home)
{
    ::setenv ("QUILLMERE_REMOTE_ENDPOINT", remote.c_str(), 1);
    ::setenv ("QUILLMERE_HOME_ENDPOINT", home.c_str(), 1);
    ::unsetenv ("QUILLMERE_SERVER");
}
