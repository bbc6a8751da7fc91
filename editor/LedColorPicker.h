#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <vector>

// The pop-up with which the user picks a pad LED value by its colour: a grid of cells in a call-out box.
// Every pick (click or arrow key) is delivered at once; the box closes the way call-out boxes close.
class LedColorPicker
{
public:
    enum class Profile : int
    {
        Generic = 0,
        ApcMk2 = 1,
        ApcClassic = 2
    };

    using SelectCallback = std::function<void (int)>;

    // Maps the number the processor reports for a binding's controller (0, 1, 2) to a profile.
    static Profile profileFromInt (int value) noexcept;

    // The raw 0xRRGGBB palette of the RGB pads, indexed by LED value (clamped to 0..127).
    static juce::uint32 apcMk2PaletteColour (int value) noexcept;

    static std::vector<int> valuesForProfile (Profile profile);
    static juce::Colour paletteColourForValue (int value, Profile profile);

    // Launches the picker asynchronously. With an anchor that sits in a top-level component tall enough for
    // the box, the box is a child of that component; otherwise it goes on the desktop. Returns the box, which
    // owns the picker.
    static juce::CallOutBox& show (juce::Component* anchor, SelectCallback onSelect, Profile profile, int currentValue);

    static constexpr int cellPitch = 36;
    static constexpr int margin = 16;
    // Room a call-out box takes around its content on every side (its border, which holds the arrow).
    static constexpr int callOutBorder = 20;

    class PickerComponent : public juce::Component
    {
    public:
        PickerComponent (Profile profile, SelectCallback onSelect, int currentValue, int widthLimit);

        void paint (juce::Graphics& g) override;
        void mouseUp (const juce::MouseEvent& e) override;
        bool keyPressed (const juce::KeyPress& key) override;
        void visibilityChanged() override;

        int getColumns() const noexcept { return columns; }
        int getRows() const noexcept { return rows; }
        int getSelectedIndex() const noexcept { return selectedIndex; }
        const std::vector<int>& getValues() const noexcept { return values; }

        // Selects the cell under a point of the component, as a click there does.
        // Returns false when the point is outside the cells.
        bool pickAt (juce::Point<int> position);

    private:
        void select (int index);

        Profile profile;
        std::vector<int> values;
        SelectCallback onSelect;
        int columns = 16;
        int rows = 1;
        int selectedIndex = 0;

        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PickerComponent)
    };
};
