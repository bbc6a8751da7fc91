#include "EditorTestSupport.h"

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
