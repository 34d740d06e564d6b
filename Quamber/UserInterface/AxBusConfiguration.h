// The bus configuration control (GUI kind QuamberGUIBusConfiguration): the
// board, master address, baud rate, highest address, retry limit, gap
// update factor, the six timing values with their durations in
// milliseconds, and the scan range of the DTM's channel. It fills its
// fields from the channel, checks them, and writes them back inside one
// modification context of the gate; defaults per baud rate and the initial
// profile come from AxBusConfigurationDefaults.h, the field rules from
// AxBusConfigurationFields.h.
#pragma once

#include "Quamber/UserInterface/AxBusConfigurationFields.h"
#include "Quamber/UserInterface/AxBusConfigurationResources.h"
#include "Quamber/UserInterface/AxUserInterface.h"

#include <memory>
#include <vector>

class CaxBusConfiguration : public CaxUserInterface<CaxBusConfiguration, &CLSID_QuamberBusConfiguration>,
                            public IQuamberBusConfiguration,
                            public IQuamberDataSetEvents,
                            private IaxBusConfigurationView {
public:
    enum { IDD = IDD_BUSCONFIGURATION };
    // Message map of the subclassed dialog items.
    enum : DWORD { kItemMessageMap = 1 };
    DECLARE_REGISTRY_RESOURCEID(103)

    CaxBusConfiguration();
    ~CaxBusConfiguration() override;

    BEGIN_COM_MAP(CaxBusConfiguration)
        COM_INTERFACE_ENTRY(IQuamberBusConfiguration)
        COM_INTERFACE_ENTRY(IQuamberDataSetEvents)
        COM_INTERFACE_ENTRY(IDtmActiveXControl)
        COM_INTERFACE_ENTRY(IQuamberUserInterface)
        COM_INTERFACE_ENTRY(IQuamberGateEvents2)
        COM_INTERFACE_ENTRY(IQuamberGateEvents)
        COM_INTERFACE_ENTRY(IAxHostedControl)
        COM_INTERFACE_ENTRY2(IDispatch, IQuamberBusConfiguration)
    END_COM_MAP()

    BEGIN_MSG_MAP(CaxBusConfiguration)
        CHAIN_MSG_MAP(CaxUserInterface)
        MESSAGE_HANDLER(WM_CONTEXTMENU, OnContextMenuMessage)
        MESSAGE_HANDLER(WM_COMMAND, OnCommand)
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
    LONG GetControlId(HWND window) override;
    bool GetToolTipText(LONG controlId, CCmString& text) override;
    BOOL PreTranslateAccelerator(LPMSG message) override;

    // ---- IQuamberDataSetEvents ----
    HRESULT DataSetModified() override;
    HRESULT ExternalLockChanged() override;

    // ---- operations ----
    void FillControls();
    void UpdateControlStates();
    void LocalizeControls();
    void HandleParameterChange(UINT notification, LONG controlId);
    void Apply();
    void RealizeProfile(const TdtmProfile& profile, LONG& failingField);
    bool IsExternallyLocked();
    void SetDefaultValues(LONG baudRate);
    void SetDefaultValuesForCurrent();
    void ResetToInitialValues();
    void UseAsInitialValues();
    void ShowContextMenu(LPARAM point);

    bool IsModified() const { return m_modified; }
    CaxBusConfigurationFields Fields() { return CaxBusConfigurationFields(*this); }

private:
    LRESULT OnContextMenuMessage(UINT, WPARAM, LPARAM lParam, BOOL& handled);
    LRESULT OnCommand(UINT, WPARAM wParam, LPARAM, BOOL& handled);
    LRESULT OnItemMouseMessage(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);
    // The handler of a command, or null; runs it with its failures traced.
    bool DispatchCommand(UINT notification, LONG id);
    void OnChangeParameter(UINT notification, LONG controlId);
    void OnClickOK();
    // Shows a failure's text (when it has one) and moves the focus to the
    // failing field (when known).
    void ReportFailure(LONG failingField);
    void EnableApply();
    void FillBoardList();
    void FillBaudRates();
    TdtmProfile ReadChannel();

    // ---- IaxBusConfigurationView ----
    CCmString GetFieldText(LONG id) override;
    void SetFieldText(LONG id, const CCmString& text) override;
    bool GetSelectedBaudRate(LONG& baudRate) override;
    void SelectBaudRate(LONG baudRate) override;
    CCmString ResolveTextKey(const CCmString& key) override;
    CCmRef<CCmError> CreateError(HRESULT code, plat::FormatArgs args) override;

    CCmComPtr<IQuamberChannel4> m_channel;
    CCmComPtr<IQuamberDataSet> m_dataSet;
    DWORD m_dataSetCookie = 0;
    bool m_modified = false;
    std::vector<std::unique_ptr<CContainedWindow>> m_items;
};
