/*
 * Decodes PA profile parameters from byte buffers and reads a block's parameters one after another
 * into a TpaPhysicalBlock. CpaBlockAccessorCore walks its list of relative offsets: ReadObject
 * issues one read at the slot and the start index plus the offset under a fresh invocation id, and
 * DoReadComplete checks that id, parses the reply, then reads the next offset or completes.
 * DoTransactionError ends the run instead. The base parser handles offsets 0-7,
 * CpaPhysicalBlockAccessorCore adds 8-25, and CpaPhysicalBlockAccessor owns the record it fills. A
 * fixed table maps manufacturer ids to names.
 */
#include "Quamber/UserInterface/AxPaAccessors.h"

#include "Platform/Win32/CodePage.h"
#include "Quamber/Framework/CmErrorInfo.h"
#include "Quamber/Framework/CmSystemError.h"
#include "Quamber/Framework/CmTrace.h"

#include <algorithm>
#include <iterator>
#include <vector>

namespace {

// Module and class tags for the traces and traced calls below.
constexpr const char16_t* kPaModule = u"PA";
constexpr const char16_t* kBlockClass = u"BAC";
constexpr const char16_t* kPhysicalClass = u"PBA";

constexpr CmMethodTags BlockTags(LPCWSTR method) { return CmMethodTags{kPaModule, kBlockClass, method}; }
constexpr CmMethodTags PhysicalTags(LPCWSTR method) { return CmMethodTags{kPaModule, kPhysicalClass, method}; }

template <class... A>
void BlockTrace(ULONG category, LPCWSTR method, LPCWSTR format, const A&... args)
{
    TraceMessage(category, kPaModule, kBlockClass, method, format, args...);
}

// The bytes [offset, offset + count) of the data; fewer: E_FAIL.
const BYTE* StringBytes(const CCmByteBuffer& data, ULONG offset, ULONG count)
{
    // The sum is taken in 64 bits so a large offset cannot wrap past the check; offset 10 with
    // count 2 on 11 bytes needs 12 and throws.
    if (uint64_t(offset) + count > data.GetLength())
        throw CCmCodeException(E_FAIL);
    return data.GetData() + offset;
}

// One entry of the id-to-name table; the name points to a static literal.
struct ManufacturerRow {
    USHORT id;
    const char16_t* name;
};

// Ids 1-160 are the manufacturer codes of HART field devices, which the PA
// profile uses for DEVICE_MAN_ID; further ids name other manufacturers.
// The names of ids 146-159, 257-273, 281, 282 and 287 are not known here:
// those devices show the unknown-manufacturer text (README).
constexpr ManufacturerRow kManufacturers[] = {
    {1, u"Acromag"},
    {2, u"Allen Bradley"},
    {3, u"Ametek"},
    {5, u"Elsag Bailey"},
    {6, u"Beckman"},
    {7, u"Bell Microsensor"},
    {8, u"Bourns"},
    {9, u"Bristol Babcock"},
    {10, u"Brooks Instrument"},
    {11, u"Chessell"},
    {12, u"Combustion Engineering"},
    {13, u"Daniel Industries"},
    {14, u"Delta"},
    {15, u"Dieterich Standard"},
    {16, u"Dohrmann"},
    {17, u"Endress+Hauser"},
    {18, u"Elsag Bailey"},
    {19, u"Fisher Controls"},
    {20, u"Foxboro"},
    {21, u"Fuji"},
    {22, u"Elsag Bailey"},
    {23, u"Honeywell"},
    {24, u"ITT Barton"},
    {25, u"Kay Ray/Sensall"},
    {26, u"ABB Automation Products GmbH"},
    {27, u"Leeds & Northrup"},
    {28, u"Leslie"},
    {29, u"M-System Co."},
    {30, u"Measurex"},
    {31, u"Micro Motion"},
    {32, u"Moore Industries"},
    {33, u"Moore Products"},
    {34, u"Ohkura Electric"},
    {35, u"Paine"},
    {36, u"Rochester Instrument Systems"},
    {37, u"Ronan"},
    {38, u"Rosemount"},
    {39, u"Peek Measurement"},
    {40, u"Schlumberger"},
    {41, u"Sensall"},
    {42, u"SIEMENS AG"},
    {43, u"Weed"},
    {44, u"Toshiba"},
    {45, u"Transmation"},
    {46, u"Rosemount Analytic"},
    {47, u"Metso Automation"},
    {48, u"Flowserve"},
    {49, u"Varec"},
    {50, u"Viatran"},
    {51, u"Delta/Weed"},
    {52, u"Westinghouse"},
    {53, u"Xomox"},
    {54, u"Yamatake"},
    {55, u"Yokogawa"},
    {56, u"Nuovo Pignone"},
    {57, u"Promac"},
    {58, u"Exac Corporation"},
    {59, u"Meggitt Mobrey"},
    {60, u"Arcom Control System"},
    {61, u"Princo"},
    {62, u"Smar"},
    {63, u"Foxboro Eckardt"},
    {64, u"Measurement Technology"},
    {65, u"Applied System Technologies"},
    {66, u"Samson"},
    {67, u"Sparling Instruments"},
    {68, u"Fireye"},
    {69, u"Krohne"},
    {70, u"Betz"},
    {71, u"Druck"},
    {72, u"SOR"},
    {73, u"Elcon Instruments"},
    {74, u"EMCO"},
    {75, u"Termiflex"},
    {76, u"VAF Instruments"},
    {77, u"Westlock Controls"},
    {78, u"Drexelbrook"},
    {79, u"Saab Tank Control"},
    {80, u"K-TEK"},
    {81, u"Flowdata"},
    {82, u"Draeger"},
    {83, u"Raytek"},
    {84, u"Meridian Instruments"},
    {85, u"BTG"},
    {86, u"Magnetrol"},
    {87, u"Neles-Jamesbury"},
    {88, u"Milltronics"},
    {89, u"HELIOS"},
    {90, u"Anderson Instrument Company"},
    {91, u"INOR"},
    {92, u"ROBERTSHAW"},
    {93, u"PEPPERL+FUCHS"},
    {94, u"ACCUTECH"},
    {95, u"Flow Measurement"},
    {96, u"KAMSTRUP"},
    {97, u"Knick"},
    {98, u"VEGA"},
    {99, u"MTS Systems Corp."},
    {100, u"Oval"},
    {101, u"Masoneilan-Dresser"},
    {102, u"BESTA"},
    {103, u"Ohmart"},
    {104, u"Harold Beck and Sons"},
    {105, u"rittmeyer instrumentation"},
    {106, u"Rossel Messtechnik"},
    {107, u"WIKA"},
    {108, u"Bopp & Reuther Heinrichs"},
    {109, u"PR Electronics"},
    {110, u"Jordan Controls"},
    {111, u"Valcom s.r.l."},
    {112, u"US ELECTRIC MOTORS"},
    {113, u"Apparatebau Hundsbach"},
    {114, u"Dynisco"},
    {115, u"Spriano"},
    {116, u"Direct Measurement"},
    {117, u"Klay Instruments"},
    {118, u"Action Instruments"},
    {119, u"MMG Automatika Muvek Rt."},
    {120, u"Buerkert Fluid Control Systems"},
    {121, u"AALIANT Process Mgt"},
    {122, u"PONDUS INSTRUMENTS"},
    {123, u"ZAP S.A. Ostrow Wielkopolski"},
    {124, u"GLI"},
    {125, u"Fisher-Rosemount Performance Technologies"},
    {126, u"Paper Machine Components"},
    {127, u"LABOM"},
    {128, u"Danfoss"},
    {129, u"Turbo"},
    {130, u"TOKYO KEISO"},
    {131, u"SMC"},
    {132, u"Status Instruments"},
    {133, u"Huakong"},
    {134, u"Duon System"},
    {135, u"Vortek Instruments, LLC"},
    {136, u"AG Crosby"},
    {137, u"Action Instruments"},
    {138, u"Keystone Controls"},
    {139, u"Thermo Electric Co."},
    {140, u"ISE-Magtech"},
    {141, u"Rota Yokogawa"},
    {142, u"Nivelco"},
    {143, u"Dwyer"},
    {144, u"Tek-Trol"},
    {145, u"Jumo"},
    {160, u"Fieldbus International"},
    {256, u"Rüeger"},
    {274, u"Baumüller Nürnberg El.GmbhCo"},
    {279, u"CORVANE AG"},
    {1488, u"BEKA associates Ltd."},
    {7556, u"Elomatic"},
    {65535, u"PNO"},
};

} // namespace

