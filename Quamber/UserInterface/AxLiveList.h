// The live list (GUI kind QuamberGUILiveList): scans a range or list of
// station addresses through the DTM's channel, lists every station that
// answers with its address and ident number, examines the listed stations
// one after the other, exports the list (AxLiveListExport.h), and offers
// per station: set its address, drag its address to other controls, drop
// an address from the edit-addresses control on it, open its device
// information dialog (one per station, raised when chosen again). The
// addresses to scan come from AxLiveListScanRange.h.
#pragma once

#include "Quamber/UserInterface/AxDeviceInfo.h"
#include "Quamber/UserInterface/AxLiveListExplorer.h"
#include "Quamber/UserInterface/AxLiveListResources.h"
#include "Quamber/UserInterface/AxUserInterface.h"

#include <memory>
#include <vector>

class CaxLiveList : public CaxUserInterface<CaxLiveList, &CLSID_QuamberLiveList>,
                    public IQuamberLiveList,
                    public IQuamberBusScanEvents,
                    public CdevExplorerEvents,
                    public CaxDialogCoreEvents {
public:
    enum { IDD = IDD_LIVELIST };
    enum : DWORD { kItemMessageMap = 999 };
    DECLARE_REGISTRY_RESOURCEID(118)

    // One station found by the current scan.
    struct TDevice {
        ULONG address = 0;
        ULONG identNumber = 0;
        LONG examinationState = 0;   // 0 waiting, 1 being examined, 2 done
        // The last examination's; its results feed the name and
        // manufacturer columns until the next scan.
        CCmRef<CaxLiveListExplorer> explorer;
    };
    // What the examination learnt of a station; empty until it succeeded.
    struct TDeviceTexts {
        CCmString deviceId;
        CCmString softwareRevision;
        CCmString manufacturer;
    };

    CaxLiveList();
    ~CaxLiveList() override;

    BEGIN_COM_MAP(CaxLiveList)
        COM_INTERFACE_ENTRY(IQuamberLiveList)
        COM_INTERFACE_ENTRY(IQuamberBusScanEvents)
        COM_INTERFACE_ENTRY(IDtmActiveXControl)
        COM_INTERFACE_ENTRY(IQuamberUserInterface)
        COM_INTERFACE_ENTRY(IQuamberGateEvents2)
        COM_INTERFACE_ENTRY(IQuamberGateEvents)
        COM_INTERFACE_ENTRY(IAxHostedControl)
        COM_INTERFACE_ENTRY2(IDispatch, IQuamberLiveList)
    END_COM_MAP()

    BEGIN_MSG_MAP(CaxLiveList)
        MESSAGE_HANDLER(WM_COMMAND, OnCommand)
        NOTIFY_HANDLER(IDC_LIVELIST_DEVICES, NM_RCLICK, OnRClickDeviceList)
        NOTIFY_HANDLER(IDC_LIVELIST_DEVICES, LVN_BEGINDRAG, OnBeginDragDevice)
        NOTIFY_HANDLER(IDC_LIVELIST_DEVICES, LVN_BEGINRDRAG, OnBeginDragDevice)
        CHAIN_MSG_MAP(CaxUserInterface)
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
    void DoDragEnter(HWND window) override;
    DWORD DoQueryDrop(HWND window, LONG x, LONG y, DWORD keyState, const CCmString& text, DWORD effect) override;
    void DoDragRestore(HWND window) override;
    void DoDrop(HWND window, LONG x, LONG y, DWORD keyState, const CCmString& text) override;

    // ---- IQuamberBusScanEvents (the channel's event thread; the work runs on
    // the window's) ----
    HRESULT StationFound(BSTR invokeId, BYTE address, ULONG identNumber, ULONG scanned, ULONG total) override;
    HRESULT NoStationFound(BSTR invokeId, BYTE address, LONG communicationError, ULONG scanned,
                           ULONG total) override;
    HRESULT ScanComplete(BSTR invokeId) override;
    HRESULT ScanError(BSTR invokeId, HRESULT error) override;

    // ---- scan ----
    void OnClickStartScan();
    void StopAll();
    bool IsScanning() const { return !(m_scanInvokeId == CCmGuid()); }
    bool IsExamining() const { return m_examining; }
    const std::vector<TDevice>& GetDevices() const { return m_devices; }

    // ---- examination ----
    void StartExamination();
    void ExamineNextDevice();
    void DeviceExamined(size_t index);
    void CancelExamination(size_t index);
    void CancelAllExaminations();
    void AbandonExplorers();
    // ---- CdevExplorerEvents (on the window thread) ----
    void ExplorerComplete(const CCmRef<CdevExplorer>& explorer) override;
    TDeviceTexts GetDeviceTexts(size_t index);

    // ---- export and device actions ----
    void OnClickExport();
    void WriteCsvFile(const CCmString& path, const CCmString& separator);
    void ShowDeviceMenu(int item, POINT listPoint);
    void OpenSetAddress(bool dropped, ULONG newAddress);
    void StartDeviceDrag(int item, bool rightButton);
    void OnClickMoreInfo();
    void CloseDeviceInfoDialogs();
    const std::vector<CCmRef<CaxDeviceInfoDialog>>& GetDeviceInfoDialogs() const { return m_deviceInfoDialogs; }

    // ---- CaxDialogCoreEvents (a device information dialog closed) ----
    void DialogClosed(const CCmRef<CaxDialogCore>& dialog) override;

private:
    LRESULT OnCommand(UINT, WPARAM wParam, LPARAM, BOOL& handled);
    LRESULT OnRClickDeviceList(int, LPNMHDR header, BOOL& handled);
    LRESULT OnBeginDragDevice(int, LPNMHDR header, BOOL& handled);
    LRESULT OnItemMouseMessage(UINT message, WPARAM wParam, LPARAM lParam, BOOL& handled);

    void ShowScanRange();
    void InsertColumns();
    void UpdateStateText();
    void UpdateProgress();
    void UpdateButtons();
    bool AllExamined() const;
    void ExaminationFinished();
    void LocalizeTexts();
    void AddDevice(ULONG address, ULONG identNumber);
    void UpdateDeviceItem(int item);
    int FindDeviceItem(size_t index);
    void ClearDevices();
    CCmString ReadEditText(LONG id);
    // The selected item's device, or -1 when none is selected.
    LONG SelectedDevice();
    void SelectItem(int item);
    // The user may change addresses now: online, in a role that may.
    bool MaySetAddress();
    // The gate lets the DTM open its own dialogs; if not, the user is told.
    bool PrivateDialogsEnabled(LPCWSTR method);
    CCmRef<CaxDeviceInfoDialog> FindDeviceInfoDialog(ULONG address) const;
    CCmRef<CaxDeviceInfoDialog> CreateDeviceInfoDialog(ULONG address);

    CCmComPtr<IQuamberChannel4> m_channel;
    CCmComPtr<IQuamberCommunication> m_communication;
    CCmComPtr<IQuamberBusScan> m_busScan;
    std::vector<std::unique_ptr<CContainedWindow>> m_items;
    std::vector<TDevice> m_devices;
    CCmGuid m_scanInvokeId;
    ULONG m_scanTotal = 0;
    ULONG m_scanned = 0;
    bool m_examining = false;
    LONG m_savedSelection = -1;
    // At most one per station address.
    std::vector<CCmRef<CaxDeviceInfoDialog>> m_deviceInfoDialogs;
};
