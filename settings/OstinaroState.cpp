// The per-user settings file "client_identity.json": where it lives, how it is read and applied at start-up,
// how it is written, and the identity and plain settings accessors.
#include "engine/OstinaroProcessor.h"
#include "midi/MidiControlState.h"

#include "engine/TraceLog.h"
#include "engine/UserFiles.h"
#include "net/StudioBridgePublisher.h"
#include "settings/OwnFolderIdentity.h"
#include "settings/SettingsFileIO.h"
#include "song/JsonLimits.h"

#include <cmath>
#include <limits>

namespace
{
using Proc = OstinaroProcessor;

// A save takes milliseconds: a temporary file of ours older than this was left by a process that died mid-write.
constexpr int staleTemporaryMinutes = 10;

// Loaded strip ids stay far below the int limit so that "largest id + 1" and later additions cannot overflow.
constexpr int maxStripId = 1 << 30;

// A function-local static is built on first use, so this works whatever the order in which static
// objects are initialised. It guards pluginFolderOverride, which must be touched only while this
// mutex is held.
std::mutex& pluginFolderOverrideMutex()
{
    static std::mutex m;
    return m;
}

// No value means the folder of the running binary is used.
std::optional<juce::File>& pluginFolderOverride()
{
    static std::optional<juce::File> folder;
    return folder;
}

// One writer at a time in this process, from gathering the values to the rename, so a later save always wins.
std::mutex& saveMutex()
{
    static std::mutex m;
    return m;
}

void identityLog (const juce::String& message)
{
    TraceLog::append (Proc::getIdentityLogFile(), message);
}

//==================================================================================================
// Conversions of JSON values. A value of an unexpected type is converted, not treated as missing; numbers
// that are not finite count as no value at all, so the default stays.

int64_t saturatingTruncate (double d) noexcept
{
    // Converting a double outside the int64 range is undefined, so the ends are cut off first.
    // 9.2e18 lies just below the largest int64, and whatever passes both tests fits: -7.9 becomes
    // -7. A NaN would pass both tests, so the caller has to rule it out, as readInt does.
    if (d >= 9.2e18)
        return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18)
        return std::numeric_limits<int64_t>::min();
    return (int64_t) d;
}

// Clamps instead of wrapping: 3000000000 becomes 2147483647, where a plain cast would turn it
// negative.
int saturateToInt (int64_t v) noexcept
{
    return (int) juce::jlimit<int64_t> (std::numeric_limits<int>::min(), std::numeric_limits<int>::max(), v);
}

// The leading decimal integer of a text (blanks skipped, optional sign); 0 when there is none. Saturates
// instead of overflowing on long digit runs.
int64_t leadingInteger (const juce::String& text) noexcept
{
    auto p = text.getCharPointer().findEndOfWhitespace();
    bool negative = false;
    if (*p == '-' || *p == '+')
    {
        negative = (*p == '-');
        ++p;
    }
    int64_t value = 0;
    // Below this limit, one more digit cannot overflow: the largest value times ten plus nine
    // still fits. Later digits are skipped but still walked over, so a long run ends far above the
    // int range and readInt saturates it. "12 bars" gives 12, "-7x" gives -7 and "abc" gives 0.
    const int64_t limit = std::numeric_limits<int64_t>::max() / 10 - 10;
    while (*p >= '0' && *p <= '9')
    {
        if (value < limit)
            value = value * 10 + (int64_t) (*p - '0');
        ++p;
    }
    return negative ? -value : value;
}

// Empty only for a number that is not finite, in which case the caller's value_or supplies the
// default. Null, arrays and objects give 0, so an absent key read without a has() test arrives as
// 0 and is then clamped: a missing channel becomes 1. The text "2.9" gives 2 and true gives 1.
std::optional<int> readInt (const juce::var& v)
{
    if (v.isInt())
        return (int) v;
    if (v.isInt64())
        return saturateToInt ((juce::int64) v);
    if (v.isDouble())
    {
        const double d = (double) v;
        if (! std::isfinite (d))
            return std::nullopt;
        return saturateToInt (saturatingTruncate (d));
    }
    if (v.isBool())
        return (bool) v ? 1 : 0;
    if (v.isString())
        return saturateToInt (leadingInteger (v.toString()));
    return 0;
}

std::optional<float> readFloat (const juce::var& v)
{
    double d = 0.0;
    if (v.isInt() || v.isInt64() || v.isDouble())
        d = (double) v;
    else if (v.isBool())
        d = (bool) v ? 1.0 : 0.0;
    else if (v.isString())
        d = v.toString().trim().getDoubleValue();
    // Both forms are tested because 1e300 is a finite double that has no finite float. Text
    // without a number, null, arrays and objects all give 0.
    const auto f = (float) d;
    if (! std::isfinite (d) || ! std::isfinite (f))
        return std::nullopt;
    return f;
}

// For text, a non-zero leading integer, "true" or "yes" in any case counts as true. So "1" and
// "-3" are true, while "on" and "0.5" are false, although the number 0.5 is true.
bool readBool (const juce::var& v)
{
    if (v.isBool())
        return (bool) v;
    if (v.isInt() || v.isInt64())
        return (juce::int64) v != 0;
    if (v.isDouble())
        return (double) v != 0.0;
    if (v.isString())
    {
        const auto t = v.toString().trim();
        return leadingInteger (t) != 0 || t.equalsIgnoreCase ("true") || t.equalsIgnoreCase ("yes");
    }
    if (v.isVoid() || v.isUndefined())
        return false;
    return (bool) v;
}

// Null or a missing key gives empty text, which the callers use as "not set": readTextList drops
// it, and a device entry without an id is ignored.
juce::String readText (const juce::var& v)
{
    if (v.isString())
        return v.toString();
    if (v.isBool())
        return (bool) v ? "1" : "0";
    if (v.isVoid() || v.isUndefined())
        return {};
    return v.toString();
}

// Keys read only when present ("tested"); a missing key or a non-finite number keeps the default.
struct ObjectReader
{
    // Borrowed without a reference count, so the parsed tree must outlive the reader. loadIdentity
    // holds the tree while readSettingsObject runs.
    const juce::DynamicObject& object;

    bool has (const char* key) const { return object.hasProperty (key); }
    // For a missing key this returns a void value, which the read functions turn into 0, false or
    // empty text. Code that needs another default has to test has() or use one of the functions
    // below.
    const juce::var& get (const char* key) const { return object.getProperty (key); }

    // The fallback is returned unclamped when the key is missing, so it may lie outside the range.
    // The bindings rely on this: a missing "ledColor" stays -1 although the range is 0 to 127.
    int intOr (const char* key, int fallback, int lo, int hi) const
    {
        if (! has (key))
            return fallback;
        return juce::jlimit (lo, hi, readInt (get (key)).value_or (fallback));
    }

    float floatOr (const char* key, float fallback, float lo, float hi) const
    {
        if (! has (key))
            return fallback;
        return juce::jlimit (lo, hi, readFloat (get (key)).value_or (fallback));
    }

    // A key that is present but null counts as false here, not as the fallback.
    bool boolOr (const char* key, bool fallback) const { return has (key) ? readBool (get (key)) : fallback; }
    juce::String textOr (const char* key, const juce::String& fallback) const { return has (key) ? readText (get (key)) : fallback; }
};

//==================================================================================================
// Binding lists: the file key of each learn target with a plain list, in the writer's order.

struct BindingKey
{
    // This text is the name in users' files. Changing it would make loading miss the bindings
    // saved under the old name.
    const char* key;
    Proc::MidiLearnTarget target;
};

// One table drives reading, applying and writing. readSettingsObject fills the lists by row
// number, loadIdentity moves each row to its target, and writeIdentityNow walks the rows again. A
// target without a row is neither loaded into targetBindings nor saved by these loops.
constexpr BindingKey bindingKeys[] = {
    { "midiStartBindings", Proc::Start },
    { "midiStopBindings", Proc::Stop },
    { "midiClickVolumeBindings", Proc::ClickVolume },
    { "midiClickToggleBindings", Proc::ClickToggle },
    { "midiRemoteDuringRecordBindings", Proc::RemoteDuringRecord },
    { "midiDemoBindings", Proc::Demo },
    { "midiTapTempoBindings", Proc::TapTempo },
    { "midiDrumEnableBindings", Proc::DrumEnable },
    { "midiDrumStylePrevBindings", Proc::DrumStylePrev },
    { "midiDrumStyleNextBindings", Proc::DrumStyleNext },
    { "midiDrumGroovePrevBindings", Proc::DrumGroovePrev },
    { "midiDrumGrooveNextBindings", Proc::DrumGrooveNext },
    { "midiDrumPatternPrevBindings", Proc::DrumPatternPrev },
    { "midiDrumPatternNextBindings", Proc::DrumPatternNext },
    { "midiArrangementIntroBindings", Proc::ArrangementIntro },
    { "midiArrangementVerseBindings", Proc::ArrangementVerse },
    { "midiArrangementPreChorusBindings", Proc::ArrangementPreChorus },
    { "midiArrangementChorusBindings", Proc::ArrangementChorus },
    { "midiArrangementBridgeBindings", Proc::ArrangementBridge },
    { "midiArrangementFillBindings", Proc::ArrangementFill },
    { "midiArrangementMainBindings", Proc::ArrangementMain },
    { "midiArrangementOutroBindings", Proc::ArrangementOutro },
    { "midiArrangementEndingBindings", Proc::ArrangementEnding },
    { "midiSplitToggleBindings", Proc::SplitToggle },
    { "midiBeatsPerBarBindings", Proc::BeatsPerBar },
    { "midiRecordBarsBindings", Proc::RecordBars },
    { "midiPlayLoopsBindings", Proc::PlayLoops },
    { "midiBpmBindings", Proc::Bpm },
    { "midiCountInBeatsBindings", Proc::CountInBeats },
};

