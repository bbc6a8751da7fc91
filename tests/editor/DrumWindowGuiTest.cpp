// The Drums window on a real desktop (Xvfb with a window manager): the editor's drum controls laid out in
// it, driven by mouse events through the window's peer, against a generated drum library.
#include "EditorTestSupport.h"
#include "song/DrumLibraryWriter.h"

namespace
{
// Builds a two-groove drum library in a temporary folder and loads it into the processor before
// opening the editor, so the controls have something to list. The test then opens the Drums
// window, checks where the controls sit, clicks them and reads the result back from the processor.
// Closing, reopening and resizing come last and rely on the groove chosen by the earlier clicks.
class DrumWindowOnDesktop : public qtest::EditorFixture
{
protected:
    void SetUp() override
    {
        qtest::EditorFixture::SetUp();
        // createTempFile only yields an unused name, so the directory has to be made separately.
        libraryRoot = juce::File::createTempFile ("quillmere-drumwindow");
        libraryRoot.createDirectory();
        qtest::writeDrumLibrary (libraryRoot, 2);
        processor->loadDrumLibrary ({ libraryRoot });
        openEditor();
    }

    void TearDown() override
    {
        // The editor goes first and the messages it leaves behind are pumped before the base
        // teardown; the folder is deleted last.
        editor.reset();
        qtest::pumpMessages (20);
        qtest::EditorFixture::TearDown();
        libraryRoot.deleteRecursively();
    }

    // Follows the toggle's parents upwards, so until the window has been opened this is the toggle
    // itself.
    juce::Component& window() { return *control<juce::Component> ("drumEnableToggle").getTopLevelComponent(); }

    void click (juce::Component& c) { qtest::leftClick (c, clickTime); }

    juce::File libraryRoot;
    juce::int64 clickTime = 0;
};
} // namespace

TEST_F (DrumWindowOnDesktop, ShowsTheDrumControlsInRowsAndTheyDriveTheDrums)
{
    EXPECT_EQ (control<juce::Component> ("drumEnableToggle").getParentComponent(), nullptr);
    editor->openDrumsWindow();
    // A fatal check, as the lines below need the real window rather than a parentless control.
    ASSERT_TRUE (qtest::pumpUntil ([this] { return window().isShowing() && window().getPeer() != nullptr; }, 2000));
    auto* dialog = dynamic_cast<juce::DialogWindow*> (&window());
    ASSERT_NE (dialog, nullptr);
    EXPECT_EQ (dialog->getName(), "Drums");
    auto* content = dialog->getContentComponent();
    ASSERT_NE (content, nullptr);
    EXPECT_EQ (content->getBounds().getWidth(), 320);
    EXPECT_EQ (content->getBounds().getHeight(), 280);

    const struct
    {
        const char* name;
        // Relative to the content component. In the style row the label ends at 12 + 70 = 82,
        // where the previous button starts; the next button ends at 284 + 24 = 308, leaving 12 of
        // the 320 width as margin.
        juce::Rectangle<int> bounds;
    } expected[] = {
        { "drumLabel", { 12, 12, 296, 24 } },        { "drumEnableToggle", { 12, 42, 296, 24 } },
        { "tapButton", { 12, 70, 296, 24 } },        { "drumStyleLabel", { 12, 104, 70, 24 } },
        { "drumStylePrevButton", { 82, 104, 24, 24 } }, { "drumStyleBox", { 110, 104, 170, 24 } },
        { "drumStyleNextButton", { 284, 104, 24, 24 } }, { "drumGrooveBox", { 110, 134, 170, 24 } },
        { "drumPatternNextButton", { 284, 164, 24, 24 } },
    };
    for (const auto& e : expected)
    {
        auto& c = control<juce::Component> (e.name);
        EXPECT_EQ (c.getParentComponent(), content) << e.name;
        EXPECT_TRUE (c.isVisible()) << e.name;
        EXPECT_EQ (c.getBounds(), e.bounds) << e.name << " is at " << c.getBounds().toString();
    }

    // The combos list the library; the buttons change the processor's drums.
    auto& grooves = control<juce::ComboBox> ("drumGrooveBox");
    EXPECT_EQ (grooves.getNumItems(), 2);
    EXPECT_EQ (grooves.getText(), "G0");
    // Moves from G0 at index 0 to G1 at index 1.
    click (control<juce::Component> ("drumGrooveNextButton"));
    EXPECT_EQ (processor->getDrumGrooveIndex(), 1);
    EXPECT_EQ (processor->getBeatsPerBar(), 8);
    click (control<juce::Component> ("drumEnableToggle"));
    EXPECT_TRUE (processor->isDrumEnabled());
    EXPECT_TRUE (processor->getDrumMachine().isEnabled());

    qtest::writeScreenshot (content->createComponentSnapshot (content->getLocalBounds()), "drums-window.png");

    // Closing hides; the next open shows the same window again.
    dialog->closeButtonPressed();
    EXPECT_FALSE (dialog->isVisible());
    editor->openDrumsWindow();
    // Comparing addresses shows that the controls still belong to the first dialog, not to a new
    // one.
    EXPECT_EQ (&window(), dialog);
    EXPECT_TRUE (dialog->isVisible());
    // The groove picked before closing is still selected.
    EXPECT_EQ (grooves.getText(), "G1");

    // The window keeps its own size when its content changes size.
    const int width = dialog->getWidth(), height = dialog->getHeight();
    // Both dimensions differ from 320 by 280, so a window following its content would change in
    // width and height.
    content->setSize (400, 330);
    qtest::pumpMessages (5);
    EXPECT_EQ (dialog->getWidth(), width);
    EXPECT_EQ (dialog->getHeight(), height);
}
