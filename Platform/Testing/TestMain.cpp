// Test entry: the whole process runs under a root of its own, so no test can
// touch a developer's real system root even without a fixture.
#include "Platform/Testing/TempSystemRoot.h"

#include <gmock/gmock.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleMock(&argc, argv);
    plat::testing::TempSystemRoot processRoot;
    return RUN_ALL_TESTS();
}
