// Data objects, process data, DP-slave data and the board's texts.
#include "Kravel/Kravel32/KravelInternal.h"
#include "Kravel/Kravel32/KravelSystem.h"

#include "Platform/Base/LastError.h"
#include "Platform/Base/Status.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kravel {
namespace {

constexpr USHORT kNotOpen = static_cast<USHORT>(E_IF_NOT_OPEN);
constexpr USHORT kNotSupported = static_cast<USHORT>(E_IF_NOT_SUPPORTED);

constexpr char kApiName[] = "PROFIBUS Windows API ";
constexpr char kApiVersion[] = "5.47.0.2019 (Build 2019) ";
constexpr char kApiBuildDate[] = "Dec 21 2018";
constexpr char kNoController[] = "controller not initialized";

HANDLE OpenBoardDeviceOf(UCHAR board, DWORD access, DWORD share, DWORD disposition)
{
    char name[64];
    std::snprintf(name, sizeof(name), KOLMA_BOARD_DEVICE_FORMAT, unsigned{board});
    return OpenDevice(name, access, share, disposition);
}

// One data-object request on an open board device.
bool QueryDataObject(HANDLE device, UCHAR id, USHORT offset, void* buffer, DWORD room, DWORD* returned)
{
    data_object_request request{id, 0, offset, 0, 0};
    *returned = 0;
    return DeviceIoControl(device, IOCTL_KOLMA_GET_DATA, &request, sizeof(request), buffer, room, returned,
                           nullptr) != FALSE;
}

USHORT ReadProcessImage(UCHAR board, USHORT offset, USHORT* length, void* buffer)
{
    const HANDLE handle = BoardHandle(board, kDpData);
    if (handle == nullptr)
        return kNotOpen;
    OVERLAPPED position{};
    position.Offset = offset;
    DWORD bytes = 0;
    const BOOL ok = ReadFile(handle, buffer, *length, &bytes, &position);
    *length = static_cast<USHORT>(std::min<DWORD>(bytes, *length));
    return ok ? API_OK : FailedCallResult();
}

// One read of length + 1 bytes: the data followed by the state byte.
USHORT ReadDpsData(HANDLE handle, UCHAR* data, UCHAR* length, UCHAR* state)
{
    if (handle == nullptr)
        return kNotOpen;
    UCHAR local[256];
    DWORD bytes = 0;
    if (!ReadFile(handle, local, DWORD{*length} + 1, &bytes, nullptr)) {
        *length = 0;
        return FailedCallResult();
    }
    bytes = std::min<DWORD>(bytes, DWORD{*length} + 1);
    if (bytes == 0) {
        *length = 0;
        *state = 0;
        return API_OK;
    }
    *state = local[bytes - 1];
    *length = static_cast<UCHAR>(bytes - 1);
    std::memcpy(data, local, *length);
    return API_OK;
}

USHORT SetDpsInput(HANDLE handle, const UCHAR* data, UCHAR length, UCHAR* state)
{
    if (handle == nullptr)
        return kNotOpen;
    DWORD returned = 0;
    if (!DeviceIoControl(handle, IOCTL_KOLMA_SET_DPS_INPUT_DATA, const_cast<UCHAR*>(data), length, state, 1,
                         &returned, nullptr))
        return FailedCallResult();
    return API_OK;
}

void ApiText(char* text)
{
    std::snprintf(text, KRAVEL_TEXT_SIZE, "%s%s%s", kApiName, kApiVersion, kApiBuildDate);
}

// The controller's board information text, one line.
void ControllerText(UCHAR board, USHORT room, char* text)
{
    USHORT length = room;
    if (GetBoardData(board, ID_BOARD_INFO, 0, &length, text) != API_OK) {
        std::snprintf(text, KRAVEL_TEXT_SIZE, "%s", kNoController);
        return;
    }
    TerminateText(text, length, KRAVEL_TEXT_SIZE);
    for (char* c = text; *c != '\0'; ++c) {
        if (*c == '\n')
            *c = ' ';
    }
}

USHORT Versions(UCHAR board, USHORT room, char* apiText, char* controllerText)
{
    ApiText(apiText);
    ControllerText(board, room, controllerText);
    return API_OK;
}

} // namespace

void TerminateText(char* text, ULONG returned, ULONG room)
{
    text[std::min(returned, room - 1)] = '\0';
}

USHORT GetBoardData(UCHAR board, UCHAR id, USHORT offset, USHORT* length, void* buffer)
{
    // The device is opened without read or write access, so it never takes
    // the board's claim; the name is the driver's own board device.
    const HANDLE device = OpenBoardDeviceOf(board, 0, 0, OPEN_ALWAYS);
    if (device == INVALID_HANDLE_VALUE)
        return API_ERR_GENERAL;
    DWORD returned = 0;
    const bool ok = QueryDataObject(device, id, offset, buffer, *length, &returned);
    const USHORT result = ok ? API_OK : FailedCallResult();
    *length = ok ? static_cast<USHORT>(std::min<DWORD>(returned, *length)) : 0;
    CloseHandle(device);
    return result;
}

} // namespace kravel

