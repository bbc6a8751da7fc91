// The rack state files and the host log.
#include "rack/PluginRackState.h"

#include "engine/TraceLog.h"
#include "engine/UserFiles.h"
#include "engine/OstinaroProcessor.h"
#include "settings/SettingsFileIO.h"

juce::File PluginRackState::getRackStateFolder()
{
    auto folder = UserFiles::configFolder().getChildFile ("Quillmere Studio");
    folder.createDirectory();
    return folder;
}

namespace
{
UserFiles::Kept keptRackFile (int strip)
{
    const int s = HostRacks::normaliseStrip (strip);
    const auto name = s < 0 ? juce::String ("rack_state_master.xml")
                            : s == 0 ? juce::String ("rack_state.xml") : "rack_state_" + juce::String (s + 1) + ".xml";
    return UserFiles::kept ("Quillmere Studio/" + name);
}
} // namespace

juce::File PluginRackState::getRackStateFile (int strip)
{
    return keptRackFile (strip).file;
}

juce::File PluginRackState::getHostLogFile()
{
    return TraceLog::getLogFile ("quillmere_host.log");
}

void PluginRackState::appendHostLog (const juce::String& message)
{
    TraceLog::append (getHostLogFile(), " " + message);
}

namespace
{
// The document save writes for the rack as it is now.
juce::XmlElement buildDocument (OstinaroProcessor& processor, int s)
{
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
    return root;
}

// What the rack holds, for telling whether the player changed it: the bypass flag of an empty slot
// stands for nothing (a MIDI bypass action can flip it; the rack's own Bypass is off for an empty slot).
juce::String contentOf (const juce::XmlElement& document)
{
    juce::XmlElement copy (document);
    for (auto* slot : copy.getChildWithTagNameIterator ("Slot"))
        if (slot->getNumChildElements() == 0)
            slot->setAttribute ("bypassed", 0);
    return copy.toString (juce::XmlElement::TextFormat().singleLine().withoutHeader());
}

using Stamp = HostRacks::RackFile::Stamp;

Stamp stampOf (const juce::File& file)
{
    Stamp stamp;
    stamp.size = file.getSize();
    stamp.modifiedMs = file.getLastModificationTime().toMilliseconds();
    return stamp;
}

// The file's document, or null with the reason it cannot be used; stamp tells the file read from others.
std::unique_ptr<juce::XmlElement> readDocument (const juce::File& file, int64_t maxBytes, juce::String& whyNot, Stamp& stamp)
{
    stamp = stampOf (file);
    if (stamp.size > maxBytes)
    {
        whyNot = "larger than " + juce::String (maxBytes) + " bytes";
        return nullptr;
    }
    const auto text = file.loadFileAsString();
    stamp.contentHash = text.hashCode64();
    if (! PluginRackState::isXmlNestingWithin (text, PluginRackState::maxXmlDepth))
    {
        whyNot = "nested deeper than " + juce::String (PluginRackState::maxXmlDepth) + " levels";
        return nullptr;
    }
    juce::XmlDocument parser (text);
    auto root = parser.getDocumentElement();
    if (root == nullptr)
        whyNot = "not well-formed XML: " + parser.getLastParseError();
    else if (! root->hasTagName ("PluginRack"))
        whyNot = "not a rack (root element " + root->getTagName().quoted() + ")";
    else
        return root;
    return nullptr;
}

// Size and time must match; the content too when the file was small enough to have been read.
bool isStillTheRefusedFile (const juce::File& file, const Stamp& refused)
{
    auto now = stampOf (file);
    if (now.size != refused.size || now.modifiedMs != refused.modifiedMs)
        return false;
    if (refused.contentHash != 0)
        now.contentHash = file.loadFileAsString().hashCode64();
    return now == refused;
}
} // namespace

juce::File PluginRackState::makeKeptCopyName (const juce::File& rackFile)
{
    const auto stamp = juce::Time::getCurrentTime().formatted ("%Y%m%d-%H%M%S");
    return rackFile.getSiblingFile (rackFile.getFileNameWithoutExtension() + ".unreadable-" + stamp + ".xml");
}

