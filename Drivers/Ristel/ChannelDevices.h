// What the service, event and data devices of a channel share: the channel
// device table (one entry per board number 0 to 12), the open slots, the
// requests each device keeps queued, the rule that closes the protocol
// channel when its last user goes, the cancel routine, the alive check and
// the notification routine the protocol layer calls.
//
// Locks: the slot lock guards the slots; the service lock the queued write,
// the queued read and the service "seen" flag; the event lock the queued
// event wait and the event "seen" flag. A device lock is always taken before
// the protocol layer's channel lock. Requests are completed with none of
// these locks held.
#pragma once

#include "Drivers/Ristel/Driver.h"
#include "Drivers/Ristel/OpenSlots.h"
#include "Drivers/Ristel/Vesk.h"

namespace ristel {

// The send block handed to the protocol layer: count, offsets, one entry.
inline constexpr ULONG SEND_BLOCK_SIZE = VESK_SEND_BLOCK_ENTRIES + V6_SERVICE_WRITE_MAX;

// The service and event locks: spin locks on shared-memory boards; mutexes
// on USB boards, whose channel lock (taken inside them) is a mutex that may
// only be waited for at passive level.
struct CHANNEL_DEVICE_LOCK {
    BOOLEAN IsMutex;
    KSPIN_LOCK SpinLock;
    KMUTEX Mutex;
};
void channel_lock_init(CHANNEL_DEVICE_LOCK* lock, BOOLEAN mutex);
void channel_lock_acquire(CHANNEL_DEVICE_LOCK* lock, PKIRQL irql);
void channel_lock_release(CHANNEL_DEVICE_LOCK* lock, KIRQL irql);

struct CHANNEL_DEVICE_ENTRY {
    UCHAR SendBlock[SEND_BLOCK_SIZE];  // filled under the service lock while the write is queued
    ULONG DefaultEventMask;
    OPEN_SLOTS Service;
    OPEN_SLOTS Event;
    OPEN_SLOTS Data;
    volatile ULONG Opened;             // the protocol channel is open
    ULONG Channel;                     // the entry's own index
    KSPIN_LOCK SlotLock;
    CHANNEL_DEVICE_LOCK ServiceLock;
    CHANNEL_DEVICE_LOCK EventLock;
    BOOLEAN ServiceSeen;               // a notification came while no read was queued
    BOOLEAN EventSeen;
    CtrlExt* volatile Controller;      // set while the board exists
    // Pending-read settings and the queued requests (one each). They live
    // here, not in the controller, so a cancel routine never reaches a
    // deleted board's memory.
    volatile ULONG ServicePendingRead;
    volatile ULONG EventPendingRead;
    PIRP ServiceWrite;
    PIRP ServiceRead;
    PIRP EventWait;
};

extern CHANNEL_DEVICE_ENTRY channel_device_table[BOARD_TABLE_SIZE];

inline bool IsDeviceChannel(ULONG board) { return board < BOARD_TABLE_SIZE; }
inline ULONG ChannelOf(PDEVICE_EXTENSION e) { return static_cast<ULONG>(static_cast<USHORT>(e->BoardNumber)); }
inline bool IsOpened(ULONG channel) { return ReadULongAcquire(&channel_device_table[channel].Opened) != 0; }

// ---- Opens and closes (ChannelDeviceTable.cpp) ----
// Takes the device's slots for the handle (STATUS_DEVICE_BUSY when a slot
// it needs is taken).
NTSTATUS channel_take_slots(ULONG channel, ULONG deviceType, PIRP irp);
// The board is gone: no notification reaches its devices any more.
void channel_device_detach(USHORT board);
// Releases the closing handle's slots (all of them with no handle: board
// deletion); true when one was released.
bool channel_release_slots(ULONG channel, ULONG deviceType, PFILE_OBJECT file);
// Closes the protocol channel when no slot of the channel is taken.
NTSTATUS channel_close_if_idle(ULONG channel);
// Marks the protocol channel closed, completes what waits on it with
// "channel not in use", and closes it unless the board is gone.
void channel_mark_closed(ULONG channel);

// ---- Queued requests ----
// Queues the request in the slot (marked pending, cancel routine set);
// false when the slot is taken. The caller holds the slot's lock and
// completes a request that was cancelled before it was queued (*cancelled).
bool channel_queue(PIRP* slot, PIRP irp, bool* cancelled);
// Takes the request out of the slot unless its cancel routine already runs
// (that routine completes it then); the caller holds the slot's lock.
PIRP channel_dequeue(PIRP* slot);
// Ends the queued requests of one handle (all with no handle) in the
// service or event device's slots with the given status.
void channel_end_queued(ULONG channel, ULONG deviceType, PFILE_OBJECT file, NTSTATUS status);
void channel_complete(PIRP irp, NTSTATUS status, ULONG_PTR information);
DRIVER_CANCEL channel_cancel_routine;

// ---- Alive check ----
// 0 when the board can be used, else the result: 273 (not ready) or 260 (failed).
ULONG channel_alive_result(ULONG channel);

// ---- Access ----
bool HasWriteAccess(PIRP irp);

// The notification routine the protocol layer calls with the channel lock held.
ULONG service_event_completion_routine(ULONG channel, ULONG bits, PVOID argument);

// The notification bits an event wait takes: every event kind, the station
// list of kind 0x400 included.
inline constexpr ULONG EVENT_WAIT_BITS = VESK_NOTIFY_EVENTS | VESK_NOTIFY_EVENT_KIND_1024;
// Fills an event record of `length` bytes (102, or 118 with the kind-0x400
// list) from the getters of the notification bits found; 0, or the result
// of the event parameter check. Called without the channel lock.
ULONG event_fill_record(ULONG channel, ULONG bits, PUCHAR record, ULONG length);
// The record length a wait's output buffer takes (0: too small).
ULONG event_record_length(ULONG outputLength);

// The work of IOCTL_KOLMA_OPEN_CHANNEL: 0 or 0xE0000000 | result.
NTSTATUS event_open_channel(ULONG channel, const v6_channel_open& open);

// ---- Cleanup of a handle: its queued requests end (Dispatch.cpp) ----
NTSTATUS service_cleanup(PDEVICE_EXTENSION e, PFILE_OBJECT file);
NTSTATUS event_cleanup(PDEVICE_EXTENSION e, PFILE_OBJECT file);

} // namespace ristel
