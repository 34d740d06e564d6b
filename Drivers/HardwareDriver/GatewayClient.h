// The gateway client of one gateway board: its request slots, the send and
// receive threads, the link set-up (configuration fetch, connect, opens of
// the gateway's devices) and the completion of the V5 requests the slots
// carry. Gateway.cpp maps each V5 operation onto a slot request.
#pragma once

#include "Drivers/HardwareDriver/Driver.h"
#include "Drivers/HardwareDriver/GatewayProtocol.h"
#include "Drivers/HardwareDriver/GatewayTransport.h"

namespace tavlon {

enum GatewaySlot : ULONG {
    SLOT_RB,   // board device
    SLOT_RS,   // service device, read side
    SLOT_WS,   // service device, write side
    SLOT_RD,   // data device, read side
    SLOT_WD,   // data device, write side
    SLOT_SI,   // DP-slave input device
    SLOT_SO,   // DP-slave output device
    SLOT_FC,   // the V5 open that waits for the link
    SLOT_XX,   // sends nothing
    SLOT_COUNT,
};

// What a slot's response does with the V5 request it carries.
enum class SlotWork : UCHAR {
    Open,           // the open waiting in "FC"
    Data,           // parameter 2 into the caller's buffer
    ServiceWrite,   // a service block written: DP hooks, the write is free again
    DataWrite,      // process outputs written
    StateByte,      // the first byte of parameter 2
};

inline constexpr ULONG kNoTimeout = 0xFFFFFFFF;

struct GatewayRequestSlot {
    gateway::SlotHandle Handle;
    volatile ULONG DeviceHandle;        // the gateway's handle; kNoDeviceHandle while not open
    volatile LONG Busy;                 // claimed by a V5 request
    PVOID volatile Request;             // the V5 request (PIRP), once set up
    // Moves on with each request parked in the slot (under the client's
    // lock): the tick ends by time-out only the request it looked at.
    volatile LONG Sequence;
    volatile ULONG Remaining;           // ms until it times out; kNoTimeout for none
    SlotWork Work;
    PUCHAR Result;                      // the caller's buffer
    ULONG Room;
    ULONG Sent;                         // bytes a write carried
    // The command of the last request sent in this slot: responses must match
    // it (under the client's lock).
    char Command[16];
    // The answer to a request the send thread waits for.
    volatile LONG Answered;
    USHORT Flag;
    USHORT Code;
    KEVENT Response;
    // A request queued for the send thread (under the client's lock).
    volatile LONG SendPending;
    ULONG MessageLength;
    UCHAR Message[gateway::kMaxSendMessage];
};

// The service read's side: at most one "read" at the gateway, and the
// block it brought until a V5 read takes it. A read the gateway leaves
// unanswered for ResponseTimeout is asked again: a gateway holds one read
// until a block comes and takes a new one in its place, so a read it lost
// does not stall the service path.
enum class ServiceReadState : LONG { Idle, Outstanding, Held };

// Response time-outs in a row, with no answer between them, after which a
// link that is up counts as deaf and is dropped.
inline constexpr LONG kTimeoutsBeforeDrop = 2;

struct GatewayClient {
    CtrlExt* Controller;
    GatewayTransport Transport;
    volatile LONG Ready;                // devices open: requests may go
    volatile LONG Generation;           // moves on at each disconnect
    volatile LONG DeviceConnection;     // the transport's number of the device connection
    volatile LONG CloseRequested;
    volatile LONG LinkWanted;           // the open waiting in "FC" has counted: build the link
    volatile LONG LowerOpenCounter;     // a failed first open left the board: the send thread lowers it
    volatile LONG TimeoutsInARow;       // response time-outs since the last answer
    volatile LONG DropWanted;           // Generation + 1 of a deaf link the send thread drops; 0 none
    ULONG LastStatus;                   // the board Status the client wrote last
    KSPIN_LOCK Lock;                    // slot messages, the service copy, completed requests
    KMUTEX LinkMutex;                   // a link's drop; its set-up waits for a drop under way
    // V5 requests the client finished, completed by a deferred call: the
    // threads never end a caller's request in their own context.
    LIST_ENTRY Completed;
    KDPC CompletionDpc;
    KEVENT SendEvent;
    KEVENT ReceiveEvent;
    KEVENT ConnectEvent;
    KEVENT StopEvent;
    GatewayRequestSlot Slots[SLOT_COUNT];
    ULONG Address;                      // network byte order
    USHORT DevicePort;
    ULONG Mode;                         // from the gateway's firmware text

