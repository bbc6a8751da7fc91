// The Master window and its monitor EQ plot on a real desktop (Xvfb with a window manager).
#include "rack/PluginRackComponent.h"
#include "SecondaryWindowFixture.h"
#include "editor/MasterWindow.h"
#include "SetterValues.h"

#include <cmath>

namespace
{
class MasterOnDesktop : public qtest::SecondaryWindowFixture<MasterWindow>
{
protected:
    void SetUp() override
    {
        // The base set-up comes first, then the window is opened through the editor, so each test
        // begins with the Master window showing.
        qtest::SecondaryWindowFixture<MasterWindow>::SetUp();
        showWindow (&OstinaroEditor::openMasterWindow);
    }

    MasterContent& content() { return window->getContent(); }

    // Lets the room measurement run: a +9 dB resonance at 1 kHz between the monitor output and the input.
    void measureRoom()
    {
        constexpr double rate = 48000.0;
        constexpr int block = 512;
        // The click and the first strip's input are switched off so that neither the metronome nor
        // the returned signal mixes with the measurement's own output.
        processor->setClickEnabled (false);
        processor->setMixerStripInputEnabled (0, false);
        processor->prepareToPlay (rate, block);
        juce::IIRFilter room;
        room.setCoefficients (juce::IIRCoefficients::makePeakFilter (rate, 1000.0, 3.0, juce::Decibels::decibelsToGain (9.0f)));
        std::vector<float> heard ((size_t) block, 0.0f);
        juce::AudioBuffer<float> buffer (2, block);
        juce::MidiBuffer midi;
        processor->beginMonitorEqMeasurement();
        // Both conditions are needed: a requested measurement starts only with the next block, so
        // "not measuring" alone would end the loop before it began. The guard stops after 5000
        // blocks, about 53 s of audio; the caller then finds no measurement and fails instead of
        // hanging.
        for (int guard = 0; guard < 5000 && (processor->isMonitorEqMeasuring() || ! processor->hasMonitorEqMeasurement()); ++guard)
        {
            // Both input channels carry the same signal, so the result does not depend on which
            // one is chosen for the measurement.
            buffer.copyFrom (0, 0, heard.data(), block);
            buffer.copyFrom (1, 0, heard.data(), block);
            processor->processBlock (buffer, midi);
            // processBlock works in place, so the output has to be taken from the buffer now,
            // before the next round overwrites it with input. The filter keeps its state from
            // block to block, which makes the room continuous.
            std::copy (buffer.getReadPointer (0), buffer.getReadPointer (0) + block, heard.begin());
            room.processSamples (heard.data(), block);
        }
        processor->releaseResources();
    }
};

// Whether an orange pixel lies within a pixel or two of the point.
bool orangeNear (const juce::Image& image, juce::Point<int> at)
{
    // The box is 3 pixels wide and 5 high, which allows for rounding and for a line that is drawn
    // with soft edges.
    for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
        {
            // Near the edge of the image this may ask for a pixel outside it; JUCE answers with
            // transparent black, which does not pass as orange.
            const auto c = image.getPixelAt (at.x + dx, at.y + dy);
            if (c.getRed() > 200 && c.getGreen() > 110 && c.getGreen() < 200 && c.getBlue() < 80)
                return true;
        }
    return false;
}
} // namespace

