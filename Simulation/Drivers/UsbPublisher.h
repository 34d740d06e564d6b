// The USB function driver (service "KOLMAusb"): one device per plugged-in
// USB adapter with an enabled INTERFACE_KOLMAUSB interface. A device
// published with Publish carries no adapter (the V5 driver only looks for the
// interface) and refuses USB traffic; one plugged in with Plug serves the
// adapter's USB traffic through the control codes of
// Drivers/Ristel/UsbLayout.h: bulk reads (one adapter message per read,
// pending until one is queued, cancellable), bulk writes, pipe abort and
// reset, descriptors, configuration selection, the configuration lock and
// the vendor requests. The interface name is
// "\??\USB#VID_0A5A&PID_<product>#<serial text>#{class}".
//
// Faults: a control code fails with a status, is held (never answered, or
// answered late after its cancel), or a bulk read answers no data.
#pragma once

#include "Platform/Kernel/Kernel.h"
#include "Simulation/Boards/UsbAdapter.h"

#include <map>
#include <memory>
#include <string>

namespace sim::drivers {

inline constexpr char16_t kUsbService[] = u"KOLMAusb";
NTSTATUS UsbDriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath);

namespace usb {

// How a held request ends: its cancel completes it at once (STATUS_CANCELLED,
// inside the canceller's IoCancelIrp), or a timer completes it with
// `lateStatus` shortly after the cancel returned.
enum class HeldCancel { AtOnce, Late };

struct UsbFault {
    NTSTATUS status = STATUS_UNSUCCESSFUL;   // failed requests
    bool hold = false;                       // held instead of failed
    HeldCancel cancel = HeldCancel::AtOnce;
    NTSTATUS lateStatus = STATUS_SUCCESS;
    unsigned skip = 0;                       // requests of the code let through first
    unsigned count = 1;                      // requests hit after that (0: every one)
};

// Registers the built-in driver for the service and loads it.
NTSTATUS Load();
bool Loaded();
NTSTATUS Publish(int* id);
// Publishes a device that serves the adapter, with faults by control code
// in place before its interface arrives.
NTSTATUS Plug(std::shared_ptr<boards::UsbAdapter> adapter, int* id, const std::map<ULONG, UsbFault>& faults = {});
// Unplugged: requests pending at the device fail with
// STATUS_DEVICE_NOT_CONNECTED, later ones too, then the interface goes.
NTSTATUS Unplug(int id);
NTSTATUS Withdraw(int id);
std::u16string LinkName(int id);

void SetFault(int id, ULONG code, const UsbFault& fault);
// Bulk reads answer no data this many times.
void SetEmptyReads(int id, unsigned count);
// Requests per control code so far.
std::map<ULONG, unsigned> Requests(int id);
// Held requests that were cancelled so far.
unsigned CancelledHeld(int id);
// Ends the bulk read waiting at the device with the status (a failed transfer).
bool FailPendingRead(int id, NTSTATUS status);
// Whether a bulk read waits at the device (no message of the adapter is left
// to read).
bool ReadPending(int id);

} // namespace usb
} // namespace sim::drivers
