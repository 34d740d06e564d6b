// The event exchange: the event request module (23) passes the host's
// settings to the firmware one request at a time (operation mode, slave
// state, global control, time, dynamic bus parameters, flush of the slave
// diagnosis history) and the event mask beside them, queueing what comes
// while one is outstanding; the event indication module (24) keeps the
// firmware's event indications for the getters that fill the event record.
// Kinds whose mask bit is set raise no notification: their getters read the
// firmware's register and areas directly.
#include "Drivers/Ristel/Hardware.h"
#include "Drivers/Ristel/ProtocolLayout.h"
#include "Drivers/Ristel/Vesk.h"

namespace ristel {
namespace {

using namespace protocolmem;

// Request and mask states: 0 idle, 2 outstanding, 1 outstanding with more queued.
enum RequestStateValue : LONG { kIdle = 0, kQueued = 1, kOutstanding = 2 };

// vesk_set_operation_mode refuses exactly this value with VESK_ERR_INVALID_MODE. Any other value
// goes on to the firmware.
constexpr ULONG kInvalidOperationMode = 7;
// CheckMode lets only modes below this count pass, so only 0 and 1 pass.
constexpr ULONG kModes = 2;

// The data of every setting, as written to the firmware or kept queued.
struct SettingData {
    USHORT OperationMode;
    UCHAR List1[STATION_LIST_SIZE];
    UCHAR List2[STATION_LIST_SIZE];
    UCHAR GlobalControl[EVENT_GLOBAL_CONTROLS * 2];
    UCHAR Time[10];                                    // big-endian
    UCHAR DynamicBus[EVENT_DYNAMIC_BUS_SIZE];          // in the channel's byte order
};

// Request-side state of one channel. Base is null while the channel is closed. Request and Mask
// hold RequestStateValue values. The queued fields are read and written only under the channel
// lock.
struct RequestModuleState {
    PUCHAR volatile Base;
    ULONG Mode;
    volatile LONG Request;           // RequestStateValue
    volatile LONG Mask;
    ULONG QueuedBits;                // channel lock
    // Holds the merged data of every setting that arrived while a request was outstanding.
    // RequestTaken copies it out and resets it to zeros.
    SettingData Queued;
    // Holds only the last mask set while one was outstanding. Masks replace each other rather than
    // merge.
    ULONG QueuedMask;
};

// The station-list kinds and where the firmware keeps their lists.
struct ListKind {
    ULONG kind;
    ULONG area;
    ULONG notify;
};
// Row i of this table and row i of IndicationModuleState::Lists describe the same kind. KeepKinds
// and vesk_get_event_stations rely on that shared index.
constexpr ListKind kListKinds[] = {
    {0x4, EVENT_IND_LISTS + 0 * STATION_LIST_SIZE, 0x10},  {0x8, EVENT_IND_LISTS + 1 * STATION_LIST_SIZE, 0x20},
    {0x10, EVENT_IND_LISTS + 2 * STATION_LIST_SIZE, 0x40}, {0x20, EVENT_IND_LISTS + 3 * STATION_LIST_SIZE, 0x80},
    {0x40, EVENT_IND_LISTS + 4 * STATION_LIST_SIZE, 0x100}, {EVENT_KIND_1024, EVENT_IND_LIST_1024, VESK_NOTIFY_EVENT_KIND_1024},
};
constexpr ULONG kListKindCount = sizeof(kListKinds) / sizeof(kListKinds[0]);

// Every kind with the notification it raises while its mask bit is clear.
struct KindNotification {
    ULONG kind;
    ULONG notify;
};
// KeepKinds walks every entry, so any kind present in the register and clear in the host mask adds
// its notification bit. The two operation-mode kinds raise different bits even though both refresh
// the same stored values.
constexpr KindNotification kKindNotifications[] = {
    {EVENT_KIND_OPERATION_MODE, 0x4}, {EVENT_KIND_2, 0x8},      {0x4, 0x10},  {0x8, 0x20},
    {0x10, 0x40},                     {0x20, 0x80},             {0x40, 0x100}, {EVENT_KIND_DIAG_HISTORY_FULL, 0x200},
    {EVENT_KIND_OPERATION_MODE_2, 0x40000}, {EVENT_KIND_1024, VESK_NOTIFY_EVENT_KIND_1024},
    {EVENT_KIND_2048, 0x200000},
};

// Indication-side state of one channel. It is filled by IndicationProcess and emptied by the
// getters, always under the channel lock.
struct IndicationModuleState {
    PUCHAR volatile Base;
    ULONG Mode;
    ULONG Received;                  // channel lock
    ULONG OperationMode;
    ULONG StateCode;
    // Set when mode values arrive and cleared only by IndicationOpen. This lets the getter hand
    // out the last values again.
    BOOLEAN OperationModeArrived;
    UCHAR Kind2[10];                 // as the firmware wrote it (big-endian)
    BOOLEAN Kind2Arrived;
    // Accumulated by OR across indications until vesk_get_event_stations hands a row over and
    // zeros it.
    UCHAR Lists[kListKindCount][STATION_LIST_SIZE];
    volatile ULONG Mask;             // the host's copy of the event mask
};

// One slot per channel, indexed directly by channel number. The public entry points check the
// channel before indexing.
RequestModuleState Requests[V6_MAX_CHANNELS];
IndicationModuleState Indications[V6_MAX_CHANNELS];

// Base is read with acquire and written with release. A reader that sees a non-null base therefore
// also sees the fields the open routine set before publishing it.
PUCHAR Load(PUCHAR volatile* base) { return static_cast<PUCHAR>(ReadPointerAcquire(reinterpret_cast<PVOID volatile*>(base))); }
void Store(PUCHAR volatile* base, PUCHAR value) { WritePointerRelease(reinterpret_cast<PVOID volatile*>(base), value); }

// Returns null when no data module is registered, and every caller checks for that.
VESK_DATA_OPS* DataOps() { return static_cast<VESK_DATA_OPS*>(vesk_get_interface(VESK_MODULE_DATA, VESK_IF_DATA)); }

// The state code of the firmware's one-bit state (1, 2, 4, 8, 16, 32 are
// codes 1 to 6; 128, 256, 512 codes 8 to 10); anything else is 0.
ULONG StateCode(USHORT bit)
{
    // The zero at position 7 leaves code 7 unreachable. The != 0 test keeps a zero bit from
    // matching it, so StateCode(0) is 0. A value with two bits set, such as 0x3, matches nothing
    // and also gives 0.
    constexpr USHORT kBits[] = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20, 0, 0x80, 0x100, 0x200};
    for (ULONG code = 1; code <= 10; ++code)
        if (kBits[code - 1] != 0 && kBits[code - 1] == bit)
            return code;
    return 0;
}

// Writes the most significant byte first: 0x11223344 becomes 11 22 33 44. GetBigEndian32 reverses
// this.
void PutBigEndian32(PUCHAR to, ULONG value)
{
    to[0] = static_cast<UCHAR>(value >> 24);
    to[1] = static_cast<UCHAR>(value >> 16);
    to[2] = static_cast<UCHAR>(value >> 8);
    to[3] = static_cast<UCHAR>(value);
}
ULONG GetBigEndian32(const UCHAR* from)
{
    return (ULONG(from[0]) << 24) | (ULONG(from[1]) << 16) | (ULONG(from[2]) << 8) | ULONG(from[3]);
}

// ---- Checks ----

ULONG CheckChannel(ULONG channel)
{
    if (!IsChannel(channel)) {
        DbgPrint("\nchannel %d: not valid", channel);
        return VESK_ERR_INVALID_CHANNEL;
    }
    return VESK_OK;
}
ULONG CheckOpen(ULONG channel)
{
    if (!Load(&Requests[channel].Base)) {
        DbgPrint("\nchannel %d: not in use", channel);
        return VESK_ERR_CHANNEL_NOT_IN_USE;
    }
    return VESK_OK;
}
ULONG CheckMode(ULONG mode, ULONG channel)
{
    if (mode >= kModes) {
        DbgPrint("\nchannel %d: mode does not support function", channel);
        return VESK_ERR_MODE_NOT_SUPPORTED;
    }
    return VESK_OK;
}
ULONG CheckException(ULONG channel)
{
    if (vesk_exception_check(channel)) {
        DbgPrint("\nchannel %d: exception thrown", channel);
        return VESK_ERR_FATAL_ERROR;
    }
    return VESK_OK;
}
ULONG CheckPointer(ULONG channel, const void* pointer)
{
    if (!pointer) {
        DbgPrint("\nchannel %d: invalid pointer value", channel);
        return VESK_ERR_INVALID_POINTER;
    }
    return VESK_OK;
}

// The settings' checks: channel, open, mode, exception, pointer.
ULONG CheckSetting(ULONG channel, const void* pointer)
{
    // Stops at the first failure, so the earliest failing check decides the error. CheckOpen and
    // CheckMode index Requests by channel, so they need CheckChannel to have passed first.
    ULONG result = CheckChannel(channel);
    if (!result)
        result = CheckOpen(channel);
    if (!result)
        result = CheckMode(Requests[channel].Mode, channel);
    if (!result)
        result = CheckException(channel);
    if (!result)
        result = CheckPointer(channel, pointer);
    return result;
}

// ---- Requests ----

void OperationModeEffect(ULONG channel, USHORT mode)
{
    // The data module reacts to a new mode at once. Modes 0 and 1 reset its data state, 4 and 5
    // write its waiting outputs, and other values do nothing here.
    VESK_DATA_OPS* data = DataOps();
    if (!data)
        return;
    if (mode == 0 || mode == 1)
        data->ResetDataState(channel);
    else if (mode == 4 || mode == 5)
        data->WriteWaitingOutputs(channel);
}

// Writes the data of the request bits to the firmware's areas.
void WriteAreas(ULONG channel, PUCHAR base, ULONG bits, const SettingData& d)
{
    // Several bits may be set together when RequestTaken sends a queued batch. Bits without data,
    // such as the flush, write nothing.
    if (bits & EVENT_REQ_OPERATION_MODE) {
        vesk_write16(channel, base, EVENT_OPERATION_MODE, d.OperationMode);
        // The data module is told as soon as the mode is written, before the firmware has taken
        // the request.
        OperationModeEffect(channel, d.OperationMode);
    }
    if (bits & EVENT_REQ_SLAVE_STATE) {
        vesk_write_bytes(base, EVENT_SLAVE_STATE_1, d.List1, STATION_LIST_SIZE);
        vesk_write_bytes(base, EVENT_SLAVE_STATE_2, d.List2, STATION_LIST_SIZE);
    }
    if (bits & EVENT_REQ_GLOBAL_CONTROL)
        vesk_write_bytes(base, EVENT_GLOBAL_CONTROL, d.GlobalControl, sizeof d.GlobalControl);
    if (bits & EVENT_REQ_TIME)
        vesk_write_bytes(base, EVENT_TIME, d.Time, sizeof d.Time);
    if (bits & EVENT_REQ_DYNAMIC_BUS)
        vesk_write_bytes(base, EVENT_DYNAMIC_BUS, d.DynamicBus, sizeof d.DynamicBus);
}

// Merges a setting's data into the queued copy: slave lists are OR-ed,
// everything else replaces what was queued.
void MergeQueued(SettingData& q, ULONG bit, const SettingData& d)
{
    // Example: List1[0] queued as 0x01 plus a new 0x04 leaves 0x05, so no slave bit from an
    // earlier call is lost. Bits without data fall to default, and only their request bit is
    // queued.
    switch (bit) {
    case EVENT_REQ_OPERATION_MODE: q.OperationMode = d.OperationMode; break;
    case EVENT_REQ_SLAVE_STATE:
        for (ULONG i = 0; i < STATION_LIST_SIZE; ++i) {
            q.List1[i] |= d.List1[i];
            q.List2[i] |= d.List2[i];
        }
        break;
    case EVENT_REQ_GLOBAL_CONTROL: RtlCopyMemory(q.GlobalControl, d.GlobalControl, sizeof q.GlobalControl); break;
    case EVENT_REQ_TIME: RtlCopyMemory(q.Time, d.Time, sizeof q.Time); break;
    case EVENT_REQ_DYNAMIC_BUS: RtlCopyMemory(q.DynamicBus, d.DynamicBus, sizeof q.DynamicBus); break;
    default: break;
    }
}

// One setting after its checks: queued while a request is outstanding,
// else written and signalled.
ULONG Request(ULONG channel, ULONG bit, const SettingData& d, const char* name)
{
    // The state test and change happen under the channel lock. Otherwise RequestTaken could move
    // the state between them.
    RequestModuleState& r = Requests[channel];
    vesk_lock(channel);
    // Any non-idle state means the last request is still in flight. The setting is merged and the
    // state becomes kQueued, which tells RequestTaken to send again.
    if (ReadAcquire(&r.Request) != kIdle) {
        r.QueuedBits |= bit;
        MergeQueued(r.Queued, bit, d);
        InterlockedExchange(&r.Request, kQueued);
        vesk_unlock(channel);
        return VESK_OK;
    }
    InterlockedExchange(&r.Request, kOutstanding);
    vesk_unlock(channel);
    // The firmware areas are written outside the lock, since only the state transition needs it.
    PUCHAR base = Load(&r.Base);
    if (!base)
        return VESK_ERR_CHANNEL_NOT_IN_USE;
    // Data areas first, then the request register, then the signal. This way the firmware finds
    // complete data when it is signalled.
    WriteAreas(channel, base, bit, d);
    vesk_write32(channel, base, EVENT_REQUEST, bit);
    if (vesk_send_signal(channel, SIGNAL_EVENT_REQ_RES) != VESK_OK) {
        DbgPrint("\nchannel %d: vesk_set_%s send signal failed", channel, name);
        return VESK_ERR_FATAL_ERROR;
    }
    return VESK_OK;
}

// Accepts an acknowledgment only while its own exchange is in flight. SIGNAL_EVENT_REQ_RES is
// judged by the request state and every other bit by the mask state. An acknowledgment with
// nothing outstanding is refused.
BOOLEAN RequestAccept(ULONG channel, USHORT bit)
{
    RequestModuleState& r = Requests[channel];
    if (bit == SIGNAL_EVENT_REQ_RES) {
        if (ReadAcquire(&r.Request) != kIdle)
            return TRUE;
        DbgPrint("\nchannel %d: event_req_res_accept no outstanding event request", channel);
        return FALSE;
    }
    if (ReadAcquire(&r.Mask) != kIdle)
        return TRUE;
    DbgPrint("\nchannel %d: event_req_res_accept no outstanding event mask request", channel);
    return FALSE;
}

void Fatal(ULONG channel, ULONG errorId, ULONG userValue)
{
    vesk_lock(channel);
    vesk_fatal_error(channel, VESK_FATAL_MODULE_DRIVER, VESK_FATAL_FILE_EVENT, errorId, userValue, "");
    vesk_unlock(channel);
}

// The firmware took the request: the queued settings go next.
BOOLEAN RequestTaken(ULONG channel)
{
    // kOutstanding means nothing was queued, so the exchange ends idle. Otherwise the state is
    // kQueued and a second round starts.
    RequestModuleState& r = Requests[channel];
    PUCHAR base = Load(&r.Base);
    if (!base)
        return FALSE;
    vesk_lock(channel);
    if (ReadAcquire(&r.Request) == kOutstanding) {
        InterlockedExchange(&r.Request, kIdle);
        vesk_unlock(channel);
        return TRUE;
    }
    // Before the queued batch is sent, the firmware must have cleared the request register. A
    // non-zero remainder becomes fatal error 1, with the leftover bits as its value.
    const ULONG left = vesk_read32(channel, base, EVENT_REQUEST);
    if (left != 0) {
        vesk_unlock(channel);
        DbgPrint("\nchannel %d: event_req_res_update_host_shared_memory event register overwritten  [0x%08x]", channel,
                 left);
        DbgPrint("\nchannel %d: event_req_res_process_ack_from_controller update pending events failed", channel);
        Fatal(channel, 1, left);
        return FALSE;
    }
    // The batch is copied and emptied under the lock. Settings arriving after the unlock queue for
    // the next round.
    const ULONG bits = r.QueuedBits;
    const SettingData queued = r.Queued;
    r.QueuedBits = 0;
    r.Queued = SettingData{};
    InterlockedExchange(&r.Request, kOutstanding);
    vesk_unlock(channel);
    // Like Request: areas, then the register holding every queued bit, then the signal.
    WriteAreas(channel, base, bits, queued);
    vesk_write32(channel, base, EVENT_REQUEST, bits);
    if (vesk_send_signal(channel, SIGNAL_EVENT_REQ_RES) != VESK_OK) {
        DbgPrint("\nchannel %d: event_req_res_process_ack_from_controller send signal failed", channel);
        return FALSE;
    }
    return TRUE;
}

// The firmware took the mask: a queued one goes next.
BOOLEAN MaskTaken(ULONG channel)
{
    // Like RequestTaken, but the queued mask is sent without checking the register, and only the
    // latest mask is sent.
    RequestModuleState& r = Requests[channel];
    PUCHAR base = Load(&r.Base);
    if (!base)
        return FALSE;
    vesk_lock(channel);
    if (ReadAcquire(&r.Mask) == kOutstanding) {
        InterlockedExchange(&r.Mask, kIdle);
        vesk_unlock(channel);
        return TRUE;
    }
    const ULONG mask = r.QueuedMask;
    InterlockedExchange(&r.Mask, kOutstanding);
    vesk_unlock(channel);
    vesk_write32(channel, base, EVENT_MASK, mask);
    return vesk_send_signal(channel, SIGNAL_EVENT_MASK) == VESK_OK;
}

BOOLEAN RequestProcess(ULONG channel, USHORT bit)
{
    // Every bit other than SIGNAL_EVENT_REQ_RES is treated as the mask acknowledgment, matching
    // RequestAccept.
    return bit == SIGNAL_EVENT_REQ_RES ? RequestTaken(channel) : MaskTaken(channel);
}

// ---- Indications ----

BOOLEAN IndicationAccept(ULONG channel, USHORT bit) { return Load(&Indications[channel].Base) != nullptr; }

// Keeps the data of every kind in the register; with the channel lock held.
// Returns the notification bits of the kinds whose mask bit is clear.
ULONG KeepKinds(ULONG channel, PUCHAR base, IndicationModuleState& s, ULONG kinds)
{
    // Received keeps every kind seen, masked or not, until that kind's getter clears it.
    s.Received |= kinds;
    // Either operation-mode kind refreshes the mode and state code from the same two areas,
    // replacing the earlier values.
    if (kinds & (EVENT_KIND_OPERATION_MODE | EVENT_KIND_OPERATION_MODE_2)) {
        s.OperationMode = vesk_read16(channel, base, EVENT_IND_MODE);
        s.StateCode = StateCode(vesk_read16(channel, base, EVENT_IND_STATE));
        s.OperationModeArrived = TRUE;
    }
    if (kinds & EVENT_KIND_2) {
        vesk_read_bytes(base, EVENT_IND_KIND2, s.Kind2, sizeof s.Kind2);
        s.Kind2Arrived = TRUE;
    }
    // Lists are OR-ed into the stored rows, so bits from several indications accumulate until they
    // are read.
    for (ULONG i = 0; i < kListKindCount; ++i) {
        if (!(kinds & kListKinds[i].kind))
            continue;
        UCHAR list[STATION_LIST_SIZE];
        vesk_read_bytes(base, kListKinds[i].area, list, sizeof list);
        for (ULONG j = 0; j < STATION_LIST_SIZE; ++j)
            s.Lists[i][j] |= list[j];
    }
    // The host's copy of the mask decides, so a mask still queued for the firmware already filters
    // here. Example: kinds 0x4 with mask bit 0x4 clear gives notify 0x10. With that bit set it
    // gives 0.
    const ULONG mask = ReadULongAcquire(&s.Mask);
    ULONG notify = 0;
    for (const KindNotification& k : kKindNotifications)
        if ((kinds & k.kind) && !(mask & k.kind))
            notify |= k.notify;
    return notify;
}

BOOLEAN IndicationProcess(ULONG channel, USHORT bit)
{
    IndicationModuleState& s = Indications[channel];
    PUCHAR base = Load(&s.Base);
    if (!base)
        return FALSE;
    vesk_lock(channel);
    const ULONG kinds = vesk_read32(channel, base, EVENT_REGISTER);
    // An invalid register becomes fatal error 2. Nothing is kept and the register is left as it
    // was.
    if (kinds & EVENT_KINDS_INVALID) {
        DbgPrint("\nchannel %d: event_ind_update_data_buffer invalid event register  [0x%08x]", channel, kinds);
        vesk_fatal_error(channel, VESK_FATAL_MODULE_DRIVER, VESK_FATAL_FILE_EVENT, 2, kinds, "");
        vesk_unlock(channel);
        DbgPrint("\nchannel %d: event_ind_process_event_from_controller update event indications failed", channel);
        return FALSE;
    }
    const ULONG notify = KeepKinds(channel, base, s, kinds);
    // The whole register is cleared only after its data is kept. TakeMaskedKind later finds no
    // kind from this indication in it.
    vesk_write32(channel, base, EVENT_REGISTER, 0);
    if (notify)
        vesk_notify(channel, notify, nullptr);
    vesk_unlock(channel);
    // This runs after the unlock because vesk_set_event_mask takes the channel lock itself.
    if (kinds & EVENT_KIND_OUTPUT_UPDATE) {
        if (VESK_DATA_OPS* data = DataOps())
            data->WriteWaitingOutputs(channel);
        // Output updates were asked for only while outputs waited: stop them.
        if (!(ReadULongAcquire(&s.Mask) & EVENT_KIND_OUTPUT_UPDATE))
            vesk_set_event_mask(channel, vesk_read32(channel, base, EVENT_MASK) | EVENT_KIND_OUTPUT_UPDATE);
    }
    return TRUE;
}

// A masked kind that the firmware left in its register (and no output
// update received meanwhile): taken from there; with the channel lock held.
bool TakeMaskedKind(ULONG channel, IndicationModuleState& s, ULONG kind)
{
    // Refuses when the channel is closed, when the kind is not masked, or once an output update
    // has been received. Otherwise it consults the register.
    PUCHAR base = Load(&s.Base);
    if (!base || !(ReadULongAcquire(&s.Mask) & kind) || (s.Received & EVENT_KIND_OUTPUT_UPDATE))
        return false;
    const ULONG kinds = vesk_read32(channel, base, EVENT_REGISTER);
    if (!(kinds & kind))
        return false;
    // Clears only this kind's bit, so other kinds left in the register stay for their own getters.
    vesk_write32(channel, base, EVENT_REGISTER, kinds & ~kind);
    return true;
}

// ---- Module tables ----

void RequestOpen(ULONG channel, ULONG mode, PUCHAR base)
{
    // All state is reset under the lock, and Base is published last. CheckOpen therefore sees the
    // channel open only once its state is clean.
    RequestModuleState& r = Requests[channel];
    vesk_lock(channel);
    r.Mode = mode;
    r.QueuedBits = 0;
    r.Queued = SettingData{};
    r.QueuedMask = 0;
    InterlockedExchange(&r.Request, kIdle);
    InterlockedExchange(&r.Mask, kIdle);
    Store(&r.Base, base);
    vesk_unlock(channel);
}
// Only the base is cleared. The rest of the state is reset by the next open.
void RequestClose(ULONG channel) { Store(&Requests[channel].Base, nullptr); }

void IndicationOpen(ULONG channel, ULONG mode, PUCHAR base)
{
    IndicationModuleState& s = Indications[channel];
    vesk_lock(channel);
    s.Mode = mode;
    s.Received = 0;
    s.OperationMode = s.StateCode = 0;
    s.OperationModeArrived = s.Kind2Arrived = FALSE;
    RtlZeroMemory(s.Kind2, sizeof s.Kind2);
    RtlZeroMemory(s.Lists, sizeof s.Lists);
    // The host mask starts at zero, so every kind raises its notification until
    // vesk_set_event_mask changes that.
    WriteULongRelease(&s.Mask, 0u);
    Store(&s.Base, base);
    vesk_unlock(channel);
}
void IndicationClose(ULONG channel) { Store(&Indications[channel].Base, nullptr); }

// There is nothing to initialise here, because vesk_event_register and each open reset the state.
void EventInit() {}

// Table is the first member, so the registered table pointer is also the module address that Query
// returns for VESK_IF_TABLE.
struct EventModule {
    VESK_MODULE_TABLE Table;
    VESK_CHANNEL_OPS Channel;
    VESK_HANDSHAKE_OPS Handshake;
};
PVOID RequestQuery(ULONG interfaceNumber);
PVOID IndicationQuery(ULONG interfaceNumber);
const EventModule RequestModule{{RequestQuery, EventInit}, {RequestOpen, RequestClose}, {RequestAccept, RequestProcess}};
const EventModule IndicationModule{
    {IndicationQuery, EventInit}, {IndicationOpen, IndicationClose}, {IndicationAccept, IndicationProcess}};

// Interfaces the module does not provide give null.
PVOID Query(const EventModule& m, ULONG interfaceNumber)
{
    switch (interfaceNumber) {
    case VESK_IF_TABLE: return const_cast<EventModule*>(&m);
    case VESK_IF_CHANNEL: return const_cast<VESK_CHANNEL_OPS*>(&m.Channel);
    case VESK_IF_HANDSHAKE: return const_cast<VESK_HANDSHAKE_OPS*>(&m.Handshake);
    default: return nullptr;
    }
}
PVOID RequestQuery(ULONG interfaceNumber) { return Query(RequestModule, interfaceNumber); }
PVOID IndicationQuery(ULONG interfaceNumber) { return Query(IndicationModule, interfaceNumber); }

// The getters' common start: the check, then the state under the lock.
template <class Get>
ULONG Getter(ULONG channel, const void* pointer, Get&& get)
{
    // The lambda runs under the channel lock, which TakeMaskedKind and the changes to Received
    // require.
    if (ULONG result = vesk_event_ind_check_parameter(channel, pointer))
        return result;
    vesk_lock(channel);
    const ULONG result = get(Indications[channel]);
    vesk_unlock(channel);
    return result;
}

// Any non-null pointer for the getters that deliver no data.
const UCHAR kNoData = 0;

} // namespace

