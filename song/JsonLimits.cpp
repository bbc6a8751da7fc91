/*
 * Checks JSON text for size and nesting depth before handing it to the JUCE parser. The depth
 * check is one pass over the characters without recursion, so its stack use does not grow with the
 * text.
 */
#include "song/JsonLimits.h"

namespace quillmere
{
bool isJsonNestingWithin (const juce::String& text, int maxDepth)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;

    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;

        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }

        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
        {
            if (++depth > maxDepth)
                return false;
        }
        else if (c == ']' || c == '}')
        {
            // A surplus closing bracket leaves depth at 0, so it cannot buy extra depth for the
            // brackets after it.
            if (depth > 0)
                --depth;
        }
    }

    return true;
}

juce::var parseUntrustedJson (const juce::String& text, int64_t maxBytes, int maxDepth, bool* refused)
{
    const bool tooBig = (int64_t) text.getNumBytesAsUTF8() > maxBytes;
    const bool tooDeep = ! tooBig && ! isJsonNestingWithin (text, maxDepth);

    // Stays false for a plain syntax error, so the caller can tell that from a refusal.
    if (refused != nullptr)
        *refused = tooBig || tooDeep;

    if (tooBig || tooDeep)
        return {};

    juce::var result;
    if (juce::JSON::parse (text, result).failed())
        return {};

    return result;
}
} // namespace quillmere
