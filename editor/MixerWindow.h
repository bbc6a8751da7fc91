#pragma once

// The Mixer window: one column per mixer strip (one to eight) with its input, monitoring, loop sending mode,
// MIDI channel filter, volume and ducker, and a "Plugins" button for the strip's rack. Every control writes
// straight to the processor, which is the only store; refresh() reads everything back without notification.

#include "editor/OstinaroEditor.h"
#include "editor/SecondaryWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>

class MixerContent final : public juce::Component
{
public:
    static constexpr int maxStrips = OstinaroProcessor::maxMixerStrips;
    static constexpr int margin = 12, columnGap = 10;

    // Loop sending modes, as the loop-mode combo's item ids.
    enum LoopMode : int
    {
        LoopModeLive = 1,
        LoopModeSynced = 2,
        LoopModeOff = 3
    };

    // Channel menu item ids besides 1..16.
    static constexpr int menuAll = 1000, menuNone = 1001;

    MixerContent (OstinaroProcessor& processor, juce::Colour background, juce::Colour text,
                  std::function<void (int)> onOpenPluginRack);
    ~MixerContent() override;

    void refresh();
    void applyLoopMode (int strip, int mode);
    static juce::String formatMidiMask (juce::uint16 mask);
    // The channel menu's new mask for a result, from the mask as it was when the menu opened (0: unchanged).
    static juce::uint16 maskForMenuResult (juce::uint16 mask, int result);

    void paint (juce::Graphics& g) override;
    void resized() override;
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;

    // Shows a built menu; tests replace it and then hold the menu and its result callback.
    std::function<void (const juce::PopupMenu& menu, std::function<void (int)> onResult)> presentMenu;

    struct StripUi
    {
        juce::Label name;
        juce::ToggleButton monitor { "Monitor" };
        juce::ToggleButton mono { "Mono" };
        juce::Label inputLabel { {}, "Input" };
        juce::ComboBox input;
        int inputShown = 0; // the item refresh() last showed, or the pick last applied
        juce::ToggleButton liveOnStop { "Live on Stop" };
        juce::Label loopModeLabel { {}, "Loop Mode" };
        juce::ComboBox loopMode;
        int loopModeShown = 0;
        juce::Label midiLabel { {}, "MIDI Ch" };
        juce::TextButton midiChannels { "All" };
        juce::Label volumeLabel { {}, "Track Vol" };
        MidiLearnSlider volume;
        bool volumeGuard = false;
        juce::TextButton plugins { "Plugins" };
        juce::ToggleButton ducker { "Ducker" };
        juce::Label depthLabel { {}, "Depth" };
        MidiLearnSlider depth;
        bool depthGuard = false;
        juce::Label releaseLabel { {}, "Release" };
        MidiLearnSlider release;
        juce::Label smoothLabel { {}, "Smooth Hz" };
        MidiLearnSlider smooth;
        juce::Label phaseLabel { {}, "Phase ms" };
        MidiLearnSlider phase;

        // Every control, top down as laid out.
        std::vector<juce::Component*> controls();
    };

    // Controls, for the tests.
    juce::TextButton& getAddButton() noexcept { return addButton; }
    juce::TextButton& getRemoveButton() noexcept { return removeButton; }
    StripUi& getStrip (int strip) { return strips[(size_t) juce::jlimit (0, maxStrips - 1, strip)]; }

private:
    void setUpStrip (int i);
    void openChannelMenu (int strip);
    void openLearnMenu (int strip, OstinaroProcessor::MidiLearnTarget target);
    void showMenu (juce::PopupMenu& menu, std::function<void (int)> onResult);
    // A popup click on a strip's volume or depth slider (strips below the count only); empty otherwise.
    struct LearnHit
    {
        int strip = -1;
        OstinaroProcessor::MidiLearnTarget target = OstinaroProcessor::None;
        juce::Slider* slider = nullptr;
        bool* guard = nullptr;
    };
    LearnHit findLearnHit (const juce::MouseEvent& e);
    double learnValue (const LearnHit& hit) const;
    // While the guard is up a reported change writes nothing: the slider goes back to the processor's value.
    bool holdForLearnClick (const LearnHit& hit);

    OstinaroProcessor& processor;
    juce::Colour backgroundColour, textColour;
    std::function<void (int)> onOpenPluginRack;
    juce::TextButton addButton { "Add Track" };
    juce::TextButton removeButton { "Remove Track" };
    std::array<StripUi, maxStrips> strips;
    int laidOutStripCount = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MixerContent)
};

class MixerWindow final : public SecondaryWindow<MixerContent>
{
public:
    static constexpr int contentWidth = 680, contentHeight = 640;

    MixerWindow (OstinaroProcessor& processor, juce::Colour background, juce::Colour text,
                 std::function<void (int)> onOpenPluginRack)
        : SecondaryWindow ("Mixer", background, contentWidth, contentHeight, processor, background, text,
                           std::move (onOpenPluginRack))
    {
    }
};
