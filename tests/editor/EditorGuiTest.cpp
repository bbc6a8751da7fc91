// The main window on a real desktop (Xvfb with a window manager): mouse events go through the window's peer.
#include "DesktopInput.h"
#include "EditorTestSupport.h"
#include "editor/MainWindowPainting.h"
#include "midi/MidiControlState.h"
#include "support/DrawnText.h"
#include "support/RecordingTransport.h"

#include <map>
#include <mutex>
#include <optional>

namespace
{
class EditorOnDesktop : public qtest::EditorFixture
{
protected:
    void SetUp() override
    {
        qtest::EditorFixture::SetUp();
        auto recording = std::make_unique<qtest::RecordingTransport>();
        transport = recording.get();
        processor->getNetEngine().setTransport (std::move (recording));
        processor->getNetEngine().startAsClient ("http://127.0.0.1:9", "room", 1, "client", "nick");
        processor->setLocalStopFallbackEnabled (false);

        openEditor();
        editor->presentLearnMenu = [this] (const juce::PopupMenu& menu, std::function<void (int)> onResult) {
            juce::StringArray items;
            for (juce::PopupMenu::MenuItemIterator it (menu); it.next();)
                if (! it.getItem().isSeparator)
                    items.add (it.getItem().text);
            menus.push_back (items);
            results.push_back (std::move (onResult));
        };
        editor->addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar);
        editor->setVisible (true);
        qtest::pumpUntil ([this] { return editor->getPeer() != nullptr && editor->isShowing(); }, 2000);
        ASSERT_NE (editor->getPeer(), nullptr);
        qtest::pumpMessages (50);
    }

    void TearDown() override
    {
        juce::PopupMenu::dismissAllActiveMenus();
        editor.reset();
        qtest::pumpMessages (20);
        processor->getNetEngine().stop();
        qtest::EditorFixture::TearDown();
    }

    void click (juce::Component& c, juce::ModifierKeys buttons, juce::Point<int> offset = {})
    {
        auto* peer = editor->getPeer();
        // Events take their keyboard modifiers from the global state, their buttons from the event.
        juce::ModifierKeys::currentModifiers = buttons.withoutMouseButtons();
        const auto pos = editor->getLocalPoint (&c, c.getLocalBounds().getCentre() + offset).toFloat();
        const auto t = juce::Time::currentTimeMillis() + (clickTime += 1000); // never a double-click
        peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, pos, {}, juce::MouseInputSource::defaultPressure,
                                juce::MouseInputSource::defaultOrientation, t);
        peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, pos, buttons, juce::MouseInputSource::defaultPressure,
                                juce::MouseInputSource::defaultOrientation, t + 10);
        peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, pos, buttons.withoutMouseButtons(),
                                juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, t + 20);
        juce::ModifierKeys::currentModifiers = {};
        qtest::pumpMessages (30);
    }

    std::vector<int> sentControls()
    {
        qtest::pumpMessages (60); // the engine's thread hands the controls on
        std::vector<int> types;
        for (const auto& c : transport->sentControls())
            types.push_back (c.type);
        return types;
    }

    qtest::RecordingTransport* transport = nullptr;
    std::vector<juce::StringArray> menus;
    std::vector<std::function<void (int)>> results;
    juce::int64 clickTime = 0;
};

// Pop-up menus are desktop windows named "menu".
int openMenuWindows()
{
    int n = 0;
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* c = desktop.getComponent (i); c != nullptr && c->getName() == "menu" && c->isVisible())
            ++n;
    return n;
}

const juce::ModifierKeys rightButton { juce::ModifierKeys::rightButtonModifier };
const juce::ModifierKeys ctrlLeft { juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::ctrlModifier };
const juce::ModifierKeys leftButton { juce::ModifierKeys::leftButtonModifier };
const juce::StringArray fourEntries { "MIDI Learn", "Clear MIDI Mapping", "Set LED Color...", "Mapped: None" };
} // namespace