void vesk_event_register()
{
    // Every channel is zeroed before registration, so each Base is null and each channel reads as
    // closed until opened.
    for (RequestModuleState& r : Requests)
        r = RequestModuleState{};
    for (IndicationModuleState& s : Indications)
        s = IndicationModuleState{};
    vesk_register_module(&RequestModule.Table, VESK_MODULE_EVENT_REQUEST);
    vesk_register_module(&IndicationModule.Table, VESK_MODULE_EVENT_IND);
}

// ---- Settings ----

ULONG vesk_set_operation_mode(ULONG channel, ULONG mode)
{
    // The operation mode takes no pointer. The address of dummy only has to pass CheckSetting's
    // pointer check.
    const ULONG dummy = 0;
    if (ULONG result = CheckSetting(channel, &dummy))
        return result;
    if (mode == kInvalidOperationMode) {
        DbgPrint("\nchannel %d: invalid operation mode", channel);
        return VESK_ERR_INVALID_MODE;
    }
    SettingData d{};
    // Truncated to 16 bits for the firmware area: 0x10004 is sent as 4.
    d.OperationMode = static_cast<USHORT>(mode);
    return Request(channel, EVENT_REQ_OPERATION_MODE, d, "operation_mode");
}

ULONG vesk_set_slave_state(ULONG channel, const v6_slave_state* lists)
{
    if (ULONG result = CheckSetting(channel, lists))
        return result;
    SettingData d{};
    RtlCopyMemory(d.List1, lists->List1, STATION_LIST_SIZE);
    RtlCopyMemory(d.List2, lists->List2, STATION_LIST_SIZE);
    return Request(channel, EVENT_REQ_SLAVE_STATE, d, "slave_state");
}

