// The board wizard's fourteen pages. Each page shows a template, turns the
// numbers the wizard stores into what the user sees and back, checks ranges,
// and disables the choices a board family does not have. The values live in
// the page objects between runs; the wizard loads and stores them.
#pragma once

#include "ControlPanel/TransBmp.h"
#include "Platform/Base/WinTypes.h"
#include "Platform/Ui/Afx.h"

namespace olvane {

class CKolmaWizard;

// What every page but the board-type page has: the picture at its top left.
class CWizardPage : public CPropertyPage {
public:
    CWizardPage(CKolmaWizard& wizard, UINT templateId, int pictureId, UINT bitmapId);
    BOOL OnInitDialog() override;

protected:
    // Offers these wizard buttons (PSWIZB_...) when the page is shown.
    BOOL ActivateWith(DWORD buttons);
    CKolmaWizard& m_wizard;

private:
    int m_pictureId;
    UINT m_bitmapId;
    CTransBitmapButton m_picture;
};

class CPropPageBoardType : public CPropertyPage {
public:
    explicit CPropPageBoardType(CKolmaWizard& wizard);
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    LRESULT OnWizardNext() override;
    void DoDataExchange(CDataExchange* dx) override;

    int m_index = 5;   // the board-type index of the selected radio

private:
    CKolmaWizard& m_wizard;
};

class CPropPageNodeName : public CWizardPage {
public:
    explicit CPropPageNodeName(CKolmaWizard& wizard);
    BOOL OnSetActive() override;
    // A name the drivers cannot publish, or another board's, keeps the user
    // on the page.
    void DoDataExchange(CDataExchange* dx) override;

    CString m_name;
};

// The two operation-mode pages: four radios, each for one mode code. A code
// without a radio checks none and is kept unless the user picks one.
class COperationModePage : public CWizardPage {
public:
    struct Choice {
        int radioId;
        DWORD mode;
    };
    COperationModePage(CKolmaWizard& wizard, UINT templateId, const Choice (&choices)[4], int descriptionId,
                       UINT descriptionString);
    BOOL OnInitDialog() override;
    BOOL OnSetActive() override;
    void DoDataExchange(CDataExchange* dx) override;

    DWORD m_mode = 0;

protected:
    // Enables and disables the radios for the wizard's board family.
    virtual void EnableChoices(int typeIndex) = 0;
    void EnableRadio(int id, bool enable);

private:
    Choice m_choices[4];
    int m_descriptionId;
    UINT m_descriptionString;
};

class CPropPageOperationMode : public COperationModePage {
public:
    explicit CPropPageOperationMode(CKolmaWizard& wizard);

protected:
    void EnableChoices(int typeIndex) override;
};

class CPropPageOperationModeLindar : public COperationModePage {
public:
    explicit CPropPageOperationModeLindar(CKolmaWizard& wizard);

protected:
    void EnableChoices(int typeIndex) override;
};

class CPropPageKolmaBoard : public CWizardPage {
public:
    explicit CPropPageKolmaBoard(CKolmaWizard& wizard);
    BOOL OnSetActive() override;
    void DoDataExchange(CDataExchange* dx) override;

    DWORD m_dpramAddress = 0;   // 0 = automatic
    DWORD m_interrupt = 0;
    DWORD m_ioPort = 0;
};

// PCI resources (KOLMAboard PCI, and the Lindar PCI line on template 202).
class CPropPageKolmaPci : public CWizardPage {
public:
    explicit CPropPageKolmaPci(CKolmaWizard& wizard, UINT templateId = 192);
    BOOL OnSetActive() override;
    void DoDataExchange(CDataExchange* dx) override;

    DWORD m_bus = BOARD_AUTOMATIC;
    DWORD m_slot = BOARD_AUTOMATIC;
    DWORD m_channel = BOARD_AUTOMATIC;
    static constexpr DWORD BOARD_AUTOMATIC = 0xFFFFFFFF;
};

class CPropPageKolmaProPci : public CPropPageKolmaPci {
public:
    explicit CPropPageKolmaProPci(CKolmaWizard& wizard);
};

class CPropPageKolmaPro104 : public CWizardPage {
public:
    explicit CPropPageKolmaPro104(CKolmaWizard& wizard);
    BOOL OnSetActive() override;
    void DoDataExchange(CDataExchange* dx) override;

    DWORD m_bus = 0xFFFFFFFF;
    DWORD m_slot = 0xFFFFFFFF;
    DWORD m_function = 0xFFFFFFFF;
};

class CPropPageKolmaCard : public CWizardPage {
public:
    explicit CPropPageKolmaCard(CKolmaWizard& wizard);
    BOOL OnSetActive() override;
    void DoDataExchange(CDataExchange* dx) override;

    DWORD m_socket = 0xFFFFFFFF;   // automatic
};

class CPropPageKolmaUsb : public CWizardPage {
public:
    explicit CPropPageKolmaUsb(CKolmaWizard& wizard);
    BOOL OnSetActive() override;
    // A serial no adapter can match keeps the user on the page; "auto" is
    // taken in any case and kept as the driver matches it.
    void DoDataExchange(CDataExchange* dx) override;

    CString m_serial = "auto";
};

// A gateway's values: the address page holds the mode, the addresses and the
// bus; the time-out page the five times.
struct GatewayAddress {
    DWORD operationMode = 0;
    CString ipAddress;
    CString hostName;
    DWORD remoteBoardNumber = 0;
};
struct GatewayTimes {
    DWORD connectTimeout = 3000;
    DWORD forcedUpdateInterval = 1000;   // the record's MaxDataIntervall
    DWORD updateInterval = 10;           // MinDataIntervall
    DWORD maxIdleTime = 3000;
    DWORD responseTimeout = 22000;
};

// The address page of both gateway kinds; they differ in the bus list.
class CGatewayAddressPage : public CWizardPage {
public:
    CGatewayAddressPage(CKolmaWizard& wizard, UINT templateId);
    BOOL OnSetActive() override;
    // The host is needed, and at most GATEWAY_ADDRESS_MAX_CHARS long.
    void DoDataExchange(CDataExchange* dx) override;

    GatewayAddress m_values;

protected:
    virtual int BusToItem(DWORD remoteBoardNumber) const = 0;
    virtual DWORD ItemToBus(int item) const = 0;
};

class CPropPageKolmaGate : public CGatewayAddressPage {
public:
    explicit CPropPageKolmaGate(CKolmaWizard& wizard);

protected:
    int BusToItem(DWORD remoteBoardNumber) const override;
    DWORD ItemToBus(int item) const override;
};

class CPropPagePnPaProxy : public CGatewayAddressPage {
public:
    explicit CPropPagePnPaProxy(CKolmaWizard& wizard);

protected:
    int BusToItem(DWORD remoteBoardNumber) const override;
    DWORD ItemToBus(int item) const override;
};

class CPropPageTimeouts : public CWizardPage {
public:
    explicit CPropPageTimeouts(CKolmaWizard& wizard, UINT templateId = 188);
    BOOL OnSetActive() override;
    void DoDataExchange(CDataExchange* dx) override;

    GatewayTimes m_values;
};

class CPropPageTimeoutsPnPaProxy : public CWizardPage {
public:
    explicit CPropPageTimeoutsPnPaProxy(CKolmaWizard& wizard);
    BOOL OnSetActive() override;
    void DoDataExchange(CDataExchange* dx) override;

    GatewayTimes m_values;
};

} // namespace olvane
