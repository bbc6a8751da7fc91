/*
 * Builds the plug-in's main window and keeps it in step with the processor. A user action on a
 * control calls a processor setter directly, while a 30 Hz timer polls the processor and writes
 * what it finds back into the controls without notification, so polled values do not run the
 * setters again. The timer also drives the first connection, the failover clock, the status texts
 * and the repainting of the digits, beat lights and waveform. A right-click or ctrl-click on a
 * learnable control is caught by the editor as mouse listener and opens a MIDI learn menu instead
 * of running the control's action. The constructor creates the session list, then the endpoints,
 * then the controls, and starts the timer last; the destructor stops the timer before it takes
 * anything apart.
 */
#include "editor/OstinaroEditor.h"
#include "editor/DrumWindow.h"
#include "editor/FittedText.h"
#include "song/CyclicModeUI.h"

#include "editor/MainWindowPainting.h"
#include "editor/MasterWindow.h"
#include "editor/MixerWindow.h"
#include "editor/NumberBox.h"
#include "editor/SessionWindow.h"
#include "editor/TimingDebugWindow.h"
#include "engine/OstinaroProcessor.h"
#include "engine/StandaloneHost.h"
#include "rack/PluginRackComponent.h"

#include <QuillmereEditorImages.h>

#include <cmath>
#include <cstdlib>
#include <tuple>

#ifndef QUILLMERE_BUILD_NUMBER
 // A build that does not define the number still compiles and shows 0 at the end of the build
 // line.
 #define QUILLMERE_BUILD_NUMBER "0"
#endif

namespace
{
using Target = OstinaroProcessor::MidiLearnTarget;

// The function-local static is handed out by reference so that the test setter can replace it. It
// is shared by the editors of one process and starts empty, which means the embedded images are
// used.
std::function<juce::MemoryBlock (const juce::String&)>& transportImageProvider()
{
    // Built on first use, so it does not depend on the order in which globals of other source
    // files are initialised.
    static std::function<juce::MemoryBlock (const juce::String&)> provider;
    return provider;
}

// Gives the raw bytes of an image file. A provider that is set replaces the embedded resources
// completely: if it returns an empty block, there is no second look at the resources.
juce::MemoryBlock transportImageData (const juce::String& fileName)
{
    if (auto& provider = transportImageProvider())
        return provider (fileName);
    int size = 0;
    // The embedded resources are looked up by identifier, in which the dot is an underscore:
    // "play_on.png" is asked for as "play_on_png".
    const auto resourceName = fileName.replaceCharacter ('.', '_');
    if (const char* data = QuillmereEditorImages::getNamedResource (resourceName.toRawUTF8(), size))
        return juce::MemoryBlock (data, (size_t) size);
    // An unknown name ends as an empty block, which decodeImage turns into an invalid image rather
    // than an error.
    return {};
}

// Missing data and data that no image format can read both come back as an invalid image, so
// loadTransportImages needs just one test, isValid().
juce::Image decodeImage (const juce::String& fileName)
{
    const auto data = transportImageData (fileName);
    if (data.isEmpty())
        return {};
    return juce::ImageFileFormat::loadFrom (data.getData(), data.getSize());
}

// One strip's plug-in rack; follows its component's size. Closing only hides it.
class PluginRackWindow final : public juce::DialogWindow
{
public:
    // The window takes ownership of the rack and first sizes itself to it. The editor's entry in
    // rackComponents is a plain reference to the same rack, so it has to be cleared when the
    // window goes.
    PluginRackWindow (const juce::String& title, juce::Colour background, juce::Component* rack)
        : juce::DialogWindow (title, background, true, true)
    {
        setUsingNativeTitleBar (true);
        setResizable (true, true);
        setContentOwned (rack, true);
    }

    void closeButtonPressed() override { setVisible (false); }
    // Hides the window as the close button does; returning true marks the key as used, so it is
    // not passed on.
    bool escapeKeyPressed() override
    {
        setVisible (false);
        return true;
    }
};

// A right-click or a ctrl-click opens the learn menu on every platform (JUCE's own popup test
// counts the ctrl key only on the Mac).
bool isLearnClick (const juce::ModifierKeys& mods)
{
    // The slider class and the editor's mouse listener both use this test. They have to agree, or
    // one click could move a slider and open the menu as well.
    return mods.isPopupMenu() || mods.isRightButtonDown() || mods.isCtrlDown();
}

// Fills with spaces on the right: "Ann" at width 12 gets nine of them. Text that is already as
// wide or wider comes back whole, not cut.
juce::String padRight (const juce::String& s, int width)
{
    return s.length() >= width ? s : s + juce::String::repeatedString (" ", width - s.length());
}

// The counterpart for numbers, so that their last digits line up: "42" at width 4 becomes two
// spaces and "42".
juce::String padLeft (const juce::String& s, int width)
{
    return s.length() >= width ? s : juce::String::repeatedString (" ", width - s.length()) + s;
}
} // namespace

// Writes each picked LED value to the bindings of a learn target.
juce::CallOutBox& showLedColorPicker (OstinaroProcessor& processor, juce::Component* anchor, OstinaroProcessor::MidiLearnTarget target, bool off,
                                      LedColorPicker::Profile profile, int currentValue, int strip, int slot,
                                      juce::Component::SafePointer<juce::Component> owner)
{
    // The callback may run long after this function has returned, so the plain values are captured
    // by copy and the window through a pointer that turns null when the window is deleted.
    return LedColorPicker::show (
        anchor,
        [&processor, target, off, strip, slot, owner] (int value) {
            // The processor outlives the editor; the owner check keeps a picker that outlived the window quiet.
            if (owner == nullptr)
                return;
            // The two colours of a binding, for the on and the off state, have separate setters;
            // the flag is fixed when the picker opens, so one picker writes to one of them.
            if (off)
                processor.setMidiBindingLedColorOff (target, strip, slot, value);
            else
                processor.setMidiBindingLedColor (target, strip, slot, value);
        },
        profile, currentValue);
}

//==================================================================================================
void MidiLearnSlider::mouseDown (const juce::MouseEvent& e)
{
    // The base class would start a drag and could move the value. Skipping it does not hide the
    // click from the editor, because JUCE tells the registered mouse listeners separately.
    if (isLearnClick (e.mods))
        return;
    juce::Slider::mouseDown (e);
}

void MidiLearnSlider::mouseDrag (const juce::MouseEvent& e)
{
    // Tested again with the modifiers of the drag event itself, since the base class must not get
    // a drag whose press it was never told about.
    if (isLearnClick (e.mods))
        return;
    juce::Slider::mouseDrag (e);
}

//==================================================================================================
float OstinaroEditor::clickGainFromDb (double db)
{
    // The bottom of the range means real silence, a gain of exactly 0, and not the small gain its
    // decibel value would give. Above it the usual formula applies: -20 dB gives 0.1, and the cap
    // keeps rounding at the top from passing a gain of 2.
    if (db <= clickVolumeMinDb)
        return 0.0f;
    return (float) juce::jmin (2.0, std::pow (10.0, db / 20.0));
}

double OstinaroEditor::clickDbFromGain (float gain)
{
    // Written as a negated comparison so that NaN takes this branch together with zero and
    // negative gains; none of them has a usable logarithm.
    if (! (gain > 0.0f))
        return clickVolumeMinDb;
    // Very small gains are lifted to the bottom of the slider: 0.0001 would be -80 dB.
    return juce::jmax (clickVolumeMinDb, 20.0 * std::log10 ((double) gain));
}

juce::String OstinaroEditor::clickVolumeText (double db)
{
    // With one decimal, values from here down would read "-60.0 dB". They are shown as silence
    // instead, matching clickGainFromDb, which turns the bottom of the range into a gain of 0.
    if (db <= -59.95)
        return "-inf dB";
    return juce::String (db, 1) + " dB";
}

const std::array<int, 8>& OstinaroEditor::latencyOptions()
{
    // Milliseconds in ascending order. nearestLatencyOption relies on the order for ties and
    // nextLatencyOption for its steps. The values also serve as item ids in the latency box, where
    // JUCE reserves 0 for "nothing selected", so an option must not be 0.
    static const std::array<int, 8> options { 40, 80, 120, 160, 200, 240, 280, 320 };
    return options;
}

int OstinaroEditor::nearestLatencyOption (int ms)
{
    int best = latencyOptions().front();
    // A negative distance means that no option has been compared yet, so the first one is taken
    // whatever its distance.
    int64_t bestDistance = -1;
    for (const int option : latencyOptions())
    {
        // Computed in 64 bits, because the difference between an option and an extreme stored
        // value may not fit an int. For 100 ms both 80 and 120 are 20 away, and 80 is kept.
        const int64_t distance = std::llabs ((int64_t) option - (int64_t) ms);
        if (bestDistance < 0 || distance < bestDistance) // ascending order: a tie keeps the smaller
        {
            best = option;
            bestDistance = distance;
        }
    }
    return best;
}

// Snaps to the nearest option first, so a value between two options still finds its place: 100
// counts as 80 and leads to 120.
int OstinaroEditor::nextLatencyOption (int ms)
{
    const auto& options = latencyOptions();
    const int current = nearestLatencyOption (ms);
    // The loop stops before the last option, which has no successor. At 320 nothing matches and
    // the function wraps round to 40.
    for (size_t i = 0; i + 1 < options.size(); ++i)
        if (options[i] == current)
            return options[i + 1];
    return options.front();
}

// Makes a player's name fit to be shown in one line. The playback line, the chunk table and the
// sender rows each replace an empty result with a text of their own, since a name made of control
// characters alone ends up empty.
juce::String OstinaroEditor::displayNickname (const juce::String& name)
{
    juce::String out;
    // Characters are just left out, so the result cannot need more bytes than the name has.
    out.preallocateBytes (name.getNumBytesAsUTF8());
    for (auto p = name.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        // C0 and C1 controls and the Unicode line and paragraph separators would break a row or the table.
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029)
            continue;
        out += juce::String::charToString (c);
    }
    return out;
}

// Puts the compiler's build date, build time and the build number in one line, with the date
// turned into year-month-day.
juce::String OstinaroEditor::buildText()
{
    // __DATE__ is "Mmm dd yyyy", __TIME__ "hh:mm:ss".
    const juce::String date (__DATE__);
    // A month's number is its position in this list plus one: "Mar" is at index 2 and becomes
    // "03".
    const juce::StringArray months { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };
    const auto parts = juce::StringArray::fromTokens (date, " ", {});
    // The compiler's own date text stands unless it splits into exactly three parts.
    juce::String ymd = date;
    if (parts.size() == 3)
        ymd = parts[2] + "-" + juce::String (months.indexOf (parts[0]) + 1).paddedLeft ('0', 2) + "-"
              + juce::String (parts[1].getIntValue()).paddedLeft ('0', 2);
    return "Build " + ymd + " " + juce::String (__TIME__) + " " + juce::String (QUILLMERE_BUILD_NUMBER);
}

