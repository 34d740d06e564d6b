// The channel module (18): opening and closing a protocol channel, the
// default protocol start (start marker and echo, mode and limits), the
// interface-version check, the notification bits with their 16 wait
// indices, and the channel's fatal-error record.
#include "Drivers/Ristel/Hardware.h"
#include "Drivers/Ristel/ProtocolLayout.h"
#include "Drivers/Ristel/Vesk.h"

namespace ristel {
namespace {

using namespace protocolmem;

// The start result while the start is in progress.
constexpr ULONG kStarting = VESK_ERR_CHANNEL_NOT_IN_USE;
// The start routine's time counter, in 10 us units: one pass writes the
// marker and waits 100 us; more than 65535 is about 0.66 s.
constexpr ULONG kStartPassUs = 100;
// Each 100 us pass adds 10 to TimeCounter, so the limit is exceeded on pass 6554 (65540 > 65535),
// after about 0.655 s of delays.
constexpr ULONG kStartPassCount = 10;
constexpr ULONG kStartCounterLimit = 65535;
// The confirmation and indication limits DefaultStart writes into shared memory.
constexpr UCHAR kStartConfirmations = 52;
constexpr UCHAR kStartIndications = 5;

// One per channel, indexed by channel number. Base is published with release and read with
// acquire, so lock-free readers such as BaseOf see a reset state once they see a non-null base.
struct ChannelState {
    // Set by a compare-exchange of 0 to 1 in vesk_channel_open; vesk_channel_close clears it with
    // a compare-exchange of 1 to 0.
    volatile LONG Opened;            // set from the start of an open to the start of its close
    PUCHAR volatile Base;            // null while the channel is closed
    // Bits accumulate until vesk_wait_notification consumes the ones a caller asked for.
    ULONG Bits;                      // accumulated notification bits (channel lock)
    // Indices already passed to vesk_set_events and not yet consumed by a wait; vesk_notify does
    // not set these again.
    USHORT Signalled;                // signalled wait indices (channel lock)
    volatile ULONG StartResult;
    USHORT Number;
    // Counts 10 us units. It is reset at open and at the start of DefaultStart, but not between
    // its two WaitForEcho calls, so both share one budget.
    ULONG TimeCounter;
    VESK_NOTIFICATION_ROUTINE Routine;
    PVOID RoutineArgument;
    VESK_START_ROUTINE Start;
    // The fatal-error record and, as in the 52-byte slot, whether it is there.
    vesk_fatal_error_record Fatal;
    // Written with release after Fatal is filled. Once set, further fatal errors are ignored until
    // the next ChannelOpen clears it.
    volatile ULONG FatalPresent;
};
ChannelState Channels[V6_MAX_CHANNELS];

// Notification groups and the wait index each selects.
struct NotificationGroup {
    ULONG bits;
    USHORT index;
};
// Each group maps its notification bits to one wait index; no group selects index 7. Bits 0x2
// select index 3, the wait mask 0x8.
constexpr NotificationGroup kGroups[] = {
    {VESK_NOTIFY_EVENTS | VESK_NOTIFY_EVENT_KIND_1024, 1},        {VESK_NOTIFY_DATA, 2},        {VESK_NOTIFY_CONFIRMATION, 3},
    {VESK_NOTIFY_REQUEST_DONE, 4},  {VESK_NOTIFY_FATAL, 5},       {VESK_NOTIFY_CLOSED, 6},
    {VESK_NOTIFY_INDICATION, 8},
};

// Maps notification bits to a wait-index mask: VESK_NOTIFY_FATAL (0x4000) gives index 5, the mask
// 0x20.
USHORT IndicesOf(ULONG bits)
{
    USHORT indices = 0;
    for (const NotificationGroup& g : kGroups)
        if (bits & g.bits)
            indices |= static_cast<USHORT>(1u << g.index);
    return indices;
}

// The inverse works on whole groups: index 2 yields all of VESK_NOTIFY_DATA (0x82C00), even if
// only one of its bits was raised.
ULONG BitsOf(USHORT indices)
{
    ULONG bits = 0;
    for (const NotificationGroup& g : kGroups)
        if (indices & (1u << g.index))
            bits |= g.bits;
    return bits;
}

// The acquire read pairs with the release writes in ChannelOpen and ChannelClose.
PUCHAR BaseOf(ULONG channel) { return static_cast<PUCHAR>(ReadPointerAcquire(reinterpret_cast<PVOID volatile*>(&Channels[channel].Base))); }

ULONG StartResult(ULONG channel) { return ReadULongAcquire(&Channels[channel].StartResult); }

bool FatalPresent(ULONG channel) { return ReadULongAcquire(&Channels[channel].FatalPresent) != 0; }

// The firmware's fatal-error fields at 78..87 hold something.
bool FirmwareFatalFieldsSet(PUCHAR base)
{
    for (ULONG offset = FATAL_MODULE; offset < FATAL_FIELDS_END; ++offset)
        if (vesk_read8(base, offset) != 0)
            return true;
    return false;
}

// Records, notifies and tells the firmware; with the channel lock held,
// which is dropped around the signal.
void Record(ULONG channel, const vesk_fatal_error_record& record)
{
    ChannelState& s = Channels[channel];
    // Fatal is filled before FatalPresent is released, so a reader that sees 1 has a complete
    // record.
    s.Fatal = record;
    WriteULongRelease(&s.FatalPresent, 1u);
    vesk_notify(channel, VESK_NOTIFY_FATAL, nullptr);
    // Base is sampled while the lock is still held; the close signal goes only to an open channel.
    const bool open = BaseOf(channel) != nullptr;
    // The caller holds the lock again on return, but others may have run in between, so state read
    // before the call can be stale.
    vesk_unlock(channel);
    if (open)
        vesk_send_signal(channel, SIGNAL_CLOSE);
    vesk_lock(channel);
}

void TakeFirmwareRecord(ULONG channel, PUCHAR base)
{
    vesk_fatal_error_record r{};
    r.Component = VESK_COMPONENT_FIRMWARE;
    r.Channel = channel;
    // The 16-bit firmware ids are widened into the 32-bit record fields.
    r.ModuleId = vesk_read16(channel, base, FATAL_MODULE);
    r.FileId = vesk_read16(channel, base, FATAL_FILE);
    r.ErrorId = vesk_read16(channel, base, FATAL_ERROR);
    r.UserValue = vesk_read32(channel, base, FATAL_USER);
    vesk_read_bytes(base, FATAL_TEXT, r.Text, FATAL_TEXT_SIZE);
    Record(channel, r);
}

// ---- Default start routine ----

// Writes the marker every 100 us until the echo is there; false (start
// result set) when the firmware does not answer.
bool WaitForEcho(ULONG channel, PUCHAR base)
{
    ChannelState& s = Channels[channel];
    for (;;) {
        // The marker is rewritten on every pass. The loop ends on the echo, when the start result
        // was moved away from kStarting by someone else, or on timeout.
        vesk_write32(channel, base, START, START_MARKER);
        vesk_delay(kStartPassUs);
        s.TimeCounter += kStartPassCount;
        // The timeout is checked before the echo, so a pass that crosses the limit fails even if
        // the echo arrived during it.
        if (s.TimeCounter > kStartCounterLimit) {
            DbgPrint("\nchannel %d: no protocol software response", channel);
            vesk_set_start_result(channel, VESK_ERR_NO_PROTOCOL_SOFTWARE_RESPONSE);
            return false;
        }
        if (vesk_read32(channel, base, ECHO) == START_MARKER || StartResult(channel) != kStarting)
            return true;
    }
}

void DefaultStart(ULONG channel, ULONG mode)
{
    PUCHAR base = BaseOf(channel);
    // Without a base, the start result is left unchanged.
    if (!base)
        return;
    vesk_write16(channel, base, CHANNEL_NUMBER, Channels[channel].Number);
    // Clearing the echo keeps a marker left by an earlier start from counting as this start's
    // answer.
    vesk_write32(channel, base, ECHO, 0);
    Channels[channel].TimeCounter = 0;
    if (!WaitForEcho(channel, base))
        return;
    for (ULONG i = 0; i < ZERO_SIZE; ++i)
        vesk_write8(base, ZERO + i, 0);
    // Only modes 0 and 1 are valid. The mode is checked after the first echo, so an invalid mode
    // still completes that exchange.
    if (mode > 1) {
        DbgPrint("\nchannel %d: invalid mode", channel);
        vesk_set_start_result(channel, VESK_ERR_INVALID_MODE);
        return;
    }
    vesk_write8(base, CHANNEL_MODE, static_cast<UCHAR>(mode));
    vesk_write8(base, MAX_CONFIRMATIONS, kStartConfirmations);
    vesk_write8(base, MAX_INDICATIONS, kStartIndications);
    // A second marker round after the mode and limits are written. On timeout the start result is
    // already set; on success it stays kStarting and vesk_channel_open turns it into VESK_OK.
    WaitForEcho(channel, base);
}

bool VersionsMatch(ULONG channel, PUCHAR base)
{
    // Every one of the VERSION_COUNT entries must equal INTERFACE_VERSION.
    for (ULONG i = 0; i < VERSION_COUNT; ++i)
        if (vesk_read16(channel, base, VERSIONS + i * sizeof(USHORT)) != INTERFACE_VERSION)
            return false;
    return true;
}

// ---- Module operations ----

void ChannelOpen(ULONG channel, ULONG mode, PUCHAR base)
{
    ChannelState& s = Channels[channel];
    vesk_lock(channel);
    s.Bits = 0;
    s.Signalled = 0;
    s.TimeCounter = 0;
    WriteULongRelease(&s.StartResult, kStarting);
    s.Fatal = vesk_fatal_error_record{};
    WriteULongRelease(&s.FatalPresent, 0u);
    // The base is published last, so BaseOf never returns a channel whose state has not been
    // reset.
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&s.Base), base);
    vesk_unlock(channel);
}

