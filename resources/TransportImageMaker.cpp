// Draws the four transport button images (play and stop, each lit and unlit) as 330 x 374 PNGs with alpha.
// Run at build time; the images are then embedded into the plug-in.
#include <juce_graphics/juce_graphics.h>

#include <iostream>

namespace
{
// Every coordinate is derived from these two sizes: the key outline is inset by 14 on each side,
// giving 302 x 346, and the icon is centred at (165, 187).
constexpr int imageWidth = 330;
constexpr int imageHeight = 374;

// Paints from back to front (shadow, bezel, cap, glow, rim, highlight), so a step moved earlier
// would be covered by the later ones. The glow colour is used only when the key is lit.
void drawBody (juce::Graphics& g, juce::Colour glow, bool on)
{
    const juce::Rectangle<float> outer (14.0f, 14.0f, (float) imageWidth - 28.0f, (float) imageHeight - 28.0f);

    // Soft drop shadow beneath the key.
    for (int i = 6; i > 0; --i)
    {
        // Six faint layers, the widest first (grown by 9 pixels, then down to 1.5), add up where
        // they overlap, so the shadow is darkest close to the key.
        g.setColour (juce::Colours::black.withAlpha (0.07f));
        g.fillRoundedRectangle (outer.translated (0.0f, 6.0f).expanded ((float) i * 1.5f), 46.0f + (float) i);
    }

    // Bezel, then the key cap with a vertical sheen.
    g.setGradientFill (juce::ColourGradient (juce::Colour (70, 76, 88), 0.0f, outer.getY(),
                                             juce::Colour (20, 22, 27), 0.0f, outer.getBottom(), false));
    g.fillRoundedRectangle (outer, 46.0f);

    const auto cap = outer.reduced (14.0f);
    const auto capTop = on ? juce::Colour (44, 50, 60) : juce::Colour (52, 57, 66);
    const auto capBottom = on ? juce::Colour (18, 20, 26) : juce::Colour (28, 31, 37);
    g.setGradientFill (juce::ColourGradient (capTop, 0.0f, cap.getY(), capBottom, 0.0f, cap.getBottom(), false));
    g.fillRoundedRectangle (cap, 34.0f);

    // The gradient is radial: full tint at the cap's centre, fading to nothing at the distance of
    // its corner.
    if (on)
    {
        // The lit key bleeds its colour into the cap.
        g.setGradientFill (juce::ColourGradient (glow.withAlpha (0.35f), cap.getCentreX(), cap.getCentreY(),
                                                 glow.withAlpha (0.0f), cap.getRight(), cap.getBottom(), true));
        g.fillRoundedRectangle (cap, 34.0f);
    }

    g.setColour (juce::Colours::white.withAlpha (on ? 0.10f : 0.16f));
    g.drawRoundedRectangle (cap.reduced (1.5f), 33.0f, 3.0f);
    g.setGradientFill (juce::ColourGradient (juce::Colours::white.withAlpha (0.14f), 0.0f, cap.getY(),
                                             juce::Colours::white.withAlpha (0.0f), 0.0f, cap.getCentreY(), false));
    // The filled part ends at 45 % of the cap's height, just before the gradient reaches zero at
    // the centre.
    g.fillRoundedRectangle (cap.withHeight (cap.getHeight() * 0.45f).reduced (6.0f, 4.0f), 30.0f);
}

void drawIcon (juce::Graphics& g, const juce::Path& icon, juce::Colour colour, bool on)
{
    if (on)
    {
        // Eight strokes of width 3, 7, up to 31 at 10 % opacity overlap on the outline. There they
        // build up to about 57 %, and they thin out with distance, which gives a blur without an
        // image filter.
        for (int i = 0; i < 8; ++i)
        {
            const float grow = 3.0f + (float) i * 4.0f;
            g.setColour (colour.withAlpha (0.10f));
            g.strokePath (icon, juce::PathStrokeType (grow, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
        }
        g.setColour (colour);
        g.fillPath (icon);
        g.setColour (colour.interpolatedWith (juce::Colours::white, 0.55f));
        g.strokePath (icon, juce::PathStrokeType (3.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }
    else
    {
        g.setColour (colour.withMultipliedSaturation (0.35f).withMultipliedBrightness (0.55f));
        g.fillPath (icon);
        g.setColour (juce::Colours::white.withAlpha (0.12f));
        g.strokePath (icon, juce::PathStrokeType (2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
    }
}

juce::Image makeImage (bool play, bool on)
{
    // The last argument clears the image, so the area around the key stays transparent.
    juce::Image image (juce::Image::ARGB, imageWidth, imageHeight, true);
    juce::Graphics g (image);

    const auto colour = play ? juce::Colour (60, 235, 120) : juce::Colour (255, 60, 45);
    drawBody (g, colour, on);

    const float cx = (float) imageWidth * 0.5f, cy = (float) imageHeight * 0.5f;
    juce::Path icon;
    if (play)
    {
        // The triangle is 124 wide like the stop square, but shifted right by 10 because its
        // visual weight lies near the left edge.
        icon.addTriangle (cx - 52.0f, cy - 72.0f, cx - 52.0f, cy + 72.0f, cx + 72.0f, cy);
        icon = icon.createPathWithRoundedCorners (12.0f);
    }
    else
    {
        icon.addRoundedRectangle (cx - 62.0f, cy - 62.0f, 124.0f, 124.0f, 14.0f);
    }
    drawIcon (g, icon, colour, on);
    return image;
}

bool writePng (const juce::Image& image, const juce::File& file)
{
    // A JUCE file stream opens an existing file at its end, so without the deletion the new PNG
    // would be appended to the old one.
    file.deleteFile();
    juce::FileOutputStream out (file);
    if (! out.openedOk())
        return false;
    juce::PNGImageFormat png;
    return png.writeImageToStream (image, out);
}
} // namespace

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        std::cerr << "usage: " << argv[0] << " <output folder>\n";
        return 2;
    }
    // A relative argument is resolved against the working directory, while an absolute path is
    // taken as it is.
    const juce::File folder (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    folder.createDirectory();

    struct Item
    {
        const char* name;
        bool play, on;
    };
    const Item items[] = { { "play_on.png", true, true }, { "play_off.png", true, false },
                           { "stop_on.png", false, true }, { "stop_off.png", false, false } };
    // The first failure ends the run with code 1 and leaves the images already written in place.
    // Code 2 is kept for a missing argument.
    for (const auto& item : items)
    {
        if (! writePng (makeImage (item.play, item.on), folder.getChildFile (item.name)))
        {
            std::cerr << "cannot write " << item.name << "\n";
            return 1;
        }
    }
    return 0;
}