    // Receiving.
    PUCHAR ReceiveBuffer;               // kMaxReceiveMessage
    volatile LONG ServiceRead;          // ServiceReadState
    volatile ULONG ServiceReadLeft;     // ms the outstanding read may wait for its answer
    PUCHAR ServiceCopy;                 // kMaxReceiveMessage: the block of the last read
    ULONG ServiceCopyLength;

    // The send thread's own buffer for what it sends at once.
    UCHAR Outgoing[gateway::kMaxSendMessage];

    PVOID SendThread;
    PVOID ReceiveThread;

    // Statistics.
    volatile LONG RequestsTimedOut;
    volatile LONG MessagesReceived;
    volatile LONG BytesReceived;
};

inline GatewayClient* ClientOf(CtrlExt* c) { return static_cast<GatewayClient*>(c->GatewayContext); }

// Sets a slot request up: claims the slot, notes the caller's buffer, marks
// the request pending with the client's cancel routine. STATUS_PENDING, or
// STATUS_DEVICE_BUSY when the slot holds a request, or the cancelled status.
NTSTATUS ClaimSlot(GatewayClient* g, GatewaySlot slot, PIRP irp, SlotWork work, PUCHAR result, ULONG room,
                   ULONG sent, ULONG timeout);
// Builds a request in the slot's message and queues it for the send thread;
// false when the parameters do not fit a message. `build` adds them.
template <class Build>
bool QueueRequest(GatewayClient* g, GatewaySlot slot, const char* command, Build build);
// Completes the slot's V5 request (once) with the status and result bytes;
// false when the slot held none (another path completed it first).
bool FinishSlot(GatewayClient* g, GatewaySlot slot, NTSTATUS status, const UCHAR* data, ULONG length,
                bool boardLockHeld);
// The tick's end of a request out of time: completes the slot's V5 request
// with STATUS_IO_TIMEOUT only while the slot still carries `sequence`, the
// number it had when the tick looked (SlotSequence before the look). False
// when an answer took that request meanwhile, also when a new request has
// taken its place since: that one keeps its own time.
bool FinishTimedOutSlot(GatewayClient* g, GatewaySlot slot, LONG sequence);
// Asks the gateway for the next service block, unless a read is out or a
// block waits to be taken.
void RenewServiceRead(GatewayClient* g);
// The 10 ms tick's share of the link: an outstanding service read without
// an answer for ResponseTimeout is asked again.
void ServiceReadTick(GatewayClient* g, ULONG elapsedMs);
// A slot request got no answer in time; after kTimeoutsBeforeDrop in a row
// the link is down at once (requests fail fast, the next open connects
// again) and the send thread disconnects.
void ResponseTimedOut(GatewayClient* g);

NTSTATUS GatewayClientCreate(CtrlExt* c);
void GatewayClientStop(CtrlExt* c);
// The link is up and the gateway's devices are open.
inline bool ClientReady(GatewayClient* g) { return ReadAcquire(&g->Ready) != 0; }
inline ULONG DeviceHandleOf(GatewayClient* g, GatewaySlot slot)
{
    return ReadULongAcquire(&g->Slots[slot].DeviceHandle);
}
// The number of the request parked in the slot last (see FinishTimedOutSlot).
inline LONG SlotSequence(GatewayClient* g, GatewaySlot slot) { return ReadAcquire(&g->Slots[slot].Sequence); }

// Notes the command a response must carry (under the client's lock).
inline void KeepCommand(GatewayRequestSlot& slot, const char* command)
{
    RtlZeroMemory(slot.Command, sizeof slot.Command);
    for (ULONG i = 0; i + 1 < sizeof slot.Command && command[i]; ++i)
        slot.Command[i] = command[i];
}

template <class Build>
bool QueueRequest(GatewayClient* g, GatewaySlot slot, const char* command, Build build)
{
    GatewayRequestSlot& s = g->Slots[slot];
    KIRQL irql;
    KeAcquireSpinLock(&g->Lock, &irql);
    gateway::MessageWriter writer(s.Message, sizeof s.Message);
    writer.Begin(gateway::kServerDevice, s.Handle, gateway::kKindRequest, command);
    const bool built = build(writer);
    if (built) {
        s.MessageLength = writer.Length();
        KeepCommand(s, command);
        InterlockedExchange(&s.SendPending, 1);
    }
    KeReleaseSpinLock(&g->Lock, irql);
    if (built)
        KeSetEvent(&g->SendEvent, IO_NO_INCREMENT, FALSE);
    return built;
}

} // namespace tavlon