// The constructor decodes the images, so a provider has to be set before the editor is created to
// have an effect there. An empty function brings the embedded images back.
void OstinaroEditor::setTransportImageDataForTesting (std::function<juce::MemoryBlock (const juce::String&)> provider)
{
    transportImageProvider() = std::move (provider);
}

//==================================================================================================
OstinaroEditor::OstinaroEditor (OstinaroProcessor& p)
    : juce::AudioProcessorEditor (p), processorRef (p), shownBeatsPerBar (p.getBeatsPerBar())
{
    // 1. Look, size and images.
    setOpaque (true);
    // The look-and-feel is a member of the editor, so the destructor has to detach it again before
    // the members are destroyed.
    setLookAndFeel (&lookAndFeel);
    applyTheme();
    // Setting the size runs resized() at once, before the images are loaded and the controls set
    // up. The call near the end of the constructor lays the window out again with the real button
    // widths.
    setSize (360, 780);
    setWantsKeyboardFocus (true);
    loadTransportImages();

    // 2. The transport buttons.
    for (auto* b : { &playButton, &stopButton })
    {
        // A click must not flip these buttons by itself: which one is lit follows the transport
        // state, set by updateTransportButtons.
        b->setClickingTogglesState (false);
        addAndMakeVisible (*b);
    }
    playButton.setComponentID ("playButton");
    stopButton.setComponentID ("stopButton");
    // Registers the button for the learn menu; its handler below still has to check the swallow
    // flag, because JUCE buttons also click on the right mouse button.
    addLearnable (playButton, OstinaroProcessor::Start);
    addLearnable (stopButton, OstinaroProcessor::Stop);
    playButton.onClick = [this] {
        // Reads and clears the flag in one step. A learn click sets it on the press, so the click
        // that follows on release is dropped once and the next ordinary click works.
        if (std::exchange (swallowPlay, false))
            return;
        processorRef.sendStartControl();
    };
    stopButton.onClick = [this] {
        if (std::exchange (swallowStop, false))
            return;
        processorRef.sendStopControl();
    };

    // 3. The endpoint and session; the first tick connects.
    millisecondClock = [] { return juce::Time::getMillisecondCounter(); };
    // Results are handed over while a session window exists; before the first opening there is no
    // content and the list is dropped. openSessionWindow asks for a fresh one.
    sessionList = std::make_unique<quillmere::sessions::SessionListClient> ([this] (std::vector<quillmere::sessions::RoomInfo> rooms) {
        if (auto* content = getSessionContent())
            content->setSessions (rooms);
    });
    {
        // The failover logic reaches the processor, the clock and the log through these functions.
        // They capture the editor, so the failover object must not call them once the editor is
        // gone.
        quillmere::endpoints::FailoverServices services;
        // Reads the clock member on each call instead of copying it, so a clock put in its place
        // later takes effect here.
        services.now = [this] { return millisecondClock(); };
        services.isConnected = [this] { return processorRef.isConnectedToServer(); };
        services.isConnecting = [this] { return processorRef.isConnectingToServer(); };
        services.connect = [this] (const juce::String& url, const juce::String& room) {
            processorRef.connectToServer (url.toStdString(), room.toStdString());
        };
        services.switchSession = [this] (const juce::String& url, const juce::String& room) {
            processorRef.switchSession (url.toStdString(), room.toStdString());
        };
        services.saveServerUrl = [this] (const juce::String& url) { processorRef.setPreferredServerUrl (url); };
        services.log = [] (const juce::String& line) { juce::Logger::writeToLog (line); };
        // The endpoint getters, paint-time texts and the timer use this object without a null
        // check, so it has to exist before the timer starts.
        endpoints = std::make_unique<quillmere::endpoints::EndpointFailover> (quillmere::endpoints::EndpointSettings::fromEnvironment(),
                                                                              std::move (services));
        // Uses the session list without a check, which is why the list is created first. It is
        // hooked up before choose() so that a server change made there can already reach the list.
        endpoints->onServerUrlChanged = [this] { sessionList->setBaseUrl (getRestBaseUrl()); };
        // An unset variable gives a null pointer, which must not be turned into a string; it is
        // replaced by an empty one in the call below.
        const char* runServer = std::getenv ("QUILLMERE_SERVER");
        endpoints->choose (processorRef.getPreferredServerUrl(), processorRef.getPreferredSessionId(),
                           runServer != nullptr ? juce::String::fromUTF8 (runServer) : juce::String());
    }

    // 4-7. The other controls.
    setUpControls();

    // 8. Settings counter, drum boxes, layout, then the refresh timer last.
    lastSettingsUpdateCounter = processorRef.getSettingsUpdateCounter();
    refreshDrumUi();
    // Needed again although setSize has already laid the window out: the transport images are
    // known now and may change the button widths.
    resized();
    // The rate also sets how long the "Synced settings" notice stays, because timerCallback counts
    // that time in ticks.
    startTimerHz (30);
}

OstinaroEditor::~OstinaroEditor()
{
    // The timer first: no tick may run into a half-destroyed window.
    stopTimer();
    // Then the session-list workers: stopped and joined (within their bound); no result reaches the window now.
    sessionList.reset();

    // Menus and colour call-outs that are still open: they act on nothing once the window is gone.
    juce::PopupMenu::dismissAllActiveMenus();
    // A call-out box belongs to the modal manager, which deletes it once its modal state ends.
    for (auto& box : openCallOuts)
    {
        // The entries are pointers that turn null when a box is deleted, so boxes the user has
        // already closed are skipped.
        if (box == nullptr)
            continue;
        // Ending the modal state lets JUCE delete the box later, from the message loop. Until then
        // it is hidden and taken out of its parent so that it cannot be seen or clicked.
        box->setVisible (false);
        box->exitModalState (0);
        if (auto* parent = box->getParentComponent())
            parent->removeChildComponent (box.getComponent());
    }
    openCallOuts.clear();

    // JUCE requires that a look-and-feel is no longer in use when it is destroyed, and lookAndFeel
    // is a member that goes with the editor.
    setLookAndFeel (nullptr);

    // The windows hold no controls of the editor, apart from the Drums window, which only shows them.
    cyclicWindow.reset();
    timingWindow.reset();
    sessionWindow.reset();
    // This window shows the editor's own drum controls, so it has to go while those members still
    // exist.
    drumsWindow.reset();
    masterWindow.reset();
    mixerWindow.reset();
    optionsWindow.reset();
    // Counts from the last strip down to 0, as the decrement is part of the test. The window owns
    // its rack, so the pointer in rackComponents is cleared right after the window is gone.
    for (int i = OstinaroProcessor::maxMixerStrips; --i >= 0;)
    {
        rackWindows[(size_t) i].reset();
        rackComponents[(size_t) i] = nullptr;
    }
}

// The colours go into the shared look-and-feel, from which child controls take them as long as
// they have no colour of their own. A setColour on a single control, as for the bar digits or the
// build line, wins over these.
void OstinaroEditor::applyTheme()
{
    lookAndFeel.setColour (juce::Slider::trackColourId, trackColour);
    lookAndFeel.setColour (juce::Slider::thumbColourId, thumbColour);
    lookAndFeel.setColour (juce::Slider::textBoxBackgroundColourId, panelColour);
    lookAndFeel.setColour (juce::Slider::textBoxTextColourId, textBoxTextColour);
    lookAndFeel.setColour (juce::Slider::textBoxOutlineColourId, outlineColour);
    lookAndFeel.setColour (juce::ToggleButton::tickColourId, tickColour);
    lookAndFeel.setColour (juce::ToggleButton::textColourId, toggleTextColour);
    lookAndFeel.setColour (juce::Label::textColourId, textColour);
    lookAndFeel.setColour (juce::Label::textWhenEditingColourId, textColour);
    lookAndFeel.setColour (juce::Label::backgroundColourId, juce::Colours::transparentBlack);
    lookAndFeel.setColour (juce::TextEditor::backgroundColourId, panelColour);
    lookAndFeel.setColour (juce::TextEditor::textColourId, textColour);
    lookAndFeel.setColour (juce::TextEditor::outlineColourId, outlineColour);
}

// Has to run before the last layout, because resized() takes the button widths from the images
// loaded here.
void OstinaroEditor::loadTransportImages()
{
    playOnImage = decodeImage ("play_on.png");
    playOffImage = decodeImage ("play_off.png");
    stopOnImage = decodeImage ("stop_on.png");
    stopOffImage = decodeImage ("stop_off.png");

    if (! (playOnImage.isValid() && playOffImage.isValid() && stopOnImage.isValid() && stopOffImage.isValid()))
    {
        // All or none: with a broken image both buttons stay plain and the layout gives each 64 pixels.
        playOnImage = playOffImage = stopOnImage = stopOffImage = {};
        return;
    }

    // JUCE shows the "down" image while an image button is pressed and also while its toggle state
    // is on. The lit picture therefore goes into the down slot, and updateTransportButtons lights
    // it through the toggle state. The final 0 makes the whole button area clickable, transparent
    // pixels included.
    playButton.setImages (false, true, true, playOffImage, 1.0f, {}, playOffImage, 1.0f, {}, playOnImage, 1.0f, {}, 0.0f);
    stopButton.setImages (false, true, true, stopOffImage, 1.0f, {}, stopOffImage, 1.0f, {}, stopOnImage, 1.0f, {}, 0.0f);
}

// The target travels with the control as a property, so the shared mouse handlers can find it from
// the event alone. The false means that events of nested children, such as a slider's text box,
// are not delivered here.
void OstinaroEditor::addLearnable (juce::Component& c, OstinaroProcessor::MidiLearnTarget target)
{
    c.getProperties().set ("learnTarget", (int) target);
    c.addMouseListener (this, false);
}

bool OstinaroEditor::isLearnable (const juce::Component* c) const
{
    // The editor receives its own mouse events through the same handlers, so it is ruled out
    // explicitly along with controls that carry no target.
    return c != nullptr && c != this && c->getProperties().contains ("learnTarget");
}

OstinaroProcessor::MidiLearnTarget OstinaroEditor::learnTargetOf (const juce::Component* c) const
{
    // Callers get None for a control that was never registered, and openLearnMenu then shows
    // nothing.
    if (! isLearnable (c))
        return OstinaroProcessor::None;
    return (OstinaroProcessor::MidiLearnTarget) (int) c->getProperties()["learnTarget"];
}

