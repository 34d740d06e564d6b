// The device information dialog: a modeless dialog per station address that
// reads the PA device-management directory and the identification
// parameters of the first physical block over the DTM's channel, and shows
// them. The explorer that reads them runs two steps: the directory, then the
// physical block.
#pragma once

#include "Platform/Ui/Atl.h"
#include "Platform/Ui/Resources.h"
#include "Quamber/UserInterface/AxDialog.h"
#include "Quamber/UserInterface/AxPhysicalBlockExplorer.h"

#include <memory>
#include <vector>

inline constexpr UINT IDD_DEVICEINFO = 120;
inline constexpr UINT IDI_QUAMBER = 121;

enum : LONG {
    IDC_DEVICEINFO_CLOSE = 1600,
    IDC_DEVICEINFO_NAME_LABEL = 1601,
    IDC_DEVICEINFO_NAME = 1602,
    IDC_DEVICEINFO_SWREVISION_LABEL = 1603,
    IDC_DEVICEINFO_SWREVISION = 1604,
    IDC_DEVICEINFO_HWREVISION_LABEL = 1605,
    IDC_DEVICEINFO_HWREVISION = 1606,
    IDC_DEVICEINFO_MANUFACTURER_LABEL = 1607,
    IDC_DEVICEINFO_MANUFACTURER = 1608,
    IDC_DEVICEINFO_SERIAL_LABEL = 1609,
    IDC_DEVICEINFO_SERIAL = 1610,
    IDC_DEVICEINFO_PBTAG_LABEL = 1611,
    IDC_DEVICEINFO_PBTAG = 1612,
    IDC_DEVICEINFO_MESSAGE_LABEL = 1613,
    IDC_DEVICEINFO_MESSAGE = 1614,
    IDC_DEVICEINFO_DESCRIPTOR_LABEL = 1615,
    IDC_DEVICEINFO_DESCRIPTOR = 1616,
};

// Dialog 120 and icon 121.
void AddDeviceInfoResources(plat::ui::ResourceTable& table);

// The relative indices the dialog reads, in this order.
CCmArray<ULONG> DeviceInfoObjects();

class CaxDeviceInfoExplorer final : public CaxPhysicalBlockExplorer {
public:
    CaxDeviceInfoExplorer();
};

class CaxDeviceInfoDialog final : public CaxDialog<CaxDeviceInfoDialog>, public CdevExplorerEvents {
public:
    enum { IDD = IDD_DEVICEINFO };

    CaxDeviceInfoDialog(BYTE address, IQuamberCommunication* communication);
    ~CaxDeviceInfoDialog() override;

    BYTE GetAddress() const { return m_address; }
    // Starts a read; a failure to start is passed on.
    void ReadInfo();
    bool IsReading() const { return m_explorer.Get() != nullptr; }

    void ExplorerComplete(const CCmRef<CdevExplorer>& explorer) override;

    // ---- dialog core hooks ----
    void DoLanguageChanged() override;
    void DoDestroyWindow() override;
    CCmRef<CcmnLayoutNode> BuildLayout() override;
    void CreateControls() override;
    bool GetToolTipText(LONG controlId, CCmString& text) override;

    BEGIN_MSG_MAP(CaxDeviceInfoDialog)
        COMMAND_ID_HANDLER(IDC_DEVICEINFO_CLOSE, OnCloseButton)
        MESSAGE_HANDLER(WM_CLOSE, OnCloseMessage)
        MESSAGE_RANGE_HANDLER(WM_MOUSEMOVE, WM_MBUTTONUP, OnMouseMessage)
        CHAIN_MSG_MAP(CaxDialog<CaxDeviceInfoDialog>)
    ALT_MSG_MAP(1)
        MESSAGE_RANGE_HANDLER(WM_MOUSEMOVE, WM_MBUTTONUP, OnMouseMessage)
    END_MSG_MAP()

private:
    LRESULT OnCloseButton(WORD, WORD, HWND, BOOL& handled);
    LRESULT OnCloseMessage(UINT, WPARAM, LPARAM, BOOL& handled);
    LRESULT OnMouseMessage(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);

    void SetTexts();
    void SetTitle();
    void ClearValues();
    void ShowValues(const TpaPhysicalBlock& block);
    void SetValue(LONG id, const CCmString& text);

    BYTE m_address;
    CCmComPtr<IQuamberCommunication> m_communication;
    CCmRef<CaxDeviceInfoExplorer> m_explorer;
    HICON m_icon = nullptr;
    std::vector<std::unique_ptr<CContainedWindow>> m_controls;
};
