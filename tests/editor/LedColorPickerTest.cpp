/*
 * Checks the LED colour picker without a window on screen, by calling the component's own methods.
 * A profile decides which values are offered; a value's position in that list is its cell index,
 * and the width limit decides how many columns those cells are laid out in. Keys and clicks both
 * end in the callback, which receives the value and not the index. The last test paints into an
 * image and counts pixels to tell whether a cell carries a number.
 */
#include "editor/LedColorPicker.h"

#include <gtest/gtest.h>

using Profile = LedColorPicker::Profile;
using Picker = LedColorPicker::PickerComponent;

TEST (LedColorPicker, SizesPerProfileAndWidthLimit)
{
    struct Case
    {
        Profile profile;
        // A limit of 0 means no limit.
        int limit, columns, rows, width, height;
    };
    // Each side is 32 pixels of margin plus 36 per cell. With a limit of 300, (300 - 32) / 36
    // gives 7 columns, 128 values need 19 rows, and the size is 284 by 716. At least one column is
    // kept, so a limit of 60 still gives a width of 68. A generous limit of 1000 does not go
    // beyond 16 columns.
    const Case cases[] = {
        { Profile::ApcClassic, 0, 4, 1, 176, 68 },   { Profile::Generic, 0, 16, 8, 608, 320 },
        { Profile::ApcMk2, 1000, 16, 8, 608, 320 }, { Profile::Generic, 300, 7, 19, 284, 716 },
        { Profile::Generic, 60, 1, 128, 68, 4640 },  { Profile::ApcClassic, 100, 1, 4, 68, 176 },
    };
    for (const auto& c : cases)
    {
        Picker p (c.profile, {}, -1, c.limit);
        EXPECT_EQ (p.getColumns(), c.columns) << c.limit;
        EXPECT_EQ (p.getRows(), c.rows) << c.limit;
        EXPECT_EQ (p.getWidth(), c.width) << c.limit;
        EXPECT_EQ (p.getHeight(), c.height) << c.limit;
    }
}

TEST (LedColorPicker, PaletteSpotChecks)
{
    EXPECT_EQ (LedColorPicker::apcMk2PaletteColour (0), 0x000000u);
    EXPECT_EQ (LedColorPicker::apcMk2PaletteColour (5), 0xFF0000u);
    EXPECT_EQ (LedColorPicker::apcMk2PaletteColour (21), 0x00FF00u);
    EXPECT_EQ (LedColorPicker::apcMk2PaletteColour (45), 0x0000FFu);
    // Values 45 and 67 share one colour, so a colour cannot be turned back into a unique value.
    EXPECT_EQ (LedColorPicker::apcMk2PaletteColour (67), 0x0000FFu);
    EXPECT_EQ (LedColorPicker::apcMk2PaletteColour (119), 0xE0FFFFu);
    EXPECT_EQ (LedColorPicker::apcMk2PaletteColour (127), 0x4B1502u);
    EXPECT_EQ (LedColorPicker::apcMk2PaletteColour (500), 0x4B1502u); // clamped

    EXPECT_EQ (LedColorPicker::paletteColourForValue (0, Profile::Generic), juce::Colours::black);
    // Hue 1.0 is the same as hue 0, so the last value is red. Saturation 0.9 leaves about a tenth
    // of 255 in green, hence the bound of 30 below.
    EXPECT_EQ (LedColorPicker::paletteColourForValue (127, Profile::Generic), juce::Colour::fromHSV (1.0f, 0.9f, 1.0f, 1.0f));
    const auto red = LedColorPicker::paletteColourForValue (127, Profile::Generic);
    EXPECT_EQ (red.getRed(), 255);
    EXPECT_LT (red.getGreen(), 30);

    EXPECT_EQ (LedColorPicker::paletteColourForValue (1, Profile::ApcClassic), juce::Colour (0xff00ff00));
    EXPECT_EQ (LedColorPicker::paletteColourForValue (3, Profile::ApcClassic), juce::Colour (0xffff2020));
    EXPECT_EQ (LedColorPicker::paletteColourForValue (5, Profile::ApcClassic), juce::Colour (0xffffb000));
    // A value the classic pads do not offer takes its Generic colour.
    EXPECT_EQ (LedColorPicker::paletteColourForValue (2, Profile::ApcClassic), LedColorPicker::paletteColourForValue (2, Profile::Generic));

    // Dark RGB entries show livelier: 0x190000 (value 7) becomes a bright enough red.
    const auto dark = LedColorPicker::paletteColourForValue (7, Profile::ApcMk2);
    EXPECT_GT (dark.getRed(), 0x19);
    EXPECT_EQ (dark.getGreen(), 0);
    // Brightness is lifted to its square root: 25 / 255 is about 0.098 and becomes about 0.313, a
    // red of roughly 80. Full brightness maps to itself, so white stays white.
    EXPECT_NEAR (dark.getBrightness(), std::sqrt (0x19 / 255.0f), 0.01f);
    EXPECT_EQ (LedColorPicker::paletteColourForValue (3, Profile::ApcMk2), juce::Colours::white);

    EXPECT_EQ (LedColorPicker::valuesForProfile (Profile::ApcClassic), (std::vector<int> { 0, 1, 3, 5 }));
    EXPECT_EQ (LedColorPicker::valuesForProfile (Profile::ApcMk2).size(), 128u);
    EXPECT_EQ (LedColorPicker::profileFromInt (1), Profile::ApcMk2);
    EXPECT_EQ (LedColorPicker::profileFromInt (2), Profile::ApcClassic);
    // A number that stands for no profile falls back to Generic.
    EXPECT_EQ (LedColorPicker::profileFromInt (7), Profile::Generic);
}

