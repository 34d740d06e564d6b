// A node: the applet's picture of one configured board. What the user chose
// is its board record (BoardRecord.h, read and written by the record's
// rules); what the last probe found (DeviceProbe.h) and whether the settings
// are checked are the node's own. One class per board type knows its own
// values and rows; this base holds what every board has.
#pragma once

#include "ControlPanel/BoardRecord.h"
#include "ControlPanel/PropertyList.h"
#include "Platform/Base/WinTypes.h"

#include <array>
#include <cstdint>
#include <string>

namespace olvane {

// Node states (the tree's state images).
inline constexpr DWORD NODE_STATE_FAILED = 3;       // probe failed or duplicate name
inline constexpr DWORD NODE_STATE_CHECKED = 4;      // probe succeeded
inline constexpr DWORD NODE_STATE_NOT_CHECKED = 5;  // new or changed since the last probe

// A board number of -1 asks for the first free slot of the board table.
inline constexpr int kFirstFreeSlot = -1;

inline constexpr size_t kV5ConfigurationSize = 120;
inline constexpr size_t kV6ConfigurationSize = 172;

inline constexpr WCHAR kUnknownText[] = u"<unknown>";

class CKolmaNode {
public:
    CKolmaNode(int boardNumber, DWORD typeId, DWORD subTypeId, DWORD operationMode);
    virtual ~CKolmaNode() = default;
    CKolmaNode(const CKolmaNode&) = delete;
    CKolmaNode& operator=(const CKolmaNode&) = delete;

    // The generic values; false (type code 0) when the key holds no board
    // the applet knows. Subclasses read their own values as well.
    virtual bool ReadFromRegistry();
    // Deletes both keys and writes the whole record. False when a write
    // failed; `failure` (when given) then names the first one.
    virtual bool WriteToRegistry(WriteFailure* failure = nullptr);
    // Appends the node's rows and sets the title and status texts.
    virtual bool Describe(PropertyList& list, std::u16string& statusText, std::u16string& titleText);
    bool DescribeInterrupt(PropertyList& list, DWORD interrupt);
    // The device names the drivers publish; nothing unless the node is checked.
    bool DescribeDeviceNames(PropertyList& list);

    std::u16string GetName() const { return m_record.symbolicLinkName; }
    // Takes a new name; a name that differs marks the node not checked.
    // A name the drivers cannot publish (IsValidNodeName) is refused:
    // false, nothing changes.
    bool SetName(const std::u16string& name);
    int GetBoardNumber() const { return m_boardNumber; }
    void SetBoardNumber(int boardNumber);
    DWORD GetState() const { return m_state; }
    // Any state but checked also forgets the board information.
    void SetState(DWORD state);
    DWORD GetTypeId() const { return m_record.typeId; }
    DWORD GetSubTypeId() const { return m_record.subTypeId; }
    DWORD GetOperationMode() const { return m_record.operationMode; }
    const std::u16string& GetTypeText() const { return m_record.typeText; }
    const std::u16string& GetDisplayName() const { return m_displayName; }
    const std::u16string& GetBoardInformation() const { return m_boardInformation; }
    int32_t GetSerialDeviceNumber() const { return m_serialDeviceNumber; }
    const BoardRecord& Record() const { return m_record; }
    bool IsGateway() const { return m_record.typeId == TYPE_KOLMAGATE; }

    // Deletes both keys of the node's board number.
    bool DeleteRegistryKeys();

    // The probe's results (DeviceProbe.cpp).
    friend bool ProbeBoard(CKolmaNode& node);
    friend bool ProbeV6Board(CKolmaNode& node, bool waitForDevice);

protected:
    // What the family classes read: the generic values, then the family's
    // own from the key its mode names (the generic read's result does not
    // stop them). Always true.
    bool ReadGenericAndOwnValues();
    // Marks the node not checked when `changed`, and then the configuration
    // as changed whenever the node is not checked.
    void NoteChange(bool changed);
    // The common rows of every node.
    void DescribeCommon(PropertyList& list, std::u16string& statusText, std::u16string& titleText);
    // Probed values, from the V6 record in operation mode 1, else the V5 record.
    DWORD ProbedPciBus() const;
    DWORD ProbedPciDevice() const;
    DWORD ProbedPciChannel() const;
    DWORD ProbedIoPort() const;
    DWORD ProbedInterrupt() const;
    DWORD ProbedDpramAddress() const;
    DWORD ProbedSocket() const;
    bool ProbedInV6Record() const { return m_record.operationMode == OPERATION_MODE_RISTEL_MASTER; }

    BoardRecord m_record;
    std::u16string m_displayName;
    std::u16string m_boardInformation = kUnknownText;
    int m_boardNumber = 0;
    int32_t m_serialDeviceNumber = -1;
    DWORD m_state = NODE_STATE_NOT_CHECKED;
    std::array<uint8_t, kV5ConfigurationSize> m_v5Configuration{};
    std::array<uint8_t, kV6ConfigurationSize> m_v6Configuration{};
};

} // namespace olvane
