// The per-board conversion state, V6 events into V5 blocks, the count of DP
// configuration bytes and the mapping of V6 statuses onto V5 statuses.
#include "Drivers/HardwareDriver/ConversionBytes.h"

namespace tavlon {
namespace {

using namespace conversion;

// There is one state per board number, zeroed by reset_conversion_state. Board numbers from
// FWD_STATE_BOARDS up have no state.
ConversionState TheStates[FWD_STATE_BOARDS];

// These are the two event bits with a V5 form: the operation-mode change and the token time-out.
// The converters clear each bit they handle in the record itself.
constexpr ULONG kEventModeBit = 0x1;
constexpr ULONG kEventTokenTimeoutBit = 0x200;
// The parts of an event record the conversion has no V5 form for: cleared.
constexpr ULONG kEventOtherBits = ~(kEventModeBit | kEventTokenTimeoutBit);
constexpr ULONG kModeOffline = 0;
constexpr ULONG kModeSpecial = 7;

constexpr UCHAR FM2_FAULT_ADDRESS = 1;
constexpr UCHAR FM2_FAULT_TTO = 3;
constexpr UCHAR FM2_FAULT_OUT_OF_RING = 5;
constexpr UCHAR FM2_MAC_ERROR = 19;
constexpr UCHAR FM2_HW_ERROR = 20;

// This pairs the event record, which is changed in place, with the V5 block built from it. The
// block starts zeroed and Start resets only the header and length, so data bytes never written
// stay 0.
struct EventBlock {
    ConversionContext* ctx;
    v6_event_record* E;
    V5Block block;

