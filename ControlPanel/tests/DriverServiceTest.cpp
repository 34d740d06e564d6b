// The driver services through the real service control manager: the order
// of a restart, failures that are reported instead of passed over, and a
// stop whose driver does not unload in time.
#include "ControlPanel/AppletStrings.h"
#include "ControlPanel/tests/AppletMachine.h"

#include "Platform/Base/Clock.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Kernel/tests/drivers/TestDriverInterface.h"
#include "Platform/Win32/DeviceIo.h"
#include "Platform/Win32/ServiceControl.h"

namespace {

using namespace olvane;
using olvane::testing::AppletMachineTest;

class DriverServiceTest : public AppletMachineTest {
protected:
    void SetUp() override
    {
        AppletMachineTest::SetUp();
        AddBoards("pci serial=1001");
        StartDrivers();
    }
};

TEST_F(DriverServiceTest, ARestartStopsProtocolV5V6AndStartsThemInReverse)
{
    EXPECT_TRUE(App().RestartDrivers());
    EXPECT_EQ(ServiceOrder(), RestartOrder());
    EXPECT_TRUE(App().Log().Messages().empty());
    EXPECT_EQ(plat::kernel::QueryDriver(u"Sulmek"), plat::kernel::DriverState::Running) << "never touched";
}

TEST_F(DriverServiceTest, StartingARunningDriverAndStoppingAStoppedOneChangeNothing)
{
    const DriverService& v5 = App().Service(kV5Driver);
    EXPECT_EQ(v5.Create(), ERROR_SUCCESS) << "registered already: left as it is";
    EXPECT_EQ(v5.Start(), ERROR_SUCCESS) << "running: counts as started";
    EXPECT_EQ(plat::kernel::QueryDriver(u"Tavlon"), plat::kernel::DriverState::Running);
    ASSERT_EQ(v5.Stop(), ERROR_SUCCESS);

    const plat::clock::Ticks before = plat::clock::Now();
    EXPECT_EQ(v5.Stop(), ERROR_SUCCESS);
    EXPECT_EQ(plat::clock::Now(), before) << "a stopped driver is not waited for";
    EXPECT_EQ(DriverService(u"Unknown", u"", u"Unknown driver").Stop(), ERROR_SUCCESS) << "not registered";
}

TEST_F(DriverServiceTest, ADriverThatTakesLongerThanASecondToStopIsReported)
{
    // A minute: the other drivers' stops and starts between take time too.
    plat::win32::SetServiceStopDelay(u"Tavlon", plat::clock::Seconds(60));
    EXPECT_FALSE(App().RestartDrivers());
    plat::win32::SetServiceStopDelay(u"Tavlon", 0);

    std::vector<std::u16string> texts;
    for (const AppletMessage& m : App().Log().Messages())
        texts.push_back(m.text);
    EXPECT_EQ(texts, (std::vector<std::u16string>{u"The driver Tavlon could not be stopped (error 1053).",
                                                  u"The driver Tavlon could not be started (error 1056)."}));
    // It goes down in the end; the next start brings it back.
    plat::clock::SleepFor(plat::clock::Seconds(60));
    EXPECT_EQ(App().Service(kV5Driver).Start(), ERROR_SUCCESS);
    Settle();
}

// A driver whose unload routine takes ten minutes to return: the manager
// answers the stop only then, and the applet waits for that answer no
// longer than a manager gives a service (30 s). The unload ends in its own
// time; the driver comes back.
TEST_F(DriverServiceTest, AStopTheManagerDoesNotAnswerInTimeIsNotWaitedFor)
{
    ASSERT_TRUE(plat::win32::InstallDriverModule(u"PbTestDriver", PB_TEST_DRIVER));
    const DriverService slow(u"PbTestDriver", u"", u"Test driver");
    ASSERT_EQ(slow.Start(), ERROR_SUCCESS);
    HANDLE queue = CreateFileW(u"\\\\.\\TestQueue", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(queue, INVALID_HANDLE_VALUE);
    ULONG unloadMs = 600000;
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(queue, testdriver::IOCTL_TEST_SLOW_UNLOAD, &unloadMs, sizeof unloadMs, nullptr, 0, &n,
                                nullptr));
    CloseHandle(queue);

    const plat::clock::Ticks start = plat::clock::Now();
    EXPECT_EQ(slow.Stop(), ERROR_SERVICE_REQUEST_TIMEOUT);
    EXPECT_LT(plat::clock::Now() - start, plat::clock::Seconds(60)) << "not the unload's ten minutes";
    EXPECT_EQ(slow.Start(), ERROR_SERVICE_ALREADY_RUNNING) << "still on its way down";

    // The unload's ten minutes and a minute more: a driver still on its way
    // down then never comes back.
    const plat::clock::Ticks deadline = start + plat::clock::Milliseconds(unloadMs) + plat::clock::Seconds(60);
    DWORD restarted;
    while ((restarted = slow.Start()) == ERROR_SERVICE_ALREADY_RUNNING && plat::clock::Now() < deadline)
        plat::clock::SleepFor(plat::clock::Seconds(1));
    ASSERT_EQ(restarted, ERROR_SUCCESS) << "still on its way down a minute after its unload's ten minutes";
    EXPECT_GE(plat::clock::Now() - start, plat::clock::Milliseconds(unloadMs));
    EXPECT_EQ(slow.Stop(), ERROR_SUCCESS);
}

TEST_F(DriverServiceTest, AStartThatFailsIsReportedWithItsDriver)
{
    // No module where the manager looks for the V5 driver.
    ASSERT_EQ(App().Service(kV5Driver).Stop(), ERROR_SUCCESS);
    std::filesystem::remove(plat::win32::DriverModulePath(u"Tavlon", u""));
    EXPECT_FALSE(App().StartDriver(kV5Driver));
    const auto messages = App().Log().Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].stringId, IDS_DRIVER_NOT_STARTED);
    EXPECT_NE(messages[0].text.find(u"Tavlon"), std::u16string::npos);
}

} // namespace