// Finds the flag that keeps a learn click from also running the control's action: mouseDown sets
// it and the control's handler clears it. A new learnable button needs an entry here and a check
// in its onClick. The transport setting sliders have no entry, because MidiLearnSlider ignores
// learn clicks itself.
bool* OstinaroEditor::swallowFlagOf (const juce::Component* c)
{
    if (c == &playButton) return &swallowPlay;
    if (c == &stopButton) return &swallowStop;
    if (c == &clickToggle) return &swallowClickToggle;
    if (c == &demoButton) return &swallowDemo;
    if (c == &clickVolumeSlider) return &swallowClickVolume;
    if (c == &remoteDuringRecordToggle) return &swallowRemoteDuringRecord;
    if (c == &drumEnableToggle) return &swallowDrumEnable;
    if (c == &tapButton) return &swallowTap;
    if (c == &drumStylePrevButton) return &swallowDrumStylePrev;
    if (c == &drumStyleNextButton) return &swallowDrumStyleNext;
    if (c == &drumGroovePrevButton) return &swallowDrumGroovePrev;
    if (c == &drumGrooveNextButton) return &swallowDrumGrooveNext;
    if (c == &drumPatternPrevButton) return &swallowDrumPatternPrev;
    if (c == &drumPatternNextButton) return &swallowDrumPatternNext;
    // No flag for this control; mouseDown then just opens the way for the menu.
    return nullptr;
}

