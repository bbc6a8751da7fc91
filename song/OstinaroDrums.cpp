// The processor's drum glue: the library read at construction, the saved selection, the drum notes of
// every block and the fills that follow the arrangement.
#include "engine/OstinaroProcessor.h"

namespace
{
// Changes one index and leaves the other two as they are at that moment, so that a fill changing
// the selection on the audio thread is not overwritten with older values.
void storeSelectionPart (DrumFills& drums, int DrumSelection::*part, int value) noexcept
{
    drums.updateSelection ([part, value] (DrumSelection& s) {
        s.*part = value;
        return true;
    });
}

// One step through a list of count entries, wrapping once at either end.
int stepWrapped (int index, int delta, int count) noexcept
{
    // With 5 entries, 4 plus 1 gives 0 and 0 minus 1 gives 4. An overshoot is not carried on: 3
    // plus 4 also gives 0. The count must be at least 1, which the callers check.
    const int i = index + delta;
    return i < 0 ? count - 1 : i >= count ? 0 : i;
}
} // namespace

//==================================================================================================
// Library

juce::File OstinaroProcessor::findDrumLibraryFolder()
{
    return DrumPatternLibrary::findLibraryFolder (DrumPatternLibrary::getDefaultSearchStartFolders());
}

void OstinaroProcessor::loadDrumLibrary()
{
    loadDrumLibrary (DrumPatternLibrary::getDefaultSearchStartFolders());
}

void OstinaroProcessor::loadDrumLibrary (const std::vector<juce::File>& searchStartFolders)
{
    const auto setStatus = [this] (const juce::String& text) {
        const std::lock_guard<std::mutex> lock (song.drumStatusMutex);
        song.drumStatusText = text;
    };

    // The flag goes off before the library is taken away and comes on again only once the new one
    // is in place everywhere. A load that stops early thus leaves an empty library, none in the
    // drum machine or the fills, and a status text saying why.
    song.drumLibraryLoaded.store (false);
    setStatus ("Drum library not loaded");
    song.drumLibrary = std::make_shared<DrumPatternLibrary>();
    song.drumMachine.setLibrary (nullptr);
    song.drums.setLibrary (nullptr);

    const auto folder = DrumPatternLibrary::findLibraryFolder (searchStartFolders);
    if (! folder.isDirectory())
    {
        setStatus ("Drum library folder missing");
        return;
    }

    // Loaded into a separate object, so a failed load never puts a half-read library in place.
    auto library = std::make_shared<DrumPatternLibrary>();
    juce::String error;
    if (! library->loadFromFolder (folder, &error))
    {
        setStatus (error.isNotEmpty() ? error : juce::String ("Failed to load drum library"));
        return;
    }

    song.drumLibrary = library;
    song.drumMachine.setLibrary (library);
    song.drums.setLibrary (library);
    song.drumMachine.setEnabled (song.drumEnabled.load());
    song.drumLibraryLoaded.store (true);
    setStatus ("Drum library loaded");
}

juce::String OstinaroProcessor::getDrumLibraryStatus() const
{
    const std::lock_guard<std::mutex> lock (song.drumStatusMutex);
    return song.drumStatusText;
}

juce::StringArray OstinaroProcessor::getDrumStyleNames() const
{
    juce::StringArray names;
    if (isDrumLibraryLoaded())
        for (const auto& style : song.drumLibrary->getStyles())
            names.add (style.name);
    return names;
}

// An index outside the library gives an empty list rather than an error, as does a library that is
// not loaded.
juce::StringArray OstinaroProcessor::getDrumGrooveNames (int style) const
{
    juce::StringArray names;
    if (! isDrumLibraryLoaded())
        return names;
    const auto& styles = song.drumLibrary->getStyles();
    if (style >= 0 && (size_t) style < styles.size())
        for (const auto& groove : styles[(size_t) style].grooves)
            names.add (groove.name);
    return names;
}

juce::StringArray OstinaroProcessor::getDrumPatternNames (int style, int groove) const
{
    juce::StringArray names;
    if (! isDrumLibraryLoaded())
        return names;
    const auto& styles = song.drumLibrary->getStyles();
    if (style < 0 || (size_t) style >= styles.size())
        return names;
    const auto& grooves = styles[(size_t) style].grooves;
    if (groove >= 0 && (size_t) groove < grooves.size())
        for (const auto& pattern : grooves[(size_t) groove].patterns)
            names.add (pattern.name);
    return names;
}

//==================================================================================================
// Selection (message thread)

void OstinaroProcessor::setDrumEnabled (bool on)
{
    // exchange returns the previous state, so setting the same state again causes no refresh and
    // no saving.
    if (song.drumEnabled.exchange (on) == on)
        return;
    song.drumMachine.setEnabled (on);
    ledRefreshRequested = true;
    applyDrumSelection();
}

void OstinaroProcessor::setDrumStyleIndex (int index)
{
    // Only negative values are caught here. The upper limit depends on the library and is left to
    // applyDrumSelection, which cannot apply it while no library is loaded.
    storeSelectionPart (song.drums, &DrumSelection::style, std::max (index, 0));
    applyDrumSelection();
}

void OstinaroProcessor::setDrumGrooveIndex (int index)
{
    storeSelectionPart (song.drums, &DrumSelection::groove, std::max (index, 0));
    applyDrumSelection();
}

