// Drivers as services: created, started, stopped and deleted through the
// service control manager, with the refusals Windows gives.
#include "Platform/Kernel/tests/Helpers.h"
#include "Platform/Win32/DeviceIo.h"
#include "Platform/Win32/ServiceControl.h"

#include "Platform/Base/Clock.h"
#include "Platform/Base/LastError.h"
#include "Platform/Base/WideString.h"
#include "Platform/Registry/RegistryStore.h"
#include "Platform/Testing/ReadOnlyRoot.h"

#include <thread>
#include <unistd.h>

namespace {

using namespace testdriver;

class ServiceControlTest : public plat::kernel::testing::KernelTest {
protected:
    void SetUp() override
    {
        KernelTest::SetUp();
        board = std::make_unique<kerneltest::TestBoard>();
        manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_TRUE(manager);
    }
    void TearDown() override
    {
        CloseServiceHandle(manager);
        KernelTest::TearDown();
        board.reset();
    }
    SC_HANDLE Create(const char16_t* name, const std::string& module)
    {
        const std::u16string path = plat::Utf8ToUtf16(module);
        return CreateServiceW(manager, name, u"Kernel test driver", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                              SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, path.c_str(), nullptr, nullptr, nullptr,
                              nullptr, nullptr);
    }
    DWORD State(SC_HANDLE service)
    {
        SERVICE_STATUS status{};
        EXPECT_TRUE(QueryServiceStatus(service, &status));
        return status.dwCurrentState;
    }

    std::unique_ptr<kerneltest::TestBoard> board;
    SC_HANDLE manager = nullptr;
};

TEST_F(ServiceControlTest, ADriverIsLoadedAndUnloadedAsAService)
{
    SC_HANDLE service = Create(u"TestDriver", PB_TEST_DRIVER);
    ASSERT_TRUE(service);
    EXPECT_FALSE(Create(u"testdriver", PB_TEST_DRIVER));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_EXISTS);
    plat::registry::Key key;
    ASSERT_EQ(plat::registry::OpenKey(u"HKLM\\SYSTEM\\CurrentControlSet\\Services\\TestDriver", key),
              plat::registry::Status::Success);
    plat::registry::Value type;
    ASSERT_EQ(plat::registry::QueryValue(key, u"Type", type), plat::registry::Status::Success);
    EXPECT_EQ(type.data, (std::vector<uint8_t>{1, 0, 0, 0}));

    EXPECT_EQ(State(service), SERVICE_STOPPED);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(State(service), SERVICE_RUNNING);
    EXPECT_TRUE(plat::kernel::LogContains("Services\\TestDriver load 1"));
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED);
    EXPECT_TRUE(plat::kernel::LogContains("TestDriver: unloaded"));
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_NOT_ACTIVE);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << "a stopped driver starts again";
    CloseServiceHandle(service);
}

TEST_F(ServiceControlTest, StoppingADriverWithAnOpenDeviceWaitsForTheLastClose)
{
    SC_HANDLE service = Create(u"TestDriver", PB_TEST_DRIVER);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    HANDLE file = CreateFileW(u"\\\\.\\TestQueue", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_EQ(CreateFileW(u"\\\\.\\TestControl", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr),
              INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);
    CloseHandle(file);
    EXPECT_EQ(State(service), SERVICE_STOPPED);
    CloseServiceHandle(service);
}

TEST_F(ServiceControlTest, APlantedPoolLeakIsReportedWhenTheServiceStops)
{
    ExpectUnloadProblems();
    SC_HANDLE service = Create(u"TestDriver", PB_TEST_DRIVER);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    HANDLE file = CreateFileW(u"\\\\.\\TestQueue", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    DWORD n = 0;
    ASSERT_TRUE(DeviceIoControl(file, IOCTL_TEST_LEAK, nullptr, 0, nullptr, 0, &n, nullptr));
    CloseHandle(file);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    const auto problems = plat::kernel::UnloadProblems();
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].find("driver TestDriver: pool leak: tag 'VTXN' 24 bytes"), std::string::npos) << problems[0];
    CloseServiceHandle(service);
}

