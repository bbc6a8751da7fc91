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
        origins.push_back (juce::Point<float> (0.0f, 0.0f).transformedBy (transform));
        juce::LowLevelGraphicsSoftwareRenderer::drawGlyph (glyphNumber, transform);
    }

    std::vector<int> glyphs;
    std::vector<juce::Point<float>> origins; // where each glyph's baseline starts, in the image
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

// True when the label's own paint draws exactly its text, nothing cut, and every glyph where it can be seen: a
// line wrapped below the label's bottom is drawn but clipped away.
inline bool labelDrawsItsTextWhole (juce::Label& label)
{
    juce::Image image (juce::Image::ARGB, juce::jmax (1, label.getWidth()), juce::jmax (1, label.getHeight()), true);
    GlyphRecorder recorder (image);
    {
        juce::Graphics g (recorder);
        label.paintEntireComponent (g, true);
    }
    const auto font = label.getLookAndFeel().getLabelFont (label);
    for (const auto& origin : recorder.origins)
        if (origin.x < 0.0f || origin.x >= (float) label.getWidth() || origin.y - font.getAscent() < -0.5f
            || origin.y + font.getDescent() > (float) label.getHeight() + 0.5f)
            return false;
    return recorder.glyphs == glyphsOf (font, label.getText());
}

// True when painting the component draws the text whole somewhere (in the given font).
inline bool drawsTextWhole (juce::Component& component, const juce::Font& font, const juce::String& text)
{
    const auto drawn = glyphsDrawnBy (component);
    const auto wanted = glyphsOf (font, text);
    return ! wanted.empty() && std::search (drawn.begin(), drawn.end(), wanted.begin(), wanted.end()) != drawn.end();
}
} // namespace qtest
