// The V5 driver's devices of the channel's board: the Service device with
// its read and write handles, and the board device's information text.
#include "Quamber/Communication/IoChannel.h"

#include "Platform/Base/LastError.h"
#include "Platform/Win32/Synch.h"
#include "Quamber/Communication/IoTrace.h"

#include <cstring>
#include <string>
#include <string_view>

namespace {

// The %d is the board number, so board 2 gives \\.\PROFIBUS\Board2\Pb0\Service.
constexpr WCHAR kServiceDeviceFormat[] = u"\\\\.\\PROFIBUS\\Board%d\\Pb0\\Service";
constexpr WCHAR kBoardDeviceFormat[] = u"\\\\.\\PROFIBUS\\Board%d\\Board";
// The DTM reads at most this much of the board information text.
constexpr DWORD kBoardInfoLength = 100;
// The write time-out of an ordinary board's service writes.
constexpr ULONG kWriteTimeout = 20;

// Handles are traced as numbers.
ULONG HandleValue(HANDLE handle) { return static_cast<ULONG>(reinterpret_cast<uintptr_t>(handle)); }

// Fills a device-path format with the board number; both formats above take exactly one %d.
CCmString DevicePath(LPCWSTR format, LONG board)
{
    CCmString path;
    path.Format(format, board);
    return path;
}

} // namespace

HRESULT CioChannel::OpenServiceDevice(HANDLE& readHandle, HANDLE& writeHandle)
{
    CioMethodTrace trace(u"OpenServiceDevice");
    const CCmString path = DevicePath(kServiceDeviceFormat, m_boardNumber);
    // Share mode 0 asks for exclusive access, and without FILE_FLAG_OVERLAPPED the reads through
    // this handle block.
    readHandle = CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (readHandle == INVALID_HANDLE_VALUE) {
        trace.Error(u"Failed to open service device for reading (board=%d,error=0x%08lx)", m_boardNumber,
                    GetLastError());
        return trace.Result(E_FAIL);
    }
    trace.Info(u"Opened service device for reading (board=%d,handle=0x%08lx)", m_boardNumber,
               HandleValue(readHandle));

    // The read time-out comes from the parameters; writes wait forever on a gateway and use
    // kWriteTimeout on an ordinary board.
    service_timeouts timeouts{m_parameters.ReadSleepTime, IsGateway() ? INFINITE : kWriteTimeout};
    DWORD returned = 0;
    bool opened = false;
    // The time-outs are set through the read handle, before the write handle exists.
    if (!DeviceIoControl(readHandle, IOCTL_KOLMA_SET_TIMEOUTS, &timeouts, sizeof timeouts, nullptr, 0, &returned,
                         nullptr)) {
        trace.Error(u"Failed to control service device (board=%d,error=0x%08lx)", m_boardNumber, GetLastError());
    } else {
        // Only a gateway's write handle is overlapped; an ordinary board's writes are synchronous.
        writeHandle = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    IsGateway() ? FILE_FLAG_OVERLAPPED : 0, nullptr);
        if (writeHandle == INVALID_HANDLE_VALUE) {
            trace.Error(u"Failed to open service device for writing (board=%d,error=0x%08lx)", m_boardNumber,
                        GetLastError());
        } else {
            trace.Info(u"Opened service device for writing (board=%d,handle=0x%08lx)", m_boardNumber,
                       HandleValue(writeHandle));
            opened = true;
        }
    }
    // On any failure after the read handle opened, that handle is closed and reset, so the caller
    // gets usable handles only with S_OK.
    if (!opened) {
        trace.Info(u"Closing service device read handle (board=%d,handle=0x%08lx)", m_boardNumber,
                   HandleValue(readHandle));
        CloseHandle(readHandle);
        readHandle = INVALID_HANDLE_VALUE;
        return trace.Result(E_FAIL);
    }
    return trace.Result(S_OK);
}