TEST_F (MasterOnDesktop, InputChannelAndTypedRanges)
{
    EXPECT_EQ (window->getName(), "Master");
    EXPECT_EQ (content().getWidth(), 720);
    EXPECT_EQ (content().getHeight(), 820);

    // "Ch 1" from the combo's menu, picked by keys.
    auto& box = content().getInputBox();
    EXPECT_EQ (box.getText(), "Ch 0");
    // One step down from the current "Ch 0".
    ASSERT_TRUE (qtest::DesktopInput::pickMenuItem ([&] { input.click (box, input.leftButton); }, 1));
    EXPECT_EQ (processor->getMonitorEqInputChannel(), 1);
    EXPECT_EQ (box.getText(), "Ch 1");

    // Typed values outside the range land on its ends, in the slider and in the processor.
    input.typeIntoSlider (content().getRangeLow(), "5");
    EXPECT_EQ (content().getRangeLow().getValue(), 10.0);
    EXPECT_EQ (processor->getMonitorEqRangeLowHz(), 10);
    input.typeIntoSlider (content().getRangeHigh(), "30000");
    EXPECT_EQ (content().getRangeHigh().getValue(), 20000.0);
    EXPECT_EQ (processor->getMonitorEqRangeHighHz(), 20000);
    input.typeIntoSlider (content().getBoost(), "18");
    EXPECT_EQ (processor->getMonitorEqMaxBoostDb(), 18);

    // The band frequency slider's middle position is 1 kHz.
    auto& freq = content().getBand (0).frequency;
    // The conversion goes through the slider's skew, so this checks the skew itself and needs no
    // mouse.
    EXPECT_NEAR (freq.proportionOfLengthToValue (0.5), 1000.0, 1e-6);

    // The master rack sits between the bridge status and the equaliser, at its own preferred height with its
    // message line below the slots.
    PluginRackComponent* rack = nullptr;
    // The rack is looked up by type among the children.
    for (auto* child : content().getChildren())
        if (auto* r = dynamic_cast<PluginRackComponent*> (child))
            rack = r;
    ASSERT_NE (rack, nullptr);
    // The preferred height does not include the message line, so the layout has to add it;
    // otherwise the line would take room from the slots.
    EXPECT_EQ (rack->getHeight(), rack->getPreferredHeight() + PluginRackComponent::messageLineHeight);
    EXPECT_EQ (rack->getBounds(), content().getRackArea());
    EXPECT_TRUE (rack->isShowing());
}

TEST_F (MasterOnDesktop, BandFromTheSlidersIsDrawnThroughItsPeak)
{
    // The range is opened wide first so that both frequencies looked at below, 1 kHz and 30 Hz,
    // lie inside it.
    processor->setMonitorEqRangeLowHz (20);
    processor->setMonitorEqRangeHighHz (20000);
    auto& band = content().getBand (0);
    input.click (band.on, input.leftButton);
    input.typeIntoSlider (band.frequency, "1000");
    input.typeIntoSlider (band.gain, "6");
    input.typeIntoSlider (band.q, "1");
    EXPECT_TRUE (processor->isMonitorEqBandEnabled (0));
    EXPECT_FLOAT_EQ (processor->getMonitorEqBandFreq (0), 1000.0f);
    EXPECT_FLOAT_EQ (processor->getMonitorEqBandGainDb (0), 6.0f);
    EXPECT_FLOAT_EQ (processor->getMonitorEqBandQ (0), 1.0f);
    for (int b = 1; b < 4; ++b)
        EXPECT_FALSE (processor->isMonitorEqBandEnabled (b));

    auto& plot = content().getPlot();
    ASSERT_GT (plot.getHeight(), 100);
    // The snapshot paints the plot there and then, so there is no need to wait for a repaint on
    // the desktop.
    const auto image = plot.createComponentSnapshot (plot.getLocalBounds());
    // The plot's own conversions give the pixel, so the test holds at any plot size.
    const juce::Point<int> peak ((int) std::round (plot.xForFrequency (1000.0)), (int) std::round (plot.yForDb (6.0)));
    EXPECT_TRUE (orangeNear (image, peak)) << peak.toString();
    // Far from the band the line is back at 0 dB, and nothing orange is at +6 dB there.
    const juce::Point<int> flat ((int) std::round (plot.xForFrequency (30.0)), (int) std::round (plot.yForDb (0.0)));
    EXPECT_TRUE (orangeNear (image, flat)) << flat.toString();
    // This takes the column of the flat point and the row of the peak. It rules out a plot that is
    // orange all over or a line that sits at +6 dB throughout, either of which would pass the peak
    // check.
    EXPECT_FALSE (orangeNear (image, { flat.x, peak.y }));

    qtest::writeScreenshot (content().createComponentSnapshot (content().getLocalBounds()), "master_window.png");
}

