#pragma once

// A velocity curve (incoming note velocity 0..1 -> outgoing velocity 0..1) through four points, edited by
// dragging them. The end points sit at x 0 and 1 and move only vertically; the inner two stay 0.05 apart
// within 0.05..0.95. The curve is a cubic Hermite spline, the same mapping the MIDI input path applies.

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>

class MidiVelocityCurveComponent : public juce::Component
{
public:
    using Points = std::array<float, 4>;

    MidiVelocityCurveComponent() = default;

    // Called after every point move with the new points.
    std::function<void (const Points& curveX, const Points& curveY)> onChange;

    // Shows the given points (brought into range); does not call onChange.
    void setCurve (const Points& x, const Points& y);
    void sanitize();
    void setColours (juce::Colour background, juce::Colour curve, juce::Colour points, juce::Colour grid);

    juce::Rectangle<float> getPlotArea() const;
    float evaluate (float x) const;
    // The index of the point within pickRadius pixels of the position (the later one on a tie), or -1.
    int findNearestPoint (juce::Point<float> position) const;
    void updatePointFromMouse (int index, juce::Point<float> position);

    const Points& getCurveX() const noexcept { return curveX; }
    const Points& getCurveY() const noexcept { return curveY; }
    // The point being dragged, -1 when none: owners do not replace the curve while it is dragged.
    int getDragIndex() const noexcept { return dragIndex; }
    // Where a point of the curve sits in the component.
    juce::Point<float> pointToScreen (float x, float y) const;

    void paint (juce::Graphics& g) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void mouseDrag (const juce::MouseEvent& e) override;
    void mouseUp (const juce::MouseEvent& e) override;

    static constexpr float pickRadius = 10.0f;
    static constexpr float innerSpacing = 0.05f;
    static constexpr int pathSegments = 64;

private:
    Points curveX { 0.0f, 1.0f / 3.0f, 2.0f / 3.0f, 1.0f };
    Points curveY { 0.0f, 1.0f / 3.0f, 2.0f / 3.0f, 1.0f };
    int dragIndex = -1;
    juce::Colour backgroundColour { 30, 38, 38 };
    juce::Colour curveColour { 90, 200, 255 };
    juce::Colour pointColour { juce::Colours::white };
    juce::Colour gridColour { 58, 69, 69 };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MidiVelocityCurveComponent)
};
