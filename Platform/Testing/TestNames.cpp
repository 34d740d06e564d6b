#include "Platform/Testing/TestNames.h"

namespace plat::testing {

std::string TestNameFrom(std::string_view printed)
{
    std::string name;
    bool gap = false;
    for (char ch : printed) {
        const bool kept = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
        if (!kept) {
            gap = !name.empty();
            continue;
        }
        if (gap)
            name += '_';
        gap = false;
        name += ch;
    }
    return name;
}

} // namespace plat::testing
