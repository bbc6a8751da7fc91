#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

// Texts shortened by their owner to fit a label, so that the label's own fitting (a squeeze, then an ellipsis
// at the end) never cuts away the part that matters.
namespace fittedtext
{
// Whether the label draws the text whole and inside its border, laid out as its look and feel lays it out: a
// line squeezed down to the minimum horizontal scale, then cut with an ellipsis; text with line breaks wrapped
// where a line is too long. True while the label has no size yet.
bool drawsWhole (juce::Label& label, const juce::String& text);

// shortened (length) for the largest length from 0 to longest that the label draws whole (shortened (0) when
// none does). Lengths are tried by halving, so shortened must give longer texts for larger lengths.
juce::String longestDrawnWhole (juce::Label& label, int longest, const std::function<juce::String (int length)>& shortened);

// head + text + tail, text with its middle replaced by "..." where needed, keeping as much of both ends as the
// label draws whole between head and tail: a folder shows its start and its last names.
juce::String withMiddleShortened (juce::Label& label, const juce::String& head, const juce::String& text,
                                  const juce::String& tail = {});
} // namespace fittedtext
