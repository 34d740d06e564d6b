// The service exchange: the service request module (21) hands requests and
// responses to the firmware and evaluates its per-service results, building
// a negative confirmation for each refused service; the confirmation and
// indication module (22) takes the firmware's confirmations and indications
// into the caller's read block.
//
// Everything the firmware writes is checked before it is copied: counts,
// offsets, entries that end past their area (confirmations stop before the
// host's compatibility byte, indications before the event request register),
// entries that overlap, and the room left in the read block. Any of these is
// the firmware's fault and records the driver's fatal error.
#include "Drivers/Ristel/Hardware.h"
#include "Drivers/Ristel/ProtocolLayout.h"
#include "Drivers/Ristel/Vesk.h"

namespace ristel {
namespace {

using namespace protocolmem;

// ---- State ----
enum Busy : LONG { kFree = 0, kWritten = 1, kAcknowledged = 2 };
// Bit flags for Confirmations: kFirmware when the firmware's confirmations wait in its area,
// kNegatives when driver-built ones wait in Negatives, and kBoth when both do. Each flag is set
// and cleared with interlocked operations, so changing one keeps the other.
enum ConState : LONG { kNone = 0, kFirmware = 1, kNegatives = 2, kBoth = 3 };

// Busy goes from kFree to kWritten when a send claims the interface, and to kAcknowledged when the
// firmware takes the request signal. It returns to kFree in RequestProcess when nothing was
// refused, else in DeliverNegatives. Sent and Headers remember the services of the last send so
// that their results can be matched to them.
struct RequestState {
    PUCHAR volatile Base;
    volatile LONG Busy;
    ULONG Sent;
    v6_service_descr Headers[REQUEST_MAX_SERVICES];
};

// A negative confirmation built by the driver: the refused service's header
// and four data bytes.
inline constexpr ULONG kNegativeDataLength = 4;
// One negative holds the header, then the 16-bit kNegativeCode, the result byte and a zero byte,
// four data bytes in all.
inline constexpr ULONG kNegativeSize = V6_SERVICE_DESCR_SIZE + kNegativeDataLength;
inline constexpr USHORT kNegativeCode = 0x0400;
inline constexpr UCHAR kWholeBlockRefused = 0xFF;

// Once registration has reset them, Negatives and NegativeCount are changed only with the channel
// lock held; Confirmations and Indications are flags that the interrupt path and the readers
// change without it.
struct ConIndState {
    PUCHAR volatile Base;
    volatile LONG Confirmations;     // ConState
    volatile LONG Indications;       // 0 none, 1 waiting
    ULONG NegativeCount;             // channel lock
    UCHAR Negatives[REQUEST_MAX_SERVICES][kNegativeSize];
};

RequestState Requests[V6_MAX_CHANNELS];
ConIndState ConInd[V6_MAX_CHANNELS];

// Each open resets its module's state before Store publishes the base with release order, so a
// caller that sees a non-null base through Load also sees that reset.
PUCHAR Load(PUCHAR volatile* base) { return static_cast<PUCHAR>(ReadPointerAcquire(reinterpret_cast<PVOID volatile*>(base))); }
void Store(PUCHAR volatile* base, PUCHAR value) { WritePointerRelease(reinterpret_cast<PVOID volatile*>(base), value); }

PUCHAR RequestBase(ULONG channel) { return Load(&Requests[channel].Base); }
PUCHAR ConIndBase(ULONG channel) { return Load(&ConInd[channel].Base); }

// The checks every interface makes; 0 when the call may go on.
ULONG Check(ULONG channel, PUCHAR (*baseOf)(ULONG), const void* pointer, bool needsPointer)
{
    // Tests run in this order and the first failure is returned: the channel number is checked
    // before baseOf indexes the arrays with it, and a raised exception is reported before the
    // pointer is looked at.
    if (!IsChannel(channel)) {
        DbgPrint("\nchannel %d: not valid", channel);
        return VESK_ERR_INVALID_CHANNEL;
    }
    if (!baseOf(channel)) {
        DbgPrint("\nchannel %d: not in use", channel);
        return VESK_ERR_CHANNEL_NOT_IN_USE;
    }
    if (vesk_exception_check(channel)) {
        DbgPrint("\nchannel %d: exception thrown", channel);
        return VESK_ERR_FATAL_ERROR;
    }
    if (needsPointer && !pointer) {
        DbgPrint("\nchannel %d: invalid pointer value", channel);
        return VESK_ERR_INVALID_POINTER;
    }
    return VESK_OK;
}

// Takes the channel lock itself because the copy and interrupt paths that call it run without that
// lock.
void Fatal(ULONG channel, ULONG errorId, ULONG userValue)
{
    vesk_lock(channel);
    vesk_fatal_error(channel, VESK_FATAL_MODULE_DRIVER, VESK_FATAL_FILE_SERVICE, errorId, userValue, "");
    vesk_unlock(channel);
}

void Notify(ULONG channel, ULONG bits)
{
    vesk_lock(channel);
    vesk_notify(channel, bits, nullptr);
    vesk_unlock(channel);
}

// ---- Requests ----

ULONG Refuse(RequestState& r, ULONG result)
{
    // Releases the interface claimed at the start of a send so the next send can claim it; the
    // result passes through unchanged.
    InterlockedExchange(&r.Busy, kFree);
    return result;
}

// Writes service i of the block into the request area at *offset.
ULONG WriteService(ULONG channel, RequestState& r, const UCHAR* block, ULONG blockLength, ULONG i, ULONG* offset)
{
    PUCHAR base = RequestBase(channel);
    if (!base)
        return VESK_ERR_CHANNEL_NOT_IN_USE;
    if (*offset > REQUEST_OFFSET_MAX) {
        DbgPrint("\nchannel %d: vesk_send_service_req_res invalid offset %d services-number %d", channel, *offset, i);
        return VESK_ERR_INVALID_OFFSET;
    }
    // The caller's block starts with the service count, then one ULONG per service giving its
    // header's place counted from VESK_SEND_BLOCK_ENTRIES; each service's data follows its header.
    const ULONG at = VESK_SEND_BLOCK_ENTRIES + reinterpret_cast<const ULONG*>(block)[1 + i];
    v6_service_descr d{};
    // The first test catches a per-service offset so large that adding VESK_SEND_BLOCK_ENTRIES
    // wrapped past zero; the last test is reached only with at not above blockLength, so its
    // subtraction cannot wrap.
    if (at < VESK_SEND_BLOCK_ENTRIES || at > blockLength || blockLength - at < V6_SERVICE_DESCR_SIZE) {
        DbgPrint("\nchannel %d: vesk_send_service_req_res invalid lenght %d services-number %d", channel, 0, i);
        return VESK_ERR_INVALID_LENGTH;
    }
    RtlCopyMemory(&d, block + at, sizeof d);
    // Each service has a 4-byte slot in the firmware's offset table, which gets the entry's 16-bit
    // offset from REQUEST_ENTRIES.
    vesk_write16(channel, base, REQUEST_OFFSETS + 4 * i, static_cast<USHORT>(*offset));
    ENTRY_HEADER h{};
    // 16-bit fields pass through vesk_swap16 into the firmware's byte order; the one-byte fields
    // need no swap and are truncated to UCHAR.
    h.CommReference = vesk_swap16(channel, static_cast<USHORT>(d.CommReference));
    h.Instance = static_cast<UCHAR>(d.Instance);
    h.Service = static_cast<UCHAR>(d.Service);
    h.Primitive = static_cast<UCHAR>(d.Primitive);
    h.ClientId = vesk_swap16(channel, d.ClientId);
    h.UserTag = vesk_swap16(channel, d.UserTag);
    h.DataLength = vesk_swap16(channel, static_cast<USHORT>(d.DataLength));
    vesk_write_bytes(base, REQUEST_ENTRIES + *offset, &h, sizeof h);
    // Kept in host form so that a refusal can later be confirmed with the service's own header.
    r.Headers[i] = d;
    const ULONG data = at + V6_SERVICE_DESCR_SIZE;
    // Both terms are bounded before the sum is formed, the offset by REQUEST_OFFSET_MAX and the
    // length by REQUEST_AREA_END, so the sum cannot wrap; the last test keeps the copy inside the
    // caller's block.
    if (d.DataLength > REQUEST_AREA_END || *offset + ENTRY_HEADER_SIZE + d.DataLength > REQUEST_AREA_END ||
        d.DataLength > blockLength - data) {
        DbgPrint("\nchannel %d: vesk_send_service_req_res invalid lenght %d services-number %d", channel,
                 d.DataLength, i);
        return VESK_ERR_INVALID_LENGTH;
    }
    // After the data, the next entry's offset is rounded up to even: an entry ending at 13 puts
    // the next one at 14, and one ending at 14 leaves it at 14.
    vesk_write_bytes(base, REQUEST_ENTRIES + *offset + ENTRY_HEADER_SIZE, block + data, d.DataLength);
    *offset = (*offset + ENTRY_HEADER_SIZE + d.DataLength + 1) & ~1u;
    return VESK_OK;
}

// Builds the negative confirmation of service i with the result byte.
void AddNegative(ConIndState& c, const v6_service_descr& request, UCHAR resultByte)
{
    // At most REQUEST_MAX_SERVICES negatives are held until a reader takes them; one more is not
    // stored.
    if (c.NegativeCount >= REQUEST_MAX_SERVICES)
        return;
    v6_service_descr h = request;
    // Same header as the request, except that it becomes a confirmation with Result 1 and four
    // data bytes.
    h.Primitive = VESK_PRIMITIVE_CON;
    h.Result = 1;
    h.DataLength = kNegativeDataLength;
    PUCHAR entry = c.Negatives[c.NegativeCount++];
    RtlCopyMemory(entry, &h, sizeof h);
    const USHORT code = kNegativeCode;
    // The code is copied in host byte order, then followed by the result byte and a zero byte.
    RtlCopyMemory(entry + V6_SERVICE_DESCR_SIZE, &code, sizeof code);
    entry[V6_SERVICE_DESCR_SIZE + 2] = resultByte;
    entry[V6_SERVICE_DESCR_SIZE + 3] = 0;
}

// Succeeds only once per send: the compare-exchange moves Busy from kWritten to kAcknowledged, so
// a request signal with no send outstanding, or a repeated one, is refused and the handshake
// module treats that as an error.
BOOLEAN RequestAccept(ULONG channel, USHORT bit)
{
    if (InterlockedCompareExchange(&Requests[channel].Busy, kAcknowledged, kWritten) == kWritten)
        return TRUE;
    DbgPrint("\nchannel %d: service_req_res_accept no outstanding service request", channel);
    return FALSE;
}

// Example: with Sent at 3 and per-service words 0, 5, 0, one negative with result byte 5 is built
// for service 1, kNegatives is set, and Busy stays kAcknowledged until a reader collects it. Had
// all three read 0, Busy would return to kFree at once.
BOOLEAN RequestProcess(ULONG channel, USHORT bit)
{
    RequestState& r = Requests[channel];
    ConIndState& c = ConInd[channel];
    PUCHAR base = RequestBase(channel);
    if (!base)
        return FALSE;
    vesk_lock(channel);
    const ULONG before = c.NegativeCount;
    // A nonzero whole-block result refuses every sent service with kWholeBlockRefused, and the
    // per-service words are not read.
    const bool wholeBlock = vesk_read16(channel, base, REQUEST_RESULT) != 0;
    for (ULONG i = 0; i < r.Sent; ++i) {
        const USHORT result = wholeBlock ? 0 : vesk_read16(channel, base, REQUEST_RESULTS + 4 * i);
        if (wholeBlock || result != 0)
            AddNegative(c, r.Headers[i], wholeBlock ? kWholeBlockRefused : static_cast<UCHAR>(result));
    }
    r.Sent = 0;
    const bool negatives = c.NegativeCount > before;
    if (negatives)
        InterlockedOr(&c.Confirmations, kNegatives);
    else
        InterlockedExchange(&r.Busy, kFree);
    vesk_notify(channel, negatives ? VESK_NOTIFY_REQUEST_DONE | VESK_NOTIFY_CONFIRMATION : VESK_NOTIFY_REQUEST_DONE,
                nullptr);
    vesk_unlock(channel);
    return TRUE;
}

// ---- Confirmations and indications ----

BOOLEAN ConIndAccept(ULONG channel, USHORT bit)
{
    ConIndState& c = ConInd[channel];
    // A confirmation is refused while an earlier firmware confirmation is unread; kNegatives alone
    // does not block it. The loop retries when RequestProcess changed the flags in between, so
    // kNegatives is kept.
    if (bit == SIGNAL_SERVICE_CON) {
        LONG state = ReadAcquire(&c.Confirmations);
        for (;;) {
            if (state == kFirmware || state == kBoth) {
                DbgPrint("\nchannel %d: service_con_ind_accept pending service confirmation overwritten", channel);
                return FALSE;
            }
            const LONG seen = InterlockedCompareExchange(&c.Confirmations, state | kFirmware, state);
            if (seen == state)
                return TRUE;
            state = seen;
        }
    }
    // Indications use a plain 0-to-1 claim: a second one before the reader has taken the first is
    // refused.
    if (InterlockedCompareExchange(&c.Indications, 1, 0) == 0)
        return TRUE;
    DbgPrint("\nchannel %d: service_con_ind_accept pending service indication overwritten", channel);
    return FALSE;
}

// Only raises the notification; the entries stay in the firmware's area until a get call copies
// them.
BOOLEAN ConIndProcess(ULONG channel, USHORT bit)
{
    Notify(channel, bit == SIGNAL_SERVICE_CON ? VESK_NOTIFY_CONFIRMATION : VESK_NOTIFY_INDICATION);
    return TRUE;
}

// Where the firmware's entries of one kind are and how far they may reach.
struct Area {
    // count, offsets and entries locate the firmware's count register, its table of 2-byte
    // offsets, and the entries those offsets count from; maxCount, maxOffset and end bound what
    // the firmware may write.
    ULONG count;
    ULONG offsets;
    ULONG entries;
    ULONG maxCount;
    ULONG maxOffset;
    ULONG end;
    const char* name;   // names the routine in the log
};
constexpr Area kConfirmations{CONFIRMATION_COUNT,        CONFIRMATION_OFFSETS,    CONFIRMATION_ENTRIES,
                              MAX_CONFIRMATIONS_PER_BLOCK, CONFIRMATION_OFFSET_MAX, CONFIRMATION_AREA_END,
                              "service_con_update_user_buffer"};
constexpr Area kIndications{INDICATION_COUNT,        INDICATION_OFFSETS,    INDICATION_ENTRIES,
                            MAX_INDICATIONS_PER_BLOCK, INDICATION_OFFSET_MAX, INDICATION_AREA_END,
                            "service_ind_update_user_buffer"};

struct Span {
    ULONG begin;
    ULONG end;
};

// Copies the firmware's entries into the block after the entries already
// there; false (fatal error recorded) when the firmware wrote them wrong.
bool CopyEntries(ULONG channel, PUCHAR base, const Area& area, v6_service_read_block* block)
{
    // Each entry is checked before any of it is copied. The first bad count, offset or length
    // stops the copy with its own error id: 1, 2 or 3.
    const ULONG count = vesk_read16(channel, base, area.count);
    if (count > area.maxCount) {
        DbgPrint("\nchannel %d: %s invalid number of services %d", channel, area.name, count);
        Fatal(channel, 1, count);
        return false;
    }
    Span taken[MAX_CONFIRMATIONS_PER_BLOCK];
    ULONG next = 0;
    for (ULONG i = 0; i < count; ++i) {
        const ULONG offset = vesk_read16(channel, base, area.offsets + 2 * i);
        if (offset > area.maxOffset) {
            DbgPrint("\nchannel %d: %s invalid service offset %d", channel, area.name, offset);
            Fatal(channel, 2, offset);
            return false;
        }
        ENTRY_HEADER h{};
        vesk_read_bytes(base, area.entries + offset, &h, sizeof h);
        const ULONG length = vesk_swap16(channel, h.DataLength);
        const ULONG end = offset + ENTRY_HEADER_SIZE + length;
        bool overlaps = false;
        // Half-open spans overlap when each starts before the other ends: [10,30) and [28,40)
        // overlap, while [10,30) and [30,40) do not.
        for (ULONG k = 0; k < i; ++k)
            overlaps = overlaps || (offset < taken[k].end && taken[k].begin < end);
        // An entry that ends past the area, overlaps an earlier entry, or would not fit in
        // block->Entries records the fatal error, with end as the user value.
        if (end > area.end || overlaps || next + V6_SERVICE_DESCR_SIZE + length > sizeof(block->Entries)) {
            DbgPrint("\nchannel %d: %s invalid service length %d", channel, area.name, length);
            Fatal(channel, 3, end);
            return false;
        }
        taken[i] = Span{offset, end};
        v6_service_descr d{};
        d.CommReference = vesk_swap16(channel, h.CommReference);
        d.Instance = h.Instance;
        d.Service = h.Service;
        d.Primitive = h.Primitive;
        d.Result = h.Result;
        d.ClientId = vesk_swap16(channel, h.ClientId);
        d.UserTag = vesk_swap16(channel, h.UserTag);
        d.DataLength = length;
        block->Offset[block->Count + i] = next;
        RtlCopyMemory(block->Entries + next, &d, sizeof d);
        vesk_read_bytes(base, area.entries + offset + ENTRY_HEADER_SIZE, block->Entries + next + sizeof d, length);
        next += V6_SERVICE_DESCR_SIZE + length;
    }
    block->Count += count;
    // After the last entry, the next slot holds the end, so entry j's size is Offset[j+1] minus
    // Offset[j]; that slot is written only while the offset table has room.
    if (block->Count < V6_READ_BLOCK_OFFSETS)
        block->Offset[block->Count] = next;
    return true;
}

// The stored negatives into the block; with the channel lock held.
void CopyNegatives(ConIndState& c, v6_service_read_block* block)
{
    ULONG next = 0;
    for (ULONG i = 0; i < c.NegativeCount; ++i) {
        block->Offset[i] = next;
        vesk_copy16(block->Entries + next, c.Negatives[i], kNegativeSize / sizeof(USHORT));
        next += kNegativeSize;
    }
    block->Count = c.NegativeCount;
    if (block->Count < V6_READ_BLOCK_OFFSETS)
        block->Offset[block->Count] = next;
    c.NegativeCount = 0;
}

// Frees the request interface only after the refusals are in the caller's block, so a new send
// cannot start while refusals wait.
ULONG DeliverNegatives(ULONG channel, v6_service_read_block* block)
{
    ConIndState& c = ConInd[channel];
    vesk_lock(channel);
    CopyNegatives(c, block);
    InterlockedExchange(&Requests[channel].Busy, kFree);
    const LONG state = InterlockedAnd(&c.Confirmations, ~kNegatives);
    // The firmware's confirmations still wait: the notification stays raised,
    // so a reader that pends for the next one is told at once.
    if (state & kFirmware)
        vesk_notify(channel, VESK_NOTIFY_CONFIRMATION, nullptr);
    vesk_unlock(channel);
    return vesk_service_con_received;
}

// The firmware's entries of one kind, then the area given back to it.
ULONG DeliverFirmwareEntries(ULONG channel, const Area& area, volatile LONG* state, LONG waiting, USHORT taken,
                             const char* signalFailed, ULONG delivered, v6_service_read_block* block)
{
    // The waiting flag is cleared whether or not the copy succeeded; the bit that handed the
    // entries over is sent back to the firmware only after a good copy.
    PUCHAR base = ConIndBase(channel);
    const bool copied = base && CopyEntries(channel, base, area, block);
    InterlockedAnd(state, ~waiting);
    if (!copied) {
        DbgPrint("\nchannel %d: fatal error", channel);
        return VESK_ERR_FATAL_ERROR;
    }
    if (vesk_send_signal(channel, taken) != VESK_OK) {
        DbgPrint(signalFailed, channel);
        return VESK_ERR_FATAL_ERROR;
    }
    return delivered;
}

// ---- Module tables ----

void RequestOpen(ULONG channel, ULONG mode, PUCHAR base)
{
    RequestState& r = Requests[channel];
    r.Sent = 0;
    InterlockedExchange(&r.Busy, kFree);
    Store(&r.Base, base);
}
void RequestClose(ULONG channel) { Store(&Requests[channel].Base, nullptr); }

void ConIndOpen(ULONG channel, ULONG mode, PUCHAR base)
{
    ConIndState& c = ConInd[channel];
    // NegativeCount is reset under the lock because RequestProcess and DeliverNegatives change it
    // under that lock.
    vesk_lock(channel);
    c.NegativeCount = 0;
    vesk_unlock(channel);
    InterlockedExchange(&c.Confirmations, kNone);
    InterlockedExchange(&c.Indications, 0);
    Store(&c.Base, base);
}
void ConIndClose(ULONG channel) { Store(&ConInd[channel].Base, nullptr); }

void ServiceInit() {}

struct ServiceModule {
    VESK_MODULE_TABLE Table;
    VESK_CHANNEL_OPS Channel;
    VESK_HANDSHAKE_OPS Handshake;
};
PVOID RequestQuery(ULONG interfaceNumber);
PVOID ConIndQuery(ULONG interfaceNumber);
const ServiceModule RequestModule{{RequestQuery, ServiceInit}, {RequestOpen, RequestClose}, {RequestAccept, RequestProcess}};
const ServiceModule ConIndModule{{ConIndQuery, ServiceInit}, {ConIndOpen, ConIndClose}, {ConIndAccept, ConIndProcess}};

PVOID Query(const ServiceModule& m, ULONG interfaceNumber)
{
    switch (interfaceNumber) {
    case VESK_IF_TABLE: return const_cast<ServiceModule*>(&m);
    case VESK_IF_CHANNEL: return const_cast<VESK_CHANNEL_OPS*>(&m.Channel);
    case VESK_IF_HANDSHAKE: return const_cast<VESK_HANDSHAKE_OPS*>(&m.Handshake);
    default: return nullptr;
    }
}
PVOID RequestQuery(ULONG interfaceNumber) { return Query(RequestModule, interfaceNumber); }
PVOID ConIndQuery(ULONG interfaceNumber) { return Query(ConIndModule, interfaceNumber); }

ULONG WriteByte(ULONG channel, ULONG offset, UCHAR value)
{
    if (ULONG result = Check(channel, ConIndBase, nullptr, false))
        return result;
    if (PUCHAR base = ConIndBase(channel))
        vesk_write8(base, offset, value);
    return VESK_OK;
}

} // namespace

void vesk_service_register()
{
    for (RequestState& r : Requests)
        r = RequestState{};
    for (ConIndState& c : ConInd)
        c = ConIndState{};
    vesk_register_module(&RequestModule.Table, VESK_MODULE_SERVICE_REQUEST);
    vesk_register_module(&ConIndModule.Table, VESK_MODULE_SERVICE_CON_IND);
}

ULONG vesk_send_service_req_res(ULONG channel, const UCHAR* block, ULONG blockLength)
{
    if (ULONG result = Check(channel, RequestBase, block, true))
        return result;
    RequestState& r = Requests[channel];
    // The interface is claimed before the block is checked, and each check failure below goes
    // through Refuse to release it.
    if (InterlockedCompareExchange(&r.Busy, kWritten, kFree) != kFree) {
        DbgPrint("\nchannel %d: service-interface is already busy", channel);
        return VESK_ERR_SERVICE_INTERFACE_BUSY;
    }
    // A block shorter than the count field gives a count of 0 and is refused like an empty one.
    const ULONG count = blockLength >= VESK_SEND_BLOCK_ENTRIES ? reinterpret_cast<const ULONG*>(block)[0] : 0;
    if (count == 0 || count > REQUEST_MAX_SERVICES) {
        DbgPrint("\nchannel %d: vesk_send_service_req_res invalid number of services %d", channel, count);
        return Refuse(r, VESK_ERR_INVALID_NUMBER_OF_SERVICES);
    }
    ULONG offset = 0;
    for (ULONG i = 0; i < count; ++i)
        if (ULONG result = WriteService(channel, r, block, blockLength, i, &offset))
            return Refuse(r, result);
    // Sent is set before the request signal so that RequestProcess knows how many results to read.
    r.Sent = count;
    PUCHAR base = RequestBase(channel);
    if (!base)
        return Refuse(r, VESK_ERR_CHANNEL_NOT_IN_USE);
    vesk_write16(channel, base, REQUEST_COUNT, static_cast<USHORT>(count));
    if (vesk_send_signal(channel, SIGNAL_SERVICE_REQ_RES) != VESK_OK) {
        DbgPrint("\nchannel %d: vesk_send_service_req_res send signal failed", channel);
        return VESK_ERR_FATAL_ERROR;
    }
    return VESK_OK;
}

ULONG vesk_get_service_con_ind(ULONG channel, v6_service_read_block* block)
{
    if (ULONG result = Check(channel, ConIndBase, block, true))
        return result;
    ConIndState& c = ConInd[channel];
    // Count is zeroed first, so a call that finds nothing waiting leaves an empty block.
    block->Count = 0;
    const LONG state = ReadAcquire(&c.Confirmations);
    if (state == kNone)
        return vesk_no_service_con_received;
    // Driver-built negatives are delivered first; with kBoth, the firmware's confirmations follow
    // on the next call.
    if (state & kNegatives)
        return DeliverNegatives(channel, block);
    return DeliverFirmwareEntries(channel, kConfirmations, &c.Confirmations, kFirmware, SIGNAL_SERVICE_CON,
                                  "\nchannel %d: vesk_get_service_con_ind send signal failed",
                                  vesk_service_con_received, block);
}

ULONG vesk_get_service_ind(ULONG channel, v6_service_read_block* block)
{
    if (ULONG result = Check(channel, ConIndBase, block, true))
        return result;
    ConIndState& c = ConInd[channel];
    block->Count = 0;
    if (ReadAcquire(&c.Indications) == 0)
        return vesk_no_service_ind_received;
    return DeliverFirmwareEntries(channel, kIndications, &c.Indications, 1, SIGNAL_SERVICE_IND,
                                  "\nchannel %d: vesk_get_service_ind send signal failed", vesk_service_ind_received,
                                  block);
}

ULONG vesk_set_max_confirmations(ULONG channel, ULONG count)
{
    // Values above the per-block maximum are clamped to it before the truncation to one byte.
    return WriteByte(channel, MAX_CONFIRMATIONS,
                     static_cast<UCHAR>(count > MAX_CONFIRMATIONS_PER_BLOCK ? MAX_CONFIRMATIONS_PER_BLOCK : count));
}

ULONG vesk_set_max_indications(ULONG channel, ULONG count)
{
    return WriteByte(channel, MAX_INDICATIONS,
                     static_cast<UCHAR>(count > MAX_INDICATIONS_PER_BLOCK ? MAX_INDICATIONS_PER_BLOCK : count));
}

ULONG vesk_set_compatibility(ULONG channel, UCHAR value) { return WriteByte(channel, COMPATIBILITY, value); }

} // namespace ristel