constexpr int numBindingKeys = (int) std::size (bindingKeys);
// A row added or removed stops the build until this number is changed as well.
static_assert (numBindingKeys == 29);

// Anything but an array gives an empty list. Elements that are not objects, or whose type is
// MidiBindingNone, are left out, so the result can be shorter than the array and positions in the
// two need not match.
std::vector<Proc::MidiBinding> readBindingArray (const juce::var& value)
{
    std::vector<Proc::MidiBinding> list;
    const auto* array = value.getArray();
    if (array == nullptr)
        return list;

    for (const auto& element : *array)
    {
        const auto* object = element.getDynamicObject();
        if (object == nullptr)
            continue;
        const ObjectReader r { *object };

        Proc::MidiBinding b;
        b.type = Proc::midiBindingTypeFromString (readText (r.get ("type")));
        if (b.type == Proc::MidiBindingNone)
            continue;
        // An absent channel reads as 0 and is clamped to 1, and an absent number stays 0. Both end
        // up in the MIDI ranges 1 to 16 and 0 to 127.
        b.channel = juce::jlimit (1, 16, readInt (r.get ("channel")).value_or (1));
        b.number = juce::jlimit (0, 127, readInt (r.get ("number")).value_or (0));
        b.deviceId = r.textOr ("deviceId", {});
        b.targetDeviceId = r.textOr ("targetDeviceId", {});
        b.ccMode = r.intOr ("ccMode", 0, 0, 3);
        // -1 stands for "no colour given". bindingListToVar leaves a negative colour out of the
        // file, so the absence survives a save and a load.
        b.ledColor = r.intOr ("ledColor", -1, 0, 127);
        b.ledColorOff = r.intOr ("ledColorOff", 0, 0, 127);
        list.push_back (std::move (b));
    }
    return list;
}

// The counterpart of readBindingArray. Empty device ids and a negative LED colour are left out,
// and reading restores them from the defaults.
juce::var bindingListToVar (const std::vector<Proc::MidiBinding>& list)
{
    juce::Array<juce::var> array;
    for (const auto& b : list)
    {
        auto object = std::make_unique<juce::DynamicObject>();
        object->setProperty ("type", Proc::midiBindingTypeToString (b.type));
        object->setProperty ("channel", (int) b.channel);
        object->setProperty ("number", (int) b.number);
        if (b.deviceId.isNotEmpty())
            object->setProperty ("deviceId", b.deviceId);
        if (b.targetDeviceId.isNotEmpty())
            object->setProperty ("targetDeviceId", b.targetDeviceId);
        object->setProperty ("ccMode", (int) b.ccMode);
        if (b.ledColor >= 0)
            object->setProperty ("ledColor", (int) b.ledColor);
        object->setProperty ("ledColorOff", juce::jlimit (0, 127, (int) b.ledColorOff));
        // The var takes a reference to the released object and frees it with the last one. Until
        // this point the unique_ptr owns it. The other objects built for the file are handed over
        // in the same way.
        array.add (juce::var (object.release()));
    }
    return array;
}

//==================================================================================================
// Everything the read phase gathers before it is applied, each value starting at its default.

struct StripRecord
{
    int id = 1;
    juce::String name;
    bool inputEnabled = false;
    bool inputMono = false;
    int inputSelect = 2;
    bool sendLive = false;
    bool sendLoop = false;
    float monitorLevel = 1.0f;
    bool liveWhilePlaying = false;
    bool modEnabled = false;
    float modDepth = 0.6f;
    int modReleaseMs = 300;
    int modFilterHz = 20;
    int modPhaseMs = 0;
    // All sixteen bits are set, and this value stays when the file has no mask or one that is not
    // a finite number.
    uint16_t midiChannelMask = 0xFFFF;

    // Id and name follow from the position: slot 2 gets id 3 and "Strip 3". The first slot alone
    // starts with its input and its loop send switched on, so one strip works without any
    // settings.
    static StripRecord defaults (int slot)
    {
        StripRecord s;
        s.id = slot + 1;
        s.name = "Strip " + juce::String (slot + 1);
        s.inputEnabled = (slot == 0);
        s.sendLoop = (slot == 0);
        return s;
    }
};

struct BandRecord
{
    // readBand puts the same 100 Hz, and the same q of 4, in place of values that are zero or
    // negative.
    float freq = 100.0f;
    float gainDb = 0.0f;
    float q = 4.0f;
    bool enabled = false;
};

// The type stays text here. It is converted by legacyToBinding, and only when the matching list of
// the current form turned out empty.
struct LegacyBinding
{
    juce::String type;
    int channel = 1;
    int number = 0;
};

// Because defaults and file values meet in this one object, loadIdentity applies the settings
// along a single path, whether the file was read, missing or unusable.
struct LoadedSettings
{
    juce::String clientId, nickname, preferredSessionId, preferredServerUrl, cyclicPresetId;
    // Stays when no file is read. A file without the key makes it empty, and loadIdentity then
    // puts "host" back.
    juce::String midiLastDevice { "host" };

    bool clickEnabled = true;
    float clickVolume = 1.0f;
    bool fillQuantized = true;
    bool fillAtBeatFive = false;
    bool drumEnabled = false;
    int drumStyle = 0, drumGroove = 0, drumPattern = 0;
    int splitPoint = 60, splitPianoTranspose = -12, splitBassTranspose = 12;
    int splitInputChannel = 2, splitPianoChannel = 2, splitBassChannel = 3;
    bool liveMonitorEnabled = false;
    bool studioBridgeEnabled = false;
    int liveMonitorChunkMs = 160;
    int loopSyncOffsetMs = 0, displaySyncDelayMs = 0, outputSyncDelayMs = 0;
    float inputGain = 1.0f;
    bool rawInputMonitorEnabled = false;

    bool eqEnabled = false;
    int eqInputChannel = 0, eqRangeLowHz = 40, eqRangeHighHz = 18000, eqMaxBoostDb = 12, eqMaxCutDb = 12;
    float eqStrength = 1.0f;
    std::array<BandRecord, Proc::monitorEqNumBands> bands {};

    // The array below is filled for the maximum number of strips in any case. This count tells how
    // many of them are in use.
    int stripCount = 3;
    std::array<StripRecord, Proc::maxMixerStrips> strips;

    std::vector<ArrangementSection> sections = ArrangementEngine::createDefaultSections();

    std::vector<juce::String> outputDevices;
    std::vector<std::pair<juce::String, juce::String>> outputPairs; // in file order; the last one wins

    // Indexed by the row in bindingKeys, not by the value of the learn target.
    std::array<std::vector<Proc::MidiBinding>, numBindingKeys> bindings;
    std::array<std::vector<Proc::MidiBinding>, Proc::maxMixerStrips> stripModDepth, stripMonitorLevel;
    std::array<std::array<std::vector<Proc::MidiBinding>, 4>, Proc::maxMixerStrips> hostedSlotBypass;
    std::vector<Proc::MidiModifier> modifiers;
    LegacyBinding legacyStart, legacyStop;

    LoadedSettings()
    {
        // The member initialisers alone would give all strips id 1 and no name, so each slot gets
        // its own defaults here.
        for (int i = 0; i < Proc::maxMixerStrips; ++i)
            strips[(size_t) i] = StripRecord::defaults (i);
    }
};

LegacyBinding readLegacy (const ObjectReader& r, const char* typeKey, const char* channelKey, const char* numberKey)
{
    LegacyBinding l;
    l.type = readText (r.get (typeKey));
    l.channel = juce::jlimit (1, 16, readInt (r.get (channelKey)).value_or (1));
    l.number = juce::jlimit (0, 127, readInt (r.get (numberKey)).value_or (0));
    return l;
}

// Empty texts and nulls are dropped, and a value that is not an array gives an empty list.
std::vector<juce::String> readTextList (const juce::var& value)
{
    std::vector<juce::String> list;
    if (const auto* array = value.getArray())
        for (const auto& element : *array)
            if (auto text = readText (element); text.isNotEmpty())
                list.push_back (std::move (text));
    return list;
}

// Elements that are not objects are skipped and the callback is not told the position. Lists whose
// position has a meaning, such as bands and strips, are therefore walked with an index by their
// readers.
template <typename Fn>
void forEachObject (const juce::var& value, Fn&& fn)
{
    if (const auto* array = value.getArray())
        for (const auto& element : *array)
            if (const auto* object = element.getDynamicObject())
                fn (ObjectReader { *object });
}

