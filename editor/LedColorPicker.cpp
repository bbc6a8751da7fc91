/*
 * Shows the LED values of a controller profile as a grid of coloured cells and reports each pick
 * through a callback. show builds a PickerComponent, decides whether its box lives inside the
 * window or on the desktop, and gives the picker to the box. The profile fixes both the list of
 * values and their colours. Inside the picker, positions are cell indices into values, and the LED
 * value itself is looked up just for painting and for the callback. Clicks and arrow keys both end
 * in select, whose callback may delete the picker.
 */
#include "editor/LedColorPicker.h"

#include <array>
#include <cmath>

namespace
{
// The 128 colours the RGB pads show for each LED value.
constexpr std::array<juce::uint32, 128> kPalette {
    0x000000, 0x1E1E1E, 0x7F7F7F, 0xFFFFFF, 0xFF4C4C, 0xFF0000, 0x590000, 0x190000,
    0xFFBD6C, 0xFF5400, 0x591D00, 0x271B00, 0xFFFF4C, 0xFFFF00, 0x595900, 0x191900,
    0x88FF4C, 0x54FF00, 0x1D5900, 0x142B00, 0x4CFF4C, 0x00FF00, 0x005900, 0x001900,
    0x4CFF5E, 0x00FF19, 0x00590D, 0x001902, 0x4CFF88, 0x00FF55, 0x00591D, 0x001F12,
    0x4CFFB7, 0x00FF99, 0x005935, 0x001912, 0x4CC3FF, 0x00A9FF, 0x004152, 0x001019,
    0x4C88FF, 0x0055FF, 0x001D59, 0x000819, 0x4C4CFF, 0x0000FF, 0x000059, 0x000019,
    0x874CFF, 0x5400FF, 0x190064, 0x0F0030, 0xFF4CFF, 0xFF00FF, 0x590059, 0x190019,
    0xFF4C87, 0xFF0054, 0x59001D, 0x220013, 0xFF1500, 0x993500, 0x795100, 0x436400,
    0x033900, 0x005735, 0x00547F, 0x0000FF, 0x00454F, 0x2500CC, 0x7F7F7F, 0x202020,
    0xFF0000, 0xBDFF2D, 0xAFED06, 0x64FF09, 0x108B00, 0x00FF87, 0x00A9FF, 0x002AFF,
    0x3F00FF, 0x7A00FF, 0xB21A7D, 0x402100, 0xFF4A00, 0x88E106, 0x72FF15, 0x00FF00,
    0x3BFF26, 0x59FF71, 0x38FFCC, 0x5B8AFF, 0x3151C6, 0x877FE9, 0xD31DFF, 0xFF005D,
    0xFF7F00, 0xB9B000, 0x90FF00, 0x835D07, 0x392B00, 0x144C10, 0x0D5038, 0x15152A,
    0x16205A, 0x693C1C, 0xA8000A, 0xDE513D, 0xD86A1C, 0xFFE126, 0x9EE12F, 0x67B50F,
    0x1E1E30, 0xDCFF6B, 0x80FFBD, 0x9A99FF, 0x8E66FF, 0x404040, 0x757575, 0xE0FFFF,
    0xA00000, 0x350000, 0x1AD000, 0x074200, 0xB9B000, 0x3F3100, 0xB35F00, 0x4B1502,
};

// Spreads 1 to 127 round the hue circle. 0 would come out red, so it is made black for "off"; 127
// reaches hue 1.0, which is red again. Expects v already clamped.
juce::Colour genericColour (int v)
{
    if (v == 0)
        return juce::Colours::black;
    return juce::Colour::fromHSV ((float) v / 127.0f, 0.9f, 1.0f, 1.0f);
}

// Perceived brightness from 0 to 1, in which green weighs most: pure green gives 0.587, pure red
// 0.299.
float luma (juce::Colour c)
{
    return 0.299f * c.getFloatRed() + 0.587f * c.getFloatGreen() + 0.114f * c.getFloatBlue();
}
} // namespace

LedColorPicker::Profile LedColorPicker::profileFromInt (int value) noexcept
{
    if (value == 1)
        return Profile::ApcMk2;
    if (value == 2)
        return Profile::ApcClassic;
    return Profile::Generic;
}

// The entries carry no alpha, so a juce::Colour made straight from one would be transparent;
// paletteColourForValue adds the alpha.
juce::uint32 LedColorPicker::apcMk2PaletteColour (int value) noexcept
{
    return kPalette[(size_t) juce::jlimit (0, 127, value)];
}

// The order of this list is the order of the cells. The four ApcClassic values are those with
// their own colour in paletteColourForValue, so the two must change together.
std::vector<int> LedColorPicker::valuesForProfile (Profile profile)
{
    if (profile == Profile::ApcClassic)
        return { 0, 1, 3, 5 };
    std::vector<int> all (128);
    for (int i = 0; i < 128; ++i)
        all[(size_t) i] = i;
    return all;
}

