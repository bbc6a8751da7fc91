#include "net/NetLog.h"

#include <deque>
#include <mutex>

namespace
{
std::mutex& gMutex()
{
    static std::mutex m;
    return m;
}

std::deque<juce::String>& gLines()
{
    static std::deque<juce::String> lines;
    return lines;
}
} // namespace

void NetLog::write (const juce::String& line)
{
    // Every thread of the network writes here, the decoding threads once per received chunk: the oldest line
    // is freed after the lock is released, so a control's thread waiting for the lock waits for no free.
    juce::String oldest;
    const std::lock_guard<std::mutex> lock (gMutex());
    auto& lines = gLines();
    lines.push_back (line);
    while (lines.size() > (size_t) maxLines)
    {
        oldest = std::move (lines.front());
        lines.pop_front();
    }
}

juce::String NetLog::getText()
{
    const std::lock_guard<std::mutex> lock (gMutex());
    juce::String result;
    for (const auto& line : gLines())
    {
        if (result.isNotEmpty())
            result << "\n";
        result << line;
    }
    return result;
}

void NetLog::clear()
{
    const std::lock_guard<std::mutex> lock (gMutex());
    gLines().clear();
}
