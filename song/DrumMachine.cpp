/*
 * Turns the selected drum pattern into MIDI events at sample offsets inside an audio block.
 * setLibrary builds a table indexed by style, groove and pattern, and must finish before the other
 * methods run, because no lock guards that table. setSelection then looks up an entry and
 * publishes its address through an atomic pointer. render loads that pointer once per call, so a
 * selection made meanwhile is heard from the next call on.
 */
#include "song/DrumMachine.h"

void DrumMachine::setLibrary (std::shared_ptr<const DrumPatternLibrary> newLibrary)
{
    // Reset before the patterns are cleared, because it points into an object they own.
    current.store (nullptr);
    patterns.clear();
    library = std::move (newLibrary);
    if (library == nullptr || ! library->isLoaded())
        return;

    const auto& styles = library->getStyles();
    patterns.resize (styles.size());
    for (size_t s = 0; s < styles.size(); ++s)
    {
        patterns[s].resize (styles[s].grooves.size());
        for (size_t g = 0; g < styles[s].grooves.size(); ++g)
        {
            for (size_t p = 0; p < styles[s].grooves[g].patterns.size(); ++p)
            {
                auto data = std::make_unique<PatternData>();
                if (! library->buildPatternEvents ((int) s, (int) g, (int) p, data->ticksPerBeat, data->events))
                    data.reset();
                else
                    data->events.shrink_to_fit();
                // A failed build is stored as null, not skipped, so positions here keep matching
                // the library's indexes.
                patterns[s][g].push_back (std::move (data));
            }
        }
    }
}

bool DrumMachine::isLibraryLoaded() const
{
    return library != nullptr && library->isLoaded();
}

const std::vector<DrumPatternLibrary::Style>& DrumMachine::getStyles() const
{
    static const std::vector<DrumPatternLibrary::Style> none;
    return library != nullptr ? library->getStyles() : none;
}

bool DrumMachine::setSelection (int newStyle, int newGroove, int newPattern) noexcept
{
    // Stored before the checks, so getSelection also reports a request that is refused below.
    requested.store ({ newStyle, newGroove, newPattern });

    if (newStyle < 0 || (size_t) newStyle >= patterns.size())
        return false;
    const auto& grooves = patterns[(size_t) newStyle];
    if (newGroove < 0 || (size_t) newGroove >= grooves.size())
        return false;
    const auto& list = grooves[(size_t) newGroove];
    if (newPattern < 0 || (size_t) newPattern >= list.size() || list[(size_t) newPattern] == nullptr)
        return false;

    current.store (list[(size_t) newPattern].get(), std::memory_order_release);
    return true;
}

int DrumMachine::getTicksPerBeat() const noexcept
{
    const auto* data = getCurrentPattern();
    return data != nullptr ? data->ticksPerBeat : 96;
}

void DrumMachine::render (juce::MidiBuffer& midi, int numSamples, int64_t blockStartSample, int64_t originSample,
                          int samplesPerBeat, int beatsPerLoop, bool playing, int bufferOffset) const noexcept
{
    if (samplesPerBeat < 1 || ! playing || ! enabled.load() || numSamples <= 0)
        return;

    const auto* data = getCurrentPattern();
    if (data == nullptr || data->events.empty() || data->ticksPerBeat < 1)
        return;

    const int64_t loopLength = (int64_t) (beatsPerLoop > 0 ? beatsPerLoop : 8) * samplesPerBeat;
    const int64_t anchor = phaseAnchor.load();
    const int64_t origin = anchor != noAnchor ? anchor : originSample;

    // The remainder is negative when the block starts before the origin: -100 in a loop of 192000
    // becomes 191900.
    int64_t p = (blockStartSample - origin) % loopLength;
    if (p < 0)
        p += loopLength;
    const int64_t e = p + numSamples;

    for (const auto& ev : data->events)
    {
        const int kind = ev.status & 0xf0;
        if (ev.status <= 0 || kind < 0x80 || kind > 0xe0 || ev.tick < 0)
            continue;
        const bool twoBytes = kind == 0xc0 || kind == 0xd0;
        if (ev.note < 0 || ev.note > 127 || (! twoBytes && (ev.velocity < 0 || ev.velocity > 127)))
            continue;

        // At 24000 samples per beat and 96 ticks per beat, tick 48 falls on sample 12000. Events
        // past the loop's end are dropped, which cuts a pattern longer than the loop.
        const int64_t t = (int64_t) ev.tick * samplesPerBeat / data->ticksPerBeat;
        if (t >= loopLength)
            continue;

        // The block may run over the loop's end. With a loop of 192000, p = 191900 and 256
        // samples, e is 192156, so an event at t = 0 gets offset 100 + 0.
        int64_t offset = -1;
        if (p <= t && t < e)
            offset = t - p;
        else if (e > loopLength && t < e - loopLength)
            offset = (loopLength - p) + t;

        if (offset < 0 || offset >= numSamples)
            continue;

        const juce::uint8 bytes[3] = { (juce::uint8) (kind | 0x09), (juce::uint8) ev.note, (juce::uint8) ev.velocity };
        midi.addEvent (bytes, twoBytes ? 2 : 3, bufferOffset + (int) offset);
    }
}
