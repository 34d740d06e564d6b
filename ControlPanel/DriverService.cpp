#include "ControlPanel/DriverService.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Win32/Modules.h"
#include "Platform/Win32/ServiceControl.h"
#include "Platform/Win32/Synch.h"
#include "Platform/Win32/Threads.h"

#include <atomic>
#include <memory>
#include <utility>

namespace olvane {
namespace {

constexpr int kStopPolls = 10;
constexpr DWORD kStopPollMilliseconds = 100;
// How long the manager's answer to the stop control is waited for: as long
// as the manager gives a service to answer a control; looked at this often.
constexpr DWORD kControlAnswerMilliseconds = 30000;
constexpr DWORD kControlAnswerStep = 10;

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

// The stop control, sent from a thread of its own: the service control
// manager answers it only once the driver's unload routine has returned, and
// a driver that does not return must not hold the applet. The thread and the
// applet share this record; whoever lets it go last frees it.
class StopControl {
public:
    static constexpr DWORD kNoAnswer = 0xFFFFFFFFu;

    explicit StopControl(std::u16string name) : m_name(std::move(name)) {}
    ~StopControl()
    {
        if (m_thread)
            CloseHandle(m_thread);
        if (m_started)
            CloseHandle(m_started);
    }
    StopControl(const StopControl&) = delete;
    StopControl& operator=(const StopControl&) = delete;

    // Starts the thread; once this returns, the control is going to the manager.
    DWORD Send(const std::shared_ptr<StopControl>& self)
    {
        m_started = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (!m_started)
            return GetLastError();
        auto* parameter = new std::shared_ptr<StopControl>(self);
        m_thread = CreateThread(nullptr, 0, &Run, parameter, 0, nullptr);
        if (!m_thread) {
            const DWORD error = GetLastError();
            delete parameter;
            return error;
        }
        // The thread's start and its way to the manager are no wait for the
        // driver (looked at in short steps, as every wait of the stop).
        const HANDLE either[] = {m_started, m_thread};
        while (WaitForMultipleObjects(2, either, FALSE, kStopPollMilliseconds) == WAIT_TIMEOUT)
            continue;
        return ERROR_SUCCESS;
    }
    // The manager's answer: ERROR_SUCCESS, an error, or kNoAnswer yet.
    DWORD Answer() const { return m_answer; }
    // Waits up to `ms` for the answer.
    void AwaitAnswer(DWORD ms) const { WaitForSingleObject(m_thread, ms); }
    // The thread, still waiting for the manager, returns into this module
    // later: the module stays loaded.
    void LetGo() const
    {
        HMODULE module = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                           reinterpret_cast<LPCWSTR>(&Run), &module);
    }

private:
    static DWORD Run(LPVOID parameter)
    {
        const std::unique_ptr<std::shared_ptr<StopControl>> held(static_cast<std::shared_ptr<StopControl>*>(parameter));
        StopControl& control = **held;
        ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        ScHandle service(manager ? OpenServiceW(manager.Get(), control.m_name.c_str(), SERVICE_ALL_ACCESS) : nullptr);
        DWORD error = service ? ERROR_SUCCESS : GetLastError();
        SetEvent(control.m_started);
        SERVICE_STATUS status{};
        if (service && !ControlService(service.Get(), SERVICE_CONTROL_STOP, &status) &&
            GetLastError() != ERROR_SERVICE_NOT_ACTIVE)
            error = GetLastError();
        control.m_answer = error;
        return error;
    }

    const std::u16string m_name;
    HANDLE m_started = nullptr;
    HANDLE m_thread = nullptr;
    std::atomic<DWORD> m_answer{kNoAnswer};
};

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
    auto control = std::make_shared<StopControl>(m_serviceName);
    if (DWORD error = control->Send(control); error != ERROR_SUCCESS)
        return error;
    // The manager's answer comes once the driver's unload routine has
    // returned. It is waited for as long as the manager gives a service to
    // answer a control; without it the stop has failed, and the thread that
    // still waits for it is let go.
    const DWORD asked = GetTickCount();
    while (control->Answer() == StopControl::kNoAnswer) {
        if (GetTickCount() - asked >= kControlAnswerMilliseconds) {
            control->LetGo();
            return ERROR_SERVICE_REQUEST_TIMEOUT;
        }
        control->AwaitAnswer(kControlAnswerStep);
    }
    if (DWORD answer = control->Answer(); answer != ERROR_SUCCESS)
        return answer;
    if (!QueryServiceStatus(service.Get(), &status))
        return GetLastError();
    for (int poll = 0; poll < kStopPolls && status.dwCurrentState != SERVICE_STOPPED; ++poll) {
        Sleep(kStopPollMilliseconds);
        if (!QueryServiceStatus(service.Get(), &status))
            return GetLastError();
    }
    return status.dwCurrentState == SERVICE_STOPPED ? ERROR_SUCCESS : ERROR_SERVICE_REQUEST_TIMEOUT;
}

} // namespace olvane
