#include "Platform/Testing/TempSystemRoot.h"

#include "Platform/Base/Clock.h"
#include "Platform/Base/SystemRoot.h"

#include <stdexcept>

namespace plat::testing {

TempSystemRoot::TempSystemRoot()
{
    if (!root_.Ready())
        throw std::runtime_error("cannot create a temporary system root: " + root_.Problem());
}

TempSystemRoot::~TempSystemRoot() = default;

void VirtualTimeTest::SetUp() { clock::UseVirtualTime(); }
void VirtualTimeTest::TearDown() { clock::UseRealTime(); }

} // namespace plat::testing