// ---- decoders ----

BYTE PaDecodeUnsigned8(const CCmByteBuffer& data, ULONG offset) { return data.GetByte(offset); }

USHORT PaDecodeUnsigned16(const CCmByteBuffer& data, ULONG offset) { return data.GetUInt16(offset, true); }

// Copies count bytes only after StringBytes has checked that they all lie inside the data.
void PaDecodeOctetString(const CCmByteBuffer& data, ULONG offset, BYTE* out, ULONG count)
{
    const BYTE* bytes = StringBytes(data, offset, count);
    std::copy(bytes, bytes + count, out);
}

CCmString PaDecodeVisibleString(const CCmByteBuffer& data, ULONG offset, ULONG count)
{
    // A zero length returns the empty string before the bounds check, so even an out-of-range
    // offset succeeds.
    if (count == 0)
        return CCmString();
    const auto* bytes = reinterpret_cast<LPCSTR>(StringBytes(data, offset, count));
    std::vector<WCHAR> text(count);
    // Code page 1252 maps each byte to one UTF-16 unit, so count units always suffice; the result
    // keeps every converted character, including any trailing blanks or zeros.
    const int converted = MultiByteToWideChar(1252, 0, bytes, int(count), text.data(), int(count));
    if (converted <= 0)
        CmThrowLastError();
    return CCmString(text.data(), ULONG(converted));
}