void readStrip (const ObjectReader& r, StripRecord& s, int slot)
{
    const auto def = StripRecord::defaults (slot);
    // The lower bound lets zero and negative ids through so that the next test can replace them
    // with the slot's own. Clamping them to 1 instead would give several strips the same id: -5 in
    // slot 2 becomes 3.
    s.id = r.intOr ("id", def.id, std::numeric_limits<int>::min(), maxStripId);
    if (s.id <= 0)
        s.id = def.id;
    s.name = r.textOr ("name", def.name);
    // A name that is present but empty also falls back to the slot's name.
    if (s.name.isEmpty())
        s.name = def.name;
    s.inputEnabled = r.boolOr ("inputEnabled", def.inputEnabled);
    s.inputMono = r.boolOr ("inputMono", def.inputMono);
    s.inputSelect = r.intOr ("inputSelect", def.inputSelect, 0, 3);
    s.sendLive = r.boolOr ("sendLive", def.sendLive);
    s.sendLoop = r.boolOr ("sendLoop", def.sendLoop);
    s.monitorLevel = r.floatOr ("monitorLevel", def.monitorLevel, 0.0f, 2.0f);
    s.liveWhilePlaying = r.boolOr ("liveWhilePlaying", def.liveWhilePlaying);
    s.modEnabled = r.boolOr ("modEnabled", def.modEnabled);
    s.modDepth = r.floatOr ("modDepth", def.modDepth, 0.0f, 1.0f);
    s.modReleaseMs = r.intOr ("modReleaseMs", def.modReleaseMs, 10, 2000);
    s.modFilterHz = r.intOr ("modFilterHz", def.modFilterHz, 1, 100);
    s.modPhaseMs = r.intOr ("modPhaseMs", def.modPhaseMs, -250, 250);
    // Only the low sixteen bits are kept: -1 gives all bits set and 65537 gives 1. A number that
    // is not finite leaves the mask as it was.
    if (r.has ("midiChannelMask"))
        if (const auto mask = readInt (r.get ("midiChannelMask")))
            s.midiChannelMask = (uint16_t) ((uint32_t) *mask & 0xFFFFu);
}

BandRecord readBand (const ObjectReader& r)
{
    // Every key is read whether present or not; out-of-range values are brought into the ranges the band
    // setters keep, so a hand-edited file cannot hand the filters a frequency they cannot work with.
    BandRecord b;
    const float freq = readFloat (r.get ("freq")).value_or (0.0f);
    const float q = readFloat (r.get ("q")).value_or (0.0f);
    // Zero or less counts as missing and gives the default, while a positive value is only moved
    // into the range: 0 becomes 100, 5 becomes 20 and 30000 becomes 20000. q follows the same
    // pattern.
    b.freq = freq <= 0.0f ? 100.0f : juce::jlimit (20.0f, 20000.0f, freq);
    b.q = q <= 0.0f ? 4.0f : juce::jlimit (0.2f, 24.0f, q);
    b.gainDb = juce::jlimit (-24.0f, 24.0f, readFloat (r.get ("gain")).value_or (0.0f));
    b.enabled = readBool (r.get ("enabled"));
    return b;
}

