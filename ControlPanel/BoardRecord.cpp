/*
 * Maps one board record onto the registry: each reader and writer picks the V5 or V6 key from the
 * board's operation mode and type, and a family's own values go through the helper that FamilyOf
 * selects. Writes run through WriteBatch, which makes every write of a run even after one fails
 * and keeps only the first failure in the optional WriteFailure. WriteBoardRecord deletes the
 * number's keys, then writes the generic values, then the family's values. ReadBoardRecord reads
 * the generic values from the V5 key first, because the type text and mode they yield decide which
 * family reader runs and which key it opens.
 */
#include "ControlPanel/BoardRecord.h"

#include "ControlPanel/KolmaRegistry.h"
#include "Platform/Base/Format.h"

#include <string>

namespace olvane {
namespace {

// PRO PCIe boards carry their own subtype.
constexpr DWORD kSubTypeProPciE = 16399;
// PC/104 and PC/104-S boards carry subtype 1.
constexpr DWORD kSubTypePc104 = 1;

// Pairs a type code with the text stored under Type; the tables below are searched in both
// directions, code to text and text to code.
struct TypeText {
    DWORD typeId;
    const WCHAR* text;
};

// In the loader's order of comparison.
constexpr TypeText kLoadableTypes[] = {
    {TYPE_KOLMABOARD, TYPE_TEXT_KOLMABOARD},
    {TYPE_KOLMA104, TYPE_TEXT_KOLMA104},
    {TYPE_KOLMA104_S, TYPE_TEXT_KOLMA104_S},
    {TYPE_KOLMAPCI, TYPE_TEXT_KOLMAPCI},
    {TYPE_KOLMACARD_2, TYPE_TEXT_KOLMACARD_2},
    {TYPE_KOLMAUSB, TYPE_TEXT_KOLMAUSB},
    {TYPE_KOLMAGATE, TYPE_TEXT_KOLMAGATE},
    {TYPE_KOLMAPRO_PCI, TYPE_TEXT_KOLMAPRO_PCI},
    {TYPE_KOLMAPRO_PCI_E, TYPE_TEXT_KOLMAPRO_PCI_E},
    {TYPE_KOLMAPRO_PC104, TYPE_TEXT_KOLMAPRO_PC104},
};

// Type texts whose boards the V6 driver runs in operation mode 1.
constexpr const WCHAR* kV6TypeTexts[] = {
    TYPE_TEXT_KOLMAUSB, TYPE_TEXT_KOLMAPRO_PCI, TYPE_TEXT_KOLMAPRO_PCI_E,
    TYPE_TEXT_KOLMAPRO_PC104, TYPE_TEXT_KOLMAPCI,
};

// Only the Ristel master mode selects the V6 key; every other mode, the Ristel master PA mode of
// gateways included, stays with the V5 key.
bool InV6Key(DWORD operationMode)
{
    return operationMode == OPERATION_MODE_RISTEL_MASTER;
}

// The key that holds a family's resources for the given mode.
std::u16string ResourceKeyPath(const BoardRecord& board)
{
    // Used by the ISA, PC Card and PCI helpers only; the USB and gateway helpers name their keys
    // directly.
    return InV6Key(board.operationMode) ? V6BoardKeyPath(board.boardNumber)
                                        : V5BoardKeyPath(board.boardNumber);
}

// Keeps the first failure only: once failure->error is nonzero, later failures leave it as it is,
// and a null pointer records nothing.
void NoteFailure(WriteFailure* failure, DWORD boardNumber, const std::u16string& valueName, LONG error)
{
    if (failure && failure->error == 0)
        *failure = WriteFailure{boardNumber, valueName, error};
}

// Collects the results of a run of writes: every write is made, the first
// failure is remembered.
class WriteBatch {
public:
    // The key is opened once for the whole batch, and every chained call writes to it.
    WriteBatch(const std::u16string& keyPath, DWORD boardNumber, WriteFailure* failure)
        : m_key(keyPath), m_boardNumber(boardNumber), m_failure(failure)
    {
    }

