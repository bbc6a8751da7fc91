// X errors on a real desktop (Xvfb with a window manager): one that a test's own window code causes fails the
// test, and the process goes on; one that another client's window going away causes does not.
#include "support/TestSupport.h"
#include "support/XErrors.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <cstdlib>
#include <iostream>

namespace
{
class XErrorsOnDesktop : public ::testing::Test
{
protected:
    void SetUp() override
    {
        window.setSize (200, 100);
        window.addToDesktop (juce::ComponentPeer::windowAppearsOnTaskbar);
        window.setVisible (true);
        ASSERT_TRUE (qtest::pumpUntil ([this] { return window.isShowing(); }, 3000));
        ownWindow = (unsigned long) (juce::pointer_sized_uint) window.getPeer()->getNativeHandle();
    }

    // A request JUCE's window code would make on a window of its own that is gone.
    void mapOwnGoneWindow()
    {
        window.removeFromDesktop(); // JUCE destroys its X window
        qtest::xMapWindowThroughJuce (ownWindow);
    }

    juce::Component window;
    unsigned long ownWindow = 0;
};

constexpr const char* childMark = "QUILLMERE_X_ERROR_CHILD";
} // namespace

TEST_F (XErrorsOnDesktop, WhatTheCheckAtATestsEndFailsAndWhatItLetsPass)
{
    mapOwnGoneWindow();
    EXPECT_NONFATAL_FAILURE (qtest::failOnUnexpectedXErrors(), "unexpected X error: BadWindow (invalid Window parameter) on X_MapWindow");
    // Not even a query is let pass on a window of its own.
    qtest::xQueryTreeThroughJuce (ownWindow);
    EXPECT_NONFATAL_FAILURE (qtest::failOnUnexpectedXErrors(), "BadWindow (invalid Window parameter) on X_QueryTree");

    // A query on a window that its own client has destroyed, as the window manager does with its frames.
    const auto gone = qtest::xGoneWindowOfAnotherClient();
    ASSERT_NE (gone, 0u);
    qtest::xQueryTreeThroughJuce (gone);
    const auto errors = qtest::takeXErrors();
    ASSERT_EQ (errors.size(), 1u);
    EXPECT_TRUE (qtest::isExpectedXError (errors[0])) << errors[0].text;
    EXPECT_FALSE (errors[0].resourceOfThisConnection);

    // Anything but a query on such a window still fails.
    qtest::xMapWindowThroughJuce (gone);
    EXPECT_NONFATAL_FAILURE (qtest::failOnUnexpectedXErrors(), "on X_MapWindow");
}

// The same program, asked to run only this test with the mark set, leaves the error to the check at the test's
// end: that test fails, and the process has gone on after the error.
TEST_F (XErrorsOnDesktop, ATestWhoseWindowCausedAnXErrorFails)
{
    if (std::getenv (childMark) != nullptr)
    {
        mapOwnGoneWindow();
        qtest::pumpMessages (50);
        std::cout << "went on after the request" << std::endl;
        return;
    }

    setenv (childMark, "1", 1);
    juce::ChildProcess child;
    const bool started = child.start (juce::StringArray { juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName(),
                                                          "--gtest_filter=XErrorsOnDesktop.ATestWhoseWindowCausedAnXErrorFails" });
    unsetenv (childMark);
    ASSERT_TRUE (started);
    if (! child.waitForProcessToFinish (60000)) // its output is a few lines: the pipe holds it
    {
        child.kill();
        FAIL() << "the child did not end";
    }
    const auto output = child.readAllProcessOutput();
    EXPECT_EQ (child.getExitCode(), 1u) << output;
    EXPECT_TRUE (output.contains ("went on after the request")) << output;
    EXPECT_TRUE (output.contains ("unexpected X error: BadWindow (invalid Window parameter) on X_MapWindow")) << output;
    EXPECT_TRUE (output.contains ("[  FAILED  ] XErrorsOnDesktop.ATestWhoseWindowCausedAnXErrorFails")) << output;
}
