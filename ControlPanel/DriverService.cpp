#include "ControlPanel/DriverService.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Win32/ServiceControl.h"
#include "Platform/Win32/Synch.h"

namespace olvane {
namespace {

constexpr int kStopPolls = 10;
constexpr DWORD kStopPollMilliseconds = 100;

// Closes a service control handle at the end of a scope.
class ScHandle {
public:
    explicit ScHandle(SC_HANDLE handle) : m_handle(handle) {}
    ~ScHandle()
    {
        if (m_handle)
            CloseServiceHandle(m_handle);
    }
    ScHandle(const ScHandle&) = delete;
    ScHandle& operator=(const ScHandle&) = delete;
    SC_HANDLE Get() const { return m_handle; }
    explicit operator bool() const { return m_handle != nullptr; }

private:
    SC_HANDLE m_handle;
};

DWORD CurrentState(SC_HANDLE service)
{
    SERVICE_STATUS status{};
    return QueryServiceStatus(service, &status) ? status.dwCurrentState : SERVICE_STOPPED;
}

} // namespace

DriverService::DriverService(std::u16string serviceName, std::u16string imagePath, std::u16string displayName)
    : m_serviceName(std::move(serviceName)), m_imagePath(std::move(imagePath)), m_displayName(std::move(displayName))
{
}

DWORD DriverService::Create() const
{
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager)
        return GetLastError();
    ScHandle service(CreateServiceW(manager.Get(), m_serviceName.c_str(), m_displayName.c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                    m_imagePath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) {
        const DWORD error = GetLastError();
        return error == ERROR_SERVICE_EXISTS ? ERROR_SUCCESS : error;
    }
    return ERROR_SUCCESS;
}

DWORD DriverService::Start() const
{
    if (DWORD error = Create(); error != ERROR_SUCCESS)
        return error;
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager)
        return GetLastError();
    ScHandle service(OpenServiceW(manager.Get(), m_serviceName.c_str(), SERVICE_ALL_ACCESS));
    if (!service)
        return GetLastError();
    if (StartServiceW(service.Get(), 0, nullptr))
        return ERROR_SUCCESS;
    const DWORD error = GetLastError();
    // "Already running" is a start only when the driver is not on its way down.
    if (error == ERROR_SERVICE_ALREADY_RUNNING && CurrentState(service.Get()) == SERVICE_RUNNING)
        return ERROR_SUCCESS;
    return error;
}

DWORD DriverService::Stop() const
{
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager)
        return GetLastError();
    ScHandle service(OpenServiceW(manager.Get(), m_serviceName.c_str(), SERVICE_ALL_ACCESS));
    if (!service) {
        const DWORD error = GetLastError();
        return error == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SUCCESS : error;
    }
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service.Get(), &status))
        return GetLastError();
    if (status.dwCurrentState == SERVICE_STOPPED)
        return ERROR_SUCCESS;
    if (!ControlService(service.Get(), SERVICE_CONTROL_STOP, &status) && GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
        return GetLastError();
    for (int poll = 0; poll < kStopPolls && status.dwCurrentState != SERVICE_STOPPED; ++poll) {
        Sleep(kStopPollMilliseconds);
        if (!QueryServiceStatus(service.Get(), &status))
            return GetLastError();
    }
    return status.dwCurrentState == SERVICE_STOPPED ? ERROR_SUCCESS : ERROR_SERVICE_REQUEST_TIMEOUT;
}

} // namespace olvane