TEST_F (EditorOnDesktop, PopupClicksOnTogglesChangeNothingAndOpenTheMenu)
{
    processor->setClickEnabled (true);
    processor->setRepeatRemoteDuringRecord (false);
    editor->runRefreshTickForTesting();
    auto& clickToggle = control<juce::Button> ("clickToggle");
    auto& remote = control<juce::Button> ("remoteDuringRecordToggle");

    for (const auto& mods : { rightButton, ctrlLeft })
    {
        menus.clear();
        click (clickToggle, mods);
        click (remote, mods);
        EXPECT_TRUE (processor->clickEnabled.load());
        EXPECT_FALSE (processor->getRepeatRemoteDuringRecord());
        EXPECT_TRUE (clickToggle.getToggleState());
        EXPECT_FALSE (remote.getToggleState());
        ASSERT_EQ (menus.size(), 2u);
        EXPECT_EQ (menus[0], fourEntries);
        EXPECT_EQ (menus[1], fourEntries);
    }

    // The next plain click acts again: the swallow flag was used up.
    click (clickToggle, leftButton);
    EXPECT_FALSE (processor->clickEnabled.load());
    click (remote, leftButton);
    EXPECT_TRUE (processor->getRepeatRemoteDuringRecord());
}

TEST_F (EditorOnDesktop, PopupClickOnPlaySendsNoStart)
{
    auto& play = control<juce::Button> ("playButton");
    click (play, rightButton);
    ASSERT_EQ (menus.size(), 1u);
    EXPECT_EQ (menus[0], fourEntries);
    EXPECT_TRUE (sentControls().empty());

    click (play, leftButton);
    EXPECT_EQ (sentControls(), (std::vector<int> { (int) ControlChunkType::Start }));

    click (control<juce::Button> ("stopButton"), ctrlLeft);
    click (control<juce::Button> ("demoButton"), rightButton);
    EXPECT_EQ (sentControls().size(), 1u);
    EXPECT_EQ (menus.size(), 3u);
}

TEST_F (EditorOnDesktop, PopupClicksOnSlidersMoveNothing)
{
    processor->setClickVolume (1.0f);
    auto& bpm = control<juce::Slider> ("bpmSlider");
    auto& volume = control<juce::Slider> ("clickVolumeSlider");
    const auto bpmBefore = processor->getBpm();
    click (bpm, rightButton, { -60, 0 });
    click (volume, rightButton, { -60, 0 });
    EXPECT_EQ (processor->getBpm(), bpmBefore);
    EXPECT_EQ (processor->getClickVolume(), 1.0f);
    EXPECT_DOUBLE_EQ (volume.getValue(), 0.0);
    ASSERT_EQ (menus.size(), 2u);

    results[0] (1);
    EXPECT_EQ (processor->midiControl->learnTarget.load(), (int) OstinaroProcessor::Bpm);

    // A plain click on the track still moves the value.
    click (volume, leftButton, { -60, 0 });
    EXPECT_LT (processor->getClickVolume(), 1.0f);
}

TEST_F (EditorOnDesktop, LearnMenuBindsAControllerThatTheSliderThenFollows)
{
    auto& bpm = control<juce::Slider> ("bpmSlider");
    click (bpm, rightButton, { -60, 0 });
    ASSERT_EQ (menus.size(), 1u);
    ASSERT_TRUE (menus[0].contains ("MIDI Learn"));
    results[0] (menus[0].indexOf ("MIDI Learn") + 1);
    ASSERT_EQ (processor->midiControl->learnTarget.load(), (int) OstinaroProcessor::Bpm);

    // A controller from a device: the audio block captures it, the message thread adds the binding.
    processor->prepareToPlay (48000.0, 512);
    juce::AudioBuffer<float> audio (2, 512);
    juce::MidiBuffer hostMidi;
    const auto sendCc = [&] (int value) {
        juce::MidiBuffer events;
        events.addEvent (juce::MidiMessage::controllerEvent (2, 21, value), 0);
        processor->addExternalMidi ("devA", events);
        audio.clear();
        processor->processBlock (audio, hostMidi);
    };
    sendCc (90);
    ASSERT_TRUE (qtest::pumpUntil ([&] { return processor->getMidiMappingDescription (OstinaroProcessor::Bpm) == "CC ch2 #21"; }, 3000));
    EXPECT_EQ (processor->midiControl->learnTarget.load(), 0);

    // From now on the controller moves the tempo, and the slider shows it.
    // (The tempo is snapped to whole audio frames, so the ends of the range land within a few BPM.)
    const auto sliderShows = [&] (double lo, double hi) {
        return qtest::pumpUntil ([&] { return bpm.getValue() == processor->getBpm() && bpm.getValue() >= lo && bpm.getValue() <= hi; }, 3000);
    };
    sendCc (127);
    EXPECT_TRUE (sliderShows (295.0, 300.0)) << bpm.getValue();
    sendCc (0);
    EXPECT_TRUE (sliderShows (30.0, 32.0)) << bpm.getValue();
    processor->releaseResources();
}

