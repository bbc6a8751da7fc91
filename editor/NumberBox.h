#pragma once

// Numbers typed into a slider's text box, in every window. Only a finite number is taken: "nan", "inf",
// "1e999" or a word leave the slider (and the setting behind it) where it was. A NaN value would pass every
// range clamp and never compare equal to anything again, so it must never reach a slider.

#include <juce_gui_basics/juce_gui_basics.h>

#include <cmath>
#include <functional>
#include <optional>

namespace numberbox
{
// The number the typed text starts with ("12 ms", "+3", "-0.5 dB", "1e3"), or nothing when the text does not
// start with digits or the number is not finite.
inline std::optional<double> leadingFiniteNumber (const juce::String& text)
{
    auto t = text.trim();
    while (t.startsWithChar ('+'))
        t = t.substring (1).trimStart();
    auto p = t.getCharPointer();
    if (*p == '-')
        ++p;
    if (*p == '.')
        ++p;
    if (! juce::CharacterFunctions::isDigit (*p))
        return std::nullopt;
    const double v = t.getDoubleValue();
    if (! std::isfinite (v))
        return std::nullopt;
    return v;
}

// Reads text the box shows in words of its own (such as "-inf dB"); nothing to read it as a number.
using WordReader = std::function<std::optional<double> (const juce::String&)>;

// The slider's box takes typed text only as a finite number (or a word `words` knows); anything else keeps
// the value it had, and the box shows that value again.
inline void acceptOnlyFiniteNumbers (juce::Slider& slider, WordReader words = {})
{
    slider.valueFromTextFunction = [&slider, words = std::move (words)] (const juce::String& text) {
        std::optional<double> v;
        if (words)
            v = words (text);
        if (! v.has_value())
            v = leadingFiniteNumber (text);
        return v.has_value() && std::isfinite (*v) ? *v : slider.getValue();
    };
}
} // namespace numberbox
