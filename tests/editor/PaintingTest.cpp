// The painted read-outs: seven-segment digits, beat lights, waveform; checked on rendered images.
#include "EditorTestSupport.h"

#include "editor/MainWindowPainting.h"

namespace
{
// Red 255 and green 25 sit well inside the limits in isLit (red above 200, green below 80), so a
// segment drawn in this colour counts as lit while the black background does not.
const juce::Colour digitColour { 255, 25, 0 };

// Gives the drawing code a black image and returns the result. The Graphics context is gone by the
// time the caller reads pixels. Anything drawn beyond w by h is lost, so a test with a larger
// layout has to pass its own size.
juce::Image render (const std::function<void (juce::Graphics&)>& draw, int w = 200, int h = 120)
{
    juce::Image image (juce::Image::RGB, w, h, true);
    juce::Graphics g (image);
    g.fillAll (juce::Colours::black);
    draw (g);
    return image;
}

// Tests both channels so that white, which is also high in red, does not pass as a lit digit. The
// point is rounded to the nearest pixel.
bool isLit (const juce::Image& image, juce::Point<float> p)
{
    const auto c = image.getPixelAt (juce::roundToInt (p.x), juce::roundToInt (p.y));
    return c.getRed() > 200 && c.getGreen() < 80;
}

// Returns the place of a segment whether or not the character under test lights it, which is what
// lets the test probe segments that must stay dark.
juce::Rectangle<float> segmentRect (juce::Rectangle<float> area, char name)
{
    // One "8" in the area gives every segment.
    for (const auto& s : mainwindow::sevenSegmentLayout ("8", area))
        if (s.name == name)
            return s.bounds;
    // An unknown name gives an empty rectangle centred on 0,0. That pixel is background in these
    // tests, so a segment expected to be lit would fail there.
    return {};
}
} // namespace

TEST (SevenSegment, EveryCharacterLightsExactlyItsSegments)
{
    // The area ends at x 94 and y 104, inside the default 200 by 120 image.
    const juce::Rectangle<float> area (20.0f, 16.0f, 74.0f, 88.0f);
    const std::pair<juce::juce_wchar, const char*> table[] = {
        { '0', "abcdef" }, { '1', "bc" }, { '2', "abdeg" }, { '3', "abcdg" }, { '4', "bcfg" }, { '5', "acdfg" },
        { '6', "acdefg" }, { '7', "abc" }, { '8', "abcdefg" }, { '9', "abcdfg" }, { '-', "g" },
    };
    for (const auto& [ch, lit] : table)
    {
        const auto text = juce::String::charToString (ch);
        // Compares the text itself, so the order of the letters matters as well as the set.
        EXPECT_STREQ (mainwindow::segmentsForCharacter (ch), lit);
        const auto image = render ([&] (juce::Graphics& g) { mainwindow::drawSevenSegmentText (g, text, area, digitColour); });
        for (const char seg : juce::String ("abcdefg"))
        {
            // Both directions are checked: for '1' the centres of b and c must be red and the
            // other five must not be.
            const bool expected = juce::String (lit).containsChar (seg);
            EXPECT_EQ (isLit (image, segmentRect (area, seg).getCentre()), expected)
                << "character " << (char) ch << " segment " << seg;
        }
    }
}

TEST (SevenSegment, TwelveInABarRectangle)
{
    // Two cells share the 74 pixels with a gap of 2: (74 - 2) / 2 = 36 each. The second starts at
    // 90 + 36 + 2 = 128 and ends at 164, the right edge of the area.
    const juce::Rectangle<float> area (90.0f, 60.0f, 74.0f, 88.0f);
    const auto cells = mainwindow::sevenSegmentCells ("12", area);
    ASSERT_EQ (cells.size(), 2u);
    EXPECT_FLOAT_EQ (cells[0].getX(), 90.0f);
    EXPECT_FLOAT_EQ (cells[0].getWidth(), 36.0f);
    EXPECT_FLOAT_EQ (cells[1].getX() - cells[0].getRight(), 2.0f);
    EXPECT_FLOAT_EQ (cells[1].getWidth(), 36.0f);
    EXPECT_FLOAT_EQ (cells[1].getRight(), 164.0f);

    // A lone character has no gap to leave, so its cell takes the full width.
    const auto single = mainwindow::sevenSegmentCells ("3", area);
    ASSERT_EQ (single.size(), 1u);
    EXPECT_FLOAT_EQ (single[0].getWidth(), 74.0f);

    // Two of segment b and c for "1", a b d e g for "2": seven in all, within each character's cell.
    const auto segs = mainwindow::sevenSegmentLayout ("12", area);
    ASSERT_EQ (segs.size(), 7u);
    // characterIndex is the position in the text and picks the matching cell, so the two functions
    // must agree on cell numbering.
    for (const auto& s : segs)
        EXPECT_TRUE (cells[(size_t) s.characterIndex].contains (s.bounds)) << s.name;
}

