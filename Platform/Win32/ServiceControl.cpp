#include "Platform/Win32/ServiceControl.h"

#include "Platform/Base/Clock.h"
#include "Platform/Base/LastError.h"
#include "Platform/Base/SystemRoot.h"
#include "Platform/Base/WideString.h"
#include "Platform/Kernel/Control.h"
#include "Platform/Registry/RegistryStore.h"
#include "Platform/Win32/detail/RegistryError.h"

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace {

namespace reg = plat::registry;
namespace fs = std::filesystem;

constexpr const char16_t* kServicesKey = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\";

struct ScObject {
    bool manager;
    ACCESS_MASK access;
    std::u16string name;   // service name as the caller gave it
};

std::mutex g_lock;
std::map<uintptr_t, ScObject> g_handles;
uintptr_t g_next = 0x5C000;
std::set<std::u16string> g_markedForDelete;   // folded names

// The log of starts and stops, and the stops that take their time.
constexpr size_t kMaxLoggedCalls = 1000;
std::deque<plat::win32::ServiceCall> g_calls;
std::map<std::u16string, plat::clock::Ticks> g_stopDelays;     // folded name -> delay
std::map<std::u16string, plat::clock::Ticks> g_stoppingUntil;  // folded name -> deadline
std::function<void(const plat::win32::ServiceCall&)> g_callListener;

std::u16string Fold(std::u16string_view name)
{
    std::u16string folded(name);
    for (auto& c : folded)
        c = plat::AsciiToUpper(c);
    return folded;
}

void LogCall(plat::win32::ServiceCall::Kind kind, const std::u16string& service, DWORD error)
{
    const plat::win32::ServiceCall call{kind, service, error};
    std::function<void(const plat::win32::ServiceCall&)> listener;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        g_calls.push_back(call);
        if (g_calls.size() > kMaxLoggedCalls)
            g_calls.pop_front();
        listener = g_callListener;
    }
    if (listener)
        listener(call);
}

// A delayed stop whose time has come unloads the driver now; true while the
// service is still stopping.
bool StillStopping(const std::u16string& name)
{
    const std::u16string folded = Fold(name);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_stoppingUntil.find(folded);
        if (it == g_stoppingUntil.end())
            return false;
        if (plat::clock::Now() < it->second)
            return true;
        g_stoppingUntil.erase(it);
    }
    plat::kernel::UnloadDriver(name);
    return false;
}

SC_HANDLE Fail(DWORD error)
{
    SetLastError(error);
    return nullptr;
}

BOOL FailBool(DWORD error)
{
    SetLastError(error);
    return FALSE;
}

SC_HANDLE NewHandle(bool manager, ACCESS_MASK access, std::u16string name)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_next += 4;
    g_handles.emplace(g_next, ScObject{manager, access, std::move(name)});
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<SC_HANDLE>(g_next);
}

bool Lookup(SC_HANDLE handle, bool manager, ScObject* object)
{
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
    if (it == g_handles.end() || it->second.manager != manager)
        return false;
    *object = it->second;
    return true;
}

std::u16string KeyPath(std::u16string_view name) { return kServicesKey + std::u16string(name); }

bool OpenServiceKey(std::u16string_view name, reg::Key* key)
{
    return reg::OpenKey(KeyPath(name), *key) == reg::Status::Success;
}

bool ReadDword(reg::Key key, const char16_t* name, DWORD* value)
{
    reg::Value v;
    if (reg::QueryValue(key, name, v) != reg::Status::Success || v.type != REG_DWORD || v.data.size() != 4)
        return false;
    std::memcpy(value, v.data.data(), 4);
    return true;
}

std::u16string ReadString(reg::Key key, const char16_t* name)
{
    reg::Value v;
    if (reg::QueryValue(key, name, v) != reg::Status::Success)
        return {};
    std::u16string text(v.data.size() / 2, u'\0');
    std::memcpy(text.data(), v.data.data(), text.size() * 2);
    while (!text.empty() && text.back() == u'\0')
        text.pop_back();
    return text;
}

reg::Status WriteDword(reg::Key key, const char16_t* name, DWORD value)
{
    return reg::SetValue(key, name, REG_DWORD, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(&value), 4));
}

reg::Status WriteString(reg::Key key, const char16_t* name, DWORD type, std::u16string_view text)
{
    std::u16string terminated(text);
    terminated.push_back(u'\0');
    return reg::SetValue(
        key, name, type,
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(terminated.data()), terminated.size() * 2));
}