// Wires each control to the processor. Starting values are written without notification, so that
// building the window does not call the setters with values the processor already has.
void OstinaroEditor::setUpControls()
{
    // The ids are the member names, and findControl looks controls up by them. A control left out
    // of the list below cannot be found that way.
    const auto setIds = [] (std::initializer_list<std::pair<juce::Component*, const char*>> list) {
        for (const auto& [c, id] : list)
            c->setComponentID (id);
    };
    setIds ({ { &clickToggle, "clickToggle" }, { &optionsButton, "optionsButton" }, { &mixerButton, "mixerButton" },
              { &masterButton, "masterButton" }, { &demoButton, "demoButton" }, { &drumsButton, "drumsButton" },
              { &sessionButton, "sessionButton" }, { &debugButton, "debugButton" }, { &cyclicButton, "cyclicButton" },
              { &backButton, "backButton" }, { &clickVolumeLabel, "clickVolumeLabel" }, { &clickVolumeSlider, "clickVolumeSlider" },
              { &remoteDuringRecordToggle, "remoteDuringRecordToggle" }, { &drumLabel, "drumLabel" },
              { &drumEnableToggle, "drumEnableToggle" }, { &tapButton, "tapButton" }, { &drumStyleLabel, "drumStyleLabel" },
              { &drumStyleBox, "drumStyleBox" }, { &drumStylePrevButton, "drumStylePrevButton" },
              { &drumStyleNextButton, "drumStyleNextButton" }, { &drumGrooveLabel, "drumGrooveLabel" },
              { &drumGrooveBox, "drumGrooveBox" }, { &drumGroovePrevButton, "drumGroovePrevButton" },
              { &drumGrooveNextButton, "drumGrooveNextButton" }, { &drumPatternLabel, "drumPatternLabel" },
              { &drumPatternBox, "drumPatternBox" }, { &drumPatternPrevButton, "drumPatternPrevButton" },
              { &drumPatternNextButton, "drumPatternNextButton" }, { &liveMonitorToggle, "liveMonitorToggle" },
              { &latencyLabel, "latencyLabel" }, { &latencyBox, "latencyBox" }, { &latencyCycleButton, "latencyCycleButton" },
              { &beatsPerBarLabel, "beatsPerBarLabel" }, { &beatsPerBarSlider, "beatsPerBarSlider" },
              { &recordBarsLabel, "recordBarsLabel" }, { &recordBarsSlider, "recordBarsSlider" },
              { &playLoopsLabel, "playLoopsLabel" }, { &playLoopsSlider, "playLoopsSlider" }, { &bpmLabel, "bpmLabel" },
              { &bpmSlider, "bpmSlider" }, { &countInLabel, "countInLabel" }, { &countInSlider, "countInSlider" },
              { &syncedSettingsLabel, "syncedSettingsLabel" }, { &beatDigitsLabel, "beatDigitsLabel" },
              { &barDigitsLabel, "barDigitsLabel" }, { &digitDotLabel, "digitDotLabel" }, { &nicknameLabel, "nicknameLabel" },
              { &nicknameEditor, "nicknameEditor" }, { &statusLabel, "statusLabel" }, { &buildLabel, "buildLabel" },
              { &audioHealthLabel, "audioHealthLabel" }, { &stuckNotesLabel, "stuckNotesLabel" }, { &modeLabel, "modeLabel" },
              { &playbackLabel, "playbackLabel" }, { &chunkTableLabel, "chunkTableLabel" },
              { &remoteVolumesLabel, "remoteVolumesLabel" } });

    // The common base of the sliders: an editable text box at the right, a stepped range and the
    // finite-number check. A slider that needs a different range or text reader sets it
    // afterwards, as the click volume does.
    const auto styleSlider = [] (juce::Slider& s, double lo, double hi, double step) {
        s.setSliderStyle (juce::Slider::LinearHorizontal);
        s.setTextBoxStyle (juce::Slider::TextBoxRight, false, 50, 20);
        s.setRange (lo, hi, step);
        numberbox::acceptOnlyFiniteNumbers (s);
    };

    // Click on/off.
    clickToggle.setToggleState (processorRef.clickEnabled, juce::dontSendNotification);
    // When onClick runs, the button has already flipped, so its state is the new one. If the click
    // is swallowed, nothing is sent and mouseUp puts the display back.
    clickToggle.onClick = [this] {
        if (std::exchange (swallowClickToggle, false))
            return;
        processorRef.setClickEnabled (clickToggle.getToggleState());
    };
    addAndMakeVisible (clickToggle);
    addLearnable (clickToggle, OstinaroProcessor::ClickToggle);

    // Window buttons.
    optionsButton.onClick = [this] { showStandaloneOptions(); };
    mixerButton.onClick = [this] { openMixerWindow(); };
    masterButton.onClick = [this] { openMasterWindow(); };
    // The one window-row button with a learn target, and so the one here that needs the swallow
    // check.
    demoButton.onClick = [this] {
        if (std::exchange (swallowDemo, false))
            return;
        processorRef.triggerDemoAnimation();
    };
    drumsButton.onClick = [this] { openDrumsWindow(); };
    sessionButton.onClick = [this] { openSessionWindow(); };
    debugButton.onClick = [this] { openTimingWindow(); };
    cyclicButton.onClick = [this] { openCyclicWindow(); };
    backButton.onClick = [this] { closeTopDialogWindow(); };
    // Puts the whole group in the window, whether or not resized() gives a button any room.
    for (auto* b : { &optionsButton, &mixerButton, &masterButton, &demoButton, &drumsButton, &sessionButton, &debugButton,
                     &cyclicButton, &backButton })
        addAndMakeVisible (*b);
    addLearnable (demoButton, OstinaroProcessor::Demo);

    // Click volume, in decibels.
    addAndMakeVisible (clickVolumeLabel);
    // Gives the style and a plain range first; the block below replaces that range with one that
    // can reach the exact top.
    styleSlider (clickVolumeSlider, clickVolumeMinDb, clickVolumeMaxDb, 0.1);
    {
        // Steps of 0.1 dB from -60 never land on the top (20 log10 2): snap the last half step to it, so
        // that the full gain of 2 can be reached.
        juce::NormalisableRange<double> range (
            clickVolumeMinDb, clickVolumeMaxDb,
            [] (double start, double end, double proportion) { return start + (end - start) * proportion; },
            [] (double start, double end, double value) { return (value - start) / (end - start); },
            [] (double start, double end, double v) {
                // The top is about 6.02 dB, so a value of 5.98 goes to the exact end. Clicks on
                // the 0.1 grid alone would stop at 6.0, a gain just under 2.
                if (v >= end - 0.05)
                    return end;
                // Rounds to the nearest step counted from the bottom: -12.34 lies 476.6 steps
                // above -60, becomes step 477 and so -12.3. The clamp below takes care of rounding
                // errors at the ends.
                v = start + 0.1 * std::floor ((v - start) / 0.1 + 0.5);
                return juce::jlimit (start, end, v);
            });
        // The function above does the snapping; the interval tells the slider the step size for
        // what it works out itself, such as the number of decimals.
        range.interval = 0.1;
        clickVolumeSlider.setNormalisableRange (range);
    }
    // Replaces the slider's own number format, so the box shows the unit and the word for silence.
    clickVolumeSlider.textFromValueFunction = [] (double v) { return clickVolumeText (v); };
    // "-inf dB" is what the box itself shows for silence: typed back, it means the bottom of the range.
    numberbox::acceptOnlyFiniteNumbers (clickVolumeSlider, [] (const juce::String& text) -> std::optional<double> {
        // The general number reader would refuse this text, since no digit follows the minus sign,
        // and the slider would stay where it was. Other texts return nothing here and go on to
        // that reader: "-6 dB" is read as -6.
        if (text.trim().startsWithIgnoreCase ("-inf"))
            return clickVolumeMinDb;
        return std::nullopt;
    });
    clickVolumeSlider.setValue (clickDbFromGain (processorRef.getClickVolume()), juce::dontSendNotification);
    // A learn click can move the slider before the menu opens. In that case the slider goes back
    // to the processor's gain and nothing is sent; otherwise the decibels are converted to a gain
    // and passed on.
    clickVolumeSlider.onValueChange = [this] {
        if (swallowClickVolume)
        {
            // Cleared before the value is put back, so the flag covers a single change.
            swallowClickVolume = false;
            clickVolumeSlider.setValue (clickDbFromGain (processorRef.getClickVolume()), juce::dontSendNotification);
            return;
        }
        processorRef.setClickVolume (clickGainFromDb (clickVolumeSlider.getValue()));
    };
    addAndMakeVisible (clickVolumeSlider);
    addLearnable (clickVolumeSlider, OstinaroProcessor::ClickVolume);

    remoteDuringRecordToggle.setToggleState (processorRef.getRepeatRemoteDuringRecord(), juce::dontSendNotification);
    remoteDuringRecordToggle.onClick = [this] {
        if (std::exchange (swallowRemoteDuringRecord, false))
            return;
        processorRef.setRepeatRemoteDuringRecord (remoteDuringRecordToggle.getToggleState());
    };
    addAndMakeVisible (remoteDuringRecordToggle);
    addLearnable (remoteDuringRecordToggle, OstinaroProcessor::RemoteDuringRecord);

    // The drum controls are shown by the Drums window, not here.
    drumEnableToggle.setToggleState (processorRef.isDrumEnabled(), juce::dontSendNotification);
    // Works like the click toggle, although this control is laid out by the Drums window and is
    // not made a child of the editor here.
    drumEnableToggle.onClick = [this] {
        if (std::exchange (swallowDrumEnable, false))
            return;
        processorRef.setDrumEnabled (drumEnableToggle.getToggleState());
    };
    addLearnable (drumEnableToggle, OstinaroProcessor::DrumEnable);
    // A swallowed click must not count as a tap, as it would spoil the tempo being tapped.
    tapButton.onClick = [this] {
        if (std::exchange (swallowTap, false))
            return;
        processorRef.tapTempo();
    };
    addLearnable (tapButton, OstinaroProcessor::TapTempo);
    // The processor is told first, because refreshDrumGrooves reads the groove index back from it
    // after the style has changed.
    drumStyleBox.onChange = [this] {
        processorRef.setDrumStyleIndex (drumStyleBox.getSelectedItemIndex());
        refreshDrumGrooves();
    };
    // The same one level down: a new groove brings its own list of patterns.
    drumGrooveBox.onChange = [this] {
        processorRef.setDrumGrooveIndex (drumGrooveBox.getSelectedItemIndex());
        refreshDrumPatterns();
    };
    drumPatternBox.onChange = [this] { processorRef.setDrumPatternIndex (drumPatternBox.getSelectedItemIndex()); };
    // Builds the previous and next buttons alike. The flag is captured by reference, so it has to
    // be a member that lives as long as the button; the action is copied into the handler.
    const auto stepButton = [this] (juce::TextButton& b, bool& swallow, Target target, std::function<void()> action) {
        b.onClick = [&swallow, action] {
            if (std::exchange (swallow, false))
                return;
            action();
        };
        addLearnable (b, target);
    };
    // The style box itself is not touched here. On the next tick timerCallback sees that the
    // processor's style index differs from the box and reloads all three lists.
    stepButton (drumStylePrevButton, swallowDrumStylePrev, OstinaroProcessor::DrumStylePrev, [this] {
        processorRef.stepDrumStyle (-1);
        refreshDrumGrooves();
    });
    stepButton (drumStyleNextButton, swallowDrumStyleNext, OstinaroProcessor::DrumStyleNext, [this] {
        processorRef.stepDrumStyle (1);
        refreshDrumGrooves();
    });
    stepButton (drumGroovePrevButton, swallowDrumGroovePrev, OstinaroProcessor::DrumGroovePrev, [this] {
        processorRef.stepDrumGroove (-1);
        refreshDrumPatterns();
    });
    stepButton (drumGrooveNextButton, swallowDrumGrooveNext, OstinaroProcessor::DrumGrooveNext, [this] {
        processorRef.stepDrumGroove (1);
        refreshDrumPatterns();
    });
    // No refresh is needed after a pattern step, as nothing hangs below it: timerCallback finds
    // the changed index and selects it in the box.
    stepButton (drumPatternPrevButton, swallowDrumPatternPrev, OstinaroProcessor::DrumPatternPrev,
                [this] { processorRef.stepDrumPattern (-1); });
    stepButton (drumPatternNextButton, swallowDrumPatternNext, OstinaroProcessor::DrumPatternNext,
                [this] { processorRef.stepDrumPattern (1); });
    // These labels are shown inside the Drums window, so their colour is set on the labels
    // themselves and not left to the look-and-feel inherited from the editor.
    for (auto* l : { &drumLabel, &drumStyleLabel, &drumGrooveLabel, &drumPatternLabel })
        l->setColour (juce::Label::textColourId, textColour);

    // Live monitor and its latency.
    liveMonitorToggle.setToggleState (processorRef.isLiveMonitorEnabled(), juce::dontSendNotification);
    // Not learnable, so there is no swallow flag to check.
    liveMonitorToggle.onClick = [this] { processorRef.setLiveMonitorEnabled (liveMonitorToggle.getToggleState()); };
    addAndMakeVisible (liveMonitorToggle);
    addAndMakeVisible (latencyLabel);
    // The milliseconds double as the item id, so a selected id can be passed to the processor as
    // it is and a stored value selected directly.
    for (const int option : latencyOptions())
        latencyBox.addItem (juce::String (option) + " ms", option);
    latencyBox.onChange = [this] {
        const int id = latencyBox.getSelectedId();
        // JUCE reports id 0 when nothing is selected; that is not a latency and is not sent on.
        if (id >= 1)
            processorRef.setLiveMonitorChunkMs (id);
    };
    addAndMakeVisible (latencyBox);
    // Starts from the processor's value and not from the box, so it steps correctly even if the
    // box has not caught up. The box is set silently because the processor already has the new
    // value.
    latencyCycleButton.onClick = [this] {
        const int next = nextLatencyOption (processorRef.getLiveMonitorChunkMs());
        processorRef.setLiveMonitorChunkMs (next);
        latencyBox.setSelectedId (next, juce::dontSendNotification);
        latencyCycleButton.setButtonText (juce::String (next) + " ms");
    };
    addAndMakeVisible (latencyCycleButton);

    // The transport settings.
    const auto transportSlider = [this, &styleSlider] (juce::Label& label, MidiLearnSlider& s, double lo, double hi,
                                                       double value, Target target, std::function<void (double)> set) {
        addAndMakeVisible (label);
        // A step of 1 keeps the values whole, so the casts to int in the setters below drop
        // nothing.
        styleSlider (s, lo, hi, 1.0);
        s.setValue (value, juce::dontSendNotification);
        // The slider is captured by reference and therefore has to be a member of the editor; the
        // setter is copied. The starting value was set before this line, so it does not come back
        // as a change.
        s.onValueChange = [&s, set] { set (s.getValue()); };
        addAndMakeVisible (s);
        addLearnable (s, target);
    };
    transportSlider (beatsPerBarLabel, beatsPerBarSlider, 1, 16, processorRef.getBeatsPerBar(), OstinaroProcessor::BeatsPerBar,
                     [this] (double v) { processorRef.setBeatsPerBar ((int) v); });
    transportSlider (recordBarsLabel, recordBarsSlider, 1, 512, processorRef.getRecordBars(), OstinaroProcessor::RecordBars,
                     [this] (double v) { processorRef.setRecordBars ((int) v); });
    // Zero is a legal choice here and for the count-in, unlike the bars and beats, which start at
    // 1.
    transportSlider (playLoopsLabel, playLoopsSlider, 0, 8, processorRef.getPlayLoops(), OstinaroProcessor::PlayLoops,
                     [this] (double v) { processorRef.setPlayLoops ((int) v); });
    // The star marks a tempo the processor reports as snapped; timerCallback keeps the text up to
    // date.
    bpmLabel.setText (processorRef.isBpmOpusSnapped() ? "BPM*" : "BPM", juce::dontSendNotification);
    transportSlider (bpmLabel, bpmSlider, 30, 300, processorRef.getBpm(), OstinaroProcessor::Bpm,
                     [this] (double v) { processorRef.setBpm (v); });
    transportSlider (countInLabel, countInSlider, 0, 32, processorRef.getCountInBeats(), OstinaroProcessor::CountInBeats,
                     [this] (double v) { processorRef.setCountInBeats ((int) v); });

    syncedSettingsLabel.setColour (juce::Label::textColourId, accentColour);
    // The label stays visible throughout and shows or hides its notice through its text.
    addAndMakeVisible (syncedSettingsLabel);

    // 5. The latency option nearest to the stored value.
    {
        // The stored value may lie between two options. A stored 100 selects 80, and the 80 is
        // written back so that the processor works with the value the window shows. An exact match
        // writes nothing.
        const int stored = processorRef.getLiveMonitorChunkMs();
        const int option = nearestLatencyOption (stored);
        latencyBox.setSelectedId (option, juce::dontSendNotification);
        latencyCycleButton.setButtonText (juce::String (option) + " ms");
        if (option != stored)
            processorRef.setLiveMonitorChunkMs (option);
    }

    // 6. Nickname.
    addAndMakeVisible (nicknameLabel);
    // Limits what can be typed to 24 characters.
    nicknameEditor.setInputRestrictions (24);
    // The false keeps this first text from being reported as a change, which would send the
    // nickname straight back to the processor.
    nicknameEditor.setText (processorRef.getNickname(), false);
    // Runs on each change of the text while the user is typing, not at the end of the edit.
    nicknameEditor.onTextChange = [this] { processorRef.setNickname (nicknameEditor.getText()); };
    addAndMakeVisible (nicknameEditor);

    // 7. Digit labels (hidden: they carry the texts and areas of the painted display) and status labels.
    barDigitsLabel.setJustificationType (juce::Justification::centredRight);
    barDigitsLabel.setFont (juce::Font (84.0f, juce::Font::bold));
    barDigitsLabel.setColour (juce::Label::textColourId, juce::Colour (230, 70, 70));
    digitDotLabel.setJustificationType (juce::Justification::centredBottom);
    digitDotLabel.setFont (juce::Font (84.0f, juce::Font::bold));
    beatDigitsLabel.setJustificationType (juce::Justification::centredLeft);
    beatDigitsLabel.setFont (juce::Font (84.0f, juce::Font::bold));
    for (auto* l : { &beatDigitsLabel, &barDigitsLabel, &digitDotLabel })
    {
        // Added first and hidden afterwards, because addAndMakeVisible switches the visibility on.
        // paint() draws the digits from the text and bounds of these labels.
        addAndMakeVisible (*l);
        l->setVisible (false);
    }

    statusLabel.setJustificationType (juce::Justification::centred);
    buildLabel.setText (buildText(), juce::dontSendNotification);
    buildLabel.setJustificationType (juce::Justification::centred);
    buildLabel.setFont (juce::Font (juce::Font::getDefaultMonospacedFontName(), 10.0f, juce::Font::plain));
    buildLabel.setColour (juce::Label::textColourId, textColour.withAlpha (0.7f));
    audioHealthLabel.setJustificationType (juce::Justification::centred);
    stuckNotesLabel.setJustificationType (juce::Justification::centredLeft);
    modeLabel.setJustificationType (juce::Justification::centred);
    playbackLabel.setJustificationType (juce::Justification::centred);
    playbackLabel.setFont (juce::Font (juce::Font::getDefaultMonospacedFontName(), 11.0f, juce::Font::plain));
    chunkTableLabel.setJustificationType (juce::Justification::topLeft);
    // The chunk table lines up its columns by padding with spaces, which works in a fixed-width
    // font only.
    chunkTableLabel.setFont (juce::Font (juce::Font::getDefaultMonospacedFontName(), 12.0f, juce::Font::plain));
    for (auto* l : { &statusLabel, &buildLabel, &audioHealthLabel, &stuckNotesLabel, &modeLabel, &playbackLabel,
                     &chunkTableLabel, &remoteVolumesLabel })
        addAndMakeVisible (*l);
}

// Looks through the editor's children first and then through the drum controls, which need not be
// children. Returns null for an unknown id, so callers have to check.
juce::Component* OstinaroEditor::findControl (const juce::String& memberName) const
{
    for (auto* c : getChildren())
        if (c->getComponentID() == memberName)
            return c;
    // The drum controls live outside the window until the Drums window shows them.
    for (const juce::Component* c : { (const juce::Component*) &drumLabel, (const juce::Component*) &drumEnableToggle,
                                      (const juce::Component*) &tapButton, (const juce::Component*) &drumStyleLabel,
                                      (const juce::Component*) &drumStyleBox, (const juce::Component*) &drumStylePrevButton,
                                      (const juce::Component*) &drumStyleNextButton, (const juce::Component*) &drumGrooveLabel,
                                      (const juce::Component*) &drumGrooveBox, (const juce::Component*) &drumGroovePrevButton,
                                      (const juce::Component*) &drumGrooveNextButton, (const juce::Component*) &drumPatternLabel,
                                      (const juce::Component*) &drumPatternBox, (const juce::Component*) &drumPatternPrevButton,
                                      (const juce::Component*) &drumPatternNextButton })
        if (c->getComponentID() == memberName)
            return const_cast<juce::Component*> (c);
    return nullptr;
}

