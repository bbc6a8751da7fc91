#pragma once

#include "rack/PluginRack.h"

#include <array>
#include <mutex>

// The processor's hosted plug-ins: one master rack and eight strip racks, the locks around them and the
// state of the deferred loading of their saved contents. OstinaroProcessor holds one of these; its
// hosted-plug-in accessors and the deferred loading are in rack/OstinaroHost.cpp.
//
// Locks, always taken in this order: rackLoadMutex, then rackMutex, then a rack's view lock, then its spin
// lock. The audio thread only ever tries rackMutex and a rack's spin lock; the reads of the rack windows take
// only the view lock. No plug-in is prepared or destroyed while rackMutex is held, so the racks never sit
// out more than a pointer swap, and the MIDI of a block they sit out reaches them in the next.
struct HostRacks
{
    static constexpr int numStripRacks = 8;
    static constexpr int masterRackIndex = -1;

    // Strip addressing: a negative strip is the master rack (-1), 0..7 a strip rack, 8 or more strip 0.
    static int normaliseStrip (int strip) noexcept { return strip < 0 ? masterRackIndex : (strip >= numStripRacks ? 0 : strip); }

    PluginRack& rackFor (int strip) noexcept
    {
        const int s = normaliseStrip (strip);
        return s < 0 ? masterRack : stripRacks[(size_t) s];
    }

    // The caller holds rackLoadMutex.
    bool& loadedMarkFor (int strip) noexcept
    {
        const int s = normaliseStrip (strip);
        return s < 0 ? masterRackStateLoaded : rackStateLoaded[(size_t) s];
    }

    // What saves may do with a rack's file. Message thread only.
    struct RackFile
    {
        // The file was read once (or there was none): saves may write it. Removing the strip leaves this set,
        // so that what the player does in a removed strip's rack window still reaches the file.
        bool readOnce = false;
        // Set when the file could not be used (too large, too deep, not XML, not a rack): it is kept byte for
        // byte while the rack still holds what it held then (untouchedContent, as PluginRackState compares
        // it); the first save after a real change moves it aside first.
        juce::String unreadableReason;
        juce::String untouchedContent;
        // Which file was refused: one rewritten since (by the player or another instance) is read again
        // rather than kept aside unread.
        struct Stamp
        {
            int64_t size = -1;
            juce::int64 modifiedMs = 0;
            juce::int64 contentHash = 0; // of the text read; 0 for a file too large to be read

            bool operator== (const Stamp&) const = default;
        };
        Stamp refusedStamp;
        // Why the latest save wrote nothing although the rack had changed, as the rack window shows it;
        // empty once a save wrote the file.
        juce::String saveFailure;
    };
    RackFile& fileFor (int strip) noexcept { return rackFiles[(size_t) (normaliseStrip (strip) + 1)]; }

    // This plug-in itself, by its VST3 class (built from its manufacturer and plug-in codes the way JUCE's
    // VST3 wrapper builds it). A rack never hosts it: every hosted copy would load the same rack files, and
    // with them itself again, without end.
    static bool isThisPlugin (const juce::PluginDescription& description);
    static const char* const thisPluginRefusal;

    // Declared before the racks, so it outlives every instance it created.
    juce::AudioPluginFormatManager formatManager;

    PluginRack masterRack;
    std::array<PluginRack, numStripRacks> stripRacks;

    // Serialises the hosted-plug-in accessors and prepare/release with the audio thread's use of the racks.
    std::mutex rackMutex;
    // Serialises the loading of saved rack states and guards the loaded marks.
    mutable std::mutex rackLoadMutex;
    // The saved state of that rack has been loaded, or must no longer be loaded (a user change came first).
    std::array<bool, numStripRacks> rackStateLoaded {};
    bool masterRackStateLoaded = false;
    // Set at construction by "--safe", "--no-plugins" and "--safe-start": no rack is ever changed or saved.
    bool rackLoadingDisabled = false;
    // Index 0 the master rack, 1..8 the strips.
    std::array<RackFile, numStripRacks + 1> rackFiles;
    // The largest rack file that is read, and so also the largest that is written (a rack the product wrote
    // always loads back). Tests lower it.
    int64_t maxStateFileBytes = int64_t (1) << 30;

    // Deferred loading, one rack per timer tick; message thread only.
    int rackLoadNextStrip = 0;
    bool rackLoadMasterPending = false;
    bool rackLoadActive = false;
    bool rackLoadStopRequested = false;
};