TEST_F (MasterOnDesktop, ApplyAndBridgeSwitchShowAtOnce)
{
    measureRoom();
    ASSERT_TRUE (processor->hasMonitorEqMeasurement());
    // The measurement ran without the window being told, so the controls are brought up to date
    // first. The band is still off after that: measuring alone switches no band on, only "Apply"
    // does.
    content().refresh();
    EXPECT_FALSE (content().getBand (0).on.getToggleState());

    input.click (content().getApplyButton(), input.leftButton);
    ASSERT_TRUE (processor->isMonitorEqBandEnabled (0));
    auto& row = content().getBand (0);
    EXPECT_TRUE (row.on.getToggleState());
    // The sliders may show the processor's values rounded, so they are compared within a small
    // tolerance.
    EXPECT_NEAR (row.frequency.getValue(), processor->getMonitorEqBandFreq (0), 0.5);
    EXPECT_NEAR (row.gain.getValue(), processor->getMonitorEqBandGainDb (0), 0.05);
    EXPECT_NEAR (row.q.getValue(), processor->getMonitorEqBandQ (0), 0.05);
    // The simulated room adds 9 dB, so the correction has to be a cut, and here one of more than 5
    // dB.
    EXPECT_LT (row.gain.getValue(), -5.0);
    qtest::writeScreenshot (content().createComponentSnapshot (content().getLocalBounds()), "master_window_measured.png");

    // The bridge switch: the status line follows it at once and then with the plot's timer.
    EXPECT_EQ (content().getBridgeStatus().getText(), "Bridge: disabled");
    input.click (content().getBridgeToggle(), input.leftButton);
    EXPECT_TRUE (processor->isStudioBridgeEnabled());
    EXPECT_TRUE (content().getBridgeStatus().getText().startsWith ("Bridge: ")) << content().getBridgeStatus().getText();
    // The exact words depend on the state the bridge gets into, so the test asks only for the
    // prefix and for a text other than the disabled one.
    EXPECT_NE (content().getBridgeStatus().getText(), "Bridge: disabled");
    // Switched off through the processor and not by the toggle, so no click handler runs and only
    // the timer can bring the text up to date.
    processor->setStudioBridgeEnabled (false);
    EXPECT_TRUE (qtest::pumpUntil ([this] { return content().getBridgeStatus().getText() == "Bridge: disabled"; }, 2000));
}

TEST_F (MasterOnDesktop, OpeningAgainKeepsOneWindowAndRefreshes)
{
    // Set behind the window's back: the slider keeps its old value until the window is opened
    // again and refreshed. 0.25 is exact in both float and double, so the comparison at the end
    // can be strict.
    processor->setMonitorEqStrength (0.25f);
    EXPECT_NE (content().getStrength().getValue(), 0.25);
    pressEscape();
    EXPECT_FALSE (window->isVisible());
    editor->openMasterWindow();
    // Escape only hid the window, so opening it again has to bring back the same object with its
    // content.
    EXPECT_EQ (findWindow(), window);
    EXPECT_TRUE (window->isVisible());
    EXPECT_DOUBLE_EQ (content().getStrength().getValue(), 0.25);
}

