/*
 * Draws and edits a curve through four points, with both axes running from 0 to 1. The outer
 * points are fixed at x = 0 and x = 1 and move only vertically, while the inner two move freely
 * within limits. Both setCurve() and the mouse handlers pass through sanitize(), so drawing and
 * evaluation work on ordered, in-range points. Only a mouse edit calls onChange; setCurve() stays
 * silent, so an owner that polls gets no echo of its own values.
 */
#include "editor/MidiVelocityCurveComponent.h"

#include <cmath>

namespace
{
// Divisors of the slopes never fall below this.
constexpr float minSpan = 0.00001f;

float slope (float y0, float y1, float x0, float x1)
{
    // The inner points can share one x at an edge; the floor then prevents a division by zero.
    return (y1 - y0) / juce::jmax (x1 - x0, minSpan);
}
} // namespace

void MidiVelocityCurveComponent::setCurve (const Points& x, const Points& y)
{
    // Owners set the stored curve on every refresh: only a curve that differs from the one shown repaints.
    // A coordinate that is not a number keeps the point's current value (no clamp brings it into range).
    const auto previousX = curveX, previousY = curveY;
    for (size_t i = 0; i < curveX.size(); ++i)
    {
        if (! std::isnan (x[i]))
            curveX[i] = x[i];
        if (! std::isnan (y[i]))
            curveY[i] = y[i];
    }
    sanitize();
    if (curveX != previousX || curveY != previousY)
        repaint();
}

void MidiVelocityCurveComponent::sanitize()
{
    curveX[0] = 0.0f;
    curveX[3] = 1.0f;
    // The spacing is applied before the final clamp: an inner point pushed to an edge ends on it together
    // with its neighbour.
    float b = juce::jlimit (0.0f, 1.0f, curveX[2]);
    // The right inner point has priority: dragging the left one past it stops innerSpacing short,
    // while dragging the right one leftwards pushes the left one ahead of it.
    float a = juce::jmin (juce::jlimit (0.0f, 1.0f, curveX[1]), b - innerSpacing);
    b = juce::jmax (a + innerSpacing, b);
    // Keeps both inner points at least innerSpacing from the ends, so the outer segments keep
    // their width.
    const auto edge = [] (float v) { return v < innerSpacing ? innerSpacing : juce::jmin (v, 1.0f - innerSpacing); };
    curveX[1] = edge (a);
    curveX[2] = edge (b);
    for (auto& y : curveY)
        y = juce::jlimit (0.0f, 1.0f, y);
}

void MidiVelocityCurveComponent::setColours (juce::Colour background, juce::Colour curve, juce::Colour points, juce::Colour grid)
{
    backgroundColour = background;
    curveColour = curve;
    pointColour = points;
    gridColour = grid;
    repaint();
}

juce::Rectangle<float> MidiVelocityCurveComponent::getPlotArea() const
{
    const auto b = getLocalBounds().toFloat();
    // The margins leave room for the dots, whose radius is at most 5. A component of 200 by 100
    // gives a plot of 184 by 88.
    return { b.getX() + 8.0f, b.getY() + 6.0f, juce::jmax (0.0f, b.getWidth() - 16.0f), juce::jmax (0.0f, b.getHeight() - 12.0f) };
}

// Cubic Hermite interpolation within the segment that holds x. With points (0, 0), (0.25, 0.5),
// (0.75, 0.5), (1, 1) and x = 0.125, h is 0.25, m0 is 0.5, m1 about 0.167 and t 0.5, which gives
// about 0.292 where a straight line would give 0.25.
float MidiVelocityCurveComponent::evaluate (float x) const
{
    x = juce::jlimit (0.0f, 1.0f, x);
    // Tested from the right, so inner points with the same x skip the empty middle segment.
    const int i = x >= curveX[2] ? 2 : x >= curveX[1] ? 1 : 0;
    const auto& X = curveX;
    const auto& Y = curveY;
    const float x0 = X[(size_t) i], x1 = X[(size_t) i + 1];
    const float y0 = Y[(size_t) i], y1 = Y[(size_t) i + 1];
    const float h = juce::jmax (x1 - x0, minSpan);

    // Inner points take the slope between their two neighbours, which both adjoining segments
    // share, so the curve has no kink there. End points use the slope of their own segment. The
    // factor h scales the slope to t.
    const float m0 = h * (i == 0 ? slope (y0, y1, x0, x1) : slope (Y[(size_t) i - 1], Y[(size_t) i + 1], X[(size_t) i - 1], X[(size_t) i + 1]));
    const float m1 = h * (i == 2 ? slope (Y[2], Y[3], X[2], X[3]) : slope (Y[(size_t) i], Y[(size_t) i + 2], X[(size_t) i], X[(size_t) i + 2]));

    const float t = juce::jlimit (0.0f, 1.0f, (x - x0) / h);
    const float t2 = t * t, t3 = t2 * t;
    const float y = (2 * t3 - 3 * t2 + 1) * y0 + (t3 - 2 * t2 + t) * m0 + (-2 * t3 + 3 * t2) * y1 + (t3 - t2) * m1;
    // The cubic can overshoot its points, so the result is clamped.
    return juce::jlimit (0.0f, 1.0f, y);
}

