// The common base of the DTM's own modeless dialogs (windows the frame does
// not host): the gate the opener gives, the frame container, the gate's
// language events, a layout tree, a tooltip window, texts and messages, and
// the deferred close. The template CaxDialog (AxDialog.h) joins it to the
// dialog window. The opener learns of the dialog's end through
// CaxDialogCoreEvents.
#pragma once

#include "Platform/Ui/WinUser.h"
#include "Quamber/Core/QuamberTypeLib.h"
#include "Quamber/Framework/CmObject.h"
#include "Quamber/Framework/CmString.h"
#include "Quamber/UserInterface/AxContainer.h"
#include "Quamber/UserInterface/CmnLayout.h"

class CaxDialogCore;

class CaxDialogCoreEvents : public virtual ICmRefCounted {
public:
    virtual void DialogClosed(const CCmRef<CaxDialogCore>& dialog) = 0;
};

class CaxDialogCore : public virtual ICmRefCounted, public IQuamberGateEvents {
public:
    CaxDialogCore();
    ~CaxDialogCore() override;

    // One count for the framework's references and COM: the template
    // supplies them.
    ULONG AddRef() override = 0;
    ULONG Release() override = 0;
    HRESULT QueryInterface(REFIID iid, void** object) override = 0;

    // ---- hooks ----
    virtual void DoInitialize() {}
    virtual void DoCleanup() {}
    virtual void DoAccessBusinessLogic();
    virtual void DoReleaseBusinessLogic();
    virtual void DoLanguageChanged() {}
    virtual CCmRef<CcmnLayoutNode> BuildLayout() { return {}; }
    virtual void ApplyLayout(RECT rect);
    virtual HWND GetWindowHandle() = 0;
    virtual void CreateControls() {}
    virtual void DoDestroyWindow() {}
    virtual LONG GetControlId(HWND window) { return GetDlgCtrlID(window); }
    virtual bool GetToolTipText(LONG controlId, CCmString& text) { return false; }

    // Called by the opener right after it made the dialog object.
    void Initialize(IQuamberGate5* gate, const CCmRef<CaxDialogCoreEvents>& listener);
    // Called by the opener once it learns that the dialog is closed.
    void Cleanup();
    void NotifyDialogClosed();

    // ---- IQuamberGateEvents ----
    HRESULT LanguageChanged(LONG language) override;

    // ---- services ----
    void CloseWindow();
    void FinishCloseWindow();
    CCmString ResolveTextKey(const CCmString& key);
    void ShowMessage(const CCmString& title, ULONG type, const CCmString& message, ULONG buttons, ULONG defaultButton,
                     ULONG& resultStatus, ULONG& resultButton);
    void ShowMessage(const CCmString& title, ULONG type, const CCmString& message);
    void CreateToolTip();
    void AddTool(HWND child);
    void AddLabelledEdit(CcmnLayoutGrid* grid, ULONG column, ULONG row, LONG labelId, LONG editId);

    IQuamberGate5* GetGate() const { return m_gate; }
    CCmRef<CaxContainer> GetContainer() const { return m_container; }
    bool IsConnectedToGateEvents() const { return m_eventCookie != 0; }
    HWND GetToolTipWindow() const { return m_toolTip; }

protected:
    void Relayout();
    void OnSize();
    void OnDestroy();
    bool OnGetDispInfo(NMHDR* header);

private:
    CCmComPtr<IQuamberGate5> m_gate;
    CCmRef<CaxDialogCoreEvents> m_listener;
    CCmRef<CaxContainer> m_container;
    DWORD m_eventCookie = 0;
    CCmRef<CcmnLayoutNode> m_layoutRoot;
    HWND m_toolTip = nullptr;
    CCmString m_toolTipText;
};