void OstinaroProcessor::setDrumPatternIndex (int index)
{
    storeSelectionPart (song.drums, &DrumSelection::pattern, std::max (index, 0));
    applyDrumSelection();
}

void OstinaroProcessor::stepDrumStyle (int delta)
{
    if (! isDrumLibraryLoaded())
        return;
    const auto& styles = song.drumLibrary->getStyles();
    if (styles.empty())
        return;
    // Only the style moves. The groove and pattern may not exist in the new style, which is why
    // applyDrumSelection clamps the selection afterwards.
    song.drums.updateSelection ([&] (DrumSelection& s) {
        s.style = stepWrapped (s.style, delta, (int) styles.size());
        return true;
    });
    applyDrumSelection();
}

void OstinaroProcessor::stepDrumGroove (int delta)
{
    if (! isDrumLibraryLoaded())
        return;
    const auto& styles = song.drumLibrary->getStyles();
    bool stepped = false;
    song.drums.updateSelection ([&] (DrumSelection& s) {
        // The style is checked inside the update, so the groove count belongs to the very
        // selection being changed, even if another thread has just replaced it. A style without
        // grooves leaves everything as it is.
        stepped = s.style >= 0 && s.style < (int) styles.size() && ! styles[(size_t) s.style].grooves.empty();
        if (stepped)
            s.groove = stepWrapped (s.groove, delta, (int) styles[(size_t) s.style].grooves.size());
        return stepped;
    });
    if (stepped)
        applyDrumSelection();
}

void OstinaroProcessor::stepDrumPattern (int delta)
{
    if (! isDrumLibraryLoaded())
        return;
    const auto& styles = song.drumLibrary->getStyles();
    bool stepped = false;
    song.drums.updateSelection ([&] (DrumSelection& s) {
        // Reset on every run, so that a rerun on a newer selection cannot keep the result of an
        // earlier one.
        stepped = false;
        if (s.style < 0 || s.style >= (int) styles.size())
            return false;
        const auto& grooves = styles[(size_t) s.style].grooves;
        if (s.groove < 0 || s.groove >= (int) grooves.size() || grooves[(size_t) s.groove].patterns.empty())
            return false;
        s.pattern = stepWrapped (s.pattern, delta, (int) grooves[(size_t) s.groove].patterns.size());
        return stepped = true;
    });
    if (stepped)
        applyDrumSelection();
}

// Brings the stored selection into the library and passes it on to the drum machine. The setters
// and steppers end here, so this is also where their change gets saved.
void OstinaroProcessor::applyDrumSelection()
{
    // With no library there is nothing to clamp against, so the selection is saved as it was set.
    if (! isDrumLibraryLoaded())
    {
        saveIdentity();
        return;
    }

    // Clamped as a whole, on the selection in force when it is stored.
    bool inRange = true;
    const auto selection = song.drums.updateSelection ([&] (DrumSelection& s) { return inRange = song.drums.clampSelection (s); });
    // When clampSelection reports false the update is dropped too, and neither the drum machine
    // nor the saved state is touched.
    if (! inRange)
        return;

    // Uses the value the update returned rather than reading the selection again, which could
    // already be a different one set by a fill.
    song.drumMachine.setSelection (selection.style, selection.groove, selection.pattern);
    song.drumMachine.clearPhaseAnchor();
    // The patterns are written in bars of eight beats; setBeatsPerBar tells the session when it changes.
    setBeatsPerBar (DrumMachine::getBeatsPerBar());
    saveIdentity();
}

//==================================================================================================
// Fills

bool OstinaroProcessor::armArrangementFillFromTrigger (int returnSection, bool startNow, int64_t samplesLate, int64_t triggerSample)
{
    // The tempo is read at the moment of the trigger and handed along with its sample position.
    return song.drums.requestArm (returnSection, startNow, samplesLate, triggerSample, samplesPerBeat.load());
}

void OstinaroProcessor::updateArrangementDrumFillOnBarBoundary()
{
    song.drums.onBarBoundary (globalSamplePos, activeBeatsPerBar);
}

void OstinaroProcessor::updateArrangementDrumFillOnBeatBoundary (int beat, int beatsPerBar)
{
    song.drums.onBeatBoundary (beat, beatsPerBar, globalSamplePos);
}

// Has to run before the block's sample loop: the clock is a copy of the position and beat counters
// as they stand at the block's first sample, and the loop moves them on.
void OstinaroProcessor::renderDrumsForBlock (juce::MidiBuffer& midi, int numSamples) noexcept
{
    // The bar and beat hooks may change the pattern inside this block, but the racks play the block's MIDI
    // before its samples run through the beat clock: the hooks of this block's beats run here, at the
    // samples where the beat clock will meet them, and the sample loop's beat clock only counts and clicks.
    DrumFills::BlockClock clock;
    clock.blockStart = globalSamplePos;
    clock.numSamples = numSamples;
    // Read once, so the whole block is worked out with a single tempo even if another thread
    // changes it meanwhile.
    clock.samplesPerBeat = samplesPerBeat.load (std::memory_order_relaxed);
    clock.beatsPerBar = activeBeatsPerBar;
    clock.beatPhase = beatPhase;
    clock.beatIndex = beatIndex;
    clock.barIndex = barIndex;
    clock.running = isRunningMode (mode);
    // Narrower than running: true only in Record and Playback, whatever other modes isRunningMode
    // accepts.
    clock.playing = mode == Mode::Record || mode == Mode::Playback;
    song.drums.processBlock (midi, clock);
}
