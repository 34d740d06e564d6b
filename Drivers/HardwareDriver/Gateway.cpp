// The V5 side of a gateway board: the board's life cycle, opens that wait
// for the link, the last close and cleanup, and every device request turned
// into a request of the gateway's device protocol in its slot.
#include "Drivers/HardwareDriver/Gateway.h"

#include "Drivers/HardwareDriver/GatewayClient.h"

#include <atomic>

namespace tavlon {
namespace {

using gateway::MessageWriter;

constexpr ULONG kTick = 10;

std::atomic<void (*)(CtrlExt*, ULONG)> g_timeoutProbe{nullptr};

// Claims the slot for the request and queues the message `build` makes
// (given the slot's device handle).
template <class Build>
NTSTATUS SlotRequest(CtrlExt* c, PIRP irp, GatewaySlot slot, SlotWork work, PUCHAR result, ULONG room, ULONG sent,
                     const char* command, Build build)
{
    GatewayClient* g = ClientOf(c);
    if (!g || !ClientReady(g))
        return IfErrorStatus(E_IF_NO_CONNECTION);
    const ULONG handle = DeviceHandleOf(g, slot);
    NTSTATUS status = ClaimSlot(g, slot, irp, work, result, room, sent, c->Config.ResponseTimeout);
    if (status != STATUS_PENDING)
        return status;
    if (!QueueRequest(g, slot, command, [&](MessageWriter& w) { return build(w, handle); }))
        FinishSlot(g, slot, IfErrorStatus(E_IF_INVALID_DATA_SIZE), nullptr, 0, true);
    return STATUS_PENDING;
}

// What a request carries must fit one message with its other parameters.
bool FitsMessage(ULONG data) { return data <= gateway::kMaxSendMessage - gateway::kHeaderSize - 2 * sizeof(ULONG); }

} // namespace

// ---- Life cycle, open, close, cleanup ----

NTSTATUS GatewayStart(CtrlExt* c) { return GatewayClientCreate(c); }

void GatewayStop(CtrlExt* c) { GatewayClientStop(c); }

bool GatewayLinkDown(CtrlExt* c)
{
    GatewayClient* g = ClientOf(c);
    return !g || !ClientReady(g);
}

NTSTATUS GatewayOpen(CtrlExt* c, PIRP irp)
{
    GatewayClient* g = ClientOf(c);
    if (!g)
        return STATUS_UNSUCCESSFUL;
    if (ClientReady(g) && !ReadAcquire(&g->CloseRequested))
        return STATUS_SUCCESS;
    // The send thread builds the link and completes the open once told to
    // (GatewayBuildLink); each of its steps has a time-out of its own, the
    // open none.
    return ClaimSlot(g, SLOT_FC, irp, SlotWork::Open, nullptr, 0, 0, kNoTimeout);
}

void GatewayBuildLink(CtrlExt* c)
{
    GatewayClient* g = ClientOf(c);
    if (!g)
        return;
    InterlockedExchange(&g->LinkWanted, 1);
    KeSetEvent(&g->ConnectEvent, IO_NO_INCREMENT, FALSE);
}

NTSTATUS GatewayClose(CtrlExt* c, PIRP irp)
{
    GatewayClient* g = ClientOf(c);
    if (!g)
        return STATUS_SUCCESS;
    BoardLockState lock;
    AcquireBoardLock(c, &lock);
    // An open that came in after the count fell to 0 keeps the board.
    const bool last = c->OpenCount == 0;
    if (last) {
        InterlockedExchange(&c->ReadAvailable, 0u);
        InterlockedExchange(&c->ControllerFree, 1u);
        InterlockedExchange(&c->DpModeFallback, 0u);
        c->CurrentDpMode = 0;
        c->RequestedDpMode = 0;
        InterlockedExchange(&c->Started, 0u);
        InterlockedExchange(&g->Ready, 0);
    }
    ReleaseBoardLock(c, &lock);
    if (last && TransportConnected(&g->Transport)) {
        InterlockedExchange(&g->CloseRequested, 1);
        KeSetEvent(&g->ConnectEvent, IO_NO_INCREMENT, FALSE);
    }
    return STATUS_SUCCESS;
}

void GatewayCleanup(CtrlExt* c, PFILE_OBJECT fileObject)
{
    GatewayClient* g = ClientOf(c);
    if (!g)
        return;
    for (ULONG s = 0; s < SLOT_COUNT; ++s) {
        GatewayRequestSlot& slot = g->Slots[s];
        // New requests need the board lock this runs under: the slot keeps
        // this request or loses it to its answer meanwhile.
        auto* irp = static_cast<PIRP>(InterlockedCompareExchangePointer(&slot.Request, nullptr, nullptr));
        if (irp && IoGetCurrentIrpStackLocation(irp)->FileObject == fileObject)
            FinishSlot(g, static_cast<GatewaySlot>(s), STATUS_CANCELLED, nullptr, 0, true);
    }
}

void GatewayTick(CtrlExt* c)
{
    GatewayClient* g = ClientOf(c);
    if (!g)
        return;
    ServiceReadTick(g, kTick);
    for (ULONG s = 0; s < SLOT_COUNT; ++s) {
        GatewayRequestSlot& slot = g->Slots[s];
        // The number before the look: a request parked after it has another.
        const LONG sequence = SlotSequence(g, static_cast<GatewaySlot>(s));
        if (!InterlockedCompareExchangePointer(&slot.Request, nullptr, nullptr))
            continue;
        const ULONG left = ReadULongAcquire(&slot.Remaining);
        if (left == kNoTimeout)
            continue;
        if (left > kTick) {
            // Only the count it read: a request placed in the slot since
            // the look keeps the full time it was given.
            InterlockedCompareExchange(&slot.Remaining, left - kTick, left);
            continue;
        }
        if (auto probe = g_timeoutProbe.load())
            probe(c, s);
        // An answer that took the request since the look has reset the
        // count, and a request placed in the slot after that answer has its
        // own time: only the request looked at ends here, and only a
        // request this tick ends counts as timed out.
        if (FinishTimedOutSlot(g, static_cast<GatewaySlot>(s), sequence))
            ResponseTimedOut(g);
    }
}

void SetGatewayTimeoutProbe(void (*probe)(CtrlExt* c, ULONG slot)) { g_timeoutProbe = probe; }

// ---- Device requests ----

NTSTATUS GatewayBoardRead(CtrlExt* c, PIRP irp, PUCHAR buffer, ULONG length)
{
    return SlotRequest(c, irp, SLOT_RB, SlotWork::Data, buffer, length, 0, gateway::kRead,
                       [&](MessageWriter& w, ULONG handle) {
                           return w.AddNumber(handle) && w.AddNumber(0) && w.AddNumber(length);
                       });
}

NTSTATUS GatewayGetData(CtrlExt* c, PIRP irp, UCHAR id, USHORT offset, PUCHAR buffer, ULONG length)
{
    return SlotRequest(c, irp, SLOT_RB, SlotWork::Data, buffer, length, 0, gateway::kIoControl,
                       [&](MessageWriter& w, ULONG handle) {
                           return w.AddNumber(gateway::kGetData) && w.AddNumber(handle) && w.AddNumber(id) &&
                                  w.AddNumber(offset) && w.AddNumber(length);
                       });
}

NTSTATUS GatewayReadDpram(CtrlExt* c, PIRP irp, ULONG offset, PUCHAR buffer, ULONG length)
{
    return SlotRequest(c, irp, SLOT_RB, SlotWork::Data, buffer, length, 0, gateway::kIoControl,
                       [&](MessageWriter& w, ULONG handle) {
                           return w.AddNumber(gateway::kReadDpram) && w.AddNumber(handle) && w.AddNumber(offset) &&
                                  w.AddNumber(length);
                       });
}

NTSTATUS GatewayServiceWrite(CtrlExt* c, PIRP irp, const UCHAR* block, ULONG length)
{
    if (!FitsMessage(length))
        return IfErrorStatus(E_IF_INVALID_DATA_SIZE);
    return SlotRequest(c, irp, SLOT_WS, SlotWork::ServiceWrite, nullptr, 0, length, gateway::kWrite,
                       [&](MessageWriter& w, ULONG handle) {
                           return w.AddNumber(handle) && w.AddNumber(0) && w.AddData(block, length);
                       });
}

ULONG GatewayServiceRead(CtrlExt* c, PUCHAR buffer, PULONG length)
{
    GatewayClient* g = ClientOf(c);
    const ULONG room = *length;
    *length = 0;
    if (!g || !ClientReady(g))
        return E_IF_NO_CONNECTION;
    ULONG code = 0;
    if (ReadAcquire(&g->ServiceRead) == static_cast<LONG>(ServiceReadState::Held)) {
        KIRQL irql;
        KeAcquireSpinLock(&g->Lock, &irql);
        const ULONG n = g->ServiceCopyLength;
        if (n > room) {
            // As on DPRAM boards: a block the buffer cannot hold is not cut, it is dropped.
            DbgPrint("%d: Tavlon/Gateway/ServiceRead() - block of %d bytes for a buffer of %d dropped\n",
                     c->BoardNumber, n, room);
            code = E_IF_INVALID_DATA_SIZE;
        } else if (n) {
            RtlCopyMemory(buffer, g->ServiceCopy, n);
            *length = n;
            code = 1;
        }
        g->ServiceCopyLength = 0;
        KeReleaseSpinLock(&g->Lock, irql);
        InterlockedExchange(&g->ServiceRead, static_cast<LONG>(ServiceReadState::Idle));
    }
    RenewServiceRead(g);
    return code;
}

void GatewayServiceReadWanted(CtrlExt* c)
{
    if (GatewayClient* g = ClientOf(c))
        RenewServiceRead(g);
}

NTSTATUS GatewayDataWrite(CtrlExt* c, PIRP irp, ULONG offset, const UCHAR* data, ULONG length)
{
    if (!FitsMessage(length))
        return IfErrorStatus(E_IF_INVALID_DATA_SIZE);
    return SlotRequest(c, irp, SLOT_WD, SlotWork::DataWrite, nullptr, 0, length, gateway::kWrite,
                       [&](MessageWriter& w, ULONG handle) {
                           return w.AddNumber(handle) && w.AddNumber(offset) && w.AddData(data, length);
                       });
}

NTSTATUS GatewaySetDpsInput(CtrlExt* c, PIRP irp, const UCHAR* data, ULONG length, PUCHAR state)
{
    if (!FitsMessage(length))
        return IfErrorStatus(E_IF_INVALID_DATA_SIZE);
    return SlotRequest(c, irp, SLOT_SI, SlotWork::StateByte, state, 1, 0, gateway::kIoControl,
                       [&](MessageWriter& w, ULONG handle) {
                           return w.AddNumber(gateway::kSetDpsInput) && w.AddNumber(handle) &&
                                  w.AddData(data, length);
                       });
}

NTSTATUS GatewayDpsRead(CtrlExt* c, PIRP irp, bool output, ULONG offset, PUCHAR buffer, ULONG length)
{
    return SlotRequest(c, irp, output ? SLOT_SO : SLOT_SI, SlotWork::Data, buffer, length, 0, gateway::kRead,
                       [&](MessageWriter& w, ULONG handle) {
                           return w.AddNumber(handle) && w.AddNumber(offset) && w.AddNumber(length);
                       });
}

} // namespace tavlon