void ChannelClose(ULONG channel)
{
    vesk_lock(channel);
    // Only the base is cleared: Fatal and FatalPresent remain, so vesk_get_fatal_error still
    // returns the record after close until the next open.
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&Channels[channel].Base), nullptr);
    vesk_unlock(channel);
}

void TakeFirmwareFatalErrorOp(ULONG channel) { vesk_take_firmware_fatal_error(channel); }
ULONG ExceptionCheckOp(ULONG channel) { return vesk_exception_check(channel); }

void ChannelInit()
{
    // Only the bases are cleared here; vesk_channel_register resets the whole state.
    for (ChannelState& s : Channels)
        s.Base = nullptr;
}

struct ChannelModule {
    VESK_MODULE_TABLE Table;
    VESK_CHANNEL_OPS Channel;
    VESK_FATAL_OPS Fatal;
    VESK_NOTIFY_OPS Notify;
};
PVOID ChannelQuery(ULONG interfaceNumber);
const ChannelModule Module{{ChannelQuery, ChannelInit},
                           {ChannelOpen, ChannelClose},
                           {TakeFirmwareFatalErrorOp, ExceptionCheckOp},
                           {vesk_notify}};
PVOID ChannelQuery(ULONG interfaceNumber)
{
    switch (interfaceNumber) {
    // The module's first member is its Table, so the whole module doubles as the table.
    case VESK_IF_TABLE: return const_cast<ChannelModule*>(&Module);
    case VESK_IF_CHANNEL: return const_cast<VESK_CHANNEL_OPS*>(&Module.Channel);
    case VESK_IF_FATAL: return const_cast<VESK_FATAL_OPS*>(&Module.Fatal);
    case VESK_IF_NOTIFY: return const_cast<VESK_NOTIFY_OPS*>(&Module.Notify);
    default: return nullptr;
    }
}