TEST_F (EditorOnDesktop, RealMenuOpenWhileTheWindowIsDestroyed)
{
    editor->presentLearnMenu = nullptr;
    // JUCE closes a menu at once while no window of the application has the focus, and a loaded window manager
    // hands the new window its focus late.
    ASSERT_TRUE (qtest::pumpUntil ([] { return juce::Process::isForegroundProcess(); }, 5000));
    click (control<juce::Button> ("playButton"), rightButton);
    // A loaded machine maps the menu's window late.
    ASSERT_TRUE (qtest::pumpUntil ([] { return qtest::DesktopInput::openMenu() != nullptr; }, 3000)) << openMenuWindows();
    auto* menu = qtest::DesktopInput::openMenu();

    // When the menu leaves its modal state, the modal manager hands its result to the menu's callbacks, the
    // editor's among them, in one go; one more attached here posts a message, which runs after all of them.
    struct Finished
    {
        int result = -1;
        bool callbacksRan = false;
    };
    auto finished = std::make_shared<Finished>();
    juce::ModalComponentManager::getInstance()->attachCallback (menu, juce::ModalCallbackFunction::create ([finished] (int result) {
        finished->result = result;
        juce::MessageManager::callAsync ([finished] { finished->callbacksRan = true; });
    }));
    ASSERT_EQ (juce::Component::getCurrentlyModalComponent(), menu) << "the menu is still open as the window goes";

    editor.reset();
    ASSERT_TRUE (qtest::pumpUntil ([finished] { return finished->callbacksRan; }, 3000));
    EXPECT_EQ (finished->result, 0);
    EXPECT_EQ (processor->midiControl->learnTarget.load(), 0);
    EXPECT_TRUE (sentControls().empty());
}

TEST_F (EditorOnDesktop, WindowButtonsOpenOneWindowEachAndBackClosesTheTopOne)
{
    EXPECT_FALSE (editor->closeTopDialogWindow());
    // Every button twice; each opened window is moved off the main window so that the next button stays
    // uncovered.
    for (int round = 0; round < 2; ++round)
        for (const char* name : { "optionsButton", "sessionButton", "cyclicButton", "drumsButton", "debugButton", "mixerButton", "masterButton" })
        {
            click (control<juce::Button> (name), leftButton);
            qtest::pumpMessages (50);
            const auto mainArea = editor->getScreenBounds();
            for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
                if (auto* w = dynamic_cast<juce::DialogWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)); w != nullptr && w->isVisible()
                    && w->getBounds().intersects (mainArea))
                    w->setTopLeftPosition (mainArea.getRight() + 8, 0);
        }
    qtest::pumpMessages (100);

    // One window per title, each with its content at its own size.
    const std::map<juce::String, juce::Point<int>> contentSizes { { "Options", { 520, 640 } }, { "Mixer", { 680, 640 } }, { "Master", { 720, 820 } },
                                                                  { "Drums", { 320, 280 } }, { "Session", { 320, 190 } },
                                                                  { "Timing Debug", { 640, 700 } } };
    std::map<juce::String, int> windowsPerTitle;
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* w = dynamic_cast<juce::DialogWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)); w != nullptr)
        {
            ++windowsPerTitle[w->getName()];
            if (auto it = contentSizes.find (w->getName()); it != contentSizes.end() && w->getContentComponent() != nullptr)
                EXPECT_EQ (juce::Point<int> (w->getContentComponent()->getWidth(), w->getContentComponent()->getHeight()), it->second)
                    << w->getName();
        }
    for (const auto& [title, count] : windowsPerTitle)
        EXPECT_EQ (count, 1) << title;
    for (const auto& [title, size] : contentSizes)
        EXPECT_EQ (windowsPerTitle[title], 1) << title;

    int visible = 0;
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* w = dynamic_cast<juce::DialogWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)); w != nullptr && w->isVisible())
            ++visible;
    EXPECT_EQ (visible, 7);

    const auto titleOfVisible = [] {
        juce::StringArray titles;
        for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
            if (auto* w = dynamic_cast<juce::DialogWindow*> (juce::TopLevelWindow::getTopLevelWindow (i)); w != nullptr && w->isVisible())
                titles.add (w->getName());
        titles.sort (true);
        return titles;
    };
    EXPECT_TRUE (titleOfVisible().contains ("Cyclic Mode"));
    EXPECT_TRUE (editor->closeTopDialogWindow());
    EXPECT_FALSE (titleOfVisible().contains ("Cyclic Mode"));
    EXPECT_TRUE (titleOfVisible().contains ("Mixer"));
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE (editor->closeTopDialogWindow());
    EXPECT_FALSE (editor->closeTopDialogWindow());

    // Opening again shows the same window.
    click (control<juce::Button> ("mixerButton"), leftButton);
    EXPECT_EQ (titleOfVisible(), juce::StringArray ("Mixer"));
}