void CioChannel::CloseServiceDevice()
{
    CioMethodTrace trace(u"CloseServiceDevice");
    // Each handle is checked on its own and reset after closing, so a second call, or a call after
    // a half-finished open, closes nothing twice.
    if (m_readHandle != INVALID_HANDLE_VALUE) {
        trace.Info(u"Closing service device read handle (board=%d,handle=0x%08lx)", m_boardNumber,
                   HandleValue(m_readHandle));
        // A failed close is only traced; the handle is still marked closed.
        if (!CloseHandle(m_readHandle))
            trace.Error(u"Failed to close service device read handle");
        m_readHandle = INVALID_HANDLE_VALUE;
    }
    if (m_writeHandle != INVALID_HANDLE_VALUE) {
        trace.Info(u"Closing service device write handle (board=%d,handle=0x%08lx)", m_boardNumber,
                   HandleValue(m_writeHandle));
        if (!CloseHandle(m_writeHandle))
            trace.Error(u"Failed to close service device write handle");
        m_writeHandle = INVALID_HANDLE_VALUE;
    }
}

bool CioChannel::DetermineFirmwareVersion(TioFirmwareVersion& version)
{
    CioMethodTrace trace(u"DetermineFirmwareVersion");
    const CCmString path = DevicePath(kBoardDeviceFormat, m_boardNumber);
    // The board device is opened with read sharing for a single read and is closed right after it.
    HANDLE board = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (board == INVALID_HANDLE_VALUE) {
        trace.Error(u"Failed to open board device (board=%d,error=0x%08lx)", m_boardNumber, GetLastError());
        return trace.Succeeded(false);
    }
    trace.Info(u"Opened board device (board=%d,handle=0x%08lx)", m_boardNumber, HandleValue(board));
    char text[kBoardInfoLength] = {};
    DWORD read = 0;
    const bool ok = ReadFile(board, text, kBoardInfoLength, &read, nullptr);
    // The error code is saved before tracing and CloseHandle can overwrite it.
    const DWORD error = GetLastError();
    trace.Info(u"Closing board device handle (board=%d,handle=0x%08lx)", m_boardNumber, HandleValue(board));
    CloseHandle(board);
    if (!ok) {
        trace.Error(u"Failed to read board information from board device (board=%d,error=0x%08lx)", m_boardNumber,
                    error);
        return trace.Succeeded(false);
    }
    // The text ends after the bytes read, or at a zero byte within them.
    const size_t length = read < kBoardInfoLength ? read : kBoardInfoLength;
    // The search is bounded by the bytes read: read=12 with a zero at offset 5 gives a 5-character
    // text, and 100 bytes with no zero give all 100.
    const void* zero = std::memchr(text, 0, length);
    const std::string_view info(text, zero ? static_cast<const char*>(zero) - text : length);
    trace.Info(u"Read board information: %S", std::string(info));
    // The version is only meaningful when ParseBoardInfo accepts the text.
    if (!ParseBoardInfo(info, version))
        return trace.Succeeded(false);
    trace.Info(u"Firmware version is %u.%u", version.Major, version.Minor);
    return trace.Succeeded(true);
}

bool CioChannel::FetchResponseNT(dp_service_block& block, ULONG& size)
{
    CioMethodTrace trace(u"FetchResponseNT");
    DWORD read = 0;
    size = 0;
    // A successful read reports its byte count, clamped to the block size; a failed read leaves
    // size at 0.
    if (ReadFile(m_readHandle, &block, sizeof block, &read, nullptr)) {
        size = read < sizeof block ? read : sizeof block;
        return true;
    }
    const DWORD error = GetLastError();
    trace.Error(u"ReadFile failed (error=0x%08lx,board=%d)", error, m_boardNumber);
    // Only a fatal error or a lack of controller resources returns false; a lost connection and
    // every other error return true with size 0.
    switch (error) {
    case DWORD(IfErrorStatus(E_IF_FATAL_ERROR)):
    case DWORD(IfErrorStatus(E_IF_NO_CNTRL_RES)):
        return trace.Succeeded(false);
    case DWORD(IfErrorStatus(E_IF_NO_CONNECTION)): {
        CCmScopedLock lock(m_lock);
        // Under the state lock, a lost connection moves the channel to IO_STATE_FAILURE unless it
        // is already idle or failed.
        if (m_state != IO_STATE_IDLE && m_state != IO_STATE_FAILED)
            m_state = IO_STATE_FAILURE;
        return true;
    }
    default:
        return true;
    }
}
