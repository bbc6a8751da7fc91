// The plug-in entry: the host's wrapper calls it once per instance.
#include "engine/OstinaroProcessor.h"
#include "engine/TraceLog.h"

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    const auto log = TraceLog::getLogFile ("quillmere_pluginmain.log");
    TraceLog::append (log, " pluginmain loaded");
    TraceLog::append (log, " createPluginFilter enter");
    auto* processor = new OstinaroProcessor();
    TraceLog::append (log, " createPluginFilter created");
    return processor;
}
