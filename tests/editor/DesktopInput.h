#pragma once

// Mouse, wheel and key events sent through a desktop window's peer, as the window system delivers them
// (run under Xvfb with a window manager).

#include "support/TestSupport.h"
#include "support/XEventQueue.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <initializer_list>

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

    // Brings the window of c to the front and waits until it has the keyboard focus, and JUCE knows it.
    static bool focusWindowOf (juce::Component& c)
    {
        if (c.getPeer() != nullptr && c.getPeer()->isFocused())
        {
            // The focus query left the events sent before its answer, the focus change among them, in Xlib's queue.
            dispatchQueuedWindowEvents();
            return true;
        }
        c.getTopLevelComponent()->toFront (true);
        // Raising the window starts an exchange with the window manager, heard to its end.
        return pumpDesktopUntil ([&c] { return c.getPeer() != nullptr && c.getPeer()->isFocused(); }, 3000) && settleWindows();
    }

    // As focusWindowOf, and then waits until the keys sent to the window's peer reach it: the peer hands a
    // key to the focused component, which follows the window system's focus only through a later message,
    // and until then can still sit in the window that had the focus before.
    static bool focusKeysOn (juce::Component& c)
    {
        if (! focusWindowOf (c))
            return false;
        auto* top = c.getTopLevelComponent();
        return pumpDesktopUntil ([top] {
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
        pumpDesktopUntil ([box] { return box->getCurrentTextEditor() != nullptr && box->getCurrentTextEditor()->hasKeyboardFocus (false); }, 3000);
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

    // Opens a menu with `open`, then at each level moves down `downs[level]` items: every level but the last
    // opens the sub-menu reached (right key), the last picks its item (return); no levels: Escape dismisses it.
    // `whileOpen` runs once the menu shows, before the keys. True once the menu has gone and left its modal state.
    static bool pickMenuPath (const std::function<void()>& open, std::initializer_list<int> downs,
                              const std::function<void()>& whileOpen = {})
    {
        // JUCE closes a menu on news of the application's windows: a configure event of a window with a title bar
        // (taken for the user moving it) or the focus lost. What the window manager still has to say about them
        // (a new window's placing and focus, its answer to the bounds JUCE sends at a window's first paint) is
        // heard before the menu opens.
        if (! settleWindows())
            return false;
        open();
        // The keys wait for the window system and JUCE: the menu shown on its own peer and JUCE's modal
        // component, which every key sent to a window of the application then reaches.
        if (! pumpDesktopUntil (menuTakesKeys, 3000))
            return false;
        if (whileOpen)
            whileOpen();
        auto* menu = openMenu();
        if (menu == nullptr)
            return false;
        if (downs.size() == 0)
            menu->getPeer()->handleKeyPress (juce::KeyPress (juce::KeyPress::escapeKey));
        size_t level = 0;
        for (const int n : downs)
        {
            // The keys go in one go: no message is handled between them.
            auto* peer = menu->getPeer();
            for (int i = 0; i < n; ++i)
                peer->handleKeyPress (juce::KeyPress (juce::KeyPress::downKey));
            if (++level == downs.size())
            {
                peer->handleKeyPress (juce::KeyPress (juce::KeyPress::returnKey));
                break;
            }
            // The sub-menu opens at once, its first item highlighted.
            peer->handleKeyPress (juce::KeyPress (juce::KeyPress::rightKey));
            auto* sub = openMenu();
            if (sub == nullptr || sub == menu)
                return false;
            menu = sub;
        }
        // Until the menu has left its modal state, a click elsewhere only dismisses menus.
        return pumpDesktopUntil ([] {
            return openMenu() == nullptr && juce::ModalComponentManager::getInstance()->getNumModalComponents() == 0;
        }, 3000);
    }

    // Opens a menu with `open`, moves down through its items and picks the one reached with return.
    static bool pickMenuItem (const std::function<void()>& open, int downPresses, const std::function<void()>& whileOpen = {})
    {
        return pickMenuPath (open, { downPresses }, whileOpen);
    }

    // Waits until the window manager has answered everything JUCE asked of it so far and JUCE has handled the
    // answers; false if it does not within the time.
    static bool settleWindows (int timeoutMs = 3000);

    // pumpUntil, with the X events already read but not yet dispatched handed on at each turn: what the window
    // manager says of the windows (their focus, their place) reaches JUCE while nothing else is sent.
    static bool pumpDesktopUntil (const std::function<bool()>& condition, int timeoutMs)
    {
        return pumpUntil ([&condition] {
            dispatchQueuedWindowEvents();
            return condition();
        }, timeoutMs);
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