// Carries the open or close arguments through vesk_for_each_interface's context pointer.
struct ModuleCall {
    ULONG channel;
    ULONG mode;
    PUCHAR base;
};
void OpenModule(ULONG, PVOID ops, PVOID context)
{
    auto* call = static_cast<ModuleCall*>(context);
    static_cast<VESK_CHANNEL_OPS*>(ops)->Open(call->channel, call->mode, call->base);
}
void CloseModule(ULONG, PVOID ops, PVOID context)
{
    static_cast<VESK_CHANNEL_OPS*>(ops)->Close(static_cast<ModuleCall*>(context)->channel);
}

// Null when the data module is not registered or does not offer VESK_IF_DATA; callers then skip
// the image step.
VESK_DATA_OPS* DataOps() { return static_cast<VESK_DATA_OPS*>(vesk_get_interface(VESK_MODULE_DATA, VESK_IF_DATA)); }

} // namespace

void vesk_channel_register()
{
    // Clears every channel's state, then installs the default start routine before registering.
    for (ChannelState& s : Channels)
        s = ChannelState{};
    for (ChannelState& s : Channels)
        s.Start = DefaultStart;
    vesk_register_module(&Module.Table, VESK_MODULE_CHANNEL);
}

BOOLEAN vesk_channel_is_open(ULONG channel) { return IsChannel(channel) && BaseOf(channel) != nullptr; }