juce::Point<float> MidiVelocityCurveComponent::pointToScreen (float x, float y) const
{
    const auto p = getPlotArea();
    // Screen y grows downwards, hence the subtraction from the bottom.
    return { p.getX() + x * p.getWidth(), p.getBottom() - y * p.getHeight() };
}

int MidiVelocityCurveComponent::findNearestPoint (juce::Point<float> position) const
{
    int found = -1;
    // Starting from the squared radius makes a click farther away return -1.
    float best = pickRadius * pickRadius;
    for (int i = 0; i < 4; ++i)
    {
        const auto d = position.getDistanceSquaredFrom (pointToScreen (curveX[(size_t) i], curveY[(size_t) i]));
        // On a tie the point with the higher index wins.
        if (d <= best)
        {
            best = d;
            found = i;
        }
    }
    return found;
}

void MidiVelocityCurveComponent::updatePointFromMouse (int index, juce::Point<float> position)
{
    if (index < 0 || index > 3)
        return;
    const auto p = getPlotArea();
    // An empty plot (a component squeezed to nothing) has no position to map: the point stays.
    if (p.getWidth() <= 0.0f || p.getHeight() <= 0.0f)
        return;
    // With a plot top of 6 and a height of 100, a pointer at y = 31 gives 1 - 25 / 100 = 0.75.
    curveY[(size_t) index] = juce::jlimit (0.0f, 1.0f, 1.0f - (position.y - p.getY()) / p.getHeight());
    if (index == 1 || index == 2)
        curveX[(size_t) index] = juce::jlimit (0.0f, 1.0f, (position.x - p.getX()) / p.getWidth());
    // Runs before onChange, so the owner receives the limited values; it may also have moved the
    // other inner point.
    sanitize();
    if (onChange)
        onChange (curveX, curveY);
    repaint();
}

void MidiVelocityCurveComponent::paint (juce::Graphics& g)
{
    const auto p = getPlotArea();
    g.setColour (backgroundColour);
    g.fillRect (p);

    g.setColour (gridColour);
    g.drawRect (p, 1.0f);
    g.drawLine (p.getX(), p.getCentreY(), p.getRight(), p.getCentreY(), 1.0f);
    g.drawLine (p.getCentreX(), p.getY(), p.getCentreX(), p.getBottom(), 1.0f);

    juce::Path curve;
    curve.startNewSubPath (pointToScreen (0.0f, evaluate (0.0f)));
    // The curve is sampled at equal steps through evaluate(), so the drawing matches the values it
    // returns.
    for (int i = 1; i <= pathSegments; ++i)
    {
        const float t = (float) i / (float) pathSegments;
        curve.lineTo (pointToScreen (t, evaluate (t)));
    }
    g.setColour (curveColour);
    g.strokePath (curve, juce::PathStrokeType (2.0f));

    g.setColour (pointColour);
    for (int i = 0; i < 4; ++i)
    {
        const float r = i == dragIndex ? 5.0f : 4.0f;
        const auto c = pointToScreen (curveX[(size_t) i], curveY[(size_t) i]);
        g.fillEllipse (c.x - r, c.y - r, 2.0f * r, 2.0f * r);
    }
}

void MidiVelocityCurveComponent::mouseDown (const juce::MouseEvent& e)
{
    dragIndex = findNearestPoint (e.position);
    // A press alone already moves the point to the pointer and reports the change.
    if (dragIndex != -1)
        updatePointFromMouse (dragIndex, e.position);
}

void MidiVelocityCurveComponent::mouseDrag (const juce::MouseEvent& e)
{
    if (dragIndex >= 0)
        updatePointFromMouse (dragIndex, e.position);
}

void MidiVelocityCurveComponent::mouseUp (const juce::MouseEvent& e)
{
    if (dragIndex >= 0)
        updatePointFromMouse (dragIndex, e.position);
    // Cleared after the last update, which still needs the index; the repaint then draws the dot
    // at its normal size.
    dragIndex = -1;
    repaint();
}