//==================================================================================================
void OstinaroEditor::refreshDrumUi()
{
    const bool loaded = processorRef.isDrumLibraryLoaded();
    // Cleared and selected without notification, so that onChange does not send the processor's
    // own choice back to it.
    drumStyleBox.clear (juce::dontSendNotification);
    // Item ids start at 1, since JUCE uses 0 for no selection. The code works with the item index,
    // which starts at 0.
    int id = 1;
    for (const auto& name : processorRef.getDrumStyleNames())
        drumStyleBox.addItem (name, id++);
    drumStyleBox.setSelectedItemIndex (processorRef.getDrumStyleIndex(), juce::dontSendNotification);
    // The style controls are disabled while no library is loaded; the two functions below do the
    // same for their own levels.
    for (juce::Component* c : { (juce::Component*) &drumStyleBox, (juce::Component*) &drumStylePrevButton, (juce::Component*) &drumStyleNextButton })
        c->setEnabled (loaded);
    refreshDrumGrooves();
}

void OstinaroEditor::refreshDrumGrooves()
{
    const bool loaded = processorRef.isDrumLibraryLoaded();
    drumGrooveBox.clear (juce::dontSendNotification);
    int id = 1;
    // The names come from the style selected in the box, the selected groove from the processor.
    // The style box therefore has to be up to date before this runs, as it is when refreshDrumUi
    // calls it.
    for (const auto& name : processorRef.getDrumGrooveNames (drumStyleBox.getSelectedItemIndex()))
        drumGrooveBox.addItem (name, id++);
    drumGrooveBox.setSelectedItemIndex (processorRef.getDrumGrooveIndex(), juce::dontSendNotification);
    for (juce::Component* c : { (juce::Component*) &drumGrooveBox, (juce::Component*) &drumGroovePrevButton, (juce::Component*) &drumGrooveNextButton })
        c->setEnabled (loaded);
    refreshDrumPatterns();
}

void OstinaroEditor::refreshDrumPatterns()
{
    const bool loaded = processorRef.isDrumLibraryLoaded();
    drumPatternBox.clear (juce::dontSendNotification);
    int id = 1;
    // Depends on the selection in both boxes above, so it has to come after they are filled.
    for (const auto& name : processorRef.getDrumPatternNames (drumStyleBox.getSelectedItemIndex(), drumGrooveBox.getSelectedItemIndex()))
        drumPatternBox.addItem (name, id++);
    drumPatternBox.setSelectedItemIndex (processorRef.getDrumPatternIndex(), juce::dontSendNotification);
    for (juce::Component* c : { (juce::Component*) &drumPatternBox, (juce::Component*) &drumPatternPrevButton, (juce::Component*) &drumPatternNextButton })
        c->setEnabled (loaded);
}

// Lights exactly one of the two buttons: play while the transport is active, stop while it is not.
// No click handler runs, since the state is set without notification.
void OstinaroEditor::updateTransportButtons()
{
    const bool active = processorRef.isTransportActive();
    playButton.setToggleState (active, juce::dontSendNotification);
    stopButton.setToggleState (! active, juce::dontSendNotification);
}

// Hides the wrapper window's own "Options" button, whose place the editor's options button takes.
// The wrapper may not be reachable yet when this is first called, so the search is repeated from
// resized() and parentHierarchyChanged() until it succeeds.
void OstinaroEditor::hookStandaloneOptionsButton()
{
    if (standaloneOptionsButtonHidden)
        return;
    // The standalone wrapper's window is compiled into the application only; inside a plug-in host there is
    // no holder and nothing to hide.
    auto* host = StandaloneHost::get();
    auto* window = host != nullptr ? host->findWrapperWindowAbove (*this) : nullptr;
    if (window == nullptr)
        return;
    for (auto* child : window->getChildren())
    {
        // The button is recognised by its type and its exact text; nothing else about the
        // wrapper's children is used.
        auto* button = dynamic_cast<juce::TextButton*> (child);
        if (button != nullptr && button->getButtonText() == "Options" && button->getParentComponent() == window)
        {
            button->setVisible (false);
            button->setEnabled (false);
            // Set just on success, so a failed search leaves the later attempts open.
            standaloneOptionsButtonHidden = true;
            return;
        }
    }
}

void OstinaroEditor::parentHierarchyChanged()
{
    // JUCE calls this when the editor is put into a parent, the first moment at which a wrapper
    // window can be above it.
    hookStandaloneOptionsButton();
}

// Hides one window per call, in a fixed order and not by which one is in front. The windows are
// hidden and not destroyed, so they keep their state for the next opening.
bool OstinaroEditor::closeTopDialogWindow()
{
    for (auto* w : std::initializer_list<juce::DialogWindow*> { cyclicWindow.get(), timingWindow.get(), sessionWindow.get(), drumsWindow.get(),
                                                                 masterWindow.get(), mixerWindow.get(), optionsWindow.get() })
    {
        if (w != nullptr && w->isVisible())
        {
            w->setVisible (false);
            return true;
        }
    }
    // Racks come after the other windows, from the highest strip down to 0.
    for (int i = OstinaroProcessor::maxMixerStrips; --i >= 0;)
    {
        auto* w = rackWindows[(size_t) i].get();
        if (w != nullptr && w->isVisible())
        {
            w->setVisible (false);
            return true;
        }
    }
    // Tells the caller that no window was open.
    return false;
}

// The window is created on the first call and reused afterwards. It is refreshed before it is
// shown, because the timer skips windows that are not showing and the contents may be old.
void OstinaroEditor::openMixerWindow()
{
    if (mixerWindow == nullptr)
        mixerWindow = std::make_unique<MixerWindow> (processorRef, backgroundColour, textColour,
                                                     [this] (int strip) { openPluginRackWindow (strip); });
    mixerWindow->getContent().refresh();
    mixerWindow->setVisible (true);
    mixerWindow->toFront (true);
}

// The timer does not refresh this window, so opening it is the moment its contents are brought up
// to date here.
void OstinaroEditor::openMasterWindow()
{
    if (masterWindow == nullptr)
        masterWindow = std::make_unique<MasterWindow> (processorRef, backgroundColour, textColour);
    masterWindow->getContent().refresh();
    masterWindow->setVisible (true);
    masterWindow->toFront (true);
}

void OstinaroEditor::openDrumsWindow()
{
    // Gets the editor itself, since it displays the editor's drum controls and has none of its own
    // to copy values into.
    if (drumsWindow == nullptr)
        drumsWindow = std::make_unique<DrumWindow> (*this, backgroundColour, textColour);
    refreshDrumUi();
    drumsWindow->setVisible (true);
    drumsWindow->toFront (true);
}
void OstinaroEditor::openPluginRackWindow (int strip)
{
    // Ignores a strip the mixer does not have. The window array has room for maxMixerStrips
    // entries, so this check also protects the index as long as the strip count stays within that
    // maximum.
    if (strip < 0 || strip >= processorRef.getMixerStripCount())
        return;
    auto& window = rackWindows[(size_t) strip];
    if (window == nullptr)
    {
        // Created with a bare new because the window below takes ownership of it. The pointer kept
        // in rackComponents lets timerCallback sync the rack even while its window is hidden.
        auto* rack = new PluginRackComponent (processorRef, strip, textColour, backgroundColour);
        rackComponents[(size_t) strip] = rack;
        // Strip 0 is titled "Plugins" alone; the others are numbered from 1, so strip 1 reads
        // "Plugins - Strip 2".
        window = std::make_unique<PluginRackWindow> (strip == 0 ? juce::String ("Plugins") : "Plugins - Strip " + juce::String (strip + 1),
                                                     backgroundColour, rack);
        window->centreWithSize (360, PluginRackComponent::getPreferredHeight() + 12);
        window->setVisible (true);
        window->setAlwaysOnTop (true);
    }
    // Reached for a new and for an existing window; an existing one may have been hidden by its
    // close button, the escape key or the back action.
    window->setVisible (true);
    window->toFront (true);
}

void OstinaroEditor::openSessionWindow()
{
    // The callback given to the window ends the automatic refresh, so that the server is not asked
    // for a list nobody sees.
    if (sessionWindow == nullptr)
        sessionWindow = std::make_unique<SessionWindow> (*this, backgroundColour, textColour, [this] { stopSessionAutoRefresh(); });
    // The content has to exist before the list is requested, as the result is delivered through
    // getSessionContent. The explicit refresh asks at once instead of leaving the first list to
    // the automatic one.
    sessionWindow->getContent().syncFromEditor();
    refreshSessionList();
    startSessionAutoRefresh();
    sessionWindow->setVisible (true);
    sessionWindow->toFront (true);
}

SessionContent* OstinaroEditor::getSessionContent() const
{
    // Null until the session window is opened for the first time; after that it stays valid while
    // the window is merely hidden.
    return sessionWindow != nullptr ? &sessionWindow->getContent() : nullptr;
}

//==================================================================================================
// Server endpoints, failover and the session list

juce::String OstinaroEditor::getRemoteServerUrl() const { return endpoints->getRemoteServerUrl(); }
juce::String OstinaroEditor::getHomeServerUrl() const { return endpoints->getHomeServerUrl(); }
juce::String OstinaroEditor::getEndpointLabel (const juce::String& url) const { return endpoints->getEndpointLabel (url); }
// Worked out from the current server URL on each call, so it follows a failover without being
// stored. The session list gets a copy of it when the server changes.
juce::String OstinaroEditor::getRestBaseUrl() const { return quillmere::endpoints::restBaseUrl (endpoints->currentServerUrl); }
void OstinaroEditor::connectWithCurrentEndpoint (bool armFailover) { endpoints->connectWithCurrentEndpoint (armFailover); }
void OstinaroEditor::updateEndpointAutoFailover() { endpoints->update(); }
juce::String OstinaroEditor::getCurrentServerUrl() const { return endpoints->currentServerUrl; }
juce::String OstinaroEditor::getCurrentSessionId() const { return endpoints->currentSessionId; }

// The session-list client goes first in the destructor: a window hidden after that asks nothing of it.
void OstinaroEditor::refreshSessionList()
{
    if (sessionList != nullptr)
        sessionList->refresh();
}

void OstinaroEditor::startSessionAutoRefresh()
{
    if (sessionList != nullptr)
        sessionList->startAutoRefresh();
}