ULONG vesk_channel_open(ULONG channel, ULONG mode)
{
    if (!IsChannel(channel)) {
        DbgPrint("\nchannel %d: not valid", channel);
        return VESK_ERR_INVALID_CHANNEL;
    }
    ChannelState& s = Channels[channel];
    // Only the caller that moves Opened from 0 to 1 proceeds; a concurrent open gets
    // VESK_ERR_CHANNEL_ALREADY_IN_USE.
    if (InterlockedCompareExchange(&s.Opened, 1, 0) != 0) {
        DbgPrint("\nchannel %d: already in use", channel);
        return VESK_ERR_CHANNEL_ALREADY_IN_USE;
    }
    vesk_channel_prepare(channel);
    PUCHAR base = nullptr;
    // The hardware layer reports the shared-memory base through the out parameter; null means no
    // device.
    hw_start_device(channel, &base);
    if (!base) {
        DbgPrint("\nchannel %d: not in use", channel);
        return VESK_ERR_CHANNEL_NOT_IN_USE;
    }
    s.Number = static_cast<USHORT>(channel);
    vesk_write16(channel, base, CHANNEL_NUMBER, s.Number);
    ModuleCall call{channel, mode, base};
    // Opens every module offering VESK_IF_CHANNEL in module-id order, including this module's
    // ChannelOpen, which resets the state and publishes the base.
    vesk_for_each_interface(VESK_IF_CHANNEL, OpenModule, &call);

    s.Start(channel, mode);
    // Any result the start routine set other than kStarting ends the open with that result.
    if (StartResult(channel) != kStarting)
        return StartResult(channel);
    if (!VersionsMatch(channel, base)) {
        DbgPrint("\nchannel %d: interface version conflict", channel);
        vesk_set_start_result(channel, VESK_ERR_INTERFACE_VERSION_CONFLICT);
    }
    // The data image is allocated only for channel mode 0, and only if the version check did not
    // fail.
    if (StartResult(channel) == kStarting && vesk_read8(base, CHANNEL_MODE) == 0) {
        if (VESK_DATA_OPS* data = DataOps()) {
            if (data->AllocateImage(channel) == VESK_ERR_MEMORY_ALLOCATION_FAILED) {
                DbgPrint("\nchannel %d: memory allocation failed", channel);
                vesk_set_start_result(channel, VESK_ERR_MEMORY_ALLOCATION_FAILED);
            }
        }
    }
    if (StartResult(channel) == kStarting)
        vesk_set_start_result(channel, VESK_OK);
    return StartResult(channel);
}

