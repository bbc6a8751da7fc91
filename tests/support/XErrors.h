#pragma once

// X errors in test programs. JUCE answers X errors itself only in its own applications; in a test program Xlib's
// default handler would end the process at the first one. Every test program records them instead, and a test
// during which an error arrived that its windows' own code caused fails (see TestSupport.cpp).

#include <string>
#include <vector>

namespace qtest
{
struct XError
{
    int errorCode = 0;
    int requestCode = 0;
    int minorCode = 0;
    unsigned long resource = 0;
    bool resourceOfThisConnection = false; // created through the connection the failed request went through
    std::string text;                      // error, request and resource, as Xlib names them
};

// Installs the recording handler (again, should other code have replaced it); answers whether it was still
// in place.
bool watchXErrors();

// The errors recorded since the last call, after a round trip on JUCE's connection to the X server so that
// the errors its requests so far caused have arrived.
std::vector<XError> takeXErrors();

// Errors that come from other clients' windows going away on their own schedule, not from the test's windows.
bool isExpectedXError (const XError& e);

// Fails the running test (ADD_FAILURE) for every unexpected error recorded since the last check.
void failOnUnexpectedXErrors();

// For the tests of the checking: requests through JUCE's own connection, as its window code makes them, and a
// window that another client made and has destroyed again.
void xMapWindowThroughJuce (unsigned long window);
void xQueryTreeThroughJuce (unsigned long window);
unsigned long xGoneWindowOfAnotherClient();
} // namespace qtest