void OstinaroEditor::stopSessionAutoRefresh()
{
    if (sessionList != nullptr)
        sessionList->stopAutoRefresh();
}

// Switches the room on the current server and stores both as preferences. The endpoint object is
// updated first, because the status line and later connects take the room from there.
void OstinaroEditor::changeSession (const std::string& room)
{
    // The failover clock is left alone: it sees the restart as a drop and re-arms itself.
    endpoints->currentSessionId = juce::String::fromUTF8 (room.c_str());
    processorRef.switchSession (endpoints->currentServerUrl.toStdString(), room);
    // Room and server are saved together, so the next start hands choose() a pair that belongs
    // together.
    processorRef.setPreferredSessionId (endpoints->currentSessionId);
    processorRef.setPreferredServerUrl (endpoints->currentServerUrl);
}

void OstinaroEditor::createSessionOnServer (const std::string& name)
{
    // The name arrives as UTF-8 and is converted as such, which keeps accented and other non-ASCII
    // characters intact.
    if (sessionList != nullptr)
        sessionList->createRoom (juce::String::fromUTF8 (name.c_str()));
}
void OstinaroEditor::openTimingWindow()
{
    if (timingWindow == nullptr)
        timingWindow = std::make_unique<TimingDebugWindow> (processorRef, backgroundColour, textColour);
    // Refreshed by hand here, because the timer passes over this window while it is hidden.
    timingWindow->getContent().refresh();
    timingWindow->setVisible (true);
    timingWindow->toFront (true);
}
void OstinaroEditor::openCyclicWindow()
{
    if (cyclicWindow == nullptr)
        cyclicWindow = std::make_unique<CyclicWindow> (processorRef, backgroundColour, textColour);
    // A reopened window shows the model as it is now, not the frame it was closed with.
    static_cast<CyclicWindow&> (*cyclicWindow).refresh();
    cyclicWindow->setVisible (true);
    cyclicWindow->toFront (true);
}

//==================================================================================================
// The learn menu

void OstinaroEditor::restoreAfterPopupClick (const juce::Component* c)
{
    // Puts back the controls whose display a learn click can change. Plain buttons hold no state
    // and need nothing. The value comes from the processor, which the swallowed click has not
    // reached.
    if (c == &clickToggle)
        clickToggle.setToggleState (processorRef.clickEnabled, juce::dontSendNotification);
    else if (c == &remoteDuringRecordToggle)
        remoteDuringRecordToggle.setToggleState (processorRef.getRepeatRemoteDuringRecord(), juce::dontSendNotification);
    else if (c == &drumEnableToggle)
        drumEnableToggle.setToggleState (processorRef.isDrumEnabled(), juce::dontSendNotification);
    else if (c == &clickVolumeSlider)
        clickVolumeSlider.setValue (clickDbFromGain (processorRef.getClickVolume()), juce::dontSendNotification);
}

void OstinaroEditor::mouseDown (const juce::MouseEvent& e)
{
    if (! isLearnClick (e.mods) || ! isLearnable (e.eventComponent))
        return;
    // The listener hears the press before the button clicks on release, so the flag is in place
    // when onClick asks for it.
    if (auto* flag = swallowFlagOf (e.eventComponent))
        *flag = true;
    // Undoes a jump the press itself may have caused on the click volume slider. A toggle flips on
    // release, so mouseUp restores it again.
    restoreAfterPopupClick (e.eventComponent);
}

// Opens the menu on release. By then the button has run its swallowed click and, if it is a
// toggle, has flipped, which is undone first.
void OstinaroEditor::mouseUp (const juce::MouseEvent& e)
{
    if (! isLearnClick (e.mods) || ! isLearnable (e.eventComponent))
        return;
    auto* c = e.eventComponent;
    // A press that did not change the slider's value leaves its flag set. It is cleared here, or
    // the next real change of the volume would be thrown away.
    if (c != &clickVolumeSlider)
        restoreAfterPopupClick (c);
    else
        swallowClickVolume = false;
    openLearnMenu (*c);
}

// A double-click has no action of its own on a learnable control; the presses in it go through the
// handlers above.
void OstinaroEditor::mouseDoubleClick (const juce::MouseEvent&) {}

void OstinaroEditor::openLearnMenu (juce::Component& control)
{
    const auto target = learnTargetOf (&control);
    // Without a target there is nothing to learn or clear, so no menu appears.
    if (target == OstinaroProcessor::None)
        return;

    juce::PopupMenu menu;
    menu.addItem (1, "MIDI Learn");
    menu.addItem (2, "Clear MIDI Mapping");
    menu.addItem (3, "Set LED Color...");
    menu.addSeparator();
    // For information and disabled, so it cannot be chosen. The ids of the three items above are
    // the cases of handleLearnMenuResult and have to stay in step with it.
    menu.addItem (4, "Mapped: " + processorRef.getMidiMappingDescription (target), false);

    // The menu may outlive the window or the control: the result then acts on nothing.
    juce::Component::SafePointer<OstinaroEditor> self (this);
    juce::Component::SafePointer<juce::Component> anchor (&control);
    auto onResult = [self, anchor, target] (int result) {
        // The colour picker needs the control to point at, so a control that is gone cancels the
        // choice just as a closed window does.
        if (self == nullptr || anchor == nullptr)
            return;
        self->handleLearnMenuResult (result, target, anchor.getComponent());
    };

    // A function set here takes the place of the real menu and gets the same result handler, so
    // both ways run the same checks. The real menu is tied to the editor and closes if the editor
    // is deleted.
    if (presentLearnMenu)
        presentLearnMenu (menu, std::move (onResult));
    else
        menu.showMenuAsync (juce::PopupMenu::Options().withDeletionCheck (*this), std::move (onResult));
}

// Carries out a choice from the learn menu. A menu closed without a choice gives 0 and falls
// through to the default, which does nothing.
void OstinaroEditor::handleLearnMenuResult (int result, OstinaroProcessor::MidiLearnTarget target, juce::Component* anchor)
{
    switch (result)
    {
        case 1:
            processorRef.beginMidiLearn (target);
            break;
        case 2:
            processorRef.clearMidiMapping (target);
            break;
        case 3:
        {
            // Starts with the on colour. The editor is passed as owner, so a colour picked after
            // the window has gone is not written.
            auto& box = showLedColorPicker (processorRef, anchor, target, false, LedColorPicker::Profile::Generic, -1, -1, -1,
                                            juce::Component::SafePointer<juce::Component> (this));
            // Drops the entries of boxes already closed before the new one is added, so the list
            // does not grow with each opening. The destructor closes what is left in it.
            openCallOuts.erase (std::remove_if (openCallOuts.begin(), openCallOuts.end(),
                                                [] (const auto& p) { return p == nullptr; }),
                                openCallOuts.end());
            openCallOuts.emplace_back (&box);
            break;
        }
        default:
            break;
    }
}

bool OstinaroEditor::keyPressed (const juce::KeyPress& key)
{
    // The base class handles no key and returns false, so key presses go on to the host.
    return juce::Component::keyPressed (key);
}

//==================================================================================================
void OstinaroEditor::resized()
{
    // Another attempt at hiding the wrapper's button, for the case where the window was not
    // reachable earlier.
    if (! standaloneOptionsButtonHidden)
        hookStandaloneOptionsButton();

    // Everything is cut from the top of one column, so the order of the statements below is the
    // order on screen. A slice never gets more than what is left: in a low window the lower rows
    // shrink or end up without height.
    auto area = getLocalBounds().reduced (20);
    area.removeFromTop (40);
    // The column is at most 320 wide: at the starting width of 360 it fills the space between the
    // margins, and a wider window leaves the rest free on the right.
    auto column = area.withWidth (juce::jmin (area.getWidth(), 320));

    {
        auto strip = column.removeFromTop (98);
        // The digits are placed around the middle of the column. At the starting width this is x =
        // 180: bar digits from 90 to 164, dot from 166 to 194, beat digits from 196 to 270.
        const int cx = column.getX() + column.getWidth() / 2;
        barDigitsLabel.setBounds (cx - 90, strip.getY(), 74, 88);
        digitDotLabel.setBounds (cx - 14, strip.getY(), 28, 88);
        beatDigitsLabel.setBounds (cx + 16, strip.getY(), 74, 88);
    }
    column.removeFromTop (24);

    {
        auto row = column.removeFromTop (64);
        // Width of a button 64 high that keeps the picture's proportions: a 200 by 100 image gets
        // 128. Without a usable image the button is a 64 pixel square, and the height test also
        // avoids a division by zero.
        const auto widthFor = [] (const juce::Image& img) {
            if (! img.isValid() || img.getHeight() <= 0)
                return 64;
            return juce::roundToInt ((double) img.getWidth() / (double) img.getHeight() * 64.0);
        };
        // The lit picture sets the width; the unlit one is scaled into the same button.
        const int playW = widthFor (playOnImage);
        const int stopW = widthFor (stopOnImage);
        // Centres the pair with its 12 pixel gap. Two plain buttons in a 320 column leave 180, so
        // 90 on each side. If the pictures are wider than the row, the margin becomes 0 and not
        // negative.
        int margin = (row.getWidth() - playW - stopW - 12) / 2;
        if (margin < 1)
            margin = 0;
        row.removeFromLeft (margin);
        stopButton.setBounds (row.removeFromLeft (stopW));
        row.removeFromLeft (12);
        playButton.setBounds (row.removeFromLeft (playW));
    }

    column.removeFromTop (6);
    modeLabel.setBounds (column.removeFromTop (20));
    column.removeFromTop (4);
    column.removeFromTop (10);

    const auto buttonRow = [&column] (std::initializer_list<juce::Component*> buttons) {
        auto row = column.removeFromTop (24);
        // Four buttons share the row with three gaps of 6: (320 - 18) / 4 gives 75, and the 2
        // pixels left over stay free at the right. The minimum of 1 holds for a window too narrow
        // to leave any width.
        const int w = juce::jmax (1, (row.getWidth() - 18) / 4);
        bool first = true;
        for (auto* b : buttons)
        {
            if (! first)
                row.removeFromLeft (6);
            first = false;
            b->setBounds (row.removeFromLeft (w));
        }
    };
    buttonRow ({ &optionsButton, &mixerButton, &masterButton, &demoButton });
    column.removeFromTop (6);
    buttonRow ({ &sessionButton, &debugButton, &cyclicButton, &drumsButton });

    column.removeFromTop (6);
    {
        auto row = column.removeFromTop (24);
        clickToggle.setBounds (row.removeFromLeft (24));
        row.removeFromLeft (6);
        clickVolumeLabel.setBounds (row.removeFromLeft (76));
        // The slider takes what the toggle and label leave, 214 pixels in a full column, so a
        // wider label would come out of its width.
        clickVolumeSlider.setBounds (row);
    }
    column.removeFromTop (6);
    remoteDuringRecordToggle.setBounds (column.removeFromTop (24));
    column.removeFromTop (6);
    {
        auto row = column.removeFromTop (24);
        liveMonitorToggle.setBounds (row.removeFromLeft (120));
        row.removeFromLeft (8);
        latencyLabel.setBounds (row.removeFromLeft (60));
        latencyBox.setBounds (row);
    }

    // The rows appear from top to bottom in this order; each is 24 high with a gap of 6 above it.
    const std::pair<juce::Component*, juce::Component*> settingRows[] = {
        { &beatsPerBarLabel, &beatsPerBarSlider }, { &recordBarsLabel, &recordBarsSlider }, { &playLoopsLabel, &playLoopsSlider },
        { &bpmLabel, &bpmSlider }, { &countInLabel, &countInSlider }, { &nicknameLabel, &nicknameEditor }
    };
    for (const auto& [label, control] : settingRows)
    {
        column.removeFromTop (6);
        auto row = column.removeFromTop (24);
        label->setBounds (row.removeFromLeft (100));
        control->setBounds (row);
    }

    column.removeFromTop (4);
    remoteVolumesLabel.setBounds (column.removeFromTop (18));
    column.removeFromTop (4);
    // A sender row takes 26 pixels with its gap and pushes everything below it down. That is why
    // rebuildSenderRows has to call resized().
    for (auto& row : senderRows)
    {
        auto r = column.removeFromTop (24);
        row->nameLabel.setBounds (r.removeFromLeft (juce::jmin (column.getWidth(), 100)));
        row->volumeSlider.setBounds (r);
        column.removeFromTop (2);
    }

    column.removeFromTop (6);
    syncedSettingsLabel.setBounds (column.removeFromTop (18));
    column.removeFromTop (10);
    statusLabel.setBounds (column.removeFromTop (24));
    column.removeFromTop (2);
    buildLabel.setBounds (column.removeFromTop (16));
    column.removeFromTop (2);
    audioHealthLabel.setBounds (column.removeFromTop (20));
    column.removeFromTop (2);
    stuckNotesLabel.setBounds (column.removeFromTop (20));
    column.removeFromTop (2);
    playbackLabel.setBounds (column.removeFromTop (20));
    column.removeFromTop (6);
    chunkTableLabel.setBounds (column.removeFromTop (120));
    column.removeFromTop (14);
    // The waveform gets the rest of the column, up to 80 pixels, and may be empty. timerCallback
    // repaints this same area when the waveform changes.
    remoteWaveformBounds = column.withHeight (juce::jmin (column.getHeight(), 80));

    // These two stay children and keep their handlers, but without an area they can be neither
    // seen nor clicked in this layout.
    backButton.setBounds ({});
    latencyCycleButton.setBounds ({});
}