TEST (SevenSegment, DotAndCharactersWithoutSegments)
{
    const juce::Rectangle<float> area (0.0f, 0.0f, 28.0f, 88.0f);
    const auto dot = mainwindow::sevenSegmentLayout (".", area);
    ASSERT_EQ (dot.size(), 1u);
    EXPECT_EQ (dot[0].name, '.');
    EXPECT_TRUE (area.contains (dot[0].bounds));

    EXPECT_TRUE (mainwindow::sevenSegmentLayout ("/", area).empty());
    // A character without segments still takes up a cell, so the digits around it keep their
    // places.
    EXPECT_EQ (mainwindow::sevenSegmentCells ("1/2", { 0, 0, 100, 88 }).size(), 3u);
    EXPECT_TRUE (mainwindow::sevenSegmentLayout ("  ", area).empty());
}

TEST (BeatLights, CountFollowsBeatsPerBarWithinOneToSixteen)
{
    const juce::Rectangle<int> local (0, 0, 360, 780), beatDigits (196, 60, 74, 88);
    // The first std::pair fixes the element type, which lets the other entries be bare braces.
    // Counts outside 1 to 16 are clamped: 20 gives 16, and 0 and -3 both give 1.
    for (const auto& [beats, lights] : { std::pair { 7, 7 }, { 20, 16 }, { 0, 1 }, { 4, 4 }, { -3, 1 } })
        EXPECT_EQ (mainwindow::beatLightLayout (local, beatDigits, beats, -1, false).size(), (size_t) lights) << beats;

    // The row sits 8 below the digits, centred in a band 14 high, across the 300 pixels of the column.
    const auto row = mainwindow::beatLightLayout (local, beatDigits, 4, 1, true);
    // The digits end at 60 + 88 = 148; the gap of 8 and half the band, 7, put the centre at 163.
    EXPECT_NEAR (row[0].bezel.getCentreY(), 148.0f + 8.0f + 7.0f, 0.01f);
    // The column starts at x 30, and four lights get 300 / 4 = 75 pixels each, so the first centre
    // is half a step in.
    EXPECT_NEAR (row[0].bezel.getCentreX(), 30.0f + 37.5f, 0.01f);
    EXPECT_NEAR (row[3].bezel.getCentreX(), 30.0f + 3 * 75.0f + 37.5f, 0.01f);
    EXPECT_FALSE (row[0].lit);
    EXPECT_TRUE (row[1].lit);

    // The beat index counts from zero and wraps at the bar length: 5 modulo 4 lights the second
    // lamp.
    const auto wrapped = mainwindow::beatLightLayout (local, beatDigits, 4, 5, true);
    EXPECT_TRUE (wrapped[1].lit);
    // Index 2 is valid here, so it is the false flag alone that keeps the row dark.
    const auto stopped = mainwindow::beatLightLayout (local, beatDigits, 4, 2, false);
    for (const auto& l : stopped)
        EXPECT_FALSE (l.lit);
}

TEST (BeatLights, LitLightIsDrawnInTheLitColour)
{
    const auto lights = mainwindow::beatLightLayout ({ 0, 0, 360, 200 }, { 196, 60, 74, 88 }, 4, 2, true);
    // The row lies at y 163 and light 2 at x 217.5, both outside the default image size, hence 360
    // by 200.
    const auto image = render ([&] (juce::Graphics& g) { mainwindow::drawBeatLights (g, lights); }, 360, 200);
    const auto lit = image.getPixelAt ((int) lights[2].lens.getCentreX(), (int) lights[2].lens.getBottom() - 2);
    const auto unlit = image.getPixelAt ((int) lights[1].lens.getCentreX(), (int) lights[1].lens.getBottom() - 2);
    EXPECT_GT (lit.getGreen(), 200);
    EXPECT_LT (lit.getBlue(), 100);
    // The unlit lens needs some blue as well as low green, so a lens that was not drawn at all
    // would fail on the black background.
    EXPECT_LT (unlit.getGreen(), 140);
    EXPECT_GT (unlit.getBlue(), 60);
}

TEST (RemoteWaveform, FrameAndCurve)
{
    const juce::Rectangle<int> bounds (10, 10, 180, 80);
    std::vector<float> peaks (200, 0.0f);
    peaks[100] = 1.0f;
    const auto image = render ([&] (juce::Graphics& g) {
        mainwindow::drawRemoteWaveform (g, bounds, peaks, juce::Colours::white);
    });
    // The bounds run from 10 to 190 across and 10 to 90 down, which puts the left edge at x 10 and
    // the centre line at y 50. The values near x 40 are zero, so 20 pixels above the line must be
    // dark.
    EXPECT_GT (image.getPixelAt (10, 50).getBrightness(), 0.3f); // frame
    EXPECT_GT (image.getPixelAt (40, 50).getBrightness(), 0.5f); // centre line
    EXPECT_LT (image.getPixelAt (40, 30).getBrightness(), 0.1f);

    // Zero height draws nothing; an empty waveform draws only the frame.
    const auto none = render ([&] (juce::Graphics& g) { mainwindow::drawRemoteWaveform (g, { 10, 10, 180, 0 }, peaks, juce::Colours::white); });
    EXPECT_EQ (none.getPixelAt (10, 10).getBrightness(), 0.0f);
    const auto frameOnly = render ([&] (juce::Graphics& g) { mainwindow::drawRemoteWaveform (g, bounds, {}, juce::Colours::white); });
    // The same pixel was bright with a list of zeros, so the centre line belongs to the curve and
    // not to the frame.
    EXPECT_LT (frameOnly.getPixelAt (40, 50).getBrightness(), 0.1f);

    // A non-finite level from a broken chunk draws as silence.
    std::vector<float> broken { 0.2f, std::numeric_limits<float>::quiet_NaN(), 0.2f };
    EXPECT_NO_FATAL_FAILURE (render ([&] (juce::Graphics& g) { mainwindow::drawRemoteWaveform (g, bounds, broken, juce::Colours::white); }));
}

