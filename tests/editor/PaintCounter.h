#pragma once

// Counts how often an area of a window on the desktop is painted: a see-through child laid over a component
// is painted whenever any part of the area under it is, whichever component asked for the repaint.

#include <juce_gui_basics/juce_gui_basics.h>

namespace qtest
{
class PaintCounter final : public juce::Component
{
public:
    explicit PaintCounter (juce::Component& over) : target (&over)
    {
        setInterceptsMouseClicks (false, false);
        setBounds (over.getLocalBounds());
        over.addAndMakeVisible (this);
    }

    ~PaintCounter() override
    {
        if (target != nullptr)
            target->removeChildComponent (this);
    }

    void paint (juce::Graphics&) override { ++paints; }

    int paints = 0;

private:
    juce::Component::SafePointer<juce::Component> target;
};

// Counts how often a component is moved or resized (laid out).
class LayoutCounter final : private juce::ComponentListener
{
public:
    explicit LayoutCounter (juce::Component& c) : component (c) { component.addComponentListener (this); }
    ~LayoutCounter() override { component.removeComponentListener (this); }

    int layouts = 0;

private:
    void componentMovedOrResized (juce::Component&, bool, bool) override { ++layouts; }
    juce::Component& component;
};
} // namespace qtest
