// The query-address dialog (GUI kind QuamberGUIQueryAddress): asks for the
// station address of the device DTM the frame has just put below the DTM's
// channel, proposes the lowest free one, asks before taking the master's
// or another child's address, and writes it into the child's parameters.
#pragma once

#include "Quamber/UserInterface/AxAddressResources.h"
#include "Quamber/UserInterface/AxChildEntries.h"
#include "Quamber/UserInterface/AxUserInterface.h"

#include <memory>
#include <vector>

class CaxQueryAddress : public CaxUserInterface<CaxQueryAddress, &CLSID_QuamberQueryAddress>,
                        public IQuamberQueryAddress {
public:
    enum { IDD = IDD_QUERYADDRESS };
    enum : DWORD { kItemMessageMap = 999 };
    DECLARE_REGISTRY_RESOURCEID(115)

    using TEntry = TaxChildEntry;

    CaxQueryAddress();
    ~CaxQueryAddress() override;

    BEGIN_COM_MAP(CaxQueryAddress)
        COM_INTERFACE_ENTRY(IQuamberQueryAddress)
        COM_INTERFACE_ENTRY(IDtmActiveXControl)
        COM_INTERFACE_ENTRY(IQuamberUserInterface)
        COM_INTERFACE_ENTRY(IQuamberGateEvents2)
        COM_INTERFACE_ENTRY(IQuamberGateEvents)
        COM_INTERFACE_ENTRY(IAxHostedControl)
        COM_INTERFACE_ENTRY2(IDispatch, IQuamberQueryAddress)
    END_COM_MAP()

    BEGIN_MSG_MAP(CaxQueryAddress)
        CHAIN_MSG_MAP(CaxUserInterface)
        COMMAND_HANDLER(IDOK, BN_CLICKED, OnClickOK)
        COMMAND_HANDLER(IDCANCEL, BN_CLICKED, OnClickCancel)
    ALT_MSG_MAP(kItemMessageMap)
        MESSAGE_RANGE_HANDLER(WM_MOUSEFIRST, WM_MOUSELAST, OnItemMouseMessage)
    END_MSG_MAP()

    // ---- hooks of the control core ----
    void DoInitialize() override;
    void DoCleanup() override;
    void DoAccessBusinessLogic() override;
    void DoReleaseBusinessLogic() override;
    void DoLanguageChanged() override;
    CCmRef<CcmnLayoutNode> BuildLayout() override;
    void CreateControls() override;
    void UnregisterDragTargets() override;
    bool GetToolTipText(LONG controlId, CCmString& text) override;
    DWORD DoQueryDrop(HWND window, LONG x, LONG y, DWORD keyState, const CCmString& text, DWORD effect) override;
    void DoDrop(HWND window, LONG x, LONG y, DWORD keyState, const CCmString& text) override;

    // ---- operations ----
    void ReadDTMInformation();
    void ProposeAddress();
    bool FindDuplicateAddress(ULONG address, CCmString& name, CCmString& tag);
    void LocalizeTexts();

    const CCmString& GetSystemTag() const { return m_systemTag; }

private:
    LRESULT OnItemMouseMessage(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
    LRESULT OnClickOK(WORD, WORD, HWND, BOOL& handled);
    LRESULT OnClickCancel(WORD, WORD, HWND, BOOL& handled);
    // OK's steps; false when the user declined a question.
    void ClickOK();
    // Asks yes or no; true for yes (a question that cannot be shown is no).
    bool Ask(const CCmString& message);
    CCmString ResolveKey(LPCWSTR key) { return CaxUserInterface::ResolveTextKey(key); }

    CCmComPtr<IQuamberChannel2> m_channel;
    CCmString m_systemTag;
    std::vector<std::unique_ptr<CContainedWindow>> m_items;
    bool m_masterKnown = false;
    ULONG m_masterAddress = 0;
    CCmArray<TEntry> m_entries;
};