    // Each setter returns the batch so calls chain, and each write is attempted whatever the
    // earlier ones returned.
    WriteBatch& Dword(LPCWSTR name, DWORD value) { return Check(name, m_key.SetValue(name, REG_DWORD, &value, sizeof(value))); }
    WriteBatch& String(LPCWSTR name, const std::u16string& value)
    {
        // The byte count covers the characters only, with no terminator: a three-character text
        // gives 3 * sizeof(WCHAR) bytes.
        return Check(name, m_key.SetValue(name, REG_SZ, value.data(), static_cast<DWORD>(value.size() * sizeof(WCHAR))));
    }
    bool Ok() const { return m_ok; }

private:
    // Any result other than ERROR_SUCCESS clears m_ok for the rest of the batch and is passed to
    // NoteFailure under the value's name.
    WriteBatch& Check(LPCWSTR name, LONG error)
    {
        if (error != static_cast<LONG>(ERROR_SUCCESS)) {
            m_ok = false;
            NoteFailure(m_failure, m_boardNumber, name, error);
        }
        return *this;
    }

    CKolmaRegistry m_key;
    DWORD m_boardNumber;
    WriteFailure* m_failure;
    bool m_ok = true;
};

// The same six values go to the V5 key and, where GenericValuesInV6Key says so, to the V6 key.
bool WriteGeneric(const std::u16string& keyPath, const BoardRecord& board, WriteFailure* failure)
{
    return WriteBatch(keyPath, board.boardNumber, failure)
        .Dword(BoardValue::TypeId, board.typeId)
        .Dword(BoardValue::SubTypeId, board.subTypeId)
        .String(BoardValue::Type, board.typeText)
        .Dword(BoardValue::OperationMode, board.operationMode)
        .String(BoardValue::SymbolicLinkName, board.symbolicLinkName)
        .Dword(BoardValue::FirmwareFlag, board.firmwareFlag)
        .Ok();
}

bool WriteIsaResources(const BoardRecord& board, WriteFailure* failure)
{
    // A zero in any of the three values means automatic.
    return WriteBatch(ResourceKeyPath(board), board.boardNumber, failure)
        .Dword(BoardValue::IoPort, board.ioPort)
        .Dword(BoardValue::Interrupt, board.interrupt)
        .Dword(BoardValue::PhysBaseAddress, board.physBaseAddress)
        .Ok();
}

// OperationMode is written here as well, so in Ristel master mode it also reaches the V6 key,
// which otherwise only gets it with the generic values.
bool WritePcCardResources(const BoardRecord& board, WriteFailure* failure)
{
    return WriteBatch(ResourceKeyPath(board), board.boardNumber, failure)
        .Dword(BoardValue::Socket, board.socket)
        .Dword(BoardValue::OperationMode, board.operationMode)
        .Ok();
}

bool WritePciLocation(const BoardRecord& board, WriteFailure* failure)
{
    // Fields left at BOARD_VALUE_AUTOMATIC are written as that value, not omitted.
    return WriteBatch(ResourceKeyPath(board), board.boardNumber, failure)
        .Dword(BoardValue::PciBus, board.pciBus)
        .Dword(BoardValue::PciSlot, board.pciSlot)
        .Dword(BoardValue::PciFunction, board.pciFunction)
        .Ok();
}

// A USB board always has a V6 key with its serial number and mode.
bool WriteUsbValues(const BoardRecord& board, WriteFailure* failure)
{
    // Each batch is kept in its own constant so the V6 writes still run when the V5 write failed;
    // a plain && chain would skip them.
    const bool v5 = WriteBatch(V5BoardKeyPath(board.boardNumber), board.boardNumber, failure)
                        .Dword(BoardValue::OperationMode, board.operationMode)
                        .Ok();
    const bool v6 = WriteBatch(V6BoardKeyPath(board.boardNumber), board.boardNumber, failure)
                        .String(BoardValue::SerialDeviceNumber, board.serialDeviceNumber)
                        .Dword(BoardValue::OperationMode, board.operationMode)
                        .Ok();
    return v5 && v6;
}

// Gateways are served by the V5 driver alone.
bool WriteGatewayValues(const BoardRecord& board, WriteFailure* failure)
{
    // Written to the V5 key whatever the operation mode.
    return WriteBatch(V5BoardKeyPath(board.boardNumber), board.boardNumber, failure)
        .String(BoardValue::IpAddress, board.ipAddress)
        .String(BoardValue::KolmaGateName, board.kolmaGateName)
        .Dword(BoardValue::IpPort, board.ipPort)
        .String(BoardValue::ServiceName, board.serviceName)
        .Dword(BoardValue::RemoteBoardNumber, board.remoteBoardNumber)
        .Dword(BoardValue::MaxIdleTime, board.maxIdleTime)
        .Dword(BoardValue::MinDataIntervall, board.minDataIntervall)
        .Dword(BoardValue::MaxDataIntervall, board.maxDataIntervall)
        .Dword(BoardValue::ConnectTimeout, board.connectTimeout)
        .Dword(BoardValue::ResponseTimeout, board.responseTimeout)
        .Ok();
}

void ReadIsaResources(BoardRecord& board)
{
    CKolmaRegistry key(ResourceKeyPath(board));
    // A missing value reads as the given default, here 0 for automatic.
    key.QueryDword(BoardValue::IoPort, board.ioPort, 0);
    key.QueryDword(BoardValue::Interrupt, board.interrupt, 0);
    key.QueryDword(BoardValue::PhysBaseAddress, board.physBaseAddress, 0);
}

void ReadPcCardResources(BoardRecord& board)
{
    CKolmaRegistry key(ResourceKeyPath(board));
    // Only Socket is read; the PC Card's operation mode stays the one the generic read took from
    // the V5 key.
    key.QueryDword(BoardValue::Socket, board.socket, BOARD_VALUE_AUTOMATIC);
}

void ReadPciLocation(BoardRecord& board)
{
    CKolmaRegistry key(ResourceKeyPath(board));
    // Missing location values read as automatic.
    key.QueryDword(BoardValue::PciBus, board.pciBus, BOARD_VALUE_AUTOMATIC);
    key.QueryDword(BoardValue::PciSlot, board.pciSlot, BOARD_VALUE_AUTOMATIC);
    key.QueryDword(BoardValue::PciFunction, board.pciFunction, BOARD_VALUE_AUTOMATIC);
}

// The V6 key's mode replaces the one read from the V5 key.
void ReadUsbValues(BoardRecord& board)
{
    // Opened whatever the mode; a V6 key without OperationMode sets the mode to Ristel master,
    // replacing any mode read before.
    CKolmaRegistry key(V6BoardKeyPath(board.boardNumber));
    key.QueryString(BoardValue::SerialDeviceNumber, board.serialDeviceNumber, SERIAL_DEVICE_NUMBER_AUTO);
    key.QueryDword(BoardValue::OperationMode, board.operationMode, OPERATION_MODE_RISTEL_MASTER);
}

void ReadGatewayValues(BoardRecord& board)
{
    // Always the V5 key; missing texts read as empty, the port as automatic, the time-outs as the
    // header's defaults.
    CKolmaRegistry key(V5BoardKeyPath(board.boardNumber));
    key.QueryString(BoardValue::IpAddress, board.ipAddress, u"");
    key.QueryString(BoardValue::KolmaGateName, board.kolmaGateName, u"");
    key.QueryDword(BoardValue::IpPort, board.ipPort, BOARD_VALUE_AUTOMATIC);
    key.QueryString(BoardValue::ServiceName, board.serviceName, u"");
    key.QueryDword(BoardValue::RemoteBoardNumber, board.remoteBoardNumber, 0);
    key.QueryDword(BoardValue::MaxIdleTime, board.maxIdleTime, kDefaultMaxIdleTime);
    key.QueryDword(BoardValue::MinDataIntervall, board.minDataIntervall, kDefaultMinDataIntervall);
    key.QueryDword(BoardValue::MaxDataIntervall, board.maxDataIntervall, kDefaultMaxDataIntervall);
    key.QueryDword(BoardValue::ConnectTimeout, board.connectTimeout, kDefaultConnectTimeout);
    key.QueryDword(BoardValue::ResponseTimeout, board.responseTimeout, kDefaultResponseTimeout);
}

} // namespace

// The generic PnP card is in the PCI family, but TypeIdFromText never yields its code, so such a
// record comes from MakeBoardRecord and never from ReadBoardRecord.
BoardFamily FamilyOf(DWORD typeId)
{
    switch (typeId) {
    case TYPE_KOLMABOARD:
    case TYPE_KOLMA104:
    case TYPE_KOLMA104_S:
        return BoardFamily::Isa;
    case TYPE_KOLMACARD_2:
        return BoardFamily::PcCard;
    case TYPE_KOLMAPCI:
    case TYPE_KOLMAPRO_PCI:
    case TYPE_KOLMAPRO_PCI_E:
    case TYPE_KOLMAPRO_PC104:
    case TYPE_KOLMA_GEN_PNP_CARD:
        return BoardFamily::Pci;
    case TYPE_KOLMAUSB:
        return BoardFamily::Usb;
    case TYPE_KOLMAGATE:
        return BoardFamily::Gateway;
    default:
        return BoardFamily::None;
    }
}

const WCHAR* TypeTextOf(DWORD typeId)
{
    // Checked before the table because its code is not in kLoadableTypes; that keeps its text out
    // of TypeIdFromText.
    if (typeId == TYPE_KOLMA_GEN_PNP_CARD)
        return TYPE_TEXT_KOLMA_GEN_PNP_CARD;
    for (const TypeText& entry : kLoadableTypes) {
        if (entry.typeId == typeId)
            return entry.text;
    }
    // An unknown code gives an empty text.
    return u"";
}

DWORD TypeIdFromText(const std::u16string& typeText)
{
    // First exact match in table order wins; no match gives 0, which ReadGenericValues treats as
    // no loadable board.
    for (const TypeText& entry : kLoadableTypes) {
        if (typeText == entry.text)
            return entry.typeId;
    }
    return 0;
}

// Every other type uses its own code as subtype: a PCI board gets subTypeId TYPE_KOLMAPCI.
DWORD DefaultSubTypeId(DWORD typeId)
{
    switch (typeId) {
    case TYPE_KOLMA104:
    case TYPE_KOLMA104_S:
        return kSubTypePc104;
    case TYPE_KOLMAPRO_PCI_E:
        return kSubTypeProPciE;
    default:
        return typeId;
    }
}

// Decided by text, so the type text must be read before the mode. A PRO PCIe key without
// OperationMode reads as DP master; a gateway gets Ristel master PA only with the proxy subtype,
// an Ethernet gateway falls through to DP/FMS master.
DWORD DefaultOperationMode(const std::u16string& typeText, DWORD subTypeId)
{
    if (typeText == TYPE_TEXT_KOLMAUSB)
        return OPERATION_MODE_RISTEL_MASTER;
    if (typeText == TYPE_TEXT_KOLMAPRO_PCI || typeText == TYPE_TEXT_KOLMAPRO_PC104 ||
        typeText == TYPE_TEXT_KOLMAPRO_PCI_E)
        return OPERATION_MODE_DP_MASTER;
    if (typeText == TYPE_TEXT_KOLMAGATE && subTypeId == SUBTYPE_KOLMAGATE_PROXY)
        return OPERATION_MODE_RISTEL_MASTER_PA;
    return OPERATION_MODE_DP_FMS_MASTER;
}

// Both conditions are needed: a USB board in Ristel master mode writes both keys, a gateway never
// does because its text is not in kV6TypeTexts.
bool GenericValuesInV6Key(const BoardRecord& board)
{
    if (!InV6Key(board.operationMode))
        return false;
    for (const WCHAR* text : kV6TypeTexts) {
        if (board.typeText == text)
            return true;
    }
    return false;
}

BoardRecord MakeBoardRecord(DWORD boardNumber, DWORD typeId, DWORD operationMode)
{
    BoardRecord board;
    board.boardNumber = boardNumber;
    board.typeId = typeId;
    board.subTypeId = DefaultSubTypeId(typeId);
    board.typeText = TypeTextOf(typeId);
    board.operationMode = operationMode;
    // Board 3 gets the name "Node3"; all fields not set here keep their BoardRecord defaults.
    board.symbolicLinkName = plat::Format(u"Node%d", boardNumber).text;
    return board;
}

BoardRecord MakeGatewayRecord(DWORD boardNumber, DWORD subTypeId, DWORD operationMode,
                              const std::u16string& address, DWORD remoteBoardNumber)
{
    BoardRecord board = MakeBoardRecord(boardNumber, TYPE_KOLMAGATE, operationMode);
    // Replaces the default subtype, which for a gateway would be TYPE_KOLMAGATE itself.
    board.subTypeId = subTypeId;
    board.ipAddress = address;
    // The one address serves as both the IP address and the gateway name.
    board.kolmaGateName = address;
    board.remoteBoardNumber = remoteBoardNumber;
    return board;
}

std::u16string V5BoardKeyPath(DWORD boardNumber)
{
    return CKolmaRegistry::KeyPath(TAVLON_PARAMETERS_KEY, boardNumber);
}

std::u16string V6BoardKeyPath(DWORD boardNumber)
{
    return CKolmaRegistry::KeyPath(RISTEL_PARAMETERS_KEY, boardNumber);
}

BOOL DeleteBoardRecord(DWORD boardNumber, WriteFailure* failure)
{
    LONG error = ERROR_SUCCESS;
    const BOOL deleted = CKolmaRegistry(TAVLON_PARAMETERS_KEY, boardNumber).DeleteBoardKeys(&error);
    if (!deleted)
        NoteFailure(failure, boardNumber, u"", error);
    return deleted;
}

BOOL WriteGenericValues(const BoardRecord& board, WriteFailure* failure)
{
    // Deleting first keeps values of a board previously held by this number out of the new keys; a
    // failed delete does not stop the writes.
    bool ok = DeleteBoardRecord(board.boardNumber, failure);
    // The write stands left of && so it runs even when ok is already false.
    ok = WriteGeneric(V5BoardKeyPath(board.boardNumber), board, failure) && ok;
    if (GenericValuesInV6Key(board))
        ok = WriteGeneric(V6BoardKeyPath(board.boardNumber), board, failure) && ok;
    return ok;
}

BOOL WriteOwnValues(const BoardRecord& board, WriteFailure* failure)
{
    switch (FamilyOf(board.typeId)) {
    case BoardFamily::Isa:
        return WriteIsaResources(board, failure);
    case BoardFamily::PcCard:
        return WritePcCardResources(board, failure);
    case BoardFamily::Pci:
        return WritePciLocation(board, failure);
    case BoardFamily::Usb:
        return WriteUsbValues(board, failure);
    case BoardFamily::Gateway:
        return WriteGatewayValues(board, failure);
    case BoardFamily::None:
        break;
    }
    // An unknown family writes nothing and counts as success.
    return TRUE;
}

BOOL WriteBoardRecord(const BoardRecord& board, WriteFailure* failure)
{
    // Generic before own: the generic write deletes the keys, so the reverse order would wipe the
    // family's values; both results are held so the second write runs even after the first fails.
    const bool generic = WriteGenericValues(board, failure);
    const bool own = WriteOwnValues(board, failure);
    return generic && own;
}

bool ReadGenericValues(DWORD boardNumber, BoardRecord& board)
{
    board.boardNumber = boardNumber;
    CKolmaRegistry v5(V5BoardKeyPath(boardNumber));
    // SubTypeId and Type are read before OperationMode because its default depends on them.
    v5.QueryDword(BoardValue::SubTypeId, board.subTypeId, 0);
    v5.QueryString(BoardValue::Type, board.typeText, u"");
    v5.QueryDword(BoardValue::OperationMode, board.operationMode,
                  DefaultOperationMode(board.typeText, board.subTypeId));
    // The record's current name is the default, so a missing name keeps it.
    v5.QueryString(BoardValue::SymbolicLinkName, board.symbolicLinkName, board.symbolicLinkName);
    // The type code comes from the Type text, not from a stored TypeId.
    board.typeId = TypeIdFromText(board.typeText);
    if (board.typeId == 0)
        return false;
    // In Ristel master mode the flag comes from the V6 key for every type, unlike the write rule,
    // which also checks the type text.
    if (InV6Key(board.operationMode))
        CKolmaRegistry(V6BoardKeyPath(boardNumber)).QueryDword(BoardValue::FirmwareFlag, board.firmwareFlag, 0);
    else
        v5.QueryDword(BoardValue::FirmwareFlag, board.firmwareFlag, 0);
    return true;
}

void ReadOwnValues(BoardRecord& board)
{
    switch (FamilyOf(board.typeId)) {
    case BoardFamily::Isa:
        ReadIsaResources(board);
        break;
    case BoardFamily::PcCard:
        ReadPcCardResources(board);
        break;
    case BoardFamily::Pci:
        ReadPciLocation(board);
        break;
    case BoardFamily::Usb:
        ReadUsbValues(board);
        break;
    case BoardFamily::Gateway:
        ReadGatewayValues(board);
        break;
    case BoardFamily::None:
        break;
    }
}

bool ReadBoardRecord(DWORD boardNumber, BoardRecord& board)
{
    if (!ReadGenericValues(boardNumber, board))
        return false;
    // Runs after the generic read because the family and the key it opens come from the type and
    // mode read there.
    ReadOwnValues(board);
    return true;
}

DWORD ReadBoardStatus(const BoardRecord& board)
{
    // In Ristel master mode the Status comes from the V6 key unless the subtype is the proxy
    // gateway's; every other case reads the V5 key.
    const bool v6 = InV6Key(board.operationMode) && board.subTypeId != SUBTYPE_KOLMAGATE_PROXY;
    CKolmaRegistry key(v6 ? V6BoardKeyPath(board.boardNumber) : V5BoardKeyPath(board.boardNumber));
    // Preset so a missing value returns kNoBoardStatus.
    DWORD status = kNoBoardStatus;
    key.QueryDword(BoardValue::Status, status, kNoBoardStatus);
    return status;
}

} // namespace olvane
