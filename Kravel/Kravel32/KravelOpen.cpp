// The library's state, its load and unload, opening and closing a board, and
// the error rule.
#include "Kravel/Kravel32/KravelInternal.h"
#include "Kravel/Kravel32/KravelSystem.h"

#include "Include/BoardRegistry.h"
#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"
#include "Platform/Win32/Registry.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace kravel {
namespace {

LibraryState g_state;

constexpr USHORT kInvalidState = static_cast<USHORT>(E_IF_INVALID_STATE);

void ClearTables()
{
    std::memset(g_state.handles, 0, sizeof(g_state.handles));
}

// The board's five handles as one open leaves them.
struct BoardHandles {
    HANDLE h[kRoleCount] = {};

    void CloseAll()
    {
        for (HANDLE& handle : h) {
            if (handle != nullptr)
                CloseHandle(handle);
            handle = nullptr;
        }
    }
};

bool IsOpen(UCHAR board, Role role) { return g_state.handles[role][board] != nullptr; }

bool FullyOpen(UCHAR board)
{
    return IsOpen(board, kServiceReceive) && IsOpen(board, kServiceSend) &&
           (IsOpen(board, kDpData) || (IsOpen(board, kDpsInput) && IsOpen(board, kDpsOutput)));
}

// Type (only its presence counts) and OperationMode of the board's key.
bool ReadBoardValues(UCHAR board, ULONG* operationMode)
{
    HKEY parameters = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, TAVLON_PARAMETERS_KEY, 0, KEY_READ, &parameters) != ERROR_SUCCESS)
        return false;
    char number[4];
    std::snprintf(number, sizeof(number), "%d", int{board});
    const std::u16string boardKey =
        std::u16string(TAVLON_PARAMETERS_KEY) + u"\\" + std::u16string(number, number + std::strlen(number));
    HKEY key = nullptr;
    bool ok = RegOpenKeyExW(HKEY_LOCAL_MACHINE, boardKey.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (ok) {
        BYTE type[100];
        DWORD size = sizeof(type);
        ok = RegQueryValueExW(key, BoardValue::Type, nullptr, nullptr, type, &size) == ERROR_SUCCESS;
    }
    if (ok) {
        ULONG mode = 0;
        DWORD size = sizeof(mode);
        ok = RegQueryValueExW(key, BoardValue::OperationMode, nullptr, nullptr, reinterpret_cast<BYTE*>(&mode),
                              &size) == ERROR_SUCCESS;
        *operationMode = mode;
    }
    if (key != nullptr)
        RegCloseKey(key);
    RegCloseKey(parameters);
    return ok;
}

HANDLE OpenBoardDevice(const char* format, UCHAR board, UCHAR channel, DWORD access)
{
    char name[96];
    std::snprintf(name, sizeof(name), format, unsigned{board}, unsigned{channel});
    return OpenDevice(name, access, 0, OPEN_EXISTING);
}

// Steps 2 to 6 of an open: the registry values, the devices of the board's
// mode, the time-outs. Every handle opened here is closed again on failure.
USHORT OpenBoard(UCHAR board, UCHAR channel, ULONG readTimeout, ULONG writeTimeout)
{
    ULONG mode = 0;
    if (!ReadBoardValues(board, &mode))
        return API_ERR_REGISTRY;
    g_state.operationMode = mode;

    BoardHandles opened;
    const DWORD readWrite = GENERIC_READ | GENERIC_WRITE;
    opened.h[kServiceReceive] = OpenBoardDevice(KOLMA_SERVICE_DEVICE_FORMAT, board, channel, readWrite);
    if (opened.h[kServiceReceive] == INVALID_HANDLE_VALUE)
        return API_ERR_GENERAL;
    opened.h[kServiceSend] = OpenBoardDevice(KOLMA_SERVICE_DEVICE_FORMAT, board, channel, GENERIC_WRITE);
    bool ok = opened.h[kServiceSend] != INVALID_HANDLE_VALUE;

    if (ok && (mode == OPERATION_MODE_DP_FMS_MASTER || mode == OPERATION_MODE_RISTEL_MASTER ||
               mode == OPERATION_MODE_DP_MASTER)) {
        opened.h[kDpData] = OpenBoardDevice(KOLMA_DPDATA_DEVICE_FORMAT, board, channel, readWrite);
        ok = opened.h[kDpData] != INVALID_HANDLE_VALUE;
    } else if (ok && mode == OPERATION_MODE_DP_SLAVE) {
        opened.h[kDpsInput] = OpenBoardDevice(KOLMA_DPS_INPUT_DEVICE_FORMAT, board, channel, readWrite);
        ok = opened.h[kDpsInput] != INVALID_HANDLE_VALUE;
        if (ok) {
            opened.h[kDpsOutput] = OpenBoardDevice(KOLMA_DPS_OUTPUT_DEVICE_FORMAT, board, channel, readWrite);
            ok = opened.h[kDpsOutput] != INVALID_HANDLE_VALUE;
        }
    }
    if (ok) {
        service_timeouts timeouts{readTimeout, writeTimeout};
        DWORD returned = 0;
        ok = DeviceIoControl(opened.h[kServiceReceive], IOCTL_KOLMA_SET_TIMEOUTS, &timeouts, sizeof(timeouts),
                             nullptr, 0, &returned, nullptr) != FALSE;
    }
    if (!ok) {
        for (HANDLE& handle : opened.h) {
            if (handle == INVALID_HANDLE_VALUE)
                handle = nullptr;
        }
        opened.CloseAll();
        return API_ERR_GENERAL;
    }
    for (unsigned role = 0; role < kRoleCount; ++role)
        g_state.handles[role][board] = opened.h[role];
    return API_OK;
}

