#include "song/DrumMachine.h"

void DrumMachine::setLibrary (std::shared_ptr<const DrumPatternLibrary> newLibrary)
{
    library = std::move (newLibrary);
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

bool DrumMachine::setSelection (int newStyle, int newGroove, int newPattern)
{
    style.store (newStyle);
    groove.store (newGroove);
    pattern.store (newPattern);

    if (! isLibraryLoaded())
        return false;

    auto data = std::make_shared<PatternData>();
    if (! library->buildPatternEvents (newStyle, newGroove, newPattern, data->ticksPerBeat, data->events))
        return false;

    std::shared_ptr<const PatternData> published (std::move (data));
    std::shared_ptr<const PatternData> retired;
    {
        const std::lock_guard<PointerLock> sl (publishLock);
        retired = std::move (previous);
        previous = std::move (current);
        current = std::move (published);
    }
    return true; // retired (two selections back) is freed here, outside the lock
}

std::shared_ptr<const DrumMachine::PatternData> DrumMachine::loadCurrent() const
{
    const std::lock_guard<PointerLock> sl (publishLock);
    return current;
}

int DrumMachine::getTicksPerBeat() const
{
    const auto data = loadCurrent();
    return data != nullptr ? data->ticksPerBeat : 96;
}

void DrumMachine::setPhaseAnchorSample (int64_t sample) noexcept
{
    phaseAnchorSample.store (sample);
    hasPhaseAnchor.store (true);
}

void DrumMachine::clearPhaseAnchor() noexcept
{
    hasPhaseAnchor.store (false);
}

void DrumMachine::render (juce::MidiBuffer& midi, int numSamples, int64_t blockStartSample, int64_t originSample,
                          int samplesPerBeat, int beatsPerLoop, bool playing) const
{
    if (samplesPerBeat < 1 || ! playing || ! enabled.load() || numSamples <= 0)
        return;

    const auto data = loadCurrent();
    if (data == nullptr || data->events.empty() || data->ticksPerBeat < 1)
        return;

    const int64_t loopLength = (int64_t) (beatsPerLoop > 0 ? beatsPerLoop : 8) * samplesPerBeat;
    const int64_t origin = hasPhaseAnchor.load() ? phaseAnchorSample.load() : originSample;

    int64_t p = (blockStartSample - origin) % loopLength;
    if (p < 0)
        p += loopLength;
    const int64_t e = p + numSamples;

    for (const auto& ev : data->events)
    {
        if (ev.status <= 0)
            continue;

        const int64_t t = (int64_t) ev.tick * samplesPerBeat / data->ticksPerBeat;
        if (t < 0 || t >= loopLength)
            continue;

        int64_t offset = -1;
        if (p <= t && t < e)
            offset = t - p;
        else if (e > loopLength && t < e - loopLength)
            offset = (loopLength - p) + t;

        if (offset < 0 || offset >= numSamples)
            continue;

        const auto status = (juce::uint8) ((ev.status & 0xf0) | 0x09);
        const auto note = (juce::uint8) juce::jlimit (0, 127, ev.note);
        const auto velocity = (juce::uint8) juce::jlimit (0, 127, ev.velocity);
        const juce::uint8 bytes[3] = { status, note, velocity };
        midi.addEvent (bytes, 3, (int) offset);
    }
}
