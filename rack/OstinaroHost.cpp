// The processor's hosted-plug-in accessors and the deferred loading of the saved racks.
#include "engine/OstinaroProcessor.h"
#include "rack/PluginRackState.h"

using Proc = OstinaroProcessor;

namespace
{
using RackLock = std::lock_guard<std::mutex>;

// What a new instance is prepared with: the processor's rate and block size and the rack's channels.
struct RackSettings
{
    double sampleRate = 44100.0;
    int blockSize = 512;
    int numInputs = 2;
    int numOutputs = 2;

    bool operator== (const RackSettings&) const = default;
};
} // namespace

//==================================================================================================
// This plug-in itself

namespace
{
// The four words of the VST3 component class id that JUCE's wrapper gives this plug-in: two fixed words,
// then the manufacturer code "Kstw" and the plug-in code "Qlms" (the codes in cmake/QuillmerePlugin.cmake).
constexpr std::array<juce::uint32, 4> thisPluginClassId { 0xABCDEF01u, 0x9182FAEBu, 0x4B737477u, 0x516C6D73u };

// JUCE's VST3 host hashes a class id into a description's ids: uniqueId over the four words, deprecatedUid
// over the sixteen bytes (read as signed chars, in the words' big-endian order).
constexpr juce::uint32 hashWords()
{
    juce::uint32 value = 0;
    for (auto word : thisPluginClassId)
        value = value * 31u + word;
    return value;
}

constexpr juce::uint32 hashBytes()
{
    juce::uint32 value = 0;
    for (auto word : thisPluginClassId)
        for (int shift = 24; shift >= 0; shift -= 8)
            value = value * 31u + (juce::uint32) (juce::int32) (signed char) ((word >> shift) & 0xffu);
    return value;
}
} // namespace

const char* const HostRacks::thisPluginRefusal = "Quillmere Studio cannot be loaded into its own plug-in rack.";

bool HostRacks::isThisPlugin (const juce::PluginDescription& d)
{
    return d.pluginFormatName == "VST3"
           && ((juce::uint32) d.uniqueId == hashWords() || (juce::uint32) d.deprecatedUid == hashBytes());
}

//==================================================================================================
// The reads below take no lock the audio thread tries (the rack's view lock, or none for the enabled flag):
// the rack windows call them at every refresh, and a block that found the racks busy would skip them.
//
// While rack loading is disabled every change is dropped and the rack counts as loaded, so that no later
// load or save touches it.

void Proc::markHostRackLoaded (int strip)
{
    const RackLock lock (hostRacks.rackLoadMutex);
    hostRacks.loadedMarkFor (strip) = true;
}

bool Proc::isHostRackLoaded (int strip) const
{
    const RackLock lock (hostRacks.rackLoadMutex);
    const int s = HostRacks::normaliseStrip (strip);
    return s < 0 ? hostRacks.masterRackStateLoaded : hostRacks.rackStateLoaded[(size_t) s];
}

bool Proc::isHostRackEnabled() { return isHostRackEnabled (0); }

bool Proc::isHostRackEnabled (int strip)
{
    return hostRacks.rackFor (strip).isEnabled();
}

void Proc::setHostRackEnabled (bool on) { setHostRackEnabled (0, on); }

void Proc::setHostRackEnabled (int strip, bool on)
{
    if (hostRacks.rackLoadingDisabled)
        return markHostRackLoaded (strip);
    const RackLock lock (hostRacks.rackMutex);
    hostRacks.rackFor (strip).setEnabled (on);
}

bool Proc::hasHostedPlugin (int slot) { return hasHostedPlugin (0, slot); }

bool Proc::hasHostedPlugin (int strip, int slot)
{
    return hostRacks.rackFor (strip).hasPlugin (slot);
}

juce::String Proc::getHostedPluginName (int slot) { return getHostedPluginName (0, slot); }

juce::String Proc::getHostedPluginName (int strip, int slot)
{
    return hostRacks.rackFor (strip).getPluginName (slot);
}

bool Proc::isHostedSlotBypassed (int slot) { return isHostedSlotBypassed (0, slot); }

bool Proc::isHostedSlotBypassed (int strip, int slot)
{
    return hostRacks.rackFor (strip).isSlotBypassed (slot);
}

void Proc::setHostedSlotBypassed (int slot, bool on) { setHostedSlotBypassed (0, slot, on); }

void Proc::setHostedSlotBypassed (int strip, int slot, bool on)
{
    if (hostRacks.rackLoadingDisabled)
        return markHostRackLoaded (strip);
    {
        const RackLock lock (hostRacks.rackMutex);
        hostRacks.rackFor (strip).setSlotBypassed (slot, on);
    }
    ledRefreshRequested = true;
}

juce::AudioPluginInstance* Proc::getHostedPlugin (int slot) { return getHostedPlugin (0, slot); }

juce::AudioPluginInstance* Proc::getHostedPlugin (int strip, int slot)
{
    return hostRacks.rackFor (strip).getPlugin (slot);
}

