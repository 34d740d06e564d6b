// The protocol layer ("vesk"): modules that find each other through a
// registry by module id and interface number, each keeping its state per
// channel (12 channels, channel = board number). This header gives the
// framework (VeskFramework.cpp), the channel module with its notifications
// and fatal-error record (VeskChannel.cpp), the handshake
// (VeskHandshake.cpp), the service exchange (VeskService.cpp) and the result
// logger (VeskResultLog.cpp). Results are those of Include/V6Interface.h.
#pragma once

#include "Include/V6Interface.h"
#include "Platform/Kernel/Kernel.h"

namespace ristel {

// ---- Module registry ----
enum VeskModuleId : ULONG {
    VESK_MODULE_CHANNEL = 18,
    VESK_MODULE_HANDSHAKE = 19,
    VESK_MODULE_ROOT = 20,
    VESK_MODULE_SERVICE_REQUEST = 21,
    VESK_MODULE_SERVICE_CON_IND = 22,
    VESK_MODULE_EVENT_REQUEST = 23,
    VESK_MODULE_EVENT_IND = 24,
    VESK_MODULE_BASE = 25,
    VESK_MODULE_DATA = 26,
};
inline constexpr ULONG VESK_MODULE_IDS = 28;

enum VeskInterface : ULONG {
    VESK_IF_TABLE = 0,        // the module table itself
    VESK_IF_CHANNEL = 52,     // VESK_CHANNEL_OPS
    VESK_IF_SIGNAL = 53,      // VESK_SIGNAL_OPS
    VESK_IF_HANDSHAKE = 54,   // VESK_HANDSHAKE_OPS
    VESK_IF_DATA = 55,        // the data module's operations for other modules
    VESK_IF_FATAL = 56,       // VESK_FATAL_OPS
    VESK_IF_NOTIFY = 57,      // VESK_NOTIFY_OPS
};

// The two base slots every module table begins with.
struct VESK_MODULE_TABLE {
    PVOID (*Query)(ULONG interfaceNumber);   // the operations of an interface, or null
    void (*Init)();                          // looks up the interfaces the module calls
};
struct VESK_CHANNEL_OPS {
    void (*Open)(ULONG channel, ULONG mode, PUCHAR base);
    void (*Close)(ULONG channel);
};
struct VESK_SIGNAL_OPS {
    ULONG (*SendSignal)(ULONG channel, USHORT signal);
};
// Per firmware signal bit: accept returns non-zero when the module takes the
// signal, process non-zero on success.
struct VESK_HANDSHAKE_OPS {
    BOOLEAN (*Accept)(ULONG channel, USHORT bit);
    BOOLEAN (*Process)(ULONG channel, USHORT bit);
};
struct VESK_FATAL_OPS {
    void (*TakeFirmwareFatalError)(ULONG channel);
    ULONG (*ExceptionCheck)(ULONG channel);
};
struct VESK_NOTIFY_OPS {
    void (*Notify)(ULONG channel, ULONG bits, PVOID argument);
};
// The data module's operations for other modules.
struct VESK_DATA_OPS {
    void (*WriteWaitingOutputs)(ULONG channel);
    void (*ResetDataState)(ULONG channel);
    ULONG (*AllocateImage)(ULONG channel);
    void (*FreeImage)(ULONG channel);
};

// Registers a module's table under its id (a second registration of an id
// replaces the table and keeps its place); false for an id of 28 or more.
BOOLEAN vesk_register_module(const VESK_MODULE_TABLE* table, ULONG id);
// The operations of a module's interface; null for an unknown id or an
// interface the module does not offer.
PVOID vesk_get_interface(ULONG id, ULONG interfaceNumber);
// Calls fn(id, ops) for every registered module offering the interface, in
// the order of module ids.
void vesk_for_each_interface(ULONG interfaceNumber, void (*fn)(ULONG id, PVOID ops, PVOID context), PVOID context);

// ---- Framework (VeskFramework.cpp) ----
// Once at driver start: the registry, the channel table, the hardware
// layer's tables (hw_init_all), the modules. A second call does nothing.
void vesk_init();
// At unload.
void vesk_exit();
// At each channel open: lock (spin lock on shared-memory boards, mutex on
// USB), byte order, the 16 wait events.
void vesk_channel_prepare(ULONG channel);
void vesk_lock(ULONG channel);
void vesk_unlock(ULONG channel);
// Wait events by index (1 to 15; index 0 stands for a wait that timed out).
void vesk_set_events(ULONG channel, USHORT indexMask);
// Waits for any of the events of the mask: timeout 0xFFFFFFFF waits without
// limit, any other value returns at once when none is set; at dispatch level
// the wait never blocks. Returns the bit of the event that ended the wait
// (reset by the wait), 1 when it timed out, 0 when it failed.
USHORT vesk_wait_events(ULONG channel, USHORT indexMask, ULONG timeout);
inline constexpr ULONG VESK_WAIT_FOREVER = 0xFFFFFFFF;
// Busy-waits until the performance counter has advanced by `microseconds`;
// usable at dispatch level.
void vesk_delay(ULONG microseconds);
// The value in the other byte order when the channel is big-endian.
USHORT vesk_swap16(ULONG channel, USHORT value);
ULONG vesk_swap32(ULONG channel, ULONG value);
// Non-paged pool with the driver's tag.
PVOID vesk_alloc(ULONG size);
void vesk_free(PVOID pointer);
// Copy routines (the shared memory is reached through them).
void vesk_copy(PVOID to, const void* from, ULONG length);
void vesk_copy16(PVOID to, const void* from, ULONG words);
// Copies the text into a field of `size` bytes, zero-filling the rest.
void vesk_copy_text(PUCHAR field, ULONG size, const char* text);
void vesk_fill(PVOID to, ULONG length, UCHAR value);

// ---- Notification bits the modules raise (VeskChannel.cpp) ----
inline constexpr ULONG VESK_NOTIFY_REQUEST_DONE = 0x1;        // the outstanding service request is done
inline constexpr ULONG VESK_NOTIFY_CONFIRMATION = 0x2;        // a confirmation can be fetched
inline constexpr ULONG VESK_NOTIFY_EVENTS = 0x2403FC;         // event indications
inline constexpr ULONG VESK_NOTIFY_DATA = 0x82C00;            // data
inline constexpr ULONG VESK_NOTIFY_FATAL = 0x4000;            // fatal error recorded
inline constexpr ULONG VESK_NOTIFY_CLOSED = 0x8000;           // channel closed
inline constexpr ULONG VESK_NOTIFY_INDICATION = 0x20000;      // an indication can be fetched
// Left in the bits by vesk_wait_notification when the wait timed out.
inline constexpr ULONG VESK_NOTIFY_TIMED_OUT = 0x80000000;

// The device layer's notification routine: called with the channel lock
// held, returns the bits it did not consume.
using VESK_NOTIFICATION_ROUTINE = ULONG (*)(ULONG channel, ULONG bits, PVOID argument);
// A channel's start routine; sets the start result (vesk_set_start_result).
using VESK_START_ROUTINE = void (*)(ULONG channel, ULONG mode);

// ---- Channel management (VeskChannel.cpp) ----
// 0, or 257, 258, 259, 260, 267, 268, 272. A failed open leaves the modules
// open; the caller closes the channel.
ULONG vesk_channel_open(ULONG channel, ULONG mode);
// Closes the channel if it is open (the frame's hardware stop and reset
// call it too); 0, or 257.
ULONG vesk_channel_close(ULONG channel);
ULONG vesk_set_protocol_start(ULONG channel, VESK_START_ROUTINE routine);
void vesk_set_start_result(ULONG channel, ULONG result);
ULONG vesk_set_notification_routine(ULONG channel, VESK_NOTIFICATION_ROUTINE routine);
void vesk_clear_notification_routine(ULONG channel);
// With the channel lock held.
void vesk_notify(ULONG channel, ULONG bits, PVOID argument);
// Consumes pending notification bits of *bits; waits as vesk_wait_events.
ULONG vesk_wait_notification(ULONG channel, PULONG bits, ULONG timeout);
// The driver's own fatal error, with the channel lock held.
void vesk_fatal_error(ULONG channel, ULONG moduleId, ULONG fileId, ULONG errorId, ULONG userValue, const char* text);
// The firmware's fatal error from shared memory, with the channel lock held.
void vesk_take_firmware_fatal_error(ULONG channel);
// 1 when the channel is in the exception state.
ULONG vesk_exception_check(ULONG channel);
// Copies the 46-byte record: 2 when one is recorded, 1 when none; 257, 262.
ULONG vesk_get_fatal_error(ULONG channel, PVOID record);
// Whether the channel is open (its shared-memory base is set).
BOOLEAN vesk_channel_is_open(ULONG channel);

// The fatal-error record (46 bytes).
#pragma pack(push, 1)
struct vesk_fatal_error_record {
    ULONG Component;            // 0 firmware, 1 driver
    ULONG Channel;
    ULONG ModuleId;
    ULONG FileId;
    ULONG ErrorId;
    ULONG UserValue;
    char Text[22];              // NUL-terminated, NUL-padded
};
#pragma pack(pop)
static_assert(sizeof(vesk_fatal_error_record) == 46);
inline constexpr ULONG VESK_COMPONENT_FIRMWARE = 0;
inline constexpr ULONG VESK_COMPONENT_DRIVER = 1;
// The driver's own fatal errors: module id and (file, error) ids.
inline constexpr ULONG VESK_FATAL_MODULE_DRIVER = 4;
inline constexpr ULONG VESK_FATAL_FILE_EVENT = 1;
inline constexpr ULONG VESK_FATAL_FILE_SERVICE = 2;
inline constexpr ULONG VESK_FATAL_FILE_DATA = 4;
inline constexpr ULONG VESK_FATAL_FILE_HANDSHAKE = 5;

// ---- Handshake (VeskHandshake.cpp) ----
// 0, 256 (time-out, fatal error recorded), 259 (channel not open).
ULONG vesk_send_signal(ULONG channel, USHORT signal);
// Once per interrupt of the channel.
void vesk_handshake_process(ULONG channel);

// ---- Service exchange (VeskService.cpp) ----
// The block the device layer hands over: u32 count, u32 offset[52], entries
// from byte 212 (each a v6_service_descr and its data).
inline constexpr ULONG VESK_SEND_BLOCK_OFFSETS = 52;
inline constexpr ULONG VESK_SEND_BLOCK_ENTRIES = 212;
ULONG vesk_send_service_req_res(ULONG channel, const UCHAR* block, ULONG blockLength);
// 5 nothing, 6 delivered, or 256, 257, 259, 262.
ULONG vesk_get_service_con_ind(ULONG channel, v6_service_read_block* block);
// 7 nothing, 8 delivered, or 256, 257, 259, 262.
ULONG vesk_get_service_ind(ULONG channel, v6_service_read_block* block);
ULONG vesk_set_max_confirmations(ULONG channel, ULONG count);
ULONG vesk_set_max_indications(ULONG channel, ULONG count);
ULONG vesk_set_compatibility(ULONG channel, UCHAR value);

// ---- Event exchange (VeskEvent.cpp) ----
// Raised by event kind 0x400; it joins the event group, so its station list
// reaches a waiting client like the other kinds.
inline constexpr ULONG VESK_NOTIFY_EVENT_KIND_1024 = 0x100000;
// Settings, one request at a time; further settings are queued while one is
// outstanding. 0, or 256, 257, 259, 261, 262, 272, 275.
ULONG vesk_set_operation_mode(ULONG channel, ULONG mode);
ULONG vesk_set_slave_state(ULONG channel, const v6_slave_state* lists);
ULONG vesk_set_global_control(ULONG channel, ULONG count, const v6_global_control* entries);
ULONG vesk_set_time(ULONG channel, const v6_time* time);
ULONG vesk_set_dynamic_busparameter(ULONG channel, const v6_dynamic_bus_parameters* parameters);
ULONG vesk_set_flush_slave_diag_history(ULONG channel);
ULONG vesk_set_event_mask(ULONG channel, ULONG mask);
// 0 when the getters may be called; 256, 257, 259, 262, 275.
ULONG vesk_event_ind_check_parameter(ULONG channel, const void* pointer);
// Getters: 10 delivered, 9 nothing (the diagnosis history: 12 full, 11 not).
// The operation-mode part is u32 mode, u32 state code.
ULONG vesk_get_event_operation_mode(ULONG channel, PUCHAR part8);
ULONG vesk_get_event_kind2(ULONG channel, PUCHAR part10);
// Station lists of the kinds 0x4, 0x8, 0x10, 0x20, 0x40 and 0x400.
ULONG vesk_get_event_stations(ULONG channel, ULONG kind, PUCHAR list16);
ULONG vesk_get_event_diag_history(ULONG channel);
ULONG vesk_get_event_kind2048(ULONG channel);

// ---- Process data exchange (VeskData.cpp) ----
// Address bit 7 selects the output area; *length is the caller's room and
// becomes what was copied. 0, 13, or 256, 257, 259, 262, 264, 266, 275.
ULONG vesk_read_slave_data(ULONG channel, ULONG address, ULONG offset, PULONG length, PUCHAR buffer);
// The output area only. 0 (also for a slave not in data exchange), or 256,
// 257, 259, 262, 264, 265, 266, 275.
ULONG vesk_write_slave_data(ULONG channel, ULONG station, ULONG offset, ULONG length, const UCHAR* data);
// 15 with the 16-byte list of stations with new inputs, 14 nothing.
ULONG vesk_get_data_ind(ULONG channel, PUCHAR list16);
ULONG vesk_get_data_info(ULONG channel, PUSHORT counter, PULONG value1, PULONG value2);
ULONG vesk_set_data_mask(ULONG channel, USHORT mask);
// Called after a slave's outputs were written to the firmware's image.
using VESK_SLAVE_DATA_ROUTINE = void (*)(ULONG channel, ULONG station);
ULONG vesk_set_slave_data_routine(ULONG channel, VESK_SLAVE_DATA_ROUTINE routine);

// ---- Result logger (VeskResultLog.cpp) ----
// Writes the result's log line (the fatal-error report for 256).
void vesk_log_result(ULONG channel, ULONG result);

// ---- The channel's shared memory, in the channel's byte order ----
// Every access goes through the register accessors: one access of the width
// named, seen by the board as the host's.
inline UCHAR vesk_read8(PUCHAR base, ULONG offset) { return READ_REGISTER_UCHAR(base + offset); }
inline void vesk_write8(PUCHAR base, ULONG offset, UCHAR value) { WRITE_REGISTER_UCHAR(base + offset, value); }
inline USHORT vesk_read16(ULONG channel, PUCHAR base, ULONG offset)
{
    return vesk_swap16(channel, READ_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(base + offset)));
}
inline void vesk_write16(ULONG channel, PUCHAR base, ULONG offset, USHORT value)
{
    WRITE_REGISTER_USHORT(reinterpret_cast<volatile USHORT*>(base + offset), vesk_swap16(channel, value));
}
inline ULONG vesk_read32(ULONG channel, PUCHAR base, ULONG offset)
{
    return vesk_swap32(channel, READ_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + offset)));
}
inline void vesk_write32(ULONG channel, PUCHAR base, ULONG offset, ULONG value)
{
    WRITE_REGISTER_ULONG(reinterpret_cast<volatile ULONG*>(base + offset), vesk_swap32(channel, value));
}
inline void vesk_read_bytes(PUCHAR base, ULONG offset, PVOID to, ULONG length)
{
    READ_REGISTER_BUFFER_UCHAR(base + offset, static_cast<PUCHAR>(to), length);
}
inline void vesk_write_bytes(PUCHAR base, ULONG offset, const void* from, ULONG length)
{
    WRITE_REGISTER_BUFFER_UCHAR(base + offset, static_cast<PUCHAR>(const_cast<void*>(from)), length);
}

// ---- Module registrations (each clears the module's state) ----
void vesk_channel_register();
void vesk_root_register();
void vesk_handshake_register();
void vesk_service_register();
void vesk_base_register();
void vesk_event_register();
void vesk_data_register();

} // namespace ristel
