/*
 * Borrows the drum controls the editor already owns, makes them children of a separate window's
 * content and stacks them there. The content keeps plain pointers to them, so the editor's
 * controls must exist before it is built and while it can still be laid out. Setting its size runs
 * the layout at once, and each later resize runs it again.
 */
#include "editor/DrumWindow.h"

#include "editor/OstinaroEditor.h"

DrumContent::DrumContent (OstinaroEditor& e, juce::Colour backgroundColour, juce::Colour text)
    : background (backgroundColour),
      title (&e.drumLabel), enable (&e.drumEnableToggle), tap (&e.tapButton),
      rows { { { &e.drumStyleLabel, &e.drumStyleBox, &e.drumStylePrevButton, &e.drumStyleNextButton },
               { &e.drumGrooveLabel, &e.drumGrooveBox, &e.drumGroovePrevButton, &e.drumGrooveNextButton },
               { &e.drumPatternLabel, &e.drumPatternBox, &e.drumPatternPrevButton, &e.drumPatternNextButton } } }
{
    // Holds because paint fills the whole area; a translucent background colour would break that
    // promise.
    setOpaque (true);
    for (auto* c : { title, enable, tap })
        addAndMakeVisible (c);
    for (auto& r : rows)
        for (auto* c : { r.caption, r.box, r.prev, r.next })
            addAndMakeVisible (c);
    // The colour is set on the editor's own labels, so it stays with them after this content is
    // gone.
    for (auto* label : { title, rows[0].caption, rows[1].caption, rows[2].caption })
        static_cast<juce::Label*> (label)->setColour (juce::Label::textColourId, text);
    setSize (contentWidth, contentHeight);
}

void DrumContent::resized()
{
    constexpr int rowHeight = 24, captionWidth = 70, buttonWidth = 24, gap = 4;
    auto area = getLocalBounds().reduced (12);
    title->setBounds (area.removeFromTop (rowHeight));
    area.removeFromTop (6);
    enable->setBounds (area.removeFromTop (rowHeight));
    area.removeFromTop (4);
    tap->setBounds (area.removeFromTop (rowHeight));
    area.removeFromTop (10);
    for (size_t i = 0; i < rows.size(); ++i)
    {
        if (i > 0)
            area.removeFromTop (6);
        auto line = area.removeFromTop (rowHeight);
        rows[i].caption->setBounds (line.removeFromLeft (captionWidth));
        rows[i].prev->setBounds (line.removeFromLeft (buttonWidth));
        line.removeFromLeft (gap);
        // Taken from the right so that the box gets what remains and alone grows with the window:
        // at width 320 the line is 296, leaving 296 - 70 - 24 - 4 - 24 - 4 = 170.
        rows[i].next->setBounds (line.removeFromRight (buttonWidth));
        line.removeFromRight (gap);
        rows[i].box->setBounds (line);
    }
}

DrumWindow::DrumWindow (OstinaroEditor& editor, juce::Colour background, juce::Colour text)
    : juce::DialogWindow ("Drums", background, true, false), content (editor, background, text)
{
    setUsingNativeTitleBar (true);
    setResizable (true, false);
    // Non-owned because the content is a member and must not be deleted by the window; false keeps
    // the window from following the content's size, so the next call sets it.
    setContentNonOwned (&content, false);
    centreWithSize (DrumContent::contentWidth, DrumContent::contentHeight);
    // On the desktop only once its title bar and size are set (an earlier peer can take the window
    // manager's default size).
    addToDesktop();
}
