// What the two files of the forwarding layer call each other by: requests
// to the V6 devices (Forwarding.cpp) and the service path's completions and
// helpers (ForwardingService.cpp).
#pragma once

#include "Drivers/HardwareDriver/Conversion.h"
#include "Drivers/HardwareDriver/Driver.h"
#include "Drivers/HardwareDriver/ServicePath.h"

namespace tavlon {

// The channel mutex: requests to the V6 service and event devices are built
// and sent, and local confirmations delivered, under it. Never taken in a
// completion or cancel routine.
class ChannelLock {
public:
    explicit ChannelLock(CtrlExt* c) : c_(c)
    {
        KeWaitForSingleObject(&c_->ChannelMutex, Executive, KernelMode, FALSE, nullptr);
    }
    ~ChannelLock() { KeReleaseMutex(&c_->ChannelMutex, FALSE); }
    ChannelLock(const ChannelLock&) = delete;
    ChannelLock& operator=(const ChannelLock&) = delete;

private:
    CtrlExt* c_;
};

// ---- Requests to the V6 devices (Forwarding.cpp) ----
// A buffered device control on the V6 event or service device; `buffer` is
// input and output. No completion routine: the request is only freed.
// `sent` says whether the request reached the V6 driver (its completion
// routine then runs, whatever the status).
NTSTATUS EventIoControl(CtrlExt* c, ULONG code, PVOID buffer, ULONG inLength, ULONG outLength,
                        PIO_COMPLETION_ROUTINE completion, bool* sent = nullptr);
NTSTATUS ServiceIoControl(CtrlExt* c, ULONG code, PVOID buffer, ULONG inLength, ULONG outLength,
                          PIO_COMPLETION_ROUTINE completion, bool* sent = nullptr);
// A read (into ServiceReadBuffer) or write (of ServiceWriteBuffer) on the V6 service device.
NTSTATUS ServiceTransfer(CtrlExt* c, UCHAR major, PUCHAR buffer, ULONG length, PIO_COMPLETION_ROUTINE completion,
                         const char* who, bool* sent);
// Frees a request of ServiceTransfer; its status, and its byte count in `bytes`.
NTSTATUS EndTransfer(PIRP irp, ULONG* bytes);
void StartServiceTick(CtrlExt* c);
// SET_PENDING_READ on both devices, then the first read and event wait.
void ArmChannel(CtrlExt* c);
KSTART_ROUTINE ServiceReadThread;
KSTART_ROUTINE ServiceEventThread;

// ---- Service path (ForwardingService.cpp) ----
// Sends the read of the V6 service device (the read thread, channel open).
void ServiceReadFile(CtrlExt* c);
IO_COMPLETION_ROUTINE EventWaitCompletion;
// Completes the queued V5 reads (of one handle, or all) with a status.
void RistelCancelWalk(CtrlExt* c, NTSTATUS status, PFILE_OBJECT fileObject);

} // namespace tavlon