TEST_F(ServiceControlTest, ImagePathsAndStartFailures)
{
    SC_HANDLE missing = Create(u"Missing", "/nonexistent/driver.so");
    ASSERT_TRUE(missing);
    EXPECT_FALSE(StartServiceW(missing, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);

    // An empty image path finds the module where it is installed.
    ASSERT_TRUE(plat::win32::InstallDriverModule(u"TestLower", PB_TEST_LOWER_DRIVER));
    SC_HANDLE lower = CreateServiceW(manager, u"TestLower", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, nullptr, nullptr, nullptr, nullptr,
                                     nullptr, nullptr);
    ASSERT_TRUE(StartServiceW(lower, 0, nullptr)) << GetLastError();
    EXPECT_EQ(State(lower), SERVICE_RUNNING);

    EXPECT_EQ(plat::win32::DriverModulePath(u"X", u"\\SystemRoot\\System32\\drivers\\X.sys").filename(), "X.sys");
    EXPECT_EQ(OpenServiceW(manager, u"Nothing", SERVICE_ALL_ACCESS), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
    SC_HANDLE readOnly = OpenServiceW(manager, u"TestLower", SERVICE_QUERY_STATUS);
    SERVICE_STATUS status{};
    EXPECT_FALSE(ControlService(readOnly, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    for (SC_HANDLE h : {missing, lower, readOnly})
        CloseServiceHandle(h);
}

TEST_F(ServiceControlTest, ADeletedServiceGoesWhenItIsStoppedAndClosed)
{
    SC_HANDLE service = Create(u"TestLower", PB_TEST_LOWER_DRIVER);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    ASSERT_TRUE(DeleteService(service));
    EXPECT_FALSE(DeleteService(service));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_MARKED_FOR_DELETE);
    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    SC_HANDLE other = OpenServiceW(manager, u"TestLower", SERVICE_QUERY_STATUS);
    EXPECT_TRUE(other) << "still there while a handle is open";
    CloseServiceHandle(service);
    CloseServiceHandle(other);
    EXPECT_EQ(OpenServiceW(manager, u"TestLower", SERVICE_QUERY_STATUS), nullptr);
}

// A store that takes no writes: the service cannot be created, and says so
// at once instead of leaving a service that does not exist.
int CreateOnReadOnlyStore()
{
    plat::testing::DropFileCapabilities();
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager)
        return 1;
    SC_HANDLE service = CreateServiceW(manager, u"Tavlon", u"Tavlon", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                       SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"", nullptr, nullptr, nullptr,
                                       nullptr, nullptr);
    if (service || GetLastError() != ERROR_ACCESS_DENIED)
        return 2;
    if (OpenServiceW(manager, u"Tavlon", SERVICE_ALL_ACCESS) || GetLastError() != ERROR_SERVICE_DOES_NOT_EXIST)
        return 3;
    return 0;
}

class ServiceStoreTest : public plat::testing::SystemRootTest {};

TEST_F(ServiceStoreTest, CreateReportsAStoreThatTakesNoWrites)
{
    // The applet declares boards below the service key before it creates the service.
    std::thread([] {
        plat::registry::Key key;
        ASSERT_EQ(plat::registry::CreateKey(u"HKLM\\SYSTEM\\CurrentControlSet\\Services\\Tavlon\\Parameters\\0", key),
                  plat::registry::Status::Success);
        ASSERT_EQ(plat::registry::Flush(), plat::registry::Status::Success);
    }).join();
    plat::testing::ReadOnlyRoot readOnly;
    EXPECT_EXIT(_exit(CreateOnReadOnlyStore()), ::testing::ExitedWithCode(0), "the database cannot be written");
}

} // namespace

namespace {

TEST_F(ServiceControlTest, StartsAndStopsAreLoggedInOrderWithTheirResults)
{
    plat::win32::ClearServiceCalls();
    std::vector<DWORD> heard;
    plat::win32::SetServiceCallListener([&](const plat::win32::ServiceCall& call) { heard.push_back(call.error); });
    SC_HANDLE service = Create(u"TestDriver", PB_TEST_DRIVER);
    ASSERT_TRUE(service);
    SERVICE_STATUS status{};
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    CloseServiceHandle(service);

    using Kind = plat::win32::ServiceCall::Kind;
    const auto calls = plat::win32::ServiceCalls();
    ASSERT_EQ(calls.size(), 4u);
    const std::pair<Kind, DWORD> expected[] = {{Kind::Start, ERROR_SUCCESS},
                                               {Kind::Start, ERROR_SERVICE_ALREADY_RUNNING},
                                               {Kind::Stop, ERROR_SUCCESS},
                                               {Kind::Stop, ERROR_SERVICE_NOT_ACTIVE}};
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].kind, expected[i].first) << i;
        EXPECT_EQ(calls[i].error, expected[i].second) << i;
        EXPECT_EQ(calls[i].service, u"TestDriver") << i;
    }
    plat::win32::SetServiceCallListener({});
    EXPECT_EQ(heard, (std::vector<DWORD>{ERROR_SUCCESS, ERROR_SERVICE_ALREADY_RUNNING, ERROR_SUCCESS,
                                         ERROR_SERVICE_NOT_ACTIVE}));
    plat::win32::ClearServiceCalls();
    EXPECT_TRUE(plat::win32::ServiceCalls().empty());
}

TEST_F(ServiceControlTest, ASlowStopStaysPendingUntilItsTimeAndRefusesStarts)
{
    SC_HANDLE service = Create(u"TestDriver", PB_TEST_DRIVER);
    ASSERT_TRUE(service);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    plat::win32::SetServiceStopDelay(u"testdriver", plat::clock::Seconds(2));

    SERVICE_STATUS status{};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOP_PENDING);
    plat::clock::Advance(plat::clock::Milliseconds(1500));
    EXPECT_EQ(State(service), SERVICE_STOP_PENDING);
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

    plat::clock::Advance(plat::clock::Milliseconds(600));
    EXPECT_EQ(State(service), SERVICE_STOPPED);
    EXPECT_TRUE(plat::kernel::LogContains("TestDriver: unloaded"));
    plat::win32::SetServiceStopDelay(u"TestDriver", 0);
    ASSERT_TRUE(StartServiceW(service, 0, nullptr));
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(status.dwCurrentState, SERVICE_STOPPED) << "without a delay the stop is immediate again";
    CloseServiceHandle(service);
}

} // namespace
