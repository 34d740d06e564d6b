// The protocol driver Nesbor, simulated as a driver of the kernel layer.
//
// Its device \Device\PROFIBUS\Protocol takes the board-removal notice
// (internal IOCTL_KOLMA_BOARD_REMOVAL, u32 board number, no output) and
// records it for tests. Not loading it makes it absent.
//
// For each board it is told of (ServeBoard) it offers the Management device
// \\.\PROFIBUS\Board<n>\Pb0\Management and two channel devices beside it,
// Channel1 and Channel2:
// - Management answers the name queries IOCTL_KOLMA_GET_DEVICE_NAME_1..7 and
//   _9 (u32 in, the name as text without a terminator out): odd kinds name
//   Channel1, even kinds Channel2, unless a test set another name.
// - A channel device keeps the board's queue of blocks the protocol driver
//   has for the application (Post). IOCTL_KOLMA_SET_QUEUE_SIZE / GET take a
//   u32 (0: no limit); a block posted to a full queue is dropped and counted
//   (IOCTL_KOLMA_GET_OVERRUN_COUNT). IOCTL_KOLMA_READ_MULTI takes the
//   application's handle values as u64 each and returns the oldest block, or
//   no bytes when none waits; a block longer than the output is dropped with
//   E_IF_INVALID_DATA_SIZE.
#pragma once

#include "Platform/Kernel/Kernel.h"

#include <string>
#include <vector>

namespace sim::drivers {

inline constexpr char16_t kNesborService[] = u"Nesbor";
NTSTATUS NesborDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

namespace nesbor {

using Bytes = std::vector<UCHAR>;

// Registers the built-in driver for the service and loads it.
NTSTATUS Load();
// Board numbers of the removal notices received while the driver runs, in order.
std::vector<ULONG> RemovalNotices();

// Creates the board's Management and channel devices. Fails with
// STATUS_INVALID_DEVICE_STATE when the driver is not running or the board is
// already served.
NTSTATUS ServeBoard(ULONG board);

// A block for the application: queued for the next READ_MULTI on the board.
void Post(ULONG board, const Bytes& block);

// ---- For tests ----
// The name the Management device gives for a kind, with exactly these bytes.
void SetDeviceName(ULONG board, ULONG kind, const std::string& name);
// The u32 values the name queries carried, in order.
std::vector<ULONG> NameQueryValues(ULONG board);
// Access masks that reached the channel devices' create requests, and the
// rest of each opened name after the device's own.
std::vector<ACCESS_MASK> ChannelCreateAccess(ULONG board);
std::vector<std::u16string> ChannelCreateNames(ULONG board);
ULONG QueueSize(ULONG board);
ULONG OverrunCount(ULONG board);
// The handle values of the last READ_MULTI.
std::vector<ULONG64> ReadMultiHandles(ULONG board);

} // namespace nesbor
} // namespace sim::drivers
