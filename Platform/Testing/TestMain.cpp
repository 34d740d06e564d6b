// Test entry: the whole process runs under a root of its own, so no test can
// touch a developer's real system root even without a fixture. Every later
// temporary folder (each test's root, those of death-test children and of
// programs a test starts) is made inside it, so whatever a child that dies
// leaves behind goes with the process root at the end.
#include "Platform/Testing/TempSystemRoot.h"

#include <gmock/gmock.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    ::testing::InitGoogleMock(&argc, argv);
    plat::testing::TempSystemRoot processRoot;
    setenv("TMPDIR", processRoot.Path().c_str(), 1);
    return RUN_ALL_TESTS();
}