//==================================================================================================
void OstinaroEditor::paint (juce::Graphics& g)
{
    const auto bounds = getLocalBounds();
    // The constructor declares the editor opaque, so JUCE draws nothing behind it and the whole
    // area has to be filled here.
    g.fillAll (backgroundColour);

    g.setColour (textColour);
    g.setFont (18.0f);
    g.drawFittedText ("Quillmere Studio", bounds.withHeight (juce::jmin (bounds.getHeight(), 30)), juce::Justification::centred, 1);

    // The digits come from the hidden labels. A "-", which timerCallback writes while the
    // transport is idle, means that nothing is drawn in that place.
    const auto bar = barDigitsLabel.getText().trim();
    const auto beat = beatDigitsLabel.getText().trim();
    const bool drawBar = bar.isNotEmpty() && bar != "-";
    const bool drawBeat = beat.isNotEmpty() && beat != "-";
    const juce::Colour beatColour (242, 250, 255);
    if (drawBar)
        mainwindow::drawSevenSegmentText (g, bar, barDigitsLabel.getBounds().toFloat(), juce::Colour (255, 25, 0));
    if (drawBeat)
        mainwindow::drawSevenSegmentText (g, beat, beatDigitsLabel.getBounds().toFloat(), beatColour);
    // The dot separates the two numbers, so it appears just when both are drawn.
    if (drawBar && drawBeat)
        mainwindow::drawSevenSegmentText (g, ".", digitDotLabel.getBounds().toFloat(), beatColour);

    // Uses the same layout function as readoutArea, so the area that gets repainted covers the
    // lights drawn here.
    mainwindow::drawBeatLights (g, mainwindow::beatLightLayout (bounds, beatDigitsLabel.getBounds(), shownBeatsPerBar,
                                                                activeBeatIndex, transportActiveForDisplay));
    mainwindow::drawRemoteWaveform (g, remoteWaveformBounds, remoteWaveform, textColour);
}

//==================================================================================================
// The refresh cycle: the window polls the processor and never calls a setter from here.

void OstinaroEditor::selectLatency (int ms)
{
    // Shows the nearest option, but unlike the set-up code it does not write it back: a processor
    // value of 100 shows as 80 and stays 100.
    const int option = nearestLatencyOption (ms);
    if (latencyBox.getSelectedId() != option)
        latencyBox.setSelectedId (option, juce::dontSendNotification);
    const auto text = juce::String (option) + " ms";
    if (latencyCycleButton.getButtonText() != text)
        latencyCycleButton.setButtonText (text);
}

// Throws all sender rows away and builds them anew in the order of the status list. timerCallback
// calls it when the list of ids differs, so a row's slider survives while the senders stay the
// same.
void OstinaroEditor::rebuildSenderRows (const std::vector<OstinaroProcessor::SenderChunkStatus>& rows)
{
    // The controls are taken out of the window before clear() destroys them, while the child list
    // can still refer to them.
    for (auto& row : senderRows)
    {
        removeChildComponent (&row->volumeSlider);
        removeChildComponent (&row->nameLabel);
    }
    senderRows.clear();
    senderRowIds.clear();
    for (const auto& status : rows)
    {
        // The ids are kept in list order, and timerCallback compares them in that order, so a mere
        // change of order also rebuilds the rows.
        senderRowIds.push_back (status.senderId);
        auto row = std::make_unique<SenderVolumeRow>();
        row->senderId = status.senderId;
        row->nameLabel.setColour (juce::Label::textColourId, textColour);
        row->volumeSlider.setSliderStyle (juce::Slider::LinearHorizontal);
        row->volumeSlider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 50, 20);
        // Volume is a plain factor here, from silence to double, not decibels as for the click.
        row->volumeSlider.setRange (0.0, 2.0, 0.01);
        numberbox::acceptOnlyFiniteNumbers (row->volumeSlider);
        row->volumeSlider.setValue (processorRef.getRemoteSenderVolume (status.senderId), juce::dontSendNotification);
        // The handler keeps a copy of the id, since the status list is gone by the time the slider
        // moves. The slider pointer stays good because the row lives on the heap and does not move
        // when its owner goes into the vector.
        const auto id = status.senderId;
        auto* slider = &row->volumeSlider;
        row->volumeSlider.onValueChange = [this, id, slider] { processorRef.setRemoteSenderVolume (id, (float) slider->getValue()); };
        addAndMakeVisible (row->nameLabel);
        addAndMakeVisible (row->volumeSlider);
        senderRows.push_back (std::move (row));
    }
    // New rows have no bounds yet, and everything below them shifts with their number.
    resized();
}

void OstinaroEditor::showStatusInTwoLines (bool twoLines)
{
    // Two lines of the smaller font fill the line's height without its border.
    const float height = twoLines ? 11.0f : 15.0f;
    // Called on each tick, so it leaves early while nothing changes. The exact comparison works
    // because the height is one of the two values set here; 15 is also the label's default.
    if (statusLabel.getFont().getHeight() == height)
        return;
    statusLabel.setFont (juce::Font (height));
    statusLabel.setBorderSize (twoLines ? juce::BorderSize<int> (0, 5, 0, 5) : juce::BorderSize<int> (1, 5, 1, 5));
}

