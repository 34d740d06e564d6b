// The edit-addresses control (GUI kind QuamberGUIEditAddresses): the child
// DTMs below the DTM's channel with their tags, device types and station
// addresses, what is wrong with those addresses, and new addresses typed or
// dropped per row and written together with Apply (AxEditAddressesApply.cpp).
#pragma once

#include "Quamber/UserInterface/AxAddressResources.h"
#include "Quamber/UserInterface/AxChildEntries.h"
#include "Quamber/UserInterface/AxUserInterface.h"

#include <memory>
#include <vector>

class CaxEditAddresses : public CaxUserInterface<CaxEditAddresses, &CLSID_QuamberEditAddresses>,
                         public IQuamberEditAddresses {
public:
    enum { IDD = IDD_EDITADDRESSES };
    // Message map of the subclassed dialog items.
    enum : DWORD { kItemMessageMap = 999 };
    DECLARE_REGISTRY_RESOURCEID(112)

    struct TEntry : TaxChildEntry {
        bool modified = false;          // typed over while its row was selected
        bool newAddressValid = false;   // the typed text gave an address
        ULONG newAddress = 0;
        CCmString stateText;            // the last problem of the typed address
    };

    CaxEditAddresses();
    ~CaxEditAddresses() override;

    BEGIN_COM_MAP(CaxEditAddresses)
        COM_INTERFACE_ENTRY(IQuamberEditAddresses)
        COM_INTERFACE_ENTRY(IDtmActiveXControl)
        COM_INTERFACE_ENTRY(IQuamberUserInterface)
        COM_INTERFACE_ENTRY(IQuamberGateEvents2)
        COM_INTERFACE_ENTRY(IQuamberGateEvents)
        COM_INTERFACE_ENTRY(IAxHostedControl)
        COM_INTERFACE_ENTRY2(IDispatch, IQuamberEditAddresses)
    END_COM_MAP()

    BEGIN_MSG_MAP(CaxEditAddresses)
        CHAIN_MSG_MAP(CaxUserInterface)
        NOTIFY_HANDLER(IDC_EDITADDRESSES_LIST, LVN_ITEMCHANGED, OnItemChanged)
        NOTIFY_HANDLER(IDC_EDITADDRESSES_LIST, LVN_BEGINDRAG, OnBeginDragDevice)
        NOTIFY_HANDLER(IDC_EDITADDRESSES_LIST, LVN_BEGINRDRAG, OnBeginRDragDevice)
        COMMAND_HANDLER(IDC_EDITADDRESSES_ADDRESS, EN_CHANGE, OnAddressChanged)
        COMMAND_HANDLER(IDC_EDITADDRESSES_APPLY, BN_CLICKED, OnClickSet)
        COMMAND_HANDLER(IDC_EDITADDRESSES_CLOSE, BN_CLICKED, OnClickClose)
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
    void DoDragEnter(HWND window) override;
    DWORD DoQueryDrop(HWND window, LONG x, LONG y, DWORD keyState, const CCmString& text, DWORD effect) override;
    void DoDragRestore(HWND window) override;
    void DoDrop(HWND window, LONG x, LONG y, DWORD keyState, const CCmString& text) override;

    // ---- operations ----
    void RefreshList();
    void InsertColumns();
    void InsertRows();
    void UpdateRowTexts();
    void UpdateRowMarker(int row);
    CCmString GetAddressColumnText(int row);
    void UpdateAddressField();
    void UpdateApplyButton();
    void UpdateStateText();
    void LocalizeTexts();
    void BeginDragDevice(int row, bool rightButton);

    // ---- Apply (AxEditAddressesApply.cpp) ----
    void ParseEnteredAddresses();
    bool CheckAddresses();
    void ApplyAddresses();

    const CCmArray<TEntry>& GetEntries() const { return m_entries; }

private:
    LRESULT OnItemMouseMessage(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
    LRESULT OnItemChanged(int, LPNMHDR header, BOOL& handled);
    LRESULT OnBeginDragDevice(int, LPNMHDR header, BOOL& handled);
    LRESULT OnBeginRDragDevice(int, LPNMHDR header, BOOL& handled);
    LRESULT OnAddressChanged(WORD, WORD, HWND, BOOL& handled);
    LRESULT OnClickSet(WORD, WORD, HWND, BOOL& handled);
    LRESULT OnClickClose(WORD, WORD, HWND, BOOL& handled);
    void ClickSet();
    // The rows of one Apply, inside its change sequence.
    void WriteEnteredAddresses(IQuamberGate5* gate);
    // Whether the user's role may change the children's addresses.
    bool MayApply();

    HWND List() { return GetDlgItem(IDC_EDITADDRESSES_LIST); }
    int RowCount();
    int SelectedRow();
    void SelectRow(int row);
    // The row's entry by its item data; CM_E_INDEX_OUT_OF_RANGE outside.
    TEntry& EntryOfRow(int row);
    void SetCellText(int row, int column, const CCmString& text);
    CCmString ResolveKey(LPCWSTR key) { return CaxUserInterface::ResolveTextKey(key); }
    // The key's text with its one number (the type-safe formatter).
    CCmString FormatKey(LPCWSTR key, ULONG number);

    CCmComPtr<IQuamberChannel> m_channel;
    std::vector<std::unique_ptr<CContainedWindow>> m_items;
    CCmArray<TEntry> m_entries;
    bool m_filling = false;
    int m_rememberedRow = -1;
};