bool Proc::setHostedPlugin (int slot, std::unique_ptr<juce::AudioPluginInstance> plugin)
{
    return setHostedPlugin (0, slot, std::move (plugin));
}

bool Proc::setHostedPlugin (int strip, int slot, std::unique_ptr<juce::AudioPluginInstance> plugin)
{
    if (hostRacks.rackLoadingDisabled)
    {
        markHostRackLoaded (strip);
        return false;
    }
    if (! PluginRack::isSlotValid (slot))
        return false;
    // Whatever path it came by (a stale plug-in list, a hand-made rack file): never this plug-in itself.
    if (plugin != nullptr && HostRacks::isThisPlugin (plugin->getPluginDescription()))
        return false;

    const bool master = HostRacks::normaliseStrip (strip) < 0;
    auto current = [this, master]
    {
        RackSettings r;
        const double rate = sampleRate.load();
        r.sampleRate = rate > 0.0 ? rate : (getSampleRate() > 0.0 ? getSampleRate() : 44100.0);
        r.blockSize = getBlockSize() >= 1 ? getBlockSize() : 512;
        r.numInputs = master ? getTotalNumOutputChannels() : getTotalNumInputChannels();
        r.numOutputs = getTotalNumOutputChannels();
        return r;
    };

    auto& rack = hostRacks.rackFor (strip);
    std::unique_ptr<juce::AudioPluginInstance> old;
    for (;;)
    {
        RackSettings used;
        {
            const RackLock lock (hostRacks.rackMutex);
            used = current();
        }
        // Preparing can take long: the racks keep playing meanwhile.
        if (plugin != nullptr)
            rack.preparePlugin (*plugin, used.sampleRate, used.blockSize, used.numInputs, used.numOutputs);

        const RackLock lock (hostRacks.rackMutex);
        // A prepareToPlay that came in between would leave the new plug-in on the old settings.
        if (plugin != nullptr && ! (current() == used))
            continue;
        old = rack.exchangePlugin (slot, std::move (plugin));
        break;
    }
    PluginRack::disposePlugin (std::move (old));
    return true;
}

void Proc::clearHostedPlugin (int slot) { clearHostedPlugin (0, slot); }

void Proc::clearHostedPlugin (int strip, int slot)
{
    if (hostRacks.rackLoadingDisabled)
        return markHostRackLoaded (strip);
    std::unique_ptr<juce::AudioPluginInstance> old;
    {
        const RackLock lock (hostRacks.rackMutex);
        old = hostRacks.rackFor (strip).exchangePlugin (slot, nullptr);
    }
    PluginRack::disposePlugin (std::move (old));
}

//==================================================================================================
// Loading the saved racks

void Proc::ensureHostRackStateLoaded() { ensureHostRackStateLoaded (0); }

void Proc::ensureHostRackStateLoaded (int strip)
{
    const RackLock lock (hostRacks.rackLoadMutex);
    auto& loaded = hostRacks.loadedMarkFor (strip);
    if (loaded)
        return;
    if (! hostRacks.rackLoadingDisabled)
    {
        PluginRackState::load (*this, hostRacks.formatManager, HostRacks::normaliseStrip (strip));
        hostRacks.fileFor (strip).readOnce = true;
    }
    // Marked whatever the outcome: a rack is loaded once, and never over a change the user made since.
    loaded = true;
}

void Proc::beginDeferredRackLoad()
{
    auto& r = hostRacks;
    r.rackLoadStopRequested = false;
    r.rackLoadNextStrip = 0;
    r.rackLoadMasterPending = ! r.rackLoadingDisabled;
    r.rackLoadActive = ! r.rackLoadingDisabled;
}

void Proc::stopDeferredRackLoad()
{
    auto& r = hostRacks;
    r.rackLoadStopRequested = true;
    r.rackLoadActive = false;
    r.rackLoadMasterPending = false;
    r.rackLoadNextStrip = 0;
}

void Proc::processDeferredRackLoadTick()
{
    auto& r = hostRacks;
    if (r.rackLoadingDisabled)
    {
        r.rackLoadNextStrip = 0;
        r.rackLoadMasterPending = false;
        r.rackLoadActive = false;
        return;
    }
    if (! r.rackLoadActive)
        return;
    if (r.rackLoadStopRequested)
    {
        r.rackLoadActive = false;
        r.rackLoadMasterPending = false;
        return;
    }
    // One rack per tick: the strips in use first, then the master rack.
    if (r.rackLoadNextStrip < getMixerStripCount())
    {
        ensureHostRackStateLoaded (r.rackLoadNextStrip);
        ++r.rackLoadNextStrip;
    }
    else if (r.rackLoadMasterPending)
    {
        ensureHostRackStateLoaded (HostRacks::masterRackIndex);
        r.rackLoadMasterPending = false;
    }
    else
    {
        r.rackLoadActive = false;
    }
}