bool ServiceExists(std::u16string_view name)
{
    reg::Key key;
    DWORD type = 0;
    return OpenServiceKey(name, &key) && ReadDword(key, u"Type", &type);
}

void DeleteTree(reg::Key key)
{
    std::vector<reg::SubKey> subKeys;
    reg::ListSubKeys(key, subKeys);
    for (const auto& sub : subKeys) {
        reg::Key child;
        if (reg::OpenKey(key, sub.name, child) == reg::Status::Success)
            DeleteTree(child);
    }
    reg::DeleteKey(key);
}

// Removes a service marked for deletion once it is stopped and unused.
void DeleteIfDone(const std::u16string& name)
{
    const std::u16string folded = Fold(name);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (!g_markedForDelete.count(folded))
            return;
        for (auto& [value, object] : g_handles) {
            if (!object.manager && Fold(object.name) == folded)
                return;
        }
        if (plat::kernel::QueryDriver(name) != plat::kernel::DriverState::NotLoaded)
            return;
        g_markedForDelete.erase(folded);
    }
    reg::Key key;
    if (OpenServiceKey(name, &key))
        DeleteTree(key);
}

DWORD StateOf(const std::u16string& name)
{
    if (StillStopping(name))
        return SERVICE_STOP_PENDING;
    switch (plat::kernel::QueryDriver(name)) {
    case plat::kernel::DriverState::Running: return SERVICE_RUNNING;
    case plat::kernel::DriverState::UnloadPending: return SERVICE_STOP_PENDING;
    default: return SERVICE_STOPPED;
    }
}

void FillStatus(const std::u16string& name, LPSERVICE_STATUS status)
{
    *status = SERVICE_STATUS{};
    reg::Key key;
    DWORD type = SERVICE_KERNEL_DRIVER;
    if (OpenServiceKey(name, &key))
        ReadDword(key, u"Type", &type);
    status->dwServiceType = type;
    status->dwCurrentState = StateOf(name);
    PDRIVER_OBJECT driver = plat::kernel::FindDriver(name);
    if (status->dwCurrentState == SERVICE_RUNNING && driver && driver->DriverUnload)
        status->dwControlsAccepted = SERVICE_ACCEPT_STOP;
}

bool ValidName(LPCWSTR name)
{
    if (!name || !*name)
        return false;
    for (const char16_t* p = name; *p; ++p) {
        if (*p == u'\\' || *p == u'/')
            return false;
    }
    return true;
}

bool StartsWithNoCase(std::u16string_view text, std::u16string_view prefix)
{
    return text.size() >= prefix.size() && plat::CompareNoCase(text.substr(0, prefix.size()), prefix) == 0;
}

fs::path BelowModules(std::u16string_view rest)
{
    fs::path path = plat::ModulesFolder();
    for (const auto& part : plat::MapWindowsPath(plat::Utf16ToUtf8(rest)).lexically_relative(plat::SystemRoot()))
        path /= part;
    return path;
}

} // namespace

namespace plat::win32 {

fs::path DriverModulePath(std::u16string_view serviceName, std::u16string_view imagePath)
{
    if (imagePath.empty())
        return plat::ModulesFolder() / "drivers" / (plat::Utf16ToUtf8(serviceName) + ".sys");
    if (imagePath[0] == u'/')
        return fs::path(plat::Utf16ToUtf8(imagePath));
    if (StartsWithNoCase(imagePath, u"\\SystemRoot\\"))
        return BelowModules(imagePath.substr(12));
    if (StartsWithNoCase(imagePath, u"\\??\\"))
        return plat::MapWindowsPath(plat::Utf16ToUtf8(imagePath.substr(4)));
    if (imagePath.size() >= 2 && imagePath[1] == u':')
        return plat::MapWindowsPath(plat::Utf16ToUtf8(imagePath));
    return BelowModules(imagePath);
}

std::vector<ServiceCall> ServiceCalls()
{
    std::lock_guard<std::mutex> guard(g_lock);
    return {g_calls.begin(), g_calls.end()};
}

void ClearServiceCalls()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_calls.clear();
}

void SetServiceCallListener(std::function<void(const ServiceCall&)> listener)
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_callListener = std::move(listener);
}

void SetServiceStopDelay(std::u16string_view serviceName, int64_t delay)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (delay > 0)
        g_stopDelays[Fold(serviceName)] = delay;
    else
        g_stopDelays.erase(Fold(serviceName));
}

bool InstallDriverModule(std::u16string_view serviceName, const fs::path& module)
{
    std::error_code ec;
    const fs::path target = DriverModulePath(serviceName, u"");
    fs::create_directories(target.parent_path(), ec);
    fs::remove(target, ec);
    fs::create_symlink(fs::absolute(module, ec), target, ec);
    return !ec;
}

} // namespace plat::win32

