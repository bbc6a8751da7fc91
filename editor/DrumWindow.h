#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

class OstinaroEditor;

// The Drums window's content: shows the editor's drum controls (they belong to the editor, which builds and
// wires them; a destroyed content only lets go of them) laid out in rows.
class DrumContent final : public juce::Component
{
public:
    static constexpr int contentWidth = 320, contentHeight = 280;

    DrumContent (OstinaroEditor& editor, juce::Colour background, juce::Colour text);

    void paint (juce::Graphics& g) override { g.fillAll (background); }
    void resized() override;

private:
    juce::Colour background;
    juce::Component *title, *enable, *tap;
    struct Row
    {
        juce::Component *caption, *box, *prev, *next;
    };
    std::array<Row, 3> rows;
};

// The window the main window's "Drums" button opens; closing it only hides it. It holds its content as a
// member, is centred on the content's size when made and keeps its own size afterwards (resizable, without a
// corner resizer).
class DrumWindow final : public juce::DialogWindow
{
public:
    DrumWindow (OstinaroEditor& editor, juce::Colour background, juce::Colour text);
    ~DrumWindow() override { clearContentComponent(); }

    DrumContent& getContent() noexcept { return content; }

    void closeButtonPressed() override { setVisible (false); }
    bool escapeKeyPressed() override
    {
        setVisible (false);
        return true;
    }

private:
    DrumContent content;
};
