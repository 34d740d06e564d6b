// The forwarding layer's part of a board's controller object (operation
// mode 1): the V6 devices its V5 devices are bound to, the buffers of the
// requests to them, the flags of the service path and its two threads.
#pragma once

#include "Platform/Kernel/Kernel.h"

namespace tavlon {

// One V6 device bound by a V5 device: the file object of its open and the device.
struct V6Binding {
    PFILE_OBJECT File;
    PDEVICE_OBJECT Device;
};

enum ChannelState : ULONG { CHANNEL_CLOSED = 0, CHANNEL_OPEN_REQUESTED = 1, CHANNEL_OPEN = 2 };
// Read state and event state: idle, outstanding at the V6 device, a result waits for a V5 read.
enum ForwardState : ULONG { FWD_IDLE = 0, FWD_OUTSTANDING = 1, FWD_WAITING = 2 };

struct ForwardingState {
    // Board device.
    V6Binding Board;
    PUCHAR BoardReadWrite;
    volatile ULONG BoardFree;
    PIRP PendingBoardRequest;

    // Service and event devices.
    V6Binding Service;
    V6Binding Event;
    PUCHAR ServiceReadBuffer;
    ULONG ReadBytes;                 // what the last V6 read returned
    PUCHAR ServiceWriteBuffer;
    PUCHAR LocalConfirmationBuffer;
    USHORT LocalConfirmationLength;
    PUCHAR EventReadBuffer;
    USHORT EventReadSize;
    PUCHAR EventWriteBuffer;
    USHORT EventWriteSize;
    ULONG ModeRequestValue;          // input of the mode request of the confirmation path (always 1)
    ULONG PendingReadValue;          // input of SET_PENDING_READ (100)

    volatile ULONG ChannelState;
    volatile ULONG ReadState;
    volatile ULONG EventState;
    volatile ULONG WriteFree;
    // What a V5 write still waits for before the next may come: its V6 write
    // or control request, the delivery of its local confirmation.
    volatile ULONG WriteHolds;
    volatile ULONG LocalConfirmationReady;
    volatile ULONG FatalError;
    volatile NTSTATUS ServiceError;
    // A failed event wait's V5 status, kept for the next read while no read
    // waits (the event state says a result waits).
    volatile NTSTATUS EventError;
    // A V6 read or event wait to send again at the next tick (a V6 side with nothing yet).
    volatile ULONG ReadRetry;
    volatile ULONG EventRetry;

    PIRP PendingServiceRequest;
    PIRP PendingControlRequest;
    // The control request outstanding: its code, whether a local confirmation
    // follows it, and its result (read by the work item that finishes it).
    ULONG ControlCode;
    BOOLEAN ControlConfirms;
    NTSTATUS ControlStatus;
    PIO_WORKITEM ControlWork;

    KEVENT ReadWake;
    KEVENT ReadStop;
    KEVENT EventWake;
    KEVENT ModeRequest;
    KEVENT EventStop;
    PVOID ReadThread;
    PVOID EventThread;
    volatile ULONG TickRunning;

    // DP data device.
    V6Binding Data;
};

} // namespace tavlon