// Reads a parsed settings object into the local state; the per-device MIDI tables go straight into the
// processor, as nothing else of the instance runs yet.
void readSettingsObject (const juce::DynamicObject& root, LoadedSettings& s, Proc& p)
{
    const ObjectReader r { root };

    // These four are read without testing for the key, so a missing one replaces the default with
    // empty text. loadIdentity handles that: it makes an id, derives a nickname, falls back to
    // "host" and selects no preset.
    s.clientId = readText (r.get ("clientId"));
    s.nickname = readText (r.get ("nickname"));
    s.cyclicPresetId = readText (r.get ("cyclicPresetId"));
    s.midiLastDevice = readText (r.get ("midiLastDevice"));

    if (r.has ("midiOutputDevices"))
        s.outputDevices = readTextList (r.get ("midiOutputDevices"));
    if (r.has ("midiOutputPairOverrides"))
        forEachObject (r.get ("midiOutputPairOverrides"), [&] (const ObjectReader& e) {
            const auto in = readText (e.get ("inputId"));
            const auto out = readText (e.get ("outputId"));
            if (in.isNotEmpty() && out.isNotEmpty())
                s.outputPairs.emplace_back (in, out);
        });

    s.drumEnabled = r.boolOr ("drumEnabled", false);
    // Only negative numbers are corrected for the three drum indices. No upper bound is applied at
    // this point.
    s.drumStyle = r.intOr ("drumStyle", 0, 0, std::numeric_limits<int>::max());
    s.drumGroove = r.intOr ("drumGroove", 0, 0, std::numeric_limits<int>::max());
    s.drumPattern = r.intOr ("drumPattern", 0, 0, std::numeric_limits<int>::max());
    s.clickEnabled = r.boolOr ("clickEnabled", true);
    s.clickVolume = r.floatOr ("clickVolume", 1.0f, 0.0f, 2.0f);
    s.fillQuantized = r.boolOr ("arrangementFillQuantized", true);
    s.fillAtBeatFive = r.boolOr ("arrangementFillTriggerAtBeatFive", false);
    s.splitPoint = r.intOr ("midiSplitPoint", 60, 0, 127);
    s.splitPianoTranspose = r.intOr ("midiSplitPianoTranspose", -12, -48, 48);
    s.splitBassTranspose = r.intOr ("midiSplitBassTranspose", 12, -48, 48);
    s.splitInputChannel = r.intOr ("midiSplitInputChannel", 2, 1, 16);
    s.splitPianoChannel = r.intOr ("midiSplitPianoChannel", 2, 1, 16);
    s.splitBassChannel = r.intOr ("midiSplitBassChannel", 3, 1, 16);
    s.liveMonitorEnabled = r.boolOr ("liveMonitorEnabled", false);
    s.studioBridgeEnabled = r.boolOr ("studioBridgeEnabled", false);
    // The full int range is let through because the snapping itself brings any number to the
    // nearest step: 1000 ends at 320 and -5 at 40.
    s.liveMonitorChunkMs = Proc::snapLiveMonitorChunkMs (r.intOr ("liveMonitorChunkMs", 160, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    s.loopSyncOffsetMs = r.intOr ("loopSyncOffsetMs", 0, 0, 1000);
    s.displaySyncDelayMs = r.intOr ("displaySyncDelayMs", 0, -2000, 2000);
    s.outputSyncDelayMs = r.intOr ("outputSyncDelayMs", 0, 0, 2000);
    s.inputGain = r.floatOr ("inputGain", 1.0f, 0.0f, 4.0f);
    s.rawInputMonitorEnabled = r.boolOr ("rawInputMonitorEnabled", false);
    s.eqEnabled = r.boolOr ("monitorEqEnabled", false);
    s.eqInputChannel = r.intOr ("monitorEqInputChannel", 0, 0, 1);
    s.eqRangeLowHz = r.intOr ("monitorEqRangeLowHz", 40, 10, 20000);
    s.eqRangeHighHz = r.intOr ("monitorEqRangeHighHz", 18000, 10, 20000);
    s.eqMaxBoostDb = r.intOr ("monitorEqMaxBoostDb", 12, 0, 24);
    s.eqMaxCutDb = r.intOr ("monitorEqMaxCutDb", 12, 0, 24);
    s.eqStrength = r.floatOr ("monitorEqStrength", 1.0f, 0.0f, 1.0f);

    // Cleared first, so the flag speaks of this file only. It becomes true as soon as the file has
    // a band array, even an empty one.
    p.monitorEqBandsFromFile.store (false);
    if (const auto* bands = r.get ("monitorEqBands").getArray(); bands != nullptr && r.has ("monitorEqBands"))
    {
        // Surplus entries are ignored. A missing entry, or one that is not an object, leaves that
        // band at its defaults while the later bands keep their positions.
        for (int i = 0; i < Proc::monitorEqNumBands && i < bands->size(); ++i)
            if (const auto* object = bands->getReference (i).getDynamicObject())
                s.bands[(size_t) i] = readBand (ObjectReader { *object });
        p.monitorEqBandsFromFile.store (true);
    }

    if (const auto* strips = r.get ("mixerStrips").getArray(); strips != nullptr && r.has ("mixerStrips"))
    {
        // The length of the array is the strip count: an empty array gives 1 and a longer one than
        // allowed gives the maximum. Without an array the default of 3 stays.
        s.stripCount = juce::jlimit (1, Proc::maxMixerStrips, strips->size());
        for (int i = 0; i < Proc::maxMixerStrips && i < strips->size(); ++i)
            if (const auto* object = strips->getReference (i).getDynamicObject())
                readStrip (ObjectReader { *object }, s.strips[(size_t) i], i);
    }

    {
        // Held until all device tables are filled, so that other code taking this mutex never
        // finds them half replaced.
        const std::lock_guard<std::mutex> lock (p.midiBindingsMutex);

        if (r.has ("midiInputChannelOverrides"))
            forEachObject (r.get ("midiInputChannelOverrides"), [&] (const ObjectReader& e) {
                const auto device = readText (e.get ("deviceId"));
                // An absent or non-finite channel becomes 0 and the entry is ignored, while a
                // channel above 16 is lowered to 16.
                const int channel = readInt (e.get ("channel")).value_or (0);
                if (device.isNotEmpty() && channel >= 1)
                    p.midiInputChannelOverrides[device] = juce::jmin (16, channel);
            });

        // Emptied before any key is looked at, so a table whose key is missing from the file ends
        // up empty instead of keeping earlier entries.
        p.midiSplitDeviceIds.clear();
        p.midiSplitCurves.clear();
        p.midiSplitCurveEnabled.clear();
        p.midiSplitOutputChannels.clear();
        p.anySplitDevice.store (false);

        if (r.get ("midiSplitDevices").isArray())
        {
            for (auto& device : readTextList (r.get ("midiSplitDevices")))
                p.midiSplitDeviceIds.insert (std::move (device));
            // This flag mirrors whether the set has entries, so it has to be stored again after
            // the set is filled.
            p.anySplitDevice.store (! p.midiSplitDeviceIds.empty());
        }
        if (r.get ("midiSplitCurves").isArray())
            forEachObject (r.get ("midiSplitCurves"), [&] (const ObjectReader& e) {
                const auto device = readText (e.get ("deviceId"));
                if (device.isEmpty())
                    return;
                Proc::MidiSplitCurve curve;
                // Takes at most four numbers. A short list or a number that is not finite leaves
                // the remaining points as a new curve has them, so one bad value does not discard
                // the device's curve.
                auto takePoints = [] (const juce::var& v, std::array<float, 4>& points) {
                    if (const auto* values = v.getArray())
                        for (int i = 0; i < 4 && i < values->size(); ++i)
                            if (const auto f = readFloat (values->getReference (i)))
                                points[(size_t) i] = *f;
                };
                takePoints (e.get ("curveX"), curve.curveX);
                takePoints (e.get ("curveY"), curve.curveY);
                p.midiSplitCurves[device] = curve;
            });
        if (r.get ("midiSplitCurveEnabled").isArray())
            forEachObject (r.get ("midiSplitCurveEnabled"), [&] (const ObjectReader& e) {
                const auto device = readText (e.get ("deviceId"));
                // The entry is created on first access, and an entry without an "enabled" key
                // counts as enabled.
                if (device.isNotEmpty())
                    p.midiSplitCurveEnabled[device].enabled = e.boolOr ("enabled", true);
            });
        if (r.get ("midiSplitOutputChannels").isArray())
            forEachObject (r.get ("midiSplitOutputChannels"), [&] (const ObjectReader& e) {
                const auto device = readText (e.get ("deviceId"));
                if (device.isEmpty())
                    return;
                Proc::MidiSplitOutputChannels channels;
                // A missing channel reads as 0 and is clamped to 1, so an entry that names only
                // the device puts both parts on channel 1.
                channels.pianoChannel = juce::jlimit (1, 16, readInt (e.get ("pianoChannel")).value_or (1));
                channels.bassChannel = juce::jlimit (1, 16, readInt (e.get ("bassChannel")).value_or (1));
                p.midiSplitOutputChannels[device] = channels;
            });
    }

    if (r.has ("preferredSessionId"))
        s.preferredSessionId = readText (r.get ("preferredSessionId"));
    if (r.has ("preferredServerUrl"))
        s.preferredServerUrl = readText (r.get ("preferredServerUrl"));

    // Read whether or not the current lists exist. Which of the two is used is decided later in
    // loadIdentity.
    s.legacyStart = readLegacy (r, "midiStartType", "midiStartChannel", "midiStartNumber");
    s.legacyStop = readLegacy (r, "midiStopType", "midiStopChannel", "midiStopNumber");

    // A missing key gives a void value, for which readBindingArray returns an empty list. That is
    // what lets the older flat start and stop keys step in.
    for (int k = 0; k < numBindingKeys; ++k)
        s.bindings[(size_t) k] = readBindingArray (r.get (bindingKeys[k].key));

    forEachObject (r.get ("midiModifiers"), [&] (const ObjectReader& e) {
        Proc::MidiModifier m;
        m.sourceType = Proc::midiModifierTypeFromString (readText (e.get ("sourceType")));
        // As with the bindings, an absent channel becomes 1 and an absent number 0.
        m.sourceChannel = juce::jlimit (1, 16, readInt (e.get ("sourceChannel")).value_or (1));
        m.sourceNumber = juce::jlimit (0, 127, readInt (e.get ("sourceNumber")).value_or (0));
        m.targetType = Proc::midiModifierTypeFromString (readText (e.get ("targetType")));
        m.targetChannel = juce::jlimit (1, 16, readInt (e.get ("targetChannel")).value_or (1));
        m.targetNumber = juce::jlimit (0, 127, readInt (e.get ("targetNumber")).value_or (0));
        s.modifiers.push_back (m);
    });

    // The position in the outer array is the strip's slot, so an element that holds no bindings
    // still counts. The inner list is read leniently by readBindingArray.
    auto readPerStrip = [&] (const char* key, std::array<std::vector<Proc::MidiBinding>, Proc::maxMixerStrips>& lists) {
        if (! r.has (key))
            return;
        if (const auto* outer = r.get (key).getArray())
            for (int i = 0; i < Proc::maxMixerStrips && i < outer->size(); ++i)
                lists[(size_t) i] = readBindingArray (outer->getReference (i));
    };
    readPerStrip ("midiStripModDepthBindings", s.stripModDepth);
    readPerStrip ("midiStripMonitorLevelBindings", s.stripMonitorLevel);

    // Three levels deep: rack, then one of four slots, then the bindings. The position is the only
    // link to the rack and slot, which is why the writer also puts out empty lists.
    if (r.has ("midiHostedSlotBypassBindings"))
        if (const auto* racks = r.get ("midiHostedSlotBypassBindings").getArray())
            for (int rack = 0; rack < Proc::maxMixerStrips && rack < racks->size(); ++rack)
                if (const auto* slots = racks->getReference (rack).getArray())
                    for (int slot = 0; slot < 4 && slot < slots->size(); ++slot)
                        s.hostedSlotBypass[(size_t) rack][(size_t) slot] = readBindingArray (slots->getReference (slot));

    if (r.has ("arrangementSections"))
    {
        // Gathered apart from the defaults, so that an empty list, or one without a single object,
        // keeps the default sections instead of leaving the arrangement with none.
        std::vector<ArrangementSection> list;
        forEachObject (r.get ("arrangementSections"), [&] (const ObjectReader& e) {
            ArrangementSection section;
            section.name = e.textOr ("name", {});
            section.type = ArrangementEngine::typeFromString (readText (e.get ("type")));
            section.lengthBars = e.intOr ("lengthBars", 4, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
            section.lengthBeats = e.intOr ("lengthBeats", 0, std::numeric_limits<int>::min(), std::numeric_limits<int>::max());
            section.enabled = e.boolOr ("enabled", true);
            list.push_back (std::move (section));
        });
        if (! list.empty())
            s.sections = std::move (list);
    }
}

// Gives a binding without a colour or a device. The caller has to check the type for
// MidiBindingNone, as flat keys that are absent lead here with an empty type text.
Proc::MidiBinding legacyToBinding (const LegacyBinding& l)
{
    Proc::MidiBinding b;
    b.type = Proc::midiBindingTypeFromString (l.type);
    b.channel = juce::jlimit (1, 16, l.channel);
    b.number = juce::jlimit (0, 127, l.number);
    b.ccMode = 0;
    b.ledColor = -1;
    b.ledColorOff = 0;
    return b;
}

// Decodes the file's bytes as JUCE's text loader does (UTF-8, or UTF-16 with its byte-order mark).
juce::String decodeText (const juce::MemoryBlock& data)
{
    // The length is narrowed to int, so the data must be bounded beforehand. loadIdentity decodes
    // only what is within maxIdentityFileBytes.
    return juce::String::createStringFromData (data.getData(), (int) data.getSize());
}

// The time has a resolution of one second, so two names made within the same second are equal. The
// copying step reports the name it really used.
juce::File makePreservedCopyName (const juce::File& settingsFile)
{
    const auto stamp = juce::Time::getCurrentTime().formatted ("%Y%m%d-%H%M%S");
    return settingsFile.getSiblingFile (settingsFile.getFileNameWithoutExtension() + ".unreadable-" + stamp + ".json");
}

// The dynamic save must not run on the audio thread (file I/O, locks); anything off the message thread is
// handed to the message thread. Without a message loop (a console tool) the caller's thread writes.
bool mayWriteOnThisThread()
{
    // Asks for the existing message manager without creating one, because merely asking must not
    // bring a message thread into being on whatever thread calls this.
    auto* mm = juce::MessageManager::getInstanceWithoutCreating();
    return mm == nullptr || mm->isThisTheMessageThread();
}
} // namespace

//==================================================================================================
// Location

void OstinaroProcessor::setPluginFolderForTesting (std::optional<juce::File> folder)
{
    // An empty optional returns to the folder of the binary. The change takes effect at the next
    // lookup, and an identityFile chosen by an earlier loadIdentity stays as it is.
    const std::lock_guard<std::mutex> lock (pluginFolderOverrideMutex());
    pluginFolderOverride() = std::move (folder);
}

// Chooses in this order: a file beside the binary, then (except on Linux) that folder if it is
// writable, then the per-user folder. The result tells apart where saves go and where the file is
// read from, which can differ while an old file cannot be brought over.
UserFiles::Kept OstinaroProcessor::locateIdentityFile()
{
    juce::File folder;
    {
        // The lock covers only the copying of the override. The file system calls below run
        // without it.
        const std::lock_guard<std::mutex> lock (pluginFolderOverrideMutex());
        if (pluginFolderOverride().has_value())
            folder = *pluginFolderOverride();
    }
    // An override that is an empty File is treated like no override. The binary's path is normally
    // a file, so its parent becomes the folder.
    if (folder == juce::File())
    {
        folder = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
        if (! folder.isDirectory())
            folder = folder.getParentDirectory();
    }

    const auto candidate = folder.getChildFile ("client_identity.json");

    // An existing file wins without a test for write access, so settings beside the binary are
    // still read when the folder is read-only. A save then reports the failure.
    if (candidate.existsAsFile())
        return { candidate, candidate };
#if ! JUCE_LINUX
    if (folder.isDirectory() && folder.hasWriteAccess())
        return { candidate, candidate };
#endif
    // On Linux the executable's folder is inside the plug-in bundle in the user's own (writable) VST3 folder;
    // installing a new build replaces the bundle whole, so a new file goes to the per-user folder instead.
    // A file that already sits beside the executable is still used above: people's settings live there.

    // A file in the old shared place comes over with a client id of its own. Its backup stays behind: it holds
    // the old id too, and the first save makes a new one. One copied into the own folder some other way, with
    // the old id, gets its own id here, its backup too.
    const auto relative = juce::String ("Quillmere/client_identity.json");
    const auto own = UserFiles::configFolder().getChildFile (relative);
    const auto location = UserFiles::kept (relative, UserFiles::previousConfigFolder().getChildFile (relative),
                                           [&own] (const juce::File& previous, juce::MemoryBlock& bytes)
                                           { return OwnFolderIdentity::bringOver (own, previous, bytes); });
    // Skipped while the file is still read from the old place. In that case loadIdentity supplies
    // the separate id instead.
    if (! location.isReadFromOldPlace() && location.previous != location.file)
        OwnFolderIdentity::mendSharedClientId (location.file, getIdentityBackupFile (location.file), location.previous);
    return location;
}

// Returns the file to read, which is not necessarily the one saves go to. The lookup is more than
// a query, as it may bring an old file over.
juce::File OstinaroProcessor::chooseIdentityFile()
{
    return locateIdentityFile().readFrom;
}

// Sits beside the settings file: "client_identity.json" is backed up as
// "client_identity.bak.json".
juce::File OstinaroProcessor::getIdentityBackupFile (const juce::File& settingsFile)
{
    return settingsFile.getSiblingFile (settingsFile.getFileNameWithoutExtension() + ".bak.json");
}

juce::File OstinaroProcessor::getIdentityLogFile()
{
    return TraceLog::getLogFile ("quillmere_identity.log");
}

juce::File OstinaroProcessor::getIdentityFile() const
{
    // The place saves go to, as chosen by loadIdentity. While it is empty, writeIdentityNow writes
    // nothing.
    return identityFile;
}

//==================================================================================================
// Loading

bool OstinaroProcessor::loadIdentity()
{
    identityLog (" loadIdentity begin");
    // While this is set, saveIdentity returns at once, so nothing reached during loading can write
    // a half-applied mix of old and new values over the user's file.
    loadingIdentity = true;

    // Saves go to identityFile alone; source differs from it only while the own folder cannot take the file
    // left in the old shared place, which is then read where it is.
    const auto location = locateIdentityFile();
    identityFile = location.file;
    const auto source = location.readFrom;
    // A save cut short by a kill leaves its temporary file behind; nothing else ever removes it.
    for (const auto& f : { identityFile, getIdentityBackupFile (identityFile) })
        SettingsFileIO::removeStaleTemporaries (f, juce::RelativeTime::minutes (staleTemporaryMinutes));

    LoadedSettings s;
    // With no file there is nothing to lose, so the defaults may be written and the first start
    // creates the file. An existing file has to be parsed successfully first.
    bool saveAllowed = ! source.existsAsFile();

    if (source.existsAsFile())
    {
        const int64_t size = source.getSize();
        identityLog (" identity file=" + source.getFullPathName() + " size=" + juce::String (size));

        bool unreadable = false;
        // Checked before reading, so a huge file is never taken into memory.
        if (size > maxIdentityFileBytes)
        {
            identityLog (" identity too large, skipping");
            unreadable = true;
        }
        else
        {
            // Read at most one byte past the limit: the file may have grown since its size was taken.
            juce::MemoryBlock data;
            const bool readOk = SettingsFileIO::readAtMost (source, maxIdentityFileBytes, data);

            juce::DynamicObject::Ptr root;
            if (readOk && (int64_t) data.getSize() > maxIdentityFileBytes)
            {
                identityLog (" identity too large, skipping");
            }
            else
            {
                const auto text = readOk ? decodeText (data) : juce::String();
                if (readOk)
                    identityLog (" identity loaded len=" + juce::String (text.length()));

                juce::var parsed;
                // The nesting is checked on the text first because JUCE's JSON parser recurses
                // into nested values, and deep input could exhaust the stack. Valid JSON whose top
                // level is not an object leaves root null and counts as a failed parse too.
                if (readOk && quillmere::isJsonNestingWithin (text, OwnFolderIdentity::maxJsonDepth)
                    && juce::JSON::parse (text, parsed).wasOk())
                    root = parsed.getDynamicObject();

                if (root == nullptr)
                    identityLog (" identity parse failed");
            }

            if (root != nullptr)
            {
                // Fills the local record and puts the per-device MIDI tables straight into the
                // processor. A file that fails to parse never gets here, so it changes neither.
                readSettingsObject (*root, s, *this);
                saveAllowed = true;
            }
            else
            {
                unreadable = true;
            }
        }

        // A file that could not be used is kept under a name no save ever touches, before anything can
        // replace it: one typo in a hand edit must not cost the user their settings.
        if (unreadable && size > 0)
        {
            // Named after identityFile, so the copy lands in the folder that saves use even when
            // the source is read from the old place. A file of size zero is not copied, as it
            // holds nothing to keep.
            const auto copy = makePreservedCopyName (identityFile);
            juce::File written;
            if (SettingsFileIO::copyFileToNewName (source, copy, written))
                identityLog (" identity unreadable file kept as " + written.getFullPathName());
            else
                identityLog (" identity unreadable file could not be kept");
        }
    }

    // Apply phase: straight into the members, nothing saved or announced on the way.
    identityLog (" identity apply begin");

    // The old shared file's id belongs to the player that still uses it there. Read in place, or from an own
    // file that could not be given an id of its own, it gives the own folder's id: the same at every start,
    // although nothing can be saved.
    if (location.previous != location.file)
        s.clientId = OwnFolderIdentity::ownClientId (s.clientId, identityFile, location.previous);
    // The id has to be settled before the nickname, whose default is built from its first four
    // characters: an id starting with "3fa9" gives "Player-3fa9".
    if (s.clientId.isEmpty())
        s.clientId = createClientId();
    if (s.nickname.isEmpty())
        s.nickname = "Player-" + s.clientId.substring (0, 4);

    {
        // The four texts change under one lock, so a reader cannot see a new id with an old
        // nickname. Empty preferences are not applied, which leaves those members at the values
        // they already have.
        const std::lock_guard<std::mutex> lock (identityMutex);
        clientId = s.clientId;
        nickname = s.nickname;
        if (s.preferredSessionId.isNotEmpty())
            preferredSessionId = s.preferredSessionId;
        if (s.preferredServerUrl.isNotEmpty())
            preferredServerUrl = s.preferredServerUrl;
    }
    identityLog (" identity basic set");

    song.drumEnabled.store (s.drumEnabled);
    song.drums.storeSelection ({ s.drumStyle, s.drumGroove, s.drumPattern });
    clickEnabled.store (s.clickEnabled);
    clickVolume.store (s.clickVolume);
    // The MIDI control state keeps its own copy of the click volume, and both must start from the
    // same value.
    midiControl->clickVolume.store (s.clickVolume);
    arrangement.fillQuantized.store (s.fillQuantized);
    arrangement.fillTriggerAtBeatFive.store (s.fillAtBeatFive);
    midiSplitPoint.store (s.splitPoint);
    midiSplitPianoTranspose.store (s.splitPianoTranspose);
    midiSplitBassTranspose.store (s.splitBassTranspose);
    midiSplitInputChannel.store (s.splitInputChannel);
    midiSplitPianoChannel.store (s.splitPianoChannel);
    midiSplitBassChannel.store (s.splitBassChannel);
    liveMonitorEnabled.store (s.liveMonitorEnabled);
    studioBridgeEnabled.store (s.studioBridgeEnabled);
    liveMonitorChunkMs.store (snapLiveMonitorChunkMs (s.liveMonitorChunkMs));
    loopSyncOffsetMs.store (s.loopSyncOffsetMs);
    displaySyncDelayMs.store (s.displaySyncDelayMs);
    outputSyncDelayMs.store (s.outputSyncDelayMs);
    inputGain.store (s.inputGain);
    rawInputMonitorEnabled.store (s.rawInputMonitorEnabled);
    monitorEqEnabled.store (s.eqEnabled);
    monitorEqInputChannel.store (s.eqInputChannel >= 1 ? 1 : 0);
    monitorEqRangeLowHz.store (s.eqRangeLowHz);
    monitorEqRangeHighHz.store (s.eqRangeHighHz);
    monitorEqMaxBoostDb.store (s.eqMaxBoostDb);
    monitorEqMaxCutDb.store (s.eqMaxCutDb);
    monitorEqStrength.store (s.eqStrength);
    identityLog (" identity monitor eq begin");

    for (size_t i = 0; i < (size_t) monitorEqNumBands; ++i)
    {
        const auto& b = s.bands[i];
        monitorEqBands[i].freq.store (b.freq);
        monitorEqBands[i].gainDb.store (b.gainDb);
        monitorEqBands[i].q.store (b.q);
        monitorEqBands[i].enabled.store (b.enabled);
        // The values go into all snapshots as well as into the live fields, so that whichever
        // snapshot is used next already holds the loaded bands.
        for (auto& snapshot : monitorEqBandSnapshots)
        {
            snapshot.enabled[i] = b.enabled;
            snapshot.gainDb[i] = b.gainDb;
            snapshot.freq[i] = b.freq;
            snapshot.q[i] = b.q;
        }
    }
    identityLog (" identity monitor eq done");

    // Stored after the snapshots are filled. The index must not point to one that still lacks the
    // loaded values.
    monitorEqPublishedSnapshot.store (0);
    mixerStripCount.store (juce::jmax (1, s.stripCount));
    identityLog (" identity mixer names");

    // The ids of unused slots count as well, so the next id differs from all ids held at this
    // moment: with 1, 2 and 9 present it is 10. The bound used when reading keeps the addition
    // from overflowing.
    int largestId = 0;
    for (size_t i = 0; i < (size_t) maxMixerStrips; ++i)
    {
        const auto& rec = s.strips[i];
        mixerStripIds[i] = rec.id > 0 ? rec.id : (int) i + 1;
        mixerStripNames[i] = rec.name.isNotEmpty() ? rec.name : "Strip " + juce::String ((int) i + 1);
        largestId = juce::jmax (largestId, mixerStripIds[i]);
    }
    nextMixerStripId = largestId + 1;
    identityLog (" identity mixer ids done");

    // The two switches exclude each other, and a file that has both set keeps liveWhilePlaying.
    // This has to happen before the records are copied into the strips below.
    for (auto& rec : s.strips)
        if (rec.liveWhilePlaying)
            rec.sendLoop = false;
    identityLog (" identity mixer values");

    for (size_t i = 0; i < (size_t) maxMixerStrips; ++i)
    {
        const auto& rec = s.strips[i];
        auto& strip = mixerStrips[i];
        strip.inputEnabled.store (rec.inputEnabled);
        strip.inputMono.store (rec.inputMono);
        strip.inputSelect.store (juce::jlimit (0, 3, rec.inputSelect));
        strip.sendLive.store (rec.sendLive);
        strip.sendLoop.store (rec.sendLoop);
        strip.monitorLevel.store (juce::jlimit (0.0f, 2.0f, rec.monitorLevel));
        strip.liveWhilePlaying.store (rec.liveWhilePlaying);
        strip.modEnabled.store (rec.modEnabled);
        strip.modDepth.store (juce::jlimit (0.0f, 1.0f, rec.modDepth));
        strip.modReleaseMs.store (juce::jlimit (10, 2000, rec.modReleaseMs));
        strip.modFilterHz.store (juce::jlimit (1, 100, rec.modFilterHz));
        strip.modPhaseMs.store (juce::jlimit (-250, 250, rec.modPhaseMs));
        strip.midiChannelMask.store (rec.midiChannelMask);
        // The running state starts at rest: no ducking, full gain, and the smoothed depth already
        // at its target so that it does not glide there from an older value.
        strip.duckEnvelope = 0.0f;
        strip.smoothedDepth = strip.modDepth.load();
        strip.duckGain = 1.0f;
    }
    identityLog (" identity split curve");

    // The sections come first, so that the reset works on the loaded list and not on the one
    // before it.
    arrangement.setSections (s.sections);
    arrangement.reset (true);
    identityLog (" identity bindings");

    {
        // One lock spans all the lists and the snapshot rebuilt from them, so other code taking
        // this mutex sees either the old state or the complete new one.
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        // Set before the output list, which falls back to this device below.
        lastMidiDeviceId = s.midiLastDevice.isNotEmpty() ? s.midiLastDevice : juce::String ("host");

        // Row k of the file table becomes the entry of its learn target. The lists are moved, so
        // the local record no longer holds them afterwards.
        for (int k = 0; k < numBindingKeys; ++k)
            midiControl->targetBindings[(size_t) bindingKeys[k].target] = std::move (s.bindings[(size_t) k]);
        midiControl->stripModDepthBindings = std::move (s.stripModDepth);
        midiControl->stripMonitorLevelBindings = std::move (s.stripMonitorLevel);
        midiControl->hostedSlotBypassBindings = std::move (s.hostedSlotBypass);

        midiControl->modifiers = std::move (s.modifiers);

        enabledMidiOutputIds.clear();
        for (const auto& id : s.outputDevices)
            if (id.isNotEmpty())
                enabledMidiOutputIds.insert (id);
        // The set is not left empty: without a usable entry it holds the last MIDI device, which
        // is "host" on a start without a file.
        if (enabledMidiOutputIds.empty())
            enabledMidiOutputIds.insert (lastMidiDeviceId);

        midiOutputPairOverrides.clear();
        // A repeated input id overwrites the earlier pair, so the last one in the file counts.
        for (const auto& [in, out] : s.outputPairs)
            midiOutputPairOverrides[in] = out;

        // Files of an earlier form held one start and one stop binding in flat keys.
        for (auto [target, legacy] : { std::pair { Start, &s.legacyStart }, std::pair { Stop, &s.legacyStop } })
        {
            auto& list = midiControl->targetBindings[(size_t) target];
            // This depends on the current lists having been moved in above: a binding in the
            // current form wins over the flat keys. The flat keys are not written again, so the
            // next save turns an old binding into a list entry.
            if (! list.empty())
                continue;
            const auto b = legacyToBinding (*legacy);
            if (b.type != MidiBindingNone)
                list.push_back (b);
        }
        // Must follow the assignment of the modifiers and stay inside the lock, which this
        // function expects to be held already.
        rebuildMidiModifiersSnapshotLocked();
    }

    if (s.cyclicPresetId.isNotEmpty())
    {
        // The saved chart comes back with its tempo and length, without telling the session.
        const bool previous = applyingRemoteSettings.exchange (true);
        setCyclicPresetById (s.cyclicPresetId, true);
        // The earlier value is put back instead of false, in case the flag was already set when
        // loading began.
        applyingRemoteSettings.store (previous);
    }

    identityLog (" identity apply end");

    // Cleared before the save below, which would otherwise be refused.
    loadingIdentity = false;
    // Saving right after a good load stores what loading has filled in or corrected, such as a new
    // client id. After an unusable file the save is left out, so start-up does not replace that
    // file with defaults.
    if (saveAllowed)
        saveIdentity();
    else
        identityLog (" identity save skipped due to parse failure");

    // Tells whether the settings were usable: true for a missing file, false for one that could
    // not be read. It does not tell whether the save succeeded.
    return saveAllowed;
}

//==================================================================================================
// Saving

bool OstinaroProcessor::saveIdentity()
{
    // True is returned only when the file was written during this call. A refusal while loading
    // and a write left for later both give false.
    if (loadingIdentity)
        return false;
    if (! mayWriteOnThisThread())
    {
        // The write happens on the message thread's next asynchronous update with the values of that moment.
        if (! identityDirty.exchange (true))
            triggerAsyncUpdate();
        // The dirty flag now carries the request. Further calls before it is cleared find it set
        // and add no second update, and PendingSaveFlusher writes it if the update has not run by
        // then.
        return false;
    }
    return writeIdentityNow();
}

OstinaroProcessor::PendingSaveFlusher::~PendingSaveFlusher()
{
    // Both flags are taken in separate statements. Joined directly by "or", the second exchange
    // would be skipped whenever the first was true, and its flag would stay set.
    const bool click = owner.clickVolumeDirty.exchange (false);
    const bool settings = owner.identityDirty.exchange (false);
    // Writes directly instead of asking for an asynchronous update, which might no longer arrive.
    // The write reads the owner's settings, so the members it uses must still be alive when this
    // destructor runs.
    if (click || settings)
        owner.writeIdentityNow();
}

// Builds the whole document from the live members, copies the present file to the backup and then
// replaces it. The function takes identityMutex and midiBindingsMutex itself, one after the other,
// and neither is recursive: a caller that holds either of them would deadlock.
bool OstinaroProcessor::writeIdentityNow()
{
    const auto file = identityFile;
    // Before loadIdentity has chosen a file there is no place to write to, and this is not
    // reported as a failed save.
    if (file == juce::File())
        return false;
    // A folder that could not be made at the start may be possible now; one that stays missing or unwritable is
    // named on the status line until a save lands.
    const auto folder = file.getParentDirectory();
    if (folder.createDirectory().failed() || ! folder.hasWriteAccess())
    {
        UserFiles::saveFailed (file);
        return false;
    }

    const std::lock_guard<std::mutex> writerLock (saveMutex());

    juce::String id, nick, session, server;
    {
        // The texts are copied out under the lock, so the JSON work below does not keep other
        // threads from reading the identity.
        const std::lock_guard<std::mutex> lock (identityMutex);
        id = clientId;
        nick = nickname;
        session = preferredSessionId;
        server = preferredServerUrl;
    }

    auto root = std::make_unique<juce::DynamicObject>();
    auto& o = *root;
    o.setProperty ("clientId", id);
    o.setProperty ("nickname", nick);
    o.setProperty ("preferredSessionId", session);
    o.setProperty ("preferredServerUrl", server);
    o.setProperty ("clickEnabled", clickEnabled.load());
    // Floats are widened because a juce::var stores floating-point numbers as double.
    o.setProperty ("clickVolume", (double) clickVolume.load());
    o.setProperty ("cyclicPresetId", cyclic.getSelectedPresetId());
    o.setProperty ("arrangementFillQuantized", arrangement.fillQuantized.load());
    o.setProperty ("arrangementFillTriggerAtBeatFive", arrangement.fillTriggerAtBeatFive.load());

    {
        // Held for the whole MIDI part, so that the lists, devices and overrides in the file all
        // belong to the same moment.
        const std::lock_guard<std::mutex> lock (midiBindingsMutex);
        o.setProperty ("midiLastDevice", lastMidiDeviceId);
        for (const auto& k : bindingKeys)
            o.setProperty (k.key, bindingListToVar (midiControl->targetBindings[(size_t) k.target]));

        juce::Array<juce::var> modifiers;
        for (const auto& m : midiControl->modifiers)
        {
            auto mo = std::make_unique<juce::DynamicObject>();
            mo->setProperty ("sourceType", midiModifierTypeToString (m.sourceType));
            mo->setProperty ("sourceChannel", (int) m.sourceChannel);
            mo->setProperty ("sourceNumber", (int) m.sourceNumber);
            mo->setProperty ("targetType", midiModifierTypeToString (m.targetType));
            mo->setProperty ("targetChannel", (int) m.targetChannel);
            mo->setProperty ("targetNumber", (int) m.targetNumber);
            modifiers.add (juce::var (mo.release()));
        }
        o.setProperty ("midiModifiers", modifiers);

        // Writes a list for every slot, also for unused and empty ones, because the reader matches
        // the lists to strips by position.
        auto perStrip = [] (const std::array<std::vector<MidiBinding>, maxMixerStrips>& lists) {
            juce::Array<juce::var> outer;
            for (const auto& list : lists)
                outer.add (bindingListToVar (list));
            return outer;
        };
        o.setProperty ("midiStripModDepthBindings", perStrip (midiControl->stripModDepthBindings));
        o.setProperty ("midiStripMonitorLevelBindings", perStrip (midiControl->stripMonitorLevelBindings));

        juce::Array<juce::var> racks;
        for (const auto& rack : midiControl->hostedSlotBypassBindings)
        {
            juce::Array<juce::var> slots;
            for (const auto& list : rack)
                slots.add (bindingListToVar (list));
            racks.add (slots);
        }
        o.setProperty ("midiHostedSlotBypassBindings", racks);

        juce::Array<juce::var> outputs;
        for (const auto& device : enabledMidiOutputIds)
            outputs.add (device);
        o.setProperty ("midiOutputDevices", outputs);

        juce::Array<juce::var> pairs;
        // The map holds one output for each input id, so repeated entries from an older file
        // disappear with the first save.
        for (const auto& [in, out] : midiOutputPairOverrides)
        {
            auto po = std::make_unique<juce::DynamicObject>();
            po->setProperty ("inputId", in);
            po->setProperty ("outputId", out);
            pairs.add (juce::var (po.release()));
        }
        o.setProperty ("midiOutputPairOverrides", pairs);

        juce::Array<juce::var> channelOverrides;
        for (const auto& [device, channel] : midiInputChannelOverrides)
        {
            auto co = std::make_unique<juce::DynamicObject>();
            co->setProperty ("deviceId", device);
            co->setProperty ("channel", channel);
            channelOverrides.add (juce::var (co.release()));
        }
        o.setProperty ("midiInputChannelOverrides", channelOverrides);

        juce::Array<juce::var> splitDevices;
        for (const auto& device : midiSplitDeviceIds)
            splitDevices.add (device);
        o.setProperty ("midiSplitDevices", splitDevices);

        juce::Array<juce::var> curves;
        for (const auto& [device, curve] : midiSplitCurves)
        {
            auto co = std::make_unique<juce::DynamicObject>();
            co->setProperty ("deviceId", device);
            juce::Array<juce::var> xs, ys;
            // Each axis is written with all four values, in the order in which takePoints reads
            // them back.
            for (size_t i = 0; i < 4; ++i)
            {
                xs.add ((double) curve.curveX[i]);
                ys.add ((double) curve.curveY[i]);
            }
            co->setProperty ("curveX", xs);
            co->setProperty ("curveY", ys);
            curves.add (juce::var (co.release()));
        }
        o.setProperty ("midiSplitCurves", curves);

        juce::Array<juce::var> curveEnabled;
        for (const auto& [device, state] : midiSplitCurveEnabled)
        {
            auto eo = std::make_unique<juce::DynamicObject>();
            eo->setProperty ("deviceId", device);
            eo->setProperty ("enabled", state.enabled);
            curveEnabled.add (juce::var (eo.release()));
        }
        o.setProperty ("midiSplitCurveEnabled", curveEnabled);

        juce::Array<juce::var> outputChannels;
        for (const auto& [device, channels] : midiSplitOutputChannels)
        {
            auto co = std::make_unique<juce::DynamicObject>();
            co->setProperty ("deviceId", device);
            co->setProperty ("pianoChannel", (int) channels.pianoChannel);
            co->setProperty ("bassChannel", (int) channels.bassChannel);
            outputChannels.add (juce::var (co.release()));
        }
        o.setProperty ("midiSplitOutputChannels", outputChannels);
    }

    o.setProperty ("drumEnabled", song.drumEnabled.load());
    // Fetched once, so that style, groove and pattern come from the same selection even if it
    // changes during the save.
    const auto drumSelection = song.drums.getSelection();
    o.setProperty ("drumStyle", drumSelection.style);
    o.setProperty ("drumGroove", drumSelection.groove);
    o.setProperty ("drumPattern", drumSelection.pattern);
    o.setProperty ("midiSplitPoint", midiSplitPoint.load());
    o.setProperty ("midiSplitPianoTranspose", midiSplitPianoTranspose.load());
    o.setProperty ("midiSplitBassTranspose", midiSplitBassTranspose.load());
    o.setProperty ("midiSplitInputChannel", midiSplitInputChannel.load());
    o.setProperty ("midiSplitPianoChannel", midiSplitPianoChannel.load());
    o.setProperty ("midiSplitBassChannel", midiSplitBassChannel.load());
    o.setProperty ("liveMonitorEnabled", liveMonitorEnabled.load());
    o.setProperty ("studioBridgeEnabled", studioBridgeEnabled.load());
    o.setProperty ("liveMonitorChunkMs", liveMonitorChunkMs.load());
    o.setProperty ("loopSyncOffsetMs", loopSyncOffsetMs.load());
    o.setProperty ("displaySyncDelayMs", displaySyncDelayMs.load());
    o.setProperty ("outputSyncDelayMs", outputSyncDelayMs.load());
    o.setProperty ("inputGain", (double) inputGain.load());
    o.setProperty ("rawInputMonitorEnabled", rawInputMonitorEnabled.load());
    o.setProperty ("monitorEqEnabled", monitorEqEnabled.load());
    o.setProperty ("monitorEqInputChannel", monitorEqInputChannel.load());
    o.setProperty ("monitorEqRangeLowHz", monitorEqRangeLowHz.load());
    o.setProperty ("monitorEqRangeHighHz", monitorEqRangeHighHz.load());
    o.setProperty ("monitorEqMaxBoostDb", monitorEqMaxBoostDb.load());
    o.setProperty ("monitorEqMaxCutDb", monitorEqMaxCutDb.load());
    o.setProperty ("monitorEqStrength", (double) monitorEqStrength.load());

    juce::Array<juce::var> bands;
    // All bands are written in index order, since the reader assigns them by position. The gain is
    // stored under "gain", the key readBand asks for.
    for (const auto& band : monitorEqBands)
    {
        auto bo = std::make_unique<juce::DynamicObject>();
        bo->setProperty ("freq", (double) band.freq.load());
        bo->setProperty ("gain", (double) band.gainDb.load());
        bo->setProperty ("q", (double) band.q.load());
        bo->setProperty ("enabled", band.enabled.load());
        bands.add (juce::var (bo.release()));
    }
    o.setProperty ("monitorEqBands", bands);

    juce::Array<juce::var> strips;
    // Only the strips in use are written, and the length of this array is how the next load learns
    // their number. The settings of a slot beyond the count are not kept in the file.
    for (int i = 0; i < getMixerStripCount(); ++i)
    {
        const auto& strip = mixerStrips[(size_t) i];
        auto so = std::make_unique<juce::DynamicObject>();
        so->setProperty ("id", mixerStripIds[(size_t) i]);
        so->setProperty ("name", mixerStripNames[(size_t) i]);
        so->setProperty ("inputEnabled", strip.inputEnabled.load());
        so->setProperty ("inputMono", strip.inputMono.load());
        so->setProperty ("inputSelect", strip.inputSelect.load());
        so->setProperty ("sendLive", strip.sendLive.load());
        so->setProperty ("sendLoop", strip.sendLoop.load());
        so->setProperty ("monitorLevel", (double) strip.monitorLevel.load());
        so->setProperty ("liveWhilePlaying", strip.liveWhilePlaying.load());
        so->setProperty ("modEnabled", strip.modEnabled.load());
        so->setProperty ("modDepth", (double) strip.modDepth.load());
        so->setProperty ("modReleaseMs", strip.modReleaseMs.load());
        so->setProperty ("modFilterHz", strip.modFilterHz.load());
        so->setProperty ("modPhaseMs", strip.modPhaseMs.load());
        // Widened to int, which gives 0 to 65535. The reader cuts the number back to sixteen bits.
        so->setProperty ("midiChannelMask", (int) strip.midiChannelMask.load());
        strips.add (juce::var (so.release()));
    }
    o.setProperty ("mixerStrips", strips);

    juce::Array<juce::var> sections;
    // The type is stored as text and turned back by typeFromString. An arrangement without
    // sections writes an empty array, for which the next load takes the default sections.
    for (const auto& section : arrangement.getSections())
    {
        auto so = std::make_unique<juce::DynamicObject>();
        so->setProperty ("name", section.name);
        so->setProperty ("type", ArrangementEngine::typeToString (section.type));
        so->setProperty ("lengthBars", (int) section.lengthBars);
        so->setProperty ("lengthBeats", (int) section.lengthBeats);
        so->setProperty ("enabled", section.enabled);
        sections.add (juce::var (so.release()));
    }
    o.setProperty ("arrangementSections", sections);

    // The temporary var takes over the document and frees it at the end of this statement, so the
    // reference o must not be used from here on. The output spans several lines and numbers have
    // at most 15 decimal places.
    const auto text = SettingsFileIO::toCrLf (juce::JSON::toString (juce::var (root.release()), false, 15));

    // Keep the previous file as the backup; a failed copy does not stop the save.
    if (file.existsAsFile())
        SettingsFileIO::copyFileReplacing (file, getIdentityBackupFile (file));

    // The byte count leaves out the terminating zero, so the file holds just the text. Success is
    // reported only after this step.
    if (! SettingsFileIO::replaceFileContent (file, text.toRawUTF8(), text.getNumBytesAsUTF8()))
    {
        UserFiles::saveFailed (file);
        return false;
    }
    UserFiles::saved (file);
    return true;
}

//==================================================================================================
// Identity

juce::String OstinaroProcessor::createClientId()
{
    // juce::Uuid is a random version-4 UUID; its text form is 32 lower-case hexadecimal digits.
    return juce::Uuid().toString();
}

// A hash over the characters, multiplying by 31 and wrapping modulo 2^32: "ab" gives 97 * 31 + 98
// = 3105. The result is never 0, because setNickname treats a sender id of 0 as having none. An
// empty text gives 1.
uint32_t OstinaroProcessor::computeSenderId (const juce::String& clientIdText)
{
    uint32_t hash = 0;
    for (auto p = clientIdText.getCharPointer(); ! p.isEmpty();)
        hash = hash * 31u + (uint32_t) p.getAndAdvance();
    return hash == 0 ? 1u : hash;
}

juce::String OstinaroProcessor::getNickname() const
{
    // The text is copied while the lock is held, so the caller's string is unaffected by a later
    // change.
    const std::lock_guard<std::mutex> lock (identityMutex);
    return nickname;
}

juce::String OstinaroProcessor::getClientId() const
{
    const std::lock_guard<std::mutex> lock (identityMutex);
    return clientId;
}

void OstinaroProcessor::setNickname (const juce::String& newName)
{
    auto name = newName.trim();
    // getClientId takes identityMutex itself, so it has to be called before the lock below. A name
    // of blanks only falls back to the same default that loadIdentity builds.
    if (name.isEmpty())
        name = "Player-" + getClientId().substring (0, 4);

    {
        const std::lock_guard<std::mutex> lock (identityMutex);
        // An unchanged name ends here, with no write to disk and no message to the peers.
        if (nickname == name)
            return;
        nickname = name;
    }
    // Called after the lock is released, because writing the file takes the same mutex again.
    saveIdentity();

    if (const auto sender = senderId.load(); sender != 0)
    {
        std::string nick, id;
        {
            // Id and nickname are read again together, so the pair sent belongs to one moment even
            // if another thread has renamed in between. The network call itself runs without the
            // lock.
            const std::lock_guard<std::mutex> lock (identityMutex);
            nick = nickname.toStdString();
            id = clientId.toStdString();
        }
        netEngine.submitPeerUpdate (sender, nick, id);
    }
}

juce::String OstinaroProcessor::getPreferredSessionId() const
{
    const std::lock_guard<std::mutex> lock (identityMutex);
    return preferredSessionId;
}

juce::String OstinaroProcessor::getPreferredServerUrl() const
{
    const std::lock_guard<std::mutex> lock (identityMutex);
    return preferredServerUrl;
}

void OstinaroProcessor::setPreferredSessionId (const juce::String& sessionId)
{
    // Trimmed before the comparison, so added blanks do not count as a change. An empty text is
    // accepted and saved; loading ignores it and leaves the member at its initial value.
    const auto trimmed = sessionId.trim();
    {
        const std::lock_guard<std::mutex> lock (identityMutex);
        if (preferredSessionId == trimmed)
            return;
        preferredSessionId = trimmed;
    }
    // Runs outside the block above because the save locks identityMutex as well.
    saveIdentity();
}

void OstinaroProcessor::setPreferredServerUrl (const juce::String& url)
{
    const auto trimmed = url.trim();
    {
        // The comparison and the assignment share one lock, so two callers with the same new
        // address cause one save, not two.
        const std::lock_guard<std::mutex> lock (identityMutex);
        if (preferredServerUrl == trimmed)
            return;
        preferredServerUrl = trimmed;
    }
    saveIdentity();
}

//==================================================================================================
// Plain settings

int OstinaroProcessor::snapLiveMonitorChunkMs (int ms) noexcept
{
    // The first step at the smallest distance wins, so a value half-way between two steps takes the lower.
    int best = 40;
    // Distances are 64-bit because subtracting a step from a number close to the smallest int
    // would overflow. For 100 both 80 and 120 are 20 away, and the strict comparison keeps 80.
    int64_t bestDistance = std::numeric_limits<int64_t>::max();
    for (int step = 40; step <= 320; step += 40)
    {
        const int64_t distance = std::abs ((int64_t) ms - step);
        if (distance < bestDistance)
        {
            best = step;
            bestDistance = distance;
        }
    }
    return best;
}

void OstinaroProcessor::setLiveMonitorEnabled (bool shouldBeEnabled)
{
    // The exchange stores the new value and returns the old one in a single step, so the file is
    // written only on a real change. The other atomic settings below follow the same pattern.
    if (liveMonitorEnabled.exchange (shouldBeEnabled) != shouldBeEnabled)
        saveIdentity();
}

void OstinaroProcessor::setStudioBridgeEnabled (bool shouldBeEnabled)
{
    if (studioBridgeEnabled.exchange (shouldBeEnabled) == shouldBeEnabled)
        return;
    // The publisher may be absent. The wish is then still stored and saved, and
    // getStudioBridgeStatusText reports the bridge as unavailable.
    if (bridgePublisher != nullptr)
        bridgePublisher->setEnabled (shouldBeEnabled);
    saveIdentity();
}

void OstinaroProcessor::setLiveMonitorChunkMs (int ms)
{
    // The comparison uses the snapped value, so asking for 150 while 160 is active saves nothing.
    const int snapped = snapLiveMonitorChunkMs (ms);
    if (liveMonitorChunkMs.exchange (snapped) != snapped)
        saveIdentity();
}

void OstinaroProcessor::setLoopSyncOffsetMs (int ms)
{
    // The same range as in readSettingsObject. If the two differed, a value accepted here could
    // change at the next start.
    const int v = juce::jlimit (0, 1000, ms);
    if (loopSyncOffsetMs.exchange (v) != v)
        saveIdentity();
}

void OstinaroProcessor::setDisplaySyncDelayMs (int ms)
{
    // Unlike the two other sync settings, this one may be negative. The reader accepts the same
    // -2000 to 2000.
    const int v = juce::jlimit (-2000, 2000, ms);
    if (displaySyncDelayMs.exchange (v) != v)
        saveIdentity();
}

void OstinaroProcessor::setOutputSyncDelayMs (int ms)
{
    const int v = juce::jlimit (0, 2000, ms);
    if (outputSyncDelayMs.exchange (v) != v)
        saveIdentity();
}

void OstinaroProcessor::setInputGain (float gain)
{
    // A value that is not a number would poison the mixer and the file: it changes nothing.
    if (! std::isfinite (gain))
        return;
    // Finite values are clamped, so 6 becomes 4, whereas infinity has already been turned away
    // above and leaves the gain as it was.
    const float v = juce::jlimit (0.0f, 4.0f, gain);
    if (inputGain.exchange (v) != v)
        saveIdentity();
}

void OstinaroProcessor::setRawInputMonitorEnabled (bool shouldBeEnabled)
{
    if (rawInputMonitorEnabled.exchange (shouldBeEnabled) != shouldBeEnabled)
        saveIdentity();
}

juce::String OstinaroProcessor::getStudioBridgeStatusText() const
{
    // The pointer is tested before use, so this can be called when there is no publisher.
    if (bridgePublisher == nullptr)
        return "Bridge: unavailable";
    return juce::String (bridgePublisher->getStatusText());
}