juce::Colour LedColorPicker::paletteColourForValue (int value, Profile profile)
{
    // Out-of-range values take the colour of the nearest end: 200 is shown as 127.
    const int v = juce::jlimit (0, 127, value);
    switch (profile)
    {
        case Profile::ApcMk2:
        {
            const auto raw = juce::Colour (0xff000000u | apcMk2PaletteColour (v));
            float h = 0.0f, s = 0.0f, b = 0.0f;
            raw.getHSB (h, s, b);
            // Dark palette entries look brighter on the pads than their raw RGB on a screen.
            s = juce::jlimit (0.0f, 1.0f, s * 1.3f);
            // The square root lifts dark colours and leaves full brightness alone: 0x590000 goes
            // from about 0.35 to 0.59, while 1.0 stays 1.0.
            b = juce::jmin (1.0f, std::sqrt (juce::jmax (0.0f, b)));
            return juce::Colour::fromHSV (h, s, b, raw.getFloatAlpha());
        }
        case Profile::ApcClassic:
            switch (v)
            {
                case 0: return juce::Colours::black;
                case 1: return juce::Colour (0xff00ff00);
                case 3: return juce::Colour (0xffff2020);
                case 5: return juce::Colour (0xffffb000);
                // A value outside the four choices still gets a colour, from the generic hue
                // circle.
                default: return genericColour (v);
            }
        case Profile::Generic:
        default:
            return genericColour (v);
    }
}

juce::CallOutBox& LedColorPicker::show (juce::Component* anchor, SelectCallback onSelect, Profile profile, int currentValue)
{
    juce::Component* parent = anchor != nullptr ? anchor->getTopLevelComponent() : nullptr;
    // Zero or less means no limit to the PickerComponent constructor.
    int widthLimit = 0;
    if (parent != nullptr)
        widthLimit = parent->getWidth() - 24;
    else if (const auto* display = juce::Desktop::getInstance().getDisplays().getPrimaryDisplay())
        widthLimit = display->userArea.getWidth() - 24;

    // onSelect is copied, not moved, because a second picker may have to be built with it below.
    auto picker = std::make_unique<PickerComponent> (profile, onSelect, currentValue, widthLimit);

    // A window too short for the grid (a rack window) would cut the box off: it then goes on the desktop,
    // aimed at the anchor on screen, and may be as wide as the display allows.
    if (parent != nullptr && picker->getHeight() + 2 * callOutBorder > parent->getHeight())
    {
        // An unrestricted grid of 128 values has 8 rows and is 320 pixels high, so it needs a
        // parent of at least 360 with the border on both sides.
        parent = nullptr;
        // Built anew because the display may allow more columns, and so fewer rows, than the
        // window did. If no display is found the first picker is used as it is.
        if (const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (anchor->getScreenBounds()))
            picker = std::make_unique<PickerComponent> (profile, std::move (onSelect), currentValue, display->userArea.getWidth() - 24);
        return juce::CallOutBox::launchAsynchronously (std::move (picker), anchor->getScreenBounds(), nullptr);
    }

    // Used when there is no anchor. The area must be in the parent's coordinates for a child box
    // and in screen coordinates for one on the desktop, hence the conversions.
    juce::Rectangle<int> area { 100, 100, 10, 10 };
    if (anchor != nullptr)
        area = parent != nullptr && parent != anchor ? parent->getLocalArea (anchor, anchor->getLocalBounds())
                                                      : anchor->getLocalBounds();
    return juce::CallOutBox::launchAsynchronously (std::move (picker), area, parent);
}

//==================================================================================================
LedColorPicker::PickerComponent::PickerComponent (Profile p, SelectCallback cb, int currentValue, int widthLimit)
    : profile (p), values (valuesForProfile (p)), onSelect (std::move (cb))
{
    columns = profile == Profile::ApcClassic ? 4 : 16;
    // 68 is one cell of 36 plus two margins of 16. A limit of 400 gives (400 - 32) / 36 = 10
    // columns.
    if (widthLimit > 0)
        columns = widthLimit < 68 ? 1 : juce::jmin (columns, (widthLimit - 32) / cellPitch);
    columns = juce::jmax (1, columns);
    // Rounds up, so a partly filled last row counts: 128 values in 10 columns need 13 rows.
    rows = juce::jmax (1, ((int) values.size() + columns - 1) / columns);
    setSize (columns * cellPitch + 2 * margin, rows * cellPitch + 2 * margin);

    setWantsKeyboardFocus (true);
    setMouseClickGrabsKeyboardFocus (true);

    // A current value that the profile does not offer leaves the first cell marked, without
    // calling onSelect.
    selectedIndex = 0;
    for (size_t i = 0; i < values.size(); ++i)
    {
        if (values[i] == currentValue)
        {
            selectedIndex = (int) i;
            break;
        }
    }
}

