// The API library's process-wide state and the helpers its exported
// functions share. Nothing here leaves the library.
#pragma once

#include "Kravel/Kravel32/Kravel.h"
#include "Platform/Base/WinTypes.h"

namespace kravel {

// One handle table per device role, indexed by the board number.
enum Role : unsigned {
    kServiceReceive,  // Service, read and write: the device's one reader
    kServiceSend,     // Service, write only
    kDpData,          // DpData, read and write
    kDpsInput,        // DpSlaveInputData, read and write
    kDpsOutput,       // DpSlaveOutputData, read and write
    kRoleCount,
};

inline constexpr unsigned kBoardCount = 256;

struct LibraryState {
    HANDLE handles[kRoleCount][kBoardCount];
    UCHAR currentBoard;
    ULONG operationMode;  // as read at the last open
    BOOL wow64;           // the process runs under the 32-bit subsystem
};

// Shared by every thread of the process without a lock; an application that
// opens or closes boards from several threads keeps them apart itself.
LibraryState& State();

// The board's handle of a role; null when it is not open.
HANDLE BoardHandle(UCHAR board, Role role);

// The error rule: the thread's last error when it carries the customer bit,
// else API_ERR_GENERAL.
ULONG LastErrorByRule();
// The 16-bit result of a failed device call: the low half of the last error
// under the rule. A driver status whose low half is 0 must not read as
// success, so it gives API_ERR_GENERAL.
USHORT FailedCallResult();

// Device calls the exported functions share.
USHORT ReadServiceBlock(HANDLE handle, service_descr* header, UCHAR* data, USHORT* length);
// The board device's data object `id` from `offset` into `buffer`; `length`
// in: room, out: bytes returned (0 on failure).
USHORT GetBoardData(UCHAR board, UCHAR id, USHORT offset, USHORT* length, void* buffer);
// `text` (room bytes) ends at the bytes the device returned, and inside its room.
void TerminateText(char* text, ULONG returned, ULONG room);

} // namespace kravel
