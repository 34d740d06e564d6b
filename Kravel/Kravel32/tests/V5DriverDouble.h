// Test double for the API library's tests: a stand-in for the V5 board
// driver, a small driver of the kernel layer. It is NOT the real driver: it
// creates the user-visible device names of a board, keeps the driver's open
// rules, records what the library writes and answers its reads and control
// codes from what a test puts in, including answers the real driver never
// gives. Everything a test sets is kept per board. The protocol driver's
// Management devices are the simulation's (Simulation/Drivers/Nesbor.h).
#pragma once

#include "Include/V5Interface.h"
#include "Platform/Base/WinTypes.h"

#include <optional>
#include <string>
#include <vector>

namespace kravel::testing {

using Bytes = std::vector<UCHAR>;

// Service name the double loads under.
inline constexpr char16_t kV5DoubleService[] = u"TavlonDouble";

// The user-visible devices of a board, as the double counts them.
enum class V5Device { Board, Service, DpData, DpsInput, DpsOutput };

// A DpData write as the device saw it.
struct DpDataWrite {
    ULONG offset;
    Bytes bytes;
};

namespace v5double {

NTSTATUS Load();
void Unload();

// Creates the board's devices for its operation mode (the board device
// always; Service unless mode 3; DpData in modes 0, 1, 4, 5, 6; the two
// DP-slave devices in mode 2) with their \\.\PROFIBUS\Board<n>\... names.
NTSTATUS AddBoard(UCHAR board, ULONG operationMode);

// ---- What the devices saw ----
std::vector<Bytes> ServiceWrites(UCHAR board);
std::vector<DpDataWrite> DpDataWrites(UCHAR board);
std::vector<Bytes> DpsInputWrites(UCHAR board);
std::optional<service_timeouts> Timeouts(UCHAR board);
// Opens that succeeded and handles still open, per device.
unsigned Opens(UCHAR board, V5Device device);
unsigned OpenHandles(UCHAR board, V5Device device);
// Access masks that reached the device's create requests, in order.
std::vector<ACCESS_MASK> CreateAccess(UCHAR board, V5Device device);
// Data-object requests the board device answered, as (id, offset).
std::vector<std::pair<UCHAR, USHORT>> DataRequests(UCHAR board);

// ---- What the devices answer ----
// A block for the next read on Service: completes the oldest waiting read
// at once, else waits for one. Any length, also one a real driver would
// never return.
void QueueServiceBlock(UCHAR board, const Bytes& block);
// Every block written on Service comes back as its confirmation (the layer's
// _USR code, primitive 1, the same data), recorded as well only with `record`
// (a benchmark's endless writes are not kept).
void SetEcho(UCHAR board, bool on, bool record = false);
// Every write on Service fails with this status (0: writes succeed).
void SetServiceWriteStatus(UCHAR board, NTSTATUS status);
// Every read on Service fails with this status (0: reads are served).
void SetServiceReadStatus(UCHAR board, NTSTATUS status);
// The byte count IOCTL_KOLMA_GET_TIMEOUTS reports (8 unless set).
void SetTimeoutsAnswerLength(UCHAR board, ULONG length);
// The next create of the device fails with this status.
void FailNextOpen(UCHAR board, V5Device device, NTSTATUS status);
// Board device objects: 241 text (as given, no terminator added), 242 serial,
// 240 exception information. A non-zero status fails every data request.
void SetBoardInfo(UCHAR board, const std::string& text);
void SetSerialNumber(UCHAR board, ULONG serial);
void SetDataStatus(UCHAR board, NTSTATUS status);
// The process image DpData reads from (offset = the read's byte offset).
void SetProcessImage(UCHAR board, const Bytes& image);
void SetDpDataStatus(UCHAR board, NTSTATUS status);
// DP-slave devices: the data and state byte a read returns; the state byte
// IOCTL_KOLMA_SET_DPS_INPUT_DATA returns.
void SetDpsOutput(UCHAR board, const Bytes& data, UCHAR state);
void SetDpsInput(UCHAR board, const Bytes& data, UCHAR state);

} // namespace v5double

} // namespace kravel::testing
