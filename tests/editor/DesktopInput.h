#pragma once

// Mouse, wheel and key events sent through a desktop window's peer, as the window system delivers them
// (run under Xvfb with a window manager).

#include "support/TestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace qtest
{
class DesktopInput
{
public:
    const juce::ModifierKeys leftButton { juce::ModifierKeys::leftButtonModifier };
    const juce::ModifierKeys rightButton { juce::ModifierKeys::rightButtonModifier };
    const juce::ModifierKeys ctrlLeft { juce::ModifierKeys::leftButtonModifier | juce::ModifierKeys::ctrlModifier };

    // A press at the centre of c (plus offset), with the given buttons and the keyboard modifiers among them.
    void press (juce::Component& c, juce::ModifierKeys buttons, juce::Point<int> offset = {})
    {
        // A menu this press opens closes at once unless one of the application's windows has the focus.
        focusWindowOf (c);
        juce::ModifierKeys::currentModifiers = buttons.withoutMouseButtons();
        const auto pos = at (c, offset);
        const auto t = juce::Time::currentTimeMillis() + (clock += 1000); // never a double-click
        send (c, pos, {}, t);
        send (c, pos, buttons, t + 10);
        pressed = buttons;
        pressedAt = pos;
    }

    void release (juce::Component& c)
    {
        send (c, pressedAt, pressed.withoutMouseButtons(), juce::Time::currentTimeMillis() + clock + 20);
        juce::ModifierKeys::currentModifiers = {};
        pumpMessages (30);
    }

    // Moves the pointer, its buttons still down, to the centre of c (plus offset): one step of a drag.
    void dragTo (juce::Component& c, juce::Point<int> offset = {})
    {
        pressedAt = at (c, offset);
        send (c, pressedAt, pressed, juce::Time::currentTimeMillis() + clock + 15);
        pumpMessages (10);
    }

    void click (juce::Component& c, juce::ModifierKeys buttons, juce::Point<int> offset = {})
    {
        press (c, buttons, offset);
        release (c);
    }

    void wheel (juce::Component& c, float deltaY)
    {
        juce::MouseWheelDetails details { 0.0f, deltaY, false, false, false };
        c.getPeer()->handleMouseWheel (juce::MouseInputSource::InputSourceType::mouse, at (c, {}),
                                       juce::Time::currentTimeMillis() + (clock += 1000), details);
        pumpMessages (30);
    }

    // A key to whatever holds the focus in the window of c (or to that window).
    static void key (juce::Component& c, const juce::KeyPress& k)
    {
        c.getPeer()->handleKeyPress (k);
        pumpMessages (10);
    }

    // Brings the window of c to the front and waits until it has the keyboard focus.
    static bool focusWindowOf (juce::Component& c)
    {
        if (c.getPeer() != nullptr && c.getPeer()->isFocused())
            return true;
        c.getTopLevelComponent()->toFront (true);
        return pumpUntil ([&c] { return c.getPeer() != nullptr && c.getPeer()->isFocused(); }, 3000);
    }

    // As focusWindowOf, and then waits until the keys sent to the window's peer reach it: the peer hands a
    // key to the focused component, which follows the window system's focus only through a later message,
    // and until then can still sit in the window that had the focus before.
    static bool focusKeysOn (juce::Component& c)
    {
        if (! focusWindowOf (c))
            return false;
        auto* top = c.getTopLevelComponent();
        return pumpUntil ([top] {
            auto* focused = juce::Component::getCurrentlyFocusedComponent();
            return focused != nullptr && (focused == top || top->isParentOf (focused));
        }, 3000);
    }

    // Clicks a slider's text box, types the text and presses return.
    void typeIntoSlider (juce::Slider& s, const juce::String& text)
    {
        focusWindowOf (s);
        juce::Label* box = nullptr;
        for (auto* child : s.getChildren())
            if (auto* l = dynamic_cast<juce::Label*> (child))
                box = l;
        if (box == nullptr)
            return;
        click (*box, leftButton);
        pumpUntil ([box] { return box->getCurrentTextEditor() != nullptr && box->getCurrentTextEditor()->hasKeyboardFocus (false); }, 3000);
        key (s, juce::KeyPress ('a', juce::ModifierKeys::ctrlModifier, 0));
        for (auto ch : text)
            key (s, juce::KeyPress ((int) ch, {}, ch));
        key (s, juce::KeyPress (juce::KeyPress::returnKey));
    }

    // The open pop-up menu window, if any (menus are desktop windows named "menu").
    static juce::Component* openMenu()
    {
        auto& desktop = juce::Desktop::getInstance();
        for (int i = desktop.getNumComponents(); --i >= 0;)
            if (auto* c = desktop.getComponent (i); c != nullptr && c->getName() == "menu" && c->isVisible())
                return c;
        return nullptr;
    }

    // Opens a menu with `open`, moves down through its items and picks the one reached with return.
    // JUCE closes a menu whose application loses the keyboard focus, and on X11 the focus can flicker while
    // the menu window maps: a menu closed that way before it was seen is opened again (at most three times).
    // `whileOpen` runs once the menu shows, before the keys.
    static bool pickMenuItem (const std::function<void()>& open, int downPresses, const std::function<void()>& whileOpen = {})
    {
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            // A menu opened while no window of the application has the focus closes itself at once, and a loaded
            // window manager hands a new or raised window its focus late.
            pumpUntil ([] { return juce::Process::isForegroundProcess(); }, 3000);
            open();
            if (! pumpUntil ([] { return openMenu() != nullptr; }, 3000))
                continue;
            // The keys wait for the window system and JUCE: the menu shown on its own peer and JUCE's modal
            // component, which every key sent to a window of the application then reaches.
            if (! pumpUntil (menuTakesKeys, 3000))
            {
                juce::PopupMenu::dismissAllActiveMenus();
                pumpUntil ([] { return juce::ModalComponentManager::getInstance()->getNumModalComponents() == 0; }, 3000);
                continue;
            }
            if (whileOpen)
                whileOpen();
            // The keys go in one go: no message is handled between them.
            auto* peer = openMenu()->getPeer();
            for (int i = 0; i < downPresses; ++i)
                peer->handleKeyPress (juce::KeyPress (juce::KeyPress::downKey));
            peer->handleKeyPress (juce::KeyPress (juce::KeyPress::returnKey));
            // Until the menu has left its modal state, a click elsewhere only dismisses menus.
            return pumpUntil ([] {
                return openMenu() == nullptr && juce::ModalComponentManager::getInstance()->getNumModalComponents() == 0;
            }, 3000);
        }
        return false;
    }

private:
    static bool menuTakesKeys()
    {
        auto* menu = openMenu();
        return menu != nullptr && menu->isShowing() && menu->getPeer() != nullptr
               && juce::Component::getCurrentlyModalComponent() == menu;
    }

    static juce::Point<float> at (juce::Component& c, juce::Point<int> offset)
    {
        auto& top = c.getPeer()->getComponent();
        return top.getLocalPoint (&c, c.getLocalBounds().getCentre() + offset).toFloat();
    }

    static void send (juce::Component& c, juce::Point<float> pos, juce::ModifierKeys mods, juce::int64 t)
    {
        c.getPeer()->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, pos, mods,
                                       juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation, t);
    }

    juce::int64 clock = 0;
    juce::ModifierKeys pressed;
    juce::Point<float> pressedAt;
};
} // namespace qtest