using namespace kravel;

extern "C" {

KRAVEL_API USHORT kravel_get_data(UCHAR board, UCHAR id, USHORT offset, USHORT* length, void* buffer)
{
    switch (id) {
    case ID_DP_PROCESS_IMAGE:
        return ReadProcessImage(board, offset, length, buffer);
    case ID_EXCEPTION_INFO:
    case ID_BOARD_INFO:
    case ID_SERIAL_NUMBER:
        return GetBoardData(board, id, offset, length, buffer);
    default:
        return kNotSupported;
    }
}

KRAVEL_API USHORT kolma_get_data(UCHAR id, USHORT offset, USHORT* length, void* buffer)
{
    return kravel_get_data(State().currentBoard, id, offset, length, buffer);
}

KRAVEL_API USHORT kravel_set_data(UCHAR board, UCHAR reserved, USHORT offset, USHORT length, const void* buffer)
{
    const HANDLE handle = BoardHandle(board, kDpData);
    if (handle == nullptr)
        return kNotOpen;
    OVERLAPPED position{};
    position.Offset = offset;
    DWORD written = 0;
    if (!WriteFile(handle, buffer, length, &written, &position))
        return FailedCallResult();
    return API_OK;
}

KRAVEL_API USHORT kolma_set_data(UCHAR reserved, USHORT offset, USHORT length, const void* buffer)
{
    return kravel_set_data(State().currentBoard, reserved, offset, length, buffer);
}

KRAVEL_API USHORT kravel_get_dps_input_data(UCHAR board, UCHAR* data, UCHAR* length, UCHAR* state)
{
    return ReadDpsData(BoardHandle(board, kDpsInput), data, length, state);
}

KRAVEL_API USHORT kolma_get_dps_input_data(UCHAR* data, UCHAR* length, UCHAR* state)
{
    return kravel_get_dps_input_data(State().currentBoard, data, length, state);
}

KRAVEL_API USHORT kravel_get_dps_output_data(UCHAR board, UCHAR* data, UCHAR* length, UCHAR* state)
{
    return ReadDpsData(BoardHandle(board, kDpsOutput), data, length, state);
}

KRAVEL_API USHORT kolma_get_dps_output_data(UCHAR* data, UCHAR* length, UCHAR* state)
{
    return kravel_get_dps_output_data(State().currentBoard, data, length, state);
}

KRAVEL_API USHORT kravel_set_dps_input_data(UCHAR board, const UCHAR* data, UCHAR length, UCHAR* state)
{
    return SetDpsInput(BoardHandle(board, kDpsInput), data, length, state);
}

KRAVEL_API USHORT kolma_set_dps_input_data(const UCHAR* data, UCHAR length, UCHAR* state)
{
    return kravel_set_dps_input_data(State().currentBoard, data, length, state);
}

KRAVEL_API USHORT kravel_get_serial_device_number(UCHAR board, ULONG* serial)
{
    USHORT length = SERIAL_NUMBER_SIZE;
    return GetBoardData(board, ID_SERIAL_NUMBER, 0, &length, serial);
}

KRAVEL_API USHORT kolma_get_serial_device_number(ULONG* serial)
{
    return kravel_get_serial_device_number(State().currentBoard, serial);
}

KRAVEL_API USHORT kravel_get_versions(UCHAR board, char* api_text, char* controller_text)
{
    return Versions(board, KRAVEL_TEXT_SIZE, api_text, controller_text);
}

KRAVEL_API USHORT kolma_get_versions(char* api_text, char* controller_text)
{
    return Versions(State().currentBoard, KRAVEL_TEXT_SIZE - 1, api_text, controller_text);
}

KRAVEL_API BOOL kolma_get_cntrl_info(UCHAR board, char* version, ULONG* serial)
{
    version[0] = '\0';
    const HANDLE device = OpenBoardDeviceOf(board, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
    if (device == INVALID_HANDLE_VALUE)
        return FALSE;
    DWORD returned = 0;
    bool ok = QueryDataObject(device, ID_BOARD_INFO, 0, version, KRAVEL_TEXT_SIZE, &returned);
    TerminateText(version, ok ? returned : 0, KRAVEL_TEXT_SIZE);
    ok = ok && QueryDataObject(device, ID_SERIAL_NUMBER, 0, serial, SERIAL_NUMBER_SIZE, &returned);
    CloseHandle(device);
    return ok ? TRUE : FALSE;
}

} // extern "C"