SC_HANDLE OpenSCManagerW(LPCWSTR machineName, LPCWSTR, DWORD desiredAccess)
{
    if (machineName && *machineName)
        return Fail(ERROR_INVALID_NAME);
    return NewHandle(true, desiredAccess, {});
}

SC_HANDLE CreateServiceW(SC_HANDLE manager, LPCWSTR serviceName, LPCWSTR displayName, DWORD desiredAccess,
                         DWORD serviceType, DWORD startType, DWORD errorControl, LPCWSTR binaryPathName, LPCWSTR,
                         LPDWORD tagId, LPCWSTR, LPCWSTR, LPCWSTR)
{
    ScObject object;
    if (!Lookup(manager, true, &object))
        return Fail(ERROR_INVALID_HANDLE);
    if (!(object.access & SC_MANAGER_CREATE_SERVICE))
        return Fail(ERROR_ACCESS_DENIED);
    if (!ValidName(serviceName))
        return Fail(ERROR_INVALID_NAME);
    if (startType > SERVICE_DISABLED || errorControl > SERVICE_ERROR_CRITICAL ||
        (serviceType != SERVICE_KERNEL_DRIVER && serviceType != SERVICE_FILE_SYSTEM_DRIVER))
        return Fail(ERROR_INVALID_PARAMETER);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_markedForDelete.count(Fold(serviceName)))
            return Fail(ERROR_SERVICE_MARKED_FOR_DELETE);
    }
    if (ServiceExists(serviceName))
        return Fail(ERROR_SERVICE_EXISTS);
    reg::Key key;
    bool created = false;
    if (reg::Status s = reg::CreateKey(KeyPath(serviceName), key, &created); s != reg::Status::Success)
        return Fail(plat::win32::detail::RegistryError(s));
    // Type last: it is what makes the service exist, so a failed write
    // leaves no service behind.
    reg::Status s = WriteDword(key, u"Start", startType);
    if (s == reg::Status::Success)
        s = WriteDword(key, u"ErrorControl", errorControl);
    if (s == reg::Status::Success && binaryPathName && *binaryPathName)
        s = WriteString(key, u"ImagePath", REG_EXPAND_SZ, binaryPathName);
    if (s == reg::Status::Success && displayName && *displayName)
        s = WriteString(key, u"DisplayName", REG_SZ, displayName);
    if (s == reg::Status::Success)
        s = WriteDword(key, u"Type", serviceType);
    if (s != reg::Status::Success) {
        if (created)
            DeleteTree(key);
        return Fail(plat::win32::detail::RegistryError(s));
    }
    if (tagId)
        *tagId = 0;
    return NewHandle(false, desiredAccess, serviceName);
}

SC_HANDLE OpenServiceW(SC_HANDLE manager, LPCWSTR serviceName, DWORD desiredAccess)
{
    ScObject object;
    if (!Lookup(manager, true, &object))
        return Fail(ERROR_INVALID_HANDLE);
    if (!ValidName(serviceName))
        return Fail(ERROR_INVALID_NAME);
    if (!ServiceExists(serviceName))
        return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
    return NewHandle(false, desiredAccess, serviceName);
}

namespace {

BOOL StartServiceImpl(const ScObject& object)
{
    if (!(object.access & SERVICE_START))
        return FailBool(ERROR_ACCESS_DENIED);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        if (g_markedForDelete.count(Fold(object.name)))
            return FailBool(ERROR_SERVICE_MARKED_FOR_DELETE);
    }
    reg::Key key;
    DWORD type = 0;
    DWORD start = SERVICE_DEMAND_START;
    if (!OpenServiceKey(object.name, &key) || !ReadDword(key, u"Type", &type))
        return FailBool(ERROR_SERVICE_DOES_NOT_EXIST);
    ReadDword(key, u"Start", &start);
    if (start == SERVICE_DISABLED)
        return FailBool(ERROR_SERVICE_DISABLED);
    if (type != SERVICE_KERNEL_DRIVER && type != SERVICE_FILE_SYSTEM_DRIVER)
        return FailBool(ERROR_NOT_SUPPORTED);
    if (StillStopping(object.name) ||
        plat::kernel::QueryDriver(object.name) != plat::kernel::DriverState::NotLoaded)
        return FailBool(ERROR_SERVICE_ALREADY_RUNNING);
    const fs::path module = plat::win32::DriverModulePath(object.name, ReadString(key, u"ImagePath"));
    const NTSTATUS status = plat::kernel::LoadDriverForService(object.name, module);
    if (!NT_SUCCESS(status))
        return FailBool(RtlNtStatusToDosError(status));
    // Windows tells a driver of the interfaces present when it registers
    // before the registration returns: the driver's boards are there when
    // its start returns.
    if (PDRIVER_OBJECT driver = plat::kernel::FindDriver(object.name))
        plat::kernel::WaitForPnpDeliveries(driver);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

// Starts the stop of a service: at once, or after the delay a test set.
plat::kernel::UnloadResult BeginStop(const std::u16string& name)
{
    const std::u16string folded = Fold(name);
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto delay = g_stopDelays.find(folded);
        if (delay != g_stopDelays.end() && !g_stoppingUntil.count(folded) &&
            plat::kernel::QueryDriver(name) == plat::kernel::DriverState::Running) {
            g_stoppingUntil[folded] = plat::clock::DeadlineAfter(delay->second);
            return plat::kernel::UnloadResult::Pending;
        }
        if (g_stoppingUntil.count(folded))
            return plat::kernel::UnloadResult::Pending;
    }
    return plat::kernel::UnloadDriver(name);
}

} // namespace