bool PluginRackState::save (OstinaroProcessor& processor, int strip)
{
    const int s = HostRacks::normaliseStrip (strip);
    auto& racks = processor.getHostRacks();
    auto& rackFile = racks.fileFor (s);
    if (processor.isRackLoadingDisabled() || ! rackFile.readOnce)
        return false;

    const auto root = buildDocument (processor, s);
    juce::MemoryOutputStream out;
    root.writeTo (out);
    const auto tag = "RackSave strip=" + juce::String (s);
    // The log keeps the details; the rack window shows the player the short form.
    const auto notWritten = [&] (const juce::String& logged, const juce::String& shown)
    {
        appendHostLog (tag + " not written: " + logged);
        rackFile.saveFailure = "Not saved: " + shown;
        return false;
    };

    const auto size = (int64_t) out.getDataSize();
    if (size > racks.maxStateFileBytes)
        return notWritten (juce::String (size) + " bytes, above the limit of " + juce::String (racks.maxStateFileBytes)
                               + " bytes that a rack file is read back with",
                           juce::File::descriptionOfSizeInBytes (size) + ", over the "
                               + juce::File::descriptionOfSizeInBytes (racks.maxStateFileBytes) + " a rack file may hold");

    const auto file = getRackStateFile (s);
    if (rackFile.unreadableReason.isNotEmpty())
    {
        // Nothing the player did yet: the file they may still mend stays as it is.
        if (contentOf (root) == rackFile.untouchedContent)
            return false;
        if (file.existsAsFile() && ! isStillTheRefusedFile (file, rackFile.refusedStamp))
        {
            // Rewritten since it was refused (mended by hand, or saved by another instance): read it again
            // rather than file it away unread. One that now reads is the rack's saved state and is loaded.
            appendHostLog (tag + " the file refused as " + rackFile.unreadableReason + " has changed since: read again");
            const std::lock_guard<std::mutex> lock (racks.rackLoadMutex);
            if (load (processor, racks.formatManager, s))
            {
                rackFile.saveFailure = "Not saved: the rack file changed on disk and was loaded";
                return false;
            }
        }
        // Still unreadable (perhaps for a new reason, as read just now), or gone.
        if (rackFile.unreadableReason.isNotEmpty() && file.existsAsFile())
        {
            juce::File kept;
            if (! SettingsFileIO::copyFileToNewName (file, makeKeptCopyName (file), kept))
                return notWritten ("the unreadable file (" + rackFile.unreadableReason + ") could not be kept aside",
                                   "the unreadable rack file could not be kept aside");
            appendHostLog (tag + " unreadable file (" + rackFile.unreadableReason + ") kept as " + kept.getFullPathName());
        }
        rackFile.unreadableReason = {};
        rackFile.untouchedContent = {};
    }

    if (! SettingsFileIO::replaceFileContent (file, out.getData(), out.getDataSize()))
        return notWritten (file.getFullPathName() + " could not be written", file.getFileName() + " could not be written");
    rackFile.saveFailure = {};
    return true;
}

bool PluginRackState::load (OstinaroProcessor& processor, juce::AudioPluginFormatManager& formatManager, int strip)
{
    const int s = HostRacks::normaliseStrip (strip);
    auto& racks = processor.getHostRacks();
    auto& rackFile = racks.fileFor (s);
    rackFile.unreadableReason = {};
    rackFile.untouchedContent = {};

    // A missing or empty file holds nothing to lose: the normal case for a rack never saved.
    const auto file = keptRackFile (s).readFrom;
    if (! file.existsAsFile() || file.getSize() == 0)
        return false;

    juce::String whyNot;
    Stamp stamp;
    auto root = readDocument (file, racks.maxStateFileBytes, whyNot, stamp);
    if (root == nullptr)
    {
        rackFile.unreadableReason = whyNot;
        rackFile.refusedStamp = stamp;
        rackFile.untouchedContent = contentOf (buildDocument (processor, s));
        return false;
    }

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
        const auto keepSlot = [&]
        {
            // Written back by the next save until the user loads or clears the slot.
            racks.rackFor (s).keepUnloadedSlot (index, *slotXml);
            processor.setHostedSlotBypassed (s, index, bypassed);
        };

        if (HostRacks::isThisPlugin (description))
        {
            appendHostLog (prefix + " skipped: " + HostRacks::thisPluginRefusal);
            keepSlot();
            continue;
        }

        juce::String error;
        auto instance = formatManager.createPluginInstance (description, sampleRate, blockSize, error);
        if (instance == nullptr)
        {
            appendHostLog (prefix + " create failed: " + error);
            keepSlot();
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
        else
        {
            appendHostLog (prefix + " not loaded: " + HostRacks::thisPluginRefusal);
            keepSlot();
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
