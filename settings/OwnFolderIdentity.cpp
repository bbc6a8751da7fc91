#include "settings/OwnFolderIdentity.h"

#include "engine/OstinaroProcessor.h"
#include "engine/TraceLog.h"
#include "settings/SettingsFileIO.h"
#include "song/JsonLimits.h"

#include <openssl/evp.h>

#include <vector>

namespace OwnFolderIdentity
{
namespace
{
// Of this program alone, so that no other name-based UUID comes out the same.
constexpr unsigned char idNamespace[16] = { 0x36, 0xc6, 0xdc, 0x8f, 0xa5, 0x42, 0x48, 0x35,
                                            0xb7, 0xac, 0x9e, 0x8d, 0x7e, 0xd3, 0x85, 0x07 };

juce::String clientIdOf (const juce::var& root)
{
    return root.isObject() ? root["clientId"].toString() : juce::String();
}

// The settings object as the saver writes it: multi-line JSON, CR LF line ends, UTF-8 without byte-order mark.
juce::String settingsText (const juce::var& root)
{
    return SettingsFileIO::toCrLf (juce::JSON::toString (root, false, 15));
}
} // namespace

juce::String derivedClientId (const juce::String& oldId, const juce::File& ownFile)
{
    if (oldId.isEmpty())
        return {};
    const auto name = (oldId + "\n" + ownFile.getFullPathName()).toStdString();
    std::vector<unsigned char> data (std::begin (idNamespace), std::end (idNamespace));
    data.insert (data.end(), name.begin(), name.end());

    unsigned char digest[EVP_MAX_MD_SIZE] {};
    unsigned int length = 0;
    if (EVP_Digest (data.data(), data.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length < 16)
        return {};
    digest[6] = (unsigned char) ((digest[6] & 0x0f) | 0x50); // version 5: name-based, SHA-1
    digest[8] = (unsigned char) ((digest[8] & 0x3f) | 0x80); // the variant of RFC 4122
    return juce::Uuid (digest).toString();
}

juce::var readSettingsObject (const juce::File& file)
{
    // The player that uses the file may be saving it right now: read through one descriptor, bounded.
    juce::MemoryBlock data;
    if (! SettingsFileIO::readAtMost (file, OstinaroProcessor::maxIdentityFileBytes, data)
        || (int64_t) data.getSize() > OstinaroProcessor::maxIdentityFileBytes)
        return {};
    const auto text = juce::String::createStringFromData (data.getData(), (int) data.getSize());
    juce::var parsed;
    if (! quillmere::isJsonNestingWithin (text, maxJsonDepth) || ! juce::JSON::parse (text, parsed).wasOk()
        || ! parsed.isObject())
        return {};
    return parsed;
}

namespace
{
// The old file's client id; empty when there is none, or when both names lead to one file: then there is no
// own folder, only the old place reached another way.
juce::String oldClientId (const juce::File& ownFile, const juce::File& previous)
{
    if (previous == juce::File() || SettingsFileIO::isSameFile (ownFile, previous))
        return {};
    return clientIdOf (readSettingsObject (previous));
}
} // namespace

bool bringOver (const juce::File& ownFile, const juce::File& previous, juce::MemoryBlock& bytes)
{
    auto root = readSettingsObject (previous);
    if (! root.isObject())
        return false;
    auto id = derivedClientId (clientIdOf (root), ownFile);
    root.getDynamicObject()->setProperty ("clientId", id.isNotEmpty() ? id : OstinaroProcessor::createClientId());
    const auto text = settingsText (root);
    bytes.replaceAll (text.toRawUTF8(), text.getNumBytesAsUTF8());
    return true;
}

juce::String ownClientId (const juce::String& readId, const juce::File& ownFile, const juce::File& previous)
{
    if (readId.isEmpty() || readId != oldClientId (ownFile, previous))
        return readId;
    return derivedClientId (readId, ownFile);
}

void mendSharedClientId (const juce::File& ownFile, const juce::File& ownBackup, const juce::File& previous)
{
    const auto oldId = oldClientId (ownFile, previous);
    if (oldId.isEmpty())
        return;
    const auto ownId = derivedClientId (oldId, ownFile);
    if (ownId.isEmpty())
        return;
    for (const auto& file : { ownFile, ownBackup })
    {
        auto root = readSettingsObject (file);
        if (clientIdOf (root) != oldId)
            continue;
        root.getDynamicObject()->setProperty ("clientId", ownId);
        const auto text = settingsText (root);
        const bool written = SettingsFileIO::replaceFileContent (file, text.toRawUTF8(), text.getNumBytesAsUTF8());
        TraceLog::append ("quillmere_processor.log", " " + file.getFullPathName() + " held the client id of "
                                                         + previous.getFullPathName()
                                                         + (written ? ": given one of its own" : ": could not be given one of its own"));
    }
}
} // namespace OwnFolderIdentity