BOOL StartServiceW(SC_HANDLE service, DWORD, LPCWSTR*)
{
    ScObject object;
    if (!Lookup(service, false, &object))
        return FailBool(ERROR_INVALID_HANDLE);
    const BOOL started = StartServiceImpl(object);
    LogCall(plat::win32::ServiceCall::Kind::Start, object.name, started ? ERROR_SUCCESS : GetLastError());
    return started;
}

BOOL ControlService(SC_HANDLE service, DWORD control, LPSERVICE_STATUS serviceStatus)
{
    ScObject object;
    if (!Lookup(service, false, &object))
        return FailBool(ERROR_INVALID_HANDLE);
    if (control == SERVICE_CONTROL_INTERROGATE) {
        if (!(object.access & SERVICE_INTERROGATE))
            return FailBool(ERROR_ACCESS_DENIED);
        if (StateOf(object.name) == SERVICE_STOPPED)
            return FailBool(ERROR_SERVICE_NOT_ACTIVE);
        FillStatus(object.name, serviceStatus);
        return TRUE;
    }
    if (control != SERVICE_CONTROL_STOP)
        return FailBool(ERROR_INVALID_SERVICE_CONTROL);
    if (!(object.access & SERVICE_STOP))
        return FailBool(ERROR_ACCESS_DENIED);
    DWORD error = ERROR_SUCCESS;
    switch (BeginStop(object.name)) {
    case plat::kernel::UnloadResult::NotLoaded:
        error = ERROR_SERVICE_NOT_ACTIVE;
        break;
    case plat::kernel::UnloadResult::NoUnloadRoutine:
        error = ERROR_INVALID_SERVICE_CONTROL;
        break;
    case plat::kernel::UnloadResult::Pending:
    case plat::kernel::UnloadResult::Unloaded:
        break;
    }
    LogCall(plat::win32::ServiceCall::Kind::Stop, object.name, error);
    if (error != ERROR_SUCCESS)
        return FailBool(error);
    FillStatus(object.name, serviceStatus);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL QueryServiceStatus(SC_HANDLE service, LPSERVICE_STATUS serviceStatus)
{
    ScObject object;
    if (!Lookup(service, false, &object))
        return FailBool(ERROR_INVALID_HANDLE);
    if (!(object.access & SERVICE_QUERY_STATUS))
        return FailBool(ERROR_ACCESS_DENIED);
    FillStatus(object.name, serviceStatus);
    return TRUE;
}

BOOL DeleteService(SC_HANDLE service)
{
    ScObject object;
    if (!Lookup(service, false, &object))
        return FailBool(ERROR_INVALID_HANDLE);
    if (!(object.access & DELETE))
        return FailBool(ERROR_ACCESS_DENIED);
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_markedForDelete.insert(Fold(object.name)).second)
        return FailBool(ERROR_SERVICE_MARKED_FOR_DELETE);
    return TRUE;
}

BOOL CloseServiceHandle(SC_HANDLE handle)
{
    ScObject object;
    {
        std::lock_guard<std::mutex> guard(g_lock);
        auto it = g_handles.find(reinterpret_cast<uintptr_t>(handle));
        if (it == g_handles.end())
            return FailBool(ERROR_INVALID_HANDLE);
        object = it->second;
        g_handles.erase(it);
    }
    if (!object.manager)
        DeleteIfDone(object.name);
    return TRUE;
}