TEST_F (EditorOnDesktop, ColourCallOutOpenWhileTheWindowIsDestroyed)
{
    addBinding (OstinaroProcessor::Demo, OstinaroProcessor::MidiBindingNote, 40);
    click (control<juce::Button> ("demoButton"), rightButton);
    ASSERT_EQ (results.size(), 1u);
    results[0] (3);
    qtest::pumpMessages (100);

    LedColorPicker::PickerComponent* picker = nullptr;
    std::function<void (juce::Component&)> find = [&] (juce::Component& c) {
        for (auto* child : c.getChildren())
        {
            if (auto* p = dynamic_cast<LedColorPicker::PickerComponent*> (child))
                picker = p;
            find (*child);
        }
    };
    find (*editor);
    ASSERT_NE (picker, nullptr);
    EXPECT_TRUE (picker->isShowing());
    juce::Component::SafePointer<juce::Component> pickerAlive (picker);

    // A click on a cell applies its colour at once.
    auto* peer = editor->getPeer();
    const auto cell = editor->getLocalPoint (picker, juce::Point<int> (16 + 36 * 2 + 10, 16 + 10)).toFloat();
    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, cell, leftButton, juce::MouseInputSource::defaultPressure,
                            juce::MouseInputSource::defaultOrientation, juce::Time::currentTimeMillis() + 50000);
    peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, cell, {}, juce::MouseInputSource::defaultPressure,
                            juce::MouseInputSource::defaultOrientation, juce::Time::currentTimeMillis() + 50010);
    EXPECT_TRUE (qtest::pumpUntil ([&] { return processor->getMidiBindingLedColors (OstinaroProcessor::Demo, -1, -1).first == 2; }, 3000));

    editor.reset();
    EXPECT_TRUE (qtest::pumpUntil ([&] { return pickerAlive.getComponent() == nullptr; }, 3000));
    EXPECT_EQ (processor->getMidiBindingLedColors (OstinaroProcessor::Demo, -1, -1).first, 2);
}

//==================================================================================================
namespace
{
// What the screen shows of an area: the X server's own pixels (only what the window really repainted), not a
// fresh rendering of the component.
juce::Image grabScreen (juce::Rectangle<int> area, const juce::String& name)
{
    const auto file = qtest::writeScreenshot (juce::Image (juce::Image::RGB, 1, 1, true), name);
    juce::ChildProcess grab;
    if (! grab.start (juce::StringArray { "import", "-window", "root", file.getFullPathName() }) || ! grab.waitForProcessToFinish (20000))
        return {};
    const auto screen = juce::ImageFileFormat::loadFrom (file);
    return screen.isValid() ? screen.getClippedImage (area).createCopy() : juce::Image();
}
} // namespace