ULONG vesk_set_global_control(ULONG channel, ULONG count, const v6_global_control* entries)
{
    if (ULONG result = CheckSetting(channel, entries))
        return result;
    // A count of 0 passes and sends an all-zero area.
    if (count > EVENT_GLOBAL_CONTROLS) {
        DbgPrint("\nchannel %d: invalid number global controls = %d", channel, count);
        return VESK_ERR_INVALID_ARRAY_INDEX;
    }
    SettingData d{};
    ULONG stored = 0;
    // Entries with command 0 are skipped and the rest are packed without gaps as command, group
    // pairs. Example: commands 5, 0, 9 with groups 1, 2, 3 give masked 5, 1, masked 9, 3, then
    // zeros.
    for (ULONG i = 0; i < count; ++i) {
        if (entries[i].Command == 0)
            continue;
        d.GlobalControl[2 * stored] = entries[i].Command & GLOBAL_CONTROL_COMMAND_MASK;
        d.GlobalControl[2 * stored + 1] = entries[i].Group;
        ++stored;
    }
    return Request(channel, EVENT_REQ_GLOBAL_CONTROL, d, "global_control");
}

ULONG vesk_set_time(ULONG channel, const v6_time* time)
{
    if (ULONG result = CheckSetting(channel, time))
        return result;
    SettingData d{};
    // Ten bytes, all big-endian: Value0 in bytes 0 to 3, Value4 in 4 to 7, and Value8's high then
    // low byte in 8 and 9.
    PutBigEndian32(d.Time, time->Value0);
    PutBigEndian32(d.Time + 4, time->Value4);
    d.Time[8] = static_cast<UCHAR>(time->Value8 >> 8);
    d.Time[9] = static_cast<UCHAR>(time->Value8);
    return Request(channel, EVENT_REQ_TIME, d, "time");
}