TpaMode PaDecodeMode(const CCmByteBuffer& data, ULONG offset)
{
    TpaMode mode;
    mode.actual = data.GetByte(offset);
    mode.permitted = data.GetByte(offset + 1);
    mode.normal = data.GetByte(offset + 2);
    return mode;
}

TpaAlarmSummary PaDecodeAlarmSummary(const CCmByteBuffer& data, ULONG offset)
{
    TpaAlarmSummary summary;
    // Four 16-bit values at two-byte steps, eight bytes in all.
    summary.current = data.GetUInt16(offset, true);
    summary.unacknowledged = data.GetUInt16(offset + 2, true);
    summary.unreported = data.GetUInt16(offset + 4, true);
    summary.disabled = data.GetUInt16(offset + 6, true);
    return summary;
}

TpaBlockObject PaDecodeBlockObject(const CCmByteBuffer& data, ULONG offset)
{
    // A fixed 20-byte layout packed without alignment, so numberOfParameters sits at bytes 15-16
    // and addressOfView1 at 17-18.
    TpaBlockObject object;
    object.reserved = data.GetByte(offset);
    object.blockObject = data.GetByte(offset + 1);
    object.parentClass = data.GetByte(offset + 2);
    object.blockClass = data.GetByte(offset + 3);
    // ddReference is a 32-bit value at bytes 4-7, and ddRevision follows at 8-9.
    object.ddReference = data.GetUInt32(offset + 4, true);
    object.ddRevision = data.GetUInt16(offset + 8, true);
    PaDecodeOctetString(data, offset + 10, object.profile);
    object.profileRevision = data.GetUInt16(offset + 12, true);
    object.executionTime = data.GetByte(offset + 14);
    object.numberOfParameters = data.GetUInt16(offset + 15, true);
    object.addressOfView1 = data.GetUInt16(offset + 17, true);
    object.numberOfViews = data.GetByte(offset + 19);
    return object;
}

// ---- CpaBlockAccessorCore ----

CpaBlockAccessorCore::CpaBlockAccessorCore(BYTE slot, BYTE startIndex, const CCmArray<ULONG>& objects,
                                           TpaPhysicalBlock* record)
    : m_slot(slot), m_startIndex(startIndex), m_objects(objects), m_record(record)
{
}

void CpaBlockAccessorCore::DoReset()
{
    // Clearing the id makes any completion still in flight count as stray.
    CmTracedCall(BlockTags(u"Reset"), [&] {
        m_invocationId = CCmGuid();
        m_position = 0;
    });
}

void CpaBlockAccessorCore::DoRun()
{
    CmTracedCall(BlockTags(u"Start"), [&] {
        BlockTrace(CM_TRACE_INFO, u"Start", u"Reading block (slot=%u,index=%u)", unsigned(m_slot),
                   unsigned(m_startIndex));
        // With nothing to read, the run completes at once with S_OK and no read is issued.
        if (m_objects.IsEmpty()) {
            BlockTrace(CM_TRACE_INFO, u"ReadFirstObject", u"No objects to read");
            Complete(S_OK);
            return;
        }
        // The position is reset here as well, so a run started without a reset still begins with
        // the first object.
        m_position = 0;
        ReadObject();
    });
}

