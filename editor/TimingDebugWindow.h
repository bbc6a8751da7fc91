#pragma once

// The "Timing Debug" window: the engine's timing report with nine debug switches, the network log, the chunk
// lifecycle report and the performance meter. It shows texts the engine composes and flips switches the
// engine reads; it computes nothing itself. The editor's refresh cycle refreshes it while it is visible.

#include "editor/SecondaryWindow.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <functional>

class OstinaroProcessor;

// A read-only, monospaced report replaced whole many times a second. A new text keeps the reader's place:
// the same scroll position, or the end when the reader was following the end.
class ReportTextArea final : public juce::TextEditor
{
public:
    ReportTextArea (juce::Colour background, juce::Colour text);

    // Replaces the text when it differs; returns whether it did.
    bool setReport (const juce::String& text);

    int getScrollY() const;
    void setScrollY (int y);
    int getMaxScrollY() const;

private:
    juce::Viewport* findViewport() const;

    juce::String lastReport;
};

class TimingDebugTab final : public juce::Component
{
public:
    static constexpr int switchCount = 9;

    TimingDebugTab (OstinaroProcessor& processor, juce::Colour background, juce::Colour text);

    void refresh();
    void paint (juce::Graphics& g) override;
    void resized() override;

    juce::ToggleButton& getSwitch (int index) { return switches[(size_t) juce::jlimit (0, switchCount - 1, index)]; }
    ReportTextArea& getText() noexcept { return text; }

private:
    struct SwitchBinding
    {
        const char* label;
        bool (*get) (const OstinaroProcessor&);
        void (*set) (OstinaroProcessor&, bool);
        bool inverted; // shown ticked while the engine's flag is off
    };
    static const std::array<SwitchBinding, switchCount>& bindings();

    OstinaroProcessor& processor;
    juce::Colour backgroundColour;
    std::array<juce::ToggleButton, switchCount> switches;
    ReportTextArea text;
};

// One report filling the tab; the Net and Chunks tabs.
class ReportTab final : public juce::Component
{
public:
    ReportTab (juce::Colour background, juce::Colour text);

    void paint (juce::Graphics& g) override;
    void resized() override;

    ReportTextArea& getText() noexcept { return text; }

private:
    juce::Colour backgroundColour;
    ReportTextArea text;
};

class PerfDebugTab final : public juce::Component
{
public:
    PerfDebugTab (OstinaroProcessor& processor, juce::Colour background, juce::Colour text);

    void refresh();
    void paint (juce::Graphics& g) override;
    void resized() override;

    juce::ToggleButton& getSwitch() noexcept { return enableToggle; }
    ReportTextArea& getText() noexcept { return text; }

private:
    OstinaroProcessor& processor;
    juce::Colour backgroundColour;
    juce::ToggleButton enableToggle { "Enable perf metering" };
    ReportTextArea text;
};

class TimingDebugPanel final : public juce::Component
{
public:
    TimingDebugPanel (OstinaroProcessor& processor, juce::Colour background, juce::Colour text);
    ~TimingDebugPanel() override;

    // All four tabs, whichever is in front.
    void refresh();

    void paint (juce::Graphics& g) override;
    void resized() override;

    juce::TabbedComponent& getTabs() noexcept { return tabs; }
    TimingDebugTab& getTimingTab() noexcept { return timingTab; }
    ReportTab& getNetTab() noexcept { return netTab; }
    ReportTab& getChunksTab() noexcept { return chunksTab; }
    PerfDebugTab& getPerfTab() noexcept { return perfTab; }

private:
    OstinaroProcessor& processor;
    juce::Colour backgroundColour;
    juce::TabbedComponent tabs { juce::TabbedButtonBar::TabsAtTop };
    TimingDebugTab timingTab;
    ReportTab netTab, chunksTab;
    PerfDebugTab perfTab;
};

class TimingDebugWindow final : public SecondaryWindow<TimingDebugPanel>
{
public:
    static constexpr int contentWidth = 640, contentHeight = 700;

    TimingDebugWindow (OstinaroProcessor& processor, juce::Colour background, juce::Colour text)
        : SecondaryWindow ("Timing Debug", background, contentWidth, contentHeight, processor, background, text)
    {
    }
};