TEST_F (MasterOnDesktop, EachControlWritesItsOwnSetterOnly)
{
    // Prepared, so that a requested measurement starts at the next block.
    constexpr int block = 256;
    processor->setClickEnabled (false);
    processor->prepareToPlay (48000.0, block);
    content().refresh();
    juce::AudioBuffer<float> audio (2, block);
    juce::MidiBuffer midi;

    // Takes a picture of everything these controls can set. A silent block is processed first
    // because a requested measurement shows as running only once a block has started it.
    const auto values = [&] {
        // processBlock leaves its output in the buffer, which would otherwise be the input of the
        // next call.
        audio.clear();
        processor->processBlock (audio, midi);
        qtest::SetterValues v {
            { "bridge", processor->isStudioBridgeEnabled() },
            { "eq enabled", processor->isMonitorEqEnabled() },
            { "input channel", processor->getMonitorEqInputChannel() },
            { "range low", processor->getMonitorEqRangeLowHz() },
            { "range high", processor->getMonitorEqRangeHighHz() },
            { "boost", processor->getMonitorEqMaxBoostDb() },
            { "cut", processor->getMonitorEqMaxCutDb() },
            { "strength", processor->getMonitorEqStrength() },
            { "measuring", processor->isMonitorEqMeasuring() },
        };
        // Goes by the processor's own band count, so a control that wrote to a band without a row
        // of its own would show as well.
        for (int b = 0; b < processor->getMonitorEqEqBandCount(); ++b)
        {
            const auto n = "band " + std::to_string (b + 1) + " ";
            v[n + "on"] = processor->isMonitorEqBandEnabled (b);
            v[n + "frequency"] = processor->getMonitorEqBandFreq (b);
            v[n + "gain"] = processor->getMonitorEqBandGainDb (b);
            v[n + "q"] = processor->getMonitorEqBandQ (b);
        }
        return v;
    };

    struct Row
    {
        std::string control;
        std::function<void()> act;
        // The complete list of entries that may differ afterwards, with their new values.
        qtest::SetterValues changed;
    };
    // These helpers only build the action; it runs later, in the loop at the end. The control is
    // held by reference and so must live until then, while the text for a slider is copied.
    const auto clickOn = [this] (juce::Component& c) { return [this, &c] { input.click (c, input.leftButton); }; };
    const auto type = [this] (juce::Slider& s, juce::String text) { return [this, &s, text] { input.typeIntoSlider (s, text); }; };
    std::vector<Row> rows {
        { "Studio Bridge", clickOn (content().getBridgeToggle()), { { "bridge", 1 } } },
        { "Enable EQ", clickOn (content().getEnableToggle()), { { "eq enabled", 1 } } },
        { "Input Ch", [&] { ASSERT_TRUE (qtest::DesktopInput::pickMenuItem ([&] { input.click (content().getInputBox(), input.leftButton); }, 1)); },
          { { "input channel", 1 } } },
        { "range low", type (content().getRangeLow(), "123"), { { "range low", 123 } } },
        { "range high", type (content().getRangeHigh(), "9876"), { { "range high", 9876 } } },
        { "boost", type (content().getBoost(), "17"), { { "boost", 17 } } },
        { "cut", type (content().getCut(), "7"), { { "cut", 7 } } },
        { "Strength", type (content().getStrength(), "0.37"), { { "strength", 0.37 } } },
    };
    for (int b = 0; b < 4; ++b)
    {
        auto& band = content().getBand (b);
        const auto n = "band " + std::to_string (b + 1) + " ";
        // Each band gets values of its own, 307 Hz, -3.5 dB and 2.5 for the first and 1207 Hz,
        // -6.5 dB and 5.5 for the fourth, so a control wired to the wrong band or setting cannot
        // pass by coincidence.
        const double frequency = 300.0 * (b + 1) + 7.0, gain = -3.5 - b, q = 2.5 + b;
        rows.push_back ({ n + "On", clickOn (band.on), { { n + "on", 1 } } });
        rows.push_back ({ n + "frequency", type (band.frequency, juce::String (frequency)), { { n + "frequency", frequency } } });
        rows.push_back ({ n + "gain", type (band.gain, juce::String (gain)), { { n + "gain", gain } } });
        rows.push_back ({ n + "Q", type (band.q, juce::String (q)), { { n + "q", q } } });
    }
    // Last: the measurement it starts runs on through the following blocks.
    rows.push_back ({ "Measure", clickOn (content().getMeasureButton()), { { "measuring", 1 } } });

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.control);
        // Taken anew for each row, because the changes made by earlier rows stay in place.
        const auto before = values();
        row.act();
        qtest::expectOnlyChanged (before, values(), row.changed);
    }
    processor->releaseResources();
}
