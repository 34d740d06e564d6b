// V6 confirmations and indications of a forwarded board into V5 blocks
// (DP, FDL and FMB form). Every length read from the V6 data is bounded by
// 244 and by the entry's own data length before anything is copied; a
// block is written to the application's buffer only when it fits there
// (else action 11).
#include "Drivers/HardwareDriver/ConversionBytes.h"

namespace tavlon {
namespace {

using namespace conversion;

// Upper bound for every length field read from V6 data.
constexpr ULONG kMaxLength = 244;

// The converter's view of one V6 entry and the V5 block it builds.
struct Entry {
    // The V6 entry's header. Its CommReference carries what the V5-to-V6 side encoded: station or
    // part in the high byte, V5 service in the low byte.
    const v6_service_descr& H;
    EntryData V;
    // The V5 block being built. Convert copies it out only for a local confirmation.
    V5Block& out;

    bool Negative() const { return H.Result != 0; }
    bool Confirmation() const { return H.Primitive == VESK_PRIMITIVE_CON; }
    // Error details are read only when the result is exactly 1.
    UCHAR Detail(ULONG i) const { return H.Result == 1 ? V[i] : 0; }
    // The high byte of ClientId, where SendReadWrite stored the station.
    UCHAR ClientHigh() const { return static_cast<UCHAR>(H.ClientId >> 8); }
    PUCHAR R() const { return out.R; }
    void Length(ULONG n) const { out.DataLength = n; }
    void Service(ULONG service) const { out.Header.service = static_cast<UCHAR>(service); }
    // Result 1 marks a negative V5 confirmation, 0 a positive one.
    void Result(bool negative) const { out.Header.result = negative ? 1 : 0; }
    // A length field of the V6 data, bounded by 244 and by what follows it.
    ULONG BoundedLength(ULONG value, ULONG dataAt) const { return V.Available(dataAt, Min(value, kMaxLength)); }
};

void StartBlock(Entry& e, UCHAR layer)
{
    // The whole header is reset. Handlers override the primitive for indications. With DataLength
    // 0, a handler that writes nothing delivers a header-only block.
    e.out.Header = service_descr{};
    e.out.Header.layer = layer;
    e.out.Header.user_tag = static_cast<UCHAR>(e.H.UserTag);
    e.out.Header.primitive = PRIMITIVE_CON;
    e.out.DataLength = 0;
}

// ---- DP ----

// Confirmation: result and R u16 = the detail; other primitives: the header.
void ShortForm(const Entry& e)
{
    if (!e.Confirmation())
        return;
    e.Result(e.Negative());
    PutU16(e.R(), e.Detail(2));
    e.Length(2);
}

// The low byte of the reference is the V5 service the request side stored. Example: station 5,
// service 2 gives 0x0502, which yields 2.
void ServiceFromReference(const Entry& e) { e.Service(e.H.CommReference & 0xFF); }

// DP_READ, DP_WRITE, 68: remote, length, slot, index, data.
void Dpv1ReadWrite(const Entry& e, UCHAR service, bool withData)
{
    e.Service(service);
    e.out.Header.comm_ref = static_cast<USHORT>(e.H.CommReference);
    if (!e.Confirmation())
        return;
    // A negative answer is 21, the station, 0x80 and two detail bytes. A positive one puts
    // station, D[1], D[2] and length back into the V5 order that SendReadWrite changed.
    PUCHAR R = e.R();
    if (e.Negative()) {
        e.Result(true);
        PutU16(R, 21);
        R[2] = e.ClientHigh();
        R[3] = 0x80;
        R[4] = e.Detail(2);
        R[5] = e.Detail(3);
        e.Length(6);
        return;
    }
    R[2] = e.V[0];
    R[3] = e.V[2];
    R[4] = e.V[3];
    R[5] = e.V[1];
    ULONG n = 0;
    if (withData) {
        // Only reads and service 68 return data. Its length is V[1], bounded by 244 and by the
        // entry's bytes after V[4].
        n = e.BoundedLength(e.V[1], 4);
        e.V.CopyTo(R + 6, 4, n);
    }
    e.Length(6 + n);
}

void Initiate(const Entry& e, ConversionState& s)
{
    e.out.Header.comm_ref = static_cast<USHORT>(e.H.CommReference);
    // The low 7 bits of the reference index the connection bitmap.
    const ULONG reference = e.H.CommReference & 0x7F;
    PUCHAR R = e.R();
    if (!e.Negative()) {
        e.Service(DP_INITIATE);
        // A positive indication sets only the service. The connection map is changed only by
        // confirmations.
        if (!e.Confirmation())
            return;
        e.V.CopyTo(R + 2, 0, 6);
        PutU16(R + 8, e.V[6] * 256u + e.V[7]);
        // The variable part's size V[9] + V[11] + 4 is limited to the bytes available from V[8].
        const ULONG n = e.V.Available(8, ULONG{e.V[9]} + e.V[11] + 4);
        e.V.CopyTo(R + 10, 8, n);
        e.Length(n + 10);
        SetBit(s.Board.ConnectionMap, reference);
        return;
    }
    // A refused initiate reaches the application as the connection's abort.
    e.Service(DP_ABORT);
    e.out.Header.primitive = PRIMITIVE_IND;
    // The decode byte picks the abort's layout. It is 0, and details are zero, unless the result
    // is exactly 1.
    const UCHAR decode = e.Detail(1);
    if (decode == 0) {
        R[2] = e.Detail(3);
    } else if (decode == 4) {
        PutU16(R, 255);
        R[2] = e.Detail(2);
    } else {
        R[2] = 70;
        R[4] = e.Detail(2);
        R[5] = e.Detail(3);
    }
    e.Length(6);
    ClearBit(s.Board.ConnectionMap, reference);
}

void AbortIndication(const Entry& e)
{
    e.Service(DP_ABORT);
    e.out.Header.comm_ref = static_cast<USHORT>(e.H.CommReference);
    e.out.Header.primitive = PRIMITIVE_IND;
    // A negative confirmation gives a header-only abort indication.
    if (e.Confirmation() && e.Negative())
        return;
    PUCHAR R = e.R();
    R[0] = e.V[0];
    R[1] = e.V[1];
    const UCHAR reason = e.V[2];
    // Reasons with bit 4 set keep their low nibble and gain 0x40. Example: 0x13 becomes 0x43.
    // Others pass unchanged.
    R[2] = (reason & 0x10) ? static_cast<UCHAR>((reason & 0x0F) | 0x40) : reason;
    R[4] = e.V[3];
    R[5] = e.V[4];
    e.Length(6);
}

// Negative confirmation of a parameter record (V6 19): detail and class.
USHORT RecordError(UCHAR detail, UCHAR code)
{
    // The class fills the high byte and the detail the low byte. Example: detail 5, code 2 gives
    // 0x1705. An unlisted code gives 0x1015 without the detail.
    USHORT cls;
    if (code == 1)
        cls = 0x1B00;
    else if (code == 2)
        cls = 0x1700;
    else if (code >= 4 && code <= 14)
        cls = 0x2000;
    else if (code == 31)
        cls = 0x0A00;
    else if (code >= 32 && code <= 34)
        cls = 0x0800;
    else if (code == 35 || code == 36)
        cls = 0x0600;
    else if (code == 37)
        cls = 0x0700;
    else if (code == 38)
        cls = 0x1200;
    else if (code == 39)
        cls = 0x0100;
    else if (code == 3 || (code >= 15 && code <= 18) || (code >= 40 && code <= 42))
        cls = 0x1000;
    else
        return 0x1015;
    return static_cast<USHORT>(detail | cls);
}

// Station services 2-6 (V6 32-34, 36, 40): status, station, length, data.
void StationData(const Entry& e, ULONG negativeLength, bool bigEndianLength, bool lengthPlusTwo)
{
    ServiceFromReference(e);
    if (!e.Confirmation())
        return;
    PUCHAR R = e.R();
    // Negative: detail, station from the reference's high byte, and the fixed length the caller
    // supplies (0 or 2).
    if (e.Negative()) {
        e.Result(true);
        PutU16(R, e.Detail(2));
        R[2] = static_cast<UCHAR>(e.H.CommReference >> 8);
        if (bigEndianLength)
            PutBe16(R + 4, negativeLength);
        else
            PutU16(R + 4, negativeLength);
        e.Length(6);
        return;
    }
    const ULONG n = e.BoundedLength(e.V[1], 2);
    R[2] = e.V[0];
    // Service 34 reports the length plus its own two bytes. The shown value comes from V[1]
    // itself, while the copy uses the bounded n.
    const ULONG shown = lengthPlusTwo ? e.V[1] + 2u : e.V[1];
    if (bigEndianLength)
        PutBe16(R + 4, shown);
    else
        PutU16(R + 4, shown);
    e.V.CopyTo(R + 6, 2, n);
    e.Length(6 + n);
}

// The read-back slave record's configuration (BE16 V[510] bytes at V[512]).
void CountRecordConfiguration(const Entry& e, PUCHAR inputs, PUCHAR outputs)
{
    const ULONG t = e.BoundedLength(e.V.Be16At(510), 512);
    // With no configuration bytes, the two count bytes are left unwritten.
    if (t)
        CountConfiguration(e.V.At(512), t, inputs, outputs);
}

// 226 for the master: the 66-byte dp_bus_param in its big-endian form.
void MasterParameters(const Entry& e)
{
    PUCHAR R = e.R();
    // R[2..3] holds the block size 66, and the block itself begins with the same size big-endian.
    // The confirmation's length is 4 + 66 = 70.
    PutU16(R + 2, 66);
    PUCHAR B = R + 4;
    PutBe16(B, 0x42);
    B[2] = e.V[2];
    B[3] = e.V[3];
    e.V.CopyTo(B + 4, 4, 6);
    B[10] = e.V[11];
    B[11] = e.V[13];
    e.V.CopyTo(B + 12, 14, 4);
    B[16] = e.V[18];
    B[17] = e.V[19];
    B[18] = e.V[20];
    B[19] = e.V[21];
    // The record's 32-bit bit-time count goes back to a 16-bit time at the record's baud code
    // V[3], rounding up.
    PutBe16(B + 20, ConvertBitTimesToTime(e.V.Be32At(22), e.V[3]));
    e.V.CopyTo(B + 22, 26, 4);
    PutBe32(B + 30, 0x22);
    e.V.CopyTo(B + 34, 40, 32);
    e.Length(70);
}

// 226 for a slave: the parameter block read back from its record.
void SlaveParameters(const Entry& e)
{
    PUCHAR R = e.R();
    PUCHAR B = R + 4;
    // B[0..1] is not taken from the record. It receives the block's total length at the end.
    B[2] = e.V[4];
    B[3] = e.V[5];
    // BuildSlaveRecord put this part's length in V[19] with V[18] zero, so the 16-bit read yields
    // it.
    const ULONG h = e.BoundedLength(e.V.Be16At(18), 20);
    PutBe16(B + 16, h + 2);
    e.V.CopyTo(B + 18, 20, h);
    PUCHAR P = B + 18 + h;
    const ULONG t = e.BoundedLength(e.V.Be16At(510), 512);
    PutBe16(P, t + 2);
    e.V.CopyTo(P + 2, 512, t);
    P += 2 + t;
    // A fixed 10-byte tail: length 8, the two I/O counts, 0xFFFFFFFF, then 2.
    PutBe16(P, 8);
    if (t)
        CountConfiguration(e.V.At(512), t, P + 2, P + 3);
    PutBe32(P + 4, 0xFFFFFFFF);
    PutBe16(P + 8, 2);
    // 18 header bytes + (h + 2) + (t + 2) + 10-byte tail = h + t + 30. Example: h = 8, t = 4 gives
    // n = 42 and a 46-byte confirmation.
    const ULONG n = h + t + 30;
    PutBe16(B, n);
    PutU16(R + 2, n);
    e.Length(n + 4);
}

// 232: one part of a slave's parameters, by the part number.
void SlaveParameterPart(const Entry& e)
{
    PUCHAR R = e.R();
    // The part number SlaveParameterRead placed in bits 8 to 15.
    const ULONG part = e.H.CommReference >> 8 & 0xFF;
    ULONG follows = 0;
    switch (part) {
    case 1:
        follows = 16;
        e.V.CopyTo(R + 4, 2, 2);
        R[6] = e.V[4];
        R[7] = e.V[5];
        break;
    case 2:
    case 3: {
        // Part 2 is the first variable part (length at 18, data at 20). Part 3 is the
        // configuration (length at 510, data at 512). Example: t = 8 gives follows = 10.
        const ULONG lengthAt = part == 2 ? 18 : 510;
        const ULONG t = e.BoundedLength(e.V.Be16At(lengthAt), lengthAt + 2);
        follows = t + 2;
        PutBe16(R + 4, t + 2);
        e.V.CopyTo(R + 6, lengthAt + 2, t);
        break;
    }
    case 4:
        follows = 8;
        PutBe16(R + 4, 8);
        CountRecordConfiguration(e, R + 6, R + 7);
        PutBe32(R + 8, 0xFFFFFFFF);
        break;
    case 5:
        follows = 2;
        PutBe16(R + 4, 2);
        break;
    case 6:
        follows = 10;
        R[7] = e.V[0];
        R[9] = static_cast<UCHAR>(e.V[0] | 0x80);
        CountRecordConfiguration(e, R + 10, R + 11);
        R[12] = e.V[4];
        R[13] = e.V[5];
        break;
    case 7: follows = 6; break;
    // Any other part reports 0 bytes following, a 4-byte confirmation.
    default: break;
    }
    // R[2..3] counts the bytes after R[4]. The block length is that count plus 4.
    PutU16(R + 2, follows);
    e.Length(follows + 4);
}

void ReadParameters(const Entry& e)
{
    ServiceFromReference(e);
    if (e.Negative()) {
        e.Result(true);
        PutU16(e.R(), e.Detail(2));
        e.Length(2);
        return;
    }
    const ULONG service = e.H.CommReference & 0xFF;
    // A record whose station byte is the master's 127 gets the DP bus-parameter form. Every other
    // record gets the slave form.
    if (service == 226)
        e.V[0] == 127 ? MasterParameters(e) : SlaveParameters(e);
    else
        SlaveParameterPart(e);
}

void Service229(const Entry& e)
{
    PUCHAR R = e.R();
    // An indication is always service 229. A confirmation takes its service from the reference,
    // which DP 229 set to 229.
    if (e.H.Primitive == VESK_PRIMITIVE_IND) {
        e.Service(229);
        e.out.Header.primitive = PRIMITIVE_IND;
    } else {
        ServiceFromReference(e);
        if (e.Negative()) {
            e.Result(true);
            PutU16(R, 19);
            e.Length(2);
            return;
        }
        PutU16(R + 4, e.V[0] * 256u + e.V[1]);
    }
    R[2] = e.V[2];
    // The data count V[3] is bounded by what follows V[4] and is written at R[6..7]. The data
    // follows from R[8].
    const ULONG n = e.BoundedLength(e.V[3], 4);
    PutU16(R + 6, n);
    e.V.CopyTo(R + 8, 4, n);
    e.Length(n + 8);
}

// The slave record the V6 side confirmed joins the process image's layout.
void TakeSentSlave(ConversionState& s, UCHAR station)
{
    // Only the station whose record NoteSentSlave counted takes the counts. The pending mark is
    // then cleared.
    if (station >= FWD_SLAVE_STATIONS || station != s.Board.SentStation)
        return;
    s.Board.SlaveInputs[station] = s.Board.SentInputs;
    s.Board.SlaveOutputs[station] = s.Board.SentOutputs;
    s.Board.SentStation = FWD_NO_STATION;
}

ConvertAction ConvertDp(Entry& e, ConversionState& s)
{
    StartBlock(e, LAYER_DP_USR);
    PUCHAR R = e.R();
    switch (e.H.Service) {
    // V6 service 1 answers DP 229, and Service229 also handles its indications.
    case 1: Service229(e); break;
    // DP_READ is given withData true and DP_WRITE false: only a read's confirmation carries the
    // data back.
    case 4: Dpv1ReadWrite(e, DP_READ, true); break;
    case 5: Dpv1ReadWrite(e, DP_WRITE, false); break;
    case 6: Dpv1ReadWrite(e, 68, true); break;
    case 7: Initiate(e, s); break;
    case 8:
    case 9: AbortIndication(e); break;
    case 18: ReadParameters(e); break;
    case 19:
        ServiceFromReference(e);
        if (!e.Confirmation())
            break;
        e.Result(e.Negative());
        PutU16(R, e.Negative() ? RecordError(e.Detail(2), e.Detail(3)) : 0);
        e.Length(2);
        // A positive record confirmation moves the pending slave's I/O counts into the process
        // image layout. The station is the reference's high byte.
        if (!e.Negative())
            TakeSentSlave(s, static_cast<UCHAR>(e.H.CommReference >> 8));
        break;
    case 20: ServiceFromReference(e); ShortForm(e); break;
    case 26:
        e.Service(234);
        e.out.Header.comm_ref = static_cast<USHORT>(e.H.CommReference);
        ShortForm(e);
        break;
    case 32:
    case 33:
    case 40: StationData(e, 0, true, false); break;
    // Service 34 shows its length big-endian plus two. Service 36 shows its plain length
    // little-endian. Both give 2 as the negative length.
    case 34: StationData(e, 2, true, true); break;
    case 36: StationData(e, 2, false, false); break;
    case 35:
        ServiceFromReference(e);
        if (!e.Confirmation())
            break;
        e.Result(e.Negative());
        PutU16(R, e.Detail(2));
        R[2] = static_cast<UCHAR>(e.H.CommReference >> 8);
        e.Length(4);
        break;
    case 37:
    case 38: ServiceFromReference(e); ShortForm(e); break;
    default:
        DbgPrint("Tavlon/Ristel/convert_dpv2_to_dp_service: unknown service = %x", e.H.Service);
        return CONVERT_ACTION_LOCAL_ERROR;
    }
    return CONVERT_ACTION_LOCAL_CONFIRMATION;
}

// ---- FDL and FMB ----

// The error-code mapping of negative bus-parameter confirmations.
USHORT BusParameterError(UCHAR code)
{
    // Each bus-parameter error code maps to a single-bit value. Codes not listed map to 0.
    switch (code) {
    case 1: return 1;
    case 2: return 2;
    case 4: case 6: return 32;
    case 5: return 64;
    case 7: return 16;
    case 8: case 10: return 128;
    case 9: return 256;
    case 11: case 14: return 512;
    case 12: return 1024;
    case 13: return 8192;
    case 3: case 15: case 16: return 0x4000;
    default: return 0;
    }
}

// The 224-byte answer of FDL service 6 (and FMB 24): the master's bus parameters.
void BusParametersRead(const Entry& e)
{
    PUCHAR R = e.R();
    R[0] = e.V[2];
    R[2] = e.V[3];
    PutU16(R + 4, e.V.Be16At(4));
    PutU16(R + 6, e.V.Be16At(6));
    PutU16(R + 8, e.V.Be16At(8));
    R[10] = e.V[11];
    R[11] = e.V[13];
    PutU32(R + 12, e.V.Be32At(14));
    R[16] = e.V[18];
    // R[17] is always 0xFF, and R[1], R[3], R[20], R[21] are not written.
    R[17] = 0xFF;
    R[18] = e.V[19];
    R[19] = e.V[20];
    // 202 bytes from V[199] fill R[22] to R[223], the end of the 224-byte answer.
    e.V.CopyTo(R + 22, 199, 202);
    e.Length(224);
}

// FDL 0 and 1 (and 19): the negative form, or a positive header.
void FdlNegative(const Entry& e)
{
    e.Result(true);
    const UCHAR code = e.Detail(3);
    // Detail 4 becomes 20, detail 5 becomes 16, and every other value 21.
    e.R()[0] = code == 4 ? 20 : code == 5 ? 16 : 21;
    e.Length(4);
}

// Status 0 and 8 to 10 count as success. 1 to 7 and anything above 10 are failures.
bool FdlFailureStatus(UCHAR status) { return (status >= 1 && status <= 7) || status > 10; }

// A positive confirmation that changes the operation mode: delivered once
// the last reported mode is 1, else the mode is set to 1 first.
ConvertAction ModeOne(const Entry& e, ULONG& lastReported)
{
    (void)e;
    // lastReported is the caller's per-board field. The first positive confirmation sets it to 1
    // and asks for the mode change, and later ones are delivered directly.
    if (lastReported == 1)
        return CONVERT_ACTION_LOCAL_CONFIRMATION;
    lastReported = 1;
    return CONVERT_ACTION_SET_OPERATION_MODE;
}

ConvertAction FdlSap(const Entry& e, ConversionState& s)
{
    const ULONG reference = e.H.CommReference;
    // Bit 15 marks activation, and bits 8 to 14 hold the V5 service (7 or 8). Without bit 15 the
    // service is 10. The SAP is the low byte.
    const ULONG service = (reference & 0x8000) ? (reference >> 8 & 0x7F) : 10;
    const ULONG sap = reference & 0xFF;
    e.Service(service);
    PUCHAR R = e.R();
    auto refuse = [&] {
        e.Result(true);
        R[0] = 21;
        e.Length(4);
    };
    if (e.Negative()) {
        refuse();
    } else if (service == 7 || service == 8) {
        // Activating a SAP already marked is refused. Otherwise it is marked.
        if (TestBit(s.Fdl.SapMap, sap))
            refuse();
        else
            SetBit(s.Fdl.SapMap, sap);
    } else {
        // Deactivating an unmarked SAP is refused. The bit is cleared either way.
        if (!TestBit(s.Fdl.SapMap, sap))
            refuse();
        ClearBit(s.Fdl.SapMap, sap);
    }
    return CONVERT_ACTION_LOCAL_CONFIRMATION;
}

ConvertAction FdlInstance0(const Entry& e, ConversionState& s)
{
    PUCHAR R = e.R();
    switch (e.H.Service) {
    case 18:
        e.Service(6);
        if (e.Negative()) {
            e.Result(true);
            R[0] = 20;
            e.Length(4);
        } else {
            BusParametersRead(e);
        }
        return CONVERT_ACTION_LOCAL_CONFIRMATION;
    case 19:
        e.Service(5);
        if (e.Negative()) {
            e.Result(true);
            R[0] = 21;
            PutU16(R + 2, BusParameterError(e.Detail(3)));
            e.Length(4);
            return CONVERT_ACTION_LOCAL_CONFIRMATION;
        }
        return ModeOne(e, s.Fdl.LastReportedMode);
    case 23: return FdlSap(e, s);
    default:
        DbgPrint("Tavlon/Ristel/convert_fdl_to_fdlif_service: unknown DPM service = %x", e.H.Service);
        return CONVERT_ACTION_LOCAL_ERROR;
    }
}

ConvertAction ConvertFdl(Entry& e, ConversionState& s)
{
    StartBlock(e, LAYER_FDLIF_USR);
    // Instance 0 carries the master-wide services (bus parameters and SAPs). The request services
    // travel on instance 2.
    if (e.H.Instance == 0)
        return FdlInstance0(e, s);
    PUCHAR R = e.R();
    const ULONG service = e.H.Service;
    switch (service) {
    case 0:
    case 1:
        e.Service(service);
        if (e.Negative()) {
            FdlNegative(e);
        } else if (service == 0 && FdlFailureStatus(e.V[4])) {
            e.Result(true);
            R[0] = e.V[4];
            e.Length(4);
        }
        break;
    case 2: {
        e.Service(2);
        const UCHAR status = e.V[4];
        e.Result(e.Negative() || FdlFailureStatus(status));
        // Status 0 is reported as 9. The result is negative on a failed entry or a failure status.
        R[0] = status ? status : 9;
        const ULONG n = e.BoundedLength(e.V[1], 18);
        R[1] = static_cast<UCHAR>(n);
        e.V.CopyTo(R + 2, 18, n);
        e.Length(n + 2);
        break;
    }
    case 16:
    case 17:
    case 18: {
        // Indications 16 to 18 arrive as V5 services 0 to 2.
        e.Service(service - 16);
        e.out.Header.primitive = PRIMITIVE_IND;
        R[0] = e.V[3];
        R[1] = e.V[2];
        R[2] = e.V[0];
        R[3] = e.V[4] ? 1 : 0;
        const ULONG c = e.BoundedLength(e.V[5], 12);
        R[5] = static_cast<UCHAR>(c);
        // 34 means no data. Otherwise the flag at V[4] picks 33 when set and 32 when clear.
        R[4] = c == 0 ? 34 : e.V[4] ? 33 : 32;
        e.V.CopyTo(R + 6, 12, c);
        e.Length(6 + c);
        break;
    }
    case 19:
        // Reference 255 is the mark convert_fdlif_to_fdl_service gives service 4. Any other value
        // is service 3.
        e.Service(e.H.CommReference == 255 ? 4 : 3);
        if (e.Negative())
            FdlNegative(e);
        break;
    default:
        DbgPrint("Tavlon/Ristel/convert_fdl_to_fdlif_service: unknown DPM_FDL service = %x", service);
        return CONVERT_ACTION_LOCAL_ERROR;
    }
    return CONVERT_ACTION_LOCAL_CONFIRMATION;
}

// A negative FMB confirmation: 38 bytes with the code in the first four.
void FmbNegative(const Entry& e, ULONG code)
{
    e.Result(true);
    PutBe32(e.R(), code);
    e.Length(38);
}

ConvertAction ConvertFmb(Entry& e, ConversionState& s)
{
    StartBlock(e, LAYER_FMB_USR);
    PUCHAR R = e.R();
    const bool good = e.Confirmation() && !e.Negative();
    switch (e.H.Service) {
    case 3:
    case 39: {
        e.Service(26);
        if (!good) {
            FmbNegative(e, 0x00070000);
            break;
        }
        ULONG pairs = 0;
        // Stations 0 to 126 in states 1 to 3 are listed as station and mapped state pairs: 1
        // becomes 0, 2 becomes 3, 3 becomes 2. Example: two such stations give R[1] = 2 and a
        // length of 6.
        for (ULONG station = 0; station < 127; ++station) {
            const UCHAR state = e.V[station];
            if (state < 1 || state > 3)
                continue;
            R[2 + 2 * pairs] = static_cast<UCHAR>(station);
            R[3 + 2 * pairs] = state == 1 ? 0 : state == 2 ? 3 : 2;
            ++pairs;
        }
        R[1] = static_cast<UCHAR>(pairs);
        e.Length(2 + 2 * pairs);
        break;
    }
    case 18:
        e.Service(24);
        if (good)
            BusParametersRead(e);
        else
            FmbNegative(e, 0x00050205);
        break;
    case 19:
        e.Service(FMB_SET_BUSPARAMETER);
        if (e.Negative()) {
            e.Result(true);
            PutU16(R, 0x0304);
            PutU16(R + 2, BusParameterError(e.Detail(3)));
            e.Length(38);
            break;
        }
        // In DP configuration the positive confirmation is delivered as is, with no mode change.
        if (s.Fmb.DpConfigured)
            break;
        return ModeOne(e, s.Fmb.LastReportedMode);
    case 48:
        e.Service(25);
        if (!good)
            FmbNegative(e, 0x00030403);
        break;
    default:
        DbgPrint("Tavlon/Ristel/convert_dpv2_to_fmb_service: service=%x Action=%x", e.H.Service, 0);
        return CONVERT_ACTION_LOCAL_ERROR;
    }
    return CONVERT_ACTION_LOCAL_CONFIRMATION;
}

using Converter = ConvertAction (*)(Entry& e, ConversionState& s);

// Runs one converter over the context's V6 entry and hands the block over.
ConvertAction Convert(ULONG board, ConversionContext* ctx, Converter converter)
{
    // Cleared first, so every action that does not deliver the block leaves no V5 data.
    ctx->OutLength = 0;
    ConversionState* s = ConversionStateOf(board);
    if (!s || !ctx->V6Header)
        return CONVERT_ACTION_LOCAL_ERROR;
    V5Block block;
    Entry e{*ctx->V6Header, EntryData(ctx->V6Data, ctx->V6DataLength), block};
    const ConvertAction action = converter(e, *s);
    // Only a local confirmation is copied out. Other actions, such as a mode change, discard the
    // block.
    if (action != CONVERT_ACTION_LOCAL_CONFIRMATION)
        return action;
    const ULONG length = sizeof(service_descr) + block.DataLength;
    // Example: a 70-byte block needs the V5 header size plus 70 bytes of buffer. If it does not
    // fit, nothing is copied.
    if (length > ctx->BufferSize)
        return ERROR_STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(ctx->OutHeader, &block.Header, sizeof block.Header);
    RtlCopyMemory(ctx->OutData, block.R, block.DataLength);
    ctx->OutLength = static_cast<USHORT>(length);
    return action;
}

} // namespace

ConvertAction convert_dpv2_to_dp_service(ULONG board, ConversionContext* ctx) { return Convert(board, ctx, ConvertDp); }

ConvertAction convert_fdl_to_fdlif_service(ULONG board, ConversionContext* ctx)
{
    return Convert(board, ctx, ConvertFdl);
}

ConvertAction convert_dpv2_to_fmb_service(ULONG board, ConversionContext* ctx)
{
    return Convert(board, ctx, ConvertFmb);
}

ConvertAction convert_service_v6_to_v5(ULONG board, ConversionContext* ctx)
{
    const v6_service_descr& h = *ctx->V6Header;
    // Only the low byte names the client. SendReadWrite stores the station in the high byte, so
    // the comparison must ignore it.
    const UCHAR client = static_cast<UCHAR>(h.ClientId);
    // The checks run in order: FMB entries on instance 0 or 2 first, then FDL confirmations and
    // any instance-2 indication, then DPV2 confirmations and every remaining indication.
    if (client == CLIENT_ID_FMB && (h.Instance == 0 || h.Instance == 2))
        return convert_dpv2_to_fmb_service(board, ctx);
    if ((client == CLIENT_ID_FDL && h.Primitive == VESK_PRIMITIVE_CON) ||
        (h.Instance == 2 && h.Primitive == VESK_PRIMITIVE_IND))
        return convert_fdl_to_fdlif_service(board, ctx);
    if ((client == CLIENT_ID_DPV2 && h.Primitive == VESK_PRIMITIVE_CON) || h.Primitive == VESK_PRIMITIVE_IND)
        return convert_dpv2_to_dp_service(board, ctx);
    DbgPrint("Tavlon/Ristel/convert_service_v6_to_v5() unsupported layer clientid=%x primitive=%x", h.ClientId,
             h.Primitive);
    // Any other entry, such as a confirmation for an unknown client, yields no V5 block.
    ctx->OutLength = 0;
    return CONVERT_ACTION_LOCAL_ERROR;
}

} // namespace tavlon
