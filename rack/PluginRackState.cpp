// The rack state files and the host log.
#include "rack/PluginRackState.h"

#include "engine/TraceLog.h"
#include "engine/UserFiles.h"
#include "engine/OstinaroProcessor.h"

juce::File PluginRackState::getRackStateFolder()
{
    auto folder = UserFiles::configFolder().getChildFile ("Quillmere Studio");
    folder.createDirectory();
    return folder;
}

juce::File PluginRackState::getRackStateFile (int strip)
{
    const int s = HostRacks::normaliseStrip (strip);
    const auto name = s < 0 ? juce::String ("rack_state_master.xml")
                            : s == 0 ? juce::String ("rack_state.xml") : "rack_state_" + juce::String (s + 1) + ".xml";
    return UserFiles::kept ("Quillmere Studio/" + name);
}

juce::File PluginRackState::getHostLogFile()
{
    return TraceLog::getLogFile ("quillmere_host.log");
}

void PluginRackState::appendHostLog (const juce::String& message)
{
    TraceLog::append (getHostLogFile(), " " + message);
}

bool PluginRackState::save (OstinaroProcessor& processor, int strip)
{
    const int s = HostRacks::normaliseStrip (strip);
    if (processor.isRackLoadingDisabled() || ! processor.isHostRackLoaded (s))
        return false;

    juce::XmlElement root ("PluginRack");
    root.setAttribute ("enabled", processor.isHostRackEnabled (s) ? 1 : 0);

    auto& rack = processor.getHostRacks().rackFor (s);
    for (int slot = 0; slot < PluginRack::numSlots; ++slot)
    {
        auto* slotXml = root.createNewChildElement ("Slot");
        slotXml->setAttribute ("index", slot);
        slotXml->setAttribute ("bypassed", processor.isHostedSlotBypassed (s, slot) ? 1 : 0);

        if (auto* plugin = processor.getHostedPlugin (s, slot))
        {
            juce::PluginDescription description;
            plugin->fillInPluginDescription (description);
            slotXml->addChildElement (description.createXml().release());

            juce::MemoryBlock state;
            plugin->getStateInformation (state);
            slotXml->createNewChildElement ("State")->setAttribute ("data", state.toBase64Encoding());
        }
        else if (const auto* kept = rack.getUnloadedSlot (slot))
        {
            // The plug-in is missing here (perhaps only for now): keep what the user had in the slot.
            for (auto* child : kept->getChildIterator())
                slotXml->addChildElement (new juce::XmlElement (*child));
        }
    }

    return root.writeTo (getRackStateFile (s));
}