void LedColorPicker::PickerComponent::paint (juce::Graphics& g)
{
    g.fillAll (juce::Colours::black.withAlpha (0.9f));
    if (rows < 1 || columns < 1)
        return;

    g.setFont (juce::Font (14.0f));
    for (int r = 0; r < rows; ++r)
    {
        for (int c = 0; c < columns; ++c)
        {
            const int index = r * columns + c;
            // The last row may be short; with 10 columns it holds 8 of the 128 values, and nothing
            // is left to paint after them.
            if (index >= (int) values.size())
                return;
            const int value = values[(size_t) index];
            const auto colour = paletteColourForValue (value, profile);
            const float x = (float) (c * cellPitch), y = (float) (r * cellPitch);

            g.setColour (colour);
            g.fillRoundedRectangle (21.0f + x, 21.0f + y, 25.0f, 25.0f, 3.0f);

            if (index == selectedIndex)
            {
                // A dark ring with a white one inside it keeps the mark visible on both light and
                // dark cells.
                g.setColour (juce::Colours::black.withAlpha (0.95f));
                g.drawRoundedRectangle (16.5f + x, 16.5f + y, 34.0f, 34.0f, 4.0f, 3.0f);
                g.setColour (juce::Colours::white.withAlpha (0.98f));
                g.drawRoundedRectangle (18.0f + x, 18.0f + y, 31.0f, 31.0f, 3.0f, 2.0f);
            }

            if (profile != Profile::Generic)
            {
                // The number has to be readable on its cell: black on pure green (0.587), white on
                // pure red (0.299).
                g.setColour (luma (colour) > 0.55f ? juce::Colours::black : juce::Colours::white);
                g.drawText (juce::String (value), juce::Rectangle<float> (22.0f + x, 22.0f + y, 23.0f, 23.0f),
                            juce::Justification::centred, false);
            }
        }
    }
}

bool LedColorPicker::PickerComponent::pickAt (juce::Point<int> position)
{
    // Truncating division: the margin left of and above the grid counts as the first column or row.
    const int column = (position.x - margin) / cellPitch;
    const int row = (position.y - margin) / cellPitch;
    // Rejects the right and bottom margins: with 16 columns, x = 592 gives column 16, one too
    // many.
    if (column < 0 || row < 0 || column >= columns || row >= rows)
        return false;
    const int index = row * columns + column;
    if (index >= (int) values.size())
        return false;
    select (index);
    // The picker may already be deleted here, so no member may be touched after select.
    return true;
}

void LedColorPicker::PickerComponent::mouseUp (const juce::MouseEvent& e)
{
    // The callback run by pickAt may close the box and delete this component. The safe pointer is
    // then null, and the focus call is skipped.
    juce::Component::SafePointer<PickerComponent> self (this);
    if (pickAt (e.getPosition()) && self != nullptr)
        grabKeyboardFocus();
}

// Returns false for keys it does not use, so that they can go on to the parent components.
bool LedColorPicker::PickerComponent::keyPressed (const juce::KeyPress& key)
{
    if (values.empty())
        return false;
    if (key.getModifiers().isAnyModifierKeyDown())
        return false;

    int index = selectedIndex;
    const int code = key.getKeyCode();
    if (code == juce::KeyPress::leftKey)
        index -= 1;
    else if (code == juce::KeyPress::rightKey)
        index += 1;
    else if (code == juce::KeyPress::upKey)
        index -= columns;
    else if (code == juce::KeyPress::downKey)
        index += columns;
    else
        return false;

    // Steps past an end stop at the first or last cell and do not keep the column: with 16
    // columns, down from 120 gives 136 and lands on 127.
    index = juce::jlimit (0, (int) values.size() - 1, index);
    // At an end the index does not change and the value is not delivered again. The key still
    // counts as used. A click, by contrast, delivers even the cell already selected.
    if (index != selectedIndex)
        select (index);
    return true;
}

// index must be a valid position in values; both callers check or clamp it first.
void LedColorPicker::PickerComponent::select (int index)
{
    selectedIndex = index;
    // The callback may close the box (and so delete this picker): repaint first.
    repaint();
    if (onSelect)
    {
        // Calls a copy, because deleting the picker would destroy the member function object while
        // it is still running.
        auto callback = onSelect;
        callback (values[(size_t) index]);
    }
}

void LedColorPicker::PickerComponent::visibilityChanged()
{
    // Keyboard focus can be taken only once the component is really on screen, and the arrow keys
    // need it.
    if (isShowing())
        grabKeyboardFocus();
}