// A received Beats/Bar lands between two refresh ticks: the row of lights on the screen follows it, though
// the tick itself reads the same value before and after its own update.
TEST_F (EditorOnDesktop, BeatLightsOnTheScreenFollowReceivedBeatsPerBar)
{
    processor->prepareToPlay (48000.0, 512);
    processor->setBeatsPerBar (8);
    const auto receive = [this] (int beatsPerBar) {
        ControlChunk settings;
        settings.senderId = 99;
        settings.type = (uint8_t) ControlChunkType::Settings;
        settings.bpm = processor->getBpm();
        settings.beatsPerBar = beatsPerBar;
        settings.recordBars = processor->getRecordBars();
        settings.playLoops = processor->getPlayLoops();
        settings.countInBeats = processor->getCountInBeats();
        settings.remoteDuringRecord = processor->getRepeatRemoteDuringRecord();
        transport->deliverControl (settings);
        juce::AudioBuffer<float> buffer (2, 512);
        buffer.clear();
        juce::MidiBuffer midi;
        processor->processBlock (buffer, midi); // the audio thread applies what arrived
    };

    auto* beatDigits = editor->findControl ("beatDigitsLabel");
    ASSERT_NE (beatDigits, nullptr);
    const int rowY = juce::roundToInt (
        mainwindow::beatLightLayout (editor->getLocalBounds(), beatDigits->getBounds(), 1, -1, false)[0].lens.getCentreY());
    const auto shownLights = [&] (const juce::String& name) {
        qtest::pumpMessages (400); // several ticks, and the paints they asked for
        const auto shot = grabScreen (editor->getScreenBounds(), name);
        EXPECT_TRUE (shot.isValid()) << "imagemagick's import grabs the screen";
        return shot.isValid() ? qtest::lightsInRow (shot, rowY) : -1;
    };

    EXPECT_EQ (shownLights ("beat_lights_8.png"), 8);
    for (const int beats : { 4, 12, 3 })
    {
        editor->runRefreshTickForTesting();
        receive (beats);
        ASSERT_EQ (processor->getBeatsPerBar(), beats);
        editor->runRefreshTickForTesting();
        EXPECT_EQ (shownLights ("beat_lights_" + juce::String (beats) + ".png"), beats);
    }
    processor->releaseResources();
}

// Every editable number box of the main window and the windows it opens reads text that is no finite
// number as the value the box already has (the Options window's boxes are typed into in its own tests).
TEST_F (EditorOnDesktop, EveryNumberBoxKeepsItsValueForTextThatIsNoFiniteNumber)
{
    click (*editor->findControl ("mixerButton"), leftButton);
    click (*editor->findControl ("masterButton"), leftButton);
    std::vector<juce::Slider*> boxes;
    std::function<void (juce::Component&)> collect = [&] (juce::Component& c) {
        if (auto* s = dynamic_cast<juce::Slider*> (&c); s != nullptr && s->isTextBoxEditable()
                                                        && s->getTextBoxPosition() != juce::Slider::NoTextBox)
            boxes.push_back (s);
        for (auto* child : c.getChildren())
            collect (*child);
    };
    collect (*editor);
    const auto inMain = boxes.size();
    for (int i = 0; i < juce::TopLevelWindow::getNumTopLevelWindows(); ++i)
        if (auto* w = juce::TopLevelWindow::getTopLevelWindow (i); w != nullptr && w->isShowing())
            collect (*w);
    EXPECT_GE (inMain, 6u) << "Click Vol, Beats/Bar, Record Bars, Play Loops, BPM, Count-in";
    EXPECT_GT (boxes.size(), inMain + 5) << "the Mixer's and the Master's boxes";
    auto* clickVolume = editor->findControl ("clickVolumeSlider");
    for (auto* s : boxes)
    {
        for (const char* typed : { "nan", "inf", "-inf", "1e999", "-1e999", "NaN dB" })
        {
            // "-inf dB" is the click volume's own text for silence: typed back, it is the bottom of its range.
            const bool silence = s == clickVolume && juce::String (typed) == "-inf";
            EXPECT_EQ (s->getValueFromText (typed), silence ? OstinaroEditor::clickVolumeMinDb : s->getValue())
                << typed << " in " << s->getName() << " of " << s->getTopLevelComponent()->getName();
        }
    }
    // A number is still a number.
    auto& bpm = *dynamic_cast<juce::Slider*> (editor->findControl ("bpmSlider"));
    EXPECT_EQ (bpm.getValueFromText ("+120.5"), 120.5);
}

