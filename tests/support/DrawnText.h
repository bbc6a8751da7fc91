#pragma once

// What a component really draws as text: the glyphs its paint code hands to the renderer, in order, so that
// a test can tell a text drawn whole from one the layout squeezed out or cut with an ellipsis.
#include <juce_gui_basics/juce_gui_basics.h>

#include <algorithm>
#include <vector>

namespace qtest
{
class GlyphRecorder final : public juce::LowLevelGraphicsSoftwareRenderer
{
public:
    explicit GlyphRecorder (const juce::Image& image) : juce::LowLevelGraphicsSoftwareRenderer (image) {}

    void drawGlyph (int glyphNumber, const juce::AffineTransform& transform) override
    {
        glyphs.push_back (glyphNumber);
        juce::LowLevelGraphicsSoftwareRenderer::drawGlyph (glyphNumber, transform);
    }

    std::vector<int> glyphs;
};

// The glyphs painting the component (and its children) draws.
inline std::vector<int> glyphsDrawnBy (juce::Component& component)
{
    juce::Image image (juce::Image::ARGB, juce::jmax (1, component.getWidth()), juce::jmax (1, component.getHeight()), true);
    GlyphRecorder recorder (image);
    juce::Graphics g (recorder);
    component.paintEntireComponent (g, true);
    return recorder.glyphs;
}

// The glyphs the font draws for the text on one line (white space draws none).
inline std::vector<int> glyphsOf (const juce::Font& font, const juce::String& text)
{
    juce::Array<int> numbers;
    juce::Array<float> offsets;
    font.getGlyphPositions (text, numbers, offsets);
    std::vector<int> glyphs;
    if (numbers.size() != text.length())
        return glyphs; // not one glyph per character: nothing to compare with
    for (int i = 0; i < text.length(); ++i)
        if (! juce::CharacterFunctions::isWhitespace (text[i]))
            glyphs.push_back (numbers[i]);
    return glyphs;
}

// True when the label's own paint draws exactly its text, nothing cut.
inline bool labelDrawsItsTextWhole (juce::Label& label)
{
    return glyphsDrawnBy (label) == glyphsOf (label.getLookAndFeel().getLabelFont (label), label.getText());
}

// True when painting the component draws the text whole somewhere (in the given font).
inline bool drawsTextWhole (juce::Component& component, const juce::Font& font, const juce::String& text)
{
    const auto drawn = glyphsDrawnBy (component);
    const auto wanted = glyphsOf (font, text);
    return ! wanted.empty() && std::search (drawn.begin(), drawn.end(), wanted.begin(), wanted.end()) != drawn.end();
}
} // namespace qtest