void CpaBlockAccessorCore::ReadObject()
{
    CmTracedCall(BlockTags(u"ReadObject"), [&] {
        if (m_position < 0 || ULONG(m_position) >= m_objects.GetCount())
            throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
        // The entry is an offset from the block's start index, not an absolute index.
        const ULONG relative = m_objects.GetAt(m_position);
        // One block's parameters lie in one slot; DPV1 indices end at 254.
        if (uint64_t(m_startIndex) + relative > 254)
            throw CCmCodeException(CM_E_INDEX_OUT_OF_RANGE);
        // The check above keeps the sum within a BYTE.
        const BYTE index = BYTE(m_startIndex + relative);
        BlockTrace(CM_TRACE_INFO, u"ReadObject", u"Reading object %u (ofs=%u,slot=%u,index=%u)",
                   unsigned(m_position), unsigned(relative), unsigned(m_slot), unsigned(index));
        // Each read gets a fresh id, and only a completion or error carrying that id is accepted.
        m_invocationId = CCmGuid(true);
        Read(m_invocationId, m_slot, index);
    });
}

void CpaBlockAccessorCore::DoReadComplete(const CCmGuid& invocationId, const CCmByteBuffer& data)
{
    CmTracedCall(BlockTags(u"DoReadComplete"), [&] {
        // An empty id means no read is pending, so a late reply after a reset or after completion
        // is dropped.
        if (m_invocationId == CCmGuid() || invocationId != m_invocationId) {
            BlockTrace(CM_TRACE_WARN, u"DoReadComplete", u"Stray read completion (inv=%s)", invocationId.ToString());
            return;
        }
        // The id is cleared before parsing, so a second reply with the same id is ignored.
        m_invocationId = CCmGuid();
        const ULONG relative = m_objects.GetAt(m_position);
        BlockTrace(CM_TRACE_INFO, u"DoReadComplete", u"Object %u read (ofs=%u)", unsigned(m_position),
                   unsigned(relative));
        // Only non-empty replies are dumped to the trace; parsing runs either way.
        if (data.GetLength() > 0)
            TraceData(CM_TRACE_INFO, kPaModule, kBlockClass, u"DoReadComplete", u"Data:", data.GetData(),
                      data.GetLength(), data.GetLength());
        // m_position still names the object just read and advances only after parsing. The next
        // read is issued from this completion, so reads stay strictly one at a time.
        ParseObject(relative, data);
        ++m_position;
        // After the last object the run completes, so three objects take three reads and three
        // completions.
        if (ULONG(m_position) == m_objects.GetCount()) {
            BlockTrace(CM_TRACE_INFO, u"ReadNextObject", u"No more objects to read");
            Complete(S_OK);
            return;
        }
        ReadObject();
    });
}

void CpaBlockAccessorCore::DoTransactionError(const CCmGuid& invocationId, HRESULT localError, LONG, BYTE, BYTE,
                                              BYTE)
{
    CmTracedCall(BlockTags(u"DoTransactionError"), [&] {
        if (m_invocationId == CCmGuid() || invocationId != m_invocationId) {
            BlockTrace(CM_TRACE_WARN, u"DoTransactionError", u"Stray transaction error (inv=%s)",
                       invocationId.ToString());
            return;
        }
        m_invocationId = CCmGuid();
        // The trailing status arguments are not used; only localError decides the failure passed
        // to Complete.
        Complete(TransactionFailure(localError));
    });
}

// Clears the pending id so no completion is taken after the run has ended.
void CpaBlockAccessorCore::DoComplete() { m_invocationId = CCmGuid(); }

void CpaBlockAccessorCore::ParseObject(ULONG relativeIndex, const CCmByteBuffer& data)
{
    CmTracedCall(BlockTags(u"ParseObject"), [&] {
        // Without a record nothing can be stored, so E_POINTER is thrown before any decoding.
        if (!m_record)
            throw CCmCodeException(E_POINTER);
        TpaPhysicalBlock& r = *m_record;
        // Each decoder reads from offset 0 of that object's own reply. Offsets 0-7 each fill one
        // field of the record; any other offset is traced and rejected with E_FAIL.
        switch (relativeIndex) {
        case 0: r.blockObject = PaDecodeBlockObject(data, 0); break;
        case 1: r.staticRevision = PaDecodeUnsigned16(data, 0); break;
        case 2: PaDecodeOctetString(data, 0, r.tagDescription); break;
        case 3: r.strategy = PaDecodeUnsigned16(data, 0); break;
        case 4: r.alertKey = PaDecodeUnsigned8(data, 0); break;
        case 5: r.targetMode = PaDecodeUnsigned8(data, 0); break;
        case 6: r.mode = PaDecodeMode(data, 0); break;
        case 7: r.alarmSummary = PaDecodeAlarmSummary(data, 0); break;
        default:
            BlockTrace(CM_TRACE_ERROR, u"ParseObject", u"Object not recognized (obj=%u)", unsigned(relativeIndex));
            throw CCmCodeException(E_FAIL);
        }
    });
}