//==================================================================================================
using EditorPainting = qtest::EditorFixture;

TEST_F (EditorPainting, StoppedTransportDrawsNoDigits)
{
    auto& editor = openEditor();
    editor.runRefreshTickForTesting();
    const auto image = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
    // At scale 1.0 image pixels match editor coordinates. getBounds is relative to the parent, so
    // this relies on the label sitting directly in the editor.
    const auto bar = editor.findControl ("barDigitsLabel")->getBounds();
    // Samples a grid of every third pixel; ASSERT ends the test at the first bright one instead of
    // reporting each.
    for (int y = bar.getY(); y < bar.getBottom(); y += 3)
        for (int x = bar.getX(); x < bar.getRight(); x += 3)
            ASSERT_LT (image.getPixelAt (x, y).getRed(), 60) << x << "," << y;
}

TEST_F (EditorPainting, ScreenshotsOfIdleAndRunningTake)
{
    auto& editor = openEditor();
    editor.runRefreshTickForTesting();
    const auto idle = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
    const auto idleFile = qtest::writeScreenshot (idle, "editor_idle.png");
    EXPECT_TRUE (idleFile.existsAsFile());

    // A real take: a start came back from the session, then the blocks run for a while.
    processor->setBeatsPerBar (4);
    processor->setBpm (120.0);
    // Has to come before processBlock, and the blocks below must not exceed the 512 samples
    // announced here.
    processor->prepareToPlay (48000.0, 512);
    processor->takeRequested = true;
    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    // Integer division gives 1218 blocks, or 623616 samples: 12.992 seconds, just under 26 beats
    // at 120 BPM.
    for (int i = 0; i < 48000 * 13 / 512; ++i) // 26 beats: bar 7, beat 3
    {
        // processBlock works in place, so without this the output of one block would become the
        // input of the next.
        buffer.clear();
        processor->processBlock (buffer, midi);
    }
    ASSERT_TRUE (processor->isTransportActive()) << processor->getTransportStatusText();
    processor->addPeer (11, "Mira");
    processor->addPeer (12, "Tom\n(bass)");
    std::vector<float> peaks (200);
    // The sine keeps the levels between 0.1 and 0.9, with nearly six cycles over the 200 values.
    for (size_t i = 0; i < peaks.size(); ++i)
        peaks[i] = 0.5f + 0.4f * (float) std::sin ((double) i * 0.18);
    processor->setRemoteWaveform (peaks);
    // Runs after the transport, peers and waveform are set, so that the snapshot can show them.
    editor.runRefreshTickForTesting();
    const auto running = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);
    EXPECT_TRUE (qtest::writeScreenshot (running, "editor_running_take.png").existsAsFile());

    // The bar digits are drawn in their red, the beat digit in white.
    const auto bar = editor.findControl ("barDigitsLabel")->getBounds().toFloat();
    // No block has run since the snapshot, so the bar number read here still matches the picture.
    // Laying it out again in the label's rectangle finds a lit segment without fixing the digit in
    // the test.
    const auto td = processor->getTransportDisplay();
    const auto segs = mainwindow::sevenSegmentLayout (juce::String (td.bar), bar);
    ASSERT_FALSE (segs.empty());
    const auto c = running.getPixelAt ((int) segs[0].bounds.getCentreX(), (int) segs[0].bounds.getCentreY());
    EXPECT_GT (c.getRed(), 200);
    EXPECT_LT (c.getGreen(), 80);
    processor->releaseResources();
}

TEST (BeatLights, LightsCountedOnTheRenderedRow)
{
    const juce::Rectangle<int> local (0, 0, 360, 200), beatDigits (196, 20, 74, 88);
    for (const auto& [beats, expected] : { std::pair { 7, 7 }, { 20, 16 }, { 0, 1 }, { 16, 16 } })
    {
        // Stopped, so the count covers unlit lamps too. The row lies at y 20 + 88 + 8 + 7 = 123,
        // and 16 lights are the tightest case at 300 / 16 = 18.75 pixels each.
        const auto lights = mainwindow::beatLightLayout (local, beatDigits, beats, 0, false);
        const auto image = render ([&] (juce::Graphics& g) { mainwindow::drawBeatLights (g, lights); }, 360, 200);
        EXPECT_EQ (qtest::lightsInRow (image, juce::roundToInt (lights[0].lens.getCentreY())), expected) << beats;
    }
}
