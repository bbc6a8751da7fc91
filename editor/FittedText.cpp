#include "editor/FittedText.h"

namespace fittedtext
{
bool drawsWhole (juce::Label& label, const juce::String& text)
{
    auto& lf = label.getLookAndFeel();
    const auto font = lf.getLabelFont (label);
    const auto area = lf.getLabelBorderSize (label).subtractedFrom (label.getLocalBounds()).toFloat();
    if (area.isEmpty())
        return true; // not laid out yet
    juce::GlyphArrangement glyphs;
    glyphs.addFittedText (font, text, area.getX(), area.getY(), area.getWidth(), area.getHeight(), label.getJustificationType(),
                          juce::jmax (1, (int) (area.getHeight() / font.getHeight())), label.getMinimumHorizontalScale());
    juce::String drawn;
    for (int i = 0; i < glyphs.getNumGlyphs(); ++i)
        drawn += glyphs.getGlyph (i).getCharacter();
    // Text with line breaks is wrapped, never squeezed or cut: what does not fit shows as lines outside the area.
    return drawn == text && area.expanded (0.5f).contains (glyphs.getBoundingBox (0, -1, false));
}

juce::String longestDrawnWhole (juce::Label& label, int longest, const std::function<juce::String (int length)>& shortened)
{
    int lo = 0, hi = juce::jmax (0, longest);
    while (lo < hi)
    {
        const int mid = (lo + hi + 1) / 2;
        if (drawsWhole (label, shortened (mid)))
            lo = mid;
        else
            hi = mid - 1;
    }
    return shortened (lo);
}

juce::String withMiddleShortened (juce::Label& label, const juce::String& head, const juce::String& text,
                                  const juce::String& tail)
{
    if (drawsWhole (label, head + text + tail))
        return head + text + tail;
    // The end gets the larger half: the last names tell one folder from its neighbours.
    return longestDrawnWhole (label, text.length() - 1, [&] (int kept) {
        const int start = kept / 2;
        return head + text.substring (0, start) + "..." + text.substring (text.length() - (kept - start)) + tail;
    });
}
} // namespace fittedtext
