/*
 * Shows the processor's debug reports as text in four tabs, two of which also have toggles that
 * write to the processor. The panel's refresh() fetches the text for each tab and hands it to a
 * ReportTextArea, which ignores text it already shows and otherwise tries to keep the reader's
 * place. The timing tab's toggles come from one table of labels, getters and setters, so set-up,
 * clicks and refresh work from the same entries. Toggles are refreshed without notification, so
 * showing a state does not write it back.
 */
#include "editor/TimingDebugWindow.h"

#include "engine/OstinaroProcessor.h"

namespace
{
constexpr int tabBarDepth = 34;
constexpr int windowMargin = 8, switchHeight = 24, reportFontHeight = 12;
} // namespace

//==================================================================================================
ReportTextArea::ReportTextArea (juce::Colour background, juce::Colour text)
{
    setMultiLine (true, true);
    setReadOnly (true);
    setScrollbarsShown (true);
    setCaretVisible (false);
    setColour (juce::TextEditor::backgroundColourId, background);
    setColour (juce::TextEditor::textColourId, text);
    setFont (juce::Font (juce::Font::getDefaultMonospacedFontName(), (float) reportFontHeight, juce::Font::plain));
}

// juce::TextEditor gives no access to its inner viewport, so it is looked up by type among the
// child components. The callers treat a missing viewport as a text that cannot scroll.
juce::Viewport* ReportTextArea::findViewport() const
{
    for (auto* child : getChildren())
        if (auto* viewport = dynamic_cast<juce::Viewport*> (child))
            return viewport;
    return nullptr;
}

int ReportTextArea::getScrollY() const
{
    auto* viewport = findViewport();
    return viewport != nullptr ? viewport->getViewPositionY() : 0;
}

int ReportTextArea::getMaxScrollY() const
{
    auto* viewport = findViewport();
    if (viewport == nullptr || viewport->getViewedComponent() == nullptr)
        return 0;
    // A text 1000 high in a view 300 high scrolls to 700 at most; a text that fits gives 0.
    return juce::jmax (0, viewport->getViewedComponent()->getHeight() - viewport->getViewHeight());
}

void ReportTextArea::setScrollY (int y)
{
    // The limit comes from the text held now, so a position for a new text can be set only after
    // that text is in place. The horizontal position is kept.
    if (auto* viewport = findViewport())
        viewport->setViewPosition (viewport->getViewPositionX(), juce::jlimit (0, getMaxScrollY(), y));
}

bool ReportTextArea::setReport (const juce::String& newText)
{
    // Leaving early on equal text keeps the selection and the scroll position untouched and saves
    // a new text layout.
    if (newText == lastReport)
        return false;
    lastReport = newText;
    // Setting the text scrolls to the caret (the top): put the view back where the reader had it.
    const int y = getScrollY(), maxY = getMaxScrollY();
    // Worked out from the old text, before setText() changes the height. The test for maxY > 0
    // keeps a text that fits from counting as scrolled to its end, so the first long report opens
    // at the top.
    const bool followingEnd = maxY > 0 && y >= maxY;
    setText (newText, false);
    // With the old end at 700 and a new one at 900, a reader at 700 moves to 900 and one at 200
    // stays at 200. If the new end is only 150, setScrollY() limits the 200 to 150.
    setScrollY (followingEnd ? getMaxScrollY() : y);
    return true;
}

//==================================================================================================
const std::array<TimingDebugTab::SwitchBinding, TimingDebugTab::switchCount>& TimingDebugTab::bindings()
{
    using P = OstinaroProcessor;
    // Plain functions rather than member pointers: the table is read where the processor is only declared.
#define QUILLMERE_SWITCH(text, getter, setter, inverted) \
    { text, [] (const P& p) { return p.getter(); }, [] (P& p, bool on) { p.setter (on); }, inverted }
    // The row order is the order on screen, and the number of rows has to match switchCount, which
    // the loops run to. The MIDI modifier row is inverted: its label says "Disable" while the
    // processor holds an enabled state, so a ticked box stands for false.
    static const std::array<SwitchBinding, switchCount> table { {
        QUILLMERE_SWITCH ("Freeze chunk replace (debug)", isCyclicDebugNoReplace, setCyclicDebugNoReplace, false),
        QUILLMERE_SWITCH ("Mute cyclic playback (debug)", isCyclicDebugMutePlayback, setCyclicDebugMutePlayback, false),
        QUILLMERE_SWITCH ("Skip record write (debug)", isCyclicDebugSkipRecordWrite, setCyclicDebugSkipRecordWrite, false),
        QUILLMERE_SWITCH ("Skip chunk send (debug)", isCyclicDebugSkipChunkSend, setCyclicDebugSkipChunkSend, false),
        QUILLMERE_SWITCH ("Skip chunk progress (debug)", isCyclicDebugSkipChunkProgress, setCyclicDebugSkipChunkProgress, false),
        QUILLMERE_SWITCH ("Skip chunk log (debug)", isCyclicDebugSkipChunkLog, setCyclicDebugSkipChunkLog, false),
        QUILLMERE_SWITCH ("Skip chunk ingest (debug)", isCyclicDebugSkipChunkIngest, setCyclicDebugSkipChunkIngest, false),
        QUILLMERE_SWITCH ("Disable MIDI modifier inject (debug)", isMidiModifierInjectEnabled, setMidiModifierInjectEnabled, true),
        QUILLMERE_SWITCH ("Ignore aftertouch", isIgnoreAftertouchEnabled, setIgnoreAftertouchEnabled, false),
    } };
#undef QUILLMERE_SWITCH
    return table;
}