// A player whose own folder cannot be written sees which folder on the status line: whole where it fits, else
// its start and its end around "...", never cut away at the end of the line.
TEST_F (EditorOnDesktop, TheStatusLineNamesTheFolderThatCannotBeWritten)
{
    // Short: beside the temporary environment, which already makes a long name.
    const auto shortFolder = juce::File::createTempFile ({});
    struct Remove
    {
        juce::File file;
        ~Remove() { file.deleteFile(); }
    } removeShort { shortFolder };
    const juce::File folders[] = {
        shortFolder,
        env->root.getChildFile ("a-folder-whose-name-is-long").getChildFile ("enough-to-need-shortening").getChildFile ("own-folder"),
    };
    for (const auto& own : folders)
    {
        SCOPED_TRACE (own.getFullPathName());
        editor.reset();
        processor->getNetEngine().stop();
        processor.reset();
        // A file where the folder should be: no folder can be made there, also for root.
        ASSERT_TRUE (own.getParentDirectory().createDirectory());
        ASSERT_TRUE (own.replaceWithText ("in the way"));
        ::setenv ("XDG_CONFIG_HOME", own.getFullPathName().toRawUTF8(), 1);
        processor = std::make_unique<qtest::ExposedProcessor>();
        openEditor();
        editor->addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar);
        editor->setVisible (true);
        ASSERT_TRUE (qtest::pumpUntil ([this] { return editor->getPeer() != nullptr && editor->isShowing(); }, 2000));
        const auto folder = UserFiles::getUnwritableFolder().getFullPathName();
        ASSERT_TRUE (folder.startsWith (own.getFullPathName())) << folder;
        auto* status = dynamic_cast<juce::Label*> (editor->findControl ("statusLabel"));
        ASSERT_NE (status, nullptr);
        // The editor's refresh ticks write the status line.
        EXPECT_TRUE (qtest::pumpUntil ([status] { return status->getText().contains ("\nCannot save to "); }, 3000));
        const auto text = status->getText();
        qtest::writeScreenshot (editor->createComponentSnapshot (editor->getLocalBounds()),
                                own == shortFolder ? "status_unwritable_folder.png" : "status_unwritable_long_folder.png");
        EXPECT_TRUE (qtest::labelDrawsItsTextWhole (*status)) << text;
        ASSERT_TRUE (text.contains ("\nCannot save to ")) << text;
        const auto shown = text.fromFirstOccurrenceOf ("\nCannot save to ", false, false);
        if (own == shortFolder)
        {
            EXPECT_EQ (shown, folder);
        }
        else
        {
            ASSERT_TRUE (shown.contains ("...")) << text;
            const auto start = shown.upToFirstOccurrenceOf ("...", false, false);
            const auto end = shown.fromFirstOccurrenceOf ("...", false, false);
            EXPECT_TRUE (folder.startsWith (start) && folder.endsWith (end)) << text;
            // Enough of both ends to tell the folder: where it lies and its last two names.
            EXPECT_GE (start.length(), 10) << text;
            EXPECT_TRUE (end.endsWith ("own-folder/" + UserFiles::getUnwritableFolder().getFileName())) << text;
        }
    }
}

