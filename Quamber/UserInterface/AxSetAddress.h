// The set-address control (GUI kind QuamberGUISetAddress): the user gives a
// station's old and new address (typed, passed as GUI parameters or dropped
// from the live list and the edit-addresses control) and presses Set; the
// DTM's channel sets the address and answers with Complete, whose outcome
// the state box shows.
#pragma once

#include "Quamber/UserInterface/AxSetAddressResources.h"
#include "Quamber/UserInterface/AxUserInterface.h"

#include <memory>
#include <optional>
#include <vector>

inline constexpr HRESULT SA_E_INVALID_VALUE = static_cast<HRESULT>(0xC2000400);
inline constexpr HRESULT SA_E_VALUE_OUT_OF_RANGE = static_cast<HRESULT>(0xC2000401);

// The gate's state of an online DTM, and the user roles that may change a
// station's address.
inline constexpr LONG kAxGateStateOnline = 8;
bool AxRoleMaySetAddress(LONG userRole);

class CaxSetAddress : public CaxUserInterface<CaxSetAddress, &CLSID_QuamberSetAddress>,
                      public IQuamberSetAddress,
                      public IQuamberSetAddressEvents {
public:
    enum { IDD = IDD_SETADDRESS };
    enum : DWORD { kOldMessageMap = 1, kNewMessageMap = 2, kItemMessageMap = 999 };
    DECLARE_REGISTRY_RESOURCEID(105)

    CaxSetAddress();
    ~CaxSetAddress() override;

    BEGIN_COM_MAP(CaxSetAddress)
        COM_INTERFACE_ENTRY(IQuamberSetAddress)
        COM_INTERFACE_ENTRY(IQuamberSetAddressEvents)
        COM_INTERFACE_ENTRY(IDtmActiveXControl)
        COM_INTERFACE_ENTRY(IQuamberUserInterface)
        COM_INTERFACE_ENTRY(IQuamberGateEvents2)
        COM_INTERFACE_ENTRY(IQuamberGateEvents)
        COM_INTERFACE_ENTRY(IAxHostedControl)
        COM_INTERFACE_ENTRY2(IDispatch, IQuamberSetAddress)
    END_COM_MAP()

    BEGIN_MSG_MAP(CaxSetAddress)
        CHAIN_MSG_MAP(CaxUserInterface)
        MESSAGE_HANDLER(WM_COMMAND, OnCommand)
    ALT_MSG_MAP(kOldMessageMap)
        MESSAGE_RANGE_HANDLER(WM_MOUSEFIRST, WM_MOUSELAST, OnItemMouseMessage)
    ALT_MSG_MAP(kNewMessageMap)
        MESSAGE_RANGE_HANDLER(WM_MOUSEFIRST, WM_MOUSELAST, OnItemMouseMessage)
    ALT_MSG_MAP(kItemMessageMap)
        MESSAGE_RANGE_HANDLER(WM_MOUSEFIRST, WM_MOUSELAST, OnItemMouseMessage)
    END_MSG_MAP()

    // ---- hooks of the control core ----
    void DoInitialize() override;
    void DoAccessBusinessLogic() override;
    void DoReleaseBusinessLogic() override;
    void DoLanguageChanged() override;
    CCmRef<CcmnLayoutNode> BuildLayout() override;
    void CreateControls() override;
    void UnregisterDragTargets() override;
    bool GetToolTipText(LONG controlId, CCmString& text) override;
    DWORD DoQueryDrop(HWND window, LONG x, LONG y, DWORD keyState, const CCmString& text, DWORD effect) override;
    void DoDrop(HWND window, LONG x, LONG y, DWORD keyState, const CCmString& text) override;

    // ---- IQuamberSetAddressEvents (any thread; shown on the window's) ----
    HRESULT Complete(BSTR invokeId, HRESULT result, IErrorInfo* errorInfo) override;

    // ---- operations ----
    void UpdateControls();
    void LocalizeTexts();
    void ApplyParameters();
    void OnClickSet();
    void ShowResult(HRESULT code, const CCmString& errorText);

private:
    LRESULT OnCommand(UINT, WPARAM wParam, LPARAM, BOOL& handled);
    LRESULT OnItemMouseMessage(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
    LONG GetCheckedInteger(LONG editId, LPCWSTR labelKey, LONG minimum, LONG maximum, LPCWSTR traceFormat);
    // The drop rule of the edit under the drop: its address, or nothing.
    std::optional<ULONG> DroppedAddress(HWND window, const CCmString& text);
    // Null when the user may set addresses now, else the reason's text key.
    LPCWSTR RefusalKey();

    CCmComPtr<IQuamberChannel> m_channel;
    std::vector<std::unique_ptr<CContainedWindow>> m_items;
};
