// The PnP hardware driver Sulmek, simulated as a driver of the kernel layer:
// one device per published board with a device interface of the board's
// family, answering IOCTL_KOLMA_PNP_GET_CONFIGURATION (internal, no input,
// 88-byte output) synchronously with the board's record. Faults per board
// make its device impossible to open ("driver not running"), the query fail,
// or the record report another board type.
#pragma once

#include "Include/OutsideDrivers.h"
#include "Platform/Kernel/Kernel.h"

#include <climits>
#include <string>

namespace sim::drivers {

inline constexpr char16_t kSulmekService[] = u"Sulmek";
NTSTATUS SulmekDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

namespace sulmek {

enum class Fault {
    None,
    Missing,      // opening the device fails with `status` (default STATUS_OBJECT_NAME_NOT_FOUND)
    QueryFails,   // the query completes with `status` (default STATUS_UNSUCCESSFUL)
    WrongType,    // the record reports `reportedType`
};
struct FaultSpec {
    Fault kind = Fault::None;
    NTSTATUS status = 0;
    ULONG reportedType = 0;
    unsigned skip = 0;              // opens or queries that still go through first
    unsigned count = UINT_MAX;      // then this many are affected
};

// Registers the built-in driver for the service and loads it.
NTSTATUS Load();
bool Loaded();
// Publishes a board: its device and an enabled interface of the class. The
// id names the board in the calls below.
NTSTATUS Publish(const GUID& interfaceClass, const pnp_device_configuration& record, int* id);
// Disables the interface (removal notifications) and deletes the device.
NTSTATUS Withdraw(int id);
std::u16string LinkName(int id);
void SetFault(int id, const FaultSpec& fault);
// Configuration queries the board's device answered or failed.
unsigned Queries(int id);

} // namespace sulmek
} // namespace sim::drivers