TimingDebugTab::TimingDebugTab (OstinaroProcessor& p, juce::Colour background, juce::Colour textColour)
    : processor (p), backgroundColour (background), text (background, textColour)
{
    for (int i = 0; i < switchCount; ++i)
    {
        auto& s = switches[(size_t) i];
        const auto& b = bindings()[(size_t) i];
        s.setButtonText (b.label);
        s.setColour (juce::ToggleButton::textColourId, textColour);
        // Captures the index by value, since the click comes long after the loop has ended, and
        // looks the entry up again.
        s.onClick = [this, i] {
            const auto& binding = bindings()[(size_t) i];
            // The != works as an exclusive or. Ticking the inverted row gives true != true, so the
            // setter receives false; for the other rows the toggle state passes through as it is.
            binding.set (processor, switches[(size_t) i].getToggleState() != binding.inverted);
        };
        addAndMakeVisible (s);
    }
    addAndMakeVisible (text);
}

void TimingDebugTab::refresh()
{
    for (int i = 0; i < switchCount; ++i)
    {
        const auto& b = bindings()[(size_t) i];
        // The same != turns the value back for display: an enabled state of true in the inverted
        // row shows as an unticked box.
        switches[(size_t) i].setToggleState (b.get (processor) != b.inverted, juce::dontSendNotification);
    }
    text.setReport (processor.getTimingDebugText());
}

void TimingDebugTab::paint (juce::Graphics& g)
{
    g.fillAll (backgroundColour);
}

void TimingDebugTab::resized()
{
    auto area = getLocalBounds().reduced (windowMargin);
    for (int i = 0; i < switchCount; ++i)
    {
        // The space after the first switch is 4 and after the later ones 6, so with the margin of
        // 8 the first three switches start at 8, 36 and 66.
        if (i > 0)
            area.removeFromTop (i == 1 ? 4 : 6);
        switches[(size_t) i].setBounds (area.removeFromTop (switchHeight));
    }
    area.removeFromTop (6);
    text.setBounds (area);
}

//==================================================================================================
ReportTab::ReportTab (juce::Colour background, juce::Colour textColour) : backgroundColour (background), text (background, textColour)
{
    addAndMakeVisible (text);
}

void ReportTab::paint (juce::Graphics& g)
{
    g.fillAll (backgroundColour);
}

void ReportTab::resized()
{
    text.setBounds (getLocalBounds().reduced (windowMargin));
}

//==================================================================================================
PerfDebugTab::PerfDebugTab (OstinaroProcessor& p, juce::Colour background, juce::Colour textColour)
    : processor (p), backgroundColour (background), text (background, textColour)
{
    enableToggle.setColour (juce::ToggleButton::textColourId, textColour);
    enableToggle.onClick = [this] { processor.setPerfMeterEnabled (enableToggle.getToggleState()); };
    addAndMakeVisible (enableToggle);
    addAndMakeVisible (text);
}

void PerfDebugTab::refresh()
{
    // The box follows the processor, so a change made elsewhere shows here too. The report is
    // fetched whether the meter is on or off.
    enableToggle.setToggleState (processor.isPerfMeterEnabled(), juce::dontSendNotification);
    text.setReport (processor.getPerfDebugText());
}

void PerfDebugTab::paint (juce::Graphics& g)
{
    g.fillAll (backgroundColour);
}

void PerfDebugTab::resized()
{
    auto area = getLocalBounds().reduced (windowMargin);
    enableToggle.setBounds (area.removeFromTop (switchHeight));
    area.removeFromTop (6);
    text.setBounds (area);
}

//==================================================================================================
TimingDebugPanel::TimingDebugPanel (OstinaroProcessor& p, juce::Colour background, juce::Colour text)
    : processor (p), backgroundColour (background), timingTab (p, background, text), netTab (background, text),
      chunksTab (background, text), perfTab (p, background, text)
{
    tabs.setOutline (1);
    tabs.setTabBarDepth (tabBarDepth);
    tabs.setColour (juce::TabbedComponent::backgroundColourId, background);
    tabs.setColour (juce::TabbedComponent::outlineColourId, text.withAlpha (0.25f));
    // The casts give both pointers one type, without which the braced list could not be deduced.
    for (juce::Component* c : { static_cast<juce::Component*> (&tabs), static_cast<juce::Component*> (&tabs.getTabbedButtonBar()) })
    {
        c->setColour (juce::TabbedButtonBar::tabTextColourId, text.withAlpha (0.75f));
        c->setColour (juce::TabbedButtonBar::frontTextColourId, text);
    }
    // The false arguments keep the tabbed component from deleting the tabs, which are members of
    // this panel.
    tabs.addTab ("Timing", background, &timingTab, false);
    tabs.addTab ("Net", background, &netTab, false);
    tabs.addTab ("Chunks", background, &chunksTab, false);
    tabs.addTab ("Perf", background, &perfTab, false);
    addAndMakeVisible (tabs);
    // Setting the size runs resized(), which gives the tabs their first bounds.
    setSize (TimingDebugWindow::contentWidth, TimingDebugWindow::contentHeight);
}

TimingDebugPanel::~TimingDebugPanel()
{
    // The tabs are members: the tabbed component lets go of them before they are destroyed.
    tabs.clearTabs();
}

void TimingDebugPanel::refresh()
{
    // The tabs that are not on show are brought up to date as well, so picking one shows the text
    // of the latest refresh.
    timingTab.refresh();
    netTab.getText().setReport (processor.getNetLogText());
    chunksTab.getText().setReport (processor.getChunkDebugText());
    perfTab.refresh();
}

void TimingDebugPanel::paint (juce::Graphics& g)
{
    g.fillAll (backgroundColour);
}

void TimingDebugPanel::resized()
{
    tabs.setBounds (getLocalBounds());
}
