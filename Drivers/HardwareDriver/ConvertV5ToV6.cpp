// V5 service requests of a forwarded board into V6 service entries, local
// confirmations and control-request inputs. DP (layer 11) goes to the V6
// client 12, FMB (5) to 8, the FDL interface (13) to 14. A request whose
// data is shorter than what its rule reads is refused (30) before anything
// is written or any state changes.
#include "Drivers/HardwareDriver/ConversionBytes.h"

namespace tavlon {
namespace {

using namespace conversion;

constexpr UCHAR kMasterStation = 127;
constexpr ULONG kSlaveRecordLength = 760;
constexpr ULONG kMasterRecordLength = 443;

// The converter's view of one request.
struct Request {
    // Context of the request being converted: V5 header and data on the way in, V6 header and data
    // plus the local confirmation on the way out.
    ConversionContext* ctx;
    // The V5 request data. Every read from it is guarded by Has against length.
    const UCHAR* D;
    ULONG length;
    // Start of the V6 entry's data area. Data() sizes and zeroes it.
    PUCHAR V;

    // True when the V5 data holds at least n bytes. Each rule checks this before its first read,
    // so a short request is refused before any field is written.
    bool Has(ULONG n) const { return length >= n; }
    // Empties both outputs so neither a V6 entry nor a local confirmation carries data.
    // convert_service_v5_to_v6 later adds only the header sizes.
    ConvertAction Refuse(ULONG error) const
    {
        ctx->V5Error = error;
        ctx->V6Header->DataLength = 0;
        ctx->OutLength = 0;
        return CONVERT_ACTION_LOCAL_ERROR;
    }
    // Sets the V6 data length; the data start zeroed.
    void Data(ULONG n) const
    {
        // The zeroing comes after the length and before the caller's writes. Callers must
        // therefore fill V only after calling Data, or their bytes are wiped.
        ctx->V6Header->DataLength = n;
        RtlZeroMemory(V, n);
    }
    void Service(ULONG service, ULONG reference, ULONG instance) const
    {
        ctx->V6Header->Service = service;
        ctx->V6Header->CommReference = reference;
        ctx->V6Header->Instance = instance;
    }
    // The local confirmation's data (n bytes, zeroed) and its result.
    PUCHAR Confirm(ULONG n, SHORT result = 0) const
    {
        // OutLength counts data only here. convert_service_v5_to_v6 adds the V5 header size
        // afterwards.
        RtlZeroMemory(ctx->OutData, n);
        ctx->OutLength = static_cast<USHORT>(n);
        ctx->OutHeader->result = result;
        return ctx->OutData;
    }
    // A two-byte confirmation holding value. Callers pass a different action when the caller must
    // also act on the V6 data, as ActParamLoc does for slave states.
    ConvertAction ConfirmWord(USHORT value, ConvertAction action = CONVERT_ACTION_LOCAL_CONFIRMATION) const
    {
        PutU16(Confirm(2), value);
        return action;
    }
};

// Resets every V6 header field so no value from an earlier request survives. The user tag copied
// here comes back in the V5 block's user_tag on the V6-to-V5 side, which ties the answer to its
// request.
void StartEntry(ConversionContext* ctx, USHORT client)
{
    v6_service_descr* h = ctx->V6Header;
    ctx->V5Error = 0;
    h->CommReference = 0;
    h->Instance = 0;
    h->Service = 0;
    h->Primitive = VESK_PRIMITIVE_REQ;
    h->Result = 0;
    h->ClientId = client;
    h->UserTag = ctx->V5Header->user_tag;
    h->DataLength = 0;
    ctx->OutLength = 0;
}

// The local confirmation's header: the request's, from the layer's partner.
void StartConfirmation(ConversionContext* ctx)
{
    const service_descr* in = ctx->V5Header;
    service_descr* out = ctx->OutHeader;
    out->comm_ref = in->comm_ref;
    // Any layer that is neither DP nor FMB is answered as the FDL interface's partner. Only the
    // FDLIF layer reaches this point with another value.
    out->layer = in->layer == LAYER_DP ? LAYER_DP_USR : in->layer == LAYER_FMB ? LAYER_FMB_USR : LAYER_FDLIF_USR;
    out->service = in->service;
    out->primitive = PRIMITIVE_CON;
    out->user_tag = in->user_tag;
    out->result = 0;
}

// Converts t between time and bit times at the rate of baud code baud. Forward computes t *
// numerator / denominator, truncated. Backward computes t * denominator / numerator, rounded up.
// Example, code 2: forward 10 gives 1000 * 9375 / 100000 = 93, and backward 93 gives ceil(93000 /
// 9375) = 10.
ULONG ByBaudCode(ULONG t, ULONG baud, bool forward)
{
    // bit times per 100 us = numerator / denominator
    struct Rate {
        ULONG numerator;
        ULONG denominator;
    };
    // Indexed by baud code. Entry 10 has a zero denominator, so that code is left unconverted.
    static constexpr Rate kRates[12] = {{96, 100},      {192, 100},       {9375, 1000}, {1875, 100},
                                        {50, 1},        {75, 1},          {150, 1},     {300, 1},
                                        {600, 1},       {1200, 1},        {0, 0},       {4545, 1000}};
    // Codes 12 and above and code 10 return t unchanged in both directions.
    if (baud >= 12 || kRates[baud].denominator == 0)
        return t;
    const Rate r = kRates[baud];
    if (forward) {
        // 32-bit arithmetic, the multiplication by 100 first where the rate has a fraction.
        if (r.denominator == 1)
            return t * r.numerator;
        return (t * 100u) * r.numerator / (r.denominator * 100u);
    }
    // The product is formed in 64 bits. The + numerator - 1 term rounds up, so a converted time is
    // never shorter than the bit count.
    const unsigned long long scaled = static_cast<unsigned long long>(t) * r.denominator;
    return static_cast<ULONG>((scaled + r.numerator - 1) / r.numerator);
}

// ---- Parameter records ----

// The master's record (DP form) from a 66-byte dp_bus_param block.
void BuildMasterRecord(PUCHAR V, const UCHAR* B)
{
    // Zeroing the full 443 bytes leaves every byte not copied below at zero, for example V[1],
    // V[10], V[12] and 34 to 39.
    RtlZeroMemory(V, kMasterRecordLength);
    V[0] = kMasterStation;
    V[2] = B[2];
    V[3] = B[3];
    RtlCopyMemory(V + 4, B + 4, 6);
    V[11] = B[10];
    V[13] = B[11];
    RtlCopyMemory(V + 14, B + 12, 4);
    V[18] = B[16];
    V[19] = B[17];
    V[20] = B[18];
    // Bit 0 of this byte is always set in the record, whatever the block holds.
    V[21] = static_cast<UCHAR>(B[19] | 1);
    // The 16-bit time at B[20] becomes a 32-bit bit-time count at the block's own baud code B[3].
    // ConvertTimeToBitTimes never yields 0.
    PutBe32(V + 22, ConvertTimeToBitTimes(Be16(B + 20), B[3]));
    RtlCopyMemory(V + 26, B + 22, 4);
    PutBe32(V + 30, 0x300);
    // The last 32 bytes of the 66-byte block (34 to 65) go to V[40] to V[71].
    RtlCopyMemory(V + 40, B + 34, 32);
}

// A slave's record from its 758-byte parameter block.
void BuildSlaveRecord(PUCHAR V, UCHAR station, const UCHAR* B)
{
    RtlZeroMemory(V, kSlaveRecordLength);
    V[0] = station;
    V[2] = B[0];
    V[3] = B[1];
    V[4] = B[2];
    V[5] = B[3];
    // Numbers in V6 records are big-endian.
    PutBe32(V + 6, 244);
    // The block's big-endian length counts its own two bytes, hence the minus 2. Example: 0x000A
    // gives e = 8 bytes copied from B[18] to V[20]. A value below 2 wraps in the USHORT and is
    // capped at 244.
    const ULONG e = Min(static_cast<USHORT>(Be16(B + 16) - 2), 244);
    V[19] = static_cast<UCHAR>(e);
    RtlCopyMemory(V + 20, B + 18, e);
    // Only when at least 8 bytes were copied is V[27] (from B[25]) tested. Bit 7 set marks the
    // record in V[4] bit 3 and puts 244 in V[8].
    if (e > 7 && (V[27] & 0x80)) {
        V[4] |= 8;
        V[8] = 244;
    }
    // The second length field follows the first part directly. When it is outside 3 to 244, it is
    // read again one byte further on.
    const UCHAR* P = B + 18 + e;
    ULONG f = Be16(P);
    if (f < 3 || f > 244) {
        ++P;
        f = Be16(P);
    }
    // At most 244 bytes go to V[512], ending at V[755]. The trailing 0xFFFFFFFF then fills V[756]
    // to V[759], the last bytes of the 760-byte record.
    const ULONG g = Min(static_cast<USHORT>(f - 2), 244);
    PutBe16(V + 510, g);
    RtlCopyMemory(V + 512, P + 2, g);
    PutBe32(V + 756, 0xFFFFFFFF);
}

// The master's record (FDL form) from a 20-byte fdl_bus_param.
void BuildFdlMasterRecord(PUCHAR V, const UCHAR* F)
{
    RtlZeroMemory(V, kMasterRecordLength);
    V[0] = kMasterStation;
    V[2] = F[0];
    V[3] = F[2];
    // fdl_bus_param numbers are read with U16 and stored big-endian, the V6 record's form.
    PutBe16(V + 4, U16(F + 4));
    PutBe16(V + 6, U16(F + 6));
    PutBe16(V + 8, U16(F + 8));
    V[11] = F[10];
    V[13] = F[11];
    // The two 16-bit fields at F[12] and F[14] become one 32-bit number: F[12] is the low half,
    // F[14] the high half.
    PutBe32(V + 14, U16(F + 12) | ULONG{U16(F + 14)} << 16);
    V[18] = F[16];
    // F[17] has no place in the record and is skipped.
    V[19] = F[18];
    V[20] = F[19];
    V[21] = 1;
    PutBe32(V + 22, 1);
    PutBe32(V + 30, 0x300);
}

// ---- DP ----

// V[0] = D[0], n bytes from D[4] with n from D[2]; the services 0, 1, 6, 230.
ConvertAction SendStationData(const Request& q, ULONG service, ULONG reference, bool bigEndianLength)
{
    if (!q.Has(4))
        return q.Refuse(E_IF_INVALID_PARAMETER);
    // Services 0, 1 and 230 carry a big-endian length that includes its own two bytes. Example:
    // 0x000A gives n = 8. Service 6 carries a plain count. Both are capped at 244.
    const ULONG n = bigEndianLength ? Min(static_cast<USHORT>(Be16(q.D + 2) - 2), 244) : Min(U16(q.D + 2), 244);
    if (!q.Has(4 + n))
        return q.Refuse(E_IF_INVALID_PARAMETER);
    q.Service(service, reference, 0);
    // 246 = two header bytes plus the largest 244-byte payload. V[1] records how many of those
    // bytes are real.
    q.Data(246);
    q.V[0] = q.D[0];
    q.V[1] = static_cast<UCHAR>(n);
    RtlCopyMemory(q.V + 2, q.D + 4, n);
    return CONVERT_ACTION_SEND;
}

ConvertAction SendStation(const Request& q, ULONG service, ULONG reference)
{
    if (!q.Has(1))
        return q.Refuse(E_IF_INVALID_PARAMETER);
    q.Service(service, reference, 0);
    q.Data(2);
    q.V[0] = q.D[0];
    return CONVERT_ACTION_SEND;
}

ConvertAction SendReadWrite(const Request& q, ULONG service, bool withData)
{
    if (!q.Has(4))
        return q.Refuse(E_IF_INVALID_PARAMETER);
    // D[3] is the data count, capped at 240. A read carries no data even when D[3] is nonzero.
    const ULONG n = withData ? Min(q.D[3], 240) : 0;
    if (!q.Has(4 + n))
        return q.Refuse(E_IF_INVALID_PARAMETER);
    q.Service(service, q.ctx->V5Header->comm_ref, 1);
    // The station goes into the high byte of ClientId. On the V6-to-V5 side, ClientHigh puts it
    // back into a negative confirmation's R[2].
    q.ctx->V6Header->ClientId = static_cast<USHORT>(q.D[0] << 8 | CLIENT_ID_DPV2);
    q.Data(withData ? 244 : 4);
    q.V[0] = q.D[0];
    // V keeps the order station, length, D[1], D[2]. Dpv1ReadWrite reverses this to restore the V5
    // order in its confirmation.
    q.V[1] = q.D[3];
    q.V[2] = q.D[1];
    q.V[3] = q.D[2];
    RtlCopyMemory(q.V + 4, q.D + 4, n);
    return CONVERT_ACTION_SEND;
}

ConvertAction Initiate(const Request& q)
{
    if (!q.Has(16))
        return q.Refuse(E_IF_INVALID_PARAMETER);
    // Two counts in the request give the variable part's size, at most 510 bytes.
    const ULONG extra = ULONG{q.D[13]} + q.D[15];
    if (!q.Has(16 + extra))
        return q.Refuse(E_IF_INVALID_PARAMETER);
    q.Service(7, q.ctx->V5Header->comm_ref, 1);
    // The copy below writes V[10] up to V[13 + extra], which is exactly the 14 + extra bytes. It
    // reads D up to D[15 + extra], which the Has check above covers.
    q.Data(14 + extra);
    q.V[0] = q.D[0];
    // The byte pairs at D[4..5] and D[10..11] are swapped. V[3] stays zero.
    q.V[1] = q.D[5];
    q.V[2] = q.D[4];
    RtlCopyMemory(q.V + 4, q.D + 6, 4);
    q.V[8] = q.D[11];
    q.V[9] = q.D[10];
    RtlCopyMemory(q.V + 10, q.D + 12, extra + 4);
    return CONVERT_ACTION_SEND;
}

ConvertAction SetSlaveAddress(const Request& q)
{
    if (!q.Has(8))
        return q.Refuse(E_IF_INVALID_PARAMETER);
    const ULONG n = Min(Be16(q.D + 2), 240);
    if (!q.Has(8 + n))
        return q.Refuse(E_IF_INVALID_PARAMETER);
    // The low byte of each reference is the V5 service echoed back: ServiceFromReference restores
    // it from the confirmation. The high byte here is the station.
    q.Service(35, q.D[0] * 256u + 7, 0);
    q.Data(246);
    q.V[0] = q.D[0];
    RtlCopyMemory(q.V + 1, q.D + 4, 4);
    q.V[5] = static_cast<UCHAR>(n);
    RtlCopyMemory(q.V + 6, q.D + 8, n);
    return CONVERT_ACTION_SEND;
}

// Maps the V5 master state byte to an operation mode number. Any unlisted byte maps to 0.
ULONG ModeOfMasterState(UCHAR state)
{
    switch (state) {
    case 0x40: return 1;
    case 0x80: return 2;
    case 0xC0: return 3;
    case 0x81: return 4;
    case 0xC1: return 5;
    default: return 0;
    }
}

// A request whose confirmation comes with the operation-mode event.
ConvertAction SetModeByEvent(const Request& q, ConversionState& s, ULONG mode)
{
    // The new mode is sent as a 4-byte value. The flags let the later operation-mode event
    // complete the V5 confirmation under the saved user tag.
    q.Data(4);
    PutU32(q.V, mode);
    s.Board.EventConfirmationPending = 1;
    s.Board.SavedUserTag = q.ctx->V5Header->user_tag;
    return CONVERT_ACTION_SET_OPERATION_MODE;
}

ConvertAction ActParamLoc(const Request& q, ConversionState& s)
{
    if (!q.Has(3))
        return q.Refuse(E_IF_INVALID_PARAMETER);
    const UCHAR address = q.D[1];
    // Addresses 0 to 125 are slaves, 127 is confirmed with no action, and 128 switches the
    // master's mode. 126 and anything above 128 are refused.
    if (address > 128 || address == 126)
        return q.Refuse(E_IF_INVALID_PARAMETER);
    if (address == 127)
        return q.ConfirmWord(0);
    if (address == 128) {
        // The caller's buffer is not written: an unknown mode byte simply means offline.
        const ULONG mode = ModeOfMasterState(q.D[2]);
        // A mode equal to the current one is confirmed at once, with no mode change requested.
        if (mode == s.Board.OperationMode)
            return q.ConfirmWord(0);
        return SetModeByEvent(q, s, mode);
    }
    // The V6 data is a zeroed slave-state bitmap, one bit per address. Only this request's address
    // bit is set below.
    q.Data(sizeof(v6_slave_state));
    // State byte 0x80 activates the slave. Its bit is set both in the outgoing bitmap and in the
    // board's record of activated slaves.
    if (q.D[2] == 0x80) {
        SetBit(q.V, address);
        SetBit(s.Board.ActivatedSlaves, address);
        return q.ConfirmWord(0, CONVERT_ACTION_LOCAL_CONFIRMATION_SET_SLAVE_STATE);
    }
    if (!TestBit(s.Board.ActivatedSlaves, address)) {
        // Deactivating a slave that was never activated answers 21. The V6 data length is dropped,
        // so no slave-state input goes out.
        q.ctx->V6Header->DataLength = 0;
        return q.ConfirmWord(21);
    }
    ClearBit(s.Board.ActivatedSlaves, address);
    SetBit(q.V, address);
    return q.ConfirmWord(0, CONVERT_ACTION_LOCAL_CONFIRMATION_SET_SLAVE_STATE);
}

// Stations 0 to 125 and the master's 127 may carry a parameter record.
bool ValidRecordStation(UCHAR station) { return station < 126 || station == kMasterStation; }

ConvertAction DownloadBegin(const Request& q, ConversionState& s)
{
    if (!q.Has(2))
        return q.Refuse(E_IF_INVALID_PARAMETER);
    const UCHAR station = q.D[1];
    // A 4-byte confirmation. An invalid station gets 19 in its first word, a valid one gets 240 in
    // R[2].
    PUCHAR R = q.Confirm(4);
    if (station == 126 || station >= 128)
        PutU16(R, 19);
    else
        R[2] = 240;
    // The download state is set for every station. DownloadEnd later refuses a station that
    // ValidRecordStation rejects.
    s.Board.DownloadActive = 1;
    s.Board.DownloadStation = station;
    // Only the block the station's record is built from is cleared, so pieces always land on
    // zeros.
    if (station == kMasterStation)
        RtlZeroMemory(s.Board.MasterBlock, sizeof s.Board.MasterBlock);
    else
        RtlZeroMemory(s.Board.SlaveBlock, sizeof s.Board.SlaveBlock);
    return CONVERT_ACTION_LOCAL_CONFIRMATION;
}

// The I/O counts of a slave record on its way, for the process image's
// layout once the V6 side has taken it.
void NoteSentSlave(const Request& q, ConversionState& s, UCHAR station)
{
    // Cleared first, so a station out of range or a configuration that cannot be counted leaves no
    // pending station.
    s.Board.SentStation = FWD_NO_STATION;
    UCHAR inputs = 0;
    UCHAR outputs = 0;
    // The counts come from the configuration just written into the built record: its big-endian
    // length at V[510] and bytes from V[512].
    const ULONG g = Be16(q.V + 510);
    if (station >= FWD_SLAVE_STATIONS || !CountConfiguration(q.V + 512, g, &inputs, &outputs))
        return;
    s.Board.SentStation = station;
    s.Board.SentInputs = inputs;
    s.Board.SentOutputs = outputs;
}

// V6 service 19 with the record of a station built from its block.
ConvertAction SendRecord(const Request& q, ConversionState& s, UCHAR station, ULONG reference, const UCHAR* block)
{
    // The reference's high byte is the station. On a positive confirmation of 19, TakeSentSlave
    // compares it with SentStation.
    q.Service(19, reference, 0);
    if (station == kMasterStation) {
        // The length is set directly instead of through Data, because each Build function zeroes
        // its whole record itself.
        q.ctx->V6Header->DataLength = kMasterRecordLength;
        BuildMasterRecord(q.V, block);
    } else {
        q.ctx->V6Header->DataLength = kSlaveRecordLength;
        BuildSlaveRecord(q.V, station, block);
        NoteSentSlave(q, s, station);
    }
    return CONVERT_ACTION_SEND;
}

ConvertAction DownloadPiece(const Request& q, ConversionState& s)
{
    if (!q.Has(6))
        return q.Refuse(E_IF_INVALID_PARAMETER);
    // Layout: D[0..1] piece length, D[3] station, D[4..5] offset, data from D[6].
    const ULONG n = U16(q.D);
    const ULONG offset = U16(q.D + 4);
    const UCHAR station = q.D[3];
    if (s.Board.DownloadActive) {
        if (station != s.Board.DownloadStation)
            return q.Refuse(E_IF_INVALID_PARAMETER);
        const bool master = station == kMasterStation;
        const ULONG end = master ? FWD_MASTER_BLOCK + 1 : FWD_SLAVE_BLOCK + 1;
        // The piece must end within the station's block: n + offset may not exceed the block size.
        if (n > 240 || n + offset >= end)
            return q.Refuse(E_IF_INVALID_DATA_SIZE);
        if (!q.Has(6 + n))
            return q.Refuse(E_IF_INVALID_PARAMETER);
        RtlCopyMemory((master ? s.Board.MasterBlock : s.Board.SlaveBlock) + offset, q.D + 6, n);
        return q.ConfirmWord(0);
    }
    // Without an active download, a single piece at offset 0 is taken as the whole record and sent
    // at once.
    if (n > 240 || offset != 0 || !ValidRecordStation(station))
        return q.Refuse(E_IF_INVALID_PARAMETER);
    // The block as far as the request carries it, zeros behind.
    UCHAR block[FWD_SLAVE_BLOCK] = {};
    // length is at least 6 here, so the subtraction cannot wrap. Bytes the request does not carry
    // stay zero in the block.
    const ULONG have = Min(n, q.length - 6);
    RtlCopyMemory(block, q.D + 6, have);
    return SendRecord(q, s, station, station * 256u + 225, block);
}

ConvertAction DownloadEnd(const Request& q, ConversionState& s)
{
    const bool active = s.Board.DownloadActive != 0;
    const UCHAR station = s.Board.DownloadStation;
    // The download state is cleared before any check, so every end request finishes the download,
    // including a refused one.
    s.Board.DownloadActive = 0;
    s.Board.DownloadStation = FWD_NO_STATION;
    // An end with no download under way answers 19.
    if (!active)
        return q.ConfirmWord(19);
    if (!ValidRecordStation(station))
        return q.Refuse(E_IF_INVALID_PARAMETER);
    return SendRecord(q, s, station, station * 256u + 228,
                      station == kMasterStation ? s.Board.MasterBlock : s.Board.SlaveBlock);
}

ConvertAction ReadMasterState(const Request& q, const ConversionState& s)
{
    if (!q.Has(2))
        return q.Refuse(E_IF_INVALID_PARAMETER);
    // A station other than the master gets a negative confirmation (result 1) with 21 in its four
    // bytes.
    if (q.D[1] != kMasterStation) {
        PutU32(q.Confirm(4, 1), 21);
        return CONVERT_ACTION_LOCAL_CONFIRMATION;
    }
    // 20 bytes. R[2..3] holds 16 and R[4] holds the state derived from the current operation mode.
    PUCHAR R = q.Confirm(20);
    PutU16(R + 2, 16);
    R[4] = MasterStateOfMode(s.Board.OperationMode);
    return CONVERT_ACTION_LOCAL_CONFIRMATION;
}

ConvertAction SlaveParameterRead(const Request& q)
{
    if (!q.Has(2))
        return q.Refuse(E_IF_INVALID_PARAMETER);
    const UCHAR part = q.D[0];
    // Part 8 reads nothing from V6. It only asks the caller to flush the history, with a 4-byte
    // confirmation.
    if (part == 8) {
        q.Confirm(4);
        return CONVERT_ACTION_LOCAL_CONFIRMATION_FLUSH_HISTORY;
    }
    if (part == 0 || part > 8 || q.D[1] >= 126)
        return q.Refuse(E_IF_INVALID_PARAMETER);
    // Parts 1 to 7 travel in the reference's high byte. SlaveParameterPart reads the part back
    // from there, and the low byte 232 is restored as the service.
    q.Service(18, part * 256u + 232, 0);
    q.Data(2);
    q.V[0] = q.D[1];
    return CONVERT_ACTION_SEND;
}

ConvertAction MasterDpParameters(const Request& q, const ConversionState& s)
{
    // The rule reads D up to D[41] (32 bytes from D[10]), so 42 bytes are needed.
    if (!q.Has(42))
        return q.Refuse(E_IF_INVALID_PARAMETER);
    q.Service(19, kMasterStation * 256u + 233, 0);
    q.ctx->V6Header->ClientId = CLIENT_ID_DPV2;
    q.Data(kMasterRecordLength);
    q.V[0] = kMasterStation;
    // The record starts from the bus parameters kept by FMB_SET_BUSPARAMETER. The writes that
    // follow replace those of its fields they cover.
    RtlCopyMemory(q.V + 2, s.Board.BusParameters, FWD_BUS_PARAMETER_BLOCK);
    q.V[21] |= 1;
    RtlCopyMemory(q.V + 26, q.D + 4, 2);
    RtlCopyMemory(q.V + 28, q.D + 6, 2);
    PutBe32(q.V + 30, 0x300);
    // The time at D[2] is converted with the baud code found at V[3], which comes from the stored
    // parameters copied above. This write must therefore follow the copy.
    PutBe32(q.V + 22, ConvertTimeToBitTimes(U16(q.D + 2), q.V[3]));
    RtlZeroMemory(q.V + 34, 6);
    RtlCopyMemory(q.V + 40, q.D + 10, 32);
    return CONVERT_ACTION_SEND;
}

} // namespace

ULONG ConvertTimeToBitTimes(ULONG t, ULONG baudCode)
{
    const ULONG bits = ByBaudCode(t, baudCode, true);
    // A zero result becomes 1. Example: t = 0 at any known baud code yields 1 bit time.
    return bits ? bits : 1;
}

ULONG ConvertBitTimesToTime(ULONG bits, ULONG baudCode) { return ByBaudCode(bits, baudCode, false); }

ConvertAction convert_service_v5_to_v6(ULONG board, ConversionContext* ctx)
{
    const service_descr* h = ctx->V5Header;
    // Cleared first, so a refused primitive or layer leaves no V6 entry.
    ctx->V6EntryLength = 0;
    if (h->primitive != PRIMITIVE_REQ) {
        ctx->V5Error = E_IF_INVALID_PRIMITIVE;
        return CONVERT_ACTION_LOCAL_ERROR;
    }
    ConvertAction action;
    switch (h->layer) {
    case LAYER_DP: action = convert_dp_to_dpv2_service(board, ctx); break;
    case LAYER_FMB: action = convert_fmb_to_dpv2_service(board, ctx); break;
    case LAYER_FDLIF: action = convert_fdlif_to_fdl_service(board, ctx); break;
    default: ctx->V5Error = E_IF_INVALID_LAYER; return CONVERT_ACTION_LOCAL_ERROR;
    }
    // A refused request has DataLength 0, so its entry length is the V6 header size alone.
    ctx->V6EntryLength = static_cast<USHORT>(ctx->V6Header->DataLength + V6_SERVICE_DESCR_SIZE);
    // OutLength held only the confirmation's data length. The V5 header size is added here for
    // every dispatched request.
    ctx->OutLength = static_cast<USHORT>(ctx->OutLength + sizeof(service_descr));
    return action;
}

ConvertAction convert_dp_to_dpv2_service(ULONG board, ConversionContext* ctx)
{
    // Per-board state. When it is absent, the confirmation header is already filled, so the
    // refusal still reaches the application.
    ConversionState* state = ConversionStateOf(board);
    StartEntry(ctx, CLIENT_ID_DPV2);
    StartConfirmation(ctx);
    const Request q{ctx, ctx->V5Data, ctx->V5DataLength, ctx->V6Data};
    if (!state)
        return q.Refuse(E_IF_NO_CNTRL_RES);
    ConversionState& s = *state;
    const UCHAR service = ctx->V5Header->service;
    // The station is the high byte of the references built below. It is 0 when there is no data,
    // and the handlers then refuse for length.
    const ULONG station = q.Has(1) ? q.D[0] * 256u : 0;
    switch (service) {
    case 0: return SendStationData(q, 38, station, true);
    case 1: return SendStationData(q, 37, station + 1, true);
    case 2: return SendStation(q, 34, station + 2);
    case DP_SLAVE_DIAG: return SendStation(q, 36, station + 3);
    case 4: return SendStation(q, 32, station + 4);
    case 5: return SendStation(q, 33, station + 5);
    case 6: return SendStationData(q, 40, station + 6, false);
    case DP_SET_SLAVE_ADD: return SetSlaveAddress(q);
    case DP_INITIATE: return Initiate(q);
    // Two bytes are passed unchanged on instance 1 under the V5 communication reference. Abort
    // confirmations come back through V6 service 8.
    case DP_ABORT:
        if (!q.Has(2))
            return q.Refuse(E_IF_INVALID_PARAMETER);
        q.Service(8, ctx->V5Header->comm_ref, 1);
        q.Data(2);
        q.V[0] = q.D[0];
        q.V[1] = q.D[1];
        return CONVERT_ACTION_SEND;
    case DP_READ: return SendReadWrite(q, 4, false);
    case DP_WRITE: return SendReadWrite(q, 5, true);
    case 68: return SendReadWrite(q, 6, true);
    // Global control becomes no V6 service (Service stays 0). The V6 data holds the two control
    // bytes D[2] and D[3] for the caller, and the application gets an empty 4-byte confirmation.
    case 14:
        if (!q.Has(4))
            return q.Refuse(E_IF_INVALID_PARAMETER);
        q.Data(sizeof(v6_global_control));
        q.V[0] = q.D[2];
        q.V[1] = q.D[3];
        q.Confirm(4);
        return CONVERT_ACTION_LOCAL_CONFIRMATION_GLOBAL_CONTROL;
    case DP_INIT_MASTER: return q.ConfirmWord(0);
    case DP_ACT_PARAM_LOC: return ActParamLoc(q, s);
    case DP_EXIT_MASTER:
        // An active mode is left by switching to mode 0. ExitPending marks the exit, and the
        // confirmation waits for the mode event. An inactive master is confirmed at once.
        if (s.Board.OperationMode != 0) {
            s.Board.ExitPending = 1;
            return SetModeByEvent(q, s, 0);
        }
        return q.ConfirmWord(0);
    case 225: return DownloadPiece(q, s);
    // The reference holds the station and 226. ReadParameters on the V6-to-V5 side builds the
    // master's or a slave's parameter block from the record read back.
    case 226:
        if (!q.Has(2))
            return q.Refuse(E_IF_INVALID_PARAMETER);
        if (q.D[1] == 126 || q.D[1] >= 128)
            return q.Refuse(E_IF_INVALID_PARAMETER);
        q.Service(18, q.D[1] * 256u + 226, 0);
        q.Data(2);
        q.V[0] = q.D[1];
        return CONVERT_ACTION_SEND;
    case 227: return DownloadBegin(q, s);
    case 228: return DownloadEnd(q, s);
    case 229:
        // V6 service 1 with reference 229. Service229 on the way back restores 229 from the
        // reference.
        q.Service(1, 229, 0);
        q.Data(2);
        return CONVERT_ACTION_SEND;
    case 230: {
        const ConvertAction action = SendStationData(q, 20, 230, true);
        // Bit 6 of the first data byte is set, and only after a successful build. A refusal has
        // zeroed V's length.
        if (action == CONVERT_ACTION_SEND)
            q.V[2] |= 0x40;
        return action;
    }
    case 231: return ReadMasterState(q, s);
    case 232: return SlaveParameterRead(q);
    case 233: return MasterDpParameters(q, s);
    case 234:
        // D[0] must be 0. The bytes D[2] and D[3] are swapped into V[3] and V[2].
        if (!q.Has(8) || q.D[0] != 0)
            return q.Refuse(E_IF_INVALID_PARAMETER);
        q.Service(26, ctx->V5Header->comm_ref, 0);
        q.Data(246);
        q.V[0] = q.D[0];
        q.V[1] = q.D[1];
        q.V[2] = q.D[3];
        q.V[3] = q.D[2];
        RtlCopyMemory(q.V + 4, q.D + 4, 4);
        return CONVERT_ACTION_SEND;
    // Services the V5 interface knows but this conversion does not carry.
    case 104: case 105: case 106: case 107: case 108: case 109: case 111: case 195:
        return q.Refuse(E_IF_NOT_SUPPORTED);
    default:
        DbgPrint("Tavlon/Ristel/convert_dp_to_dpv2_service: service=%x", service);
        return q.Refuse(E_IF_INVALID_SERVICE);
    }
}

namespace {

// FMB_SET_CONFIGURATION: the checks, then the channel's mode.
ConvertAction SetConfiguration(const Request& q, ConversionState& s)
{
    if (!q.Has(8))
        return q.Refuse(E_IF_INVALID_PARAMETER);
    // Negative answers are 38-byte confirmations with result 1. The code fills a 32-bit or a
    // 16-bit first field.
    auto negative = [&](ULONG code, bool wide) {
        PUCHAR R = q.Confirm(38, 1);
        if (wide)
            PutU32(R, code);
        else
            PutU16(R, code);
        return CONVERT_ACTION_LOCAL_CONFIRMATION;
    };
    const UCHAR* D = q.D;
    if (D[0] == 0xFF)
        return negative(0x0303, true);
    // D[1] and D[2] both 0xFF, or both 0, is refused. Exactly one of them 0xFF selects the form
    // below.
    if ((D[1] == 0xFF && D[2] == 0xFF) || (D[1] == 0 && D[2] == 0))
        return negative(0x020303, true);
    const USHORT size = U16(D + 6);
    if (size == 0)
        return negative(0x0200, false);
    if (size > 758)
        return negative(0x0201, false);
    // The DP form reads limits up to D[38..39], so it needs 40 bytes.
    if (D[1] == 0xFF && !q.Has(40))
        return q.Refuse(E_IF_INVALID_PARAMETER);
    // The selector is stored before the remaining checks, so a later negative answer still leaves
    // it changed.
    s.Fmb.Selector = U16(D + 4);
    v6_channel_open open{};
    // The FMB form: D[1] is not 0xFF, and D[2] must then be 0xFF.
    if (D[1] != 0xFF) {
        if (D[2] != 0xFF)
            return negative(0x020303, true);
        open = {1, 1};
        s.Fmb.DpConfigured = 0;
    } else {
        if (D[30] > 0x7F)
            return negative(0x0901, false);
        if (D[31] > 244 || D[32] > 244)
            return negative(0x0902, false);
        if (D[33] > 244)
            return negative(0x0905, false);
        if (U16(D + 36) > 128)
            return negative(0x0906, false);
        if (U16(D + 38) > 768)
            return negative(0x0907, false);
        open = {0, 1};
        s.Fmb.DpConfigured = 1;
    }
    // The channel-open values go to the caller as V6 data. The application's confirmation has no
    // data of its own.
    q.Data(sizeof open);
    RtlCopyMemory(q.V, &open, sizeof open);
    q.Confirm(0);
    return CONVERT_ACTION_OPEN_CHANNEL;
}

} // namespace

ConvertAction convert_fmb_to_dpv2_service(ULONG board, ConversionContext* ctx)
{
    ConversionState* state = ConversionStateOf(board);
    StartEntry(ctx, CLIENT_ID_FMB);
    StartConfirmation(ctx);
    const Request q{ctx, ctx->V5Data, ctx->V5DataLength, ctx->V6Data};
    if (!state)
        return q.Refuse(E_IF_NO_CNTRL_RES);
    ConversionState& s = *state;
    switch (ctx->V5Header->service) {
    // Both services close the channel. The board's conversion state is reset after the empty
    // confirmation is prepared.
    case FMB_SERVICE_20:
    case FMB_EXIT:
        q.Data(4);
        q.Confirm(0);
        reset_conversion_state(board);
        return CONVERT_ACTION_CLOSE_CHANNEL;
    case FMB_SET_BUSPARAMETER:
        if (!q.Has(sizeof(fdl_bus_param)))
            return q.Refuse(E_IF_INVALID_PARAMETER);
        q.Service(19, 0, 0);
        q.ctx->V6Header->DataLength = kMasterRecordLength;
        BuildFdlMasterRecord(q.V, q.D);
        // In DP configuration the record's bytes from V[2] are kept. MasterDpParameters (DP 233)
        // later builds its record from them.
        if (s.Fmb.DpConfigured)
            RtlCopyMemory(s.Board.BusParameters, q.V + 2, FWD_BUS_PARAMETER_BLOCK);
        return CONVERT_ACTION_SEND;
    case 24:
        // Reads the master's record. ConvertFmb answers V6 18 as FMB service 24.
        q.Service(18, 0, 0);
        q.Data(2);
        q.V[0] = kMasterStation;
        return CONVERT_ACTION_SEND;
    case 25:
        q.Service(48, 0, 0);
        q.Data(32);
        return CONVERT_ACTION_SEND;
    // The station list comes from V6 39 in DP configuration, else from V6 3 on instance 2.
    // ConvertFmb answers both as service 26.
    case 26:
        if (s.Fmb.DpConfigured)
            q.Service(39, 0, 0);
        else
            q.Service(3, 0, 2);
        q.Data(2);
        return CONVERT_ACTION_SEND;
    case FMB_SET_CONFIGURATION: return SetConfiguration(q, s);
    default: return q.Refuse(E_IF_INVALID_SERVICE);
    }
}

ConvertAction convert_fdlif_to_fdl_service(ULONG board, ConversionContext* ctx)
{
    StartEntry(ctx, CLIENT_ID_FDL);
    StartConfirmation(ctx);
    const Request q{ctx, ctx->V5Data, ctx->V5DataLength, ctx->V6Data};
    if (!ConversionStateOf(board))
        return q.Refuse(E_IF_NO_CNTRL_RES);
    const UCHAR service = ctx->V5Header->service;
    switch (service) {
    case 0:
    case 1:
    case 2: {
        if (!q.Has(6))
            return q.Refuse(E_IF_INVALID_PARAMETER);
        // D[5] is the data count, up to 244. The data starts at D[6] and is copied to V[6]. 250 =
        // 6 + 244.
        const ULONG n = q.D[5];
        if (n >= 245)
            return q.Refuse(E_IF_INVALID_DATA_SIZE);
        if (!q.Has(6 + n))
            return q.Refuse(E_IF_INVALID_PARAMETER);
        q.Service(service, 0, 2);
        q.Data(250);
        q.V[0] = q.D[2];
        q.V[1] = static_cast<UCHAR>(n);
        q.V[2] = q.D[1];
        q.V[3] = q.D[0];
        q.V[4] = q.D[3] ? 1 : 0;
        RtlCopyMemory(q.V + 6, q.D + 6, n);
        return CONVERT_ACTION_SEND;
    }
    case 3:
    case 4: {
        if (!q.Has(4))
            return q.Refuse(E_IF_INVALID_PARAMETER);
        const ULONG n = q.D[3];
        if (n >= 245)
            return q.Refuse(E_IF_INVALID_DATA_SIZE);
        if (!q.Has(4 + n))
            return q.Refuse(E_IF_INVALID_PARAMETER);
        // Both travel as V6 19 on instance 2. Reference 255 marks service 4, and ConvertFdl maps
        // it back by that value.
        q.Service(19, service == 4 ? 255 : 0, 2);
        q.Data(248);
        q.V[0] = static_cast<UCHAR>(n);
        q.V[1] = q.D[0];
        q.V[2] = q.D[1] ? 1 : 0;
        q.V[3] = service == 4 ? 0xFF : 0;
        RtlCopyMemory(q.V + 4, q.D + 4, n);
        return CONVERT_ACTION_SEND;
    }
    case 5:
        if (!q.Has(sizeof(fdl_bus_param)))
            return q.Refuse(E_IF_INVALID_PARAMETER);
        // Instance 0 and reference 0. FdlInstance0 answers V6 19 as FDL service 5.
        q.Service(19, 0, 0);
        q.ctx->V6Header->DataLength = kMasterRecordLength;
        BuildFdlMasterRecord(q.V, q.D);
        return CONVERT_ACTION_SEND;
    case 6:
        q.Service(18, 0, 0);
        q.Data(2);
        q.V[0] = kMasterStation;
        return CONVERT_ACTION_SEND;
    case 7:
    case 8:
    case 10: {
        if (!q.Has(1))
            return q.Refuse(E_IF_INVALID_PARAMETER);
        const bool activate = service != 10;
        // Reference = service * 256 + SAP, with bit 15 set for activation. Example: service 7 at
        // SAP 0x20 gives 0x8720. FdlSap reads 7 back from bits 8 to 14 and takes 10 when bit 15 is
        // clear.
        q.Service(23, (service * 256u + q.D[0]) | (activate ? 0x8000u : 0u), 0);
        q.Data(2);
        q.V[0] = q.D[0];
        q.V[1] = activate ? 0xFF : 0;
        return CONVERT_ACTION_SEND;
    }
    case 21:
        // Mode 1 as a 4-byte value goes to the caller, which both sets the mode and delivers the
        // empty confirmation.
        q.Data(4);
        PutU32(q.V, 1);
        q.Confirm(0);
        return CONVERT_ACTION_LOCAL_CONFIRMATION_SET_OPERATION_MODE;
    default: return q.Refuse(E_IF_NOT_SUPPORTED);
    }
}

} // namespace tavlon
