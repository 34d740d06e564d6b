// The handshake module (19): the host's signals to the firmware through the
// host word at +8 (and the doorbell), and the processing of the firmware's
// word at +10 at each interrupt: every bit goes to the module that owns it,
// then the bits that count are acknowledged. The firmware takes a signal by
// clearing the host word and answers the interrupt acknowledge (0) with
// 0xFFFF; the host waits for either only before its next signal.
#include "Drivers/Ristel/Hardware.h"
#include "Drivers/Ristel/ProtocolLayout.h"
#include "Drivers/Ristel/Vesk.h"

namespace ristel {
namespace {

using namespace protocolmem;

constexpr ULONG kPollUs = 30;
constexpr ULONG kTimeoutUs = 1'000'000;
constexpr ULONG kSlowUs = 500'000;

enum AckState : ULONG { kIdle = 0, kSignalWritten = 1, kAcknowledgeWritten = 2 };

struct HandshakeState {
    PUCHAR volatile Base;
    ULONG State;                     // channel lock
};
HandshakeState Channels[V6_MAX_CHANNELS];

// The firmware's signal bits: the module that owns each, the order in which
// they are offered, their names in the log, and whether they are acknowledged.
struct SignalBit {
    USHORT bit;
    ULONG module;
    const char* name;
    bool acknowledged;
};
constexpr SignalBit kOfferOrder[] = {
    {SIGNAL_EVENT_CON_IND, VESK_MODULE_EVENT_IND, "event_con_ind", true},
    {SIGNAL_EVENT_REQ_RES, VESK_MODULE_EVENT_REQUEST, "event_req_res", false},
    {SIGNAL_EVENT_MASK, VESK_MODULE_EVENT_REQUEST, "event_mask", false},
    {SIGNAL_DATA_IND, VESK_MODULE_DATA, "data_ind", true},
    {SIGNAL_DATA_IND_2, VESK_MODULE_DATA, "data_ind", true},
    {SIGNAL_SERVICE_CON, VESK_MODULE_SERVICE_CON_IND, "service_con", false},
    {SIGNAL_SERVICE_IND, VESK_MODULE_SERVICE_CON_IND, "service_ind", false},
    {SIGNAL_SERVICE_REQ_RES, VESK_MODULE_SERVICE_REQUEST, "service_req_res", false},
};

// The owner's operations (null: no module takes the bit).
VESK_HANDSHAKE_OPS* Owner(ULONG module)
{
    return static_cast<VESK_HANDSHAKE_OPS*>(vesk_get_interface(module, VESK_IF_HANDSHAKE));
}

const SignalBit* BitEntry(USHORT bit)
{
    for (const SignalBit& b : kOfferOrder)
        if (b.bit == bit)
            return &b;
    return nullptr;
}

PUCHAR BaseOf(ULONG channel)
{
    return static_cast<PUCHAR>(ReadPointerAcquire(reinterpret_cast<PVOID volatile*>(&Channels[channel].Base)));
}

volatile USHORT* HostWord(PUCHAR base) { return reinterpret_cast<volatile USHORT*>(base + HOST_SIGNAL); }

USHORT FirmwareWord(ULONG channel, PUCHAR base) { return vesk_read16(channel, base, FIRMWARE_SIGNAL); }

// Fatal errors from the processing, which runs without the channel lock.
void Fatal(ULONG channel, ULONG errorId, ULONG userValue)
{
    vesk_lock(channel);
    vesk_fatal_error(channel, VESK_FATAL_MODULE_DRIVER, VESK_FATAL_FILE_HANDSHAKE, errorId, userValue, "");
    vesk_unlock(channel);
}

enum class WaitEnd { Done, Closed, TimedOut };

// Busy-waits in 30 us steps until the host word holds `value`; the channel
// lock is held throughout.
WaitEnd WaitForHostWord(ULONG channel, USHORT value, ULONG* elapsed)
{
    *elapsed = 0;
    for (;;) {
        PUCHAR base = BaseOf(channel);
        if (!base)
            return WaitEnd::Closed;
        if (vesk_swap16(channel, READ_REGISTER_USHORT(HostWord(base))) == value)
            return WaitEnd::Done;
        if (*elapsed > kTimeoutUs)
            return WaitEnd::TimedOut;
        vesk_delay(kPollUs);
        *elapsed += kPollUs;
    }
}

// The firmware did not answer in time: its own fatal error when it set one,
// else the driver's.
ULONG NotAnswered(ULONG channel, ULONG errorId, const char* text)
{
    PUCHAR base = BaseOf(channel);
    if (base && (FirmwareWord(channel, base) & SIGNAL_FATAL)) {
        vesk_take_firmware_fatal_error(channel);
    } else {
        DbgPrint(text, channel);
        const USHORT hostWord = base ? vesk_swap16(channel, READ_REGISTER_USHORT(HostWord(base))) : 0;
        vesk_fatal_error(channel, VESK_FATAL_MODULE_DRIVER, VESK_FATAL_FILE_HANDSHAKE, errorId, hostWord, "");
    }
    return VESK_ERR_FATAL_ERROR;
}

// With the channel lock held.
ULONG SendLocked(ULONG channel, USHORT signal)
{
    HandshakeState& s = Channels[channel];
    if (!BaseOf(channel))
        return VESK_ERR_CHANNEL_NOT_IN_USE;
    ULONG elapsed = 0;
    if (s.State == kSignalWritten) {
        s.State = kIdle;
        switch (WaitForHostWord(channel, 0, &elapsed)) {
        case WaitEnd::Closed: return VESK_ERR_CHANNEL_NOT_IN_USE;
        case WaitEnd::TimedOut: return NotAnswered(channel, 4, "\nchannel %d: interrupt not acknowledged");
        case WaitEnd::Done: break;
        }
        if (elapsed > kSlowUs)
            DbgPrint("\nchannel %d: interrupt acknowledge delay %d", channel, elapsed);
    } else if (s.State == kAcknowledgeWritten) {
        s.State = kIdle;
        switch (WaitForHostWord(channel, ACKNOWLEDGE_ANSWER, &elapsed)) {
        case WaitEnd::Closed: return VESK_ERR_CHANNEL_NOT_IN_USE;
        case WaitEnd::TimedOut: return NotAnswered(channel, 5, "\nchannel %d: interrupt acknowledge not responded");
        case WaitEnd::Done: break;
        }
        WRITE_REGISTER_USHORT(HostWord(BaseOf(channel)), 0);
        if (elapsed > kSlowUs)
            DbgPrint("\nchannel %d: ack interrupt acknowledge delay %d", channel, elapsed);
    }
    PUCHAR base = BaseOf(channel);
    if (!base)
        return VESK_ERR_CHANNEL_NOT_IN_USE;
    if (signal == SIGNAL_ACKNOWLEDGE)
        s.State = kAcknowledgeWritten;
    else if (signal != SIGNAL_CLOSE)
        s.State = kSignalWritten;
    const USHORT word = vesk_swap16(channel, signal);
    do {
        WRITE_REGISTER_USHORT(HostWord(base), word);
    } while (READ_REGISTER_USHORT(HostWord(base)) != word);
    hw_send_signal(channel);
    return VESK_OK;
}

// Offers the set bits to their modules; false (fatal error recorded) when
// one refuses.
bool AcceptAll(ULONG channel, USHORT word, USHORT* acknowledge)
{
    for (const SignalBit& b : kOfferOrder) {
        if (!(word & b.bit))
            continue;
        VESK_HANDSHAKE_OPS* owner = Owner(b.module);
        if (owner && owner->Accept(channel, b.bit)) {
            if (b.acknowledged)
                *acknowledge |= b.bit;
            continue;
        }
        if (vesk_channel_is_open(channel)) {
            DbgPrint("\nchannel %d: %s handshake error", channel, b.name);
            Fatal(channel, 1, b.bit);
        }
        return false;
    }
    return true;
}

bool ProcessAll(ULONG channel, USHORT word)
{
    for (ULONG n = 0; n < 16; ++n) {
        const USHORT bit = static_cast<USHORT>(1u << n);
        const SignalBit* b = (word & bit) ? BitEntry(bit) : nullptr;
        VESK_HANDSHAKE_OPS* owner = b ? Owner(b->module) : nullptr;
        if (!owner)
            continue;
        if (!owner->Process(channel, bit) && vesk_channel_is_open(channel)) {
            DbgPrint("\nchannel %d: signal processing error", channel);
            return false;
        }
    }
    return true;
}

// ---- Module operations ----

void HandshakeOpen(ULONG channel, ULONG mode, PUCHAR base)
{
    vesk_lock(channel);
    Channels[channel].State = kIdle;
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&Channels[channel].Base), base);
    vesk_unlock(channel);
}

