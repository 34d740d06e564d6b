// One board's registry record as the applet writes and reads it: which key
// (V5 under Tavlon, V6 under Ristel) receives which value for each board type
// and operation mode. Every write and read goes through CKolmaRegistry.
#pragma once

#include "Include/BoardRegistry.h"
#include "Platform/Base/WinTypes.h"

#include <string>

namespace olvane {

// Defaults the applet uses for values it writes and for values missing on read.
inline constexpr DWORD kDefaultMaxIdleTime = 3000;
inline constexpr DWORD kDefaultMinDataIntervall = 10;
inline constexpr DWORD kDefaultMaxDataIntervall = 1000;
inline constexpr DWORD kDefaultConnectTimeout = 3000;
inline constexpr DWORD kDefaultResponseTimeout = 22000;
// Status read when the drivers have written none.
inline constexpr DWORD kNoBoardStatus = 0xFFFFFFFFu;

// What a board key says about one board. Only the values of the board's own
// family are written; the others keep their defaults.
struct BoardRecord {
    DWORD boardNumber = 0;

    // Generic values.
    DWORD typeId = 0;
    DWORD subTypeId = 0;
    std::u16string typeText;
    DWORD operationMode = OPERATION_MODE_DP_FMS_MASTER;
    std::u16string symbolicLinkName;
    DWORD firmwareFlag = 0;

    // ISA, PC/104, PC/104-S; 0 = automatic.
    DWORD ioPort = 0;
    DWORD interrupt = 0;
    DWORD physBaseAddress = 0;

    // PC Card; -1 = automatic.
    DWORD socket = BOARD_VALUE_AUTOMATIC;

    // PCI family and generic PnP card; -1 = automatic.
    DWORD pciBus = BOARD_VALUE_AUTOMATIC;
    DWORD pciSlot = BOARD_VALUE_AUTOMATIC;
    DWORD pciFunction = BOARD_VALUE_AUTOMATIC;

    // USB.
    std::u16string serialDeviceNumber = SERIAL_DEVICE_NUMBER_AUTO;

    // Gateways.
    std::u16string ipAddress;
    std::u16string kolmaGateName;
    DWORD ipPort = BOARD_VALUE_AUTOMATIC;
    std::u16string serviceName;
    DWORD remoteBoardNumber = 0;
    DWORD maxIdleTime = kDefaultMaxIdleTime;
    DWORD minDataIntervall = kDefaultMinDataIntervall;
    DWORD maxDataIntervall = kDefaultMaxDataIntervall;
    DWORD connectTimeout = kDefaultConnectTimeout;
    DWORD responseTimeout = kDefaultResponseTimeout;

    friend bool operator==(const BoardRecord&, const BoardRecord&) = default;
};

// Which of the type's own values a board carries.
enum class BoardFamily {
    None,     // unknown type code: no own values
    Isa,      // ISA, PC/104, PC/104-S: IoPort, Interrupt, PhysBaseAddress
    PcCard,   // Socket, OperationMode
    Pci,      // PCI, PRO PCI, PRO PCIe, PRO PC/104-Plus, generic PnP card
    Usb,      // SerialDeviceNumber (V6 key), OperationMode
    Gateway,  // address, port, service, remote board and time-outs
};

BoardFamily FamilyOf(DWORD typeId);

// The type text of a type code; empty for an unknown code.
const WCHAR* TypeTextOf(DWORD typeId);
// The type code of a type text as the applet's loader compares it (exact,
// case-sensitive); 0 for any other text, the generic PnP card's included.
DWORD TypeIdFromText(const std::u16string& typeText);
// The subtype a new board of this type gets.
DWORD DefaultSubTypeId(DWORD typeId);
// The operation mode of a key without OperationMode.
DWORD DefaultOperationMode(const std::u16string& typeText, DWORD subTypeId);
// Whether the six generic values go to the V6 key as well.
bool GenericValuesInV6Key(const BoardRecord& board);

// A new board as the applet's node classes build it: type text, subtype,
// name "Node<n>" and the family's defaults.
BoardRecord MakeBoardRecord(DWORD boardNumber, DWORD typeId, DWORD operationMode);
// A new gateway: IP address and host name both `address`.
BoardRecord MakeGatewayRecord(DWORD boardNumber, DWORD subTypeId, DWORD operationMode,
                              const std::u16string& address, DWORD remoteBoardNumber);

// The absolute key paths (below HKEY_LOCAL_MACHINE) of a board number.
std::u16string V5BoardKeyPath(DWORD boardNumber);
std::u16string V6BoardKeyPath(DWORD boardNumber);

// The first write a writer could not make, so a message can name it.
struct WriteFailure {
    DWORD boardNumber = 0;
    std::u16string valueName;   // empty: deleting the board's keys failed
    LONG error = 0;
};

// Writers. Each returns FALSE when one of its writes failed (and, given
// `failure`, fills it with the first failure unless it holds one already);
// the remaining writes are still made.
// Deletes both keys of the number (an empty slot).
BOOL DeleteBoardRecord(DWORD boardNumber, WriteFailure* failure = nullptr);
// Deletes both keys, then writes the six generic values to the V5 key and,
// where the rules say, to the V6 key.
BOOL WriteGenericValues(const BoardRecord& board, WriteFailure* failure = nullptr);
// The family's own values, each to the key the rules name.
BOOL WriteOwnValues(const BoardRecord& board, WriteFailure* failure = nullptr);
// Both of the above: the whole record, nothing of an earlier one kept.
BOOL WriteBoardRecord(const BoardRecord& board, WriteFailure* failure = nullptr);

// Readers, with the applet's defaults.
// SubTypeId, Type, OperationMode, SymbolicLinkName from the V5 key (a missing
// name keeps the record's current one), FirmwareFlag from the V6 key in mode 1.
// false, with typeId 0, when the key holds no loadable board.
bool ReadGenericValues(DWORD boardNumber, BoardRecord& board);
// The own values of the record's family from the key its mode names.
void ReadOwnValues(BoardRecord& board);
// Both: false when the key holds no loadable board.
bool ReadBoardRecord(DWORD boardNumber, BoardRecord& board);
// The Status the applet shows: from the V6 key in mode 1 unless the board
// is a proxy gateway, else from the V5 key; kNoBoardStatus when missing.
DWORD ReadBoardStatus(const BoardRecord& board);

} // namespace olvane