ULONG vesk_set_dynamic_busparameter(ULONG channel, const v6_dynamic_bus_parameters* p)
{
    if (ULONG result = CheckSetting(channel, p))
        return result;
    // Only the four multi-byte fields are swapped, and only on big-endian channels. All other
    // bytes are copied as they are.
    v6_dynamic_bus_parameters converted = *p;
    converted.Value4 = vesk_swap16(channel, p->Value4);
    converted.Value6 = vesk_swap16(channel, p->Value6);
    converted.Value8 = vesk_swap32(channel, p->Value8);
    converted.Value12 = vesk_swap32(channel, p->Value12);
    SettingData d{};
    static_assert(sizeof converted == sizeof d.DynamicBus);
    RtlCopyMemory(d.DynamicBus, &converted, sizeof converted);
    return Request(channel, EVENT_REQ_DYNAMIC_BUS, d, "dynamic_busparameter");
}

ULONG vesk_set_flush_slave_diag_history(ULONG channel)
{
    // The flush carries no data, so it skips the mode and pointer checks.
    ULONG result = CheckChannel(channel);
    if (!result)
        result = CheckOpen(channel);
    if (!result)
        result = CheckException(channel);
    if (result)
        return result;
    return Request(channel, EVENT_REQ_FLUSH_DIAG_HISTORY, SettingData{}, "flush_slave_diag_history");
}

