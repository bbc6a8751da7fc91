#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "editor/LedColorPicker.h"
#include "editor/ServerEndpoints.h"
#include "editor/SessionList.h"
#include "engine/OstinaroProcessor.h"

#include <array>
#include <functional>
#include <memory>
#include <vector>

class PluginRackComponent;
class SessionWindow;
class SessionContent;
class MixerWindow;
class MasterWindow;
class TimingDebugWindow;

// A slider whose right-click or ctrl-click belongs to the learn menu: such a click neither moves the value
// nor starts a drag.
class MidiLearnSlider : public juce::Slider
{
public:
    using juce::Slider::Slider;
    ~MidiLearnSlider() override = default;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
};

// The plug-in's main window: one fixed 360 x 780 column.
class OstinaroEditor : public juce::AudioProcessorEditor,
                       private juce::Timer
{
public:
    explicit OstinaroEditor (OstinaroProcessor& processor);
    ~OstinaroEditor() override;

    void mouseDown (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;
    void mouseDoubleClick (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;
    bool keyPressed (const juce::KeyPress& key) override;
    void resized() override;
    // Placed in the standalone wrapper's window (which need not resize the editor): its button is hidden then.
    void parentHierarchyChanged() override;

    void applyTheme();
    void loadTransportImages();
    void refreshDrumUi();
    void refreshDrumGrooves();
    void refreshDrumPatterns();
    void updateTransportButtons();
    void hookStandaloneOptionsButton();
    bool closeTopDialogWindow();

    // Window openers.
    void showStandaloneOptions();
    void openMixerWindow();
    void openMasterWindow();
    void openDrumsWindow();
    void openSessionWindow();
    void openTimingWindow();
    void openCyclicWindow();
    // The rack window of an existing strip: "Plugins" for strip 0, else "Plugins - Strip " and its number.
    void openPluginRackWindow (int strip);

    //==============================================================================================
    // Server endpoints and failover. The endpoints come from QUILLMERE_REMOTE_ENDPOINT and QUILLMERE_HOME_ENDPOINT
    // (defaults otherwise); QUILLMERE_SERVER names the server for this run in place of the stored one.
    juce::String getRemoteServerUrl() const;
    juce::String getHomeServerUrl() const;
    juce::String getEndpointLabel (const juce::String& url) const;
    juce::String getRestBaseUrl() const;
    void connectWithCurrentEndpoint (bool armFailover);
    void updateEndpointAutoFailover();
    juce::String getCurrentServerUrl() const;
    juce::String getCurrentSessionId() const;

    // Session list and the Session window.
    void refreshSessionList();
    void startSessionAutoRefresh();
    void stopSessionAutoRefresh();
    void changeSession (const std::string& room);
    void createSessionOnServer (const std::string& name);
    SessionContent* getSessionContent() const;
    quillmere::sessions::SessionListClient& getSessionListClient() noexcept { return *sessionList; }

    // Tests replace the millisecond counter the failover reads.
    void setMillisecondClockForTesting (std::function<juce::uint32()> clock) { millisecondClock = std::move (clock); }

    // The learn menu of a learnable control (what a popup click on it opens).
    void openLearnMenu (juce::Component& control);

    // Shows a built learn menu; replaced by tests, which then hold the menu and its result callback.
    std::function<void (const juce::PopupMenu& menu, std::function<void (int)> onResult)> presentLearnMenu;

    //==============================================================================================
    // Conversions shared with the tests.
    static constexpr double clickVolumeMinDb = -60.0;
    static constexpr double clickVolumeMaxDb = 6.020599842071533; // 20 log10 (2)
    static float clickGainFromDb (double db);
    static double clickDbFromGain (float gain);
    static juce::String clickVolumeText (double db);
    static const std::array<int, 8>& latencyOptions();
    static int nearestLatencyOption (int ms);
    static int nextLatencyOption (int ms);
    // A peer's nickname made safe for one row of a label: control characters are removed.
    static juce::String displayNickname (const juce::String& name);
    static juce::String buildText();

    // Tests replace the transport image data (by resource file name, such as "play_on.png").
    static void setTransportImageDataForTesting (std::function<juce::MemoryBlock (const juce::String&)> provider);

    juce::Colour getTextColour() const noexcept { return textColour; }
    juce::Colour getBackgroundColour() const noexcept { return backgroundColour; }
    // The Options window, once it has been opened.
    juce::DialogWindow* getOptionsWindow() const noexcept { return optionsWindow.get(); }

    // Every control by its member name, including those that are not children of the window.
    juce::Component* findControl (const juce::String& memberName) const;
    int getActiveBeatIndex() const noexcept { return activeBeatIndex; }
    int getShownBeatsPerBar() const noexcept { return shownBeatsPerBar; } // the lights in the row drawn
    bool isTransportActiveForDisplay() const noexcept { return transportActiveForDisplay; }
    juce::Rectangle<int> getRemoteWaveformBounds() const noexcept { return remoteWaveformBounds; }
    size_t getSenderRowCount() const noexcept { return senderRows.size(); }
    const juce::Label& getSenderRowLabel (size_t i) const { return senderRows[i]->nameLabel; }
    juce::Slider& getSenderRowSlider (size_t i) { return senderRows[i]->volumeSlider; }
    bool hasTransportImages() const noexcept { return playButton.getNormalImage().isValid(); }
    // Runs one tick of the refresh cycle now.
    void runRefreshTickForTesting() { timerCallback(); }
    PluginRackComponent* getRackComponentForTesting (int strip) const { return rackComponents[(size_t) juce::jlimit (0, 7, strip)]; }
    bool isRefreshTimerRunning() const { return isTimerRunning(); }

private:
    struct SenderVolumeRow
    {
        uint32_t senderId = 0;
        juce::Label nameLabel;
        MidiLearnSlider volumeSlider;
    };

    void timerCallback() override;
    void setUpControls();
    void addLearnable (juce::Component& c, OstinaroProcessor::MidiLearnTarget target);
    OstinaroProcessor::MidiLearnTarget learnTargetOf (const juce::Component* c) const;
    bool* swallowFlagOf (const juce::Component* c);
    void restoreAfterPopupClick (const juce::Component* c);
    void handleLearnMenuResult (int result, OstinaroProcessor::MidiLearnTarget target, juce::Component* anchor);
    void rebuildSenderRows (const std::vector<OstinaroProcessor::SenderChunkStatus>& rows);
    // The status line in one line, or in two smaller ones (the second names a folder that cannot be written).
    void showStatusInTwoLines (bool twoLines);
    void selectLatency (int ms);
    bool isLearnable (const juce::Component* c) const;

    OstinaroProcessor& processorRef;
    juce::LookAndFeel_V4 lookAndFeel;

    juce::Colour backgroundColour { 18, 18, 18 };
    juce::Colour textColour { juce::Colours::white };
    juce::Colour accentColour { juce::Colours::lightgreen };
    juce::Colour trackColour { 64, 96, 96 };
    juce::Colour thumbColour { 90, 200, 255 };
    juce::Colour panelColour { 30, 38, 38 };
    juce::Colour textBoxTextColour { juce::Colours::white };
    juce::Colour tickColour { 90, 200, 255 };
    juce::Colour toggleTextColour { juce::Colours::white };
    juce::Colour outlineColour { 58, 69, 69 };

    juce::ImageButton playButton;
    juce::ImageButton stopButton;
    juce::ToggleButton clickToggle { "Click" };
    juce::TextButton optionsButton { "Options" };
    juce::TextButton mixerButton { "Mixer" };
    juce::TextButton masterButton { "Master" };
    juce::TextButton demoButton { "Demo" };
    juce::TextButton drumsButton { "Drums" };
    juce::TextButton sessionButton { "Session" };
    juce::TextButton debugButton { "Debug" };
    juce::TextButton cyclicButton { "Cyclic" };
    juce::TextButton backButton { "Back" };
    juce::Label clickVolumeLabel { {}, "Click Vol" };
    MidiLearnSlider clickVolumeSlider;
    juce::ToggleButton remoteDuringRecordToggle { "Remote During Record" };
    juce::Label drumLabel { {}, "Drums" };
    juce::ToggleButton drumEnableToggle { "Enable Drums" };
    juce::TextButton tapButton { "Tap" };
    juce::Label drumStyleLabel { {}, "Style" };
    juce::ComboBox drumStyleBox;
    juce::TextButton drumStylePrevButton { "-" };
    juce::TextButton drumStyleNextButton { "+" };
    juce::Label drumGrooveLabel { {}, "Groove" };
    juce::ComboBox drumGrooveBox;
    juce::TextButton drumGroovePrevButton { "-" };
    juce::TextButton drumGrooveNextButton { "+" };
    juce::Label drumPatternLabel { {}, "Pattern" };
    juce::ComboBox drumPatternBox;
    juce::TextButton drumPatternPrevButton { "-" };
    juce::TextButton drumPatternNextButton { "+" };
    juce::ToggleButton liveMonitorToggle { "Enable Live" };
    juce::Label latencyLabel { {}, "Latency" };
    juce::ComboBox latencyBox;
    juce::TextButton latencyCycleButton { "160 ms" };
    juce::Label beatsPerBarLabel { {}, "Beats/Bar" };
    MidiLearnSlider beatsPerBarSlider;
    juce::Label recordBarsLabel { {}, "Record Bars" };
    MidiLearnSlider recordBarsSlider;
    juce::Label playLoopsLabel { {}, "Play Loops" };
    MidiLearnSlider playLoopsSlider;
    juce::Label bpmLabel { {}, "BPM" };
    MidiLearnSlider bpmSlider;
    juce::Label countInLabel { {}, "Count-in Beats" };
    MidiLearnSlider countInSlider;
    juce::Label syncedSettingsLabel;

    int syncedSettingsTicks = 0;
    juce::uint32 lastSettingsUpdateCounter = 0;

    juce::Label beatDigitsLabel { {}, "-" };
    juce::Label barDigitsLabel { {}, "-" };
    juce::Label digitDotLabel { {}, "." };

    juce::Label nicknameLabel { {}, "Nickname" };
    juce::TextEditor nicknameEditor;

    juce::Label statusLabel { {}, "Not connected" };
    juce::String statusUnfitted; // the status text last fitted to the label, at statusFittedWidth
    int statusFittedWidth = -1;
    juce::Label buildLabel;
    juce::Label audioHealthLabel { {}, "Audio: no restart" };
    juce::Label stuckNotesLabel { {}, "Stuck notes: none" };
    juce::Label modeLabel { {}, "Mode: Idle" };
    juce::Label playbackLabel { {}, "Loop 0 | Play -" };
    juce::Label chunkTableLabel;
    juce::Label remoteVolumesLabel { {}, "Remote Volumes" };

    std::array<std::unique_ptr<juce::DialogWindow>, OstinaroProcessor::maxMixerStrips> rackWindows;
    std::array<PluginRackComponent*, OstinaroProcessor::maxMixerStrips> rackComponents {};
    std::unique_ptr<juce::DialogWindow> optionsWindow;
    bool standaloneOptionsButtonHidden = false;
    std::unique_ptr<juce::DialogWindow> drumsWindow, cyclicWindow;
    std::unique_ptr<MixerWindow> mixerWindow;
    std::unique_ptr<MasterWindow> masterWindow;
    std::unique_ptr<TimingDebugWindow> timingWindow;
    friend class DrumContent; // shows the drum controls above
    std::unique_ptr<SessionWindow> sessionWindow;

    // The endpoint state (current server URL and session, failover clock) and the session-list workers, which
    // read the server URL through their own lock.
    std::function<juce::uint32()> millisecondClock;
    std::unique_ptr<quillmere::endpoints::EndpointFailover> endpoints;
    std::unique_ptr<quillmere::sessions::SessionListClient> sessionList;

    juce::Rectangle<int> remoteWaveformBounds;
    std::vector<float> remoteWaveform;
    std::vector<std::unique_ptr<SenderVolumeRow>> senderRows;
    std::vector<uint32_t> senderRowIds;

    juce::Image playOnImage, playOffImage, stopOnImage, stopOffImage;

    bool swallowPlay = false, swallowStop = false, swallowClickToggle = false, swallowDemo = false,
         swallowClickVolume = false, swallowRemoteDuringRecord = false, swallowDrumEnable = false, swallowTap = false,
         swallowDrumStylePrev = false, swallowDrumStyleNext = false, swallowDrumGroovePrev = false,
         swallowDrumGrooveNext = false, swallowDrumPatternPrev = false, swallowDrumPatternNext = false;

    // The painted digits and beat lights for a bar of this many beats (what a change of them repaints).
    juce::Rectangle<int> readoutArea (int beatsPerBar) const;
    int activeBeatIndex = -1;
    bool transportActiveForDisplay = false;
    // The beats per bar the lights are drawn with, taken at each tick: every paint between two ticks draws the
    // same row, and a change made between ticks is seen against it.
    int shownBeatsPerBar = 4;

    // Colour call-outs opened from the learn menus; the destructor closes those still open.
    std::vector<juce::Component::SafePointer<juce::CallOutBox>> openCallOuts;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (OstinaroEditor)
};

// Opens the LED colour picker anchored at a control; each picked value becomes the on (or off) LED colour of
// every binding of the target (strip and slot -1 where the target has none). A pick made after `owner` is
// gone is dropped.
juce::CallOutBox& showLedColorPicker (OstinaroProcessor& processor, juce::Component* anchor, OstinaroProcessor::MidiLearnTarget target,
                                      bool off, LedColorPicker::Profile profile, int currentValue, int strip, int slot,
                                      juce::Component::SafePointer<juce::Component> owner);