// ---- the physical block ----

namespace {
// DEVICE_CERTIFICATION is a visible string of 32 characters in the profile.
constexpr ULONG kCertificationLength = 32;
} // namespace

// Keeps its own pointer to the same record, so offsets 8-25 write to it directly.
CpaPhysicalBlockAccessorCore::CpaPhysicalBlockAccessorCore(BYTE slot, BYTE startIndex, const CCmArray<ULONG>& objects,
                                                           TpaPhysicalBlock* record)
    : CpaBlockAccessorCore(slot, startIndex, objects, record), m_physicalBlock(record)
{
}

void CpaPhysicalBlockAccessorCore::ParseObject(ULONG relativeIndex, const CCmByteBuffer& data)
{
    CmTracedCall(PhysicalTags(u"DoParseObject"), [&] {
        // Offsets outside 8-25 go to the base parser, which fills 0-7 and throws E_FAIL for the
        // rest, for example 26.
        if (relativeIndex < 8 || relativeIndex > 25) {
            CpaBlockAccessorCore::ParseObject(relativeIndex, data);
            return;
        }
        if (!m_physicalBlock)
            throw CCmCodeException(E_POINTER);
        TpaPhysicalBlock& r = *m_physicalBlock;
        switch (relativeIndex) {
        // Revision, identifier and serial strings are read as 16 characters and the certification
        // as 32; a shorter reply throws E_FAIL from the bounds check.
        case 8: r.softwareRevision = PaDecodeVisibleString(data, 0, 16); break;
        case 9: r.hardwareRevision = PaDecodeVisibleString(data, 0, 16); break;
        case 10: r.deviceManufacturerId = PaDecodeUnsigned16(data, 0); break;
        case 11: r.deviceId = PaDecodeVisibleString(data, 0, 16); break;
        case 12: r.deviceSerialNumber = PaDecodeVisibleString(data, 0, 16); break;
        // The diagnosis fields, descriptor, message and installation date are copied as raw bytes
        // rather than converted to text.
        case 13: PaDecodeOctetString(data, 0, r.diagnosis); break;
        case 14: PaDecodeOctetString(data, 0, r.diagnosisExtension); break;
        case 15: PaDecodeOctetString(data, 0, r.diagnosisMask); break;
        case 16: PaDecodeOctetString(data, 0, r.diagnosisMaskExtension); break;
        case 17: r.deviceCertification = PaDecodeVisibleString(data, 0, kCertificationLength); break;
        case 18: r.writeLocking = PaDecodeUnsigned16(data, 0); break;
        case 19: r.factoryReset = PaDecodeUnsigned16(data, 0); break;
        case 20: PaDecodeOctetString(data, 0, r.descriptor); break;
        case 21: PaDecodeOctetString(data, 0, r.deviceMessage); break;
        case 22: PaDecodeOctetString(data, 0, r.installationDate); break;
        case 23: r.localOperationEnable = PaDecodeUnsigned8(data, 0); break;
        case 24: r.identNumberSelector = PaDecodeUnsigned8(data, 0); break;
        case 25: r.hardwareWriteProtection = PaDecodeUnsigned8(data, 0); break;
        }
    });
}

// The record is the accessor's own m_data, and the slot and start index come from the directory
// entry.
CpaPhysicalBlockAccessor::CpaPhysicalBlockAccessor(const TpaCompositeDirectoryEntry& entry,
                                                   const CCmArray<ULONG>& objects)
    : CpaPhysicalBlockAccessorCore(entry.slot, entry.index, objects, &m_data)
{
}

void CpaPhysicalBlockAccessor::DoReset()
{
    CmTracedCall(PhysicalTags(u"DoReset"), [&] {
        // The record is cleared before the base reset, so a new run starts from an empty record
        // with no pending read.
        m_data.Reset();
        CpaPhysicalBlockAccessorCore::DoReset();
    });
}

bool PaGetManufacturerName(USHORT id, TpaManufacturer& manufacturer)
{
    // A linear search in which the first row with the id wins.
    const auto* row = std::find_if(std::begin(kManufacturers), std::end(kManufacturers),
                                   [id](const ManufacturerRow& r) { return r.id == id; });
    // On a miss the output is left untouched and false is returned, for example for id 4, which
    // has no row.
    if (row == std::end(kManufacturers))
        return false;
    // The name points into the static table, so it stays valid for the program's whole run.
    manufacturer.id = row->id;
    manufacturer.name = row->name;
    return true;
}