ULONG vesk_set_event_mask(ULONG channel, ULONG mask)
{
    const ULONG dummy = 0;
    if (ULONG result = CheckSetting(channel, &dummy))
        return result;
    // The host copy changes first, even when the firmware's copy is queued. KeepKinds and
    // TakeMaskedKind use the new mask at once.
    WriteULongRelease(&Indications[channel].Mask, mask);
    RequestModuleState& r = Requests[channel];
    vesk_lock(channel);
    // A mask set while one is outstanding overwrites any queued mask.
    if (ReadAcquire(&r.Mask) != kIdle) {
        r.QueuedMask = mask;
        InterlockedExchange(&r.Mask, kQueued);
        vesk_unlock(channel);
        return VESK_OK;
    }
    InterlockedExchange(&r.Mask, kOutstanding);
    vesk_unlock(channel);
    PUCHAR base = Load(&r.Base);
    if (!base)
        return VESK_ERR_CHANNEL_NOT_IN_USE;
    vesk_write32(channel, base, EVENT_MASK, mask);
    if (vesk_send_signal(channel, SIGNAL_EVENT_MASK) != VESK_OK) {
        DbgPrint("\nchannel %d: vesk_set_event_mask send signal failed", channel);
        return VESK_ERR_FATAL_ERROR;
    }
    return VESK_OK;
}

