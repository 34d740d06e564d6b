// The conversion of V5 service blocks into V6 service entries and back, of
// V6 events into V5 blocks, and the per-board conversion state both
// directions share. Pure byte work over a conversion context: no kernel
// calls but the log, so the tables are tested without a kernel.
//
// Notation in the comments: D[i] a byte of the V5 request data, V[i] of the
// V6 entry data, R[i] of the V5 block data built; BE16 a big-endian u16.
#pragma once

#include "Include/BusParameters.h"
#include "Include/DpServiceBlocks.h"
#include "Include/V5Interface.h"
#include "Include/V6Interface.h"
#include "Platform/Kernel/Kernel.h"

namespace tavlon {

// What the forwarding layer does with a converted block.
enum ConvertAction : ULONG {
    CONVERT_ACTION_LOCAL_ERROR = 0,               // request: refuse; confirmation/event: drop
    CONVERT_ACTION_OPEN_CHANNEL = 1,
    CONVERT_ACTION_CLOSE_CHANNEL = 2,
    CONVERT_ACTION_SEND = 3,
    CONVERT_ACTION_SET_OPERATION_MODE = 4,        // confirmation path: drop and set mode 1
    CONVERT_ACTION_LOCAL_CONFIRMATION = 6,        // confirmation/event path: deliver
    CONVERT_ACTION_LOCAL_CONFIRMATION_SET_OPERATION_MODE = 7,
    CONVERT_ACTION_LOCAL_CONFIRMATION_SET_SLAVE_STATE = 8,
    CONVERT_ACTION_LOCAL_CONFIRMATION_FLUSH_HISTORY = 9,
    CONVERT_ACTION_LOCAL_CONFIRMATION_GLOBAL_CONTROL = 10,
    ERROR_STATUS_BUFFER_TOO_SMALL = 11,
};

// Room of the forwarding layer's buffers.
inline constexpr ULONG FWD_SERVICE_READ_BUFFER_SIZE = 4096;
inline constexpr ULONG FWD_SERVICE_WRITE_BUFFER_SIZE = 800;
inline constexpr ULONG FWD_LOCAL_CONFIRMATION_BUFFER_SIZE = 512;
inline constexpr ULONG FWD_EVENT_READ_BUFFER_SIZE = 102;
inline constexpr ULONG FWD_EVENT_WRITE_BUFFER_SIZE = 50;
inline constexpr ULONG FWD_BOARD_BUFFER_SIZE = 512;
// The most data bytes one V6 entry or one V5 block of a converter carries.
inline constexpr ULONG FWD_MAX_V6_DATA = FWD_SERVICE_WRITE_BUFFER_SIZE - V6_SERVICE_DESCR_SIZE;
inline constexpr ULONG FWD_MAX_V5_DATA = 1024;

// The one record every converter works through. Request path: V5 block in,
// V6 entry and local confirmation out. Confirmation path: V6 entry in, V5
// block out. Event path: the event record in (V6Data), V5 block out.
struct ConversionContext {
    ULONG V5Error;                  // request path, action 0: why
    // V5 request (request path).
    service_descr* V5Header;
    PUCHAR V5Data;
    ULONG V5DataLength;             // data bytes present after the header
    // V6 entry: built (request path) or read (confirmation path).
    v6_service_descr* V6Header;
    PUCHAR V6Data;
    ULONG V6DataLength;             // confirmation path: data bytes present (bounded by the buffer)
    USHORT V6EntryLength;           // request path: data length + 28
    // V5 block built: the local confirmation, or the application's block.
    service_descr* OutHeader;
    PUCHAR OutData;
    USHORT BufferSize;              // the application's buffer (or the local buffer), header included
    USHORT OutLength;               // block length, header included
};

// ---- Per-board conversion state ----
inline constexpr ULONG FWD_STATE_BOARDS = 16;
inline constexpr ULONG FWD_BUS_PARAMETER_BLOCK = 441;
inline constexpr ULONG FWD_MASTER_BLOCK = 441;
inline constexpr ULONG FWD_SLAVE_BLOCK = 758;
inline constexpr UCHAR FWD_NO_STATION = 255;
inline constexpr ULONG FWD_SLAVE_STATIONS = 126;   // DP slaves 0..125

struct ConversionBoardRecord {
    UCHAR BusParameters[FWD_BUS_PARAMETER_BLOCK];   // V[2..442] of the last FMB 22 on a DP-configured board
    ULONG OperationMode;            // 0 offline, 1-5 from the master-state bytes, 7 from events
    UCHAR ExitPending;
    UCHAR DownloadActive;
    UCHAR DownloadStation;
    UCHAR ConnectionMap[16];
    UCHAR ActivatedSlaves[16];
    UCHAR EventConfirmationPending;
    UCHAR SavedUserTag;
    UCHAR MasterBlock[FWD_MASTER_BLOCK];
    UCHAR SlaveBlock[FWD_SLAVE_BLOCK];
    // Input and output byte counts of the slaves whose records the V6 side
    // took (the forwarded process image is laid out from them), and those
    // of the record sent last, taken on its positive confirmation.
    UCHAR SlaveInputs[FWD_SLAVE_STATIONS];
    UCHAR SlaveOutputs[FWD_SLAVE_STATIONS];
    UCHAR SentStation;
    UCHAR SentInputs;
    UCHAR SentOutputs;
};

struct ConversionFdlRecord {
    UCHAR SapMap[16];
    ULONG LastReportedMode;
};

struct ConversionFmbRecord {
    USHORT Selector;
    ULONG LastReportedMode;
    UCHAR DpConfigured;
};

struct ConversionState {
    ConversionBoardRecord Board;
    ConversionFdlRecord Fdl;
    ConversionFmbRecord Fmb;
};

// The board's state; null for numbers the table does not cover.
ConversionState* ConversionStateOf(ULONG board);
void reset_conversion_state(ULONG board);

// ---- Request path (V5 to V6) ----
ConvertAction convert_service_v5_to_v6(ULONG board, ConversionContext* ctx);
ConvertAction convert_dp_to_dpv2_service(ULONG board, ConversionContext* ctx);
ConvertAction convert_fmb_to_dpv2_service(ULONG board, ConversionContext* ctx);
ConvertAction convert_fdlif_to_fdl_service(ULONG board, ConversionContext* ctx);
// The minimum slave interval: units of 100 us to bit times at a baud-rate code.
ULONG ConvertTimeToBitTimes(ULONG t, ULONG baudCode);
// The reverse, for the bus parameters read back.
ULONG ConvertBitTimesToTime(ULONG bits, ULONG baudCode);

// ---- Confirmation and event path (V6 to V5) ----
ConvertAction convert_service_v6_to_v5(ULONG board, ConversionContext* ctx);
ConvertAction convert_dpv2_to_dp_service(ULONG board, ConversionContext* ctx);
ConvertAction convert_fdl_to_fdlif_service(ULONG board, ConversionContext* ctx);
ConvertAction convert_dpv2_to_fmb_service(ULONG board, ConversionContext* ctx);
ConvertAction convert_event_v6_to_v5(ULONG board, ConversionContext* ctx);

// Input and output bytes of DP configuration identifiers (count 1-244).
bool CountConfiguration(const UCHAR* config, ULONG count, UCHAR* inputs, UCHAR* outputs);
// The master-state byte of an operation mode (1 0x40 ... 5 0xC1, else 0).
UCHAR MasterStateOfMode(ULONG mode);

// A V6 status as the V5 application sees it.
NTSTATUS convert_status_v6_to_v5(NTSTATUS status);

} // namespace tavlon