bool PluginRackState::load (OstinaroProcessor& processor, juce::AudioPluginFormatManager& formatManager, int strip)
{
    const int s = HostRacks::normaliseStrip (strip);
    const auto file = getRackStateFile (s);
    if (! file.existsAsFile() || file.getSize() > maxStateFileBytes)
        return false;

    const auto text = file.loadFileAsString();
    if (! isXmlNestingWithin (text, maxXmlDepth))
        return false;

    auto root = juce::XmlDocument::parse (text);
    if (root == nullptr || ! root->hasTagName ("PluginRack"))
        return false;

    processor.setHostRackEnabled (s, root->getBoolAttribute ("enabled", false));

    appendHostLog ("RackLoad begin strip=" + juce::String (s));

    for (int slot = 0; slot < PluginRack::numSlots; ++slot)
        processor.clearHostedPlugin (s, slot);

    const double sampleRate = processor.getSampleRate() > 0.0 ? processor.getSampleRate() : 44100.0;
    const int blockSize = processor.getBlockSize() >= 1 ? processor.getBlockSize() : 512;

    for (auto* slotXml : root->getChildWithTagNameIterator ("Slot"))
    {
        const int index = slotXml->getIntAttribute ("index", -1);
        if (! PluginRack::isSlotValid (index))
            continue;

        auto* pluginXml = slotXml->getChildByName ("PLUGIN");
        juce::PluginDescription description;
        if (pluginXml == nullptr || ! description.loadFromXml (*pluginXml))
            continue;

        const auto prefix = "RackLoad slot=" + juce::String (index);
        appendHostLog (prefix + " name=" + description.name.quoted() + " format=" + description.pluginFormatName.quoted()
                       + " file=" + description.fileOrIdentifier.quoted());

        const bool bypassed = slotXml->getBoolAttribute ("bypassed", false);
        juce::String error;
        auto instance = formatManager.createPluginInstance (description, sampleRate, blockSize, error);
        if (instance == nullptr)
        {
            appendHostLog (prefix + " create failed: " + error);
            // Written back by the next save until the user loads or clears the slot.
            processor.getHostRacks().rackFor (s).keepUnloadedSlot (index, *slotXml);
            processor.setHostedSlotBypassed (s, index, bypassed);
            continue;
        }

        if (auto* stateXml = slotXml->getChildByName ("State"))
        {
            juce::MemoryBlock state;
            if (decodeStateData (stateXml->getStringAttribute ("data"), state) && state.getSize() <= (size_t) std::numeric_limits<int>::max())
                instance->setStateInformation (state.getData(), (int) state.getSize());
        }

        if (processor.setHostedPlugin (s, index, std::move (instance)))
        {
            processor.setHostedSlotBypassed (s, index, bypassed);
            appendHostLog (prefix + " done");
        }
    }

    appendHostLog ("RackLoad end strip=" + juce::String (s));
    return true;
}

bool PluginRackState::decodeStateData (const juce::String& text, juce::MemoryBlock& out)
{
    // JUCE's form is "<byte count>.<6-bit characters>"; the decoder sizes its block from the count alone, so
    // a forged count could ask for any amount of memory.
    const int dot = text.indexOfChar ('.');
    if (dot <= 0)
        return false;

    const auto countText = text.substring (0, dot);
    if (! countText.containsOnly ("0123456789") || countText.length() > 12)
        return false;

    const int64_t announced = countText.getLargeIntValue();
    const int64_t available = ((int64_t) text.length() - dot - 1) * 6 / 8 + 1;
    if (announced > available)
        return false;

    return out.fromBase64Encoding (text);
}

bool PluginRackState::isXmlNestingWithin (const juce::String& text, int maxDepth)
{
    int depth = 0;
    auto p = text.getCharPointer();

    auto skipPast = [&p] (const char* terminator)
    {
        const auto pos = juce::CharacterFunctions::find (p, juce::CharPointer_ASCII (terminator));
        if (pos.isEmpty())
        {
            p = pos;
            return;
        }
        p = pos + (int) strlen (terminator);
    };

    while (! p.isEmpty())
    {
        if (*p != '<')
        {
            ++p;
            continue;
        }

        if (juce::CharacterFunctions::compareUpTo (p, juce::CharPointer_ASCII ("<!--"), 4) == 0)
        {
            skipPast ("-->");
            continue;
        }
        if (juce::CharacterFunctions::compareUpTo (p, juce::CharPointer_ASCII ("<![CDATA["), 9) == 0)
        {
            skipPast ("]]>");
            continue;
        }

        ++p;
        const auto first = *p;
        if (first == '/')
        {
            if (depth > 0)
                --depth;
            skipPast (">");
            continue;
        }
        if (first == '?' || first == '!')
        {
            skipPast (">");
            continue;
        }

        // An element's start tag: find its end, minding quoted attribute values.
        juce::juce_wchar quote = 0;
        juce::juce_wchar previous = 0;
        bool selfClosing = false;
        while (! p.isEmpty())
        {
            const auto c = *p;
            ++p;
            if (quote != 0)
            {
                if (c == quote)
                    quote = 0;
            }
            else if (c == '"' || c == '\'')
                quote = c;
            else if (c == '>')
            {
                selfClosing = previous == '/';
                break;
            }
            previous = c;
        }

        if (! selfClosing && ++depth > maxDepth)
            return false;
    }

    return true;
}