// Without the lock: a sender waiting with the lock held sees the channel close.
void HandshakeClose(ULONG channel)
{
    WritePointerRelease(reinterpret_cast<PVOID volatile*>(&Channels[channel].Base), nullptr);
}

ULONG SendSignalOp(ULONG channel, USHORT signal) { return vesk_send_signal(channel, signal); }

void HandshakeInit()
{
    for (HandshakeState& s : Channels)
        s.Base = nullptr;
}

struct HandshakeModule {
    VESK_MODULE_TABLE Table;
    VESK_CHANNEL_OPS Channel;
    VESK_SIGNAL_OPS Signal;
};
PVOID HandshakeQuery(ULONG interfaceNumber);
const HandshakeModule Module{{HandshakeQuery, HandshakeInit}, {HandshakeOpen, HandshakeClose}, {SendSignalOp}};
PVOID HandshakeQuery(ULONG interfaceNumber)
{
    switch (interfaceNumber) {
    case VESK_IF_TABLE: return const_cast<HandshakeModule*>(&Module);
    case VESK_IF_CHANNEL: return const_cast<VESK_CHANNEL_OPS*>(&Module.Channel);
    case VESK_IF_SIGNAL: return const_cast<VESK_SIGNAL_OPS*>(&Module.Signal);
    default: return nullptr;
    }
}

} // namespace

