// API library Kravel: applications open a board of the V5 driver Tavlon,
// exchange service blocks and process data with it, and read its versions.
// Plain C functions exported from libKravel.
//
// The kravel_ functions take the board number; their kolma_ twins work on the
// current board (the one opened last with kolma_set_default); the handle
// functions work on a device handle the caller passes. Most functions return a
// 16-bit code: 0 success, one of the KRAVEL_* / E_IF_* codes, or after a failed
// device call the driver's interface code (see kravel_get_last_error).
#pragma once

#include "Include/V5Interface.h"
#include "Platform/Base/WinTypes.h"

#if defined(KRAVEL_BUILD)
#define KRAVEL_API __attribute__((visibility("default")))
#else
#define KRAVEL_API
#endif

// Results of the 16-bit functions besides the E_IF_* codes of V5Interface.h.
inline constexpr USHORT API_OK = 0;
inline constexpr USHORT API_ERR_REGISTRY = 243;  // board key, Type or OperationMode unreadable
inline constexpr USHORT API_ERR_GENERAL = 255;   // open or setup failed, no memory, system error

// Results of the receive functions.
inline constexpr USHORT KRAVEL_NO_BLOCK = 0;
inline constexpr USHORT KRAVEL_BLOCK = 1;

// Room of the version texts of kravel_get_versions and kolma_get_cntrl_info.
inline constexpr ULONG KRAVEL_TEXT_SIZE = 100;

extern "C" {

// ---- Opening and closing ----
// Opens the board on channel 0 (0 also when it is already fully open).
KRAVEL_API USHORT kravel_init(UCHAR board, ULONG read_timeout, ULONG write_timeout);
// Opens the board on `channel` and makes it the current board; 25 when any of
// its handles exists.
KRAVEL_API USHORT kolma_set_default(UCHAR board, UCHAR channel, ULONG read_timeout, ULONG write_timeout);
// kolma_set_default(board, 0, ...) unless the board is fully open.
KRAVEL_API USHORT kolma_init(UCHAR board, ULONG read_timeout, ULONG write_timeout);
// kolma_init(0, 0, 0).
KRAVEL_API USHORT init_profibus(void);
KRAVEL_API USHORT kravel_end(UCHAR board);
KRAVEL_API USHORT kolma_end(void);
// The thread's last error when it carries the customer bit, else 255.
KRAVEL_API ULONG kravel_get_last_error(void);
KRAVEL_API ULONG kolma_get_last_error(void);

// ---- Services ----
// Writes header + data in one write; the data length comes from the layer's
// send rules (12 to 15 when they refuse the service). Byte 1 of the header is
// cleared and a request's result set to 0 in the caller's header.
KRAVEL_API USHORT kolma_write_service(HANDLE handle, service_descr* header, UCHAR* data);
KRAVEL_API USHORT kravel_snd_req_res(UCHAR board, service_descr* header, UCHAR* data);
KRAVEL_API USHORT kolma_snd_req_res(service_descr* header, UCHAR* data);
// 1 with a block (length := its data bytes), 0 with none, else an error code.
// `length` is the room in `data` on entry.
KRAVEL_API USHORT kolma_read_service(HANDLE handle, service_descr* header, UCHAR* data, USHORT* length);
KRAVEL_API USHORT kravel_rcv_con_ind(UCHAR board, service_descr* header, UCHAR* data, USHORT* length);
KRAVEL_API USHORT kolma_rcv_con_ind(service_descr* header, UCHAR* data, USHORT* length);
// One block from any of `count` handles, through the first handle's server.
KRAVEL_API USHORT kolma_read_multi(service_descr* header, UCHAR* data, USHORT* length, ULONG count,
                                   HANDLE* handles);

// ---- Data objects and process data ----
// id 128: the process image at `offset`; ids 240-242: the board device's objects.
KRAVEL_API USHORT kravel_get_data(UCHAR board, UCHAR id, USHORT offset, USHORT* length, void* buffer);
KRAVEL_API USHORT kolma_get_data(UCHAR id, USHORT offset, USHORT* length, void* buffer);
KRAVEL_API USHORT kravel_set_data(UCHAR board, UCHAR reserved, USHORT offset, USHORT length, const void* buffer);
KRAVEL_API USHORT kolma_set_data(UCHAR reserved, USHORT offset, USHORT length, const void* buffer);
// DP-slave data: `length` in: room in `data`; out: data bytes; `state` the state byte.
KRAVEL_API USHORT kravel_get_dps_input_data(UCHAR board, UCHAR* data, UCHAR* length, UCHAR* state);
KRAVEL_API USHORT kolma_get_dps_input_data(UCHAR* data, UCHAR* length, UCHAR* state);
KRAVEL_API USHORT kravel_get_dps_output_data(UCHAR board, UCHAR* data, UCHAR* length, UCHAR* state);
KRAVEL_API USHORT kolma_get_dps_output_data(UCHAR* data, UCHAR* length, UCHAR* state);
KRAVEL_API USHORT kravel_set_dps_input_data(UCHAR board, const UCHAR* data, UCHAR length, UCHAR* state);
KRAVEL_API USHORT kolma_set_dps_input_data(const UCHAR* data, UCHAR length, UCHAR* state);

// ---- Board information ----
KRAVEL_API USHORT kravel_get_serial_device_number(UCHAR board, ULONG* serial);
KRAVEL_API USHORT kolma_get_serial_device_number(ULONG* serial);
// Both texts are KRAVEL_TEXT_SIZE bytes and always terminated.
KRAVEL_API USHORT kravel_get_versions(UCHAR board, char* api_text, char* controller_text);
KRAVEL_API USHORT kolma_get_versions(char* api_text, char* controller_text);
// The board information text (KRAVEL_TEXT_SIZE bytes, terminated) and serial number.
KRAVEL_API BOOL kolma_get_cntrl_info(UCHAR board, char* version, ULONG* serial);

// ---- Handles of the caller ----
// Asks the Management device for the name of a device of `kind` (1-7, 9) and
// opens it; INVALID_HANDLE_VALUE on any failure.
KRAVEL_API HANDLE kolma_open(HANDLE management, ULONG kind, ULONG value, ULONG access);
KRAVEL_API HANDLE kolma_open_basic_management(UCHAR board, UCHAR reserved, ULONG access);
KRAVEL_API BOOL kolma_close(HANDLE handle);
KRAVEL_API USHORT kolma_read_data(HANDLE handle, void* buffer, USHORT* length);
KRAVEL_API USHORT kolma_write_data(HANDLE handle, const void* buffer, USHORT length);
KRAVEL_API BOOL kolma_get_timeout(HANDLE handle, ULONG* read_timeout, ULONG* write_timeout);
KRAVEL_API BOOL kolma_set_timeout(HANDLE handle, ULONG read_timeout, ULONG write_timeout);
KRAVEL_API BOOL kolma_get_queue_size(HANDLE handle, ULONG* size);
KRAVEL_API BOOL kolma_set_queue_size(HANDLE handle, ULONG size);
KRAVEL_API BOOL kolma_get_overrun_count(HANDLE handle, ULONG* count);

}  // extern "C"