ULONG vesk_channel_close(ULONG channel)
{
    if (!IsChannel(channel))
        return VESK_ERR_INVALID_CHANNEL;
    ChannelState& s = Channels[channel];
    // Only a transition from 1 to 0 proceeds; closing a channel that is not open still returns
    // VESK_OK.
    if (InterlockedCompareExchange(&s.Opened, 0, 1) != 1) {
        DbgPrint("\nchannel %d: not in use", channel);
        return VESK_OK;
    }
    if (PUCHAR base = BaseOf(channel)) {
        vesk_send_signal(channel, SIGNAL_CLOSE);
        // The image is freed only in mode 0, read back from shared memory, matching the allocation
        // in vesk_channel_open.
        if (vesk_read8(base, CHANNEL_MODE) == 0)
            if (VESK_DATA_OPS* data = DataOps())
                data->FreeImage(channel);
    }
    ModuleCall call{channel, 0, nullptr};
    vesk_for_each_interface(VESK_IF_CHANNEL, CloseModule, &call);
    vesk_lock(channel);
    // The modules have already cleared the base; the notification then wakes any waiter on the
    // closed index.
    vesk_notify(channel, VESK_NOTIFY_CLOSED, nullptr);
    vesk_unlock(channel);
    return VESK_OK;
}

ULONG vesk_set_protocol_start(ULONG channel, VESK_START_ROUTINE routine)
{
    if (!IsChannel(channel))
        return VESK_ERR_INVALID_CHANNEL;
    if (vesk_exception_check(channel))
        return VESK_ERR_FATAL_ERROR;
    // A null routine restores DefaultStart.
    Channels[channel].Start = routine ? routine : DefaultStart;
    return VESK_OK;
}

void vesk_set_start_result(ULONG channel, ULONG result)
{
    if (IsChannel(channel))
        WriteULongRelease(&Channels[channel].StartResult, result);
}

ULONG vesk_set_notification_routine(ULONG channel, VESK_NOTIFICATION_ROUTINE routine)
{
    if (!IsChannel(channel))
        return VESK_ERR_INVALID_CHANNEL;
    if (vesk_exception_check(channel))
        return VESK_ERR_FATAL_ERROR;
    vesk_lock(channel);
    Channels[channel].Routine = routine;
    vesk_unlock(channel);
    return VESK_OK;
}

void vesk_clear_notification_routine(ULONG channel)
{
    // A channel never opened has no lock state to take, so it is skipped.
    if (!IsChannel(channel) || !ReadAcquire(&Channels[channel].Opened))
        return;
    vesk_lock(channel);
    Channels[channel].Routine = nullptr;
    vesk_unlock(channel);
}

void vesk_notify(ULONG channel, ULONG bits, PVOID argument)
{
    ChannelState& s = Channels[channel];
    if (s.Routine)
        bits = s.Routine(channel, bits, argument);
    if (!bits)
        return;
    s.Bits |= bits;
    // Each index is set on its own: one already signalled holds nothing back.
    const USHORT fresh = static_cast<USHORT>(IndicesOf(bits) & ~s.Signalled);
    s.Signalled |= fresh;
    vesk_set_events(channel, fresh);
}

