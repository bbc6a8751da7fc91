#pragma once

// What a window's setters have stored, by name, read back through the processor's getters. A control's test
// reads them before and after its event and expects its own entries, and only those, to have changed: a
// control that wrote a neighbour's setter, the wrong strip, or nothing at all shows.

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

namespace qtest
{
using SetterValues = std::map<std::string, double>;

// `after` equals `before` except in the entries of `changed`, which hold their values there; each of them
// differed before, so the event did change it.
inline void expectOnlyChanged (const SetterValues& before, const SetterValues& after, const SetterValues& changed,
                               double tolerance = 1e-5)
{
    for (const auto& [name, value] : changed)
    {
        if (before.count (name) == 0 || after.count (name) == 0)
        {
            ADD_FAILURE() << "no value named " << name;
            continue;
        }
        EXPECT_GT (std::abs (before.at (name) - value), tolerance) << name << " already held " << value;
        EXPECT_NEAR (after.at (name), value, tolerance) << name;
    }
    for (const auto& [name, value] : before)
        if (changed.count (name) == 0)
            EXPECT_EQ (after.count (name) == 1 ? after.at (name) : std::nan (""), value) << name << " changed as well";
}
} // namespace qtest