TEST (LedColorPicker, ArrowKeysApplyEveryColourOnTheWay)
{
    std::vector<int> picked;
    // Without a limit the Generic grid has 16 columns, and here value and index are the same, so
    // up and down change the picked value by 16.
    Picker p (Profile::Generic, [&] (int v) { picked.push_back (v); }, 17, 0);
    EXPECT_EQ (p.getSelectedIndex(), 17);

    const auto key = [&] (int code) { return p.keyPressed (juce::KeyPress (code)); };
    EXPECT_TRUE (key (juce::KeyPress::rightKey));
    EXPECT_TRUE (key (juce::KeyPress::rightKey));
    EXPECT_TRUE (key (juce::KeyPress::downKey));
    EXPECT_TRUE (key (juce::KeyPress::leftKey));
    EXPECT_TRUE (key (juce::KeyPress::upKey));
    EXPECT_EQ (picked, (std::vector<int> { 18, 19, 35, 34, 18 }));

    // Down from the last row goes to the last cell; from there nothing changes but the key is taken.
    picked.clear();
    // From 18 the downs give 34, 50, 66, 82, 98 and 114, which is in the last row. The seventh
    // would be 130 and is held at 127.
    for (int i = 0; i < 7; ++i)
        key (juce::KeyPress::downKey);
    EXPECT_EQ (picked.back(), 127);
    const auto count = picked.size();
    EXPECT_TRUE (key (juce::KeyPress::downKey));
    EXPECT_EQ (picked.size(), count);

    // Keys the picker does not use are reported as not handled, and so is an arrow key pressed
    // together with Shift.
    EXPECT_FALSE (key (juce::KeyPress::escapeKey));
    EXPECT_FALSE (p.keyPressed (juce::KeyPress (juce::KeyPress::leftKey, juce::ModifierKeys::shiftModifier, 0)));
}

TEST (LedColorPicker, ClicksPickTheCellUnderThePoint)
{
    std::vector<int> picked;
    Picker p (Profile::ApcClassic, [&] (int v) { picked.push_back (v); }, 2, 0);
    EXPECT_EQ (p.getSelectedIndex(), 0); // a value not offered highlights the first cell

    EXPECT_TRUE (p.pickAt ({ 5, 30 }));   // the left margin counts as column 0
    // x is 91, and (91 - 16) / 36 gives column 2, whose value is 3. The next point is the last
    // pixel of cell 3 in both directions.
    EXPECT_TRUE (p.pickAt ({ 16 + 36 * 2 + 3, 20 }));
    EXPECT_TRUE (p.pickAt ({ 16 + 36 * 3 + 35, 51 }));
    EXPECT_FALSE (p.pickAt ({ 16 + 36 * 4 + 2, 20 })); // right of the last column
    EXPECT_FALSE (p.pickAt ({ 30, 16 + 36 + 1 }));     // below the only row
    EXPECT_EQ (picked, (std::vector<int> { 0, 3, 5 }));
    EXPECT_EQ (p.getSelectedIndex(), 3);

    // Cells past the end of the values stay empty.
    Picker narrow (Profile::Generic, [&] (int v) { picked.push_back (v); }, -1, 300);
    picked.clear();
    // Seven columns by 19 rows make 133 places for 128 values. Row 18 starts at index 126, so its
    // column 1 is the last value and column 2 is empty.
    EXPECT_FALSE (narrow.pickAt ({ 16 + 36 * 2 + 5, 16 + 36 * 18 + 5 })); // index 128
    EXPECT_TRUE (narrow.pickAt ({ 16 + 36 * 1 + 5, 16 + 36 * 18 + 5 }));  // index 127
    EXPECT_EQ (picked, (std::vector<int> { 127 }));
}

TEST (LedColorPicker, GenericCellsCarryNoNumbersOthersDo)
{
    const auto renderCell = [] (Profile profile) {
        // Value 99 keeps the selection away from cell 3 in the two profiles compared below, so its
        // highlight cannot add to the count.
        Picker p (profile, {}, 99, 0);
        juce::Image image (juce::Image::RGB, p.getWidth(), p.getHeight(), true);
        juce::Graphics g (image);
        p.paint (g);
        // The centre of cell 3 (value 3 in every profile's list, or 5 for the classic pads).
        int differing = 0;
        // A pixel just inside the cell's corner serves as the fill colour; every pixel of the 25
        // by 25 square that differs from it is counted.
        const auto base = image.getPixelAt (21 + 36 * 3 + 2, 21 + 2);
        for (int y = 21; y < 46; ++y)
            for (int x = 21 + 36 * 3; x < 46 + 36 * 3; ++x)
                differing += image.getPixelAt (x, y) != base ? 1 : 0;
        return differing;
    };
    const int plain = renderCell (Profile::Generic); // rounded corners only
    EXPECT_LE (plain, 24); // four anti-aliased corners
    EXPECT_GT (renderCell (Profile::ApcMk2), plain + 30); // the value drawn in the cell
}
