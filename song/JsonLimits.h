#pragma once

#include <juce_core/juce_core.h>

namespace quillmere
{
// juce::JSON::parse recurses once per nesting level without a limit, so text from files or the network
// must be checked first. Returns true when no array or object in the text nests deeper than maxDepth
// (brackets inside strings are not counted).
bool isJsonNestingWithin (const juce::String& text, int maxDepth);

// Parses untrusted JSON text: refuses text larger than maxBytes or nested deeper than maxDepth
// (an empty var is returned then, as for a parse error).
juce::var parseUntrustedJson (const juce::String& text, int64_t maxBytes, int maxDepth, bool* refused = nullptr);
} // namespace quillmere