    void Start(UCHAR layer, UCHAR service, UCHAR primitive)
    {
        block.Header = service_descr{};
        block.Header.layer = layer;
        block.Header.service = service;
        block.Header.primitive = primitive;
        block.DataLength = 0;
    }
    // This sets the data to one little-endian word, replacing any data written before.
    void Word(USHORT value)
    {
        PutU16(block.R, value);
        block.DataLength = 2;
    }
};

// The fault code of an operation-mode event while offline; 0 for none.
UCHAR OfflineFault(ULONG state)
{
    // State codes not listed, 7 and up, have no fault code, so FaultForm drops the event.
    switch (state) {
    case 0: case 2: case 6: return FM2_FAULT_OUT_OF_RING;
    case 1: return FM2_FAULT_ADDRESS;
    case 3: return FM2_MAC_ERROR;
    case 4: case 5: return FM2_HW_ERROR;
    default: return 0;
    }
}

// FMB (layer 8) or FDL (layer 14) form: FM2 events, and the confirmation of
// the bus parameters once the master runs.
ConvertAction FaultForm(EventBlock& b, ConversionState& s, bool fdl)
{
    const UCHAR layer = fdl ? LAYER_FDLIF_USR : LAYER_FMB_USR;
    b.Start(layer, FMB_FM2_EVENT, PRIMITIVE_IND);
    v6_event_record& E = *b.E;
    // A token time-out wins over the mode change: it is reported as FM2_FAULT_TTO and only its own
    // bit is cleared, so the mode bit stays set in the record.
    if (E.ResultBits & kEventTokenTimeoutBit) {
        E.ResultBits &= ~kEventTokenTimeoutBit;
        b.Word(FM2_FAULT_TTO);
        return CONVERT_ACTION_LOCAL_CONFIRMATION;
    }
    E.ResultBits &= ~kEventModeBit;
    if (E.OperationMode == kModeOffline) {
        // When the FDL board goes offline, every SAP recorded in the map is forgotten.
        if (fdl)
            RtlZeroMemory(s.Fdl.SapMap, sizeof s.Fdl.SapMap);
        const UCHAR fault = OfflineFault(E.StateCode);
        if (!fault)
            return CONVERT_ACTION_LOCAL_ERROR;
        b.Word(fault);
        return CONVERT_ACTION_LOCAL_CONFIRMATION;
    }
    // Mode 7 events have no FMB or FDL form and are dropped.
    if (E.OperationMode == kModeSpecial)
        return CONVERT_ACTION_LOCAL_ERROR;
    // State 0 while not offline restarts the block as a confirmation without data:
    // FMB_SET_BUSPARAMETER on FMB, service 5 on FDL.
    if (E.StateCode == 0) {
        b.Start(layer, fdl ? 5 : FMB_SET_BUSPARAMETER, PRIMITIVE_CON);
        return CONVERT_ACTION_LOCAL_CONFIRMATION;
    }
    if (E.StateCode == 2) {
        b.Word(FM2_FAULT_OUT_OF_RING);
        return CONVERT_ACTION_LOCAL_CONFIRMATION;
    }
    return CONVERT_ACTION_LOCAL_ERROR;
}

// A confirmation that an event answers: the saved user tag when a request waits for it.
void EventConfirmation(EventBlock& b, ConversionState& s, UCHAR service)
{
    b.Start(LAYER_DP_USR, service, PRIMITIVE_CON);
    if (s.Board.EventConfirmationPending) {
        b.block.Header.user_tag = s.Board.SavedUserTag;
        s.Board.EventConfirmationPending = 0;
    }
}

// DP form: the master's state changes.
ConvertAction DpForm(EventBlock& b, ConversionState& s)
{
    v6_event_record& E = *b.E;
    E.ResultBits &= ~kEventModeBit;
    // The caller only sends states 0, 7 and 8 here, so a nonzero state is 7 or 8.
    if (E.StateCode != 0) {
        // With the board in mode 7, the event answers an activation. State 8 gives result 1 and
        // word 19; state 7 gives result 0 and word 0.
        if (s.Board.OperationMode == kModeSpecial) {
            EventConfirmation(b, s, DP_ACT_PARAM_LOC);
            const bool failed = E.StateCode == 8;
            b.block.Header.result = failed ? 1 : 0;
            b.Word(failed ? 19 : 0);
        } else {
            // Otherwise the event becomes an indication of four bytes: R[1] is 128, R[2] is the
            // master-state byte of the new mode, and R[0] and R[3] stay 0.
            b.Start(LAYER_DP_USR, DP_ACT_PARAM_LOC, PRIMITIVE_IND);
            b.block.R[1] = 128;
            b.block.R[2] = MasterStateOfMode(E.OperationMode);
            b.block.DataLength = 4;
        }
    } else if (s.Board.ExitPending) {
        EventConfirmation(b, s, DP_EXIT_MASTER);
        b.Word(0);
        s.Board.ExitPending = 0;
    } else if (E.OperationMode == kModeSpecial) {
        // Entering mode 7 with no exit waiting is recorded on the board but not reported.
        s.Board.OperationMode = kModeSpecial;
        return CONVERT_ACTION_LOCAL_ERROR;
    } else {
        EventConfirmation(b, s, DP_ACT_PARAM_LOC);
        b.Word(0);
    }
    // Each delivered DP form records the event's mode as the board's mode.
    s.Board.OperationMode = E.OperationMode;
    return CONVERT_ACTION_LOCAL_CONFIRMATION;
}

// One length byte of a special identifier: bits 0-5 plus 1, doubled for words.
ULONG LengthOf(UCHAR byte) { return ((byte & 0x3F) + 1u) * ((byte & 0x40) ? 2u : 1u); }

} // namespace

ConversionState* ConversionStateOf(ULONG board) { return board < FWD_STATE_BOARDS ? &TheStates[board] : nullptr; }

void reset_conversion_state(ULONG board)
{
    ConversionState* s = ConversionStateOf(board);
    if (!s)
        return;
    RtlZeroMemory(s, sizeof *s);
    // Zeroing would leave station 0 set, so the download and sent stations get FWD_NO_STATION
    // instead.
    s->Board.DownloadStation = FWD_NO_STATION;
    s->Board.SentStation = FWD_NO_STATION;
}

UCHAR MasterStateOfMode(ULONG mode)
{
    static constexpr UCHAR kStates[6] = {0, 0x40, 0x80, 0xC0, 0x81, 0xC1};
    // Mode 0 and modes 6 and up give 0; for example, mode 4 gives 0x81.
    return mode < 6 ? kStates[mode] : 0;
}

bool CountConfiguration(const UCHAR* config, ULONG count, UCHAR* inputs, UCHAR* outputs)
{
    // A configuration needs 1 to 244 identifier bytes, and anything else is refused before the
    // walk.
    if (count < 1 || count > 244)
        return false;
    // Totals are summed as ULONG, but only the low byte of each reaches the caller.
    ULONG in = 0;
    ULONG out = 0;
    ULONG i = 0;
    while (i < count) {
        const UCHAR id = config[i++];
        // A general identifier has bits 4-5 nonzero. Its size is bits 0-3 plus 1, doubled when bit
        // 6 is set; bit 4 counts it as input and bit 5 as output. For example, 0xE3 gives 8 output
        // bytes.
        if (id & 0x30) {
            const ULONG length = ((id & 0x0F) + 1u) * ((id & 0x40) ? 2u : 1u);
            if (id & 0x10)
                in += length;
            if (id & 0x20)
                out += length;
            continue;
        }
        // A special identifier has bits 4-5 zero. Bits 0-3 count the trailing manufacturer bytes,
        // with 15 meaning none, and bits 6-7 pick the length bytes that follow: 1 input, 2 output,
        // 3 output then input.
        ULONG manufacturer = id & 0x0F;
        if (manufacturer == 15)
            manufacturer = 0;
        switch (id >> 6) {
        case 0: break;
        case 1:
            // Every length byte and manufacturer byte must lie within count, else the
            // configuration is refused. For example, 0x42, 0x07 counts 8 inputs and then needs two
            // manufacturer bytes.
            if (i >= count)
                return false;
            in += LengthOf(config[i++]);
            break;
        case 2:
            if (i >= count)
                return false;
            out += LengthOf(config[i++]);
            break;
        default:
            if (i + 1 >= count)
                return false;
            out += LengthOf(config[i++]);
            in += LengthOf(config[i++]);
            break;
        }
        if (i + manufacturer > count)
            return false;
        i += manufacturer;
    }
    *inputs = static_cast<UCHAR>(in);
    *outputs = static_cast<UCHAR>(out);
    return true;
}

ConvertAction convert_event_v6_to_v5(ULONG board, ConversionContext* ctx)
{
    // OutLength is zeroed first, so every path that delivers nothing leaves no block length
    // behind.
    ctx->OutLength = 0;
    ConversionState* state = ConversionStateOf(board);
    if (!state || !ctx->V6Data)
        return CONVERT_ACTION_LOCAL_ERROR;
    ConversionState& s = *state;
    EventBlock b{ctx, reinterpret_cast<v6_event_record*>(ctx->V6Data), {}};
    v6_event_record& E = *b.E;
    // Only the mode event and the token time-out have a V5 form.
    E.ResultBits &= ~kEventOtherBits;
    if (E.ResultBits == 0)
        return CONVERT_ACTION_LOCAL_ERROR;
    // The board takes the FDL form when the FMB selector is 14 and is treated as DP when it is not
    // FDL and DP is configured; otherwise the FMB form applies.
    const bool fdl = s.Fmb.Selector == 14;
    const bool dp = !fdl && s.Fmb.DpConfigured;
    const ULONG st = E.StateCode;
    ConvertAction action;
    // The DP form covers only states 0, 7 and 8 without a token time-out. All other events, on DP
    // boards too, take the fault form.
    if (dp && (st == 0 || st == 7 || st == 8) && !(E.ResultBits & kEventTokenTimeoutBit))
        action = DpForm(b, s);
    else
        action = FaultForm(b, s, fdl);
    if (dp)
        E.ResultBits &= ~0x1FEu;
    if (action != CONVERT_ACTION_LOCAL_CONFIRMATION)
        return action;
    // BufferSize includes the header, so one data word needs the header size plus 2. Too small a
    // buffer returns ERROR_STATUS_BUFFER_TOO_SMALL with OutLength 0, and the state changes made
    // above stay in place.
    const ULONG length = sizeof(service_descr) + b.block.DataLength;
    if (length > ctx->BufferSize)
        return ERROR_STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(ctx->OutHeader, &b.block.Header, sizeof b.block.Header);
    RtlCopyMemory(ctx->OutData, b.block.R, b.block.DataLength);
    ctx->OutLength = static_cast<USHORT>(length);
    return action;
}

NTSTATUS convert_status_v6_to_v5(NTSTATUS status)
{
    const ULONG s = static_cast<ULONG>(status);
    // Bit 29 is the NTSTATUS customer bit. Statuses without it pass through, except
    // STATUS_DEVICE_DOES_NOT_EXIST, which the V5 side sees as no controller response.
    if ((s & 0x20000000u) == 0)
        return status == STATUS_DEVICE_DOES_NOT_EXIST ? IfErrorStatus(E_IF_NO_CNTRL_RES) : status;
    // The low 29 bits hold the V6 result code, which is mapped onto a V5 interface error.
    const ULONG result = s & 0x1FFFFFFFu;
    switch (result) {
    case vesk_slave_not_in_data_exchange: return IfErrorStatus(E_IF_DP_DATA_FLAG1);
    case VESK_ERR_FATAL_ERROR: return IfErrorStatus(E_IF_FATAL_ERROR);
    case VESK_ERR_INVALID_CHANNEL:
    case VESK_ERR_CHANNEL_NOT_IN_USE: return IfErrorStatus(E_IF_CHANNEL_NOT_IN_USE);
    case VESK_ERR_CHANNEL_ALREADY_IN_USE:
    case VESK_ERR_INVALID_ARRAY_INDEX:
    case VESK_ERR_INVALID_POINTER:
    case VESK_ERR_INVALID_SLAVE_ADDRESS:
    case VESK_ERR_INVALID_DATA_OFFSET:
    case VESK_ERR_INVALID_NUMBER_OF_SERVICES:
    case VESK_ERR_INVALID_LENGTH:
    case VESK_ERR_INVALID_OFFSET:
    case VESK_ERR_INVALID_MODE: return IfErrorStatus(E_IF_INVALID_PARAMETER);
    case VESK_ERR_NO_PROTOCOL_SOFTWARE_RESPONSE:
    case VESK_ERR_BOARD_DETACHED: return IfErrorStatus(E_IF_NO_CNTRL_RES);
    case VESK_ERR_SERVICE_INTERFACE_BUSY:
    case 274:
    case VESK_ERR_SERVICE_TEMPORARILY_NOT_EXECUTABLE: return IfErrorStatus(E_IF_BUSY);
    case VESK_ERR_INVALID_DATA_SIZE: return IfErrorStatus(E_IF_INVALID_DATA_SIZE);
    case VESK_ERR_MEMORY_ALLOCATION_FAILED: return IfErrorStatus(E_IF_NO_MEMORY);
    case VESK_ERR_INTERFACE_VERSION_CONFLICT: return IfErrorStatus(E_IF_VERSION_CONFLICT);
    case VESK_ERR_MODE_NOT_SUPPORTED:
    case VESK_ERR_SERVICE_NOT_SUPPORTED: return IfErrorStatus(E_IF_NOT_SUPPORTED);
    case VESK_ERR_INVALID_INSTANCE: return IfErrorStatus(E_IF_INVALID_LAYER);
    case VESK_ERR_INVALID_SERVICE: return IfErrorStatus(E_IF_INVALID_SERVICE);
    case VESK_ERR_NO_PARALLEL_SERVICES: return IfErrorStatus(E_IF_NO_PARALLEL_SERVICES);
    case VESK_ERR_SERVICE_STATE_CONFLICT: return IfErrorStatus(E_IF_SERVICE_STATE_CONFLICT);
    case VESK_ERR_UNKNOWN_RESULT: return IfErrorStatus(E_IF_UNKNOWN_RESULT);
    // Unlisted results keep their code, with the error severity and customer bits set; for
    // example, 0x123 gives 0xE0000123.
    default: return static_cast<NTSTATUS>(0xE0000000u | result);
    }
}

} // namespace tavlon
