// The common base of the DTM's ActiveX controls: the frame's Init and
// PrepareToRelease, registration at the gate, the GUI parameters, texts and
// messages through the gate, tooltips, the layout of the dialog's items,
// the deferred close and drag and drop. The template CaxUserInterface
// (AxUserInterface.h) joins it to the control's dialog window, its scroll
// state and its COM object.
#pragma once

#include "Platform/Ui/WinUser.h"
#include "Quamber/Core/QuamberTypeLib.h"
#include "Quamber/Framework/CmArray.h"
#include "Quamber/Framework/CmGuid.h"
#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmString.h"
#include "Quamber/UserInterface/AxContainer.h"
#include "Quamber/UserInterface/CmnLayout.h"

class CaxDragTarget;
struct IDataObject;

class CaxUserInterfaceCore : public virtual ICmRefCounted,
                             public IDtmActiveXControl,
                             public IQuamberUserInterface,
                             public IQuamberGateEvents2 {
public:
    struct TParameter {
        CCmString name;
        CCmString value;
    };

    CaxUserInterfaceCore(const CCmGuid& classId, TQuamberGUI kind);
    ~CaxUserInterfaceCore() override;

    // One count for the framework's references and COM: the control's COM
    // object supplies them.
    ULONG AddRef() override = 0;
    ULONG Release() override = 0;
    HRESULT QueryInterface(REFIID iid, void** object) override = 0;

    // ---- hooks ----
    virtual void Initialize(const CCmGuid& invokeId, IUnknown* businessLogic);
    virtual void DoInitialize() = 0;
    virtual void Cleanup();
    virtual void DoCleanup() {}
    virtual void DoAccessBusinessLogic();
    virtual void DoReleaseBusinessLogic();
    // The client rectangle raised to the design size, moved by the scroll
    // position.
    virtual void GetLayoutRect(RECT& rect) = 0;
    virtual void DoLanguageChanged() {}
    virtual void DoEnableStateChanged() {}
    virtual CCmRef<CcmnLayoutNode> BuildLayout() { return {}; }
    virtual void ApplyLayout(RECT rect);
    virtual HWND GetWindowHandle() = 0;
    virtual void CreateControls() = 0;
    virtual void UnregisterDragTargets() {}
    virtual LONG GetControlId(HWND window) { return GetDlgCtrlID(window); }
    virtual bool GetToolTipText(LONG controlId, CCmString& text) { return false; }
    virtual void DoDragEnter(HWND window) {}
    virtual void DoDragEnd(HWND window) {}
    virtual DWORD DoQueryDrop(HWND window, LONG x, LONG y, DWORD keyState, const CCmString& text, DWORD effect)
    {
        return 0;
    }
    virtual void DoDragRestore(HWND window) {}
    virtual void DoDrop(HWND window, LONG x, LONG y, DWORD keyState, const CCmString& text) {}
    // The extent (HIMETRIC) the class factory asks for right after creation.
    virtual void GetInitialExtent(SIZE& extent) {}

    // ---- IDtmActiveXControl ----
    HRESULT Init(BSTR invokeId, BSTR functionCall, IUnknown* businessLogic, VARIANT_BOOL* result) override;
    HRESULT PrepareToRelease(VARIANT_BOOL* result) override;
    // ---- IQuamberUserInterface ----
    HRESULT get_InvokeId(BSTR* invokeId) override;
    HRESULT get_Kind(TQuamberGUI* kind) override;
    // ---- IQuamberGateEvents2 ----
    HRESULT LanguageChanged(LONG language) override;
    HRESULT EnableStateChanged(TQuamberEnableState state) override;

    // ---- services for the controls ----
    // First parameter of that name, without regard to case.
    bool GetParameter(const CCmString& name, CCmString& value) const;
    const CCmArray<TParameter>& GetParameters() const { return m_parameters; }
    // The key's text in the gate's language; the key itself when none.
    CCmString ResolveTextKey(const CCmString& key);
    void ShowMessage(const CCmString& title, ULONG type, const CCmString& message, ULONG buttons, ULONG defaultButton,
                     ULONG& resultStatus, ULONG& resultButton);
    void ShowMessage(const CCmString& title, ULONG type, const CCmString& message);
    void CreateToolTip();
    void AddTool(HWND child);
    HWND GetToolTipWindow() const { return m_toolTip; }
    // Disables the GUI and asks the frame to close it once the current
    // message handler has returned.
    void CloseWindow();
    bool FinishCloseWindow();
    void AddLabelledEdit(CcmnLayoutGrid* grid, ULONG column, ULONG row, LONG labelId, LONG editId);

    // ---- drag and drop ----
    // Runs a drag of `text`; the effect the drop target chose.
    DWORD DragDrop(const CCmString& text, bool rightButton, DWORD allowedEffects);
    void RegisterDragTarget(HWND window);
    void UnregisterDragTarget(HWND window);
    void RevokeDragTargets();
    DWORD DragEnter(HWND window, IDataObject* data, DWORD keyState, LONG x, LONG y, DWORD effect);
    DWORD DragOver(HWND window, IDataObject* data, DWORD keyState, LONG x, LONG y, DWORD effect);
    void DragLeave(HWND window);
    DWORD Drop(HWND window, IDataObject* data, DWORD keyState, LONG x, LONG y, DWORD effect);

    // ---- state ----
    const CCmGuid& GetClassId() const { return m_classId; }
    TQuamberGUI GetKind() const { return m_kind; }
    const CCmGuid& GetInvokeIdValue() const { return m_invokeId; }
    bool IsRegistered() const { return m_registered; }
    const RECT& GetDesignRect() const { return m_designRect; }
    IQuamberGate5* GetGate() const { return m_gate; }
    CCmRef<CaxContainer> GetContainer() const { return m_container; }
    CCmRef<CcmnLayoutNode> GetLayoutRoot() const { return m_layoutRoot; }

    // Splits the GUI parameter text into name/value lines (appending).
    void ParseParameters(const CCmString& text);

protected:
    // ---- message handling common to the controls ----
    void OnInitDialog();
    void OnSize();
    void OnDestroy();
    // TTN_GETDISPINFOW; true when answered (the notice came from this
    // control's tooltip window).
    bool OnGetDispInfo(NMHDR* header);
    void RelayToolTipEvent(UINT message, WPARAM wParam, LPARAM lParam);
    void Relayout();

    RECT m_designRect{};

private:
    CCmString ReadDroppedText(IDataObject* data);
    DWORD QueryDrop(HWND window, IDataObject* data, DWORD keyState, LONG x, LONG y, DWORD effect);
    LONG FindDragTarget(HWND window) const;

    const CCmGuid m_classId;
    const TQuamberGUI m_kind;
    CCmGuid m_invokeId;
    CCmComPtr<IUnknown> m_businessLogic;
    CCmComPtr<IQuamberGate5> m_gate;
    CCmRef<CaxContainer> m_container;
    DWORD m_eventCookie = 0;
    bool m_registered = false;
    CCmArray<TParameter> m_parameters;
    CCmRef<CcmnLayoutNode> m_layoutRoot;
    HWND m_toolTip = nullptr;
    CCmArray<CCmRef<CaxDragTarget>> m_dragTargets;
    // Holds the tooltip text last supplied while the tooltip shows it.
    CCmString m_toolTipText;
};
