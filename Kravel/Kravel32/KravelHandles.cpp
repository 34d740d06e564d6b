// Functions on handles the caller holds: opening devices by kind through a
// Management device, plain reads and writes, time-outs and queue settings.
#include "Kravel/Kravel32/KravelInternal.h"
#include "Kravel/Kravel32/KravelSystem.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"

#include <algorithm>
#include <cstdio>

namespace kravel {
namespace {

// The name query of a device kind: 1 to 7 and 9; 0 for any other kind.
ULONG DeviceNameCode(ULONG kind)
{
    if (kind >= 1 && kind <= 7)
        return IOCTL_KOLMA_GET_DEVICE_NAME_1 + (kind - 1) * 4;
    if (kind == 9)
        return IOCTL_KOLMA_GET_DEVICE_NAME_9;
    return 0;
}

BOOL ControlOut(HANDLE handle, ULONG code, ULONG* value)
{
    DWORD returned = 0;
    return DeviceIoControl(handle, code, nullptr, 0, value, sizeof(*value), &returned, nullptr) ? TRUE : FALSE;
}

BOOL ControlIn(HANDLE handle, ULONG code, const void* input, DWORD inputSize)
{
    DWORD returned = 0;
    return DeviceIoControl(handle, code, const_cast<void*>(input), inputSize, nullptr, 0, &returned, nullptr)
               ? TRUE
               : FALSE;
}

} // namespace
} // namespace kravel

using namespace kravel;

extern "C" {

KRAVEL_API HANDLE kolma_open(HANDLE management, ULONG kind, ULONG value, ULONG access)
{
    const ULONG code = DeviceNameCode(kind);
    if (code == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    char name[KOLMA_DEVICE_NAME_MAX];
    DWORD returned = 0;
    if (!DeviceIoControl(management, code, &value, sizeof(value), name, sizeof(name), &returned, nullptr))
        return INVALID_HANDLE_VALUE;
    TerminateText(name, returned, sizeof(name));
    // The name comes from another driver: only devices are opened, never a
    // file or anything a name outside the device namespace would reach.
    if (!IsDeviceNamespaceName(name)) {
        SetLastError(ERROR_INVALID_NAME);
        return INVALID_HANDLE_VALUE;
    }
    return OpenDevice(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS);
}

KRAVEL_API HANDLE kolma_open_basic_management(UCHAR board, UCHAR reserved, ULONG access)
{
    char name[96];
    std::snprintf(name, sizeof(name), KOLMA_MANAGEMENT_DEVICE_FORMAT, unsigned{board}, 0u);
    return OpenDevice(name, access, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
}

KRAVEL_API BOOL kolma_close(HANDLE handle) { return CloseHandle(handle) ? TRUE : FALSE; }

KRAVEL_API USHORT kolma_read_data(HANDLE handle, void* buffer, USHORT* length)
{
    DWORD bytes = 0;
    if (!ReadFile(handle, buffer, *length, &bytes, nullptr)) {
        *length = 0;
        return FailedCallResult();
    }
    *length = static_cast<USHORT>(std::min<DWORD>(bytes, *length));
    return API_OK;
}

KRAVEL_API USHORT kolma_write_data(HANDLE handle, const void* buffer, USHORT length)
{
    DWORD written = 0;
    if (!WriteFile(handle, buffer, length, &written, nullptr))
        return FailedCallResult();
    return API_OK;
}

KRAVEL_API BOOL kolma_get_timeout(HANDLE handle, ULONG* read_timeout, ULONG* write_timeout)
{
    service_timeouts timeouts{};
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_KOLMA_GET_TIMEOUTS, nullptr, 0, &timeouts, sizeof(timeouts), &returned,
                         nullptr))
        return FALSE;
    if (returned != sizeof(timeouts)) {
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
    }
    *read_timeout = timeouts.read_timeout;
    *write_timeout = timeouts.write_timeout;
    return TRUE;
}

KRAVEL_API BOOL kolma_set_timeout(HANDLE handle, ULONG read_timeout, ULONG write_timeout)
{
    const service_timeouts timeouts{read_timeout, write_timeout};
    return ControlIn(handle, IOCTL_KOLMA_SET_TIMEOUTS, &timeouts, sizeof(timeouts));
}

KRAVEL_API BOOL kolma_get_queue_size(HANDLE handle, ULONG* size)
{
    return ControlOut(handle, IOCTL_KOLMA_GET_QUEUE_SIZE, size);
}

KRAVEL_API BOOL kolma_set_queue_size(HANDLE handle, ULONG size)
{
    return ControlIn(handle, IOCTL_KOLMA_SET_QUEUE_SIZE, &size, sizeof(size));
}

KRAVEL_API BOOL kolma_get_overrun_count(HANDLE handle, ULONG* count)
{
    return ControlOut(handle, IOCTL_KOLMA_GET_OVERRUN_COUNT, count);
}

} // extern "C"