// ---- Getters ----

ULONG vesk_event_ind_check_parameter(ULONG channel, const void* pointer)
{
    // Unlike CheckSetting, the exception check comes before the mode check, and the open check
    // comes last.
    ULONG result = CheckChannel(channel);
    if (!result)
        result = CheckException(channel);
    if (!result)
        result = CheckMode(Indications[channel].Mode, channel);
    if (!result)
        result = CheckPointer(channel, pointer);
    if (!result && !Load(&Indications[channel].Base)) {
        DbgPrint("\nchannel %d: not in use", channel);
        result = VESK_ERR_CHANNEL_NOT_IN_USE;
    }
    return result;
}

ULONG vesk_get_event_operation_mode(ULONG channel, PUCHAR part8)
{
    return Getter(channel, part8, [&](IndicationModuleState& s) {
        // Two ULONGs, the mode and then the state code, fill the eight bytes at part8.
        ULONG values[2] = {s.OperationMode, s.StateCode};
        if (s.OperationModeArrived) {
            // The flag stays: the last values are delivered again later.
            s.Received &= ~(EVENT_KIND_OPERATION_MODE | EVENT_KIND_OPERATION_MODE_2);
        } else if (TakeMaskedKind(channel, s, EVENT_KIND_OPERATION_MODE)) {
            PUCHAR base = Load(&s.Base);
            // This path reads the firmware areas directly, because a masked kind's values were
            // never kept.
            values[0] = vesk_read16(channel, base, EVENT_IND_MODE);
            values[1] = StateCode(vesk_read16(channel, base, EVENT_IND_STATE));
        } else {
            return vesk_no_event_ind_received;
        }
        RtlCopyMemory(part8, values, sizeof values);
        return vesk_event_ind_received;
    });
}

