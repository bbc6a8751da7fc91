// Desktop tests run one at a time on the display they are given, or, when ctest hands out displays as
// resources (scripts/gui-ctest.sh), each on the display allocated to it: ctest names it in
// CTEST_RESOURCE_GROUP_0_DISPLAY as "id:d<number>,slots:1". This runs before main, so JUCE, xdotool and every
// other child process see that display.
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
bool takeDisplayFromCtest()
{
    const char* group = std::getenv ("CTEST_RESOURCE_GROUP_0");
    const char* allocation = std::getenv ("CTEST_RESOURCE_GROUP_0_DISPLAY");
    if (group == nullptr || std::strcmp (group, "display") != 0 || allocation == nullptr)
        return false;
    const std::string text (allocation);
    const auto start = text.find ("id:d");
    if (start == std::string::npos)
        return false;
    const auto digits = text.substr (start + 4, text.find (',', start) - (start + 4));
    if (digits.empty() || digits.find_first_not_of ("0123456789") != std::string::npos)
        return false;
    setenv ("DISPLAY", (":" + digits).c_str(), 1);
    return true;
}

[[maybe_unused]] const bool displayFromCtest = takeDisplayFromCtest();
} // namespace