void OstinaroEditor::timerCallback()
{
    if (endpoints->initialConnectPending)
    {
        // Cleared before connecting, so the first connection is started once, whatever its
        // outcome; later attempts are up to the failover.
        endpoints->initialConnectPending = false;
        connectWithCurrentEndpoint (true);
    }
    updateEndpointAutoFailover();
    // Gives the processor a regular chance to save changed MIDI mappings from the message thread.
    processorRef.flushMidiMappingIfNeeded();

    {
        // Gives a line such as "<status> to <room> [<endpoint>]"; without a room the middle part
        // is left out.
        auto status = processorRef.getConnectionStatusText();
        if (endpoints->currentSessionId.isNotEmpty())
            status << " to " << endpoints->currentSessionId;
        status << " [" << getEndpointLabel (endpoints->currentServerUrl) << "]";
        // A player whose own folder cannot be written runs on files it does not save: a second line, in a smaller
        // font, names the folder, its middle shortened where the line is too short for it. The first line is
        // shortened to one line first: wrapped, it would push the folder line out of the label. Fitting lays the
        // text out several times, so only when the text or the width changed.
        const auto folder = UserFiles::getUnwritableFolder();
        showStatusInTwoLines (folder != juce::File());
        if (folder != juce::File())
        {
            const juce::String folderLead = "\nCannot save to ";
            const auto path = folder.getFullPathName();
            // The unfitted text and the label's width together tell whether the costly fitting
            // would give a new result. If neither has changed, the label keeps what it shows.
            if (status + folderLead + path != statusUnfitted || statusLabel.getWidth() != statusFittedWidth)
            {
                statusUnfitted = status + folderLead + path;
                statusFittedWidth = statusLabel.getWidth();
                // The first line is fitted alone, then the path is fitted behind the finished
                // head, so the shortening of one cannot disturb the other.
                const auto head = fittedtext::withMiddleShortened (statusLabel, {}, status, folderLead);
                statusLabel.setText (fittedtext::withMiddleShortened (statusLabel, head, path), juce::dontSendNotification);
            }
        }
        else
        {
            // Forgetting the fitted text matters: if the same folder problem returned, the
            // comparison above would otherwise find no change and leave the one-line text
            // standing.
            statusUnfitted = {};
            statusLabel.setText (status, juce::dontSendNotification);
        }
    }
    audioHealthLabel.setText (processorRef.getAudioHealthText(), juce::dontSendNotification);
    {
        const auto stuck = processorRef.getStuckNotesText();
        // The label is hidden while there is nothing to report; its old text stays in it unseen.
        stuckNotesLabel.setVisible (stuck.isNotEmpty());
        if (stuck.isNotEmpty())
            stuckNotesLabel.setText (stuck, juce::dontSendNotification);
    }
    modeLabel.setText ("Mode: " + processorRef.getPlayModeLabel(), juce::dontSendNotification);
    updateTransportButtons();

    {
        const int id = processorRef.getCurrentLoopIdDisplay();
        // One copy of the playback state serves the whole line, so its parts belong to the same
        // moment.
        const auto p = processorRef.getPlaybackDebug();
        juce::String line = "Loop " + juce::String (id);
        // Sender id 0 stands for no playback, and the line shows a dash for it.
        if (p.senderId == 0)
        {
            line << " | Play -";
        }
        else
        {
            const auto name = displayNickname (p.name);
            // A sender without a showable name appears as its id in signed form, so ids from
            // 2147483648 up read as negative numbers.
            const auto who = name.isNotEmpty() ? name : juce::String ((int) (int32_t) p.senderId);
            // The cycle is cut to its low 32 bits and shown signed. "d" is the current loop minus
            // the one being played: at loop 12 with loop 10 playing it is 2. The subtraction is
            // done in 64 bits, so it does not overflow on the way.
            line << " | Play sender=" << who << " loop=" << p.loop << " part=" << p.part
                 << " cyc=" << (int) (int32_t) (uint32_t) ((uint64_t) p.cyc & 0xffffffffu)
                 << " d=" << (int) ((int64_t) id - (int64_t) p.loop);
        }
        playbackLabel.setText (line, juce::dontSendNotification);
    }

    // The open windows follow the processor; hidden or minimised ones ask it nothing (a minimised window is
    // still visible, but not showing).
    if (mixerWindow != nullptr && mixerWindow->isShowing())
        mixerWindow->getContent().refresh();
    if (timingWindow != nullptr && timingWindow->isShowing())
        timingWindow->getContent().refresh();
    // The window is held through its base class, so the cast is needed to reach refresh(); it also
    // yields null while no window has been made.
    if (auto* cyclic = dynamic_cast<CyclicWindow*> (cyclicWindow.get()); cyclic != nullptr && cyclic->isShowing())
        cyclic->refresh();

    // This one copy feeds both the table here and the volume rows further down, so the two show
    // the same senders.
    const auto rows = processorRef.getSenderChunkStatus();
    {
        juce::String table = "Name          Hi0  Hi1  Miss0 Miss1\n";
        table << juce::String::repeatedString ("-", 37) << "\n";
        for (const auto& r : rows)
        {
            const auto name = displayNickname (r.name);
            // Columns of 12, 4, 4, 5 and 5 characters with a space between them; a longer name or
            // number is not cut and shifts the rest of its row.
            table << padRight (name.isNotEmpty() ? name : juce::String ("Unknown"), 12) << " "
                  << padLeft (juce::String ((juce::uint64) r.hi0), 4) << " " << padLeft (juce::String ((juce::uint64) r.hi1), 4) << " "
                  << padLeft (juce::String ((juce::uint64) r.miss0), 5) << " " << padLeft (juce::String ((juce::uint64) r.miss1), 5) << "\n";
        }
        chunkTableLabel.setText (table.trimEnd(), juce::dontSendNotification);
    }

    bool waveformChanged = false;
    {
        auto waveform = processorRef.getRemoteWaveform();
        // Compared before the move, because afterwards the local copy no longer holds the data.
        // The repaint waits until the end of the tick.
        waveformChanged = waveform != remoteWaveform;
        if (waveformChanged)
            remoteWaveform = std::move (waveform);
    }

    // Controls back in line with the processor, without running their actions.
    const auto syncInt = [] (juce::Slider& s, int value) {
        // Sets the slider just when the value differs, and without notification, so a setting that
        // came from elsewhere is not sent back to the processor as a user change.
        if ((int) s.getValue() != value)
            s.setValue (value, juce::dontSendNotification);
    };
    syncInt (beatsPerBarSlider, processorRef.getBeatsPerBar());
    syncInt (recordBarsSlider, processorRef.getRecordBars());
    syncInt (playLoopsSlider, processorRef.getPlayLoops());
    syncInt (countInSlider, processorRef.getCountInBeats());
    if (bpmSlider.getValue() != processorRef.getBpm())
        bpmSlider.setValue (processorRef.getBpm(), juce::dontSendNotification);
    {
        const juce::String bpmText = processorRef.isBpmOpusSnapped() ? "BPM*" : "BPM";
        if (bpmLabel.getText() != bpmText)
            bpmLabel.setText (bpmText, juce::dontSendNotification);
    }
    {
        // The slider snaps what it is given: a gain of 0.5 is -6.02 dB and shows as -6.0. Since no
        // notification is sent, the processor keeps its exact gain.
        const double db = clickDbFromGain (processorRef.getClickVolume());
        if (clickVolumeSlider.getValue() != db)
            clickVolumeSlider.setValue (db, juce::dontSendNotification);
    }
    // Does for the toggles what syncInt does for the sliders; onClick does not run.
    const auto syncToggle = [] (juce::Button& b, bool state) {
        if (b.getToggleState() != state)
            b.setToggleState (state, juce::dontSendNotification);
    };
    syncToggle (clickToggle, processorRef.clickEnabled);
    syncToggle (remoteDuringRecordToggle, processorRef.getRepeatRemoteDuringRecord());
    syncToggle (liveMonitorToggle, processorRef.isLiveMonitorEnabled());
    syncToggle (drumEnableToggle, processorRef.isDrumEnabled());
    selectLatency (processorRef.getLiveMonitorChunkMs());
    // The highest level that differs decides, because its refresh includes the levels below. A
    // changed style therefore needs no separate look at groove and pattern.
    if (processorRef.getDrumStyleIndex() != drumStyleBox.getSelectedItemIndex())
        refreshDrumUi();
    else if (processorRef.getDrumGrooveIndex() != drumGrooveBox.getSelectedItemIndex())
        refreshDrumGrooves();
    else if (processorRef.getDrumPatternIndex() != drumPatternBox.getSelectedItemIndex())
        refreshDrumPatterns();

    {
        const auto n = processorRef.getSettingsUpdateCounter();
        // Tests for a difference and not for an increase, so a counter that is reset or wraps
        // round is noticed too.
        if (n != lastSettingsUpdateCounter)
        {
            lastSettingsUpdateCounter = n;
            // 90 ticks at 30 Hz are about 3 seconds. Another change in that time starts the count
            // again.
            syncedSettingsTicks = 90;
            syncedSettingsLabel.setText ("Synced settings", juce::dontSendNotification);
        }
        // The first test stops the count at zero, so the text is cleared once and not on each
        // later tick.
        if (syncedSettingsTicks > 0 && --syncedSettingsTicks == 0)
            syncedSettingsLabel.setText ({}, juce::dontSendNotification);
    }

    {
        std::vector<uint32_t> ids;
        ids.reserve (rows.size());
        for (const auto& r : rows)
            ids.push_back (r.senderId);
        // Rebuilding destroys the sliders, including one the user is dragging, so it is done only
        // when the ids or their order have changed.
        if (ids != senderRowIds)
            rebuildSenderRows (rows);
        for (const auto& r : rows)
        {
            for (auto& row : senderRows)
            {
                if (row->senderId != r.senderId)
                    continue;
                // Set on each tick, since a player may change the name while the id stays the
                // same.
                const auto name = displayNickname (r.name);
                row->nameLabel.setText (name.isNotEmpty() ? name : juce::String ("Unknown"), juce::dontSendNotification);
                // While the user holds the slider it is left alone, or the polled value would pull
                // it back under the mouse.
                if (! row->volumeSlider.isMouseButtonDown())
                {
                    const double v = processorRef.getRemoteSenderVolume (r.senderId);
                    if (row->volumeSlider.getValue() != v)
                        row->volumeSlider.setValue (v, juce::dontSendNotification);
                }
            }
        }
    }

    // What paint() draws besides the waveform, as last drawn: compared with the state after this tick's update,
    // so that a change made at any time since the last tick is repainted.
    const auto readout = [this] {
        // The order of this tuple matters: the repaint at the end of the tick takes the beats per
        // bar from it as element 5.
        return std::make_tuple (barDigitsLabel.getText(), beatDigitsLabel.getText(), digitDotLabel.getText(), activeBeatIndex,
                                transportActiveForDisplay, shownBeatsPerBar);
    };
    const auto readoutBefore = readout();
    // Taken after the first snapshot, so a change in the number of beats counts as a change of the
    // read-out.
    shownBeatsPerBar = processorRef.getBeatsPerBar();
    {
        const auto td = processorRef.getTransportDisplay();
        if (! td.active)
        {
            // The dash is the mark paint() looks for to leave the digits out, and -1 below means
            // that no light is lit.
            barDigitsLabel.setText ("-", juce::dontSendNotification);
            beatDigitsLabel.setText ("-", juce::dontSendNotification);
            digitDotLabel.setText (".", juce::dontSendNotification);
            activeBeatIndex = -1;
            transportActiveForDisplay = false;
        }
        else
        {
            barDigitsLabel.setText (juce::String (td.bar), juce::dontSendNotification);
            beatDigitsLabel.setText (juce::String (td.beat), juce::dontSendNotification);
            digitDotLabel.setText (".", juce::dontSendNotification);
            // The count read once above: the lit light always falls inside the row drawn.
            const int n = juce::jlimit (1, 16, shownBeatsPerBar);
            // Beats count from 1 and lights from 0: with four lights beat 1 gives 0 and beat 5
            // wraps to 0 again. C++ keeps the sign in the remainder, so beat 0 gives -1, which the
            // next line turns into 0.
            const int rem = (td.beat - 1) % n;
            activeBeatIndex = rem < 0 ? 0 : juce::jmin (n - 1, rem);
            transportActiveForDisplay = true;
        }
    }

    // Open racks, visible or not, follow MIDI bypass changes and loaded rack states.
    for (auto* rack : rackComponents)
        if (rack != nullptr)
            rack->syncWithProcessor();

    // Only what changed is repainted, and nothing while nothing changes: the labels repaint themselves
    // when their text changes, and the painted read-outs and the waveform here.
    const auto readoutAfter = readout();
    // Joins the areas for the old and the new number of beats. Going from 8 to 4 must also repaint
    // the places of the lights that disappear.
    if (readoutAfter != readoutBefore)
        repaint (readoutArea (std::get<5> (readoutBefore)).getUnion (readoutArea (std::get<5> (readoutAfter))));
    if (waveformChanged)
        repaint (remoteWaveformBounds);
}

// The part of the window paint() uses for the digits and the lights, for a given number of beats.
// The number is a parameter because the caller also needs the area as it was before a change.
juce::Rectangle<int> OstinaroEditor::readoutArea (int beatsPerBar) const
{
    auto area = barDigitsLabel.getBounds().getUnion (beatDigitsLabel.getBounds()).getUnion (digitDotLabel.getBounds());
    // Just the positions of the lights are used, so the beat index and active state passed here do
    // not matter to the caller. The bezels are widened to whole pixels plus 2, which leaves room
    // for soft edges.
    for (const auto& light : mainwindow::beatLightLayout (getLocalBounds(), beatDigitsLabel.getBounds(), beatsPerBar, 0, true))
        area = area.getUnion (light.bezel.getSmallestIntegerContainer().expanded (2));
    return area;
}