ULONG vesk_wait_notification(ULONG channel, PULONG bits, ULONG timeout)
{
    if (!IsChannel(channel)) {
        DbgPrint("\nchannel %d: not valid", channel);
        return VESK_ERR_INVALID_CHANNEL;
    }
    if (!BaseOf(channel)) {
        DbgPrint("\nchannel %d: not in use", channel);
        return VESK_ERR_CHANNEL_NOT_IN_USE;
    }
    if (vesk_exception_check(channel)) {
        DbgPrint("\nchannel %d: exception thrown", channel);
        return VESK_ERR_FATAL_ERROR;
    }
    if (!bits) {
        DbgPrint("\nchannel %d: invalid pointer value", channel);
        return VESK_ERR_INVALID_POINTER;
    }
    ChannelState& s = Channels[channel];
    const ULONG asked = *bits;
    // Computed once from the caller's bits; the wait uses the indices of every group that holds
    // any asked bit.
    const USHORT indices = IndicesOf(asked);
    vesk_lock(channel);
    ULONG found = 0;
    USHORT woke = 0;
    // An event can fire for a group without any asked bit pending, for example a different bit of
    // the data group; found is then 0 and the wait repeats.
    while (!found) {
        vesk_unlock(channel);
        woke = vesk_wait_events(channel, indices, timeout);
        vesk_lock(channel);
        // woke 1 means timed out and 0 means the wait failed; both return VESK_OK with only
        // VESK_NOTIFY_TIMED_OUT in *bits.
        if (woke <= 1) {
            vesk_unlock(channel);
            *bits = VESK_NOTIFY_TIMED_OUT;
            return VESK_OK;
        }
        found = BitsOf(woke) & asked & s.Bits;
    }
    // Clears the woken index so vesk_notify can signal it again. Only the found bits leave s.Bits;
    // unasked bits of the same group stay pending.
    s.Signalled &= static_cast<USHORT>(~woke);
    s.Bits &= ~found;
    vesk_unlock(channel);
    *bits = found;
    return VESK_OK;
}

void vesk_fatal_error(ULONG channel, ULONG moduleId, ULONG fileId, ULONG errorId, ULONG userValue, const char* text)
{
    // The first fatal error recorded wins; later ones are ignored.
    if (!IsChannel(channel) || FatalPresent(channel))
        return;
    PUCHAR base = BaseOf(channel);
    // After a successful start, a fatal error the firmware has posted takes precedence over the
    // driver's own.
    if (base && StartResult(channel) == VESK_OK && FirmwareFatalFieldsSet(base)) {
        TakeFirmwareRecord(channel, base);
        return;
    }
    vesk_fatal_error_record r{};
    r.Component = VESK_COMPONENT_DRIVER;
    r.Channel = channel;
    r.ModuleId = moduleId;
    r.FileId = fileId;
    r.ErrorId = errorId;
    r.UserValue = userValue;
    // Passing size - 1 keeps the last byte zero from r{}, so the text is at most 21 characters and
    // always NUL-terminated.
    vesk_copy_text(reinterpret_cast<PUCHAR>(r.Text), sizeof(r.Text) - 1, text);
    Record(channel, r);
}

void vesk_take_firmware_fatal_error(ULONG channel)
{
    if (!IsChannel(channel) || FatalPresent(channel))
        return;
    if (PUCHAR base = BaseOf(channel))
        TakeFirmwareRecord(channel, base);
}

ULONG vesk_exception_check(ULONG channel)
{
    if (!IsChannel(channel))
        return 0;
    if (FatalPresent(channel))
        return 1;
    PUCHAR base = BaseOf(channel);
    // Firmware fields are considered only after a successful start; before that they are not taken
    // as a fatal error.
    if (!base || StartResult(channel) != VESK_OK || !FirmwareFatalFieldsSet(base))
        return 0;
    vesk_lock(channel);
    // The check may record the firmware's error as a side effect, under the lock, before
    // answering.
    vesk_take_firmware_fatal_error(channel);
    vesk_unlock(channel);
    return FatalPresent(channel) ? 1 : 0;
}

ULONG vesk_get_fatal_error(ULONG channel, PVOID record)
{
    if (!IsChannel(channel))
        return VESK_ERR_INVALID_CHANNEL;
    if (!record)
        return VESK_ERR_INVALID_POINTER;
    if (!FatalPresent(channel))
        return vesk_no_fatal_error;
    vesk_lock(channel);
    // The copy is made under the lock, so it does not interleave with Record writing the same
    // record.
    RtlCopyMemory(record, &Channels[channel].Fatal, sizeof(vesk_fatal_error_record));
    vesk_unlock(channel);
    return vesk_fatal_error_copied;
}

} // namespace ristel
