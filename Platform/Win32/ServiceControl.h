// The service control manager for kernel drivers. Services are keys under
// HKLM\SYSTEM\CurrentControlSet\Services (Type, Start, ErrorControl,
// ImagePath, DisplayName); starting one loads its driver into the kernel of
// this process and runs DriverEntry; stopping it runs the driver's unload.
//
// As on Windows, stopping a driver whose devices are open does not unload it
// at once: the service stays STOP_PENDING, new opens of its devices are
// refused, and the driver unloads when the last open handle of its devices
// closes; a start meanwhile fails with ERROR_SERVICE_ALREADY_RUNNING.
//
// Image paths: empty means <system root>/Modules/drivers/<name>.sys;
// "\SystemRoot\..." and relative paths lie below <system root>/Modules;
// "C:\..." and "\??\C:\..." below the system root; a path starting with "/"
// is taken as it is. A driver registered with
// plat::kernel::RegisterBuiltinDriver under the service's name is used
// instead of a module.
#pragma once

#include "Platform/Base/Status.h"
#include "Platform/Base/WinTypes.h"
#include "Platform/Kernel/AccessRights.h"
#include "Platform/Win32/Win32Types.h"

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
using LPSC_HANDLE = SC_HANDLE*;

// Manager rights.
inline constexpr ACCESS_MASK SC_MANAGER_CONNECT = 0x0001;
inline constexpr ACCESS_MASK SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr ACCESS_MASK SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr ACCESS_MASK SC_MANAGER_ALL_ACCESS = 0x000F003F;
// Service rights.
inline constexpr ACCESS_MASK SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr ACCESS_MASK SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr ACCESS_MASK SERVICE_QUERY_STATUS = 0x0004;
inline constexpr ACCESS_MASK SERVICE_START = 0x0010;
inline constexpr ACCESS_MASK SERVICE_STOP = 0x0020;
inline constexpr ACCESS_MASK SERVICE_INTERROGATE = 0x0080;
inline constexpr ACCESS_MASK SERVICE_ALL_ACCESS = 0x000F01FF;

// Types, start types, error control.
inline constexpr DWORD SERVICE_KERNEL_DRIVER = 0x00000001;
inline constexpr DWORD SERVICE_FILE_SYSTEM_DRIVER = 0x00000002;
inline constexpr DWORD SERVICE_WIN32_OWN_PROCESS = 0x00000010;
inline constexpr DWORD SERVICE_BOOT_START = 0;
inline constexpr DWORD SERVICE_SYSTEM_START = 1;
inline constexpr DWORD SERVICE_AUTO_START = 2;
inline constexpr DWORD SERVICE_DEMAND_START = 3;
inline constexpr DWORD SERVICE_DISABLED = 4;
inline constexpr DWORD SERVICE_ERROR_IGNORE = 0;
inline constexpr DWORD SERVICE_ERROR_NORMAL = 1;
inline constexpr DWORD SERVICE_ERROR_SEVERE = 2;
inline constexpr DWORD SERVICE_ERROR_CRITICAL = 3;

// States and controls.
inline constexpr DWORD SERVICE_STOPPED = 1;
inline constexpr DWORD SERVICE_START_PENDING = 2;
inline constexpr DWORD SERVICE_STOP_PENDING = 3;
inline constexpr DWORD SERVICE_RUNNING = 4;
inline constexpr DWORD SERVICE_CONTROL_STOP = 1;
inline constexpr DWORD SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr DWORD SERVICE_ACCEPT_STOP = 1;

struct SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
};
using LPSERVICE_STATUS = SERVICE_STATUS*;

// The local manager only (a machine name other than null or empty gives
// ERROR_INVALID_NAME).
SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess);
// ERROR_SERVICE_EXISTS when the service's key has a Type already.
SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName,
                         LPCWSTR loadOrderGroup, LPDWORD tagId, LPCWSTR dependencies, LPCWSTR serviceStartName,
                         LPCWSTR password);
SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess);
// Loads the driver; a failing DriverEntry gives its status mapped to a Win32
// error. Returns once the driver's notifications of the device interfaces
// present at its registration have run (Windows makes those calls before
// the registration returns), so the boards present at the start are there.
BOOL StartServiceW(SC_HANDLE service, DWORD numServiceArgs, LPCWSTR* serviceArgVectors);
// SERVICE_CONTROL_STOP and SERVICE_CONTROL_INTERROGATE.
BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS serviceStatus);
BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS serviceStatus);
// The service is removed (its key with every sub-key) once it is stopped and
// its last handle is closed.
BOOL DeleteService(SC_HANDLE service);
BOOL CloseServiceHandle(SC_HANDLE handle);

inline SC_HANDLE OpenSCManager(LPCWSTR machineName, LPCWSTR databaseName, DWORD desiredAccess)
{
    return OpenSCManagerW(machineName, databaseName, desiredAccess);
}
inline SC_HANDLE OpenService(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess)
{
    return OpenServiceW(manager, serviceName, desiredAccess);
}
inline BOOL StartService(SC_HANDLE service, DWORD numServiceArgs, LPCWSTR* serviceArgVectors)
{
    return StartServiceW(service, numServiceArgs, serviceArgVectors);
}

namespace plat::win32 {
// The file the manager loads for an image path (see above).
std::filesystem::path DriverModulePath(std::u16string_view serviceName, std::u16string_view imagePath);
// Puts a built driver module where an empty image path finds it: a link
// <system root>/Modules/drivers/<serviceName>.sys to `module`.
bool InstallDriverModule(std::u16string_view serviceName, const std::filesystem::path& module);

// The manager's log of starts and stops (process-wide, the last 1000), so
// tests see the order in which drivers went down and came up.
struct ServiceCall {
    enum class Kind { Start, Stop };
    Kind kind;
    std::u16string service;   // as the caller named it
    DWORD error;              // ERROR_SUCCESS, or why the call failed
};
std::vector<ServiceCall> ServiceCalls();
void ClearServiceCalls();
// Called with each start and stop once it is done (on the caller's thread);
// an empty function removes the listener.
void SetServiceCallListener(std::function<void(const ServiceCall&)> listener);

// Test switch: a stop of this service leaves it STOP_PENDING for `delay`
// (plat::clock ticks) before the driver unloads; a start meanwhile fails with
// ERROR_SERVICE_ALREADY_RUNNING. 0 puts the immediate stop back.
void SetServiceStopDelay(std::u16string_view serviceName, int64_t delay);
} // namespace plat::win32