// The folder line tells the truth: it names an own folder that is there but refuses files as well as one that
// cannot be made, a long first line (a long session name while reconnecting) is shortened to one line above it
// rather than pushing it out of sight, and once the folder takes files again the next change is saved and the
// line is gone. Read from what the status line paints.
TEST_F (EditorOnDesktop, TheFolderLineStaysInSightAndGoesOnceSavesLandAgain)
{
    const juce::String session = "a-session-named-at-length-30ch";
    for (const bool exists : { true, false })
    {
        SCOPED_TRACE (exists ? "the folder refuses new files" : "the folder cannot be made");
        editor.reset();
        processor->getNetEngine().stop();
        processor.reset();
        const auto folder = env->config.getChildFile ("Quillmere");
        folder.deleteRecursively();
        std::optional<qtest::ScopedUnwritableFolder> refusing;
        if (exists)
        {
            ASSERT_TRUE (folder.createDirectory());
            refusing.emplace (folder);
            ASSERT_TRUE (refusing->holds()) << "this machine cannot keep a folder from taking files";
        }
        else
        {
            ASSERT_TRUE (folder.replaceWithText ("in the way"));
        }

        processor = std::make_unique<qtest::ExposedProcessor>();
        processor->setPreferredSessionId (session);
        auto recording = std::make_unique<qtest::RecordingTransport>();
        auto* lossReporter = recording.get();
        processor->getNetEngine().setTransport (std::move (recording));
        openEditor();
        editor->addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar);
        editor->setVisible (true);
        ASSERT_TRUE (qtest::pumpUntil ([this] { return editor->getPeer() != nullptr && editor->isShowing(); }, 2000));
        // The first refresh tick connects; the link then drops and the engine counts down to its next attempt.
        ASSERT_TRUE (qtest::pumpUntil ([&] { return ! lossReporter->calls().empty(); }, 3000));
        lossReporter->deliverConnection (false);

        auto* status = dynamic_cast<juce::Label*> (editor->findControl ("statusLabel"));
        ASSERT_NE (status, nullptr);
        ASSERT_TRUE (qtest::pumpUntil ([status] { return status->getText().startsWith ("Reconnecting")
                                                         && status->getText().contains ("\nCannot save to "); }, 3000))
            << status->getText();
        const auto text = status->getText();
        qtest::writeScreenshot (editor->createComponentSnapshot (editor->getLocalBounds()),
                                exists ? "status_refusing_folder_long_first_line.png" : "status_missing_folder_long_first_line.png");
        EXPECT_TRUE (qtest::labelDrawsItsTextWhole (*status)) << text;
        const auto firstLine = text.upToFirstOccurrenceOf ("\n", false, false);
        const auto shown = text.fromFirstOccurrenceOf ("\nCannot save to ", false, false);
        // Its start (the state) and its end (the endpoint) kept; the session's middle gave way.
        EXPECT_TRUE (firstLine.startsWith ("Reconnecting") && firstLine.contains ("...") && firstLine.endsWith ("]")) << text;
        const auto path = folder.getFullPathName();
        EXPECT_TRUE (shown == path
                     || (shown.contains ("...") && path.startsWith (shown.upToFirstOccurrenceOf ("...", false, false))
                         && path.endsWith (shown.fromFirstOccurrenceOf ("...", false, false))))
            << text;
        EXPECT_TRUE (qtest::drawsTextWhole (*status, status->getFont(), "Cannot save to " + shown)) << text;

        // The folder takes files again; the player's next change is saved there and the line goes.
        if (exists)
            refusing->writable();
        else
            ASSERT_TRUE (folder.deleteFile());
        auto& clickToggle = control<juce::Button> ("clickToggle");
        const bool clickWas = processor->clickEnabled.load();
        click (clickToggle, leftButton);
        ASSERT_NE (processor->clickEnabled.load(), clickWas);
        EXPECT_TRUE (qtest::pumpUntil ([status] { return ! status->getText().contains ("\n"); }, 3000)) << status->getText();
        qtest::writeScreenshot (editor->createComponentSnapshot (editor->getLocalBounds()),
                                exists ? "status_refusing_folder_writable_again.png" : "status_missing_folder_writable_again.png");
        EXPECT_FALSE (qtest::drawsTextWhole (*status, status->getFont(), "Cannot save to")) << status->getText();
        EXPECT_EQ (status->getFont().getHeight(), 15.0f) << "back to one line in the usual font";
        const auto saved = juce::JSON::parse (folder.getChildFile ("client_identity.json"));
        EXPECT_EQ ((bool) saved.getProperty ("clickEnabled", clickWas), ! clickWas);
        EXPECT_EQ (saved.getProperty ("preferredSessionId", {}).toString().toStdString(), session.toStdString());
    }
}