ULONG vesk_get_event_kind2(ULONG channel, PUCHAR part10)
{
    return Getter(channel, part10, [&](IndicationModuleState& s) {
        UCHAR raw[10];
        if (s.Kind2Arrived) {
            RtlCopyMemory(raw, s.Kind2, sizeof raw);
            s.Received &= ~EVENT_KIND_2;
        } else if (TakeMaskedKind(channel, s, EVENT_KIND_2)) {
            vesk_read_bytes(Load(&s.Base), EVENT_IND_KIND2, raw, sizeof raw);
        } else {
            return vesk_no_event_ind_received;
        }
        // Decodes the same byte layout that vesk_set_time encodes.
        v6_time t{GetBigEndian32(raw), GetBigEndian32(raw + 4), static_cast<USHORT>((raw[8] << 8) | raw[9])};
        RtlCopyMemory(part10, &t, sizeof t);
        return vesk_event_ind_received;
    });
}

ULONG vesk_get_event_stations(ULONG channel, ULONG kind, PUCHAR list16)
{
    // A kind that is not in kListKinds is refused with VESK_ERR_INVALID_POINTER before any other
    // check runs.
    ULONG index = kListKindCount;
    for (ULONG i = 0; i < kListKindCount; ++i)
        if (kListKinds[i].kind == kind)
            index = i;
    if (index == kListKindCount)
        return VESK_ERR_INVALID_POINTER;
    return Getter(channel, list16, [&](IndicationModuleState& s) {
        // Hands over the accumulated list and zeros the row, so the next delivery holds only bits
        // that arrive later.
        if (s.Received & kind) {
            RtlCopyMemory(list16, s.Lists[index], STATION_LIST_SIZE);
            RtlZeroMemory(s.Lists[index], STATION_LIST_SIZE);
            s.Received &= ~kind;
        } else if (TakeMaskedKind(channel, s, kind)) {
            vesk_read_bytes(Load(&s.Base), kListKinds[index].area, list16, STATION_LIST_SIZE);
        } else {
            return vesk_no_event_ind_received;
        }
        return vesk_event_ind_received;
    });
}

ULONG vesk_get_event_diag_history(ULONG channel)
{
    return Getter(channel, &kNoData, [&](IndicationModuleState& s) {
        // Answers full or not full instead of reporting whether an indication was received.
        if (s.Received & EVENT_KIND_DIAG_HISTORY_FULL) {
            s.Received &= ~EVENT_KIND_DIAG_HISTORY_FULL;
            return vesk_diag_history_full;
        }
        return TakeMaskedKind(channel, s, EVENT_KIND_DIAG_HISTORY_FULL) ? vesk_diag_history_full
                                                                         : vesk_diag_history_not_full;
    });
}

ULONG vesk_get_event_kind2048(ULONG channel)
{
    return Getter(channel, &kNoData, [&](IndicationModuleState& s) {
        // This kind is taken only from Received. There is no read from the register when it is
        // masked.
        if (!(s.Received & EVENT_KIND_2048))
            return vesk_no_event_ind_received;
        s.Received &= ~EVENT_KIND_2048;
        return vesk_event_ind_received;
    });
}

} // namespace ristel