void vesk_handshake_register()
{
    for (HandshakeState& s : Channels)
        s = HandshakeState{};
    vesk_register_module(&Module.Table, VESK_MODULE_HANDSHAKE);
}

ULONG vesk_send_signal(ULONG channel, USHORT signal)
{
    if (!IsChannel(channel) || !BaseOf(channel))
        return VESK_ERR_CHANNEL_NOT_IN_USE;
    vesk_lock(channel);
    const ULONG result = SendLocked(channel, signal);
    vesk_unlock(channel);
    return result;
}

void vesk_handshake_process(ULONG channel)
{
    if (!IsChannel(channel))
        return;
    PUCHAR base = BaseOf(channel);
    if (!base)
        return;
    const USHORT word = FirmwareWord(channel, base);
    if (word & SIGNAL_FATAL) {
        vesk_lock(channel);
        vesk_take_firmware_fatal_error(channel);
        vesk_unlock(channel);
        return;
    }
    if (vesk_send_signal(channel, SIGNAL_ACKNOWLEDGE) == VESK_ERR_FATAL_ERROR) {
        DbgPrint("\nchannel %d: send signal failed", channel);
        return;
    }
    USHORT acknowledge = 0;
    if (!AcceptAll(channel, word, &acknowledge))
        return;
    if (word & SIGNAL_INVALID) {
        DbgPrint("\nchannel %d: invalid handshake signal [0x%04X]", channel, word);
        Fatal(channel, 2, word);
        return;
    }
    if (!ProcessAll(channel, word))
        return;
    if (acknowledge && vesk_send_signal(channel, acknowledge) == VESK_ERR_FATAL_ERROR &&
        vesk_channel_is_open(channel))
        DbgPrint("\nchannel %d: send signal failed", channel);
}

} // namespace ristel
