// The node classes of the board families: ISA and PC/104 boards, the PCI
// family, PC Cards, USB adapters, the candidate of a PnP scan, and the two
// gateway kinds. Each reads and writes its family's values through the board
// record and adds its own rows to the description.
#pragma once

#include "ControlPanel/KolmaNode.h"

#include <string>

namespace olvane {

// ---- ISA board and the PC/104 boards below it ----
class CKolmaBoard : public CKolmaNode {
public:
    CKolmaBoard(int boardNumber, DWORD operationMode);

    bool ReadFromRegistry() override;
    bool Describe(PropertyList& list, std::u16string& statusText, std::u16string& titleText) override;

    // 0 = automatic.
    bool GetBoardValues(DWORD& operationMode, DWORD& dpramAddress, DWORD& interrupt, DWORD& ioPort) const;
    bool SetBoardValues(DWORD operationMode, DWORD dpramAddress, DWORD interrupt, DWORD ioPort);

protected:
    CKolmaBoard(int boardNumber, DWORD typeId, DWORD subTypeId, DWORD operationMode, const WCHAR* displayName);
};

class CKolma104 : public CKolmaBoard {
public:
    CKolma104(int boardNumber, DWORD operationMode);

protected:
    using CKolmaBoard::CKolmaBoard;
};

class CKolma104S : public CKolma104 {
public:
    CKolma104S(int boardNumber, DWORD operationMode);
};

// ---- PCI family: PCI, PRO PCI, PRO PCIe, PRO PC/104-Plus ----
class CKolmaPciNode : public CKolmaNode {
public:
    bool ReadFromRegistry() override;
    bool Describe(PropertyList& list, std::u16string& statusText, std::u16string& titleText) override;

    // -1 (0xFFFFFFFF) = automatic.
    bool GetPciValues(DWORD& operationMode, DWORD& bus, DWORD& slot, DWORD& channel) const;
    bool SetPciValues(DWORD operationMode, DWORD bus, DWORD slot, DWORD channel);

protected:
    CKolmaPciNode(int boardNumber, DWORD typeId, DWORD subTypeId, DWORD operationMode, const WCHAR* displayName);
};

class CKolmaPci : public CKolmaPciNode {
public:
    CKolmaPci(int boardNumber, DWORD operationMode);
};

class CKolmaProPci : public CKolmaPciNode {
public:
    CKolmaProPci(int boardNumber, DWORD operationMode);
};

class CKolmaProPciE : public CKolmaPciNode {
public:
    CKolmaProPciE(int boardNumber, DWORD operationMode);
};

class CKolmaPro104 : public CKolmaPciNode {
public:
    CKolmaPro104(int boardNumber, DWORD operationMode);
};

// A PnP card a scan looks for: written with the PCI location, read and
// described as a plain node; the V5 driver rewrites its key with the family
// it finds.
class CKolmaScanPnpCard : public CKolmaPciNode {
public:
    CKolmaScanPnpCard(int boardNumber, DWORD operationMode);
    bool ReadFromRegistry() override;
    bool Describe(PropertyList& list, std::u16string& statusText, std::u16string& titleText) override;
};

// ---- PC Card ----
class CKolmaCard : public CKolmaNode {
public:
    CKolmaCard(int boardNumber, DWORD operationMode);

    bool ReadFromRegistry() override;
    bool Describe(PropertyList& list, std::u16string& statusText, std::u16string& titleText) override;

    // -1 (0xFFFFFFFF) = automatic.
    bool GetCardValues(DWORD& operationMode, DWORD& socket) const;
    bool SetCardValues(DWORD operationMode, DWORD socket);
};

// ---- USB adapter ----
class CKolmaUsb : public CKolmaNode {
public:
    CKolmaUsb(int boardNumber, DWORD operationMode);

    bool ReadFromRegistry() override;
    bool Describe(PropertyList& list, std::u16string& statusText, std::u16string& titleText) override;

    // "auto" takes the first adapter found.
    bool GetUsbValues(DWORD& operationMode, std::u16string& serialNumber) const;
    bool SetUsbValues(DWORD operationMode, const std::u16string& serialNumber);
};

} // namespace olvane