void CloseBoard(UCHAR board)
{
    for (unsigned role = 0; role < kRoleCount; ++role) {
        HANDLE& handle = g_state.handles[role][board];
        if (handle != nullptr)
            CloseHandle(handle);
        handle = nullptr;
    }
}

// The library's load and unload. Unload closes the current board only: the
// handles of other boards stay open until the process ends.
__attribute__((constructor)) void LibraryLoad()
{
    ClearTables();
    g_state.wow64 = QueryWow64();
    g_state.currentBoard = 0;
    g_state.operationMode = 0;
}

__attribute__((destructor)) void LibraryUnload()
{
    kolma_end();
    ClearTables();
    g_state.wow64 = FALSE;
}

} // namespace

LibraryState& State() { return g_state; }

HANDLE BoardHandle(UCHAR board, Role role) { return g_state.handles[role][board]; }

ULONG LastErrorByRule()
{
    const DWORD error = GetLastError();
    return (error & STATUS_CUSTOMER_BIT) != 0 ? error : API_ERR_GENERAL;
}

USHORT FailedCallResult()
{
    const USHORT code = static_cast<USHORT>(LastErrorByRule() & 0xFFFF);
    return code != API_OK ? code : API_ERR_GENERAL;
}

} // namespace kravel

using namespace kravel;

extern "C" {

KRAVEL_API USHORT kravel_init(UCHAR board, ULONG read_timeout, ULONG write_timeout)
{
    if (IsOpen(board, kServiceReceive))
        return FullyOpen(board) ? API_OK : kInvalidState;
    if (IsOpen(board, kServiceSend) || IsOpen(board, kDpData))
        return kInvalidState;
    return OpenBoard(board, 0, read_timeout, write_timeout);
}

KRAVEL_API USHORT kolma_set_default(UCHAR board, UCHAR channel, ULONG read_timeout, ULONG write_timeout)
{
    if (IsOpen(board, kServiceReceive) || IsOpen(board, kServiceSend) || IsOpen(board, kDpData))
        return kInvalidState;
    const USHORT result = OpenBoard(board, channel, read_timeout, write_timeout);
    if (result == API_OK)
        g_state.currentBoard = board;
    return result;
}

KRAVEL_API USHORT kolma_init(UCHAR board, ULONG read_timeout, ULONG write_timeout)
{
    if (FullyOpen(board))
        return API_OK;
    return kolma_set_default(board, 0, read_timeout, write_timeout);
}

KRAVEL_API USHORT init_profibus(void) { return kolma_init(0, 0, 0); }

KRAVEL_API USHORT kravel_end(UCHAR board)
{
    CloseBoard(board);
    return API_OK;
}

KRAVEL_API USHORT kolma_end(void) { return kravel_end(g_state.currentBoard); }

KRAVEL_API ULONG kravel_get_last_error(void) { return LastErrorByRule(); }

KRAVEL_API ULONG kolma_get_last_error(void) { return LastErrorByRule(); }

} // extern "C"
